// The S3-compatible lister: any service that speaks the S3 listing call at an endpoint the job
// names ("S3Protocol" sources). Runs the paged listing of the aws package on a client made for
// that endpoint. In inner mode the endpoint is reached only through the outbound-safe client,
// so that a job cannot make the lister talk to internal hosts.
//
// Safe for concurrent List calls, one per prefix.
#pragma once

#include <memory>
#include <string>

#include "framework/fennic/transport.h"
#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::s3protocol {

struct Options {
  bool innerMode = true;
  // The client of the inner-mode probe and listing; null: the safe client allowing any port.
  fennic::TransportPtr safeTransport;
  // The client of outer mode; null: a plain curl transport.
  fennic::TransportPtr transport;
  aws::RetryOptions retry;
};

// Mode 0 of the "listerInfo" section (the default) is inner mode.
Options OptionsFromConfig();

class S3ObjectLister final : public FileLister {
 public:
  S3ObjectLister(std::string accessKey, std::string secretKey, std::string bucket, std::string endpoint,
                 std::shared_ptr<const s3client::Client> svc, std::string region, aws::RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const s3client::Client& svc() const { return *svc_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  const std::string accessKey_;
  const std::string secretKey_;
  const std::string bucket_;
  const std::string endpoint_;
  const std::shared_ptr<const s3client::Client> svc_;
  const std::string region_;
  const aws::RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3Lister(const std::string& accessKeyID,
                                                              const std::string& secretAccessKey,
                                                              const std::string& bucket, const std::string& endpoint,
                                                              const std::string& region,
                                                              Options options = OptionsFromConfig());

}  // namespace lister::lister::s3protocol
