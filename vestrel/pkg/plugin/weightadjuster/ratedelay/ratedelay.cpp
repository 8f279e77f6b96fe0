/*
 * Answers both weight-adjustment calls with a successful but empty result, whatever the input, and
 * registers the adjuster as a configurable plugin behind the WeightAdjuster interface.
 */
#include "vestrel/pkg/plugin/weightadjuster/ratedelay/ratedelay.h"

namespace vestrel::plugin::weightadjuster::ratedelay {

cx_common::Result<bool> Adjuster::RealTimeAdjustDynamicWeight(const model::InstanceGauge&) { return false; }

cx_common::Result<InstanceWeights> Adjuster::TimingAdjustDynamicWeight(const model::ServiceInstances&) {
  return InstanceWeights{};
}

void Register(Registry& registry) { registry.RegisterConfigurablePlugin<WeightAdjuster, Adjuster>(); }

}  // namespace vestrel::plugin::weightadjuster::ratedelay
