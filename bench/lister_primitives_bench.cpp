// A job's frag queue is filled by the slow list and drained by every worker's frag request under
// one lock, and the worker digests every sampled range: both must stay cheap as queues grow.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "framework/cx_common/priority_queue.h"
#include "framework/cx_common/md5.h"

namespace {

struct FakeFrag {
  int64_t id;
};
using FragQueue = cx_common::PriorityQueue<std::shared_ptr<FakeFrag>>;

// Fill a queue of n frags at the engine's single priority, then drain it.
void BM_FragQueueFillDrain(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<std::shared_ptr<FakeFrag>> frags;
  for (int64_t i = 0; i < n; ++i) frags.push_back(std::make_shared<FakeFrag>(FakeFrag{i}));
  for (auto _ : state) {
    FragQueue q;
    for (const auto& f : frags) q.Insert(f, 1);
    while (auto v = q.Pop()) benchmark::DoNotOptimize(*v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FragQueueFillDrain)->Arg(1000)->Arg(100000);

// One insert and one pop on a queue that holds n frags already (the steady state of a busy job).
void BM_FragQueueSteady(benchmark::State& state) {
  const int64_t n = state.range(0);
  FragQueue q;
  for (int64_t i = 0; i < n; ++i) q.Insert(std::make_shared<FakeFrag>(FakeFrag{i}), 1);
  auto extra = std::make_shared<FakeFrag>(FakeFrag{-1});
  for (auto _ : state) {
    q.Insert(extra, 1);
    auto v = q.Pop();
    benchmark::DoNotOptimize(v);
    extra = *v;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FragQueueSteady)->Arg(1000)->Arg(100000);

void BM_DumpItems(benchmark::State& state) {
  FragQueue q;
  for (int64_t i = 0; i < state.range(0); ++i) q.Insert(std::make_shared<FakeFrag>(FakeFrag{i}), 1);
  for (auto _ : state) benchmark::DoNotOptimize(q.DumpItems());
}
BENCHMARK(BM_DumpItems)->Arg(1000)->Arg(100000);

void BM_Md5ToHex(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(cx_common::Md5ToHex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5ToHex)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
