// The stand-in's own cost where it sits in every upload benchmark: completing a multipart upload
// of 1 GiB in 8 parts (with a data directory, as the gigabyte benchmarks run it), and storing one
// 128 MiB part. The parts are sent over loopback before each timed completion; only the
// completion request is timed (manual time), and it must not move the part bytes again.
//
// Beside them, what a new user sees from the curl program against the in-memory stand-in: an
// upload of 5 MiB with a capitalised "Expect: 100-Continue" and an initiation POST without a body
// or a length, each timed by curl itself (its total time), each expected well under 100 ms.
//
// Run from a Release build without sanitizers; needs about 1 GiB in TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/vabo/standin.h"

namespace {

constexpr size_t kPartSize = 128 << 20;
constexpr int kParts = 8;

struct Env {
  std::filesystem::path dir;
  std::unique_ptr<testing_vabo::Server> server;
  std::string part;
  bool ok = false;

  Env() {
    const char* tmp = std::getenv("TMPDIR");
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/vabo-standin-bench-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    testing_vabo::Options o;
    o.data_dir = (dir / "data").string();
    auto s = testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    part.resize(kPartSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= part.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(part.data() + i, &v, 8);
    }
    ok = true;
  }
  ~Env() {
    server.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_read_timeout(300);
    c.set_write_timeout(300);
    return c;
  }
};

Env& Shared() {
  static Env env;
  return env;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

void BM_CompleteOneGiBOfEightParts(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("cannot start the stand-in under TMPDIR");
    return;
  }
  auto cli = env.Client();
  for (auto _ : state) {
    auto init = cli.Post("/bk-1/big?uploads", "", "application/xml");
    std::string id = init ? Between(init->body, "<UploadId>", "</UploadId>") : "";
    if (id.empty()) {
      state.SkipWithError("initiate failed");
      return;
    }
    std::string doc = "<CompleteMultipartUpload>";
    for (int n = 1; n <= kParts; ++n) {
      auto r = cli.Put("/bk-1/big?partNumber=" + std::to_string(n) + "&uploadId=" + id, env.part,
                       "application/octet-stream");
      if (!r || r->status != 200) {
        state.SkipWithError("part upload failed");
        return;
      }
      doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + r->get_header_value("ETag") +
             "</ETag></Part>";
    }
    doc += "</CompleteMultipartUpload>";
    auto start = std::chrono::steady_clock::now();
    auto done = cli.Post("/bk-1/big?uploadId=" + id, doc, "application/xml");
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done || done->status != 200) {
      state.SkipWithError("complete failed");
      return;
    }
    state.SetIterationTime(took);
    (void)cli.Delete("/bk-1/big");
  }
  state.counters["GiB"] = static_cast<double>(kPartSize) * kParts / (1 << 30);
}
BENCHMARK(BM_CompleteOneGiBOfEightParts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StoreOnePart(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("cannot start the stand-in under TMPDIR");
    return;
  }
  auto cli = env.Client();
  for (auto _ : state) {
    auto r = cli.Put("/bk-1/one", env.part, "application/octet-stream");
    if (!r || r->status != 200) {
      state.SkipWithError("put failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPartSize));
}
BENCHMARK(BM_StoreOnePart)->Iterations(4)->Unit(benchmark::kMillisecond);

// The in-memory stand-in of the stand-in's own tests, and a 5 MiB file to upload.
struct CurlEnv {
  std::filesystem::path dir;
  std::unique_ptr<testing_vabo::Server> server;
  std::string file;
  bool ok = false;

  CurlEnv() {
    const char* tmp = std::getenv("TMPDIR");
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/vabo-standin-curl-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    auto s = testing_vabo::Server::Start({});
    if (!s) return;
    server = std::move(*s);
    file = (dir / "five-mib").string();
    std::string data(5 << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok &= std::fclose(f) == 0;
  }
  ~CurlEnv() {
    server.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string Url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + "/bk-1/" + rest;
  }
};

CurlEnv& CurlShared() {
  static CurlEnv env;
  return env;
}

// Each iteration's time is curl's own total time of the request.
void TimeCurl(benchmark::State& state, const std::vector<std::string>& request) {
  if (!CurlShared().ok) {
    state.SkipWithError("cannot start the stand-in under TMPDIR");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> args = {"-s", "-S", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"};
    args.insert(args.end(), request.begin(), request.end());
    auto child = testing_support::ChildProcess::Start({"curl", std::move(args)});
    if (!child) {
      state.SkipWithError(("curl: " + child.error()).c_str());
      return;
    }
    int status = 0;
    double seconds = 0;
    if ((*child)->Wait() != 0 || std::sscanf((*child)->Out().c_str(), "%d %lf", &status, &seconds) != 2 ||
        status != 200) {
      state.SkipWithError(("curl failed: " + (*child)->Output()).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_CurlUploadFiveMiBWithCapitalisedExpect(benchmark::State& state) {
  TimeCurl(state, {"-H", "Expect: 100-Continue", "-T", CurlShared().file, CurlShared().Url("five")});
}
BENCHMARK(BM_CurlUploadFiveMiBWithCapitalisedExpect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CurlInitiateWithoutBody(benchmark::State& state) {
  TimeCurl(state, {"-X", "POST", CurlShared().Url("key?uploads")});
}
BENCHMARK(BM_CurlInitiateWithoutBody)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
