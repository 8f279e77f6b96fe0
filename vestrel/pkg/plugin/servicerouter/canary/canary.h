// The canary router ("canaryRouter"): for services with canary routing on (service metadata
// "internal-canary"), a lookup that carries a canary value goes to the instances whose "canary"
// label has that value, and a lookup without one to the instances without the label; each falls
// back step by step (other labels, no label, instances that are selectable but not available)
// and, when nothing is left, hands the whole cluster on marked limited. It never fails a lookup.
//
// The router keeps no state between lookups and is safe for concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::servicerouter::canary {

inline constexpr const char* kName = "canaryRouter";
// The instance label.
inline constexpr const char* kCanaryKey = "canary";

class CanaryRouterFilter final : public ServiceRouter, public PluginBase {
 public:
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) override;
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;

 private:
  // Read for the settings' sake; the routing does not use them.
  double percentOfMinInstances_ = 0;
  bool recoverAll_ = false;
};

}  // namespace vestrel::plugin::servicerouter::canary
