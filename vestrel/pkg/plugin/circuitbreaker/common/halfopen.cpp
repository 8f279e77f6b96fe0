#include "vestrel/pkg/plugin/circuitbreaker/common/halfopen.h"

#include <cmath>

#include "framework/cx_common/date.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"

namespace vestrel::plugin::circuitbreaker::common {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }
using log::BaseLog;

std::string TimeText(cx_common::WallTime t) {
  return cx_common::FormatRFC3339(t, {cx_common::Zone::kUTC, cx_common::RFC3339Style::Fraction::kNanos});
}

}  // namespace

const config::CircuitBreakerConfigImpl* GetServiceCircuitBreakConfig(const config::ConfigurationImpl& cfg,
                                                                    const std::string& ns, const std::string& service) {
  const auto* consumer = cfg.GetConsumer();
  if (const auto* entry = consumer->GetServiceSpecific(ns, service)) {
    if (const auto* section = entry->GetServiceCircuitBreaker()) return section;
  }
  return consumer->GetCircuitBreaker();
}

bool forceIsolate(const model::Instance& instance) { return !instance.IsHealthy() || instance.IsIsolated(); }

HalfOpenHandler::HalfOpenHandler(const config::ConfigurationImpl& cfg, localregistry::InstancesRegistry* registry)
    : wholeCfg_(&cfg),
      cbCfg_(cfg.GetConsumer()->GetCircuitBreaker()),
      enableDetection_(cfg.GetConsumer()->GetOutlierDetectionConfig() &&
                       cfg.GetConsumer()->GetOutlierDetectionConfig()->IsEnable()),
      registry_(registry) {}

std::unique_ptr<HalfOpenHandler> NewHalfOpenHandler(const config::ConfigurationImpl& cfg,
                                                   localregistry::InstancesRegistry* registry) {
  return std::make_unique<HalfOpenHandler>(cfg, registry);
}

cx_common::Duration HalfOpenHandler::GetRecoverBucketInterval() const {
  const int buckets = cbCfg_->GetRecoverNumBuckets();
  const auto window = cbCfg_->GetRecoverWindow();
  if (buckets <= 0) return window;
  return cx_common::Duration(static_cast<int64_t>(
      std::ceil(static_cast<double>(std::chrono::nanoseconds(window).count()) / static_cast<double>(buckets))));
}

std::shared_ptr<metric::SliceWindow> HalfOpenHandler::CreateHalfOpenMetricWindow(std::string name,
                                                                                 cx_common::ClockPtr clock) const {
  return metric::NewSliceWindow(std::move(name), cbCfg_->GetRecoverNumBuckets(), GetRecoverBucketInterval(), 2,
                                std::move(clock));
}

bool HalfOpenHandler::OpenToHalfOpen(const model::Instance& instance, cx_common::WallTime now,
                                     const std::string& cbName) const {
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, instance);
  if (!record || record->GetCircuitBreaker() != cbName || record->GetStatus() != model::Status::Open ||
      forceIsolate(instance)) {
    return false;
  }
  if (enableDetection_) return halfOpenByDetect(instance, record->GetStartTime());
  return now - record->GetStartTime() >= record->GetSleepWindow();
}

bool HalfOpenHandler::halfOpenByDetect(const model::Instance& instance, cx_common::WallTime recordStart) const {
  auto probe = localregistry::GetInstanceOutlierDetectorStatus(registry_, instance);
  // A probe from before the opening says nothing about the instance since.
  return probe && probe->GetStatus() == model::DetectorStatus::Healthy && probe->GetStartTime() > recordStart;
}

HalfOpenOutcome HalfOpenHandler::halfOpenConversion(cx_common::WallTime now, const model::Instance& instance,
                                                    const std::string& cbName, int allowedRequests) const {
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, instance);
  if (!record || record->GetCircuitBreaker() != cbName || record->GetStatus() != model::Status::HalfOpen) {
    return Unchanged;
  }
  if (forceIsolate(instance) || record->GetFailRequestsAfterHalfOpen() > 0) return ToOpen;
  const int32_t reported = record->GetRequestsAfterHalfOpen();
  if (reported >= allowedRequests) return ToClose;
  const int32_t allocated = record->AllocatedRequestsAfterHalfOpen();
  if (record->IsAvailable()) {
    if (now - record->GetStartTime() >= kHalfOpenExceed) {
      if (auto* l = DetectLog()) {
        l->Infof(
            "HalfOpenToOpen: instance(id={}, host={}, port={}) halfOpen exceed {}, startTime is {}, allocated "
            "reqCountAfterHalfOpen {}, reported reqCountAfterHalfOpen {}",
            instance.GetId(), instance.GetHost(), instance.GetPort(), model::DurationText(kHalfOpenExceed),
            TimeText(record->GetStartTime()), allocated, reported);
      }
    }
    return Unchanged;
  }
  if (reported >= allocated) return ToClose;
  const int64_t finalAlloc = record->GetFinalAllocateTimeInt64();
  const auto sleepWindow = cbCfg_->GetSleepWindow();
  if (finalAlloc != 0 &&
      now - cx_common::WallTime(std::chrono::duration_cast<cx_common::WallTime::duration>(
                std::chrono::nanoseconds(finalAlloc))) >=
          sleepWindow) {
    if (auto* l = DetectLog()) {
      l->Infof(
          "HalfOpenToOpen: instance(id={}, host={}, port={}) quota not available exceed {}, startTime is {}, "
          "allocated reqCountAfterHalfOpen {}, reported reqCountAfterHalfOpen {}",
          instance.GetId(), instance.GetHost(), instance.GetPort(), model::DurationText(sleepWindow),
          TimeText(record->GetStartTime()), allocated, reported);
    }
    return ToOpen;
  }
  return Unchanged;
}

bool HalfOpenHandler::StatHalfOpenCalls(model::CircuitBreakerStatus& record, const model::InstanceGauge& gauge) const {
  const bool success = gauge.GetRetStatus() == model::RetSuccess;
  const int32_t reported = record.AddRequestCountAfterHalfOpen(static_cast<int32_t>(gauge.GetRequestCount()), success);
  if (success) return false;
  // An earlier failed report on this record has already asked for its check.
  if (!record.AcquireStatusLock()) return false;
  if (auto* l = BaseLog()) {
    auto called = gauge.GetCalledInstance();
    l->Infof(
        "instance(service={}, namespace={}, host={}, port={}, instanceId={}) stat trigger halfOpen maxReqCount limit "
        "for reqCount {}",
        gauge.GetService(), gauge.GetNamespace(), called ? called->GetHost() : gauge.GetHost(),
        called ? static_cast<int>(called->GetPort()) : gauge.GetPort(), called ? called->GetId() : std::string(),
        reported);
  }
  return true;
}

void HalfOpenHandler::DoHalfOpenCheck(const model::Instance& instance, const std::string& cbName, Result& result) const {
  if (OpenToHalfOpen(instance, result.Now, cbName)) {
    result.AddOpenToHalfOpenInstance(instance, cbName);
    return;
  }
  const int allowed =
      GetServiceCircuitBreakConfig(*wholeCfg_, instance.GetNamespace(), instance.GetService())->GetRequestCountAfterHalfOpen();
  switch (halfOpenConversion(result.Now, instance, cbName, allowed)) {
    case ToClose: result.AddHalfOpenToCloseInstance(instance, cbName); break;
    case ToOpen: result.AddHalfOpenToOpenInstance(instance, cbName); break;
    case Unchanged: break;
  }
}

}  // namespace vestrel::plugin::circuitbreaker::common
