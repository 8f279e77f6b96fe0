/*
 * Checks how DealHeader turns the headers of a BOS answer into the header map and user metadata,
 * and which key pairs New accepts. The header tests build their headers by hand and call
 * DealHeader directly; the New test reads the returned result and the captured log.
 */
#include "worker/pkg/transfer/bos/bos.h"

#include <gtest/gtest.h>

#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"

namespace worker::transfer::bos {
namespace {

TEST(BosDownloader, StorageClassTable) {
  // Only an empty or missing class and upper-case COLD become STANDARD; "cold" passes through
  // unchanged, which pins the comparison as case-sensitive.
  const struct {
    const char* cls;  // null: no header
    const char* want;
  } cases[] = {{"COLD", "STANDARD"}, {"", "STANDARD"}, {nullptr, "STANDARD"}, {"STANDARD_IA", "STANDARD_IA"},
               {"ARCHIVE", "ARCHIVE"}, {"cold", "cold"}, {"MAZ_STANDARD", "MAZ_STANDARD"}};
  for (const auto& c : cases) {
    fennic::Headers h;
    // A null entry leaves the header out, so a missing class and an empty one are tested apart.
    if (c.cls) h.Add("x-bce-storage-class", c.cls);
    EXPECT_EQ(DealHeader(h).first.Get("StorageClass"), c.want) << (c.cls ? c.cls : "none");
  }
}

TEST(BosDownloader, HeaderMapAndMetadata) {
  const fennic::Headers h = {{"Content-Length", "7"},         {"Content-Type", "text/plain"},
                             {"Content-MD5", "abc=="},        {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                             {"ETag", "\"e\""},               {"x-bce-meta-Owner", "ann"}};
  auto [m, meta] = DealHeader(h);
  EXPECT_EQ(m.Get("ContentLength"), "7");
  EXPECT_EQ(m.Get("ContentMd5"), "abc==");
  EXPECT_EQ(m.Get("LastModified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  // Has rather than Get: the input lacks these four headers, and their entries must exist all the
  // same.
  for (const char* k : {"CacheControl", "ContentDisposition", "ContentEncoding", "Expires"}) EXPECT_TRUE(m.Has(k)) << k;
  for (const char* k : {"Etag", "Crc64"}) EXPECT_FALSE(m.Has(k)) << k;
  EXPECT_EQ(meta.Get("X-Vabo-Meta-Owner"), "ann");
}

TEST(BosDownloader, OneKeyWithoutTheOtherFailsNew) {
  auto sink = std::make_shared<testing_support::LogSink>();
  Options o;
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  o.logger = cx_logger::NewConsoleLogger(sink);
  for (auto [ak, sk] : {std::pair<const char*, const char*>{"ak", ""}, {"", "sk"}}) {
    auto d = New(ak, sk, "bj", "bkt", "job-b", o);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().Text().starts_with("init bos client fail, err: ")) << d.error().Text();
  }
  // One log line for each failed New, so two half-given key pairs make two.
  EXPECT_EQ(sink->Count("get client err"), 2u);
  EXPECT_TRUE(New("", "", "bj", "bkt", "job-b", o).has_value());  // unsigned
  EXPECT_TRUE(New("ak", "sk", "bj", "bkt", "job-b", o).has_value());
}

}  // namespace
}  // namespace worker::transfer::bos
