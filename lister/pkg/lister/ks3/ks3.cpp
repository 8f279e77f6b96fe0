/*
 * Lists a KS3 bucket through the shared S3 paging loop. NewKS3ObjectLister settles the region and
 * endpoint, checks the bucket name and builds one client that signs the KS3 way. List then only
 * fills in the paging rules and passes them, with a page fetcher over that client, to
 * RunPagedListing. The lister's fields are const, so a List call changes nothing that another call
 * reads.
 */
#include "lister/pkg/lister/ks3/ks3.h"

namespace lister::lister::ks3 {

using cx_logger::String;

// The client must not be null, because List dereferences it without a check.
KS3ObjectLister::KS3ObjectLister(std::string bucket, std::string region, std::string endpoint,
                                 std::shared_ptr<const sources::s3::Client> svc, RetryOptions retry,
                                 std::chrono::milliseconds requestTimeout)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      svc_(std::move(svc)),
      retry_(retry),
      requestTimeout_(requestTimeout) {}

cx_common::Status KS3ObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.logFields = {String("platform", "KS3"), String("bucket", bucket_), String("region", region_),
                     String("endpoint", endpoint_), String("prefix", args.prefix)};
  rules.truncatedErrorWithPage = false;
  // The KS3 listing call takes no context: a cancellation is seen at the start of the next pass,
  // and a request that hangs ends at its time-out as a failed pass.
  rules.requestWithoutContext = true;
  rules.requestTimeout = requestTimeout_;
  return RunPagedListing(args, aws::S3PageFetch(*svc_, bucket_), rules, retry_);
}

// Fails before a client is built when the region, endpoint or bucket name can't be used.
cx_common::Result<std::shared_ptr<KS3ObjectLister>> NewKS3ObjectLister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket, std::string region,
                                                                      std::string endpoint, Options options) {
  if (region.empty() && endpoint.empty()) {
    return cx_common::Fail("invalid argument: neither region nor endpoint provided");
  }
  // At most one of the two lookups runs: after this one fills the endpoint, the region is already
  // set. If the caller gives both values, neither table is consulted and the pair is taken as it
  // stands, so a custom endpoint works with a known region.
  if (!region.empty() && endpoint.empty()) {
    auto it = region2Endpoint().find(region);
    if (it == region2Endpoint().end()) return cx_common::Fail("can not obtain endpoint: region=" + region);
    endpoint = it->second;
  }
  if (region.empty()) {
    auto it = endpoint2region().find(endpoint);
    if (it == endpoint2region().end()) return cx_common::Fail("can not obtain region: endpoint=" + endpoint);
    region = it->second;
  }
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  sources::s3::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  // Copied, not moved, because the lister takes the same region and endpoint below.
  cfg.region = region;
  cfg.endpoint = endpoint;
  cfg.tls = options.tls;
  cfg.signer = sources::s3::Signer::kKS3;
  cfg.transport = SourceTransport(options);
  auto svc = std::make_shared<const sources::s3::Client>(std::move(cfg));
  return std::make_shared<KS3ObjectLister>(bucket, region, endpoint, std::move(svc), options.retry,
                                           options.requestTimeout);
}

}  // namespace lister::lister::ks3
