/*
 * Checks the OSS member without a network: DealHeader on hand-made answers, and New with a bucket
 * name it must refuse. The refusal test collects the log in a sink, because the error has to be
 * reported there as well as returned.
 */
#include "worker/pkg/transfer/oss/oss.h"

#include <gtest/gtest.h>

#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"

namespace worker::transfer::oss {
namespace {

// "ia" and "ARCHIVE" show that case matters: both miss the table and fall back to STANDARD.
TEST(OssDownloader, StorageClassTable) {
  const struct {
    const char* cls;  // null: no header
    const char* want;
  } cases[] = {{"IA", "STANDARD_IA"}, {"Archive", "ARCHIVE"}, {"Standard", "STANDARD"}, {"ia", "STANDARD"},
               {"ARCHIVE", "STANDARD"}, {"ColdArchive", "STANDARD"}, {nullptr, "STANDARD"}};
  for (const auto& c : cases) {
    fennic::Headers h;
    // The null row sends no header at all, so the fallback is also tested for absence.
    if (c.cls) h.Add("x-oss-storage-class", c.cls);
    EXPECT_EQ(DealHeader(h).first.Get("StorageClass"), c.want) << (c.cls ? c.cls : "none");
  }
}

TEST(OssDownloader, HeaderMapAndMetadata) {
  const fennic::Headers h = {{"Content-Length", "11"},
                             {"Content-Type", "text/plain"},
                             {"Content-Disposition", "attachment; filename=\"report 1 é.pdf\""},
                             {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                             {"ETag", "\"5EB63BBBE01EEED093CB22BB8F5ACDC3\""},
                             {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
                             {"x-oss-hash-crc64ecma", "5981764153023615706"},
                             {"X-OSS-Meta-Owner", "ann"},
                             {"x-oss-meta-tag", ""}};
  auto [m, meta] = DealHeader(h);
  EXPECT_EQ(m.Get("ContentLength"), "11");
  EXPECT_EQ(m.Get("ContentType"), "text/plain");
  // The file name is query-escaped inside its quotes, while the "attachment" part stays unchanged.
  EXPECT_EQ(m.Get("ContentDisposition"), "attachment; filename=\"report+1+%C3%A9.pdf\"");
  EXPECT_EQ(m.Get("LastModified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The header was sent as "ETag" and is looked up as "Etag", so this relies on header names
  // matching in any case.
  EXPECT_EQ(m.Get("Etag"), "\"5EB63BBBE01EEED093CB22BB8F5ACDC3\"");
  EXPECT_EQ(m.Get("ContentMd5"), "XrY7u+Ae7tCTyyK7j1rNww==");
  EXPECT_EQ(m.Get("Crc64"), "5981764153023615706");
  for (const char* k : {"CacheControl", "ContentEncoding", "Expires"}) EXPECT_TRUE(m.Has(k)) << k;  // empty, present
  EXPECT_EQ(meta.Get("X-Vabo-Meta-Owner"), "ann");
  // The tag was sent with an empty value; it must survive as a present entry and not be dropped.
  EXPECT_TRUE(meta.Has("X-Vabo-Meta-Tag"));
  // Without a CRC the entry is there and empty.
  EXPECT_TRUE(DealHeader({}).first.Has("Crc64"));
  // Get gives an empty string for a missing entry too, so the Has check above is what proves
  // presence.
  EXPECT_EQ(DealHeader({}).first.Get("Crc64"), "");
  // A value that is no media type stays as it came.
  EXPECT_EQ(DealHeader({{"Content-Disposition", "=;;"}}).first.Get("ContentDisposition"), "=;;");
}

TEST(OssDownloader, ABucketOffTheRuleIsRefusedAndLogged) {
  auto sink = std::make_shared<testing_support::LogSink>();
  Options o;
  // Frame refuses options without a counter, and New would then return before it reaches the
  // bucket check under test.
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  o.logger = cx_logger::NewConsoleLogger(sink);
  // The endpoint is valid, so only the bucket's capitals and underscore can cause the refusal.
  auto d = New("ak", "sk", "oss-cn-test.example.com", "Bad_Bucket", "job-o", o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(sink->Count("get client err"), 1u);
  // The job id has to appear exactly once, so the failure can be traced to its job and is not
  // logged twice.
  EXPECT_EQ(sink->Count("job-o"), 1u);
}

}  // namespace
}  // namespace worker::transfer::oss
