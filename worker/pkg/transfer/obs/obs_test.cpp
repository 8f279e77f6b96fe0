/*
 * Checks how DealHeader translates an OBS metadata answer, with hand-made headers and no request:
 * first the storage class table, then one full answer that holds both the headers it uses and
 * those it must ignore.
 */
#include "worker/pkg/transfer/obs/obs.h"

#include <gtest/gtest.h>

namespace worker::transfer::obs {
namespace {

// Lower-case "warm" and the unlisted DEEP_ARCHIVE pin the fallback: whatever is not an exact match
// becomes STANDARD.
TEST(ObsDownloader, StorageClassTable) {
  const struct {
    const char* cls;  // null: no header
    const char* want;
  } cases[] = {{"WARM", "STANDARD_IA"},   {"COLD", "ARCHIVE"}, {"INTELLIGENT_TIERING", "INTELLIGENT_TIERING"},
               {"STANDARD", "STANDARD"}, {"warm", "STANDARD"}, {"DEEP_ARCHIVE", "STANDARD"}, {nullptr, "STANDARD"}};
  for (const auto& c : cases) {
    fennic::Headers h;
    // A null class adds no header, which tests absence and not an empty value.
    if (c.cls) h.Add("x-obs-storage-class", c.cls);
    EXPECT_EQ(DealHeader(h).first.Get("StorageClass"), c.want) << (c.cls ? c.cls : "none");
  }
}

TEST(ObsDownloader, HeaderMapAndMetadata) {
  const fennic::Headers h = {{"Content-Length", "42"},
                             {"Content-Type", "image/png"},
                             {"Cache-Control", "max-age=1"},
                             {"Content-Disposition", "inline"},
                             {"Content-Encoding", "gzip"},
                             {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT"},
                             {"x-obs-expiration", "expiry-date=\"Mon, 11 Mar 2030 00:00:00 GMT\", rule-id=\"r1\""},
                             {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                             {"ETag", "\"abc\""},
                             {"x-obs-meta-Owner", "ann"}};
  auto [m, meta] = DealHeader(h);
  EXPECT_EQ(m.Get("ContentLength"), "42");
  EXPECT_EQ(m.Get("ContentType"), "image/png");
  // An OBS copy carries no cache control, disposition or encoding: present and empty.
  for (const char* k : {"CacheControl", "ContentDisposition", "ContentEncoding"}) {
    // Has is checked besides Get, since an empty string from Get alone would not prove that the
    // entry exists.
    EXPECT_TRUE(m.Has(k)) << k;
    EXPECT_EQ(m.Get(k), "") << k;
  }
  // The answer also holds a plain Expires header with another date; this value shows that only
  // "x-obs-expiration" is read.
  EXPECT_EQ(m.Get("Expires"), "expiry-date=\"Mon, 11 Mar 2030 00:00:00 GMT\", rule-id=\"r1\"");
  EXPECT_EQ(m.Get("LastModified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The answer does carry an ETag, so its absence here is deliberate: the pipeline then names the
  // source version by the metadata's version tag.
  for (const char* k : {"Etag", "ContentMd5", "Crc64"}) EXPECT_FALSE(m.Has(k)) << k;
  EXPECT_EQ(meta.Get("X-Vabo-Meta-Owner"), "ann");
}

}  // namespace
}  // namespace worker::transfer::obs
