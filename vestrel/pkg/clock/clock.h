// The registry client's cached clock: one task stores the time every period (10 ms), and every
// part of the client reads the stored time instead of asking the system, accepting that it is
// up to about one period old. It stands behind the framework's Clock seam, so it reads its time
// from a source clock (the system clock, or a fake one in tests) and hands out the same
// interface.
//
// Each client version of the process has its own clock (GlobalClock): the older version's starts
// with the process, the current version's when its first client is set up (InitClock).
//
// Safe for concurrent use: one task writes the stored time, any number of tasks read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::clock {

inline constexpr std::chrono::milliseconds kRefreshPeriod{10};

class ClockImpl final : public cx_common::Clock {
 public:
  // `source` null: the system clock.
  explicit ClockImpl(cx_common::ClockPtr source = nullptr, cx_common::Duration period = kRefreshPeriod);
  ~ClockImpl() override;
  ClockImpl(const ClockImpl&) = delete;
  ClockImpl& operator=(const ClockImpl&) = delete;

  // Stores the current time and starts the refresh task, once; true only for the call that
  // started it.
  bool InitClock();
  bool Started() const { return started_.load(std::memory_order_acquire); }

  // The stored time. Before InitClock it is the source's time at construction.
  cx_common::TimePoint Now() const override;
  cx_common::WallTime WallNow() const override;
  // Sleeps on the source clock.
  bool SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint deadline) override;

 private:
  void Store();

  const cx_common::ClockPtr source_;
  const cx_common::Duration period_;
  std::atomic<int64_t> steadyNs_;
  std::atomic<int64_t> wallNs_;
  std::once_flag once_;
  std::atomic<bool> started_{false};
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  std::jthread task_;
};

// The process-wide clock of a client version (never destroyed: tasks may read it while statics
// are torn down at exit).
ClockImpl& GlobalClock(model::Version version);
// The same clock as a ClockPtr for components that take the seam (it is never freed).
cx_common::ClockPtr GlobalClockPtr(model::Version version);
// Starts a version's clock; true only for the call that started it.
inline bool InitClock(model::Version version) { return GlobalClock(version).InitClock(); }

}  // namespace vestrel::clock
