// Test support of the flow engine: a scripted local registry (values per service key, loads that
// deliver, fail or never answer, persisted values), pass-through routers under the default chain
// names with scripted redirects, a balancer that takes the first instance and a ring-like one that
// adds replicas, a reporter that records every statistic, a subscription plugin with a queue, and
// a client assembled from them through the real plugin manager.
//
// The plugins are made by the manager; they all share the one Script the fixture installs. The
// script locks, so lookups may run from many threads while a test changes it. Tests and the
// benchmark only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "v1/model/response.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/outlierdetection/outlierdetection.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/manager.h"
#include "vestrel/pkg/plugin/registry.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"
#include "vestrel/pkg/plugin/subscribe/subscribe.h"

namespace vestrel::flow::enginetest {

using model::ServiceKey;

struct Inst {
  std::string id;
  std::string host = "";
  int weight = 100;
};

// A cached instance list of the registry's own kind from rows; `fromFile` marks it restored
// from a persisted file.
inline std::shared_ptr<model::pb::ServiceInstancesInProto> MakeInstances(const ServiceKey& key,
                                                                        const std::vector<Inst>& rows,
                                                                        std::string revision = "r1",
                                                                        model::StringMap metadata = {},
                                                                        bool fromFile = false) {
  std::string json = fmt::format(R"({{"type":"INSTANCE","service":{{"name":"{}","namespace":"{}","revision":"{}")",
                                 key.Service, key.Namespace, revision);
  if (!metadata.empty()) {
    json += R"(,"metadata":{)";
    bool first = true;
    for (const auto& [k, v] : metadata) {
      json += fmt::format(R"({}"{}":"{}")", first ? "" : ",", k, v);
      first = false;
    }
    json += "}";
  }
  json += R"(},"instances":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    json += fmt::format(R"({}{{"id":"{}","host":"{}","port":{},"weight":{},"healthy":true}})", i ? "," : "", r.id,
                        r.host.empty() ? fmt::format("10.0.{}.{}", i / 250, i % 250) : r.host, 8000 + i, r.weight);
  }
  json += "]}";
  auto resp = std::make_shared<::api::v1::model::DiscoverResponse>();
  if (!vestrel_server_api::codec::FromJson(json, resp.get())) return nullptr;
  auto list = model::pb::NewServiceInstancesInProto(resp, nullptr, {}, nullptr);
  if (fromFile) list->CacheLoaded.store(1);
  return list;
}

// An empty, initialised routing rule of the service (what the cache holds once the servers
// answered without a rule).
inline std::shared_ptr<const model::ServiceRule> EmptyRule(const ServiceKey& key) {
  auto r = std::make_shared<model::ServiceRuleResponse>();
  r->Type = model::EventRouting;
  r->Service = key;
  return r;
}

struct Script {
  enum class OnLoad { Never, Deliver, Fail };
  struct Kind {
    // What the servers answered; served by a get without include-cache.
    std::map<ServiceKey, std::shared_ptr<const model::RegistryValue>> values;
    // Served only with include-cache.
    std::map<ServiceKey, std::shared_ptr<const model::RegistryValue>> files;
    std::map<ServiceKey, OnLoad> onLoad;
    // Moved into `values` by a delivering load.
    std::map<ServiceKey, std::shared_ptr<const model::RegistryValue>> deliver;
    std::map<ServiceKey, cx_common::Error> failWith;
    std::map<ServiceKey, cx_common::Error> loadError;
    std::map<ServiceKey, std::shared_ptr<model::Notifier>> notifiers;
    std::map<ServiceKey, int> loads;
    int cachedGets = 0;
  };

  mutable std::mutex mu;
  Kind instances;
  Kind routes;
  Kind meshes;
  Kind meshConfigs;
  Kind services;  // by namespace and business
  Kind rateLimits;
  // Every route rule is present unless a test removes it.
  bool routesByDefault = true;
  std::map<ServiceKey, ServiceKey> redirects;
  // Off: the recorder only counts and the routers never look for redirects, so that a benchmark
  // times the engine and not the script's lock.
  std::atomic<bool> recordCalls{true};
  std::vector<model::ServiceEventKey> watched;
  std::atomic<int> apiStats{0};
  std::atomic<int> breakerStats{0};
  // Errors the connector's register answers first, in order; then it succeeds.
  std::vector<cx_common::Error> registerErrors;
  int registerCalls = 0;
  std::vector<model::APICallResult> calls;  // every API statistic, in order
  std::vector<std::thread::id> callThreads;  // the thread that reported each

  void SetInstances(const ServiceKey& key, std::shared_ptr<const model::ServiceInstances> v) {
    std::lock_guard lock(mu);
    instances.values[key] = std::move(v);
  }
  std::vector<model::APICallResult> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  // The statistics reported on one thread: a caller's own calls report there, while a client's
  // lookups of the registry's own services run on its tasks.
  std::vector<model::APICallResult> CallsFrom(std::thread::id thread) const {
    std::lock_guard lock(mu);
    std::vector<model::APICallResult> out;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (callThreads[i] == thread) out.push_back(calls[i]);
    }
    return out;
  }
  int Loads(const ServiceKey& key) const {
    std::lock_guard lock(mu);
    auto it = instances.loads.find(key);
    return it == instances.loads.end() ? 0 : it->second;
  }

  // The servers' answer arriving: the value is stored and the key's waiters are woken.
  void Deliver(Kind& k, const ServiceKey& key, std::shared_ptr<const model::RegistryValue> v) {
    std::shared_ptr<model::Notifier> n;
    {
      std::lock_guard lock(mu);
      k.values[key] = std::move(v);
      auto& slot = k.notifiers[key];
      if (!slot) slot = std::make_shared<model::Notifier>();
      n = slot;
    }
    n->Notify(std::nullopt);
  }

  // The load of one kind: the same notifier for every load of a key.
  cx_common::Result<std::shared_ptr<model::Notifier>> Load(Kind& k, const ServiceKey& key) {
    std::shared_ptr<model::Notifier> n;
    std::optional<cx_common::Error> fail;
    {
      std::lock_guard lock(mu);
      ++k.loads[key];
      if (auto e = k.loadError.find(key); e != k.loadError.end()) return std::unexpected(e->second);
      auto& slot = k.notifiers[key];
      if (!slot) slot = std::make_shared<model::Notifier>();
      n = slot;
      const auto how = k.onLoad.contains(key) ? k.onLoad[key] : OnLoad::Never;
      if (how == OnLoad::Deliver) {
        if (auto d = k.deliver.find(key); d != k.deliver.end()) k.values[key] = d->second;
      } else if (how == OnLoad::Fail) {
        fail = k.failWith.at(key);
      } else {
        return n;
      }
    }
    n->Notify(std::move(fail));
    return n;
  }
  std::shared_ptr<const model::RegistryValue> Get(Kind& k, const ServiceKey& key, bool includeCache) {
    std::lock_guard lock(mu);
    if (auto v = k.values.find(key); v != k.values.end()) return v->second;
    if (includeCache) {
      ++k.cachedGets;
      if (auto f = k.files.find(key); f != k.files.end()) return f->second;
    }
    return nullptr;
  }

  static std::shared_ptr<Script>& Current() {
    static std::shared_ptr<Script> s;
    return s;
  }
};

class ScriptedRegistry final : public plugin::localregistry::LocalRegistry, public plugin::PluginBase {
 public:
  using NotifierResult = cx_common::Result<plugin::localregistry::NotifierPtr>;
  std::string Name() const override { return "inmemory"; }
  model::PluginType Type() const override { return model::TypeLocalRegistry; }
  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance&) override {
    return nullptr;
  }
  std::shared_ptr<const model::ServiceInstances> GetInstances(const ServiceKey& key, bool includeCache,
                                                              bool) override {
    return std::dynamic_pointer_cast<const model::ServiceInstances>(s().Get(s().instances, key, includeCache));
  }
  std::set<ServiceKey> GetServices() override { return {}; }
  NotifierResult LoadInstances(const ServiceKey& key) override { return s().Load(s().instances, key); }
  cx_common::Status LoadPersistedMessage(const std::string&, google::protobuf::Message*) override {
    return cx_common::Ok();
  }
  cx_common::Status PersistMessage(const std::string&, const google::protobuf::Message&) override {
    return cx_common::Ok();
  }
  cx_common::Status UpdateInstances(const plugin::localregistry::ServiceUpdateRequest&) override {
    return cx_common::Ok();
  }
  cx_common::Status WatchService(const model::ServiceEventKey& key) override {
    std::lock_guard lock(s().mu);
    s().watched.push_back(key);
    return cx_common::Ok();
  }
  plugin::localregistry::RegistryValuePtr GetMesh(const ServiceKey& key, bool includeCache) override {
    return s().Get(s().meshes, key, includeCache);
  }
  plugin::localregistry::RegistryValuePtr GetMeshConfig(const ServiceKey& key, bool includeCache) override {
    return s().Get(s().meshConfigs, key, includeCache);
  }
  plugin::localregistry::RegistryValuePtr GetServiceRateLimitRule(const ServiceKey& key, bool includeCache) override {
    return s().Get(s().rateLimits, key, includeCache);
  }
  plugin::localregistry::RegistryValuePtr GetServiceRouteRule(const ServiceKey& key, bool includeCache) override {
    if (auto v = s().Get(s().routes, key, includeCache)) return v;
    std::lock_guard lock(s().mu);
    if (s().routesByDefault) return EmptyRule(key);
    return nullptr;
  }
  plugin::localregistry::RegistryValuePtr GetServicesByMeta(const ServiceKey& key, bool includeCache) override {
    return s().Get(s().services, key, includeCache);
  }
  NotifierResult LoadMesh(const ServiceKey& key) override { return s().Load(s().meshes, key); }
  NotifierResult LoadMeshConfig(const ServiceKey& key) override { return s().Load(s().meshConfigs, key); }
  NotifierResult LoadServiceRateLimitRule(const ServiceKey& key) override { return s().Load(s().rateLimits, key); }
  NotifierResult LoadServiceRouteRule(const ServiceKey& key) override { return s().Load(s().routes, key); }
  NotifierResult LoadServices(const ServiceKey& key) override { return s().Load(s().services, key); }

 private:
  static Script& s() { return *Script::Current(); }
};

// Routes nothing away; redirects a service the script names.
template <const char* kName>
class PassRouter final : public plugin::servicerouter::ServiceRouter, public plugin::PluginBase {
 public:
  std::string Name() const override { return kName; }
  model::PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const plugin::servicerouter::RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override {
    return true;
  }
  cx_common::Result<plugin::servicerouter::RouteResult> GetFilteredInstances(
      plugin::servicerouter::RouteInfo&, const std::shared_ptr<model::ServiceClusters>& clusters,
      const model::ClusterPtr& within) override {
    plugin::servicerouter::RouteResult out;
    out.OutputCluster = within;
    if (std::string_view(kName) == "ruleBasedRouter" && Script::Current()->recordCalls.load()) {
      const ServiceKey& key = clusters->GetServiceKey();
      auto& s = *Script::Current();
      std::lock_guard lock(s.mu);
      if (auto it = s.redirects.find(key); it != s.redirects.end()) {
        out.RedirectDestService = std::make_shared<model::ServiceInfo>(it->second.Service, it->second.Namespace);
      }
    }
    return out;
  }
};
inline constexpr char kRuleRouter[] = "ruleBasedRouter";
inline constexpr char kNearbyRouter[] = "nearbyBasedRouter";
inline constexpr char kFilterOnly[] = "filterOnlyRouter";

// Takes the first instance the cluster offers; with replicas asked for, the ones after it.
template <const char* kName>
class FirstBalancer final : public plugin::loadbalancer::LoadBalancer, public plugin::PluginBase {
 public:
  std::string Name() const override { return kName; }
  model::PluginType Type() const override { return model::TypeLoadBalancer; }
  cx_common::Result<model::InstancePtr> ChooseInstance(
      plugin::loadbalancer::Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>&) override {
    const auto set = criteria.Cluster->GetInstances();
    if (!set.instances || set.instances->empty()) {
      return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                                "no instance available in cluster"));
    }
    if (std::string_view(kName) == "ringHash") {
      for (int i = 1; i <= criteria.ReplicateInfo.Count && i < static_cast<int>(set.instances->size()); ++i) {
        criteria.ReplicateInfo.Nodes.push_back((*set.instances)[static_cast<size_t>(i)]);
      }
    }
    return set.instances->front();
  }
};
inline constexpr char kWeighted[] = "weightedRandom";
inline constexpr char kRing[] = "ringHash";

class Recorder final : public plugin::statreporter::StatReporter, public plugin::PluginBase {
 public:
  std::string Name() const override { return "recorder"; }
  model::PluginType Type() const override { return model::TypeStatReporter; }
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override {
    if (type != model::SDKAPIStat) return cx_common::Ok();
    auto& s = *Script::Current();
    s.apiStats.fetch_add(1);
    if (!s.recordCalls.load()) return cx_common::Ok();
    if (const auto* r = dynamic_cast<const model::APICallResult*>(&gauge)) {
      std::lock_guard lock(s.mu);
      if (s.calls.size() < 10000) {
        s.calls.push_back(*r);
        s.callThreads.push_back(std::this_thread::get_id());
      }
    }
    return cx_common::Ok();
  }
};

class Channel final : public plugin::subscribe::Subscribe, public plugin::PluginBase {
 public:
  std::string Name() const override { return "subscribeLocalChannel"; }
  model::PluginType Type() const override { return model::TypeSubScribe; }
  cx_common::Status DoSubScribe(const model::PluginEvent&) override { return cx_common::Ok(); }
  cx_common::Result<plugin::subscribe::WatchHandle> WatchService(const ServiceKey&) override {
    return plugin::subscribe::WatchHandle::Of(std::make_shared<model::SubScribeEventChannel>(30));
  }
};

// A breaker under a built-in breaker's name that counts the results it sees and never decides.
template <const char* N>
class CountingBreaker final : public plugin::circuitbreaker::InstanceCircuitBreaker, public plugin::PluginBase {
 public:
  std::string Name() const override { return N; }
  model::PluginType Type() const override { return model::TypeCircuitBreaker; }
  cx_common::Result<std::shared_ptr<plugin::circuitbreaker::Result>> CircuitBreak(
      const std::vector<model::InstancePtr>&) override {
    return std::shared_ptr<plugin::circuitbreaker::Result>();
  }
  cx_common::Result<bool> Stat(const model::InstanceGauge&) override {
    Script::Current()->breakerStats.fetch_add(1);
    return false;
  }
};
inline constexpr char kErrorCount[] = "errorCount";
inline constexpr char kErrorRate[] = "errorRate";
inline constexpr char kErrorCheck[] = "errorCheck";

class SilentDetector final : public plugin::outlierdetection::OutlierDetector, public plugin::PluginBase {
 public:
  std::string Name() const override { return "tcp"; }
  model::PluginType Type() const override { return model::TypeOutlierDetector; }
  plugin::outlierdetection::DetectOutcome DetectInstance(const model::InstancePtr&) override { return {}; }
};

// Switches circuit breaking off for the consumer and every servicesSpecific entry.
inline void BreakNowhere(config::ConfigurationImpl& cfg) {
  cfg.GetConsumer()->GetCircuitBreaker()->SetEnable(false);
  for (auto* e : cfg.GetConsumer()->GetAllServiceSpecific()) {
    if (auto* cb = e->GetServiceCircuitBreaker()) cb->SetEnable(false);
  }
}

class NoConnector final : public plugin::serverconnector::ServerConnector, public plugin::PluginBase {
 public:
  std::string Name() const override { return "grpc"; }
  model::PluginType Type() const override { return model::TypeServerConnector; }
  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey&) override { return cx_common::Ok(); }
  cx_common::Status DeregisterInstance(const model::InstanceDeRegisterRequest&) override { return Off(); }
  std::shared_ptr<plugin::serverconnector::DynamicWeightConnector> GetAsyncDynamicWeightConnector() override {
    return nullptr;
  }
  std::shared_ptr<plugin::serverconnector::AsyncRateLimitConnector> GetAsyncRateLimitConnector() override {
    return nullptr;
  }
  cx_common::Status Heartbeat(const model::InstanceHeartbeatRequest&) override { return Off(); }
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> RegisterInstance(
      const model::InstanceRegisterRequest&) override {
    auto& s = *Script::Current();
    std::lock_guard lock(s.mu);
    if (static_cast<size_t>(s.registerCalls++) < s.registerErrors.size()) {
      return std::unexpected(s.registerErrors[s.registerCalls - 1]);
    }
    auto answer = std::make_shared<model::InstanceRegisterResponse>();
    answer->InstanceID = "registered-1";
    return answer;
  }
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<plugin::serverconnector::ServiceEventHandler>&) override {
    return cx_common::Ok();
  }
  cx_common::Result<std::shared_ptr<model::ReportClientResponse>> ReportClient(const model::ReportClientRequest&) override {
    return std::unexpected(Off().error());
  }
  cx_common::Status UpdateServers(const model::ServiceEventKey&) override { return cx_common::Ok(); }

 private:
  static cx_common::Status Off() { return cx_common::Fail("no servers in this test"); }
};

// The type layers and the doubles, in a registry of the test's own.
inline void RegisterDoubles(plugin::Registry& r, config::PluginConfigRegistry&) {
  plugin::serverconnector::Register(r);
  plugin::localregistry::Register(r);
  plugin::servicerouter::Register(r);
  plugin::loadbalancer::Register(r);
  plugin::statreporter::Register(r);
  plugin::subscribe::Register(r);
  plugin::circuitbreaker::Register(r);
  plugin::outlierdetection::Register(r);
  r.RegisterConfigurablePlugin<plugin::circuitbreaker::InstanceCircuitBreaker, CountingBreaker<kErrorCount>>();
  r.RegisterConfigurablePlugin<plugin::circuitbreaker::InstanceCircuitBreaker, CountingBreaker<kErrorRate>>();
  r.RegisterConfigurablePlugin<plugin::circuitbreaker::InstanceCircuitBreaker, CountingBreaker<kErrorCheck>>();
  r.RegisterConfigurablePlugin<plugin::outlierdetection::OutlierDetector, SilentDetector>();
  r.RegisterConfigurablePlugin<plugin::serverconnector::ServerConnector, NoConnector>();
  r.RegisterConfigurablePlugin<plugin::localregistry::LocalRegistry, ScriptedRegistry>();
  r.RegisterConfigurablePlugin<plugin::servicerouter::ServiceRouter, PassRouter<kRuleRouter>>();
  r.RegisterConfigurablePlugin<plugin::servicerouter::ServiceRouter, PassRouter<kNearbyRouter>>();
  r.RegisterConfigurablePlugin<plugin::servicerouter::ServiceRouter, PassRouter<kFilterOnly>>();
  r.RegisterConfigurablePlugin<plugin::loadbalancer::LoadBalancer, FirstBalancer<kWeighted>>();
  r.RegisterConfigurablePlugin<plugin::loadbalancer::LoadBalancer, FirstBalancer<kRing>>();
  r.RegisterConfigurablePlugin<plugin::statreporter::StatReporter, Recorder>();
  r.RegisterConfigurablePlugin<plugin::subscribe::Subscribe, Channel>();
}

// The plugin types a client of the engine tests initialises, in order.
inline const std::vector<model::PluginType>& LookupPluginTypes() {
  static const std::vector<model::PluginType> types{model::TypeServerConnector, model::TypeServiceRouter,
                                                    model::TypeLoadBalancer,    model::TypeStatReporter,
                                                    model::TypeOutlierDetector, model::TypeCircuitBreaker,
                                                    model::TypeLocalRegistry,   model::TypeSubScribe};
  return types;
}

// What a test reads of a client: its statistics, configuration, value context, engine and
// whether the assembly succeeded.
struct ClientParts {
  std::shared_ptr<Script> script;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  model::ValueContextPtr valueCtx;
  std::unique_ptr<flow::Engine> engine;
  cx_common::Status initStatus;
};

// One client over the doubles: configuration, plugin manager and assembled engine.
class Client : public ClientParts {
 public:
  // `clock` is the value context's clock (null: the system clock).
  explicit Client(cx_common::ClockPtr clock = nullptr,
                  const std::function<void(config::ConfigurationImpl&)>& adjust = nullptr) {
    script = std::make_shared<Script>();
    Script::Current() = script;
    RegisterDoubles(registry_, kinds_);
    cfg = config::NewDefaultConfiguration({});
    cfg->GetGlobal()->GetStatReporter()->SetEnable(true);
    cfg->GetGlobal()->GetStatReporter()->SetChain({"recorder"});
    // The per-service tasks are scheduled only for tests that switch them on.
    BreakNowhere(*cfg);
    if (adjust) adjust(*cfg);
    valueCtx = model::NewValueContext(clock);
    manager_ = std::make_unique<plugin::PluginManager>(registry_);
    engine = std::make_unique<flow::Engine>(cfg.get(), manager_.get(), valueCtx);
    plugin::InitContext ctx;
    ctx.Config = cfg.get();
    ctx.Plugins = manager_.get();
    ctx.ValueCtx = valueCtx.get();
    initStatus = manager_->InitPlugins(ctx, LookupPluginTypes(), engine.get(), [this] { return engine->InitFlowEngine(); });
  }
  ~Client() {
    engine.reset();
    if (manager_) (void)manager_->DestroyPlugins();
  }


 private:
  config::PluginConfigRegistry kinds_;
  plugin::Registry registry_{&kinds_};
  std::unique_ptr<plugin::PluginManager> manager_;
};

}  // namespace vestrel::flow::enginetest
