#include "vestrel/pkg/flow/quota/sliding_window.h"

#include <algorithm>

namespace vestrel::flow::quota {

int64_t StageStart(int64_t t, int64_t d) {
  int64_t r = t % d;
  if (r < 0) r += d;
  return t - r;
}

SlidingWindow::SlidingWindow(int slideCount, int64_t intervalMs)
    : slideCount_(std::max(1, slideCount)),
      windowLengthMs_(std::max<int64_t>(1, intervalMs / std::max(1, slideCount))),
      windowArray_(static_cast<size_t>(slideCount_)) {
  // A fresh slot must not look current for the epoch's first stage.
  for (auto& w : windowArray_) w.WindowStart.store(-1, std::memory_order_relaxed);
}

SlidingWindow::Window& SlidingWindow::CurrentWindow(int64_t nowMilli) {
  const int64_t start = StageStart(nowMilli, windowLengthMs_);
  const int64_t slot = (start / windowLengthMs_) % slideCount_;
  Window& w = windowArray_[static_cast<size_t>(slot < 0 ? slot + slideCount_ : slot)];
  int64_t old = w.WindowStart.load(std::memory_order_acquire);
  // A slot only moves forward: a time of an earlier slot (a clock stepped back, a server's time
  // a little behind ours) counts into the slot as it is instead of zeroing the current counts.
  if (old >= start) return w;
  std::lock_guard lock(mutex_);
  if (w.WindowStart.compare_exchange_strong(old, start, std::memory_order_acq_rel)) {
    w.PassedValue.exchange(0, std::memory_order_acq_rel);
    w.LimitedValue.exchange(0, std::memory_order_acq_rel);
  }
  return w;
}

uint32_t SlidingWindow::AddAndGetCurrentPassed(uint32_t n, int64_t nowMilli) {
  return CurrentWindow(nowMilli).PassedValue.fetch_add(n, std::memory_order_acq_rel) + n;
}

uint32_t SlidingWindow::AddAndGetCurrentLimited(uint32_t n, int64_t nowMilli) {
  return CurrentWindow(nowMilli).LimitedValue.fetch_add(n, std::memory_order_acq_rel) + n;
}

uint32_t SlidingWindow::TouchCurrentPassed(int64_t nowMilli) {
  return CurrentWindow(nowMilli).PassedValue.load(std::memory_order_acquire);
}

SlidingWindow::Values SlidingWindow::AcquireCurrentValues(int64_t nowMilli) {
  Window& w = CurrentWindow(nowMilli);
  return Values{w.PassedValue.exchange(0, std::memory_order_acq_rel), w.LimitedValue.exchange(0, std::memory_order_acq_rel)};
}

}  // namespace vestrel::flow::quota
