// The breaker state record the circuit-break check writes for an instance: which breaker decided,
// the state and when it began, the sleep window, and the half-open counters (the trial calls
// still to hand out, handed out, reported back and reported failed, when the last one was handed
// out, and a one-time latch).
//
// Only the counters and the latch ever change, and only through atomic operations, so a record
// is shared by every reader (balancers, routers, breakers) without a lock. A new decision
// replaces the record whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::flow::cbcheck {

// The counters of one record.
struct circuitBreakStat {
  explicit circuitBreakStat(int32_t quota) : halfOpenQuota(quota) {}
  std::atomic<int32_t> halfOpenQuota;  // may go below 0
  std::atomic<int32_t> allocatedRequestsAfterHalfOpen{0};
  std::atomic<int32_t> halfOpenRequests{0};
  std::atomic<int32_t> halfOpenFailRequests{0};
  std::atomic<int64_t> finalAllocTime{0};  // Unix nanoseconds; 0 until the quota reaches 0
  std::atomic<int32_t> statusLock{0};
};

class circuitBreakerStatus final : public model::CircuitBreakerStatus {
 public:
  // `clock` stamps the final allocation (null: the client's cached clock).
  circuitBreakerStatus(std::string circuitBreaker, model::Status status, cx_common::WallTime startTime,
                       int maxHalfOpenAllowReqTimes, std::chrono::nanoseconds sleepWindow,
                       cx_common::ClockPtr clock = nullptr);

  bool AcquireStatusLock() override;
  int32_t AddRequestCountAfterHalfOpen(int32_t count, bool success) override;
  bool Allocate() override;
  int32_t AllocatedRequestsAfterHalfOpen() const override { return stat_.allocatedRequestsAfterHalfOpen.load(); }
  std::string GetCircuitBreaker() const override { return circuitBreaker_; }
  int32_t GetFailRequestsAfterHalfOpen() const override { return stat_.halfOpenFailRequests.load(); }
  int64_t GetFinalAllocateTimeInt64() const override { return stat_.finalAllocTime.load(); }
  int32_t GetRequestsAfterHalfOpen() const override { return stat_.halfOpenRequests.load(); }
  std::chrono::nanoseconds GetSleepWindow() const override { return sleepWindow_; }
  std::chrono::system_clock::time_point GetStartTime() const override { return startTime_; }
  model::Status GetStatus() const override { return status_; }
  bool IsAvailable() const override;

  int GetMaxHalfOpenAllowReqTimes() const { return maxHalfOpenAllowReqTimes_; }
  // "{circuitBreaker:%s, status:%v, startTime:%v}", for log lines.
  std::string String() const;

 private:
  const std::string circuitBreaker_;
  const model::Status status_;
  const cx_common::WallTime startTime_;
  const int maxHalfOpenAllowReqTimes_;
  const std::chrono::nanoseconds sleepWindow_;
  const cx_common::ClockPtr clock_;
  circuitBreakStat stat_;
};

std::shared_ptr<circuitBreakerStatus> NewCircuitBreakerStatus(std::string circuitBreaker, model::Status status,
                                                              cx_common::WallTime startTime, int maxHalfOpenAllowReqTimes,
                                                              std::chrono::nanoseconds sleepWindow,
                                                              cx_common::ClockPtr clock = nullptr);

}  // namespace vestrel::flow::cbcheck
