// The "errorRate" breaker: at a check, opens an instance whose failed share of the calls in its
// window reaches errorRatePercent once the window holds requestVolumeThreshold calls. It never
// opens between checks.
//
// Safe for concurrent use after Init (see WindowBreaker).
#pragma once

#include <string>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/window_breaker.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::circuitbreaker::errorrate {

inline constexpr const char* kName = "errorRate";
inline constexpr int kCallsDimension = 0;
inline constexpr int kFailuresDimension = 1;
inline constexpr int kMetricSize = 2;

class CircuitBreaker final : public common::WindowBreaker {
 public:
  explicit CircuitBreaker(cx_common::ClockPtr clock = nullptr, cx_common::ClockPtr wallClock = nullptr)
      : WindowBreaker(std::move(clock), std::move(wallClock)) {}

  cx_common::Status Init(const InitContext& ctx) override;
  std::string Name() const override { return kName; }

  // By the consumer's "errorRate" section, whatever the service.
  bool closeToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now) const;

 protected:
  // Entry 0 counts calls and failures; entry 1 is the recover window.
  model::local::SliceWindows MakeWindows() const override;
  bool CountCall(const model::InstanceGauge& gauge, const model::Instance& instance,
                 metric::SliceWindow& window) const override;
  bool CheckToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now) const override {
    return closeToOpen(instance, window, now);
  }

 private:
  const config::ErrorRateConfig* cfg_ = nullptr;
};

void Register(Registry& registry);

}  // namespace vestrel::plugin::circuitbreaker::errorrate
