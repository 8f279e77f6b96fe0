/*
 * Keeps a run of failures in each time bucket and opens an instance when the runs in its window
 * add up to the threshold. A call's report goes through CountCall and, if it failed, on to
 * closeToOpen at once; a check reaches the same test through CheckToOpen. The two paths share the
 * instance's window and differ in where the time and the settings section come from. Init must
 * have stored the consumer's settings first, as they lay out each window and serve as the
 * fallback.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::plugin::circuitbreaker::errorcount {

namespace {

using log::BaseLog;
log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

}  // namespace

cx_common::Status CircuitBreaker::Init(const InitContext& ctx) {
  if (auto s = WindowBreaker::Init(ctx); !s) return s;
  cfg_ = ctx.Config->GetConsumer()->GetCircuitBreaker()->GetErrorCountConfig();
  if (!cfg_) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "errorCount: no errorCount settings");
  return cx_common::Ok();
}

const config::ErrorCountConfig* CircuitBreaker::GetErrorCountConfig(const std::string& ns,
                                                                    const std::string& service) const {
  if (const auto* entry = wholeCfg_->GetConsumer()->GetServiceSpecific(ns, service)) {
    if (const auto* section = entry->GetServiceCircuitBreaker()) {
      // A service entry that lacks this section falls through to the consumer's settings, so the
      // result is not null once Init has succeeded.
      if (const auto* own = section->GetErrorCountConfig()) return own;
    }
  }
  return cfg_;
}

model::local::SliceWindows CircuitBreaker::MakeWindows() const {
  // The layout comes from the consumer's settings for instances of every service; a service's own
  // section affects only the threshold and the time range in closeToOpen. The second entry stays
  // null because counting uses entry 0 alone.
  return {metric::NewSliceWindow(kName, cfg_->GetMetricNumBuckets(), cfg_->GetBucketInterval(), kMetricSize, clock_),
          nullptr};
}

bool CircuitBreaker::CountCall(const model::InstanceGauge& gauge, const model::Instance& instance,
                               metric::SliceWindow& window) const {
  const auto counted = window.AddGaugeAdvance(gauge, [](const model::InstanceGauge& g, metric::Bucket& bucket) -> int64_t {
    // A failure adds its request count, so one report of 3 requests adds 3. Anything else clears
    // the current bucket only: after 6 failures in one bucket, a success in the next leaves those
    // 6 standing.
    if (g.GetRetStatus() == model::RetFail) return bucket.AddMetric(kRunDimension, g.GetRequestCount());
    bucket.SetMetric(kRunDimension, 0);
    return 0;
  });
  // A report that cleared its bucket cannot have brought the sum up to the threshold, so the
  // window is not summed for it.
  if (counted.Result <= 0) return false;
  const auto* section = GetErrorCountConfig(instance.GetNamespace(), instance.GetService());
  return closeToOpen(instance, window, wallClock_->WallNow(), *section);
}

bool CircuitBreaker::CheckToOpen(const model::Instance& instance, metric::SliceWindow& window,
                                 cx_common::WallTime now) const {
  const auto* section =
      common::GetServiceCircuitBreakConfig(*wholeCfg_, instance.GetNamespace(), instance.GetService())->GetErrorCountConfig();
  // A service section without errorCount settings falls back to the consumer's.
  return closeToOpen(instance, window, now, section ? *section : *cfg_);
}

bool CircuitBreaker::closeToOpen(const model::Instance& instance, metric::SliceWindow& window, cx_common::WallTime now,
                                 const config::ErrorCountConfig& section) const {
  if (NotClosed(instance)) return false;
  // The range ends one bucket after `now` so that it takes in the bucket still being filled. With
  // a 60s window and 6s buckets it runs from now - 60s to now + 6s.
  const metric::TimeRange range{now - section.GetMetricStatTimeWindow(), now + window.GetBucketInterval(),
                                metric::IncludeStart};
  const int64_t failures = window.CalcMetrics(kRunDimension, range);
  if (auto* l = BaseLog(); l && l->IsLevelEnabled(log::TraceLog)) {
    l->Tracef("failCount to calc closeToOpen is {} for instance {}", failures, instance.GetId());
  }
  const int threshold = section.GetContinuousErrorThreshold();
  // Reaching the threshold is enough: with 10, a sum of 9 stays closed and 10 opens.
  if (failures < threshold) return false;
  if (auto* l = DetectLog()) {
    l->Infof("closeToOpen {}: instance(id={}, address={}:{}) match condition for failCount={}(threshold={})", kName,
             instance.GetId(), instance.GetHost(), instance.GetPort(), failures, threshold);
  }
  // Nothing is opened here. On the report path the answer asks for an immediate check, on the
  // check path it marks the instance for opening.
  return true;
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<InstanceCircuitBreaker, CircuitBreaker>(
      [] { return std::make_shared<config::ErrorCountRecord>(); });
}

}  // namespace vestrel::plugin::circuitbreaker::errorcount
