#include "trelkit/errors.h"

#include <charconv>

#include "trelkit/encoding.h"

namespace trelkit {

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
    auto decoded = QueryUnescape(Response->RequestURL);
    url = decoded ? *decoded : Response->RequestURL;
    status = Response->StatusCode;
    if (request_id.empty()) request_id = Response->Header.Get("X-Vabo-Request-Id");
    if (trace_id.empty()) trace_id = Response->Header.Get("X-Vabo-Trace-Id");
  }
  return method + " " + url + ": " + std::to_string(status) + " " + Code + "(Message: " + Message +
         ", RequestId: " + request_id + ", TraceId: " + trace_id + ")";
}

void RetryError::Add(CallError err) { Errs.push_back(std::move(err)); }

std::string RetryError::Text() const {
  std::string out;
  for (size_t i = 0; i < Errs.size(); ++i) {
    if (i) out += "; ";
    out += Errs[i].Text();
  }
  return out;
}

std::string CallError::Text() const {
  return std::visit([](const auto& e) { return e.Text(); }, v_);
}

cx_common::Error CallError::ToError() const {
  if (const auto* e = AsError()) return *e;
  if (const auto* r = AsErrorResponse()) return cx_common::Error::Peer(r->StatusCode(), r->Text());
  return cx_common::Error(Text());
}

}  // namespace trelkit
