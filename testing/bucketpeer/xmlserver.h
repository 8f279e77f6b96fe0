// A stand-in of an object service with the S3-shaped listing (ListBucketResult XML, XML error
// documents) and the header signature: OSS and OBS are two dialects of it (testing/oss,
// testing/obs). Requests are checked in the order the real services use: signature, then an
// injected fault, then the bucket, then the operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/bucketpeer/bucketpeer.h"

namespace testing_bucketpeer {

struct XmlDialect {
  std::string scheme;                 // "OSS"
  std::vector<std::string> prefixes;  // the service's own headers: {"x-oss-"}
  bool keyEncodedInResource = false;  // the key is signed in its URL encoding, else as it stands
  std::vector<std::string> subresources;  // query names that are signed
  std::string xmlns;                      // of the ListBucketResult element; empty: none
  bool spaceAsPlus = true;                // how the url encoding of a listing writes a blank
  std::string requestIdHeader;            // "x-oss-request-id"
  int64_t defaultMaxKeys = 1000;
  std::string accessDeniedText;           // message of an unknown access key
};

struct XmlOptions {
  Credentials credentials = {};
  Quirks quirks = {};
  int64_t clockSkewSeconds = 900;
};

class XmlServer : public StoreServer {
 public:
  XmlServer(XmlDialect dialect, XmlOptions options);

  int Port() const override { return http_->Port(); }
  std::string HostPort() const { return http_->HostPort(); }
  uint64_t RequestCount() const { return http_->RequestCount(); }
  Store& store() override { return store_; }
  Faults& faults() override { return faults_; }
  // The string this stand-in expects a request to be signed over.
  std::string StringToSign(const httplib::Request& req) const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  std::optional<Refusal> Check(const httplib::Request& req) const;
  void Fail(httplib::Response& res, const Refusal& r, const std::string& stringToSign = {}) const;
  void List(const httplib::Request& req, const std::string& bucket, httplib::Response& res) const;

  const XmlDialect dialect_;
  const XmlOptions options_;
  Store store_;
  Faults faults_;
  std::atomic<uint64_t> ids_{0};
  std::unique_ptr<HttpPeer> http_;
};

}  // namespace testing_bucketpeer
