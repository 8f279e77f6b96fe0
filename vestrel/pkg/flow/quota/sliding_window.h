// Counts of passed and limited requests in time slots. The buckets use one slot as long as
// their duration, which restarts at each stage.
//
// Safe for concurrent use: counts are atomic, and a slot's restart is decided under the
// window's mutex by a compare-and-swap of its start, so one caller restarts it; a slot only
// moves forward in time. An add that
// lands between the swap and the zeroing is lost with the old slot, which the counts accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vestrel::flow::quota {

class SlidingWindow {
 public:
  struct Window {
    std::atomic<int64_t> WindowStart{0};
    std::atomic<uint32_t> PassedValue{0};
    std::atomic<uint32_t> LimitedValue{0};
  };
  struct Values {
    uint32_t Passed = 0;
    uint32_t Limited = 0;
  };

  // `slideCount` slots (at least 1) over `intervalMs` (at least 1 ms per slot).
  SlidingWindow(int slideCount, int64_t intervalMs);
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;

  uint32_t AddAndGetCurrentPassed(uint32_t n, int64_t nowMilli);
  uint32_t AddAndGetCurrentLimited(uint32_t n, int64_t nowMilli);
  // The passed count of the slot of `nowMilli` (a new slot starts at 0).
  uint32_t TouchCurrentPassed(int64_t nowMilli);
  // Takes both counts of the slot of `nowMilli` and zeroes them.
  Values AcquireCurrentValues(int64_t nowMilli);

  int64_t WindowLengthMs() const { return windowLengthMs_; }

 private:
  Window& CurrentWindow(int64_t nowMilli);

  const int slideCount_;
  const int64_t windowLengthMs_;
  std::mutex mutex_;
  std::vector<Window> windowArray_;
};

// t − (t mod d), with the remainder taken toward minus infinity so that a time before the
// epoch (a peer's bad clock) still lands in a slot; `d` must be positive.
int64_t StageStart(int64_t t, int64_t d);

}  // namespace vestrel::flow::quota
