// Cached instance lists and service lists that wrap the registry's answers instead of copying
// them: ServiceInstancesInProto presents a discover answer as a model::ServiceInstances,
// InstanceInProto one wire instance as a model::Instance, ServicesProto a service-list answer as
// a model::Services. Also the two orderings every answer gets before it is wrapped (instances by
// id, nearby destinations by priority) and the service-list revision.
//
// A wrapper is built, given its cache-file mark and its watch answer, and only then published;
// afterwards it is shared read-only by every task. The few parts that change later (the cluster
// cache, the tag, the dynamic-weight record, the cache-file mark, the initialised flag) are
// atomics or are guarded, so readers on other threads see the old or the new state, never a mix.
// UpdateDynamicWeight and ReloadServiceClusters are meant for the cache's one update path per
// service; they stay safe (but not meaningful) if two run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/clock.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/rules.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace api::v1::model {
class DiscoverResponse;
class Instance;
class Routing;
class Service;
}  // namespace api::v1::model
namespace api::v2::model {
class WatchRsp;
}
namespace vestrel::plugin::servicerouter {
struct RouterChain;
}
namespace vestrel::plugin::loadbalancer {
class LoadBalancer;
}

namespace vestrel::model::pb {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;

using DiscoverResponsePtr = std::shared_ptr<const v1::DiscoverResponse>;
using WatchResponsePtr = std::shared_ptr<const v2::WatchRsp>;
using InstanceLocalValuePtr = std::shared_ptr<local::InstanceLocalValue>;
using ServiceLocalValuePtr = std::shared_ptr<local::ServiceLocalValue>;
// Instance id → the local value its view keeps (the previous one of the id, or a new one).
using LocalValueMaker = std::function<InstanceLocalValuePtr(const std::string& id)>;

// The event type an answer type of the discover stream stands for; EventUnknown for the others.
EventType EventTypeOfResponseType(int discoverResponseType);

// Sorts the answer's instances by id, ascending by bytes (an absent id is the empty text).
void SortInstances(v1::DiscoverResponse& response);
// Sorts the destinations of every rule of every nearby route (inbound, then outbound) by
// priority, ascending.
void SortNearbyDestinations(v1::Routing& routing);

// MD5 over namespace then name of every service in order, no separators; 32 lower-case hex
// digits. The empty list gives the MD5 of nothing.
std::string GenServicesRevision(const google::protobuf::RepeatedPtrField<v1::Service>& services);

// The plugins that serve one service, chosen by the cache.
struct SvcPluginValues {
  std::shared_ptr<const plugin::servicerouter::RouterChain> Routers;
  std::shared_ptr<plugin::loadbalancer::LoadBalancer> Loadbalancer;
};

// How long dynamic weights confirmed by an unchanged update stay valid: a few of the
// dynamic-weight connector's refresh rounds (1 s each), so one lost round does not drop them.
inline constexpr cx_common::Duration kDynamicWeightFreshness = std::chrono::seconds(5);

// One wire instance as the model sees it. The view shares the ownership of the answer it was
// taken from, so it stays valid after its list is replaced.
class InstanceInProto final : public Instance, public std::enable_shared_from_this<InstanceInProto> {
 public:
  // `instance` points into an answer it keeps alive (an aliasing pointer).
  InstanceInProto(std::shared_ptr<const v1::Instance> instance, const ServiceKey& service,
                  InstanceLocalValuePtr localValue);

  const std::string& GetCampus() const override;
  CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override;
  int GetDynamicWeight() const override;
  const std::string& GetHost() const override;
  const std::string& GetIDC() const override { return GetCampus(); }
  const std::string& GetId() const override;
  InstanceKey GetInstanceKey() const override { return instanceKey_; }
  const std::string& GetLogicSet() const override;
  const StringMap& GetMetadata() const override { return metadata_; }
  const std::string& GetNamespace() const override { return instanceKey_.Key.Namespace; }
  OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override;
  uint32_t GetPort() const override;
  uint32_t GetPriority() const override;
  const std::string& GetProtocol() const override;
  const std::string& GetRegion() const override;
  const std::string& GetRevision() const override;
  const std::string& GetService() const override { return instanceKey_.Key.Service; }
  int GetStaticWeight() const override;
  const std::string& GetVersion() const override;
  const std::string& GetVpcId() const override;
  int GetWeight() const override;
  const std::string& GetZone() const override;
  bool IsEnableHealthCheck() const override;
  bool IsHealthy() const override;
  bool IsIsolated() const override;

  std::any GetExtendedData(int32_t pluginIndex) const;
  void SetExtendedData(int32_t pluginIndex, std::any data);
  bool ToDetecting();
  bool UnDetecting();
  const local::SliceWindows& GetSliceWindows(int32_t pluginIndex) const;
  const InstanceLocalValuePtr& GetInstanceLocalValue() const { return localValue_; }
  // A one-element list of this view (the view must be owned by a shared_ptr).
  std::vector<InstancePtr> SingleInstances() const { return {shared_from_this()}; }
  // The wire record.
  const v1::Instance& Wire() const { return *instance_; }
  bool EnableDynamicWeight() const { return enableDynamicWeight_; }
  // Only while the list is being built.
  void SetEnableDynamicWeight(bool on) { enableDynamicWeight_ = on; }

 private:
  std::shared_ptr<const v1::Instance> instance_;
  bool enableDynamicWeight_ = false;
  uint32_t staticWeight_ = 0;
  InstanceKey instanceKey_;
  InstanceLocalValuePtr localValue_;
  StringMap metadata_;
};
using InstanceInProtoPtr = std::shared_ptr<const InstanceInProto>;

class ServiceInstancesInProto;
using ServiceInstancesInProtoPtr = std::shared_ptr<ServiceInstancesInProto>;

// All instances of one service, from one answer.
class ServiceInstancesInProto final : public ServiceInstances,
                                      public std::enable_shared_from_this<ServiceInstancesInProto> {
 public:
  // Use NewServiceInstancesInProto.
  explicit ServiceInstancesInProto(cx_common::ClockPtr clock);
  ServiceInstancesInProto(const ServiceInstancesInProto&) = delete;
  ServiceInstancesInProto& operator=(const ServiceInstancesInProto&) = delete;

  // Expired while no update has confirmed the weights, or longer than kDynamicWeightFreshness
  // ago.
  bool CheckDynamicWeightExpired() const override;
  int64_t GetDynamicWeightVersion() const override { return dynamicWeightRevision_.load(std::memory_order_acquire); }
  InstancePtr GetInstance(const std::string& id) const override;
  const std::vector<InstancePtr>& GetInstances() const override { return instances_; }
  const StringMap& GetMetadata() const override { return metadata_; }
  const std::string& GetNamespace() const override { return key_.Namespace; }
  const std::string& GetService() const override { return key_.Service; }
  const std::string& GetRevision() const override { return revision_; }
  std::shared_ptr<ServiceClusters> GetServiceClusters() const override { return clusterCache_.load(); }
  int64_t GetTotalWeight() const override { return totalWeight_; }
  EventType GetType() const override { return EventInstances; }
  bool IsCacheLoaded() const override { return CacheLoaded.load(std::memory_order_acquire) > 0; }
  bool IsInitialized() const override { return initialized_.load(std::memory_order_acquire); }
  void ReloadServiceClusters() const override;

  const std::unordered_set<std::string>& GetSvcIDSet() const { return svcIDSet_; }
  void SetInitialized(bool on) { initialized_.store(on, std::memory_order_release); }
  std::string GetTag() const;
  // Empties the tag, so that the next watch request asks for the whole list.
  void ClearTag() const;
  const std::shared_ptr<const plugin::servicerouter::RouterChain>& GetServiceRouterChain() const {
    return pluginValues_.Routers;
  }
  const std::shared_ptr<plugin::loadbalancer::LoadBalancer>& GetServiceLoadbalancer() const {
    return pluginValues_.Loadbalancer;
  }
  const ServiceLocalValuePtr& GetServiceLocalValue() const { return svcLocalValue_; }
  // None for an id the list does not hold.
  InstanceLocalValuePtr GetInstanceLocalValue(const std::string& id) const;
  // Only "true" exactly in the service metadata "internal-increment".
  bool IsServiceSupportIncrement() const;
  // Replaces the weights when they differ (and counts a new version); an equal map only renews
  // the confirmation time. True when they changed: the caller then reloads the clusters.
  bool UpdateDynamicWeight(const std::map<std::string, uint32_t>& weights);

  // The answer the list was made from; none for the empty list.
  const DiscoverResponsePtr& GetResponse() const { return response_; }
  // The version-2 watch answer the list came from (for merging increments); none for a
  // version-1 answer. Set before the list is published.
  WatchResponsePtr GetCacheResponse() const { return cacheResponse_.load(); }
  void SetCacheResponse(WatchResponsePtr response) { cacheResponse_.store(std::move(response)); }

  // 1 while the value comes from a cache file and no answer has confirmed it.
  mutable std::atomic<int32_t> CacheLoaded{0};

 private:
  friend ServiceInstancesInProtoPtr NewServiceInstancesInProto(DiscoverResponsePtr, const LocalValueMaker&,
                                                               SvcPluginValues, ServiceLocalValuePtr,
                                                               cx_common::ClockPtr);

  cx_common::ClockPtr clock_;
  DiscoverResponsePtr response_;
  const v1::Service* service_ = nullptr;
  ServiceKey key_;
  StringMap metadata_;
  std::vector<InstancePtr> instances_;
  std::unordered_map<std::string, std::shared_ptr<const InstanceInProto>> instancesMap_;
  std::atomic<bool> initialized_{false};
  std::unordered_set<std::string> svcIDSet_;
  int64_t totalWeight_ = 0;
  std::string revision_;
  mutable cx_common::AtomicSharedPtr<ServiceClusters> clusterCache_;
  SvcPluginValues pluginValues_;
  ServiceLocalValuePtr svcLocalValue_;
  mutable std::mutex dynamicWeightMu_;
  std::map<std::string, uint32_t> instancesDynamicWeightMap_;
  std::atomic<int64_t> dynamicWeightRevision_{0};
  // Steady-clock nanoseconds since the epoch of the clock; 0 while unset.
  std::atomic<int64_t> lastDynamicWeightUpdateTime_{0};
  mutable cx_common::AtomicSharedPtr<const std::string> tag_;
  cx_common::AtomicSharedPtr<const v2::WatchRsp> cacheResponse_;
};

// The list of the answer (none: the empty, uninitialised list). `clock` (null: the system
// clock) times the dynamic-weight confirmations.
ServiceInstancesInProtoPtr NewServiceInstancesInProto(DiscoverResponsePtr response, const LocalValueMaker& makeLocalValue,
                                                      SvcPluginValues pluginValues, ServiceLocalValuePtr svcLocalValue,
                                                      cx_common::ClockPtr clock = nullptr);

// The services of a business, from a service-list answer. GetValue holds a
// std::shared_ptr<const google::protobuf::RepeatedPtrField<v1::Service>> (none on the empty
// value).
class ServicesProto final : public Services {
 public:
  explicit ServicesProto(DiscoverResponsePtr response);

  const std::string& GetNamespace() const override { return key_.Namespace; }
  const std::string& GetService() const override { return key_.Service; }
  const std::string& GetRevision() const override { return revision_; }
  EventType GetType() const override { return eventType_; }
  const std::any& GetValue() const override { return ruleValue_; }
  bool IsInitialized() const override { return initialized_; }
  bool IsCacheLoaded() const { return CacheLoaded.load(std::memory_order_acquire) > 0; }
  // Always empty: a service list has no rule cache.
  const RuleCachePtr& GetRuleCache() const { return ruleCache_; }

  mutable std::atomic<int32_t> CacheLoaded{0};

 private:
  DiscoverResponsePtr response_;
  ServiceKey key_;
  bool initialized_ = false;
  std::string revision_;
  std::any ruleValue_;
  RuleCachePtr ruleCache_;
  EventType eventType_ = EventUnknown;
};

}  // namespace vestrel::model::pb
