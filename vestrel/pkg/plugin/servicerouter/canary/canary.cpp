/*
 * Routes a lookup by trying candidate clusters in a fixed order of preference and returning the
 * first that holds usable instances. GetFilteredInstances picks canaryFilter or noCanaryFilter by
 * whether the lookup carries a canary value. Each first has FirstAvailable look for available
 * instances, then has Limited settle for selectable ones, and both build and test their clusters
 * through Candidate. An empty optional means that no step fitted, and GetFilteredInstances turns
 * it into the whole input cluster marked limited.
 */
#include "vestrel/pkg/plugin/servicerouter/canary/canary.h"

#include <functional>
#include <optional>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/cluster_cache.h"

namespace vestrel::plugin::servicerouter::canary {

namespace {

// One candidate: the input cluster plus one condition.
enum class Condition { ValueEquals, KeyAbsent, ValueDiffers, KeyPresent };
// Which instance count must be above zero for a candidate to be taken: FirstAvailable asks for
// Available, Limited for Selectable.
enum class Need { Available, Selectable };

// Returns the narrowed cluster, which then belongs to the caller, or null when the condition is
// refused or leaves no instance of the needed kind. Only ValueEquals and ValueDiffers read value.
model::ClusterPtr Candidate(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                            Condition condition, const std::string& value, Need need) {
  // The condition goes on a new cluster derived from within, so within is unchanged when the next
  // step starts from it.
  model::ClusterPtr c = model::NewCluster(clusters, within.get());
  model::AddResult added;
  switch (condition) {
    case Condition::ValueEquals:
      added = c->AddMetadataNeedToMatchWithCheck(kCanaryKey, value);
      // Each case pairs its Add call with the matching Reload, and the reload comes before
      // GetClusterValue below. A condition that was already present changes nothing and needs no
      // reload.
      if (added.allowed && added.changed) c->ReloadComposeMetaValueNeedToMatch();
      break;
    case Condition::KeyAbsent:
      added = c->AddMetaKeyNoNeedWithCheck(kCanaryKey);
      if (added.allowed && added.changed) c->ReloadMetaKeyNoNeed();
      break;
    case Condition::ValueDiffers:
      added = c->AddMetadataNeedToDisMatchWithCheck(kCanaryKey, value);
      if (added.allowed && added.changed) c->ReloadComposeMetaValueNeedToDisMatch();
      break;
    case Condition::KeyPresent:
      added = c->AddMetaKeyNeedWithCheck(kCanaryKey);
      if (added.allowed && added.changed) c->ReloadMetaKeyNeed();
      break;
  }
  // A refused condition contradicts what the cluster already requires, so its instances are not
  // looked up at all.
  if (added.allowed) {
    auto v = c->GetClusterValue();
    const bool has = v && (need == Need::Available ? v->availableInstances.Count() > 0 : v->selectableInstances.Count() > 0);
    if (has) return c;
  }
  // A candidate that is not chosen goes back at once.
  model::PoolPut(c);
  return nullptr;
}

struct Step {
  Condition condition;
  RouteStatus status;
};

// The order of steps is the order of preference: later candidates are not even built once one has
// available instances, and the winning step supplies the status.
std::optional<RouteResult> FirstAvailable(const std::shared_ptr<model::ServiceClusters>& clusters,
                                          const model::ClusterPtr& within, const std::string& value,
                                          std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    if (auto c = Candidate(clusters, within, s.condition, value, Need::Available)) {
      RouteResult r;
      r.OutputCluster = std::move(c);
      r.Status = s.status;
      return r;
    }
  }
  return std::nullopt;
}

std::optional<RouteResult> Limited(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                                   const std::string& value, Condition condition, RouteStatus status) {
  auto c = Candidate(clusters, within, condition, value, Need::Selectable);
  if (!c) return std::nullopt;
  // Set on the fresh candidate, never on within, which the caller still holds.
  c->HasLimitedInstances = true;
  RouteResult r;
  r.OutputCluster = std::move(c);
  r.Status = status;
  return r;
}

// The canary value's path, then the path of a lookup without one.
std::optional<RouteResult> canaryFilter(const std::shared_ptr<model::ServiceClusters>& clusters,
                                        const model::ClusterPtr& within, const std::string& canary) {
  // With value A, a0 (label A, breaker open), b0 (label B) and unlabelled n0, the first step finds
  // nothing available and the second returns n0 as DegradeToNotCanary. Without n0, the third
  // returns b0.
  if (auto r = FirstAvailable(clusters, within, canary,
                              {{Condition::ValueEquals, Normal},
                               {Condition::KeyAbsent, DegradeToNotCanary},
                               {Condition::ValueDiffers, DegradeToNotMatchCanary}})) {
    return r;
  }
  // Reached only when no step has an available instance, so the requested value is preferred
  // again: a0 with an open breaker comes back as LimitedCanary.
  return Limited(clusters, within, canary, Condition::ValueEquals, LimitedCanary);
}

std::optional<RouteResult> noCanaryFilter(const std::shared_ptr<model::ServiceClusters>& clusters,
                                          const model::ClusterPtr& within) {
  // Both conditions look only at the key, so the value argument plays no part.
  if (auto r = FirstAvailable(clusters, within, {}, {{Condition::KeyAbsent, Normal}, {Condition::KeyPresent, DegradeToCanary}})) {
    return r;
  }
  return Limited(clusters, within, {}, Condition::KeyAbsent, LimitedNoCanary);
}

}  // namespace

cx_common::Status CanaryRouterFilter::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  // With no configuration or no router section, the members keep their defaults and Init still
  // succeeds.
  if (ctx.Config != nullptr) {
    if (const auto* router = ctx.Config->GetConsumer()->GetServiceRouter()) {
      percentOfMinInstances_ = router->GetPercentOfMinInstances();
      recoverAll_ = router->IsEnableRecoverAll();
    }
  }
  return cx_common::Ok();
}

bool CanaryRouterFilter::Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>& clusters) {
  return clusters && clusters->IsCanaryEnabled();
}

cx_common::Result<RouteResult> CanaryRouterFilter::GetFilteredInstances(
    RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& withinCluster) {
  std::optional<RouteResult> routed =
      info.Canary.empty() ? noCanaryFilter(clusters, withinCluster) : canaryFilter(clusters, withinCluster, info.Canary);
  if (routed) {
    info.SetIgnoreFilterOnlyOnEndChain(true);
    return std::move(*routed);
  }
  // Nothing fits: the whole cluster goes on, limited, and the filter-only router runs at the end.
  RouteResult r;
  // A new cluster again, because the limited flag must not show up on the caller's input. The
  // end-of-chain flag in info is left untouched on this path.
  r.OutputCluster = model::NewCluster(clusters, withinCluster.get());
  r.OutputCluster->HasLimitedInstances = true;
  r.Status = DegradeToFilterOnly;
  return r;
}

}  // namespace vestrel::plugin::servicerouter::canary
