// Listing of the lister's own files in its default bucket: the failed-file lister, which
// re-lists the files that failed in a job's earlier run from the job's newest failed-file list
// ("failFiles/<job>.csv", later versions "failFiles/<job>.csv.<n>"), and the ranged reader of
// uploaded line sources ("FILESUPLOAD/dravo_..."), which the line lister reads "dravo_"
// locations through.
//
// Both read the current default client anew for every look-up and part, so a client replaced
// meanwhile (new temporary credentials) is used from the next part on. The lister and the reader
// hold only values fixed at their creation: any number of calls may run on one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/text_lister.h"
#include "trelkit/client.h"

namespace lister::lister::dravovabo {

// Where the default client comes from; null: defaultVaboClient::GetClient.
using ClientSource = std::function<trelkit::ClientPtr()>;

// ---- failed-file lister ----------------------------------------------------------------------

struct FailFileOptions {
  ClientSource client;
  // The batch limits; null: FragMaxNum and FragMaxSize of global_conf, read at each listing.
  std::function<ListLimits()> limits;
  // The pause after a failed look-up or part, and the clock it sleeps on (null: the system clock).
  std::chrono::milliseconds retryPause = kRetryPause;
  cx_common::ClockPtr clock = nullptr;
};

class failFileLister {
 public:
  failFileLister() = default;
  explicit failFileLister(FailFileOptions options) : options_(std::move(options)) {}

  // Lists the rows of the job's newest failed-file list from `marker` (a CountMarker, "" for the
  // head) in batches whose Prefix is `prefix`. `srcService` is not used: the rows name the keys
  // as the job's source listing produced them.
  cx_common::Status ListFromVaboFile(const cx_common::ContextPtr& ctx, const std::string& taskId,
                                     const std::string& prefix, const std::string& marker,
                                     const ResultHandler& handler, const std::string& srcService,
                                     const cx_logger::Logger& logger) const;

 private:
  FailFileOptions options_;
};

struct LatestFailedFile {
  std::string key;  // empty: the job has no failed-file list
  int64_t size = 0;
};

// The newest failed-file list of the job from the first listing page (at most 1000 keys) of
// "failFiles/<job>.csv": the highest version wins, a key without a version is version 0, and of
// equal versions the first listed stays. A failed listing is asked again up to `tries` times.
cx_common::Result<LatestFailedFile> getLatestFailedFile(const cx_common::ContextPtr& ctx, trelkit::Client& client,
                                                        const std::string& taskId, int tries,
                                                        std::chrono::milliseconds pause = kRetryPause,
                                                        cx_common::ClockPtr clock = nullptr);

// The version of a listed result-file key: the decimal number after "<base>." ("failFiles/<job>.csv"),
// 0 for the base itself and for any other ending. The writer names a new list one above the
// highest version listed, so that this reader, which takes the highest, finds the newest.
int64_t ResultFileVersion(std::string_view key, std::string_view base);

// The row parser: "<key>,<size>,...,<upload id>", fields quoted as RFC 4180 does it where they
// hold a comma or a double quote; rows without quotes (all rows written before) split at every
// comma as they always did.
cx_common::Result<ContentPtr> toListerObject(std::string_view line);

// The part loop of a failed-file list: parts of kDownloadPartLimit asked whole, tries that count
// over the whole list, and rows that do not parse (empty ones included) skipped.
PartLoop FailFilePartLoop(const FailFileOptions& options);

// ---- uploaded line sources -------------------------------------------------------------------

// The ranged reader of the object "FILESUPLOAD/" + fileName of the default bucket.
class VABOPartialReader final : public PartialContentReader {
 public:
  explicit VABOPartialReader(std::string fileName, ClientSource client = nullptr);

  // A ranged GET bound to ctx; a refusal carries the answer's status as the error's peer status
  // (416 for a range that starts at or beyond the object's end).
  cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                    int64_t limit) override;
  // The object's length by HEAD, never cancelled.
  cx_common::Result<int64_t> TotalLen() override;

  const std::string& fileName() const { return fileName_; }

 private:
  const std::string fileName_;
  const ClientSource client_;
};

std::shared_ptr<VABOPartialReader> NewVABOPartialReader(std::string fileName);

// The maker of "dravo_" readers for LineSourceOptions::vaboReader.
std::function<cx_common::Result<std::shared_ptr<PartialContentReader>>(const std::string&)> VaboReaderMaker(
    ClientSource client = nullptr);

// The line-source options of this process with "dravo_" locations read from the default bucket:
// what the job engine hands to every TextLister it creates.
LineSourceOptions LineSourceOptionsWithVabo();

}  // namespace lister::lister::dravovabo
