// How the registry client sees service instances and the answers to instance lookups.
//
// Instance is the read-only contract of every instance record the client hands out (the local
// cache owns the records and shares them as InstancePtr); CircuitBreakerStatus and
// OutlierDetectorStatus are the breaker and detector states an instance carries. ServiceInstances
// is any instance list: the cached one and InstancesResponse, the answer to the three instance
// lookups. ServiceInfo names a service with its metadata; ServicesResponse answers a service-list
// query and LocationResponse the location query.
//
// Routing clusters and the cluster cache (Cluster, ServiceClusters) live in files of their own;
// here they are only named, and an answer holds its routed cluster by pointer.
//
// Records here are values owned by one task while a call runs and only read afterwards, with one
// exception: InstancesResponse::GetInstance may run from many tasks at once (its lookup cache is
// a concurrent map). Implementations of Instance must be safe to read from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::model {

class Cluster;
class ServiceClusters;

using StringMap = std::map<std::string, std::string>;

// Breaker states.
enum class Status : int { Open = 1, HalfOpen = 2, Close = 3 };

// An instance's breaker state. The breakers decide the state; the flow engine's breaker check
// keeps it. Implementations are shared between tasks and synchronise themselves.
class CircuitBreakerStatus {
 public:
  virtual ~CircuitBreakerStatus() = default;
  // True for the one caller that gets the right to change the state.
  virtual bool AcquireStatusLock() = 0;
  // Adds `count` to the requests seen since half open (and to the failed ones when `success` is
  // false); returns the new request count.
  virtual int32_t AddRequestCountAfterHalfOpen(int32_t count, bool success) = 0;
  // Always true when closed, always false when open; when half open, takes one of the requests
  // allowed to pass and tells whether one was left.
  virtual bool Allocate() = 0;
  virtual int32_t AllocatedRequestsAfterHalfOpen() const = 0;
  // The name of the breaker plugin that set the state.
  virtual std::string GetCircuitBreaker() const = 0;
  virtual int32_t GetFailRequestsAfterHalfOpen() const = 0;
  // When the last allowed request was taken.
  virtual int64_t GetFinalAllocateTimeInt64() const = 0;
  virtual int32_t GetRequestsAfterHalfOpen() const = 0;
  virtual std::chrono::nanoseconds GetSleepWindow() const = 0;
  // When the state began: the calendar time of the check that decided it (shown in logs, and
  // compared with the detector's probe times and the final allocation's Unix time).
  virtual std::chrono::system_clock::time_point GetStartTime() const = 0;
  virtual Status GetStatus() const = 0;
  // Closed, or half open with requests left.
  virtual bool IsAvailable() const = 0;
};
using CircuitBreakerStatusPtr = std::shared_ptr<CircuitBreakerStatus>;

// Detector states; any other value reads "Unknown".
enum class DetectorStatus : int { Healthy = 1, Dead = 2 };
// "Healthy", "Dead", or "Unknown" for any other value.
std::string_view DetectorStatusText(DetectorStatus status);

class OutlierDetectorStatus {
 public:
  virtual ~OutlierDetectorStatus() = default;
  // The calendar time of the probe that set the state.
  virtual std::chrono::system_clock::time_point GetStartTime() const = 0;
  virtual DetectorStatus GetStatus() const = 0;
};
using OutlierDetectorStatusPtr = std::shared_ptr<const OutlierDetectorStatus>;

// One service instance, read-only.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual const std::string& GetCampus() const = 0;
  // None while no breaker has judged the instance.
  virtual CircuitBreakerStatusPtr GetCircuitBreakerStatus() const = 0;
  virtual int GetDynamicWeight() const = 0;
  virtual const std::string& GetHost() const = 0;
  // The cached record answers with the campus.
  virtual const std::string& GetIDC() const = 0;
  virtual const std::string& GetId() const = 0;
  virtual InstanceKey GetInstanceKey() const = 0;
  virtual const std::string& GetLogicSet() const = 0;
  virtual const StringMap& GetMetadata() const = 0;
  virtual const std::string& GetNamespace() const = 0;
  // None while no detector has judged the instance.
  virtual OutlierDetectorStatusPtr GetOutlierDetectorStatus() const = 0;
  virtual uint32_t GetPort() const = 0;
  virtual uint32_t GetPriority() const = 0;
  virtual const std::string& GetProtocol() const = 0;
  virtual const std::string& GetRegion() const = 0;
  virtual const std::string& GetRevision() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual int GetStaticWeight() const = 0;
  virtual const std::string& GetVersion() const = 0;
  virtual const std::string& GetVpcId() const = 0;
  // The weight load balancing uses.
  virtual int GetWeight() const = 0;
  virtual const std::string& GetZone() const = 0;
  virtual bool IsEnableHealthCheck() const = 0;
  virtual bool IsHealthy() const = 0;
  virtual bool IsIsolated() const = 0;
};
using InstancePtr = std::shared_ptr<const Instance>;

// Anything that names a service with metadata.
class ServiceMetadata {
 public:
  virtual ~ServiceMetadata() = default;
  virtual const StringMap& GetMetadata() const = 0;
  virtual const std::string& GetNamespace() const = 0;
  virtual const std::string& GetService() const = 0;
};

// "nil" for none; "{service: s, namespace: n, metadata: map[k1:v1 k2:v2]}" with the metadata
// (keys ascending), "{service: s, namespace: n}" without.
std::string ToStringService(const ServiceMetadata* svc, bool printMeta);

// A calling service (the source of a routed lookup) or, in an answer, the looked-up service.
struct ServiceInfo : ServiceMetadata {
  std::string Service;
  std::string Namespace;
  StringMap Metadata;

  ServiceInfo() = default;
  ServiceInfo(std::string service, std::string ns, StringMap metadata = {})
      : Service(std::move(service)), Namespace(std::move(ns)), Metadata(std::move(metadata)) {}

  const StringMap& GetMetadata() const override { return Metadata; }
  const std::string& GetNamespace() const override { return Namespace; }
  const std::string& GetService() const override { return Service; }
  // ToStringService with metadata.
  std::string String() const { return ToStringService(this, true); }
};

// Any value the client keeps for a service.
class RegistryValue {
 public:
  virtual ~RegistryValue() = default;
  virtual const std::string& GetRevision() const = 0;
  virtual EventType GetType() const = 0;
  virtual bool IsInitialized() const = 0;
};

// An instance list.
class ServiceInstances : public RegistryValue {
 public:
  virtual bool CheckDynamicWeightExpired() const = 0;
  virtual int64_t GetDynamicWeightVersion() const = 0;
  // The instance with that id, or none.
  virtual InstancePtr GetInstance(const std::string& id) const = 0;
  virtual const std::vector<InstancePtr>& GetInstances() const = 0;
  virtual const StringMap& GetMetadata() const = 0;
  virtual const std::string& GetNamespace() const = 0;
  virtual const std::string& GetService() const = 0;
  // None when the list has no cluster cache.
  virtual std::shared_ptr<ServiceClusters> GetServiceClusters() const = 0;
  virtual int64_t GetTotalWeight() const = 0;
  // The list came from the cache file.
  virtual bool IsCacheLoaded() const = 0;
  // Builds the list's cluster cache anew; holders of the old cache keep it.
  virtual void ReloadServiceClusters() const = 0;
};

// The answer to the instance lookups. The engine fills it in the request's own slot; afterwards
// it is only read, and GetInstance may run from many tasks at once.
struct InstancesResponse : ServiceInfo, ServiceInstances {
  uint64_t FlowID = 0;
  // 0 in the answer to the one-instance lookup.
  int64_t TotalWeight = 0;
  std::string Revision;
  // For the one-instance lookup: the chosen instance (and the replicas asked for).
  std::vector<InstancePtr> Instances;
  // The routed cluster; none in the answer to the one-instance lookup.
  std::shared_ptr<const model::Cluster> Cluster;

  InstancesResponse() = default;
  // A copy starts with an empty lookup cache: the cache follows from the instances.
  InstancesResponse(const InstancesResponse& other);
  InstancesResponse& operator=(const InstancesResponse& other);

  EventType GetType() const override { return EventInstances; }
  bool IsInitialized() const override { return true; }
  bool IsCacheLoaded() const override { return false; }
  const std::string& GetService() const override { return Service; }
  const std::string& GetNamespace() const override { return Namespace; }
  const StringMap& GetMetadata() const override { return Metadata; }
  const std::string& GetRevision() const override { return Revision; }
  int64_t GetTotalWeight() const override { return TotalWeight; }
  const std::vector<InstancePtr>& GetInstances() const override { return Instances; }
  // A cached id is one map lookup; a miss walks Instances and caches the first equal id. An id
  // that no instance has is not remembered.
  InstancePtr GetInstance(const std::string& id) const override;
  // The cluster cache of Cluster; none without a Cluster.
  std::shared_ptr<ServiceClusters> GetServiceClusters() const override;
  // Reloads the clusters of the instance list behind Cluster's cache; nothing without a Cluster.
  void ReloadServiceClusters() const override;
  // The revision of Cluster's cache; empty without a Cluster.
  std::string GetClusterRevision() const;
  int64_t GetDynamicWeightVersion() const override { return 0; }
  bool CheckDynamicWeightExpired() const override { return false; }
  // The text form of the looked-up service.
  std::string String() const { return ServiceInfo::String(); }

 private:
  mutable cx_common::ConcurrentMap<std::string, InstancePtr, std::hash<std::string>, 8> instanceMap_;
};

// A value the cache keeps under a service key: the service list, the mesh configuration, a
// mesh.
class Services : public RegistryValue {
 public:
  virtual const std::string& GetNamespace() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual const std::any& GetValue() const = 0;
};

// The answer that carries such a value; `Interface` names which one.
template <typename Interface>
struct KeyedValueResponse : Interface {
  EventType Type = EventUnknown;
  ServiceKey Service;
  // The value as the cache keeps it.
  std::any Value;
  std::string Revision;
  // What the value's check found when it was loaded.
  std::optional<cx_common::Error> ValidateError;

  EventType GetType() const override { return Type; }
  const std::any& GetValue() const override { return Value; }
  const std::string& GetRevision() const override { return Revision; }
  // Overrides the interface's own where it has one (a rule value's), a plain member elsewhere: clang
  // would take the missing "override" for a slip in the instantiations that override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  const std::optional<cx_common::Error>& GetValidateError() const { return ValidateError; }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  const std::string& GetNamespace() const override { return Service.Namespace; }
  const std::string& GetService() const override { return Service.Service; }
  bool IsInitialized() const override { return true; }
};

// The answer to a service-list query.
using ServicesResponse = KeyedValueResponse<Services>;

// Where a client or an instance is: the client's current location and the routing clusters'
// location constraints.
struct Location {
  std::string Region;
  std::string Zone;
  std::string Campus;
  std::string Host;
  bool operator==(const Location&) const = default;
};

// The answer to the location query: IP is the host of the client's current location.
struct LocationResponse {
  std::string IP;
  std::string Region;
  std::string Zone;
  std::string Campus;
};

}  // namespace vestrel::model
