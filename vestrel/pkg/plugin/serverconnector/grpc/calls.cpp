// The registry's unary calls: register, deregister, heartbeat and the client report.
#include <set>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "framework/cx_common/pbmask/pbmask.h"
#include "v1/grpc/vestrelapi.grpc.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/channel.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector_impl.h"
#include "vestrel-server-api/api/v1/model/codes.h"

namespace vestrel::plugin::serverconnector::grpc {

namespace logs = network::logs;
namespace wire = api::v1::model;
using cx_common::ErrorKind;

namespace {

// Each key names its operation to the connection manager when a connection is taken and given
// back, and it also appears in logs and errors. MethodOf builds the method path from it, so
// renaming a key changes that path too, except for the heartbeat.
constexpr const char* kRegisterOp = "RegisterInstance";
constexpr const char* kDeregisterOp = "DeregisterInstance";
constexpr const char* kHeartbeatOp = "InstanceHeartbeat";
constexpr const char* kReportClientOp = "ReportClient";

// Gives the full gRPC path that goes into the authority headers, for example
// "/v1.VestrelGRPC/DeregisterInstance". The stub picks its own path when it sends, so the two must
// name the same method.
std::string MethodOf(std::string_view opKey) {
  // The heartbeat's operation key is not its method's name.
  if (opKey == kHeartbeatOp) return "/v1.VestrelGRPC/Heartbeat";
  return fmt::format("/v1.VestrelGRPC/{}", opKey);
}

// Requests carry the service token and answers may echo it: every rendering for a log or an
// error text masks it.
std::string MaskedText(const google::protobuf::Message& m) { return cx_common::pbmask::MaskedText(m); }
std::string MaskedJson(const google::protobuf::Message& m) { return cx_common::pbmask::MaskedJson(m); }

// Guards the JSON rendering of whole messages, which would otherwise be paid on each call. Without
// a base logger it answers false.
bool DebugEnabled() {
  log::Logger* l = logs::Base();
  return l != nullptr && l->IsLevelEnabled(log::DebugLog);
}

// Meant for a failed status only. Codes other than the two tested become kUnavailable, but the
// number stays readable in the text: a PERMISSION_DENIED gives "rpc error: code = 7 desc = ...".
cx_common::Error StatusError(const ::grpc::Status& st) {
  ErrorKind kind = ErrorKind::kUnavailable;
  if (st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) kind = ErrorKind::kDeadline;
  if (st.error_code() == ::grpc::StatusCode::CANCELLED) kind = ErrorKind::kCancelled;
  return cx_common::Error(kind, fmt::format("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()),
                                            st.error_message()));
}

// A refused answer: a server-side failure (2002) counts against the server, anything else is
// the request's fault and counts as a call that went well.
cx_common::Error convertOperationError(network::ConnectionManager& mgr, const wire::Response& answer, int32_t resultCode,
                                       std::string_view operation, const std::string& requestText,
                                       cx_common::Duration cost, const network::Connection& conn) {
  std::string message = fmt::format("fail to {}, request {}, server code {}, reason {}, server {}", operation,
                                    requestText, answer.code().value(), answer.info().value(), conn.String());
  model::ErrCode code = model::ErrCodeServerUserError;
  // For example, server code 500123 arrives here as 2002, so the connection is reported failed and
  // the caller gets ErrCodeServerException. Code 400201 arrives as 2006, so the connection keeps
  // its good record and the caller gets ErrCodeServerUserError.
  if (resultCode == model::ErrCodeServerError) {
    mgr.ReportFail(conn, resultCode, cost);
    code = model::ErrCodeServerException;
  } else {
    mgr.ReportSuccess(conn, resultCode, cost);
  }
  return model::MakeSDKError(model::Version::kCurrent, code, std::nullopt, std::move(message));
}

// Holds a connection for one operation and gives it back on every way out.
class Held {
 public:
  // The connection must not be null, since the destructor uses it unchecked. The key has to be the
  // one given to GetConnection, and it is kept as a string of its own so that the release does not
  // depend on the caller's text.
  Held(network::ConnectionPtr conn, std::string_view opKey) : conn_(std::move(conn)), opKey_(opKey) {}
  ~Held() { conn_->Release(opKey_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  const network::Connection& operator*() const { return *conn_; }

 private:
  network::ConnectionPtr conn_;
  std::string opKey_;
};

}  // namespace

namespace {

// Runs one instance call from start to end: take a connection, build the headers, send, then sort
// the outcome. Once a connection is held, each way out reports exactly one result for it to the
// manager, through NetworkError, ReportSuccess or convertOperationError. An answer is returned
// only if its code is in acceptedCodes.
cx_common::Result<wire::Response> doUnaryRPC(Connector::Impl& c, wire::Instance& instance, cx_common::Duration timeout,
                                             const std::string& reqID, const char* opKey,
                                             const network::ClusterType& cluster,
                                             const std::set<uint32_t>& acceptedCodes) {
  network::ConnectionManager& mgr = *c.connManager;
  // Taken before GetConnection, so the reported cost includes the time spent on getting a
  // connection.
  const auto start = c.clock->Now();
  auto got = mgr.GetConnection(opKey, cluster);
  if (!got) {
    // With no connection there is nothing to report as failed or down, hence the null; the caller
    // still gets the network error with the cause inside.
    return std::unexpected(common::NetworkError(mgr, nullptr, model::ErrCodeConnectError, got.error(), c.Since(start),
                                                fmt::format("fail to get connection, opKey {}", opKey)));
  }
  // Declared before the call context and the stub, so it is destroyed after them: the connection
  // goes back only when the call has ended.
  Held conn(*got, opKey);
  const std::string method = MethodOf(opKey);
  auto call = common::CreateHeaderContextWithReqId(c.runCtx, timeout, reqID);
  // The headers are derived from the key, the method path, the message and the wall-clock time, so
  // the instance has to stay unchanged from here until it is sent. Durations use Now instead.
  for (const auto& [k, v] : grpcclient::UnaryAddAuthority(c.authorityKey, method, instance, c.clock->WallNow())) {
    call->AddHeader(k, v);
  }
  if (DebugEnabled()) {
    logs::Write(logs::Base(), log::InfoLog, "request to send is {}, opKey {}, connID {}", MaskedJson(instance), opKey,
                (*conn).String());
  }
  wire::Response answer;
  ::grpc::Status st;
  // A connection may be closed by another thread after it was handed out. Then there is no
  // channel, and the made-up UNAVAILABLE status below takes the same failure path as a real one.
  // While the call runs, the local pointer keeps the channel alive.
  if (auto channel = ChannelOf(*conn)) {
    auto stub = ::v1::VestrelGRPC::NewStub(channel);
    // The view makes this a comparison of text; comparing the plain pointers would compare
    // addresses.
    if (std::string_view(opKey) == kRegisterOp) {
      st = stub->RegisterInstance(&call->Get(), instance, &answer);
    } else if (std::string_view(opKey) == kHeartbeatOp) {
      st = stub->Heartbeat(&call->Get(), instance, &answer);
    } else {
      // Any key other than the two above ends up here, so a new instance operation needs its own
      // branch.
      st = stub->DeregisterInstance(&call->Get(), instance, &answer);
    }
  } else {
    st = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the connection is closed");
  }
  // Read straight after the call, which keeps the rendering and logging below out of the cost.
  const auto end = c.clock->Now();
  if (!st.ok()) {
    const std::string requestText = MaskedText(instance);
    cx_common::Error cause = StatusError(st);
    logs::Write(logs::Base(), log::ErrorLog, "fail to {}, request: {}, error: {}", opKey, requestText, cause.Text());
    // A transport failure marks the connection failed and down, unlike a refused answer, which
    // proves that the server can be reached.
    return std::unexpected(common::NetworkError(
        mgr, &*conn, model::ErrorCodeRpcError, cause, end - start,
        fmt::format("fail to {}, request {}, reason is fail to send request, reqID {}, server {}", opKey, requestText,
                    reqID, (*conn).String())));
  }
  if (DebugEnabled()) {
    logs::Write(logs::Base(), log::DebugLog, "response recv is {}, opKey {}, connID {}", MaskedJson(answer), opKey,
                (*conn).String());
  }
  const auto cost = end - start;
  const int32_t resultCode = common::ResultCodeOfServerCode(answer.code().value());
  // The full code decides here, not its class. An accepted code may therefore carry a result code
  // other than 0, and that one is passed on with the success report.
  if (acceptedCodes.contains(answer.code().value())) {
    mgr.ReportSuccess(*conn, resultCode, cost);
    return answer;
  }
  return std::unexpected(convertOperationError(mgr, answer, resultCode, opKey, MaskedText(instance), cost, *conn));
}

// Returned while no connection manager is set. Operations that return a Result take the error out
// of this status.
cx_common::Status NotInitialised() {
  return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeInvalidStateError, std::nullopt,
                                             "the connector is not initialised"));
}

}  // namespace

// Registering an instance that already exists counts as success, so a repeated registration does
// no harm; Existed tells the caller which case it was.
cx_common::Result<std::shared_ptr<model::InstanceRegisterResponse>> Connector::RegisterInstance(
    const model::InstanceRegisterRequest& request) {
  Impl& c = *impl_;
  if (c.connManager == nullptr) return std::unexpected(NotInitialised().error());
  if (auto st = c.waitDiscoverReady(); !st) return std::unexpected(st.error());
  auto instance = common::RegisterRequestToProto(request);
  // The request's own timeout wins whenever it is set, and the API timeout fills in only for an
  // absent one.
  auto answer = doUnaryRPC(c, *instance, request.Timeout.value_or(c.apiTimeout), common::NextRegisterInstanceReqID(),
                           kRegisterOp, config::kDiscoverCluster, {wire::ExecuteSuccess, wire::ExistedResource});
  if (!answer) return std::unexpected(answer.error());
  auto out = std::make_shared<model::InstanceRegisterResponse>();
  // Protobuf getters on unset messages return defaults, so an answer without an instance or id
  // gives an empty InstanceID and no crash.
  out->InstanceID = answer->instance().id().value();
  out->Existed = answer->code().value() == wire::ExistedResource;
  return out;
}

// An instance the registry does not know is accepted like a removed one, so the call can be
// repeated after an unclear outcome.
cx_common::Status Connector::DeregisterInstance(const model::InstanceDeRegisterRequest& request) {
  Impl& c = *impl_;
  if (c.connManager == nullptr) return NotInitialised();
  if (auto st = c.waitDiscoverReady(); !st) return st;
  auto instance = common::DeregisterRequestToProto(request);
  auto answer = doUnaryRPC(c, *instance, request.Timeout.value_or(c.apiTimeout), common::NextDeRegisterInstanceReqID(),
                           kDeregisterOp, config::kDiscoverCluster, {wire::ExecuteSuccess, wire::NotFoundResource});
  if (!answer) return std::unexpected(answer.error());
  return cx_common::Ok();
}

// Goes to the health-check cluster, not the discover one, and accepts plain success only: a beat
// for an instance the registry does not know comes back as an error.
cx_common::Status Connector::Heartbeat(const model::InstanceHeartbeatRequest& request) {
  Impl& c = *impl_;
  if (c.connManager == nullptr) return NotInitialised();
  if (auto st = c.waitDiscoverReady(); !st) return st;
  auto instance = common::HeartbeatRequestToProto(request);
  auto answer = doUnaryRPC(c, *instance, request.Timeout.value_or(c.apiTimeout), common::NextHeartbeatReqID(),
                           kHeartbeatOp, config::kHealthCheckCluster, {wire::ExecuteSuccess});
  if (!answer) return std::unexpected(answer.error());
  return cx_common::Ok();
}

// Follows the same steps as doUnaryRPC, which takes instance messages only, while this call sends
// a Client message. It also fills in the host and hands the answer to the caller's persist
// handler.
cx_common::Result<std::shared_ptr<model::ReportClientResponse>> Connector::ReportClient(
    const model::ReportClientRequest& request) {
  Impl& c = *impl_;
  if (c.connManager == nullptr) return std::unexpected(NotInitialised().error());
  if (auto st = c.waitDiscoverReady(); !st) return std::unexpected(st.error());
  network::ConnectionManager& mgr = *c.connManager;
  const auto start = c.clock->Now();
  auto got = mgr.GetConnection(kReportClientOp, config::kDiscoverCluster);
  if (!got) {
    return std::unexpected(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeNetworkError, got.error(),
                                               fmt::format("fail to get connection, opKey {}", kReportClientOp)));
  }
  Held conn(*got, kReportClientOp);
  const std::string reqID = common::NextReportClientReqID();
  // Timeout is a plain duration here, so zero or below stands for "not given" and selects the API
  // timeout.
  const cx_common::Duration timeout = request.Timeout > cx_common::Duration::zero() ? request.Timeout : c.apiTimeout;
  auto call = common::CreateHeaderContextWithReqId(c.runCtx, timeout, reqID);
  // The request is const, so the host is filled in on a copy. The error text further down uses the
  // copy too and shows what was really sent.
  model::ReportClientRequest sent = request;
  // The client reports itself under the address its first connection learnt, while it has one.
  if (sent.Host.empty()) sent.Host = mgr.GetClientInfo().GetIPString();
  auto client = common::ReportClientRequestToProto(sent);
  for (const auto& [k, v] :
       grpcclient::UnaryAddAuthority(c.authorityKey, MethodOf(kReportClientOp), *client, c.clock->WallNow())) {
    call->AddHeader(k, v);
  }
  if (DebugEnabled()) {
    logs::Write(logs::Base(), log::DebugLog, "request to send is {}, opKey {}, connID {}", MaskedJson(*client),
                kReportClientOp, (*conn).String());
  }
  wire::Response answer;
  ::grpc::Status st = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the connection is closed");
  // The status starts as UNAVAILABLE and is replaced only if there is a channel. The temporary
  // stub lives until the end of this statement, which is long enough because the call blocks.
  if (auto channel = ChannelOf(*conn)) st = ::v1::VestrelGRPC::NewStub(channel)->ReportClient(&call->Get(), *client, &answer);
  const auto end = c.clock->Now();
  if (!st.ok()) {
    return std::unexpected(common::NetworkError(mgr, &*conn, model::ErrorCodeRpcError, StatusError(st), end - start,
                                                fmt::format("fail to send request, opKey {}, reqID {}, connID {}",
                                                            kReportClientOp, reqID, (*conn).String())));
  }
  if (DebugEnabled()) {
    logs::Write(logs::Base(), log::DebugLog, "response recv is {}, opKey {}, connID {}", MaskedJson(answer),
                kReportClientOp, (*conn).String());
  }
  const auto cost = end - start;
  const int32_t resultCode = common::ResultCodeOfServerCode(answer.code().value());
  const uint32_t code = answer.code().value();
  // CMDBNotFindHost passes as success too, so callers must be ready for an answer without a
  // location.
  if (code != wire::ExecuteSuccess && code != wire::CMDBNotFindHost) {
    return std::unexpected(convertOperationError(mgr, answer, resultCode, "reportClient",
                                                 fmt::format("{{\"Host\":\"{}\", \"Version\":\"{}\"}}", sent.Host,
                                                             sent.Version),
                                                 cost, *conn));
  }
  mgr.ReportSuccess(*conn, resultCode, cost);
  // Runs on the calling thread while the connection is still held, so a slow handler delays its
  // release. A failure is only logged: the answer is valid and still returned.
  if (request.PersistHandler) {
    if (auto persisted = request.PersistHandler(answer); !persisted) {
      logs::Write(logs::Base(), log::ErrorLog, "fail to persist client report response, err is {}",
                  persisted.error().Text());
    }
  }
  auto out = std::make_shared<model::ReportClientResponse>();
  const wire::Client& ac = answer.client();
  // The cast carries the number over unchanged, so RunMode and the wire enum must use the same
  // values.
  out->Mode = static_cast<model::RunMode>(ac.type());
  out->Host = ac.host().value();
  out->Version = ac.version().value();
  out->Region = ac.location().region().value();
  out->Zone = ac.location().zone().value();
  out->Campus = ac.location().campus().value();
  return out;
}

}  // namespace vestrel::plugin::serverconnector::grpc
