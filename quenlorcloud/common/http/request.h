// The request and response model of the cloud API: the request base every action's request
// record derives from, the common parameters, form encoding, flattening of a record into
// named parameters, and the parsing of the service's answers and of its two error forms.
//
// A request record belongs to one call at a time: the client writes its parameters, host,
// method and scheme while sending it. Response records are filled by one call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "quenlorcloud/common/errors/errors.h"

namespace quenlorcloud::common::http {

using errors::QuenlorCloudSDKError;
using Params = std::map<std::string, std::string>;  // ordered by key bytes, as form encoding wants

// Collects a record's fields as named parameters (flattening). Records call it from Flatten,
// field by field in declaration order; nested records and lists extend the key with ".".
class Flattener {
 public:
  explicit Flattener(Params& out, std::string prefix = "") : out_(out), prefix_(std::move(prefix)) {}

  void Text(std::string_view name, const std::string& v);  // skipped when empty
  void Text(std::string_view name, const std::optional<std::string>& v) {
    if (v) Text(name, *v);
  }
  void Bool(std::string_view name, bool v) { Put(name, v ? "true" : "false"); }
  void Int(std::string_view name, int64_t v) { Put(name, std::to_string(v)); }
  void Uint(std::string_view name, uint64_t v) { Put(name, std::to_string(v)); }
  void Double(std::string_view name, double v);
  template <typename T>
  void Optional(std::string_view name, const std::optional<T>& v, void (Flattener::*put)(std::string_view, T)) {
    if (v) (this->*put)(name, *v);
  }
  // List elements are keyed name.0, name.1, ...; texts in lists are kept also when empty.
  void TextList(std::string_view name, const std::vector<std::string>& v);
  void IntList(std::string_view name, const std::vector<int64_t>& v);
  // A nested record (or list element record): `fill` flattens it under name + ".".
  void Nested(std::string_view name, const std::function<void(Flattener&)>& fill);
  template <typename T>
  void RecordList(std::string_view name, const std::vector<T>& v, const std::function<void(Flattener&, const T&)>& fill) {
    for (size_t i = 0; i < v.size(); ++i) {
      Flattener sub(out_, prefix_ + std::string(name) + "." + std::to_string(i) + ".");
      fill(sub, v[i]);
    }
  }

 private:
  void Put(std::string_view name, std::string v) { out_[prefix_ + std::string(name)] = std::move(v); }
  Params& out_;
  std::string prefix_;
};

class BaseRequest {
 public:
  virtual ~BaseRequest() = default;

  // ---- what an action's record provides ----
  // The record's JSON body (its fields under their JSON keys); "{}" for a record without fields.
  virtual cx_common::Result<std::string> ToJson() const { return std::string("{}"); }
  // The record's fields as parameters (GET requests); nothing for a record without fields.
  virtual cx_common::Status Flatten(Flattener&) const { return cx_common::Ok(); }
  // The record's `ClientToken` field, or nullptr when the record has none.
  virtual std::optional<std::string>* ClientTokenField() { return nullptr; }

  // ---- the base ----
  BaseRequest& Init();
  BaseRequest& WithApiInfo(std::string service, std::string version, std::string action);
  BaseRequest& WithContentType(std::string content_type);

  const std::string& GetAction() const { return action_; }
  const std::string& GetBody() const { return body_; }
  std::string GetBodyReader() const;  // the bytes a reader over the form-encoded parameters gives
  const std::string& GetContentType() const { return content_type_; }
  cx_common::ContextPtr GetContext() const { return ctx_ ? ctx_ : cx_common::Background(); }
  const std::string& GetDomain() const { return domain_; }
  const std::map<std::string, std::string>& GetHeader() const { return header_; }
  const std::string& GetHttpMethod() const { return http_method_; }
  Params& GetParams() { return params_; }
  const Params& GetParams() const { return params_; }
  const std::string& GetPath() const { return path_; }
  const std::string& GetRootDomain() const { return root_domain_; }
  const std::string& GetScheme() const { return scheme_; }
  const std::string& GetService() const { return service_; }
  std::string GetServiceDomain(std::string_view service) const;
  bool GetSkipSign() const { return skip_sign_; }
  std::string GetUrl() const;
  const std::string& GetVersion() const { return version_; }

  void SetBody(std::string body) { body_ = std::move(body); }
  void SetContentType(std::string v) { content_type_ = std::move(v); }
  void SetContext(cx_common::ContextPtr ctx) { ctx_ = std::move(ctx); }
  void SetDomain(std::string v) { domain_ = std::move(v); }
  // An absent map leaves the current one in place.
  void SetHeader(const std::map<std::string, std::string>* header) {
    if (header != nullptr) header_ = *header;
  }
  void SetHttpMethod(std::string_view method);  // "POST" stays POST; anything else is GET
  void SetPath(std::string v) { path_ = std::move(v); }
  void SetRootDomain(std::string v) { root_domain_ = std::move(v); }
  void SetScheme(std::string_view scheme);  // "http" stays http; anything else is https
  void SetSkipSign(bool v) { skip_sign_ = v; }

 private:
  cx_common::ContextPtr ctx_;
  std::string http_method_;
  std::string scheme_;
  std::string root_domain_;
  std::string domain_;
  std::string path_;
  bool skip_sign_ = false;
  Params params_;
  Params form_params_;
  std::map<std::string, std::string> header_;
  std::string service_;
  std::string version_;
  std::string action_;
  std::string content_type_;
  std::string body_;
};

// The root domain used when neither an endpoint nor a root domain is set.
inline constexpr std::string_view kRootDomain = "api.quenlorcloud.internal";
// The client-version text of "RequestClient".
inline constexpr std::string_view kRequestClient = "cx-cloudapi-cpp/1.0";

// Form encoding: key=value pairs joined by "&" in ascending key order; letters, digits, "-",
// "_", "." and "~" stay, a space becomes "+", other bytes "%XX".
std::string GetUrlQueriesEncoded(const Params& params);
// The common parameters; `now_seconds` is the current Unix time.
void CompleteCommonParams(BaseRequest& request, std::string_view region, std::string_view request_client,
                          int64_t now_seconds, uint64_t nonce);
cx_common::Status ConstructParams(BaseRequest& request);

// ---- answers ----

class BaseResponse {
 public:
  virtual ~BaseResponse() = default;
  // Fills the record from the answer's JSON, member names matched without regard to case.
  // A record without fields accepts any JSON object.
  virtual cx_common::Status FromJson(std::string_view body);
  std::optional<QuenlorCloudSDKError> ParseErrorFromHTTPResponse(std::string_view body) const;
};

// nullopt when the body carries no error.
std::optional<QuenlorCloudSDKError> ParseErrorFromHTTPResponse(std::string_view body);

// `status_line` is the status code with its reason phrase ("503 Service Unavailable").
std::optional<QuenlorCloudSDKError> ParseFromHttpResponse(int status, std::string_view status_line, std::string_view body,
                                                          BaseResponse& response);

// The standard reason phrase of a status code ("" when unknown).
std::string_view StatusText(int status);

}  // namespace quenlorcloud::common::http
