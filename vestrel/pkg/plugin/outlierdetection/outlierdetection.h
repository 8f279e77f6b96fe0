// The outlier-detector plugin type: detectors probe an instance (by HTTP, TCP or UDP) and tell
// whether it answered.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::outlierdetection {

class DetectResult {
 public:
  virtual ~DetectResult() = default;
  virtual const std::string& GetDetectType() const = 0;
  virtual model::RetStatus GetRetStatus() const = 0;
  virtual cx_common::WallTime GetDetectTime() const = 0;
  virtual const model::InstancePtr& GetDetectInstance() const = 0;
};

struct DetectResultImp final : DetectResult {
  std::string DetectType;  // the detector's name
  model::RetStatus RetStatus = model::RetFail;
  cx_common::WallTime DetectTime;
  model::InstancePtr DetectInstance;

  const std::string& GetDetectType() const override { return DetectType; }
  model::RetStatus GetRetStatus() const override { return RetStatus; }
  cx_common::WallTime GetDetectTime() const override { return DetectTime; }
  const model::InstancePtr& GetDetectInstance() const override { return DetectInstance; }
};

class OutlierDetector : public virtual Plugin {
 public:
  virtual cx_common::Result<std::shared_ptr<const DetectResult>> DetectInstance(const model::InstancePtr& instance) = 0;
};

class Proxy final : public ProxyBase<OutlierDetector> {
 public:
  cx_common::Result<std::shared_ptr<const DetectResult>> DetectInstance(const model::InstancePtr& instance) override {
    return real_->DetectInstance(instance);
  }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<OutlierDetector>(model::TypeOutlierDetector, "OutlierDetector");
  registry.RegisterPluginProxy<Proxy>(model::TypeOutlierDetector);
}

}  // namespace vestrel::plugin::outlierdetection
