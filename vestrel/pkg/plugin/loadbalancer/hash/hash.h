// "hash": the request's hash value turned into a position within the instance set's total
// weight and located on the set's running sums, so that one hash key keeps reaching one
// instance while the set stays the same, and each member owns as many positions as its weight.
// Safe for concurrent choices: after Init it only reads its settings.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/algorithm/hash/hash.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"

namespace vestrel::plugin::loadbalancer::hash {

inline constexpr const char* kName = "hash";

// The "hash" settings: `hashFunction`, "murmur3" when empty.
class Config final : public config::PluginConfig {
 public:
  void SetDefault() override;
  cx_common::Status Verify() override { return cx_common::Ok(); }
  std::string_view KindName() const override { return "hash.Config"; }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  std::string HashFunction;
};

class LoadBalancer final : public common::HashedBalancer<Config> {
 public:
  std::string Name() const override { return kName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::loadbalancer::hash
