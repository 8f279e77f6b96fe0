// The circuit-breaker plugin type: breakers count call results per instance (Stat) and decide,
// on the breaker check's beat, which instances change state (CircuitBreak).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::model {
class InstanceGauge;
}

namespace vestrel::plugin::circuitbreaker {

// The state changes one CircuitBreak call decided.
struct Result {
  cx_common::WallTime Now;
  std::set<std::string> InstancesToOpen;      // from closed or from half-open
  std::set<std::string> InstancesToHalfOpen;  // from open
  std::set<std::string> InstancesToClose;     // from half-open
  int RequestCountAfterHalfOpen = 0;          // calls a half-open instance may take

  bool IsEmpty() const { return InstancesToOpen.empty() && InstancesToHalfOpen.empty() && InstancesToClose.empty(); }
  // Each logs the change to the client's detect log, then records the instance's id once.
  void AddCloseToOpenInstance(const model::Instance& instance, const std::string& breaker);
  void AddOpenToHalfOpenInstance(const model::Instance& instance, const std::string& breaker);
  void AddHalfOpenToOpenInstance(const model::Instance& instance, const std::string& breaker);
  void AddHalfOpenToCloseInstance(const model::Instance& instance, const std::string& breaker);
};

// The check settings of one service: how often its breakers run and how its sleep window grows.
// All zero for a service whose breaking is switched off.
struct CircuitBreakServiceConfig {
  cx_common::Duration Interval{0};
  cx_common::Duration SleepWindow{0};
  cx_common::Duration MaxSleepWindow{0};
  int ExpansionFactor = 0;
};

class InstanceCircuitBreaker : public virtual Plugin {
 public:
  // None when nothing changes.
  virtual cx_common::Result<std::shared_ptr<Result>> CircuitBreak(const std::vector<model::InstancePtr>& instances) = 0;
  // Whether the call result should trigger a real-time check.
  virtual cx_common::Result<bool> Stat(const model::InstanceGauge& gauge) = 0;
};

class Proxy final : public ProxyBase<InstanceCircuitBreaker> {
 public:
  cx_common::Result<std::shared_ptr<Result>> CircuitBreak(const std::vector<model::InstancePtr>& instances) override {
    return real_->CircuitBreak(instances);
  }
  cx_common::Result<bool> Stat(const model::InstanceGauge& gauge) override { return real_->Stat(gauge); }
};

inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<InstanceCircuitBreaker>(model::TypeCircuitBreaker, "InstanceCircuitBreaker");
  registry.RegisterPluginProxy<Proxy>(model::TypeCircuitBreaker);
}

}  // namespace vestrel::plugin::circuitbreaker
