/*
 * Turns the configured breakers into chains and settings once, then uses them to decide which
 * instances to open, half-open or close. The timing Process applies the check period and picks the
 * chain; the real-time Process skips both and brings its own breaker and a single instance. Both
 * end in doCircuitBreakForService, which asks the breakers, drops ids already decided and has
 * buildInstanceProperty make the records. Each record's sleep window depends on the state the
 * registry still holds, so the registry is updated only after all records are built.
 */
#include "vestrel/pkg/flow/cbcheck/check.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "framework/cx_common/date.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/flow/cbcheck/status.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/service_event.h"
#include "vestrel/pkg/plugin/chain.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"

namespace vestrel::flow::cbcheck {

namespace {

namespace lr = plugin::localregistry;

log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }
using log::BaseLog;

std::string KeyText(const model::ServiceKey& key) { return key.String(); }

cx_common::Result<BreakerChain> ChainOf(const std::vector<std::string>& names, const plugin::Supplier& plugins) {
  return plugin::GetPluginChain<InstanceCircuitBreaker>(plugins, model::TypeCircuitBreaker, names, "a circuit breaker");
}

// The pointer form of any_cast yields null on a type mismatch instead of throwing, so each known
// type is tried in turn. A null breaker record, or one of another class, ends up as "?".
std::string PropertyValueText(const std::any& value) {
  if (const auto* record = std::any_cast<model::CircuitBreakerStatusPtr>(&value)) {
    if (const auto* own = dynamic_cast<const circuitBreakerStatus*>(record->get())) return own->String();
  }
  if (const auto* record = std::any_cast<model::OutlierDetectorStatusPtr>(&value)) {
    return model::OutlierDetectorStatusText(record->get());
  }
  return "?";
}

}  // namespace

// An empty chain makes Process end the timing check for services that have no entry of their own.
cx_common::Result<BreakerChain> GetCircuitBreakers(const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins) {
  const auto* section = cfg.GetConsumer()->GetCircuitBreaker();
  if (!section->IsEnable()) return BreakerChain{};
  return ChainOf(section->GetChain(), plugins);
}

cx_common::Result<std::map<model::ServiceKey, BreakerChain>> GetServiceSpecificCircuitBreakers(
    const config::ConfigurationImpl& cfg, const plugin::Supplier& plugins) {
  std::map<model::ServiceKey, BreakerChain> chains;
  for (const auto* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    const model::ServiceKey key{entry->GetNamespace(), entry->GetService()};
    const auto* section = entry->GetServiceCircuitBreaker();
    if (!section || !section->IsEnable()) {
      // The empty chain is stored rather than left out: Process falls back to the consumer's chain
      // when a key is missing, which would switch breaking back on for this service.
      chains[key] = {};
      continue;
    }
    auto chain = ChainOf(section->GetChain(), plugins);
    if (!chain) return std::unexpected(chain.error());
    chains[key] = std::move(*chain);
  }
  return chains;
}

CircuitBreakServiceConfig ServiceConfigOf(const config::CircuitBreakerConfigImpl& section) {
  if (!section.IsEnable()) return {};
  return {section.GetCheckPeriod(), section.GetSleepWindow(), section.GetMaxSleepWindow(), section.GetExpansionFactor()};
}

std::map<model::ServiceKey, CircuitBreakServiceConfig> GetServiceSpecificCircuitBreakConfig(
    const config::ConfigurationImpl& cfg) {
  std::map<model::ServiceKey, CircuitBreakServiceConfig> configs;
  for (const auto* entry : cfg.GetConsumer()->GetAllServiceSpecific()) {
    const auto* section = entry->GetServiceCircuitBreaker();
    // An entry without a section gets zeros, not the consumer's settings. In Process a zero period
    // never skips, and the same entry's empty chain then ends the task. If two entries name one
    // service, the later wins here and in the chain map alike.
    configs[{entry->GetNamespace(), entry->GetService()}] = section ? ServiceConfigOf(*section) : CircuitBreakServiceConfig{};
  }
  return configs;
}

// A null request is the normal result of a check that decided nothing, and reads "nil" in the log.
std::string RequestText(const lr::ServiceUpdateRequest* request) {
  if (!request) return "nil";
  std::string props;
  for (const auto& p : request->Properties) {
    if (!props.empty()) props += ", ";
    std::string inner;
    for (const auto& [name, value] : p.Properties) inner += name + ":" + PropertyValueText(value);
    props += "{ID: " + p.ID + ", Properties: " + (inner.empty() ? "<nil>" : inner) + "}";
  }
  return "{Service: " + request->ServiceKey.Service + ", Namespace: " + request->ServiceKey.Namespace +
         ", Properties: " + (props.empty() ? "<nil>" : props) + "}";
}

CircuitBreakCallBack::CircuitBreakCallBack(BreakerChain chain, std::map<model::ServiceKey, BreakerChain> serviceChains,
                                           lr::InstancesRegistry* registry, CircuitBreakServiceConfig publicConfig,
                                           std::map<model::ServiceKey, CircuitBreakServiceConfig> serviceConfigs,
                                           cx_common::ClockPtr clock)
    : circuitBreakerChain_(std::move(chain)),
      serviceSpecificCircuitBreakerChain_(std::move(serviceChains)),
      registry_(registry),
      servicePublicConfig_(publicConfig),
      serviceSpecificConfig_(std::move(serviceConfigs)),
      clock_(clock ? std::move(clock) : clock::GlobalClockPtr(model::Version::kCurrent)) {}

cx_common::Result<std::shared_ptr<CircuitBreakCallBack>> NewCircuitBreakCallBack(const config::ConfigurationImpl& cfg,
                                                                                const plugin::Supplier& plugins,
                                                                                cx_common::ClockPtr clock) {
  auto registry = lr::GetRegistry(cfg, plugins);
  if (!registry) return std::unexpected(registry.error());
  auto chain = GetCircuitBreakers(cfg, plugins);
  if (!chain) return std::unexpected(chain.error());
  auto chains = GetServiceSpecificCircuitBreakers(cfg, plugins);
  if (!chains) return std::unexpected(chains.error());
  const auto* section = cfg.GetConsumer()->GetCircuitBreaker();
  // Read without asking IsEnable, unlike ServiceConfigOf, so ConfigOf has these values for
  // services without an entry even when the consumer's breaking is off.
  const CircuitBreakServiceConfig publicConfig{section->GetCheckPeriod(), section->GetSleepWindow(),
                                               section->GetMaxSleepWindow(), section->GetExpansionFactor()};
  return std::make_shared<CircuitBreakCallBack>(std::move(*chain), std::move(*chains), *registry, publicConfig,
                                                GetServiceSpecificCircuitBreakConfig(cfg), std::move(clock));
}

// The reference points into members that are const after construction, so it stays valid as long
// as the callback lives.
const CircuitBreakServiceConfig& CircuitBreakCallBack::ConfigOf(const model::ServiceKey& key) const {
  auto it = serviceSpecificConfig_.find(key);
  return it == serviceSpecificConfig_.end() ? servicePublicConfig_ : it->second;
}

// TERMINATE is returned for a key that is no ServiceKey and for an empty chain, SKIP when the
// period has not passed. Everything else gives CONTINUE, including a failed update, which is only
// logged.
schedule::TaskResult CircuitBreakCallBack::Process(const schedule::TaskKey& taskKey, const schedule::TaskValuePtr&,
                                                   std::optional<cx_common::TimePoint> lastProcessTime) {
  const auto* key = std::get_if<model::ServiceKey>(&taskKey);
  if (!key) return schedule::TERMINATE;
  const auto checkPeriod = ConfigOf(*key).Interval;
  // A first run has no last time and checks at once. With a period of 30s, a run 10s after the
  // last one is skipped and one at exactly 30s goes ahead.
  if (lastProcessTime && clock_->Now() - *lastProcessTime < checkPeriod) return schedule::SKIP;
  if (auto* l = DetectLog()) {
    l->Debugf("start to do timing circuitBreak check for {}, checkPeriod {}, now is {}", KeyText(*key),
              model::DurationText(checkPeriod),
              cx_common::FormatRFC3339(clock_->WallNow(), {cx_common::Zone::kUTC,
                                                           cx_common::RFC3339Style::Fraction::kNanos}));
  }
  auto own = serviceSpecificCircuitBreakerChain_.find(*key);
  // A service's own chain replaces the consumer's chain; the two are never combined.
  const BreakerChain& chain = own == serviceSpecificCircuitBreakerChain_.end() ? circuitBreakerChain_ : own->second;
  if (chain.empty()) {
    if (auto* l = DetectLog()) l->Infof("service {} not enable circuitbreak", KeyText(*key));
    return schedule::TERMINATE;
  }
  auto instances = registry_->GetInstances(*key, false, true);
  // Missing or empty instances do not end the task, since a later run may find them.
  if (!instances || !instances->IsInitialized() || instances->GetInstances().empty()) {
    if (auto* l = DetectLog()) l->Infof("instances not initialized for {}", KeyText(*key));
    return schedule::CONTINUE;
  }
  const auto outcome = doCircuitBreakForService(*key, instances.get(), nullptr, chain);
  if (auto* l = DetectLog()) {
    if (!outcome.Status) {
      l->Errorf("fail to do timing circuitBreak check for {}, result is {}, error: {}", KeyText(*key),
                RequestText(outcome.Request.get()), outcome.Status.error().Text());
    } else {
      l->Debugf("success to timing circuitBreak check for {}, result is {}", KeyText(*key),
                RequestText(outcome.Request.get()));
    }
  }
  return schedule::CONTINUE;
}

// Collects the decisions of every breaker first and builds records afterwards, so that an id
// claimed by an earlier breaker is gone from the later results before anything is written.
CheckOutcome CircuitBreakCallBack::doCircuitBreakForService(const model::ServiceKey& key,
                                                            const model::ServiceInstances* instances,
                                                            const model::InstancePtr& single,
                                                            const BreakerChain& chain) const {
  std::vector<model::InstancePtr> targets;
  if (single) targets.push_back(single);
  else if (instances) targets = instances->GetInstances();
  if (targets.empty()) return {};

  std::set<std::string> claimed;
  // The kept results, with the name of the breaker that gave each.
  std::vector<std::pair<std::string, std::shared_ptr<plugin::circuitbreaker::Result>>> kept;
  for (auto* breaker : chain) {
    auto result = breaker->CircuitBreak(targets);
    if (!result) {
      if (auto* l = BaseLog()) {
        l->Errorf("fail to do timingCircuitBreak {} for {}, error: {}", breaker->Name(), KeyText(key),
                  result.error().Text());
      }
      // A failed breaker claims no ids, so the breakers after it can still decide on the same
      // instances.
      continue;
    }
    if (!*result) continue;
    // Works on a copy, so that erasing ids leaves the breaker's own result untouched.
    auto trimmed = std::make_shared<plugin::circuitbreaker::Result>(**result);
    // The order of this list sets the precedence within one result. If the first breaker lists i1
    // to open and to half-open, and the second lists i1 to close and i2 to open, what remains is
    // i1 open from the first and i2 open from the second.
    for (auto* set : {&trimmed->InstancesToOpen, &trimmed->InstancesToHalfOpen, &trimmed->InstancesToClose}) {
      for (auto it = set->begin(); it != set->end();) {
        if (claimed.insert(*it).second) ++it;
        else it = set->erase(it);
      }
    }
    kept.emplace_back(breaker->Name(), std::move(trimmed));
  }

  auto request = std::make_shared<lr::ServiceUpdateRequest>();
  request->ServiceKey = key;
  // The sets no longer overlap, so the order of these calls affects only the order of records in
  // the request, not which decision wins.
  for (const auto& [name, result] : kept) {
    buildInstanceProperty(key, *result, result->InstancesToHalfOpen, model::Status::HalfOpen, name, *request);
    buildInstanceProperty(key, *result, result->InstancesToOpen, model::Status::Open, name, *request);
    buildInstanceProperty(key, *result, result->InstancesToClose, model::Status::Close, name, *request);
  }
  // Without any decision the registry is not called, and the outcome is Ok with a null Request.
  if (request->Properties.empty()) return {};
  CheckOutcome outcome;
  outcome.Status = registry_->UpdateInstances(*request);
  // The request is kept even when the update failed, so that the caller can log what was refused.
  outcome.Request = std::move(request);
  return outcome;
}

// Appends one record per id to the request and changes nothing in the registry. The current state
// is looked up for each id because the new sleep window may build on the old one.
void CircuitBreakCallBack::buildInstanceProperty(const model::ServiceKey& key,
                                                 const plugin::circuitbreaker::Result& result,
                                                 const std::set<std::string>& ids, model::Status status,
                                                 const std::string& breaker,
                                                 lr::ServiceUpdateRequest& request) const {
  if (ids.empty()) return;
  auto instances = registry_->GetInstances(key, true, true);
  const auto& settings = ConfigOf(key);
  auto service = std::make_shared<const model::ServiceKey>(key);
  for (const auto& id : ids) {
    // Stays null when the registry no longer knows the instance or has no breaker state for it;
    // the record then starts with the configured window.
    model::CircuitBreakerStatusPtr current;
    if (instances) {
      if (auto instance = instances->GetInstance(id)) current = lr::GetInstanceCircuitBreakerStatus(registry_, *instance);
    }
    auto sleepWindow = std::chrono::nanoseconds(settings.SleepWindow);
    if (current) {
      // Only going from half-open back to open lengthens the window. With a SleepWindow of 30s, a
      // factor of 2 and a maximum of 300s, the first opening gets 30s, half-open keeps 30s, the
      // next opening gets 60s, then 120s, 240s and at last 300s instead of 480s.
      if (current->GetStatus() == model::Status::HalfOpen && status == model::Status::Open) {
        sleepWindow = std::min<std::chrono::nanoseconds>(current->GetSleepWindow() * settings.ExpansionFactor,
                                                         settings.MaxSleepWindow);
      } else if (status != model::Status::Close) {
        // Other moves to open or half-open carry the window over. Closing skips this branch and so
        // records the configured window, from which the next opening starts again.
        sleepWindow = current->GetSleepWindow();
      }
    }
    model::CircuitBreakerStatusPtr record =
        NewCircuitBreakerStatus(breaker, status, result.Now, result.RequestCountAfterHalfOpen, sleepWindow, clock_);
    lr::InstanceProperties property;
    property.Service = service;
    property.ID = id;
    property.Properties.emplace(std::string(lr::PropertyCircuitBreakerStatus), std::move(record));
    request.Properties.push_back(std::move(property));
  }
}

// Checks one instance without regard to the check period or the service's configured chain; the
// service's settings still apply to the sleep window. When the instances are not initialized, the
// instance is gone or no breaker was given, it returns early and leaves last_ as it was.
void CircuitBreakRealTimeCallBack::Process() {
  auto* registry = commonCallBack_->Registry();
  auto instances = registry->GetInstances(task_.SvcKey, false, true);
  if (!instances || !instances->IsInitialized()) return;
  auto instance = instances->GetInstance(task_.InstID);
  if (!instance || !task_.CircuitBreaker) return;
  auto outcome =
      commonCallBack_->doCircuitBreakForService(task_.SvcKey, instances.get(), instance, BreakerChain{task_.CircuitBreaker});
  if (auto* l = DetectLog()) {
    if (!outcome.Status) {
      l->Errorf("fail to do realtime circuitBreak check for {}, result is {}, error: {}", KeyText(task_.SvcKey),
                RequestText(outcome.Request.get()), outcome.Status.error().Text());
    } else {
      l->Infof("success to realtime circuitBreak check for {}, result is {}", KeyText(task_.SvcKey),
               RequestText(outcome.Request.get()));
    }
  }
  // Moved only after logging, which still reads the outcome. It is also set when the breaker
  // decided nothing, then with a null Request and an Ok status.
  last_ = std::move(outcome);
}

schedule::PriorityTask NewRealTimeCheckTask(std::shared_ptr<const CircuitBreakCallBack> common, RealTimeLimitTask task) {
  schedule::PriorityTask p;
  // The name has to be built before the next line moves the task, and its InstID, away.
  p.Name = "real-time-cb-" + task.InstID;
  p.CallBack = std::make_shared<CircuitBreakRealTimeCallBack>(std::move(common), std::move(task));
  return p;
}

}  // namespace vestrel::flow::cbcheck
