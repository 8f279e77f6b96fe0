#include "lister/pkg/lister/s3protocol/s3protocol.h"

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"

namespace lister::lister::s3protocol {

using cx_logger::String;

Options OptionsFromConfig() {
  Options o;
  auto mode = cx_config::Get("listerInfo.Mode");
  o.innerMode = !mode || cx_config::ToSeconds(mode).count() == 0;
  return o;
}

S3ObjectLister::S3ObjectLister(std::string accessKey, std::string secretKey, std::string bucket, std::string endpoint,
                               std::shared_ptr<const s3client::Client> svc, std::string region,
                               aws::RetryOptions retry)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      bucket_(std::move(bucket)),
      endpoint_(std::move(endpoint)),
      svc_(std::move(svc)),
      region_(std::move(region)),
      retry_(retry) {}

cx_common::Status S3ObjectLister::List(const ListArgs& args) {
  aws::PageRules rules;
  rules.bucket = bucket_;
  rules.logFields = {String("platform", "S3Protocol"), String("Bucket", bucket_), String("endpoint", endpoint_),
                     String("prefix", args.prefix)};
  rules.decodeErrorPrefix = "invalid URL escape in key ";
  return aws::RunPagedListing(args, *svc_, rules, retry_);
}

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3Lister(const std::string& accessKeyID,
                                                              const std::string& secretAccessKey,
                                                              const std::string& bucket, const std::string& endpoint,
                                                              const std::string& region, Options options) {
  if (endpoint.empty()) return cx_common::Fail("invalid argument: no endpoint provided");
  s3client::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region.empty() ? "virtual-region" : region;
  cfg.pathStyle = true;
  cfg.tls = false;
  cfg.endpoint = endpoint;
  std::string probeURL;
  if (endpoint.starts_with("http")) {
    cfg.tls = endpoint.starts_with("https");
    auto parts = fennic::ParseUrl(endpoint);
    if (!parts) return cx_common::Fail(parts.error());
    // The host keeps its port as written, which ParseUrl fills in with the scheme's default.
    size_t start = endpoint.find("://");
    std::string_view rest = std::string_view(endpoint).substr(start == std::string::npos ? 0 : start + 3);
    cfg.endpoint = std::string(rest.substr(0, rest.find_first_of("/?#")));
    if (size_t at = cfg.endpoint.rfind('@'); at != std::string::npos) cfg.endpoint.erase(0, at + 1);
    probeURL = endpoint;
  } else {
    probeURL = "http://" + endpoint;
  }

  fennic::TransportPtr transport;
  if (options.innerMode) {
    transport = options.safeTransport ? options.safeTransport : fennic::NewSafeClient(fennic::WithAllowPorts({"allow_all"}));
    fennic::Request probe;
    probe.url = probeURL;
    auto answer = transport->Send(std::move(probe));
    if (!answer) {
      return cx_common::Fail("ssrf warning > invalid endpoint: " + probeURL + " can not get public ip > " +
                             answer.error().Text() + " ");
    }
    if (answer->body) (void)fennic::ReadAll(*answer->body, 1u << 20);  // any answer passes
  } else {
    transport = options.transport ? options.transport : fennic::NewCurlTransport();
  }
  // The listing requests go through the same client as the probe: a check made once before
  // would not hold for the addresses dialled later.
  cfg.transport = transport;

  if (cfg.endpoint.starts_with(bucket + ".")) {
    cfg.pathStyle = false;
    cfg.endpoint.erase(0, bucket.size() + 1);
  }
  auto svc = std::make_shared<const s3client::Client>(std::move(cfg));
  return std::make_shared<S3ObjectLister>(accessKeyID, secretAccessKey, bucket, endpoint, std::move(svc), region,
                                          options.retry);
}

}  // namespace lister::lister::s3protocol
