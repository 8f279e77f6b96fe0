// Listing throughput of the public vabo lister: 100,000 objects in the in-process stand-in on
// loopback, listed from the top in batches of 1000, each batch handed to a handler that only
// counts. The "objects/s" counter is the wall-time rate of the whole listing (100 pages).
//
// Run from a Release build without sanitizers; filling the stand-in takes a few seconds first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/vabo/vabo.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/reader.h"

namespace {

constexpr int kObjects = 100000;
constexpr int kFillThreads = 8;
constexpr char kId[] = "AKIDbench";
constexpr char kKey[] = "bench-secret-key";
constexpr char kBucket[] = "bench-1250000000";

// Reports success for each write and drops the data, so log output to a terminal or file adds
// nothing to the timed listing.
class NullSink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view) override { return cx_common::Ok(); }
};

// A constructor cannot return an error, so ok stays false on an early return or a failed Put, and
// the benchmark must check it before using server, which may be null.
struct Env {
  std::unique_ptr<testing_vabo::Server> server;
  bool ok = false;

  Env() {
    testing_vabo::Options o;
    o.credentials = {{kId, kKey}};
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    auto s = testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    std::atomic<int> failed{0};
    std::vector<std::thread> fill;
    for (int t = 0; t < kFillThreads; ++t) {
      // t is copied because the loop goes on changing it; the rest is captured by reference, which
      // holds because the threads are joined before the constructor ends.
      fill.emplace_back([&, t] {
        trelkit::BaseURL u;
        u.BucketURL = *trelkit::Url::Parse(server->Endpoint());
        trelkit::HttpClient h;
        h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kId, kKey, "", fennic::NewCurlTransport());
        auto client = trelkit::NewClient(u, h);
        char key[64];
        // Each thread strides by the thread count, so the index sets are disjoint and together
        // cover every object: thread 3 writes 3, 11, 19 and so on.
        for (int i = t; i < kObjects; i += kFillThreads) {
          // Index 1234 gives "dir 034/object+001234"; the 100 folders get 1,000 objects each, and
          // the space and plus are characters that URL encoding must preserve.
          std::snprintf(key, sizeof key, "dir %03d/object+%06d", i % 100, i);
          if (!client->Object.Put(nullptr, key, std::make_shared<trelkit::StringReader>("x")).has_value()) ++failed;
        }
      });
    }
    for (auto& th : fill) th.join();
    // Read only after the joins, when no thread can still add a failure.
    ok = failed == 0;
  }
};

Env& Shared() {
  // Built on the first call, before the timed loop, and reused if the library runs the function
  // again to settle its iteration count.
  static Env env;
  return env;
}

void BM_PublicListerFromStandIn(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("stand-in could not be filled");
    return;
  }
  lister::lister::vabo::VaboListerOptions opt;
  opt.useInternalDomain = false;
  auto l = lister::lister::vabo::NewVABOLister(kId, kKey, kBucket, env.server->Endpoint(), opt);
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(std::make_shared<NullSink>());
  int64_t listed = 0;
  for (auto _ : state) {
    int64_t n = 0;
    lister::lister::ListArgs args;
    args.ctx = cx_common::Background();
    args.taskId = "bench";
    args.fragFileNum = 1000;
    args.fragMaxSize = int64_t{1} << 40;
    args.logger = logger;
    args.handler = [&n](const std::string&, lister::lister::Result& r) {
      n += r.Num;
      return cx_common::Ok();
    };
    // A short listing must fail here, since fewer objects in less time could still give a
    // plausible rate.
    if (auto st = (*l)->List(args); !st || n != kObjects) {
      state.SkipWithError("listing failed or incomplete");
      return;
    }
    listed += n;
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 300,000
  // objects in 6 s show as 50,000/s.
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublicListerFromStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
