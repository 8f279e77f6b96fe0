// The OSS lister: the paged listing over the service's S3-shaped bucket listing (keys asked for
// url-encoded), signed with the "OSS" header signature, at the endpoint the job names. An empty
// prefix lists the job's source prefix, which is then the prefix of every batch.
//
// Safe for concurrent List calls, one per prefix.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"
#include "sources/s3/s3client.h"

namespace lister::lister::oss {

// Connect and read/write time-outs of the service's requests.
inline constexpr std::chrono::seconds kOSSTimeout{600};

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  bool tls = true;  // for an endpoint written without a scheme
};

// The service's bucket-name rule (sources::oss::ValidBucketName), failing with the lister's own
// text "bucket name <bucket> is invalid".
cx_common::Status CheckBucketName(const std::string& bucket);

class OSSObjectLister final : public FileLister {
 public:
  OSSObjectLister(std::string bucket, std::shared_ptr<const sources::s3::Client> client, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const sources::s3::Client& client() const { return *client_; }

 private:
  const std::string bucket_;
  const std::shared_ptr<const sources::s3::Client> client_;
  const RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<OSSObjectLister>> NewOSSLister(const std::string& accessKeyId,
                                                                const std::string& accessKeySecret,
                                                                const std::string& endpoint, const std::string& bucket,
                                                                Options options = Options(OptionsFromConfig()));

}  // namespace lister::lister::oss
