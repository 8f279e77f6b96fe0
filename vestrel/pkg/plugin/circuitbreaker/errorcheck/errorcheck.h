// The "errorCheck" breaker: opens the instances whose latest probe found them dead within the
// last health-check interval, for services whose health-check policy is "always", and closes a
// half-open instance it opened once a probe after the half-opening finds it healthy. It counts
// no call results.
//
// Read-only after Init; CircuitBreak may run on any task.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/halfopen.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::circuitbreaker::errorcheck {

inline constexpr const char* kName = "errorCheck";

class CircuitBreaker final : public InstanceCircuitBreaker, public PluginBase {
 public:
  // `clock`: the time of the checks (null: the client's cached clock).
  explicit CircuitBreaker(cx_common::ClockPtr clock = nullptr);

  cx_common::Status Init(const InitContext& ctx) override;
  bool IsEnable(const config::ConfigurationImpl& cfg) const override;
  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeCircuitBreaker; }

  // None when nothing changes or the service's policy is not "always"; never an error.
  cx_common::Result<std::shared_ptr<Result>> CircuitBreak(const std::vector<model::InstancePtr>& instances) override;
  cx_common::Result<bool> Stat(const model::InstanceGauge&) override { return false; }

  // The health-check policy ("when") of the instance's service.
  std::string getInstanceDetectPolicy(const model::Instance& instance) const;
  // A closed instance whose latest probe, no older than the consumer's interval, found it dead.
  bool closeToOpen(const model::Instance& instance, cx_common::WallTime now) const;
  // A half-open record of this breaker with a healthy probe taken after it was written.
  bool halfOpenToCloseByDetect(const model::Instance& instance) const;

 private:
  const cx_common::ClockPtr clock_;
  const config::ConfigurationImpl* wholeCfg_ = nullptr;
  const config::OutlierDetectionConfigImpl* healthCheckCfg_ = nullptr;
  localregistry::InstancesRegistry* registry_ = nullptr;
  std::unique_ptr<common::HalfOpenHandler> halfOpenHandler_;
};

// The breaker (it has no settings of its own) into `registry`.
void Register(Registry& registry);

}  // namespace vestrel::plugin::circuitbreaker::errorcheck
