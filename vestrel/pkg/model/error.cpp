/*
 * Turns client error codes into names, fault types and error kinds, and builds the error record
 * that carries them. Names and types come from one constant table, reached by code through
 * FindCode or by position through ErrCodeFromIndex. MakeSDKError fills an SDKError, and ToError
 * renders its text, picks a kind and attaches a copy of the record as detail. AsSDKError reads
 * that detail back, which is what the code lookup and the rebuilding for another client version
 * rest on.
 */
#include "vestrel/pkg/model/error.h"

#include <array>

namespace vestrel::model {

namespace {

// One row of the code table. FindCode computes a row's position instead of searching, so a row
// added out of order would give later codes the wrong name and type.
struct CodeEntry {
  ErrCode code;
  std::string_view name;
  std::optional<ErrCodeType> type;  // "Success" has none
};

// In the order of the error-code index: index 0 is 0, index i is 999 + i.
constexpr std::array<CodeEntry, ErrCodeCount> kCodes{{
    {ErrCodeSuccess, "Success", std::nullopt},
    {ErrCodeUnknown, "ErrCodeUnknown", VestrelError},
    {ErrCodeAPIInvalidArgument, "ErrCodeAPIInvalidArgument", UserError},
    {ErrCodeAPIInvalidConfig, "ErrCodeAPIInvalidConfig", UserError},
    {ErrCodePluginError, "ErrCodePluginError", VestrelError},
    {ErrCodeAPITimeoutError, "ErrCodeAPITimeoutError", VestrelError},
    {ErrCodeInvalidStateError, "ErrCodeInvalidStateError", UserError},
    {ErrCodeServerUserError, "ErrCodeServerUserError", UserError},
    {ErrCodeNetworkError, "ErrCodeNetworkError", VestrelError},
    {ErrCodeCircuitBreakerError, "ErrCodeCircuitBreakerError", VestrelError},
    {ErrCodeInstanceInfoError, "ErrCodeInstanceInfoError", UserError},
    {ErrCodeAPIInstanceNotFound, "ErrCodeAPIInstanceNotFound", UserError},
    {ErrCodeInvalidRule, "ErrCodeInvalidRule", UserError},
    {ErrCodeRouteRuleNotMatch, "ErrCodeRouteRuleNotMatch", UserError},
    {ErrCodeInvalidResponse, "ErrCodeInvalidResponse", VestrelError},
    {ErrCodeInternalError, "ErrCodeInternalError", VestrelError},
    {ErrCodeServiceNotFound, "ErrCodeServiceNotFound", UserError},
    {ErrCodeServerException, "ErrCodeServerException", VestrelError},
    {ErrCodeLocationNotFound, "ErrCodeLocationNotFound", VestrelError},
    {ErrCodeLocationMismatch, "ErrCodeLocationMismatch", UserError},
    {ErrCodeDstMetaMismatch, "ErrCodeDstMetaMismatch", UserError},
    {ErrCodeMeshConfigNotFound, "ErrCodeMeshConfigNotFound", UserError},
    {ErrCodeConsumerInitCalleeError, "ErrCodeConsumerInitCalleeError", UserError},
}};

// Row 0 is success and the rest follow from 1000 without gaps: 1000 gives index 1, 1021 gives 22,
// and 1022 gives 23, which equals ErrCodeCount and yields null. Codes from 1 to 999 yield null
// too.
const CodeEntry* FindCode(ErrCode code) {
  if (code == ErrCodeSuccess) return &kCodes[0];
  int index = code - BaseIndexErrCode + 1;
  if (code < BaseIndexErrCode || index >= ErrCodeCount) return nullptr;
  return &kCodes[static_cast<size_t>(index)];
}

}  // namespace

std::string_view VersionText(Version version) {
  return version == Version::kOlder ? "0.10.3" : "2.5.12";
}

std::string_view ErrCodeToString(ErrCode code) {
  const CodeEntry* e = FindCode(code);
  return e != nullptr ? e->name : "ErrCodeUnknown";
}

// Two cases fall back to VestrelError: a code outside the table, and ErrCodeSuccess, whose row
// holds no type.
ErrCodeType GetErrCodeType(ErrCode code) {
  const CodeEntry* e = FindCode(code);
  return e != nullptr && e->type ? *e->type : VestrelError;
}

std::optional<ErrCode> ErrCodeFromIndex(int index) {
  if (index < 0 || index >= ErrCodeCount) return std::nullopt;
  return kCodes[static_cast<size_t>(index)].code;
}

bool Retryable(ErrCode code) { return code == ErrCodeNetworkError || code == ErrCodeServerException; }

// Integer division drops the last three digits: 500123 gives 500, a server exception, while 501000
// gives 501 and counts as a user error. A code of class 200 also ends up as a user error, so call
// this for failures only.
ErrCode ErrCodeOfServerCode(uint32_t serverCode) {
  return serverCode / RetCodeDivFactor == ServerExceptionRetCode ? ErrCodeServerException : ErrCodeServerUserError;
}

SDKError::SDKError(Version version, ErrCode code, std::string detail, std::optional<cx_common::Error> cause,
                   uint32_t serverCode, std::string serverInfo)
    : version_(version),
      errCode_(code),
      errDetail_(std::move(detail)),
      cause_(std::move(cause)),
      serverCode_(serverCode),
      serverInfo_(std::move(serverInfo)) {}

// The text is built anew on each call. A cause that is itself a client error brings its own
// version and code prefix, so a chain repeats the prefix at each level.
std::string SDKError::Error() const {
  std::string text = fmt::format("{} version: {}, Vestrel-{}({}): {}", kClientType, VersionText(version_), errCode_,
                                 ErrCodeToString(errCode_), errDetail_);
  if (cause_) {
    text += ", cause: ";
    text += cause_->Text();
  }
  return text;
}

cx_common::ErrorKind KindOfErrCode(ErrCode code) {
  using cx_common::ErrorKind;
  switch (code) {
    case ErrCodeAPIInvalidArgument:
    case ErrCodeAPIInvalidConfig:
    case ErrCodeInstanceInfoError:
    case ErrCodeInvalidRule:
      return ErrorKind::kInvalidArgument;
    case ErrCodeAPITimeoutError:
      return ErrorKind::kDeadline;
    case ErrCodeNetworkError:
    case ErrCodeCircuitBreakerError:
      return ErrorKind::kUnavailable;
    case ErrCodeAPIInstanceNotFound:
    case ErrCodeServiceNotFound:
    case ErrCodeLocationNotFound:
    case ErrCodeMeshConfigNotFound:
      return ErrorKind::kNotFound;
    case ErrCodeServerUserError:
    case ErrCodeServerException:
      return ErrorKind::kPeerStatus;
    // Takes in table codes without a case above, such as ErrCodeInvalidStateError, as well as
    // codes outside the table, such as ErrCodeDiskError.
    default:
      return ErrorKind::kInternal;
  }
}

// A nonzero server code decides the kind before the client code is looked at. The cause is already
// part of the message, so it is not attached to the new error a second time. The detail is a copy
// of this record, so the error does not depend on this object's lifetime.
cx_common::Error SDKError::ToError() const {
  cx_common::Error e = serverCode_ != 0 ? cx_common::Error::Peer(static_cast<int>(serverCode_), Error())
                                        : cx_common::Error(KindOfErrCode(errCode_), Error());
  return std::move(e).WithDetail(std::make_shared<const SDKError>(*this));
}

const SDKError* AsSDKError(const cx_common::Error& error) { return error.Detail<SDKError>(); }

// Looks at the error's own detail and not at its causes, so a client error wrapped in a plain one
// reads as ErrCodeUnknown.
ErrCode GetErrorCodeFromError(const cx_common::Error* error) {
  if (error == nullptr) return ErrCodeSuccess;
  const SDKError* sdk = AsSDKError(*error);
  return sdk != nullptr ? sdk->ErrorCode() : ErrCodeUnknown;
}

ErrCode GetErrorCodeFromError(const cx_common::Status& status) {
  return status.has_value() ? ErrCodeSuccess : GetErrorCodeFromError(&status.error());
}

cx_common::Error MakeSDKError(Version version, ErrCode code, std::optional<cx_common::Error> cause, std::string detail,
                              uint32_t serverCode, std::string serverInfo) {
  return SDKError(version, code, std::move(detail), std::move(cause), serverCode, std::move(serverInfo)).ToError();
}

// Rebuilds from the stored fields instead of editing the message, so text and kind are derived
// again from the same code and server code. The recursion goes down the chain of causes and ends
// at a record without a cause or at an error that is not a client error, which is returned as it
// stands.
cx_common::Error InVersion(const cx_common::Error& error, Version version) {
  const SDKError* e = AsSDKError(error);
  if (e == nullptr) return error;
  std::optional<cx_common::Error> cause;
  if (const cx_common::Error* c = e->Cause()) cause = InVersion(*c, version);
  return MakeSDKError(version, e->ErrorCode(), std::move(cause), e->ErrorDetail(), e->ServerCode(), e->ServerInfo());
}

}  // namespace vestrel::model
