// "weightedRandom", the default load balancer: each member of the request's instance set is
// chosen with probability weight / total weight, by one draw and one binary search over the
// set's running sums. Safe for concurrent choices: it keeps only its random source, which is.
#pragma once

#include <memory>
#include <string>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"

namespace vestrel::plugin::loadbalancer::weightedrandom {

inline constexpr const char* kName = "weightedRandom";

class WRLoadBalancer final : public common::BalancerBase {
 public:
  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override;

  // Replaces the random source (tests script their draws); before any choice.
  void SetRandSource(std::unique_ptr<algorithm::RandSource> rand) { scalableRand_ = std::move(rand); }

 private:
  std::unique_ptr<algorithm::RandSource> scalableRand_ = algorithm::NewScalableRand();
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::loadbalancer::weightedrandom
