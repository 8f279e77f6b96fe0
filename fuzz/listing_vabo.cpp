// A page of vabo's bucket listing (the ListBucketResult document) as the vabo listers read it:
// decoded by the client (trelkit::DecodeBucketGetResult, which the internal endpoints' client
// shares), turned into the listing core's page (vabo::ToPage) with the public lister's RFC 3339
// times and with the internal lister's RFC 1123 times and whole keys (innervabo::ObjectKey: a
// page key below the listed prefix as it stands, another with the prefix before it, so that
// every key it hands on lies below the prefix), and its keys read as result-file versions
// by the failed-file lister. What must hold: a document that does not decode is an error with a
// text; a page keeps the marker, flag and prefixes, and of the objects exactly those whose time
// reads, in order, each with its key, that time and its size.
#include <string>
#include <vector>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/dravovabo/dravovabo.h"
#include "lister/pkg/lister/innervabo/innervabo.h"
#include "lister/pkg/lister/vabo/vabo.h"
#include "trelkit/object.h"

namespace vabo = lister::lister::vabo;

namespace {

void CheckPage(const trelkit::BucketGetResult& r, const vabo::TimeReader& readTime, const vabo::KeyMaker& keyOf) {
  const auto page = vabo::ToPage(r, readTime, keyOf, cx_logger::Logger::Nop());
  FUZZ_EXPECT(page.Marker == r.Marker);
  FUZZ_EXPECT(page.IsTruncated == r.IsTruncated);
  FUZZ_EXPECT(page.NextMarker.has_value() == !r.NextMarker.empty());
  FUZZ_EXPECT(page.CommonPrefixes == r.CommonPrefixes);
  size_t next = 0;
  for (const trelkit::Object& o : r.Contents) {
    auto t = readTime(o.LastModified);
    if (!t) {
      FUZZ_EXPECT(!t.error().Text().empty());
      continue;
    }
    FUZZ_EXPECT(next < page.Objects.size());
    const auto& po = page.Objects[next++];
    FUZZ_EXPECT(po.Key == (keyOf ? keyOf(o.Key) : o.Key));
    FUZZ_EXPECT(po.LastModified == *t);
    FUZZ_EXPECT(po.Size == o.Size);
  }
  FUZZ_EXPECT(next == page.Objects.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trelkit::BucketGetResult r;
  if (auto st = trelkit::DecodeBucketGetResult(cx_fuzz::Text(data, size), r); !st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    return 0;
  }
  CheckPage(r, cx_common::ParseRFC3339, nullptr);
  CheckPage(r, cx_common::ParseRFC1123, nullptr);
  const auto whole = [&r](const std::string& key) { return lister::lister::innervabo::ObjectKey(r.Prefix, key); };
  CheckPage(r, cx_common::ParseRFC1123, whole);
  for (const trelkit::Object& o : r.Contents) {
    const std::string key = whole(o.Key);
    FUZZ_EXPECT(key.starts_with(r.Prefix));
    FUZZ_EXPECT(key.ends_with(o.Key));
  }
  for (const trelkit::Object& o : r.Contents) {
    FUZZ_EXPECT(lister::lister::dravovabo::ResultFileVersion(o.Key, "failFiles/job.csv") >= 0);
  }
  return 0;
}
