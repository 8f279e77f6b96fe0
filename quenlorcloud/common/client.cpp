/*
 * Completes, signs and sends a request record, then turns the answer into a response record or an
 * error. Send fills the blank fields and picks the unsigned, the breaker-guarded or the plainly
 * signed route; these meet in Exchange, which runs a network-failure retry loop inside a
 * rate-limit retry loop around single HTTP exchanges. The set-up calls write the members that Send
 * later reads, and their order counts, because Init and WithProfile overwrite settings made before
 * them. Host, content type, query and payload must be final before signing, since the signature
 * covers them.
 */
#include "quenlorcloud/common/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>

#include "framework/cx_common/date.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/secret.h"
#include "framework/fennic/curl_transport.h"
#include "quenlorcloud/common/http/json.h"

namespace quenlorcloud::common {

namespace internal {
// Header table: one value per exactly written name, in the order first set.
struct HeaderTable {
  std::vector<std::pair<std::string, std::string>> fields;
  // A repeated name keeps its first position and only changes its value. SignedOrUnsigned relies
  // on this when it replaces the Content-Type that BaseTable has already set.
  void Set(const std::string& name, std::string value) {
    for (auto& f : fields) {
      if (f.first == name) {
        f.second = std::move(value);
        return;
      }
    }
    fields.emplace_back(name, std::move(value));
  }
  // An absent name and a name set to an empty value both give "", so a caller cannot tell them
  // apart.
  std::string Get(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.first == name) return f.second;
    }
    return "";
  }
};

}  // namespace internal

namespace {

using internal::HeaderTable;

using cx_common::Error;
using cx_common::Fail;
using cx_common::Result;
using errors::SafeBody;
using http::BaseRequest;
using http::BaseResponse;

constexpr std::string_view kV3 = "HALVERN-HMAC-SHA256";
// The limit is 67,108,864 bytes and is applied twice: to the bytes read in SendHttp and again to
// the decoded bytes in Inflate.
constexpr size_t kMaxAnswer = 64u << 20;  // a bigger answer (also once decoded) is refused

// Each byte gives two digits, high half first: 0xAF becomes "af", or "AF" with `upper`.
std::string Hex(const unsigned char* p, size_t n, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string Base64(std::string_view raw) {
  // Every 3 input bytes, rounded up, give 4 characters, and one more byte is needed for the NUL
  // that EVP_EncodeBlock writes. A 20-byte digest needs 4 * (22 / 3) + 1 = 29 bytes; the call
  // returns 28, and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The digest is raw bytes that may include zeros, so the string is built with an explicit
  // length.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Names that the client fills itself; SignedOrUnsigned drops a caller's header of the same
// spelling so that it cannot replace them.
bool IsBuiltInHeader(const std::string& name) {
  static const char* const kBuiltIn[] = {"X-HVN-Action",    "X-HVN-Region", "X-HVN-Version",       "X-HVN-Language",
                                         "X-HVN-Timestamp", "X-HVN-Token",  "X-HVN-RequestClient", "Content-Type"};
  for (const char* b : kBuiltIn) {
    if (name == b) return true;
  }
  return false;
}

// Every word of a header name capitalised: "x-custom-name" -> "X-Custom-Name".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // True at the start and after each '-', so only the first letter of a word is raised. The others
  // are lowered, so "X-HVN-Action" becomes "X-Hvn-Action".
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

// Decompresses in 16 KiB steps until zlib reports the end of the stream. `window_bits` picks the
// format: 16 + MAX_WBITS expects a gzip wrapper, a negative value a raw deflate stream. Once
// inflateInit2 has succeeded, each way out must call inflateEnd, or zlib's state leaks.
Result<std::string> Inflate(std::string_view in, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Fail("cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR means that no progress was possible. It comes up for empty input, or when the
      // input ended exactly as the previous step filled the buffer.
      const std::string msg = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
      inflateEnd(&zs);
      return Fail(msg);
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each step, so a small answer that expands enormously is stopped at most one
    // buffer past the limit.
    if (out.size() > kMaxAnswer) {
      inflateEnd(&zs);
      return Fail("decoded answer larger than " + std::to_string(kMaxAnswer) + " bytes");
    }
    // All input is used and there was still room for output, yet the end marker has not come: the
    // stream is cut short. With a full buffer more output may be pending, so the loop must go
    // round again instead.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

void DefaultLog(std::string_view line) {
  // The time comes from the system clock, not from one given to WithClock, so a test clock does
  // not change the log's times.
  const cx_common::WallTime now = cx_common::SystemClock()->WallNow();
  std::cerr << cx_common::FormatLayout(now, "%Y/%m/%d %H:%M:%S", cx_common::Zone::kLocal) << " " << line << "\n";
}

bool ValidRequestClient(std::string_view name) {
  // An empty name is refused, so WithRequestClient("") leaves the earlier name in place.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
                    c == ' ' || c == ',' || c == ';' || c == '.';
    if (!ok) return false;
  }
  return true;
}

uint64_t RandomNonce() {
  // One generator per thread, seeded at first use, lets concurrent Send calls draw numbers without
  // a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Clearing the top bit keeps the value within the range of a signed 64-bit integer.
  return rng() & 0x7fffffffffffffffULL;
}

std::string SecondsText(std::chrono::steady_clock::duration d) {
  char buf[64];
  // "%f" prints six decimals, so 1500 ms reads "1.500000".
  std::snprintf(buf, sizeof buf, "%f", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

// ---- signing ---------------------------------------------------------------------------------

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string UtcDate(int64_t unix_seconds) {
  // The zone must be UTC: near midnight a local date could differ from the UTC one and change both
  // the credential scope and the date key in SignV3.
  return cx_common::FormatLayout(cx_common::WallTime{std::chrono::seconds(unix_seconds)}, "%Y-%m-%d",
                                 cx_common::Zone::kUTC);
}

// Works from its input alone: it hashes the canonical request, puts that hash into the string to
// sign, and signs this with a key derived from the secret, the date and the service. The
// intermediate texts are returned too, so that each step can be checked.
V3Signature SignV3(const V3Input& in) {
  V3Signature s;
  // For an unsigned payload the hash is that of the fixed marker, so the body does not affect the
  // signature. SignedOrUnsigned sends the same marker in a header under the same flag.
  const std::string hashed = in.unsigned_payload ? Sha256Hex("UNSIGNED-PAYLOAD") : Sha256Hex(in.payload);
  // Each header line ends with its own newline and the canonical request adds another, which
  // leaves an empty line before the list of signed names. That list must name the same headers in
  // the same order.
  const std::string canonical_headers = "content-type:" + in.content_type + "\nhost:" + in.host + "\n";
  const std::string signed_headers = "content-type;host";
  // The canonical path is "/" whatever the request's path: the control plane signs it so.
  s.canonical_request = in.method + "\n/\n" + in.canonical_query + "\n" + canonical_headers + "\n" + signed_headers + "\n" + hashed;
  // Reads the leading digits and stops at the first other character; an empty timestamp gives 0,
  // hence the date 1970-01-01. "1700000000" gives 2023-11-14.
  int64_t ts = 0;
  for (char c : in.timestamp) {
    if (c < '0' || c > '9') break;
    ts = ts * 10 + (c - '0');
  }
  const std::string date = UtcDate(ts);
  s.credential_scope = date + "/" + in.service + "/halvern_request";
  s.string_to_sign = std::string(kV3) + "\n" + in.timestamp + "\n" + s.credential_scope + "\n" + Sha256Hex(s.canonical_request);
  // Each raw digest is the key of the next HMAC, so the final key holds for one date and one
  // service only. Hex text in place of the raw bytes would give a different signature.
  const std::string date_key = HmacSha256("HALVERN" + in.secret_key, date);
  const std::string service_key = HmacSha256(date_key, in.service);
  const std::string signing_key = HmacSha256(service_key, "halvern_request");
  const std::string raw = HmacSha256(signing_key, s.string_to_sign);
  s.signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  s.authorization = std::string(kV3) + " Credential=" + in.secret_id + "/" + s.credential_scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

std::string RandomClientToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's secure source failed; a token must still be unique, so fall back to the
    // seeded generator rather than fail the call.
    std::random_device rd;
    // Each draw is cut to its low byte.
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  const std::string h = Hex(b, sizeof b, true);
  // The 32 digits are cut at 8, 12, 16 and 20; with four dashes the token is 36 characters long.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

fennic::TransportPtr DefaultTransport() { return fennic::NewCurlTransport(); }

fennic::TransportPtr ListerTransport(std::string ca_file) {
  fennic::CurlOptions o;
  o.proxy_from_environment = false;
  o.max_idle_conns = 2000;
  o.max_idle_conns_per_host = 2000;
  o.max_conns_per_host = 2000;
  o.ca_file = std::move(ca_file);
  return fennic::NewCurlTransport(std::move(o));
}

// ---- the client ------------------------------------------------------------------------------

struct Client::Answer {
  int status = 0;
  fennic::Headers headers;
  // Read in full by SendHttp; SendWithRateLimitRetry swaps in the decoded bytes when the answer
  // was compressed.
  std::string body;
};

// Everything Send reads is in place once the client exists: a client that is shared before its
// first call (or without Init) never sets itself up inside Send, where calls would race on it.
Client::Client() : transport_(DefaultTransport()), logger_(DefaultLog) {}
Client::~Client() = default;

// Puts the transport, signature method and debug flag back to their defaults, so
// WithHttpTransport, WithSignatureMethod, WithDebug and a profile's proxy must come after it. The
// credential, the profile and the breaker are left as they are.
Client& Client::Init(std::string region) {
  transport_ = DefaultTransport();
  own_transport_ = true;
  region_ = std::move(region);
  sign_method_ = std::string(kV3);
  debug_ = false;
  if (!logger_) logger_ = DefaultLog;
  return *this;
}

// A null profile changes nothing. Otherwise the profile's signature method, debug flag and timeout
// replace the current ones, so WithSignatureMethod and WithDebug must be called later to win.
Client& Client::WithProfile(std::shared_ptr<profile::ClientProfile> p) {
  if (!p) return *this;
  profile_ = p;
  // Never null from here on, which the timeout and proxy steps below depend on.
  http_profile_ = p->HttpProfile ? p->HttpProfile : profile::NewHttpProfile();
  if (!p->DisableRegionBreaker) {
    CircuitBreaker::Settings s;
    // Two profile fields differ only in the case of one letter. BackupEndpoint wins,
    // BackupEndPoint is used when that is empty, and with both empty the default of Settings
    // stays.
    if (!p->BackupEndpoint.empty()) {
      s.backupEndpoint = p->BackupEndpoint;
    } else if (!p->BackupEndPoint.empty()) {
      s.backupEndpoint = p->BackupEndPoint;
    }
    rb_ = std::make_unique<CircuitBreaker>(s, clock_);
  } else {
    // Without a breaker Send goes straight to SendWithSignature.
    rb_.reset();
  }
  sign_method_ = p->SignMethod;
  unsigned_payload_ = p->UnsignedPayload;
  debug_ = p->Debug;
  // A negative timeout becomes 0, which Exchange takes as no limit of its own.
  timeout_ = std::chrono::seconds(std::max(0, http_profile_->ReqTimeout));
  if (!http_profile_->Proxy.empty()) {
    auto parsed = fennic::ParseUrl(http_profile_->Proxy);
    if (!parsed) {
      // A chained set-up call has no way to return an error, so it is kept here and Send returns
      // it before doing any work.
      setup_error_ = Error("invalid proxy URL in the client profile: " + parsed.error().Text());
    } else if (!own_transport_) {
      // A transport given by the caller is kept as it is: replacing it would throw away the
      // caller's own pool.
      Log("the proxy cannot be set on this connection pool; going on without it");
    } else {
      fennic::CurlOptions o;
      o.proxy = http_profile_->Proxy;
      transport_ = fennic::NewCurlTransport(std::move(o));
    }
  }
  return *this;
}

Client& Client::WithSecretId(std::string secret_id, std::string secret_key) {
  credential_ = std::make_shared<Credential>(std::move(secret_id), std::move(secret_key));
  return *this;
}
Client& Client::WithCredential(std::shared_ptr<CredentialIface> c) {
  credential_ = std::move(c);
  return *this;
}
Client& Client::WithSignatureMethod(std::string m) {
  sign_method_ = std::move(m);
  return *this;
}
// Clears the ownership flag so that a later WithProfile with a proxy does not replace this
// transport. Init would replace it, so call Init first.
Client& Client::WithHttpTransport(fennic::TransportPtr t) {
  transport_ = std::move(t);
  own_transport_ = false;
  return *this;
}
Client& Client::WithDebug(bool d) {
  debug_ = d;
  return *this;
}
Client& Client::WithLogger(LogSink sink) {
  logger_ = std::move(sink);
  return *this;
}
// The new breaker takes a copy of the settings before the assignment destroys the old breaker that
// holds them.
Client& Client::WithClock(cx_common::ClockPtr c) {
  clock_ = cx_common::OrSystemClock(std::move(c));
  // A breaker made before keeps no state worth carrying over: make it again on this clock.
  if (rb_) rb_ = std::make_unique<CircuitBreaker>(rb_->settings(), clock_);
  return *this;
}
Client& Client::WithNonce(std::function<uint64_t()> n) {
  nonce_ = std::move(n);
  return *this;
}

Client& Client::WithRequestClient(std::string name) {
  if (name.size() > 128) {
    // The cut comes before the character check, so of a 200-character name only the first 128
    // characters are checked and kept.
    name.resize(128);
    Log("the length of RequestClient should be within 128 characters, it will be truncated");
  }
  if (ValidRequestClient(name)) {
    request_client_ = std::move(name);
  } else {
    Log("RequestClient not match the regexp: ^[0-9a-zA-Z-_ ,;.]+$, ignored");
  }
  return *this;
}

// The provider is asked once, here; Send uses the stored credential and does not return to the
// provider. On failure the earlier credential stays in place.
cx_common::Status Client::WithProvider(Provider& provider) {
  auto c = provider.GetCredential();
  if (!c) return Fail(c.error());
  credential_ = *c;
  return cx_common::Ok();
}

void Client::Log(std::string_view line) const {
  // WithLogger may have stored an empty function, and calling one would throw.
  if (logger_) {
    logger_(line);
  } else {
    DefaultLog(line);
  }
}

cx_common::Status Client::SendOctetStream(BaseRequest& request, BaseResponse& response) {
  // The profile's own method is checked, not sign_method_, so a client without a profile is
  // refused here.
  if (!profile_ || profile_->SignMethod != kV3) return Fail(QuenlorCloudSDKError{"ClientError", "Invalid signature method.", ""}.ToError());
  if (!http_profile_ || http_profile_->ReqMethod != "POST") {
    return Fail(QuenlorCloudSDKError{"ClientError", "Invalid request method.", ""}.ToError());
  }
  return Send(request, response);
}

// Fills only the fields that the request leaves blank, so its own values win over the profile's.
// The values are written into the record and are still there if it is sent again.
cx_common::Status Client::Send(BaseRequest& request, BaseResponse& response) {
  if (setup_error_) return Fail(*setup_error_);
  if (!transport_) return Fail(Error("the client has no HTTP transport"));
  const auto hp = http_profile_ ? http_profile_ : profile::NewHttpProfile();
  if (request.GetScheme().empty()) request.SetScheme(hp->Scheme);
  if (request.GetRootDomain().empty()) request.SetRootDomain(hp->RootDomain);
  if (request.GetDomain().empty()) {
    // An endpoint named in the profile goes before the domain derived from the service.
    request.SetDomain(!hp->Endpoint.empty() ? hp->Endpoint : request.GetServiceDomain(request.GetService()));
  }
  if (request.GetHttpMethod().empty()) request.SetHttpMethod(hp->ReqMethod);
  if (request.GetPath().empty()) request.SetPath("/");

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  // Must come before the routes part: BaseTable takes its Timestamp and RequestClient headers from
  // these parameters.
  http::CompleteCommonParams(request, region_, request_client_, now, nonce_ ? nonce_() : RandomNonce());

  if (profile_ && (profile_->NetworkFailureMaxRetries > 0 || profile_->RateLimitExceededMaxRetries > 0)) {
    // The token is made once, ahead of both retry loops, so all tries of this call carry the same
    // one. A non-empty token set by the caller is kept.
    if (auto* token = request.ClientTokenField(); token != nullptr && (!*token || (*token)->empty())) {
      *token = RandomClientToken();
    }
  }

  // Tested first, so an unsigned request also bypasses the breaker.
  if (request.GetSkipSign()) return SendUnsigned(request, response);
  if (!rb_) return SendWithSignature(request, response);
  return SendWithRegionBreaker(request, response);
}

cx_common::Status Client::SendWithRegionBreaker(BaseRequest& request, BaseResponse& response) {
  // The ticket's generation goes back to AfterRequest with the result, which ties the outcome to
  // the breaker's state at the start of the request.
  const auto ticket = rb_->BeforeRequest();
  // Must precede signing, because the host is part of what is signed. With the default back-up
  // domain, a service "svc" goes to "svc.api.backup.quenlorcloud.internal".
  if (ticket.open) request.SetDomain(request.GetService() + "." + rb_->settings().backupEndpoint);
  cx_common::Status r = cx_common::Ok();
  try {
    r = SendWithSignature(request, response);
  } catch (const std::exception& e) {
    return Fail(QuenlorCloudSDKError{"ClientError.CircuitBreakerError", e.what(), ""}.ToError());
  }
  bool success = true;
  if (!r) {
    // Only the service's own answer (it has a request id) shows the region is reachable.
    const auto sdk = errors::AsSDKError(r.error());
    // An ordinary refusal, such as a rate limit answered with a request id, counts as success. A
    // ClientError.NetworkError, which is built with an empty id, counts as failure, and so does
    // InternalError even with an id.
    success = sdk && !sdk->RequestId.empty() && sdk->Code != "InternalError";
  }
  rb_->AfterRequest(ticket.generation, success);
  return r;
}

cx_common::Status Client::SendWithSignature(BaseRequest& request, BaseResponse& response) {
  // Any other method name, an empty one included, falls through to the V3 form.
  if (sign_method_ == "HmacSHA1" || sign_method_ == "HmacSHA256") return SendV1(request, response);
  return SendV3(request, response);
}

namespace {
// The table both the signed and the unsigned form start from.
HeaderTable BaseTable(const BaseRequest& request, const std::string& language, const std::string& region,
                      const std::string& token) {
  const http::Params& params = request.GetParams();
  // Looks a parameter up without inserting it; a missing one gives "".
  auto param = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  HeaderTable h;
  h.Set("Host", request.GetDomain());
  h.Set("X-HVN-Action", request.GetAction());
  h.Set("X-HVN-Version", request.GetVersion());
  h.Set("X-HVN-Timestamp", param("Timestamp"));
  h.Set("X-HVN-RequestClient", param("RequestClient"));
  h.Set("X-HVN-Language", language);  // sent also when empty: the control plane expects the field
  if (!region.empty()) h.Set("X-HVN-Region", region);
  if (!token.empty()) h.Set("X-HVN-Token", token);
  // SignV3 covers this value, so it is settled here rather than left to the transport.
  h.Set("Content-Type", request.GetHttpMethod() == "GET" ? "application/x-www-form-urlencoded" : "application/json");
  return h;
}
}  // namespace

cx_common::Status Client::SendV3(BaseRequest& request, BaseResponse& response) {
  const std::string token = credential_ ? credential_->GetToken() : "";
  HeaderTable h = BaseTable(request, profile_ ? profile_->Language : "", region_, token);
  return SignedOrUnsigned(request, response, std::move(h), true);
}

cx_common::Status Client::SendUnsigned(BaseRequest& request, BaseResponse& response) {
  const std::string token = credential_ ? credential_->GetToken() : "";
  HeaderTable h;
  h.Set("Authorization", "SKIP");
  // The token argument is empty on purpose: the token is added after the other headers instead.
  // The "SKIP" set above stays, since the signing step that would replace it does not run for this
  // route.
  HeaderTable rest = BaseTable(request, profile_ ? profile_->Language : "", region_, "");
  for (auto& f : rest.fields) h.Set(f.first, std::move(f.second));
  if (credential_ && !token.empty()) h.Set("X-HVN-Token", token);
  return SignedOrUnsigned(request, response, std::move(h), false);
}

// Builds in a fixed order: headers, then query and payload, then the signature over them, then the
// wire request. A header, query or payload changed after SignV3 would no longer match what was
// signed.
cx_common::Status Client::SignedOrUnsigned(BaseRequest& request, BaseResponse& response, internal::HeaderTable h, bool sign) {
  const bool is_get = request.GetHttpMethod() == "GET";
  std::optional<std::string> octet_body;
  // The caller's own headers, except the built-in ones.
  for (const auto& [name, value] : request.GetHeader()) {
    if (IsBuiltInHeader(name)) {
      Log("Skip header \"" + name + "\": can not specify built-in header");
      continue;
    }
    h.Set(name, value);
  }
  if (request.GetContentType() == "application/octet-stream") {
    // An octet-stream request sends its raw body, so its string members travel as headers instead:
    // for service "svc", a member "Name" becomes "X-SVC-Name". Members of other types are not sent
    // this way.
    auto json = request.ToJson();
    if (!json) return Fail(json.error());
    auto parsed = http::ParseJson(*json);
    if (!parsed) return Fail(parsed.error());
    std::string upper = request.GetService();
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (parsed->is_object()) {
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (it->is_string()) h.Set("X-" + upper + "-" + it.key(), it->get<std::string>());
      }
    }
    // Replaces the type set by BaseTable, and does so before the signing step reads it from the
    // table.
    h.Set("Content-Type", "application/octet-stream");
    octet_body = request.GetBody();
  }

  std::string canonical_query;
  if (is_get) {
    if (auto s = http::ConstructParams(request); !s) return Fail(s.error());
    // A copy, so that the erasures below leave the request's own parameters whole.
    http::Params p = request.GetParams();
    // Apart from the nonce, these are carried by the X-HVN headers in this form, so they are kept
    // out of the query.
    for (const char* k : {"Action", "Version", "Nonce", "Region", "RequestClient", "Timestamp"}) p.erase(k);
    canonical_query = http::GetUrlQueriesEncoded(p);
  }
  std::string payload;
  if (!is_get) {
    if (octet_body) {
      payload = *octet_body;
    } else {
      auto json = request.ToJson();
      if (!json) return Fail(json.error());
      payload = std::move(*json);
    }
  }
  if (unsigned_payload_) h.Set("X-HVN-Content-SHA256", "UNSIGNED-PAYLOAD");
  if (sign) {
    V3Input in;
    in.method = request.GetHttpMethod();
    in.canonical_query = canonical_query;
    // Content type, host and timestamp are read back from the table, not from the request, so the
    // signature covers the values that will really be sent.
    in.content_type = h.Get("Content-Type");
    in.host = h.Get("Host");
    in.payload = payload;
    in.unsigned_payload = unsigned_payload_;
    in.timestamp = h.Get("X-HVN-Timestamp");
    in.service = request.GetService();
    in.secret_id = credential_ ? credential_->GetSecretId() : "";
    in.secret_key = credential_ ? credential_->GetSecretKey() : "";
    h.Set("Authorization", SignV3(in).authorization);
  }

  fennic::Request wire;
  wire.method = request.GetHttpMethod();
  wire.url = request.GetScheme() + "://" + request.GetDomain() + request.GetPath();
  // This is the very string that was signed; encoding the parameters a second time could produce a
  // different text.
  if (!canonical_query.empty()) wire.url += "?" + canonical_query;
  for (auto& [name, value] : h.fields) wire.headers.Add(name, std::move(value));
  // The payload may be moved only now, as the signing step above took its own copy.
  if (!is_get) wire.body = fennic::StringBody(std::move(payload));
  // Having a client token field is what makes a request eligible for network-failure retries.
  return Exchange(request, response, std::move(wire), request.ClientTokenField() != nullptr);
}

// The older form puts its credentials and signature among the request's parameters rather than in
// an Authorization header. All the other parameters must therefore be in place before the string
// to sign is built.
cx_common::Status Client::SendV1(BaseRequest& request, BaseResponse& response) {
  http::Params& p = request.GetParams();
  p["Language"] = profile_ ? profile_->Language : "";
  if (auto s = http::ConstructParams(request); !s) return Fail(s.error());
  const std::string method = sign_method_ == "HmacSHA256" ? "HmacSHA256" : "HmacSHA1";
  p["SecretId"] = credential_ ? credential_->GetSecretId() : "";
  const std::string token = credential_ ? credential_->GetToken() : "";
  if (!token.empty()) p["Token"] = token;
  p["SignatureMethod"] = method;
  // A record that was sent before still holds its old signature, which must not become part of the
  // new string to sign.
  p.erase("Signature");
  std::string to_sign = request.GetHttpMethod() + request.GetDomain() + request.GetPath() + "?";
  bool first = true;
  // Joins the pairs with their values unencoded, giving for example "POST" + domain +
  // "/?Action=X&Language=...".
  for (const auto& [k, v] : p) {
    if (!first) to_sign += "&";
    first = false;
    to_sign += k + "=" + v;
  }
  const std::string key = credential_ ? credential_->GetSecretKey() : "";
  p["Signature"] = Base64(method == "HmacSHA256" ? HmacSha256(key, to_sign) : HmacSha1(key, to_sign));

  fennic::Request wire;
  wire.method = request.GetHttpMethod();
  // The URL and the body reader are taken from the record only after Signature has been stored in
  // its parameters.
  wire.url = request.GetUrl();
  if (wire.method == "POST") {
    wire.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    wire.body = fennic::StringBody(request.GetBodyReader());
  }
  for (const auto& [name, value] : request.GetHeader()) wire.headers.Set(CanonicalHeaderName(name), value);
  return Exchange(request, response, std::move(wire), request.ClientTokenField() != nullptr);
}

cx_common::Status Client::Exchange(BaseRequest& request, BaseResponse& response, fennic::Request wire, bool retryable) {
  const cx_common::ContextPtr ctx = request.GetContext();
  wire.ctx = ctx;
  // The limit sits on the wire request that each try copies, so it bounds single exchanges, not
  // the whole call with its waits.
  if (timeout_.count() > 0) wire.timeouts.total = timeout_;
  auto answer = SendWithRateLimitRetry(ctx, wire, retryable);
  if (!answer) return Fail(answer.error());
  const std::string status_line = std::to_string(answer->status) + " " + std::string(http::StatusText(answer->status));
  if (auto e = http::ParseFromHttpResponse(answer->status, status_line, answer->body, response)) return Fail(e->ToError());
  return cx_common::Ok();
}

// The outer loop: each of its tries runs the whole network-failure loop. With 2 rate-limit retries
// and 3 network retries, a call can make up to 3 * 4 = 12 exchanges.
cx_common::Result<Client::Answer> Client::SendWithRateLimitRetry(const cx_common::ContextPtr& ctx,
                                                                 const fennic::Request& wire, bool retryable) {
  // A negative setting counts as 0. With 3 retries the policy allows 4 tries, idx runs from 0 to
  // 3, and a refusal at idx 3 is returned to the caller.
  const int retries = std::max(0, profile_ ? profile_->RateLimitExceededMaxRetries : 0);
  const profile::DurationFunc wait =
      profile_ && profile_->RateLimitExceededRetryDuration ? profile_->RateLimitExceededRetryDuration : profile::ExponentialBackoff;
  // RateLimitExceededMaxRetries more tries while the service says so, the profile's waits apart.
  cx_common::RetryPolicy policy = cx_common::RetryPolicy::Fixed(retries + 1, {});
  // Shifted down by one so that the profile's function gets the same zero-based number as idx
  // below.
  policy.waitOf = [&](int attempt) { return wait(attempt - 1); };
  bool limited = false;  // the last try was refused for its rate and another one follows
  auto got = cx_common::Retry(
      ctx, *clock_, policy,
      [&](int attempt) -> cx_common::Result<Answer> {
        const int idx = attempt - 1;
        // Reset on each try, so that a network or decoding failure after an earlier refusal ends
        // the loop and is reported as itself.
        limited = false;
        auto answer = SendWithNetworkFailureRetry(ctx, wire, retryable);
        if (!answer) return answer;
        // Content decoding: the body is replaced by its decoded bytes.
        const std::string encoding = answer->headers.Get("Content-Encoding");
        if (!encoding.empty()) {
          Result<std::string> decoded = encoding == "gzip"      ? Inflate(answer->body, 16 + MAX_WBITS)
                                        : encoding == "deflate" ? Inflate(answer->body, -MAX_WBITS)
                                                                : Fail("Content-Encoding not support: " + encoding);
          if (!decoded) {
            // The unsupported case is recognised by its message text, so this prefix and the
            // message built above must change together.
            if (decoded.error().Message().starts_with("Content-Encoding not support")) return Fail(decoded.error());
            return Fail(Error("decoding the " + encoding + " answer: " + decoded.error().Text()));
          }
          answer->body = std::move(*decoded);
          // The body is plain now; leaving the header would describe it wrongly.
          answer->headers.Del("Content-Encoding");
        }
        // Every answer is parsed for a service error before its status is looked at: the control
        // plane reports its errors in the body, whatever the status.
        auto parsed = http::ParseErrorFromHTTPResponse(answer->body);
        // Only this code is retried, and only while tries remain; other service errors are
        // returned at once.
        if (parsed && parsed->Code == "RequestLimitExceeded" && idx < retries) {
          if (debug_) {
            Log("[WARN] rate limit exceeded, retrying (" + std::to_string(idx) + "/" + std::to_string(retries) + ") in " +
                SecondsText(wait(idx)) + " seconds: " + parsed->Error());
          }
          limited = true;
          return Fail(parsed->ToError());
        }
        if (parsed) return Fail(parsed->ToError());
        return std::move(*answer);
      },
      [&](const Error&, int) { return limited ? cx_common::RetryVerdict::Again() : cx_common::RetryVerdict::Stop(); });
  // The flag is still set only if the last try was refused with another one due, so the loop can
  // only have ended while waiting, and the context holds the reason.
  if (!got && limited) {
    // Ended during the wait.
    return Fail(QuenlorCloudSDKError{"ClientError.NetworkError", "Fail to get response because " + ctx->Err().error().Text(), ""}
                    .ToError());
  }
  return got;
}

cx_common::Result<Client::Answer> Client::SendWithNetworkFailureRetry(const cx_common::ContextPtr& ctx,
                                                                      const fennic::Request& wire, bool retryable) {
  // A request without a client token field gets a single try: a failed exchange may still have
  // reached the service, and sending it again could carry it out twice.
  const int retries = retryable ? std::max(0, profile_ ? profile_->NetworkFailureMaxRetries : 0) : 0;
  const profile::DurationFunc wait =
      profile_ && profile_->NetworkFailureRetryDuration ? profile_->NetworkFailureRetryDuration : profile::ExponentialBackoff;
  // NetworkFailureMaxRetries more tries of a retryable request on a temporary failure, the
  // profile's waits apart.
  cx_common::RetryPolicy policy = cx_common::RetryPolicy::Fixed(retries + 1, {});
  policy.waitOf = [&](int attempt) { return wait(attempt - 1); };
  bool again = false;  // another try follows the last failure
  auto got = cx_common::Retry(
      ctx, *clock_, policy, [&](int) { return SendHttp(wire); },
      [&](const Error& e, int attempt) {
        const int idx = attempt - 1;
        again = retryable && idx < retries && fennic::IsRetryableError(e);
        if (!again) return cx_common::RetryVerdict::Stop();
        if (debug_) {
          Log("[WARN] temporary network failure, retrying (" + std::to_string(idx) + "/" + std::to_string(retries) + ") in " +
              SecondsText(wait(idx)) + " seconds: " + e.Text());
        }
        return cx_common::RetryVerdict::Again();
      });
  if (got) return std::move(*got);
  // Ended during the wait: the context's error.
  const Error last = again ? ctx->Err().error() : got.error();
  // The request id is left empty because the service gave no answer; SendWithRegionBreaker reads
  // that as a failure of the region.
  return Fail(QuenlorCloudSDKError{"ClientError.NetworkError", "Fail to get response because " + last.Text(), ""}.ToError());
}

cx_common::Result<Client::Answer> Client::SendHttp(const fennic::Request& wire) {
  if (debug_) {
    // The dump masks the signature and every secret-named header, and the body's secrets.
    std::string dump = wire.method + " " + cx_common::MaskSecretsInText(wire.url) + "\n";
    for (const auto& [name, value] : wire.headers) dump += name + ": " + cx_common::MaskIfSecret(name, value) + "\n";
    if (wire.body) {
      // This reads the body to its end, so the rewind below is needed before the real send.
      auto body = fennic::ReadAll(*wire.body);
      if (!body) {
        Log("[ERROR] dump request failed because " + body.error().Text());
        return Fail(body.error());
      }
      dump += "\n" + SafeBody(*body, 4096);
    }
    Log("[DEBUG] http request = " + dump);
  }
  // The transport consumes its request, while `wire` has to stay usable for further tries, so a
  // copy is sent.
  fennic::Request req = wire;
  if (req.body) {
    // An earlier try or the debug dump may have read the body already; without the rewind this
    // exchange could send an empty one.
    if (auto s = req.body->Rewind(); !s) return Fail(s.error());
  }
  auto resp = transport_->Send(std::move(req));
  if (!resp) return Fail(resp.error());
  // The answer is read here, so that a connection that fails mid-answer is a network failure
  // like one that fails before it.
  auto body = fennic::ReadAll(*resp->body, kMaxAnswer);
  if (!body) return Fail(body.error());
  Answer a;
  a.status = resp->status;
  a.headers = std::move(resp->headers);
  a.body = std::move(*body);
  return a;
}

}  // namespace quenlorcloud::common
