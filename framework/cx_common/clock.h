// Injectable time source: the one seam through which every component reads the time or sleeps,
// so that tests drive time by hand instead of sleeping.
//
// How a clock is passed: always as a ClockPtr (shared ownership, because background tasks
// sleeping on a clock may outlive the scope that made it). A null ClockPtr means the system
// clock; a component resolves it once, at construction, with OrSystemClock().
//
// SystemClock() is the real clock. FakeClock stands still until Advance() moves it; sleepers on
// it wake when its time passes their deadline or their context ends. Both are safe for
// concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/cx_common/context.h"

namespace cx_common {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for periods and deadlines.
  virtual TimePoint Now() const = 0;
  // Calendar time, for what is shown or stored.
  virtual WallTime WallNow() const = 0;
  // Sleeps until `deadline` or until `ctx` ends; true when the deadline was reached first.
  virtual bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) = 0;

  bool SleepFor(const ContextPtr& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

using ClockPtr = std::shared_ptr<Clock>;

// The process's real clock (never null).
ClockPtr SystemClock();
// `clock`, or the system clock when it is null.
ClockPtr OrSystemClock(ClockPtr clock);

class FakeClock final : public Clock {
 public:
  // Calendar time starts at the real time of construction, or at `wallStart`.
  FakeClock();
  explicit FakeClock(WallTime wallStart);
  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override;

  // Moves time forward and wakes the sleepers whose deadline it passes.
  void Advance(Duration d);
  // Number of tasks sleeping on the clock right now.
  size_t Sleepers() const;
  // Blocks until at least `n` tasks sleep on the clock, or `timeout` of real time passes;
  // true when they do. Tests call it before Advance so that no tick is missed.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Count of SleepUntil calls so far, and a wait until it reaches `n`: after an Advance that
  // wakes a looping task, waiting for one more entry means the task has run and sleeps again.
  uint64_t SleepEntries() const;
  bool WaitForSleepEntries(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  WallTime wall_;
  size_t sleepers_ = 0;
  uint64_t entries_ = 0;
};

// For tests that count pauses instead of waiting for them: a sleep returns at once and moves the
// clock on to its deadline, and its length is kept. A sleep on an ended context returns false
// and moves nothing, as a real sleep would.
class StepClock final : public Clock {
 public:
  StepClock();
  explicit StepClock(WallTime wallStart);
  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool SleepUntil(const ContextPtr& ctx, TimePoint deadline) override;

  // The lengths of the sleeps so far, in order.
  std::vector<Duration> Sleeps() const;
  void ClearSleeps();

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  std::vector<Duration> sleeps_;
};

}  // namespace cx_common
