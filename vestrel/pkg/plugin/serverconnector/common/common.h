// What every registry call and stream of the server connectors shares: request ids, the call
// context with its headers and deadline, the network error that also reports the connection,
// the classification of a registry answer's code for the connection manager, and the
// conversions of the provider requests into wire messages.
//
// All functions keep no state (the request ids draw from the system's random source) and may
// run on any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/network/manager.h"

namespace grpc {
class ClientContext;
}
namespace api::v1::model {
class Instance;
class Client;
}  // namespace api::v1::model
namespace vestrel::model {
struct InstanceRegisterRequest;
struct InstanceDeRegisterRequest;
struct InstanceHeartbeatRequest;
struct ReportClientRequest;
}  // namespace vestrel::model

namespace vestrel::plugin::serverconnector::common {

// Request-id kinds: the first digit of an id.
inline constexpr int kReqRegister = 1;
inline constexpr int kReqDeregister = 2;
inline constexpr int kReqHeartbeat = 3;
inline constexpr int kReqDiscover = 4;
inline constexpr int kReqReportClient = 5;
inline constexpr int kReqDynamicWeight = 8;

// The kind digit followed by the decimal form of `random`, without separator or leading zeros.
std::string RequestID(int kind, uint32_t random);
// A fresh id of the kind: its number is the first four bytes of a random UUID, big-endian.
std::string NextRequestID(int kind);
inline std::string NextRegisterInstanceReqID() { return NextRequestID(kReqRegister); }
inline std::string NextDeRegisterInstanceReqID() { return NextRequestID(kReqDeregister); }
inline std::string NextHeartbeatReqID() { return NextRequestID(kReqHeartbeat); }
inline std::string NextDiscoverReqID() { return NextRequestID(kReqDiscover); }
inline std::string NextReportClientReqID() { return NextRequestID(kReqReportClient); }
inline std::string NextDynamicWeightReqID() { return NextRequestID(kReqDynamicWeight); }

// One call's context: its outgoing headers, its deadline, and its cancellation when `parent`
// ends (the connector's run context). The call must end before this is destroyed.
class CallContext {
 public:
  CallContext(const cx_common::ContextPtr& parent, cx_common::Duration timeout,
              const std::map<std::string, std::string>& headers);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  ::grpc::ClientContext& Get() { return *ctx_; }
  // Adds a header (the signature headers, after the request id).
  void AddHeader(const std::string& key, const std::string& value);

 private:
  struct Hook;
  std::unique_ptr<::grpc::ClientContext> ctx_;
  cx_common::ContextPtr parent_;
  std::shared_ptr<Hook> hook_;
  uint64_t hookId_ = 0;
};

// Exactly one header, "request-id"; a deadline when `timeout` is above zero.
std::unique_ptr<CallContext> CreateHeaderContextWithReqId(const cx_common::ContextPtr& parent,
                                                          cx_common::Duration timeout, const std::string& reqID);
// The given headers (keys lower-cased) under the background context.
std::unique_ptr<CallContext> CreateHeaderContext(cx_common::Duration timeout,
                                                 const std::map<std::string, std::string>& headers);

// Result codes of a registry answer's code class for the connection manager: 200 → 0, 400 →
// 2006, 401 → 2007, 403 → 2008, 404 → 2009, 500 → 2002; any other class 2100.
const std::map<uint32_t, int32_t>& ServerErrorCodeTypeMap();
int32_t ResultCodeOfServerCode(uint32_t code);

// With a connection: reports it failed (with `retCode` and `elapsed`) and down to the manager.
// Always: client error 1007 with `message` and `cause`.
cx_common::Error NetworkError(network::ConnectionManager& manager, const network::Connection* conn, int32_t retCode,
                              cx_common::Error cause, cx_common::Duration elapsed, std::string message);

std::unique_ptr<api::v1::model::Instance> RegisterRequestToProto(const model::InstanceRegisterRequest& req);
std::unique_ptr<api::v1::model::Instance> DeregisterRequestToProto(const model::InstanceDeRegisterRequest& req);
std::unique_ptr<api::v1::model::Instance> HeartbeatRequestToProto(const model::InstanceHeartbeatRequest& req);
std::unique_ptr<api::v1::model::Client> ReportClientRequestToProto(const model::ReportClientRequest& req);

}  // namespace vestrel::plugin::serverconnector::common
