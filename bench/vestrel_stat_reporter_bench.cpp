// The cost of counting a statistic in the "stat2Monitor" reporter on the caller's thread, as the
// engine's SyncReportStat hands it on: an API call result (one index computation and one atomic
// addition on the counter array) and a service call result (the local-value lookup of the called
// instance, the record of its result code, two atomic additions), from 1, 8 and 32 threads. The
// registry is the tests' in-memory one (a mutex and a map per local-value lookup), so the service
// figure includes that lookup; the client's own cache answers it without a shared lock.
#include <benchmark/benchmark.h>

#include <memory>

#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"
#include "vestrel/pkg/plugin/statreporter/monitor/reporter.h"

namespace {

using namespace vestrel;
namespace ts = plugin::circuitbreaker::testsupport;

struct Fixture {
  Fixture() {
    cfg = ts::LoadConfig();
    supplier.Put(model::TypeLocalRegistry, "inmemory", &registry);
    registry.SetOnCreated([this](model::local::DefaultInstanceLocalValue& lv) { supplier.AnnounceLocalValue(lv); });
    ctx = model::NewValueContext();
    plugin::InitContext init;
    init.Config = cfg.get();
    init.Plugins = &supplier;
    init.ValueCtx = ctx.get();
    init.PluginIndex = 3;
    ok = cfg != nullptr && reporter.Init(init).has_value();
    instance = ts::NewInstance("i-1", "ns", "svc");
    registry.Add(instance);
    api.SetSuccess(std::chrono::milliseconds(12));
    call.SetCalledInstance(instance).SetRetStatus(model::RetSuccess).SetRetCode(0).SetDelay(std::chrono::milliseconds(3));
  }
  std::unique_ptr<config::ConfigurationImpl> cfg;
  ts::MemoryRegistry registry;
  ts::MapSupplier supplier;
  model::ValueContextPtr ctx;
  plugin::statreporter::monitor::Stat2MonitorReporter reporter;
  model::InstancePtr instance;
  model::APICallResult api{model::ApiGetOneInstance};
  model::ServiceCallResult call;
  bool ok = false;
};

Fixture* shared = nullptr;

void Setup(const benchmark::State&) { shared = new Fixture(); }
void Teardown(const benchmark::State&) {
  delete shared;
  shared = nullptr;
}

void BM_SyncReportStatApi(benchmark::State& state) {
  if (!shared->ok) state.SkipWithError("reporter did not initialise");
  for (auto _ : state) {
    auto st = shared->reporter.ReportStat(model::SDKAPIStat, shared->api);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SyncReportStatApi)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_SyncReportStatService(benchmark::State& state) {
  if (!shared->ok) state.SkipWithError("reporter did not initialise");
  for (auto _ : state) {
    auto st = shared->reporter.ReportStat(model::ServiceStat, shared->call);
    if (!st) state.SkipWithError("service call not counted");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SyncReportStatService)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
