// The answer's cluster operations. They reach through the routed cluster to its cluster cache;
// the cluster record is defined with the routing clusters, so these stay apart from the rest of
// the answer and are the one place that joins the two.
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model {

std::shared_ptr<ServiceClusters> InstancesResponse::GetServiceClusters() const {
  // Until the cluster record is defined no answer can hold one, so only the no-cluster answer
  // exists yet; the cluster's own cache joins here once the record does.
  (void)Cluster;
  return nullptr;
}

void InstancesResponse::ReloadServiceClusters() const {}

std::string InstancesResponse::GetClusterRevision() const { return {}; }

}  // namespace vestrel::model
