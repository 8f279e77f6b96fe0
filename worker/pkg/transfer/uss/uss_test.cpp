#include "worker/pkg/transfer/uss/uss.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/cx_common/date.h"
#include "testing/uss/uss.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"

namespace worker::transfer::uss {
namespace {

// The server's operator table and the downloaders are both built from these values, so signed
// requests are accepted unless a test passes another password.
constexpr char kOp[] = "op-worker";
constexpr char kPw[] = "worker-pw-31";
constexpr char kBucket[] = "uss-bkt";

// Covers all byte values, not just text. The step of 131 alone would repeat every 256 bytes;
// adding i / 977 shifts the pattern by one every 977 bytes, so blocks swapped or read from a wrong
// offset do not look alike.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

struct UssMemberFixture : ::testing::Test {
  // The server is a member and so already runs when this body creates the bucket.
  UssMemberFixture() { standin.store().CreateBucket(kBucket); }
  // Each call gives a new downloader with its own client, so a test can change the time-out or the
  // password without touching another one.
  std::shared_ptr<Downloader> Make(int64_t partTimeout = 0, std::string password = kPw) {
    Options o;
    o.counter = NewIOCounter;
    o.endpoint = "127.0.0.1:" + std::to_string(standin.Port());
    o.settings.DownloadPartTimeout = partTimeout;
    o.logger = logger;
    auto d = uss::New(kOp, password, kBucket, "bkt.cdn.example", "job-uss", o);
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }
  Task TaskOf(const std::string& key, int64_t size) {
    Task t;
    t.TaskId = "job-uss";
    t.SrcBucket = kBucket;
    t.FilePath = key;
    t.Size = size;
    t.IsUss = true;
    return t;
  }
  // Compares with the target as it was sent, so a key with special characters has to be given
  // escaped, such as "copy/a%20b.bin".
  int GetsOf(const std::string& key) {
    int n = 0;
    for (const auto& r : standin.Requests())
      if (r.method == "GET" && r.target == "/" + std::string(kBucket) + "/" + key) ++n;
    return n;
  }
  testing_uss::Server standin{{.operators = {{kOp, kPw}}}};
  cx_logger::Logger logger = cx_logger::Logger::Nop();
};

TEST_F(UssMemberFixture, Contract) {
  const std::string content = Content(5000);
  standin.store().Put(kBucket, "dir/file 1.bin", {content, 1600000000});
  auto d = Make();
  // The domain was passed without a scheme and has gained one.
  EXPECT_EQ(d->cdnDomain(), "http://bkt.cdn.example");
  auto st = transfertest::CheckTransInMem(*d, TaskOf("dir/file 1.bin", 5000), content);
  EXPECT_TRUE(st) << st.error().Text();
  // Any error at all is worth another try for this source.
  EXPECT_TRUE(d->CheckErrorCanRetry(cx_common::Error("anything")));
}

// Tests the client made by NewUpYun directly, without the downloader's retries around it.
TEST_F(UssMemberFixture, GetBodyGivesTheInformationAndTheOpenBody) {
  standin.store().Put(kBucket, "g", {"0123456789", 1600000000, "", "", {{"Content-Type", "text/plain"}}});
  Options o;
  o.endpoint = "127.0.0.1:" + std::to_string(standin.Port());
  auto client = NewUpYun({kBucket, kOp, kPw, "", {}, ""}, o);
  auto got = client->GetBody(cx_common::Background(), {.Path = "g", .Headers = {{"Range", "bytes=2-4"}}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->info.Name, "g");
  EXPECT_EQ(got->info.ContentType, "text/plain");
  // The size is that of the answer, not of the file: bytes 2 to 4 are three of the ten.
  EXPECT_EQ(got->info.Size, 3);
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(*fennic::ReadAll(*got->body), "234");
  auto missing = client->GetBody(cx_common::Background(), {.Path = "no/such"});
  ASSERT_FALSE(missing);
  // A failed status comes back as an error that names the key and the status, and not as a
  // response with an error page for its body.
  EXPECT_TRUE(missing.error().Text().starts_with("get no/such error: status=404")) << missing.error().Text();
}

// Statuses that other sources might treat as final are tried twice here. The redirect is in the
// table because it must come back as a failure with its own status.
TEST_F(UssMemberFixture, FailedReadsGetTheSecondAttemptAndARedirectIsNeverFollowed) {
  standin.store().Put(kBucket, "r", {"abc", 1});
  struct Case {
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{404, "40400001"}, {403, "40300011"}, {302, "0"}, {503, "50300000"}}) {
    SCOPED_TRACE(c.status);
    // The record is not cleared between cases, so only the difference belongs to this one.
    const int before = GetsOf("r");
    // The fault is good for two GETs, one for each attempt. With fewer the second attempt would
    // succeed, and with more the rest would spill into the next case.
    standin.faults().Add({"GET", 2, c.status, c.code, "injected"});
    auto d = Make();
    auto task = TaskOf("r", 3);
    auto tn = transfertest::ChunkFor(task, 0, 0);
    transfertest::CountingBucket bucket;
    auto got = d->Download(cx_common::Background(), task, *tn, bucket);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().PeerStatus(), c.status);
    EXPECT_TRUE(got.error().Text().starts_with("get r error: status=" + std::to_string(c.status))) << got.error().Text();
    EXPECT_EQ(GetsOf("r") - before, 2);
  }
  // One failure, then the bytes.
  standin.faults().Add({"GET", 1, 302, "0", "moved"});
  auto task = TaskOf("r", 3);
  auto tn = transfertest::ChunkFor(task, 0, 0);
  transfertest::CountingBucket bucket;
  // The single fault is used up by the first attempt, so the second gets the bytes. The caller
  // sees only the success.
  auto got = Make()->Download(cx_common::Background(), task, *tn, bucket);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*fennic::ReadAll(**got), "abc");
}

// Chunk 0 to 0 means the whole file and must carry no Range header, since "bytes=0-0" would ask
// for a single byte.
TEST_F(UssMemberFixture, AWholeFileReadSendsNoRange) {
  standin.store().Put(kBucket, "w", {"whole", 1});
  standin.store().Put(kBucket, "p", {"parted", 1});
  auto d = Make();
  transfertest::CountingBucket bucket;
  auto whole = TaskOf("w", 5);
  ASSERT_TRUE(d->Download(cx_common::Background(), whole, *transfertest::ChunkFor(whole, 0, 0), bucket));
  auto part = TaskOf("p", 6);
  ASSERT_TRUE(d->Download(cx_common::Background(), part, *transfertest::ChunkFor(part, 1, 3), bucket));
  // Keyed by target, which is enough as each of the two files is read once.
  std::map<std::string, std::string> ranges;
  for (const auto& r : standin.Requests())
    if (r.method == "GET") ranges[r.target] = r.headers.contains("range") ? r.headers.at("range") : "(none)";
  EXPECT_EQ(ranges["/uss-bkt/w"], "(none)");
  EXPECT_EQ(ranges["/uss-bkt/p"], "bytes=1-3");
}

// The expectation has three forms: a value, an empty string for an entry that is present but
// empty, and nullopt for no entry at all. The first two rows are the same digest in hex and in
// Base64 and must give the same result.
TEST(UssHeaderMap, ContentMd5AndMeta) {
  struct Case {
    std::string md5;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"7ac66c0f148de9519b8bd264312c4d64", "esZsDxSN6VGbi9JkMSxNZA=="},
           {"esZsDxSN6VGbi9JkMSxNZA==", "esZsDxSN6VGbi9JkMSxNZA=="},
           {"not an md5!", std::nullopt},
           {"abcd", std::nullopt},  // hex, but no whole digest
           {"", ""},
       }) {
    upyun::FileInfo info;
    info.MD5 = c.md5;
    SourceMeta m = DealHeader(info);
    if (c.want) {
      EXPECT_EQ(m.header.Get("ContentMd5"), *c.want) << c.md5;
      // Get alone might not tell an empty entry from a missing one, so the presence is checked
      // too.
      EXPECT_TRUE(m.header.Has("ContentMd5")) << c.md5;
    } else {
      EXPECT_FALSE(m.header.Has("ContentMd5")) << c.md5;
    }
  }
  upyun::FileInfo info;
  info.Size = 42;
  info.ContentType = "image/png";
  info.Meta = {{"x-upyun-meta-color", "red"}, {"x-upyun-meta-", "nameless"}};
  SourceMeta m = DealHeader(info);
  EXPECT_EQ(m.size, 42);
  EXPECT_EQ(m.header.Get("ContentLength"), "42");
  EXPECT_EQ(m.header.Get("StorageClass"), "STANDARD");
  EXPECT_EQ(m.header.Get("ContentType"), "image/png");
  for (const char* k : {"CacheControl", "ContentDisposition", "ContentEncoding", "Expires"}) EXPECT_TRUE(m.header.Has(k));
  EXPECT_FALSE(m.header.Has("Etag"));
  // The source's own prefix is not carried into the destination's name.
  EXPECT_EQ(m.meta.Get("X-Vabo-Meta-Color"), "red");
  // Only the color is left: the key that consists of the bare prefix has no name and is dropped.
  EXPECT_EQ(m.meta.size(), 1u);
}

// Restores TZ when the test ends.
struct ZoneGuard {
  // Empty when TZ was not set at all, which the destructor must restore by unsetting it and not by
  // setting an empty value.
  std::optional<std::string> saved;
  ZoneGuard() {
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  // The reset has to follow setenv, so that the local zone is worked out again from the new value.
  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    cx_common::ResetLocalZone();
  }
  // Runs on an early return from a failed ASSERT as well, so one failing test does not change the
  // zone for those after it.
  ~ZoneGuard() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    cx_common::ResetLocalZone();
  }
};

// Reads the same file under two zones: the texts differ by eight hours, 12:26:40 and 20:26:40, yet
// both must parse back to 1600000000.
TEST_F(UssMemberFixture, LastModifiedInTheHostsZoneNamesTheSameInstant) {
  standin.store().Put(kBucket, "t", {"x", 1600000000});
  ZoneGuard zone;
  std::map<std::string, std::string> seen;
  for (const char* tz : {"UTC", "Asia/Shanghai"}) {
    zone.Set(tz);
    transfertest::CountingBucket bucket;
    auto meta = Make()->DownloadMeta(cx_common::Background(), TaskOf("t", 1), bucket);
    ASSERT_TRUE(meta) << meta.error().Text();
    seen[tz] = meta->header.Get("LastModified");
    // Parsed while the zone is still set, because an abbreviation such as CST stands for different
    // offsets in different places.
    auto when = cx_common::ParseRFC1123(seen[tz]);
    ASSERT_TRUE(when) << seen[tz];
    EXPECT_EQ(*when, cx_common::WallTime(std::chrono::seconds(1600000000))) << seen[tz];
  }
  EXPECT_EQ(seen["UTC"], "Sun, 13 Sep 2020 12:26:40 UTC");
  EXPECT_EQ(seen["Asia/Shanghai"], "Sun, 13 Sep 2020 20:26:40 CST");
}

// The answer to a HEAD has no body, so the code, message and request id have nothing to show and
// only the status tells the cause. The file was never stored either, so a 401 shows that the
// signature is judged first.
TEST_F(UssMemberFixture, AFailedHeadIsTheClientsError) {
  transfertest::CountingBucket bucket;
  auto meta = Make(0, "wrong-password")->DownloadMeta(cx_common::Background(), TaskOf("t", 1), bucket);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().Text(), "get info error: status=401, code=0, message=, request-id=");
}

// Has its own server, because the stall is set when the server is made: it sends 3 of the 100,000
// bytes and then goes quiet.
TEST(UssMemberStall, AStalledBodyEndsAtThePartTimeOut) {
  testing_uss::Server standin({.operators = {{kOp, kPw}}, .stallAfterBytes = 3});
  standin.store().Put(kBucket, "s", {std::string(100000, 'z'), 1});
  Options o;
  // Passes the body through untouched, so the read below ends by the client's limit alone.
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  o.endpoint = "127.0.0.1:" + std::to_string(standin.Port());
  o.settings.DownloadPartTimeout = 1;
  o.logger = cx_logger::Logger::Nop();
  auto d = uss::New(kOp, kPw, kBucket, "d", "job-uss", o);
  ASSERT_TRUE(d);
  Task t;
  t.FilePath = "s";
  t.Size = 100000;
  auto tn = transfertest::ChunkFor(t, 0, 0);
  transfertest::CountingBucket bucket;
  const auto start = std::chrono::steady_clock::now();
  auto body = (*d)->Download(cx_common::Background(), t, *tn, bucket);
  // The stall may surface in Download or only while the body is read, depending on when the
  // headers arrive. Both ways are gathered here, and either one is right.
  cx_common::Status ended = cx_common::Ok();
  if (body) {
    auto all = fennic::ReadAll(**body);
    if (!all) ended = cx_common::Fail(all.error());
  } else {
    ended = cx_common::Fail(body.error());
  }
  ASSERT_FALSE(ended) << "a stalled body read to its end";
  // A wide bound over the time-out of 1 s, so a slow machine passes while a read that hangs does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UssMemberFixture, ACopyThroughThePipelineKeepsBytesAndMetadata) {
  const std::string content = Content(3 * (1 << 20) + 77);
  standin.store().Put(kBucket, "copy/a b.bin",
                      {content, 1600000000, "", "", {{"x-upyun-meta-owner", "ann"}, {"Content-Type", "application/x-a"}}});
  Options o;
  o.counter = NewIOCounter;
  o.endpoint = "127.0.0.1:" + std::to_string(standin.Port());
  o.logger = cx_logger::Logger::Nop();
  // The downloader gets the job id that the pipeline itself uses.
  auto d = uss::New(kOp, kPw, kBucket, "d", transfertest::StoreCopy::kJob, o);
  ASSERT_TRUE(d);
  transfertest::StoreCopy store;
  // Set before Start, so that the pipeline treats the job as a USS one from the beginning.
  store.isUss = true;
  ASSERT_TRUE(store.Start());
  auto r = store.Copy(*d, "copy/a b.bin", static_cast<int64_t>(content.size()));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->Err.has_value()) << r->Err->Text();
  auto copied = store.dst->Get(r->DstPath);
  ASSERT_TRUE(copied) << copied.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of 3 MiB of bytes.
  EXPECT_TRUE(*copied == content) << copied->size() << " bytes of " << content.size();
  auto head = store.dst->Head(r->DstPath);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Get("x-vabo-meta-owner"), "ann");
  // Guards against the source's prefix being kept inside the new name.
  EXPECT_FALSE(head->Has("x-vabo-meta-x-upyun-meta-owner"));
  // One GET of the whole file, no parts.
  EXPECT_EQ(GetsOf("copy/a%20b.bin"), 1);
}

}  // namespace
}  // namespace worker::transfer::uss
