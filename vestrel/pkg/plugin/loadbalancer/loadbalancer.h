// The load-balancer plugin type: a load balancer picks one instance from the cluster the router
// chain produced. The proxy retries once without half-open instances when its first pick is a
// half-open instance with no probe call left.
//
// Criteria belong to one lookup; load balancers and their proxies are shared and must be safe
// for concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::loadbalancer {

struct Replicas {
  int Count = 0;                            // replicas wanted besides the chosen instance
  std::vector<model::InstancePtr> Nodes;    // the replicas a ring load balancer returns
};

// The input of one choice, owned by the lookup's request.
struct Criteria {
  std::string HashKey;
  uint64_t HashValue = 0;
  bool IgnoreHalfOpen = false;
  model::ClusterPtr Cluster;  // the cluster to choose from, set from the router chain's result
  Replicas ReplicateInfo;
};

class LoadBalancer : public virtual Plugin {
 public:
  virtual cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) = 0;
};

class Proxy final : public ProxyBase<LoadBalancer> {
 public:
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;
};

// Chooses from the instances of the criteria's cluster with `balancer` (the configured load
// balancer's proxy), then releases the cluster. No cluster: 1001 "cluster is nil for loadBalance
// for <service key>".
cx_common::Result<model::InstancePtr> ChooseInstance(LoadBalancer& balancer, Criteria& criteria,
                                                     const model::ServiceInstances& instances);

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<LoadBalancer>(model::TypeLoadBalancer, "LoadBalancer");
  registry.RegisterPluginProxy<Proxy>(model::TypeLoadBalancer);
}

}  // namespace vestrel::plugin::loadbalancer
