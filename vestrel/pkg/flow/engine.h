// The flow engine: the working core of one registry client. It holds the plugins a lookup passes
// through (server connector, local registry, routers, default load balancer, stat reporters,
// subscription plugin) and answers the client's synchronous calls.
//
// An instance lookup turns the public request into a pooled per-call record, gets the service's
// values from the local registry (loading what is missing, waiting with a time-out and retries,
// falling back to persisted files), follows at most one redirect of the routing rules, expands
// sliced services, runs the router chain and the load balancer, fills the answer slot of the
// caller's request and reports one API statistic.
//
// Lifecycle: made empty by the client's start-up, assembled once by InitFlowEngine (the plugin
// manager's delegate, on the start-up thread), destroyed once. The fields are written only
// during assembly and read afterwards, so lookups run from any number of threads without a lock;
// each call owns its record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/flow/data/notify.h"
#include "vestrel/pkg/flow/data/requests.h"
#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"
#include "vestrel/pkg/plugin/subscribe/subscribe.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/flow/startup/callresult.h"
#include "vestrel/pkg/flow/startup/tasks.h"

namespace vestrel::flow::quota {
class FlowQuotaAssistant;
}

namespace vestrel::flow {

// The subscription plugin whose watch handle is the queue a watcher reads.
inline constexpr const char* SubscribeLocalChannel = "subscribeLocalChannel";

// The older client version's task that resolves the registry's own services, and its period.
inline constexpr const char* kServerServiceTaskName = "syncGetServerService";
inline constexpr std::chrono::milliseconds kServerServiceTaskPeriod{2500};

class Engine final : public model::Engine {
 public:
  // `cfg` and `plugins` must outlive the engine.
  Engine(const config::ConfigurationImpl* cfg, plugin::Supplier* plugins, model::ValueContextPtr valueCtx);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // The assembly, run once every plugin is initialised: the connector, the system services, the
  // local registry, the reporters (when statistics are on), the router chain and default load
  // balancer, the subscription plugin and its service-event hook; finally the engine is published
  // in the value context under "engine". A failing step ends it with that step's error.
  cx_common::Status InitFlowEngine();
  cx_common::Status LoadFlowRouteChain();
  // Stops the task routines in scheduling order, then the quota assistant, and takes the engine
  // out of the value context. Never fails; later calls do nothing more.
  cx_common::Status Destroy();
  // After the plugins started: "clientReportTask" when the location's enableUpdate is set (making
  // its callback loads the persisted location; a failure there ends Start), the configured
  // location as the client's current one, then "sdkConfigReportTask"; both tasks are started with
  // their one item.
  cx_common::Status Start();
  // A routine for the task, kept with the engine's others and destroyed with them in scheduling
  // order (the report tasks and the quota assistant schedule through it).
  schedule::TaskRoutine::Scheduled ScheduleTask(schedule::PeriodicTask task);
  // The scheduled tasks' names, in scheduling order.
  std::vector<std::string> ScheduledTasks() const { return taskRoutines_.Names(); }
  std::optional<cx_common::Duration> ScheduledTaskPeriod(std::string_view name) const {
    return taskRoutines_.PeriodOf(name);
  }
  const startup::HealthTasks& HealthTasks() const { return healthTasks_; }

  // The service's routing (rate-limit) rule: from the cache, else loaded and awaited (Timeout per
  // attempt, MaxRetry retries, each time-out followed by a RetryInterval sleep), else from the
  // persisted files; 1004 "retry times exceed <n> in SyncGetServiceRule..." when none came. A load
  // error or a failure the notifier carries is returned at once. One API statistic per call.
  cx_common::Result<const model::ServiceRuleResponse*> SyncGetServiceRouteRule(model::EventType eventType,
                                                                              model::GetServiceRuleRequest& request);
  cx_common::Result<const model::ServiceRuleResponse*> SyncGetServiceRateLimitRule(model::EventType eventType,
                                                                                  model::GetServiceRuleRequest& request);

  // A mesh, a mesh configuration, the services of a business: from the cache, else loaded and
  // awaited as SyncGetResources does. The event type is not used. The API statistic records the
  // real outcome (code and elapsed time), a failure included, since the monitor would otherwise
  // count every time-out of these lookups as a success.
  cx_common::Result<std::shared_ptr<model::MeshResponse>> SyncGetMesh(model::EventType eventType,
                                                                      model::GetMeshRequest& request);
  cx_common::Result<std::shared_ptr<model::MeshConfigResponse>> SyncGetMeshConfig(model::EventType eventType,
                                                                                  model::GetMeshConfigRequest& request);
  cx_common::Result<std::shared_ptr<model::ServicesResponse>> SyncGetServices(model::EventType eventType,
                                                                              model::GetServicesRequest& request);

  // A quota of the request's service for its labels, through the quota assistant (the record's
  // time-out and retries capped as quota calls are). The API statistic records the outcome and
  // the time the assistant took; a refused quota is an answer, not a failure.
  cx_common::Result<std::unique_ptr<model::QuotaFuture>> AsyncGetQuota(model::QuotaRequestImpl& request);

  // Provider calls through the connector, retried by RetrySyncCall on network errors and server
  // exceptions (the chosen time-out and retry count are written back into the request); one API
  // statistic per call.
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> SyncRegister(model::InstanceRegisterRequest& request);
  cx_common::Status SyncDeregister(model::InstanceDeRegisterRequest& request);
  cx_common::Status SyncHeartbeat(model::InstanceHeartbeatRequest& request);

  const model::ValueContextPtr& GetContext() const { return globalCtx_; }
  plugin::Supplier* PluginSupplier() const { return plugins_; }
  quota::FlowQuotaAssistant* FlowQuotaAssistant() const { return flowQuotaAssistant_.get(); }
  const config::ConfigurationImpl& Configuration() const { return *configuration_; }
  plugin::localregistry::LocalRegistry* Registry() const { return registry_; }
  plugin::serverconnector::ServerConnector* Connector() const { return connector_; }
  const std::map<config::ClusterType, config::ClusterService>& ServerServices() const { return serverServices_; }
  const plugin::servicerouter::RouterChain& RouterChain() const { return routerChain_; }
  plugin::subscribe::Subscribe* SubscribePlugin() const { return subscribe_; }
  // Only during assembly: replaces the subscription plugin (none switches watching off).
  void SetSubscribePlugin(plugin::subscribe::Subscribe* subscribe) { subscribe_ = subscribe; }

  // ---- model::Engine ------------------------------------------------------------------------
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& stat) override;
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& request) override;
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult& result) override;

  // ---- lookups --------------------------------------------------------------------------------
  cx_common::Result<const model::InstancesResponse*> SyncGetInstances(model::GetInstancesRequest& request);
  cx_common::Result<const model::InstancesResponse*> SyncGetAllInstances(model::GetAllInstancesRequest& request);
  cx_common::Status InitCalleeService(model::InitCalleeServiceRequest& request);
  cx_common::Result<model::WatchServiceResponse> WatchService(const model::WatchServiceRequest& request);

  // Makes sure every value the record's trigger names is in the record: from the cache, loaded
  // and awaited (Timeout per attempt, MaxRetry retries RetryInterval apart), or at last from the
  // persisted files. 1006 when a value failed to load, 1004 when they did not come in time.
  cx_common::Status SyncGetResources(data::CacheValueQuery& request);

  // Hands a service event to the subscription plugin; its failure is logged. Never fails.
  cx_common::Status ServiceEventCallback(const model::PluginEvent& event);
  // The service's own load balancer, else the default one for an empty name, else the plugin of
  // that name (the supplier's error, 1002 for a name not registered).
  cx_common::Result<plugin::loadbalancer::LoadBalancer*> getLoadBalancer(const model::ServiceInstances& instances,
                                                                        const std::string& name) const;
  cx_common::Status reportAPIStat(const model::APICallResult& result) { return SyncReportStat(model::SDKAPIStat, result); }

 private:
  struct Routed {
    model::ClusterPtr cluster;
    std::shared_ptr<const model::ServiceInfo> redirect;
  };

  cx_common::Status doSyncGetOneInstance(data::CommonInstancesRequest& r, const model::InstancesResponse*& out);
  cx_common::Status doSyncGetInstances(data::CommonInstancesRequest& r, const model::InstancesResponse*& out);
  cx_common::Status doSyncGetAllInstances(data::CommonInstancesRequest& r, const model::InstancesResponse*& out);
  cx_common::Status syncGetWrapInstances(data::CommonInstancesRequest& r);
  cx_common::Result<Routed> afterLazyGetInstances(data::CommonInstancesRequest& r);
  cx_common::Result<plugin::servicerouter::RouteResult> getServiceRoutedInstances(
      data::CommonInstancesRequest& r, const std::shared_ptr<model::ServiceClusters>& clusters);
  void syncInstancesReportAndFinalize(std::unique_ptr<data::CommonInstancesRequest> r);
  using LookupStep = cx_common::Status (Engine::*)(data::CommonInstancesRequest&, const model::InstancesResponse*&);
  // Runs the lookup step on the built record, then reports it and returns it to its pool.
  cx_common::Result<const model::InstancesResponse*> finishInstancesLookup(
      std::unique_ptr<data::CommonInstancesRequest> r, LookupStep step);
  // Loads what the keyed record asks for, records the outcome in its call result and reports it.
  cx_common::Status syncGetKeyedValue(data::BaseRequest& r);
  void recordOutcome(model::APICallResult& result, const cx_common::Status& st, cx_common::TimePoint start) const;
  void reportCombinedErrs(model::APICallResult& result, cx_common::Duration elapsed,
                          const std::map<data::ContextKey, cx_common::Error>& errs);

  const config::ConfigurationImpl* configuration_;
  plugin::Supplier* plugins_;
  model::ValueContextPtr globalCtx_;
  cx_common::ClockPtr clock_;

  plugin::serverconnector::ServerConnector* connector_ = nullptr;
  plugin::localregistry::LocalRegistry* registry_ = nullptr;
  plugin::servicerouter::ServiceRouter* filterOnlyRouter_ = nullptr;
  plugin::servicerouter::RouterChain routerChain_;
  std::map<std::string, plugin::servicerouter::ServiceRouter*> routerMap_;
  std::vector<plugin::statreporter::StatReporter*> reporterChain_;
  plugin::loadbalancer::LoadBalancer* loadbalancer_ = nullptr;
  std::map<config::ClusterType, config::ClusterService> serverServices_;
  plugin::subscribe::Subscribe* subscribe_ = nullptr;
  bool published_ = false;
  cx_common::Result<const model::ServiceRuleResponse*> doSyncGetServiceRule(data::CommonRuleRequest& r, bool rateLimit);
  cx_common::Result<const model::ServiceRuleResponse*> syncGetServiceRule(model::EventType eventType,
                                                                         model::GetServiceRuleRequest& request,
                                                                         bool rateLimit);
  std::unique_ptr<quota::FlowQuotaAssistant> flowQuotaAssistant_;
  startup::TaskRoutines taskRoutines_;
  startup::HealthTasks healthTasks_;
  std::unique_ptr<startup::CallResultIntake> callResults_;
};

// The cluster when it was built on the cached instances' revision; otherwise a warning and a new
// cluster over the cached instances with the same conditions (the old one goes back to its pool
// when it may).
model::ClusterPtr verifyCluster(const model::ServiceInstances& cached, model::ClusterPtr cluster);

}  // namespace vestrel::flow
