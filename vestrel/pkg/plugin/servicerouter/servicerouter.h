// The service-router plugin type: routers narrow the cluster of a lookup one after the other, and
// the chain always ends with the filter-only router. Here are the router interface, the routing
// input (RouteInfo) and output (RouteResult) of one lookup, the route statistic the proxy reports
// after every router, and the chain itself (GetFilterCluster).
//
// RouteInfo and RouteResult belong to one lookup and are not shared; routers and their proxies
// are shared by every lookup and must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::model {
class ServiceRule;
}

namespace vestrel::plugin::servicerouter {

class ServiceRouter;

// How a router reached its output. Values without a text (11 and above) print empty.
enum RouteStatus : int {
  Normal = 0,
  RecoverAll = 1,
  DegradeToCity = 2,
  DegradeToRegion = 3,
  DegradeToAll = 4,
  DegradeToNotMatchCanary = 5,
  DegradeToNotCanary = 6,
  DegradeToCanary = 7,
  LimitedCanary = 8,
  LimitedNoCanary = 9,
  DegradeToFilterOnly = 10,
  LocalNearbyFail = 11,
};
std::string_view RouteStatusText(RouteStatus status);

// Which rule matched in the rule router.
enum RuleType : int { UnknownRule = 0, DestRule = 1, SrcRule = 2 };

// The routing input of one lookup, owned and reused by the lookup's request.
struct RouteInfo {
  const model::ServiceMetadata* SourceService = nullptr;
  std::shared_ptr<const model::ServiceRule> SourceRouteRule;
  const model::ServiceMetadata* DestService = nullptr;
  std::shared_ptr<const model::ServiceRule> DestRouteRule;
  // The variables a rule's conditions read during this lookup (name to value), made on first use.
  std::optional<model::StringMap> EnvironmentVariables;
  ServiceRouter* FilterOnlyRouter = nullptr;
  bool EnableFailOverDefaultMeta = false;
  model::FailOverDefaultMetaConfig FailOverDefaultMeta;
  std::string Canary;
  RuleType MatchRuleType = UnknownRule;

  // Creates an empty router switch table sized for `routers` routers.
  void Init(size_t routers);
  bool HasChainEnables() const { return chainEnables_.has_value(); }
  // Ready for the next lookup: the inputs absent, every switch already set back to true (the
  // fail-over settings and the canary are set anew by the request).
  void ClearValue();
  // "routeInfo: destService is required", "routeInfo: filterOnlyRouter is required", combined.
  cx_common::Status Validate() const;
  // True unless the router was switched off for this lookup.
  bool IsRouterEnable(int32_t routerId) const;
  void SetRouterEnable(int32_t routerId, bool enable);
  void SetIgnoreFilterOnlyOnEndChain(bool ignore) { ignoreFilterOnlyOnEndChain_ = ignore; }
  bool IgnoreFilterOnlyOnEndChain() const { return ignoreFilterOnlyOnEndChain_; }

 private:
  bool ignoreFilterOnlyOnEndChain_ = false;
  std::optional<std::unordered_map<int32_t, bool>> chainEnables_;
};

// The output of one router and of the chain.
struct RouteResult {
  // Set when a router sends the call to another service; ends the chain.
  std::shared_ptr<const model::ServiceInfo> RedirectDestService;
  model::ClusterPtr OutputCluster;
  RouteStatus Status = Normal;
};

class ServiceRouter : public virtual Plugin {
 public:
  // Whether the router takes part in this lookup.
  virtual bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) = 0;
  virtual cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                              const std::shared_ptr<model::ServiceClusters>& clusters,
                                                              const model::ClusterPtr& withinCluster) = 0;
};

struct RouterChain {
  std::vector<ServiceRouter*> Chain;
};

// The route statistic (RouteStat) of one router's run.
struct RouteGauge : model::EmptyInstanceGauge {
  int32_t PluginID = 0;
  model::ServiceKey SrcService;
  model::ErrCode RetCode = 0;
  model::ClusterPtr Cluster;
  std::shared_ptr<const model::ServiceInstances> ServiceInstances;
  RuleType RouteRuleType = UnknownRule;
  RouteStatus Status = Normal;
};

// Forwards to the router and then reports the route statistic through the engine, whether the
// router succeeded or not.
class Proxy final : public ProxyBase<ServiceRouter> {
 public:
  bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) override {
    return real_->Enable(info, clusters);
  }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;
};

// Runs the routers in order, then the filter-only router (unless the route info says to leave it
// out), over the whole-service cluster of `clusters`. `plugins` gives the subscribers of the
// routed-cluster event. An empty router list routes nothing: the whole service, marked limited.
cx_common::Result<RouteResult> GetFilterCluster(const Supplier& plugins, const std::vector<ServiceRouter*>& routers,
                                                RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters);

// The chain without the checks and the event: the routers' result over `first`, none when no
// router ran and the filter-only router is left out.
cx_common::Result<std::optional<RouteResult>> processServiceRouters(const std::vector<ServiceRouter*>& routers,
                                                                    RouteInfo& info,
                                                                    const std::shared_ptr<model::ServiceClusters>& clusters,
                                                                    model::ClusterPtr first);

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<ServiceRouter>(model::TypeServiceRouter, "ServiceRouter");
  registry.RegisterPluginProxy<Proxy>(model::TypeServiceRouter);
}

}  // namespace vestrel::plugin::servicerouter
