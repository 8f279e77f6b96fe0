// A small client of the S3 REST protocol, shared by the S3-family listers and downloaders:
// ListObjects (version 1), HeadObject, ranged GetObject, and the few bucket and object writes
// that set-up tools and tests need, signed with Signature Version 4 or with the KS3 header
// signature, in path-style or virtual-host addressing, on a fennic::Transport.
//
// The client sends each request once: retries belong to its callers (the listers keep a budget
// of failed tries, the downloaders their own attempts). A Client holds only values fixed when it
// is made and is safe for concurrent use by any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/escape.h"
#include "framework/fennic/transport.h"
#include "sources/common/sign.h"

namespace sources::s3 {

struct Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: static credentials
};

enum class Signer {
  kV4,   // Signature Version 4 (HMAC-SHA256 over the canonical request)
  kKS3,  // the KS3 header signature: "KSS <ak>:<base64 HMAC-SHA1>" over a string of the request
  kOSS,  // the same signature as "OSS" over x-oss-* headers, the key signed as it stands
  kOBS,  // the same signature as "OBS" over x-obs-* headers
};

struct Config {
  Credentials credentials;
  std::string region;    // signing region; empty signs with "us-east-1" unless `signRegionAsGiven`
  bool signRegionAsGiven = false;  // an empty region is signed empty (services that expect so)
  std::string endpoint;  // "host" or "host:port"; empty: the region's default S3 endpoint
  bool tls = true;       // https, else plain http
  // "/bucket/key" instead of "bucket.host/key". A bucket with "." is always path style over
  // https: as a host label it would not match the service's certificate.
  bool pathStyle = false;
  Signer signer = Signer::kV4;
  fennic::TransportPtr transport;     // null: a curl transport of its own
  fennic::Timeouts timeouts;          // of every request; unset fields: the transport's defaults
  cx_common::ClockPtr clock = nullptr;  // source of the signing time; null: the system clock
};

// The standard S3 endpoint host of a region (empty: us-east-1's).
std::string DefaultEndpoint(std::string_view region);

// Ok when `bucket` can stand in a URL: not empty, no empty label, none of ":", "/", "#", "?",
// "@" (each would move the request to another host or path), no blank or control character.
cx_common::Status CheckBucketName(std::string_view bucket);


// An error answer of the service. Its Error has the HTTP status as code and reads
// "<Code>: <Message>, status code: <n>".
struct ServiceError {
  int status = 0;
  std::string code;
  std::string message;
  std::string requestId;
};
cx_common::Error ToError(const ServiceError& e);
// The service error of an answer with `status` and an XML Error document (or none).
ServiceError ParseServiceError(int status, std::string_view xml);

struct ListObjectsInput {
  std::string bucket;
  std::string prefix;
  std::string marker;
  std::string delimiter;
  int64_t maxKeys = 0;       // 0: not sent
  std::string encodingType;  // "url" asks for encoded keys and markers
};

struct Object {
  std::string Key;
  std::optional<cx_common::WallTime> LastModified;
  std::optional<int64_t> Size;
  std::string ETag;
  std::string StorageClass;
};

// One page of ListObjects. Absent elements stay unset, as the listers tell them apart.
struct ListObjectsOutput {
  std::string Name;
  std::optional<std::string> Prefix;
  std::optional<std::string> Marker;
  std::optional<std::string> NextMarker;
  std::optional<bool> IsTruncated;
  std::optional<std::string> EncodingType;
  std::vector<Object> Contents;
  std::vector<std::string> CommonPrefixes;

  // A readable one-line form of the page, for error texts.
  std::string String() const;
};

struct HeadObjectOutput {
  int status = 0;
  fennic::Headers headers;
  // The user metadata: each "x-amz-meta-" header ("x-kss-meta-" under the KS3 signature) by
  // the rest of its name in lower case, with its first value, in the order of the answer.
  std::vector<std::pair<std::string, std::string>> Metadata;
  int64_t ContentLength = 0;
  std::string ETag;
  std::string ContentType;
  std::string StorageClass;
  std::optional<cx_common::WallTime> LastModified;
};

struct GetObjectOutput {
  int status = 0;  // 200, or 206 for a range
  fennic::Headers headers;
  std::optional<int64_t> ContentLength;
  std::string ContentRange;
  fennic::BodyReaderPtr body;  // the caller reads it; a half-read body closes the connection
};

class Client {
 public:
  explicit Client(Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  cx_common::Result<ListObjectsOutput> ListObjects(const cx_common::ContextPtr& ctx, const ListObjectsInput& in) const;
  cx_common::Result<HeadObjectOutput> HeadObject(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                 const std::string& key) const;
  // `range` is the Range header value ("bytes=0-99"); empty asks for the whole object. `extra`:
  // more request headers (a read's version condition), signed with the others.
  cx_common::Result<GetObjectOutput> GetObject(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                               const std::string& key, const std::string& range = "",
                                               const fennic::Headers& extra = {}) const;
  // `headers` go with the object (Content-Type, Cache-Control, user metadata, ...).
  cx_common::Status PutObject(const cx_common::ContextPtr& ctx, const std::string& bucket, const std::string& key,
                              std::string data, fennic::Headers headers = {}) const;
  cx_common::Status CreateBucket(const cx_common::ContextPtr& ctx, const std::string& bucket) const;

  // The URL of an object (key "" for the bucket) under this client's addressing, with `query`
  // (pairs already in raw form) encoded in canonical order. The bucket must pass CheckBucketName
  // (Do refuses one that does not before any request).
  std::string ObjectURL(const std::string& bucket, const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& query = {}) const;

 private:
  cx_common::Result<fennic::Response> Do(const cx_common::ContextPtr& ctx, const std::string& method,
                                         const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         fennic::Headers headers, std::string body) const;

  Config config_;
};

// ---- signing --------------------------------------------------------------------------------

// The pieces of one V4 signature, kept so that a test can compare them with an independent
// computation.
struct V4Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;  // the Authorization header value
};

// Signs `req` in place (an empty `region` signs with "us-east-1"): adds x-amz-date, x-amz-content-sha256 (the hash of the payload, which
// the caller gives), the token header when there is one, and Authorization. The URL's path and
// query must already be encoded with UriEncode.
V4Signature SignV4(fennic::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
                   cx_common::WallTime when, std::string_view payloadHash);
// As SignV4, with the region signed exactly as given, even empty.
V4Signature SignV4AsGiven(fennic::Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service, cx_common::WallTime when, std::string_view payloadHash);

// Signs `req` with the KS3 header signature; `resource` is "/bucket/key" (key URI-encoded) plus
// any sub-resource. Adds Date and Authorization; the string to sign is returned.
std::string SignKS3(fennic::Request& req, const Credentials& creds, std::string_view resource, cx_common::WallTime when);

// ---- encodings ------------------------------------------------------------------------------

// The strict URI encoding of the signature rules: A-Z a-z 0-9 "-" "_" "." "~" stay, every other
// byte is "%XX" (upper case); "/" stays when `keepSlash`.
std::string UriEncode(std::string_view s, bool keepSlash);

// The query-encoding of listed keys (like UriEncode, but a space becomes "+"), and its counterpart.
using fennic::QueryEscape;
using fennic::QueryUnescape;

// The signing primitives of sources/common; Hex is LowerHex.
using common::Base64;
using common::HmacSha1;
using common::HmacSha256;
inline std::string Hex(std::string_view bytes) { return common::LowerHex(bytes); }

// Parses a ListObjects answer body.
cx_common::Result<ListObjectsOutput> ParseListObjects(std::string_view xml);

}  // namespace sources::s3
