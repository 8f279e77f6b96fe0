// The frame that statistics reporters build on to reach the registry's monitor: the enable rule
// every reporter applies, and the base reporter with the reporter's identity, run context,
// client token, monitor connections and stream slots.
//
// A slot is either empty or holds a stream, its cancel function and the monitor connection it
// runs on, all from one successful creation. Streams exist only during a report cycle: a cycle
// creates its slots, sends on them and destroys them, so between cycles every connection hold is
// given back. Every connection taken is released exactly once under the same operation key.
//
// The slots are used by the reporter's own upload task only and are not locked; the connection
// manager the slots draw from is shared by every user of the monitor cluster.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "monitor/vestrel/v1/sdktoken.pb.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/connection.h"
#include "vestrel/pkg/plugin/plugin.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_stream.h"

namespace vestrel::plugin::localregistry {
class LocalRegistry;
}

namespace vestrel::plugin::statreporter::basereporter {

// The operation key under which the frame's monitor connections are taken and released.
inline constexpr std::string_view kReportStatOp = "ReportStat";
// Reporters reject a report interval below this.
inline constexpr std::chrono::seconds kMinReportInterval{1};

// True when the client does not run beside a local agent (system mode not 1) and `name` stands in
// the statistics reporters' chain (exact, case-sensitive). The chain's enable flag is not read:
// a disabled chain still makes and starts its reporters, the engine only hands them nothing.
bool IsEnable(const config::ConfigurationImpl& cfg, std::string_view name);

// The client's identity record as the monitor's records carry it.
v1::SDKToken ToMonitorToken(const model::SDKToken& token);
// The "SDKToken" value of a value context, empty when there is none.
model::SDKToken TokenOf(const model::ValueContext& ctx);
// A record id: a fresh random (version 4) UUID in its 36-character lower-case text form.
std::string NewRecordID();

// Opens one stream on a monitor client; the reporter chooses the call and its deadline.
using StreamFactory = std::function<cx_common::Result<std::shared_ptr<ClientStreamCall>>(v1::GrpcAPI::Stub& client)>;

struct ClientStream {
  StreamFactory ConnectFunc;
  std::function<void()> cancelFunc;
  std::shared_ptr<ClientStreamCall> Stream;
  network::ConnectionPtr conn;
  std::unique_ptr<v1::GrpcAPI::Stub> client;  // the monitor client the stream was opened on
};

class Reporter {
 public:
  // Takes the plugin's id and client id, a fresh run context, one empty slot per factory (in
  // their order), the connection manager and plugin supplier of `ctx`, the local registry the
  // consumer's local cache names (its lookup error fails the call) and a copy of the "SDKToken"
  // value.
  static cx_common::Result<std::unique_ptr<Reporter>> InitBaseReporter(const InitContext& ctx,
                                                                       std::vector<StreamFactory> factories);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A monitor connection for slot i and the slot's stream on it. Without a connection the slot
  // stays empty and the manager's error is returned; a factory failure gives the connection back
  // at once and returns the factory's error.
  cx_common::Status CreateStreamWithIndex(size_t i);
  // Closes the slot's sending side, cancels its context and releases its connection; an empty
  // slot (or one destroyed already) is left alone. Never fails.
  cx_common::Status DestroyStreamWithIndex(size_t i);
  // The stream of slot i, null when the slot is empty.
  ClientStreamCall* GetClientStream(size_t i) const;
  template <class Req>
  MonitorStream<Req>* GetMonitorStream(size_t i) const {
    return dynamic_cast<MonitorStream<Req>*>(GetClientStream(i));
  }
  // "{ID:…,Address:…,Service:…}" of slot i's connection; empty for an empty slot.
  std::string GetClientStreamServer(size_t i) const;

  // For reporters that make their calls themselves; each hold is released under the key it was
  // taken with.
  cx_common::Result<network::ConnectionPtr> GetMonitorConnection(std::string_view opKey = kReportStatOp);
  void ReleaseMonitorConnection(const network::ConnectionPtr& conn, std::string_view opKey = kReportStatOp);
  // A monitor client on the connection, or an error for a connection without a gRPC channel.
  static cx_common::Result<std::unique_ptr<v1::GrpcAPI::Stub>> NewMonitorClient(const network::Connection& conn);

  // The client's own address as the connection manager learnt it; empty before any connection.
  std::string GetIPString() const;

  int32_t ID() const { return pluginId_; }
  const std::string& SDKContextID() const { return sdkContextId_; }
  model::RunContext& RunCtx() { return run_; }
  const v1::SDKToken& SDKToken() const { return token_; }
  network::ConnectionManager* ConnManager() const { return connManager_; }
  Supplier* Plugins() const { return plugins_; }
  localregistry::LocalRegistry* Registry() const { return registry_; }
  model::ValueContext* ValueCtx() const { return valueCtx_; }
  const Signer& RecordSigner() const { return signer_; }
  size_t Slots() const { return streams_.size(); }

 private:
  Reporter() = default;

  int32_t pluginId_ = 0;
  std::string sdkContextId_;
  model::RunContext run_;
  v1::SDKToken token_;
  std::vector<ClientStream> streams_;
  network::ConnectionManager* connManager_ = nullptr;
  Supplier* plugins_ = nullptr;
  localregistry::LocalRegistry* registry_ = nullptr;
  model::ValueContext* valueCtx_ = nullptr;
  Signer signer_;
};

}  // namespace vestrel::plugin::statreporter::basereporter
