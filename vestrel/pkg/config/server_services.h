// The registry's own system services as one configuration names them, and the per-service
// entries that the tree's SetDefault adds for them.
#pragma once

#include <map>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {

// One resolved system service.
struct ClusterService {
  ServiceKey ServiceKey_;
  ClusterType ClusterType_;
  const ServerClusterConfigImpl* ClusterConfig = nullptr;
  // "{ServiceKey: {namespace: "…", service: "…"}, ClusterType: …}"
  std::string String() const;
};

ServiceKey ServiceClusterToServiceKey(const ServerClusterConfigImpl& cluster);

// The system services of `config` (four; three for the older client version, which has no
// dynamic-weight service), under the join point's names when one is configured.
// A join point outside the tables (which a verified tree cannot name) is an error.
cx_common::Result<std::map<ClusterType, ClusterService>> GetServerServices(const ConfigurationImpl& config);

// Step four of the tree's SetDefault: an entry for each system service that has none, routed by
// destination metadata and then by region, whose error-count breaker opens on one error.
void AddSystemServiceEntries(ConfigurationImpl& config);

}  // namespace vestrel::config
