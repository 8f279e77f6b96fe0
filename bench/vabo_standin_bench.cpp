// The stand-in's own cost where it sits in every upload benchmark: completing a multipart upload
// of 1 GiB in 8 parts (with a data directory, as the gigabyte benchmarks run it), and storing one
// 128 MiB part. The parts are sent over loopback before each timed completion; only the
// completion request is timed (manual time), and it must not move the part bytes again.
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

}  // namespace

BENCHMARK_MAIN();
