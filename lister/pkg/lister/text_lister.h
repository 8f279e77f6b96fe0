// Line sources: manifests and URL lists, one object per line, read in ranged parts of 2 MiB
// from a local file, a "dravo_" file in the lister's default bucket, or an HTTP(S) URL, and
// resumed from a CountMarker that names a part and a line in it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/fennic/escape.h"
#include "framework/fennic/transport.h"
#include "lister/pkg/lister/lister.h"

namespace lister::lister {

// The resume point of a line listing: the offset of the part holding the resume line and the
// index of the last line taken into account there (-1: none).
struct CountMarker {
  int64_t Offset = 0;
  int64_t Count = -1;
  // {"Offset":<n>,"Count":<n>}
  std::string String() const;
};

// Parses a marker; one that does not parse (the empty text included) gives {0, -1} beside the
// parse error. Absent keys stay 0.
cx_common::Result<CountMarker> NewCountMarker(std::string_view marker, CountMarker* fallback);

// CR LF and lone CR become LF, then the bytes are cut at each LF; always at least one line. The
// lines point into `data`.
std::vector<std::string_view> SplitLines(std::string_view data);

// The host names of the object store that the inner-mode client may reach although their
// addresses are not public: for every region of the configuration's "regions", its public and
// its internal storage host. Built at the first call from the configuration then in force.
const std::vector<std::string>& PermittedVaboHosts();

// Where line sources come from, and how they are reached.
struct LineSourceOptions {
  bool enableLocalManifestURL = false;  // allows absolute paths on the lister's disk
  bool innerMode = true;                // inner mode: job URLs go through the outbound-safe client
  std::vector<std::string> permittedHosts;  // the object store's host names the safe client may reach
  // Makes the reader of a "dravo_" location (the default bucket's "FILESUPLOAD/" files).
  std::function<cx_common::Result<std::shared_ptr<PartialContentReader>>(const std::string& fileName)> vaboReader;
  // The HTTP client for URL sources; null: chosen by the mode.
  fennic::TransportPtr httpTransport;
  std::chrono::milliseconds retryPause = kRetryPause;
  cx_common::ClockPtr clock = nullptr;  // what the pauses sleep on; null: the system clock
};

// The options of this process, from the lister's configuration (global_conf, listerInfo, regions).
LineSourceOptions LineSourceOptionsFromConfig();

// The reader of `location`: an absolute path, a "dravo_" file, or a URL.
cx_common::Result<std::shared_ptr<PartialContentReader>> NewPartialContentReader(const std::string& location,
                                                                                 const LineSourceOptions& options);

// ---- the part loop shared by the line listings -----------------------------------------------

// What sets one line listing apart from another in the shared part loop: the size of its reads,
// whether a good part gives the tries back, its messages and how its lines are judged.
struct PartLoop {
  int64_t partLimit = kPartLimit;
  // Asks only for what is left of the source; false: always a whole part, also near the end.
  bool askOnlyWhatIsLeft = true;
  bool restoreBudget = true;
  std::string_view readFailed = "failed to read partial content";
  std::string_view rangeNotSatisfied = "http GET range not satisfied";
  bool logPartLimit = true;    // "partLimit" in the "incomplete partial content" record
  bool skipEmptyLines = true;  // "ignore empty line" before the parser sees the line
  // A parser error that ends the listing; null: every parser error only skips its line.
  std::function<bool(const cx_common::Error&)> parseErrorEnds;
  std::chrono::milliseconds retryPause = kRetryPause;
  cx_common::ClockPtr clock = nullptr;
};

// The part loop of a manifest or a URL list (TextLister): parts of kPartLimit, and every parser
// error but an empty URL line ends the listing; the pauses are the options'.
PartLoop TextPartLoop(const LineSourceOptions& options);

// Lists the lines of a source of `length` bytes through `reader`, from `args.marker` on, in
// batches under the contract (args.filters apply). Each batch's marker names the last line it
// took. A marker that does not parse, or names a negative offset, lists from the head; one past
// the end of the source fails the listing. Runs in the caller's task.
cx_common::Status ListLineParts(const ListArgs& args, PartialContentReader& reader, int64_t length,
                                const LineParser& parser, const PartLoop& loop);

// The look-ups of a line listing (a source's length, the newest failed-file list): asks `ask`
// until it succeeds, `endsAtOnce` says its error is final, or `tries` asks failed (then the last
// error), pausing after each failure without a log line. The context is looked at before each ask.
template <class Ask>
auto AskWithTries(const cx_common::ContextPtr& ctx, int tries, std::chrono::milliseconds pause,
                  const cx_common::ClockPtr& clock, Ask&& ask,
                  const std::function<bool(const cx_common::Error&)>& endsAtOnce = nullptr) -> decltype(ask()) {
  const int most = std::max(tries, 1);
  int made = 0;
  bool final = false;
  auto r = cx_common::Retry(
      ctx, *cx_common::OrSystemClock(clock), ListingRetry(most, pause),
      [&](int attempt) -> decltype(ask()) {
        made = attempt;
        if (ctx && ctx->Done()) {
          final = true;
          return cx_common::Fail(ctx->Err().error());
        }
        auto got = ask();
        final = !got && endsAtOnce && endsAtOnce(got.error());
        return got;
      },
      [&](const cx_common::Error&, int) { return final ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
  // Ended during a pause: the context's own error, as at the next ask.
  if (!r && !final && made < most) return cx_common::Fail(ctx->Err().error());
  return r;
}

class TextLister final : public ManifestLister {
 public:
  TextLister(std::string location, LineSourceOptions options)
      : location_(std::move(location)), options_(std::move(options)) {}
  cx_common::Status ListLines(const ListArgs& args, const LineParser& parser) override;

 private:
  const std::string location_;
  const LineSourceOptions options_;
};

// The FileLister of a manifest: one key per line, optionally ",<size>".
class ManifestFileLister final : public FileLister {
 public:
  explicit ManifestFileLister(std::shared_ptr<ManifestLister> lines) : lines_(std::move(lines)) {}
  cx_common::Status List(const ListArgs& args) override;

 private:
  std::shared_ptr<ManifestLister> lines_;
};

// "<key>[,<size>[,...]]": the key up to the first comma (empty: an error), the size a decimal
// number of 0 or more (anything else lists as 0).
cx_common::Result<ContentPtr> ManifestLineToObject(std::string_view line);

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte "%XX".
using fennic::QueryEscape;

}  // namespace lister::lister
