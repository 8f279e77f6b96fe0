// The outlier-detector plugin type: detectors probe an instance (by HTTP, TCP or UDP) and tell
// whether it answered.
#pragma once

#include <memory>
#include <optional>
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

// What one detection gives: a result or none, and an error or none. Both at once is possible: a
// tcp probe of an instance without a usable address answers a failure beside the error.
struct DetectOutcome {
  std::shared_ptr<const DetectResult> Result;
  std::optional<cx_common::Error> Error;
};

class OutlierDetector : public virtual Plugin {
 public:
  virtual DetectOutcome DetectInstance(const model::InstancePtr& instance) = 0;
};

class Proxy final : public ProxyBase<OutlierDetector> {
 public:
  DetectOutcome DetectInstance(const model::InstancePtr& instance) override { return real_->DetectInstance(instance); }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<OutlierDetector>(model::TypeOutlierDetector, "OutlierDetector");
  registry.RegisterPluginProxy<Proxy>(model::TypeOutlierDetector);
}

}  // namespace vestrel::plugin::outlierdetection
