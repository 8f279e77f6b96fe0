// The registry client's routing model per lookup: building a narrowed cluster's key (a copy of
// the service cluster, two constraints, the key texts), resolving its value once the key is in
// the cache, reading the instance list of the chosen set, and counting call results into one
// instance's slice window from several threads at once (the breakers' hot path).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/metric/slice_window.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/statistics.h"

namespace {

using namespace vestrel::model;

std::shared_ptr<testsupport::TestInstances> ServiceOf(int n) {
  std::vector<InstancePtr> instances;
  for (int i = 0; i < n; ++i) {
    instances.push_back(testsupport::MakeInstance(std::to_string(i), 100, {{"env", i % 2 ? "blue" : "green"}, {"set", "a"}}));
  }
  return testsupport::MakeList(instances);
}

void Narrow(Cluster& c) {
  (void)c.AddMetadataNeedToMatchWithCheck("env", "blue");
  (void)c.AddMetaKeyNeedWithCheck("set");
  c.ReloadComposeMetaValueNeedToMatch();
  c.ReloadMetaKeyNeed();
}

void BM_ClusterKeyBuilding(benchmark::State& state) {
  auto list = ServiceOf(16);
  auto service = NewCluster(list->clusters);
  (void)service->GetClusterValue();
  for (auto _ : state) {
    ClusterPtr c = NewCluster(list->clusters, service.get());
    Narrow(*c);
    benchmark::DoNotOptimize(c->GetClusterKey().ComposeMetaNeedToMatch.data());
    PoolPut(c);
  }
}
BENCHMARK(BM_ClusterKeyBuilding);

void BM_ClusterValueLookup(benchmark::State& state) {
  auto list = ServiceOf(static_cast<int>(state.range(0)));
  auto first = NewCluster(list->clusters);
  Narrow(*first);
  (void)first->GetClusterValue();  // the key's value is in the cache from here on
  for (auto _ : state) {
    ClusterPtr c = NewCluster(list->clusters);
    Narrow(*c);
    auto got = c->GetInstances();
    benchmark::DoNotOptimize(got.totalWeight);
    PoolPut(c);
  }
}
BENCHMARK(BM_ClusterValueLookup)->Arg(16)->Arg(1000)->ThreadRange(1, 8)->UseRealTime();

void BM_SliceWindowAddGauge(benchmark::State& state) {
  static std::shared_ptr<vestrel::metric::SliceWindow> window;
  if (state.thread_index() == 0) {
    // The client's cached clock, as the breakers' windows use it.
    (void)vestrel::clock::InitClock(vestrel::model::Version::kCurrent);
    window = vestrel::metric::NewSliceWindow("bench", 10, std::chrono::seconds(1), 3);
  }
  const EmptyInstanceGauge gauge;
  const vestrel::metric::AddBucketFunc count = [](const InstanceGauge&, vestrel::metric::Bucket& b) { return b.AddMetric(0, 1); };
  for (auto _ : state) benchmark::DoNotOptimize(window->AddGauge(gauge, count));
}
BENCHMARK(BM_SliceWindowAddGauge)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
