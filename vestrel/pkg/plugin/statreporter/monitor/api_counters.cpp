/*
 * Maps an API call to one place in a flat array of atomic counters and turns the array back into
 * keyed counts for the upload. Add computes the index from the call and increments there; Drain
 * walks the array and looks up the key of each non-zero counter. The index formula and the loops
 * that fill the key table must keep one order (operation, code slot, delay range, outcome), or
 * counts go out under the wrong key.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/api_counters.h"

#include <array>
#include <chrono>

#include "framework/cx_common/clock.h"

namespace vestrel::plugin::statreporter::monitor {

int ApiCodeSlot(int32_t code) {
  if (code <= 0) return 0;
  const int slot = code % 1000 + 1;
  // The recursion ends after one step, because ErrCodeUnknown (1000) itself has slot 1: code 1022
  // gives 23, which is not below 23, and so becomes 1.
  return slot < kApiCodeSlots ? slot : ApiCodeSlot(model::ErrCodeUnknown);
}

model::ErrCode ApiCodeOfSlot(int slot) { return model::ErrCodeFromIndex(slot).value_or(model::ErrCodeUnknown); }

std::optional<int> ApiCounterIndex(model::ApiOperation operation, int32_t code, model::ApiDelayRange range, bool failed) {
  if (operation < 0 || operation >= model::ApiOperationMax || range < 0 || range >= kApiDelayRanges) return std::nullopt;
  // The strides are 230, 10 and 2, so operation 2, code 1003 (slot 4), range 3, not failed gives
  // 460 + 40 + 6 + 0 = 506.
  return operation * (kApiCodeSlots * kApiDelayRanges * kApiOutcomes) + ApiCodeSlot(code) * (kApiDelayRanges * kApiOutcomes) +
         range * kApiOutcomes + (failed ? 1 : 0);
}

const ApiCounterKey& ApiCounterKeyAt(int index) {
  static const std::array<ApiCounterKey, kApiCounterCount> table = [] {
    std::array<ApiCounterKey, kApiCounterCount> t{};
    int i = 0;
    for (int op = 0; op < model::ApiOperationMax; ++op) {
      for (int slot = 0; slot < kApiCodeSlots; ++slot) {
        for (int range = 0; range < kApiDelayRanges; ++range) {
          for (int outcome = 0; outcome < kApiOutcomes; ++outcome) t[i++] = {op, slot, range, outcome};
        }
      }
    }
    return t;
  }();
  // An index outside the table throws std::out_of_range; a negative one becomes a huge size_t and
  // throws too.
  return table.at(static_cast<size_t>(index));
}

ApiCounters::ApiCounters() : counters_(new std::atomic<uint32_t>[kApiCounterCount]) {
  for (int i = 0; i < kApiCounterCount; ++i) counters_[i].store(0, std::memory_order_relaxed);
}

cx_common::Status ApiCounters::Add(const model::InstanceGauge& call) {
  const auto index = ApiCounterIndex(call.GetAPI(), call.GetRetCodeValue(), call.GetDelayRange(),
                                     call.GetRetStatus() == model::RetFail);
  if (!index) {
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "api statistic outside the counters: api {}, delay range {}",
                                              call.GetAPI(), call.GetDelayRange()));
  }
  counters_[*index].fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(cx_common::SystemClock()->WallNow().time_since_epoch());
  lastUpdate_.store(now.count(), std::memory_order_relaxed);
  return {};
}

std::vector<ApiCount> ApiCounters::Drain() {
  std::vector<ApiCount> out;
  for (int i = 0; i < kApiCounterCount; ++i) {
    const uint32_t value = counters_[i].load(std::memory_order_relaxed);
    if (value == 0) continue;
    // Drains must not overlap: two that both read 5 would both subtract it and wrap the unsigned
    // counter.
    counters_[i].fetch_sub(value, std::memory_order_relaxed);
    out.push_back({ApiCounterKeyAt(i), value});
  }
  return out;
}

}  // namespace vestrel::plugin::statreporter::monitor
