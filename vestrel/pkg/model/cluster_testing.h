// Small instance records for the cluster tests: an Instance with settable fields, breaker and
// detector states that only answer their status, and an instance list over a vector.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model::testsupport {

// Answers a chosen breaker status and keeps no counters. The status is fixed at construction, so a
// test that needs another one has to give the instance a new object.
class FixedBreakerStatus final : public CircuitBreakerStatus {
 public:
  explicit FixedBreakerStatus(Status s) : status_(s) {}
  bool AcquireStatusLock() override { return false; }
  int32_t AddRequestCountAfterHalfOpen(int32_t, bool) override { return 0; }
  // Any status but Open lets a request through. No quota is used up, so repeated calls give the
  // same answer, and IsAvailable follows the same rule.
  bool Allocate() override { return status_ != Status::Open; }
  int32_t AllocatedRequestsAfterHalfOpen() const override { return 0; }
  std::string GetCircuitBreaker() const override { return "test"; }
  int32_t GetFailRequestsAfterHalfOpen() const override { return 0; }
  int64_t GetFinalAllocateTimeInt64() const override { return 0; }
  int32_t GetRequestsAfterHalfOpen() const override { return 0; }
  std::chrono::nanoseconds GetSleepWindow() const override { return {}; }
  std::chrono::system_clock::time_point GetStartTime() const override { return {}; }
  Status GetStatus() const override { return status_; }
  bool IsAvailable() const override { return status_ != Status::Open; }

 private:
  Status status_;
};

// Detector counterpart of FixedBreakerStatus: it reports the status it was built with and a start
// time at the clock's epoch.
class FixedDetectorStatus final : public OutlierDetectorStatus {
 public:
  explicit FixedDetectorStatus(DetectorStatus s) : status_(s) {}
  std::chrono::system_clock::time_point GetStartTime() const override { return {}; }
  DetectorStatus GetStatus() const override { return status_; }

 private:
  DetectorStatus status_;
};

// An instance whose answers come straight from public fields, so a test can change one between two
// calls and see the effect at once. Nothing here is synchronised.
struct TestInstance final : Instance {
  // The getters return references, so empty has to be a member: it backs the logic set, protocol,
  // version and VPC id, where a temporary would dangle.
  std::string id, host, region, zone, campus, revision, empty;
  StringMap metadata;
  int weight = 100;
  int dynamicWeight = 0;
  bool healthy = true;
  bool isolated = false;
  // Null unless a test sets it, as is the detector below.
  CircuitBreakerStatusPtr breaker;
  uint32_t port = 0;
  OutlierDetectorStatusPtr detector;
  std::string ns, service;

  const std::string& GetCampus() const override { return campus; }
  CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return breaker; }
  int GetDynamicWeight() const override { return dynamicWeight; }
  const std::string& GetHost() const override { return host; }
  // Shares the campus field, so setting campus changes both answers.
  const std::string& GetIDC() const override { return campus; }
  const std::string& GetId() const override { return id; }
  // Namespace and service are fixed to "ns" and "svc" here and do not follow the ns and service
  // fields. Only host and port tell two keys apart.
  InstanceKey GetInstanceKey() const override { return InstanceKey{{"ns", "svc"}, host, static_cast<int>(port)}; }
  const std::string& GetLogicSet() const override { return empty; }
  const StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return ns; }
  OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return detector; }
  uint32_t GetPort() const override { return port; }
  uint32_t GetPriority() const override { return 0; }
  const std::string& GetProtocol() const override { return empty; }
  const std::string& GetRegion() const override { return region; }
  const std::string& GetRevision() const override { return revision; }
  const std::string& GetService() const override { return service; }
  // Static weight and GetWeight both read weight; dynamicWeight is reported by its own getter and
  // does not alter either.
  int GetStaticWeight() const override { return weight; }
  const std::string& GetVersion() const override { return empty; }
  const std::string& GetVpcId() const override { return empty; }
  int GetWeight() const override { return weight; }
  const std::string& GetZone() const override { return zone; }
  bool IsEnableHealthCheck() const override { return false; }
  bool IsHealthy() const override { return healthy; }
  bool IsIsolated() const override { return isolated; }
};

// Builds an instance with default fields apart from id, host, weight and metadata. The shared
// pointer is to the concrete type, so tests can still set region, zone and the rest afterwards.
inline std::shared_ptr<TestInstance> MakeInstance(std::string id, int weight = 100, StringMap metadata = {}) {
  auto i = std::make_shared<TestInstance>();
  i->id = std::move(id);
  // Reads i->id because the parameter was moved from on the line before. Id "1" becomes the last
  // part of the host, so instances with equal ids share a host and, with port left at 0, an
  // instance key as well.
  i->host = "10.0.0." + i->id;
  i->weight = weight;
  i->metadata = std::move(metadata);
  return i;
}

// A service's instance list with settable fields. It reports itself as initialised, and its reload
// does nothing, so the clusters a test set up stay in place.
struct TestInstances final : ServiceInstances {
  std::string ns = "ns", service = "svc", revision = "r1";
  StringMap metadata;
  std::vector<InstancePtr> instances;
  int64_t dynamicWeightVersion = 0;
  bool dynamicWeightExpired = false;
  // Null in a list built by hand; MakeList fills it.
  std::shared_ptr<ServiceClusters> clusters;

  const std::string& GetRevision() const override { return revision; }
  EventType GetType() const override { return EventInstances; }
  bool IsInitialized() const override { return true; }
  bool CheckDynamicWeightExpired() const override { return dynamicWeightExpired; }
  int64_t GetDynamicWeightVersion() const override { return dynamicWeightVersion; }
  // Linear search that returns the first instance with the id, so a duplicate further back is not
  // found, and null when there is none.
  InstancePtr GetInstance(const std::string& id) const override {
    for (const auto& i : instances) {
      if (i->GetId() == id) return i;
    }
    return nullptr;
  }
  const std::vector<InstancePtr>& GetInstances() const override { return instances; }
  const StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return ns; }
  const std::string& GetService() const override { return service; }
  std::shared_ptr<ServiceClusters> GetServiceClusters() const override { return clusters; }
  // Stays 0 whatever the instances weigh; it is not a sum over the list.
  int64_t GetTotalWeight() const override { return 0; }
  bool IsCacheLoaded() const override { return false; }
  void ReloadServiceClusters() const override {}
};

// A list of the instances with its cluster cache, every instance added as a list's builder does.
inline std::shared_ptr<TestInstances> MakeList(std::vector<InstancePtr> instances, StringMap metadata = {}) {
  auto list = std::make_shared<TestInstances>();
  list->instances = std::move(instances);
  list->metadata = std::move(metadata);
  // The cluster cache is built from the shared list, so the list must exist first and is given its
  // clusters afterwards.
  list->clusters = NewServiceClusters(list);
  // Walks the list's own vector, since the parameter was emptied by the move above.
  for (const auto& i : list->instances) list->clusters->AddInstance(*i);
  return list;
}

}  // namespace vestrel::model::testsupport
