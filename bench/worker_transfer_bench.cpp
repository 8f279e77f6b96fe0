// The worker's file pipeline against the storage stand-in on loopback, in a Release build:
//
// - copy throughput from an in-memory source: one 1 GiB file in parts, and 1,000 files of 1 MiB,
//   each beside a raw loopback copy of the same bytes by the curl program (uploads to the same
//   stand-in, as many at once as the pipeline copies in parallel), measured in the same run; the
//   ratio pipeline / curl is printed at the end (the target is at least 0.8);
// - pacing: a file copied under a grant of 8 Mb/s, 100 Mb/s and 1 Gb/s, the rate at which the
//   source was read against the grant (the target is within 10 %), and with grant 0 (no pacing).
//
// Figures are wall-time rates ("MB/s", 10^6 bytes per second). Needs about 2.5 GiB of memory and
// 1 GiB in TMPDIR, removed at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "bench/uploader_bench_util.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/multipart.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/memsource_testing.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace {

namespace wt = worker::transfer;
namespace up = worker::transfer::uploader;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBigSize = 1024 * kMiB;
constexpr int64_t kBigPartSize = 8 * kMiB;
constexpr int kParallel = 16;  // part copiers of the job, and curl uploads at once
constexpr int kSmallFiles = 1000;
constexpr char kBucket[] = "bench-1250000000";

cx_logger::Logger Quiet() { return upload_bench::QuietLogger(); }

struct Env {
  upload_bench::SourceFiles big{"transfer-bench", kBigSize, kBigSize / kBigPartSize, 11};
  upload_bench::SourceFiles small{"transfer-bench-small", kMiB, 1, 12};
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<up::Uploader> uploader;
  std::shared_ptr<wt::transfertest::MemSource> in = std::make_shared<wt::transfertest::MemSource>();
  std::shared_ptr<wt::EPManagerImpl> pools = std::make_shared<wt::EPManagerImpl>(Quiet());
  bool ok = false;

  Env() {
    if (!big.ok || !small.ok) return;
    testing_vabo::Options o;
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    o.threads = 256;
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      std::fprintf(stderr, "stand-in: %s\n", s.error().Text().c_str());
      return;
    }
    server = std::move(*s);
    uploader = upload_bench::BenchUploader(server->Endpoint(), kBucket, "");
    if (!uploader) return;
    // The source holds the same bytes as the files curl sends.
    auto read = [](const std::string& path) {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    in->Put("big.bin", wt::transfertest::MemObject::Of(read(big.file)));
    const std::string one = read(small.file);
    for (int i = 0; i < kSmallFiles; ++i) in->Put("small/" + std::to_string(i), wt::transfertest::MemObject::Of(one));
    ok = true;
  }
  ~Env() {
    uploader.reset();
    server.reset();
  }
  std::string Url(const std::string& key) const { return server->Endpoint() + "/" + key; }
};

Env& E() {
  static Env env;
  return env;
}

// A pipeline of a job of its own (a fresh pool each time).
struct Job {
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> ctx = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<wt::TransferPipeline> p;
  std::string id;

  Job(std::string jobId, int64_t partSize) : id(std::move(jobId)) {
    wt::TransferSettings s;
    s.PerHostMaxIdle = kParallel;
    s.PartSize = partSize;
    s.logger = Quiet();
    s.pools = E().pools.get();
    auto info = std::make_shared<api::JobInfo>();
    info->set_jobid(id);
    auto made = wt::New(ctx.first, E().in, E().uploader, std::make_shared<wt::transfertest::CountingBucket>(), info, s);
    if (made) p = *made;
  }
  ~Job() {
    ctx.second();
    if (p) p->Release();
    E().pools->DeleteEPool(id);
  }
  // Copies the files, `threads` at once; true when all succeeded.
  bool Copy(const std::vector<std::string>& paths, int threads) {
    if (!p) return upload_bench::Fail("no pipeline");
    cx_common::Channel<wt::FileResult> results(paths.size());
    std::atomic<size_t> next{0};
    {
      std::vector<std::jthread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (size_t i = next++; i < paths.size(); i = next++) {
            wt::Task task;
            task.TaskId = id;
            task.FilePath = paths[i];
            task.DstBucket = kBucket;
            p->Transfer(ctx.first, task, results, 7);
          }
        });
      }
    }
    results.Close();
    bool ok = true;
    while (auto r = results.Receive(nullptr)) {
      if (r->Err) ok = upload_bench::Fail(r->FilePath + ": " + r->Err->Text());
    }
    return ok;
  }
};

std::mutex ratesMu;
std::map<std::string, double> rates;  // MB/s by benchmark

template <class F>
void Measure(benchmark::State& state, int64_t bytes, const std::string& name, F&& transfer) {
  upload_bench::Measure(state, E().ok, bytes, std::forward<F>(transfer));
  std::lock_guard lock(ratesMu);
  rates[name] = state.counters["MB/s"];
}

int run = 0;

void BM_Copy1GiB_Pipeline_Parts(benchmark::State& state) {
  Measure(state, kBigSize, "1GiB pipeline", [] {
    Job job("bench-big-" + std::to_string(++run), kBigPartSize);
    return job.Copy({"big.bin"}, 1);
  });
}

void BM_Copy1GiB_Curl_Parts(benchmark::State& state) {
  Measure(state, kBigSize, "1GiB curl", [] {
    // The same parts, kParallel uploads at once; initiation and completion go through the uploader.
    wt::File file;
    file.TaskId = "bench-job";
    file.FilePath = "curl-big-" + std::to_string(++run);
    return upload_bench::CurlMultipart(*E().uploader, file, E().Url(file.FilePath), E().big.part_files, kParallel);
  });
}

void BM_Copy1000x1MiB_Pipeline(benchmark::State& state) {
  Measure(state, kSmallFiles * kMiB, "1000x1MiB pipeline", [] {
    Job job("bench-small-" + std::to_string(++run), kMiB);
    std::vector<std::string> paths;
    for (int i = 0; i < kSmallFiles; ++i) paths.push_back("small/" + std::to_string(i));
    return job.Copy(paths, kParallel);
  });
}

void BM_Copy1000x1MiB_Curl(benchmark::State& state) {
  Measure(state, kSmallFiles * kMiB, "1000x1MiB curl", [] {
    // kParallel curl programs, each sending its share over one kept-alive connection.
    const std::string prefix = "curl-small-" + std::to_string(++run) + "/";
    std::vector<upload_bench::CurlChild> children;
    for (int c = 0; c < kParallel; ++c) {
      std::vector<std::string> args;
      for (int i = c; i < kSmallFiles; i += kParallel) {
        if (i != c) args.push_back("--next");
        for (const char* a : {"-s", "-S", "-f", "--noproxy", "*", "-o", "/dev/null", "-H", "Expect:"}) {
          if (i != c) args.push_back(a);
        }
        args.push_back("-T");
        args.push_back(E().small.file);
        args.push_back(E().Url(prefix + std::to_string(i)));
      }
      children.push_back(upload_bench::StartCurl(std::move(args)));
      if (children.back() == nullptr) return upload_bench::Fail("spawn curl");
    }
    return upload_bench::WaitAll(children) || upload_bench::Fail("curl upload failed");
  });
}

// Pacing: the source read rate of one copy under `grant` bits per second.
void BM_Pacing(benchmark::State& state) {
  const int64_t grant = state.range(0);
  // About four seconds' worth at the grant (a fixed 256 MiB without one).
  const int64_t size = grant > 0 ? std::max<int64_t>(4 * grant / 8, 4 * kMiB) : 256 * kMiB;
  if (!E().ok) {
    state.SkipWithError("environment not set up");
    return;
  }
  const std::string path = "pace/" + std::to_string(grant);
  E().in->Put(path, wt::transfertest::MemObject::Of(upload_bench::RandomBytes(size, static_cast<uint64_t>(grant) + 1)));
  double measured = 0;
  for (auto _ : state) {
    Job job("bench-pace-" + std::to_string(++run), 4 * kMiB);
    if (!job.p || !job.p->SpeedAllocate(nullptr, grant)) {
      state.SkipWithError("no pipeline");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!job.Copy({path}, 1)) {
      state.SkipWithError("copy failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    measured = static_cast<double>(size) * 8 / s;
  }
  state.counters["grant_Mbps"] = static_cast<double>(grant) / 1e6;
  state.counters["measured_Mbps"] = measured / 1e6;
  if (grant > 0) state.counters["ratio"] = measured / static_cast<double>(grant);
  std::lock_guard lock(ratesMu);
  rates["pacing " + std::to_string(grant / 1'000'000) + " Mb/s: measured / grant"] = grant > 0 ? measured / static_cast<double>(grant) : 0;
}

#define COPY(fn) BENCHMARK(fn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
COPY(BM_Copy1GiB_Pipeline_Parts);
COPY(BM_Copy1GiB_Curl_Parts);
COPY(BM_Copy1000x1MiB_Pipeline);
COPY(BM_Copy1000x1MiB_Curl);
BENCHMARK(BM_Pacing)
    ->Arg(8'000'000)
    ->Arg(100'000'000)
    ->Arg(1'000'000'000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The limiters and queues log through the application logger: failures only.
  cx_logger::SetAppLogger(Quiet());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::lock_guard lock(ratesMu);
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    if (rates.count(a) && rates.count(b) && rates[b] > 0) {
      std::printf("%s: pipeline %.1f MB/s, curl %.1f MB/s, ratio %.2f (target >= 0.80)\n", what, rates[a], rates[b],
                  rates[a] / rates[b]);
    }
  };
  ratio("1 GiB in parts", "1GiB pipeline", "1GiB curl");
  ratio("1,000 x 1 MiB", "1000x1MiB pipeline", "1000x1MiB curl");
  for (const auto& [name, v] : rates) {
    if (name.starts_with("pacing") && v > 0) std::printf("%s = %.3f (target 0.90 .. 1.10)\n", name.c_str(), v);
  }
  benchmark::Shutdown();
  return 0;
}
