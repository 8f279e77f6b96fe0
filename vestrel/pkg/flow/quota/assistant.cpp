/*
 * Answers quota requests by turning a service's rate-limit rules into windows and collecting one
 * quota future per matched rule. GetQuota has the rules loaded, matches them level by level
 * against the labels, finds or makes a window for each match, then initialises the windows and
 * allocates from them. A window is held by the set of its service and by one bounded cache, and
 * leaving the cache detaches it from the set. Init has to run first: until it finds rate limiting
 * enabled there is no cache and requests get a fixed grant. Registry events work on the same sets
 * as requests do.
 */
#include "vestrel/pkg/flow/quota/assistant.h"

#include <algorithm>

#include <re2/re2.h>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/retry.h"
#include "v1/model/model.pb.h"
#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/flow/data/requests.h"
#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/service_event.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"

namespace vestrel::flow::quota {

namespace {

namespace v1 = ::api::v1::model;
using RulePtr = std::shared_ptr<const v1::Rule>;


// Tries one pointer type after another because std::any_cast matches the exact stored type: a
// shared_ptr to a derived value is not found by asking for a shared_ptr to its base. The result is
// borrowed from the any and is valid only as long as that holds the value. An empty any, or one
// with another type, gives null.
const model::RegistryValue* RegistryValueOf(const std::any& value) {
  if (const auto* p = std::any_cast<std::shared_ptr<const model::RegistryValue>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::ServiceRule>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::ServiceInstances>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::pb::ServiceRateLimitRuleInProto>>(&value)) {
    return p->get();
  }
  return nullptr;
}

// One label of a rule against the request's labels, as the routers match metadata: an inverted
// type matches the traffic its plain twin does not (the key must still be there), and
// KEY_NOT_EXIST matches exactly when the key is absent.
bool MatchLabel(const model::StringMap& labels, const std::string& key, const v1::MatchString& match,
                const model::RuleCache* cache) {
  auto it = labels.find(key);
  // Decided before the presence check below, which would answer false in just the case this type
  // has to match: the key is missing.
  if (match.type() == v1::MatchString::KEY_NOT_EXIST) return it == labels.end();
  if (labels.empty() || it == labels.end()) return false;
  const std::string& pattern = match.value().value();
  switch (match.type()) {
    case v1::MatchString::REGEX:
    case v1::MatchString::INVERT_REGEX: {
      // The cache is optional. Without one, or when it has no matcher for the pattern, the pattern
      // is compiled here for this one comparison.
      model::RegexMatcher re = cache != nullptr ? cache->GetRegexMatcher(pattern) : nullptr;
      if (re == nullptr) {
        // Validation compiles every pattern into the cache; a value built without it still matches.
        auto compiled = model::CompileRegex(pattern);
        // A pattern that does not compile matches nothing, for INVERT_REGEX too, since this return
        // comes before the result is inverted.
        if (!compiled) return false;
        re = *compiled;
      }
      // PartialMatch is not anchored: "b.d" is found inside "abcde", while "^b" is not found in
      // "abc". A rule that means the whole value has to anchor its pattern itself.
      const bool found = re2::RE2::PartialMatch(it->second, *re);
      return match.type() == v1::MatchString::REGEX ? found : !found;
    }
    case v1::MatchString::EXACT:
      return it->second == pattern;
    case v1::MatchString::INVERT_EXACT:
      return it->second != pattern;
    default:
      // A type this client does not know limits nothing rather than everything.
      return false;
  }
}

// The labels are joined by AND and the first one that fails ends the check. A rule without labels
// passes.
bool MatchRuleLabels(const v1::Rule& rule, const model::StringMap& labels, const model::RuleCache* cache) {
  for (const auto& [key, match] : rule.labels()) {
    if (!MatchLabel(labels, key, match, cache)) return false;
  }
  return true;
}

// Wraps a finished OK response in a future, so the answer takes no token and belongs to no window.
// The info text is what tells the two uses apart: rate limiting switched off, or no rule matched.
model::QuotaFutureImplPtr FixedGrant(std::string info, cx_common::TimePoint now) {
  auto resp = std::make_shared<model::QuotaResponse>();
  resp->Code = model::QuotaResultOk;
  resp->Info = std::move(info);
  return model::NewQuotaFuture(std::move(resp), now, nullptr, 0);
}

}  // namespace

cx_common::Result<std::vector<RulePtr>> MatchRules(
    const std::shared_ptr<const model::pb::ServiceRateLimitRuleInProto>& value, const model::StringMap& labels) {
  std::vector<RulePtr> chain;
  if (value == nullptr) return chain;
  const model::pb::RateLimitRuleSets& sets = value->GetRuleSets();
  size_t total = 0;
  // Counts the rules over all parents, so a value whose sets are there but hold no rules returns
  // here as an empty chain, before its validation error is looked at.
  for (const auto& [parent, set] : sets) total += set.Rules.size();
  if (total == 0) return chain;
  // One invalid rule fails the whole value, even when that rule would not have matched these
  // labels.
  if (const auto& err = value->GetValidateError(); err.has_value()) {
    return std::unexpected(model::NewSDKError(
        model::ErrCodeInvalidRule, *err, "invalid rateLimit rule, please check rule for (namespace={}, service={})",
        value->GetNamespace(), value->GetService()));
  }
  // Held for the whole walk, because the label matching below works with the raw pointer.
  const model::RuleCachePtr cache = value->GetRuleCache();
  std::string key;
  // The sets are keyed by the parent's rule id, so each round looks up the children of the rule
  // matched in the round before. The bound of 3 cuts a chain of five nested rules to its first
  // three and also ends the walk should the ids form a cycle.
  for (int level = 0; level < MaxRuleLevel; ++level) {
    auto it = sets.find(key);
    if (it == sets.end() || it->second.Rules.empty()) break;
    const v1::Rule* matched = nullptr;
    // The first enabled rule that matches wins its level. There is no way back: if none of its
    // children match, its siblings are not tried and the chain ends with it.
    for (const v1::Rule* rule : it->second.Rules) {
      if (rule == nullptr || rule->disable().value()) continue;
      if (rule->labels().empty() || MatchRuleLabels(*rule, labels, cache.get())) {
        matched = rule;
        break;
      }
    }
    if (matched == nullptr) break;
    // The rule lives in the value: the pointer keeps the value alive.
    chain.emplace_back(value, matched);
    key = matched->id().value();
  }
  return chain;
}

// The task's callback was built with this object's raw pointer, so the task is destroyed before
// the members go. After an explicit Destroy this repeats the call on the same task.
FlowQuotaAssistant::~FlowQuotaAssistant() {
  if (task_ != nullptr) task_->Destroy();
}

// Reads the assistant's own clock, so a clock given in the environment also decides when windows
// count as expired.
int64_t FlowQuotaAssistant::NowMilli() const { return WallMilli(*clock_); }

log::Logger& FlowQuotaAssistant::BaseLog() const {
  return env_.base != nullptr ? *env_.base : *log::Loggers(model::Version::kCurrent).GetBaseLogger();
}

log::Logger& FlowQuotaAssistant::NetworkLog() const {
  return env_.network != nullptr ? *env_.network : *log::Loggers(model::Version::kCurrent).GetNetworkLogger();
}

// Fills the environment from the plugins the configuration names, then hands over to the other
// Init. The engine, the supplier and the value context are kept as plain pointers and have to
// outlive the assistant.
cx_common::Status FlowQuotaAssistant::Init(model::Engine* engine, const config::ConfigurationImpl& cfg,
                                           plugin::Supplier* supplier, model::ValueContext* valueCtx,
                                           std::function<cx_common::Status(data::CacheValueQuery&)> loadResources) {
  AssistantEnv env;
  env.engine = engine;
  env.loadResources = std::move(loadResources);
  env.supplier = supplier;
  env.valueCtx = valueCtx;
  if (valueCtx != nullptr) env.clock = valueCtx->GetClock();
  if (supplier == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodePluginError, std::nullopt, "the quota assistant needs the client's plugins"));
  }
  const std::string& protocol = cfg.GetGlobal()->GetServerConnector()->GetProtocol();
  auto connector = supplier->GetPlugin(model::TypeServerConnector, protocol);
  if (!connector) return std::unexpected(connector.error());
  // The supplier hands out the common plugin type, so the cast checks that the configured name
  // really leads to a server connector. The local registry is checked in the same way below.
  auto* server = dynamic_cast<plugin::serverconnector::ServerConnector*>(*connector);
  if (server == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodePluginError, std::nullopt, "plugin {} is no server connector", protocol));
  }
  env.connector = server->GetAsyncRateLimitConnector();
  const std::string& cacheType = cfg.GetConsumer()->GetLocalCache()->GetType();
  auto cache = supplier->GetPlugin(model::TypeLocalRegistry, cacheType);
  if (!cache) return std::unexpected(cache.error());
  env.registry = dynamic_cast<plugin::localregistry::LocalRegistry*>(*cache);
  if (env.registry == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodePluginError, std::nullopt, "plugin {} is no local registry", cacheType));
  }
  auto st = Init(cfg, std::move(env));
  // Published only after the set-up succeeded, so nobody finds an assistant here whose Init
  // returned an error. Destroy takes the entry back.
  if (st && valueCtx != nullptr) valueCtx->SetValue(kContextKeyQuotaAssistant, this);
  return st;
}

cx_common::Status FlowQuotaAssistant::Init(const config::ConfigurationImpl& cfg, AssistantEnv env) {
  env_ = std::move(env);
  clock_ = cx_common::OrSystemClock(env_.clock);
  // A configuration without a provider section counts as rate limiting switched off.
  const config::RateLimitConfigImpl* rl = cfg.GetProvider() != nullptr ? cfg.GetProvider()->GetRateLimit() : nullptr;
  enable_ = rl != nullptr && rl->IsEnable();
  // Leaves the cache, the task and the event subscriptions unset. Cache() dereferences a null
  // pointer in this state, so code that uses it has to check Enabled() first.
  if (!enable_) return cx_common::Ok();

  auto task = std::make_shared<schedule::PeriodicTask>();
  task->Name = kQuotaMetricTaskName;
  task->CallBack = std::make_shared<RemoteQuotaCallBack>(this);
  task->TakePriority = true;
  task->Period = kQuotaMetricPeriod;
  task->DelayStart = true;
  task_ = std::make_shared<schedule::taskRoutine>(task, clock_);
  taskValues_ = task_->Schedule().values;

  // Both handlers capture this, so no event may be raised once the assistant is gone. Without a
  // supplier the set-up goes on, but then rule changes do not reach the windows through events.
  if (env_.supplier != nullptr) {
    env_.supplier->RegisterEventSubscriber(
        model::OnServiceUpdated, model::PluginEventHandler{[this](const model::PluginEvent& e) { return OnServiceUpdated(e); }});
    env_.supplier->RegisterEventSubscriber(
        model::OnServiceDeleted, model::PluginEventHandler{[this](const model::PluginEvent& e) { return OnServiceDeleted(e); }});
  }

  destroyed_.store(0, std::memory_order_release);
  windowCount_.store(0, std::memory_order_release);
  maxWindowSize_ = rl->GetMaxWindowSize();
  if (const config::ServerClusterConfigImpl* c = rl->GetRateLimitCluster(); c != nullptr) {
    remoteClusterByConfig_ = {c->GetNamespace(), c->GetService()};
  }
  purgeIntervalMilli_ = std::chrono::duration_cast<std::chrono::milliseconds>(rl->GetPurgeInterval()).count();
  // The factor is never below MinExpireFactor: a configured 200 ms becomes 1 s, and a window for a
  // 1 s amount then expires after 2 s without use.
  expireFactor_ = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rl->GetExpireFactor()), MinExpireFactor);
  degradeWithTotalToken_ = rl->IsDegradeWithTotalToken();
  // The cache gets its size limit and two callbacks: one tidies up a window that leaves, the other
  // says whether a window has expired. Both use this, so the cache must not be used after the
  // assistant is destroyed.
  windowCache_ = std::make_unique<WindowCache>(
      maxWindowSize_, [this](const uint64_t&, const RateLimitWindowPtr& w) { OnWindowEvicted(w); },
      [this](const RateLimitWindowPtr& w) { return w->Expired(NowMilli()); });
  return cx_common::Ok();
}

// Runs under the cache's lock: it may take a container's lock, never the cache's.
void FlowQuotaAssistant::OnWindowEvicted(const RateLimitWindowPtr& window) {
  // Marked before the set is told, so a thread or task that still holds the window can see from
  // its status that it is finished.
  window->MarkDeleted();
  BaseLog().Infof("[RateLimit]window {} of id {} has been evicted, expire: {}", window->GetUniqueKey(), window->ID,
                  model::DurationText(window->ExpireDuration()));
  window->WindowSet->AfterWindowDeleted(*window);
}

// Writes to the request: the loaded rule value and the criteria of the last rule stay in it, and a
// request used again keeps its rule value instead of loading a new one.
cx_common::Result<std::unique_ptr<model::QuotaLevelFuture>> FlowQuotaAssistant::GetQuota(
    CommonRateLimitRequest& request) {
  // Taken from the system clock and not from clock_, so moving an injected clock does not move the
  // deadlines handed to callers.
  const cx_common::TimePoint start = cx_common::SystemClock()->Now();
  if (!enable_) return model::NewQuotaLevelFuture({FixedGrant("rateLimit disabled", start)}, start);
  auto windows = LookupRateLimitWindows(request);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty()) {
    // No window exists to report this grant, so it is reported here, with the service and the
    // amount but no window.
    RateLimitGauge gauge;
    gauge.Namespace = request.DstService.Namespace;
    gauge.Service = request.DstService.Service;
    gauge.Type = QuotaGranted;
    gauge.Amount = request.AcquireAmount;
    if (env_.engine != nullptr) (void)env_.engine->SyncReportStat(model::RateLimitStat, gauge);
    return model::NewQuotaLevelFuture({FixedGrant("quota rule not exists", start)}, start);
  }
  std::vector<model::QuotaFutureImplPtr> futures;
  futures.reserve(windows->size());
  cx_common::TimePoint deadline = start;
  for (const RateLimitWindowPtr& w : *windows) {
    // Runs for windows reused from earlier requests as well, so it has to cope with repeated and
    // concurrent calls.
    w->Init();
    auto allocated = w->AllocateQuota(request.AcquireAmount);
    if (!allocated) return std::unexpected(allocated.error());
    futures.push_back(std::move(allocated->first));
    // The caller waits once for all levels, so the latest deadline counts: with one window at
    // start and another at start + 12 ms the result is start + 12 ms.
    deadline = std::max(deadline, allocated->second);
  }
  return model::NewQuotaLevelFuture(std::move(futures), deadline);
}

// Success guarantees a non-null RateLimitRule. A rule value already in the request is taken as it
// is, then the engine's loader is asked if there is one, and only without a loader is the registry
// used directly.
cx_common::Status FlowQuotaAssistant::LoadRules(CommonRateLimitRequest& request) {
  if (request.RateLimitRule != nullptr) return cx_common::Ok();
  if (env_.loadResources) {
    data::CommonRateLimitRequest query;
    query.DstService = request.DstService;
    query.Trigger.EnableDstRateLimit = true;
    query.Param = {request.ControlParam.Timeout, request.ControlParam.MaxRetry, request.ControlParam.RetryInterval};
    query.CallResult = model::APICallResult(model::ApiGetQuota);
    // The loader's error goes to the caller unchanged, so its code, a timeout for example, is
    // kept.
    if (auto st = env_.loadResources(query); !st) return st;
    request.RateLimitRule = std::dynamic_pointer_cast<const model::pb::ServiceRateLimitRuleInProto>(query.RateLimitRule);
    if (request.RateLimitRule != nullptr) return cx_common::Ok();
    return std::unexpected(model::NewSDKError(model::ErrCodeServerUserError, std::nullopt,
                                              "fail to load the rateLimit rule of {}", request.DstService.String()));
  }
  if (env_.registry == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt,
                                              "no local registry to load the rateLimit rule of {}",
                                              request.DstService.String()));
  }
  // Puts the registry's value into the request only if it has the right type and is initialised,
  // so a failed attempt leaves the request as it was.
  auto ready = [&](bool includeCache) {
    auto value = std::dynamic_pointer_cast<const model::pb::ServiceRateLimitRuleInProto>(
        env_.registry->GetServiceRateLimitRule(request.DstService, includeCache));
    if (value == nullptr || !value->IsInitialized()) return false;
    request.RateLimitRule = std::move(value);
    return true;
  };
  if (ready(false)) return cx_common::Ok();
  std::optional<cx_common::Error> lastError;
  // MaxRetry 5 is cut to 2 and gives three tries; a negative value becomes 0 and gives one. With
  // waits and pauses capped at 500 ms each, three waits and two pauses add up to at most 2.5 s.
  const int tries = std::clamp(request.ControlParam.MaxRetry, 0, 2) + 1;
  // At most three tries, RetryInterval apart but never more than 500 ms, never cancelled.
  const auto pause = std::min<cx_common::Duration>(request.ControlParam.RetryInterval, std::chrono::milliseconds(500));
  auto loaded = cx_common::Retry(cx_common::Background(), *clock_, cx_common::RetryPolicy::Fixed(tries, pause),
                                 [&](int) -> cx_common::Status {
    auto notifier = env_.registry->LoadServiceRateLimitRule(request.DstService);
    if (!notifier) {
      lastError = notifier.error();
      return cx_common::Fail(*lastError);
    }
    // A null notifier means there is nothing to wait for, and the value is checked straight away.
    if (*notifier != nullptr &&
        !(*notifier)->GetContext()->WaitFor(std::min<cx_common::Duration>(request.ControlParam.Timeout,
                                                                          std::chrono::milliseconds(500)))) {
      lastError = model::NewSDKError(model::ErrCodeAPITimeoutError, std::nullopt,
                                     "timeout while loading the rateLimit rule of {}", request.DstService.String());
      return cx_common::Fail(*lastError);
    }
    if (*notifier != nullptr) {
      if (auto err = (*notifier)->GetError()) {
        lastError = std::move(err);
        return cx_common::Fail(*lastError);
      }
    }
    // The end of a load does not prove that a usable value arrived, so the registry is read again.
    // If it is still not ready the try fails and lastError keeps what an earlier try left there.
    if (ready(false)) return cx_common::Ok();
    return cx_common::Fail("the rateLimit rule is not ready");
  });
  if (loaded) return cx_common::Ok();
  // Last resort after the tries are used up: the registry is asked once more, this time with
  // includeCache set, which the attempts above leave off.
  if (ready(true)) return cx_common::Ok();
  return std::unexpected(model::NewSDKError(model::ErrCodeServerUserError, lastError,
                                            "fail to load the rateLimit rule of {}", request.DstService.String()));
}

// Counts the instances that are not isolated and have a positive weight. The result is at least 1,
// also when there is no registry, the list is not initialised or no instance qualifies.
uint32_t FlowQuotaAssistant::SelectableInstances(const model::ServiceKey& key) const {
  if (env_.registry == nullptr) return 1;
  auto instances = env_.registry->GetInstances(key, true, false);
  if (instances == nullptr || !instances->IsInitialized()) return 1;
  uint32_t n = 0;
  for (const model::InstancePtr& inst : instances->GetInstances()) {
    if (inst != nullptr && !inst->IsIsolated() && inst->GetWeight() > 0) ++n;
  }
  return std::max<uint32_t>(1, n);
}

cx_common::Result<std::vector<RateLimitWindowPtr>> FlowQuotaAssistant::LookupRateLimitWindows(
    CommonRateLimitRequest& request) {
  if (auto loaded = LoadRules(request); !loaded) return std::unexpected(loaded.error());
  auto chain = MatchRules(request.RateLimitRule, request.Labels);
  if (!chain) return std::unexpected(chain.error());
  std::vector<RateLimitWindowPtr> windows;
  windows.reserve(chain->size());
  std::string parent;
  for (const RulePtr& rule : *chain) {
    // The key of a level includes the keys above it, as in "app:a|user:u", so the same child rule
    // gets separate windows under different parent values. While the parent key is empty no
    // separator is written.
    std::string labels = parent.empty() ? std::string() : parent + "|";
    labels += request.FormatLabelToStr(*rule);
    parent = labels;
    // Set anew for each rule, so an instance count written for one rule does not carry over to the
    // next. The raw rule pointer stays valid because the request also holds the value that owns
    // the rule.
    request.Criteria = plugin::ratelimiter::InitCriteria{rule.get(), 1};
    auto [set, window] = GetRateLimitWindow(request.DstService, *rule, labels);
    if (window != nullptr && window->CheckSyncStatus()) {
      windows.push_back(std::move(window));
      continue;
    }
    if (window != nullptr) {
      // Leaving the cache also detaches the window from its set, so the call further down makes a
      // new one instead of finding this one again.
      Cache().Remove(window->ID);
      BaseLog().Errorf("[RateLimit]window {} of id {} synchronization exception, be sifted out", window->GetUniqueKey(),
                       window->ID);
    }
    // The instance list is read only when a window has to be made, so a reused window keeps the
    // count it was created with.
    if (rule->amount_mode() == v1::Rule::INSTANCE_AVERAGE && rule->type() == v1::Rule::LOCAL) {
      request.Criteria.InstCount = SelectableInstances(request.DstService);
    }
    // Several threads can get here for the same rule and labels after each found no window, so the
    // set has to settle on one for all of them.
    auto added = set->AddRateLimitWindow(request, rule, labels);
    if (!added) return std::unexpected(added.error());
    windows.push_back(std::move(*added));
  }
  // The deepest rule's window first: quota is taken in this order and given back in reverse.
  std::reverse(windows.begin(), windows.end());
  return windows;
}

RateLimitWindowSetPtr FlowQuotaAssistant::GetRateLimitWindowSet(const model::ServiceKey& key, bool create) {
  if (auto found = svcToWindowSet_.Load(key)) return *found;
  if (!create) return nullptr;
  std::lock_guard lock(mutex_);
  // Looked up again under the mutex, because another thread may have stored a set since the first
  // look. Without this a second set would replace the first, and events would no longer reach the
  // windows in it.
  if (auto found = svcToWindowSet_.Load(key)) return *found;
  auto set = std::make_shared<RateLimitWindowSet>(this, NowMilli());
  svcToWindowSet_.Store(key, set);
  return set;
}

std::pair<RateLimitWindowSetPtr, RateLimitWindowPtr> FlowQuotaAssistant::GetRateLimitWindow(
    const model::ServiceKey& key, const v1::Rule& rule, const std::string& labels) {
  RateLimitWindowSetPtr set = GetRateLimitWindowSet(key, true);
  return {set, set->GetRateLimitWindow(rule, labels)};
}

// Takes the mutex so that it cannot fall between the second look and the store in
// GetRateLimitWindowSet. Only the map entry goes; a request that already holds the set can finish
// with it.
void FlowQuotaAssistant::DeleteRateLimitWindowSet(const model::ServiceKey& key) {
  std::lock_guard lock(mutex_);
  svcToWindowSet_.Delete(key);
}

int FlowQuotaAssistant::CountRateLimitWindowSet() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  svcToWindowSet_.Range([&](const model::ServiceKey&, const RateLimitWindowSetPtr&) {
    ++n;
    return true;
  });
  return n;
}

// Works without mutex_, so a set added or removed meanwhile may or may not be in the copy. The
// copied pointers share ownership and stay usable after a set is deleted.
std::map<model::ServiceKey, RateLimitWindowSetPtr> FlowQuotaAssistant::GetAllWindowSets() const {
  std::map<model::ServiceKey, RateLimitWindowSetPtr> out;
  svcToWindowSet_.Range([&](const model::ServiceKey& k, const RateLimitWindowSetPtr& v) {
    out.emplace(k, v);
    return true;
  });
  return out;
}

cx_common::Status FlowQuotaAssistant::OnServiceUpdated(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = model::ServiceEventObjectOf(event);
  if (obj == nullptr) return cx_common::Ok();
  const model::EventType type = obj->SvcEventKey.Type;
  if (type != model::EventRateLimiting && type != model::EventInstances) return cx_common::Ok();
  const model::RegistryValue* value = RegistryValueOf(obj->NewValue);
  if (value == nullptr || !value->IsInitialized()) return cx_common::Ok();
  // Looks without creating: a service that has no set has no windows an event could change.
  if (RateLimitWindowSetPtr set = GetRateLimitWindowSet(obj->SvcEventKey.Key, false)) set->OnServiceUpdated(*obj);
  return cx_common::Ok();
}

// Only the end of the rate-limit rules removes the set. When the instance list is deleted the
// windows stay.
cx_common::Status FlowQuotaAssistant::OnServiceDeleted(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = model::ServiceEventObjectOf(event);
  if (obj == nullptr || obj->SvcEventKey.Type != model::EventRateLimiting) return cx_common::Ok();
  DeleteRateLimitWindowSet(obj->SvcEventKey.Key);
  return cx_common::Ok();
}

void FlowQuotaAssistant::Destroy() {
  destroyed_.store(1, std::memory_order_release);
  if (env_.valueCtx != nullptr) {
    // The pointer form of any_cast is tried first, so an entry of another type cannot make the
    // second cast throw. The entry is cleared only if it is this object, which leaves an assistant
    // registered later in place.
    if (auto v = env_.valueCtx->GetValue(kContextKeyQuotaAssistant);
        v && std::any_cast<FlowQuotaAssistant*>(&*v) != nullptr && std::any_cast<FlowQuotaAssistant*>(*v) == this) {
      // Stores a null of the same pointer type, so a reader's any_cast still succeeds and yields
      // null.
      env_.valueCtx->SetValue(kContextKeyQuotaAssistant, static_cast<FlowQuotaAssistant*>(nullptr));
    }
  }
  // The task goes before the connector, since its passes talk to the rate-limit servers through
  // that connector. Both are null when rate limiting is off.
  if (task_ != nullptr) task_->Destroy();
  if (env_.connector != nullptr) env_.connector->Destroy();
}

}  // namespace vestrel::flow::quota
