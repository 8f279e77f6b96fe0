/*
 * Narrows a service's instances by metadata and location, and resolves the result to a cached
 * value. Add methods change MetaData or Tree but not Key; the matching Reload method then rewrites
 * its part of Key and clears the held value. GetClusterValue loads or builds the value through
 * ServiceClusters, and the instance getters pick one of its sets by the cluster's flags. Records
 * come from a per-thread pool through PoolGetCluster and go back through PoolPut, with Reset run
 * at both ends.
 */
#include "vestrel/pkg/model/cluster.h"

#include <algorithm>

#include <fmt/format.h>

#include "vestrel/pkg/model/cluster_cache.h"

namespace vestrel::model {

namespace {

// The representation rule: a kind with count 1 and a named single entry is that entry; any
// other non-zero count reads the map.
bool IsSingle(int64_t count, const std::string& singleKey) { return count == 1 && !singleKey.empty(); }

bool KeySetHolds(const MetaKeySet& set, int64_t count, const MetaComposedKey& single, const std::string& key) {
  // The count decides first: with 0, neither the single entry nor the set is looked at, so
  // leftovers in them have no effect.
  if (count == 0) return false;
  if (IsSingle(count, single.metaKey)) return single.metaKey == key;
  return set.contains(key);
}

bool ValueMapHolds(const MetaValueMap& map, const std::string& key, const std::string& value) {
  auto it = map.find(key);
  return it != map.end() && it->second.contains(value);
}

// Sorting makes the text independent of the order in which entries were added or are iterated. It
// works on pointers to avoid copying, so the strings must outlive the call.
std::string JoinSorted(std::vector<const std::string*> texts) {
  std::sort(texts.begin(), texts.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // One comma between neighbours: three texts need two. The check for empty keeps size() - 1 from
  // wrapping around.
  size_t size = texts.empty() ? 0 : texts.size() - 1;
  for (const auto* t : texts) size += t->size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += *texts[i];
  }
  return out;
}

// Produces the text of one key kind for ClusterKey, reading the single entry or the set by the
// same rule as the matching code.
std::string KeyText(const MetaKeySet& set, int64_t count, const MetaComposedKey& single) {
  if (count == 0) return {};
  if (IsSingle(count, single.metaKey)) return single.composedKey;
  std::vector<const std::string*> texts;
  texts.reserve(set.size());
  for (const auto& [k, present] : set) texts.push_back(&k);
  return JoinSorted(std::move(texts));
}

std::string ValueText(const MetaValueMap& map, int64_t count, const MetaComposedValue& single) {
  if (count == 0) return {};
  if (IsSingle(count, single.metaKey)) return single.composedValue;
  std::vector<const std::string*> texts;
  // Values of all keys go into one flat list and are sorted by composed text, so env with a and b
  // plus zone with c gives "env:a,env:b,zone:c".
  for (const auto& [k, values] : map) {
    for (const auto& [v, composed] : values) texts.push_back(&composed);
  }
  return JoinSorted(std::move(texts));
}

// Adds a key to a key kind (the second half of both key adds).
AddResult AddKey(MetaKeySet& set, int64_t& count, MetaComposedKey& single, const std::string& key) {
  // The first flag of the result says the constraint is accepted, the second that it changed
  // something. A key already held gives true and false.
  if (count == 0) {
    single = MetaComposedKey{key, key};
    count = 1;
    return {true, true};
  }
  if (IsSingle(count, single.metaKey)) {
    if (single.metaKey == key) return {true, false};
    // Moving from single to set form: the set may hold entries from earlier use, so it is cleared,
    // and the single key has to be carried over, because from count 2 on only the set is read.
    set.clear();
    set.emplace(single.metaKey, true);
    set.emplace(key, true);
    count = 2;
    return {true, true};
  }
  if (set.contains(key)) return {true, false};
  set.emplace(key, true);
  ++count;
  return {true, true};
}

// One pool per thread: a lookup takes and returns its records on its own thread, so the pool
// needs no lock; a record returned on another thread joins that thread's pool.
std::vector<ClusterPtr>& Pool() {
  thread_local std::vector<ClusterPtr> pool;
  return pool;
}
// Limit for each thread's pool; PoolPut lets records beyond it be destroyed.
constexpr size_t kPoolCapacity = 64;

}  // namespace

// Joins key and value with a colon, "env" and "prod" giving "env:prod". The reserve covers both
// texts and the colon, so the appends need no further allocation.
std::string BuildComposedValue(const std::string& key, const std::string& value) {
  std::string out;
  out.reserve(key.size() + 1 + value.size());
  out += key;
  out += ':';
  out += value;
  return out;
}

std::string ClusterKey::String() const {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format(
      "{{ComposeMetaKeysNeed: {}, ComposeMetaKeyNoNeed: {}, ComposeMetaNeedToMatch: {}, ComposeMetaNeedToDisMatch: {}, "
      "Location: {}, PluginKey: {}}}",
      ComposeMetaKeysNeed, ComposeMetaKeyNoNeed, ComposeMetaNeedToMatch, ComposeMetaNeedToDisMatch, ComposeLocationValue,
      PluginKey);
}

size_t ClusterKeyHash::operator()(const ClusterKey& k) const {
  std::hash<std::string> h;
  // Each step mixes the running seed into itself, so the field order matters: the same text in two
  // different fields normally leads to different hashes.
  size_t seed = 0;
  for (const std::string* s : {&k.ComposeMetaKeysNeed, &k.ComposeMetaKeyNoNeed, &k.ComposeMetaNeedToMatch,
                               &k.ComposeMetaNeedToDisMatch, &k.ComposeLocationValue, &k.PluginKey}) {
    seed ^= h(*s) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::string LocationString(const Location& l) {
  return fmt::format("{{region: {}, zone: {}, campus: {}}}", l.Region, l.Zone, l.Campus);
}

// ---- matching ---------------------------------------------------------------------------------

bool ClusterMetaData::IsMatchMetaData(const Instance& instance) const {
  // Constraints of all four kinds must hold together, while the values listed for one key are
  // alternatives. Each kind is read from its single entry or its map, depending on the count.
  const StringMap& meta = instance.GetMetadata();
  // Required values.
  if (MetaNeedToMatchCount != 0) {
    // An instance without metadata can't satisfy a required value; for the excluding kinds below,
    // empty metadata passes.
    if (meta.empty()) return false;
    if (IsSingle(MetaNeedToMatchCount, ComposeMetaNeedToMatch.metaKey)) {
      auto it = meta.find(ComposeMetaNeedToMatch.metaKey);
      if (it == meta.end() || it->second != ComposeMetaNeedToMatch.metaValue) return false;
    } else {
      for (const auto& [key, values] : MetaNeedToMatch) {
        auto it = meta.find(key);
        // Every required key must be present with one of its values: with env in {a, b} and zone
        // in {c}, an instance having only env=a fails.
        if (it == meta.end() || !values.contains(it->second)) return false;
      }
    }
  }
  // Excluded values.
  if (MetaNeedToDisMatchCount != 0 && !meta.empty()) {
    if (IsSingle(MetaNeedToDisMatchCount, ComposeMetaNeedToDisMatch.metaKey)) {
      auto it = meta.find(ComposeMetaNeedToDisMatch.metaKey);
      // A missing key is no violation here; only an instance that carries the excluded value is
      // turned away.
      if (it != meta.end() && it->second == ComposeMetaNeedToDisMatch.metaValue) return false;
    } else {
      for (const auto& [key, values] : MetaNeedToDisMatch) {
        auto it = meta.find(key);
        if (it != meta.end() && values.contains(it->second)) return false;
      }
    }
  }
  // Keys not allowed.
  if (MetaKeyNoNeedCount != 0 && !meta.empty()) {
    if (IsSingle(MetaKeyNoNeedCount, ComposeMetaKeyNoNeed.metaKey)) {
      if (meta.contains(ComposeMetaKeyNoNeed.metaKey)) return false;
    } else {
      for (const auto& [key, present] : MetaKeyNoNeed) {
        if (meta.contains(key)) return false;
      }
    }
  }
  // Keys needed.
  if (MetaKeyNeedCount != 0) {
    // Needed keys are checked for presence only, whatever their value.
    if (meta.empty()) return false;
    if (IsSingle(MetaKeyNeedCount, ComposeMetaKeyNeed.metaKey)) {
      if (!meta.contains(ComposeMetaKeyNeed.metaKey)) return false;
    } else {
      for (const auto& [key, present] : MetaKeyNeed) {
        if (!meta.contains(key)) return false;
      }
    }
  }
  return true;
}

bool Cluster::IsMatchLocation(const Instance& instance) const {
  // An empty tree means no location constraint, so every instance matches.
  if (Tree.Children.empty()) return true;
  return Tree.MatchPathShortCut({instance.GetRegion(), instance.GetZone(), instance.GetCampus()});
}

// ---- adding constraints -----------------------------------------------------------------------

bool Cluster::AllowMetadata(const std::string& key, const std::string& value) const {
  const ClusterMetaData& M = MetaData;
  if (KeySetHolds(M.MetaKeyNoNeed, M.MetaKeyNoNeedCount, M.ComposeMetaKeyNoNeed, key)) return false;
  // The two value kinds are read through their maps only.
  if (ValueMapHolds(M.MetaNeedToDisMatch, key, value)) return false;
  auto it = M.MetaNeedToMatch.find(key);
  if (it == M.MetaNeedToMatch.end()) return true;
  return it->second.contains(value);
}

AddResult Cluster::AddMetadataNeedToMatchWithCheck(const std::string& key, const std::string& value) {
  // This check against other kinds happens only on this path; the rule adds below compare with the
  // required values alone.
  if (!AllowMetadata(key, value)) return {false, false};
  return RuleAddMetadataNeedToMatchOnce(key, value, BuildComposedValue(key, value));
}

AddResult Cluster::RuleAddMetadataNeedToMatchOnce(const std::string& key, const std::string& value,
                                                  const std::string& composedValue) {
  // Repeated requirements for a key intersect. A value outside the accepted ones leaves nothing
  // and is refused with two false flags; one inside them narrows the key to that value.
  ClusterMetaData& M = MetaData;
  if (M.MetaNeedToMatchCount == 0) {
    M.ComposeMetaNeedToMatch = MetaComposedValue{key, value, composedValue};
    M.MetaNeedToMatchCount = 1;
    return {true, true};
  }
  if (IsSingle(M.MetaNeedToMatchCount, M.ComposeMetaNeedToMatch.metaKey)) {
    // With a single entry, the same key can only be repeated or contradicted, so the map isn't
    // needed.
    if (M.ComposeMetaNeedToMatch.metaKey == key) {
      return M.ComposeMetaNeedToMatch.metaValue == value ? AddResult{true, false} : AddResult{false, false};
    }
    // A second key forces the map form. Old map content is dropped and the single entry copied in;
    // the count stays 1 until the new key is added below.
    M.MetaNeedToMatch.clear();
    M.MetaNeedToMatch[M.ComposeMetaNeedToMatch.metaKey][M.ComposeMetaNeedToMatch.metaValue] = M.ComposeMetaNeedToMatch.composedValue;
  }
  auto it = M.MetaNeedToMatch.find(key);
  if (it == M.MetaNeedToMatch.end()) {
    M.MetaNeedToMatch[key][value] = composedValue;
    ++M.MetaNeedToMatchCount;
    return {true, true};
  }
  auto& values = it->second;
  if (!values.contains(value)) return {false, false};
  if (values.size() == 1) return {true, false};
  // The count covers values, not keys. With k in {a, b} and z in {c} it is 3; requiring k=a gives
  // 3 - 2 + 1 = 2.
  const auto old = static_cast<int64_t>(values.size());
  const bool wasAll = old == M.MetaNeedToMatchCount;
  values.clear();
  values.emplace(value, composedValue);
  M.MetaNeedToMatchCount = M.MetaNeedToMatchCount - old + 1;
  // If this key held all counted values, the count is now 1 and readers switch to the single
  // entry, which therefore has to be filled in.
  if (wasAll) M.ComposeMetaNeedToMatch = MetaComposedValue{key, value, composedValue};
  return {true, true};
}

AddResult Cluster::RuleAddMetadataNeedToMatch(const std::string& key, const std::vector<std::string>& values,
                                              const std::vector<std::string>& composedValues) {
  // Adds a list of alternatives for one key. A key not yet constrained takes the whole list; one
  // already constrained keeps the intersection.
  ClusterMetaData& M = MetaData;
  // An empty list would require one of no values; it adds nothing.
  if (values.empty()) return {true, false};
  // The caller's composed texts may be fewer than the values; texts are built for the rest.
  auto composedAt = [&](size_t i) {
    return i < composedValues.size() ? composedValues[i] : BuildComposedValue(key, values[i]);
  };
  if (values.size() == 1) return RuleAddMetadataNeedToMatchOnce(key, values[0], composedAt(0));
  // Collecting into a map removes duplicates, so the counts below are of distinct values: the list
  // a, a has two entries but counts as 1.
  std::map<std::string, std::string> incoming;
  for (size_t i = 0; i < values.size(); ++i) incoming.emplace(values[i], composedAt(i));

  if (M.MetaNeedToMatchCount == 0) {
    M.MetaNeedToMatch.clear();
    M.MetaNeedToMatchCount = static_cast<int64_t>(incoming.size());
    // Duplicates can reduce the list to one value. Count 1 is read from the single entry, so that
    // must be set as well as the map.
    if (incoming.size() == 1) {
      const auto& [v, c] = *incoming.begin();
      M.ComposeMetaNeedToMatch = MetaComposedValue{key, v, c};
    }
    M.MetaNeedToMatch.emplace(key, std::move(incoming));
    return {true, true};
  }
  if (IsSingle(M.MetaNeedToMatchCount, M.ComposeMetaNeedToMatch.metaKey)) {
    if (M.ComposeMetaNeedToMatch.metaKey == key) {
      // The held value is the only candidate for the intersection: either the list contains it and
      // nothing changes, or nothing would remain.
      return incoming.contains(M.ComposeMetaNeedToMatch.metaValue) ? AddResult{true, false} : AddResult{false, false};
    }
    // Same switch to map form as in the single-value add: the held entry must be in the map before
    // another key raises the count.
    M.MetaNeedToMatch.clear();
    M.MetaNeedToMatch[M.ComposeMetaNeedToMatch.metaKey][M.ComposeMetaNeedToMatch.metaValue] = M.ComposeMetaNeedToMatch.composedValue;
  }
  auto it = M.MetaNeedToMatch.find(key);
  if (it == M.MetaNeedToMatch.end()) {
    M.MetaNeedToMatchCount += static_cast<int64_t>(incoming.size());
    M.MetaNeedToMatch.emplace(key, std::move(incoming));
    return {true, true};
  }
  auto& old = it->second;
  // Holds the values accepted by both sides. Old {a, b, c} and incoming {b, c, d} give {b, c}: the
  // count drops by 1 and the result reports a change.
  std::map<std::string, std::string> cut;
  for (auto& [v, c] : incoming) {
    if (old.contains(v)) cut.emplace(v, c);
  }
  // Returning before anything is assigned leaves the existing constraint intact when the two lists
  // have nothing in common.
  if (cut.empty()) return {false, false};
  const bool changed = cut.size() < old.size();
  M.MetaNeedToMatchCount += static_cast<int64_t>(cut.size()) - static_cast<int64_t>(old.size());
  old = std::move(cut);
  // One value is left over all keys, and it must be in this key's list because the intersection
  // isn't empty. Readers now use the single entry, so it is refreshed.
  if (M.MetaNeedToMatchCount == 1) {
    const auto& [v, c] = *old.begin();
    M.ComposeMetaNeedToMatch = MetaComposedValue{key, v, c};
  }
  return {true, changed};
}

AddResult Cluster::AddMetadataNeedToDisMatchWithCheck(const std::string& key, const std::string& value) {
  // Compares with the required values first. Excluding the only accepted value of a key is
  // refused; excluding one of several removes it there, so env in {a, b} with b excluded leaves a
  // required and env:b excluded.
  ClusterMetaData& M = MetaData;
  if (M.MetaNeedToMatchCount != 0) {
    if (IsSingle(M.MetaNeedToMatchCount, M.ComposeMetaNeedToMatch.metaKey)) {
      if (M.ComposeMetaNeedToMatch.metaKey == key && M.ComposeMetaNeedToMatch.metaValue == value) return {false, false};
    } else if (auto it = M.MetaNeedToMatch.find(key); it != M.MetaNeedToMatch.end() && it->second.contains(value)) {
      if (it->second.size() == 1) return {false, false};
      // The count and key text stay: the count only tells single from map, and it stays on the
      // map side, where the stale single entry is never read.
      it->second.erase(value);
    }
  }
  const std::string composed = BuildComposedValue(key, value);
  if (M.MetaNeedToDisMatchCount == 0) {
    M.ComposeMetaNeedToDisMatch = MetaComposedValue{key, value, composed};
    M.MetaNeedToDisMatchCount = 1;
    return {true, true};
  }
  if (IsSingle(M.MetaNeedToDisMatchCount, M.ComposeMetaNeedToDisMatch.metaKey)) {
    if (M.ComposeMetaNeedToDisMatch.metaKey == key && M.ComposeMetaNeedToDisMatch.metaValue == value) return {true, false};
    // A second exclusion moves this kind to map form. Unlike required values, exclusions add up:
    // another value for the same key is simply stored next to the first.
    M.MetaNeedToDisMatch.clear();
    M.MetaNeedToDisMatch[M.ComposeMetaNeedToDisMatch.metaKey][M.ComposeMetaNeedToDisMatch.metaValue] =
        M.ComposeMetaNeedToDisMatch.composedValue;
  }
  // Checked before inserting so that a repeated exclusion doesn't raise the count.
  if (ValueMapHolds(M.MetaNeedToDisMatch, key, value)) return {true, false};
  M.MetaNeedToDisMatch[key][value] = composed;
  ++M.MetaNeedToDisMatchCount;
  return {true, true};
}

AddResult Cluster::AddMetaKeyNoNeedWithCheck(const std::string& key) {
  ClusterMetaData& M = MetaData;
  // A key can't be both needed and forbidden. A required value implies its key, so the next check
  // refuses any key that has one.
  if (KeySetHolds(M.MetaKeyNeed, M.MetaKeyNeedCount, M.ComposeMetaKeyNeed, key)) return {false, false};
  if (M.MetaNeedToMatchCount != 0) {
    const bool constrained = IsSingle(M.MetaNeedToMatchCount, M.ComposeMetaNeedToMatch.metaKey)
                                 ? M.ComposeMetaNeedToMatch.metaKey == key
                                 : M.MetaNeedToMatch.contains(key);
    if (constrained) return {false, false};
  }
  return AddKey(M.MetaKeyNoNeed, M.MetaKeyNoNeedCount, M.ComposeMetaKeyNoNeed, key);
}

AddResult Cluster::AddMetaKeyNeedWithCheck(const std::string& key) {
  ClusterMetaData& M = MetaData;
  // Mirror of the check in AddMetaKeyNoNeedWithCheck, so the conflict is caught whichever of the
  // two is added first.
  if (KeySetHolds(M.MetaKeyNoNeed, M.MetaKeyNoNeedCount, M.ComposeMetaKeyNoNeed, key)) return {false, false};
  return AddKey(M.MetaKeyNeed, M.MetaKeyNeedCount, M.ComposeMetaKeyNeed, key);
}

bool Cluster::RuleAddLocation(const std::string& region, const std::string& zone, const std::string& campus) {
  // Empty parts are left out of the path: region r1 with empty zone and campus becomes the
  // one-step path r1.
  std::vector<std::string> path;
  for (const std::string* part : {&region, &zone, &campus}) {
    if (!part->empty()) path.push_back(*part);
  }
  return Tree.AddPathShortCut(path);
}

// Must follow changes to the required values, since the adds leave Key untouched. The held value
// belongs to the former key, which is why it is cleared along with the rewrite.
void Cluster::ReloadComposeMetaValueNeedToMatch() {
  Key.ComposeMetaNeedToMatch = ValueText(MetaData.MetaNeedToMatch, MetaData.MetaNeedToMatchCount, MetaData.ComposeMetaNeedToMatch);
  ClearClusterValue();
}

void Cluster::ReloadComposeMetaValueNeedToDisMatch() {
  Key.ComposeMetaNeedToDisMatch =
      ValueText(MetaData.MetaNeedToDisMatch, MetaData.MetaNeedToDisMatchCount, MetaData.ComposeMetaNeedToDisMatch);
  ClearClusterValue();
}

// The sorted key text makes clusters with the same forbidden keys agree on this part of Key,
// whatever order the keys were added in.
void Cluster::ReloadMetaKeyNoNeed() {
  Key.ComposeMetaKeyNoNeed = KeyText(MetaData.MetaKeyNoNeed, MetaData.MetaKeyNoNeedCount, MetaData.ComposeMetaKeyNoNeed);
  ClearClusterValue();
}

void Cluster::ReloadMetaKeyNeed() {
  Key.ComposeMetaKeysNeed = KeyText(MetaData.MetaKeyNeed, MetaData.MetaKeyNeedCount, MetaData.ComposeMetaKeyNeed);
  ClearClusterValue();
}

// Takes the location part from the tree's own text, so it has to run after RuleAddLocation has
// changed the tree.
void Cluster::ReloadComposedLocationValue() {
  Key.ComposeLocationValue = Tree.String();
  ClearClusterValue();
}

// ---- values -----------------------------------------------------------------------------------

std::shared_ptr<ServiceClusters> Cluster::GetClusters() const {
  // The strong reference wins while it is set; otherwise the weak one is tried, which gives null
  // once the cache has been destroyed.
  if (auto strong = clusters_.load()) return strong;
  return weakClusters_.lock();
}

// Afterwards this cluster no longer keeps the cache alive. weakClusters_ was set in Reset, so
// GetClusters goes on working for as long as someone else owns the cache.
void Cluster::HoldCacheWeakly() { clusters_.store(nullptr); }

// Returns the held value if there is one, else asks the cache for it and keeps it. Null means no
// value is held and the cache is gone or was never set.
std::shared_ptr<ClusterValue> Cluster::GetClusterValue() const {
  if (auto v = value_.load()) return v;
  auto clusters = GetClusters();
  if (!clusters) return nullptr;
  auto v = clusters->LoadOrBuildClusterValue(*this);
  // Every resolver gets the one value stored for the key, so whichever store lands last is the same.
  value_.store(v);
  return v;
}

// Has the cache store a value made from the given instances and holds what it returns; without a
// cache the call does nothing.
void Cluster::SetClusterValue(const std::vector<InstancePtr>& instances) {
  auto clusters = GetClusters();
  if (!clusters) return;
  value_.store(clusters->StoreClusterValue(*this, instances));
}

namespace {
Cluster::InstancesAndWeight FromSet(const InstanceSet& set) { return {set.GetRealInstances(), set.TotalWeight()}; }
}  // namespace

Cluster::InstancesAndWeight Cluster::GetInstances() const {
  auto v = GetClusterValue();
  // Callers get an empty list with weight 0 rather than a null pointer, so they can iterate
  // without a check.
  if (!v) return {std::make_shared<const InstanceList>(), 0};
  // Recovery takes precedence: it selects the set that isn't limited to healthy instances straight
  // away.
  if (RecoverWithUnhealthy) return FromSet(HasLimitedInstances ? v->selectableInstances : v->availableInstances);
  if (HasLimitedInstances) {
    // Falls back to the wider selectable set when the one without unhealthy instances has no
    // weight, since nothing could be picked from it by weight.
    return FromSet(v->selectableInstancesWithoutUnhealthy.StaticTotalWeight() > 0 ? v->selectableInstancesWithoutUnhealthy
                                                                                   : v->selectableInstances);
  }
  return FromSet(v->availableInstances);
}

Cluster::InstancesAndWeight Cluster::GetInstancesWhenSkipRouteFilter() const {
  auto v = GetClusterValue();
  if (!v) return {std::make_shared<const InstanceList>(), 0};
  // Unlike GetInstances, this ignores RecoverWithUnhealthy and the set without unhealthy
  // instances; only HasLimitedInstances decides.
  return FromSet(HasLimitedInstances ? v->selectableInstances : v->availableInstances);
}

Cluster::InstancesAndWeight Cluster::GetAllInstances() const {
  auto v = GetClusterValue();
  if (!v) return {std::make_shared<const InstanceList>(), 0};
  return FromSet(v->allInstances);
}

// Collects the distinct values of one metadata key, each mapped to its composed text. The cache is
// asked first, and a computed result is stored there for the next call.
std::map<std::string, std::string> Cluster::GetInstanceMetaValues(const std::string& metaKey) const {
  auto clusters = GetClusters();
  if (clusters) {
    if (auto hit = clusters->GetClusterInstancesMetaValues(*this, metaKey)) return *hit;
  }
  std::map<std::string, std::string> values;
  if (auto v = GetClusterValue()) {
    // Held while the loop runs (another caller may replace the set's cached list meanwhile).
    const InstanceListPtr all = v->allInstances.GetRealInstances();
    for (const auto& instance : *all) {
      // Instances with weight 0 or in isolation don't contribute, so a value carried only by such
      // instances is absent from the result.
      if (instance->GetWeight() == 0 || instance->IsIsolated()) continue;
      const auto& meta = instance->GetMetadata();
      auto it = meta.find(metaKey);
      if (it == meta.end()) continue;
      // emplace keeps the first entry, and later instances with the same value would give the same
      // text anyway.
      values.emplace(it->second, BuildComposedValue(metaKey, it->second));
    }
  }
  if (clusters) clusters->SetClusterInstancesMetaValues(*this, metaKey, values);
  return values;
}

std::string Cluster::String() const {
  // Reads the held value directly instead of through GetClusterValue, so printing a cluster never
  // triggers a lookup or build.
  const auto v = value_.load();
  const ClusterMetaData& m = MetaData;
  if (v) {
    return fmt::format(
        "{{metadataNeedToMatch: {}, metadataNeedToDisMatch: {}, metaKeyNeed: {}, metaKeyNoNeed: {} location: {}, "
        "hasLimitedInstances: {},recoverWithUnhealthy: {}, value: {}}}",
        m.ComposeMetaNeedToMatch.composedValue, m.ComposeMetaNeedToDisMatch.composedValue, m.ComposeMetaKeyNeed.composedKey,
        m.ComposeMetaKeyNoNeed.composedKey, Key.ComposeLocationValue, HasLimitedInstances, RecoverWithUnhealthy, v->String());
  }
  return fmt::format(
      "{{metadataNeedToMatch: {}, metadataNeedToDisMatch: {}, metaKeyNeed: {}, metaKeyNoNeed: {} location: {}, "
      "hasLimitedInstances: {}, recoverWithUnhealthy: {}, value: nil}}",
      m.ComposeMetaNeedToMatch.composedValue, m.ComposeMetaNeedToDisMatch.composedValue, m.ComposeMetaKeyNeed.composedKey,
      m.ComposeMetaKeyNoNeed.composedKey, Key.ComposeLocationValue, HasLimitedInstances, RecoverWithUnhealthy);
}

// ---- pool and copies --------------------------------------------------------------------------

void Cluster::Reset(std::shared_ptr<ServiceClusters> clusters) {
  // Returns every part to its initial state before the record is bound to a cache. Assignments
  // such as Key and weakClusters_ are not atomic, so no other thread may be using the record.
  Key = ClusterKey{};
  MetaData.ClearMetaData();
  Tree.Children.clear();
  Tree.End = false;
  HasLimitedInstances = false;
  RecoverWithUnhealthy = false;
  MissLocationInstances = false;
  LocationMatchInfo.clear();
  Instances.reset();
  IncludeHalfOpen.store(false, std::memory_order_relaxed);
  // Drops the reference to the previous value, so that a pooled record doesn't keep it alive.
  value_.store(nullptr);
  // Has to come before the next line, which moves the pointer away and would leave the weak
  // reference empty.
  weakClusters_ = clusters;
  clusters_.store(std::move(clusters));
  reuse_.store(true, std::memory_order_release);
}

ClusterPtr PoolGetCluster(std::shared_ptr<ServiceClusters> clusters) {
  ClusterPtr c;
  if (auto& pool = Pool(); !pool.empty()) {
    // Taken from the back, so the most recently returned record is reused first and no elements
    // need to shift.
    c = std::move(pool.back());
    pool.pop_back();
  }
  if (!c) c = std::make_shared<Cluster>();
  // Pooled records were already reset on return; this call binds the record to the caller's cache
  // and also prepares a new one.
  c->Reset(std::move(clusters));
  return c;
}

void PoolPut(ClusterPtr& cluster) {
  // The caller's pointer is moved, not copied, and is null afterwards even if the record isn't
  // pooled. A copy would raise the use count to 2 and make the check below fail.
  ClusterPtr c = std::move(cluster);
  cluster = nullptr;
  // Only a record nobody else holds can be handed out again.
  if (!c || !c->IsReusable() || c.use_count() != 1) return;
  // Resetting without a cache releases the references to cache, value and instances before the
  // record waits in the pool.
  c->Reset(nullptr);
  if (auto& pool = Pool(); pool.size() < kPoolCapacity) pool.push_back(std::move(c));
}

void PoolPut(ClusterConstPtr& cluster) {
  // Pooled records are handed out for narrowing again, so the pool holds them as writable.
  ClusterPtr writable = std::const_pointer_cast<Cluster>(std::move(cluster));
  cluster = nullptr;
  PoolPut(writable);
}

// Starts a new cluster, optionally from the constraints of source, which can then be narrowed
// without affecting source. The held value, MissLocationInstances and LocationMatchInfo are not
// carried over and stay as Reset left them.
ClusterPtr NewCluster(std::shared_ptr<ServiceClusters> clusters, const Cluster* source) {
  ClusterPtr c = PoolGetCluster(std::move(clusters));
  if (source == nullptr) return c;
  c->Key = source->Key;
  // Key and MetaData are copied together, so the key text goes on describing the constraints.
  c->MetaData = source->MetaData.Clone();
  c->HasLimitedInstances = source->HasLimitedInstances;
  c->RecoverWithUnhealthy = source->RecoverWithUnhealthy;
  // May make source look up or build its value, through its own cache rather than the one passed
  // in.
  if (auto v = source->GetClusterValue()) c->Instances = v->allInstances.GetRealInstances();
  if (!source->Tree.Children.empty()) {
    auto copy = source->Tree.Copy();
    // End is copied along with Children because the tree's root is assigned field by field; the
    // children move out of the temporary copy.
    c->Tree.End = copy->End;
    c->Tree.Children = std::move(copy->Children);
  }
  return c;
}

}  // namespace vestrel::model
