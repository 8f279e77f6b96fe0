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
#include "sources/ks3/ks3.h"

namespace lister::lister::ks3 {

using sources::ks3::endpoint2region;
using sources::ks3::region2Endpoint;

inline constexpr std::chrono::milliseconds kKS3RequestTimeout{60000};

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  bool tls = true;  // the KS3 client's default; tests speak plain http
  // Bounds each listing request, which the listing's context does not reach.
  std::chrono::milliseconds requestTimeout = kKS3RequestTimeout;
};

class KS3ObjectLister final : public FileLister {
 public:
  KS3ObjectLister(std::string bucket, std::string region, std::string endpoint,
                  std::shared_ptr<const sources::s3::Client> svc, RetryOptions retry,
                  std::chrono::milliseconds requestTimeout = kKS3RequestTimeout);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Region() const { return region_; }
  const std::string& Endpoint() const { return endpoint_; }
  const sources::s3::Client& svc() const { return *svc_; }

 private:
  const std::string bucket_;
  const std::string region_;
  const std::string endpoint_;
  const std::shared_ptr<const sources::s3::Client> svc_;
  const RetryOptions retry_;
  const std::chrono::milliseconds requestTimeout_;
};

cx_common::Result<std::shared_ptr<KS3ObjectLister>> NewKS3ObjectLister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket, std::string region,
                                                                      std::string endpoint,
                                                                      Options options = Options(OptionsFromConfig()));

}  // namespace lister::lister::ks3
