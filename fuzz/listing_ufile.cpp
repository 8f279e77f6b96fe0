// The UFile object listing's answer as the lister's client reads it (Request::ListObjects over a
// transport that answers these bytes): a 2xx answer is the JSON page, any other the service's
// error document; and the page the lister makes of a decoded one (ToPage). What must hold: an
// answer that is no page is an error with a text, a refusal is never a page, and the page keeps
// every listed object with its key, a size (0 for one that is no decimal number), and its time
// as listed in seconds, or none where none is listed or it lies beyond the times a listing holds.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/answer.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/ufile/ufile.h"

namespace ufile = lister::lister::ufile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto clock =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(1600000000)));
  const std::string body(cx_fuzz::Text(data, size));
  const ufile::Config cfg{"pub", "priv", "bkt", "cn-bj.ufile.test", "", false};
  ufile::Options options;
  options.tls = false;
  options.clock = clock;
  for (int status : {200, 403}) {
    auto request = ufile::Request::New(cfg, options, cx_fuzz::Answer(status, body));
    FUZZ_EXPECT(request.has_value());
    auto out = request->ListObjects(cx_common::Background(), "p/", "p/m", "", 1000);
    if (!out) {
      FUZZ_EXPECT(!out.error().Text().empty());
      continue;
    }
    FUZZ_EXPECT(status / 100 == 2);
    const std::vector<ufile::ListObjectsOutput::Object> listed = out->contents;
    const auto page = ufile::ToPage(std::move(*out), cx_logger::Logger::Nop());
    FUZZ_EXPECT(page.Objects.size() == listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      const auto& o = page.Objects[i];
      FUZZ_EXPECT(o.Key == listed[i].key);
      FUZZ_EXPECT(o.Size.has_value() && *o.Size >= 0);
      // A time as listed, unless none is listed or it lies beyond what a time holds.
      const auto& when = listed[i].lastModified;
      const bool holds = when && cx_common::SinceUnixEpoch(std::chrono::seconds(*when));
      FUZZ_EXPECT(o.LastModified.has_value() == holds);
      if (holds) FUZZ_EXPECT(o.LastModified->time_since_epoch() == std::chrono::seconds(*when));
    }
    FUZZ_EXPECT(page.Describe && page.Describe() == body);
  }
  return 0;
}
