// The storage client of the service's internal endpoints: the trelkit client (trelkit/client.h),
// whose pipeline, rows and object operations it uses, with facades of its own for what differs
// (the bucket operations and list of buckets of bucket.h, copy and signatures of object.h), under
// this variant's policy (InternalPolicy):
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

namespace trelkit {
struct PresignedURLOptions;  // trelkit/presign.h
}  // namespace trelkit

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
using trelkit::CompleteMultipartUploadOptions;
using trelkit::CompleteMultipartUploadResult;
using trelkit::Config;
using trelkit::EmptyBody;
using trelkit::FormatRangeOptions;
using trelkit::InitiateMultipartUploadOptions;
using trelkit::ObjectCopyOptions;
using trelkit::ObjectCopyResult;
using trelkit::ObjectDeleteMultiOptions;
using trelkit::ObjectDeleteMultiResult;
using trelkit::ObjectGetTaggingOptions;
using trelkit::ObjectGetTaggingResult;
using trelkit::ObjectList;
using trelkit::ObjectOptionsOptions;
using trelkit::ObjectPutTaggingOptions;
using trelkit::PresignedURLOptions;
using trelkit::TaggingOption;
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

// A known length of 5 GiB or more fails with "The single object size you upload can not be larger
// than 5GB" (this variant's endpoints take one byte less than the public ones); an unknown one passes.
cx_common::Status CheckReaderLen(const fennic::BodyReader& reader);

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

// ---- the facades of this variant (records in bucket.h and object.h) ----
struct BucketPutOptions;
// Options that are only extra header fields, added as they are: the public record, for all four.
using BucketHeaderOptions = trelkit::BucketDeleteOptions;
using BucketDeleteOptions = BucketHeaderOptions;
using BucketHeadOptions = BucketHeaderOptions;
using BucketGetLifecycleOptions = BucketHeaderOptions;
using BucketDeleteLifecycleOptions = BucketHeaderOptions;
struct BucketGetObjectVersionsOptions;
struct BucketGetObjectVersionsResult;
struct BucketPutCORSOptions;
struct BucketGetCORSResult;
struct BucketPutInventoryOptions;
struct BucketGetInventoryResult;
struct BucketPutLifecycleOptions;
struct BucketGetLifecycleResult;
struct PutBucketReplicationOptions;
struct GetBucketReplicationResult;
struct BucketPutWebsiteOptions;
struct BucketGetWebsiteResult;
struct ServiceGetOptions;
struct ServiceGetResult;
// The tagging and versioning documents are the public client's.
using trelkit::BucketGetTaggingResult;
using trelkit::BucketGetVersionResult;
using trelkit::BucketPutTaggingOptions;
using trelkit::BucketPutVersionOptions;
template <class R>
using Read = cx_common::Result<Reply<R>>;
using Done = cx_common::Result<ResponsePtr>;

// The list of buckets: one attempt.
struct ServiceService {
  trelkit::Client* client = nullptr;
  Read<ServiceGetResult> Get(const cx_common::ContextPtr& ctx, const ServiceGetOptions* opt = nullptr) const;
};
// The bucket the endpoint of each attempt addresses. Options are only read; absent ones send the
// request without their fields.
struct BucketService {
  trelkit::Client* client = nullptr;

  // One page of the object listing (the public client's).
  cx_common::Result<Reply<BucketGetResult>> Get(const cx_common::ContextPtr& ctx, const BucketGetOptions* opt = nullptr) const;
  Done Put(const cx_common::ContextPtr& ctx, const BucketPutOptions* opt = nullptr) const;
  Done Delete(const cx_common::ContextPtr& ctx, const BucketDeleteOptions* opt = nullptr) const;
  Done Head(const cx_common::ContextPtr& ctx, const BucketHeadOptions* opt = nullptr) const;
  Read<BucketGetObjectVersionsResult> GetObjectVersions(const cx_common::ContextPtr& ctx, const BucketGetObjectVersionsOptions* opt = nullptr) const;
  Read<BucketGetCORSResult> GetCORS(const cx_common::ContextPtr& ctx) const;
  Done PutCORS(const cx_common::ContextPtr& ctx, const BucketPutCORSOptions* opt) const;
  Done DeleteCORS(const cx_common::ContextPtr& ctx) const;
  Done PutInventory(const cx_common::ContextPtr& ctx, const BucketPutInventoryOptions* opt) const;
  Read<BucketGetInventoryResult> GetInventory(const cx_common::ContextPtr& ctx) const;
  Done DeleteInventory(const cx_common::ContextPtr& ctx) const;
  Read<BucketGetLifecycleResult> GetLifecycle(const cx_common::ContextPtr& ctx, const BucketGetLifecycleOptions* opt = nullptr) const;
  Done PutLifecycle(const cx_common::ContextPtr& ctx, const BucketPutLifecycleOptions* opt) const;
  Done DeleteLifecycle(const cx_common::ContextPtr& ctx, const BucketDeleteLifecycleOptions* opt = nullptr) const;
  Done PutBucketReplication(const cx_common::ContextPtr& ctx, const PutBucketReplicationOptions* opt) const;
  Read<GetBucketReplicationResult> GetBucketReplication(const cx_common::ContextPtr& ctx) const;
  Done DeleteBucketReplication(const cx_common::ContextPtr& ctx) const;
  Read<BucketGetTaggingResult> GetTagging(const cx_common::ContextPtr& ctx) const;
  Done PutTagging(const cx_common::ContextPtr& ctx, const BucketPutTaggingOptions* opt) const;
  Done DeleteTagging(const cx_common::ContextPtr& ctx) const;
  Done PutVersioning(const cx_common::ContextPtr& ctx, const BucketPutVersionOptions* opt) const;
  Read<BucketGetVersionResult> GetVersioning(const cx_common::ContextPtr& ctx) const;
  Done PutWebsite(const cx_common::ContextPtr& ctx, const BucketPutWebsiteOptions* opt) const;
  Read<BucketGetWebsiteResult> GetWebsite(const cx_common::ContextPtr& ctx) const;
  Done DeleteWebsite(const cx_common::ContextPtr& ctx) const;
};
// The public client's object operations under this variant's policy, but for those this variant
// does its own way (object.cpp).
struct ObjectService : trelkit::ObjectService {
  // `sourceURL` "<source host>/<source key>": the key goes into "x-vabo-copy-source" unchanged, as
  // these endpoints read it (a value holding CR, LF or NUL is refused unsent). At most one id.
  Read<ObjectCopyResult> Copy(const cx_common::ContextPtr& ctx, std::string_view name, std::string_view sourceURL,
                              const ObjectCopyOptions* opt = nullptr, const std::vector<std::string>& id = {}) const;
  // The Authorization of a request to the endpoint GetOneInstance gives; nothing is sent. An
  // endpoint or request that cannot be made is an error.
  cx_common::Result<std::string> GetSignature(const cx_common::ContextPtr& ctx, std::string_view method,
                                              std::string_view name, std::string_view ak, std::string_view sk,
                                              std::chrono::seconds expired, const PresignedURLOptions* opt = nullptr,
                                              bool signHost = true) const;
};

// The trelkit client with this variant's policy, plus what only this variant has: its endpoint
// settings and the endpoint choice of every attempt.
class Client final : public trelkit::Client, public trelkit::EndpointSource {
 public:
  // This variant's facades, in place of the public client's of the same names.
  ServiceService Service;
  BucketService Bucket;
  ObjectService Object;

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
