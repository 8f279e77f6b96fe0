/*
 * Counts an instance's calls and failed calls in one sliding window and, at a check, compares
 * their ratio with the configured percentage. CountCall feeds the two dimensions that closeToOpen
 * later sums, so both must use the same dimension indexes. MakeWindows and closeToOpen read cfg_
 * without a null test, so they depend on an Init that succeeded.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"

#include <array>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::plugin::circuitbreaker::errorrate {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

}  // namespace

cx_common::Status CircuitBreaker::Init(const InitContext& ctx) {
  if (auto s = WindowBreaker::Init(ctx); !s) return s;
  cfg_ = ctx.Config->GetConsumer()->GetCircuitBreaker()->GetErrorRateConfig();
  if (!cfg_) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "errorRate: no errorRate settings");
  return cx_common::Ok();
}

model::local::SliceWindows CircuitBreaker::MakeWindows() const {
  return {metric::NewSliceWindow(kName, cfg_->GetMetricNumBuckets(), cfg_->GetBucketInterval(), kMetricSize, clock_),
          halfOpenHandler_->CreateHalfOpenMetricWindow(kName, clock_)};
}

bool CircuitBreaker::CountCall(const model::InstanceGauge& gauge, const model::Instance&,
                               metric::SliceWindow& window) const {
  (void)window.AddGaugeAdvance(gauge, [](const model::InstanceGauge& g, metric::Bucket& bucket) -> int64_t {
    // One gauge may stand for several calls, so its request count is added instead of 1. A failed
    // gauge raises both dimensions, which makes the failures a part of the calls.
    bucket.AddMetric(kCallsDimension, g.GetRequestCount());
    if (g.GetRetStatus() == model::RetFail) bucket.AddMetric(kFailuresDimension, g.GetRequestCount());
    return 0;
  });
  // The rate is judged only at checks.
  return false;
}

bool CircuitBreaker::closeToOpen(const model::Instance& instance, metric::SliceWindow& window,
                                 cx_common::WallTime now) const {
  if (NotClosed(instance)) return false;
  // The end lies one bucket past now so that the bucket still being filled is summed too: a 60s
  // window with 12s buckets gives now - 60s to now + 12s.
  const metric::TimeRange range{now - cfg_->GetMetricStatTimeWindow(), now + window.GetBucketInterval(),
                                metric::IncludeStart};
  static constexpr std::array<int, 2> kDimensions{kCallsDimension, kFailuresDimension};
  const auto sums = window.CalcMetricsInMultiDimensions(kDimensions, range);
  const int64_t calls = sums[0];
  const int64_t failures = sums[1];
  // The test against 0 protects the division below even when the volume threshold is 0.
  if (calls <= 0 || calls < cfg_->GetRequestVolumeThreshold()) return false;
  const double ratio = static_cast<double>(failures) / static_cast<double>(calls);
  const double threshold = static_cast<double>(cfg_->GetErrorRatePercent()) / 100.0;
  // Reaching the threshold is enough: at 50 percent, 5 of 10 gives 0.5 and opens, 4 of 10 gives
  // 0.4 and does not.
  if (ratio < threshold) return false;
  if (auto* l = DetectLog()) {
    l->Infof("closeToOpen {}: instance(id={}, address={}:{}) match condition for failRatio={:.2f}(threshold={:.2f})",
             kName, instance.GetId(), instance.GetHost(), instance.GetPort(), ratio, threshold);
  }
  return true;
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<InstanceCircuitBreaker, CircuitBreaker>(
      [] { return std::make_shared<config::ErrorRateRecord>(); });
}

}  // namespace vestrel::plugin::circuitbreaker::errorrate
