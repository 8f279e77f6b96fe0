// The server-connector plugin type: the client's link to the registry servers (service
// discovery streams, registration, heartbeats, the client report, and the connectors of the
// rate-limit and dynamic-weight services).
#pragma once

#include <memory>

#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/proxy.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::model {
// Forward declarations are enough here because requests are passed by reference and responses sit
// behind shared_ptr. Code that builds a request or reads a response has to include the defining
// headers itself.
struct InstanceRegisterRequest;
struct InstanceRegisterResponse;
struct InstanceDeRegisterRequest;
struct InstanceHeartbeatRequest;
struct ReportClientRequest;
struct ReportClientResponse;
}  // namespace vestrel::model

namespace vestrel::plugin::serverconnector {

// Records of the connector's own layer, defined with the connector.
struct ServiceEventHandler;
// Both connectors appear only as shared_ptr targets, so including this header does not pull in
// their definitions.
class AsyncRateLimitConnector;
class DynamicWeightConnector;

// Virtual inheritance leaves one Plugin subobject in an implementation that also reaches Plugin
// through another virtual base. The operations declared here are pure virtual, so a connector must
// supply each of them before it can be instantiated.
class ServerConnector : public virtual Plugin {
 public:
  // Takes only the key, whereas RegisterServiceHandler takes the shared handler, so a caller can
  // name a registration to end without holding the handler object.
  virtual cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) = 0;
  virtual cx_common::Status DeregisterInstance(const model::InstanceDeRegisterRequest& request) = 0;
  virtual std::shared_ptr<DynamicWeightConnector> GetAsyncDynamicWeightConnector() = 0;
  virtual std::shared_ptr<AsyncRateLimitConnector> GetAsyncRateLimitConnector() = 0;
  virtual cx_common::Status Heartbeat(const model::InstanceHeartbeatRequest& request) = 0;
  virtual cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> RegisterInstance(
      const model::InstanceRegisterRequest& request) = 0;
  virtual cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) = 0;
  virtual cx_common::Result<std::shared_ptr<model::ReportClientResponse>> ReportClient(
      const model::ReportClientRequest& request) = 0;
  virtual cx_common::Status UpdateServers(const model::ServiceEventKey& key) = 0;
};

// Forwards every ServerConnector call unchanged to real_, adding no check, lock or translation of
// errors, so real_ must point to a live connector before the first call. A pure virtual method
// added to ServerConnector needs a forwarder here too; without one Proxy stays abstract and cannot
// be created.
class Proxy final : public ProxyBase<ServerConnector> {
 public:
  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) override {
    return real_->DeRegisterServiceHandler(key);
  }
  cx_common::Status DeregisterInstance(const model::InstanceDeRegisterRequest& request) override {
    return real_->DeregisterInstance(request);
  }
  std::shared_ptr<DynamicWeightConnector> GetAsyncDynamicWeightConnector() override {
    return real_->GetAsyncDynamicWeightConnector();
  }
  std::shared_ptr<AsyncRateLimitConnector> GetAsyncRateLimitConnector() override {
    return real_->GetAsyncRateLimitConnector();
  }
  cx_common::Status Heartbeat(const model::InstanceHeartbeatRequest& request) override {
    return real_->Heartbeat(request);
  }
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> RegisterInstance(
      const model::InstanceRegisterRequest& request) override {
    return real_->RegisterInstance(request);
  }
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) override {
    return real_->RegisterServiceHandler(handler);
  }
  cx_common::Result<std::shared_ptr<model::ReportClientResponse>> ReportClient(
      const model::ReportClientRequest& request) override {
    return real_->ReportClient(request);
  }
  cx_common::Status UpdateServers(const model::ServiceEventKey& key) override { return real_->UpdateServers(key); }
};

// The interface and its proxy go in under the same type id, model::TypeServerConnector, which is
// what ties Proxy to this plugin type. The two ids must change together.
inline void Register(Registry& registry) {
  registry.RegisterPluginInterface<ServerConnector>(model::TypeServerConnector, "ServerConnector");
  registry.RegisterPluginProxy<Proxy>(model::TypeServerConnector);
}

}  // namespace vestrel::plugin::serverconnector
