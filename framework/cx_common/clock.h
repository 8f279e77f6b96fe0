// Injectable time source. Components with periods (tickers, crons, time-outs, heartbeats) take a
// Clock so that tests drive time by hand instead of sleeping.
//
// SystemClock() is the real clock. FakeClock stands still until Advance() moves it; sleepers on
// it wake when its time passes their deadline or their context ends. Both are safe for
// concurrent use. A FakeClock must outlive every task sleeping on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

Clock& SystemClock();

class FakeClock final : public Clock {
 public:
  FakeClock();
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

}  // namespace cx_common
