// Kodo's own file listing as the CDN lister reads it: the answer of the "/list" call
// (BucketManager::ListFiles over a transport that answers these bytes, a 2xx answer the JSON
// page, any other an error document), each listed item as the lister hands it on
// (cdnVOtoListerObject), and the bucket query service's answer that names the listing host
// (GetRegion). What must hold: an answer that is no page is an error with a text, a refusal is
// never a page, a page has more only when it names a marker, and every item is handed on with
// its size and its put time, or refused with a text.
#include <chrono>
#include <string>

#include "fuzz/answer.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/kodo/kodo.h"

namespace kodo = lister::lister::kodo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(cx_fuzz::Text(data, size));
  kodo::Config cfg;
  cfg.RsfURL = "http://rsf.kodo.test";
  cfg.UcURL = "http://uc.kodo.test";
  const auto ctx = cx_common::Background();
  for (int status : {200, 612}) {
    const auto answer = cx_fuzz::Answer(status, body);
    const kodo::BucketManager manager(kodo::Mac{"ak", "sk"}, cfg, answer);
    auto files = manager.ListFiles(ctx, "bkt", "p/", "", "p/m", 1000);
    if (!files) {
      FUZZ_EXPECT(!files.error().Text().empty());
    } else {
      FUZZ_EXPECT(status / 100 == 2);
      FUZZ_EXPECT(files->hasNext == !files->nextMarker.empty());
      for (const kodo::ListItem& item : files->items) {
        auto c = kodo::cdnVOtoListerObject(item);
        if (!c) {
          FUZZ_EXPECT(!c.error().Text().empty());
          continue;
        }
        FUZZ_EXPECT(*c != nullptr);
        FUZZ_EXPECT((*c)->Size == item.Fsize);
        FUZZ_EXPECT((*c)->LastModified.time_since_epoch() == std::chrono::nanoseconds(item.PutTime) * 100);
      }
    }
    auto region = kodo::GetRegion(answer, ctx, cfg, "ak", "bkt");
    if (!region) FUZZ_EXPECT(!region.error().Text().empty());
    else FUZZ_EXPECT(status / 100 == 2);
  }
  return 0;
}
