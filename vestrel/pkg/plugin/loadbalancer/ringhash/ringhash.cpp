/*
 * Places the instances of a set on a sorted ring of hash values and answers a request with the
 * owner of the first point at or after its hash. ChooseInstance picks the request's instance set,
 * getOrBuildHashRing fetches or builds the selector kept under the balancer's id, and SelectOnRing
 * runs it and turns the index into an instance. Indexes in the points refer to the service's whole
 * instance list, not to the set's members. A builder must finish filling and sorting a ring before
 * handing it out, because selection is a binary search over it.
 */
#include "vestrel/pkg/plugin/loadbalancer/ringhash/ringhash.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "vestrel/pkg/config/section_util.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::loadbalancer::ringhash {

using cx_common::Result;

// Call before Verify: 0 means unset and becomes 10, while a negative count is left for Verify to
// refuse.
void Config::SetDefault() {
  if (HashFunction.empty()) HashFunction = std::string(algorithm::hash::kMurmur3);
  if (VnodeCount == 0) VnodeCount = kDefaultVnodeCount;
}

cx_common::Status Config::Verify() {
  if (VnodeCount <= 0) return config::detail::Failed("ringhash.vnodeCount must be greater than 0");
  return cx_common::Ok();
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("hashFunction", config::YamlNode::Text(HashFunction));
  n.Add("vnodeCount", config::YamlNode::Int(VnodeCount));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) {
  in.Text("hashFunction", HashFunction);
  in.Int("vnodeCount", VnodeCount);
}

namespace {

// The pointer form of any_cast gives null for another held type instead of throwing. A held null
// pointer gives null too, so callers need one check for both.
const Criteria* CriteriaIn(const std::any& criteria) {
  const auto* c = std::any_cast<const Criteria*>(&criteria);
  return c == nullptr ? nullptr : *c;
}

cx_common::Error NotCriteria() {
  return model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "a ring selects with load-balancer criteria only");
}

// The first point at or after `value`, the first point when none is.
template <typename Points, typename V>
size_t RingPosition(const Points& ring, V value) {
  // Needs a ring sorted by hashValue. With points 10, 20 and 30, value 20 gives position 1, 21
  // gives 2, and 31 wraps to 0. An empty ring would also give 0, so callers handle it first.
  auto it = std::lower_bound(ring.begin(), ring.end(), value,
                             [](const auto& point, V v) { return point.hashValue < v; });
  return it == ring.end() ? 0 : static_cast<size_t>(it - ring.begin());
}

// Lowest byte first whatever the machine's byte order, so rehash inputs are the same everywhere:
// 0x0102 becomes 02, 01 and six zero bytes.
std::string LittleEndianBytes(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

// ---- Ketama ----

Result<model::SelectResult> ContinuumSelector::Select(const std::any& criteria) const {
  const Criteria* c = CriteriaIn(criteria);
  if (c == nullptr) return std::unexpected(NotCriteria());
  return SelectFor(*c);
}

Result<model::SelectResult> ContinuumSelector::SelectFor(const Criteria& criteria) const {
  if (ring_.empty()) return model::SelectResult{-1, nullptr};
  if (ring_.size() == 1) return model::SelectResult{ring_[0].index, nullptr};
  Result<uint64_t> h = common::CalcHashValueWithSeed(criteria, hashFunc_, 0);
  if (!h) return std::unexpected(h.error());
  const size_t pos = RingPosition(ring_, *h);
  const continuumPoint& point = ring_[pos];
  const int64_t target = point.index;
  const int64_t count = criteria.ReplicateInfo.Count;
  if (count <= 0) return model::SelectResult{target, nullptr};
  // The cell holds one set, for one count. The points do not change after the build, so a set with
  // the same count is still right and is shared; another count falls through and replaces it.
  if (auto cached = point.replicates.load(); cached && cached->Count == count) {
    return model::SelectResult{target, cached};
  }
  std::vector<int64_t> collected;
  // Bounded by the ring size so that a huge count cannot drive the allocation.
  collected.reserve(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(ring_.size()))));
  // Starts one past the chosen point and wraps around. With owners 0, 1, 0, 2 and the first point
  // chosen, a count of 2 skips the second 0 and collects 1 and 2.
  for (size_t step = 1; step < ring_.size() && static_cast<int64_t>(collected.size()) < count; ++step) {
    const int64_t idx = ring_[(pos + step) % ring_.size()].index;
    if (idx == target || std::find(collected.begin(), collected.end(), idx) != collected.end()) continue;
    collected.push_back(idx);
  }
  // Keeps the count asked for, not the number found. With three instances and a count of 5 only
  // two are collected, yet the next request for 5 still matches the cell.
  auto replicas = std::make_shared<model::ReplicateNodes>(allInstances_, count, std::move(collected));
  // Two threads may both compute and store here. Each returns its own set, so it does not matter
  // which one stays in the cell.
  point.replicates.store(replicas);
  return model::SelectResult{target, replicas};
}

std::string ContinuumSelector::String() const {
  std::string out = "[";
  for (size_t i = 0; i < ring_.size(); ++i) {
    const continuumPoint& p = ring_[i];
    const model::Instance* inst = p.index >= 0 && static_cast<size_t>(p.index) < allInstances_->size()
                                      ? (*allInstances_)[static_cast<size_t>(p.index)].get()
                                      : nullptr;
    if (i > 0) out += ", ";
    out += fmt::format(R"({{"idx": {}, "hash": {}, "instIdx": {}, "instId": "{}", "address": "{}:{}"}})", i,
                       p.hashValue, p.index, inst ? inst->GetId() : "", inst ? inst->GetHost() : "",
                       inst ? inst->GetPort() : 0);
  }
  return out + "]";
}

Result<std::shared_ptr<ContinuumSelector>> NewContinuum(const model::InstanceSet& set, int64_t vnodeCount,
                                                        algorithm::hash::HashFunc hashFunc, int32_t id) {
  auto ring = std::make_shared<ContinuumSelector>(id, set.GetAllInstances(), hashFunc);
  const auto& members = set.GetInstances().Entries;
  // An empty set gives an empty ring rather than an error, even without a hash function; selection
  // then answers -1.
  if (members.empty()) return ring;
  if (hashFunc == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "ring without a hash function"));
  }
  const model::InstanceList& all = *set.GetAllInstances();
  const double maxWeight = static_cast<double>(set.MaxWeight());
  log::Logger* log = common::BaseLog();
  const bool debug = log != nullptr && log->IsLevelEnabled(log::DebugLog);
  // vnodeCount must not be negative here, as the cast would turn it into a huge size.
  ring->ring_.reserve(static_cast<size_t>(vnodeCount) * members.size());
  // Maps each taken hash value to its key, which keeps the ring's values unique and leaves the
  // sort no ties.
  std::unordered_map<uint64_t, std::string> seen;
  seen.reserve(static_cast<size_t>(vnodeCount) * members.size());
  for (const model::WeightedIndex& m : members) {
    if (m.Index < 0 || static_cast<size_t>(m.Index) >= all.size()) {
      return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                                "instance position {} outside the service's list", m.Index));
    }
    const model::Instance& inst = *all[static_cast<size_t>(m.Index)];
    // Share of the heaviest weight, rounded down below: with vnodeCount 10 and a maximum of 100,
    // weight 50 gets 5 points and weight 4 gets floor(0.4) = 0, so that instance is absent from
    // the ring. A negative weight counts as 0.
    const double share = maxWeight > 0 ? static_cast<double>(std::max(inst.GetWeight(), 0)) / maxWeight : 0;
    const auto vnodes = static_cast<int64_t>(std::floor(share * static_cast<double>(vnodeCount)));
    for (int64_t i = 0; i < vnodes; ++i) {
      // Different members can form the same text: id "a1" with 0 and id "a" with 10 both give
      // "a10". The second one then goes through the rehash below.
      std::string key = inst.GetId() + std::to_string(i);
      Result<uint64_t> h = hashFunc(key, 0);
      // Fails the whole build, while a failed rehash below only drops one virtual node.
      if (!h) return std::unexpected(h.error());
      uint64_t value = *h;
      if (auto hit = seen.find(value); hit != seen.end()) {
        if (debug) log->Debugf("hash conflict between {} and {}", hit->second, key);
        std::optional<std::string> failure;
        // Input of the next rehash: first the contested value, then each result that turns out to
        // be taken too.
        uint64_t v = value;
        bool placed = false;
        for (int attempt = 0; attempt < kMaxRehashIteration; ++attempt) {
          Result<uint64_t> next = hashFunc(LittleEndianBytes(v), 0);
          if (!next) {
            failure = next.error().Message();
            break;
          }
          auto again = seen.find(*next);
          if (again == seen.end()) {
            // The key records the input of the rehash that found room, not its result, as a signed
            // number: 2^64 - 2 is written as "-2".
            key = std::to_string(static_cast<int64_t>(v));
            value = *next;
            placed = true;
            break;
          }
          if (debug) log->Debugf("hash conflict between {} and {}", again->second, v);
          v = *next;
        }
        if (!placed) {
          if (!failure) failure = fmt::format("rehash exceed max iteration {}", kMaxRehashIteration);
          if (log != nullptr) {
            log->Errorf("fail to generate hash at {}:{}(id={}, limit={}), error {}", inst.GetHost(), inst.GetPort(),
                        inst.GetId(), i, *failure);
          }
          continue;
        }
      }
      // Must come before the emplace_back, which moves the key away.
      seen.emplace(value, key);
      ring->ring_.emplace_back(std::move(key), value, m.Index);
    }
  }
  if (ring->ring_.size() > 1) {
    std::sort(ring->ring_.begin(), ring->ring_.end(),
              [](const continuumPoint& a, const continuumPoint& b) { return a.hashValue < b.hashValue; });
  }
  if (debug) log->Debugf("hash ring for service {} is \n{}", set.GetServiceKey().String(), ring->String());
  return ring;
}

Result<std::shared_ptr<model::ExtendedSelector>> KetamaLoadBalancer::getOrBuildHashRing(
    const model::InstanceSet& set) const {
  return common::GetOrBuildSelector(set, ID(), [&]() -> Result<std::shared_ptr<model::ExtendedSelector>> {
    // Checked at build time as well, because NewContinuum sizes its tables by this count.
    if (cfg_->VnodeCount <= 0) {
      return std::unexpected(
          cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "ringhash.vnodeCount must be greater than 0"));
    }
    auto ring = NewContinuum(set, cfg_->VnodeCount, hashFunc_, ID());
    if (!ring) return std::unexpected(ring.error());
    return std::shared_ptr<model::ExtendedSelector>(*ring);
  });
}

namespace {

// Steps 3 to 5 of every ring balancer's choice: select, hand the replicas over, take the instance.
Result<model::InstancePtr> SelectOnRing(const model::ExtendedSelector& ring, Criteria& criteria,
                                        const model::ServiceInstances& instances, bool wrapErrors) {
  // any_cast matches the exact type, so the pointer has to go in as `const Criteria*`; a plain
  // `Criteria*` would end in the NotCriteria error.
  Result<model::SelectResult> picked = ring.Select(std::any(static_cast<const Criteria*>(&criteria)));
  if (!picked) {
    if (!wrapErrors) return std::unexpected(picked.error());
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, picked.error(), "fail to select from ring"));
  }
  // Nodes is written only when the selector returned a set. With a count of 0 or a one-point ring
  // it keeps what the caller had in it.
  if (picked->Replicates) {
    auto nodes = picked->Replicates->GetInstances();
    criteria.ReplicateInfo.Nodes.assign(nodes->begin(), nodes->end());
  }
  return common::InstanceAt(instances, picked->Index);
}

}  // namespace

Result<model::InstancePtr> KetamaLoadBalancer::ChooseInstance(
    Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) {
  Result<common::InstanceSetPtr> set = common::SelectAvailableInstanceSetFromCriteria(criteria);
  if (!set) return std::unexpected(set.error());
  Result<std::shared_ptr<model::ExtendedSelector>> ring = getOrBuildHashRing(**set);
  if (!ring) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, ring.error(), "fail to build ring, err is {}",
                                              ring.error().Message()));
  }
  return SelectOnRing(**ring, criteria, *instances, true);
}

// ---- route-service rings ----

uint32_t IPToUInt32(std::string_view host) {
  uint64_t value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    uint64_t number = 0;
    // `start` moves past the end once the last part is read, so the parts that remain count as 0:
    // "1.2" becomes 0x01020000.
    if (start <= host.size()) {
      const size_t dot = host.find('.', start);
      const std::string_view text = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      uint32_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) number = parsed;
      start = dot == std::string_view::npos ? host.size() + 1 : dot + 1;
    }
    value += number << (8 * (3 - part));
  }
  return static_cast<uint32_t>(value);
}

bool compare(const model::Instance& candidate, const model::Instance& stored) {
  if (&candidate == &stored) return false;
  if (candidate.GetWeight() != stored.GetWeight()) return candidate.GetWeight() > stored.GetWeight();
  const uint32_t a = IPToUInt32(candidate.GetHost()), b = IPToUInt32(stored.GetHost());
  if (a != b) return a < b;
  if (candidate.GetPort() != stored.GetPort()) return candidate.GetPort() < stored.GetPort();
  if (candidate.GetHost() != stored.GetHost()) return candidate.GetHost() < stored.GetHost();
  return candidate.GetId() < stored.GetId();
}

Result<model::SelectResult> RuvoContinuumSelector::Select(const std::any& criteria) const {
  const Criteria* c = CriteriaIn(criteria);
  if (c == nullptr) return std::unexpected(NotCriteria());
  Result<int64_t> index = SelectIndex(*c);
  if (!index) return std::unexpected(index.error());
  return model::SelectResult{*index, nullptr};
}

Result<int64_t> RuvoContinuumSelector::SelectIndex(const Criteria& criteria) const {
  if (ring_.empty()) return -1;
  if (ring_.size() == 1) return ring_[0].index;
  uint32_t request = 0;
  if (criteria.HashKey.empty()) {
    // The points are 32-bit: a 64-bit value compared whole would put every value past 2^32
    // on the first point.
    request = static_cast<uint32_t>(criteria.HashValue);
  } else {
    // Same choice of seed as in NewRuvoContinuum, so request keys and points are hashed alike.
    Result<uint32_t> h = algorithm::hash::Murmur3x86_32(criteria.HashKey, brpcMurmur_ ? 0 : 16);
    if (!h) return std::unexpected(h.error());
    request = *h;
  }
  return ring_[RingPosition(ring_, request)].index;
}

std::shared_ptr<RuvoContinuumSelector> NewRuvoContinuum(const model::InstanceSet& set, int32_t id, bool brpcMurmur) {
  auto ring = std::make_shared<RuvoContinuumSelector>(id, brpcMurmur);
  const auto& members = set.GetInstances().Entries;
  if (members.empty()) return ring;
  const model::InstanceList& all = *set.GetAllInstances();
  // The clamp keeps a negative total from turning into a huge size when cast.
  const auto total = static_cast<size_t>(std::max<int64_t>(set.TotalWeight(), 0));
  std::vector<RuvoContinuumSelector::Point>& points = ring->ring_;
  points.reserve(total);
  std::unordered_map<uint32_t, size_t> byHash;
  byHash.reserve(total);
  const uint32_t seed = brpcMurmur ? 0 : 16;
  for (const model::WeightedIndex& m : members) {
    // This builder has no error to return, so a position outside the list is skipped, where
    // NewContinuum fails.
    if (m.Index < 0 || static_cast<size_t>(m.Index) >= all.size()) continue;
    const model::Instance& inst = *all[static_cast<size_t>(m.Index)];
    const int weight = inst.GetWeight();
    for (int i = 0; i < weight; ++i) {
      std::string key = brpcMurmur ? fmt::format("{}:{}-{}", inst.GetHost(), inst.GetPort(), i)
                                   : fmt::format("{}:{}:{}", inst.GetHost(), i, inst.GetPort());
      Result<uint32_t> h = algorithm::hash::Murmur3x86_32(key, seed);
      if (!h) continue;  // only a key past 4 GiB fails, which a host text cannot make
      // Records the slot that the push_back below fills. Slots stay valid because points are only
      // appended or overwritten in place until the sort after the loop.
      auto [it, fresh] = byHash.emplace(*h, points.size());
      if (fresh) {
        points.push_back({std::move(key), *h, m.Index});
        continue;
      }
      RuvoContinuumSelector::Point& stored = points[it->second];
      // A win changes the point's owner and key but not its hash, so byHash stays right. The
      // losing instance ends up with one point fewer than its weight.
      if (compare(inst, *all[static_cast<size_t>(stored.index)])) {
        stored.hashKey = std::move(key);
        stored.index = m.Index;
      }
    }
  }
  if (points.size() > 1) {
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.hashValue < b.hashValue; });
  }
  return ring;
}

Result<std::shared_ptr<model::ExtendedSelector>> RuvoCSTLoadBalancer::getOrBuildHashRing(
    const model::InstanceSet& set) const {
  // The selector is kept under this balancer's id, which holds the rings of the two key layouts
  // apart within one set.
  return common::GetOrBuildSelector(set, ID(), [&]() -> Result<std::shared_ptr<model::ExtendedSelector>> {
    return std::shared_ptr<model::ExtendedSelector>(NewRuvoContinuum(set, ID(), brpcMurmur_));
  });
}

// Passes set, ring and selection errors on unchanged, where the Ketama version wraps those of the
// ring.
Result<model::InstancePtr> RuvoCSTLoadBalancer::ChooseInstance(
    Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) {
  Result<common::InstanceSetPtr> set = common::SelectAvailableInstanceSetFromCriteria(criteria);
  if (!set) return std::unexpected(set.error());
  Result<std::shared_ptr<model::ExtendedSelector>> ring = getOrBuildHashRing(**set);
  if (!ring) return std::unexpected(ring.error());
  return SelectOnRing(**ring, criteria, *instances, false);
}

// Only the Ketama balancer has settings, so it alone brings a factory for its Config.
void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<LoadBalancer, KetamaLoadBalancer>([] { return std::make_shared<Config>(); });
  registry.RegisterConfigurablePlugin<LoadBalancer, RuvoCSTLoadBalancer>();
  registry.RegisterConfigurablePlugin<LoadBalancer, BrpcMurmurLoadBalancer>();
}

}  // namespace vestrel::plugin::loadbalancer::ringhash
