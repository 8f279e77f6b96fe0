/*
 * Sets up the gRPC server connector and runs its life cycle. Init turns the configuration into
 * settings and builds the discover, rate-limit and dynamic-weight parts, sharing the clock and the
 * connection manager between them. Start then sets the update routines and the manager going, and
 * Destroy stops them. Cancelling the run context made in Init is the common stop signal: it ends
 * unary calls and makes those still waiting for a ready registry fail. Service handler calls are
 * passed on to the discover part.
 */
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/channel.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector_impl.h"

namespace vestrel::plugin::serverconnector::grpc {

namespace logs = network::logs;

Connector::Connector() : impl_(std::make_unique<Impl>()) {}

Connector::~Connector() {
  // Init sets the cancel function, so a connector that was never initialised has nothing to
  // cancel.
  if (impl_->cancel) impl_->cancel();
}

cx_common::Status Connector::Init(const InitContext& ctx) {
  Impl& c = *impl_;
  // Comes before the parts are built, because the discover and watch client creators below are
  // handed this context.
  std::tie(c.runCtx, c.cancel) = cx_common::WithCancel(cx_common::Background());
  (void)PluginBase::Init(ctx);  // only copies the index and the client id; never fails
  c.sdkID = ctx.SDKContextID;
  c.connManager = ctx.ConnManager;
  c.valueCtx = ctx.ValueCtx;
  c.clock = c.valueCtx != nullptr ? c.valueCtx->GetClock() : cx_common::SystemClock();
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr) {
    const config::GlobalConfigImpl& global = *ctx.Config->GetGlobal();
    if (const auto* sc = global.GetServerConnector()) {
      c.protocol = sc->GetProtocol();
      // The cast gives null for a missing record or one of another type, and the settings then
      // keep their defaults. A receive limit of zero or below becomes 52428800, which is 50 * 1024
      // * 1024.
      if (auto rec = std::dynamic_pointer_cast<config::GrpcNetworkRecord>(sc->GetPluginConfig(kConnectorName))) {
        c.maxCallRecvMsgSize = rec->GetMaxCallRecvMsgSize() > 0 ? rec->GetMaxCallRecvMsgSize() : 52428800;
        c.enableTLS = rec->IsEnableTLS();
        c.caFile = rec->GetCAFile();
        c.tlsServerName = rec->GetTLSServerName();
      }
    }
    c.older = ctx.Config->GetVersion() == model::Version::kOlder;
    // For an older configuration the key stays as it was, even if the authority section is there.
    if (const auto* auth = global.GetAuthority(); auth != nullptr && !c.older) {
      c.authorityKey = {auth->GetAppId(), auth->GetAppToken()};
    }
    if (const auto* api = global.GetAPI()) {
      if (api->GetTimeout() > cx_common::Duration::zero()) c.apiTimeout = api->GetTimeout();
      // A bind IP that is no address (a host name) is ignored: the system picks the source.
      const std::string& ip = api->GetBindIP();
      // Sized for the longer IPv6 form, so one buffer serves both parses. Only the success of the
      // parse matters; the address is kept as text.
      unsigned char buf[sizeof(in6_addr)];
      if (::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
        c.bindSourceIP = ip;
      }
    }
  }
  // The lambda below captures this plain pointer, not the connector, and asks for the client's IP
  // each time it is called, because the address is learnt only with the first connection. The
  // manager must outlive those calls.
  network::ConnectionManager* manager = c.connManager;
  c.rateLimit = ratelimit::NewAsyncRateLimitConnector(
      c.valueCtx, [manager] { return manager != nullptr ? manager->GetClientInfo().GetIPString() : std::string(); },
      ctx.Config != nullptr ? ratelimit::SettingsFromConfiguration(*ctx.Config) : ratelimit::ConnectorSettings{});
  // The connector makes the manager's connections only if the configured protocol names this
  // plugin. This is settled in Init, before Start lets the manager run.
  if (c.protocol == kConnectorName && c.connManager != nullptr) {
    logs::Write(logs::Base(), log::InfoLog, "set {} plugin as connectionCreator", kConnectorName);
    c.connManager->SetConnCreator(this);
  }
  dynamicweight::Options dw;
  dw.connManager = c.connManager;
  dw.channelOf = [](const network::Connection& conn) { return ChannelOf(conn); };
  dw.clock = c.clock;
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr && ctx.Config->GetGlobal()->GetServerConnector() &&
      ctx.Config->GetGlobal()->GetServerConnector()->GetMessageTimeout() > cx_common::Duration::zero()) {
    dw.messageTimeout = ctx.Config->GetGlobal()->GetServerConnector()->GetMessageTimeout();
  }
  c.dynamicWeight = std::make_shared<dynamicweight::AsyncDynamicWeightConnector>(std::move(dw));
  discover::Options disc = ctx.Config != nullptr ? discover::OptionsFromConfiguration(*ctx.Config) : discover::Options{};
  disc.connManager = c.connManager;
  disc.clock = c.clock;
  disc.sdkID = c.sdkID;
  auto channelOf = [](const network::Connection& conn) { return ChannelOf(conn); };
  disc.createDiscoverClient = discover::GrpcDiscoverClientCreator(c.runCtx, channelOf, c.authorityKey, c.clock);
  disc.createWatchClient = discover::GrpcWatchClientCreator(c.runCtx, channelOf);
  c.discover->Init(std::move(disc));
  if (c.enableTLS && !c.bindSourceIP.empty()) {
    logs::Write(logs::Base(), log::WarnLog, "bindIP {} is not applied to TLS connections", c.bindSourceIP);
  }
  return cx_common::Ok();
}

// Only the agent mode turns the connector off; a configuration without a global or system section
// leaves it on.
bool Connector::IsEnable(const config::ConfigurationImpl& cfg) const {
  return cfg.GetGlobal() == nullptr || cfg.GetGlobal()->GetSystem() == nullptr ||
         cfg.GetGlobal()->GetSystem()->GetMode() != config::ModeWithAgent;
}

cx_common::Status Connector::Start() {
  impl_->discover->StartUpdateRoutines();
  if (impl_->connManager != nullptr) impl_->connManager->Start();
  return cx_common::Ok();
}

cx_common::Status Connector::Destroy() {
  Impl& c = *impl_;
  // Cancelled first, so that calls in flight and callers inside waitDiscoverReady let go before
  // the parts are taken down.
  if (c.cancel) c.cancel();
  // Its streams hold connections of the manager, and so do the dynamic-weight calls: both end
  // before the manager does.
  c.discover->Destroy();
  // Its calls hold connections of the manager: it ends before the manager does.
  if (c.dynamicWeight) c.dynamicWeight->Destroy();
  if (c.connManager != nullptr) c.connManager->Destroy();
  return cx_common::Ok();
}

cx_common::Status Connector::RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) {
  // Both the registration and the event handler inside it are checked here, so the discover part
  // never receives an empty one through this method.
  if (!handler || !handler->Handler) {
    return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeAPIInvalidArgument, std::nullopt,
                                               "RegisterServiceHandler: handler is empty"));
  }
  return impl_->discover->RegisterServiceHandler(handler);
}

cx_common::Status Connector::DeRegisterServiceHandler(const model::ServiceEventKey& key) {
  return impl_->discover->DeRegisterServiceHandler(key);
}

cx_common::Status Connector::UpdateServers(const model::ServiceEventKey& key) {
  return impl_->discover->UpdateServers(key);
}

// The pointer is borrowed: the connector keeps ownership, so it must not be used after the
// connector is gone.
discover::DiscoverConnector* Connector::GetDiscoverConnector() const { return impl_->discover.get(); }

std::shared_ptr<DynamicWeightConnector> Connector::GetAsyncDynamicWeightConnector() { return impl_->dynamicWeight; }
std::shared_ptr<AsyncRateLimitConnector> Connector::GetAsyncRateLimitConnector() { return impl_->rateLimit; }

network::ConnectionManager* Connector::GetConnectionManager() const { return impl_->connManager; }

// Gives the discover service up to half a second to become ready before a unary call. Running out
// of time is not an error: the call goes on, and GetConnection decides whether it can be served.
// Only a missing or ended run context fails.
cx_common::Status Connector::Impl::waitDiscoverReady() {
  // Built on the background context and not on runCtx, so that a timeout and a destroyed connector
  // stay two separate events.
  auto [deadline, cancelDeadline] = cx_common::WithTimeout(cx_common::Background(), std::chrono::milliseconds(500));
  for (;;) {
    // Tested before the deadline, so a connector that was destroyed is reported even when the time
    // has run out as well.
    if (runCtx == nullptr || runCtx->Done()) {
      cancelDeadline();
      return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeInvalidStateError,
                                                 std::nullopt, "SDK context has destroyed"));
    }
    if (deadline->Done()) break;
    if (connManager != nullptr && connManager->IsReady()) {
      uint32_t expected = 0;
      // The exchange from 0 to 1 succeeds for one caller only, so the message is logged once even
      // if many calls see the service become ready together.
      if (hasPrintedReady.compare_exchange_strong(expected, 1)) {
        logs::Write(logs::Base(), log::InfoLog, "{}, waitDiscover: discover service is ready", sdkID);
      }
      break;
    }
    // With steps of 10 ms, about 50 looks fit into the 500 ms.
    runCtx->WaitFor(std::chrono::milliseconds(10));
  }
  cancelDeadline();
  return cx_common::Ok();
}

void RegisterPlugin(Registry& registry) {
  // The factory must make the record type that Init casts the plugin configuration to; with
  // another type the cast would give null and the TLS and size settings would be ignored.
  registry.RegisterConfigurablePlugin<ServerConnector, Connector>(
      [] { return std::make_shared<config::GrpcNetworkRecord>(); });
}

}  // namespace vestrel::plugin::serverconnector::grpc
