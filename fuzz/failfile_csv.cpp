// The failed-file list a retry job reads back: rows "<key>,<size>,<time>,<reason>,<upload id>"
// (fields with a comma or a double quote quoted), listed by the failed-file lister's part loop
// from a resume marker (fuzz/lines.h: byte 0 the part size, the marker up to the first LF, the
// list after it). Beside the checks of every line listing: each listed object has a key without
// a line break; and a row that reads, written again by the writer of the list (DumpFailedFile),
// reads back as the same key, size and upload id.
#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_logger/applog.h"
#include "fuzz/lines.h"
#include "lister/pkg/lister/dravovabo/dravovabo.h"
#include "lister/pkg/resultfile/rows.h"

namespace {

void CheckRow(const lister::lister::Content& o) {
  FUZZ_EXPECT(!o.Key.empty());
  FUZZ_EXPECT(o.Key.find_first_of("\r\n") == std::string::npos);
  api::FragResult result;
  api::File& f = (*result.mutable_failedfiles())[1];
  f.set_fullpath(o.Key);
  f.set_size(o.Size);
  f.set_failedreason("copy failed, \"retry\"");
  f.set_uploadid(o.UploadId);
  std::string row = lister::resultfile::DumpFailedFile(result, std::chrono::system_clock::time_point{});
  FUZZ_EXPECT(!row.empty() && row.back() == '\n');
  row.pop_back();
  FUZZ_EXPECT(row.find_first_of("\r\n") == std::string::npos);
  auto again = lister::lister::dravovabo::toListerObject(row);
  FUZZ_EXPECT(again);
  FUZZ_EXPECT((*again)->Key == o.Key);
  FUZZ_EXPECT((*again)->Size == o.Size);
  FUZZ_EXPECT((*again)->UploadId == o.UploadId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (cx_logger::SetAppLogger(cx_logger::Logger::Nop()), true);
  (void)quiet;
  const cx_fuzz::LineInput in = cx_fuzz::SplitLineInput(data, size);
  lister::lister::dravovabo::FailFileOptions options;
  options.retryPause = std::chrono::milliseconds(0);
  // Every row on its own, as the lister reads it.
  size_t rows = 0;
  for (std::string_view line : lister::lister::SplitLines(in.content)) {
    if (++rows > 64) break;
    auto o = lister::lister::dravovabo::toListerObject(line);
    if (!o) {
      FUZZ_EXPECT(!o.error().Text().empty());
      continue;
    }
    CheckRow(**o);
  }
  cx_fuzz::CheckLineListing(in, lister::lister::dravovabo::toListerObject,
                            lister::lister::dravovabo::FailFilePartLoop(options), true,
                            [](const lister::lister::Content& o) {
                              FUZZ_EXPECT(!o.Key.empty());
                              FUZZ_EXPECT(o.Key.find_first_of("\r\n") == std::string::npos);
                            });
  return 0;
}
