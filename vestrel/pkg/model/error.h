// The registry client's error codes and its client error record.
//
// Every operation of the registry client fails with an SDKError: a code from the table below, a
// detail text, an optional cause, and, for a registry server's answer, the server's return code
// and message. An SDKError travels as the detail of a cx_common::Error inside the framework's
// Result, so callers branch on the ErrorKind or read the record back with AsSDKError; the
// Error's message is the client's full message text. The text names the client version the
// error belongs to, since one process carries two versions of the client (Version).
//
// Everything here is immutable once made and safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/cx_common/error.h"

namespace vestrel::model {

// The two client versions a process carries; they share no state.
enum class Version : uint8_t {
  kCurrent,  // "2.5.12"
  kOlder,    // "0.10.3", the older provider and consumer entry points
};
std::string_view VersionText(Version version);

// The fixed name of the client library, in error texts and in the client's identity.
inline constexpr std::string_view kClientType = "vestrel-cpp";

using ErrCode = int32_t;

// Client-facing codes.
inline constexpr ErrCode ErrCodeSuccess = 0;
inline constexpr ErrCode ErrCodeUnknown = 1000;
inline constexpr ErrCode ErrCodeAPIInvalidArgument = 1001;
inline constexpr ErrCode ErrCodeAPIInvalidConfig = 1002;
inline constexpr ErrCode ErrCodePluginError = 1003;
inline constexpr ErrCode ErrCodeAPITimeoutError = 1004;
inline constexpr ErrCode ErrCodeInvalidStateError = 1005;
inline constexpr ErrCode ErrCodeServerUserError = 1006;
inline constexpr ErrCode ErrCodeNetworkError = 1007;
inline constexpr ErrCode ErrCodeCircuitBreakerError = 1008;
inline constexpr ErrCode ErrCodeInstanceInfoError = 1009;
inline constexpr ErrCode ErrCodeAPIInstanceNotFound = 1010;
inline constexpr ErrCode ErrCodeInvalidRule = 1011;
inline constexpr ErrCode ErrCodeRouteRuleNotMatch = 1012;
inline constexpr ErrCode ErrCodeInvalidResponse = 1013;
inline constexpr ErrCode ErrCodeInternalError = 1014;
inline constexpr ErrCode ErrCodeServiceNotFound = 1015;
inline constexpr ErrCode ErrCodeServerException = 1016;
inline constexpr ErrCode ErrCodeLocationNotFound = 1017;
inline constexpr ErrCode ErrCodeLocationMismatch = 1018;
inline constexpr ErrCode ErrCodeDstMetaMismatch = 1019;
inline constexpr ErrCode ErrCodeMeshConfigNotFound = 1020;
inline constexpr ErrCode ErrCodeConsumerInitCalleeError = 1021;
inline constexpr int ErrCodeCount = 23;
inline constexpr ErrCode BaseIndexErrCode = 1000;

// Outcomes of one call to a registry server, reported to the connection layer; never the code
// of a client error.
inline constexpr ErrCode BaseServerErrCode = 2000;
inline constexpr ErrCode ErrCodeConnectError = 2001;
inline constexpr ErrCode ErrCodeServerError = 2002;
inline constexpr ErrCode ErrorCodeRpcError = 2003;
inline constexpr ErrCode ErrorCodeRpcTimeout = 2004;
inline constexpr ErrCode ErrCodeInvalidServerResponse = 2005;
inline constexpr ErrCode ErrCodeInvalidRequest = 2006;
inline constexpr ErrCode ErrCodeUnauthorized = 2007;
inline constexpr ErrCode ErrCodeRequestLimit = 2008;
inline constexpr ErrCode ErrCodeCmdbNotFound = 2009;
inline constexpr ErrCode ErrCodeUnknownServerError = 2100;

// Internal to the client; these have no name, so they print as "ErrCodeUnknown".
inline constexpr ErrCode BaseSDKInternalErrCode = 3000;
inline constexpr ErrCode ErrCodeDiskError = 3001;

// Server return codes: six digits whose first three give the class.
inline constexpr uint32_t RetCodeDivFactor = 1000;
inline constexpr uint32_t SuccessRetCode = 200;
inline constexpr uint32_t ServerExceptionRetCode = 500;

// How a reported call ended.
enum RetStatus : int { RetSuccess = 1, RetFail = 2 };

// Whose fault a code is, as the statistics count it.
enum ErrCodeType : int { VestrelError = 0, UserError = 1 };

// The name of a code, "ErrCodeUnknown" for a code without one.
std::string_view ErrCodeToString(ErrCode code);
// The type of a code; a code without a type counts as VestrelError.
ErrCodeType GetErrCodeType(ErrCode code);
// The code at an index of the error-code index (0 → 0, i in 1..22 → 999 + i); none outside it.
std::optional<ErrCode> ErrCodeFromIndex(int index);
// Whether a failure with this code may go well when tried again.
bool Retryable(ErrCode code);

// The client error record.
class SDKError final : public cx_common::ErrorDetail {
 public:
  SDKError(Version version, ErrCode code, std::string detail, std::optional<cx_common::Error> cause,
           uint32_t serverCode = 0, std::string serverInfo = {});

  // The message text: "<client> version: <v>, Vestrel-<code>(<name>): <detail>[, cause: <cause>]".
  // The server code and info are not part of it.
  std::string Error() const;
  std::string String() const { return Error(); }
  ErrCode ErrorCode() const { return errCode_; }
  uint32_t ServerCode() const { return serverCode_; }
  const std::string& ServerInfo() const { return serverInfo_; }
  const std::string& ErrorDetail() const { return errDetail_; }
  const cx_common::Error* Cause() const { return cause_ ? &*cause_ : nullptr; }
  Version ClientVersion() const { return version_; }

  // This record as the framework's error: the message text, a kind that follows the code, and
  // the record as detail.
  cx_common::Error ToError() const;

 private:
  Version version_;
  ErrCode errCode_;
  std::string errDetail_;
  std::optional<cx_common::Error> cause_;
  uint32_t serverCode_;
  std::string serverInfo_;
};

// The error kind callers of the framework branch on, for a client code.
cx_common::ErrorKind KindOfErrCode(ErrCode code);

// The client record behind an error, or null when the error is not a client error.
const SDKError* AsSDKError(const cx_common::Error& error);

// 0 for no error, the code of a client error, ErrCodeUnknown for any other error.
ErrCode GetErrorCodeFromError(const cx_common::Error* error);
ErrCode GetErrorCodeFromError(const cx_common::Status& status);

// The code a server return code maps to: its class 500 is a server exception, any other class
// the user's fault.
ErrCode ErrCodeOfServerCode(uint32_t serverCode);

cx_common::Error MakeSDKError(Version version, ErrCode code, std::optional<cx_common::Error> cause,
                              std::string detail, uint32_t serverCode = 0, std::string serverInfo = {});

// The same error as client version `version` tells it: a client error, and every client error
// among its causes, rebuilt with that version's text (code, detail and server answer kept); any
// other error unchanged.
cx_common::Error InVersion(const cx_common::Error& error, Version version);

// A client error with a fixed code. The format is checked at compile time and the values are
// only ever arguments: outside text (a host, a set name with "%") cannot act as a format.
template <typename... Args>
cx_common::Error NewSDKError(Version version, ErrCode code, std::optional<cx_common::Error> cause,
                             fmt::format_string<Args...> format, Args&&... args) {
  return MakeSDKError(version, code, std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
cx_common::Error NewSDKError(ErrCode code, std::optional<cx_common::Error> cause, fmt::format_string<Args...> format,
                             Args&&... args) {
  return MakeSDKError(Version::kCurrent, code, std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A client error for a registry server's answer: the code follows the server code's class, and
// the error carries the server code and text.
template <typename... Args>
cx_common::Error NewServerSDKError(Version version, uint32_t serverCode, std::string serverInfo,
                                   std::optional<cx_common::Error> cause, fmt::format_string<Args...> format,
                                   Args&&... args) {
  return MakeSDKError(version, ErrCodeOfServerCode(serverCode), std::move(cause),
                      fmt::format(format, std::forward<Args>(args)...), serverCode, std::move(serverInfo));
}
template <typename... Args>
cx_common::Error NewServerSDKError(uint32_t serverCode, std::string serverInfo, std::optional<cx_common::Error> cause,
                                   fmt::format_string<Args...> format, Args&&... args) {
  return MakeSDKError(Version::kCurrent, ErrCodeOfServerCode(serverCode), std::move(cause),
                      fmt::format(format, std::forward<Args>(args)...), serverCode, std::move(serverInfo));
}

}  // namespace vestrel::model
