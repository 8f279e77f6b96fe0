/*
 * Takes one service call result through the reporter, then the breakers picked by the called
 * service's namespace and name, then at most one send to the real-time check queue, all on the
 * caller's thread. The reporter's status is held throughout and becomes the answer unless a
 * breaker fails. The members are only read after construction.
 */
#include "vestrel/pkg/flow/startup/callresult.h"

#include <optional>
#include <utility>

#include "framework/cx_common/channel_offer.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::flow::startup {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }
using log::BaseLog;

}  // namespace

CallResultIntake::CallResultIntake(Reporter report, cbcheck::BreakerChain circuitBreakerChain,
                                   std::map<model::ServiceKey, cbcheck::BreakerChain> serviceSpecificCircuitBreakerChain,
                                   std::shared_ptr<schedule::PrioritySender> rtCircuitBreakChan,
                                   std::shared_ptr<const cbcheck::CircuitBreakCallBack> circuitBreakTask)
    : report_(std::move(report)),
      circuitBreakerChain_(std::move(circuitBreakerChain)),
      serviceSpecificCircuitBreakerChain_(std::move(serviceSpecificCircuitBreakerChain)),
      rtCircuitBreakChan_(std::move(rtCircuitBreakChan)),
      circuitBreakTask_(std::move(circuitBreakTask)) {}

cx_common::Status CallResultIntake::realSyncUpdateServiceCallResult(const model::ServiceCallResult& result) const {
  // Calling an empty std::function would throw, so an absent reporter counts as success.
  cx_common::Status reported = report_ ? report_(result) : cx_common::Ok();
  if (!reported) {
    if (auto* l = BaseLog()) {
      l->Errorf("fail to report service call result of {}, error: {}", result.GetID(), reported.error().Text());
    }
  }
  const model::ServiceKey key{result.GetNamespace(), result.GetService()};
  auto own = serviceSpecificCircuitBreakerChain_.find(key);
  const cbcheck::BreakerChain& breakers =
      own == serviceSpecificCircuitBreakerChain_.end() ? circuitBreakerChain_ : own->second;
  // Without a queue no breaker's Stat runs, so the result is not counted by them either.
  if (!rtCircuitBreakChan_ || breakers.empty()) return reported;

  std::optional<cbcheck::RealTimeLimitTask> check;
  for (auto* breaker : breakers) {
    auto asked = breaker->Stat(result);
    if (!asked) {
      return std::unexpected(model::NewSDKError(model::ErrCodeCircuitBreakerError, asked.error(),
                                                "fail to do real time circuitBreak in {}", breaker->Name()));
    }
    // The loop goes on after the first yes because Stat also counts the result: answers no, yes,
    // yes make the check for the second breaker, and the third still counts.
    if (*asked && !check) {
      check = cbcheck::RealTimeLimitTask{key, result.GetID(), result.GetHost(), result.GetPort(), breaker};
    }
  }
  if (check) {
    schedule::PriorityTask task = cbcheck::NewRealTimeCheckTask(circuitBreakTask_, *check);
    if (auto* l = DetectLog()) l->Debugf("realTime circuit break task {} for {} generated", task.Name, key.String());
    // The task is moved into Send, so its name is copied first for the drop message.
    const std::string name = task.Name;
    // The context has already ended, so Send refuses where it would otherwise wait for room; a
    // refusal leaves the answer unchanged.
    if (auto st = rtCircuitBreakChan_->Send(cx_common::EndedContext(), std::move(task)); !st) {
      if (auto* l = DetectLog()) {
        l->Warnf("realTime circuit break task {} for {} dropped, the timing check covers it: {}", name, key.String(),
                 st.error().Text());
      }
    }
  }
  return reported;
}

}  // namespace vestrel::flow::startup
