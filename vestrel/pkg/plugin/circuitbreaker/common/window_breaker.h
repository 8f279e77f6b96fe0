// The frame the call-counting breakers ("errorCount", "errorRate") share: per-instance slice
// windows made when an instance's local value is created, Stat that skips open instances and
// hands calls on the breaker's own half-open records to the half-open count, and CircuitBreak
// that opens what the breaker's own test finds and leaves the rest to the half-open handling.
//
// A breaker is set up by Init on the client's start-up thread and read-only afterwards; Stat and
// CircuitBreak run on any task at once (the windows' counters are atomic).
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/metric/slice_window.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/halfopen.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::circuitbreaker::common {

class WindowBreaker : public InstanceCircuitBreaker, public PluginBase {
 public:
  // `clock` is the client's cached clock (the windows' writes, the checks' time; null: the
  // current version's); `wallClock` the time a call's Stat judges by (null: the system clock).
  WindowBreaker(cx_common::ClockPtr clock, cx_common::ClockPtr wallClock);

  cx_common::Status Init(const InitContext& ctx) override;
  // Off only when the client runs in agent mode.
  bool IsEnable(const config::ConfigurationImpl& cfg) const override;
  PluginType Type() const override { return model::TypeCircuitBreaker; }

  cx_common::Result<std::shared_ptr<Result>> CircuitBreak(const std::vector<model::InstancePtr>& instances) override;
  cx_common::Result<bool> Stat(const model::InstanceGauge& gauge) override;

  // Builds the windows of a new local value (the handler of event 32769).
  cx_common::Status generateSliceWindow(const model::PluginEvent& event);

 protected:
  // The two window entries of a new local value.
  virtual model::local::SliceWindows MakeWindows() const = 0;
  // Counts the call in entry 0; true asks for an immediate check of the instance.
  virtual bool CountCall(const model::InstanceGauge& gauge, const model::Instance& instance,
                         metric::SliceWindow& window) const = 0;
  // Whether the closed instance opens at a check at `now`.
  virtual bool CheckToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now) const = 0;
  // Whether each instance of a check gets a trace line.
  virtual bool TraceEachInstance() const { return false; }

  // Step 1 of closeToOpen: a record that is not closed is never opened again.
  bool NotClosed(const model::Instance& instance) const;

  const config::ConfigurationImpl* wholeCfg_ = nullptr;
  localregistry::InstancesRegistry* registry_ = nullptr;
  std::unique_ptr<HalfOpenHandler> halfOpenHandler_;
  const cx_common::ClockPtr clock_;
  const cx_common::ClockPtr wallClock_;

 private:
  // Entry 0 of the instance's windows, and the local value that keeps it alive; none without.
  std::pair<std::shared_ptr<model::local::InstanceLocalValue>, metric::SliceWindow*> WindowOf(
      const model::Instance& instance) const;
};

// "{id: %s, host: %s, port: %d}" for the errors and lines that name an instance.
std::string InstanceText(const model::Instance& instance);

}  // namespace vestrel::plugin::circuitbreaker::common
