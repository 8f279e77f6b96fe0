// "dynamicWeightedRandom": a weighted random choice by the dynamic weights the registry's
// dynamic-weight service computes, and by the static weights while a set has none. The first
// choice for a service subscribes its weights with the server connector's dynamic-weight
// connector; the answers come back through the balancer's update handler, which hands each
// instance's weight to the local registry, whose rebuilt clusters then carry it.
//
// Safe for concurrent choices: the subscriptions are a concurrent map and the random source is
// safe for concurrent draws; the update handler runs on the connector's task.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/cx_common/concurrent_map.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"

namespace vestrel::plugin::loadbalancer::dynamicweightrandom {

inline constexpr const char* kName = "dynamicWeightedRandom";

// Receives the dynamic-weight answers of the subscribed services and hands the weights to the
// local registry: an instance named in the answer (by "host:port:vpc") gets the answer's value,
// any other its static weight; code 200101 sets every instance back to its static weight; an
// answer with an error or another code changes nothing.
class EventHandler final : public localregistry::common::EventHandler {
 public:
  explicit EventHandler(localregistry::InstancesRegistry* registry) : registry_(registry) {}
  std::string GetBusiness() const override { return {}; }
  ::api::v1::model::MeshConfig GetMeshConfig() const override;
  ::api::v1::model::MeshResource GetMeshResource() const override;
  std::string GetRevision() const override { return {}; }
  std::string GetTag() const override { return {}; }
  bool IsServiceSupportIncrement() const override { return false; }
  // Always false: the subscription stays.
  bool OnServiceUpdate(localregistry::common::ServiceEvent event) override;

 private:
  localregistry::InstancesRegistry* registry_;
};

class DWRLoadBalancer final : public common::BalancerBase {
 public:
  // Also finds the server connector (named by the global serverConnector protocol) and the
  // local registry (named by the consumer's localCache type); a failed lookup fails Init.
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;

  // What Init finds, set directly (tests).
  void SetDependencies(std::shared_ptr<serverconnector::DynamicWeightConnector> connector,
                       localregistry::InstancesRegistry* registry);
  void SetRandSource(std::unique_ptr<algorithm::RandSource> rand) { scalableRand_ = std::move(rand); }

 private:
  void Subscribe(const model::ServiceKey& key);
  void LogNoDynamicWeight(const model::InstanceSet& set, const model::Cluster& cluster, bool includeHalfOpen);

  std::unique_ptr<algorithm::RandSource> scalableRand_ = algorithm::NewScalableRand();
  cx_common::ConcurrentMap<model::ServiceKey, int, config::ServiceKeyHash> registerEventMap_;
  std::shared_ptr<serverconnector::DynamicWeightConnector> dynamicWeightConnector_;
  std::shared_ptr<EventHandler> handler_;
  // The "TotalDynamicWeight is 0" line is written at most once a second: it would otherwise
  // be written on every choice until the first weights arrive.
  std::atomic<int64_t> lastNoWeightLog_{0};
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::loadbalancer::dynamicweightrandom
