#include "worker/pkg/transfer/transfertest/standinbucket_testing.h"

#include "framework/fennic/curl_transport.h"
#include "trelkit/auth.h"
#include "trelkit/object.h"

namespace worker::transfer::transfertest {

StandinBucket::StandinBucket(const std::string& host, const std::string& keyId, const std::string& secret,
                             fennic::TransportPtr wire) {
  trelkit::BaseURL b;
  b.BucketURL = *trelkit::Url::Parse("https://" + host);
  trelkit::HttpClient http;
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(keyId, secret, "", std::move(wire));
  client_ = trelkit::NewClient(b, std::move(http));
}

cx_common::Status StandinBucket::Put(const std::string& key, const std::string& body) const {
  auto r = client_->Object.Put(cx_common::Background(), key, fennic::StringBody(body));
  if (!r) return cx_common::Fail(r.error());
  return cx_common::Ok();
}

cx_common::Result<std::string> StandinBucket::Get(const std::string& key) const {
  auto r = client_->Object.Get(cx_common::Background(), key);
  if (!r) return cx_common::Fail(r.error());
  if (!*r || !(*r)->Body) return cx_common::Fail("no body in the answer");
  return fennic::ReadAll(*(*r)->Body);
}

cx_common::Result<std::optional<std::string>> StandinBucket::Crc64(const std::string& key) const {
  auto r = client_->Object.Head(cx_common::Background(), key);
  if (!r) {
    // Only a 404 answer means a missing object; any other failure stays an error, so a test cannot
    // take it for absence.
    if (r.error().Kind() == cx_common::ErrorKind::kPeerStatus && r.error().PeerStatus() == 404)
      return std::optional<std::string>();
    return cx_common::Fail(r.error());
  }
  if (!*r) return cx_common::Fail("no answer");
  return std::optional<std::string>((*r)->Header.Get("x-vabo-hash-crc64ecma"));
}

cx_common::Result<fennic::Headers> StandinBucket::Head(const std::string& key) const {
  auto r = client_->Object.Head(cx_common::Background(), key);
  if (!r) return cx_common::Fail(r.error());
  if (!*r) return cx_common::Fail("no answer");
  return (*r)->Header;
}

std::string TwoBuckets::Host(const std::string& bucket) {
  return bucket + ".vb." + kRegion + ".vabocloud.com";
}

std::string TwoBuckets::Content(size_t n, char seed) {
  std::string s(n, '\0');
  // 71 is prime, so steps of 13 pass through 71 values before repeating, and i / 4093 shifts the
  // pattern by one every 4093 bytes. Offset 0 adds 0 to the seed, while offset 1048576, where a
  // second 1 MiB part starts, adds (13631488 + 256) % 71 = 28.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 13 + i / 4093) % 71);
  return s;
}

cx_common::Status TwoBuckets::Start() {
  testing_vabo::Options o;
  o.credentials = {{kSrcKey, kSrcSecret}, {kDstKey, kDstSecret}};
  o.buckets = {kSrcBucket, kDstBucket};
  o.auto_create_buckets = false;
  o.min_part_size = kMinPart;
  auto s = testing_vabo::Server::Start(o);
  if (!s) return cx_common::Fail(s.error());
  server = std::move(*s);
  wire = std::make_shared<testing_support::RedirectTransport>(server->Endpoint(), fennic::NewCurlTransport());
  src.emplace(Host(kSrcBucket), kSrcKey, kSrcSecret, wire);
  dst.emplace(Host(kDstBucket), kDstKey, kDstSecret, wire);
  return cx_common::Ok();
}

}  // namespace worker::transfer::transfertest
