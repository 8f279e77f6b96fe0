/*
 * Implements the real clock on top of the context's own wait, and two clocks for tests. FakeClock
 * keeps its time and counters under one mutex and uses one condition variable in both directions:
 * Advance and ended contexts wake the sleepers, and a task that starts to sleep wakes whoever
 * waits for sleepers. StepClock has no waiting at all: a sleep just moves its time.
 */
#include "framework/cx_common/clock.h"

#include <algorithm>

namespace cx_common {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override {
    const ContextPtr& c = ctx ? ctx : Background();
    // WaitUntil is true when the context ended, the opposite of what a sleep reports.
    return !c->WaitUntil(deadline);
  }
};

}  // namespace

ClockPtr SystemClock() {
  // Never destroyed: tasks may still read it while statics are torn down at exit.
  static const ClockPtr* clock = new ClockPtr(std::make_shared<RealClock>());
  return *clock;
}

ClockPtr OrSystemClock(ClockPtr clock) { return clock ? std::move(clock) : SystemClock(); }

FakeClock::FakeClock() : FakeClock(std::chrono::system_clock::now()) {}

FakeClock::FakeClock(WallTime wallStart) : now_(TimePoint{} + std::chrono::hours(1)), wall_(wallStart) {}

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
  // Registered before mu_ is taken, since on an ended context the callback runs right here and
  // locks mu_ itself. That lock also keeps a cancellation from slipping in between a sleeper's
  // check and its wait.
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
    // When both have happened, the ended context wins.
    reached = now_ >= deadline && !c->Done();
  }
  if (id != 0) c->StopAfterDone(id);
  return reached;
}

// Every sleeper is woken and checks its own deadline: with sleeps of 20 and 40 minutes, an advance
// of 30 ends the first and the second waits on.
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

StepClock::StepClock() : StepClock(std::chrono::system_clock::now()) {}

StepClock::StepClock(WallTime wallStart) : now_(TimePoint{} + std::chrono::hours(1)), wall_(wallStart) {}

TimePoint StepClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime StepClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

bool StepClock::SleepUntil(const ContextPtr& ctx, TimePoint deadline) {
  if (ctx && ctx->Done()) return false;
  std::lock_guard lock(mu_);
  // A deadline already past counts as a sleep of zero, so time does not run backwards: at 10s a
  // deadline of 15s records 5s, and the same deadline again records 0.
  const Duration d = std::max(deadline - now_, Duration::zero());
  sleeps_.push_back(d);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  return true;
}

std::vector<Duration> StepClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void StepClock::ClearSleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

}  // namespace cx_common
