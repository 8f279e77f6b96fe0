// The consistent-hash load balancers: each lays points for the members of the request's
// instance set on a ring of hash values and answers a request with the first point at or after
// its hash value, wrapping to the first point, so one key keeps reaching one instance and a
// change of one instance moves only the keys near its points.
//
//  - "ringHash" (KetamaLoadBalancer): virtual nodes in proportion to weight / heaviest weight,
//    64-bit hashes of the configured function, collisions rehashed, optional replicas (the next
//    distinct instances clockwise);
//  - "ruvocst" and "cMurmurHash": one point per unit of weight, 32-bit MurmurHash3 of
//    "<host>:<i>:<port>" with seed 16, or of "<host>:<port>-<i>" with seed 0; a collision keeps
//    the heavier, then the lower-addressed instance.
//
// Rings are built once per instance set and balancer, under the set's mutex, and only read
// afterwards (a Ketama point's replica cell is replaced atomically), so choices run
// concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "vestrel/pkg/algorithm/hash/hash.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"

namespace vestrel::plugin::loadbalancer::ringhash {

inline constexpr const char* kRingHashName = "ringHash";
inline constexpr const char* kRuvoCSTName = "ruvocst";
inline constexpr const char* kBrpcMurmurName = "cMurmurHash";
inline constexpr int kDefaultVnodeCount = 10;
inline constexpr int kMaxRehashIteration = 5;

// The "ringHash" settings: `hashFunction` ("murmur3" when empty) and `vnodeCount` (10 when 0;
// it must be greater than 0).
class Config final : public config::PluginConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "ringhash.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::string HashFunction;
  int64_t VnodeCount = 0;
};

struct continuumPoint {
  std::string hashKey;
  uint64_t hashValue = 0;
  int64_t index = 0;  // into the service's instance list
  // The last replica set computed at this point (Ketama only).
  mutable cx_common::AtomicSharedPtr<model::ReplicateNodes> replicates;

  continuumPoint(std::string key, uint64_t value, int64_t idx) : hashKey(std::move(key)), hashValue(value), index(idx) {}
  continuumPoint(continuumPoint&& o) noexcept : hashKey(std::move(o.hashKey)), hashValue(o.hashValue), index(o.index) {
    replicates.store(o.replicates.load());
  }
  continuumPoint& operator=(continuumPoint&& o) noexcept {
    hashKey = std::move(o.hashKey);
    hashValue = o.hashValue;
    index = o.index;
    replicates.store(o.replicates.load());
    return *this;
  }
};

// The Ketama ring. `criteria` of Select holds a `const Criteria*`.
class ContinuumSelector final : public model::SelectorBase {
 public:
  ContinuumSelector(int32_t id, model::InstanceListPtr allInstances, algorithm::hash::HashFunc hashFunc)
      : SelectorBase(id), allInstances_(std::move(allInstances)), hashFunc_(hashFunc) {}

  // -1 for an empty ring; the only point's instance at once (no hash, no replicas) for a ring
  // of one point; otherwise the first point at or after the request's hash (seed 0) and, when
  // replicas are asked, the next distinct instances clockwise.
  cx_common::Result<model::SelectResult> Select(const std::any& criteria) const override;
  cx_common::Result<model::SelectResult> SelectFor(const Criteria& criteria) const;
  const std::vector<continuumPoint>& Points() const { return ring_; }
  // `[{"idx": 0, "hash": .., "instIdx": .., "instId": "..", "address": "host:port"}, ...]`
  std::string String() const;

 private:
  friend cx_common::Result<std::shared_ptr<ContinuumSelector>> NewContinuum(const model::InstanceSet&, int64_t,
                                                                            algorithm::hash::HashFunc, int32_t);
  model::InstanceListPtr allInstances_;
  std::vector<continuumPoint> ring_;
  algorithm::hash::HashFunc hashFunc_;
};

// Builds the Ketama ring of the set's active members with `vnodeCount` points for the heaviest
// one. A hash failure fails the build; a virtual node still colliding after 5 rehashes is left
// out (logged).
cx_common::Result<std::shared_ptr<ContinuumSelector>> NewContinuum(const model::InstanceSet& set, int64_t vnodeCount,
                                                                   algorithm::hash::HashFunc hashFunc, int32_t id);

// The route-service ring: 32-bit points, no replicas.
class RuvoContinuumSelector final : public model::SelectorBase {
 public:
  struct Point {
    std::string hashKey;
    uint32_t hashValue = 0;
    int64_t index = 0;
  };
  RuvoContinuumSelector(int32_t id, bool brpcMurmur) : SelectorBase(id), brpcMurmur_(brpcMurmur) {}

  // -1 for an empty ring; the only point's instance for a ring of one point; otherwise the
  // first point at or after the request's 32-bit hash. A request without a HashKey takes the
  // low 32 bits of its HashValue, so large values spread over the ring as small ones do.
  cx_common::Result<model::SelectResult> Select(const std::any& criteria) const override;
  cx_common::Result<int64_t> SelectIndex(const Criteria& criteria) const;
  const std::vector<Point>& Points() const { return ring_; }

 private:
  friend std::shared_ptr<RuvoContinuumSelector> NewRuvoContinuum(const model::InstanceSet&, int32_t, bool);
  std::vector<Point> ring_;
  bool brpcMurmur_;
};

std::shared_ptr<RuvoContinuumSelector> NewRuvoContinuum(const model::InstanceSet& set, int32_t id, bool brpcMurmur);

// The first four "."-separated parts of host as decimal numbers (a part that is no number
// counts as 0), part1 * 2^24 + part2 * 2^16 + part3 * 2^8 + part4, kept to 32 bits.
uint32_t IPToUInt32(std::string_view host);

// Whether `candidate` takes a contested ring point from `stored`: the heavier wins, then the
// lower IPv4 number, then the lower port; hosts that are no IPv4 address (names, IPv6) tie on
// the number and are ordered by their text, then by instance id, so the order is total. An
// instance never wins against itself.
bool compare(const model::Instance& candidate, const model::Instance& stored);

class KetamaLoadBalancer final : public common::HashedBalancer<Config> {
 public:
  std::string Name() const override { return kRingHashName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;
  cx_common::Result<std::shared_ptr<model::ExtendedSelector>> getOrBuildHashRing(const model::InstanceSet& set) const;
};

class RuvoCSTLoadBalancer : public common::BalancerBase {
 public:
  std::string Name() const override { return brpcMurmur_ ? kBrpcMurmurName : kRuvoCSTName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;
  cx_common::Result<std::shared_ptr<model::ExtendedSelector>> getOrBuildHashRing(const model::InstanceSet& set) const;

 protected:
  explicit RuvoCSTLoadBalancer(bool brpcMurmur) : brpcMurmur_(brpcMurmur) {}

 public:
  RuvoCSTLoadBalancer() : RuvoCSTLoadBalancer(false) {}

 private:
  const bool brpcMurmur_;
};

class BrpcMurmurLoadBalancer final : public RuvoCSTLoadBalancer {
 public:
  BrpcMurmurLoadBalancer() : RuvoCSTLoadBalancer(true) {}
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::loadbalancer::ringhash
