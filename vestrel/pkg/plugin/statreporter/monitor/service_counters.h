// The counters of the service calls a user reports, per called instance and result code, kept in
// the instance's local value from the moment the local cache makes it. Callers add with atomic
// additions (one insertion the first time a code is seen on an instance); the upload task drains
// each record by subtracting what it read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/cx_common/concurrent_map.h"

namespace vestrel::plugin::statreporter::monitor {

// The calls of one result code on one instance: entry 0 the successful ones, entry 1 the failed.
struct ServiceCallRecord {
  std::atomic<uint32_t> count[2] = {0, 0};
  std::atomic<int64_t> delayNs[2] = {0, 0};
};

struct ServiceCallCount {
  int32_t code = 0;
  uint32_t count[2] = {0, 0};
  int64_t delayNs[2] = {0, 0};
};

class InstanceCallWindows {
 public:
  // One reported result: `requests` calls with the code, `failed` when their status says so.
  void Add(int32_t code, bool failed, uint32_t requests, int64_t delayNs, int64_t nowNs);
  // Every record with something counted since its last drain, by what was read. The skip is
  // decided on the counters themselves, not on the update and read times: a time stored a moment
  // after its addition could otherwise leave that addition unsent behind a later read time.
  std::vector<ServiceCallCount> Drain(int64_t nowNs);

  int64_t UpdateTime() const { return updateTime_.load(std::memory_order_relaxed); }
  int64_t ReadTime() const { return readTime_.load(std::memory_order_relaxed); }

 private:
  cx_common::ConcurrentMap<int32_t, std::shared_ptr<ServiceCallRecord>> windows_;
  std::atomic<int64_t> updateTime_{0};
  std::atomic<int64_t> readTime_{0};
};

}  // namespace vestrel::plugin::statreporter::monitor
