/*
 * Builds the parameters, URL and form body of a cloud API call and interprets its answer. On the
 * way out, ConstructParams lets the record write its fields into the request's parameter map
 * through a Flattener, CompleteCommonParams adds the shared ones to the same map, and GetUrl or
 * GetBodyReader encodes that map depending on the method. On the way back, ParseFromHttpResponse
 * checks the HTTP status, then looks for a service error, and only then fills the response record.
 */
#include "quenlorcloud/common/http/request.h"

#include <charconv>

#include "framework/fennic/escape.h"
#include "quenlorcloud/common/http/json.h"

namespace quenlorcloud::common::http {

namespace {

using errors::SafeBody;

QuenlorCloudSDKError ParseJsonError(std::string_view body, std::string_view reason) {
  return {"ClientError.ParseJsonError",
          "Fail to parse json content: " + SafeBody(body) + ", because: " + std::string(reason), ""};
}

}  // namespace

// Empty texts are left out here, while TextList calls Put directly and so keeps them.
void Flattener::Text(std::string_view name, const std::string& v) {
  if (!v.empty()) Put(name, v);
}

void Flattener::Double(std::string_view name, double v) {
  // Fixed notation writes out all the zeros of very large and very small values, up to more than
  // 300 characters, hence the large buffer. The output is the shortest that reads back as the same
  // double: 0.1 gives "0.1" and 1e-7 gives "0.0000001".
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  Put(name, r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(v));
}

void Flattener::TextList(std::string_view name, const std::vector<std::string>& v) {
  // Each element keeps its index: {"a", "", "c"} under L gives L.0=a, L.1= and L.2=c. An empty
  // list leaves no key at all.
  for (size_t i = 0; i < v.size(); ++i) Put(std::string(name) + "." + std::to_string(i), v[i]);
}

void Flattener::IntList(std::string_view name, const std::vector<int64_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) Put(std::string(name) + "." + std::to_string(i), std::to_string(v[i]));
}

// The sub-flattener writes to the same map with a longer prefix, so nesting adds up: Nested("B")
// inside prefix "A.0." produces keys that start with "A.0.B.".
void Flattener::Nested(std::string_view name, const std::function<void(Flattener&)>& fill) {
  Flattener sub(out_, prefix_ + std::string(name) + ".");
  fill(sub);
}

// Call this before the parameters are filled, since it empties them. Method, scheme, headers,
// body, content type and API info are kept. The path is empty until this or SetPath has run.
BaseRequest& BaseRequest::Init() {
  domain_.clear();
  path_ = "/";
  params_.clear();
  form_params_.clear();
  return *this;
}

BaseRequest& BaseRequest::WithApiInfo(std::string service, std::string version, std::string action) {
  service_ = std::move(service);
  version_ = std::move(version);
  action_ = std::move(action);
  return *this;
}

BaseRequest& BaseRequest::WithContentType(std::string content_type) {
  content_type_ = std::move(content_type);
  return *this;
}

// ASCII case does not matter: "post" gives POST, while "PUT" and an empty text give GET.
void BaseRequest::SetHttpMethod(std::string_view method) {
  std::string up(method);
  for (char& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  http_method_ = up == "POST" ? "POST" : "GET";
}

void BaseRequest::SetScheme(std::string_view scheme) {
  std::string low(scheme);
  for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  scheme_ = low == "http" ? "http" : "https";
}

// With root domain "example.test", service "abc" gives "abc.example.test".
std::string BaseRequest::GetServiceDomain(std::string_view service) const {
  return std::string(service) + "." + (root_domain_.empty() ? std::string(kRootDomain) : root_domain_);
}

// The parameters travel in one place: in the query for GET, or in the form body from GetBodyReader
// for POST. The result is empty as long as SetHttpMethod has not been called, because the method
// starts out empty.
std::string BaseRequest::GetUrl() const {
  if (http_method_ == "GET") return scheme_ + "://" + domain_ + path_ + "?" + GetUrlQueriesEncoded(params_);
  if (http_method_ == "POST") return scheme_ + "://" + domain_ + path_;
  return "";
}

std::string BaseRequest::GetBodyReader() const { return http_method_ == "POST" ? GetUrlQueriesEncoded(params_) : ""; }

// The order comes from the map itself. {"b": "2", "a": "x y"} becomes "a=x+y&b=2".
std::string GetUrlQueriesEncoded(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += fennic::QueryEscape(k) + "=" + fennic::QueryEscape(v);
  }
  return out;
}

// Assigns by key, so a record field already flattened under one of these names is replaced if this
// runs after ConstructParams.
void CompleteCommonParams(BaseRequest& request, std::string_view region, std::string_view request_client,
                          int64_t now_seconds, uint64_t nonce) {
  Params& p = request.GetParams();
  p["Region"] = std::string(region);
  if (!request.GetVersion().empty()) p["Version"] = request.GetVersion();
  p["Action"] = request.GetAction();
  p["Timestamp"] = std::to_string(now_seconds);
  // Clears the top bit, which keeps the number within 0 to 2^63-1; 2^63+5 becomes 5.
  p["Nonce"] = std::to_string(nonce & 0x7fffffffffffffffULL);
  std::string rc(kRequestClient);
  if (!request_client.empty()) rc += ": " + std::string(request_client);
  p["RequestClient"] = rc;
}

// Adds to the parameters already present without clearing them, so entries of an earlier use
// remain unless Init ran or the same key is written again.
cx_common::Status ConstructParams(BaseRequest& request) {
  Flattener f(request.GetParams());
  return request.Flatten(f);
}

// Only checks that the body parses to an object or null; the parsed value is dropped. Records with
// fields need their own override.
cx_common::Status BaseResponse::FromJson(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return cx_common::Fail(j.error());
  if (!j->is_object() && !j->is_null()) return cx_common::Fail(std::string("expected an object, got ") + j->type_name());
  return cx_common::Ok();
}

std::optional<QuenlorCloudSDKError> BaseResponse::ParseErrorFromHTTPResponse(std::string_view body) const {
  // The qualification is needed: the plain name would find this member function and call it again
  // without end.
  return http::ParseErrorFromHTTPResponse(body);
}

// Tries the modern form first and then the older one. A body that cannot be parsed, or a member of
// the wrong type, is itself returned as a ClientError.ParseJsonError, so nullopt means that the
// body was readable and held no error in either form.
std::optional<QuenlorCloudSDKError> ParseErrorFromHTTPResponse(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return ParseJsonError(body, j.error().Text());
  if (!j->is_object() && !j->is_null()) return ParseJsonError(body, std::string("expected an object, got ") + j->type_name());
  // The modern form: {"Response": {"Error": {"Code", "Message"}, "RequestId"}}.
  auto resp = ReadObject(*j, "Response");
  if (!resp) return ParseJsonError(body, resp.error().Text());
  if (*resp != nullptr) {
    std::string code, message, request_id;
    auto err = ReadObject(**resp, "Error");
    if (!err) return ParseJsonError(body, err.error().Text());
    if (auto s = ReadText(**resp, "RequestId", request_id); !s) return ParseJsonError(body, s.error().Text());
    if (*err != nullptr) {
      if (auto s = ReadText(**err, "Code", code); !s) return ParseJsonError(body, s.error().Text());
      if (auto s = ReadText(**err, "Message", message); !s) return ParseJsonError(body, s.error().Text());
    }
    // A "Response" without an error code does not settle the matter; the top-level members of the
    // older form are still looked at.
    if (!code.empty()) return QuenlorCloudSDKError{code, message, request_id};
  }
  // The older form: {"code": n, "message": "...", "codeDesc": "..."}.
  int64_t code = 0;
  std::string message, desc;
  if (j->is_object()) {
    if (auto s = ReadInt(*j, "code", code); !s) return ParseJsonError(body, s.error().Text());
    if (auto s = ReadText(*j, "message", message); !s) return ParseJsonError(body, s.error().Text());
    if (auto s = ReadText(*j, "codeDesc", desc); !s) return ParseJsonError(body, s.error().Text());
  }
  // An absent "code" leaves 0, which counts as success. Otherwise the number serves only as the
  // signal: {"code": 4000, "message": "m", "codeDesc": "D"} yields Code "D" and Message "m".
  if (code == 0) return std::nullopt;
  return QuenlorCloudSDKError{desc, message, ""};
}

std::optional<QuenlorCloudSDKError> ParseFromHttpResponse(int status, std::string_view status_line, std::string_view body,
                                                          BaseResponse& response) {
  // Only 200 goes on to the body; other success codes such as 204 are reported as errors too.
  if (status != 200) {
    return QuenlorCloudSDKError{"ClientError.HttpStatusCodeError",
                                "Request fail with http status code: " + std::string(status_line) +
                                    ", with body: " + SafeBody(body),
                                ""};
  }
  // Must come before FromJson: the base version accepts any object, so an error answer would
  // otherwise pass as a successful, empty record. The response is left untouched when this returns
  // an error.
  if (auto e = response.ParseErrorFromHTTPResponse(body)) return e;
  if (auto s = response.FromJson(body); !s) return ParseJsonError(body, s.error().Text());
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run. A code outside the
// table, such as 418, gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace quenlorcloud::common::http
