// Metric update and lookup costs, single- and multi-threaded: a served call looks up a handful of
// metrics and counts into them, so both must stay cheap when many calls run at once.
#include <benchmark/benchmark.h>

#include "framework/cx_prom/cx_prom.h"

namespace {

void Setup() {
  static bool done = [] {
    (void)cx_prom::RegisterCounter("bench_calls_total", {"Method", "Code"});
    (void)cx_prom::RegisterHistogram("bench_latency", std::vector<double>{}, {"Method"});
    return true;
  }();
  (void)done;
}

void BM_CounterInc(benchmark::State& state) {
  Setup();
  auto c = cx_prom::GetCounterWithValues("bench_calls_total", {"Get", "0"});
  for (auto _ : state) c->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  Setup();
  auto h = cx_prom::GetHistogramWithValues("bench_latency", {"Get"});
  double v = 0;
  for (auto _ : state) h->Observe(v += 0.001);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8)->UseRealTime();

void BM_LookupAndInc(benchmark::State& state) {
  Setup();
  for (auto _ : state) cx_prom::GetCounterWithValues("bench_calls_total", {"Get", "0"})->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAndInc)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
