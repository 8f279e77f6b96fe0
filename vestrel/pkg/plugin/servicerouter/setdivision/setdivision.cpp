/*
 * Narrows a lookup's cluster to one deployment set by adding metadata requirements to a new
 * cluster built from the input. The set in the request's metadata is tried first, then the
 * caller's; with neither, the new cluster goes out without added requirements. Each narrowing step
 * follows the same order: add a requirement, give the cluster back to the pool if it is refused,
 * and reload the composed value if something changed. Decisions that depend on the callee read the
 * instance list from Considered, which must be held while it is read.
 */
#include "vestrel/pkg/plugin/servicerouter/setdivision/setdivision.h"

#include <set>
#include <string_view>
#include <vector>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::servicerouter::setdivision {

namespace {

using cx_common::Result;

// Keeps empty parts and returns at least one part, so reading index 0 needs no check. "app.sz.1"
// gives app, sz and 1; "app." gives app and an empty part.
std::vector<std::string> Split(std::string_view name) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t dot = name.find('.', from);
    parts.emplace_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// The pointer refers into the map, so it is good only while the map lives and the entry stays.
// Null means the key is absent; an empty value still gives a pointer.
const std::string* Lookup(const model::StringMap& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &it->second;
}

// The set the holder asks for: "internal-enable-set" exactly "Y" and a set name.
const std::string* EnabledSetName(const model::ServiceMetadata* holder) {
  // A lookup without a caller arrives here as null and counts as asking for no set.
  if (holder == nullptr) return nullptr;
  const model::StringMap& meta = holder->GetMetadata();
  const std::string* enabled = Lookup(meta, kEnableSetKey);
  if (enabled == nullptr || *enabled != kEnabled) return nullptr;
  // Null as well when the holder enables sets but names none, so a request like that falls through
  // to the caller's set.
  return Lookup(meta, kSetNameKey);
}

// The instances whose set names count: the healthy selectable ones while they weigh anything,
// else every selectable one.
std::shared_ptr<const std::vector<model::InstancePtr>> Considered(const model::Cluster& cluster) {
  auto v = cluster.GetClusterValue();
  // An empty list instead of null lets callers loop or test for emptiness without a check.
  if (!v) return std::make_shared<const std::vector<model::InstancePtr>>();
  const model::InstanceSet& set =
      v->selectableInstancesWithoutUnhealthy.TotalWeight() > 0 ? v->selectableInstancesWithoutUnhealthy : v->selectableInstances;
  return set.GetRealInstances();
}

// Reads the cluster's text, so it has to be called before the cluster goes back to the pool.
cx_common::Error Mismatch(const std::string& key, const std::string& value, const model::Cluster& cluster) {
  // The values are format arguments, so a "%" or a brace in a set name is copied as it stands.
  return model::NewSDKError(model::ErrCodeDstMetaMismatch, std::nullopt, "{}:{} is not allowed in cluster {}", key, value,
                            cluster.String());
}

RouteResult Output(model::ClusterPtr cluster) {
  RouteResult r;
  r.OutputCluster = std::move(cluster);
  return r;
}

// The input cluster narrowed to one set name.
Result<model::ClusterPtr> WithSetName(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                                      const std::string& name) {
  // The new cluster takes over the input's requirements. An input that already requires "app.sz.2"
  // therefore refuses "app.sz.1" in the next step.
  model::ClusterPtr c = model::NewCluster(clusters, within.get());
  const model::AddResult added = c->AddMetadataNeedToMatchWithCheck(kSetNameKey, name);
  if (!added.allowed) {
    auto err = Mismatch(kSetNameKey, name, *c);
    model::PoolPut(c);
    return std::unexpected(std::move(err));
  }
  // The composed value is derived from the requirements, so it must be rebuilt after a change and
  // before the cluster is used to find instances.
  if (added.changed) c->ReloadComposeMetaValueNeedToMatch();
  return c;
}

// Requires both the set name and "Y", one after the other. With callees s1a and s1b enabled in
// "app.sz.1" and s1y there with "y", the name alone would match three and the second requirement
// leaves two.
Result<RouteResult> destinationSet(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                                   const std::string& name) {
  auto c = WithSetName(clusters, within, name);
  if (!c) return std::unexpected(std::move(c.error()));
  model::ClusterPtr cluster = std::move(*c);
  const model::AddResult added = cluster->AddMetadataNeedToMatchWithCheck(kEnableSetKey, kEnabled);
  if (!added.allowed) {
    auto err = Mismatch(kEnableSetKey, kEnabled, *cluster);
    model::PoolPut(cluster);
    return std::unexpected(std::move(err));
  }
  if (added.changed) cluster->ReloadComposeMetaValueNeedToMatch();
  // Returned with or without instances: later steps meet an empty set as it is.
  return Output(std::move(cluster));
}

bool IsEnabled(const model::Instance& inst) {
  const std::string* e = Lookup(inst.GetMetadata(), kEnableSetKey);
  return e != nullptr && *e == kEnabled;
}

// Compares only the first part of the names, so a caller in "app.sz.1" finds the set in use even
// if the only enabled callee is in "app.gz.1". A name without a dot is compared whole.
bool calleeEnableSet(const model::Cluster& within, const std::string& set) {
  // Held while the loop runs: the cluster's cached list can be replaced by another caller's at any
  // moment, and the loop must not read one that nobody holds any more.
  const auto considered = Considered(within);
  for (const auto& inst : *considered) {
    if (!inst || !IsEnabled(*inst)) continue;
    const std::string* name = Lookup(inst->GetMetadata(), kSetNameKey);
    if (name != nullptr && name->substr(0, name->find('.')) == set) return true;
  }
  return false;
}

// Every group of the caller's area; null when none.
model::ClusterPtr getallArea(const std::shared_ptr<model::ServiceClusters>& clusters, const model::ClusterPtr& within,
                             const std::vector<std::string>& caller) {
  model::ClusterPtr c = model::NewCluster(clusters, within.get());
  bool changed = false;
  std::vector<std::string> names, composed;
  std::set<std::string> seen;
  const auto considered = Considered(*within);
  for (const auto& inst : *considered) {
    if (!inst || !IsEnabled(*inst)) continue;
    // Added when the first enabled instance is met. If the input refuses the value, the area
    // counts as having no groups.
    const model::AddResult added = c->AddMetadataNeedToMatchWithCheck(kEnableSetKey, kEnabled);
    if (!added.allowed) {
      model::PoolPut(c);
      return nullptr;
    }
    // Remembers a change from any round, because a later instance adds the same pair again and may
    // report no change.
    changed = changed || added.changed;
    const std::string* name = Lookup(inst->GetMetadata(), kSetNameKey);
    if (name == nullptr) continue;
    const std::vector<std::string> parts = Split(*name);
    // A name without an area part belongs to no area.
    if (parts.size() < 2 || parts[0] != caller[0] || parts[1] != caller[1]) continue;
    // Several instances usually share a set name; each name is listed once. For "app.sz.1" twice
    // and "app.sz.2" once, the rule gets two names.
    if (!seen.insert(*name).second) continue;
    names.push_back(*name);
    // Kept in step with names: the entry at each index is the composed form of the name at that
    // index.
    composed.push_back(model::BuildComposedValue(kSetNameKey, *name));
  }
  if (names.empty()) {
    model::PoolPut(c);
    return nullptr;
  }
  // One rule takes all the names together, and an instance with any of them matches. Separate
  // additions for the same key would contradict each other.
  const model::AddResult added = c->RuleAddMetadataNeedToMatch(kSetNameKey, names, composed);
  if (!added.allowed) {
    model::PoolPut(c);
    return nullptr;
  }
  if (changed || added.changed) c->ReloadComposeMetaValueNeedToMatch();
  return c;
}

// Works in three stages: pass the cluster on if the callee does not use the caller's set, gather
// the whole area for the group "*", or else try the caller's own group and then the area's "*"
// set. The last two are matched by name alone, without requiring "Y".
Result<RouteResult> sourceSet(RouteInfo& info, int32_t nearbyIndex, const std::shared_ptr<model::ServiceClusters>& clusters,
                              const model::ClusterPtr& within, const std::string& name) {
  const std::vector<std::string> parts = Split(name);
  // Fewer than set, area and group: the caller belongs to no set.
  if (parts.size() < 3 || !calleeEnableSet(*within, parts[0])) return Output(model::NewCluster(clusters, within.get()));
  // Done after the check above and before any narrowing, so a lookup passed on unchanged keeps the
  // nearby router, while one that fails further down has already lost it.
  info.SetRouterEnable(nearbyIndex, false);
  if (parts[2] == "*") {
    if (auto c = getallArea(clusters, within, parts)) return Output(std::move(c));
    auto err = model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                  "route set division with set group rule  not match, source set name is {}, not "
                                  "instances found in this set group,please check",
                                  name);
    if (auto* logger = log::Loggers(model::Version::kCurrent).GetBaseLogger()) {
      // The detail holds the set name, so it is passed as an argument; braces in the name are then
      // not read as a format. The error was just built as an SDK error, so the cast finds one.
      logger->Errorf("{}", model::AsSDKError(err)->ErrorDetail());
    }
    return std::unexpected(std::move(err));
  }
  auto own = WithSetName(clusters, within, name);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!Considered(**own)->empty()) return Output(std::move(*own));
  model::PoolPut(*own);
  // Here "*" is a literal group name, not a pattern: a caller in "app.sz.1" falls back to
  // instances named exactly "app.sz.*". The result is returned without looking whether it has
  // instances.
  auto area = WithSetName(clusters, within, parts[0] + "." + parts[1] + ".*");
  if (!area) return std::unexpected(std::move(area.error()));
  return Output(std::move(*area));
}

}  // namespace

cx_common::Status SetEnableFilter::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  auto id = Registry::Global().GetPluginId(model::TypeServiceRouter, "nearbyBasedRouter");
  // The id is read once, so the nearby router has to be registered before this runs.
  nearbyIndex_ = id ? *id : -1;
  return cx_common::Ok();
}

cx_common::Result<RouteResult> SetEnableFilter::GetFilteredInstances(RouteInfo& info,
                                                                     const std::shared_ptr<model::ServiceClusters>& clusters,
                                                                     const model::ClusterPtr& withinCluster) {
  // Checked first, so a request's set wins over the caller's.
  if (const std::string* name = EnabledSetName(info.DestService)) {
    info.SetRouterEnable(nearbyIndex_, false);
    return destinationSet(clusters, withinCluster, *name);
  }
  if (const std::string* name = EnabledSetName(info.SourceService)) {
    return sourceSet(info, nearbyIndex_, clusters, withinCluster, *name);
  }
  // Even without set routing the result is a new cluster, not the input handle.
  return Output(model::NewCluster(clusters, withinCluster.get()));
}

}  // namespace vestrel::plugin::servicerouter::setdivision
