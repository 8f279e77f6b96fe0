/*
 * Resolves the system section's clusters into callable services keyed by cluster type, and gives
 * the same clusters their own entries in the consumer section. Both jobs fetch clusters by index
 * through one helper. GetServerServices leaves the tree unchanged and gives up at the first
 * missing or unknown piece; its results point into the tree, which must outlive them.
 * AddSystemServiceEntries changes the tree and passes over whatever is missing.
 */
#include "vestrel/pkg/config/server_services.h"

namespace vestrel::config {

std::string ClusterService::String() const {
  return "{ServiceKey: " + ServiceKey_.String() + ", ClusterType: " + ClusterType_ + "}";
}

ServiceKey ServiceClusterToServiceKey(const ServerClusterConfigImpl& cluster) {
  return ServiceKey{cluster.GetNamespace(), cluster.GetService()};
}

namespace {

// Dynamic weight has to stay last: GetServerServices leaves it out by stopping at index 3. Any
// index above 2 lands there as well, so callers keep to 0 through 3.
std::pair<ClusterType, const ServerClusterConfigImpl*> SystemClusters(const SystemConfigImpl& system, int i) {
  switch (i) {
    case 0: return {kDiscoverCluster, system.GetDiscoverCluster()};
    case 1: return {kHealthCheckCluster, system.GetHealthCheckCluster()};
    case 2: return {kMonitorCluster, system.GetMonitorCluster()};
    default: return {kDynamicWeightCluster, system.GetDynamicWeightCluster()};
  }
}

}  // namespace

cx_common::Result<std::map<ClusterType, ClusterService>> GetServerServices(const ConfigurationImpl& config) {
  std::map<ClusterType, ClusterService> out;
  const auto* global = config.GetGlobal();
  if (!global || !global->GetSystem()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "SystemConfig is nil");
  // A missing connector counts the same as an empty join point: the configured service names are
  // used.
  const std::string joinPoint = global->GetServerConnector() ? global->GetServerConnector()->GetJoinPoint() : "";
  if (!joinPoint.empty() && !IsBuiltinJoinPoint(joinPoint)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "joinPoint: " + joinPoint + " not in clusterVestrelServers");
  }
  // The older client version knows no dynamic-weight service.
  const int count = config.GetVersion() == model::Version::kOlder ? 3 : 4;
  for (int i = 0; i < count; ++i) {
    auto [type, cluster] = SystemClusters(*global->GetSystem(), i);
    if (!cluster) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "ServerClusterConfig is nil");
    ClusterService svc{ServiceClusterToServiceKey(*cluster), type, cluster};
    if (!joinPoint.empty()) {
      auto name = JoinPointServiceName(joinPoint, type);
      if (!name) {
        return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "clusterType:" + type + " not in clusterVestrelServers");
      }
      // Only the service name is replaced; the namespace and the cluster settings stay as
      // configured.
      svc.ServiceKey_.Service = *name;
    }
    out.emplace(type, std::move(svc));
  }
  return out;
}

void AddSystemServiceEntries(ConfigurationImpl& config) {
  auto* global = config.GetGlobal();
  auto* consumer = config.GetConsumer();
  if (!global || !global->GetSystem() || !consumer) return;
  // Goes through all four clusters whatever the client version, unlike GetServerServices.
  for (int i = 0; i < 4; ++i) {
    auto [type, cluster] = SystemClusters(*global->GetSystem(), i);
    if (!cluster) continue;
    // The configured names, not the join point's: they are the names the caller knows.
    if (consumer->GetServiceSpecific(cluster->GetNamespace(), cluster->GetService())) continue;
    auto entry = std::make_shared<ServiceSpecific>(cluster->GetNamespace(), cluster->GetService());
    entry->Init();
    // Defaults come first, so the threshold, match level and chain set below are what remains in
    // the entry.
    entry->SetDefault();
    if (auto* errorCount = entry->GetServiceCircuitBreaker()->GetErrorCountConfig()) {
      errorCount->SetContinuousErrorThreshold(1);
    }
    if (auto* nearby = entry->GetServiceRouter()->GetNearbyConfig()) nearby->SetMatchLevel("region");
    entry->GetServiceRouter()->SetChain(DefaultServerServiceRouterChain());
    consumer->SetServiceSpecific(std::move(entry));
  }
}

}  // namespace vestrel::config
