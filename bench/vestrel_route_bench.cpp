// One routed lookup's type-layer cost: the router chain (three pass-through routers and the
// filter-only router, each behind its proxy, which reports a route statistic to an engine that
// drops it) and the load-balancer choice through the balancer proxy, over a warm cluster cache of
// 10 and of 1,000 instances, from one thread and from eight. The plugins do no work of their own,
// so the figures are what the chain, the proxies and the clusters cost per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace {

using namespace vestrel;
using plugin::servicerouter::RouteInfo;
using plugin::servicerouter::RouteResult;

// Hands back the very cluster it was given with a Normal status, so a chain of these narrows
// nothing and its result can be compared with its input.
class PassRouter final : public plugin::servicerouter::ServiceRouter, public plugin::PluginBase {
 public:
  explicit PassRouter(int32_t id) : id_(id) {}
  int32_t ID() const override { return id_; }
  bool Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo&, const std::shared_ptr<model::ServiceClusters>&,
                                                      const model::ClusterPtr& within) override {
    return RouteResult{nullptr, within, plugin::servicerouter::Normal};
  }

 private:
  int32_t id_;
};

// Ignores the criteria, and with them the routed cluster: the answer is the first instance of the
// whole list whatever the routers decided.
class FirstBalancer final : public plugin::loadbalancer::LoadBalancer, public plugin::PluginBase {
 public:
  cx_common::Result<model::InstancePtr> ChooseInstance(
      plugin::loadbalancer::Criteria&, const std::shared_ptr<const model::ServiceInstances>& instances) override {
    // The list must hold at least one instance, since front() on an empty vector is undefined; the
    // worlds here have 10 and 1,000.
    return instances->GetInstances().front();
  }
};

class DropEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType, const model::InstanceGauge&) override { return cx_common::Ok(); }
  // Fails rather than returning an empty answer, so a path that began to look instances up through
  // the engine would get an error.
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "not looked up here");
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }
};

class NoSubscribers final : public plugin::Supplier {
 public:
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType) const override {
    return none_;
  }
  // A successful result holding a null pointer, not an error: callers that test only the result go
  // on with no plugin.
  cx_common::Result<plugin::Plugin*> GetPlugin(plugin::PluginType, std::string_view) const override { return nullptr; }
  cx_common::Result<plugin::Plugin*> GetPluginById(int32_t) const override { return nullptr; }
  std::vector<std::string> GetPluginsByType(plugin::PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType, model::PluginEventHandler) override {}

 private:
  // Stays empty; it is a member because GetEventSubscribers returns a reference, which must
  // outlive the call.
  std::vector<model::PluginEventHandler> none_;
};

struct World {
  explicit World(int instances) {
    std::vector<model::InstancePtr> list;
    for (int i = 0; i < instances; ++i) list.push_back(model::testsupport::MakeInstance(std::to_string(i)));
    service = model::testsupport::MakeList(std::move(list));
    // Ids 1 to 4 land at indexes 0 to 3: the benchmark chains the first three and uses the fourth
    // as the filter-only router.
    for (int32_t id = 1; id <= 4; ++id) {
      auto proxy = std::make_unique<plugin::servicerouter::Proxy>();
      proxy->SetRealPlugin(std::make_shared<PassRouter>(id), &engine);
      routers.push_back(std::move(proxy));
    }
    balancer.SetRealPlugin(std::make_shared<FirstBalancer>(), nullptr);
  }
  std::shared_ptr<model::testsupport::TestInstances> service;
  // Declared before the routers, so it is destroyed after the proxies that were given its address.
  DropEngine engine;
  NoSubscribers plugins;
  std::vector<std::unique_ptr<plugin::servicerouter::Proxy>> routers;  // the last one ends every chain
  plugin::loadbalancer::Proxy balancer;
};

void BM_RouteAndChoose(benchmark::State& state) {
  // Static locals are initialised once even when eight threads arrive together, so all threads
  // share the same clusters. Both worlds are built on the first call, before its timed loop, and
  // are never deleted.
  static World* small = new World(10);
  static World* large = new World(1000);
  // Any argument other than 10 selects the 1,000-instance world, so a new Arg needs a world of its
  // own.
  World& w = state.range(0) == 10 ? *small : *large;
  const std::vector<plugin::servicerouter::ServiceRouter*> chain = {w.routers[0].get(), w.routers[1].get(),
                                                                    w.routers[2].get()};
  const model::ServiceInfo dest("svc", "ns");
  // The route info and criteria are changed by each lookup, so every thread has its own; only the
  // world is shared.
  RouteInfo info;
  plugin::loadbalancer::Criteria criteria;
  for (auto _ : state) {
    // The pointers are set after the clearing, on every pass, so that each lookup starts from the
    // same input.
    info.ClearValue();
    info.DestService = &dest;
    info.FilterOnlyRouter = w.routers[3].get();
    auto routed = plugin::servicerouter::GetFilterCluster(w.plugins, chain, info, w.service->clusters);
    if (!routed) {
      state.SkipWithError(routed.error().Message().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    criteria.Cluster = std::move(routed->OutputCluster);
    auto chosen = plugin::loadbalancer::ChooseInstance(w.balancer, criteria, *w.service);
    benchmark::DoNotOptimize(chosen);
  }
  // Each thread reports its own iterations and the library sums them; one item is a route plus a
  // choice.
  state.SetItemsProcessed(state.iterations());
}
// Arguments and thread counts multiply into four runs, 10 and 1,000 instances with one and eight
// threads each. Rates use wall time, so the eight-thread figure is the combined throughput.
BENCHMARK(BM_RouteAndChoose)->Arg(10)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
