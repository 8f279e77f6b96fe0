// The weight-adjuster plugin type: plugins that adjust the dynamic weights of instances from
// call results (at once) and from the instance lists (on a beat).
#pragma once

#include <memory>
#include <vector>

#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::model {
class InstanceGauge;
struct InstanceWeight;
}  // namespace vestrel::model

namespace vestrel::plugin::weightadjuster {

using InstanceWeights = std::vector<std::shared_ptr<const model::InstanceWeight>>;

class WeightAdjuster : public virtual Plugin {
 public:
  // Whether the weight changed.
  virtual cx_common::Result<bool> RealTimeAdjustDynamicWeight(const model::InstanceGauge& gauge) = 0;
  virtual cx_common::Result<InstanceWeights> TimingAdjustDynamicWeight(const model::ServiceInstances& instances) = 0;
};

class Proxy final : public ProxyBase<WeightAdjuster> {
 public:
  cx_common::Result<bool> RealTimeAdjustDynamicWeight(const model::InstanceGauge& gauge) override {
    return real_->RealTimeAdjustDynamicWeight(gauge);
  }
  cx_common::Result<InstanceWeights> TimingAdjustDynamicWeight(const model::ServiceInstances& instances) override {
    return real_->TimingAdjustDynamicWeight(instances);
  }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<WeightAdjuster>(model::TypeWeightAdjuster, "WeightAdjuster");
  registry.RegisterPluginProxy<Proxy>(model::TypeWeightAdjuster);
}

}  // namespace vestrel::plugin::weightadjuster
