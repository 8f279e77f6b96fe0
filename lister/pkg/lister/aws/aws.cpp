#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::aws {

using cx_logger::String;

cx_common::Status RunPagedListing(const ListArgs& args, const s3client::Client& svc, const PageRules& rules,
                                  const RetryOptions& retry) {
  PageFetch fetch = [&svc](const cx_common::ContextPtr& ctx, const s3client::ListObjectsInput& in,
                           const cx_logger::Logger&) { return svc.ListObjects(ctx, in); };
  return RunPagedListing(args, fetch, rules, retry);
}

cx_common::Status RunPagedListing(const ListArgs& args, const PageFetch& fetch, const PageRules& rules,
                                  const RetryOptions& retry) {
  ListArgs call = args;
  call.logger = args.logger.With(rules.logFields);
  const cx_logger::Logger& logger = call.logger;
  LogStart(logger, args.fragFileNum, args.fragMaxSize);

  Batcher batcher(call, args.prefix, /*skipFills=*/true);
  RetryBudget budget(kMaxRetry, retry.pause, /*restore=*/true, retry.clock);
  const cx_common::ContextPtr ctx = args.ctx ? args.ctx : cx_common::Background();

  // A batch's marker is the page's Marker element, which the service sends encoded; the service
  // compares a requested marker with keys as they are, so a stored marker is decoded before it
  // is sent again (sent encoded, keys between the key and its encoded form would be skipped).
  std::string marker = args.marker;
  if (rules.decodeMarkers && !marker.empty()) {
    if (auto decoded = s3client::QueryUnescape(marker)) marker = std::move(*decoded);
  }

  cx_common::Error lastErr;
  while (budget.Remaining() > 0) {
    if (CheckCanceled(ctx, logger)) return ctx->Err();
    logger.Info("listing objects", {String("marker", marker)});

    s3client::ListObjectsInput in;
    in.bucket = rules.bucket;
    in.prefix = args.prefix;
    in.marker = marker;
    in.maxKeys = kDefaultPageSize;
    in.encodingType = "url";
    auto page = fetch(rules.requestWithoutContext ? cx_common::Background() : ctx, in, logger);
    if (!page) {
      lastErr = page.error();
      if (!budget.Failed(ctx, logger.With({String("marker", marker)}), "failed to list objects", lastErr)) {
        return cx_common::Fail(lastErr);
      }
      continue;
    }
    const s3client::ListObjectsOutput& p = *page;
    if (rules.commonPrefixes) {
      if (auto st = rules.commonPrefixes(p, logger); !st) return st;
    }

    bool warned = false;
    auto batchMarker = [&]() -> std::string {
      if (p.Marker) return *p.Marker;
      if (!warned) logger.Warn("page marker is nil", {String("marker", marker)});
      warned = true;
      return "";
    };
    std::string lastKey;
    batcher.SetRetryShown(budget.Remaining());
    for (const s3client::Object& o : p.Contents) {
      auto c = std::make_shared<Content>();
      c->Key = rules.encodeKeys ? s3client::QueryEscape(o.Key) : o.Key;
      c->LastModified = o.LastModified.value_or(cx_common::WallTime{});
      c->Size = o.Size.value_or(0);
      lastKey = o.Key;
      batcher.Add(std::move(c), batchMarker);
    }

    // An empty NextMarker gives no position, like an absent one.
    const bool hasNext = p.NextMarker && !p.NextMarker->empty();
    std::string next = hasNext ? *p.NextMarker : lastKey;
    if (rules.decodeMarkers) {
      auto decoded = s3client::QueryUnescape(next);
      if (!decoded) {
        if (!rules.decodeErrorPrefix.empty()) {
          cx_common::Error e(rules.decodeErrorPrefix + "\"" + next + "\"");
          logger.Error("failed to decode the next marker", {cx_logger::ErrorField(decoded.error()),
                                                            String("page.NextMarker", next)});
          return cx_common::Fail(e);
        }
        logger.Info("failed to decode page.NextMarker",
                    {cx_logger::ErrorField(decoded.error()), String("page.NextMarker", next)});
        return cx_common::Fail(decoded.error());
      }
      next = std::move(*decoded);
    }

    if (!p.IsTruncated) {
      cx_common::Error e(rules.truncatedErrorWithPage ? "page.IsTruncated is nil, " + p.String()
                                                      : std::string("page.IsTruncated is nil"));
      logger.Error("page.IsTruncated is nil", {cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    if (*p.IsTruncated) {
      // A truncated page that names no position would start the listing over, for ever.
      if (next.empty()) {
        cx_common::Error e("truncated page without NextMarker and without keys, marker \"" + marker + "\"");
        logger.Error("listing does not advance", {cx_logger::ErrorField(e)});
        return cx_common::Fail(e);
      }
      budget.Succeeded();
      lastErr = cx_common::Error();
      marker = std::move(next);
      continue;
    }
    const bool pending = !batcher.Pending().Contents.empty() || batcher.Pending().Skip > 0;
    batcher.Finish(pending ? batchMarker() : std::string());
    return cx_common::Ok();
  }
  logger.Error("max retry limit reached", {cx_logger::ErrorField(lastErr)});
  return cx_common::Fail(lastErr);
}

S3ObjectLister::S3ObjectLister(std::string accessKeyID, std::string secretAccessKey, std::string bucket,
                               std::string region, std::shared_ptr<const s3client::Client> svc, RetryOptions retry)
    : accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      Bucket_(std::move(bucket)),
      Region_(std::move(region)),
      svc_(std::move(svc)),
      retry_(retry) {}

cx_common::Status S3ObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.bucket = Bucket_;
  rules.logFields = {String("platform", "S3"), String("bucket", Bucket_), String("region", Region_),
                     String("prefix", args.prefix)};
  return RunPagedListing(args, *svc_, rules, retry_);
}

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3ObjectLister(const std::string& accessKeyID,
                                                                    const std::string& secretAccessKey,
                                                                    const std::string& bucket,
                                                                    const std::string& region,
                                                                    S3ListerOptions options) {
  s3client::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region;
  cfg.endpoint = options.endpoint;
  cfg.tls = options.tls;
  cfg.pathStyle = options.pathStyle;
  cfg.transport = std::move(options.transport);
  auto svc = std::make_shared<const s3client::Client>(std::move(cfg));
  return std::make_shared<S3ObjectLister>(accessKeyID, secretAccessKey, bucket, region, std::move(svc),
                                          options.retry);
}

}  // namespace lister::lister::aws
