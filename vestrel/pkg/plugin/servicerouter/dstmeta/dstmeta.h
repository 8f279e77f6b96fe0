// The destination-metadata router ("dstMetaRouter"): keeps only the instances whose metadata
// carries every key and value the lookup asked for (the metadata of the route info's
// DestService). When none does, a one-instance lookup may fall back to the whole cluster, to the
// instances without the requested keys, or to other metadata it names; otherwise the lookup fails
// with code 1019.
//
// The router has no mutable state and is safe for concurrent calls; each call works on its own
// cluster copies.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::servicerouter::dstmeta {

inline constexpr const char* kName = "dstMetaRouter";

class InstancesFilter final : public ServiceRouter, public PluginBase {
 public:
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  // Only for a lookup that asks for metadata.
  bool Enable(const RouteInfo& info, const std::shared_ptr<model::ServiceClusters>& clusters) override;
  cx_common::Result<RouteResult> GetFilteredInstances(RouteInfo& info,
                                                      const std::shared_ptr<model::ServiceClusters>& clusters,
                                                      const model::ClusterPtr& withinCluster) override;
};

}  // namespace vestrel::plugin::servicerouter::dstmeta
