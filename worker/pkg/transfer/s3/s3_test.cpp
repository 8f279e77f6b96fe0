/*
 * Runs the Amazon S3 member end to end against a local s3rver, and against a scripted peer for
 * answers s3rver does not give on demand. Requests to s3rver pass through the fixture's recorder,
 * so tests can judge the URLs and the number of attempts as well as the results. The last test
 * sends nothing and only inspects the client that New configures.
 */
#include "worker/pkg/transfer/s3/s3.h"

#include <gtest/gtest.h>

#include <set>

#include "framework/cx_common/date.h"
#include "framework/cx_common/md5.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/fault_peer_testing.h"
#include "worker/pkg/transfer/s3/s3rver_fixture_testing.h"

namespace worker::transfer::s3 {
namespace {

namespace s3c = sources::s3;
using testpeer::S3rverFixture;
using testpeer::TaskOf;
using transfertest::CountingBucket;

// Neighbouring bytes differ and the pattern repeats only after 61, because 7 and 61 share no
// factor. With seed 'a' it starts 'a', 'h', 'o', so a range shifted by fewer than 61 bytes cannot
// pass for the right one.
std::string Content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

// Setting the endpoint makes New use plain http with the bucket in the path, which is what the
// local server can serve. A failure is recorded here and null returned, so each caller asserts the
// pointer before using it.
std::shared_ptr<Downloader> MakeS3(const S3rverFixture& f, std::string accessKey = s3c::testpeer::kS3rverKey) {
  Options o = f.MemberOptions();
  o.endpoint = f.server.hostPort();
  auto d = New(std::move(accessKey), s3c::testpeer::kS3rverSecret, "us-east-1", "src", "job-1", std::move(o));
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : nullptr;
}

TEST(S3Downloader, KeepsTheSourceContract) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  const std::string content = Content(1000, 'a');
  f.Put("src", "dir/obj.bin", content);
  auto d = MakeS3(f);
  ASSERT_TRUE(d);
  // The flags tell the shared contract check what differs for this member: it takes no per-file
  // slots, and its one-byte sample cannot succeed against s3rver, as shown below.
  auto st = transfertest::CheckTransInMem(*d, TaskOf("src", "dir/obj.bin", 1000), content,
                                          {/*perFileSlots=*/false,
                                           /*oneByteSample=*/false});
  EXPECT_TRUE(st) << st.error().Text();
  // s3rver answers "bytes=0-0" with the whole object: the sample fails instead of giving the
  // digest of other bytes.
  CountingBucket bucket;
  auto one = d->DownloadSample(cx_common::Background(), TaskOf("src", "dir/obj.bin"), bucket, {"0-0"});
  ASSERT_FALSE(one);
  // An answer that does not match the asked range is not a 4xx status, so it stays open to another
  // try.
  EXPECT_TRUE(d->CheckErrorCanRetry(one.error()));
}

TEST(S3Downloader, HeadersAndMetadataOfASeededObject) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  // Last-Modified carries whole seconds only, so the bound is set two seconds back and floored
  // later. A start at 10.9 s gives 8.9, then 8, and a header reading 10 still passes.
  const cx_common::WallTime before = cx_common::SystemClock()->WallNow() - std::chrono::seconds(2);
  f.Put("src", "seeded.txt", "hello",
        {{"Content-Type", "text/plain; charset=utf-8"},
         {"Cache-Control", "max-age=3600"},
         {"x-amz-meta-color", "blue"},
         {"x-amz-meta-Owner-Name", "Ann"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}});
  auto d = MakeS3(f);
  ASSERT_TRUE(d);
  CountingBucket bucket;
  auto m = d->DownloadMeta(cx_common::Background(), TaskOf("src", "seeded.txt"), bucket);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->size, 5);
  EXPECT_EQ(m->header.Get("ContentLength"), "5");
  EXPECT_EQ(m->header.Get("ContentType"), "text/plain; charset=utf-8");
  EXPECT_EQ(m->header.Get("CacheControl"), "max-age=3600");
  EXPECT_EQ(m->header.Get("StorageClass"), "STANDARD_IA");
  EXPECT_FALSE(m->header.Has("ContentDisposition"));  // the object has none
  EXPECT_FALSE(m->header.Has("Etag"));
  const std::string lm = m->header.Get("LastModified");
  ASSERT_TRUE(lm.ends_with(" UTC")) << lm;
  auto when = cx_common::ParseRFC1123(lm);
  ASSERT_TRUE(when) << lm;
  EXPECT_GE(*when, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_EQ(m->meta.Get("X-Vabo-Meta-Color"), "blue");
  EXPECT_EQ(m->meta.Get("X-Vabo-Meta-Owner-Name"), "Ann");
  EXPECT_EQ(m->meta.size(), 2u);
  // One HEAD takes exactly one token from the request limiter.
  EXPECT_EQ(bucket.taken.load(), 1);
}

TEST(S3Downloader, AwkwardKeysArriveUnchanged) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  auto d = MakeS3(f);
  ASSERT_TRUE(d);
  // s3rver itself resolves dot segments and refuses empty ones, so these are judged on the wire:
  // the request's path holds the key exactly, neither cleaned nor collapsed.
  const std::vector<std::pair<std::string, std::string>> onWire = {
      {"a//b", "/src/a//b"}, {"./c", "/src/./c"}, {"d/./e", "/src/d/./e"}, {"f/../g", "/src/f/../g"},
      {"/lead", "/src//lead"}};
  // Emptying the recorder before each key keeps the previous key's requests out of the check. The
  // HEAD and the ranged GET are both sent, and their results are dropped because only the recorded
  // URLs count.
  for (const auto& [key, path] : onWire) {
    (void)f.wire->Take();
    CountingBucket bucket;
    (void)d->DownloadMeta(cx_common::Background(), TaskOf("src", key), bucket);  // what s3rver makes of it is its own
    auto tn = transfertest::ChunkFor(TaskOf("src", key, 10), 0, 4);
    (void)d->Download(cx_common::Background(), TaskOf("src", key), *tn, bucket);
    auto sent = f.wire->Take();
    ASSERT_FALSE(sent.empty()) << key;
    // Comparing the end of the URL leaves out the scheme and the server's port, which changes from
    // run to run.
    for (const auto& s : sent) EXPECT_TRUE(s.url.ends_with(path)) << key << " went out as " << s.url;
  }
  // Keys the server keeps as written make the whole round trip.
  const std::vector<std::string> keys = {"with blank", "plus+sign", "pct%2Fkey", "非ASCII/ключ", "trailing/",
                                         "q?x=1#frag"};
  for (size_t i = 0; i < keys.size(); ++i) f.Put("src", keys[i], "content of " + std::to_string(i));
  s3c::ListObjectsInput in;
  in.bucket = "src";
  auto listed = f.seed->ListObjects(cx_common::Background(), in);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::set<std::string> names;
  for (const auto& o : listed->Contents) names.insert(o.Key);
  // The exact set shows that the server stored these names as written, so a failure in the loop
  // below points at the member and not at the seeding. "pct%2Fkey", for one, must not have turned
  // into "pct/key".
  EXPECT_EQ(names, std::set<std::string>(keys.begin(), keys.end()));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string want = "content of " + std::to_string(i);
    auto tn = transfertest::ChunkFor(TaskOf("src", keys[i], static_cast<int64_t>(want.size())), 0, 0);
    CountingBucket bucket;
    auto body = d->Download(cx_common::Background(), TaskOf("src", keys[i]), *tn, bucket);
    ASSERT_TRUE(body) << keys[i] << ": " << body.error().Text();
    auto got = fennic::ReadAll(**body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << keys[i];
    auto m = d->DownloadMeta(cx_common::Background(), TaskOf("src", keys[i]), bucket);
    ASSERT_TRUE(m) << keys[i] << ": " << m.error().Text();
    EXPECT_EQ(m->size, static_cast<int64_t>(want.size())) << keys[i];
  }
}

TEST(S3Downloader, AttemptsByAnswer) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  f.Put("src", "there", "0123456789");

  struct ServerCase {
    const char* name;
    std::string key;
    std::string accessKey;
    int wantGets;
  };
  // (s3rver checks the access key but not a V4 signature.)
  const ServerCase onServer[] = {
      {"404, a missing key", "missing", s3c::testpeer::kS3rverKey, 1},
      {"403, an unknown access key", "there", "NOT-A-KEY", 1},
  };
  for (const ServerCase& c : onServer) {
    auto d = MakeS3(f, c.accessKey);
    ASSERT_TRUE(d);
    (void)f.wire->Take();
    auto tn = transfertest::ChunkFor(TaskOf("src", c.key, 10), 2, 5);
    CountingBucket bucket;
    auto body = d->Download(cx_common::Background(), TaskOf("src", c.key), *tn, bucket);
    ASSERT_FALSE(body) << c.name;
    // Counted before the HEAD below, and by method, so the number is that of Download's own
    // attempts: a 4xx answer ends it after one.
    EXPECT_EQ(f.wire->Count("GET"), c.wantGets) << c.name;
    EXPECT_FALSE(d->CheckErrorCanRetry(body.error())) << c.name << ": " << body.error().Text();
    auto head = d->DownloadMeta(cx_common::Background(), TaskOf("src", c.key), bucket);
    ASSERT_FALSE(head) << c.name;
    EXPECT_FALSE(d->CheckErrorCanRetry(head.error())) << c.name;
  }

  struct FaultCase {
    const char* name;
    std::string answer;  // empty: a reset
  };
  // None of these is a 4xx answer, so each is tried twice within Download and the error still
  // counts as retryable afterwards. The 301 belongs here because this member takes a redirect as
  // the answer itself.
  const FaultCase faults[] = {
      {"503", testing_support::FaultPeer::Status(503, "Service Unavailable")},
      {"a reset", ""},
      {"a redirect, not followed",
       testing_support::FaultPeer::Status(301, "Moved Permanently", "Location: http://127.0.0.1:9/elsewhere\r\n")},
  };
  for (const FaultCase& c : faults) {
    // A new peer for each case starts its request count at zero.
    testing_support::FaultPeer peer(c.answer);
    ASSERT_GT(peer.port(), 0);
    Options o = f.MemberOptions();
    o.endpoint = peer.hostPort();
    // Replaces the fixture's recorder, which would send the requests to s3rver whatever host they
    // name, so that they reach the peer.
    o.transport = fennic::NewCurlTransport();
    auto d = New("ak", "sk", "us-east-1", "src", "job-1", std::move(o));
    ASSERT_TRUE(d);
    auto tn = transfertest::ChunkFor(TaskOf("src", "k", 10), 0, 4);
    CountingBucket bucket;
    auto body = (*d)->Download(cx_common::Background(), TaskOf("src", "k"), *tn, bucket);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(peer.requests(), 2) << c.name;
    EXPECT_TRUE((*d)->CheckErrorCanRetry(body.error())) << c.name << ": " << body.error().Text();
  }
}

TEST(S3Downloader, WhereTheClientPoints) {
  Options o;
  // New refuses options without a counter; this one passes the body through, as nothing is
  // downloaded here. Endpoint and transport stay unset so that New derives both from the region.
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  struct Case {
    const char* region;
    const char* url;
  };
  // us-east-1 uses the host without a region label, other regions add theirs, and the China region
  // also changes the domain suffix.
  const Case cases[] = {
      {"us-east-1", "https://bkt.s3.amazonaws.com/k"},
      {"eu-west-3", "https://bkt.s3.eu-west-3.amazonaws.com/k"},
      {"cn-north-1", "https://bkt.s3.cn-north-1.amazonaws.com.cn/k"},
  };
  for (const Case& c : cases) {
    auto d = New("ak", "sk", c.region, "bkt", "job", o);
    ASSERT_TRUE(d) << c.region;
    EXPECT_EQ((*d)->client().ObjectURL("bkt", "k"), c.url);
    EXPECT_TRUE((*d)->client().config().tls);
  }
  // Each value holds a character outside letters, digits and "-". The first would otherwise put a
  // different host in front of the path.
  for (const char* bad : {"us-east-1.evil.net/", "a b", "x#y"}) {
    auto d = New("ak", "sk", bad, "bkt", "job", o);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().Is(cx_common::ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace worker::transfer::s3
