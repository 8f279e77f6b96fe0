// The cloud API client: completes a request record, signs it (HALVERN-HMAC-SHA256, or the
// older HmacSHA1/HmacSHA256 form), sends it through a fennic Transport, retries where its
// profile asks for it, and turns the answer into the action's response record or an error.
//
// A Client is set up once (Init, a credential, WithProfile, further With* calls) and then
// only used: Send is safe for any number of concurrent calls, each on its own request record.
// A new client already holds the default transport, so Send never changes the client; set-up
// calls must not run while the client is shared.
// Authorization headers and secret members are never logged in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "quenlorcloud/common/breaker.h"
#include "quenlorcloud/common/errors/errors.h"
#include "quenlorcloud/common/http/request.h"
#include "quenlorcloud/common/profile/profile.h"

namespace quenlorcloud::common {

using errors::QuenlorCloudSDKError;

namespace internal {
struct HeaderTable;
}

class CredentialIface {
 public:
  virtual ~CredentialIface() = default;
  virtual std::string GetSecretId() const = 0;
  virtual std::string GetSecretKey() const = 0;
  virtual std::string GetToken() const = 0;
};

struct Credential final : CredentialIface {
  Credential(std::string id, std::string key, std::string token = "")
      : SecretId(std::move(id)), SecretKey(std::move(key)), Token(std::move(token)) {}
  std::string SecretId, SecretKey, Token;
  std::string GetSecretId() const override { return SecretId; }
  std::string GetSecretKey() const override { return SecretKey; }
  std::string GetToken() const override { return Token; }
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual cx_common::Result<std::shared_ptr<CredentialIface>> GetCredential() = 0;
};

// ---- signing pieces, exposed for known-answer tests ----

std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
// The UTC date "YYYY-MM-DD" of a Unix time, whatever the local time zone.
std::string UtcDate(int64_t unix_seconds);

struct V3Input {
  std::string method;           // "POST" or "GET"
  std::string canonical_query;  // empty for POST
  std::string content_type;
  std::string host;
  std::string payload;
  bool unsigned_payload = false;
  std::string timestamp;  // decimal Unix seconds
  std::string service;
  std::string secret_id;
  std::string secret_key;
};
struct V3Signature {
  std::string canonical_request;
  std::string credential_scope;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};
V3Signature SignV3(const V3Input& in);

// 16 random bytes as upper-case hex in 8-4-4-4-12 groups.
std::string RandomClientToken();

// Writes the line somewhere; the default writes it to standard error after the local date and
// time.
using LogSink = std::function<void(std::string_view line)>;

// The transport of a client made by Init: libcurl with the platform's ordinary pool settings.
fennic::TransportPtr DefaultTransport();
// The lister's pool: no proxy, up to 2000 idle connections and 2000 open connections per host.
// `ca_file` replaces the system's CA store when not empty (tests, private roots).
fennic::TransportPtr ListerTransport(std::string ca_file = "");

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Client& Init(std::string region);
  Client& WithProfile(std::shared_ptr<profile::ClientProfile> profile);
  Client& WithSecretId(std::string secret_id, std::string secret_key);
  Client& WithCredential(std::shared_ptr<CredentialIface> credential);
  Client& WithSignatureMethod(std::string method);
  Client& WithHttpTransport(fennic::TransportPtr transport);
  Client& WithDebug(bool debug);
  Client& WithRequestClient(std::string name);
  cx_common::Status WithProvider(Provider& provider);
  // Test seams: the log, and the clock that gives "Timestamp", paces the retries and times the
  // region breaker (null: the system clock).
  Client& WithLogger(LogSink sink);
  Client& WithClock(cx_common::ClockPtr clock);
  Client& WithNonce(std::function<uint64_t()> nonce);

  const std::string& GetRegion() const { return region_; }
  std::shared_ptr<CredentialIface> GetCredential() const { return credential_; }

  // Sends `request` and fills `response`. Errors made by the client or answered by the service
  // carry the SDK error's fields (see errors::AsSDKError); the few plain errors (a body that
  // cannot be encoded or decoded, an unsupported Content-Encoding, a bad URL) do not.
  cx_common::Status Send(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SendOctetStream(http::BaseRequest& request, http::BaseResponse& response);

 private:
  struct Answer;

  cx_common::Status SendWithSignature(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SendV3(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SendUnsigned(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SendV1(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SendWithRegionBreaker(http::BaseRequest& request, http::BaseResponse& response);
  cx_common::Status SignedOrUnsigned(http::BaseRequest& request, http::BaseResponse& response, internal::HeaderTable h, bool sign);
  cx_common::Status Exchange(http::BaseRequest& request, http::BaseResponse& response, fennic::Request wire, bool retryable);
  cx_common::Result<Answer> SendWithRateLimitRetry(const cx_common::ContextPtr& ctx, const fennic::Request& wire,
                                                   bool retryable);
  cx_common::Result<Answer> SendWithNetworkFailureRetry(const cx_common::ContextPtr& ctx, const fennic::Request& wire,
                                                        bool retryable);
  cx_common::Result<Answer> SendHttp(const fennic::Request& wire);
  void Log(std::string_view line) const;

  std::string region_;
  fennic::TransportPtr transport_;
  bool own_transport_ = true;
  std::shared_ptr<profile::HttpProfile> http_profile_;
  std::shared_ptr<profile::ClientProfile> profile_;
  std::shared_ptr<CredentialIface> credential_;
  std::string sign_method_ = "HALVERN-HMAC-SHA256";
  bool unsigned_payload_ = false;
  bool debug_ = false;
  std::unique_ptr<CircuitBreaker> rb_;
  LogSink logger_;
  std::string request_client_;
  cx_common::ClockPtr clock_ = cx_common::SystemClock();
  std::function<uint64_t()> nonce_;
  std::optional<cx_common::Error> setup_error_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace quenlorcloud::common
