#include "lister/pkg/lister/kodo/kodo.h"

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"

namespace lister::lister::kodo {

using cx_logger::String;

const std::map<std::string, std::string>& RegionToEndpoint() {
  static const std::map<std::string, std::string> m = {
      {"z0", "s3-cn-east-1.qiniucs.com"},      {"z1", "s3-cn-north-1.qiniucs.com"},
      {"z2", "s3-cn-south-1.qiniucs.com"},     {"na0", "s3-us-north-1.qiniucs.com"},
      {"as0", "s3-ap-southeast-1.qiniucs.com"},
  };
  return m;
}

Options OptionsFromConfig() {
  Options o;
  auto mode = cx_config::Get("listerInfo.Mode");
  o.innerMode = !mode || cx_config::ToSeconds(mode).count() == 0;
  return o;
}

// ---- Kodo S3 --------------------------------------------------------------------------------

KodoS3ObjectLister::KodoS3ObjectLister(std::string accessKey, std::string secretKey, std::string bucket,
                                       std::string region, std::string endpoint, std::string virtualBucketName,
                                       std::shared_ptr<const s3client::Client> svc, aws::RetryOptions retry)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      bucket_(std::move(bucket)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      virtualBucketName_(std::move(virtualBucketName)),
      svc_(std::move(svc)),
      retry_(retry) {}

cx_common::Status KodoS3ObjectLister::List(const ListArgs& args) {
  aws::PageRules rules;
  rules.bucket = virtualBucketName_;
  rules.logFields = {String("platform", "KODO"), String("Bucket", bucket_), String("Region", region_),
                     String("prefix", args.prefix)};
  rules.encodeKeys = true;
  // Kodo's S3 interface sends keys plain whatever the encoding asked for: its keys and markers
  // are taken as they come.
  rules.decodeMarkers = false;
  return aws::RunPagedListing(args, *svc_, rules, retry_);
}

cx_common::Result<std::shared_ptr<KodoS3ObjectLister>> NewKODOS3Lister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region,
                                                                      const std::string& endpoint, Options options) {
  s3client::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region;
  cfg.pathStyle = false;
  cfg.tls = false;
  std::string host, virtualBucket;
  if (endpoint.empty()) {
    if (region.empty()) return cx_common::Fail("invalid argument: neither Region nor endpoint provided");
    auto it = RegionToEndpoint().find(region);
    if (it == RegionToEndpoint().end()) return cx_common::Fail("invalid kodo area");
    host = it->second;
    virtualBucket = bucket;
  } else {
    std::string h = endpoint;
    if (endpoint.starts_with("http")) {
      auto parts = fennic::ParseUrl(endpoint);
      if (!parts) return cx_common::Fail(parts.error());
      size_t start = endpoint.find("://");
      std::string_view rest = std::string_view(endpoint).substr(start == std::string::npos ? 0 : start + 3);
      h = std::string(rest.substr(0, rest.find_first_of("/?#")));
      if (size_t at = h.rfind('@'); at != std::string::npos) h.erase(0, at + 1);
    }
    size_t dot = h.find('.');
    if (dot == std::string::npos || dot == 0) return cx_common::Fail("invalid S3 Domain");
    virtualBucket = h.substr(0, dot);
    host = h.substr(dot + 1);
  }
  if (host.empty()) return cx_common::Fail("can not obtain endpoint by Region");
  cfg.endpoint = host;
  if (options.innerMode) {
    cfg.transport =
        options.safeTransport ? options.safeTransport : fennic::NewSafeClient(fennic::WithAllowPorts({"allow_all"}));
  } else {
    cfg.transport = options.transport ? options.transport : fennic::NewCurlTransport();
  }
  auto svc = std::make_shared<const s3client::Client>(std::move(cfg));
  return std::make_shared<KodoS3ObjectLister>(accessKeyID, secretAccessKey, bucket, region, host, virtualBucket,
                                              std::move(svc), options.retry);
}

// ---- Kodo CDN -------------------------------------------------------------------------------

ContentPtr cdnVOtoListerObject(const ListItem& item) {
  auto c = std::make_shared<Content>();
  c->Key = s3client::QueryEscape(item.Key);
  c->LastModified = cx_common::WallTime(std::chrono::duration_cast<cx_common::WallTime::duration>(
      std::chrono::nanoseconds(item.PutTime) * 100));
  c->Size = item.Fsize;
  return c;
}

KodoCDNObjectLister::KodoCDNObjectLister(std::string accessKey, std::string secretKey, std::string bucket,
                                         std::string region, Mac mac, Config cfg, fennic::TransportPtr client,
                                         aws::RetryOptions retry)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      Bucket_(std::move(bucket)),
      Region_(std::move(region)),
      mac_(std::move(mac)),
      cfg_(std::move(cfg)),
      client_(std::move(client)),
      retry_(retry) {}

cx_common::Status KodoCDNObjectLister::List(const ListArgs& args) {
  ListArgs call = args;
  call.logger = args.logger.With({String("platform", "KODOCDN"), String("bucket", Bucket_), String("region", Region_),
                                  String("prefix", args.prefix)});
  const cx_logger::Logger& logger = call.logger;
  LogStart(logger, args.fragFileNum, args.fragMaxSize);
  const BucketManager manager(mac_, cfg_, client_);
  const cx_common::ContextPtr ctx = args.ctx ? args.ctx : cx_common::Background();

  Batcher batcher(call, args.prefix, /*skipFills=*/true);
  RetryBudget budget(kMaxRetry, retry_.pause, /*restore=*/true, retry_.clock);
  std::string marker = args.marker;
  cx_common::Error lastErr;
  while (budget.Remaining() > 0) {
    if (CheckCanceled(ctx, logger)) return ctx->Err();
    logger.Info("listing objects", {String("marker", marker)});
    auto page = manager.ListFiles(ctx, Bucket_, args.prefix, "", marker, static_cast<int>(kDefaultPageSize));
    if (!page) {
      lastErr = page.error();
      if (!budget.Failed(ctx, logger.With({String("marker", marker)}), "failed to list objects", lastErr)) {
        return cx_common::Fail(lastErr);
      }
      continue;
    }
    batcher.SetRetryShown(budget.Remaining());
    for (const ListItem& item : page->items) batcher.Add(cdnVOtoListerObject(item), marker);
    if (page->hasNext) {
      budget.Succeeded();
      lastErr = cx_common::Error();
      marker = page->nextMarker;
      continue;
    }
    batcher.Finish(marker);
    return cx_common::Ok();
  }
  return cx_common::Fail(lastErr);
}

cx_common::Result<std::shared_ptr<KodoCDNObjectLister>> NewKODOCDNLister(const std::string& accessKey,
                                                                        const std::string& secretKey,
                                                                        const std::string& bucket,
                                                                        const std::string& region,
                                                                        CDNOptions options) {
  Mac mac{accessKey, secretKey};
  Config cfg;
  if (!region.empty()) {
    auto r = GetRegionByID(region);
    if (!r) return cx_common::Fail("invalid argument: unknown KODO Region " + region);
    cfg.Region = *r;
  }
  cfg.RsfURL = options.rsfURL;
  return std::make_shared<KodoCDNObjectLister>(accessKey, secretKey, bucket, region, std::move(mac), std::move(cfg),
                                               options.client ? options.client : DefaultClient(), options.retry);
}

}  // namespace lister::lister::kodo
