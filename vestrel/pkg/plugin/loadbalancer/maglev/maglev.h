// "maglev": a Maglev lookup table per instance set (a prime number of slots filled by each
// member's permutation in proportion to its weight), built on the set's first choice and kept
// on the set, so that a request's hash value reaches one slot and so one instance, and a
// change of one instance moves few slots.
//
// Safe for concurrent choices: a table is built once per set under the set's mutex and only
// read afterwards; the balancer itself only reads its settings after Init.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/algorithm/hash/hash.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"

namespace vestrel::plugin::loadbalancer::maglev {

inline constexpr const char* kName = "maglev";
inline constexpr int64_t kDefaultTableSize = 65537;

// Whether n is a prime (2 and 3 are; 1 and below are not).
bool IsPrime(int64_t n);

// The "maglev" settings: `hashFunction` ("murmur3" when empty) and `tableSize` (65537 when 0,
// and then it must be prime: "maglev.tableSize must be prime").
class Config final : public config::PluginConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override;
  std::string_view KindName() const override { return "maglev.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::string HashFunction;
  int64_t TableSize = 0;
};

// A built table. Each slot holds the instance's position in the service's instance list as a
// 32-bit number (half the room of a pointer per slot).
class TableSelector final : public model::SelectorBase {
 public:
  TableSelector(int32_t id, uint64_t tableSize, algorithm::hash::HashFunc hashFunc)
      : SelectorBase(id), tableSize_(tableSize), hashFunc_(hashFunc) {}

  // `criteria` holds a `const Criteria*`. A table without slots answers -1; otherwise the
  // instance in slot (request hash with seed 0) mod tableSize. A hash failure is answered as
  // it is.
  cx_common::Result<model::SelectResult> Select(const std::any& criteria) const override;
  cx_common::Result<int64_t> SelectIndex(const Criteria& criteria) const;

  const std::vector<uint32_t>& Slots() const { return nodes_; }
  uint64_t TableSize() const { return tableSize_; }
  double MinEntriesPerHost() const { return minEntriesPerHost_; }
  double MaxEntriesPerHost() const { return maxEntriesPerHost_; }

 private:
  friend cx_common::Result<std::shared_ptr<TableSelector>> NewTable(const model::InstanceSet&, uint64_t,
                                                                    algorithm::hash::HashFunc, int32_t);
  std::vector<uint32_t> nodes_;
  uint64_t tableSize_;
  algorithm::hash::HashFunc hashFunc_;
  double minEntriesPerHost_ = 0;
  double maxEntriesPerHost_ = 0;
};

// Builds the table of the set's active members. tableSize must be prime (the settings check
// it), so every member's permutation visits every slot. An instance hash failure fails the
// build: "fail to get seed0 hash value for <id>" / "fail to get seed1 hash value for <id>".
cx_common::Result<std::shared_ptr<TableSelector>> NewTable(const model::InstanceSet& set, uint64_t tableSize,
                                                           algorithm::hash::HashFunc hashFunc, int32_t id);

class MaglevLoadBalancer final : public common::HashedBalancer<Config> {
 public:
  std::string Name() const override { return kName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;

  // The set's cached table, built first when absent.
  cx_common::Result<std::shared_ptr<model::ExtendedSelector>> getOrBuildHashRing(const model::InstanceSet& set) const;
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::loadbalancer::maglev
