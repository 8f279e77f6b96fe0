// The control-plane client's error: a code, a message and the service's request id.
//
// Errors made by the client itself have codes beginning "ClientError" and no request id; errors
// answered by the service carry the service's code, message and (in its modern error form) its
// request id. Across package boundaries the error travels as a cx_common::Error whose text is
// Error() and which carries the fields as its detail; AsSDKError reads them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace quenlorcloud::common::errors {

struct QuenlorCloudSDKError {
  std::string Code;
  std::string Message;
  std::string RequestId;

  // "[QuenlorCloudSDKError] Code=%s, Message=%s, RequestId=%s", without the request id part
  // when there is none.
  std::string Error() const;
  const std::string& GetCode() const { return Code; }
  const std::string& GetMessage() const { return Message; }
  const std::string& GetRequestId() const { return RequestId; }

  cx_common::Error ToError() const;
  bool operator==(const QuenlorCloudSDKError&) const = default;
};

inline QuenlorCloudSDKError NewQuenlorCloudSDKError(std::string code, std::string message, std::string request_id) {
  return {std::move(code), std::move(message), std::move(request_id)};
}

// The fields of an error made by ToError; nullopt for every other error, also one whose text
// reads like it.
std::optional<QuenlorCloudSDKError> AsSDKError(const cx_common::Error& error);

// An answer body made fit for an error text or a log line: the string values of members whose
// names mark secrets (SecretKey, TmpSecretKey, SessionToken, Token, ...) are masked, also in
// text that is not valid JSON, and the result is cut to `limit` bytes.
std::string SafeBody(std::string_view body, size_t limit = 512);

}  // namespace quenlorcloud::common::errors
