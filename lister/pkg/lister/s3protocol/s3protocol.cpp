/*
 * Makes a lister for one bucket at an endpoint given as text. NewS3Lister checks its arguments,
 * reads the endpoint into a client configuration, in inner mode sends one probe through the
 * transport the client will use, and last settles how the bucket is addressed. The finished client
 * is const and shared with the lister, whose List only joins the page source to its rules and
 * leaves paging and retries to RunPagedListing.
 */
#include "lister/pkg/lister/s3protocol/s3protocol.h"

namespace lister::lister::s3protocol {

using cx_logger::String;

S3ObjectLister::S3ObjectLister(std::string bucket, std::string endpoint, std::shared_ptr<const sources::s3::Client> svc,
                               std::string region, RetryOptions retry)
    : bucket_(std::move(bucket)),
      endpoint_(std::move(endpoint)),
      svc_(std::move(svc)),
      region_(std::move(region)),
      retry_(retry) {}

cx_common::Status S3ObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.logFields = {String("platform", "S3Protocol"), String("Bucket", bucket_), String("endpoint", endpoint_),
                     String("prefix", args.prefix)};
  rules.decodeErrorPrefix = "invalid URL escape in key ";
  return RunPagedListing(args, aws::S3PageFetch(*svc_, bucket_), rules, retry_);
}

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3Lister(const std::string& accessKeyID,
                                                              const std::string& secretAccessKey,
                                                              const std::string& bucket, const std::string& endpoint,
                                                              const std::string& region, Options options) {
  if (endpoint.empty()) return cx_common::Fail("invalid argument: no endpoint provided");
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  auto host = ParseEndpointHost(endpoint);
  if (!host) return cx_common::Fail(host.error());
  sources::s3::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  // Only the client sees this fallback: the lister gets `region` as given, so its region() can be
  // empty.
  cfg.region = region.empty() ? "virtual-region" : region;
  cfg.pathStyle = true;
  cfg.tls = host->tls;
  cfg.endpoint = host->host;
  const std::string probeURL = host->isURL ? endpoint : "http://" + endpoint;

  // The listing requests go through the same client as the probe: a check made once before
  // would not hold for the addresses dialled later.
  cfg.transport = SourceTransport(options);
  if (options.innerMode) {
    fennic::Request probe;
    probe.url = probeURL;
    auto answer = cfg.transport->Send(std::move(probe));
    if (!answer) {
      return cx_common::Fail("ssrf warning > invalid endpoint: " + probeURL + " can not get public ip > " +
                             answer.error().Text() + " ");
    }
    if (answer->body) (void)fennic::ReadAll(*answer->body, 1u << 20);  // any answer passes
  }

  // The dot is part of the match: for bucket "bkt", "bkt.s3.example.com" becomes endpoint
  // "s3.example.com" with path style off, while "bktx.example.com" stays whole. The probe above
  // still used the full host.
  if (cfg.endpoint.starts_with(bucket + ".")) {
    cfg.pathStyle = false;
    cfg.endpoint.erase(0, bucket.size() + 1);
  }
  auto svc = std::make_shared<const sources::s3::Client>(std::move(cfg));
  return std::make_shared<S3ObjectLister>(bucket, endpoint, std::move(svc), region, options.retry);
}

}  // namespace lister::lister::s3protocol
