// The "errorCount" breaker: opens an instance once the failures counted in its window since the
// last success of each bucket reach continuousErrorThreshold, right after the call that got
// there (its Stat asks for an immediate check) or at a check.
//
// Safe for concurrent use after Init (see WindowBreaker).
#pragma once

#include <string>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/window_breaker.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::circuitbreaker::errorcount {

inline constexpr const char* kName = "errorCount";
// Counter 2 of a bucket holds the bucket's run of failures; counters 0 and 1 stay 0.
inline constexpr int kRunDimension = 2;
inline constexpr int kMetricSize = 3;

class CircuitBreaker final : public common::WindowBreaker {
 public:
  explicit CircuitBreaker(cx_common::ClockPtr clock = nullptr, cx_common::ClockPtr wallClock = nullptr)
      : WindowBreaker(std::move(clock), std::move(wallClock)) {}

  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }

  // The service's "errorCount" section when it has a servicesSpecific entry, else the consumer's.
  const config::ErrorCountConfig* GetErrorCountConfig(const std::string& ns, const std::string& service) const;
  // Whether the failures in [now - window, now + bucket] reach the section's threshold.
  bool closeToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now,
                   const config::ErrorCountConfig& section) const;

 protected:
  model::local::SliceWindows MakeWindows() const override;
  bool CountCall(const model::InstanceGauge& gauge, const model::Instance& instance,
                 metric::SliceWindow& window) const override;
  bool CheckToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now) const override;
  bool TraceEachInstance() const override { return true; }

 private:
  const config::ErrorCountConfig* cfg_ = nullptr;
};

// The breaker and its settings kind into `registry`.
void Register(Registry& registry);

}  // namespace vestrel::plugin::circuitbreaker::errorcount
