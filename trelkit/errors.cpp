/*
 * Builds the errors of failed storage calls, writes their texts and reads their parts back.
 * ServiceError, WithResponse and RetryFailure each hang a CallFailure record on an error;
 * AsErrorResponse, AsRetryError and FailedResponse look that record up again and pick one part of
 * it. Request URLs go through MaskURLSecrets on their way into a message. ServiceError and
 * RetryFailure take the text before they move its source into the record, so that order must stay.
 */
#include "trelkit/errors.h"

#include <charconv>

#include "trelkit/encoding.h"

namespace trelkit {

namespace {

bool IsSecretQueryName(std::string_view name) {
  for (std::string_view n : SecretQueryNames())
    if (n == name) return true;
  return false;
}

// Tries the lower-cased name against its own list, then the name as written against
// SecretQueryNames: "TOKEN" matches the first, "IdCard" only the second, "idcard" neither.
bool IsMaskedParam(std::string_view name) {
  static constexpr std::string_view kNames[] = {"password", "sign", "token", "tokenuid", "q-signature",
                                                "x-vabo-security-token"};
  const std::string lower = ToLowerAscii(name);
  for (std::string_view n : kNames)
    if (lower == n) return true;
  return IsSecretQueryName(name);
}

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const std::string_view> SecretQueryNames() {
  static constexpr std::string_view kNames[] = {"IdCard", "Name", "ValidateData", "password", "sign", "tokenuid"};
  return kNames;
}

// Copies the text through and replaces only the values of masked names: "/k?sign=ab&x=1" becomes
// "/k?sign=***&x=1". A name without "=" is copied as it is.
std::string MaskURLSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t q = text.find_first_of("?&", i);
    if (q == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, q + 1 - i));
    i = q + 1;
    // One "name=value" pair, up to the next "&", or the end of the URL (a blank ends it in a text).
    size_t end = text.find_first_of("& ", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(i, end - i);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsMaskedParam(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    // Stops on the separator, not past it: the next pass copies the "&", or the blank and the
    // plain text that follows it.
    i = end;
  }
  return out;
}

// The whole value must be decimal digits that fit 64 bits. "12a", "-1", an empty value and an
// overflowing one all give nullopt, the same as a missing header.
std::optional<uint64_t> Response::ContentLength() const {
  const std::string* v = Header.Find("Content-Length");
  if (v == nullptr) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

std::string ErrorResponse::Text() const {
  std::string method, url;
  int status = 0;
  std::string request_id = RequestID, trace_id = TraceID;
  if (Response) {
    method = Response->RequestMethod;
    // Masked before decoding, so that an escaped "&" in a value cannot hide the value after it.
    const std::string masked = MaskURLSecrets(Response->RequestURL);
    auto decoded = QueryUnescape(masked);
    url = decoded ? *decoded : masked;
    status = Response->StatusCode;
    // The ids decoded from the error body win; the answer's headers only fill in empty ones.
    if (request_id.empty()) request_id = Response->Header.Get("X-Vabo-Request-Id");
    if (trace_id.empty()) trace_id = Response->Header.Get("X-Vabo-Trace-Id");
  }
  return method + " " + url + ": " + std::to_string(status) + " " + Code + "(Message: " + Message +
         ", RequestId: " + request_id + ", TraceId: " + trace_id + ")";
}

void RetryError::Add(cx_common::Error err) { Errs.push_back(std::move(err)); }

std::string RetryError::Text() const {
  std::string out;
  for (size_t i = 0; i < Errs.size(); ++i) {
    if (i) out += "; ";
    out += Errs[i].Text();
  }
  // Masks the joined text once more, because an attempt's error need not be a service error with
  // its URL already masked.
  return MaskURLSecrets(out);
}

namespace {

const CallFailure* FailureOf(const cx_common::Error& err) { return err.Detail<CallFailure>(); }

cx_common::Error Attach(cx_common::Error err, std::shared_ptr<CallFailure> failure) {
  // An error has one detail: one it has already (a sink's own record, say) moves down to a cause
  // under an empty message, which leaves its text, kind and peer status as they were.
  if (err.Detail<cx_common::ErrorDetail>() != nullptr) err = cx_common::Error::Wrap("", std::move(err));
  return std::move(err).WithDetail(std::move(failure));
}

}  // namespace

cx_common::Error ServiceError(ErrorResponse e) {
  auto failure = std::make_shared<CallFailure>();
  failure->Response = e.Response;
  cx_common::Error err = cx_common::Error::Peer(e.StatusCode(), e.Text());
  failure->Service = std::move(e);
  return std::move(err).WithDetail(std::move(failure));
}

// Without an answer the error goes back untouched, with no CallFailure added.
cx_common::Error WithResponse(cx_common::Error err, ResponsePtr resp) {
  if (!resp) return err;
  auto failure = std::make_shared<CallFailure>();
  failure->Response = std::move(resp);
  return Attach(std::move(err), std::move(failure));
}

cx_common::Error RetryFailure(RetryError retry, ResponsePtr last) {
  auto failure = std::make_shared<CallFailure>();
  failure->Response = std::move(last);
  cx_common::Error err(retry.Text());
  failure->Retry = std::move(retry);
  return std::move(err).WithDetail(std::move(failure));
}

// The pointer leads into the detail that the error holds, so keep the error while using it.
// FailedResponse hands out shared ownership instead.
const ErrorResponse* AsErrorResponse(const cx_common::Error& err) {
  const CallFailure* f = FailureOf(err);
  return f != nullptr && f->Service ? &*f->Service : nullptr;
}

const RetryError* AsRetryError(const cx_common::Error& err) {
  const CallFailure* f = FailureOf(err);
  return f != nullptr && f->Retry ? &*f->Retry : nullptr;
}

ResponsePtr FailedResponse(const cx_common::Error& err) {
  const CallFailure* f = FailureOf(err);
  return f != nullptr ? f->Response : nullptr;
}

}  // namespace trelkit
