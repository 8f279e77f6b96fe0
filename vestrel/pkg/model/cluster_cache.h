// The cluster cache of one service version (ServiceClusters): for each routing cluster key, the
// instances the key holds, graded into five instance sets by health and breaker state, built
// once and shared by every lookup of that version. Also the service-level switches read from
// the service metadata, the locations that have instances, per-cluster metadata values, plugin
// data, and the two nearby caches (the candidate subsets and the last nearby cluster).
//
// An instance set holds positions into the service's instance list and running sums of weights
// (the weighted-random load balancers binary-search them), never copies of instances; it also
// caches the balancers' selectors and the resolved instance list.
//
// Shared by every lookup of the version and used from many threads at once without a lock:
// every table is a concurrent map (values for equal keys are made once, by insert-if-absent),
// the nearby slot and the resolved-list slots are atomically replaced, and the location set and
// switches are written only while the cache is built, before it is published. A new version or a
// reload makes a new cache; holders of the old one keep it whole.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model {

using InstanceList = std::vector<InstancePtr>;
using InstanceListPtr = std::shared_ptr<const InstanceList>;

struct WeightedIndex {
  int64_t Index = 0;             // position in the service's instance list
  int64_t AccumulateWeight = 0;  // this entry's weight plus every weight before it
  bool operator==(const WeightedIndex&) const = default;
};

class WeightIndexSlice final : public algorithm::WeightedSlice {
 public:
  std::vector<WeightedIndex> Entries;

  int Count() const override { return static_cast<int>(Entries.size()); }
  uint64_t GetValue(int i) const override { return static_cast<uint64_t>(Entries[static_cast<size_t>(i)].AccumulateWeight); }
  int64_t TotalWeight() const override { return Entries.empty() ? 0 : Entries.back().AccumulateWeight; }
};

// The replica instances a hash ring chose besides its target.
class ReplicateNodes {
 public:
  ReplicateNodes(InstanceListPtr allInstances, int64_t count, std::vector<int64_t> indexes)
      : AllInstances(std::move(allInstances)), Count(count), Indexes(std::move(indexes)) {}
  const InstanceListPtr AllInstances;
  const int64_t Count;
  const std::vector<int64_t> Indexes;  // positions in AllInstances, ring order

  // Resolved once and kept; without positions an empty list, not kept.
  InstanceListPtr GetInstances() const;

 private:
  mutable cx_common::AtomicSharedPtr<const InstanceList> instances_;
};

struct SelectResult {
  int64_t Index = 0;  // into the service's instance list
  std::shared_ptr<ReplicateNodes> Replicates;
};

// A load balancer's prepared structure for one instance set (a hash ring or table).
class ExtendedSelector {
 public:
  virtual ~ExtendedSelector() = default;
  virtual int32_t ID() const = 0;
  // `criteria` is the balancer's own input record.
  virtual cx_common::Result<SelectResult> Select(const std::any& criteria) const = 0;
};

class SelectorBase : public ExtendedSelector {
 public:
  explicit SelectorBase(int32_t id) : Id(id) {}
  int32_t ID() const override { return Id; }
  const int32_t Id;
};

class InstanceSet final : public algorithm::WeightedSlice {
 public:
  InstanceSet(ServiceKey serviceKey, InstanceListPtr allInstances);
  InstanceSet(const InstanceSet&) = delete;
  InstanceSet& operator=(const InstanceSet&) = delete;

  const ServiceKey& GetServiceKey() const { return serviceKey_; }
  // The active list: the dynamic one when useDynamicWeight is set.
  const WeightIndexSlice& GetInstances() const { return useDynamicWeight_ ? dynamicWeightedIndexes_ : weightedIndexes_; }
  const WeightIndexSlice& GetWeightIndex(bool useDynamic) const { return useDynamic ? dynamicWeightedIndexes_ : weightedIndexes_; }
  // The instances at the active list's positions, resolved once and kept.
  InstanceListPtr GetRealInstances() const;
  int Count() const override { return GetInstances().Count(); }
  uint64_t GetValue(int i) const override { return GetInstances().GetValue(i); }
  int64_t TotalWeight() const override { return useDynamicWeight_ ? totalDynamicWeight_ : totalWeight_; }
  int64_t TotalDynamicWeight() const { return totalDynamicWeight_; }
  int64_t MaxWeight() const { return useDynamicWeight_ ? maxDynamicWeight_ : maxWeight_; }
  // The static total, whatever useDynamicWeight says.
  int64_t StaticTotalWeight() const { return totalWeight_; }
  const InstanceListPtr& GetAllInstances() const { return allInstances_; }
  // Held by a balancer while it builds its selector: load, lock, load again, build, store.
  std::mutex& GetLock() const { return lock_; }
  void SetSelector(std::shared_ptr<ExtendedSelector> selector) const;
  std::shared_ptr<ExtendedSelector> GetSelector(int32_t id) const;

  // While the value is built, before it is shared.
  void Add(int64_t position, const Instance& instance, bool dynamic);

  // "{count: N, AllWeight: W, weightedIndexes: [{i w} {i w}]}"
  std::string String() const;

 private:
  const ServiceKey serviceKey_;
  const InstanceListPtr allInstances_;
  WeightIndexSlice weightedIndexes_;
  mutable cx_common::AtomicSharedPtr<const InstanceList> cachedInstances_;
  int64_t totalWeight_ = 0;
  WeightIndexSlice dynamicWeightedIndexes_;
  int64_t totalDynamicWeight_ = 0;
  int64_t maxDynamicWeight_ = 0;
  int64_t maxWeight_ = 0;
  mutable cx_common::ConcurrentMap<int32_t, std::shared_ptr<ExtendedSelector>, std::hash<int32_t>, 4> selector_;
  mutable std::mutex lock_;
  bool useDynamicWeight_ = false;
};

// The instances of one cluster key, in five sets:
//   1 all taken, 2 of those the selectable ones (not isolated, weight above 0), 3 of those the
//   healthy ones, 4 of set 3 those with no breaker state or a closed one, 5 of set 3 those whose
//   breaker is not open.
class ClusterValue {
 public:
  ClusterValue(const ServiceKey& key, const InstanceListPtr& all);
  ClusterValue(const ClusterValue&) = delete;
  ClusterValue& operator=(const ClusterValue&) = delete;

  InstanceSet& GetInstancesSet(bool hasLimitedInstances, bool includeHalfOpen);
  InstanceSet& GetInstancesSetWhenSkipRouteFilter(bool hasLimitedInstances, bool includeHalfOpen);
  InstanceSet& GetAllInstanceSet() { return allInstances; }
  int Count() const { return selectableInstances.Count(); }

  // While the value is built.
  void AddInstance(int64_t position, const Instance& instance, bool useDynamicWeights);

  // "{all: <set 2>, healthy: <set 4>, available: <set 5>}"
  std::string String() const;

  InstanceSet allInstances;
  InstanceSet selectableInstances;
  InstanceSet selectableInstancesWithoutUnhealthy;
  InstanceSet healthyInstances;
  InstanceSet availableInstances;
};

struct ClusterBasedMetaKey {
  std::string ClusterComposedMetadata;
  std::string ComposeMetaKeysNeed;
  std::string ComposeMetaKeyNoNeed;
  std::string ComposeMetaNeedToDisMatch;
  std::string ClusterLocation;
  std::string MetaKey;
  bool operator==(const ClusterBasedMetaKey&) const = default;
};

struct ClusterBasedMetaKeyHash {
  size_t operator()(const ClusterBasedMetaKey& k) const;
};

// One candidate of the nearby router.
struct WeightedCluster {
  ClusterPtr Cluster;
  uint32_t Weight = 0;
};

// Weighted candidate clusters; exactly one of SingleSubset and Subsets is in use. Whoever
// builds one sets AllWeight and calls SetWeightIndex.
class ClusterSubsets final : public algorithm::WeightedSlice {
 public:
  std::optional<WeightedCluster> SingleSubset;
  std::vector<WeightedCluster> Subsets;
  std::vector<uint64_t> Weights;  // running sums
  uint32_t AllWeight = 0;

  void SetWeightIndex();
  int Count() const override { return static_cast<int>(Subsets.size()); }
  uint64_t GetValue(int i) const override { return Weights[static_cast<size_t>(i)]; }
  // AllWeight as the list was given it.
  int64_t TotalWeight() const override { return AllWeight; }
  // The single subset without a draw; otherwise a draw by weight over the running sums. A list
  // whose weights sum to 0 takes its first candidate; the sums are 64-bit, so weights past the
  // 32-bit range are drawn over their whole sum. Null when there is no candidate.
  ClusterPtr SelectCluster(algorithm::RandSource& rand) const;
};

struct NearbySubsetsKey {
  ClusterKey Key;
  std::string Namespace, Service;      // source service; empty when the lookup names none
  std::string ToNamespace, ToService;  // destination service
  bool HasLimitedInstances = false;
  bool RecoverWithUnhealthy = false;
  bool operator==(const NearbySubsetsKey&) const = default;
  std::string String() const { return Key.String(); }
};

struct NearbySubsetsKeyHash {
  size_t operator()(const NearbySubsetsKey& k) const;
};

struct NearbyClusterSubsets {
  std::string Revision;
  std::string Region, Zone, Campus;
  std::shared_ptr<const ClusterSubsets> Subsets;
};

struct NearbyClusterResult {
  ClusterPtr cluster;  // null on a miss
  int64_t matchLevel = 0;
};

class ServiceClusters {
 public:
  virtual ~ServiceClusters() = default;
  // Records the instance's location (isolated and weight-0 instances are left out).
  virtual void AddInstance(const Instance& instance) = 0;
  virtual const LocationSet& GetAllLocations() const = 0;
  virtual std::shared_ptr<ClusterValue> GetClusterInstances(const ClusterKey& key) const = 0;
  virtual std::optional<std::map<std::string, std::string>> GetClusterInstancesMetaValues(const Cluster& cluster,
                                                                                        const std::string& metaKey) const = 0;
  // These three tables are never filled: always none.
  virtual std::shared_ptr<ClusterValue> GetContainMetaKeyClusterInstances(const ClusterKey& key) const = 0;
  virtual std::shared_ptr<ClusterValue> GetContainNotMatchMetaKeyClusterInstances(const ClusterKey& key) const = 0;
  virtual std::any GetExtendedCacheValue(int pluginIndex) const = 0;
  virtual NearbyClusterResult GetNearbyCluster(const Location& location) const = 0;
  virtual std::shared_ptr<const ClusterSubsets> GetNearbyClusterSubsets(const Cluster& input, const Location& client,
                                                                        const ServiceKey& dst, const ServiceKey& src,
                                                                        const std::string& revision) const = 0;
  virtual std::shared_ptr<ClusterValue> GetNotContainMetaKeyClusterInstances(const ClusterKey& key) const = 0;
  // An upper-case random UUID made with the cache.
  virtual const std::string& GetRevision() const = 0;
  // The instance list, null once it is gone.
  virtual std::shared_ptr<const ServiceInstances> GetServiceInstances() const = 0;
  virtual const ServiceKey& GetServiceKey() const = 0;
  virtual bool IsCanaryEnabled() const = 0;
  virtual bool IsDynamicWeightEnabled() const = 0;
  virtual bool IsNearbyEnabled() const = 0;
  virtual bool IsServiceSliceEnabled() const = 0;
  // The first stored map stays.
  virtual void SetClusterInstancesMetaValues(const Cluster& cluster, const std::string& metaKey,
                                             std::map<std::string, std::string> values) = 0;
  virtual void SetExtendedCacheValue(int pluginIndex, std::any value) = 0;
  virtual void SetNearbyCluster(const Location& location, const Cluster& cluster, int64_t matchLevel) = 0;
  virtual void SetNearbyClusterSubsets(const Cluster& input, const Location& client, const ServiceKey& dst,
                                       const ServiceKey& src, const std::string& revision,
                                       std::shared_ptr<const ClusterSubsets> subsets) = 0;

  // The value of the cluster's key: the stored one, or one built now and offered with
  // insert-if-absent (the first stored value wins and every caller gets it).
  virtual std::shared_ptr<ClusterValue> LoadOrBuildClusterValue(const Cluster& cluster) = 0;
  // A value of exactly these instances, stored under the cluster's key, replacing any.
  virtual std::shared_ptr<ClusterValue> StoreClusterValue(const Cluster& cluster, const InstanceList& instances) = 0;
  // Every instance of the list at creation, in list order.
  virtual const InstanceListPtr& GetAllInstanceList() const = 0;
};

// An empty cache for the list: the switches from its service metadata, a fresh revision. The
// list's builder then calls AddInstance for each instance before publishing the list. The cache
// takes the list's instances as they are now and keeps only a weak reference to the list.
std::shared_ptr<ServiceClusters> NewServiceClusters(const std::shared_ptr<const ServiceInstances>& instances);

// Whether a service-metadata switch text is on: "1", "t", "T", "TRUE", "true" or "True".
bool ParseMetadataSwitch(const std::string& text);

}  // namespace vestrel::model
