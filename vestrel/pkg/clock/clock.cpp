/*
 * Keeps a steady and a wall time in two atomics, which one background task refreshes from the
 * source clock. Construction stores a first reading, InitClock stores a fresh one and starts the
 * task, and the destructor cancels and joins it. Now and WallNow only load the stored values,
 * while SleepUntil goes to the source.
 */
#include "vestrel/pkg/clock/clock.h"

namespace vestrel::clock {

namespace {

int64_t Ns(cx_common::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t Ns(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The initialisers run in declaration order, where source_ comes before both stored times, so they
// can already read from it.
ClockImpl::ClockImpl(cx_common::ClockPtr source, cx_common::Duration period)
    : source_(cx_common::OrSystemClock(std::move(source))),
      period_(period),
      steadyNs_(Ns(source_->Now())),
      wallNs_(Ns(source_->WallNow())) {
  std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
}

ClockImpl::~ClockImpl() {
  // The loop ends only when SleepFor on ctx_ returns false; it does not watch the jthread's stop
  // token. Joining before the cancel would wait forever.
  cancel_();
  if (task_.joinable()) task_.join();
}

// The two stores are separate, so a reader may pair a new steady time with the previous wall time.
void ClockImpl::Store() {
  steadyNs_.store(Ns(source_->Now()), std::memory_order_relaxed);
  wallNs_.store(Ns(source_->WallNow()), std::memory_order_relaxed);
}

bool ClockImpl::InitClock() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    Store();
    task_ = std::jthread([this] {
      while (source_->SleepFor(ctx_, period_)) Store();
    });
    started_.store(true, std::memory_order_release);
  });
  return first;
}

cx_common::TimePoint ClockImpl::Now() const {
  return cx_common::TimePoint(
      std::chrono::duration_cast<cx_common::Duration>(std::chrono::nanoseconds(steadyNs_.load(std::memory_order_relaxed))));
}

cx_common::WallTime ClockImpl::WallNow() const {
  return cx_common::WallTime(std::chrono::duration_cast<cx_common::WallTime::duration>(
      std::chrono::nanoseconds(wallNs_.load(std::memory_order_relaxed))));
}

bool ClockImpl::SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint deadline) {
  return source_->SleepUntil(ctx, deadline);
}

ClockImpl& GlobalClock(model::Version version) {
  static ClockImpl* const current = new ClockImpl();
  static ClockImpl* const older = new ClockImpl();
  return version == model::Version::kOlder ? *older : *current;
}

cx_common::ClockPtr GlobalClockPtr(model::Version version) {
  // The deleter does nothing because GlobalClock's objects must outlive every shared pointer to
  // them.
  static const cx_common::ClockPtr current(&GlobalClock(model::Version::kCurrent), [](cx_common::Clock*) {});
  static const cx_common::ClockPtr older(&GlobalClock(model::Version::kOlder), [](cx_common::Clock*) {});
  return version == model::Version::kOlder ? older : current;
}

namespace {
// The older client's clock runs from process start, whether or not a client is ever made.
[[maybe_unused]] const bool kOlderClockStarted = InitClock(model::Version::kOlder);
}  // namespace

}  // namespace vestrel::clock
