#include "worker/pkg/transfer/ks3/ks3.h"

#include <gtest/gtest.h>

#include "sources/ks3/ks3.h"
#include "testing/objectapi/standin.h"
#include "testing/support/to_peer_testing.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::ks3 {
namespace {

using transfertest::CountingBucket;

constexpr char kEndpoint[] = "ks3-cn-beijing.ksyuncs.com";

// A null server leaves the transport unset, which is enough for tests that look at the client's
// configuration alone. The counter is set in either case, because New refuses options without one.
s3::Options At(const testing_objectapi::Server* s) {
  s3::Options o;
  o.settings.DownloadPartTimeout = 30;
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
    return transfertest::CountInto(tn.StatisticBytes, std::move(body));
  };
  if (s) o.transport = std::make_shared<testing_support::ToPeer>(s->base());
  return o;
}

Task TaskOf(const std::string& key, int64_t size = 0) {
  Task t;
  t.TaskId = "job";
  t.SrcBucket = "srcbkt";
  t.FilePath = key;
  t.Size = size;
  return t;
}

TEST(KS3Downloader, EndpointTable) {
  // Every endpoint of the table is the host of the requests and names the region signed for.
  for (const auto& [endpoint, region] : sources::ks3::endpoint2region()) {
    auto d = ks3::New("ak", "sk", endpoint, "bkt", "job", At(nullptr));
    ASSERT_TRUE(d) << endpoint;
    EXPECT_EQ((*d)->client().config().region, region);
    // The bucket goes in front of the host, and the blank in the key is written as %20, not as a
    // plus sign.
    EXPECT_EQ((*d)->client().ObjectURL("bkt", "a b"), "https://bkt." + endpoint + "/a%20b");
  }
  // Pins the size of the table, so that adding or dropping a row has to be matched here.
  EXPECT_EQ(sources::ks3::endpoint2region().size(), 11u);
  // The upper-case host and the one with a trailing blank show that the lookup neither folds case
  // nor trims; the message repeats the endpoint as it was given.
  for (const std::string bad : {"BEIJING", "", "ks3-cn-beijing.ksyuncs.com ", "KS3-CN-BEIJING.KSYUNCS.COM",
                                "ks3-us-west-1.ksyuncs.com"}) {
    auto d = ks3::New("ak", "sk", bad, "bkt", "job", At(nullptr));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Text(), "can not obtain region: endpoint=" + bad);
  }
}

TEST(KS3Downloader, ExpiresForm) {
  EXPECT_EQ(ExpiresForm("Thu, 01 Dec 1994 16:00:00 GMT"), "1994-12-01 16:00:00 +0000 UTC");
  EXPECT_EQ(ExpiresForm("Sun, 06 Nov 1994 08:49:37 GMT"), "1994-11-06 08:49:37 +0000 UTC");
  // This is the case in which the metadata rule drops the header instead of rewriting it.
  EXPECT_EQ(ExpiresForm("0"), std::nullopt);
}

TEST(KS3Downloader, AgainstTheStandinThatChecksItsSignature) {
  auto s = testing_objectapi::Server::Start({testing_objectapi::Dialect::kKS3, "ks3-ak", "ks3-sk"});
  ASSERT_TRUE(s);
  std::string content(500, 'q');
  // The period of 23 does not line up with round offsets, so bytes read from a wrong place tend to
  // differ: offset 0 holds 'A', offset 100 holds 'A' + 8.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 23);
  s->Put("srcbkt", "dir/a b+c.bin", content,
         {{"Content-Type", "image/png"},
          {"Expires", "Thu, 01 Dec 1994 16:00:00 GMT"},
          {"x-kss-storage-class", "ARCHIVE"},
          {"x-kss-meta-color", "blue"},
          {"x-kss-meta-blank", ""}});
  auto d = ks3::New("ks3-ak", "ks3-sk", kEndpoint, "srcbkt", "job", At(s.get()));
  ASSERT_TRUE(d);
  auto st = transfertest::CheckTransInMem(**d, TaskOf("dir/a b+c.bin", 500), content,
                                          /*perFileSlots=*/false);
  EXPECT_TRUE(st) << st.error().Text();

  CountingBucket bucket;
  auto m = (*d)->DownloadMeta(cx_common::Background(), TaskOf("dir/a b+c.bin"), bucket);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->header.Get("StorageClass"), "STANDARD");  // whatever the source's class
  EXPECT_EQ(m->header.Get("Expires"), "1994-12-01 16:00:00 +0000 UTC");
  EXPECT_EQ(m->header.Get("ContentType"), "image/png");
  EXPECT_EQ(m->header.Get("LastModified"), "Wed, 21 Oct 2015 07:28:00 UTC");
  EXPECT_FALSE(m->header.Has("CacheControl"));
  EXPECT_EQ(m->meta.Get("X-Vabo-Meta-Color"), "blue");
  EXPECT_FALSE(m->meta.Has("X-Vabo-Meta-Blank"));
  EXPECT_EQ(s->refused(), 0) << "every request's signature checked";

  // A wrong secret is refused by the stand-in's own check.
  auto wrong = ks3::New("ks3-ak", "not-the-secret", kEndpoint, "srcbkt", "job", At(s.get()));
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->DownloadMeta(cx_common::Background(), TaskOf("dir/a b+c.bin"), bucket);
  ASSERT_FALSE(refused);
  // The count goes from 0 to 1: DownloadMeta sends a single request, although this member calls
  // every error retryable.
  EXPECT_EQ(s->refused(), 1);
}

TEST(KS3Downloader, EveryErrorGetsTheSecondAttempt) {
  auto s = testing_objectapi::Server::Start({testing_objectapi::Dialect::kKS3, "ks3-ak", "ks3-sk"});
  ASSERT_TRUE(s);
  auto d = ks3::New("ks3-ak", "ks3-sk", kEndpoint, "srcbkt", "job", At(s.get()));
  ASSERT_TRUE(d);
  auto tn = transfertest::ChunkFor(TaskOf("missing", 10), 0, 0);
  CountingBucket bucket;
  auto body = (*d)->Download(cx_common::Background(), TaskOf("missing"), *tn, bucket);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().PeerStatus(), 404);
  // One Download gives two GETs: the 404 is tried again, unlike in the members whose rule makes
  // 400 to 499 final.
  EXPECT_EQ(s->requests("GET"), 2);
  EXPECT_TRUE((*d)->CheckErrorCanRetry(body.error()));
  EXPECT_FALSE((*d)->CheckErrorCanRetry(std::nullopt));
}

}  // namespace
}  // namespace worker::transfer::ks3
