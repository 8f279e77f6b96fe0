/*
 * Routes to the instances nearest to the client. A lookup first tries the nearby rules of the
 * destination, then those of the source. If they yield no clusters, it counts instances for the
 * whole cluster, region, zone and campus, and walks from the match level outwards until a level is
 * healthy enough. The chosen subsets are stored in the service's clusters, and one cluster is
 * drawn from them. Init must run first, as it sets the levels, the ratio and the wait for the
 * client's location.
 */
#include "vestrel/pkg/plugin/servicerouter/nearbybase/nearbybase.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "framework/cx_common/context.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/servicerouter/common/common.h"

namespace vestrel::plugin::servicerouter::nearbybase {

// The comparison is exact, so an empty or misspelt level becomes the widest one. Narrower levels
// have higher numbers, which the level walk and the count array rely on.
int nearbyLevel(std::string_view level) {
  if (level == "region") return priorityLevelRegion;
  if (level == "zone") return priorityLevelZone;
  if (level == "campus") return priorityLevelCampus;
  return priorityLevelAll;
}

// Index 0 is the whole cluster, then region, zone and campus. The doubled braces print as single
// ones.
std::string allLevelsCountToString(const LevelCounts& c) {
  return fmt::format(
      "location matched status\uFF1A[ all Level:{{health: {}, unhealth: {}}}, region Level:{{health: {}, unhealth: {}}}, "
      "zone Level:{{health: {}, unhealth: {}}}, campus Level:{{health: {}, unhealth: {}}} ]",
      c[0].healthCount, c[0].unHealthCount, c[1].healthCount, c[1].unHealthCount, c[2].healthCount,
      c[2].unHealthCount, c[3].healthCount, c[3].unHealthCount);
}

namespace {

NearbySettings SettingsOf(const config::NearbyConfig& c) {
  NearbySettings s;
  s.MatchLevel = c.GetMatchLevel();
  s.MaxMatchLevel = c.GetMaxMatchLevel();
  s.StrictNearby = c.IsStrictNearby();
  s.EnableDegradeByUnhealthyPercent = c.IsEnableDegradeByUnhealthyPercent();
  s.UnhealthyPercentToDegrade = c.GetUnhealthyPercentToDegrade();
  return s;
}

// Carries only the levels and the threshold; the strict flag and the degrade switch have no place
// here. A negative percentage is cut to 0 first, since -1 cast to the unsigned type would become
// 4294967295.
NearbyRouteConfig ConfigOf(const config::NearbyConfig& c) {
  NearbyRouteConfig out;
  out.set_match_level(c.GetMatchLevel());
  out.set_max_match_level(c.GetMaxMatchLevel());
  out.set_health_threshold(static_cast<uint32_t>(std::max(c.GetUnhealthyPercentToDegrade(), 0)));
  out.set_enable_weight(false);
  return out;
}

// Unhealthy means selectable but not healthy: 10 selectable with 7 healthy gives 3. Instances that
// are not selectable are in neither number.
nearbyLevelInstanceCount CountOf(const model::Cluster& cluster) {
  nearbyLevelInstanceCount c;
  if (auto v = cluster.GetClusterValue()) {
    c.allCount = v->selectableInstances.Count();
    c.healthCount = v->healthyInstances.Count();
    c.unHealthCount = c.allCount - c.healthCount;
  }
  return c;
}

void DropTree(model::Cluster& cluster) {
  cluster.Tree.Children.clear();
  cluster.Tree.End = false;
}

// Counts every level, leaving the tree at the narrowest path the location has.
LevelCounts checkAllLevelInstCounts(model::Cluster& cluster, const model::Location& loc) {
  LevelCounts counts;
  // The copy may bring a location path from the incoming cluster; it is dropped so that the first
  // count covers all locations.
  DropTree(cluster);
  cluster.ReloadComposedLocationValue();
  counts[priorityLevelAll] = CountOf(cluster);
  // When the client does not know a part of its location, that level takes over the counts of the
  // next wider one and the tree stays as it is. Since it reads level - 1, the calls must go from
  // region to campus.
  auto narrow = [&](int level, bool known, const std::vector<std::string>& path) {
    if (!known) {
      counts[level] = counts[level - 1];
      return;
    }
    cluster.Tree.AddPathExact(path);
    // The key follows the tree, and the value of the wider key is not this one.
    cluster.ReloadComposedLocationValue();
    counts[level] = CountOf(cluster);
  };
  narrow(priorityLevelRegion, !loc.Region.empty(), {loc.Region});
  narrow(priorityLevelZone, !loc.Zone.empty(), {loc.Region, loc.Zone});
  narrow(priorityLevelCampus, !loc.Campus.empty(), {loc.Region, loc.Zone, loc.Campus});
  return counts;
}

// Sets the tree to the path of the chosen level, because counting left it at the narrowest known
// one. Campus needs no new path for that reason. A zone level without a known zone falls back to
// the region path, and without a region no path remains and the whole cluster is used. The value
// is cleared in each case, as it may belong to another path; the caller then reloads it.
void modifyOutClusterLevel(model::Cluster& cluster, int level, const model::Location& loc) {
  std::vector<std::string> path;
  switch (level) {
    case priorityLevelCampus:
      cluster.ClearClusterValue();
      return;
    case priorityLevelZone:
      if (!loc.Region.empty()) {
        path.push_back(loc.Region);
        if (!loc.Zone.empty()) path.push_back(loc.Zone);
      }
      break;
    case priorityLevelRegion:
      if (!loc.Region.empty()) path.push_back(loc.Region);
      break;
    default:
      break;
  }
  if (path.empty()) {
    DropTree(cluster);
  } else {
    cluster.Tree.AddPathExact(path);
  }
  cluster.ClearClusterValue();
}

// Reports how far the search had to widen. Ending at the match level is normal even if that level
// is itself wide; campus is the narrowest level, so it is never a step down.
RouteStatus checkNearbyStatus(int finalLevel, int matchLevel) {
  if (finalLevel == matchLevel) return Normal;
  switch (finalLevel) {
    case priorityLevelAll:
      return DegradeToAll;
    case priorityLevelRegion:
      return DegradeToRegion;
    case priorityLevelZone:
      return DegradeToCity;
    default:
      return Normal;
  }
}

}  // namespace

// A lookup may come without a source service, which gives an empty key instead of a null access.
model::ServiceKey serviceKeyOf(const model::ServiceMetadata* svc) {
  if (svc == nullptr) return {};
  return {svc->GetNamespace(), svc->GetService()};
}

NearbyBasedInstancesFilter::NearbyBasedInstancesFilter() : rand_(algorithm::NewScalableRand()) {}

std::pair<int, int> NearbyBasedInstancesFilter::GetLevel(const config::NearbyConfig& cfg) {
  return {nearbyLevel(cfg.GetMatchLevel()), nearbyLevel(cfg.GetMaxMatchLevel())};
}

// Reads the settings, derives the numeric levels and the ratio, and arranges the location wait for
// when the context starts. Missing configuration leaves the defaults in place, and these go
// through the same conversion.
cx_common::Status NearbyBasedInstancesFilter::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  wholeCfg_ = ctx.Config;
  valueCtx_ = ctx.ValueCtx;
  if (wholeCfg_ != nullptr) {
    if (const auto* router = wholeCfg_->GetConsumer()->GetServiceRouter()) {
      percentOfMinInstances_ = router->GetPercentOfMinInstances();
      recoverAll_ = router->IsEnableRecoverAll();
      if (const auto* nearby = router->GetNearbyConfig()) cfg_ = SettingsOf(*nearby);
    }
    const auto* api = wholeCfg_->GetGlobal()->GetAPI();
    const auto* connector = wholeCfg_->GetGlobal()->GetServerConnector();
    // The wait lasts as long as all attempts can take: with an interval of 1 s, a connect timeout
    // of 0.5 s and 2 retries it is 1.5 s times 3, or 4.5 s.
    const auto perTry = api->GetRetryInterval() + connector->GetConnectTimeout();
    locationReadyTimeout_ = std::chrono::duration_cast<cx_common::Duration>(perTry * (api->GetMaxRetryTimes() + 1));
  }
  matchLevel_ = nearbyLevel(cfg_.MatchLevel);
  maxMatchLevel_ = nearbyLevel(cfg_.MaxMatchLevel);
  unHealthyRatio_ = static_cast<double>(cfg_.UnhealthyPercentToDegrade) / 100.0;
  if (ctx.Plugins != nullptr) {
    // The callback captures this, so the plugin must stay alive for as long as the event can fire.
    ctx.Plugins->RegisterEventSubscriber(model::OnContextStarted,
                                         {[this](const model::PluginEvent&) { return waitLocationInfo(); }});
  }
  return cx_common::Ok();
}

// Blocks until the location has reached the needed state or the timeout is over. Strict mode waits
// for LocationReady and fails on timeout; otherwise LocationInit is enough, and a timeout gives
// just a warning.
cx_common::Status NearbyBasedInstancesFilter::waitLocationInfo() const {
  if (valueCtx_ == nullptr) return cx_common::Ok();
  cx_common::ClockPtr clock = valueCtx_->GetClock();
  // The deadline is taken before the timer starts, so that a clock moved on meanwhile counts.
  const cx_common::TimePoint deadline = clock->Now() + locationReadyTimeout_;
  // Two contexts are needed: one lets the timer end the wait, the other lets a finished wait end
  // the timer.
  auto [waitCtx, endWait] = cx_common::WithCancel(cx_common::Background());
  auto [timerCtx, stopTimer] = cx_common::WithCancel(cx_common::Background());
  // The bound runs on the client's clock, which the context deadlines do not follow.
  std::thread timer([clock, deadline, timerCtx = timerCtx, endWait = endWait] {
    if (clock->SleepUntil(timerCtx, deadline)) endWait();
  });
  const bool reached = valueCtx_->WaitLocationInfo(waitCtx, cfg_.StrictNearby ? model::LocationReady : model::LocationInit);
  // The timer is stopped before the join; otherwise a location that arrives early would still cost
  // the full timeout.
  stopTimer();
  timer.join();
  endWait();
  if (reached) return cx_common::Ok();
  model::LocationInfoPtr loc = valueCtx_->GetCurrentLocation();
  const std::string lastErr = loc && loc->GetLastError() ? loc->GetLastError()->Text() : std::string("<nil>");
  if (cfg_.StrictNearby) {
    return cx_common::Fail(cx_common::ErrorKind::kDeadline,
                           fmt::format("fail to get location ready, timeout is {}, location err: {}",
                                       model::DurationText(locationReadyTimeout_), lastErr));
  }
  if (auto* logger = log::Loggers(model::Version::kCurrent).GetBaseLogger()) {
    logger->Warnf("no location reported within {}, the client starts without it", model::DurationText(locationReadyTimeout_));
  }
  return cx_common::Ok();
}

// Returns a copy, empty when nothing is known yet. With an empty location all levels get the
// counts of the whole cluster.
model::Location NearbyBasedInstancesFilter::currentLocation() const {
  if (valueCtx_ == nullptr) return {};
  model::LocationInfoPtr loc = valueCtx_->GetCurrentLocation();
  if (!loc || !loc->GetLocation()) return {};
  return *loc->GetLocation();
}

// Runs only if the client has a location and the service has nearby routing switched on; otherwise
// the chain can pass this router by.
bool NearbyBasedInstancesFilter::Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>& clusters) {
  if (valueCtx_ == nullptr || !clusters) return false;
  model::LocationInfoPtr loc = valueCtx_->GetCurrentLocation();
  return loc && loc->GetLocation().has_value() && clusters->IsNearbyEnabled();
}

// An entry for the service replaces the plugin's levels and threshold as a whole, with no merging
// of single fields. It counts only if its own namespace and service equal the key and it has a
// nearby section.
NearbyRouteConfig NearbyBasedInstancesFilter::getServiceConfig(const model::ServiceKey& key) const {
  if (wholeCfg_ != nullptr) {
    if (const auto* specific = wholeCfg_->GetConsumer()->GetServiceSpecific(key.Namespace, key.Service)) {
      if (specific->GetNamespace() == key.Namespace && specific->GetService() == key.Service &&
          specific->GetServiceRouter() != nullptr) {
        if (const auto* nearby = specific->GetServiceRouter()->GetNearbyConfig()) return ConfigOf(*nearby);
      }
    }
  }
  NearbyRouteConfig out;
  out.set_match_level(cfg_.MatchLevel);
  out.set_max_match_level(cfg_.MaxMatchLevel);
  out.set_health_threshold(static_cast<uint32_t>(std::max(cfg_.UnhealthyPercentToDegrade, 0)));
  out.set_enable_weight(false);
  return out;
}

// Finds the level to use on a copy of the incoming cluster and returns that copy as the only
// subset. It fails if no level between match and max has a selectable instance.
cx_common::Result<NearbyBasedInstancesFilter::LevelOutcome> NearbyBasedInstancesFilter::getFilteredInstances(
    RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& withinCluster,
    const NearbyRouteConfig& levels, const model::Location& location) const {
  const int match = nearbyLevel(levels.match_level());
  const int max = nearbyLevel(levels.max_match_level());
  model::ClusterPtr cluster = model::NewCluster(clusters, withinCluster.get());
  const LevelCounts counts = checkAllLevelInstCounts(*cluster, location);

  int finalLevel = -1;
  if (counts[priorityLevelAll].allCount > 0) {
    // Remembers the narrowest level that has instances, for the case that each level is too
    // unhealthy.
    int notZeroLevel = -1;
    // The unhealthy limit and its switch are the plugin's own, whatever configuration set the levels.
    for (int i = match; i >= max && i >= priorityLevelAll; --i) {
      const nearbyLevelInstanceCount& c = counts[static_cast<size_t>(i)];
      if (c.allCount <= 0) continue;
      if (notZeroLevel < 0) notZeroLevel = i;
      // The comparison is strict. With a limit of 50, a campus with 1 of 2 unhealthy is passed
      // over, as 0.5 is not below 0.5, and a zone with 1 of 5 is taken at 0.2. With the switch
      // off, the first level that has instances wins.
      if (!cfg_.EnableDegradeByUnhealthyPercent ||
          static_cast<double>(c.unHealthCount) / static_cast<double>(c.allCount) < unHealthyRatio_) {
        finalLevel = i;
        break;
      }
    }
    // Too many unhealthy instances must not turn into an error, so the nearest level with
    // instances is used.
    if (finalLevel < 0) finalLevel = notZeroLevel;
  }
  if (finalLevel >= 0) modifyOutClusterLevel(*cluster, finalLevel, location);
  // Needed after the tree has changed, so that key and value describe the chosen level and not the
  // last one counted.
  cluster->ReloadComposedLocationValue();
  // With recover-all off, the filter-only step is skipped at the end of the chain; with it on,
  // that step still decides about the mark.
  info.SetIgnoreFilterOnlyOnEndChain(!recoverAll_);

  if (finalLevel < 0) {
    cluster->MissLocationInstances = true;
    cluster->LocationMatchInfo = allLevelsCountToString(counts);
    const model::ServiceKey dst = serviceKeyOf(info.DestService);
    cx_common::Error err =
        cfg_.EnableDegradeByUnhealthyPercent
            ? model::NewSDKError(model::ErrCodeLocationMismatch, std::nullopt,
                                 "no instance of {} in nearby level between {} and {}, client location is {}, {}",
                                 dst.String(), cfg_.MaxMatchLevel.empty() ? std::string("all") : cfg_.MaxMatchLevel,
                                 cfg_.MatchLevel, model::LocationString(location), cluster->LocationMatchInfo)
            : model::NewSDKError(model::ErrCodeLocationMismatch, std::nullopt,
                                 "no instance of {} in nearby matchLevel {}, client location is {}, {}", dst.String(),
                                 cfg_.MatchLevel, model::LocationString(location), cluster->LocationMatchInfo);
    // Given back only now, because the error text above reads LocationMatchInfo from this cluster.
    model::PoolPut(cluster);
    return std::unexpected(std::move(err));
  }

  LevelOutcome out;
  out.status = checkNearbyStatus(finalLevel, match);
  out.subsets = std::make_shared<model::ClusterSubsets>();
  // One cluster holds the entire weight, so the draw in the caller has a single candidate.
  out.subsets->SingleSubset = model::WeightedCluster{std::move(cluster), 100};
  out.subsets->AllWeight = 100;
  return out;
}

// Both clusters and withinCluster must be non-null, since each is dereferenced. The rules are
// asked first, and the level search runs only when they return no subsets.
cx_common::Result<RouteResult> NearbyBasedInstancesFilter::GetFilteredInstances(
    RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& withinCluster) {
  if (auto s = common::ValidateParams(&info); !s) return std::unexpected(std::move(s.error()));
  NearbyRouteConfig cfg = getServiceConfig(clusters->GetServiceKey());
  const model::ServiceKey src = serviceKeyOf(info.SourceService);
  const model::ServiceKey dst = serviceKeyOf(info.DestService);
  model::Location location = currentLocation();

  RulePathResult rules;
  bool ruleRan = false;
  // Destination rules come before source rules, and the first kind with any routes ends the loop,
  // even if it yields no subsets.
  for (RuleMatchKind kind : {dstNearbyRuleMatch, sourceNearbyRuleMatch}) {
    const NearbyRoutes* routes = getRouteFromRule(info, kind);
    if (routes == nullptr || routes->empty()) continue;
    rules = getNearbyClusterSets(kind, info, clusters, withinCluster, *routes, cfg, location, recoverAll_);
    ruleRan = true;
    break;
  }
  // A fresh rule result also brings the levels and the location for the level search and the cache
  // key; for a cached one the values found above stay.
  if (ruleRan && !rules.fromCache) {
    cfg = rules.config;
    location = rules.location;
  }

  RouteResult result;
  std::shared_ptr<const model::ClusterSubsets> subsets = rules.subsets;
  if (!subsets) {
    auto level = getFilteredInstances(info, clusters, withinCluster, cfg, location);
    if (!level) {
      result.Status = Normal;
      return std::unexpected(std::move(level.error()));
    }
    result.Status = level->status;
    subsets = level->subsets;
  }
  // A cached result is not stored again. The key includes the rule revision, so subsets built
  // under another revision are kept apart; without a rule the revision is empty.
  if (!rules.fromCache) {
    clusters->SetNearbyClusterSubsets(*withinCluster, location, dst, src, ruleRan ? rules.revision : std::string(),
                                      subsets);
  }
  result.OutputCluster = subsets->SelectCluster(*rand_);
  return result;
}

}  // namespace vestrel::plugin::servicerouter::nearbybase
