// What Kodo is as a source beside its own storage API (storage.h): the hosts and signing regions
// of its S3 interface by zone, where the S3 requests of a bucket go, and the signing of its CDN's
// private download URLs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace sources::kodo {

// Kodo zone id -> host of Kodo's S3 interface in that zone.
const std::map<std::string, std::string>& RegionToEndpoint();
// Kodo zone id -> the region its S3 interface signs for.
const std::map<std::string, std::string>& ZoneSigningRegion();

// Where the S3 requests of a Kodo bucket go. Without an endpoint: the zone's S3 host and the
// job's bucket (no region: "invalid argument: neither Region nor endpoint provided"; a region
// that is no zone: "invalid kodo area"). With one: its host (of an "http..." URL, with the port),
// whose first label is the bucket name the requests use and the rest the host; a single label
// or an empty first one is "invalid S3 Domain". The host may come out empty ("vb.").
struct S3Target {
  std::string host;
  std::string virtualBucketName;
  bool endpointTLS = false;  // the endpoint was an "https" URL
};
cx_common::Result<S3Target> KodoS3Target(const std::string& bucket, const std::string& region,
                                         const std::string& endpoint);

// Standard Base64 of `bytes` made URL-safe ("+" as "-", "/" as "_"), as Kodo writes its
// signatures and entry names.
std::string UrlSafeBase64(std::string_view bytes);

// The private download URL of `baseUrl` (the domain with its scheme, "/", the escaped key, any
// query) valid until `deadline` (Unix seconds): "e=<deadline>" appended, and
// "&token=<accessKey>:<URL-safe Base64 of HMAC-SHA1(secretKey, that URL)>".
std::string SignPrivateUrl(std::string_view accessKey, std::string_view secretKey, std::string_view baseUrl,
                           int64_t deadline);

}  // namespace sources::kodo
