// The breakers' cost: Stat of the "errorCount" breaker on one instance from one thread and from
// eight (the call-result path: the breaker record read, the window's current slot, one atomic
// add), and one timing check of a service of 1,000 instances through "errorCount", "errorRate"
// and "errorCheck" (policy "always", every instance probed healthy) with the merge, where nothing
// changes. The registry is the tests' in-memory one (a mutex and a map per local-value lookup),
// so the check's figure includes that lookup twice per breaker and instance.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"

namespace {

using namespace vestrel;
namespace cb = plugin::circuitbreaker;

void BM_ErrorCountStat(benchmark::State& state) {
  static cb::testsupport::BreakerFixture<cb::errorcount::CircuitBreaker>* f = nullptr;
  static model::InstancePtr instance;
  static model::ServiceCallResult call;
  if (state.thread_index() == 0) {
    f = new cb::testsupport::BreakerFixture<cb::errorcount::CircuitBreaker>(
        "consumer:\n  circuitBreaker:\n    plugin:\n      errorCount:\n        continuousErrorThreshold: 1000000000\n");
    instance = f->Add("i-1");
    call.SetCalledInstance(instance).SetRetStatus(model::RetSuccess);
  }
  for (auto _ : state) {
    auto r = f->breaker.Stat(call);
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    delete f;
    f = nullptr;
  }
}
BENCHMARK(BM_ErrorCountStat)->Threads(1)->Threads(8)->UseRealTime();

void BM_CheckThousandInstancesThreeBreakers(benchmark::State& state) {
  const std::string yaml = "consumer:\n  healthCheck:\n    when: always\n    chain: [tcp]\n";
  auto cfg = cb::testsupport::LoadConfig(yaml);
  cb::testsupport::MemoryRegistry registry;
  cb::testsupport::MapSupplier supplier;
  supplier.Put(model::TypeLocalRegistry, "inmemory", &registry);
  registry.SetOnCreated([&](model::local::DefaultInstanceLocalValue& lv) { supplier.AnnounceLocalValue(lv); });
  auto clock = std::make_shared<cx_common::FakeClock>(cb::testsupport::kT0);
  cb::errorcount::CircuitBreaker count(clock, clock);
  cb::errorrate::CircuitBreaker rate(clock, clock);
  cb::errorcheck::CircuitBreaker check(clock);
  plugin::InitContext ctx;
  ctx.Config = cfg.get();
  ctx.Plugins = &supplier;
  int32_t index = 1;
  for (plugin::Plugin* p : std::initializer_list<plugin::Plugin*>{&count, &rate, &check}) {
    ctx.PluginIndex = index++;
    if (!p->Init(ctx)) {
      state.SkipWithError("init failed");
      return;
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "i-" + std::to_string(i);
    registry.Add(cb::testsupport::NewInstance(id));
    registry.SetDetector(id, std::make_shared<cb::testsupport::ProbeStatus>(model::DetectorStatus::Healthy,
                                                                            cb::testsupport::kT0));
  }
  flow::cbcheck::CircuitBreakCallBack callback({&count, &rate, &check}, {}, &registry,
                                               flow::cbcheck::ServiceConfigOf(*cfg->GetConsumer()->GetCircuitBreaker()),
                                               {}, clock);
  const model::ServiceKey key{"Test", "svc"};
  auto list = registry.GetInstances(key, false, true);
  for (auto _ : state) {
    auto outcome = callback.doCircuitBreakForService(key, list.get(), nullptr, {&count, &rate, &check});
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CheckThousandInstancesThreeBreakers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
