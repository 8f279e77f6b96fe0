// What a call to the storage service gives back: a Result of the answer (and of the decoded
// record, for the operations that decode one), or a cx_common::Error. A failed call's error keeps
// the answer it got, when one arrived, as its CallFailure detail: callers read its status and
// headers through FailedResponse.
//
// Callers rely on this contract: a service error is an error of kind kPeerStatus (the answer's
// status as its peer status) whose AsErrorResponse gives the Code, Message and answer; any other
// final failure of a call with retries has a RetryError listing every attempt's error; a
// one-attempt call returns its error as it is.
//
// All types are values; a Response's body is owned by whoever holds it last.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

  // "<method> <url>: <status> <code>(Message: <m>, RequestId: <id>, TraceId: <id>)", the URL
  // decoded and its secret parameters masked.
  std::string Text() const;
  int StatusCode() const { return Response ? Response->StatusCode : 0; }
};

// `text` with the values of the query parameters "password", "sign", "token", "tokenuid",
// "q-signature" and "x-vabo-security-token" (any letter case), and of those SecretQueryNames
// holds (that letter case), replaced by "***": the URLs that error texts carry hold no credential.
std::string MaskURLSecrets(std::string_view text);
// The query parameters that the operation rows' option records mark secret (identity numbers,
// names, validation data, passwords, signatures), by their exact names. The extended operations'
// tests hold it equal to what their tables mark.
std::span<const std::string_view> SecretQueryNames();

// The errors of the attempts of one call, in order.
struct RetryError {
  std::vector<cx_common::Error> Errs;
  void Add(cx_common::Error err);
  // The attempts' texts joined by "; ", secret URL parameters masked.
  std::string Text() const;
};

// The detail of a failed call's error: the answer of its (last) attempt, when one arrived; the
// service error decoded from it; the errors of every attempt of a call that gave up.
struct CallFailure final : cx_common::ErrorDetail {
  ResponsePtr Response;
  std::optional<ErrorResponse> Service;
  std::optional<RetryError> Retry;
};

// The error of a service answer outside 2xx: its text, kind kPeerStatus with the answer's status.
cx_common::Error ServiceError(ErrorResponse e);
// `err` with the answer that came with it (a failed CRC-64 check or decoding of a 2xx answer).
cx_common::Error WithResponse(cx_common::Error err, ResponsePtr resp);
// The final error of a call that gave up after `retry`'s attempts, the last of which got `last`.
// It keeps the text and kind it has always had: the attempts' texts, kind internal.
cx_common::Error RetryFailure(RetryError retry, ResponsePtr last);

// The parts of a failed call's error, null when it has none.
const ErrorResponse* AsErrorResponse(const cx_common::Error& err);
const RetryError* AsRetryError(const cx_common::Error& err);
// The answer the failed call (its last attempt) got.
ResponsePtr FailedResponse(const cx_common::Error& err);

// A call's decoded result and the answer it came in.
template <class T>
struct Reply {
  T Result{};
  ResponsePtr Response;
};

// The answer a call got, whether it succeeded or failed; null when none arrived.
inline ResponsePtr AnswerOf(const cx_common::Result<ResponsePtr>& r) { return r ? *r : FailedResponse(r.error()); }
template <class T>
ResponsePtr AnswerOf(const cx_common::Result<Reply<T>>& r) {
  return r ? r->Response : FailedResponse(r.error());
}

}  // namespace trelkit
