// The UFile stand-in: the object listing of the service ("?listobjects", JSON with the size as
// decimal text and times as seconds since 1970) behind its "UCloud" header signature over
// "/<bucket>/<key>". Errors are the service's JSON documents with a non-zero RetCode. Starts on
// a free loopback port; safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "testing/bucketpeer/bucketpeer.h"

namespace testing_ufile {

struct Options {
  testing_bucketpeer::Credentials credentials = {};  // public key -> private key
  testing_bucketpeer::Quirks quirks = {};
  int64_t clockSkewSeconds = 900;
};

// The string this stand-in expects a request to be signed over.
std::string StringToSign(const httplib::Request& req);

class Server {
 public:
  explicit Server(Options options);

  int Port() const { return http_->Port(); }
  std::string HostPort() const { return http_->HostPort(); }
  uint64_t RequestCount() const { return http_->RequestCount(); }
  testing_bucketpeer::Store& store() { return store_; }
  testing_bucketpeer::Faults& faults() { return faults_; }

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

}  // namespace testing_ufile
