/*
 * Narrows the instances of one service lookup by passing a cluster through a chain of routers.
 * GetFilterCluster checks the RouteInfo, builds the whole-service cluster and hands both to
 * processServiceRouters, where each router's output becomes the next one's input. RouteInfo
 * carries the per-lookup switches that decide which routers take part, and it is cleared between
 * lookups rather than rebuilt. The finished cluster is then announced to event subscribers. Proxy
 * wraps a single router, so its statistic is reported while the chain is still running.
 */
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

#include <array>
#include <utility>

#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::servicerouter {

using cx_common::Result;

std::string_view RouteStatusText(RouteStatus status) {
  // Indexed by the enum's numeric value, so the order must match RouteStatus: DegradeToCity is 2
  // and reads the third entry.
  static constexpr std::array<std::string_view, 11> kTexts = {
      "Normal",          "RecoverAll",         "DegradeToCity",   "DegradeToRegion",
      "DegradeToAll",    "DegradeToNotMatchCanary", "DegradeToNotCanary", "DegradeToCanary",
      "LimitedCanary",   "LimitedNoCanary",    "DegradeToFilterOnly"};
  const int i = static_cast<int>(status);
  // The lower bound is tested before the cast, since a negative value would turn into a huge
  // index.
  return i >= 0 && i < static_cast<int>(kTexts.size()) ? kTexts[static_cast<size_t>(i)] : std::string_view();
}

// Replaces any existing table, so switches set earlier are lost; GetFilterCluster calls it only
// when there is no table yet.
void RouteInfo::Init(size_t routers) {
  chainEnables_.emplace();
  chainEnables_->reserve(routers);
}

void RouteInfo::ClearValue() {
  SourceService = nullptr;
  SourceRouteRule.reset();
  DestService = nullptr;
  DestRouteRule.reset();
  EnvironmentVariables.reset();
  FilterOnlyRouter = nullptr;
  ignoreFilterOnlyOnEndChain_ = false;
  MatchRuleType = UnknownRule;
  // The table and its keys stay for reuse, so HasChainEnables() remains true and the next lookup
  // skips Init. An entry set to true acts the same as a missing one.
  if (chainEnables_) {
    for (auto& [id, enabled] : *chainEnables_) enabled = true;
  }
}

cx_common::Status RouteInfo::Validate() const {
  model::CollectedError errs;
  if (DestService == nullptr) errs.Append(std::string("routeInfo: destService is required"));
  if (FilterOnlyRouter == nullptr) errs.Append(std::string("routeInfo: filterOnlyRouter is required"));
  return errs.ToStatus();
}

bool RouteInfo::IsRouterEnable(int32_t routerId) const {
  if (!chainEnables_) return true;
  auto it = chainEnables_->find(routerId);
  return it == chainEnables_->end() || it->second;
}

void RouteInfo::SetRouterEnable(int32_t routerId, bool enable) {
  // Creating the table here lets a caller switch a router off before the chain starts;
  // GetFilterCluster then keeps that table.
  if (!chainEnables_) chainEnables_.emplace();
  (*chainEnables_)[routerId] = enable;
}

namespace {

// The router's input goes back to the pool once the router made a cluster of its own.
void ReleaseInput(model::ClusterPtr& input, const model::ClusterPtr& output) {
  // A router may hand its input straight through; pooling it then would recycle the cluster still
  // in use as the output.
  if (input && output != input && input->IsReusable()) model::PoolPut(input);
}

}  // namespace

Result<std::optional<RouteResult>> processServiceRouters(const std::vector<ServiceRouter*>& routers, RouteInfo& info,
                                                         const std::shared_ptr<model::ServiceClusters>& clusters,
                                                         model::ClusterPtr cluster) {
  std::optional<RouteResult> result;
  for (ServiceRouter* router : routers) {
    // A skipped router leaves cluster and result untouched: with A, B, C and B switched off, C
    // receives A's output.
    if (!info.IsRouterEnable(router->ID())) continue;
    if (!router->Enable(info, clusters)) continue;
    // The earlier router's record goes back before the next one runs.
    result.reset();
    Result<RouteResult> got = router->GetFilteredInstances(info, clusters, cluster);
    if (!got) return std::unexpected(std::move(got.error()));
    ReleaseInput(cluster, got->OutputCluster);
    // A redirect skips the remaining routers and the filter-only router as well.
    if (got->RedirectDestService) return std::optional<RouteResult>(std::move(*got));
    // Copied before the next statement moves the record out of got.
    cluster = got->OutputCluster;
    result = std::move(*got);
  }
  // Empty here if every router was skipped; otherwise the last router's result.
  if (info.IgnoreFilterOnlyOnEndChain()) return result;
  result.reset();
  Result<RouteResult> got = info.FilterOnlyRouter->GetFilteredInstances(info, clusters, cluster);
  if (!got) return std::unexpected(std::move(got.error()));
  ReleaseInput(cluster, got->OutputCluster);
  return std::optional<RouteResult>(std::move(*got));
}

Result<RouteResult> GetFilterCluster(const Supplier& plugins, const std::vector<ServiceRouter*>& routers,
                                     RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) {
  // Must come first: the chain dereferences FilterOnlyRouter without a check of its own.
  if (cx_common::Status s = info.Validate(); !s) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeAPIInvalidArgument, s.error(), "fail to validate routeInfo"));
  }
  model::ClusterPtr whole = model::NewCluster(clusters);
  std::optional<RouteResult> result;
  if (!routers.empty()) {
    if (!info.HasChainEnables()) info.Init(routers.size());
    auto chained = processServiceRouters(routers, info, clusters, whole);
    if (!chained) return std::unexpected(std::move(chained.error()));
    // Returned before the cluster check below, so a redirect may come without an output cluster,
    // and no event is sent for it.
    if (*chained && (*chained)->RedirectDestService) return std::move(**chained);
    result = std::move(*chained);
  } else {
    // A lookup that skips routing gets the whole service.
    whole->HasLimitedInstances = true;
  }
  // Reached with no routers, or when none ran and the filter-only router was left out. No router
  // has released whole in either case, so it is still usable.
  if (!result) result = RouteResult{nullptr, whole, Normal};
  if (!result->OutputCluster) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                              "route result without a cluster for {}",
                                              model::ToStringService(info.DestService, false)));
  }
  (void)result->OutputCluster->GetClusterValue();
  if (!routers.empty()) {
    const auto& subscribers = plugins.GetEventSubscribers(model::OnRoutedClusterReturned);
    if (!subscribers.empty()) {
      const model::PluginEvent event{model::OnRoutedClusterReturned, result->OutputCluster};
      // A subscriber's failure is its own: the lookup goes on.
      for (const auto& handler : subscribers) {
        if (handler.Callback) (void)handler.Callback(event);
      }
    }
  }
  return std::move(*result);
}

Result<RouteResult> Proxy::GetFilteredInstances(RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters,
                                                const model::ClusterPtr& withinCluster) {
  // The caller releases withinCluster only after this returns, so it can still be read for the
  // gauge below.
  Result<RouteResult> result = real_->GetFilteredInstances(info, clusters, withinCluster);
  RouteGauge gauge;
  gauge.RetCode = result ? model::ErrCodeSuccess : model::GetErrorCodeFromError(&result.error());
  gauge.PluginID = real_->ID();
  if (withinCluster) {
    if (auto owner = withinCluster->GetClusters()) gauge.ServiceInstances = owner->GetServiceInstances();
  }
  if (info.SourceService != nullptr) {
    gauge.SrcService = model::ServiceKey{info.SourceService->GetNamespace(), info.SourceService->GetService()};
  }
  // Read after the router ran, because the router gets info as mutable and can set the matched
  // rule type during the call.
  gauge.RouteRuleType = info.MatchRuleType;
  // On failure Cluster stays null and Status stays Normal, so RetCode is what tells a failed run
  // from a normal one.
  if (result) {
    gauge.Cluster = result->OutputCluster;
    gauge.Status = result->Status;
  }
  // The reporters' errors do not change the routing.
  if (engine_ != nullptr) (void)engine_->SyncReportStat(model::RouteStat, gauge);
  return result;
}

}  // namespace vestrel::plugin::servicerouter
