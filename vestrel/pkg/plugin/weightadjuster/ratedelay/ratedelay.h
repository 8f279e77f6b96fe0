// "rateDelayAdjuster", the client's one weight adjuster: it is created and initialised like
// every plugin but adjusts nothing. Dynamic weights reach the balancers only through the
// registry's dynamic-weight service; nothing in the client calls these operations. Safe for
// concurrent use: it holds no state beyond its ids.
#pragma once

#include <string>

#include "vestrel/pkg/plugin/weightadjuster/weightadjuster.h"

namespace vestrel::plugin::weightadjuster::ratedelay {

inline constexpr const char* kName = "rateDelayAdjuster";

class Adjuster final : public WeightAdjuster, public PluginBase {
 public:
  std::string Name() const override { return kName; }
  model::PluginType Type() const override { return model::TypeWeightAdjuster; }
  // No weight changes: false.
  cx_common::Result<bool> RealTimeAdjustDynamicWeight(const model::InstanceGauge& gauge) override;
  // No weights: an empty list.
  cx_common::Result<InstanceWeights> TimingAdjustDynamicWeight(const model::ServiceInstances& instances) override;
};

// Registers the adjuster without settings.
void Register(Registry& registry);

}  // namespace vestrel::plugin::weightadjuster::ratedelay
