// What the local registry's tests and benchmark share: a server connector that records the
// update handlers it is given (and can refuse them), routers and balancers that are only names,
// a plugin supplier over a table with event subscribers, and a set-up that initialises a
// LocalCache over them with a configuration the test adjusts.
//
// The connector is safe for concurrent use; the supplier's tables are filled before Init.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "v1/model/response.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"
#include "vestrel/pkg/plugin/servicerouter/servicerouter.h"

namespace vestrel::plugin::localregistry::inmemory::testing {

class RecordingConnector final : public serverconnector::ServerConnector, public PluginBase {
 public:
  std::string Name() const override { return "grpc"; }
  PluginType Type() const override { return model::TypeServerConnector; }

  cx_common::Status RegisterServiceHandler(const std::shared_ptr<serverconnector::ServiceEventHandler>& handler) override {
    if (onRegister) onRegister();
    std::lock_guard lock(mu_);
    registered_.push_back(handler);
    if (refuse_) return cx_common::Fail(*refuse_);
    return cx_common::Ok();
  }
  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) override {
    std::lock_guard lock(mu_);
    deregistered_.push_back(key);
    return cx_common::Ok();
  }
  cx_common::Status DeregisterInstance(const model::InstanceDeRegisterRequest&) override { return cx_common::Ok(); }
  std::shared_ptr<serverconnector::DynamicWeightConnector> GetAsyncDynamicWeightConnector() override { return nullptr; }
  std::shared_ptr<serverconnector::AsyncRateLimitConnector> GetAsyncRateLimitConnector() override { return nullptr; }
  cx_common::Status Heartbeat(const model::InstanceHeartbeatRequest&) override { return cx_common::Ok(); }
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> RegisterInstance(
      const model::InstanceRegisterRequest&) override {
    return nullptr;
  }
  cx_common::Result<std::shared_ptr<model::ReportClientResponse>> ReportClient(const model::ReportClientRequest&) override {
    return nullptr;
  }
  cx_common::Status UpdateServers(const model::ServiceEventKey&) override { return cx_common::Ok(); }

  // Every later registration fails with `error` (none: they succeed again).
  void Refuse(std::optional<cx_common::Error> error) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(error);
  }
  std::vector<std::shared_ptr<serverconnector::ServiceEventHandler>> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  // The last handler registered for `key`, or none.
  std::shared_ptr<serverconnector::ServiceEventHandler> HandlerOf(const model::ServiceEventKey& key) const {
    std::lock_guard lock(mu_);
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it)
      if ((*it)->ServiceEventKey == key) return *it;
    return nullptr;
  }
  // Runs at the start of each registration, on the registering thread (set before loads begin).
  std::function<void()> onRegister;

  std::vector<model::ServiceEventKey> Deregistered() const {
    std::lock_guard lock(mu_);
    return deregistered_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<serverconnector::ServiceEventHandler>> registered_;
  std::vector<model::ServiceEventKey> deregistered_;
  std::optional<cx_common::Error> refuse_;
};

class NamedRouter final : public servicerouter::ServiceRouter, public PluginBase {
 public:
  explicit NamedRouter(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  PluginType Type() const override { return model::TypeServiceRouter; }
  bool Enable(const servicerouter::RouteInfo&, const std::shared_ptr<model::ServiceClusters>&) override { return true; }
  cx_common::Result<servicerouter::RouteResult> GetFilteredInstances(servicerouter::RouteInfo&,
                                                                     const std::shared_ptr<model::ServiceClusters>&,
                                                                     const model::ClusterPtr&) override {
    return servicerouter::RouteResult{};
  }

 private:
  std::string name_;
};

class NamedBalancer final : public loadbalancer::LoadBalancer, public PluginBase {
 public:
  explicit NamedBalancer(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  PluginType Type() const override { return model::TypeLoadBalancer; }
  cx_common::Result<model::InstancePtr> ChooseInstance(loadbalancer::Criteria&,
                                                       const std::shared_ptr<const model::ServiceInstances>&) override {
    return nullptr;
  }

 private:
  std::string name_;
};

class TableSupplier final : public Supplier {
 public:
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    auto it = subscribers.find(event);
    return it == subscribers.end() ? none_ : it->second;
  }
  cx_common::Result<Plugin*> GetPlugin(PluginType type, std::string_view name) const override {
    auto it = plugins.find({type, std::string(name)});
    if (it == plugins.end())
      return cx_common::Fail(
          model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt, "GetPlugin: plugin name {} not registered", name));
    return it->second;
  }
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override { return nullptr; }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override {
    subscribers[event].push_back(std::move(handler));
  }
  void Add(Plugin* p) { plugins[{p->Type(), p->Name()}] = p; }

  std::map<std::pair<PluginType, std::string>, Plugin*> plugins;
  std::map<model::PluginEventType, std::vector<model::PluginEventHandler>> subscribers;

 private:
  std::vector<model::PluginEventHandler> none_;
};

// A configuration with defaults, a connector, the four routers and balancers the system
// services name, a value context on `clock`, and a registry to initialise over them.
struct Setup {
  explicit Setup(cx_common::ClockPtr c = nullptr)
      : cfg(config::NewDefaultConfiguration({"127.0.0.1:1"})), clock(std::move(c)), valueCtx(model::NewValueContext(clock)) {
    for (const char* name : {"dstMetaRouter", "nearbyBasedRouter", "ruleBasedRouter"})
      routers.push_back(std::make_unique<NamedRouter>(name));
    for (const char* name : {"weightedRandom", "maglev"}) balancers.push_back(std::make_unique<NamedBalancer>(name));
    supplier.Add(&connector);
    for (auto& r : routers) supplier.Add(r.get());
    for (auto& b : balancers) supplier.Add(b.get());
  }
  config::LocalCacheConfigImpl& LocalCacheSection() { return *cfg->GetConsumer()->GetLocalCache(); }
  // Initialises the registry (made anew) with the configuration as it is now.
  cx_common::Status Init() {
    registry = std::make_unique<LocalCache>();
    InitContext ctx;
    ctx.Config = cfg.get();
    ctx.Plugins = &supplier;
    ctx.ValueCtx = valueCtx.get();
    ctx.PluginIndex = 7;
    ctx.SDKContextID = "client-1";
    return registry->Init(ctx);
  }

  std::unique_ptr<config::ConfigurationImpl> cfg;
  cx_common::ClockPtr clock;
  model::ValueContextPtr valueCtx;
  RecordingConnector connector;
  std::vector<std::unique_ptr<NamedRouter>> routers;
  std::vector<std::unique_ptr<NamedBalancer>> balancers;
  TableSupplier supplier;
  std::unique_ptr<LocalCache> registry;
};

// A discover answer from its JSON text; none when the text does not decode.
inline std::shared_ptr<::api::v1::model::DiscoverResponse> DecodeAnswer(std::string_view json) {
  auto resp = std::make_shared<::api::v1::model::DiscoverResponse>();
  if (!vestrel_server_api::codec::FromJson(json, resp.get())) return nullptr;
  return resp;
}

// An instance answer of `n` instances "i0".. with weight 100, for "ns"/`service`.
inline std::shared_ptr<::api::v1::model::DiscoverResponse> InstancesAnswer(const std::string& service, int n,
                                                                            const std::string& revision = "r1") {
  auto resp = std::make_shared<::api::v1::model::DiscoverResponse>();
  resp->mutable_code()->set_value(200000);
  resp->set_type(::api::v1::model::DiscoverResponse::INSTANCE);
  resp->mutable_service()->mutable_namespace_()->set_value("ns");
  resp->mutable_service()->mutable_name()->set_value(service);
  resp->mutable_service()->mutable_revision()->set_value(revision);
  for (int i = 0; i < n; ++i) {
    auto* inst = resp->add_instances();
    inst->mutable_id()->set_value("i" + std::to_string(i));
    inst->mutable_host()->set_value("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    inst->mutable_port()->set_value(8080);
    inst->mutable_weight()->set_value(100);
    inst->mutable_healthy()->set_value(true);
  }
  return resp;
}

// Hands an answer to the key's registered handler, as the connector's update task does.
inline bool Deliver(RecordingConnector& connector, const model::ServiceEventKey& key,
                    std::shared_ptr<::api::v1::model::DiscoverResponse> answer,
                    std::optional<cx_common::Error> error = std::nullopt) {
  auto handler = connector.HandlerOf(key);
  if (!handler || !handler->Handler) return false;
  common::ServiceEvent event{key, answer, std::move(error), answer};
  if (!answer) event.RealValue = nullptr;
  return handler->Handler->OnServiceUpdate(std::move(event));
}

}  // namespace vestrel::plugin::localregistry::inmemory::testing
