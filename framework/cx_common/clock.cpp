#include "framework/cx_common/clock.h"

namespace cx_common {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override {
    const ContextPtr& c = ctx ? ctx : Background();
    return !c->WaitUntil(deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock() : now_(TimePoint{} + std::chrono::hours(1)), wall_(std::chrono::system_clock::now()) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

bool FakeClock::SleepUntil(const ContextPtr& ctx, TimePoint deadline) {
  const ContextPtr& c = ctx ? ctx : Background();
  uint64_t id = c->AfterDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool reached;
  {
    std::unique_lock lock(mu_);
    ++sleepers_;
    ++entries_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || c->Done(); });
    --sleepers_;
    reached = now_ >= deadline && !c->Done();
  }
  if (id != 0) c->StopAfterDone(id);
  return reached;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace cx_common

namespace cx_common {

uint64_t FakeClock::SleepEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool FakeClock::WaitForSleepEntries(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return entries_ >= n; });
}

}  // namespace cx_common
