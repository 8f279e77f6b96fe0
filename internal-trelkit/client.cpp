#include "internal-trelkit/client.h"

#include <algorithm>
#include <charconv>

#include "internal-trelkit/vestrel.h"
#include "trelkit/encoding.h"

namespace internal_trelkit {
namespace {

using trelkit::AddHeaderField;
using trelkit::AddHeaderSet;
using trelkit::AddQueryField;
using trelkit::HexCase;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "." + service label + "." + legacy domain at the start of `s`.
bool FamilyTailAt(std::string_view s) {
  for (std::string_view label : {kLegacyStorageLabel, kLegacyInternalLabel}) {
    const std::string tail = "." + std::string(label) + "." + std::string(kLegacyDomain);
    if (s.starts_with(tail)) return true;
  }
  return false;
}

// hostSuffix: somewhere a label of lower-case letters, then the family tail.
bool MatchHostSuffix(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i)
    if (text[i] == '.' && IsLower(text[i - 1]) && FamilyTailAt(text.substr(i))) return true;
  return false;
}

// A label of lower-case letters followed by the family tail, at the start of `s`.
bool LettersThenFamily(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsLower(s[n])) ++n;
  return n > 0 && FamilyTailAt(s.substr(n));
}

// "[a-z0-9-]+-[0-9]+": a bucket label ending in a hyphen and digits.
bool IsBucketLabel(std::string_view l) {
  for (char c : l)
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  size_t digits = 0;
  while (digits < l.size() && IsDigit(l[l.size() - 1 - digits])) ++digits;
  return digits > 0 && l.size() >= digits + 2 && l[l.size() - 1 - digits] == '-';
}

// hostPrefix, from the start: optional scheme, optional bucket label and ".", then the letters
// label and the family tail; anything may follow.
bool MatchHostPrefix(std::string_view text) {
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  if (LettersThenFamily(text)) return true;
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && IsBucketLabel(text.substr(0, dot)) &&
         LettersThenFamily(text.substr(dot + 1));
}

// The pipeline's switches for this variant, shared by every client.
trelkit::RequestPolicy InternalRequests() {
  trelkit::RequestPolicy p;
  p.checkURL = [](const std::optional<Url>& u) { return internal_trelkit::checkURL(u); };
  p.queryBlankAsPercent20 = true;
  p.inventContentLength = false;
  p.userAgentPrefix = kUserAgent;
  p.xOptionalKey = kXOptionalKey;
  return p;
}

void AddSet(fennic::Headers& out, const std::optional<fennic::Headers>& set) {
  if (set) AddHeaderSet(out, *set);
}

class BucketGetEncoder final : public trelkit::QueryOptions, public trelkit::HeaderOptions {
 public:
  explicit BucketGetEncoder(const BucketGetOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(trelkit::QueryValues& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddQueryField(out, "prefix", o_->Prefix, true);
    AddQueryField(out, "delimiter", o_->Delimiter, true);
    AddQueryField(out, "marker", o_->Marker, true);
    if (o_->MaxKeys != 0) AddQueryField(out, "max-keys", std::to_string(o_->MaxKeys), true);
    return cx_common::Ok();
  }
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ != nullptr) AddSet(out, o_->XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const BucketGetOptions* o_;
};

class BucketGetDecoder final : public trelkit::XmlResult {
 public:
  explicit BucketGetDecoder(trelkit::BucketGetResult& r) : r_(r) {}
  cx_common::Status UnmarshalXml(std::string_view body) override { return trelkit::DecodeBucketGetResult(body, r_); }

 private:
  trelkit::BucketGetResult& r_;
};

class ObjectGetEncoder final : public trelkit::QueryOptions, public trelkit::HeaderOptions {
 public:
  explicit ObjectGetEncoder(const ObjectGetOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(trelkit::QueryValues& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddQueryField(out, "response-content-type", o_->ResponseContentType, true);
    AddQueryField(out, "response-content-language", o_->ResponseContentLanguage, true);
    AddQueryField(out, "response-expires", o_->ResponseExpires, true);
    AddQueryField(out, "response-cache-control", o_->ResponseCacheControl, true);
    AddQueryField(out, "response-content-disposition", o_->ResponseContentDisposition, true);
    AddQueryField(out, "response-content-encoding", o_->ResponseContentEncoding, true);
    return cx_common::Ok();
  }
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddHeaderField(out, "Range", o_->Range, true);
    AddHeaderField(out, "If-Modified-Since", o_->IfModifiedSince, true);
    AddSet(out, o_->XOptionHeader);
    if (o_->XVaboTrafficLimit != 0)
      AddHeaderField(out, "x-vabo-traffic-limit", std::to_string(o_->XVaboTrafficLimit), true);
    return cx_common::Ok();
  }

 private:
  const ObjectGetOptions* o_;
};

class ObjectHeadEncoder final : public trelkit::HeaderOptions {
 public:
  explicit ObjectHeadEncoder(const ObjectHeadOptions* o) : o_(o) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddHeaderField(out, "If-Modified-Since", o_->IfModifiedSince, true);
    AddSet(out, o_->XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const ObjectHeadOptions* o_;
};

cx_common::Result<std::string> ObjectURI(std::string_view name, const std::vector<std::string>& id) {
  if (id.size() > 1) return cx_common::Fail("wrong params");
  std::string uri = "/" + encodeURIComponent(name);
  if (id.size() == 1) uri += "?versionId=" + id.front();
  return uri;
}

}  // namespace

const std::array<std::string_view, 22> NeedSignHeaders = {
    "host",
    "range",
    "x-vabo-acl",
    "cache-control",
    "content-disposition",
    "content-encoding",
    "content-type",
    "content-length",
    "content-md5",
    "transfer-encoding",
    "expect",
    "expires",
    "x-vabo-content-sha1",
    "x-vabo-storage-class",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-unmodified-since",
    "origin",
    "access-control-request-method",
    "access-control-request-headers",
    "x-vabo-object-type",
};

const trelkit::SigningPolicy& InternalSigning() {
  static const trelkit::SigningPolicy p{std::span<const std::string_view>(NeedSignHeaders), false, HexCase::Lower,
                                        true, false};
  return p;
}

std::shared_ptr<trelkit::AuthorizationTransport> NewAuthorizationTransport(std::string secret_id,
                                                                           std::string secret_key,
                                                                           fennic::TransportPtr inner,
                                                                           cx_common::Clock* clock) {
  return std::make_shared<trelkit::AuthorizationTransport>(std::move(secret_id), std::move(secret_key), std::string(),
                                                           std::move(inner), clock, &InternalSigning());
}

std::string encodeURIComponent(std::string_view s) { return trelkit::EncodeURIComponent(s, {}, HexCase::Lower); }
std::string safeURLEncode(std::string_view s) { return trelkit::SafeURLEncode(s, {}, HexCase::Lower); }
std::string safeURLEncodeExcludedSlash(std::string_view s) { return trelkit::SafeURLEncode(s, "/", HexCase::Lower); }

bool checkURL(const std::optional<Url>& u) {
  if (!u) return true;
  const std::string text = u->String();
  return !MatchHostSuffix(text) || MatchHostPrefix(text);
}

ClientPtr NewClient(std::optional<HttpClient> httpClient, UserConfig userConf, Config conf, cx_common::Clock* clock) {
  ClientPtr c(new Client());
  HttpClient http = httpClient ? std::move(*httpClient) : HttpClient{};
  // Redirects stay as the caller chose them; unset means the HTTP layer's default (follow).
  const bool follow = http.FollowRedirects.value_or(true);
  http.FollowRedirects = follow;
  c->core_ = trelkit::NewClient(std::nullopt, std::move(http));
  c->core_->Host = userConf.Host;
  c->core_->UserAgent = std::string(kUserAgent);
  c->core_->Conf.EnableCRC = conf.EnableCRC;
  c->core_->Conf.RequestBodyClose = conf.RequestBodyClose;
  c->core_->Conf.ObjectKeySimplifyCheck = false;
  c->core_->Policy = InternalRequests();
  c->conf_ = std::move(conf);
  c->userConf_ = std::move(userConf);
  c->clock_ = clock != nullptr ? clock : &cx_common::SystemClock();
  c->Service.client = c->Bucket.client = c->Object.client = c.get();
  return c;
}

cx_common::Result<Url> Client::GetOneInstance() const {
  if (!userConf_.UseVestrel) return Url::Parse(userConf_.URL);
  auto service = GetVestrelService();
  if (!service) return cx_common::Fail(service.error());
  auto instance = (*service)->GetOneInstance(userConf_.Vestrel.Namespace, userConf_.Vestrel.Service);
  if (!instance) return cx_common::Fail(instance.error());
  return Url::Parse("http://" + instance->Host + ":" + std::to_string(instance->Port));
}

CallResult Client::send(const cx_common::ContextPtr& ctx, sendOptions& opt) const {
  auto endpoint = GetOneInstance();
  if (!endpoint) return {nullptr, endpoint.error()};
  // No attempt is marked as a retry: this variant never sends the retry marker.
  auto req = core_->newRequest(ctx, *endpoint, opt.uri, opt.method, false, opt.body, opt.optQuery, opt.optHeader);
  if (!req) return {nullptr, req.error()};
  return core_->doAPI(ctx, std::move(*req), opt.result, !opt.disableCloseBody);
}

CallResult Client::doRetry(const cx_common::ContextPtr& ctx, sendOptions& opt) const {
  if (const auto* reader = std::get_if<fennic::BodyReaderPtr>(&opt.body); reader != nullptr && *reader) {
    return send(ctx, opt);  // a stream cannot be replayed
  }
  if (std::holds_alternative<trelkit::NoBody>(opt.body)) return send(ctx, opt);
  const cx_common::ContextPtr sleep_ctx = ctx ? ctx : cx_common::Background();
  const int count = std::max(1, conf_.RetryOpt.Count);
  const auto& listed = conf_.RetryOpt.StatusCode;
  CallResult res;
  for (int nr = 0; nr < count; ++nr) {
    res = send(ctx, opt);
    if (!res.err) return res;
    if (trelkit::IsInvalidBucketErr(*res.err)) return res;
    if (res.resp && res.resp->StatusCode < 500 &&
        std::find(listed.begin(), listed.end(), res.resp->StatusCode) == listed.end()) {
      return res;
    }
    if (nr + 1 < count && conf_.RetryOpt.Interval.count() > 0) {
      if (!clock_->SleepFor(sleep_ctx, conf_.RetryOpt.Interval)) return res;  // the caller gave up
    }
  }
  return res;
}

trelkit::ResultWith<trelkit::BucketGetResult> BucketService::Get(const cx_common::ContextPtr& ctx,
                                                                 const BucketGetOptions* opt) const {
  trelkit::ResultWith<trelkit::BucketGetResult> out;
  BucketGetEncoder enc(opt);
  BucketGetDecoder dec(out.Result);
  sendOptions so;
  so.uri = "/";
  so.method = "GET";
  so.optQuery = &enc;
  so.optHeader = &enc;
  so.result = static_cast<trelkit::XmlResult*>(&dec);
  auto res = client->doRetry(ctx, so);
  out.resp = std::move(res.resp);
  out.err = std::move(res.err);
  return out;
}

CallResult ObjectService::Get(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectGetOptions* opt,
                              const std::vector<std::string>& id) const {
  if (!trelkit::ObjectKeyNarrowCheck(name)) return {nullptr, trelkit::ObjectKeySimplifyCheckErr()};
  auto uri = ObjectURI(name, id);
  if (!uri) return {nullptr, uri.error()};
  ObjectGetEncoder enc(opt);
  sendOptions so;
  so.uri = std::move(*uri);
  so.method = "GET";
  so.optQuery = &enc;
  so.optHeader = &enc;
  so.disableCloseBody = true;
  auto res = client->doRetry(ctx, so);
  if (!res.err && res.resp && opt != nullptr && opt->Listener) {
    const std::string text = res.resp->Header.Get("Content-Length");
    int64_t total = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) {
      res.resp->Body = std::make_shared<trelkit::teeReader>(res.resp->Body, nullptr, total, opt->Listener);
    }
  }
  return res;
}

CallResult ObjectService::Head(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectHeadOptions* opt,
                               const std::vector<std::string>& id) const {
  if (!trelkit::ObjectKeyNarrowCheck(name)) return {nullptr, trelkit::ObjectKeySimplifyCheckErr()};
  auto uri = ObjectURI(name, id);
  if (!uri) return {nullptr, uri.error()};
  ObjectHeadEncoder enc(opt);
  sendOptions so;
  so.uri = std::move(*uri);
  so.method = "HEAD";
  so.optHeader = &enc;
  auto res = client->doRetry(ctx, so);
  if (res.resp) {
    const auto types = res.resp->Header.Values("X-Vabo-Object-Type");
    if (!types.empty() && types.front() == "appendable")
      res.resp->Header.Add("X-Vabo-Next-Append-Position", res.resp->Header.Get("Content-Length"));
  }
  return res;
}

}  // namespace internal_trelkit
