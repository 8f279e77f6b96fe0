// The answer's cluster operations reach through the routed cluster to its cluster cache; they
// live apart from the rest of the answer because they are the one place that joins the answer
// to the routing clusters.
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model {

std::shared_ptr<ServiceClusters> InstancesResponse::GetServiceClusters() const {
  return Cluster != nullptr ? Cluster->GetClusters() : nullptr;
}

void InstancesResponse::ReloadServiceClusters() const {
  std::shared_ptr<ServiceClusters> clusters = GetServiceClusters();
  if (clusters == nullptr) return;
  // The cache keeps its list only weakly: a list that is gone has nothing to reload.
  if (std::shared_ptr<const ServiceInstances> list = clusters->GetServiceInstances()) list->ReloadServiceClusters();
}

std::string InstancesResponse::GetClusterRevision() const {
  std::shared_ptr<ServiceClusters> clusters = GetServiceClusters();
  return clusters != nullptr ? clusters->GetRevision() : std::string();
}

}  // namespace vestrel::model
