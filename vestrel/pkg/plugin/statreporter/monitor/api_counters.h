// The counters of the client's own API calls between two uploads to the monitor: one 32-bit
// counter per API operation, error-code slot, delay range and outcome, in one fixed array made at
// start. Callers' threads add to them with one atomic addition; the upload task drains them by
// subtracting exactly what it read, so an addition that lands between the read and the
// subtraction stays for the next window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::plugin::statreporter::monitor {

inline constexpr int kApiCodeSlots = model::ErrCodeCount;  // 0 for success, then 1000..1021
inline constexpr int kApiDelayRanges = 5;
inline constexpr int kApiOutcomes = 2;  // 0 success, 1 failure
inline constexpr int kApiCounterCount = model::ApiOperationMax * kApiCodeSlots * kApiDelayRanges * kApiOutcomes;
static_assert(kApiCounterCount == 2990);

struct ApiCounterKey {
  model::ApiOperation operation = 0;
  int codeSlot = 0;
  model::ApiDelayRange delayRange = 0;
  int outcome = 0;
  auto operator<=>(const ApiCounterKey&) const = default;
};

// The slot of an error code: 0 for a code of 0 or less, else (code mod 1000) + 1, so that a code of
// another thousand with a remainder below 22 shares the slot of 1000 plus that remainder. A code
// whose slot would fall outside the 23 slots (1022 to 1999 and the like) counts under the slot of
// "ErrCodeUnknown" instead of running past its operation's counters.
int ApiCodeSlot(int32_t code);
// The code a slot stands for.
model::ErrCode ApiCodeOfSlot(int slot);
// The counter of one call; none for an operation or delay range outside the layout.
std::optional<int> ApiCounterIndex(model::ApiOperation operation, int32_t code, model::ApiDelayRange range, bool failed);
// The reverse of ApiCounterIndex, from a table built once.
const ApiCounterKey& ApiCounterKeyAt(int index);

struct ApiCount {
  ApiCounterKey key;
  uint32_t value = 0;
};

class ApiCounters {
 public:
  ApiCounters();

  // Counts one API call from its statistic: operation, error code, delay range and status (2 is a
  // failure). An operation or delay range outside the layout is refused with 1001 and counted
  // nowhere.
  cx_common::Status Add(const model::InstanceGauge& call);
  // Reads every counter, subtracts what was read, and returns the non-zero ones in index order.
  std::vector<ApiCount> Drain();
  // Unix nanoseconds of the last addition (0 before the first).
  int64_t LastUpdate() const { return lastUpdate_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> counters_;
  std::atomic<int64_t> lastUpdate_{0};
};

}  // namespace vestrel::plugin::statreporter::monitor
