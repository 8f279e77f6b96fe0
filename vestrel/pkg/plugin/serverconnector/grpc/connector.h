// The "grpc" server connector (plugin 4097): the connection creator of the connection manager
// (every connection to a registry server is a gRPC channel dialled here, blocking until it is
// ready or the connect time-out passes), and the registry's unary calls (register, deregister,
// heartbeat, client report), each signed with the configured app id and token, carrying its
// request id, and fed back to the connection manager as a call result.
//
// Connections are plain TCP by default, as the registry servers expect; TLS with server
// verification is a setting of the connector's plugin section. The registry calls may run on
// any number of threads at once; Init, Start and Destroy run on the client's start-up thread.
// After Destroy every call fails at once with 1005.
//
// Requests are logged and quoted in error texts only with their service token and signatures
// masked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/serverconnector/serverconnector.h"

namespace vestrel::plugin::serverconnector::grpc {

namespace discover {
class DiscoverConnector;
}

inline constexpr std::string_view kConnectorName = "grpc";
// The client version in the user agent: "<client type>/2.5.12".
inline constexpr std::string_view kClientVersion = "2.5.12";

struct DialTarget {
  std::string network;  // "unix" or "tcp"
  std::string address;
  bool operator==(const DialTarget&) const = default;
};

// "unix:path" and "unix://host/path" URLs name a local socket; anything else is a TCP address.
DialTarget parseDialTarget(std::string_view target);

class Connector final : public ServerConnector, public PluginBase, public network::ConnCreator {
 public:
  Connector();
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  cx_common::Status Destroy() override;
  cx_common::Status Init(const InitContext& ctx) override;
  bool IsEnable(const config::ConfigurationImpl& cfg) const override;
  std::string Name() const override { return std::string(kConnectorName); }
  cx_common::Status Start() override;
  PluginType Type() const override { return model::TypeServerConnector; }

  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) override;
  cx_common::Status DeregisterInstance(const model::InstanceDeRegisterRequest& request) override;
  std::shared_ptr<DynamicWeightConnector> GetAsyncDynamicWeightConnector() override;
  std::shared_ptr<AsyncRateLimitConnector> GetAsyncRateLimitConnector() override;
  cx_common::Status Heartbeat(const model::InstanceHeartbeatRequest& request) override;
  cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> RegisterInstance(
      const model::InstanceRegisterRequest& request) override;
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) override;
  cx_common::Result<std::shared_ptr<model::ReportClientResponse>> ReportClient(
      const model::ReportClientRequest& request) override;
  cx_common::Status UpdateServers(const model::ServiceEventKey& key) override;

  cx_common::Result<std::shared_ptr<network::Closable>> CreateConnection(const std::string& address,
                                                                         cx_common::Duration timeout,
                                                                         network::ClientInfo& clientInfo) override;

  network::ConnectionManager* GetConnectionManager() const;
  // The connector's update tasks and streams.
  discover::DiscoverConnector* GetDiscoverConnector() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Registers the connector and its settings kind.
void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::serverconnector::grpc
