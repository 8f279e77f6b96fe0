// The client's upload of a whole file in parts (ObjectService::Upload) against the in-memory
// stand-in over loopback: a 256 MiB file at 1, 4 and 16 workers and 1 and 8 MiB parts, signed,
// with the whole-object CRC-64 check on. It reports the throughput (MB/s) and the number of
// times the file was opened per upload (the splitter, the CRC pass and one per part attempt).
//
// Run from a Release build without sanitizers; needs 256 MiB in TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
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

// Opens of the benchmark's file, counted by the program's own open (below).
std::atomic<const char*> g_watched{nullptr};
std::atomic<int64_t> g_opens{0};

void BM_Upload(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  trelkit::MultiUploadOptions o;
  o.ThreadPoolSize = static_cast<int>(state.range(0));
  o.PartSize = state.range(1);
  g_watched = env.file.c_str();
  const int64_t opens_before = g_opens.load();
  for (auto _ : state) {
    auto r = env.client->Object.Upload(nullptr, "bench/object", env.file, &o);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileSize) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["opens"] =
      static_cast<double>(g_opens.load() - opens_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Upload)
    ->ArgNames({"threads", "part_mib"})
    ->ArgsProduct({{1, 4, 16}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

// Every open of the process comes here (the libraries' calls bind to the program's symbol): it
// counts the benchmark file's and opens as the C library would.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  const char* watched = g_watched.load();
  if (watched != nullptr && std::strcmp(path, watched) == 0) ++g_opens;
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

BENCHMARK_MAIN();
