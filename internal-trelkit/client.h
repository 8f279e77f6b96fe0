// The storage client of the service's internal endpoints: the trelkit client (trelkit/client.h),
// whose records and operations it uses as they are, under this variant's policy (InternalPolicy):
// no base URL (each attempt asks GetOneInstance for its endpoint, from the UserConfig's URL or the
// registry), a legacy-host endpoint check, "%20" for blanks in queries, lower-case escapes, no
// invented Content-Length, no retry marker, the narrow key check, one attempt for a stream body,
// and the last attempt's error as it is. Its signing transport (NewAuthorizationTransport) signs
// in this variant's form (InternalSigning).
//
// A Client is safe for concurrent use: it holds no per-request state, and its settings are set by
// NewClient and only read afterwards. Only the signing transport's credentials can change
// (SetCredential).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "internal-trelkit/user_config.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"

namespace internal_trelkit {

using trelkit::HttpClient;
using trelkit::ResponsePtr;
using trelkit::Url;

// The client's records (settings, requests, options, results) and support functions, as the
// trelkit client has them. The option fields this variant's endpoints do not take (an encoding
// type, encryption keys, ACL headers, a traffic limit on puts) are left empty by its callers.
using trelkit::AbortMultipartUploadOptions;
using trelkit::BucketGetOptions;
using trelkit::BucketGetResult;
using trelkit::calCRC64;
using trelkit::calMD5Digest;
using trelkit::CheckReaderLen;
using trelkit::CompleteMultipartUploadOptions;
using trelkit::CompleteMultipartUploadResult;
using trelkit::Config;
using trelkit::EmptyBody;
using trelkit::FormatRangeOptions;
using trelkit::InitiateMultipartUploadOptions;
using trelkit::InitiateMultipartUploadResult;
using trelkit::ObjectDeleteOptions;
using trelkit::ObjectGetOptions;
using trelkit::ObjectHeadOptions;
using trelkit::ObjectListPartsOptions;
using trelkit::ObjectListPartsResult;
using trelkit::ObjectPutHeaderOptions;
using trelkit::ObjectPutOptions;
using trelkit::ObjectUploadPartOptions;
using trelkit::RangeOptions;
using trelkit::Reply;
using trelkit::RetryOptions;
using trelkit::sendOptions;

inline constexpr std::string_view kUserAgent = "internal-trelkit/0.0.1";
inline constexpr std::string_view kXOptionalKey = "internal-trelkit-XOptionalKey";

// The legacy cloud domain and its two service labels: endpoints of that family pass checkURL only
// in bucket form.
inline constexpr std::string_view kLegacyDomain = "myvabo.com";
inline constexpr std::string_view kLegacyStorageLabel = "vb";
inline constexpr std::string_view kLegacyInternalLabel = "vb-internal";

// The signing form the internal endpoints check: lower-case escapes, the path safe-encoded, list
// names as the request holds them, no "x-ximo-" prefix, and of the names signed whatever their
// prefix (trelkit::NeedSignHeaders) neither the grant headers (signed by prefix anyway) nor
// "pic-operations".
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

// The pipeline's policy of this variant, with `endpoints` (not owned; outlives the client) as
// the source of every attempt's endpoint.
trelkit::ClientPolicy InternalPolicy(const trelkit::EndpointSource& endpoints);

// The trelkit client with this variant's policy, plus what only this variant has: its endpoint
// settings and the endpoint choice of every attempt.
class Client final : public trelkit::Client, public trelkit::EndpointSource {
 public:
  const UserConfig& UserConf() const { return userConf_; }

  // The endpoint of the next attempt: the configured URL, or "http://host:port" of an instance
  // the registry chooses. A registry failure is this attempt's error.
  cx_common::Result<Url> GetOneInstance() const override;

 private:
  friend std::shared_ptr<Client> NewClient(std::optional<HttpClient>, UserConfig, Config, cx_common::ClockPtr);
  Client(HttpClient http, UserConfig userConf);

  UserConfig userConf_;
};
using ClientPtr = std::shared_ptr<Client>;

// Nothing is checked and nothing is sent. No HttpClient: the default transport; its redirect
// policy is left as given (unset: redirects are followed). `clock` (null: the system clock) paces
// the retries.
ClientPtr NewClient(std::optional<HttpClient> httpClient, UserConfig userConf, Config conf = Config{},
                    cx_common::ClockPtr clock = nullptr);

}  // namespace internal_trelkit
