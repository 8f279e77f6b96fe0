/*
 * Tests the Kodo downloader against a local management server and, where objects are read, an S3
 * server. The first test checks how region and endpoint turn into URL, signing region, bucket and
 * TLS, without fetching an object. The second stores each object on both servers, the content
 * under the endpoint's bucket and the type under the job's, and compares the storage class that
 * comes out. The last covers a region query that is refused or too slow.
 */
#include "worker/pkg/transfer/kodo/kodo.h"

#include <gtest/gtest.h>

#include "testing/kodo/standin.h"
#include "worker/pkg/transfer/s3/s3rver_fixture_testing.h"

namespace worker::transfer::kodo {
namespace {

namespace s3c = sources::s3;
using s3::testpeer::S3rverFixture;
using s3::testpeer::TaskOf;
using transfertest::CountingBucket;

// s3rver knows only its own key, which the management stand-in is given too.
constexpr const char* kAK = s3c::testpeer::kS3rverKey;
constexpr const char* kSK = s3c::testpeer::kS3rverSecret;

// Points the management calls at the given server over plain http. A counter is filled in only
// when the caller brought none, because New refuses to work without one; this one hands the body
// through uncounted.
Options ManageAt(const testing_kodo::Server& m, s3::Options s3o = {}) {
  Options o;
  o.s3 = std::move(s3o);
  if (!o.s3.counter) {
    o.s3.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  }
  o.ucURL = m.base();
  o.manageHTTPS = false;
  o.ManageTimeout = std::chrono::seconds(5);
  return o;
}

TEST(KodoDownloader, ZoneTableAndEndpoints) {
  auto m = testing_kodo::Server::Start({kAK, kSK});
  ASSERT_TRUE(m);
  // Registered in "z1" for all the cases below, although their regions differ: the expected
  // signing region follows the job's region, not the answer to the bucket query.
  m->AddBucket("bkt", "z1");
  // A case with a non-empty error expects New to fail with exactly that text, and its other
  // expectations are not looked at.
  struct Case {
    std::string region, endpoint;
    std::string url;  // of key "k" in the downloader's bucket
    std::string signRegion, bucket, error;
    bool tls = false;
  };
  const Case cases[] = {
      {"z0", "", "https://bkt.s3-cn-east-1.qiniucs.com/k", "cn-east-1", "bkt", "", true},
      {"z1", "", "https://bkt.s3-cn-north-1.qiniucs.com/k", "cn-north-1", "bkt", "", true},
      {"z2", "", "https://bkt.s3-cn-south-1.qiniucs.com/k", "cn-south-1", "bkt", "", true},
      {"na0", "", "https://bkt.s3-us-north-1.qiniucs.com/k", "us-north-1", "bkt", "", true},
      {"as0", "", "https://bkt.s3-ap-southeast-1.qiniucs.com/k", "ap-southeast-1", "bkt", "", true},
      {"z9", "", "", "", "", "invalid kodo area"},
      {"", "", "", "", "", "invalid argument: neither Region nor endpoint provided"},
      // The endpoint's first label is the bucket of the S3 requests; its https stays https.
      {"z0", "https://vb.s3.example.com:9000/x", "https://vb.s3.example.com:9000/k", "cn-east-1", "vb", "", true},
      {"", "other.kodo.test", "http://other.kodo.test/k", "", "other", ""},
      {"nozone", "http://lbl.host.test", "http://lbl.host.test/k", "", "lbl", ""},
      {"", "nodots", "", "", "", "invalid S3 Domain"},
      {"", ".x.com", "", "", "", "invalid S3 Domain"},
      {"", "vb.", "", "", "", "invalid S3 Domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "|" + c.endpoint);
    auto d = New(kAK, kSK, c.region, "bkt", "job", c.endpoint, ManageAt(*m));
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->rules().bucket, c.bucket);
    EXPECT_EQ((*d)->client().ObjectURL(c.bucket, "k"), c.url);
    EXPECT_EQ((*d)->client().config().region, c.signRegion);
    EXPECT_EQ((*d)->client().config().tls, c.tls);
  }
}

TEST(KodoDownloader, StorageClassFromTheStatusAgainstS3rverAndTheManagementStandin) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  auto m = testing_kodo::Server::Start({kAK, kSK});
  ASSERT_TRUE(m);
  m->AddBucket("jobbkt", "z0");
  // The S3 interface names the bucket by the endpoint's first label, the status by the job's.
  f.Bucket("kvb");
  std::string content(300, 'k');
  // The letters repeat after 26 bytes, so a range read from a wrong offset shows up unless it is
  // off by a multiple of 26.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // The class sent with the object differs from the wanted one in each case, so a downloader that
  // passed on the HEAD answer would fail. Types 3 and 5 cover the fallback to "STANDARD".
  struct Case {
    int type;
    const char* headClass;
    const char* want;
  };
  const Case cases[] = {
      {0, "GLACIER", "STANDARD"},
      {1, "", "STANDARD_IA"},
      {2, "STANDARD_IA", "ARCHIVE"},
      {3, "STANDARD_IA", "STANDARD"},
      {5, "", "STANDARD"},
  };
  // One downloader serves all the cases, which lets the query count below show that metadata
  // requests do not ask for the region again.
  auto d = New(kAK, kSK, "z0", "jobbkt", "job", "kvb.s3.amazonaws.com", ManageAt(*m, f.MemberOptions()));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->client().config().region, "cn-east-1");
  for (const Case& c : cases) {
    // The type makes the key unique, so no case overwrites another's object, and "obj-1" can be
    // used again further down.
    const std::string key = "obj-" + std::to_string(c.type);
    fennic::Headers h{{"Cache-Control", "no-cache"}, {"x-amz-meta-team", "blue"}};
    // An empty class means the object is stored without the header at all.
    if (*c.headClass) h.Set("x-amz-storage-class", c.headClass);
    f.Put("kvb", key, content, h);
    // The status is filed under "jobbkt" while the content went to "kvb"; a mix-up of the two
    // buckets would miss one of them.
    m->PutFile("jobbkt", key, c.type, static_cast<int64_t>(content.size()));
    CountingBucket bucket;
    auto meta = (*d)->DownloadMeta(cx_common::Background(), TaskOf("jobbkt", key), bucket);
    ASSERT_TRUE(meta) << key << ": " << meta.error().Text();
    EXPECT_EQ(meta->header.Get("StorageClass"), c.want) << key;
    EXPECT_EQ(meta->header.Get("CacheControl"), "no-cache");
    EXPECT_TRUE(meta->header.Get("LastModified").ends_with(" UTC"));
    EXPECT_EQ(meta->meta.Get("X-Vabo-Meta-Team"), "blue");
    EXPECT_EQ(bucket.taken.load(), 1) << "one token for HEAD and status together";
  }
  EXPECT_EQ(m->refused(), 0);
  EXPECT_EQ(m->queries(), 1) << "the region is asked once, in New";
  // Reads back an object from the loop, so the task's size of 300 must match the length of the
  // content.
  auto st = transfertest::CheckTransInMem(**d, TaskOf("jobbkt", "obj-1", 300), content,
                                          {/*perFileSlots=*/false,
                                           /*oneByteSample=*/false});
  EXPECT_TRUE(st) << st.error().Text();

  // A key without status fails the metadata request, as does a status the stand-in refuses.
  f.Put("kvb", "no-status", "x");
  CountingBucket bucket;
  auto missing = (*d)->DownloadMeta(cx_common::Background(), TaskOf("jobbkt", "no-status"), bucket);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().PeerStatus(), 612) << missing.error().Text();
  // New succeeds even with a wrong secret, since the region query is given only the access key.
  // The secret first matters when a status request is signed, hence the 401 in DownloadMeta.
  auto wrongKey = New(kAK, "not-the-secret", "z0", "jobbkt", "job", "kvb.s3.amazonaws.com",
                      ManageAt(*m, f.MemberOptions()));
  ASSERT_TRUE(wrongKey);
  auto refused = (*wrongKey)->DownloadMeta(cx_common::Background(), TaskOf("jobbkt", "obj-1"), bucket);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().PeerStatus(), 401);
  // The count was 0 after the loop, so this single refusal belongs to the wrong key.
  EXPECT_EQ(m->refused(), 1);
}

TEST(KodoDownloader, RegionQueryFailuresAndTimeOuts) {
  auto m = testing_kodo::Server::Start({kAK, kSK});
  ASSERT_TRUE(m);
  auto unknown = New(kAK, kSK, "z0", "no-such-bucket", "job", "", ManageAt(*m));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().PeerStatus(), 631) << unknown.error().Text();

  m->AddBucket("slow", "z0");
  // Set only after the unknown bucket was queried, so that the first half of the test is not
  // slowed down.
  m->SetDelay(std::chrono::milliseconds(3000));
  Options o = ManageAt(*m);
  // Replaces the 5 seconds of ManageAt, which would outlast the 3 second delay and let the query
  // succeed.
  o.ManageTimeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto slow = New(kAK, kSK, "z0", "slow", "job", "", o);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(cx_common::ErrorKind::kDeadline)) << slow.error().Text();
  // The limit lies below the 3000 ms delay, so the call must have ended by its 200 ms timeout and
  // not by the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace worker::transfer::kodo
