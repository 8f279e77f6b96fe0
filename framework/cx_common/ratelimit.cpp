/*
 * Keeps one running balance of owed wait under the lock, turns a positive balance into a reserved
 * slot, and sleeps until that slot outside the lock.
 */
#include "framework/cx_common/ratelimit.h"

namespace cx_common {
namespace {

Duration PeriodOf(int64_t rate) {
  if (rate <= 0) return Duration::zero();
  // A rate above one billion divides to zero, which Take treats as no limit.
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(1'000'000'000 / rate));
}

}  // namespace

RateLimiter::RateLimiter(int64_t ratePerSecond, int64_t slack, ClockPtr clock)
    : rate_(ratePerSecond),
      per_(PeriodOf(ratePerSecond)),
      maxSlack_(-PeriodOf(ratePerSecond) * (slack > 0 ? slack : 0)),
      clock_(OrSystemClock(std::move(clock))) {}

Status RateLimiter::Take(const ContextPtr& ctx) {
  if (per_ <= Duration::zero()) return Ok();
  TimePoint slot;
  TimePoint now;
  {
    std::lock_guard lock(mu_);
    now = clock_->Now();
    if (!started_) {
      started_ = true;
      last_ = now;
      return Ok();
    }
    // last_ may lie in the future: with a 100ms period and the latest slot 100ms ahead, the next
    // taker owes 200ms.
    sleepFor_ += per_ - (now - last_);
    if (sleepFor_ < maxSlack_) sleepFor_ = maxSlack_;
    if (sleepFor_ > Duration::zero()) {
      slot = now + sleepFor_;
      last_ = slot;
      sleepFor_ = Duration::zero();
    } else {
      last_ = now;
      return Ok();
    }
  }
  if (!clock_->SleepUntil(ctx, slot)) {
    const ContextPtr& c = ctx ? ctx : Background();
    return c->Err();
  }
  return Ok();
}

}  // namespace cx_common
