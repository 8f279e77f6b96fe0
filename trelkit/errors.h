// What a call to the storage service gives back: the answer (when one arrived) and an error.
// Both may be present at once: a service error keeps the answer that carried it.
//
// Callers rely on this contract: a service error is an ErrorResponse, never wrapped, so
// `err->AsErrorResponse()` gives its Code, Message and status; any other final failure of a
// call with retries is a RetryError listing every attempt's error; a one-attempt call returns
// its error as it is (a plain cx_common::Error).
//
// All types are values; a Response's body is owned by whoever holds it last.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace trelkit {

// The HTTP answer of one call. `Body` is drained and dropped by the pipeline unless the caller
// asked to keep it.
struct Response {
  int StatusCode = 0;
  fennic::Headers Header;
  fennic::BodyReaderPtr Body;
  // The request that got this answer, for error texts.
  std::string RequestMethod;
  std::string RequestURL;

  // The announced length, when the answer had a readable "Content-Length".
  std::optional<uint64_t> ContentLength() const;
};
using ResponsePtr = std::shared_ptr<Response>;

// The service error: an answer outside 2xx, decoded from its XML "Error" document or its JSON
// error body. A body-less answer (HEAD) leaves Code empty; callers then go by the status.
struct ErrorResponse {
  ResponsePtr Response;
  std::string Code;
  std::string Message;
  std::string Resource;
  std::string RequestID;
  std::string TraceID;

  // "<method> <url>: <status> <code>(Message: <m>, RequestId: <id>, TraceId: <id>)".
  std::string Text() const;
  int StatusCode() const { return Response ? Response->StatusCode : 0; }
};

class CallError;

// The errors of the attempts of one call, in order.
struct RetryError {
  std::vector<CallError> Errs;
  void Add(CallError err);
  // The attempts' texts joined by "; ".
  std::string Text() const;
};

class CallError {
 public:
  CallError(cx_common::Error e) : v_(std::move(e)) {}  // NOLINT: implicit on purpose
  CallError(ErrorResponse e) : v_(std::move(e)) {}     // NOLINT
  CallError(RetryError e) : v_(std::move(e)) {}        // NOLINT

  std::string Text() const;
  const ErrorResponse* AsErrorResponse() const { return std::get_if<ErrorResponse>(&v_); }
  const RetryError* AsRetryError() const { return std::get_if<RetryError>(&v_); }
  const cx_common::Error* AsError() const { return std::get_if<cx_common::Error>(&v_); }
  // The form that crosses into packages that only know cx_common: the same text; a plain
  // error keeps its code and cause, a service error carries its status as the code.
  cx_common::Error ToError() const;

 private:
  std::variant<cx_common::Error, ErrorResponse, RetryError> v_;
};

struct CallResult {
  ResponsePtr resp;
  std::optional<CallError> err;

  bool ok() const { return !err.has_value(); }
};

}  // namespace trelkit
