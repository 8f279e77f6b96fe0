// A manifest: one object per line, "<key>" or "<key>,<size>[,...]", listed by the line lister in
// ranged parts from a resume marker (fuzz/lines.h: byte 0 the part size, the marker up to the
// first LF, the manifest after it). Beside the checks of every line listing, each listed object
// has a key without a line break and a size of 0 or more.
#include "fuzz/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cx_fuzz::LineInput in = cx_fuzz::SplitLineInput(data, size);
  lister::lister::LineSourceOptions options;
  options.retryPause = std::chrono::milliseconds(0);
  cx_fuzz::CheckLineListing(in, lister::lister::ManifestLineToObject, lister::lister::TextPartLoop(options), false,
                            [](const lister::lister::Content& o) {
                              FUZZ_EXPECT(!o.Key.empty());
                              FUZZ_EXPECT(o.Key.find_first_of("\r\n") == std::string::npos);
                              FUZZ_EXPECT(o.Size >= 0);
                            });
  return 0;
}
