// The OSS, OBS and BOS downloaders against the stand-ins of their services (each with its own
// signature check): the source contract, the header and storage-class tables as the services
// answer them, the retry rule counted in requests on the wire, one-byte chunks, and a copy through
// the job's pipeline into the storage stand-in. One table of members, one set of checks.
#include <gtest/gtest.h>

#include <functional>

#include "framework/cx_logger/logger.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/bos/bos.h"
#include "testing/obs/obs.h"
#include "testing/oss/oss.h"
#include "worker/pkg/transfer/bos/bos.h"
#include "worker/pkg/transfer/obs/obs.h"
#include "worker/pkg/transfer/oss/oss.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"

namespace worker::transfer::objsource {
namespace {

using sources::s3::testpeer::LoopbackTransport;
namespace bp = testing_bucketpeer;

constexpr char kAk[] = "member-access-key";
constexpr char kSk[] = "member-secret-key";
constexpr char kBucket[] = "source-bucket";

// Steps through 57 characters from 'A' to 'y', and the i / 251 term shifts the pattern after each
// 251 bytes, so that swapped or misplaced blocks are likely to show. Index 0 gives 'A' and index 1
// gives 'L'; index 251 gives (2761 + 1) % 57 = 26, which is '[', where the unshifted pattern would
// give 'Z'.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 11 + i / 251) % 57);
  return s;
}

// One service's stand-in and how its downloader is made over it.
struct Member {
  std::string name;
  // What the contract check is told to expect about per-file slots; the OSS row sets it to false.
  bool perFile = true;
  std::string classHeader;  // the stand-in's storage-class header
  std::string metaPrefix;   // its user-metadata prefix
  // A factory rather than a server, so that each test starts with its own objects and faults.
  std::function<std::unique_ptr<bp::StoreServer>()> standin;
  std::function<cx_common::Result<std::shared_ptr<TransInMem>>(fennic::TransportPtr, std::string ak, std::string sk)> make;
  // Storage class as the service answers it -> the entry the member writes.
  std::vector<std::pair<std::string, std::string>> classes;
};

// Books the bytes in the chunk's own StatisticBytes, so the tests need no counter of a running
// job.
downloader::BodyCounter Counting() {
  return [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
    return transfertest::CountInto(tn.StatisticBytes, std::move(body));
  };
}

// The order of the rows matters: tests below take row 0 as OSS and row 2 as BOS.
std::vector<Member> Members() {
  return {
      {"oss", false, "x-oss-storage-class", "x-oss-meta-",
       [] { return std::make_unique<testing_oss::Server>(bp::XmlOptions{.credentials = {{kAk, kSk}}}); },
       [](fennic::TransportPtr t, std::string ak, std::string sk) {
         oss::Options o;
         o.counter = Counting();
         o.transport = std::move(t);
         o.logger = cx_logger::Logger::Nop();
         return oss::New(ak, sk, "oss-cn-test.aliyuncs.com", kBucket, "job-m", o);
       },
       {{"IA", "STANDARD_IA"}, {"Archive", "ARCHIVE"}, {"Standard", "STANDARD"}}},
      {"obs", true, "x-obs-storage-class", "x-obs-meta-",
       [] { return std::make_unique<testing_obs::Server>(bp::XmlOptions{.credentials = {{kAk, kSk}}}); },
       [](fennic::TransportPtr t, std::string ak, std::string sk) {
         obs::Options o;
         o.counter = Counting();
         o.transport = std::move(t);
         o.logger = cx_logger::Logger::Nop();
         return obs::New(ak, sk, "obs.cn-test.example.com", kBucket, "job-m", o);
       },
       {{"WARM", "STANDARD_IA"}, {"COLD", "ARCHIVE"}, {"INTELLIGENT_TIERING", "INTELLIGENT_TIERING"}}},
      {"bos", true, "x-bce-storage-class", "x-bce-meta-",
       [] { return std::make_unique<testing_bos::Server>(testing_bos::Options{.credentials = {{kAk, kSk}}}); },
       [](fennic::TransportPtr t, std::string ak, std::string sk) {
         bos::Options o;
         o.counter = Counting();
         o.transport = std::move(t);
         o.logger = cx_logger::Logger::Nop();
         return bos::New(ak, sk, "bj", kBucket, "job-m", o);
       },
       {{"STANDARD_IA", "STANDARD_IA"}, {"ARCHIVE", "ARCHIVE"}, {"COLD", "STANDARD"}}},
  };
}

struct Rig {
  // Declared first and so destroyed last, after the transport and the downloader that use it.
  std::unique_ptr<bp::StoreServer> server;
  std::shared_ptr<LoopbackTransport> wire;
  std::shared_ptr<TransInMem> d;

  explicit Rig(const Member& m, std::string ak = kAk, std::string sk = kSk) : server(m.standin()) {
    server->store().CreateBucket(kBucket);
    wire = std::make_shared<LoopbackTransport>(server->Port());
    auto made = m.make(wire, std::move(ak), std::move(sk));
    // Fatal assertions cannot be used in a constructor, so the failure is recorded and d is left
    // null for the test to catch.
    if (!made) {
      ADD_FAILURE() << m.name << ": " << made.error().Text();
      return;
    }
    d = *made;
  }
  void Put(const std::string& key, std::string data, std::vector<std::pair<std::string, std::string>> headers = {}) {
    bp::Object o;
    o.data = std::move(data);
    o.mtime = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
    o.headers = std::move(headers);
    server->store().Put(kBucket, key, std::move(o));
  }
  // Counts the GETs taken from the transport's record, each comparison adding 1 or 0. Taking also
  // empties the record, HEADs included, so a call serves to start a new count as well.
  size_t Gets() {
    size_t n = 0;
    for (const auto& s : wire->Take()) n += s.method == "GET";
    return n;
  }
};

Task TaskFor(const std::string& key, int64_t size) {
  Task t;
  t.TaskId = "job-m";
  t.FilePath = key;
  t.Size = size;
  t.SrcBucket = kBucket;
  return t;
}

TEST(SignedObjectMembers, KeepTheSourceContractAgainstTheirStandins) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig r(m);
    ASSERT_TRUE(r.d);
    const std::string body = Content(90000);
    // The key mixes a slash, which stays a separator, with a blank, a plus sign and a tilde, where
    // the escaping of the URL and the signed resource could disagree.
    r.Put("dir/ob ject+1~.bin", body);
    auto st = transfertest::CheckTransInMem(*r.d, TaskFor("dir/ob ject+1~.bin", static_cast<int64_t>(body.size())), body,
                                            m.perFile);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
}

TEST(SignedObjectMembers, HeaderAndStorageClassTablesAsTheServicesAnswer) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig r(m);
    ASSERT_TRUE(r.d);
    // Each class gets an object of its own, "c/IA" for example, so no answer for an earlier class
    // can be mistaken for this one.
    for (const auto& [cls, want] : m.classes) {
      r.Put("c/" + cls, "x", {{m.classHeader, cls}, {"Content-Type", "text/plain"}, {m.metaPrefix + "Owner", "ann"}});
      transfertest::CountingBucket bucket;
      auto meta = r.d->DownloadMeta(cx_common::Background(), TaskFor("c/" + cls, 1), bucket);
      ASSERT_TRUE(meta.has_value()) << meta.error().Text();
      // The same word can map differently by service: COLD becomes ARCHIVE for OBS but STANDARD
      // for BOS.
      EXPECT_EQ(meta->header.Get("StorageClass"), want) << cls;
      EXPECT_EQ(meta->header.Get("ContentType"), "text/plain");
      EXPECT_EQ(meta->header.Get("ContentLength"), "1");
      // The service's prefix is swapped for the common one, so x-oss-meta-Owner, x-obs-meta-Owner
      // and x-bce-meta-Owner are all found under this name.
      EXPECT_EQ(meta->meta.Get("X-Vabo-Meta-Owner"), "ann");
      EXPECT_TRUE(CheckSourceMeta(*meta).has_value());
    }
    r.Put("c/none", "xy", {});
    transfertest::CountingBucket bucket;
    auto none = r.d->DownloadMeta(cx_common::Background(), TaskFor("c/none", 2), bucket);
    ASSERT_TRUE(none.has_value()) << none.error().Text();
    // An object stored without a class header still yields an entry, and it is STANDARD.
    EXPECT_EQ(none->header.Get("StorageClass"), "STANDARD");
  }
}

// 403 and 404 end a chunk read at once; 500 and 503 get the second attempt.
TEST(SignedObjectMembers, TheRetryRuleCountedOnTheWire) {
  // gets is the number of GETs that one Download sends: 1 when the first answer is final, 2 when a
  // second attempt follows.
  const struct {
    int status;
    const char* code;
    size_t gets;
  } cases[] = {{403, "AccessDenied", 1}, {404, "NoSuchKey", 1}, {500, "InternalError", 2}, {503, "SlowDown", 2}};
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig r(m);
    ASSERT_TRUE(r.d);
    r.Put("k", "0123456789");
    for (const auto& c : cases) {
      // Armed for two requests so that both attempts of a retried read fail; with one, the second
      // GET after a 500 would succeed and Download would return a body.
      r.server->faults().Add(bp::Fault{.method = "GET", .times = 2, .status = c.status, .code = c.code});
      // Empties the record, so that the count below covers this Download alone.
      r.Gets();
      const Task task = TaskFor("k", 10);
      transfertest::CountingBucket bucket;
      auto body = r.d->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 2, 5), bucket);
      ASSERT_FALSE(body.has_value()) << c.status;
      EXPECT_EQ(body.error().PeerStatus(), c.status) << body.error().Text();
      // The rule offered to callers has to agree with what the read did by itself: false for 403
      // and 404, true for 500 and 503.
      EXPECT_EQ(r.d->CheckErrorCanRetry(body.error()), c.status >= 500) << c.status;
      // A final answer uses up one of the two faults; the loop after this check drains the other,
      // which would otherwise hit the next case.
      EXPECT_EQ(r.Gets(), c.gets) << c.status;
      while (r.server->faults().Pending() > 0) (void)r.server->faults().Take("GET");
    }
    // A missing object's metadata is final too.
    transfertest::CountingBucket bucket;
    auto meta = r.d->DownloadMeta(cx_common::Background(), TaskFor("missing", 0), bucket);
    ASSERT_FALSE(meta.has_value());
    EXPECT_FALSE(r.d->CheckErrorCanRetry(meta.error())) << meta.error().Text();
  }
}

// A connection that breaks before any answer (a reset) is a transport failure: tried again.
class ResetOnce final : public fennic::Transport {
 public:
  explicit ResetOnce(fennic::TransportPtr inner) : inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    // fetch_add returns the value before the addition, so just the first send sees 0 and fails.
    // That request does not reach inner_, whose record therefore starts with the second.
    if (sends_.fetch_add(1) == 0) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "connection reset by peer");
    return inner_->Send(std::move(req));
  }
  // Counts failed and forwarded sends alike; public because the test reads it.
  std::atomic<int> sends_{0};

 private:
  fennic::TransportPtr inner_;
};

TEST(SignedObjectMembers, AResetIsTriedOnceMoreAndOneByteChunksAskForThatByte) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    // Put together by hand rather than with Rig, because the resetting transport has to sit
    // between the downloader and the loopback one.
    auto server = m.standin();
    server->store().CreateBucket(kBucket);
    bp::Object o;
    o.data = "0123456789";
    server->store().Put(kBucket, "k", o);
    auto loop = std::make_shared<LoopbackTransport>(server->Port());
    auto reset = std::make_shared<ResetOnce>(loop);
    auto d = m.make(reset, kAk, kSk);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    const Task task = TaskFor("k", 10);
    transfertest::CountingBucket bucket;
    // Both ends of a chunk are inclusive, so 7 to 7 is one byte, and in "0123456789" the byte at
    // offset 7 is '7'.
    auto body = (*d)->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 7, 7), bucket);
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*fennic::ReadAll(**body), "7");
    // The downloader sent twice, but the loopback record below holds one request, since the first
    // was cut off before it.
    EXPECT_EQ(reset->sends_.load(), 2);
    const auto sent = loop->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.Get("Range"), "bytes=7-7");
  }
}

TEST(SignedObjectMembers, ABadSignatureIsRefusedByTheStandins) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig r(m, kAk, "another-secret");
    ASSERT_TRUE(r.d);
    r.Put("k", "abc");
    transfertest::CountingBucket bucket;
    auto meta = r.d->DownloadMeta(cx_common::Background(), TaskFor("k", 3), bucket);
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().PeerStatus(), 403) << meta.error().Text();
  }
}

TEST(SignedObjectMembers, BosReadsUnsignedWhenBothKeysAreEmpty) {
  const Member m = Members()[2];
  // Made directly and not by the member's factory, because anonymousRead has to be switched on.
  // Credentials stay configured, so the server is still one that knows signed callers.
  auto server = std::make_unique<testing_bos::Server>(testing_bos::Options{.credentials = {{kAk, kSk}}, .anonymousRead = true});
  server->store().CreateBucket(kBucket);
  bp::Object o;
  o.data = "public bytes";
  server->store().Put(kBucket, "pub", o);
  auto loop = std::make_shared<LoopbackTransport>(server->Port());
  auto d = m.make(loop, "", "");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  transfertest::CountingBucket bucket;
  auto meta = (*d)->DownloadMeta(cx_common::Background(), TaskFor("pub", 12), bucket);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->size, 12);
  // A successful read would not prove the point by itself, so each recorded request is checked for
  // the absence of a signature header.
  for (const auto& s : loop->Take()) EXPECT_FALSE(s.headers.Has("Authorization"));
}

// A file copied by the job's pipeline from the OSS stand-in into the storage stand-in, whole and
// in parts, with equal bytes.
TEST(SignedObjectMembers, TheWorkersPipelineCopiesFromTheOssStandin) {
  const Member m = Members()[0];
  auto server = m.standin();
  server->store().CreateBucket(kBucket);
  auto loop = std::make_shared<LoopbackTransport>(server->Port());
  oss::Options o;
  // The options are filled here instead of through m.make, which would install the test counter;
  // this copy runs with NewIOCounter and with the job id of the copy helper.
  o.counter = NewIOCounter;
  o.transport = loop;
  o.logger = cx_logger::Logger::Nop();
  auto d = oss::New(kAk, kSk, "oss-cn-test.aliyuncs.com", kBucket, transfertest::StoreCopy::kJob, o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  transfertest::StoreCopy store;
  ASSERT_TRUE(store.Start().has_value());
  // The second size is 2 * 1048576 + 999 = 2098151 bytes, so a split at whole mebibytes leaves a
  // short last part.
  for (size_t size : {size_t{4321}, size_t{2 * (1 << 20) + 999}}) {
    const std::string key = "copy/" + std::to_string(size) + ".bin";
    const std::string content = Content(size);
    bp::Object obj;
    obj.data = content;
    server->store().Put(kBucket, key, obj);
    auto r = store.Copy(*d, key, static_cast<int64_t>(size));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The copy reports failure in two places: the call's own result, checked above, and the Err
    // field of what it returns.
    ASSERT_FALSE(r->Err.has_value()) << r->Err->Text();
    auto copied = store.dst->Get(r->DstPath);
    ASSERT_TRUE(copied.has_value()) << copied.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
    // content.
    EXPECT_TRUE(*copied == content) << copied->size() << " bytes of " << size;
  }
}

}  // namespace
}  // namespace worker::transfer::objsource
