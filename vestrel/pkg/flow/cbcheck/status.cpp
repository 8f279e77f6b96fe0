/*
 * Implements the breaker state record, whose status is fixed at construction and whose half-open
 * quota is handed out through atomics. Closed and open records answer from the status alone; any
 * other status goes on to the quota. Allocate takes a unit, IsAvailable only looks, and
 * AddRequestCountAfterHalfOpen books the outcome of calls separately from both.
 */
#include "vestrel/pkg/flow/cbcheck/status.h"

#include <fmt/format.h>

#include "framework/cx_common/date.h"
#include "vestrel/pkg/clock/clock.h"

namespace vestrel::flow::cbcheck {

circuitBreakerStatus::circuitBreakerStatus(std::string circuitBreaker, model::Status status,
                                           cx_common::WallTime startTime, int maxHalfOpenAllowReqTimes,
                                           std::chrono::nanoseconds sleepWindow, cx_common::ClockPtr clock)
    : circuitBreaker_(std::move(circuitBreaker)),
      status_(status),
      startTime_(startTime),
      maxHalfOpenAllowReqTimes_(maxHalfOpenAllowReqTimes),
      sleepWindow_(sleepWindow),
      clock_(clock ? std::move(clock) : clock::GlobalClockPtr(model::Version::kCurrent)),
      stat_(static_cast<int32_t>(maxHalfOpenAllowReqTimes)) {}

// Just one caller can swap 0 for 1, and nothing here sets it back, so the latch serves once in the
// life of a record.
bool circuitBreakerStatus::AcquireStatusLock() {
  int32_t expected = 0;
  return stat_.statusLock.compare_exchange_strong(expected, 1);
}

int32_t circuitBreakerStatus::AddRequestCountAfterHalfOpen(int32_t count, bool success) {
  // Failures are added before the total, so a thread that sees the new total also sees the
  // failures that belong to it.
  if (!success) stat_.halfOpenFailRequests.fetch_add(count);
  return stat_.halfOpenRequests.fetch_add(count) + count;
}

bool circuitBreakerStatus::Allocate() {
  if (status_ == model::Status::Close) return true;
  if (status_ == model::Status::Open) return false;
  // fetch_sub returns the old value, so each caller gets its own remainder and a single one sees 0
  // and writes the stamp. A quota of 2 gives 1, 0, then -1, which is refused.
  const int32_t left = stat_.halfOpenQuota.fetch_sub(1) - 1;
  if (left == 0) {
    stat_.finalAllocTime.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count());
  }
  if (left < 0) return false;
  stat_.allocatedRequestsAfterHalfOpen.fetch_add(1);
  return true;
}

bool circuitBreakerStatus::IsAvailable() const {
  if (status_ == model::Status::Close) return true;
  if (status_ == model::Status::Open) return false;
  // Takes nothing, so another thread may use the last unit before the caller gets to Allocate,
  // whose answer is the one that counts.
  return stat_.halfOpenQuota.load() > 0;
}

std::string circuitBreakerStatus::String() const {
  return fmt::format("{{circuitBreaker:{}, status:{}, startTime:{}}}", circuitBreaker_, static_cast<int>(status_),
                     cx_common::FormatRFC3339(startTime_, {cx_common::Zone::kUTC,
                                                           cx_common::RFC3339Style::Fraction::kNanos}));
}

std::shared_ptr<circuitBreakerStatus> NewCircuitBreakerStatus(std::string circuitBreaker, model::Status status,
                                                              cx_common::WallTime startTime, int maxHalfOpenAllowReqTimes,
                                                              std::chrono::nanoseconds sleepWindow,
                                                              cx_common::ClockPtr clock) {
  return std::make_shared<circuitBreakerStatus>(std::move(circuitBreaker), status, startTime, maxHalfOpenAllowReqTimes,
                                                sleepWindow, std::move(clock));
}

}  // namespace vestrel::flow::cbcheck
