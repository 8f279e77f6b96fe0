/*
 * Turns the latest probe result of each instance into a circuit-breaking decision. Init must
 * succeed before a check, since the checks dereference the configuration and the half-open handler
 * it stores. CircuitBreak settles the policy for the whole list first, then tries three outcomes
 * per instance in a fixed order: opening on a dead probe, closing on a healthy one, and the shared
 * half-open handling for the rest. Records and probes are read from the registry, and the
 * decisions are gathered in one Result.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"

#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"

namespace vestrel::plugin::circuitbreaker::errorcheck {

namespace {

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

}  // namespace

CircuitBreaker::CircuitBreaker(cx_common::ClockPtr clock)
    : clock_(clock ? std::move(clock) : vestrel::clock::GlobalClockPtr(model::Version::kCurrent)) {}

cx_common::Status CircuitBreaker::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (!ctx.Config || !ctx.Plugins) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "errorCheck: init without configuration or plugins");
  }
  wholeCfg_ = ctx.Config;
  // May be null: the policy then falls back to "never" unless a service entry sets one, and
  // closeToOpen opens nothing because it has no interval to judge by.
  healthCheckCfg_ = ctx.Config->GetConsumer()->GetOutlierDetectionConfig();
  auto registry = localregistry::GetRegistry(*ctx.Config, *ctx.Plugins);
  if (!registry) return std::unexpected(registry.error());
  registry_ = *registry;
  halfOpenHandler_ = common::NewHalfOpenHandler(*ctx.Config, registry_);
  return cx_common::Ok();
}

bool CircuitBreaker::IsEnable(const config::ConfigurationImpl& cfg) const {
  return !(cfg.GetGlobal() && cfg.GetGlobal()->GetSystem() && cfg.GetGlobal()->GetSystem()->GetMode() == config::ModeWithAgent);
}

std::string CircuitBreaker::getInstanceDetectPolicy(const model::Instance& instance) const {
  if (const auto* entry = wholeCfg_->GetConsumer()->GetServiceSpecific(instance.GetNamespace(), instance.GetService())) {
    // An entry without a health-check section does not end the lookup; the consumer's policy below
    // applies to it.
    if (const auto* section = entry->GetHealthCheck()) return section->GetWhen();
  }
  return healthCheckCfg_ ? healthCheckCfg_->GetWhen() : std::string("never");
}

bool CircuitBreaker::closeToOpen(const model::Instance& instance, cx_common::WallTime now) const {
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, instance);
  // An instance without a record counts as closed. A record of another breaker that is open or
  // half-open stops the opening too, as its owner is not looked at here.
  if (record && record->GetStatus() != model::Status::Close) return false;
  auto lv = localregistry::GetInstanceLocalValue(registry_, instance);
  if (!lv) return false;
  auto probe = lv->GetOutlierDetectorStatus();
  // The bound is inclusive: with an interval of 10s a dead probe started 10s ago still opens, one
  // started 11s ago does not. The interval is the consumer's even where the policy came from a
  // service entry.
  return probe && probe->GetStatus() == model::DetectorStatus::Dead && healthCheckCfg_ &&
         now - probe->GetStartTime() <= healthCheckCfg_->GetInterval();
}

bool CircuitBreaker::halfOpenToCloseByDetect(const model::Instance& instance) const {
  auto record = localregistry::GetInstanceCircuitBreakerStatus(registry_, instance);
  // Only this breaker's own half-open records may be closed by a probe. Forced isolation or a
  // failure counted on the record also rules it out, which leaves the instance to DoHalfOpenCheck.
  if (!record || record->GetCircuitBreaker() != kName || record->GetStatus() != model::Status::HalfOpen ||
      common::forceIsolate(instance) || record->GetFailRequestsAfterHalfOpen() > 0) {
    return false;
  }
  auto probe = localregistry::GetInstanceOutlierDetectorStatus(registry_, instance);
  // The comparison is strict, so a probe started at the very time of the record does not close it;
  // the evidence must be newer than the half-opening.
  return probe && probe->GetStatus() == model::DetectorStatus::Healthy && probe->GetStartTime() > record->GetStartTime();
}

cx_common::Result<std::shared_ptr<Result>> CircuitBreaker::CircuitBreak(const std::vector<model::InstancePtr>& instances) {
  // The policy is looked up through the first instance, so an empty list or a null first entry
  // ends the check with no result.
  if (instances.empty() || !instances.front()) return std::shared_ptr<Result>();
  // The engine passes the instances of one service.
  if (getInstanceDetectPolicy(*instances.front()) != "always") return std::shared_ptr<Result>();
  auto result = std::make_shared<Result>();
  // Read once, so that all instances of a check are judged at the same time, the one the result
  // carries.
  result->Now = clock_->WallNow();
  for (const auto& instance : instances) {
    if (!instance) continue;
    if (auto* l = DetectLog()) l->Tracef("invoke {} circuitBreaker for instance {}", kName, instance->GetId());
    if (closeToOpen(*instance, result->Now)) {
      result->AddCloseToOpenInstance(*instance, kName);
    } else if (halfOpenToCloseByDetect(*instance)) {
      // No call result ever reaches this breaker's records, so without the probe nothing could
      // close what it opened: it would cycle between open and half-open for ever.
      result->AddHalfOpenToCloseInstance(*instance, kName);
    } else {
      // Also reached by closed instances with nothing to open them, not just by open and half-open
      // ones.
      halfOpenHandler_->DoHalfOpenCheck(*instance, kName, *result);
    }
  }
  // An empty result is dropped here, so the request count is filled in only for a result that is
  // handed out.
  if (result->IsEmpty()) return std::shared_ptr<Result>();
  result->RequestCountAfterHalfOpen = halfOpenHandler_->GetRequestCountAfterHalfOpen();
  return result;
}

void Register(Registry& registry) { registry.RegisterConfigurablePlugin<InstanceCircuitBreaker, CircuitBreaker>(); }

}  // namespace vestrel::plugin::circuitbreaker::errorcheck
