// The S3-compatible lister: any service that speaks the S3 listing call at an endpoint the job
// names ("S3Protocol" sources), on the S3 page source of the aws package. In inner mode the
// endpoint is reached only through the outbound-safe client, so that a job cannot make the
// lister talk to internal hosts.
//
// Safe for concurrent List calls, one per prefix.
#pragma once

#include <memory>
#include <string>

#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::s3protocol {

using Options = SourceOptions;

class S3ObjectLister final : public FileLister {
 public:
  S3ObjectLister(std::string bucket, std::string endpoint, std::shared_ptr<const sources::s3::Client> svc,
                 std::string region, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const sources::s3::Client& svc() const { return *svc_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  const std::string bucket_;
  const std::string endpoint_;
  const std::shared_ptr<const sources::s3::Client> svc_;
  const std::string region_;
  const RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3Lister(const std::string& accessKeyID,
                                                              const std::string& secretAccessKey,
                                                              const std::string& bucket, const std::string& endpoint,
                                                              const std::string& region,
                                                              Options options = OptionsFromConfig());

}  // namespace lister::lister::s3protocol
