// RateLimiter: a take-one request-rate limiter. Take returns when the caller's request may go:
// requests are spaced one period (one second divided by the rate) apart, and after idle time up
// to `slack` periods are saved up, so that after a pause `slack` + 1 requests pass at once before
// the spacing resumes.
//
// Each Take reserves its slot under the lock and sleeps outside it, so waiting takers queue for
// consecutive slots instead of holding the lock; a Take whose context ends while it waits fails
// with the context's error (its slot stays used). A rate of 0 or less limits nothing.
//
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace cx_common {

class RateLimiter {
 public:
  static constexpr int64_t kDefaultSlack = 10;

  explicit RateLimiter(int64_t ratePerSecond, int64_t slack = kDefaultSlack, ClockPtr clock = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  Status Take(const ContextPtr& ctx);

  int64_t Rate() const { return rate_; }

 private:
  const int64_t rate_;
  const Duration per_;
  const Duration maxSlack_;  // the most that idle time may save up, as a negative wait
  const ClockPtr clock_;
  std::mutex mu_;
  bool started_ = false;
  TimePoint last_{};    // the slot of the latest request
  Duration sleepFor_{};  // owed wait (positive) or saved-up allowance (negative)
};

using RateLimiterPtr = std::shared_ptr<RateLimiter>;

}  // namespace cx_common
