/*
 * Init loads the two settings, and the member method passes them to the free function, which
 * copies the incoming cluster, counts its instances and marks the copy when too few are healthy.
 * The incoming cluster is left unchanged.
 */
#include "vestrel/pkg/plugin/servicerouter/filteronly/filteronly.h"

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/cluster_cache.h"

namespace vestrel::plugin::servicerouter::filteronly {

RouteResult GetFilteredInstances(RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                 const model::ClusterPtr& withinCluster, bool recoverAll, double percentOfMinInstances) {
  model::ClusterPtr out = model::NewCluster(clusters, withinCluster.get());
  // An existing mark makes counting pointless, and nothing here ever clears one.
  if (!out->HasLimitedInstances && recoverAll) {
    if (auto value = out->GetClusterValue()) {
      const int64_t selectable = value->selectableInstances.Count();
      const int64_t healthy = value->healthyInstances.Count();
      // The product is cut toward zero as a whole number: 0.5 of 3 selectable allows 1.
      const auto limit = static_cast<int64_t>(percentOfMinInstances * static_cast<double>(selectable));
      // Without the selectable check an empty cluster would be marked, since 0 healthy is at most
      // a limit of 0.
      if (selectable > 0 && healthy <= limit) out->HasLimitedInstances = true;
    }
  }
  info.SetIgnoreFilterOnlyOnEndChain(true);
  RouteResult result;
  result.OutputCluster = std::move(out);
  return result;
}

// Without a router section the defaults hold: recover-all on with share 0, which marks only when
// no instance is healthy.
cx_common::Status InstancesFilter::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (ctx.Config != nullptr) {
    if (const auto* router = ctx.Config->GetConsumer()->GetServiceRouter()) {
      percentOfMinInstances_ = router->GetPercentOfMinInstances();
      recoverAll_ = router->IsEnableRecoverAll();
    }
  }
  return cx_common::Ok();
}

cx_common::Result<RouteResult> InstancesFilter::GetFilteredInstances(RouteInfo& info,
                                                                     const std::shared_ptr<model::ServiceClusters>& clusters,
                                                                     const model::ClusterPtr& withinCluster) {
  // The namespace prefix is needed because the bare name would find this member.
  return filteronly::GetFilteredInstances(info, clusters, withinCluster, recoverAll_, percentOfMinInstances_);
}

}  // namespace vestrel::plugin::servicerouter::filteronly
