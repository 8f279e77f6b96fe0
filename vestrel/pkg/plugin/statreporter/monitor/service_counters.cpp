/*
 * Counts service calls per result code with relaxed atomics, so that reporting threads and a drain
 * can overlap without a lock around the counters.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/service_counters.h"

namespace vestrel::plugin::statreporter::monitor {

void InstanceCallWindows::Add(int32_t code, bool failed, uint32_t requests, int64_t delayNs, int64_t nowNs) {
  auto [record, found] = windows_.LoadOrCompute(code, [] { return std::make_shared<ServiceCallRecord>(); });
  (void)found;
  updateTime_.store(nowNs, std::memory_order_relaxed);
  const int e = failed ? 1 : 0;
  record->count[e].fetch_add(requests, std::memory_order_relaxed);
  record->delayNs[e].fetch_add(delayNs, std::memory_order_relaxed);
}

std::vector<ServiceCallCount> InstanceCallWindows::Drain(int64_t nowNs) {
  std::vector<ServiceCallCount> out;
  readTime_.store(nowNs, std::memory_order_relaxed);
  windows_.Range([&](const int32_t& code, const std::shared_ptr<ServiceCallRecord>& r) {
    ServiceCallCount c;
    c.code = code;
    bool any = false;
    for (int e = 0; e < 2; ++e) {
      c.count[e] = r->count[e].load(std::memory_order_relaxed);
      // Subtracting keeps what arrives in between: if 3 is read and another thread adds 2, 2
      // remain for the next drain, where storing zero would lose them.
      if (c.count[e] != 0) r->count[e].fetch_sub(c.count[e], std::memory_order_relaxed);
      c.delayNs[e] = r->delayNs[e].load(std::memory_order_relaxed);
      if (c.delayNs[e] > 0) r->delayNs[e].fetch_sub(c.delayNs[e], std::memory_order_relaxed);
      // A drain can fall between the two additions of Add, so a delay may turn up without its
      // count and must still be passed on.
      any = any || c.count[e] != 0 || c.delayNs[e] > 0;
    }
    if (any) out.push_back(c);
    return true;
  });
  return out;
}

}  // namespace vestrel::plugin::statreporter::monitor
