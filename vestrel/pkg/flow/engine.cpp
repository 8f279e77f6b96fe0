/*
 * Serves a client's calls: lookups of instances, rules, meshes and services, quota, registration
 * and call results, using plugins that InitFlowEngine resolves, so it has to succeed before
 * lookups run. An instance lookup takes a request from a pool and goes through
 * syncGetWrapInstances, which loads the values, routes them and follows a redirect. The outcome is
 * written into the request's CallResult and reported, and the request goes back to the pool. Start
 * sets the background tasks going; Destroy shuts them down and takes the engine out of the shared
 * value context.
 */
#include "vestrel/pkg/flow/engine.h"

#include <optional>
#include <utility>

#include "framework/cx_common/retry.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/flow/report/report.h"
#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/instances.h"

namespace vestrel::flow {

using cx_common::Result;
using cx_common::Status;
namespace sr = plugin::servicerouter;
namespace lb = plugin::loadbalancer;

namespace {

using log::BaseLog;

// Null when the instances are of another type; callers then use the engine-wide balancer or router
// chain. The pointer borrows from the argument.
const model::pb::ServiceInstancesInProto* InProto(const model::ServiceInstances& instances) {
  return dynamic_cast<const model::pb::ServiceInstancesInProto*>(&instances);
}

// The older version keeps the registry's own services resolved from a task of the engine: each
// run looks one instance of every system service up, which loads and refreshes their caches.
class serverServiceCallBack final : public schedule::PeriodicCallBack {
 public:
  explicit serverServiceCallBack(Engine* engine) : engine_(engine) {}
  void OnTaskEvent(schedule::TaskEvent) override {}
  schedule::TaskResult Process(const schedule::TaskKey&, const schedule::TaskValuePtr&,
                               std::optional<cx_common::TimePoint>) override {
    // One service that can't be resolved is only logged, so the rest still get their turn, and the
    // task keeps running because the result is CONTINUE in all cases.
    for (const auto& [type, service] : engine_->ServerServices()) {
      model::GetOneInstanceRequest request;
      request.Namespace = service.ServiceKey_.Namespace;
      request.Service = service.ServiceKey_.Service;
      if (auto answer = engine_->SyncGetOneInstance(request); !answer) {
        if (auto* l = BaseLog()) l->Warnf("fail to get server service {}, error {}", service.String(), answer.error().Text());
      }
    }
    return schedule::CONTINUE;
  }

 private:
  // Borrowed: the engine creates this callback in Start and shuts its task routines down in
  // Destroy.
  Engine* const engine_;
};

}  // namespace

// The clock is read from globalCtx_ because valueCtx has been moved from by then. Members are
// initialised in the order they are declared, so globalCtx_ has to be declared before clock_.
Engine::Engine(const config::ConfigurationImpl* cfg, plugin::Supplier* plugins, model::ValueContextPtr valueCtx)
    : configuration_(cfg),
      plugins_(plugins),
      globalCtx_(std::move(valueCtx)),
      clock_(globalCtx_ ? globalCtx_->GetClock() : cx_common::SystemClock()) {}

Engine::~Engine() { (void)Destroy(); }

// ---- assembly ------------------------------------------------------------------------------------

Status Engine::InitFlowEngine() {
  // Returns at the first part that can't be had; members filled before that stay filled. Later
  // steps use what earlier ones set, and published_ is raised last, so Destroy after a failed run
  // leaves the context's engine entry alone.
  const auto& cfg = *configuration_;
  auto connector = data::GetServerConnector(cfg, *plugins_);
  if (!connector) return std::unexpected(std::move(connector.error()));
  connector_ = *connector;
  auto services = config::GetServerServices(cfg);
  if (!services) return std::unexpected(std::move(services.error()));
  serverServices_ = std::move(*services);
  auto registry = data::GetPluginAs<plugin::localregistry::LocalRegistry>(*plugins_, model::TypeLocalRegistry,
                                                                         cfg.GetConsumer()->GetLocalCache()->GetType());
  if (!registry) return std::unexpected(std::move(registry.error()));
  registry_ = *registry;
  // With reporting off the chain stays empty, and SyncReportStat then succeeds for a valid metric
  // type without doing anything.
  if (cfg.GetGlobal()->GetStatReporter()->IsEnable()) {
    auto reporters = data::GetStatReporterChain(cfg, *plugins_);
    if (!reporters) return std::unexpected(std::move(reporters.error()));
    reporterChain_ = std::move(*reporters);
  }
  if (Status s = LoadFlowRouteChain(); !s) return s;
  flowQuotaAssistant_ = std::make_unique<quota::FlowQuotaAssistant>();
  // Its rules come through the engine's own loading, as every other lookup's do.
  auto loadResources = [this](data::CacheValueQuery& q) { return SyncGetResources(q); };
  if (Status s = flowQuotaAssistant_->Init(this, cfg, plugins_, globalCtx_.get(), loadResources); !s) return s;
  auto tasks = startup::ScheduleHealthTasks(cfg, *plugins_, taskRoutines_);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  healthTasks_ = std::move(*tasks);
  // Built after healthTasks_ is assigned, because it is given that member's chains, channel and
  // task. The lambda lets it pass gauges on to the reporters.
  callResults_ = std::make_unique<startup::CallResultIntake>(
      [this](const model::InstanceGauge& g) { return SyncReportStat(model::ServiceStat, g); },
      healthTasks_.circuitBreakerChain, healthTasks_.serviceSpecificCircuitBreakerChain, healthTasks_.rtCircuitBreakChan,
      healthTasks_.circuitBreakTask);
  auto subscribe = data::GetPluginAs<plugin::subscribe::Subscribe>(*plugins_, model::TypeSubScribe,
                                                                   cfg.GetConsumer()->GetSubScribe()->GetType());
  if (!subscribe) return std::unexpected(std::move(subscribe.error()));
  subscribe_ = *subscribe;
  plugins_->RegisterEventSubscriber(model::OnServiceUpdated,
                                    {[this](const model::PluginEvent& e) { return ServiceEventCallback(e); }});
  // The value context must not keep the engine alive: its owner (the client) does, and Destroy
  // takes it out again.
  globalCtx_->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(this, [](model::Engine*) {}));
  published_ = true;
  return cx_common::Ok();
}

Status Engine::LoadFlowRouteChain() {
  const auto& cfg = *configuration_;
  auto chain = data::GetServiceRouterChain(cfg, *plugins_);
  if (!chain) return std::unexpected(std::move(chain.error()));
  routerChain_ = std::move(*chain);
  // Fetched by name and required, because afterLazyGetInstances puts it into the route info of the
  // requests it routes, whether or not the configured chain lists it.
  auto filterOnly = data::GetPluginAs<sr::ServiceRouter>(*plugins_, model::TypeServiceRouter, "filterOnlyRouter");
  if (!filterOnly) return std::unexpected(std::move(filterOnly.error()));
  filterOnlyRouter_ = *filterOnly;
  routerMap_.clear();
  for (const auto& name : plugins_->GetPluginsByType(model::TypeServiceRouter)) {
    auto r = data::GetPluginAs<sr::ServiceRouter>(*plugins_, model::TypeServiceRouter, name);
    if (!r) return std::unexpected(std::move(r.error()));
    routerMap_[name] = *r;
  }
  routerMap_["filterOnlyRouter"] = filterOnlyRouter_;
  auto balancer = data::GetLoadBalancer(cfg, *plugins_);
  if (!balancer) return std::unexpected(std::move(balancer.error()));
  loadbalancer_ = *balancer;
  return cx_common::Ok();
}

Status Engine::Start() {
  const auto* location = configuration_->GetGlobal()->GetAPI()->GetLocation();
  schedule::TaskValues* clientReport = nullptr;
  if (location->IsEnableUpdate()) {
    auto callBack = report::ReportClientCallBack::NewReportClientCallBack(*configuration_, *plugins_, globalCtx_.get());
    if (!callBack) return std::unexpected(std::move(callBack.error()));
    clientReport = ScheduleTask(*report::NewClientReportTask(std::move(*callBack))).values;
  }
  globalCtx_->SetCurrentLocation(model::Location{location->GetRegion(), location->GetZone(), location->GetCampus(), ""},
                                 std::nullopt);
  schedule::TaskValues* configReport =
      ScheduleTask(*report::NewConfigReportTask(std::make_shared<report::ConfigReportCallBack>(this, globalCtx_.get())))
          .values;
  // A task gets a single key, its own name as text, because these tasks work for the engine as a
  // whole and not per service. Null stands for a task that was not scheduled, as with the client
  // report when location updates are off.
  const auto startOne = [](const char* name, schedule::TaskValues* values) {
    if (values == nullptr) return;
    schedule::StartTask(name, *values,
                        {{schedule::TaskKey(std::string(name)), std::make_shared<schedule::AllEqualsComparable>()}});
  };
  startOne(report::kClientReportTaskName, clientReport);
  startOne(report::kConfigReportTaskName, configReport);
  if (configuration_->GetVersion() == model::Version::kOlder) {
    schedule::PeriodicTask task;
    task.Name = kServerServiceTaskName;
    task.Period = kServerServiceTaskPeriod;
    task.CallBack = std::make_shared<serverServiceCallBack>(this);
    task.LongRun = true;
    startOne(kServerServiceTaskName, ScheduleTask(std::move(task)).values);
  }
  return cx_common::Ok();
}

schedule::TaskRoutine::Scheduled Engine::ScheduleTask(schedule::PeriodicTask task) {
  return taskRoutines_.ScheduleTask(std::move(task));
}

Status Engine::Destroy() {
  // Tasks go first, because their callbacks call back into the engine, as serverServiceCallBack
  // does. The destructor runs this too; published_ is lowered with the entry, so a second pass
  // doesn't write to the context again.
  taskRoutines_.Destroy();
  if (flowQuotaAssistant_) flowQuotaAssistant_->Destroy();
  if (published_ && globalCtx_) {
    globalCtx_->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>());
    published_ = false;
  }
  return cx_common::Ok();
}

Status Engine::ServiceEventCallback(const model::PluginEvent& event) {
  if (subscribe_ == nullptr) return cx_common::Ok();
  // A failed delivery is logged and not returned, so the source of the event sees success either
  // way.
  if (Status s = subscribe_->DoSubScribe(event); !s) {
    BaseLog()->Errorf("subscribePlugin.DoSubScribe name:{} error:{}", subscribe_->Name(), s.error().Message());
  }
  return cx_common::Ok();
}

Result<lb::LoadBalancer*> Engine::getLoadBalancer(const model::ServiceInstances& instances,
                                                  const std::string& name) const {
  // A balancer set on the service itself wins over the name in the request. It is borrowed from
  // the instances, so they have to stay alive while it is used; doSyncGetOneInstance holds them in
  // its request.
  if (const auto* own = InProto(instances); own != nullptr && own->GetServiceLoadbalancer()) {
    return own->GetServiceLoadbalancer().get();
  }
  // An empty name means the configured default. For a given name, a failed lookup is returned as
  // an error rather than replaced by that default.
  if (name.empty()) return loadbalancer_;
  return data::GetPluginAs<lb::LoadBalancer>(*plugins_, model::TypeLoadBalancer, name);
}

Status Engine::SyncReportStat(model::MetricType type, const model::InstanceGauge& stat) {
  if (!model::IsValidMetricType(type)) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "invalid report metric type"));
  }
  for (auto* reporter : reporterChain_) {
    // The first failure ends the loop: with three reporters and an error in the second, the third
    // does not see the gauge.
    if (Status s = reporter->ReportStat(type, stat); !s) return s;
  }
  return cx_common::Ok();
}

Result<const model::ServiceRuleResponse*> Engine::SyncGetServiceRouteRule(model::EventType eventType,
                                                                          model::GetServiceRuleRequest& request) {
  return syncGetServiceRule(eventType, request, false);
}

Result<const model::ServiceRuleResponse*> Engine::SyncGetServiceRateLimitRule(model::EventType eventType,
                                                                              model::GetServiceRuleRequest& request) {
  return syncGetServiceRule(eventType, request, true);
}

Result<const model::ServiceRuleResponse*> Engine::syncGetServiceRule(model::EventType eventType,
                                                                     model::GetServiceRuleRequest& request,
                                                                     bool rateLimit) {
  // doSyncGetServiceRule leaves its outcome in r.CallResult on every path, so the report has to
  // follow it. A failed report doesn't change the answer.
  data::CommonRuleRequest r;
  r.InitByGetRuleRequest(eventType, request, *configuration_);
  auto answer = doSyncGetServiceRule(r, rateLimit);
  (void)reportAPIStat(r.CallResult);
  return answer;
}

// Reads the registry, then asks for a load and waits, repeating as the retry policy allows. An
// error from the load or the notice ends the lookup at once. Timeouts lead on to a last read that
// also accepts values from cache files, and only if that finds nothing does the caller get a
// timeout error.
Result<const model::ServiceRuleResponse*> Engine::doSyncGetServiceRule(data::CommonRuleRequest& r, bool rateLimit) {
  const model::ServiceKey& key = r.DstService.Key;
  const data::ContextKey ctxKey{key, rateLimit ? data::OpDstRateLimit : data::OpDstRoute};
  std::shared_ptr<const model::RegistryValue> keep;  // holds the rule the answer is built from
  // Returns a raw pointer into the value, so keep has to hold that value until the response is
  // built. A value of another type, or one that isn't initialised, counts as missing.
  const auto get = [&](bool includeCache) -> const model::ServiceRule* {
    auto value = rateLimit ? registry_->GetServiceRateLimitRule(key, includeCache)
                           : registry_->GetServiceRouteRule(key, includeCache);
    keep = value;
    const auto* rule = dynamic_cast<const model::ServiceRule*>(value.get());
    return rule && rule->IsInitialized() ? rule : nullptr;
  };
  const auto start = globalCtx_->Now();
  // MaxRetry tries after the first. A timed-out wait is followed by RetryInterval, the last one
  // included; a notice without an error is followed by the next try at once, which finds the rule.
  std::optional<cx_common::Error> failed;
  // Written by each wait and read by the verdict below, which uses it to choose between pausing
  // first and trying again at once.
  bool timedOut = false;
  // MaxRetry 2 gives 3 attempts and MaxRetry 0 gives 1. A negative value skips loading altogether
  // and goes straight to the read that includes cache files.
  if (r.Param.MaxRetry >= 0) {
    auto got = cx_common::Retry(
        cx_common::Background(), *clock_,
        cx_common::RetryPolicy::Fixed(r.Param.MaxRetry + 1, r.Param.RetryInterval).WaitingAfterLast(),
        [&](int attempt) -> Result<const model::ServiceRuleResponse*> {
          const int retry = attempt - 1;
          const auto attemptStart = globalCtx_->Now();
          // Looked up at the start of each attempt: this serves a rule that is already there and
          // also picks up one that the previous attempt's load brought in.
          if (const auto* rule = get(false)) {
            recordOutcome(r.CallResult, cx_common::Ok(), attemptStart);
            return r.BuildServiceRuleResponse(*rule);
          }
          auto notifier = rateLimit ? registry_->LoadServiceRateLimitRule(key) : registry_->LoadServiceRouteRule(key);
          if (!notifier) {
            recordOutcome(r.CallResult, std::unexpected(notifier.error()), start);
            // A value here marks the error as final: the verdict stops the retries, and the error
            // is returned after the loop without trying the cache files. It is copied first
            // because the next line moves from the notifier's error.
            failed = notifier.error();
            return std::unexpected(std::move(notifier.error()));
          }
          data::CombineNotifyContext wait(key, {data::SingleNotifyContext{ctxKey, *notifier}});
          timedOut = wait.Wait(r.Param.Timeout, clock_);
          const auto elapsed = globalCtx_->Since(attemptStart);
          if (timedOut) {
            if (rateLimit) {
              BaseLog()->Warnf("retry GetRateLimiteRule for timeout, consume time {}, Namespace: {}, Service: {}, retry times: {}",
                               model::DurationText(elapsed), key.Namespace, key.Service, retry);
            } else {
              BaseLog()->Warnf("retry GetRoutes for timeout, consume time {}, Namespace: {}, Service: {}, retry times: {}",
                               model::DurationText(elapsed), key.Namespace, key.Service, retry);
            }
            // failed stays empty on a timeout, so this error only steers the retry and isn't
            // returned to the caller.
            return std::unexpected(cx_common::Error(cx_common::ErrorKind::kDeadline, "timed out"));
          }
          if (auto errs = wait.Errs(); !errs.empty()) {
            const cx_common::Error& e = errs.begin()->second;
            BaseLog()->Errorf("error occur while processing {} request, Namespace: {}, Service: {}, time consume is {}, error is {}",
                              ctxKey.Operation, key.Namespace, key.Service, model::DurationText(elapsed), e.Message());
            recordOutcome(r.CallResult, std::unexpected(e), attemptStart);
            failed = e;
            return std::unexpected(e);
          }
          return std::unexpected(cx_common::Error(cx_common::ErrorKind::kUnavailable, "notified"));
        },
        [&](const cx_common::Error&, int) {
          if (failed) return cx_common::RetryVerdict::Stop();
          return timedOut ? cx_common::RetryVerdict::Again() : cx_common::RetryVerdict::AgainAtOnce();
        });
    if (got) return got;
    if (failed) return std::unexpected(std::move(*failed));
  }
  if (rateLimit) {
    BaseLog()->Warnf("retry GetRateLimiteRule from cache loaded from cache files because of timeout,  Namespace: {}, Service: {}",
                     key.Namespace, key.Service);
  } else {
    BaseLog()->Warnf("retry GetRoutes from cache loaded from cache files because of timeout,  Namespace: {}, Service: {}",
                     key.Namespace, key.Service);
  }
  // Also the last chance for a notice that arrived on the final attempt. With MaxRetry 0 the
  // single attempt misses, loads and is notified, and no further attempt is left to read the rule,
  // so it falls to this read.
  if (const auto* rule = get(true)) {
    recordOutcome(r.CallResult, cx_common::Ok(), start);
    return r.BuildServiceRuleResponse(*rule);
  }
  auto err = rateLimit ? model::NewSDKError(model::ErrCodeAPITimeoutError, std::nullopt,
                                            "retry times exceed {} in SyncGetServiceRateLimitRule, service {}, namespace {}",
                                            r.Param.MaxRetry, key.Service, key.Namespace)
                       : model::NewSDKError(model::ErrCodeAPITimeoutError, std::nullopt,
                                            "retry times exceed {} in SyncGetServiceRule, service {}, namespace {}",
                                            r.Param.MaxRetry, key.Service, key.Namespace);
  recordOutcome(r.CallResult, std::unexpected(err), start);
  return std::unexpected(std::move(err));
}

Status Engine::syncGetKeyedValue(data::BaseRequest& r) {
  // Shared by the mesh, mesh config and services lookups. On success r holds the loaded value,
  // which the caller builds its response from; on failure the outcome is reported just the same.
  const auto start = globalCtx_->Now();
  Status st = SyncGetResources(r);
  recordOutcome(r.CallResult, st, start);
  (void)reportAPIStat(r.CallResult);
  return st;
}

Result<std::shared_ptr<model::MeshResponse>> Engine::SyncGetMesh(model::EventType, model::GetMeshRequest& request) {
  data::MeshRequest r;
  r.InitByGetMeshRequest(request, *configuration_);
  if (Status s = syncGetKeyedValue(r); !s) return std::unexpected(std::move(s.error()));
  return r.BuildMeshResponse();
}

Result<std::shared_ptr<model::MeshConfigResponse>> Engine::SyncGetMeshConfig(model::EventType,
                                                                             model::GetMeshConfigRequest& request) {
  data::MeshConfigRequest r;
  r.InitByGetRuleRequest(request, *configuration_);
  if (Status s = syncGetKeyedValue(r); !s) return std::unexpected(std::move(s.error()));
  return r.BuildMeshConfigResponse();
}

Result<std::shared_ptr<model::ServicesResponse>> Engine::SyncGetServices(model::EventType,
                                                                         model::GetServicesRequest& request) {
  BaseLog()->Debugf("doSyncGetServices----->");
  data::ServicesRequest r;
  r.InitByGetServicesRequest(request, *configuration_);
  if (Status s = syncGetKeyedValue(r); !s) return std::unexpected(std::move(s.error()));
  return r.BuildServicesResponse();
}

Result<std::unique_ptr<model::QuotaFuture>> Engine::AsyncGetQuota(model::QuotaRequestImpl& request) {
  data::CommonRateLimitRequest r;
  r.InitByGetQuotaRequest(request, *configuration_);
  // The assistant has a request type of its own, so the fields are copied over. ControlParam is
  // filled by position: timeout, retry count, interval.
  quota::CommonRateLimitRequest q;
  q.DstService = r.DstService;
  q.Cluster = r.Cluster;
  q.Labels = r.Labels;
  q.AcquireAmount = r.AcquireAmount;
  q.ControlParam = {r.Param.Timeout, r.Param.MaxRetry, r.Param.RetryInterval};
  const auto start = globalCtx_->Now();
  // Starts out as an error, so an engine without an assistant, such as one not yet initialised,
  // answers with an invalid state and still gets its outcome recorded.
  Result<std::unique_ptr<model::QuotaFuture>> answer = std::unexpected(
      model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "the engine has no quota assistant"));
  if (flowQuotaAssistant_) {
    if (auto got = flowQuotaAssistant_->GetQuota(q)) {
      answer = std::unique_ptr<model::QuotaFuture>(std::move(*got));
    } else {
      answer = std::unexpected(std::move(got.error()));
    }
  }
  // The recorded time covers getting the future, not waiting for what it delivers.
  recordOutcome(r.CallResult, answer ? cx_common::Ok() : Status(std::unexpected(answer.error())), start);
  (void)reportAPIStat(r.CallResult);
  return answer;
}

Result<std::shared_ptr<model::InstanceRegisterResponse>> Engine::SyncRegister(model::InstanceRegisterRequest& request) {
  model::APICallResult result(model::ApiRegister);
  data::ControlParam param;
  data::BuildControlParam(&request, *configuration_, param);
  const auto start = globalCtx_->Now();
  // The lambda may run several times under param; a single outcome, timed from before the first
  // try, is recorded for all tries together.
  auto answer = data::RetrySyncCall<std::shared_ptr<model::InstanceRegisterResponse>>(
      "register", {request.Namespace, request.Service}, [&] { return connector_->RegisterInstance(request); }, param,
      clock_);
  recordOutcome(result, answer ? cx_common::Ok() : Status(std::unexpected(answer.error())), start);
  (void)reportAPIStat(result);
  return answer;
}

Status Engine::SyncDeregister(model::InstanceDeRegisterRequest& request) {
  model::APICallResult result(model::ApiDeregister);
  data::ControlParam param;
  data::BuildControlParam(&request, *configuration_, param);
  const auto start = globalCtx_->Now();
  Status st = data::RetrySyncCallStatus(
      "deregister", {request.Namespace, request.Service}, [&] { return connector_->DeregisterInstance(request); },
      param, clock_);
  recordOutcome(result, st, start);
  (void)reportAPIStat(result);
  return st;
}

Status Engine::SyncHeartbeat(model::InstanceHeartbeatRequest& request) {
  model::APICallResult result(model::ApiHeartbeat);
  data::ControlParam param;
  data::BuildControlParam(&request, *configuration_, param);
  const auto start = globalCtx_->Now();
  Status st = data::RetrySyncCallStatus(
      "heartbeat", {request.Namespace, request.Service}, [&] { return connector_->Heartbeat(request); }, param, clock_);
  recordOutcome(result, st, start);
  (void)reportAPIStat(result);
  return st;
}

Status Engine::SyncUpdateServiceCallResult(const model::ServiceCallResult& result) {
  data::CommonServiceCallResultRequest r;
  r.InitByServiceCallResult();
  const auto start = globalCtx_->Now();
  // The intake was given the breaker chains and a lambda that leads back to SyncReportStat. Until
  // InitFlowEngine has built it, the result goes to the reporters alone.
  Status st = callResults_ ? callResults_->realSyncUpdateServiceCallResult(result)
                           : SyncReportStat(model::ServiceStat, result);
  recordOutcome(r.CallResult, st, start);
  (void)reportAPIStat(r.CallResult);
  return st;
}

// ---- outcomes ------------------------------------------------------------------------------------

void Engine::recordOutcome(model::APICallResult& result, const Status& st, cx_common::TimePoint start) const {
  // Since measures on the context's clock, so start has to come from globalCtx_->Now(). This only
  // fills result in; sending it is left to the caller.
  const cx_common::Duration elapsed = globalCtx_->Since(start);
  if (st) {
    result.SetSuccess(elapsed);
  } else {
    result.SetFail(model::GetErrorCodeFromError(st), elapsed);
  }
}

// Takes r over. CallResult is reported first, because the request must not be touched once it is
// back in the pool.
void Engine::syncInstancesReportAndFinalize(std::unique_ptr<data::CommonInstancesRequest> r) {
  // A reporter's failure does not change the lookup's answer.
  (void)reportAPIStat(r->CallResult);
  data::PoolPutCommonInstancesRequest(std::move(r));
}

// Runs one of the lookup steps and finishes the request whether the step succeeded or not. out is
// returned after r has gone back to the pool, so the response must not be part of r.
Result<const model::InstancesResponse*> Engine::finishInstancesLookup(std::unique_ptr<data::CommonInstancesRequest> r,
                                                                      LookupStep step) {
  const model::InstancesResponse* out = nullptr;
  Status st = (this->*step)(*r, out);
  syncInstancesReportAndFinalize(std::move(r));
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// ---- one instance --------------------------------------------------------------------------------

Result<const model::InstancesResponse*> Engine::SyncGetOneInstance(model::GetOneInstanceRequest& request) {
  auto r = data::PoolGetCommonInstancesRequest();
  r->InitByGetOneRequest(request, *configuration_);
  return finishInstancesLookup(std::move(r), &Engine::doSyncGetOneInstance);
}

// Loads and routes the service, then lets a load balancer pick from the routed cluster in
// r.Criteria. The answer can carry replicate nodes beside the pick.
Status Engine::doSyncGetOneInstance(data::CommonInstancesRequest& r, const model::InstancesResponse*& out) {
  const cx_common::TimePoint start = globalCtx_->Now();
  // Every early return goes through here, so that the outcome is in CallResult before
  // finishInstancesLookup reports it.
  auto fail = [&](cx_common::Error e) -> Status {
    Status st = std::unexpected(std::move(e));
    recordOutcome(r.CallResult, st, start);
    return st;
  };
  if (Status s = syncGetWrapInstances(r); !s) return fail(std::move(s.error()));
  auto balancer = getLoadBalancer(*r.DstInstances, r.LbPolicy);
  if (!balancer) return fail(std::move(balancer.error()));
  auto chosen = lb::ChooseInstance(**balancer, r.Criteria, *r.DstInstances);
  if (!chosen) return fail(std::move(chosen.error()));
  // Choosing can succeed and still yield null; that is turned into an error, so the code below can
  // rely on having an instance.
  if (!*chosen) {
    return fail(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt, "no instance chosen for {}",
                                   r.DstService.String()));
  }
  recordOutcome(r.CallResult, cx_common::Ok(), start);
  std::vector<model::InstancePtr> list;
  // The pick comes first, then the replicate nodes: with 2 nodes the list has 3 entries. The nodes
  // are moved out and the vector cleared, so the request doesn't go back to the pool with emptied
  // pointers in it.
  if (!r.Criteria.ReplicateInfo.Nodes.empty()) {
    list.reserve(r.Criteria.ReplicateInfo.Nodes.size() + 1);
    list.push_back(*chosen);
    for (auto& n : r.Criteria.ReplicateInfo.Nodes) list.push_back(std::move(n));
    r.Criteria.ReplicateInfo.Nodes.clear();
  } else if (const auto* own = dynamic_cast<const model::pb::InstanceInProto*>(chosen->get())) {
    list = own->SingleInstances();
  } else {
    list = {*chosen};
  }
  out = r.BuildInstancesResponse(r.FlowID, r.DstService, nullptr, 0, r.DstInstances->GetMetadata(), std::move(list),
                                 r.Revision);
  return cx_common::Ok();
}

// ---- the shared road: values, redirects, routing ------------------------------------------------

Status Engine::syncGetWrapInstances(data::CommonInstancesRequest& r) {
  // One redirect is followed. The first pass runs with 0, the pass after a redirect with 1, and a
  // second redirect brings 2, which ends in an error, so two rules that point at each other can't
  // loop.
  for (int redirects = 0;; ++redirects) {
    if (redirects > 1) {
      return std::unexpected(model::NewSDKError(model::ErrCodeInvalidRule, std::nullopt,
                                                "redirect times exceed {} in route rule, service {}, namespace {}", 1,
                                                r.DstService.Service, r.DstService.Namespace));
    }
    if (Status s = SyncGetResources(r); !s) return s;
    // Callers rely on this check: after Ok they use DstInstances and its clusters without testing
    // for null.
    if (!r.DstInstances || !r.DstInstances->GetServiceClusters()) {
      return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt,
                                                "no cluster cache for the instances of {}", r.DstService.String()));
    }
    // Fetching everything leaves routing and redirects out; the cluster below is then built
    // straight from the service's clusters.
    if (r.FetchAll) break;
    auto routed = afterLazyGetInstances(r);
    if (!routed) return std::unexpected(std::move(routed.error()));
    if (!routed->redirect) {
      r.Criteria.Cluster = verifyCluster(*r.DstInstances, std::move(routed->cluster));
      return cx_common::Ok();
    }
    // This cluster belongs to the service being left, so it is given back before r is pointed at
    // the new one, and the next pass loads again.
    if (routed->cluster && routed->cluster->IsReusable()) model::PoolPut(routed->cluster);
    r.RefreshByRedirect(*routed->redirect);
  }
  r.Criteria.Cluster = verifyCluster(*r.DstInstances, model::NewCluster(r.DstInstances->GetServiceClusters()));
  return cx_common::Ok();
}

Result<Engine::Routed> Engine::afterLazyGetInstances(data::CommonInstancesRequest& r) {
  r.RouteInfo.FilterOnlyRouter = filterOnlyRouter_;
  const auto clusters = r.DstInstances->GetServiceClusters();
  // With SkipRouteFilter the chain is empty, so neither the engine's configured routers nor the
  // service's own are passed on.
  Result<sr::RouteResult> result = r.SkipRouteFilter
                                       ? sr::GetFilterCluster(*plugins_, {}, r.RouteInfo, clusters)
                                       : getServiceRoutedInstances(r, clusters);
  if (!result) return std::unexpected(std::move(result.error()));
  return Routed{std::move(result->OutputCluster), std::move(result->RedirectDestService)};
}

Result<sr::RouteResult> Engine::getServiceRoutedInstances(data::CommonInstancesRequest& r,
                                                          const std::shared_ptr<model::ServiceClusters>& clusters) {
  const std::vector<sr::ServiceRouter*>* chain = &routerChain_.Chain;
  if (const auto* own = InProto(*r.DstInstances); own != nullptr && own->GetServiceRouterChain()) {
    // The service's own chain replaces the engine's; it isn't added to it. Only a pointer is
    // taken, which r.DstInstances keeps valid during the call.
    chain = &own->GetServiceRouterChain()->Chain;
  }
  return sr::GetFilterCluster(*plugins_, *chain, r.RouteInfo, clusters);
}

model::ClusterPtr verifyCluster(const model::ServiceInstances& cached, model::ClusterPtr cluster) {
  // A cluster may have been built from another instance list than the cached one. Equal revisions
  // let it through; a different revision, or no instances behind it, has it rebuilt. cluster must
  // not be null.
  const auto clusters = cluster->GetClusters();
  const auto built = clusters ? clusters->GetServiceInstances() : nullptr;
  if (built && built->GetRevision() == cached.GetRevision()) return cluster;
  static const std::string kNone;
  BaseLog()->Warnf(
      "cluster invalid, namespace: {}, service:{} cluster revision {},   namespace: {}, service:{} services "
      "revision {}, rebuild cluster",
      built ? built->GetNamespace() : kNone, built ? built->GetService() : kNone,
      built ? built->GetRevision() : kNone, cached.GetNamespace(), cached.GetService(), cached.GetRevision());
  // The old cluster is an input here, so it can go back to the pool only after this call.
  model::ClusterPtr fresh = model::NewCluster(cached.GetServiceClusters(), cluster.get());
  if (cluster->IsReusable()) model::PoolPut(cluster);
  return fresh;
}

// ---- routed instance list ------------------------------------------------------------------------

Result<const model::InstancesResponse*> Engine::SyncGetInstances(model::GetInstancesRequest& request) {
  auto r = data::PoolGetCommonInstancesRequest();
  r->InitByGetMultiRequest(request, *configuration_);
  return finishInstancesLookup(std::move(r), &Engine::doSyncGetInstances);
}

namespace {

model::Cluster::InstancesAndWeight RoutedInstances(const model::Cluster& cluster, bool skipRouteFilter) {
  return skipRouteFilter ? cluster.GetInstancesWhenSkipRouteFilter() : cluster.GetInstances();
}

// Copies the list, so the result stays valid after its cluster goes back to the pool; a missing
// list gives an empty vector.
std::vector<model::InstancePtr> ListOf(const model::Cluster::InstancesAndWeight& iw) {
  return iw.instances ? *iw.instances : std::vector<model::InstancePtr>{};
}

}  // namespace

Status Engine::doSyncGetInstances(data::CommonInstancesRequest& r, const model::InstancesResponse*& out) {
  const cx_common::TimePoint start = globalCtx_->Now();
  if (Status s = syncGetWrapInstances(r); !s) {
    recordOutcome(r.CallResult, s, start);
    return s;
  }
  // Final when the service has no slices. Otherwise an outcome is recorded again, from the same
  // start, after the last slice or at the first one that fails.
  recordOutcome(r.CallResult, cx_common::Ok(), start);
  // Moved out, and the parent's key, metadata and revision are copied further down, because the
  // loop reuses r for the slices and each pass puts its own cluster into r.Criteria.
  model::ClusterPtr parent = std::move(r.Criteria.Cluster);
  const auto parentSet = RoutedInstances(*parent, r.SkipRouteFilter);
  const auto clusters = r.DstInstances->GetServiceClusters();
  if (!clusters->IsServiceSliceEnabled()) {
    out = r.BuildInstancesResponse(r.FlowID, r.DstService, std::move(parent), parentSet.totalWeight,
                                   r.DstInstances->GetMetadata(), ListOf(parentSet), r.Revision);
    return cx_common::Ok();
  }
  const model::StringMap parentMetadata = r.DstInstances->GetMetadata();
  const model::ServiceKey parentKey = r.DstService;
  const std::string parentRevision = r.Revision;
  std::vector<model::InstancePtr> all;
  int64_t weight = 0;
  // With slices on, each parent instance stands for a service of its own, whose name is the
  // instance's host. The loop looks these up one after another and joins their lists.
  for (const auto& slice : ListOf(parentSet)) {
    // Set anew for each slice, since the service has changed and its instances and route have to
    // be loaded too.
    r.Trigger.EnableDstInstances = true;
    r.Trigger.EnableDstRoute = true;
    r.DstService.Service = slice->GetHost();
    r.SetSlicedDestination(slice->GetHost());
    r.RouteInfo.SetIgnoreFilterOnlyOnEndChain(false);
    // One failing slice fails the whole lookup; the instances gathered so far are dropped.
    if (Status s = syncGetWrapInstances(r); !s) {
      recordOutcome(r.CallResult, s, start);
      return s;
    }
    const auto sliceSet = RoutedInstances(*r.Criteria.Cluster, r.SkipRouteFilter);
    if (sliceSet.instances) all.insert(all.end(), sliceSet.instances->begin(), sliceSet.instances->end());
    // The response gets the sum over the slices: 200 and 300 give 500, whatever the parent's own
    // weight is.
    weight += sliceSet.totalWeight;
    // Has to follow the insert above, since the pool may hand the cluster to another request.
    r.Criteria.Cluster->SetReuse(true);
    model::PoolPut(r.Criteria.Cluster);
  }
  recordOutcome(r.CallResult, cx_common::Ok(), start);
  out = r.BuildInstancesResponse(r.FlowID, parentKey, std::move(parent), weight, parentMetadata, std::move(all),
                                 parentRevision);
  return cx_common::Ok();
}

// ---- every instance ------------------------------------------------------------------------------

Result<const model::InstancesResponse*> Engine::SyncGetAllInstances(model::GetAllInstancesRequest& request) {
  auto r = data::PoolGetCommonInstancesRequest();
  r->InitByGetAllRequest(request, *configuration_);
  return finishInstancesLookup(std::move(r), &Engine::doSyncGetAllInstances);
}

Status Engine::doSyncGetAllInstances(data::CommonInstancesRequest& r, const model::InstancesResponse*& out) {
  const cx_common::TimePoint start = globalCtx_->Now();
  if (Status s = syncGetWrapInstances(r); !s) {
    recordOutcome(r.CallResult, s, start);
    return s;
  }
  // Holds the parent's instances for the whole call. The loop below walks them while
  // r.DstInstances is reset, and without this copy the list could be freed under it.
  const auto parent = r.DstInstances;
  if (!parent->GetServiceClusters()->IsServiceSliceEnabled()) {
    recordOutcome(r.CallResult, cx_common::Ok(), start);
    out = r.BuildInstancesResponse(r.FlowID, r.DstService, std::move(r.Criteria.Cluster), parent->GetTotalWeight(),
                                   parent->GetMetadata(), parent->GetInstances(), parent->GetRevision());
    return cx_common::Ok();
  }
  const std::string parentService = r.DstService.Service;
  const std::string parentRevision = r.Revision;
  // The sliced answer carries no cluster, so the parent's goes back before the slices put theirs
  // in its place.
  model::PoolPut(r.Criteria.Cluster);
  std::vector<model::InstancePtr> all;
  int64_t weight = 0;
  for (const auto& slice : parent->GetInstances()) {
    r.DstService.Service = slice->GetHost();
    r.Trigger.EnableDstInstances = true;
    // Cleared so that the pass can't take the parent's or the previous slice's instances for this
    // one's.
    r.DstInstances.reset();
    if (Status s = syncGetWrapInstances(r); !s) {
      recordOutcome(r.CallResult, s, start);
      return s;
    }
    // Refers to the slice's own list, which r.DstInstances may release at the next reset, so the
    // entries are copied into all.
    const auto& own = r.DstInstances->GetInstances();
    all.insert(all.end(), own.begin(), own.end());
    weight += r.DstInstances->GetTotalWeight();
    r.Criteria.Cluster->SetReuse(true);
    model::PoolPut(r.Criteria.Cluster);
  }
  recordOutcome(r.CallResult, cx_common::Ok(), start);
  // The loop left the namespace alone, so putting the name back restores the parent's key.
  r.DstService.Service = parentService;
  out = r.BuildInstancesResponse(r.FlowID, r.DstService, nullptr, weight, parent->GetMetadata(), std::move(all),
                                 parentRevision);
  return cx_common::Ok();
}

// ---- callee initialisation and watching ----------------------------------------------------------

Status Engine::InitCalleeService(model::InitCalleeServiceRequest& request) {
  data::ConsumerInitCallServiceResultRequest result;
  result.InitByServiceCallResult(request, *configuration_);
  model::GetAllInstancesRequest all;
  all.Service = request.Service;
  all.Namespace = request.Namespace;
  all.Timeout = request.Timeout;
  const cx_common::TimePoint start = globalCtx_->Now();
  Status st;
  {
    // Runs the step directly instead of through SyncGetAllInstances, which would report a call of
    // its own; here just the init call is reported. The response in out isn't used, since the aim
    // is to have the service loaded.
    auto r = data::PoolGetCommonInstancesRequest();
    r->InitByGetAllRequest(all, *configuration_);
    const model::InstancesResponse* out = nullptr;
    st = doSyncGetAllInstances(*r, out);
    data::PoolPutCommonInstancesRequest(std::move(r));
  }
  if (!st) {
    result.CallResult.SetFail(model::ErrCodeConsumerInitCalleeError, globalCtx_->Since(start));
    // Taken before the error is moved into the new one, which wraps it under the init code.
    const std::string detail = st.error().Message();
    st = std::unexpected(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeConsumerInitCalleeError,
                                             std::move(st.error()), detail));
  } else {
    result.CallResult.SetSuccess(globalCtx_->Since(start));
  }
  (void)reportAPIStat(result.CallResult);
  return st;
}

Result<model::WatchServiceResponse> Engine::WatchService(const model::WatchServiceRequest& request) {
  if (subscribe_ == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "engine subscribe is nil"));
  }
  model::GetAllInstancesRequest all;
  all.Namespace = request.Key.Namespace;
  all.Service = request.Key.Service;
  // Runs before anything is subscribed: a service that can't be looked up leaves no watch behind,
  // and the response gets a first list of instances.
  auto got = SyncGetAllInstances(all);
  if (!got) return std::unexpected(std::move(got.error()));
  auto handle = subscribe_->WatchService(request.Key);
  if (!handle) {
    BaseLog()->Errorf("watch service {} {} error:{}", request.Key.Namespace, request.Key.Service,
                      handle.error().Message());
    return std::unexpected(std::move(handle.error()));
  }
  // Comes after the subscriber is in place, so that changes the registry then sees have somewhere
  // to go.
  if (Status s = registry_->WatchService({request.Key, model::EventInstances}); !s) {
    return std::unexpected(std::move(s.error()));
  }
  model::WatchServiceResponse resp;
  resp.GetAllInstancesResp = std::make_shared<model::InstancesResponse>(**got);
  if (subscribe_->Name() == SubscribeLocalChannel) {
    // The pointer form of any_cast gives null for another type instead of throwing, and
    // EventChannel is then left unset.
    if (const auto* ch = std::any_cast<std::shared_ptr<model::SubScribeEventChannel>>(&handle->value())) {
      resp.EventChannel = *ch;
    }
  }
  return resp;
}

}  // namespace vestrel::flow
