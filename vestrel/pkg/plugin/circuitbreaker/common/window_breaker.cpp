#include "vestrel/pkg/plugin/circuitbreaker/common/window_breaker.h"

#include <fmt/format.h>

#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"

namespace vestrel::plugin::circuitbreaker::common {

namespace {

using log::BaseLog;

cx_common::Error NoWindows(const std::string& detailFormatName, const std::string& breaker,
                           const model::Instance& instance) {
  return model::NewSDKError(model::ErrCodeInstanceInfoError,
                            cx_common::Error(cx_common::ErrorKind::kInternal,
                                             "no slice windows for instance " + InstanceText(instance)),
                            "fail to circuit break {} by {}", detailFormatName, breaker);
}

}  // namespace

std::string InstanceText(const model::Instance& instance) {
  return fmt::format("{{id: {}, host: {}, port: {}}}", instance.GetId(), instance.GetHost(), instance.GetPort());
}

WindowBreaker::WindowBreaker(cx_common::ClockPtr clock, cx_common::ClockPtr wallClock)
    : clock_(clock ? std::move(clock) : vestrel::clock::GlobalClockPtr(model::Version::kCurrent)),
      wallClock_(cx_common::OrSystemClock(std::move(wallClock))) {}

cx_common::Status WindowBreaker::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (!ctx.Config || !ctx.Plugins) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, Name() + ": init without configuration or plugins");
  }
  wholeCfg_ = ctx.Config;
  auto registry = localregistry::GetRegistry(*ctx.Config, *ctx.Plugins);
  if (!registry) return std::unexpected(registry.error());
  registry_ = *registry;
  halfOpenHandler_ = NewHalfOpenHandler(*ctx.Config, registry_);
  ctx.Plugins->RegisterEventSubscriber(model::OnInstanceLocalValueCreated,
                                       {[this](const model::PluginEvent& e) { return generateSliceWindow(e); }});
  return cx_common::Ok();
}

bool WindowBreaker::IsEnable(const config::ConfigurationImpl& cfg) const {
  return !(cfg.GetGlobal() && cfg.GetGlobal()->GetSystem() && cfg.GetGlobal()->GetSystem()->GetMode() == config::ModeWithAgent);
}

cx_common::Status WindowBreaker::generateSliceWindow(const model::PluginEvent& event) {
  model::local::DefaultInstanceLocalValue* lv = nullptr;
  if (const auto* p = std::any_cast<model::local::DefaultInstanceLocalValue*>(&event.EventObject)) lv = *p;
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::DefaultInstanceLocalValue>>(&event.EventObject)) {
    lv = p->get();
  }
  if (!lv) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           Name() + ": the local-value event carries no instance local value");
  }
  lv->SetSliceWindows(ID(), MakeWindows());
  return cx_common::Ok();
}

std::pair<std::shared_ptr<model::local::InstanceLocalValue>, metric::SliceWindow*> WindowBreaker::WindowOf(
    const model::Instance& instance) const {
  auto lv = localregistry::GetInstanceLocalValue(registry_, instance);
  if (!lv) return {nullptr, nullptr};
  const auto& windows = lv->GetSliceWindows(ID());
  if (windows.empty() || !windows[0]) return {nullptr, nullptr};
  metric::SliceWindow* window = windows[0].get();
  return {std::move(lv), window};
}

bool WindowBreaker::NotClosed(const model::Instance& instance) const {
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, instance);
  return record && record->GetStatus() != model::Status::Close;
}

cx_common::Result<bool> WindowBreaker::Stat(const model::InstanceGauge& gauge) {
  auto instance = gauge.GetCalledInstance();
  if (!instance) return false;
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, *instance);
  if (record && record->GetStatus() == model::Status::Open) return false;
  auto [lv, window] = WindowOf(*instance);
  if (!window) return std::unexpected(NoWindows("stat instance", Name(), *instance));
  if (record && record->GetStatus() == model::Status::HalfOpen && record->GetCircuitBreaker() == Name()) {
    return halfOpenHandler_->StatHalfOpenCalls(*record, gauge);
  }
  return CountCall(gauge, *instance, *window);
}

cx_common::Result<std::shared_ptr<Result>> WindowBreaker::CircuitBreak(const std::vector<model::InstancePtr>& instances) {
  auto result = std::make_shared<Result>();
  result->Now = clock_->WallNow();
  const std::string name = Name();
  for (const auto& instance : instances) {
    if (!instance) continue;
    if (TraceEachInstance()) {
      if (auto* l = BaseLog()) l->Tracef("invoke {} circuitBreaker for instance {}", name, instance->GetId());
    }
    auto [lv, window] = WindowOf(*instance);
    if (!window) {
      // One instance the cache gave no windows must not cost the decisions about the others.
      if (auto* l = BaseLog()) {
        l->Errorf("fail to circuit break instance by {}: no slice windows for instance {}, skipped", name,
                  InstanceText(*instance));
      }
      continue;
    }
    if (CheckToOpen(*instance, *window, result->Now)) {
      result->AddCloseToOpenInstance(*instance, name);
    } else {
      halfOpenHandler_->DoHalfOpenCheck(*instance, name, *result);
    }
  }
  result->RequestCountAfterHalfOpen = halfOpenHandler_->GetRequestCountAfterHalfOpen();
  return result;
}

}  // namespace vestrel::plugin::circuitbreaker::common
