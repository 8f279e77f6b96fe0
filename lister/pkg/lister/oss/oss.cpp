/*
 * Lists a bucket page by page through RunPagedListing, with the page fetch shared with the aws
 * lister. The factory checks endpoint and bucket name before it builds the client, and List only
 * settles the prefix and the log fields.
 */
#include "lister/pkg/lister/oss/oss.h"

#include "lister/pkg/lister/aws/aws.h"
#include "sources/oss/oss.h"

namespace lister::lister::oss {

using cx_logger::String;

cx_common::Status CheckBucketName(const std::string& bucket) {
  if (sources::oss::ValidBucketName(bucket)) return cx_common::Ok();
  return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "bucket name " + bucket + " is invalid");
}

OSSObjectLister::OSSObjectLister(std::string bucket, std::shared_ptr<const sources::s3::Client> client, RetryOptions retry)
    : bucket_(std::move(bucket)), client_(std::move(client)), retry_(retry) {}

cx_common::Status OSSObjectLister::List(const ListArgs& args) {
  // A copy, since `args` is const and the prefix may have to be filled in. It must be settled
  // before the calls below, which use it for the log fields, the requests and the batches.
  ListArgs call = args;
  if (call.prefix.empty()) call.prefix = call.srcPrefix;
  PageRules rules;
  rules.logFields = {String("platform", "OSS"), String("prefix", call.prefix)};
  return RunPagedListing(call, aws::S3PageFetch(*client_, bucket_), rules, retry_);
}

cx_common::Result<std::shared_ptr<OSSObjectLister>> NewOSSLister(const std::string& accessKeyId,
                                                                const std::string& accessKeySecret,
                                                                const std::string& endpoint, const std::string& bucket,
                                                                Options options) {
  // Tested first, so that an empty bucket gets this text and not the one of CheckBucketName.
  if (endpoint.empty() || bucket.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "endpoint or bucket empty");
  auto host = ParseEndpointHost(endpoint);
  if (!host) return cx_common::Fail(host.error());
  if (auto st = CheckEndpointHost(host->host); !st) return cx_common::Fail(st.error());
  if (auto st = CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  sources::s3::Config cfg;
  cfg.credentials = {accessKeyId, accessKeySecret, ""};
  cfg.endpoint = host->host;
  cfg.tls = host->isURL ? host->tls : options.tls;
  cfg.signer = sources::s3::Signer::kOSS;
  cfg.timeouts.connect = kOSSTimeout;
  // The smallest whole rate makes this a limit on stalled transfers, not a demand for speed on
  // slow ones.
  cfg.timeouts.low_speed_bytes = 1;
  cfg.timeouts.low_speed_time = kOSSTimeout;
  cfg.transport = SourceTransport(options);
  return std::make_shared<OSSObjectLister>(bucket, std::make_shared<const sources::s3::Client>(std::move(cfg)),
                                           options.retry);
}

}  // namespace lister::lister::oss
