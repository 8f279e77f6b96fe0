// The BOS bucket listing's answer as the lister's client reads it (Client::ListObjects over a
// transport that answers these bytes): a 2xx answer is the JSON page, any other the service's
// error document; and the page the lister makes of a decoded one (ToPage). What must hold: an
// answer that is no page is an error with a text, a refusal is never a page, and the page keeps
// every listed object with its key and size, each with a time, and the answer for error texts.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/answer.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/bos/bos.h"

namespace bos = lister::lister::bos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto clock =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(1600000000)));
  const std::string body(cx_fuzz::Text(data, size));
  for (int status : {200, 403}) {
    const bos::Client client("ak", "sk", "bj.bos.test", false, cx_fuzz::Answer(status, body), clock);
    auto out = client.ListObjects(cx_common::Background(), "bkt", "p/", "p/m", 1000);
    if (!out) {
      FUZZ_EXPECT(!out.error().Text().empty());
      continue;
    }
    FUZZ_EXPECT(status / 100 == 2);
    const std::vector<bos::ListObjectsOutput::Object> listed = out->contents;
    const auto page = bos::ToPage(std::move(*out), *clock, cx_logger::Logger::Nop());
    FUZZ_EXPECT(page.Objects.size() == listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      FUZZ_EXPECT(page.Objects[i].Key == listed[i].key);
      FUZZ_EXPECT(page.Objects[i].Size == listed[i].size);
      FUZZ_EXPECT(page.Objects[i].LastModified.has_value());
    }
    FUZZ_EXPECT(page.Describe && page.Describe() == body);
  }
  return 0;
}
