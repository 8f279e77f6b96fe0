/*
 * Decides whether a named reporter is switched on, builds the base reporter from an init context,
 * and opens and tears down its monitor streams. Opening a stream runs in a fixed order: old slot
 * content out, connection, client, then the slot's factory. A failure after the connection is
 * stored goes through the same teardown as a normal close, so the hold is given back in one place.
 * Teardown clears each field as it goes, which is why it can be repeated.
 */
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"

#include <algorithm>
#include <any>
#include <cctype>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/uuid.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/channel.h"

namespace vestrel::plugin::statreporter::basereporter {

// Missing global or reporter settings mean disabled, while a missing system section does not block
// the reporter.
bool IsEnable(const config::ConfigurationImpl& cfg, std::string_view name) {
  const config::GlobalConfigImpl* global = cfg.GetGlobal();
  if (global == nullptr) return false;
  if (global->GetSystem() != nullptr && global->GetSystem()->GetMode() == config::ModeWithAgent) return false;
  const config::StatReporterConfigImpl* reporters = global->GetStatReporter();
  if (reporters == nullptr) return false;
  const auto& chain = reporters->GetChain();
  return std::find(chain.begin(), chain.end(), name) != chain.end();
}

v1::SDKToken ToMonitorToken(const model::SDKToken& token) {
  v1::SDKToken out;
  out.set_ip(token.IP);
  out.set_pid(static_cast<uint32_t>(token.PID));
  out.set_uid(token.UID);
  out.set_client(token.Client);
  out.set_version(token.Version);
  out.set_pod_name(token.PodName);
  out.set_host_name(token.HostName);
  return out;
}

model::SDKToken TokenOf(const model::ValueContext& ctx) {
  if (auto v = ctx.GetValue(model::ContextKeyToken)) {
    // The pointer form of any_cast gives null for a value of another type, so a mismatch ends in
    // the empty token and not in an exception.
    if (const auto* token = std::any_cast<model::SDKToken>(&*v)) return *token;
  }
  return {};
}

std::string NewRecordID() {
  std::string id = model::RandomUuid();
  // tolower is undefined for negative char values, hence the unsigned char parameter.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

cx_common::Result<std::unique_ptr<Reporter>> Reporter::InitBaseReporter(const InitContext& ctx,
                                                                        std::vector<StreamFactory> factories) {
  std::unique_ptr<Reporter> r(new Reporter());
  r->pluginId_ = ctx.PluginIndex;
  r->sdkContextId_ = ctx.SDKContextID;
  for (auto& f : factories) {
    ClientStream slot;
    slot.ConnectFunc = std::move(f);
    r->streams_.push_back(std::move(slot));
  }
  r->connManager_ = ctx.ConnManager;
  r->plugins_ = ctx.Plugins;
  r->valueCtx_ = ctx.ValueCtx;
  // Both pointers are dereferenced for the registry lookup below. An early return destroys the
  // half-built reporter, whose slots have nothing to release yet.
  if (ctx.Config == nullptr || ctx.Plugins == nullptr) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "reporter init without configuration or plugins");
  }
  auto registry = localregistry::GetRegistry(*ctx.Config, *ctx.Plugins);
  if (!registry) return std::unexpected(registry.error());
  r->registry_ = *registry;
  // Without a value context the token stays empty and the signer keeps its default clock.
  if (ctx.ValueCtx != nullptr) {
    r->token_ = ToMonitorToken(TokenOf(*ctx.ValueCtx));
    r->signer_.clock = ctx.ValueCtx->GetClock();
  }
  if (const auto* auth = ctx.Config->GetGlobal() ? ctx.Config->GetGlobal()->GetAuthority() : nullptr) {
    r->signer_.key = {auth->GetAppId(), auth->GetAppToken()};
  }
  return r;
}

Reporter::~Reporter() {
  // Slots go first, while the run context still exists; each hold is given back by the explicit
  // release inside DestroyStreamWithIndex.
  for (size_t i = 0; i < streams_.size(); ++i) (void)DestroyStreamWithIndex(i);
  (void)run_.Destroy();
}

cx_common::Result<std::unique_ptr<v1::GrpcAPI::Stub>> Reporter::NewMonitorClient(const network::Connection& conn) {
  std::shared_ptr<::grpc::Channel> channel = serverconnector::grpc::ChannelOf(conn);
  if (!channel) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "connection " + conn.String() + " has no grpc channel");
  }
  return v1::GrpcAPI::NewStub(channel);
}

cx_common::Status Reporter::CreateStreamWithIndex(size_t i) {
  if (i >= streams_.size()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "no stream slot " + std::to_string(i));
  (void)DestroyStreamWithIndex(i);
  auto conn = GetMonitorConnection();
  if (!conn) return std::unexpected(conn.error());
  ClientStream& slot = streams_[i];
  // Stored before any later step can fail, so that DestroyStreamWithIndex finds the hold and
  // releases it on the error paths below.
  slot.conn = std::move(*conn);
  auto client = NewMonitorClient(*slot.conn);
  if (!client) {
    (void)DestroyStreamWithIndex(i);
    return std::unexpected(client.error());
  }
  slot.client = std::move(*client);
  auto opened = slot.ConnectFunc ? slot.ConnectFunc(*slot.client)
                                 : cx_common::Result<std::shared_ptr<ClientStreamCall>>(
                                       cx_common::Fail(cx_common::ErrorKind::kInternal, "no stream factory"));
  // A factory can fail in two ways: with an error, which is passed on, or with success and a null
  // stream, which becomes kInternal.
  if (!opened || *opened == nullptr) {
    (void)DestroyStreamWithIndex(i);
    if (!opened) return std::unexpected(opened.error());
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "stream factory gave no stream");
  }
  slot.Stream = *opened;
  // The weak pointer keeps the cancel function from holding the call alive; once the stream is
  // gone, cancelling does nothing.
  slot.cancelFunc = [s = std::weak_ptr<ClientStreamCall>(*opened)] {
    if (auto locked = s.lock()) locked->Cancel();
  };
  return cx_common::Ok();
}

cx_common::Status Reporter::DestroyStreamWithIndex(size_t i) {
  if (i >= streams_.size()) return cx_common::Ok();
  ClientStream& slot = streams_[i];
  // The order matters: the cancel function reaches the stream through a weak pointer, so it must
  // run before Stream is reset, and the stream and its client are dropped before the connection
  // under them is released.
  if (slot.Stream) slot.Stream->CloseSend();
  if (slot.cancelFunc) {
    slot.cancelFunc();
    slot.cancelFunc = nullptr;
  }
  slot.Stream.reset();
  slot.client.reset();
  if (slot.conn) {
    ReleaseMonitorConnection(slot.conn);
    slot.conn.reset();
  }
  return cx_common::Ok();
}

ClientStreamCall* Reporter::GetClientStream(size_t i) const {
  return i < streams_.size() ? streams_[i].Stream.get() : nullptr;
}

std::string Reporter::GetClientStreamServer(size_t i) const {
  if (i >= streams_.size() || !streams_[i].conn) return {};
  return streams_[i].conn->String();
}

cx_common::Result<network::ConnectionPtr> Reporter::GetMonitorConnection(std::string_view opKey) {
  if (connManager_ == nullptr) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no connection manager");
  return connManager_->GetConnection(opKey, config::kMonitorCluster, false);
}

void Reporter::ReleaseMonitorConnection(const network::ConnectionPtr& conn, std::string_view opKey) {
  if (conn) conn->Release(opKey);
}

std::string Reporter::GetIPString() const {
  return connManager_ != nullptr ? connManager_->GetClientInfo().GetIPString() : std::string();
}

}  // namespace vestrel::plugin::statreporter::basereporter
