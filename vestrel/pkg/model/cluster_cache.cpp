/*
 * Turns a routing cluster into weighted instance sets and keeps the result under the cluster's
 * key. The first lookup of a key runs the constraints over the service's instances, and each
 * accepted position is appended, with a running weight sum, to the graded sets it qualifies for;
 * later lookups of that key share the finished value. The sets and keys are plain data filled
 * before they are published, while whatever is filled in later goes through atomic slots,
 * concurrent maps or a once-flag. Nearby candidates are kept here too, and have to be resolved and
 * detached from the cache before they are stored.
 */
#include "vestrel/pkg/model/cluster_cache.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "vestrel/pkg/model/uuid.h"

namespace vestrel::model {

namespace {

// The seed is mixed back in shifted form, so the result depends on the order of the fields: the
// same text under two different fields normally hashes differently. A collision costs time only,
// since the maps still compare whole keys.
size_t Combine(size_t seed, size_t h) { return seed ^ (h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2)); }

// Weights below 0 are bad data; taking them as 0 keeps every running sum from decreasing, which
// the binary search over the sums needs.
int64_t NonNegative(int64_t w) { return w < 0 ? 0 : w; }

std::string NewRevision() { return RandomUuid(); }

}  // namespace

// The match is exact, without trimming or case folding: "tRue", " true" and an empty text are all
// off.
bool ParseMetadataSwitch(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

// ---- ReplicateNodes ---------------------------------------------------------------------------

InstanceListPtr ReplicateNodes::GetInstances() const {
  // Threads that miss at the same time each build a list from the same const inputs, so it does
  // not matter whose list stays in the slot.
  if (auto list = instances_.load()) return list;
  auto list = std::make_shared<InstanceList>();
  if (Indexes.empty() || !AllInstances) return list;
  list->reserve(Indexes.size());
  for (int64_t i : Indexes) {
    // Positions outside the list are dropped instead of read, so the result can be shorter than
    // Indexes and need not line up with it entry by entry.
    if (i >= 0 && static_cast<size_t>(i) < AllInstances->size()) list->push_back((*AllInstances)[static_cast<size_t>(i)]);
  }
  instances_.store(list);
  return list;
}

// ---- InstanceSet ------------------------------------------------------------------------------

InstanceSet::InstanceSet(ServiceKey serviceKey, InstanceListPtr allInstances)
    : serviceKey_(std::move(serviceKey)), allInstances_(allInstances ? std::move(allInstances) : std::make_shared<InstanceList>()) {}

// Each entry stores the sum including its own weight. Weights 10, 0 and 30 at positions 0, 1 and 2
// give {0 10} {1 10} {2 40}: the middle entry repeats the previous sum and so covers no part of
// the range a draw runs over.
void InstanceSet::Add(int64_t position, const Instance& instance, bool dynamic) {
  const int64_t w = NonNegative(instance.GetWeight());
  maxWeight_ = std::max(maxWeight_, w);
  weightedIndexes_.Entries.push_back(WeightedIndex{position, totalWeight_ + w});
  totalWeight_ += w;
  // The dynamic list can be shorter than the static one, so slot i of one need not be the instance
  // in slot i of the other. Each entry therefore carries its own position.
  if (dynamic) {
    const int64_t d = NonNegative(instance.GetDynamicWeight());
    maxDynamicWeight_ = std::max(maxDynamicWeight_, d);
    dynamicWeightedIndexes_.Entries.push_back(WeightedIndex{position, totalDynamicWeight_ + d});
    totalDynamicWeight_ += d;
  }
}

// The list is fixed at the first call. Add does not clear the slot, so calling this while the set
// is still being filled would keep a partial list.
InstanceListPtr InstanceSet::GetRealInstances() const {
  if (auto list = cachedInstances_.load()) return list;
  // Two resolvers build the same list, so whichever lands in the slot is right.
  auto list = std::make_shared<InstanceList>();
  const auto& entries = GetInstances().Entries;
  list->reserve(entries.size());
  for (const auto& e : entries) {
    if (e.Index >= 0 && static_cast<size_t>(e.Index) < allInstances_->size()) {
      list->push_back((*allInstances_)[static_cast<size_t>(e.Index)]);
    }
  }
  cachedInstances_.store(list);
  return list;
}

void InstanceSet::SetSelector(std::shared_ptr<ExtendedSelector> selector) const {
  if (!selector) return;
  // The id is read in its own statement because the arguments of one call are evaluated in no
  // fixed order: the pointer could be moved from before ID() is called on it.
  const int32_t id = selector->ID();
  selector_.Store(id, std::move(selector));
}

// Null for an id that has no selector yet, which tells a balancer to take the lock and build one.
std::shared_ptr<ExtendedSelector> InstanceSet::GetSelector(int32_t id) const { return selector_.Load(id).value_or(nullptr); }

// Two instances of weights 10 and 30 at positions 0 and 1 print as {count: 2, AllWeight: 40,
// weightedIndexes: [{0 10} {1 40}]}; the second number is the running sum, not the instance's own
// weight.
std::string InstanceSet::String() const {
  std::string list = "[";
  for (size_t i = 0; i < weightedIndexes_.Entries.size(); ++i) {
    if (i > 0) list += ' ';
    list += fmt::format("{{{} {}}}", weightedIndexes_.Entries[i].Index, weightedIndexes_.Entries[i].AccumulateWeight);
  }
  list += ']';
  return fmt::format("{{count: {}, AllWeight: {}, weightedIndexes: {}}}", Count(), totalWeight_, list);
}

// ---- ClusterValue -----------------------------------------------------------------------------

ClusterValue::ClusterValue(const ServiceKey& key, const InstanceListPtr& all)
    : allInstances(key, all),
      selectableInstances(key, all),
      selectableInstancesWithoutUnhealthy(key, all),
      healthyInstances(key, all),
      availableInstances(key, all) {}

// The sets are filled from widest to narrowest, and each early return keeps the instance out of
// all the sets below it. A healthy instance of weight 100 whose breaker is neither open nor closed
// enters every set but healthyInstances; an unhealthy one stops after selectableInstances.
void ClusterValue::AddInstance(int64_t position, const Instance& instance, bool useDynamicWeights) {
  // The full set also takes isolated and weightless instances, and gives each a dynamic entry when
  // dynamic weights are in use, counting a negative one as 0.
  allInstances.Add(position, instance, useDynamicWeights);
  if (instance.IsIsolated() || instance.GetWeight() <= 0) return;
  // In the narrower sets an instance without a positive dynamic weight gets no dynamic entry, but
  // it keeps its static one.
  const bool dynamic = useDynamicWeights && instance.GetDynamicWeight() > 0;
  selectableInstances.Add(position, instance, dynamic);
  if (!instance.IsHealthy()) return;
  selectableInstancesWithoutUnhealthy.Add(position, instance, dynamic);
  const auto status = instance.GetCircuitBreakerStatus();
  // No state counts as closed.
  const Status state = status ? status->GetStatus() : Status::Close;
  if (state == Status::Open) return;
  availableInstances.Add(position, instance, dynamic);
  if (state == Status::Close) healthyInstances.Add(position, instance, dynamic);
}

// A limited cluster ignores breaker states and includeHalfOpen: it prefers healthy instances and
// falls back to all selectable ones when there are none. Otherwise the flag decides whether
// instances with a breaker that is neither open nor closed take part.
InstanceSet& ClusterValue::GetInstancesSet(bool hasLimitedInstances, bool includeHalfOpen) {
  if (hasLimitedInstances) {
    // Only weights above 0 get into this set, so a total of 0 means that it is empty.
    return selectableInstancesWithoutUnhealthy.StaticTotalWeight() > 0 ? selectableInstancesWithoutUnhealthy : selectableInstances;
  }
  return includeHalfOpen ? availableInstances : healthyInstances;
}

// Unlike GetInstancesSet, the limited case does not prefer healthy instances: unhealthy ones are
// offered even when healthy ones exist.
InstanceSet& ClusterValue::GetInstancesSetWhenSkipRouteFilter(bool hasLimitedInstances, bool includeHalfOpen) {
  if (hasLimitedInstances) return selectableInstances;
  return includeHalfOpen ? availableInstances : healthyInstances;
}

std::string ClusterValue::String() const {
  return fmt::format("{{all: {}, healthy: {}, available: {}}}", selectableInstances.String(), healthyInstances.String(),
                     availableInstances.String());
}

// ---- keys ---------------------------------------------------------------------------------------

size_t ClusterBasedMetaKeyHash::operator()(const ClusterBasedMetaKey& k) const {
  std::hash<std::string> h;
  size_t seed = 0;
  // Every field that equality compares is fed in, through pointers so that no string is copied.
  for (const std::string* s : {&k.ClusterComposedMetadata, &k.ComposeMetaKeysNeed, &k.ComposeMetaKeyNoNeed,
                               &k.ComposeMetaNeedToDisMatch, &k.ClusterLocation, &k.MetaKey}) {
    seed = Combine(seed, h(*s));
  }
  return seed;
}

size_t NearbySubsetsKeyHash::operator()(const NearbySubsetsKey& k) const {
  std::hash<std::string> h;
  size_t seed = ClusterKeyHash{}(k.Key);
  for (const std::string* s : {&k.Namespace, &k.Service, &k.ToNamespace, &k.ToService}) seed = Combine(seed, h(*s));
  // The two flags take separate bits, so their four combinations give the distinct values 0 to 3.
  return Combine(seed, (k.HasLimitedInstances ? 1u : 0u) | (k.RecoverWithUnhealthy ? 2u : 0u));
}

// ---- ClusterSubsets ---------------------------------------------------------------------------

void ClusterSubsets::SetWeightIndex() {
  // Starts over each time, so it can be called again after Subsets has changed. Weights 3, 0 and 5
  // give the sums 3, 3 and 8.
  Weights.assign(Subsets.size(), 0);
  uint64_t sum = 0;
  for (size_t i = 0; i < Subsets.size(); ++i) {
    sum += Subsets[i].Weight;
    Weights[i] = sum;
  }
}

ClusterPtr ClusterSubsets::SelectCluster(algorithm::RandSource& rand) const {
  // SingleSubset is looked at only when the list is empty, and with neither present the result is
  // null.
  if (Subsets.empty()) return SingleSubset ? SingleSubset->Cluster : nullptr;
  // The draw runs over the 64-bit running sums (recomputed when the builder did not set them),
  // never over the 32-bit AllWeight, which wraps past 2^32.
  std::vector<uint64_t> local;
  const std::vector<uint64_t>* sums = &Weights;
  // A differing length is the sign that SetWeightIndex was not run for this list. The sums then go
  // into a local vector, because the object is const and may be shared between threads.
  if (Weights.size() != Subsets.size()) {
    uint64_t sum = 0;
    for (const auto& s : Subsets) local.push_back(sum += s.Weight);
    sums = &local;
  }
  const uint64_t total = sums->back();
  // Has to come before the draw, since a total of 0 leaves no number to draw.
  if (total == 0) return Subsets.front().Cluster;
  // With sums 3, 3 and 8 the draw gives 0 to 7: 0 to 2 pick the first candidate and 3 to 7 the
  // third. A draw of 3 passes both sums of 3, which is why the search is for a sum strictly
  // greater than r.
  const auto r = static_cast<uint64_t>(rand.Intn(static_cast<int64_t>(total)));
  // The first candidate whose running sum reaches r + 1; a candidate of weight 0 covers no number.
  auto it = std::upper_bound(sums->begin(), sums->end(), r);
  // Reached only if the draw is not below the total; the last candidate then keeps the index
  // within the list.
  if (it == sums->end()) return Subsets.back().Cluster;
  return Subsets[static_cast<size_t>(it - sums->begin())].Cluster;
}

// ---- the cache ----------------------------------------------------------------------------------

namespace {

// The location, the cluster and its level are replaced together as one record, so a reader cannot
// pair one location with the cluster of another.
struct ClientLocationCluster {
  Location location;
  ClusterPtr cluster;
  int64_t matchLevel = 0;
};

// The fields are filled by position and all are strings, so a changed order in ClusterBasedMetaKey
// would still compile and silently mix up the key.
ClusterBasedMetaKey MetaKeyOf(const Cluster& c, const std::string& metaKey) {
  const ClusterKey& k = c.GetClusterKey();
  return ClusterBasedMetaKey{k.ComposeMetaNeedToMatch, k.ComposeMetaKeysNeed, k.ComposeMetaKeyNoNeed,
                             k.ComposeMetaNeedToDisMatch, k.ComposeLocationValue, metaKey};
}

// The key lists the source service before the destination, the reverse of the parameters. Both are
// ServiceKey, so swapped arguments would compile and make lookups miss.
NearbySubsetsKey SubsetsKeyOf(const Cluster& c, const ServiceKey& dst, const ServiceKey& src) {
  return NearbySubsetsKey{c.GetClusterKey(), src.Namespace, src.Service, dst.Namespace, dst.Service, c.HasLimitedInstances,
                          c.RecoverWithUnhealthy};
}

using MetaValues = std::map<std::string, std::string>;

// The list object is held weakly but its instances strongly, through allInstances_, so values
// built here stay usable after the list is gone.
class ClusterCache final : public ServiceClusters, public std::enable_shared_from_this<ClusterCache> {
 public:
  // A null list gives a working cache with no instances, an empty service key and every switch
  // off.
  explicit ClusterCache(const std::shared_ptr<const ServiceInstances>& list)
      : svcInstances_(list), allInstances_(std::make_shared<const InstanceList>(list ? list->GetInstances() : InstanceList{})) {
    if (list) {
      svcKey_ = ServiceKey{list->GetNamespace(), list->GetService()};
      const StringMap& meta = list->GetMetadata();
      auto on = [&](const char* key) {
        auto it = meta.find(key);
        return it != meta.end() && ParseMetadataSwitch(it->second);
      };
      enabledNearby_ = on("internal-enable-nearby");
      enabledCanary_ = on("internal-canary");
      enabledServiceSlice_ = on("internal-service-slice-enable");
      enableDynamicWeight_ = on("internal-enable-dynamic-weight");
    }
    clusterRevision_ = NewRevision();
  }

  void AddInstance(const Instance& instance) override {
    if (instance.IsIsolated() || instance.GetWeight() == 0) return;
    // The host is left blank so that all instances of one campus fall together into a single
    // location.
    svcLocations_.insert(Location{instance.GetRegion(), instance.GetZone(), instance.GetCampus(), ""});
  }
  const LocationSet& GetAllLocations() const override { return svcLocations_; }

  // Only looks: null means that no value has been built or stored for the key yet.
  // LoadOrBuildClusterValue is the call that builds one.
  std::shared_ptr<ClusterValue> GetClusterInstances(const ClusterKey& key) const override {
    return cacheValues_.Load(key).value_or(nullptr);
  }
  std::shared_ptr<ClusterValue> GetContainMetaKeyClusterInstances(const ClusterKey& key) const override {
    return containMetaKeyCacheValues_.Load(key).value_or(nullptr);
  }
  std::shared_ptr<ClusterValue> GetContainNotMatchMetaKeyClusterInstances(const ClusterKey& key) const override {
    return notMatchMetaKeyCacheValues_.Load(key).value_or(nullptr);
  }
  std::shared_ptr<ClusterValue> GetNotContainMetaKeyClusterInstances(const ClusterKey& key) const override {
    return notContainMetaKeyCacheValues_.Load(key).value_or(nullptr);
  }

  // No result means the values were never stored, whereas an empty map means they were worked out
  // and there are none. The caller gets its own copy.
  std::optional<MetaValues> GetClusterInstancesMetaValues(const Cluster& cluster, const std::string& metaKey) const override {
    auto hit = svcLevelMetadata_.Load(MetaKeyOf(cluster, metaKey));
    if (!hit) return std::nullopt;
    return **hit;
  }
  void SetClusterInstancesMetaValues(const Cluster& cluster, const std::string& metaKey, MetaValues values) override {
    (void)svcLevelMetadata_.LoadOrStore(MetaKeyOf(cluster, metaKey), std::make_shared<const MetaValues>(std::move(values)));
  }

  std::any GetExtendedCacheValue(int pluginIndex) const override {
    return extendedCacheValues_.Load(pluginIndex).value_or(std::any{});
  }
  void SetExtendedCacheValue(int pluginIndex, std::any value) override { extendedCacheValues_.Store(pluginIndex, std::move(value)); }

  // There is one slot, so only the location stored last can hit; any other gets a null cluster and
  // level 0. The slot is loaded once, so the check and the answer use the same record even if it
  // is replaced meanwhile.
  NearbyClusterResult GetNearbyCluster(const Location& location) const override {
    auto slot = nearbyCluster_.load();
    if (!slot || !(slot->location == location)) return {};
    return {slot->cluster, slot->matchLevel};
  }

  // The caller's cluster is only borrowed here, so the slot keeps a copy of its own.
  void SetNearbyCluster(const Location& location, const Cluster& cluster, int64_t matchLevel) override {
    ClusterPtr copy = NewCluster(shared_from_this(), &cluster);
    // Taking over the resolved value spares the copy a lookup and makes it share the very sets the
    // caller's cluster uses.
    copy->AdoptClusterValue(cluster.GetClusterValue());
    copy->HasLimitedInstances = cluster.HasLimitedInstances;
    copy->MissLocationInstances = cluster.MissLocationInstances;
    copy->LocationMatchInfo = cluster.LocationMatchInfo;
    // From here on PoolPut only drops a reference to this record and does not clear it for another
    // lookup.
    copy->SetReuse(false);
    copy->HoldCacheWeakly();
    nearbyCluster_.store(std::make_shared<const ClientLocationCluster>(ClientLocationCluster{location, copy, matchLevel}));
  }

  std::shared_ptr<const ClusterSubsets> GetNearbyClusterSubsets(const Cluster& input, const Location& client,
                                                                const ServiceKey& dst, const ServiceKey& src,
                                                                const std::string& revision) const override {
    // The client's location and the revision are not part of the key but are checked on the entry,
    // so each key holds candidates for one location at a time. A mismatch counts as a miss, and
    // the stale entry stays until the next store replaces it.
    auto entry = nearbyValues_.Load(SubsetsKeyOf(input, dst, src));
    if (!entry) return nullptr;
    const auto& e = **entry;
    // The host does not matter here: candidates depend on region, zone and campus only.
    if (e.Revision != revision || e.Region != client.Region || e.Zone != client.Zone || e.Campus != client.Campus) {
      return nullptr;
    }
    return e.Subsets;
  }

  // The subsets are const but the clusters they point to are not: storing them changes the
  // caller's own candidates, which become non-reusable and hold this cache weakly.
  void SetNearbyClusterSubsets(const Cluster& input, const Location& client, const ServiceKey& dst, const ServiceKey& src,
                               const std::string& revision, std::shared_ptr<const ClusterSubsets> subsets) override {
    if (!subsets) return;
    auto keep = [](const ClusterPtr& c) {
      if (!c) return;
      c->SetReuse(false);
      // Resolved now, so that the cached candidate never needs the cache it is kept in.
      (void)c->GetClusterValue();
      c->HoldCacheWeakly();
    };
    if (subsets->SingleSubset) keep(subsets->SingleSubset->Cluster);
    for (const auto& s : subsets->Subsets) keep(s.Cluster);
    // Stored only after every candidate is prepared, because other threads can pick up the entry
    // at once and the weak cache reference inside a cluster is not atomic.
    nearbyValues_.Store(SubsetsKeyOf(input, dst, src),
                        std::make_shared<const NearbyClusterSubsets>(
                            NearbyClusterSubsets{revision, client.Region, client.Zone, client.Campus, std::move(subsets)}));
  }

  const std::string& GetRevision() const override { return clusterRevision_; }
  std::shared_ptr<const ServiceInstances> GetServiceInstances() const override { return svcInstances_.lock(); }
  const ServiceKey& GetServiceKey() const override { return svcKey_; }
  bool IsCanaryEnabled() const override { return enabledCanary_; }
  bool IsDynamicWeightEnabled() const override { return enableDynamicWeight_; }
  bool IsNearbyEnabled() const override { return enabledNearby_; }
  bool IsServiceSliceEnabled() const override { return enabledServiceSlice_; }
  const InstanceListPtr& GetAllInstanceList() const override { return allInstances_; }

  std::shared_ptr<ClusterValue> LoadOrBuildClusterValue(const Cluster& cluster) override {
    // One build per key: concurrent first lookups of a key wait for the one that builds it.
    return cacheValues_.LoadOrCompute(cluster.GetClusterKey(), [&] { return Build(cluster); }).first;
  }

  // The cluster supplies only the key: its constraints are not applied to the instances given.
  // They are matched by id, and nulls and ids unknown to this version are skipped.
  std::shared_ptr<ClusterValue> StoreClusterValue(const Cluster& cluster, const InstanceList& instances) override {
    const auto& ids = IdPositions();
    const bool dynamic = UseDynamicWeights();
    auto value = std::make_shared<ClusterValue>(svcKey_, allInstances_);
    for (const auto& inst : instances) {
      if (!inst) continue;
      auto it = ids.find(inst->GetId());
      if (it == ids.end()) continue;
      // Weight, health and breaker state are read from this version's own instance, not from the
      // object passed in.
      value->AddInstance(it->second, *(*allInstances_)[static_cast<size_t>(it->second)], dynamic);
    }
    cacheValues_.Store(cluster.GetClusterKey(), value);
    return value;
  }

 private:
  // Dynamic weights count for a value while the list has received some and they have not
  // expired; with the service's own switch on, the weight already is the dynamic weight.
  bool UseDynamicWeights() const {
    if (enableDynamicWeight_) return false;
    // Once the list is gone its dynamic weight state cannot be read, so values built after that
    // use static weights alone.
    auto list = svcInstances_.lock();
    return list && list->GetDynamicWeightVersion() != 0 && !list->CheckDynamicWeightExpired();
  }

  const std::unordered_map<std::string, int64_t>& IdPositions() const {
    // Built on first need. Concurrent first callers wait for the one that fills the map, and after
    // that it is only read, so it needs no lock.
    std::call_once(idsOnce_, [&] {
      idPositions_.reserve(allInstances_->size());
      for (size_t i = 0; i < allInstances_->size(); ++i) {
        // Null entries get no id, so a position found through this map can be dereferenced without
        // a check. If an id occurs twice, emplace keeps the first position.
        if ((*allInstances_)[i]) idPositions_.emplace((*allInstances_)[i]->GetId(), static_cast<int64_t>(i));
      }
    });
    return idPositions_;
  }

  // The candidates are the whole service list, or the cluster's explicit list if it has one;
  // metadata and location constraints are applied in either case.
  std::shared_ptr<ClusterValue> Build(const Cluster& cluster) const {
    // Decided once per build, so weights that expire midway cannot leave a value with dynamic
    // entries for only some of its instances.
    const bool dynamic = UseDynamicWeights();
    auto take = [&](ClusterValue& value, int64_t position, const Instance& inst) {
      if (cluster.IsMatchMetaData(inst) && cluster.IsMatchLocation(inst)) value.AddInstance(position, inst, dynamic);
    };
    if (!cluster.Instances) {
      auto value = std::make_shared<ClusterValue>(svcKey_, allInstances_);
      for (size_t i = 0; i < allInstances_->size(); ++i) {
        // A null entry is skipped but still takes up its position, so the indexes keep matching
        // the list.
        if (const auto& inst = (*allInstances_)[i]) take(*value, static_cast<int64_t>(i), *inst);
      }
      return value;
    }
    const InstanceList& explicitList = *cluster.Instances;
    if (allInstances_->empty()) {
      // Positions are those of the explicit list, so the sets index into that list.
      auto value = std::make_shared<ClusterValue>(svcKey_, cluster.Instances);
      for (size_t i = 0; i < explicitList.size(); ++i) {
        if (const auto& inst = explicitList[i]) take(*value, static_cast<int64_t>(i), *inst);
      }
      return value;
    }
    auto value = std::make_shared<ClusterValue>(svcKey_, allInstances_);
    const auto& ids = IdPositions();
    // An instance in slot 0 of the explicit list may sit at position 7 of the service list. The
    // sets index into the service list, so 7 has to be recorded, and the id map supplies it.
    for (const auto& inst : explicitList) {
      if (!inst) continue;
      auto it = ids.find(inst->GetId());
      if (it == ids.end()) continue;
      take(*value, it->second, *(*allInstances_)[static_cast<size_t>(it->second)]);
    }
    return value;
  }

  ServiceKey svcKey_;
  bool enabledNearby_ = false;
  bool enabledCanary_ = false;
  bool enabledServiceSlice_ = false;
  bool enableDynamicWeight_ = false;
  cx_common::AtomicSharedPtr<const ClientLocationCluster> nearbyCluster_;
  const std::weak_ptr<const ServiceInstances> svcInstances_;
  const InstanceListPtr allInstances_;
  cx_common::ConcurrentMap<ClusterBasedMetaKey, std::shared_ptr<const MetaValues>, ClusterBasedMetaKeyHash> svcLevelMetadata_;
  LocationSet svcLocations_;
  cx_common::ConcurrentMap<ClusterKey, std::shared_ptr<ClusterValue>, ClusterKeyHash> cacheValues_;
  cx_common::ConcurrentMap<NearbySubsetsKey, std::shared_ptr<const NearbyClusterSubsets>, NearbySubsetsKeyHash> nearbyValues_;
  cx_common::ConcurrentMap<ClusterKey, std::shared_ptr<ClusterValue>, ClusterKeyHash, 1> notMatchMetaKeyCacheValues_;
  cx_common::ConcurrentMap<ClusterKey, std::shared_ptr<ClusterValue>, ClusterKeyHash, 1> notContainMetaKeyCacheValues_;
  cx_common::ConcurrentMap<ClusterKey, std::shared_ptr<ClusterValue>, ClusterKeyHash, 1> containMetaKeyCacheValues_;
  cx_common::ConcurrentMap<int, std::any, std::hash<int>, 4> extendedCacheValues_;
  std::string clusterRevision_;
  // Mutable because the position map is filled lazily from const methods such as Build.
  mutable std::once_flag idsOnce_;
  mutable std::unordered_map<std::string, int64_t> idPositions_;
};

}  // namespace

std::shared_ptr<ServiceClusters> NewServiceClusters(const std::shared_ptr<const ServiceInstances>& instances) {
  // The cache has to be owned by a shared_ptr: SetNearbyCluster calls shared_from_this, which
  // throws std::bad_weak_ptr on an object that has no such owner.
  return std::make_shared<ClusterCache>(instances);
}

}  // namespace vestrel::model
