// The Amazon S3 lister, and the page source every lister over the S3 client shares: ListObjects
// version 1 page by page through the listing core's paged listing. The S3-compatible, KS3 and
// Kodo S3 listers run the same page source with their own few rules.
//
// A lister holds only values fixed at its creation and is safe for concurrent List calls, one
// per prefix; each call keeps its own batch, marker and budget.
#pragma once

#include <memory>
#include <string>

#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"
#include "sources/s3/s3client.h"

namespace lister::lister::aws {

// The neutral page of a ListObjects answer.
Page ToPage(sources::s3::ListObjectsOutput out);

// Pages of `bucket` through `svc`. The client must outlive the listings that use the fetch.
PageFetch S3PageFetch(const sources::s3::Client& svc, std::string bucket);

struct S3ListerOptions : SourceOptions {
  explicit S3ListerOptions(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  std::string endpoint;  // empty: the region's default endpoint (tests point it elsewhere)
  bool tls = true;
  bool pathStyle = false;
};

class S3ObjectLister final : public FileLister {
 public:
  S3ObjectLister(std::string bucket, std::string region, std::shared_ptr<const sources::s3::Client> svc,
                 RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Bucket() const { return bucket_; }
  const std::string& Region() const { return region_; }
  const sources::s3::Client& svc() const { return *svc_; }

 private:
  const std::string bucket_;
  const std::string region_;
  const std::shared_ptr<const sources::s3::Client> svc_;
  const RetryOptions retry_;
};

// The lister of the source services "S3" and "S3International".
cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3ObjectLister(const std::string& accessKeyID,
                                                                    const std::string& secretAccessKey,
                                                                    const std::string& bucket,
                                                                    const std::string& region,
                                                                    S3ListerOptions options = S3ListerOptions(OptionsFromConfig()));

}  // namespace lister::lister::aws
