// One page of the USS folder listing as the client reads it (parseBodyToFileInfos): the JSON
// object with the page's iteration token and its records. What must hold: a body that is no
// listing is an error with a text; a page's records each have a time, and its last record
// carries the page's token as its next marker.
#include <string>

#include "fuzz/fuzz.h"
#include "sources/uss/upyun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = sources::uss::parseBodyToFileInfos(cx_fuzz::Text(data, size));
  if (!page) {
    FUZZ_EXPECT(!page.error().Text().empty());
    return 0;
  }
  for (const auto& fi : page->files) FUZZ_EXPECT(fi.Time.has_value());
  if (!page->files.empty()) FUZZ_EXPECT(page->files.back().NextMarker == page->iter);
  return 0;
}
