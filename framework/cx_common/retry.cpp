/*
 * Computes the waits between tries and carries them out for the Retry loop. BaseWait gives the
 * longest wait after a try and ShortestWait the same wait with the whole jitter share cut off;
 * Pause draws a value between them and sleeps it on the given clock. Stopped builds the error for
 * a retry that the context ended.
 */
#include "framework/cx_common/retry.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace cx_common {

RetryPolicy RetryPolicy::Fixed(int attempts, Duration wait) {
  RetryPolicy p;
  p.attempts = attempts;
  p.wait = wait;
  return p;
}

RetryPolicy RetryPolicy::Exponential(int attempts, Duration first, Duration cap, double jitter) {
  RetryPolicy p;
  p.attempts = attempts;
  p.wait = first;
  p.factor = 2.0;
  p.cap = cap;
  p.jitter = jitter;
  return p;
}

Duration RetryPolicy::BaseWait(int attempt) const {
  if (waitOf) {
    Duration d = std::max(waitOf(attempt), Duration::zero());
    return cap > Duration::zero() ? std::min(d, cap) : d;
  }
  if (wait <= Duration::zero()) return Duration::zero();
  // In doubles, so that a long run of tries cannot overflow the tick count; capped before the
  // conversion back for the same reason.
  double ticks = static_cast<double>(wait.count()) * std::pow(std::max(factor, 1.0), std::max(attempt - 1, 0));
  // With a wait of 1s, factor 2 and a cap of 5s, tries 1 to 4 give 1, 2, 4 and 5s.
  if (cap > Duration::zero()) ticks = std::min(ticks, static_cast<double>(cap.count()));
  ticks = std::min(ticks, static_cast<double>(Duration::max().count() / 2));
  return Duration(static_cast<Duration::rep>(ticks));
}

Duration RetryPolicy::ShortestWait(int attempt) const {
  Duration base = BaseWait(attempt);
  // Clamped so that the result stays between zero and the base: 10s with jitter 0.2 gives 8s.
  double share = std::clamp(jitter, 0.0, 1.0);
  return base - Duration(static_cast<Duration::rep>(static_cast<double>(base.count()) * share));
}

namespace retry_internal {

bool Pause(const ContextPtr& ctx, Clock& clock, const RetryPolicy& policy, int attempt) {
  Duration longest = policy.BaseWait(attempt);
  Duration shortest = policy.ShortestWait(attempt);
  Duration d = longest;
  if (shortest < longest) {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<Duration::rep> pick(shortest.count(), longest.count());
    d = Duration(pick(random));
  }
  // Comes before the zero-wait return, so that an ended context stops the retry even when there is
  // nothing to sleep.
  if (ctx && ctx->Done()) return false;
  if (d <= Duration::zero()) return true;
  return clock.SleepFor(ctx ? ctx : Background(), d);
}

Error Stopped(const ContextPtr& ctx, Error last) {
  Status why = ctx ? ctx->Err() : Status{};
  if (why.has_value()) return Error(ErrorKind::kCancelled, "retry stopped", std::move(last));
  return Error(why.error().Kind(), why.error().Message(), std::move(last));
}

}  // namespace retry_internal
}  // namespace cx_common
