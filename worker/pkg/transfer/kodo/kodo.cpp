/*
 * Assembles a downloader from two clients: an S3 client for the object requests and a bucket
 * manager for the status of a key. They meet in the amendMeta rule, which asks the manager for the
 * status and writes the resulting "StorageClass" into the metadata. Arguments and target host are
 * checked before the region query, so a bad job fails without a network call. The options are read
 * throughout and moved into the downloader only at the end.
 */
#include "worker/pkg/transfer/kodo/kodo.h"

#include "framework/cx_logger/applog.h"
#include "sources/kodo/kodo.h"
#include "sources/kodo/storage.h"

namespace worker::transfer::kodo {

namespace s3c = sources::s3;
namespace lk = sources::kodo;
using cx_common::ErrorKind;

std::string StorageClassOfType(int type) {
  if (type == 1) return "STANDARD_IA";
  if (type == 2) return "ARCHIVE";
  return "STANDARD";
}

cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey, std::string region,
                                                       std::string bucket, std::string jobId, std::string endpoint,
                                                       Options options) {
  const cx_logger::Logger log = options.s3.logger ? *options.s3.logger : cx_logger::AppLogger();
  if (!options.s3.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "kodo downloader: no body counter");
  auto target = lk::KodoS3Target(bucket, region, endpoint);
  if (!target) return cx_common::Fail(ErrorKind::kInvalidArgument, target.error().Text());
  // The target can resolve without an error and still have no host, as for the endpoint "nodots",
  // which has no label to split off.
  if (target->host.empty()) return cx_common::Fail(ErrorKind::kInvalidArgument, "invalid S3 Domain");

  s3c::Config cfg;
  cfg.credentials = {accessKey, secretKey, ""};
  // Only the signing region comes from this table: "z1" signs as "cn-north-1", while an unlisted
  // region such as "nozone" leaves it empty.
  auto zone = lk::ZoneSigningRegion().find(region);
  cfg.region = zone == lk::ZoneSigningRegion().end() ? std::string() : zone->second;
  cfg.signRegionAsGiven = true;  // an endpoint without a zone signs with the empty region
  cfg.endpoint = target->host;
  // A job's https endpoint stays https; the zones' own hosts serve https too.
  cfg.tls = endpoint.empty() || target->endpointTLS;
  cfg.pathStyle = false;
  cfg.timeouts.total = s3::PartTimeout(options.s3.settings);
  cfg.transport = s3::SourceTransport(options.s3, target->host, s3::Redirects::kGuarded);
  auto client = std::make_shared<const s3c::Client>(std::move(cfg));

  lk::Config kc;
  kc.UcURL = options.ucURL;
  kc.UseHTTPS = options.manageHTTPS;
  kc.Timeout = options.ManageTimeout;
  // The same transport serves the region query here and the later status calls.
  const fennic::TransportPtr manage = options.manageTransport ? options.manageTransport : lk::DefaultClient();
  auto zoneOfBucket = lk::GetRegion(manage, cx_common::Background(), kc, accessKey, bucket);
  if (!zoneOfBucket) {
    log.Error("kodo GetRegion error", {cx_logger::String("jobid", jobId), cx_logger::ErrorField(zoneOfBucket.error())});
    return cx_common::Fail(zoneOfBucket.error());
  }
  // The region must be set before the configuration is moved into the manager on the next line.
  kc.Region = *zoneOfBucket;
  auto manager = std::make_shared<const lk::BucketManager>(lk::Mac{accessKey, secretKey}, std::move(kc), manage);

  s3::MemberRules rules;
  rules.bucket = target->virtualBucketName;
  rules.perFile = false;
  // Only a placeholder: amendMeta below overwrites it or fails the request.
  rules.storage = [](const std::string&) { return std::string("STANDARD"); };  // the status decides
  // Captures the manager by shared pointer, which keeps it alive as long as the rule.
  rules.amendMeta = [manager](const cx_common::ContextPtr& ctx, const Task& task, SourceMeta& meta,
                              const cx_logger::Logger& l) -> cx_common::Status {
    // Uses the job's bucket, not rules.bucket: with the endpoint "kvb.s3.amazonaws.com" the S3
    // requests name "kvb" while the status still names the job's bucket.
    auto info = manager->Stat(ctx ? ctx : cx_common::Background(), task.SrcBucket, task.FilePath);
    if (!info) {
      l.Error("BucketManager.Stat Err", {cx_logger::ErrorField(info.error())});
      return cx_common::Fail(info.error());
    }
    meta.header.Set("StorageClass", StorageClassOfType(info->Type));
    return cx_common::Ok();
  };
  return std::make_shared<s3::Downloader>(std::move(client), std::move(jobId), std::move(rules),
                                          std::move(options.s3));
}

}  // namespace worker::transfer::kodo
