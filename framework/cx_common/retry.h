// The one retry loop: a call tried again under a policy (how many tries, how long to wait between
// them) and a classifier (which failures are worth another try), on the Clock seam so that tests
// run a policy's waits without sleeping, and stopped by the caller's context, also mid-wait.
//
//   auto policy = cx_common::RetryPolicy::Fixed(3, 1s);
//   auto got = cx_common::Retry(ctx, *clock, policy, [&](int attempt) { return Fetch(attempt); });
//
// The call gets the attempt number, from 1, so that it can pick an endpoint per attempt or say
// in its log which try this is. A failure the classifier stops on, or the last try's failure, is
// returned as it is. When the context ends during a wait, the result is the context's error
// (kCancelled or kDeadline) with the last try's failure as its cause.
//
// Retry holds no state of its own: it is safe for concurrent use as far as its call is.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace cx_common {

// How many tries and how long between them. The wait after try n is
// min(wait * factor^(n-1), cap), then shortened by a random part of at most `jitter` of it, so
// that callers failing together do not come back together.
struct RetryPolicy {
  int attempts = 1;     // tries in all, the first included; 0: until the context ends
  Duration wait{};      // before the second try
  double factor = 1.0;  // growth of each later wait (1: the same wait every time)
  Duration cap{};       // longest wait; zero: no cap
  double jitter = 0.0;  // 0..1: the share of a wait that may be cut off at random
  // Also wait after the last try when it failed and the classifier would try again, for callers
  // whose pause follows every failed try; the last try's failure is returned after it all the same.
  bool waitAfterLast = false;
  // Set: the wait after try n (from 1), in place of `wait` and `factor`, for callers whose waits
  // are a setting of their own; `cap` and `jitter` still apply.
  std::function<Duration(int attempt)> waitOf;

  // `attempts` tries, `wait` apart every time.
  static RetryPolicy Fixed(int attempts, Duration wait);
  // `attempts` tries; waits from `first`, doubled each time up to `cap`, with jitter.
  static RetryPolicy Exponential(int attempts, Duration first, Duration cap, double jitter = 0.2);
  // This policy, waiting after the last failed try too.
  RetryPolicy WaitingAfterLast() const {
    RetryPolicy p = *this;
    p.waitAfterLast = true;
    return p;
  }

  // The wait after try `attempt` (from 1) before jitter, and the range a jittered wait falls in.
  Duration BaseWait(int attempt) const;
  Duration ShortestWait(int attempt) const;
};

// What to do after a failed try.
class RetryVerdict {
 public:
  static RetryVerdict Again() { return RetryVerdict(true, std::nullopt); }
  // Try again without the policy's wait (a failure that says the next try will do), as one of
  // the policy's tries all the same.
  static RetryVerdict AgainAtOnce() {
    RetryVerdict v(true, std::nullopt);
    v.waits_ = false;
    return v;
  }
  // Try again after the policy's wait, counting the tries from the first again (a failure that
  // says the service is only slow, not failing).
  static RetryVerdict AgainAnew() {
    RetryVerdict v(true, std::nullopt);
    v.anew_ = true;
    return v;
  }
  // Stop and return the try's own failure.
  static RetryVerdict Stop() { return RetryVerdict(false, std::nullopt); }
  // Stop and return `error` instead.
  static RetryVerdict StopWith(Error error) { return RetryVerdict(false, std::move(error)); }

  bool again() const { return again_; }
  bool waits() const { return waits_; }
  bool anew() const { return anew_; }
  const std::optional<Error>& replacement() const { return replacement_; }

 private:
  RetryVerdict(bool again, std::optional<Error> replacement) : again_(again), replacement_(std::move(replacement)) {}
  bool again_;
  bool waits_ = true;
  bool anew_ = false;
  std::optional<Error> replacement_;
};

// Judges a failure of try `attempt`. An empty classifier tries every failure again.
using RetryClassifier = std::function<RetryVerdict(const Error& error, int attempt)>;

namespace retry_internal {
// The jittered wait after `attempt`; false when the context ended during it.
bool Pause(const ContextPtr& ctx, Clock& clock, const RetryPolicy& policy, int attempt);
Error Stopped(const ContextPtr& ctx, Error last);

template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace retry_internal

// Runs `call(attempt)` (returning a Result<T> or Status) until it succeeds, the classifier stops,
// the tries run out or the context ends.
template <typename Call>
auto Retry(const ContextPtr& ctx, Clock& clock, const RetryPolicy& policy, Call&& call,
           const RetryClassifier& classify = {}) -> std::invoke_result_t<Call&, int> {
  using R = std::invoke_result_t<Call&, int>;
  static_assert(retry_internal::IsResult<R>::value, "the call returns a cx_common::Result or Status");
  for (int attempt = 1;; ++attempt) {
    R got = call(attempt);
    if (got.has_value()) return got;
    bool waits = true;
    bool anew = false;
    if (classify) {
      RetryVerdict verdict = classify(got.error(), attempt);
      if (!verdict.again()) {
        if (verdict.replacement()) return Fail(*verdict.replacement());
        return got;
      }
      waits = verdict.waits();
      anew = verdict.anew();
    }
    if (!anew && policy.attempts > 0 && attempt >= policy.attempts) {
      if (policy.waitAfterLast && waits) (void)retry_internal::Pause(ctx, clock, policy, attempt);
      return got;
    }
    if (!waits) {
      if (ctx && ctx->Done()) return Fail(retry_internal::Stopped(ctx, std::move(got.error())));
    } else if (!retry_internal::Pause(ctx, clock, policy, attempt)) {
      return Fail(retry_internal::Stopped(ctx, std::move(got.error())));
    }
    if (anew) attempt = 0;
  }
}

}  // namespace cx_common
