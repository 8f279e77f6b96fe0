// The API-v3 gateway: the JSON face of the process's own gRPC services on the API-v3 port.
//
// A client POSTs one JSON object to a URL path under which actions are registered; its member
// "Action" names the operation and its other meta members (apiv3::RequestMeta) describe the
// caller. The gateway calls the gRPC method registered for that path and action on the
// process's own gRPC port, with the meta in the call's metadata, and answers with an envelope
// {"Response": {...the response's members..., "RequestId": "..."}} or, on failure,
// {"Response": {"Error": {"Code": <ErrCode name>, "Message": ...}, "RequestId": ...}}. Every
// outcome of an action answers HTTP 200; only a response that cannot be encoded answers 500.
// Paths without actions go to the fallback handler.
//
// Registration happens before serving and is guarded by the server's mutex; the path table, the
// options and the codec are only read while serving, so ServeHTTP is safe for concurrent
// requests. Request bodies, the meta and answers reach the log with their credentials masked
// (the meta's Token, and every member a secret name names).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_logger/logger.h"

namespace google::protobuf {
class Message;
}
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace cx_nimbrelapi_v3::nimbrel::apiv3 {
class RequestMeta;
}

namespace cx_nimbrelapi_v3::nimbrel::v3 {

inline constexpr std::string_view kRequestIdMDKey = "Request-Id";
inline constexpr std::string_view kMetaMDKey = "NimbrelV3Meta-bin";
inline constexpr std::string_view kRawRequestMDKey = "nimbrelv3raw-request-bin";
inline constexpr std::string_view kLangMDKey = "lang";
inline constexpr std::string_view kTraceMDKey = "uber-trace-id";
inline constexpr std::string_view kSecondaryCodeSeparator = ".";
inline constexpr std::string_view kSecondaryCodePrefix = "nimbrel-api-error:";
inline constexpr std::chrono::seconds kCallDeadline{5};

// Performs one action: the call context (outgoing metadata and deadline), the service's client
// handle and the request body; the response message, or the decode error of the body
// (cx_common::pbmask::JsonDecodeDetail attached) or the call's gRPC status (GrpcStatusDetail).
using ActionHandler = std::function<cx_common::Result<std::unique_ptr<google::protobuf::Message>>(
    const cx_common::ContextPtr& ctx, const std::shared_ptr<void>& client, std::string_view body)>;

struct ActionDesc {
  std::string GrpcFullMethod;      // "/api.CXCommonService/GC"
  std::shared_ptr<void> Client;    // opaque to the gateway
  std::string ActionPath;          // "/nimbrelapi:GC"
  ActionHandler Handler;
};

struct ServiceDesc {
  std::string GrpcServiceName;  // "api.CXCommonService"
  std::vector<ActionDesc> Actions;
};

// A failed gRPC call as the handler returns it: the status code, its message and the
// serialized google.rpc.Status details ("" when none).
struct GrpcStatusDetail final : cx_common::ErrorDetail {
  int code = 0;
  std::string message;
  std::string details;
};
cx_common::Error GrpcStatusError(int code, std::string message, std::string details);

struct v3Logger {
  std::optional<cx_logger::Logger> logger;
  bool truncate = false;
  int64_t maxLength = 0;
};

struct v3Options {
  v3Logger logger;
  bool autoTrans = false;
  bool enumToString = false;
  bool headerForward = false;
};

using Option = std::function<void(v3Options&)>;
Option WithLogger(cx_logger::Logger logger);
Option EnableAutoTrans();
Option EnableHeaderForward(bool enabled);
Option WithEnumToString(bool enabled);
Option WithPayload(bool truncate, int64_t maxLength);

// An HTTP handler with the request's context (which may hold a tracing span; null for none).
using HttpHandler = std::function<void(const cx_common::ContextPtr& ctx, const httplib::Request& r, httplib::Response& w)>;

class ApiServer {
 public:
  // Also makes the process-wide codec the one the options choose (enum-as-name with
  // enumToString, else enum-as-number).
  ApiServer(HttpHandler next, const std::vector<Option>& options);
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Adds every action of the service to the path table. A service registered twice, an action
  // path that is not "url:action" or an action already under its URL path is logged at fatal
  // level and ends the process.
  void Register(const ServiceDesc& desc);

  void ServeHTTP(const cx_common::ContextPtr& ctx, const httplib::Request& r, httplib::Response& w) const;

  const v3Options& Options() const { return opts_; }

 private:
  struct Failure;
  struct Outcome;
  Outcome Process(const cx_common::ContextPtr& ctx, const std::map<std::string, ActionDesc>& actions,
                  const httplib::Request& r) const;
  void WriteAnswer(const Outcome& o, httplib::Response& w) const;

  mutable std::mutex mu_;
  HttpHandler next_;
  v3Options opts_;
  std::set<std::string> services_;
  std::map<std::string, std::map<std::string, ActionDesc>> paths_;
  cx_logger::Logger logger_;
};

std::unique_ptr<ApiServer> NewApiServer(HttpHandler next, const std::vector<Option>& options);

// The gRPC side: the request meta of the call's incoming metadata, put into the handler's
// context with its request id.
cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor();
// The meta in the incoming "NimbrelV3Meta-bin" entry; none when it is missing or does not parse.
std::optional<apiv3::RequestMeta> ExtractRequestFromMd(const cx_common::ContextPtr& ctx);
std::optional<std::string> ExtractRequestId(const cx_common::ContextPtr& ctx);
cx_common::ContextPtr RequestIdToContext(const cx_common::ContextPtr& ctx, std::string requestId);

// Member names converted in place, through nested objects and arrays: false to snake case
// (JobId -> job_id, JSONData -> json_data, Region2 -> region_2), true to upper camel case
// (job_id -> JobId, request_ID -> RequestId, URLPath -> Urlpath).
void CamelCaseToUnderScoreRecursive(nlohmann::json& obj, bool toCamel);
std::string ToSnakeCase(std::string_view name);
std::string ToUpperCamelCase(std::string_view name);

// The ErrCode name of a code: gRPC codes 0-16 through the gateway's table, 50-71 as they are,
// "InternalError" for any other number.
std::string ErrCodeName(int code);

}  // namespace cx_nimbrelapi_v3::nimbrel::v3
