/*
 * Builds the downloader for S3-compatible endpoints that the job itself names. The endpoint is
 * parsed and checked, a leading bucket name is split off to choose the addressing style, and the
 * remaining host configures both the client and its transport. No request is sent here.
 */
#include "worker/pkg/transfer/s3protocol/s3protocol.h"

#include "framework/cx_logger/applog.h"
#include "sources/common/endpoint.h"

namespace worker::transfer::s3protocol {

namespace s3c = sources::s3;

cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey,
                                                       std::string bucket, std::string jobId, std::string endpoint,
                                                       std::string region, s3::Options options) {
  const cx_logger::Logger log = options.logger ? *options.logger : cx_logger::AppLogger();
  if (!options.counter) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "s3protocol downloader: no body counter");
  }
  if (endpoint.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(kNoEndpoint));
  auto parsed = sources::common::ParseEndpointHost(endpoint);
  if (!parsed) return cx_common::Fail(parsed.error());
  if (auto st = sources::common::CheckEndpointHost(parsed->host); !st) return cx_common::Fail(st.error());
  s3c::Config cfg;
  cfg.credentials = {std::move(accessKey), std::move(secretKey), ""};
  cfg.tls = parsed->tls;
  std::string host = parsed->host;
  // With bucket "bkt", "bkt.s3.example.com" becomes "s3.example.com" with the bucket addressed in
  // the host name. The dot in the prefix keeps "bkt2.example.com" whole and path-style.
  if (!bucket.empty() && host.starts_with(bucket + ".")) {
    host.erase(0, bucket.size() + 1);
    cfg.pathStyle = false;
  } else {
    cfg.pathStyle = true;
  }
  // A host of just the bucket and a dot leaves nothing after the erase.
  if (host.empty()) {
    auto err = cx_common::Error(cx_common::ErrorKind::kInvalidArgument, "invalid S3 endpoint \"" + endpoint + "\"");
    log.Error("get client err", {cx_logger::String("jobid", jobId), cx_logger::ErrorField(err)});
    return cx_common::Fail(err);
  }
  cfg.endpoint = host;
  cfg.region = region.empty() ? std::string(kVirtualRegion) : region;
  cfg.timeouts.total = s3::PartTimeout(options.settings);
  // Must come before options is moved into the Downloader below.
  cfg.transport = s3::SourceTransport(options, host, s3::Redirects::kGuarded);
  s3::MemberRules rules;
  rules.bucket = bucket;
  rules.perFile = true;
  rules.storage = s3::S3ProtocolStorageClass;
  rules.metaPanic = " DownloadMeta panic";  // with its leading blank, as the records have always read
  return std::make_shared<s3::Downloader>(std::make_shared<const s3c::Client>(std::move(cfg)), std::move(jobId),
                                          std::move(rules), std::move(options));
}

}  // namespace worker::transfer::s3protocol
