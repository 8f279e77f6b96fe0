/*
 * Turns a request into the text the storage service signs, computes the signature over it and
 * sends the signed request. Send copies the credentials under the lock, then signs and sends one
 * hop at a time: newAuthorization builds the canonical path, query and header texts, hashes them,
 * and keys the final HMAC with a value derived from the secret key and the time window. The
 * SigningPolicy passed down decides how names, path and escapes are written. Headers that take
 * part in signing must be in place before newAuthorization runs, because their values are fixed in
 * the signature.
 */
#include "trelkit/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>

#include "framework/fennic/curl_transport.h"
#include "trelkit/encoding.h"
#include "trelkit/hosts.h"
#include "trelkit/url.h"

namespace trelkit {
namespace {

// High half of each byte first, so 0x4f gives "4f". The digits must stay lower case: this text is
// hashed again and also serves as an HMAC key.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Fractions are cut, not rounded: 1700000000.750 s gives 1700000000.
int64_t UnixSeconds(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Tests the space character only. An empty string passes, so that an empty key id can reach
// AddAuthorizationHeader and go out unsigned.
bool HasOuterBlank(std::string_view s) { return !s.empty() && (s.front() == ' ' || s.back() == ' '); }

std::string JoinSemicolon(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ';';
    out += v[i];
  }
  return out;
}

}  // namespace

// Entries must be lower case, since isSignedHeader compares bytes exactly. The count is part of
// the type here and in the header, so adding a name means changing both.
const std::array<std::string_view, 26> NeedSignHeaders = {
    "host",
    "range",
    "x-vabo-acl",
    "x-vabo-grant-read",
    "x-vabo-grant-write",
    "x-vabo-grant-full-control",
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
    "pic-operations",
};

// The object lives for the whole process, so valuesSignMap and the transport may keep a pointer to
// it. The values follow the field order of SigningPolicy: no names left out, "x-ximo-" signed,
// upper-case escapes, decoded path, encoded list names.
const SigningPolicy& PublicSigning() {
  static const SigningPolicy p{{}, true, HexCase::Upper, false, true};
  return p;
}

bool isSignedHeader(std::string_view lower) { return isSignedHeader(lower, PublicSigning()); }

// The prefix decides first; only then do the table and the policy's exclusions count. With "range"
// in notSignedByName, "range" is not signed, but "x-vabo-acl" listed there still is.
bool isSignedHeader(std::string_view lower, const SigningPolicy& policy) {
  if (lower.starts_with("x-vabo-") || (policy.signXimoPrefix && lower.starts_with("x-ximo-"))) return true;
  if (std::find(NeedSignHeaders.begin(), NeedSignHeaders.end(), lower) == NeedSignHeaders.end()) return false;
  return std::find(policy.notSignedByName.begin(), policy.notSignedByName.end(), lower) == policy.notSignedByName.end();
}

// Both forms start from the decoded path, so "%2f" and "%2F" in a URL sign alike.
std::string SignedPath(const Url& u, const SigningPolicy& policy) {
  if (!policy.encodePath) return u.DecodedPath();
  return SafeURLEncode(u.DecodedPath(), "/", policy.hex);
}

std::string AuthTime::signString() const {
  return std::to_string(UnixSeconds(SignStartTime)) + ";" + std::to_string(UnixSeconds(SignEndTime));
}
std::string AuthTime::keyString() const {
  return std::to_string(UnixSeconds(KeyStartTime)) + ";" + std::to_string(UnixSeconds(KeyEndTime));
}

// The clock is read once. Two readings could fall in different seconds and make the sign time and
// key time differ, which newAuthorization relies on being equal.
AuthTime NewAuthTime(std::chrono::seconds d, const cx_common::ClockPtr& clock) {
  const auto now = (clock ? clock : cx_common::SystemClock())->WallNow();
  return AuthTime{now, now + d, now, now + d};
}

// Values are kept raw because Encode sorts before it escapes. With name encoding "A" and "a" share
// one entry and their values sort together; without it they stay two entries.
void valuesSignMap::Add(std::string_view name, std::string_view value) {
  // Without name encoding the list is ordered by the names as the request holds them and each is
  // lower-cased only when written (the internal endpoints check that order).
  m_[policy_->encodeListNames ? ToLowerAscii(SafeURLEncode(name, {}, policy_->hex)) : std::string(name)].emplace_back(
      value);
}

std::string valuesSignMap::Encode() const {
  std::string out;
  for (const auto& [name, values] : m_) {
    std::vector<std::string> sorted = values;
    // Sorting must come before escaping: raw "-" precedes "/", but the escaped "%2F" would precede
    // "-".
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      if (!out.empty()) out += '&';
      out += policy_->encodeListNames ? name : ToLowerAscii(name);
      out += '=';
      out += SafeURLEncode(v, {}, policy_->hex);
    }
  }
  return out;
}

// The name list gets one entry per value, so a header sent twice is listed twice. It is sorted by
// lower-cased name under every policy, while the formatted text follows the map's order: without
// name encoding "B" comes before "a" there, yet the list reads "a", "b".
FormatPairs genFormatHeaders(const fennic::Headers& headers, const SigningPolicy& policy) {
  valuesSignMap m(policy);
  FormatPairs out;
  for (const auto& [name, value] : headers) {
    const std::string lower = ToLowerAscii(name);
    if (!isSignedHeader(lower, policy)) continue;
    m.Add(name, value);
    out.signed_.push_back(ToLowerAscii(SafeURLEncode(name, {}, policy.hex)));
  }
  out.formatted = m.Encode();
  std::sort(out.signed_.begin(), out.signed_.end());
  return out;
}

// Pairs are unescaped first and escaped again in the policy's form, so the spelling in the URL
// does not matter. Empty pairs, as in "a=1&&b", are skipped, and only the first "=" splits:
// "a=b=c" has the value "b=c".
FormatPairs genFormatParameters(std::string_view raw_query, const SigningPolicy& policy) {
  valuesSignMap m(policy);
  FormatPairs out;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;  // a malformed pair is not a parameter
    m.Add(*key, *value);
    // Lower-casing follows the escaping, so escape digits are lowered too: the key "a/b" is listed
    // as "a%2fb".
    out.signed_.push_back(ToLowerAscii(SafeURLEncode(*key, {}, policy.hex)));
  }
  out.formatted = m.Encode();
  std::sort(out.signed_.begin(), out.signed_.end());
  return out;
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return Hex(md, len);
}

// The key goes in with its length, as a string_view need not end in a zero byte.
std::string HmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return Hex(md, len);
}

namespace {

// The result is used as its 40 hex digits, not as the 20 raw bytes, and ties the signature to this
// time window.
std::string calSignKey(std::string_view secret_key, std::string_view key_time) {
  return HmacSha1Hex(secret_key, key_time);
}

}  // namespace

std::string newAuthorization(std::string_view secret_id, std::string_view secret_key, fennic::Request& req,
                             const AuthTime& auth_time, bool sign_host, const SigningPolicy& policy) {
  const std::string sign_time = auth_time.signString();
  const std::string key_time = auth_time.keyString();
  const std::string sign_key = calSignKey(secret_key, key_time);

  auto url = Url::Parse(req.url);
  const Url u = url ? *url : Url{};
  // Must run before genFormatHeaders, or the host would be missing from the signed text. An empty
  // Host field counts as absent.
  if (sign_host) {
    const std::string* host = req.headers.Find("Host");
    req.headers.Set("Host", host != nullptr && !host->empty() ? *host : u.host);
  }
  const FormatPairs headers = genFormatHeaders(req.headers, policy);
  const FormatPairs params = genFormatParameters(u.query, policy);

  // Each part ends in a newline, even an empty one: a PUT of /obj without a query starts
  // "put\n/obj\n\n" and the header text follows.
  std::string method = ToLowerAscii(req.method);
  const std::string format_string =
      method + "\n" + SignedPath(u, policy) + "\n" + params.formatted + "\n" + headers.formatted + "\n";
  // The key time stands where a sign time might be expected; the two are equal for every
  // request this library signs, and the service checks the string as built here.
  const std::string string_to_sign = "sha1\n" + key_time + "\n" + Sha1Hex(format_string) + "\n";
  const std::string signature = HmacSha1Hex(sign_key, string_to_sign);

  return "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) + "&q-sign-time=" + sign_time +
         "&q-key-time=" + key_time + "&q-header-list=" + JoinSemicolon(headers.signed_) +
         "&q-url-param-list=" + JoinSemicolon(params.signed_) + "&q-signature=" + signature;
}

// The early return comes before the token is set, so an unsigned request carries neither header.
void AddAuthorizationHeader(std::string_view secret_id, std::string_view secret_key, std::string_view token,
                            fennic::Request& req, const AuthTime& auth_time, const SigningPolicy& policy) {
  if (secret_id.empty()) return;
  // Set before signing so that the token is signed with the rest.
  if (!token.empty()) req.headers.Set("x-vabo-security-token", std::string(token));
  req.headers.Set("Authorization", newAuthorization(secret_id, secret_key, req, auth_time, true, policy));
}

// A null policy is replaced at once, so policy_ can be dereferenced freely. Null transports stay
// null and are resolved by Choose when a request is sent.
AuthorizationTransport::AuthorizationTransport(std::string secret_id, std::string secret_key, std::string session_token,
                                               fennic::TransportPtr inner, cx_common::ClockPtr clock,
                                               const SigningPolicy* policy, fennic::TransportPtr internal_host)
    : SecretID_(std::move(secret_id)),
      SecretKey_(std::move(secret_key)),
      SessionToken_(std::move(session_token)),
      Transport_(std::move(inner)),
      internalHost_(std::move(internal_host)),
      clock_(cx_common::OrSystemClock(std::move(clock))),
      policy_(policy != nullptr ? policy : &PublicSigning()) {}

// A Send that has already copied the old values finishes all its hops with them.
void AuthorizationTransport::SetCredential(std::string secret_id, std::string secret_key, std::string session_token) {
  std::unique_lock lock(rwLocker_);
  SecretID_ = std::move(secret_id);
  SecretKey_ = std::move(secret_key);
  SessionToken_ = std::move(session_token);
}

cx_common::Result<Credential> AuthorizationTransport::GetCredential() const {
  std::shared_lock lock(rwLocker_);
  return Credential{SecretID_, SecretKey_, SessionToken_};
}

// An inner transport takes every request, whatever its host. Send asks again for each hop, so a
// redirect can move between the default and the internal transport.
fennic::TransportPtr AuthorizationTransport::Choose(const fennic::Request& req) const {
  if (Transport_) return Transport_;
  auto u = Url::Parse(req.url);
  if (u && hosts::MatchInternalHost(u->Hostname())) return internalHost_ ? internalHost_ : DNSScatterTransport();
  return DefaultTransport();
}

cx_common::Result<fennic::Response> AuthorizationTransport::Send(fennic::Request req) {
  // `req` is this transport's own copy (taken by value): the caller's request stays as it was,
  // so a retry of it is signed afresh.
  std::string id, key, token;
  {
    // The lock covers only the copying, so a slow request never holds up SetCredential.
    std::shared_lock lock(rwLocker_);
    id = SecretID_;
    key = SecretKey_;
    token = SessionToken_;
  }
  if (HasOuterBlank(id)) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "SecretID is invalid");
  if (HasOuterBlank(key)) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "SecretKey is invalid");
  // A signature covers one path: the HTTP layer must not carry it to the next hop of a redirect.
  // Redirects the caller asked to follow are followed here, each hop signed for itself; one that
  // would replay a body is answered to the caller.
  const bool follow = req.follow_redirects;
  int hops_left = req.max_redirects;
  req.follow_redirects = false;
  const bool own_host = req.headers.Has("Host");
  for (;;) {
    // Signing works on a copy, so the Host, token and Authorization set for one hop do not linger
    // in the next.
    fennic::Request hop = req;
    AddAuthorizationHeader(id, key, token, hop, NewAuthTime(std::chrono::hours(1), clock_), *policy_);
    // Choose reads `hop` before it is moved from: since C++17 the object expression is evaluated
    // before the arguments.
    auto res = Choose(hop)->Send(std::move(hop));
    if (!follow || !res) return res;
    const int s = res->status;
    const std::string* location = res->headers.Find("Location");
    if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || location == nullptr || req.body) return res;
    // With max_redirects 3, three redirects are followed and the fourth fails; with 0 the first
    // one fails.
    if (hops_left-- <= 0) return cx_common::Fail("stopped after " + std::to_string(req.max_redirects) + " redirects");
    auto next = fennic::ResolveUrl(req.url, *location);
    if (!next) return res;
    (void)fennic::ReadAll(*res->body, 1 << 20);  // the redirect's own body is not needed
    // Compared before req.url is replaced below.
    const auto before = Url::Parse(req.url), after = Url::Parse(*next);
    // A Host the caller set names the first host only: another host is addressed by its own name.
    if (own_host && (!before || !after || before->host != after->host)) req.headers.Del("Host");
    // Other redirect statuses keep the method, so a POST without a body stays a POST after a 302.
    if (s == 303 && req.method != "HEAD") req.method = "GET";
    req.url = std::move(*next);
  }
}

fennic::TransportPtr DefaultTransport() {
  static const fennic::TransportPtr t = fennic::NewCurlTransport();
  return t;
}

fennic::CurlOptions DNSScatterOptions() {
  fennic::CurlOptions o;
  o.scatter_dial = true;
  o.connect_timeout = std::chrono::seconds(30);
  o.keepalive = std::chrono::seconds(30);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.max_idle_conns = 100;
  o.idle_conn_timeout = std::chrono::seconds(60);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.proxy_from_environment = true;
  return o;
}

// A function-local static is initialised once even when threads race here, so all callers share
// one transport built from these options.
fennic::TransportPtr DNSScatterTransport() {
  static const fennic::TransportPtr t = fennic::NewCurlTransport(DNSScatterOptions());
  return t;
}

}  // namespace trelkit
