#include "lister/pkg/tokenbucket/tokenbucket.h"

#include <cmath>
#include <mutex>

namespace lister::tokenbucket {
namespace {

class tokenBucket final : public TokenBucket {
 public:
  tokenBucket(int64_t rate, cx_common::ClockPtr clock)
      : clock_(cx_common::OrSystemClock(std::move(clock))),
        tps_(rate),
        max_(static_cast<int64_t>(std::ceil(static_cast<double>(rate) * 1.02))),
        token_(rate),
        lastUpdated_(clock_->Now()) {}

  int64_t AsyncTakeN(int64_t n) override {
    // A request for nothing, or for a negative amount from a confused peer, gets nothing and
    // must not change the bucket (a negative take would otherwise add tokens).
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - lastUpdated_).count();
    double elapsed = static_cast<double>(elapsedNs) / 1e9;
    auto diff = static_cast<int64_t>(static_cast<double>(tps_) * elapsed);
    int64_t added = diff < 0 ? -diff : diff;
    if (added < 1) return 0;
    int64_t rate = tps_ < 0 ? -tps_ : tps_;
    // 128-bit product: a fast bucket idle for long would overflow 64 bits here.
    auto advance = static_cast<int64_t>(static_cast<__int128>(added) * 1000000000 / rate);
    lastUpdated_ += std::chrono::nanoseconds(advance);
    token_ += diff < 0 ? -added : added;
    if (token_ > max_) token_ = max_;
    if (token_ < 0) token_ = 0;
    if (n < token_) {
      token_ -= n;
      return n;
    }
    int64_t granted = token_;
    token_ = 0;
    return granted;
  }

  void UpdateRate(int64_t rate) override {
    std::lock_guard lock(mu_);
    if (rate == tps_) return;
    tps_ = rate;
    max_ = static_cast<int64_t>(static_cast<double>(rate) * 1.02);  // cut here, rounded up at creation
  }

 private:
  const cx_common::ClockPtr clock_;
  std::mutex mu_;
  int64_t tps_;
  int64_t max_;
  int64_t token_;
  cx_common::TimePoint lastUpdated_;
};

}  // namespace

std::unique_ptr<TokenBucket> NewTokenBucket(int64_t rate, cx_common::ClockPtr clock) {
  return std::make_unique<tokenBucket>(rate, std::move(clock));
}

}  // namespace lister::tokenbucket
