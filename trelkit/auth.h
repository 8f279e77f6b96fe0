// Request signing of the storage service (HMAC-SHA1 "q-sign" Authorization), and the signing
// transport that callers install under their client.
//
// AuthorizationTransport is safe for concurrent use: the three credential values are read
// together under a shared lock and replaced together under an exclusive one, and each request is
// signed on its own copy. The signing functions are pure apart from the clock they are given.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/transport.h"
#include "trelkit/encoding.h"
#include "trelkit/url.h"

namespace trelkit {

struct Credential {
  std::string SecretID;
  std::string SecretKey;
  std::string SessionToken;

  const std::string& GetSecretId() const { return SecretID; }
  const std::string& GetSecretKey() const { return SecretKey; }
  const std::string& GetToken() const { return SessionToken; }
};

// A transport that can tell which credentials it signs with (Client::GetCredential asks it).
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual cx_common::Result<Credential> GetCredential() const = 0;
};

// Validity window of a signature.
struct AuthTime {
  cx_common::WallTime SignStartTime, SignEndTime, KeyStartTime, KeyEndTime;
  // "<start>;<end>" in whole Unix seconds.
  std::string signString() const;
  std::string keyString() const;
};
// Both windows from now to now + `d`.
AuthTime NewAuthTime(std::chrono::seconds d, const cx_common::ClockPtr& clock = nullptr);

// How a signature is canonicalised. The public endpoints and the internal ones check different
// forms of the same scheme, byte for byte, so each client variant carries its own.
struct SigningPolicy {
  // Names of NeedSignHeaders that this form does not sign by name (one beginning with "x-vabo-"
  // is still signed by its prefix).
  std::span<const std::string_view> notSignedByName;
  // Also sign every header beginning with "x-ximo-" (every variant signs "x-vabo-").
  bool signXimoPrefix = true;
  // Escapes of the signed texts.
  HexCase hex = HexCase::Upper;
  // Sign the path safe-encoded with "/" kept, instead of the decoded path as it is.
  bool encodePath = false;
  // Names of the key-value lists percent-encoded before lower-casing (the public form).
  bool encodeListNames = true;
};
// The public endpoints' form.
const SigningPolicy& PublicSigning();

// Names encoded and lower-cased (or, without name encoding, as given and lower-cased only when
// written), each with its raw values in the order added.
class valuesSignMap {
 public:
  explicit valuesSignMap(const SigningPolicy& policy = PublicSigning()) : policy_(&policy) {}
  void Add(std::string_view name, std::string_view value);
  // "name=value" pairs, names (as kept) and each name's values in ascending byte order, values
  // safe-encoded, joined by "&"; "" for an empty map.
  std::string Encode() const;
  bool empty() const { return m_.empty(); }

 private:
  const SigningPolicy* policy_;
  std::map<std::string, std::vector<std::string>> m_;
};

// The header names signed whatever their prefix (lower case), the one table of every signing
// form; a form may leave some of them out (SigningPolicy::notSignedByName).
extern const std::array<std::string_view, 26> NeedSignHeaders;
// Signed: in NeedSignHeaders and not left out by the form, or beginning with "x-vabo-" (or
// "x-ximo-", where the form signs it). `lower` is lower case.
bool isSignedHeader(std::string_view lower);
bool isSignedHeader(std::string_view lower, const SigningPolicy& policy);

struct FormatPairs {
  std::string formatted;             // valuesSignMap::Encode
  std::vector<std::string> signed_;  // sorted names, one per value
};
FormatPairs genFormatHeaders(const fennic::Headers& headers, const SigningPolicy& policy = PublicSigning());
// From a raw query ("a=1&uploads"); a key without value signs as "key=".
FormatPairs genFormatParameters(std::string_view raw_query, const SigningPolicy& policy = PublicSigning());
// The path text of the format string.
std::string SignedPath(const Url& u, const SigningPolicy& policy = PublicSigning());

// Hex helpers of the scheme (40 lower-case digits).
std::string Sha1Hex(std::string_view data);
std::string HmacSha1Hex(std::string_view key, std::string_view data);

// The "Authorization" value for `req`. With `sign_host`, "Host" is first set on the request
// (its existing Host field, else the URL's host with port) so that it is signed.
std::string newAuthorization(std::string_view secret_id, std::string_view secret_key, fennic::Request& req,
                             const AuthTime& auth_time, bool sign_host,
                             const SigningPolicy& policy = PublicSigning());

// Sets "x-vabo-security-token" (when `token` is set) and "Authorization". An empty key id adds
// nothing: the request goes out unsigned.
void AddAuthorizationHeader(std::string_view secret_id, std::string_view secret_key, std::string_view token,
                            fennic::Request& req, const AuthTime& auth_time,
                            const SigningPolicy& policy = PublicSigning());

// Signs a copy of every request with the credentials it holds and hands it to an inner transport.
class AuthorizationTransport final : public fennic::Transport, public CredentialProvider {
 public:
  // `inner` null: the process's default transport, or `internal_host` (null: DNSScatterTransport)
  // for a request to an internal storage host. `clock` (null: the system clock) gives the
  // signing time. `policy` (not owned, must outlive the transport; null: the public form) is how
  // requests are canonicalised.
  AuthorizationTransport(std::string secret_id, std::string secret_key, std::string session_token = {},
                         fennic::TransportPtr inner = nullptr, cx_common::ClockPtr clock = nullptr,
                         const SigningPolicy* policy = nullptr, fennic::TransportPtr internal_host = nullptr);

  // Fails with "SecretID is invalid" / "SecretKey is invalid" (nothing sent) when the key id or
  // the secret key begins or ends with a blank.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override;

  void SetCredential(std::string secret_id, std::string secret_key, std::string session_token);
  cx_common::Result<Credential> GetCredential() const override;

 private:
  fennic::TransportPtr Choose(const fennic::Request& req) const;

  mutable std::shared_mutex rwLocker_;
  std::string SecretID_;
  std::string SecretKey_;
  std::string SessionToken_;
  fennic::TransportPtr Transport_;
  fennic::TransportPtr internalHost_;
  cx_common::ClockPtr clock_;
  const SigningPolicy* policy_;
};

// The transports used when a signing transport has no inner one: the platform's default, and
// the one for internal storage endpoints. Each is created once per process.
fennic::TransportPtr DefaultTransport();
// Internal storage endpoints stand behind names with many addresses: new connections are
// scattered over them from a random start (each TCP connect within 30 s, keep-alive 30 s), a TLS
// handshake gets 10 s, 100 idle connections are kept in all and closed after 60 s idle, a
// go-ahead ("100 Continue") is awaited 1 s, and the proxy comes from the environment.
fennic::CurlOptions DNSScatterOptions();
fennic::TransportPtr DNSScatterTransport();

}  // namespace trelkit
