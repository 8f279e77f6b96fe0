/*
 * Finds the host and bucket name for S3 requests to Kodo, and signs private download URLs.
 * KodoS3Target takes the host from the zone table when no endpoint is given, and otherwise splits
 * the endpoint's own host. The tables are built at their first use and live until the program
 * ends, so the references handed out stay valid.
 */
#include "sources/kodo/kodo.h"

#include "sources/common/endpoint.h"
#include "sources/common/sign.h"

namespace sources::kodo {

const std::map<std::string, std::string>& RegionToEndpoint() {
  static const std::map<std::string, std::string> m = {
      {"z0", "s3-cn-east-1.qiniucs.com"},      {"z1", "s3-cn-north-1.qiniucs.com"},
      {"z2", "s3-cn-south-1.qiniucs.com"},     {"na0", "s3-us-north-1.qiniucs.com"},
      {"as0", "s3-ap-southeast-1.qiniucs.com"},
  };
  return m;
}

const std::map<std::string, std::string>& ZoneSigningRegion() {
  static const std::map<std::string, std::string> m = {
      {"z0", "cn-east-1"},      {"z1", "cn-north-1"},         {"z2", "cn-south-1"},
      {"na0", "us-north-1"},    {"as0", "ap-southeast-1"},
  };
  return m;
}

cx_common::Result<S3Target> KodoS3Target(const std::string& bucket, const std::string& region,
                                         const std::string& endpoint) {
  S3Target t;
  if (endpoint.empty()) {
    if (region.empty()) return cx_common::Fail("invalid argument: neither Region nor endpoint provided");
    auto it = RegionToEndpoint().find(region);
    if (it == RegionToEndpoint().end()) return cx_common::Fail("invalid kodo area");
    t.host = it->second;
    t.virtualBucketName = bucket;
    // endpointTLS stays false here, as there was no endpoint to read a scheme from.
    return t;
  }
  auto parsed = common::ParseEndpointHost(endpoint);
  if (!parsed) return cx_common::Fail(parsed.error());
  const std::string& h = parsed->host;
  size_t dot = h.find('.');
  if (dot == std::string::npos || dot == 0) return cx_common::Fail("invalid S3 Domain");
  // "vb.s3.example.com" gives bucket "vb" and host "s3.example.com". The `bucket` and `region`
  // arguments play no part on this path.
  t.virtualBucketName = h.substr(0, dot);
  t.host = h.substr(dot + 1);
  t.endpointTLS = parsed->tls;
  return t;
}

std::string UrlSafeBase64(std::string_view bytes) {
  std::string b = common::Base64(bytes);
  // Characters are swapped one for one, so the length and the "=" padding stay as they were.
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

std::string SignPrivateUrl(std::string_view accessKey, std::string_view secretKey, std::string_view baseUrl,
                           int64_t deadline) {
  std::string url(baseUrl);
  url += baseUrl.find('?') == std::string_view::npos ? "?e=" : "&e=";
  url += std::to_string(deadline);
  // The signature covers the URL with its deadline, so "e=" must be appended before this and the
  // token after it.
  const std::string sig = UrlSafeBase64(common::HmacSha1(secretKey, url));
  return url + "&token=" + std::string(accessKey) + ":" + sig;
}

}  // namespace sources::kodo
