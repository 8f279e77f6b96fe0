/*
 * Shared helpers for calls to the server: request ids, call contexts, translation of result codes
 * and conversion of requests to protobuf messages. A CallContext owns the gRPC context of a call
 * and ties it to a parent context, so that the end of the parent cancels the call. NetworkError
 * both builds the error and tells the connection manager about the failed connection.
 */
#include "vestrel/pkg/plugin/serverconnector/common/common.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "framework/cx_common/clock.h"
#include "v1/model/client.pb.h"
#include "v1/model/service.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/uuid.h"

namespace vestrel::plugin::serverconnector::common {

// Joins the two numbers in decimal without a separator: kind 1 and random 2345 give 12345.
std::string RequestID(int kind, uint32_t random) { return fmt::format("{}{}", kind, random); }

std::string NextRequestID(int kind) { return RequestID(kind, model::RandomUuidPrefix()); }

// The cancellation hook may run on the thread that ends the parent while the call's owner
// withdraws it; the lock keeps it off a context that is gone.
struct CallContext::Hook {
  std::mutex mu;
  // Null before the constructor sets it and again once the CallContext is being destroyed; the
  // hook then does nothing.
  grpc::ClientContext* ctx = nullptr;
};

// A null parent is replaced by the background context, so parent_ can be used without a check.
CallContext::CallContext(const cx_common::ContextPtr& parent, cx_common::Duration timeout,
                         const std::map<std::string, std::string>& headers)
    : ctx_(std::make_unique<grpc::ClientContext>()), parent_(parent ? parent : cx_common::Background()),
      hook_(std::make_shared<Hook>()) {
  for (const auto& [k, v] : headers) {
    std::string key = k;
    // gRPC accepts only lowercase metadata keys. The unsigned char parameter matters, since
    // tolower is undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    ctx_->AddMetadata(key, v);
  }
  // A timeout of zero or less sets no deadline; the call can then still be ended through its
  // parent.
  if (timeout > cx_common::Duration::zero()) {
    ctx_->set_deadline(cx_common::SystemClock()->WallNow() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  }
  // Set before the hook is registered, as the hook may run from then on and would skip the
  // cancellation if it found null.
  hook_->ctx = ctx_.get();
  // The lambda holds the shared Hook and not this, so a late run never touches a destroyed
  // CallContext.
  hookId_ = parent_->AfterDone([hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->ctx != nullptr) hook->ctx->TryCancel();
  });
}

// Withdrawing the hook may not stop one that is already running. Taking the lock waits for its
// TryCancel to finish, and a later run finds null. The gRPC context itself is freed after this
// body, when no hook can reach it.
CallContext::~CallContext() {
  parent_->StopAfterDone(hookId_);
  std::lock_guard lock(hook_->mu);
  hook_->ctx = nullptr;
}

// The key is passed on as it is, without the constructor's lowercasing, so the caller must give it
// in lowercase.
void CallContext::AddHeader(const std::string& key, const std::string& value) { ctx_->AddMetadata(key, value); }

std::unique_ptr<CallContext> CreateHeaderContextWithReqId(const cx_common::ContextPtr& parent,
                                                          cx_common::Duration timeout, const std::string& reqID) {
  return std::make_unique<CallContext>(parent, timeout, std::map<std::string, std::string>{{"request-id", reqID}});
}

std::unique_ptr<CallContext> CreateHeaderContext(cx_common::Duration timeout,
                                                 const std::map<std::string, std::string>& headers) {
  // There is no caller's context to follow here; the timeout is the limit given to the call.
  return std::make_unique<CallContext>(cx_common::Background(), timeout, headers);
}

const std::map<uint32_t, int32_t>& ServerErrorCodeTypeMap() {
  static const std::map<uint32_t, int32_t> table{
      {200, model::ErrCodeSuccess},     {400, model::ErrCodeInvalidRequest}, {401, model::ErrCodeUnauthorized},
      {403, model::ErrCodeRequestLimit}, {404, model::ErrCodeCmdbNotFound},  {500, model::ErrCodeServerError},
  };
  return table;
}

int32_t ResultCodeOfServerCode(uint32_t code) {
  const auto& table = ServerErrorCodeTypeMap();
  // Integer division drops the detail digits of the code. A quotient of 404 yields
  // ErrCodeCmdbNotFound, while 503 is not in the table and becomes ErrCodeUnknownServerError.
  auto it = table.find(code / model::RetCodeDivFactor);
  return it == table.end() ? model::ErrCodeUnknownServerError : it->second;
}

cx_common::Error NetworkError(network::ConnectionManager& manager, const network::Connection* conn, int32_t retCode,
                              cx_common::Error cause, cx_common::Duration elapsed, std::string message) {
  // conn may be null, for a failure without a connection to blame; the error is then built without
  // any report.
  if (conn != nullptr) {
    manager.ReportFail(*conn, retCode, elapsed);
    manager.ReportConnectionDown(*conn);
  }
  return model::MakeSDKError(model::Version::kCurrent, model::ErrCodeNetworkError, std::move(cause), std::move(message));
}

namespace {

using WireInstance = api::v1::model::Instance;

// A template, since it needs only that the request types share these field names. Each wrapper
// field is set even when its value is empty or 0, so it is present in the message.
template <typename Req>
std::unique_ptr<WireInstance> Identity(const Req& req) {
  auto out = std::make_unique<WireInstance>();
  out->mutable_namespace_()->set_value(req.Namespace);
  out->mutable_service()->set_value(req.Service);
  out->mutable_host()->set_value(req.Host);
  out->mutable_port()->set_value(static_cast<uint32_t>(req.Port));
  out->mutable_service_token()->set_value(req.ServiceToken);
  return out;
}

}  // namespace

// Optional fields are copied only when they hold a value, which keeps "not given" apart from an
// explicit 0 or false: a Weight of 0 is sent as 0, a missing one is left out.
std::unique_ptr<WireInstance> RegisterRequestToProto(const model::InstanceRegisterRequest& req) {
  auto out = Identity(req);
  if (req.Protocol) out->mutable_protocol()->set_value(*req.Protocol);
  if (req.Weight) out->mutable_weight()->set_value(static_cast<uint32_t>(*req.Weight));
  if (req.Priority) out->mutable_priority()->set_value(static_cast<uint32_t>(*req.Priority));
  if (req.Version) out->mutable_version()->set_value(*req.Version);
  if (req.Healthy) out->mutable_healthy()->set_value(*req.Healthy);
  if (req.Isolate) out->mutable_isolate()->set_value(*req.Isolate);
  if (req.Metadata) out->mutable_metadata()->insert(req.Metadata->begin(), req.Metadata->end());
  // Giving a TTL is what asks for heartbeat checks; without one the message has no health check at
  // all.
  if (req.TTL) {
    auto* hc = out->mutable_health_check();
    hc->set_type(api::v1::model::HealthCheck::HEARTBEAT);
    hc->mutable_heartbeat()->mutable_ttl()->set_value(static_cast<uint32_t>(*req.TTL));
  }
  if (req.Location) {
    auto* loc = out->mutable_location();
    loc->mutable_region()->set_value(req.Location->Region);
    loc->mutable_zone()->set_value(req.Location->Zone);
    loc->mutable_campus()->set_value(req.Location->Campus);
  }
  return out;
}

namespace {

std::unique_ptr<WireInstance> IdentityWithId(const model::InstanceIdentityRequest& req) {
  auto out = Identity(req);
  // An empty id is left out, so the instance is then named by namespace, service, host and port
  // alone.
  if (!req.InstanceID.empty()) out->mutable_id()->set_value(req.InstanceID);
  return out;
}

}  // namespace

std::unique_ptr<WireInstance> DeregisterRequestToProto(const model::InstanceDeRegisterRequest& req) {
  return IdentityWithId(req);
}
std::unique_ptr<WireInstance> HeartbeatRequestToProto(const model::InstanceHeartbeatRequest& req) {
  return IdentityWithId(req);
}

std::unique_ptr<api::v1::model::Client> ReportClientRequestToProto(const model::ReportClientRequest& req) {
  auto out = std::make_unique<api::v1::model::Client>();
  out->mutable_host()->set_value(req.Host);
  out->mutable_version()->set_value(req.Version);
  return out;
}

}  // namespace vestrel::plugin::serverconnector::common
