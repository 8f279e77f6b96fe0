// The breakers' cost: Stat of the "errorCount" breaker on one instance from one thread and from
// eight (the call-result path: the breaker record read, the window's current slot, one atomic
// add), and one timing check of a service of 1,000 instances through "errorCount", "errorRate"
// and "errorCheck" (policy "always", every instance probed healthy) with the merge, where nothing
// changes. The registry is the tests' in-memory one (a mutex and a map per local-value lookup),
// so the check's figure includes that lookup twice per breaker and instance.
//
// Every run checks its results (a Stat that errs or opens, a check that changes something, and
// after the timed checks one dead probe that the same check must turn into an open instance) and
// the program exits 1 on a wrong one, so the smoke run cannot pass a broken path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"

namespace {

using namespace vestrel;
namespace cb = plugin::circuitbreaker;

std::atomic<bool> g_failed{false};
void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

void BM_ErrorCountStat(benchmark::State& state) {
  static cb::testsupport::BreakerFixture<cb::errorcount::CircuitBreaker>* f = nullptr;
  static model::InstancePtr instance;
  static model::ServiceCallResult call;
  if (state.thread_index() == 0) {
    f = new cb::testsupport::BreakerFixture<cb::errorcount::CircuitBreaker>(
        "consumer:\n  circuitBreaker:\n    plugin:\n      errorCount:\n        continuousErrorThreshold: 1000000000\n");
    instance = f->Add("i-1");
    call.SetCalledInstance(instance).SetRetStatus(model::RetSuccess);
    if (!f->initialised) Fail(state, "init failed");
  }
  // Successes never open: every answer must be a plain false.
  for (auto _ : state) {
    auto r = f->breaker.Stat(call);
    if (!r || *r) {
      Fail(state, r ? "a success opened the instance" : "Stat failed");
      break;
    }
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
    if (!p->Init(ctx)) return Fail(state, "init failed");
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
  if (!list || list->GetInstances().size() != 1000) return Fail(state, "the registry does not list 1,000 instances");
  for (auto _ : state) {
    auto outcome = callback.doCircuitBreakForService(key, list.get(), nullptr, {&count, &rate, &check});
    if (outcome.Request || !outcome.Status) {
      Fail(state, "a check of healthy instances changed something");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // The same check must see a dead probe among the 1,000: it opens exactly that instance.
  registry.SetDetector("i-500", std::make_shared<cb::testsupport::ProbeStatus>(model::DetectorStatus::Dead,
                                                                               cb::testsupport::kT0));
  auto outcome = callback.doCircuitBreakForService(key, list.get(), nullptr, {&count, &rate, &check});
  if (!outcome.Status || !outcome.Request || outcome.Request->Properties.size() != 1 ||
      outcome.Request->Properties[0].ID != "i-500") {
    Fail(state, "a dead probe among 1,000 instances did not open that instance");
  }
}
BENCHMARK(BM_CheckThousandInstancesThreeBreakers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
