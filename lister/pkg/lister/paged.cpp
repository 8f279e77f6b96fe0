#include "lister/pkg/lister/paged.h"

#include <strings.h>

#include <set>

#include "framework/fennic/escape.h"

namespace lister::lister {

using cx_logger::String;

namespace {

bool UrlEncoded(const Page& p) { return p.EncodingType && strcasecmp(p.EncodingType->c_str(), "url") == 0; }

// Turns the encoded elements of a page into plain text; the first that does not decode ends it.
cx_common::Status DecodePage(Page& p, const PageRules& rules, const cx_logger::Logger& logger) {
  if (!UrlEncoded(p)) return cx_common::Ok();
  auto decode = [&](std::string& text, std::string_view what) -> cx_common::Status {
    auto plain = fennic::QueryUnescape(text);
    if (plain) {
      text = std::move(*plain);
      return cx_common::Ok();
    }
    logger.Error("failed to decode the page", {cx_logger::ErrorField(plain.error()), String(std::string(what), text)});
    if (!rules.decodeErrorPrefix.empty()) return cx_common::Fail(rules.decodeErrorPrefix + "\"" + text + "\"");
    return cx_common::Fail(plain.error());
  };
  if (p.Marker) {
    if (auto st = decode(*p.Marker, "page.Marker"); !st) return st;
  }
  if (p.NextMarker) {
    if (auto st = decode(*p.NextMarker, "page.NextMarker"); !st) return st;
  }
  for (PageObject& o : p.Objects) {
    if (auto st = decode(o.Key, "key"); !st) return st;
  }
  for (std::string& cp : p.CommonPrefixes) {
    if (auto st = decode(cp, "page.CommonPrefix"); !st) return st;
  }
  return cx_common::Ok();
}

}  // namespace

ContentPtr ToContent(const PageObject& object) {
  auto c = std::make_shared<Content>();
  c->Key = fennic::QueryEscape(object.Key);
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
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(retry.clock);
  const cx_common::ContextPtr ctx = args.ctx ? args.ctx : cx_common::Background();

  // Batches carry their marker query-encoded; one that does not decode was not made here and is
  // sent as it stands.
  std::string marker = args.marker;
  if (!marker.empty()) {
    if (auto plain = fennic::QueryUnescape(marker)) {
      marker = std::move(*plain);
    } else {
      logger.Warn("resume marker is not query-encoded, sent as given", {String("marker", marker)});
    }
  }

  // The key of the last object offered, as handed on: a source that lists the keys after its
  // marker resumes from it with exactly the objects no batch held yet.
  std::string lastKey;
  // Keys listed again (see PageRules::keysAfterMarker): the first is logged when it comes, their
  // number when the listing ends. `after` holds the keys handed on that are after the current
  // marker, the only ones a page can repeat; on a source in byte order it holds at most the
  // keys of one page.
  std::set<std::string> after;
  int64_t repeated = 0;
  struct RepeatCount {
    const cx_logger::Logger& logger;
    const int64_t& repeated;
    ~RepeatCount() {
      if (repeated > 0) logger.Warn("keys listed again were skipped", {cx_logger::Int("skipped", repeated)});
    }
  } repeatCount{logger, repeated};
  auto listedAgain = [&](const PageObject& o) {
    if (!rules.keysAfterMarker) return false;
    if (o.Key > marker && after.insert(o.Key).second) return false;
    if (repeated++ == 0) {
      logger.Warn("skipped a key listed again", {String("first", fennic::QueryEscape(o.Key)),
                                                 String("marker", fennic::QueryEscape(marker))});
    }
    return true;
  };
  if (rules.maxRetry <= 0) {
    logger.Error("max retry limit reached", {cx_logger::ErrorField(cx_common::Error())});
    return cx_common::Fail(cx_common::Error());
  }
  for (;;) {
    // The tries of this page: a good page gives the next one all of them again.
    int left = rules.maxRetry;
    bool canceled = false;
    auto page = cx_common::Retry(
        ctx, *clock, retry.Policy(rules.maxRetry),
        [&](int attempt) -> cx_common::Result<Page> {
          if (CheckCanceled(ctx, logger)) {
            canceled = true;
            return cx_common::Fail(ctx->Err().error());
          }
          logger.Info("listing objects", {String("marker", marker)});
          PageRequest in;
          in.prefix = args.prefix;
          in.marker = marker;
          cx_common::ContextPtr requestCtx = ctx;
          cx_common::CancelFunc endRequest;
          if (rules.requestWithoutContext) {
            requestCtx = cx_common::Background();
            if (rules.requestTimeout.count() > 0) {
              std::tie(requestCtx, endRequest) = cx_common::WithTimeout(requestCtx, rules.requestTimeout);
            }
          }
          auto got = fetch(requestCtx, in, logger);
          if (endRequest) endRequest();
          if (!got) {
            left = rules.maxRetry - attempt;
            LogFailedTry(logger.With({String("marker", marker)}), "failed to list objects", got.error(), left);
          }
          return got;
        },
        [&](const cx_common::Error&, int) { return canceled ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
    if (!page) {
      if (canceled) return ctx->Err();
      if (left <= 0) return cx_common::Fail(page.error());
      // Ended during a pause.
      (void)CheckCanceled(ctx, logger);
      return ctx->Err();
    }
    Page& p = *page;
    if (auto st = DecodePage(p, rules, logger); !st) return st;
    if (rules.commonPrefixes) {
      if (auto st = rules.commonPrefixes(p, logger); !st) return st;
    }

    // A batch resumes after its last object: the page's own position would list the objects of
    // the batches already cut from that page a second time.
    auto batchMarker = [&]() -> std::string {
      return rules.batchMarkerIsRequestMarker ? fennic::QueryEscape(marker) : lastKey;
    };
    batcher.SetRetryShown(left);
    for (const PageObject& o : p.Objects) {
      if (listedAgain(o)) continue;
      auto c = ToContent(o);
      lastKey = c->Key;
      if (auto st = batcher.Add(std::move(c), batchMarker); !st) return st;
    }

    if (!p.IsTruncated) {
      cx_common::Error e(rules.truncatedErrorWithPage && p.Describe ? "page.IsTruncated is nil, " + p.Describe()
                                                                    : std::string("page.IsTruncated is nil"));
      logger.Error("page.IsTruncated is nil", {cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    if (*p.IsTruncated) {
      // An empty NextMarker gives no position, like an absent one: the page's last key does.
      std::string next;
      if (p.NextMarker && !p.NextMarker->empty()) {
        next = *p.NextMarker;
      } else if (!p.Objects.empty()) {
        next = p.Objects.back().Key;
      }
      // A truncated page that names no position, or the one it was asked from, would have the
      // listing ask for the same page for ever.
      if (next.empty() || next == marker) {
        cx_common::Error e(next.empty() ? "truncated page without NextMarker and without keys, marker \"" +
                                              fennic::QueryEscape(marker) + "\""
                                        : "listing does not advance: the page asked from marker \"" +
                                              fennic::QueryEscape(marker) + "\" names it as its next marker");
        logger.Error("listing does not advance", {cx_logger::ErrorField(e)});
        return cx_common::Fail(e);
      }
      marker = std::move(next);
      // The next pages list only keys after the new marker.
      after.erase(after.begin(), after.upper_bound(marker));
      continue;
    }
    const bool pending = !batcher.Pending().Contents.empty() || batcher.Pending().Skip > 0;
    return batcher.Finish(pending ? batchMarker() : std::string());
  }
}

}  // namespace lister::lister
