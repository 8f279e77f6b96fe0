// The paged listing every lister of a paged source runs: one page requested at a time from a
// resume marker, its objects cut into batches by the Batcher, each page tried again under the
// listing's retry policy, the next page found from the page's own position. A source lister supplies only
// what differs: how a page is fetched (PageFetch, into the neutral Page below) and the few
// rules in which its service departs from the common one (PageRules).
//
// RunPagedListing runs in the caller's task and keeps all its state local, so any number of
// calls may run at once on one lister.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "lister/pkg/lister/lister.h"

namespace lister::lister {

// One object of a page, with its key as the page gives it.
struct PageObject {
  std::string Key;
  std::optional<cx_common::WallTime> LastModified;
  std::optional<int64_t> Size;
};

// The listed object of a page object with a plain key: the key handed on query-encoded, the
// one form every lister gives the engine.
ContentPtr ToContent(const PageObject& object);

// One page of a paged source. Absent elements stay unset: the loop tells an absent marker or
// flag from an empty one.
struct Page {
  std::optional<std::string> Marker;      // the position the page was asked from, as echoed
  std::optional<std::string> NextMarker;  // where the next page starts
  std::optional<bool> IsTruncated;        // more pages follow
  std::optional<std::string> EncodingType;
  std::vector<PageObject> Objects;
  std::vector<std::string> CommonPrefixes;
  // A readable one-line form of the page for error texts; null: no form.
  std::function<std::string()> Describe;
};

// What the loop asks of the source for one page.
struct PageRequest {
  std::string prefix;
  std::string marker;
  int64_t maxKeys = kDefaultPageSize;
  std::string encodingType = "url";
};

// Requests one page. `logger` carries the listing's fields, for what the fetch itself reports
// (objects it cannot read, for instance).
using PageFetch = std::function<cx_common::Result<Page>(const cx_common::ContextPtr& ctx, const PageRequest& request,
                                                        const cx_logger::Logger& logger)>;

// What one member of the paged family does differently.
struct PageRules {
  std::vector<cx_logger::Field> logFields;  // the member's listing place
  // Non-empty: a page element that does not decode ends the listing with this text followed by
  // the undecodable text in double quotes, instead of the decoder's own error.
  std::string decodeErrorPrefix;
  bool truncatedErrorWithPage = true;  // "page.IsTruncated is nil, <page>", else without the page
  // The request itself cannot be cancelled: it is bounded by `requestTimeout` instead (zero:
  // unbounded).
  bool requestWithoutContext = false;
  std::chrono::milliseconds requestTimeout{0};
  // A batch carries the marker its page was requested with, not its last key (sources whose
  // markers are not keys).
  bool batchMarkerIsRequestMarker = false;
  // Markers are keys, and every page lists only keys after the marker it was asked from, in byte
  // order: a key that is not after that marker, or that this listing handed on already, was
  // listed before and is skipped, neither handed on nor counted. A server that pages by walking
  // its directories keeps the first promise but not the order within a page, and so can list a
  // key again on the next page; its keys out of order are still handed on. False for services
  // whose markers are their own tokens or whose order is their own: every key is handed on.
  bool keysAfterMarker = true;
  // Tries of one page: failed requests in a row that the listing survives, plus one; a good
  // page gives them all back.
  int maxRetry = kMaxRetry;
  // Set: called with each page before its objects, to list the page's common prefixes (given
  // decoded); an error ends the listing with that error.
  std::function<cx_common::Status(const Page&, const cx_logger::Logger&)> commonPrefixes;
};

// Pauses and time of a page's tries; tests shorten them.
struct RetryOptions {
  std::chrono::milliseconds pause = kRetryPause;
  cx_common::ClockPtr clock = nullptr;  // null: the system clock

  // The policy of `tries` tries of one page, `pause` apart.
  cx_common::RetryPolicy Policy(int tries) const { return ListingRetry(tries, pause); }
};

// The paged listing of `args.prefix` over the pages `fetch` brings; `args.prefix` is set on
// every batch.
//
// Keys, markers and common prefixes are read as the page says it sends them: decoded when its
// EncodingType is "url", as they are otherwise, whatever the request asked (some servers ignore
// the request). The loop works on plain keys: markers go back plain, as the service compares
// them with keys; keys and batch markers are handed on query-encoded, so a marker given as
// `args.marker` is decoded before it is sent. A batch's marker is the key of its last object (of
// the last it turned away, for a batch of skips), so that a listing resumed from it lists exactly
// the objects no batch held yet; a page's own position would repeat the batches already cut from
// that page. A truncated page whose next marker is empty or
// repeats the one it was asked with ends the listing with an error: it would never end.
cx_common::Status RunPagedListing(const ListArgs& args, const PageFetch& fetch, const PageRules& rules,
                                  const RetryOptions& retry);

}  // namespace lister::lister
