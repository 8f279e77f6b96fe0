// The storage client of the service's internal endpoints. It speaks the same protocol through the
// same request pipeline as the public client (trelkit/client.h), switched to this variant's
// policies: no base URL (each attempt asks GetOneInstance for its endpoint, from the UserConfig's
// URL or the registry), a legacy-host endpoint check, "%20" for blanks in queries, lower-case
// escapes, its own signing canonicalisation, no invented Content-Length, no retry marker and its
// own retry rule with a list of retried statuses. Its operations are the public ones run through
// those switches; only its option records are narrower (no encoding type, no server-side
// encryption, no traffic limit on puts, no ACL headers).
//
// A Client is safe for concurrent use: it holds no per-request state and its settings are fixed
// by NewClient. Only the signing transport's credentials can change (SetCredential).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "internal-trelkit/user_config.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"

namespace internal_trelkit {

using trelkit::ResponsePtr;
using trelkit::HttpClient;
using trelkit::Url;

// Records and support functions that this variant shares with the public client as they are.
using trelkit::AbortMultipartUploadOptions;
using trelkit::BucketGetResult;
using trelkit::calCRC64;
using trelkit::calMD5Digest;
using trelkit::CheckReaderLen;
using trelkit::CompleteMultipartUploadOptions;
using trelkit::CompleteMultipartUploadResult;
using trelkit::EmptyBody;
using trelkit::FormatRangeOptions;
using trelkit::InitiateMultipartUploadResult;
using trelkit::ObjectDeleteOptions;
using trelkit::ObjectListPartsOptions;
using trelkit::ObjectListPartsResult;
using trelkit::ObjectUploadPartOptions;
using trelkit::RangeOptions;
using trelkit::Reply;

inline constexpr std::string_view kUserAgent = "internal-trelkit/0.0.1";
inline constexpr std::string_view kXOptionalKey = "internal-trelkit-XOptionalKey";

// The legacy cloud domain and its two service labels: endpoints of that family pass checkURL only
// in bucket form.
inline constexpr std::string_view kLegacyDomain = "myvabo.com";
inline constexpr std::string_view kLegacyStorageLabel = "vb";
inline constexpr std::string_view kLegacyInternalLabel = "vb-internal";

// The 22 header names signed whatever their prefix.
extern const std::array<std::string_view, 22> NeedSignHeaders;
// The canonicalisation the internal endpoints check.
const trelkit::SigningPolicy& InternalSigning();

// The transport for internal storage hosts of this variant: as the public one, but idle
// connections are closed after 90 s. Created once per process.
fennic::CurlOptions DNSScatterOptions();
fennic::TransportPtr DNSScatterTransport();

// A signing transport for this variant: no session token, this variant's canonicalisation, and
// this variant's DNSScatterTransport for internal storage hosts when `inner` is null.
std::shared_ptr<trelkit::AuthorizationTransport> NewAuthorizationTransport(std::string secret_id,
                                                                           std::string secret_key,
                                                                           fennic::TransportPtr inner = nullptr,
                                                                           cx_common::ClockPtr clock = nullptr);

// Escapes of this variant: lower-case hex.
std::string encodeURIComponent(std::string_view s);
std::string safeURLEncode(std::string_view s);
std::string safeURLEncodeExcludedSlash(std::string_view s);

// The legacy-family check: passes unless the endpoint text belongs to the legacy host family and is
// not in its bucket form. The empty URL passes.
bool checkURL(const std::optional<Url>& u);

struct RetryOptions {
  int Count = 3;  // attempts per request; below 1 counts as 1
  std::chrono::milliseconds Interval{0};
  std::vector<int> StatusCode;  // statuses below 500 retried as well
};

struct Config {
  bool EnableCRC = true;
  bool RequestBodyClose = false;
  RetryOptions RetryOpt;
};

// The request record every operation fills; the endpoint is chosen per attempt.
struct sendOptions {
  std::string uri;
  std::string method;
  trelkit::RequestBody body;
  const trelkit::QueryOptions* optQuery = nullptr;
  const trelkit::HeaderOptions* optHeader = nullptr;
  trelkit::ResultTarget result;
  bool disableCloseBody = false;
};

struct BucketGetOptions {
  std::string Prefix;     // "prefix"
  std::string Delimiter;  // "delimiter"
  std::string Marker;     // "marker"
  int MaxKeys = 0;        // "max-keys"
  std::optional<fennic::Headers> XOptionHeader;
};

struct ObjectGetOptions {
  std::string ResponseContentType;         // "response-content-type"
  std::string ResponseContentLanguage;     // "response-content-language"
  std::string ResponseExpires;             // "response-expires"
  std::string ResponseCacheControl;        // "response-cache-control"
  std::string ResponseContentDisposition;  // "response-content-disposition"
  std::string ResponseContentEncoding;     // "response-content-encoding"
  std::string Range;                       // "Range"
  std::string IfModifiedSince;             // "If-Modified-Since"
  std::optional<fennic::Headers> XOptionHeader;
  int XVaboTrafficLimit = 0;  // "x-vabo-traffic-limit", left out when 0
  std::shared_ptr<trelkit::ProgressListener> Listener;  // not sent
};

struct ObjectHeadOptions {
  std::string IfModifiedSince;  // "If-Modified-Since"
  std::optional<fennic::Headers> XOptionHeader;
};

// The put headers of this variant: no server-side encryption and no traffic limit. A
// ContentLength of 0 is sent as "Content-Length: 0" when the body is empty; on a body of
// unknown length it is left out, so that the body goes out whole.
struct ObjectPutHeaderOptions {
  std::string CacheControl;        // "Cache-Control"
  std::string ContentDisposition;  // "Content-Disposition"
  std::string ContentEncoding;     // "Content-Encoding"
  std::string ContentType;         // "Content-Type"
  std::string ContentMD5;          // "Content-MD5"
  int64_t ContentLength = 0;       // "Content-Length"
  std::string ContentLanguage;     // "Content-Language"
  std::string Expect;              // "Expect"
  std::string Expires;             // "Expires"
  std::string XVaboContentSHA1;    // "x-vabo-content-sha1"
  std::optional<fennic::Headers> XVaboMetaXXX;  // user metadata, each under its full "x-vabo-meta-" name
  std::string XVaboStorageClass;                // "x-vabo-storage-class"
  std::optional<fennic::Headers> XOptionHeader;
  std::shared_ptr<trelkit::ProgressListener> Listener;  // not sent
};

struct ObjectPutOptions {
  std::optional<internal_trelkit::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
};

struct InitiateMultipartUploadOptions {
  std::optional<internal_trelkit::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
};

// Upload lengths as this variant knows them: a limited reader, a file (its size from the file
// system; "can't get reader length: %s"), an in-memory reader; any other reader fails with
// "can't get reader content length, unkown reader type".
cx_common::Result<int64_t> GetReaderLen(const fennic::BodyReader& reader);
// A copy of the put headers (their header maps copied, the listener shared); no record, or one
// without put headers, gives a record without put headers.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);
// The "x-vabo-" fields among the headers that the options produce, in canonical form; nullopt for
// no options.
cx_common::Result<std::optional<fennic::Headers>> deliverInitOptions(const InitiateMultipartUploadOptions* opt);

class Client;
struct BucketService {
  Client* client = nullptr;
  cx_common::Result<trelkit::Reply<trelkit::BucketGetResult>> Get(const cx_common::ContextPtr& ctx,
                                                    const BucketGetOptions* opt = nullptr) const;
};
struct ObjectService {
  Client* client = nullptr;
  // On success the body is left open for the caller. At most one version id.
  cx_common::Result<ResponsePtr> Get(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectGetOptions* opt = nullptr,
                 const std::vector<std::string>& id = {}) const;
  cx_common::Result<ResponsePtr> Head(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectHeadOptions* opt = nullptr,
                  const std::vector<std::string>& id = {}) const;
  // One attempt: the body is a stream. A sized reader (a file, an in-memory reader) left without
  // ContentLength sends its length.
  cx_common::Result<ResponsePtr> Put(const cx_common::ContextPtr& ctx, std::string_view name, fennic::BodyReaderPtr r,
                 const ObjectPutOptions* opt = nullptr) const;
  // Only the first options record is used. The empty key and "/" fail with "empty object name".
  cx_common::Result<ResponsePtr> Delete(const cx_common::ContextPtr& ctx, std::string_view name,
                    const std::vector<const ObjectDeleteOptions*>& opt = {}) const;

  cx_common::Result<Reply<InitiateMultipartUploadResult>> InitiateMultipartUpload(
      const cx_common::ContextPtr& ctx, std::string_view name, const InitiateMultipartUploadOptions* opt = nullptr) const;
  // One attempt. The part's ETag is the answer's "ETag" field. `r` null or EmptyBody(): an empty
  // part. The options' innerSwitchURL is not read: every attempt asks for its endpoint.
  cx_common::Result<ResponsePtr> UploadPart(const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
                        int partNumber, fennic::BodyReaderPtr r, const ObjectUploadPartOptions* opt = nullptr) const;
  cx_common::Result<Reply<ObjectListPartsResult>> ListParts(const cx_common::ContextPtr& ctx, std::string_view name,
                                              std::string_view uploadID,
                                              const ObjectListPartsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CompleteMultipartUploadResult>> CompleteMultipartUpload(const cx_common::ContextPtr& ctx,
                                                                    std::string_view name, std::string_view uploadID,
                                                                    const CompleteMultipartUploadOptions* opt) const;
  cx_common::Result<ResponsePtr> AbortMultipartUpload(const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
                                  const AbortMultipartUploadOptions* opt = nullptr) const;
};
struct ServiceService {
  Client* client = nullptr;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ServiceService Service;
  BucketService Bucket;
  ObjectService Object;

  const Config& Conf() const { return conf_; }
  const UserConfig& UserConf() const { return userConf_; }
  const std::string& Host() const { return core_->Host; }
  const std::string& UserAgent() const { return core_->UserAgent; }

  // The endpoint of the next attempt: the configured URL, or "http://host:port" of an instance
  // the registry chooses. A registry failure is this attempt's error.
  cx_common::Result<Url> GetOneInstance() const;

  // One attempt.
  cx_common::Result<ResponsePtr> send(const cx_common::ContextPtr& ctx, sendOptions& opt) const;
  // The attempts of one request: a stream body gets one; otherwise Count, retrying failures
  // without an answer, statuses of 500 and above and the listed statuses, with Interval between.
  // The last attempt's answer and error are returned as they are.
  cx_common::Result<ResponsePtr> doRetry(const cx_common::ContextPtr& ctx, sendOptions& opt) const;

 private:
  friend std::unique_ptr<Client> NewClient(std::optional<HttpClient>, UserConfig, Config, cx_common::ClockPtr);
  friend struct BucketService;
  friend struct ObjectService;
  Client() = default;

  std::shared_ptr<trelkit::Client> core_;  // the shared pipeline, switched to this variant
  Config conf_;
  UserConfig userConf_;
  cx_common::ClockPtr clock_;
};
using ClientPtr = std::unique_ptr<Client>;

// Nothing is checked and nothing is sent. No HttpClient: the default transport; its redirect
// policy is left as given (unset: redirects are followed). `clock` (null: the system clock) paces
// the retries.
ClientPtr NewClient(std::optional<HttpClient> httpClient, UserConfig userConf, Config conf = Config{},
                    cx_common::ClockPtr clock = nullptr);

}  // namespace internal_trelkit
