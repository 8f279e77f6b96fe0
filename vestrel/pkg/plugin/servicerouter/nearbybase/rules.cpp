// The rule path of the nearby router: matching routes turn into weighted clusters over the
// locations they name, and weight moves from unhealthy first-priority clusters to healthier ones
// of later priorities.
#include <cmath>
#include <limits>

#include "v1/model/routing.pb.h"
#include "vestrel/pkg/model/rules.h"
#include "vestrel/pkg/plugin/servicerouter/common/common.h"
#include "vestrel/pkg/plugin/servicerouter/nearbybase/nearbybase.h"

namespace vestrel::plugin::servicerouter::nearbybase {

namespace {

using api::v1::model::MatchString;
using api::v1::model::NearyRoute;

// The compiled pattern from the rule's cache, compiled into it when the rule's check left it out.
bool RegexFound(model::RuleCache* cache, const std::string& pattern, std::string_view text) {
  model::RegexMatcher re;
  if (cache != nullptr) {
    re = cache->GetRegexMatcher(pattern);
    if (!re) {
      auto compiled = model::GetOrCompileRegexMatcher(*cache, pattern);
      // A pattern that does not compile counts as not found, so a broken condition makes its
      // route, rule or destination miss instead of failing the call.
      if (!compiled) return false;
      re = *compiled;
    }
  } else {
    auto compiled = model::CompileRegex(pattern);
    if (!compiled) return false;
    re = *compiled;
  }
  return common::RegexFinds(re, text);
}

// Route services and rule sources.
bool matchPattern(std::string_view text, const MatchString* ms, model::RuleCache* cache) {
  // An absent condition and a PARAMETER one both accept any text; only matchLocationString, which
  // is handed the caller's own value, compares for PARAMETER.
  if (ms == nullptr || ms->value_type() == MatchString::PARAMETER) return true;
  const std::string& value = ms->value().value();
  switch (ms->type()) {
    case MatchString::REGEX:
      return RegexFound(cache, value, text);
    case MatchString::EXACT:
      return value == "*" || text == value;
    default:
      return true;
  }
}

bool matchService(const NearyRoute& route, const model::ServiceKey& key, model::RuleCache* cache) {
  if (!route.has_service()) return true;
  const auto& svc = route.service();
  return matchPattern(key.Namespace, svc.has_namespace_() ? &svc.namespace_() : nullptr, cache) &&
         matchPattern(key.Service, svc.has_service() ? &svc.service() : nullptr, cache);
}

bool matchSourceLocation(const NearyRoute::Rule& rule, const model::Location& loc, model::RuleCache* cache) {
  if (!rule.has_source()) return true;
  const auto& s = rule.source();
  return matchPattern(loc.Region, s.has_region() ? &s.region() : nullptr, cache) &&
         matchPattern(loc.Zone, s.has_zone() ? &s.zone() : nullptr, cache) &&
         matchPattern(loc.Campus, s.has_campus() ? &s.campus() : nullptr, cache);
}

// One level's verdict. The wildcard flag records that the level matched without narrowing
// anything, and matchDestinations reads it to decide how deep a path has to go.
struct LocationMatch {
  bool match = false;
  bool wildcard = false;
};

// An absent condition, or a TEXT one with no value or an empty one, is a wildcard. So are the
// literal texts * for EXACT and .* for REGEX; any other expression is run and counts as narrowing
// even if it happens to match every value. PARAMETER compares the instance with the caller's own
// value, and the remaining cases match nothing.
LocationMatch matchLocationString(const std::string& callerValue, const std::string& instanceValue,
                                  const MatchString* ms, model::RuleCache* cache) {
  if (ms == nullptr || ms->value_type() == MatchString::TEXT) {
    if (ms == nullptr || !ms->has_value() || ms->value().value().empty()) return {true, true};
    const std::string& value = ms->value().value();
    switch (ms->type()) {
      case MatchString::EXACT:
        if (value == "*") return {true, true};
        return {instanceValue == value, false};
      case MatchString::REGEX:
        if (value == ".*") return {true, true};
        return {RegexFound(cache, value, instanceValue), false};
      default:
        return {};
    }
  }
  if (ms->value_type() == MatchString::PARAMETER) return {callerValue == instanceValue, false};
  return {};
}

template <typename Part>
const MatchString* RegionOf(const Part& p) {
  return p.has_region() ? &p.region() : nullptr;
}
template <typename Part>
const MatchString* ZoneOf(const Part& p) {
  return p.has_zone() ? &p.zone() : nullptr;
}
template <typename Part>
const MatchString* CampusOf(const Part& p) {
  return p.has_campus() ? &p.campus() : nullptr;
}

// Holds references and a bare cache pointer, so a walk must not outlive the arguments it was built
// from. The cache may be null; RegexFound then compiles on each use.
struct RuleWalk {
  const std::shared_ptr<model::ServiceClusters>& clusters;
  const model::ClusterPtr& within;
  const model::Location& client;
  model::RuleCache* cache;

  // Joins the destinations into one cluster: a location belongs to it as soon as one destination
  // matches it on all three levels. The result is empty when no location matches or when the
  // narrowed cluster has no selectable instance.
  std::optional<model::WeightedCluster> matchDestinations(const std::vector<const NearyRoute::Destination*>& dests,
                                                          uint32_t weight) const {
    model::ClusterPtr cluster = model::NewCluster(clusters, within.get());
    bool changed = false;
    bool everything = false;
    for (const NearyRoute::Destination* dst : dests) {
      for (const model::Location& loc : clusters->GetAllLocations()) {
        const LocationMatch region = matchLocationString(client.Region, loc.Region, RegionOf(*dst), cache);
        if (!region.match) continue;
        const LocationMatch zone = matchLocationString(client.Zone, loc.Zone, ZoneOf(*dst), cache);
        if (!zone.match) continue;
        const LocationMatch campus = matchLocationString(client.Campus, loc.Campus, CampusOf(*dst), cache);
        if (!campus.match) continue;
        // The deepest level that is not a wildcard sets the length of the path. With any region,
        // zone exactly z1 and no campus condition, the location r1/z1/c3 adds the path r1, z1 and
        // leaves the campus out.
        if (!campus.wildcard) {
          cluster->Tree.AddPathShortCut({loc.Region, loc.Zone, loc.Campus});
        } else if (!zone.wildcard) {
          cluster->Tree.AddPathShortCut({loc.Region, loc.Zone});
        } else if (!region.wildcard) {
          cluster->Tree.AddPathShortCut({loc.Region});
        } else {
          // All three levels are wildcards, so nothing is left to narrow by: the paths added so
          // far are dropped and both loops end, since a further path would restrict the cluster
          // again.
          cluster->Tree.Children.clear();
          cluster->Tree.End = false;
          everything = true;
        }
        changed = true;
        if (everything) break;
      }
      if (everything) break;
    }
    if (changed) {
      // The composed location value is reloaded once the tree is complete and before the cluster
      // value is asked for, so that the selection goes by the new paths.
      cluster->ReloadComposedLocationValue();
      auto v = cluster->GetClusterValue();
      if (v && v->selectableInstances.Count() > 0) return model::WeightedCluster{std::move(cluster), weight};
    }
    model::PoolPut(cluster);
    return std::nullopt;
  }

  // Cuts the destinations, in the order the rule lists them, into runs of equal priority:
  // priorities 0, 0, 1 give two runs. With weights enabled each destination of a run becomes its
  // own cluster; without them the run shares one cluster of weight 100. Runs that yield nothing
  // are left out, so the first group returned is the first one that has instances.
  std::vector<PriorityGroup> matchRuleDestinationsWithPriority(const NearyRoute::Rule& rule, bool enableWeight) const {
    std::vector<PriorityGroup> groups;
    const auto& dests = rule.destinations();
    int i = 0;
    while (i < dests.size()) {
      int end = i + 1;
      while (end < dests.size() && dests[end].priority() == dests[i].priority()) ++end;
      PriorityGroup group;
      if (enableWeight) {
        for (int k = i; k < end; ++k) {
          // A negative weight counts as 0; converted directly it would wrap to a huge unsigned
          // value.
          const auto w = static_cast<uint32_t>(std::max(dests[k].weight(), 0));
          if (auto wc = matchDestinations({&dests[k]}, w)) group.push_back(std::move(*wc));
        }
      } else {
        std::vector<const NearyRoute::Destination*> run;
        for (int k = i; k < end; ++k) run.push_back(&dests[k]);
        if (auto wc = matchDestinations(run, 100)) group.push_back(std::move(*wc));
      }
      if (!group.empty()) groups.push_back(std::move(group));
      i = end;
    }
    return groups;
  }
};

// Healthy over selectable; not a number without selectable instances.
double HealthyRatio(const model::Cluster& cluster) {
  auto v = cluster.GetClusterValue();
  const double selectable = v ? static_cast<double>(v->selectableInstances.Count()) : 0.0;
  const double healthy = v ? static_cast<double>(v->healthyInstances.Count()) : 0.0;
  if (selectable == 0) return std::numeric_limits<double>::quiet_NaN();
  return healthy / selectable;
}

// Truncates toward zero, so 33.9 becomes 33. The negated test sends not-a-number to 0 along with
// negative values, and the upper bound is needed because converting a double that does not fit is
// undefined behaviour.
uint32_t Cut(double w) {
  if (!(w > 0)) return 0;
  if (w >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(w);
}

}  // namespace

std::vector<PriorityGroup> matchRuleDestinationsWithPriority(const std::shared_ptr<model::ServiceClusters>& clusters,
                                                             const model::ClusterPtr& withinCluster,
                                                             const model::Location& client, model::RuleCache* cache,
                                                             const api::v1::model::NearyRoute::Rule& rule,
                                                             bool enableWeight) {
  return RuleWalk{clusters, withinCluster, client, cache}.matchRuleDestinationsWithPriority(rule, enableWeight);
}

// The pointer returned leads into the rule held by info and is valid only as long as that rule is.
// The outbound rule is used only when the caller is known.
const NearbyRoutes* getRouteFromRule(const RouteInfo& info, RuleMatchKind kind) {
  if (kind == dstNearbyRuleMatch) {
    if (!info.DestRouteRule) return nullptr;
    const auto* routing = common::RoutingOf(*info.DestRouteRule);
    return routing != nullptr ? &routing->nearby_inbounds() : nullptr;
  }
  if (!info.SourceRouteRule || info.SourceService == nullptr) return nullptr;
  const auto* routing = common::RoutingOf(*info.SourceRouteRule);
  return routing != nullptr ? &routing->nearby_outbounds() : nullptr;
}

// Works in two passes: clusters of the first group that fall short of the threshold give up
// weight, then later groups absorb it in order. With threshold 0.5, a cluster of weight 100 and
// ratio 0.25 gives up 100 * 0.25 / 0.5 = 50; a later one of weight 100 and ratio 0.75 can take 50,
// so both end at 50. groups must not be empty, because its first entry is read at once.
std::optional<PriorityGroup> degradePriorityClusters(std::vector<PriorityGroup> groups, double threshold,
                                                     RouteInfo& info, bool recoverAll) {
  PriorityGroup& first = groups.front();
  struct Moved {
    size_t index;
    uint32_t weight;
  };
  std::vector<Moved> moved;
  double total = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    model::WeightedCluster& wc = first[i];
    const double ratio = HealthyRatio(*wc.Cluster);
    // A cluster without selectable instances has no ratio and keeps its weight. With a threshold
    // of 0 only a ratio of 0 gets past this line, and the whole weight then moves, as the formula
    // would divide 0 by 0.
    if (std::isnan(ratio) || ratio > threshold) continue;
    const double toMove = threshold == 0 ? static_cast<double>(wc.Weight)
                                         : static_cast<double>(wc.Weight) * (threshold - ratio) / threshold;
    if (toMove > 0) {
      moved.push_back({i, wc.Weight});
      wc.Weight -= std::min(Cut(toMove), wc.Weight);
      total += toMove;
    }
  }
  if (total <= 0) return std::move(first);

  PriorityGroup taken;
  double remaining = total;
  for (size_t g = 1; g < groups.size(); ++g) {
    for (model::WeightedCluster& wc : groups[g]) {
      auto v = wc.Cluster->GetClusterValue();
      if (!v || v->selectableInstances.Count() == 0) continue;
      const double ratio = HealthyRatio(*wc.Cluster);
      // Written as a negation so that a missing ratio is refused too; a ratio equal to the
      // threshold has no surplus to offer.
      if (!(ratio > threshold)) continue;
      // With a threshold of 0 any healthy share takes everything.
      const double canTake = threshold == 0 ? std::numeric_limits<double>::infinity()
                                            : static_cast<double>(wc.Weight) * (ratio - threshold) / threshold;
      if (canTake >= remaining) {
        wc.Weight = Cut(remaining);
        taken.push_back(wc);
        PriorityGroup out = std::move(first);
        out.insert(out.end(), taken.begin(), taken.end());
        return out;
      }
      wc.Weight = Cut(canTake);
      remaining -= canTake;
      taken.push_back(wc);
    }
  }
  // The later groups could not absorb everything. Without recovery the caller gets no result; with
  // it the partial takers are discarded, the first group regains its old weights, and only the
  // clusters that had lost weight are flagged.
  if (!recoverAll) return std::nullopt;
  for (const Moved& m : moved) {
    model::WeightedCluster& wc = first[m.index];
    wc.Weight = m.weight;
    wc.Cluster->HasLimitedInstances = true;
    wc.Cluster->RecoverWithUnhealthy = true;
  }
  info.SetIgnoreFilterOnlyOnEndChain(true);
  return std::move(first);
}

RulePathResult getNearbyClusterSets(RuleMatchKind kind, RouteInfo& info,
                                    const std::shared_ptr<model::ServiceClusters>& clusters,
                                    const model::ClusterPtr& withinCluster, const NearbyRoutes& routes,
                                    const NearbyRouteConfig& start, const model::Location& location, bool recoverAll) {
  RulePathResult out;
  out.config = start;
  out.location = location;
  const model::ServiceKey src = serviceKeyOf(info.SourceService);
  const model::ServiceKey dst = serviceKeyOf(info.DestService);
  const bool inbound = kind == dstNearbyRuleMatch;
  const model::ServiceRule* rule = inbound ? info.DestRouteRule.get() : info.SourceRouteRule.get();
  model::RuleCachePtr cache = rule != nullptr ? rule->GetRuleCache() : nullptr;
  out.revision = rule != nullptr ? rule->GetRevision() : std::string();
  // Inbound routes are matched against the caller, outbound ones against the called service.
  const model::ServiceKey& matchKey = inbound ? src : dst;

  // The lookup includes the rule's revision, so subsets worked out under another revision are not
  // asked for. A hit carries only the subsets and the flag: config, location and revision keep
  // their defaults.
  if (auto hit = clusters->GetNearbyClusterSubsets(*withinCluster, location, dst, src, out.revision)) {
    RulePathResult cached;
    cached.subsets = std::move(hit);
    cached.fromCache = true;
    return cached;
  }

  RuleWalk walk{clusters, withinCluster, location, cache.get()};
  std::vector<PriorityGroup> groups;
  for (const NearyRoute& route : routes) {
    if (!matchService(route, matchKey, cache.get())) continue;
    // A route's own config is taken before its rules are walked, because enable_weight decides how
    // their destinations are grouped.
    if (route.has_config()) out.config = route.config();
    groups.clear();
    for (const NearyRoute::Rule& r : route.rules()) {
      // A later matching rule replaces what an earlier one gave.
      if (matchSourceLocation(r, location, cache.get())) {
        groups = walk.matchRuleDestinationsWithPriority(r, out.config.enable_weight());
      }
    }
    if (!groups.empty()) break;
  }
  if (groups.empty()) return out;

  // The threshold is configured as a percentage: 50 becomes the ratio 0.5.
  std::optional<PriorityGroup> chosen =
      degradePriorityClusters(std::move(groups), static_cast<double>(out.config.health_threshold()) * 0.01, info,
                              recoverAll);
  if (!chosen || chosen->empty()) return out;
  auto subsets = std::make_shared<model::ClusterSubsets>();
  // A lone cluster is stored directly, with its own weight as the total; from two on, the list and
  // the summed weight are in place before SetWeightIndex is called.
  if (chosen->size() == 1) {
    subsets->SingleSubset = std::move(chosen->front());
    subsets->AllWeight = subsets->SingleSubset->Weight;
  } else {
    uint32_t all = 0;
    for (const auto& wc : *chosen) all += wc.Weight;
    subsets->Subsets = std::move(*chosen);
    subsets->AllWeight = all;
    subsets->SetWeightIndex();
  }
  out.subsets = std::move(subsets);
  return out;
}

}  // namespace vestrel::plugin::servicerouter::nearbybase
