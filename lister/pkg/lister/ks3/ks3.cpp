#include "lister/pkg/lister/ks3/ks3.h"

namespace lister::lister::ks3 {

using cx_logger::String;

const std::map<std::string, std::string>& region2Endpoint() {
  static const std::map<std::string, std::string> m = {
      {"BEIJING", "ks3-cn-beijing.ksyuncs.com"},         {"SHANGHAI", "ks3-cn-shanghai.ksyuncs.com"},
      {"GUANGZHOU", "ks3-cn-guangzhou.ksyuncs.com"},     {"QINGDAO", "ks3-cn-qingdao.ksyuncs.com"},
      {"HONGKONG", "ks3-cn-hk-1.ksyuncs.com"},           {"HANGZHOU", "ks3-cn-hangzhou.ksyuncs.com"},
      {"RUSSIA", "ks3-rus.ksyuncs.com"},                 {"SINGAPORE", "ks3-sgp.ksyuncs.com"},
      {"JR_BEIJING", "ks3-jr-beijing.ksyuncs.com"},      {"JR_SHANGHAI", "ks3-jr-shanghai.ksyuncs.com"},
      {"GOV_BEIJING", "ks3-gov-beijing.ksyuncs.com"},
  };
  return m;
}

const std::map<std::string, std::string>& endpoint2region() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> r;
    for (const auto& [region, endpoint] : region2Endpoint()) r.emplace(endpoint, region);
    return r;
  }();
  return m;
}

KS3ObjectLister::KS3ObjectLister(std::string bucket, std::string region, std::string endpoint,
                                 std::shared_ptr<const s3client::Client> svc, RetryOptions retry,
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

cx_common::Result<std::shared_ptr<KS3ObjectLister>> NewKS3ObjectLister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket, std::string region,
                                                                      std::string endpoint, Options options) {
  if (region.empty() && endpoint.empty()) {
    return cx_common::Fail("invalid argument: neither region nor endpoint provided");
  }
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
  if (auto st = s3client::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  s3client::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region;
  cfg.endpoint = endpoint;
  cfg.tls = options.tls;
  cfg.signer = s3client::Signer::kKS3;
  cfg.transport = SourceTransport(options);
  auto svc = std::make_shared<const s3client::Client>(std::move(cfg));
  return std::make_shared<KS3ObjectLister>(bucket, region, endpoint, std::move(svc), options.retry,
                                           options.requestTimeout);
}

}  // namespace lister::lister::ks3
