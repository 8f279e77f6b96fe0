// The USS listing under its request-rate limiter: a tree of 10 folders of 100 files in the USS
// stand-in on loopback, listed through the USS lister with the limiter at the benchmark's rate
// (0: unlimited). Folders page by 50, so a listing is 21 requests; "list requests/s" is the
// paced rate that results, "objects/s" what a listing of such a tree gets through.
//
// Run from a Release build without sanitizers; the machine is shared, so figures vary.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/cx_logger/logger.h"
#include "lister/pkg/lister/uss/uss.h"
#include "testing/uss/uss.h"

namespace {

constexpr int kFolders = 10;
constexpr int kFiles = 100;

class NullSink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view) override { return cx_common::Ok(); }
};

void BM_UssListingPaced(benchmark::State& state) {
  testing_uss::Server standin({.operators = {{"op", "pw"}}});
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i) standin.store().Put("bkt", "d" + std::to_string(f) + "/f" + std::to_string(i), {"x", 1});
  lister::lister::uss::Options o;
  o.innerMode = false;
  o.hosts = {{std::string(lister::lister::uss::kRestHost), standin.Endpoint()}};
  // No saved-up allowance: every request after the first waits its period.
  o.limiter = std::make_shared<cx_common::RateLimiter>(state.range(0), 0);
  auto l = lister::lister::uss::NewUSSObjectLister("op", "pw", "bkt", "d", o);
  if (!l) {
    state.SkipWithError(l.error().Text().c_str());
    return;
  }
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(std::make_shared<NullSink>());
  int64_t listed = 0;
  const uint64_t before = standin.RequestCount();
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
    if (auto st = (*l)->List(args); !st || n != kFolders * kFiles) {
      state.SkipWithError("listing failed or incomplete");
      return;
    }
    listed += n;
  }
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
  state.counters["list requests/s"] =
      benchmark::Counter(static_cast<double>(standin.RequestCount() - before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UssListingPaced)->Arg(0)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
