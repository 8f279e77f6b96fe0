/*
 * Runs one load-balancer choice against a cluster, with a single retry for half-open instances.
 * The free function resolves the cluster's own instance list, calls the balancer and releases the
 * cluster; the proxy wraps the real balancer and steers it through the cluster's IncludeHalfOpen
 * flag.
 */
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"

#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::loadbalancer {

using cx_common::Result;

Result<model::InstancePtr> Proxy::ChooseInstance(Criteria& criteria,
                                                 const std::shared_ptr<const model::ServiceInstances>& instances) {
  model::Cluster* cluster = criteria.Cluster.get();
  if (cluster == nullptr) return real_->ChooseInstance(criteria, instances);
  // Set on each call because an earlier retry on the same cluster leaves the flag false.
  cluster->IncludeHalfOpen.store(true, std::memory_order_relaxed);
  Result<model::InstancePtr> first = real_->ChooseInstance(criteria, instances);
  // Errors and null picks go back unchanged; only a real instance has a breaker to ask.
  if (!first || !*first) return first;
  const model::CircuitBreakerStatusPtr status = (*first)->GetCircuitBreakerStatus();
  if (!status || status->Allocate()) return first;
  // A half-open instance with no probe call left: choose again among the others, and keep the
  // first choice when there is none.
  cluster->IncludeHalfOpen.store(false, std::memory_order_relaxed);
  Result<model::InstancePtr> second = real_->ChooseInstance(criteria, instances);
  if (second && *second) return second;
  return first;
}

Result<model::InstancePtr> ChooseInstance(LoadBalancer& balancer, Criteria& criteria,
                                          const model::ServiceInstances& instances) {
  if (!criteria.Cluster) {
    return std::unexpected(model::NewSDKError(
        model::ErrCodeAPIInvalidArgument, std::nullopt, "cluster is nil for loadBalance for {}",
        model::ServiceKey{instances.GetNamespace(), instances.GetService()}.String()));
  }
  // Holding the list here keeps it alive through the choice. The instances parameter only names
  // the service in errors.
  std::shared_ptr<const model::ServiceInstances> owner;
  if (auto clusters = criteria.Cluster->GetClusters()) owner = clusters->GetServiceInstances();
  if (!owner) {
    model::PoolPut(criteria.Cluster);
    return std::unexpected(model::NewSDKError(
        model::ErrCodeAPIInvalidArgument, std::nullopt, "cluster without instances for loadBalance for {}",
        model::ServiceKey{instances.GetNamespace(), instances.GetService()}.String()));
  }
  Result<model::InstancePtr> chosen = balancer.ChooseInstance(criteria, owner);
  // Released before the result is examined, so success and failure both give the cluster back.
  model::PoolPut(criteria.Cluster);
  // SDK errors keep their own code; only foreign ones are wrapped.
  if (!chosen && model::AsSDKError(chosen.error()) == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeUnknown, chosen.error(), "loadBalance failed"));
  }
  return chosen;
}

}  // namespace vestrel::plugin::loadbalancer
