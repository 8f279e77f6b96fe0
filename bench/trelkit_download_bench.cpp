// The client's download into a file (ObjectService::Download) against the in-memory stand-in
// over loopback: a 256 MiB object in 8 MiB ranges at 1, 4 and 16 workers (MB/s); and the
// checkpoint writer alone, rewriting the record after each of 10000 finished ranges (the bytes
// written in all and the seconds it took).
//
// Run from a Release build without sanitizers; needs 256 MiB in TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "framework/fennic/curl_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/download.h"

namespace {

constexpr int64_t kObjectSize = 256 << 20;
constexpr char kId[] = "AKIDbench";
constexpr char kSecret[] = "bench-secret";
constexpr char kBucket[] = "bench-1250000000";

struct Env {
  std::filesystem::path dir;
  std::unique_ptr<testing_vabo::Server> server;
  trelkit::ClientPtr client;
  bool ok = false;

  Env() {
    const char* tmp = std::getenv("TMPDIR");
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/trelkit-download-bench-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    testing_vabo::Options o;
    o.credentials = {{kId, kSecret}};
    o.default_bucket = kBucket;
    auto s = testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    std::string bytes(static_cast<size_t>(kObjectSize), '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    if (!server->PutObject(kBucket, "big.bin", bytes)) return;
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

void BM_Download(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  trelkit::MultiDownloadOptions o;
  o.ThreadPoolSize = static_cast<int>(state.range(0));
  o.PartSize = 8;
  const std::string target = (env.dir / "out.bin").string();
  for (auto _ : state) {
    auto r = env.client->Object.Download(nullptr, "big.bin", target, &o);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kObjectSize) / 1e6,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Download)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10000 rewrites of a growing record: what a download of 10000 ranges writes for its checkpoint.
void BM_CheckpointRewrites(benchmark::State& state) {
  Env& env = TheEnv();
  if (env.dir.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string path = (env.dir / "cp").string();
  int64_t bytes = 0;
  for (auto _ : state) {
    trelkit::MultiDownloadCPInfo info;
    info.Size = 10000LL * (1 << 20);
    info.ETag = "\"0123456789abcdef0123456789abcdef\"";
    info.CRC64 = "12345678901234567890";
    info.LastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
    for (int64_t i = 0; i < 10000; ++i) {
      info.DownloadedBlocks.push_back({i << 20, ((i + 1) << 20) - 1});
      if (!trelkit::WriteCheckpointFile(path, info)) {
        state.SkipWithError("checkpoint write failed");
        return;
      }
      bytes += static_cast<int64_t>(trelkit::EncodeCheckpoint(info).size());
    }
  }
  state.counters["bytes_written"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckpointRewrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
