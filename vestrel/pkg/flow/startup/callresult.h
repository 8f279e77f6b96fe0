// The engine's intake of a service call result: the statistics reporters count it, the breakers
// of the called service count it in the instance's windows, and when one of them asks for it a
// real-time circuit-break check of the instance goes to the circuit-break task.
//
// A reporter's failure does not hide the result from the breakers (it is logged and answered
// afterwards), and the check is queued without waiting: a full or closed queue drops it with a
// log line, and the periodic check covers the instance. So a caller's request thread never hangs
// on the circuit-break task.
//
// Safe for concurrent use: the chains and the queue are fixed at construction.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/flow/cbcheck/check.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/provider_requests.h"

namespace vestrel::flow::startup {

class CallResultIntake {
 public:
  // Hands a record to the statistics reporters (metric type 1).
  using Reporter = std::function<cx_common::Status(const model::InstanceGauge&)>;

  // `rtCircuitBreakChan` and `circuitBreakTask` are none when breaking is off everywhere.
  CallResultIntake(Reporter report, cbcheck::BreakerChain circuitBreakerChain,
                   std::map<model::ServiceKey, cbcheck::BreakerChain> serviceSpecificCircuitBreakerChain,
                   std::shared_ptr<schedule::PrioritySender> rtCircuitBreakChan,
                   std::shared_ptr<const cbcheck::CircuitBreakCallBack> circuitBreakTask);

  // The reporters, then the breakers (those of the service's own entry when it has one, even an
  // empty list, else the default ones), then at most one real-time check, for the first breaker
  // that asked. A breaker error ends it with 1008 "fail to do real time circuitBreak in <name>"
  // before the later breakers; else the reporter's error, if any.
  cx_common::Status realSyncUpdateServiceCallResult(const model::ServiceCallResult& result) const;

 private:
  const Reporter report_;
  const cbcheck::BreakerChain circuitBreakerChain_;
  const std::map<model::ServiceKey, cbcheck::BreakerChain> serviceSpecificCircuitBreakerChain_;
  const std::shared_ptr<schedule::PrioritySender> rtCircuitBreakChan_;
  const std::shared_ptr<const cbcheck::CircuitBreakCallBack> circuitBreakTask_;
};

}  // namespace vestrel::flow::startup
