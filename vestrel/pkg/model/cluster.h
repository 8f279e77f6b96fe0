// Routing clusters: a subset of one service's instances described by constraints (metadata keys
// that instances must or must not have, values they must or must not match, and the locations
// admitted). A lookup starts with the unconstrained cluster of its service; each router copies
// the cluster it is given, narrows the copy and hands it on, and the load balancer picks from the
// instance sets of the last one.
//
// A cluster never holds instances itself: its constraints are rendered into a canonical key
// (ClusterKey), and the instances of a key are worked out once per service version by the
// service's cluster cache (ServiceClusters, cluster_cache.h) and shared by every cluster with
// the same key.
//
// A cluster is narrowed by one task, before its value is first resolved, and only read after it
// is handed on (as std::shared_ptr<const Cluster>), so its constraints carry no lock. What may be
// set on a cluster that is already shared (the resolved value, IncludeHalfOpen, the reuse mark)
// is atomic. Records are pooled per thread: PoolPut takes a record back only when no one else
// holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/trie/trie.h"

namespace vestrel::model {

class ClusterValue;
class ServiceClusters;

// The cache key of a cluster: two clusters with equal texts share one cluster value. All six
// start empty; an empty key describes the whole service.
struct ClusterKey {
  std::string ComposeMetaKeysNeed;        // keys instances must have, sorted, comma-joined
  std::string ComposeMetaKeyNoNeed;       // keys instances must not have
  std::string ComposeMetaNeedToMatch;     // required "key:value" texts
  std::string ComposeMetaNeedToDisMatch;  // excluded "key:value" texts
  std::string ComposeLocationValue;       // the location trie's text
  std::string PluginKey;                  // set by a router that fills the value itself

  // {ComposeMetaKeysNeed: .., ComposeMetaKeyNoNeed: .., ComposeMetaNeedToMatch: ..,
  //  ComposeMetaNeedToDisMatch: .., Location: .., PluginKey: ..}
  std::string String() const;
  bool operator==(const ClusterKey&) const = default;
};

struct ClusterKeyHash {
  size_t operator()(const ClusterKey& k) const;
};

// One key constraint held as a single entry; composedKey always equals metaKey.
struct MetaComposedKey {
  std::string metaKey;
  std::string composedKey;
};

// One value constraint held as a single entry; composedValue is BuildComposedValue(key, value).
struct MetaComposedValue {
  std::string metaKey;
  std::string metaValue;
  std::string composedValue;
};

// "key:value", without escaping.
std::string BuildComposedValue(const std::string& key, const std::string& value);

using MetaKeySet = std::map<std::string, bool>;
// key -> (value -> composed text)
using MetaValueMap = std::map<std::string, std::map<std::string, std::string>>;

// The four kinds of constraints, each as a map, a count and a single entry. A kind with count 0
// imposes nothing; with count 1 and a non-empty single-entry key it is the single entry (the map
// may be stale); otherwise the map is the constraint (a router may fill maps and counts itself).
struct ClusterMetaData {
  MetaKeySet MetaKeyNeed;
  int64_t MetaKeyNeedCount = 0;
  MetaComposedKey ComposeMetaKeyNeed;

  MetaKeySet MetaKeyNoNeed;
  int64_t MetaKeyNoNeedCount = 0;
  MetaComposedKey ComposeMetaKeyNoNeed;

  MetaValueMap MetaNeedToMatch;
  int64_t MetaNeedToMatchCount = 0;
  MetaComposedValue ComposeMetaNeedToMatch;

  MetaValueMap MetaNeedToDisMatch;
  int64_t MetaNeedToDisMatchCount = 0;
  MetaComposedValue ComposeMetaNeedToDisMatch;

  // All four kinds hold for the instance (must-match, must-not-match, keys not allowed, keys
  // needed; the first failure decides).
  bool IsMatchMetaData(const Instance& instance) const;
  ClusterMetaData Clone() const { return *this; }
  void ClearMetaData() { *this = ClusterMetaData{}; }
};

// Location (instance.h) as the clusters read it: the text "{region: .., zone: .., campus: ..}",
// IsEmpty when any of region, zone or campus is empty, and an order for sets of locations.
std::string LocationString(const Location& l);
inline bool IsEmpty(const Location& l) { return l.Region.empty() || l.Zone.empty() || l.Campus.empty(); }
struct LocationLess {
  bool operator()(const Location& a, const Location& b) const {
    return std::tie(a.Region, a.Zone, a.Campus, a.Host) < std::tie(b.Region, b.Zone, b.Campus, b.Host);
  }
};
using LocationSet = std::set<Location, LocationLess>;

// (allowed, changed): allowed false means the constraint contradicts the cluster; changed true
// means the constraints changed and the matching Reload must run before the value is resolved.
struct AddResult {
  bool allowed = false;
  bool changed = false;
  bool operator==(const AddResult&) const = default;
};

class Cluster;
using ClusterPtr = std::shared_ptr<Cluster>;
using ClusterConstPtr = std::shared_ptr<const Cluster>;

class Cluster {
 public:
  Cluster() = default;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The key texts and the constraints behind them (the texts follow the constraints through the
  // Reload operations).
  ClusterKey Key;
  ClusterMetaData MetaData;
  // The location trie: region, then zone, then campus; a node with End admits everything below
  // it, a root without children admits any location.
  trie::Tree Tree;
  bool HasLimitedInstances = false;   // choose from the selectable sets
  bool RecoverWithUnhealthy = false;  // unhealthy instances may be chosen
  bool MissLocationInstances = false;
  std::string LocationMatchInfo;
  // An explicit list that further limits the cluster; null for none.
  std::shared_ptr<const std::vector<InstancePtr>> Instances;
  // Set by the load-balancing step before every choice; atomic because a cached cluster is
  // shared by concurrent lookups.
  std::atomic<bool> IncludeHalfOpen{false};

  const ClusterKey& GetClusterKey() const { return Key; }
  const ClusterMetaData& GetMetaData() const { return MetaData; }
  bool IsMatchMetaData(const Instance& instance) const { return MetaData.IsMatchMetaData(instance); }

  // ---- constraints -------------------------------------------------------------------------
  AddResult AddMetadataNeedToMatchWithCheck(const std::string& key, const std::string& value);
  AddResult AddMetadataNeedToDisMatchWithCheck(const std::string& key, const std::string& value);
  AddResult AddMetaKeyNoNeedWithCheck(const std::string& key);
  AddResult AddMetaKeyNeedWithCheck(const std::string& key);
  AddResult RuleAddMetadataNeedToMatchOnce(const std::string& key, const std::string& value,
                                           const std::string& composedValue);
  // `values` and `composedValues` are parallel; a value without a composed text gets
  // BuildComposedValue(key, value).
  AddResult RuleAddMetadataNeedToMatch(const std::string& key, const std::vector<std::string>& values,
                                       const std::vector<std::string>& composedValues);
  // Whether key = value may be added as a required value.
  bool AllowMetadata(const std::string& key, const std::string& value) const;
  // Adds region/zone/campus (the non-empty ones, in that order) to the trie; false when a
  // broader location is admitted already.
  bool RuleAddLocation(const std::string& region, const std::string& zone, const std::string& campus);

  // Recompute one key text and forget the resolved value.
  void ReloadComposeMetaValueNeedToMatch();
  void ReloadComposeMetaValueNeedToDisMatch();
  void ReloadMetaKeyNoNeed();
  void ReloadMetaKeyNeed();
  void ReloadComposedLocationValue();

  // True when the trie admits the instance's region, zone and campus.
  bool IsMatchLocation(const Instance& instance) const;

  // ---- value ----------------------------------------------------------------------------------
  // The cache the cluster belongs to; null once a weakly held cache is gone.
  std::shared_ptr<ServiceClusters> GetClusters() const;
  // For a cluster the cache itself keeps (a nearby candidate or the last nearby cluster): its
  // value is resolved first, then the cluster holds the cache only weakly, so that the cache and
  // what it keeps do not hold each other alive.
  void HoldCacheWeakly();
  // The value of the cluster's key in its cache, resolved on first use (shared by every
  // cluster with an equal key); null only for a cluster without a cache.
  std::shared_ptr<ClusterValue> GetClusterValue() const;
  // Builds the value from exactly these instances, stores it under the cluster's key (replacing
  // any) and makes it this cluster's value.
  void SetClusterValue(const std::vector<InstancePtr>& instances);
  void ClearClusterValue() { value_.store(nullptr); }
  // A value resolved already, or null.
  std::shared_ptr<ClusterValue> ResolvedValue() const { return value_.load(); }
  // Adopts a resolved value (a copy taking another cluster's value).
  void AdoptClusterValue(std::shared_ptr<ClusterValue> value) { value_.store(std::move(value)); }

  struct InstancesAndWeight {
    std::shared_ptr<const std::vector<InstancePtr>> instances;
    int64_t totalWeight = 0;
  };
  // The instances the load balancer draws from, by the two flags.
  InstancesAndWeight GetInstances() const;
  InstancesAndWeight GetInstancesWhenSkipRouteFilter() const;
  InstancesAndWeight GetAllInstances() const;
  // value -> composed text of every selectable instance's value for metaKey, cached per
  // service version.
  std::map<std::string, std::string> GetInstanceMetaValues(const std::string& metaKey) const;

  // ---- pool -----------------------------------------------------------------------------------
  void SetReuse(bool reuse) { reuse_.store(reuse, std::memory_order_release); }
  bool IsReusable() const { return reuse_.load(std::memory_order_acquire); }
  // Clears everything and binds the cluster to `clusters`; the record becomes reusable.
  void Reset(std::shared_ptr<ServiceClusters> clusters);

  // "{metadataNeedToMatch: .., ..., value: ..}"
  std::string String() const;

 private:
  mutable cx_common::AtomicSharedPtr<ClusterValue> value_;
  cx_common::AtomicSharedPtr<ServiceClusters> clusters_;
  std::weak_ptr<ServiceClusters> weakClusters_;
  std::atomic<bool> reuse_{true};
};

// A record from the pool (cleared) or a new one, bound to `clusters`.
ClusterPtr PoolGetCluster(std::shared_ptr<ServiceClusters> clusters);
// Takes the record back when it is reusable and `cluster` is its only holder; otherwise only
// drops this reference. The pointer is null afterwards either way.
void PoolPut(ClusterPtr& cluster);
void PoolPut(ClusterConstPtr& cluster);
// The unconstrained cluster of the service (no source), or a copy of `source`: key texts,
// constraints, the two choice flags, the trie and, as explicit list, every instance of the
// source's value. The copy starts unresolved.
ClusterPtr NewCluster(std::shared_ptr<ServiceClusters> clusters, const Cluster* source = nullptr);

}  // namespace vestrel::model
