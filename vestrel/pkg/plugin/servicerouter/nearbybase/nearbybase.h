// The nearby router ("nearbyBasedRouter"): narrows a lookup to the instances close to the client
// (same campus, zone or region) and widens the circle only when the close ones are missing or too
// unhealthy. A nearby route rule of the callee (its inbound routes) or of the caller (its
// outbound routes) may name, per client location, prioritised destination locations with
// weights; without one, or when no route yields instances, the router matches levels from the
// configured match level out to the widest level allowed.
//
// Outcomes are kept in the service's nearby cache per input cluster, location, service pair and
// rule revision. The router also holds client start-up until the client knows its location
// (bounded in every mode, failing start-up only in strict mode).
//
// The router's fields are read-only after Init, so it is safe for concurrent lookups; each lookup
// owns its candidate clusters until they are stored, and stored ones are only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "v1/model/nearby_route.pb.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::model {
class RuleCache;
class ValueContext;
}

namespace vestrel::plugin::servicerouter::nearbybase {

inline constexpr const char* kName = "nearbyBasedRouter";

// Level numbers: a larger number is a narrower level.
inline constexpr int priorityLevelAll = 0;
inline constexpr int priorityLevelRegion = 1;
inline constexpr int priorityLevelZone = 2;
inline constexpr int priorityLevelCampus = 3;
// "region" 1, "zone" 2, "campus" 3; any other text (the empty one included) 0.
int nearbyLevel(std::string_view level);

// The namespace and name of a service of the route info; empty for none.
model::ServiceKey serviceKeyOf(const model::ServiceMetadata* svc);

// Which rule's nearby routes are read.
enum RuleMatchKind : int { noNearbyRuleMatch = 0, sourceNearbyRuleMatch = 1, dstNearbyRuleMatch = 2 };

using NearbyRouteConfig = api::v1::model::NearyRoute::Config;
using NearbyRoutes = google::protobuf::RepeatedPtrField<api::v1::model::NearyRoute>;

// The plugin settings as the router keeps them (copied at Init).
struct NearbySettings {
  std::string MatchLevel = "zone";
  std::string MaxMatchLevel;
  bool StrictNearby = false;
  bool EnableDegradeByUnhealthyPercent = true;
  int UnhealthyPercentToDegrade = 100;
};

// Selectable, healthy and the difference, for one level.
struct nearbyLevelInstanceCount {
  int healthCount = 0;
  int unHealthCount = 0;
  int allCount = 0;
};
using LevelCounts = std::array<nearbyLevelInstanceCount, 4>;
// "location matched status：[ all Level:{health: .., unhealth: ..}, region Level:..., ... ]"
std::string allLevelsCountToString(const LevelCounts& counts);

// What the rule path gives the router.
struct RulePathResult {
  std::shared_ptr<const model::ClusterSubsets> subsets;  // null when no route yields instances
  NearbyRouteConfig config;                              // in force after the routes were walked
  model::Location location;
  std::string revision;
  bool fromCache = false;
};

// The nearby routes to use for the kind: the destination rule's inbound ones, or the source
// rule's outbound ones (only with a source service); none otherwise.
const NearbyRoutes* getRouteFromRule(const RouteInfo& info, RuleMatchKind kind);

// The rule path over `routes` (non-empty), starting from `start`. Routes are matched against the
// source service for inbound routes and the destination service for outbound ones.
RulePathResult getNearbyClusterSets(RuleMatchKind kind, RouteInfo& info,
                                    const std::shared_ptr<model::ServiceClusters>& clusters,
                                    const model::ClusterPtr& withinCluster, const NearbyRoutes& routes,
                                    const NearbyRouteConfig& start, const model::Location& location, bool recoverAll);

// Priority groups, weighted clusters with their weights as the degrade leaves them; none when
// weight is left that no cluster can take and recover-all is off.
using PriorityGroup = std::vector<model::WeightedCluster>;
// The non-empty priority groups of one rule's destinations (sorted by priority): with
// `enableWeight` one cluster per destination at its own weight, else one per group at 100.
std::vector<PriorityGroup> matchRuleDestinationsWithPriority(const std::shared_ptr<model::ServiceClusters>& clusters,
                                                             const model::ClusterPtr& withinCluster,
                                                             const model::Location& client, model::RuleCache* cache,
                                                             const api::v1::model::NearyRoute::Rule& rule,
                                                             bool enableWeight);
std::optional<PriorityGroup> degradePriorityClusters(std::vector<PriorityGroup> groups, double threshold,
                                                     RouteInfo& info, bool recoverAll);

class NearbyBasedInstancesFilter final : public ServiceRouter, public PluginBase {
 public:
  NearbyBasedInstancesFilter();

  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  // With a known client location and nearby routing switched on for the service.
  bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) override;
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;

  // The levels of a configuration: (match, widest).
  static std::pair<int, int> GetLevel(const config::NearbyConfig& cfg);
  // The per-lookup configuration: the service's own nearby settings, else the plugin's.
  NearbyRouteConfig getServiceConfig(const model::ServiceKey& key) const;
  // The start-up wait, run when the client has started: strict waits for a ready location and
  // fails without one; otherwise the first location report is awaited. Both are bounded by
  // locationReadyTimeout on the client's clock.
  cx_common::Status waitLocationInfo() const;

  const NearbySettings& Settings() const { return cfg_; }
  cx_common::Duration LocationReadyTimeout() const { return locationReadyTimeout_; }
  // The source of the weighted choice among clusters; Init makes a time-seeded one.
  void SetRandSource(std::shared_ptr<algorithm::RandSource> rand) { rand_ = std::move(rand); }

 private:
  struct LevelOutcome {
    std::shared_ptr<model::ClusterSubsets> subsets;
    RouteStatus status = Normal;
  };
  cx_common::Result<LevelOutcome> getFilteredInstances(RouteInfo& info,
                                                       const std::shared_ptr<model::ServiceClusters>& clusters,
                                                       const model::ClusterPtr& withinCluster,
                                                       const NearbyRouteConfig& levels,
                                                       const model::Location& location) const;
  model::Location currentLocation() const;

  const config::ConfigurationImpl* wholeCfg_ = nullptr;
  model::ValueContext* valueCtx_ = nullptr;
  double percentOfMinInstances_ = 0;
  NearbySettings cfg_;
  bool recoverAll_ = false;
  int matchLevel_ = priorityLevelZone;
  int maxMatchLevel_ = priorityLevelAll;
  double unHealthyRatio_ = 1.0;
  std::shared_ptr<algorithm::RandSource> rand_;
  cx_common::Duration locationReadyTimeout_{};
};

}  // namespace vestrel::plugin::servicerouter::nearbybase
