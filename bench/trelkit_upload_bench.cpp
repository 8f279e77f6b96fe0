// The client's upload of a whole file in parts (ObjectService::Upload) against the in-memory
// stand-in over loopback: a 256 MiB file at 1, 4 and 16 workers and 1 and 8 MiB parts, signed,
// with the whole-object CRC-64 check on. It reports the throughput (MB/s) and the number of
// times the file was opened per upload (the splitter, the CRC pass and one per part attempt),
// counted by inotify.
//
// Run from a Release build without sanitizers; needs 256 MiB in TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "framework/fennic/curl_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/upload.h"

namespace {

constexpr int64_t kFileSize = 256 << 20;
constexpr char kId[] = "AKIDbench";
constexpr char kSecret[] = "bench-secret";

struct Env {
  std::filesystem::path dir;
  std::string file;
  std::unique_ptr<testing_vabo::Server> server;
  trelkit::ClientPtr client;
  bool ok = false;

  Env() {
    const char* tmp = std::getenv("TMPDIR");
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/trelkit-upload-bench-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    file = (dir / "f.bin").string();
    {
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 rng(7);
      std::string block(1 << 20, '\0');
      for (int64_t at = 0; at < kFileSize; at += block.size()) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!out) return;
    }
    testing_vabo::Options o;
    o.credentials = {{kId, kSecret}};
    o.default_bucket = "bench-1250000000";
    auto s = testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    trelkit::BaseURL u;
    u.BucketURL = *trelkit::Url::Parse(server->Endpoint());
    trelkit::HttpClient h;
    h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kId, kSecret, "", fennic::NewCurlTransport());
    client = trelkit::NewClient(u, h);
    ok = true;
  }
  ~Env() {
    client.reset();
    server.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

// Opens of `path` while it lives.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t Take() {
    int64_t n = 0;
    alignas(inotify_event) char buf[64 << 10];
    while (true) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
};

void BM_Upload(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  trelkit::MultiUploadOptions o;
  o.ThreadPoolSize = static_cast<int>(state.range(0));
  o.PartSize = state.range(1);
  OpenCounter opens(env.file);
  int64_t total_opens = 0;
  for (auto _ : state) {
    auto r = env.client->Object.Upload(nullptr, "bench/object", env.file, &o);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    total_opens += opens.Take();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileSize) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["opens"] = static_cast<double>(total_opens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Upload)
    ->ArgNames({"threads", "part_mib"})
    ->ArgsProduct({{1, 4, 16}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
