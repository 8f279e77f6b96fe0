// A URL list: one URL per line, listed by the line lister in ranged parts from a resume marker
// (fuzz/lines.h: byte 0 the part size, the marker up to the first LF, the list after it); an
// even byte 0 lists in inner mode, an odd one outside it. Beside the checks of every line
// listing, each listed key is the query escape of a URL: it unescapes, to a text without a line
// break or surrounding blanks, and in inner mode to an http(s) URL of at most 4 KiB.
#include <cctype>

#include "framework/fennic/escape.h"
#include "fuzz/lines.h"
#include "lister/pkg/lister/urls/urls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cx_fuzz::LineInput in = cx_fuzz::SplitLineInput(data, size);
  const bool inner = in.partLimit % 2 == 0;
  lister::lister::LineSourceOptions options;
  options.retryPause = std::chrono::milliseconds(0);
  auto parser = [inner](std::string_view line) { return lister::lister::urls::ToListerObject(line, inner); };
  cx_fuzz::CheckLineListing(in, parser, lister::lister::TextPartLoop(options), false,
                            [inner](const lister::lister::Content& o) {
                              auto url = fennic::QueryUnescape(o.Key);
                              FUZZ_EXPECT(url);
                              FUZZ_EXPECT(fennic::QueryEscape(*url) == o.Key);
                              FUZZ_EXPECT(url->find_first_of("\r\n") == std::string::npos);
                              if (!url->empty()) {
                                FUZZ_EXPECT(!std::isspace(static_cast<unsigned char>(url->front())));
                                FUZZ_EXPECT(!std::isspace(static_cast<unsigned char>(url->back())));
                              }
                              if (inner) {
                                FUZZ_EXPECT(url->size() <= 4096);
                                FUZZ_EXPECT(url->starts_with("http://") || url->starts_with("https://"));
                              }
                            });
  return 0;
}
