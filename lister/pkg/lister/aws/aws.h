// The Amazon S3 lister, and the paged listing that every S3-family lister runs: ListObjects
// version 1 page by page with encoded keys, batches cut by the shared Batcher, failed passes
// counted by the shared RetryBudget. The S3-compatible, KS3 and Kodo S3 listers reuse
// RunPagedListing with the few rules in which they differ (PageRules).
//
// A lister holds only values fixed at its creation and is safe for concurrent List calls, one
// per prefix; each call keeps its own batch, marker and budget.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/s3client/s3client.h"

namespace lister::lister::aws {

// What one S3-family member does differently in the paged listing.
struct PageRules {
  std::string bucket;                     // the bucket named in requests
  std::vector<cx_logger::Field> logFields;  // the member's listing place
  bool encodeKeys = false;                // hand keys on query-encoded (pages carry them plain)
  bool decodeMarkers = true;              // next marker from the decoded NextMarker or last key
  // Non-empty: a marker that does not decode ends the listing with this text followed by the
  // undecodable text in double quotes, instead of the decoder's own error.
  std::string decodeErrorPrefix;
  bool truncatedErrorWithPage = true;     // "page.IsTruncated is nil, <page>", else without the page
  bool requestWithoutContext = false;     // the request itself cannot be cancelled
  // Set: called with each page before its objects, to list the page's common prefixes; an error
  // ends the listing with that error.
  std::function<cx_common::Status(const s3client::ListObjectsOutput&, const cx_logger::Logger&)> commonPrefixes;
};

// Requests one page. `logger` carries the listing's fields, for what the fetch itself reports
// (objects it cannot read, for instance).
using PageFetch = std::function<cx_common::Result<s3client::ListObjectsOutput>(
    const cx_common::ContextPtr& ctx, const s3client::ListObjectsInput& in, const cx_logger::Logger& logger)>;

// Pauses and time of the retry budget; tests shorten them.
struct RetryOptions {
  std::chrono::milliseconds pause = kRetryPause;
  cx_common::Clock* clock = nullptr;
};

// The paged listing of one prefix through `svc` (Batcher and RetryBudget of the listing contract).
cx_common::Status RunPagedListing(const ListArgs& args, const s3client::Client& svc, const PageRules& rules,
                                  const RetryOptions& retry);
// The same loop over pages that `fetch` brings, for members that do not speak through the S3
// client; `args.prefix` is the prefix requested and set on every batch.
cx_common::Status RunPagedListing(const ListArgs& args, const PageFetch& fetch, const PageRules& rules,
                                  const RetryOptions& retry);

struct S3ListerOptions {
  fennic::TransportPtr transport;  // null: a curl transport of the client's own
  std::string endpoint;            // empty: the region's default endpoint (tests point it elsewhere)
  bool tls = true;
  bool pathStyle = false;
  RetryOptions retry;
};

class S3ObjectLister final : public FileLister {
 public:
  S3ObjectLister(std::string accessKeyID, std::string secretAccessKey, std::string bucket, std::string region,
                 std::shared_ptr<const s3client::Client> svc, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Bucket() const { return Bucket_; }
  const std::string& Region() const { return Region_; }
  const s3client::Client& svc() const { return *svc_; }

 private:
  const std::string accessKeyID_;
  const std::string secretAccessKey_;
  const std::string Bucket_;
  const std::string Region_;
  const std::shared_ptr<const s3client::Client> svc_;
  const RetryOptions retry_;
};

// The lister of the source services "S3" and "S3International".
cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3ObjectLister(const std::string& accessKeyID,
                                                                    const std::string& secretAccessKey,
                                                                    const std::string& bucket,
                                                                    const std::string& region,
                                                                    S3ListerOptions options = {});

}  // namespace lister::lister::aws
