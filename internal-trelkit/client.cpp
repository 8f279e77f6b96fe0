/*
 * Builds the storage client for the internal endpoints by running the shared trelkit pipeline
 * under its own policy, signing form and idle timeout. NewClient fills in the settings and
 * installs InternalPolicy with the client itself as endpoint source, so the pipeline calls back
 * into GetOneInstance for an endpoint and into checkURL to accept or refuse it. Signing is set up
 * apart from that: the caller places the transport from NewAuthorizationTransport in the
 * HttpClient. The shared signing policy and scatter transport are function statics, created on
 * first use.
 */
#include "internal-trelkit/client.h"

#include <algorithm>
#include <array>
#include <span>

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
    // Only the start of `s` is compared, so a port, a path or further letters after the domain
    // still count as the family.
    const std::string tail = "." + std::string(label) + "." + std::string(kLegacyDomain);
    if (s.starts_with(tail)) return true;
  }
  return false;
}

// hostSuffix: somewhere a label of lower-case letters, then the family tail.
bool MatchHostSuffix(std::string_view text) {
  // Starts at 1 because a letter must stand before the dot. Only that one character is tested:
  // "x9a" before the tail matches, "x9" does not.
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
  // The size test must come before the index, which would wrap for an all-digit label. It also
  // demands a character ahead of the hyphen: "bkt-125" has 3 digits and 7 >= 5, while "-1" has 1
  // digit and 2 < 3.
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
  // A bucket label cannot hold a dot, so the first dot is the one place to split.
  const size_t dot = text.find('.');
  return dot != std::string_view::npos && IsBucketLabel(text.substr(0, dot)) &&
         LettersThenFamily(text.substr(dot + 1));
}

}  // namespace

trelkit::ClientPolicy InternalPolicy(const trelkit::EndpointSource& endpoints) {
  trelkit::ClientPolicy p;
  p.endpoints = &endpoints;
  p.checkURL = [](const std::optional<Url>& u) { return internal_trelkit::checkURL(u); };
  p.queryBlankAsPercent20 = true;
  p.inventContentLength = false;
  p.userAgentPrefix = kUserAgent;
  p.xOptionalKey = kXOptionalKey;
  p.keyHex = HexCase::Lower;
  p.fullKeyCheck = false;  // this variant checks every key narrowly
  p.putZeroContentLength = true;
  p.markRetries = false;
  p.gatherAttemptErrors = false;
  p.emptyBodyIsStream = true;
  p.replayUploads = false;  // an upload body is a stream: one attempt
  // CheckReaderLen refuses the public constant itself, so the limit here lies one byte below it.
  p.maxSingleUpload = trelkit::kMaxSingleUpload - 1;
  p.appendSha1 = true;
  p.completeRoot = "CompleteMultipartUpload";
  p.completeLenient = false;
  return p;
}

const trelkit::SigningPolicy& InternalSigning() {
  // Static because the policy holds a span, which points at these names without owning them.
  static constexpr std::array<std::string_view, 4> kNotByName = {"x-vabo-grant-read", "x-vabo-grant-write",
                                                                  "x-vabo-grant-full-control", "pic-operations"};
  static const trelkit::SigningPolicy p{std::span<const std::string_view>(kNotByName), false, HexCase::Lower, true,
                                        false};
  return p;
}

std::shared_ptr<trelkit::AuthorizationTransport> NewAuthorizationTransport(std::string secret_id,
                                                                           std::string secret_key,
                                                                           fennic::TransportPtr inner,
                                                                           cx_common::ClockPtr clock) {
  // The signing policy is passed by address; it is a function static, so the pointer stays valid
  // however long the transport lives.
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
  // The family is searched for anywhere in the text, path and query included, but the accepted
  // forms only at its start. "bkt.abc" plus the tail is refused because "bkt" lacks a hyphen and
  // digits; "bkt-125.abc" plus the tail passes.
  return !MatchHostSuffix(text) || MatchHostPrefix(text);
}

Client::Client(HttpClient http, UserConfig userConf)
    : trelkit::Client(std::nullopt, std::move(http)), userConf_(std::move(userConf)) {
  // The facades hold raw pointers to this object, so it must stay at one address; NewClient
  // allocates it on the heap and shares it.
  Service.client = this;
  Bucket.client = this;
  Object.client = this;
}

ClientPtr NewClient(std::optional<HttpClient> httpClient, UserConfig userConf, Config conf, cx_common::ClockPtr clock) {
  HttpClient http = httpClient ? std::move(*httpClient) : HttpClient{};
  // Redirects stay as the caller chose them; unset means the HTTP layer's default (follow).
  http.FollowRedirects = http.FollowRedirects.value_or(true);
  // Plain `new`, because the constructor is private and open to this friend function but not to
  // std::make_shared.
  ClientPtr c(new Client(std::move(http), std::move(userConf)));
  c->BaseURL = {};  // every endpoint comes from GetOneInstance
  // Read from the stored configuration, since the parameter has been moved from by now.
  c->Host = c->userConf_.Host;
  c->UserAgent = std::string(kUserAgent);
  c->Conf = std::move(conf);
  c->Clock = std::move(clock);
  // The client is its own endpoint source, so the policy's pointer lives as long as the client.
  c->Policy = InternalPolicy(*c);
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

// ---- support functions ----------------------------------------------------------------------

cx_common::Status CheckReaderLen(const fennic::BodyReader& reader) {
  auto len = trelkit::GetReaderLen(reader);
  // An error from the length lookup counts as unknown and passes. The qualified call matters: the
  // public function also measures fixed-length readers, which this namespace's GetReaderLen
  // refuses.
  if (len && *len >= trelkit::kMaxSingleUpload)
    return cx_common::Fail("The single object size you upload can not be larger than 5GB");
  return cx_common::Ok();
}

cx_common::Result<int64_t> GetReaderLen(const fennic::BodyReader& reader) {
  const fennic::BodyReader* r = &reader;
  // Peels one tee layer only, so the type test below sees the reader that holds the data.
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
  // No options give nullopt, whereas options without a matching field still give a header map.
  if (opt == nullptr) return std::optional<fennic::Headers>();
  const auto& put = opt->ObjectPutHeaderOptions;
  trelkit::PutHeaderEncoder enc(nullptr, put ? &*put : nullptr);
  fennic::Headers all;
  if (auto st = enc.EncodeHeaders(all); !st) return cx_common::Fail(st.error());
  return std::optional<fennic::Headers>(trelkit::DeliveredHeaders(all, "x-vabo-"));
}

}  // namespace internal_trelkit
