// The set-division router ("setDivisionRouter"): keeps calls inside deployment sets, groups of
// instances named name.area.group by "internal-set-name" and taking part with
// "internal-enable-set" = "Y". A lookup's own metadata may ask for a set; otherwise a caller in a
// set is routed to the callee's instances of its set, or of every group of its area for the
// group "*", falling back to the area's "*" set. Whenever set routing applies, the nearby router
// is switched off for the rest of the lookup.
//
// A set name of fewer than three parts counts as no set. The router keeps no state between
// lookups and is safe for concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::servicerouter::setdivision {

inline constexpr const char* kName = "setDivisionRouter";
inline constexpr const char* kEnableSetKey = "internal-enable-set";
inline constexpr const char* kSetNameKey = "internal-set-name";
inline constexpr const char* kEnabled = "Y";

class SetEnableFilter final : public ServiceRouter, public PluginBase {
 public:
  // Looks up the nearby router's plugin id in the global registry; -1 when it is not registered.
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;
  int32_t NearbyIndex() const { return nearbyIndex_; }

 private:
  int32_t nearbyIndex_ = -1;
};

}  // namespace vestrel::plugin::servicerouter::setdivision
