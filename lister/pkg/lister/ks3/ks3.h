// The KS3 lister: the paged listing of the aws package over KS3's S3 interface, signed with the
// KS3 header signature, at the endpoint of the bucket's region (region and endpoint find each
// other through one table of the 11 KS3 regions).
//
// Safe for concurrent List calls, one per prefix.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::ks3 {

// KS3 region name -> endpoint host, and the reverse; lookups are exact and case-sensitive.
const std::map<std::string, std::string>& region2Endpoint();
const std::map<std::string, std::string>& endpoint2region();

struct Options {
  fennic::TransportPtr transport;  // null: a curl transport of the client's own
  bool tls = true;                 // the KS3 client's default; tests speak plain http
  aws::RetryOptions retry;
};

class KS3ObjectLister final : public FileLister {
 public:
  KS3ObjectLister(std::string accessKeyID, std::string secretAccessKey, std::string bucket, std::string region,
                  std::string endpoint, std::shared_ptr<const s3client::Client> svc, aws::RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Region() const { return Region_; }
  const std::string& Endpoint() const { return Endpoint_; }
  const s3client::Client& svc() const { return *svc_; }

 private:
  const std::string accessKeyID_;
  const std::string secretAccessKey_;
  const std::string Bucket_;
  const std::string Region_;
  const std::string Endpoint_;
  const std::shared_ptr<const s3client::Client> svc_;
  const aws::RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<KS3ObjectLister>> NewKS3ObjectLister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket, std::string region,
                                                                      std::string endpoint, Options options = {});

}  // namespace lister::lister::ks3
