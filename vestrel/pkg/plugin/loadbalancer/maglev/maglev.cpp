/*
 * Builds a lookup table for a set of weighted instances and answers choices from it. A choice
 * finds the available instance set, gets that set's cached table or builds one, hashes the request
 * to a slot and turns the stored position back into an instance. Building lets members take turns
 * claiming free slots, each along its own hash-derived sequence, until the table is full. The
 * settings have to supply a prime table size, because both the build loop and the slot sequences
 * depend on it.
 */
#include "vestrel/pkg/plugin/loadbalancer/maglev/maglev.h"

#include <algorithm>
#include <limits>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/config/section_util.h"

namespace vestrel::plugin::loadbalancer::maglev {

using cx_common::Result;

bool IsPrime(int64_t n) {
  if (n <= 1) return false;
  if (n <= 3) return true;
  // Comparing d with n / d avoids the overflow that d * d could cause. For 9, d = 3 still
  // satisfies 3 <= 3 and finds the divisor; for 65537 the loop stops after d = 256.
  for (int64_t d = 2; d <= n / d; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

void Config::SetDefault() {
  if (HashFunction.empty()) HashFunction = std::string(algorithm::hash::kMurmur3);
  // Has to run before Verify, which refuses 0 because it is not a prime.
  if (TableSize == 0) TableSize = kDefaultTableSize;
}

cx_common::Status Config::Verify() {
  if (!IsPrime(TableSize)) return config::detail::Failed("maglev.tableSize must be prime");
  return cx_common::Ok();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("hashFunction", config::YamlNode::Text(HashFunction));
  n.Add("tableSize", config::YamlNode::Int(TableSize));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) {
  in.Text("hashFunction", HashFunction);
  in.Int("tableSize", TableSize);
}

Result<int64_t> TableSelector::SelectIndex(const Criteria& criteria) const {
  // Checked first because a table built for an empty set has no slots and may even have size 0,
  // which the modulo below could not take.
  if (nodes_.empty()) return -1;
  Result<uint64_t> h = common::CalcHashValueWithSeed(criteria, hashFunc_, 0);
  if (!h) return std::unexpected(h.error());
  return static_cast<int64_t>(nodes_[static_cast<size_t>(*h % tableSize_)]);
}

Result<model::SelectResult> TableSelector::Select(const std::any& criteria) const {
  // any_cast matches the exact type, so a caller must store a const Criteria*; a plain Criteria*
  // ends in the error below.
  const auto* c = std::any_cast<const Criteria*>(&criteria);
  if (c == nullptr || *c == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                              "maglev table selects with load-balancer criteria only"));
  }
  Result<int64_t> index = SelectIndex(**c);
  if (!index) return std::unexpected(index.error());
  // The -1 of an empty table travels on as a successful result, not as an error.
  return model::SelectResult{*index, nullptr};
}

namespace {

struct tableBuildEntry {
  uint32_t node = 0;  // the instance's position in the service's list
  uint64_t offset = 0;
  uint64_t skip = 0;
  double normalizedWeight = 0;
  double targetWeight = 0;
  uint64_t next = 0;
  uint64_t count = 0;
};

}  // namespace

Result<std::shared_ptr<TableSelector>> NewTable(const model::InstanceSet& set, uint64_t tableSize,
                                                algorithm::hash::HashFunc hashFunc, int32_t id) {
  auto table = std::make_shared<TableSelector>(id, tableSize, hashFunc);
  const auto& members = set.GetInstances().Entries;
  if (members.empty()) return table;
  // One slot would make the divisor tableSize - 1 zero when the skip is computed.
  if (tableSize < 2 || hashFunc == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                              "maglev table of {} slots without a hash function or too small",
                                              tableSize));
  }
  const model::InstanceList& all = *set.GetAllInstances();
  const double total = static_cast<double>(set.TotalWeight());
  std::vector<tableBuildEntry> entries;
  entries.reserve(members.size());
  double maxNormalized = 0;
  for (const model::WeightedIndex& m : members) {
    // Slots store positions as 32-bit numbers, so a position must lie within the list and also fit
    // that type.
    if (m.Index < 0 || static_cast<uint64_t>(m.Index) >= all.size() ||
        static_cast<uint64_t>(m.Index) > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                                "instance position {} outside the service's list", m.Index));
    }
    const model::Instance& inst = *all[static_cast<size_t>(m.Index)];
    Result<uint64_t> h0 = hashFunc(inst.GetId(), 0);
    if (!h0) return std::unexpected(cx_common::Error(h0.error().Kind(), "fail to get seed0 hash value for " + inst.GetId()));
    Result<uint64_t> h1 = hashFunc(inst.GetId(), 1);
    if (!h1) return std::unexpected(cx_common::Error(h1.error().Kind(), "fail to get seed1 hash value for " + inst.GetId()));
    tableBuildEntry e;
    e.node = static_cast<uint32_t>(m.Index);
    e.offset = *h0 % tableSize;
    // The skip lies between 1 and tableSize - 1. With a prime size it shares no factor with it, so
    // stepping by it reaches every slot before repeating.
    e.skip = *h1 % (tableSize - 1) + 1;
    e.normalizedWeight = static_cast<double>(std::max(inst.GetWeight(), 0)) / total;
    maxNormalized = std::max(maxNormalized, e.normalizedWeight);
    entries.push_back(e);
  }
  std::vector<uint32_t> slots(tableSize);
  std::vector<bool> taken(tableSize, false);
  uint64_t filled = 0;
  // The heaviest member claims a slot on every pass, lighter ones only when their target has been
  // caught up. With weights 1 and 3 the shares are 0.25 and 0.75: the light member's target
  // becomes 0.75 after pass 1, so it sits out pass 2 and claims again on pass 3, when 3 * 0.25
  // reaches it.
  for (uint64_t iteration = 1; filled < tableSize; ++iteration) {
    for (tableBuildEntry& e : entries) {
      // Leaving in mid-pass matters: with no free slot the probing loop below would never end.
      if (filled >= tableSize) break;
      if (e.targetWeight > static_cast<double>(iteration) * e.normalizedWeight) continue;
      e.targetWeight += maxNormalized;
      uint64_t c = (e.offset + e.next * e.skip) % tableSize;
      while (taken[c]) {
        ++e.next;
        c = (e.offset + e.next * e.skip) % tableSize;
      }
      taken[c] = true;
      slots[c] = e.node;
      // Moves past the slot just claimed, so the next turn resumes further along the sequence.
      ++e.next;
      ++e.count;
      ++filled;
    }
  }
  uint64_t minCount = tableSize, maxCount = 0;
  for (const tableBuildEntry& e : entries) {
    minCount = std::min(minCount, e.count);
    maxCount = std::max(maxCount, e.count);
  }
  // The slots are handed over only once complete, so an error return never exposes a partly filled
  // table.
  table->nodes_ = std::move(slots);
  table->minEntriesPerHost_ = static_cast<double>(minCount);
  table->maxEntriesPerHost_ = static_cast<double>(maxCount);
  if (log::Logger* l = common::BaseLog(); l != nullptr && l->IsLevelEnabled(log::DebugLog)) {
    l->Debugf("maglev: build for {}, maxEntriesPerHost {:.1f}, minEntriesPerHost {:.1f}", set.GetServiceKey().String(),
              table->maxEntriesPerHost_, table->minEntriesPerHost_);
  }
  return table;
}

Result<std::shared_ptr<model::ExtendedSelector>> MaglevLoadBalancer::getOrBuildHashRing(
    const model::InstanceSet& set) const {
  return common::GetOrBuildSelector(set, ID(), [&]() -> Result<std::shared_ptr<model::ExtendedSelector>> {
    // NewTable itself only refuses sizes below 2. With size 4 and skip 2, a member starting at
    // slot 0 would see only slots 0 and 2 and could probe forever.
    if (!IsPrime(cfg_->TableSize)) {
      return std::unexpected(cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "maglev.tableSize must be prime"));
    }
    auto table = NewTable(set, static_cast<uint64_t>(cfg_->TableSize), hashFunc_, ID());
    if (!table) return std::unexpected(table.error());
    return std::shared_ptr<model::ExtendedSelector>(*table);
  });
}

Result<model::InstancePtr> MaglevLoadBalancer::ChooseInstance(
    Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) {
  Result<common::InstanceSetPtr> set = common::SelectAvailableInstanceSetFromCriteria(criteria);
  if (!set) return std::unexpected(set.error());
  Result<std::shared_ptr<model::ExtendedSelector>> table = getOrBuildHashRing(**set);
  if (!table) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, table.error(), "fail to build maglev table"));
  }
  // The cast gives the any exactly the pointer type that Select looks for.
  Result<model::SelectResult> picked = (*table)->Select(std::any(static_cast<const Criteria*>(&criteria)));
  if (!picked) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeInternalError, picked.error(), "fail to select from maglev table"));
  }
  // The index is a position in the service's full list, so instances must be the list the set was
  // drawn from.
  return common::InstanceAt(*instances, picked->Index);
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<LoadBalancer, MaglevLoadBalancer>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::loadbalancer::maglev
