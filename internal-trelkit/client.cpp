#include "internal-trelkit/client.h"

#include <algorithm>

#include "internal-trelkit/vestrel.h"
#include "trelkit/encoding.h"
#include "trelkit/extended.h"

namespace internal_trelkit {
namespace {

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
  p.keyHex = HexCase::Lower;
  p.fullKeyCheck = false;  // this variant checks every key narrowly
  p.putZeroContentLength = true;
  return p;
}

// The public records of the shared operations, filled from this variant's narrower ones: the
// fields this variant lacks stay empty and so are never sent.
trelkit::ObjectPutHeaderOptions ToPublic(const ObjectPutHeaderOptions& o) {
  trelkit::ObjectPutHeaderOptions p;
  p.CacheControl = o.CacheControl;
  p.ContentDisposition = o.ContentDisposition;
  p.ContentEncoding = o.ContentEncoding;
  p.ContentType = o.ContentType;
  p.ContentMD5 = o.ContentMD5;
  p.ContentLength = o.ContentLength;
  p.ContentLanguage = o.ContentLanguage;
  p.Expect = o.Expect;
  p.Expires = o.Expires;
  p.XVaboContentSHA1 = o.XVaboContentSHA1;
  p.XVaboMetaXXX = o.XVaboMetaXXX;
  p.XVaboStorageClass = o.XVaboStorageClass;
  p.XOptionHeader = o.XOptionHeader;
  p.Listener = o.Listener;
  return p;
}

std::optional<trelkit::ObjectPutHeaderOptions> ToPublic(const std::optional<ObjectPutHeaderOptions>& o) {
  if (!o) return std::nullopt;
  return ToPublic(*o);
}

trelkit::BucketGetOptions ToPublic(const BucketGetOptions& o) {
  trelkit::BucketGetOptions p;  // no encoding type: pages come back in plain text
  p.Prefix = o.Prefix;
  p.Delimiter = o.Delimiter;
  p.Marker = o.Marker;
  p.MaxKeys = o.MaxKeys;
  p.XOptionHeader = o.XOptionHeader;
  return p;
}

trelkit::ObjectGetOptions ToPublic(const ObjectGetOptions& o) {
  trelkit::ObjectGetOptions p;
  p.ResponseContentType = o.ResponseContentType;
  p.ResponseContentLanguage = o.ResponseContentLanguage;
  p.ResponseExpires = o.ResponseExpires;
  p.ResponseCacheControl = o.ResponseCacheControl;
  p.ResponseContentDisposition = o.ResponseContentDisposition;
  p.ResponseContentEncoding = o.ResponseContentEncoding;
  p.Range = o.Range;
  p.IfModifiedSince = o.IfModifiedSince;
  p.XOptionHeader = o.XOptionHeader;
  p.XVaboTrafficLimit = o.XVaboTrafficLimit;
  p.Listener = o.Listener;
  return p;
}

trelkit::ObjectHeadOptions ToPublic(const ObjectHeadOptions& o) {
  trelkit::ObjectHeadOptions p;
  p.IfModifiedSince = o.IfModifiedSince;
  p.XOptionHeader = o.XOptionHeader;
  return p;
}

// Null stays null: the shared operations treat it as "no options".
template <class Internal>
auto PublicOrNull(const Internal* o) {
  using Public = decltype(ToPublic(*o));
  std::optional<Public> out;
  if (o != nullptr) out = ToPublic(*o);
  return out;
}
template <class T>
const T* Ptr(const std::optional<T>& o) {
  return o ? &*o : nullptr;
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
                                                                           cx_common::ClockPtr clock) {
  return std::make_shared<trelkit::AuthorizationTransport>(std::move(secret_id), std::move(secret_key), std::string(),
                                                           std::move(inner), std::move(clock), &InternalSigning(),
                                                           DNSScatterTransport());
}

fennic::CurlOptions DNSScatterOptions() {
  fennic::CurlOptions o = trelkit::DNSScatterOptions();
  o.idle_conn_timeout = std::chrono::seconds(90);
  return o;
}

fennic::TransportPtr DNSScatterTransport() {
  static const fennic::TransportPtr t = fennic::NewCurlTransport(DNSScatterOptions());
  return t;
}

std::string encodeURIComponent(std::string_view s) { return trelkit::EncodeURIComponent(s, {}, HexCase::Lower); }
std::string safeURLEncode(std::string_view s) { return trelkit::SafeURLEncode(s, {}, HexCase::Lower); }
std::string safeURLEncodeExcludedSlash(std::string_view s) { return trelkit::SafeURLEncode(s, "/", HexCase::Lower); }

bool checkURL(const std::optional<Url>& u) {
  if (!u) return true;
  const std::string text = u->String();
  return !MatchHostSuffix(text) || MatchHostPrefix(text);
}

ClientPtr NewClient(std::optional<HttpClient> httpClient, UserConfig userConf, Config conf, cx_common::ClockPtr clock) {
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
  c->core_->Policy = InternalRequests();
  // The shared operations send through this client's attempts: an endpoint per attempt and this
  // variant's retry rule. The client owns the core, so the pointer lives as long as the hook.
  Client* self = c.get();
  c->core_->Policy.dispatch = [self](const cx_common::ContextPtr& ctx, trelkit::sendOptions& so) {
    sendOptions mine{so.uri, so.method, so.body, so.optQuery, so.optHeader, so.result, so.disableCloseBody};
    return self->doRetry(ctx, mine);
  };
  c->conf_ = std::move(conf);
  c->userConf_ = std::move(userConf);
  c->clock_ = cx_common::OrSystemClock(std::move(clock));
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

cx_common::Result<ResponsePtr> Client::send(const cx_common::ContextPtr& ctx, sendOptions& opt) const {
  auto endpoint = GetOneInstance();
  if (!endpoint) return cx_common::Fail(endpoint.error());
  // No attempt is marked as a retry: this variant never sends the retry marker.
  auto req = core_->newRequest(ctx, *endpoint, opt.uri, opt.method, false, opt.body, opt.optQuery, opt.optHeader);
  if (!req) return cx_common::Fail(req.error());
  return core_->doAPI(ctx, std::move(*req), opt.result, !opt.disableCloseBody);
}

cx_common::Result<ResponsePtr> Client::doRetry(const cx_common::ContextPtr& ctx, sendOptions& opt) const {
  if (const auto* reader = std::get_if<fennic::BodyReaderPtr>(&opt.body); reader != nullptr && *reader) {
    return send(ctx, opt);  // a stream cannot be replayed
  }
  if (std::holds_alternative<trelkit::NoBody>(opt.body)) return send(ctx, opt);
  const cx_common::ContextPtr sleep_ctx = ctx ? ctx : cx_common::Background();
  const int count = std::max(1, conf_.RetryOpt.Count);
  const auto& listed = conf_.RetryOpt.StatusCode;
  cx_common::Result<ResponsePtr> res;
  for (int nr = 0; nr < count; ++nr) {
    res = send(ctx, opt);
    if (res) return res;
    if (trelkit::IsInvalidBucketErr(res.error())) return res;
    const ResponsePtr answer = trelkit::FailedResponse(res.error());
    if (answer && answer->StatusCode < 500 &&
        std::find(listed.begin(), listed.end(), answer->StatusCode) == listed.end()) {
      return res;
    }
    if (nr + 1 < count && conf_.RetryOpt.Interval.count() > 0) {
      if (!clock_->SleepFor(sleep_ctx, conf_.RetryOpt.Interval)) return res;  // the caller gave up
    }
  }
  return res;
}

cx_common::Result<trelkit::Reply<trelkit::BucketGetResult>> BucketService::Get(const cx_common::ContextPtr& ctx,
                                                                 const BucketGetOptions* opt) const {
  const auto pub = PublicOrNull(opt);
  return client->core_->Bucket.Get(ctx, Ptr(pub));
}

cx_common::Result<ResponsePtr> ObjectService::Get(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectGetOptions* opt,
                              const std::vector<std::string>& id) const {
  const auto pub = PublicOrNull(opt);
  return client->core_->Object.Get(ctx, name, Ptr(pub), id);
}

cx_common::Result<ResponsePtr> ObjectService::Head(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectHeadOptions* opt,
                               const std::vector<std::string>& id) const {
  const auto pub = PublicOrNull(opt);
  return client->core_->Object.Head(ctx, name, Ptr(pub), id);
}

cx_common::Result<ResponsePtr> ObjectService::Put(const cx_common::ContextPtr& ctx, std::string_view name, fennic::BodyReaderPtr r,
                              const ObjectPutOptions* opt) const {
  trelkit::ObjectPutOptions pub;
  if (opt != nullptr) pub.ObjectPutHeaderOptions = ToPublic(opt->ObjectPutHeaderOptions);
  return client->core_->Object.Put(ctx, name, std::move(r), &pub);
}

cx_common::Result<ResponsePtr> ObjectService::Delete(const cx_common::ContextPtr& ctx, std::string_view name,
                                 const std::vector<const ObjectDeleteOptions*>& opt) const {
  return client->core_->Object.Delete(ctx, name, opt);
}

cx_common::Result<Reply<InitiateMultipartUploadResult>> ObjectService::InitiateMultipartUpload(
    const cx_common::ContextPtr& ctx, std::string_view name, const InitiateMultipartUploadOptions* opt) const {
  trelkit::InitiateMultipartUploadOptions pub;
  if (opt != nullptr) pub.ObjectPutHeaderOptions = ToPublic(opt->ObjectPutHeaderOptions);
  return client->core_->Object.InitiateMultipartUpload(ctx, name, &pub);
}

cx_common::Result<ResponsePtr> ObjectService::UploadPart(const cx_common::ContextPtr& ctx, std::string_view name,
                                     std::string_view uploadID, int partNumber, fennic::BodyReaderPtr r,
                                     const ObjectUploadPartOptions* opt) const {
  return client->core_->Object.UploadPart(ctx, name, uploadID, partNumber, std::move(r), opt);
}

cx_common::Result<Reply<ObjectListPartsResult>> ObjectService::ListParts(const cx_common::ContextPtr& ctx, std::string_view name,
                                                           std::string_view uploadID,
                                                           const ObjectListPartsOptions* opt) const {
  return client->core_->Object.ListParts(ctx, name, uploadID, opt);
}

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::CompleteMultipartUpload(
    const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
    const CompleteMultipartUploadOptions* opt) const {
  return client->core_->Object.CompleteMultipartUpload(ctx, name, uploadID, opt);
}

cx_common::Result<ResponsePtr> ObjectService::AbortMultipartUpload(const cx_common::ContextPtr& ctx, std::string_view name,
                                               std::string_view uploadID,
                                               const AbortMultipartUploadOptions* opt) const {
  return client->core_->Object.AbortMultipartUpload(ctx, name, uploadID, opt);
}

// ---- support functions ----------------------------------------------------------------------

cx_common::Result<int64_t> GetReaderLen(const fennic::BodyReader& reader) {
  const fennic::BodyReader* r = &reader;
  if (const auto* tee = dynamic_cast<const trelkit::teeReader*>(r); tee != nullptr && tee->Inner()) {
    r = tee->Inner().get();
  }
  // The public rules, less the fixed-length reader interface this variant does not know.
  const bool known = dynamic_cast<const trelkit::LimitedReader*>(r) != nullptr ||
                     dynamic_cast<const trelkit::FileReader*>(r) != nullptr ||
                     dynamic_cast<const trelkit::StringReader*>(r) != nullptr;
  if (!known) return cx_common::Fail("can't get reader content length, unkown reader type");
  return trelkit::GetReaderLen(*r);
}

ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions out;
  // Value members: the header maps are copies, the listener is shared.
  if (opt != nullptr) out.ObjectPutHeaderOptions = opt->ObjectPutHeaderOptions;
  return out;
}

cx_common::Result<std::optional<fennic::Headers>> deliverInitOptions(const InitiateMultipartUploadOptions* opt) {
  if (opt == nullptr) return std::optional<fennic::Headers>();
  const auto put = ToPublic(opt->ObjectPutHeaderOptions);
  trelkit::PutHeaderEncoder enc(nullptr, Ptr(put));
  fennic::Headers all;
  if (auto st = enc.EncodeHeaders(all); !st) return cx_common::Fail(st.error());
  return std::optional<fennic::Headers>(trelkit::DeliveredHeaders(all, "x-vabo-"));
}

}  // namespace internal_trelkit
