// The cost of counting one router run in the "serviceRoute" reporter on the routing task, as the
// router's wrapper hands the route gauge to the engine: the check of the gauge's instance list,
// the lookup of the service's counts in its local value, the load of the current generation, two
// concurrent-map lookups and one atomic increment. From 1 and 8 threads, all on one service and
// one outcome (the most contended case), over the client's own cache. A count that fails stops
// the run and the program exits 1, so the smoke run cannot pass a broken path.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>

#include "vestrel/pkg/plugin/statreporter/serviceinfo/records_testing.h"

namespace {

using namespace vestrel;
namespace rt = plugin::statreporter::recordtest;

// The settings kinds go first: the cache's configuration gives every registered reporter its
// defaulted record when it is made.
struct Kinds {
  Kinds() { rt::RegisterKinds(); }
};

struct Fixture : Kinds {
  Fixture() {
    ok = cache.Init().has_value();
    if (!ok) return;
    ok = reporter.Init(cache.Context(11)).has_value();
    const model::ServiceKey key{"ns", "svc"};
    ok = ok && cache.Put({key, model::EventInstances}, rt::inmem::InstancesAnswer("svc", 10));
    list = cache.List(key);
    ok = ok && list != nullptr;
    if (!ok) return;
    gauge.PluginID = 3;
    gauge.ServiceInstances = list;
    gauge.Cluster = model::NewCluster(list->GetServiceClusters());
    gauge.Status = plugin::servicerouter::Normal;
  }
  rt::Cache cache;
  plugin::statreporter::serviceroute::Reporter reporter;
  std::shared_ptr<const model::pb::ServiceInstancesInProto> list;
  plugin::servicerouter::RouteGauge gauge;
  bool ok = false;
};

Fixture* shared = nullptr;
std::atomic<bool> g_failed{false};
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

void Setup(const benchmark::State&) { shared = new Fixture(); }
void Teardown(const benchmark::State&) {
  delete shared;
  shared = nullptr;
}

void BM_RouteRecordCount(benchmark::State& state) {
  if (!shared->ok) return Fail(state, "reporter did not initialise");
  for (auto _ : state) {
    auto st = shared->reporter.ReportStat(model::RouteStat, shared->gauge);
    if (!st) {
      Fail(state, "route run not counted");
      break;
    }
    benchmark::DoNotOptimize(st);
  }
  // Every run of every thread must have been counted, under the one service's counts.
  if (state.thread_index() == 0 && !state.error_occurred()) {
    std::any data = shared->list->GetServiceLocalValue()->GetServiceDataByPluginId(shared->reporter.ID());
    auto* counts = std::any_cast<std::shared_ptr<plugin::statreporter::serviceroute::routeStatData>>(&data);
    uint64_t counted = 0;
    if (counts != nullptr && *counts) {
      for (const auto& [rule, results] : (*counts)->getRouteRecord()) {
        for (const auto& [result, n] : results) counted += n;
      }
    }
    if (counted != static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads())) {
      Fail(state, "the route runs were not all counted");
    }
  }
}
BENCHMARK(BM_RouteRecordCount)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
