// The worker's own ceiling: its copy path with the storage stand-in as both source and
// destination (the object store's downloader -> the job's file pipeline -> the job's uploader,
// one stand-in on loopback holding both buckets), beside a raw loopback copy of the same bytes
// between the same buckets: a GET on a plain kept-alive socket streamed through one buffer into
// a PUT on another (bench/raw_http.h), as many at once as the pipeline copies. The big file goes
// in parts on both sides (ranged GET -> part PUT; initiation and completion by hand on the raw
// side). Every copy is checked after its timed run: each destination object's CRC-64, as the
// stand-in computed it, equals its source's.
//
// Both ends are one stand-in in this process, so its own work (storing each body in fresh
// memory, the MD5 and CRC-64 of every body it receives) bounds both figures alike; a ratio near 1
// says the worker's path adds little on top of moving the bytes.
//
// Sizes: 1,000 files of 1 MiB and one 1 GiB file in 16 MiB parts (the local default's), 16 at
// once; --quick: 40 files of 64 KiB and one 8 MiB file in 1 MiB parts. --part-size MIB sets the
// pipeline's configured part size and the raw copy's parts alike (a whole number of MiB): one
// file's parts start at most 100 a second, so the part size bounds what one big file can reach.
// Figures are wall-time rates ("MB/s", 10^6 bytes per second); the pipeline / raw ratios are
// printed side by side at the end. Needs about 3 GiB of memory (the stand-in keeps its objects
// in memory; each run's copies are deleted after it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "bench/raw_http.h"
#include "bench/uploader_bench_util.h"
#include "framework/cx_logger/applog.h"
#include "testing/vabo/standin.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace {

namespace wt = worker::transfer;

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kParallel = 16;  // part copiers of the job, file copies and raw copies at once
constexpr char kRegion[] = "ap-bench";
constexpr char kSrcBucket[] = "src-1250000000";
constexpr char kDstBucket[] = "dst-1250000000";

struct Sizes {
  int smallFiles = 1000;
  int64_t smallSize = kMiB;
  int64_t bigSize = 1024 * kMiB;
  int64_t partSize = 16 * kMiB;  // the local default configuration's
  int iterations = 3;
};
Sizes sizes;

std::string Host(const char* bucket) { return std::string(bucket) + ".vb." + kRegion + ".vabocloud.com"; }
std::string SmallKey(int i) { return "small/" + std::to_string(i); }
constexpr char kBigKey[] = "big.bin";

struct Env {
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<wt::TransOutMem> uploader;
  std::shared_ptr<wt::vabo::Downloader> downloader;
  std::shared_ptr<wt::EPManagerImpl> pools = std::make_shared<wt::EPManagerImpl>(upload_bench::QuietLogger());
  std::map<std::string, std::string> srcCrc;  // the stand-in's CRC-64 of each source object
  bool ok = false;

  Env() {
    testing_vabo::Options o;
    o.buckets = {kSrcBucket, kDstBucket};
    o.threads = 256;
    o.min_part_size = static_cast<uint64_t>(kMiB);
    // A kept-alive connection may wait a while on a machine shared with other work.
    o.idle_timeout = std::chrono::seconds(60);
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      std::fprintf(stderr, "stand-in: %s\n", s.error().Text().c_str());
      return;
    }
    server = std::move(*s);
    uploader = upload_bench::BenchUploader(server->Endpoint(), kDstBucket, "");
    if (!uploader) return;
    wt::vabo::Options vo;
    vo.settings.PerHostMaxIdle = static_cast<int>(kParallel);
    vo.counter = wt::NewIOCounter;
    vo.transport = upload_bench::BenchTransport(server->Endpoint());
    vo.countHead = [](const std::string&) {};
    vo.logger = upload_bench::QuietLogger();
    auto d = wt::vabo::New("AKIDbench", "bench-secret", kRegion, kSrcBucket, "bench-ceiling", std::move(vo));
    if (!d) {
      std::fprintf(stderr, "downloader: %s\n", d.error().Text().c_str());
      return;
    }
    downloader = *d;
    ok = Seed();
  }
  ~Env() {
    downloader.reset();
    uploader.reset();
    server.reset();
  }

  std::unique_ptr<raw_http::Conn> Connect() const { return std::make_unique<raw_http::Conn>(server->Host(), server->Port()); }

  bool Seed() {
    // The bytes are made before the connection opens: the stand-in closes a connection left
    // idle for ten seconds, and a gigabyte of random bytes can take that long on a busy machine.
    const std::string big = upload_bench::RandomBytes(sizes.bigSize, 11);
    const std::string one = upload_bench::RandomBytes(sizes.smallSize, 12);
    auto c = Connect();
    auto put = [&](const std::string& key, const std::string& body) {
      auto a = c->Call("PUT", "/" + key, Host(kSrcBucket), {}, &body);
      if (!a || a->status != 200) {
        return upload_bench::Fail("seed " + key + ": " + (a ? "status " + std::to_string(a->status) : "no answer"));
      }
      srcCrc[key] = a->Get("x-vabo-hash-crc64ecma");
      return true;
    };
    for (int i = 0; i < sizes.smallFiles; ++i) {
      // Each file its own bytes: the first eight differ.
      std::string body = one;
      std::memcpy(body.data(), &i, sizeof i);
      if (!put(SmallKey(i), body)) return false;
    }
    return put(kBigKey, big);
  }

  // Every destination object in `keys` (under `prefix`) carries its source's CRC-64; then the
  // copies are deleted so that the next run starts from an empty destination.
  bool CheckAndClear(const std::string& prefix, const std::vector<std::string>& keys) {
    auto c = Connect();
    bool all = true;
    for (const auto& k : keys) {
      auto a = c->Call("HEAD", "/" + prefix + k, Host(kDstBucket));
      const std::string got = a ? a->Get("x-vabo-hash-crc64ecma") : "";
      if (!a || a->status != 200 || got.empty() || got != srcCrc[k]) {
        all = upload_bench::Fail("copy of " + k + " under \"" + prefix + "\" does not match its source");
      }
      auto d = c->Call("DELETE", "/" + prefix + k, Host(kDstBucket));
      if (!d || d->status != 204) all = upload_bench::Fail("delete " + prefix + k);
    }
    return all;
  }
};

Env& E() {
  static Env env;
  return env;
}

std::vector<std::string> SmallKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < sizes.smallFiles; ++i) keys.push_back(SmallKey(i));
  return keys;
}

// Runs `work(t, i)` for i in [0, n) on kParallel threads (t: the thread's index, 0-based); true
// when every call returned true.
template <class F>
bool Parallel(size_t n, F&& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> pool;
    for (size_t t = 0; t < kParallel; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i = next++; i < n; i = next++) {
          if (!work(t, i)) ok = false;
        }
      });
    }
  }
  return ok;
}

// A pair of kept-alive connections (source, destination) for each copying thread.
struct RawConns {
  std::vector<std::unique_ptr<raw_http::Conn>> in, out;
  RawConns() {
    for (size_t t = 0; t < kParallel; ++t) {
      in.push_back(E().Connect());
      out.push_back(E().Connect());
    }
  }
};

// The pipeline of a job of its own over the stand-in's downloader and uploader.
struct Job {
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> ctx = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<wt::TransferPipeline> p;
  std::string id;

  explicit Job(std::string jobId) : id(std::move(jobId)) {
    wt::TransferSettings s;
    s.PerHostMaxIdle = static_cast<int>(kParallel);
    s.PartSize = sizes.partSize;
    s.logger = upload_bench::QuietLogger();
    s.pools = E().pools.get();
    auto info = std::make_shared<api::JobInfo>();
    info->set_jobid(id);
    auto made = wt::New(ctx.first, E().downloader, E().uploader, std::make_shared<wt::transfertest::CountingBucket>(), info, s);
    if (made) p = *made;
    else upload_bench::Fail(made.error().Text());
  }
  ~Job() {
    ctx.second();
    if (p) p->Release();
    E().pools->DeleteEPool(id);
  }
  // Copies `keys` (each `size` bytes) to "<prefix><key>", `threads` files at once.
  bool Copy(const std::vector<std::string>& keys, int64_t size, int threads) {
    if (!p) return false;
    cx_common::Channel<wt::FileResult> results(keys.size());
    std::atomic<size_t> next{0};
    {
      std::vector<std::jthread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (size_t i = next++; i < keys.size(); i = next++) {
            wt::Task task;
            task.TaskId = id;
            task.SrcBucket = kSrcBucket;
            task.DstBucket = kDstBucket;
            task.FilePath = keys[i];
            task.Size = size;
            p->Transfer(ctx.first, task, results, 7);
          }
        });
      }
    }
    results.Close();
    bool ok = true;
    size_t n = 0;
    while (auto r = results.Receive(nullptr)) {
      ++n;
      if (r->Err) ok = upload_bench::Fail(r->FilePath + ": " + r->Err->Text());
    }
    return ok && n == keys.size();
  }
};

// One file by the raw copy: GET from the source, its body streamed into a PUT.
bool RawCopyOne(raw_http::Conn& in, raw_http::Conn& out, const std::string& key) {
  auto got = in.Send("GET", "/" + key, Host(kSrcBucket));
  if (!got || got->status != 200) return upload_bench::Fail("raw GET " + key);
  auto put = out.PutFrom(in, *got, "/raw/" + key, Host(kDstBucket));
  return (put && put->status == 200) || upload_bench::Fail("raw PUT " + key);
}

// The big file by the raw copy, in parts: initiation, ranged GET -> part PUT, completion.
bool RawCopyParts(const std::string& key, int64_t size, int64_t partSize) {
  auto ctl = E().Connect();
  auto init = ctl->Call("POST", "/raw/" + key + "?uploads", Host(kDstBucket));
  const std::string id = init ? raw_http::Element(init->body, "UploadId") : "";
  if (id.empty()) return upload_bench::Fail("raw initiate");
  const size_t parts = static_cast<size_t>((size + partSize - 1) / partSize);
  std::vector<std::string> etags(parts);
  RawConns conns;
  const bool copied = Parallel(parts, [&](size_t t, size_t i) {
    raw_http::Conn& in = *conns.in[t];
    raw_http::Conn& out = *conns.out[t];
    const int64_t a = static_cast<int64_t>(i) * partSize;
    const int64_t b = std::min(size, a + partSize) - 1;
    auto got = in.Send("GET", "/" + key, Host(kSrcBucket), {"Range: bytes=" + std::to_string(a) + "-" + std::to_string(b)});
    if (!got || got->status != 206) return upload_bench::Fail("raw ranged GET");
    auto put = out.PutFrom(in, *got, "/raw/" + key + "?partNumber=" + std::to_string(i + 1) + "&uploadId=" + id,
                           Host(kDstBucket));
    if (!put || put->status != 200) return upload_bench::Fail("raw part PUT");
    etags[i] = put->Get("etag");
    return true;
  });
  if (!copied) return false;
  std::string doc = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < parts; ++i) {
    doc += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  doc += "</CompleteMultipartUpload>";
  auto done = ctl->Call("POST", "/raw/" + key + "?uploadId=" + id, Host(kDstBucket), {}, &doc);
  return (done && done->status == 200) || upload_bench::Fail("raw complete");
}

std::mutex ratesMu;
std::map<std::string, double> rates;  // MB/s by benchmark

// Times `copy` by the wall clock each iteration, then checks the copies (untimed).
template <class Copy, class Check>
void Measure(benchmark::State& state, const std::string& name, int64_t bytes, Copy&& copy, Check&& check) {
  if (!E().ok) {
    state.SkipWithError("environment not set up");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool copied = copy();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    if (!copied || !check()) {
      state.SkipWithError("copy failed or does not match its source");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["MB/s"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  std::lock_guard lock(ratesMu);
  rates[name] = state.counters["MB/s"];
}

int run = 0;

void BM_Small_Pipeline(benchmark::State& state) {
  Measure(
      state, "small pipeline", sizes.smallFiles * sizes.smallSize,
      [] { return Job("ceiling-small-" + std::to_string(++run)).Copy(SmallKeys(), sizes.smallSize, static_cast<int>(kParallel)); },
      [] { return E().CheckAndClear("", SmallKeys()); });
}

void BM_Small_Raw(benchmark::State& state) {
  Measure(
      state, "small raw", sizes.smallFiles * sizes.smallSize,
      [] {
        RawConns conns;
        return Parallel(static_cast<size_t>(sizes.smallFiles), [&](size_t t, size_t i) {
          return RawCopyOne(*conns.in[t], *conns.out[t], SmallKey(static_cast<int>(i)));
        });
      },
      [] { return E().CheckAndClear("raw/", SmallKeys()); });
}

void BM_Big_Pipeline(benchmark::State& state) {
  Measure(
      state, "big pipeline", sizes.bigSize,
      [] { return Job("ceiling-big-" + std::to_string(++run)).Copy({kBigKey}, sizes.bigSize, 1); },
      [] { return E().CheckAndClear("", {kBigKey}); });
}

void BM_Big_Raw(benchmark::State& state) {
  Measure(
      state, "big raw", sizes.bigSize, [] { return RawCopyParts(kBigKey, sizes.bigSize, sizes.partSize); },
      [] { return E().CheckAndClear("raw/", {kBigKey}); });
}

void Register() {
  for (auto [name, fn] : {std::pair{"BM_Small_Pipeline", &BM_Small_Pipeline}, {"BM_Small_Raw", &BM_Small_Raw},
                          {"BM_Big_Pipeline", &BM_Big_Pipeline}, {"BM_Big_Raw", &BM_Big_Raw}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(sizes.iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --quick: small sizes, one run each (a smoke run, not a measurement).
  int kept = 1;
  int64_t partMiB = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      sizes = Sizes{40, 64 << 10, 8 * kMiB, kMiB, 1};
    } else if (std::strcmp(argv[i], "--part-size") == 0 && i + 1 < argc) {
      char* end = nullptr;
      partMiB = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || partMiB < 1 || partMiB > 5120) {
        std::fprintf(stderr, "--part-size takes a whole number of MiB from 1 to 5120\n");
        return 2;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (partMiB > 0) sizes.partSize = partMiB * kMiB;  // after --quick, whichever came first
  cx_logger::SetAppLogger(upload_bench::QuietLogger());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard lock(ratesMu);
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    if (rates.count(a) && rates.count(b) && rates[b] > 0) {
      std::printf("%-34s pipeline %8.1f MB/s   raw %8.1f MB/s   ratio %.2f\n", what, rates[a], rates[b], rates[a] / rates[b]);
    }
  };
  char small[64], big[64];
  std::snprintf(small, sizeof small, "%d x %lld KiB:", sizes.smallFiles, static_cast<long long>(sizes.smallSize >> 10));
  std::snprintf(big, sizeof big, "1 x %lld MiB in %lld MiB parts:", static_cast<long long>(sizes.bigSize >> 20),
                static_cast<long long>(sizes.partSize >> 20));
  ratio(small, "small pipeline", "small raw");
  ratio(big, "big pipeline", "big raw");
  // Every measurement must have run and matched: a smoke run judges by the exit code.
  return rates.size() == 4 ? 0 : 1;
}
