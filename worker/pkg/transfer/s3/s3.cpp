#include "worker/pkg/transfer/s3/s3.h"

#include "framework/cx_logger/applog.h"

namespace worker::transfer::s3 {

namespace s3c = sources::s3;

namespace {

// A region is a label of the endpoint's host name: letters, digits and "-" only, so that no job
// can move the requests to another host.
cx_common::Status CheckRegion(const std::string& region) {
  for (unsigned char c : region) {
    if (!std::isalnum(c) && c != '-') {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid S3 region \"" + region + "\"");
    }
  }
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<std::shared_ptr<Downloader>> New(std::string accessKey, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options) {
  const cx_logger::Logger log = options.logger ? *options.logger : cx_logger::AppLogger();
  if (!options.counter) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "s3 downloader: no body counter");
  if (auto st = CheckRegion(region); !st) {
    log.Error("get client err", {cx_logger::String("jobid", jobId), cx_logger::ErrorField(st.error())});
    return cx_common::Fail(st.error());
  }
  s3c::Config cfg;
  cfg.credentials = {std::move(accessKey), std::move(secretKey), ""};
  cfg.region = region;
  if (!options.endpoint.empty()) {
    cfg.endpoint = options.endpoint;
    cfg.tls = false;
    cfg.pathStyle = true;  // a local server has no names for buckets
  }
  if (cfg.endpoint.empty()) cfg.endpoint = s3c::DefaultEndpoint(cfg.region);
  cfg.timeouts.total = PartTimeout(options.settings);
  cfg.transport = SourceTransport(options, cfg.endpoint, Redirects::kAnswered);
  auto client = std::make_shared<const s3c::Client>(std::move(cfg));
  (void)bucket;  // requests name the task's bucket, which is the job's
  MemberRules rules;
  rules.perFile = false;
  rules.storage = S3StorageClass;
  return std::make_shared<Downloader>(std::move(client), std::move(jobId), std::move(rules), std::move(options));
}

}  // namespace worker::transfer::s3
