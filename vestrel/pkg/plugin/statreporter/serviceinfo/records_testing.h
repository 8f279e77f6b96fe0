// Test support of the service cache and route record reporters: the client's own local cache
// ("inmemory") in a fresh directory, fed with answers as the connector's update tasks feed it, so
// that its events, instance lists and local values are the real ones; an engine that hands the
// cache's statistics to the reporters under test; and a plugin supplier that also knows plugins by
// id. Tests and benchmarks only; nothing here is linked into a program.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory_testing.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/reporter.h"
#include "vestrel/pkg/plugin/statreporter/serviceroute/reporter.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::statreporter::recordtest {

namespace inmem = localregistry::inmemory::testing;

// One instance of an answer: health, isolation, weight and a metadata value ("tag") as the test
// sets them; hosts are "10.0.0.<n>" by position, port 8080.
struct Inst {
  std::string id;
  bool healthy = true;
  bool isolate = false;
  uint32_t weight = 100;
  std::string meta{};
};

// An instance answer for "ns"/`service` at `revision` (each instance's revision follows it).
inline std::shared_ptr<::api::v1::model::DiscoverResponse> Answer(const std::string& service, const std::string& revision,
                                                                 const std::vector<Inst>& insts) {
  auto resp = std::make_shared<::api::v1::model::DiscoverResponse>();
  resp->mutable_code()->set_value(200000);
  resp->set_type(::api::v1::model::DiscoverResponse::INSTANCE);
  resp->mutable_service()->mutable_namespace_()->set_value("ns");
  resp->mutable_service()->mutable_name()->set_value(service);
  resp->mutable_service()->mutable_revision()->set_value(revision);
  int n = 0;
  for (const Inst& i : insts) {
    auto* w = resp->add_instances();
    w->mutable_id()->set_value(i.id);
    w->mutable_host()->set_value("10.0.0." + std::to_string(++n));
    w->mutable_port()->set_value(8080);
    w->mutable_weight()->set_value(i.weight);
    w->mutable_healthy()->set_value(i.healthy);
    w->mutable_isolate()->set_value(i.isolate);
    w->mutable_revision()->set_value(revision + "-" + i.id);
    if (!i.meta.empty()) (*w->mutable_metadata())["tag"] = i.meta;
  }
  return resp;
}

// Records the settings kinds of both reporters in the process-wide table, once.
inline void RegisterKinds() {
  static const bool done = [] {
    Registry registry;
    statreporter::Register(registry);
    serviceinfo::RegisterPlugin(registry);
    serviceroute::RegisterPlugin(registry);
    return true;
  }();
  (void)done;
}

// Hands every statistic to the reporters in order, stopping at the first error, as the engine's
// SyncReportStat does; everything else is refused.
class ReportingEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& gauge) override {
    std::vector<StatReporter*> chain;
    {
      std::lock_guard lock(mu_);
      chain = reporters_;
    }
    for (StatReporter* r : chain) {
      if (auto st = r->ReportStat(type, gauge); !st) {
        std::lock_guard lock(mu_);
        errors_.push_back(st.error().Text());
        return st;
      }
    }
    return cx_common::Ok();
  }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no lookups here");
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }

  void Add(StatReporter* r) {
    std::lock_guard lock(mu_);
    reporters_.push_back(r);
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StatReporter*> reporters_;
  std::vector<std::string> errors_;
};

// The cache's supplier, which also answers plugins by id.
class IdSupplier final : public Supplier {
 public:
  explicit IdSupplier(inmem::TableSupplier& base) : base_(base) {}
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    return base_.GetEventSubscribers(event);
  }
  cx_common::Result<Plugin*> GetPlugin(PluginType type, std::string_view name) const override {
    return base_.GetPlugin(type, name);
  }
  cx_common::Result<Plugin*> GetPluginById(int32_t id) const override {
    auto it = ids.find(id);
    if (it == ids.end()) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no plugin " + std::to_string(id));
    return it->second;
  }
  std::vector<std::string> GetPluginsByType(PluginType type) const override { return base_.GetPluginsByType(type); }
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override {
    base_.RegisterEventSubscriber(event, std::move(handler));
  }
  std::map<int32_t, Plugin*> ids;

 private:
  inmem::TableSupplier& base_;
};

// The local cache over the inmemory tests' connector and routers, its files in a fresh directory,
// with the engine above in its value context.
struct Cache {
  explicit Cache(cx_common::ClockPtr clock = nullptr) : setup(std::move(clock)), supplier(setup.supplier) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "records-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    setup.LocalCacheSection().SetPersistDir(dir);
    setup.valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
  }
  ~Cache() {
    if (setup.registry) (void)setup.registry->Destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Initialises the cache and offers it to the supplier; call after changing the configuration.
  cx_common::Status Init() {
    if (auto st = setup.Init(); !st) return st;
    setup.supplier.Add(setup.registry.get());
    return cx_common::Ok();
  }
  localregistry::inmemory::LocalCache& Registry() { return *setup.registry; }

  // The init context of a plugin over this cache.
  InitContext Context(int32_t pluginIndex, network::ConnectionManager* conn = nullptr) {
    InitContext ctx;
    ctx.Config = setup.cfg.get();
    ctx.Plugins = &supplier;
    ctx.ValueCtx = setup.valueCtx.get();
    ctx.ConnManager = conn;
    ctx.PluginIndex = pluginIndex;
    ctx.SDKContextID = "client-1";
    return ctx;
  }

  // Loads the key, hands it the answer and reads the value once (the first read announces an
  // instance list as added). False when the cache refused.
  bool Put(const model::ServiceEventKey& key, std::shared_ptr<::api::v1::model::DiscoverResponse> answer) {
    if (!Load(key)) return false;
    if (inmem::Deliver(setup.connector, key, std::move(answer))) return false;
    Read(key);
    return true;
  }
  bool Load(const model::ServiceEventKey& key) {
    switch (key.Type) {
      case model::EventInstances:
        return Registry().LoadInstances(key.Key).has_value();
      case model::EventRouting:
        return Registry().LoadServiceRouteRule(key.Key).has_value();
      case model::EventRateLimiting:
        return Registry().LoadServiceRateLimitRule(key.Key).has_value();
      case model::EventMeshConfig:
        return Registry().LoadMeshConfig(key.Key).has_value();
      default:
        return false;
    }
  }
  void Read(const model::ServiceEventKey& key) {
    switch (key.Type) {
      case model::EventInstances:
        (void)Registry().GetInstances(key.Key, false, false);
        break;
      case model::EventRouting:
        (void)Registry().GetServiceRouteRule(key.Key, false);
        break;
      case model::EventRateLimiting:
        (void)Registry().GetServiceRateLimitRule(key.Key, false);
        break;
      case model::EventMeshConfig:
        (void)Registry().GetMeshConfig(key.Key, false);
        break;
      default:
        break;
    }
  }
  // A later answer for a key that holds a value already.
  void Update(const model::ServiceEventKey& key, std::shared_ptr<::api::v1::model::DiscoverResponse> answer) {
    (void)inmem::Deliver(setup.connector, key, std::move(answer));
  }
  // The registry answers that the service is gone.
  void Remove(const model::ServiceEventKey& key) {
    (void)inmem::Deliver(setup.connector, key, nullptr,
                         model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "service not found"));
  }
  std::shared_ptr<const model::pb::ServiceInstancesInProto> List(const model::ServiceKey& key) {
    return std::dynamic_pointer_cast<const model::pb::ServiceInstancesInProto>(Registry().GetInstances(key, false, true));
  }

  std::string dir;
  inmem::Setup setup;
  IdSupplier supplier;
  std::shared_ptr<ReportingEngine> engine = std::make_shared<ReportingEngine>();
};

}  // namespace vestrel::plugin::statreporter::recordtest
