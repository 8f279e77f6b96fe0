// The filter-only router ("filterOnlyRouter"), the fixed last step of every routing chain: it
// copies the cluster it is given and decides whether the load balancer must fall back from the
// healthy instances to all selectable ones because too few healthy ones remain (the cluster's
// HasLimitedInstances mark). It narrows nothing and never fails.
//
// Its settings are read once at Init; after that it is read-only and safe for concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::servicerouter::filteronly {

inline constexpr const char* kName = "filterOnlyRouter";

// The copy of `withinCluster`, marked when `recoverAll` is set, the cluster has selectable
// instances, and its healthy count is at most percentOfMinInstances × selectable, cut to a whole
// number. A mark the cluster carries already stays. Sets IgnoreFilterOnlyOnEndChain, so the chain
// does not run the router again at its end.
RouteResult GetFilteredInstances(RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                 const model::ClusterPtr& withinCluster, bool recoverAll, double percentOfMinInstances);

class InstancesFilter final : public ServiceRouter, public PluginBase {
 public:
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;

 private:
  double percentOfMinInstances_ = 0;
  bool recoverAll_ = true;
};

}  // namespace vestrel::plugin::servicerouter::filteronly
