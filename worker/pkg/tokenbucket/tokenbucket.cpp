#include "worker/pkg/tokenbucket/tokenbucket.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "framework/cx_common/waiters.h"
#include "framework/cx_logger/applog.h"

namespace worker::tokenbucket {
namespace {

using cx_common::ContextPtr;
using cx_common::Duration;
using cx_common::TimePoint;

// One level. The bucket's mutex guards it: the two levels change together, so a lock of their
// own would only add a second lock to take in the same order every time.
struct Level {
  int64_t token = 0;
  int64_t max = 0;

  // Takes n when more than n are held; otherwise everything held (nothing for a count at or
  // below 0) and leaves the level empty.
  int64_t takeN(int64_t n) {
    if (n < token) {
      token -= n;
      return n;
    }
    const int64_t got = token > 0 ? token : 0;
    token = 0;
    return got;
  }
  void addN(int64_t n) {
    token += n;
    if (token > max) token = max;
  }
  int64_t diff() const { return max - token; }
};

class DoubleTokenBucket final : public TokenBucket {
 public:
  DoubleTokenBucket(int64_t upperMaxSize, int64_t lowerMaxSize, int64_t rate, Options options)
      : clock_(cx_common::OrSystemClock(std::move(options.clock))),
        logger_(options.logger ? *options.logger : cx_logger::AppLogger()) {
    upper_ = Level{lowerMaxSize, upperMaxSize};
    lower_ = Level{lowerMaxSize, lowerMaxSize};
    rate_ = rate;
    credited_ = clock_->Now();
    logger_.Info("TokenBucketParam", {cx_logger::Int("upperMaxSize", upperMaxSize),
                                      cx_logger::Int("lowerMaxSize", lowerMaxSize), cx_logger::Int("rate", rate)});
  }

  void AddToken(int64_t n) override {
    if (n < 0) {
      // A grant cannot take tokens back; a negative one is a fault of the sender, not a debit.
      logger_.Warn("AddToken refuses a negative grant", {cx_logger::Int("n", n)});
      return;
    }
    std::lock_guard lock(mu_);
    Seep(clock_->Now());
    upper_.addN(n);
    waiters_.WakeAll();
  }

  int64_t NeedToken() override {
    std::lock_guard lock(mu_);
    return upper_.diff();
  }

  cx_common::Status Take(const ContextPtr& ctx) override { return TakeN(ctx, 1); }

  cx_common::Status TakeN(const ContextPtr& ctx, int64_t n) override {
    if (n <= 0) return cx_common::Ok();
    const ContextPtr& c = ctx ? ctx : cx_common::Background();
    std::unique_lock lock(mu_);
    int64_t remaining = n;
    for (;;) {
      remaining -= lower_.takeN(remaining);
      if (remaining == 0) {
        // The refill clock restarts at a complete take, but keeps the part of the next token
        // that has accrued already: a taker that wakes a little late does not lose that lag on
        // every token it waits for.
        const TimePoint now = clock_->Now();
        credited_ = std::max(credited_, now - std::chrono::nanoseconds(Interval()));
        return cx_common::Ok();
      }
      const TimePoint now = clock_->Now();
      Seep(now);
      if (lower_.token > 0) continue;
      if (c->Done()) {
        // The tokens already taken were not spent: another request may use them.
        lower_.addN(n - remaining);
        waiters_.WakeAll();
        return c->Err();
      }
      // Woken early or on time, the take looks again either way; without a due token only a
      // wake-up or the context's end can help, and the long deadline is a mere backstop. An ended
      // context is seen at the top of the next round.
      (void)waiters_.WaitUntil(lock, c, *clock_, NextDue().value_or(now + std::chrono::hours(24)));
    }
  }

  void UpdateRate(int64_t rate) override {
    std::lock_guard lock(mu_);
    if (rate <= 0) {
      logger_.Warn("UpdateRate refuses a rate of 0 or less and keeps the previous one",
                   {cx_logger::Int("rate", rate), cx_logger::Int("kept", rate_)});
      return;
    }
    if (rate == rate_) return;
    rate_ = rate;
    lower_.max = rate;
    upper_.max = static_cast<int64_t>(std::ceil(static_cast<double>(rate) * 1.02));
    waiters_.WakeAll();
  }

 private:
  // Nanoseconds per token; 0 when nothing seeps (no positive rate, or one above a billion).
  int64_t Interval() const { return rate_ <= 0 ? 0 : 1'000'000'000 / rate_; }

  // Moves the tokens due since `credited_` from the upper level to the lower one. What the lower
  // level has no room for is dropped: it leaves the upper level and does not arrive.
  void Seep(TimePoint now) {
    const int64_t interval = Interval();
    if (interval <= 0) return;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - credited_).count();
    if (elapsed < interval) return;
    const int64_t moved = upper_.takeN(elapsed / interval);
    lower_.addN(moved);
    credited_ += std::chrono::nanoseconds(moved * interval);
  }

  // When the next token reaches the lower level without help, or nullopt when only AddToken or
  // UpdateRate can bring one (nothing in the upper level, no rate, no room below).
  std::optional<TimePoint> NextDue() const {
    const int64_t interval = Interval();
    if (interval <= 0 || upper_.token <= 0 || lower_.max <= 0) return std::nullopt;
    return credited_ + std::chrono::nanoseconds(interval);
  }

  const cx_common::ClockPtr clock_;
  const cx_logger::Logger logger_;
  std::mutex mu_;
  Level upper_;
  Level lower_;
  int64_t rate_ = 0;
  TimePoint credited_;  // tokens have seeped for the time up to here
  cx_common::Waiters waiters_;
};

}  // namespace

std::shared_ptr<TokenBucket> New(int64_t upperMaxSize, int64_t lowerMaxSize, int64_t rate, Options options) {
  return std::make_shared<DoubleTokenBucket>(upperMaxSize, lowerMaxSize, rate, std::move(options));
}

namespace {

class UnlimitedBucket final : public TokenBucket {
 public:
  void AddToken(int64_t) override {}
  int64_t NeedToken() override { return 0; }
  cx_common::Status Take(const cx_common::ContextPtr&) override { return cx_common::Ok(); }
  cx_common::Status TakeN(const cx_common::ContextPtr&, int64_t) override { return cx_common::Ok(); }
  void UpdateRate(int64_t) override {}
};

}  // namespace

std::shared_ptr<TokenBucket> NewUnlimited() { return std::make_shared<UnlimitedBucket>(); }

}  // namespace worker::tokenbucket
