/*
 * Turns a routed cluster and a request's hash inputs into what a balancer needs to choose an
 * instance. A choice starts from one of the sets in the cluster value, and InstanceAt turns the
 * chosen position back into an instance. Failures are returned as SDK errors, while a lookup of
 * settings that finds nothing returns null.
 */
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"

#include <string>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::loadbalancer::common {

using cx_common::Result;

Result<InstanceSetPtr> SelectInstanceSetFromCriteria(const Criteria& criteria) {
  const model::Cluster* cluster = criteria.Cluster.get();
  std::shared_ptr<model::ClusterValue> value = cluster ? cluster->GetClusterValue() : nullptr;
  if (!value) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                              "no instances to load balance: the cluster has no instance cache"));
  }
  // The flag is read once, so the whole choice below rests on one value even if another thread
  // changes it meanwhile.
  const bool halfOpen = cluster->IncludeHalfOpen.load(std::memory_order_relaxed);
  const model::InstanceSet* set = nullptr;
  if (cluster->RecoverWithUnhealthy) {
    if (cluster->HasLimitedInstances) {
      set = &value->selectableInstances;
    } else {
      set = halfOpen ? &value->availableInstances : &value->healthyInstances;
    }
  } else if (cluster->HasLimitedInstances) {
    // A weight of 0 here means that no healthy selectable instance can be drawn, for example when
    // all are unhealthy; the wider set then keeps the request servable.
    set = value->selectableInstancesWithoutUnhealthy.StaticTotalWeight() > 0 ? &value->selectableInstancesWithoutUnhealthy
                                                                             : &value->selectableInstances;
  } else {
    set = halfOpen ? &value->availableInstances : &value->healthyInstances;
  }
  // The aliasing constructor points at the member set but shares ownership of the whole cluster
  // value, so nothing is copied and the set outlives a replacement of the cache.
  return InstanceSetPtr(value, set);
}

Result<InstanceSetPtr> SelectAvailableInstanceSetFromCriteria(const Criteria& criteria) {
  Result<InstanceSetPtr> set = SelectInstanceSetFromCriteria(criteria);
  // A failed selection is passed on with its own error. An empty set also has weight 0 and so ends
  // in the error below, where criteria.Cluster is known to be non-null because the selection
  // succeeded.
  if (!set || (*set)->TotalWeight() != 0) return set;
  return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                            "instances of {} in cluster {} all weight 0 (instance count {}) in load balance",
                                            (*set)->GetServiceKey().String(), criteria.Cluster->String(),
                                            (*set)->GetInstances().Count()));
}

Result<uint64_t> CalcHashValueWithSeed(const Criteria& criteria, algorithm::hash::HashFunc hashFunc, uint32_t seed) {
  // This comes before the null test, so a request without a key needs no hash function. A
  // HashValue of 0 is a valid answer, not a sign of a missing one.
  if (criteria.HashKey.empty()) return criteria.HashValue;
  if (hashFunc == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "no hash function set"));
  }
  return hashFunc(criteria.HashKey, seed);
}

Result<model::InstancePtr> InstanceAt(const model::ServiceInstances& instances, int64_t index) {
  const auto& list = instances.GetInstances();
  // The sign is tested before the cast to unsigned. Valid positions run from 0 to size - 1, so an
  // empty list rejects every index.
  if (index < 0 || static_cast<uint64_t>(index) >= list.size()) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                              "chosen position {} is outside the {} instances of {}/{}", index,
                                              list.size(), instances.GetNamespace(), instances.GetService()));
  }
  return list[static_cast<size_t>(index)];
}

Result<algorithm::hash::HashFunc> LookUpHashFunc(std::string_view name) {
  Result<algorithm::hash::HashFunc> fn = algorithm::hash::GetHashFunc(name);
  if (fn) return fn;
  // The lookup's own error is replaced by one that carries the requested name, so a misspelt
  // setting can be recognised from the cause.
  return std::unexpected(model::NewSDKError(
      model::ErrCodeAPIInvalidArgument,
      cx_common::Error(cx_common::ErrorKind::kNotFound, "hashFunc " + std::string(name) + " not found"),
      "fail to init hashFunc"));
}

std::shared_ptr<config::PluginConfig> PluginConfigOf(const InitContext& ctx, std::string_view name) {
  // Each level is tested before the next is read. The null result makes SettingsOf fall back to a
  // record with defaults.
  if (ctx.Config == nullptr || ctx.Config->GetConsumer() == nullptr ||
      ctx.Config->GetConsumer()->GetLoadbalancer() == nullptr) {
    return nullptr;
  }
  return ctx.Config->GetConsumer()->GetLoadbalancer()->GetPluginConfig(name);
}

log::Logger* BaseLog() { return log::Loggers(model::Version::kCurrent).GetBaseLogger(); }

}  // namespace vestrel::plugin::loadbalancer::common
