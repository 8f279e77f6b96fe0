// The BOS stand-in: the bucket listing of the service (JSON, keys as they stand, a next marker
// only on truncated pages) behind the bce-auth-v1 signature, checked here from the published
// algorithm: a signing key derived from the secret and the authorization's prefix, and an
// HMAC-SHA256 of the canonical request. Errors are the service's JSON documents. Starts on a free
// loopback port; safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "testing/bucketpeer/bucketpeer.h"

namespace testing_bos {

struct Options {
  testing_bucketpeer::Credentials credentials = {};
  testing_bucketpeer::Quirks quirks = {};
  int64_t clockSkewSeconds = 900;
  bool anonymousRead = false;  // a GET or HEAD without Authorization is served (a public-read bucket)
};

// The canonical request this stand-in expects for `req` under the authorization's header list
// (empty: the default set).
std::string CanonicalRequest(const httplib::Request& req, const std::string& signedHeaders);
// The authorization value for `canonical` under the given prefix pieces.
std::string Authorization(const std::string& accessKey, const std::string& secret, const std::string& timestamp,
                          int64_t expiration, const std::string& signedHeaders, const std::string& canonical);

class Server : public testing_bucketpeer::StoreServer {
 public:
  explicit Server(Options options);

  int Port() const override { return http_->Port(); }
  std::string HostPort() const { return http_->HostPort(); }
  uint64_t RequestCount() const { return http_->RequestCount(); }
  testing_bucketpeer::Store& store() override { return store_; }
  testing_bucketpeer::Faults& faults() override { return faults_; }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  std::optional<testing_bucketpeer::Refusal> Check(const httplib::Request& req) const;
  void Fail(httplib::Response& res, const testing_bucketpeer::Refusal& r) const;
  void List(const httplib::Request& req, const std::string& bucket, httplib::Response& res) const;

  const Options options_;
  testing_bucketpeer::Store store_;
  testing_bucketpeer::Faults faults_;
  std::atomic<uint64_t> ids_{0};
  std::unique_ptr<testing_bucketpeer::HttpPeer> http_;
};

}  // namespace testing_bos
