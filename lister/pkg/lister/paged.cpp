#include "lister/pkg/lister/paged.h"

#include "framework/fennic/escape.h"

namespace lister::lister {

using cx_logger::String;

ContentPtr ToContent(const PageObject& object, bool encodeKey) {
  auto c = std::make_shared<Content>();
  c->Key = encodeKey ? fennic::QueryEscape(object.Key) : object.Key;
  c->LastModified = object.LastModified.value_or(cx_common::WallTime{});
  c->Size = object.Size.value_or(0);
  return c;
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
    if (auto decoded = fennic::QueryUnescape(marker)) marker = std::move(*decoded);
  }

  cx_common::Error lastErr;
  while (budget.Remaining() > 0) {
    if (CheckCanceled(ctx, logger)) return ctx->Err();
    logger.Info("listing objects", {String("marker", marker)});

    PageRequest in;
    in.prefix = args.prefix;
    in.marker = marker;
    auto page = fetch(rules.requestWithoutContext ? cx_common::Background() : ctx, in, logger);
    if (!page) {
      lastErr = page.error();
      if (!budget.Failed(ctx, logger.With({String("marker", marker)}), "failed to list objects", lastErr)) {
        return cx_common::Fail(lastErr);
      }
      continue;
    }
    const Page& p = *page;
    if (rules.commonPrefixes) {
      if (auto st = rules.commonPrefixes(p, logger); !st) return st;
    }

    bool warned = false;
    auto batchMarker = [&]() -> std::string {
      if (rules.batchMarkerIsRequestMarker) return marker;
      if (p.Marker) return *p.Marker;
      if (!warned) logger.Warn("page marker is nil", {String("marker", marker)});
      warned = true;
      return "";
    };
    std::string lastKey;
    batcher.SetRetryShown(budget.Remaining());
    for (const PageObject& o : p.Objects) {
      lastKey = o.Key;
      batcher.Add(ToContent(o, rules.encodeKeys), batchMarker);
    }

    // An empty NextMarker gives no position, like an absent one.
    const bool hasNext = p.NextMarker && !p.NextMarker->empty();
    std::string next = hasNext ? *p.NextMarker : lastKey;
    if (rules.decodeMarkers) {
      auto decoded = fennic::QueryUnescape(next);
      if (!decoded) {
        if (!rules.decodeErrorPrefix.empty()) {
          cx_common::Error e(rules.decodeErrorPrefix + "\"" + next + "\"");
          logger.Error("failed to decode the next marker",
                       {cx_logger::ErrorField(decoded.error()), String("page.NextMarker", next)});
          return cx_common::Fail(e);
        }
        logger.Info("failed to decode page.NextMarker",
                    {cx_logger::ErrorField(decoded.error()), String("page.NextMarker", next)});
        return cx_common::Fail(decoded.error());
      }
      next = std::move(*decoded);
    }

    if (!p.IsTruncated) {
      cx_common::Error e(rules.truncatedErrorWithPage && p.Describe ? "page.IsTruncated is nil, " + p.Describe()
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

}  // namespace lister::lister
