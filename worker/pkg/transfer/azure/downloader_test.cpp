/*
 * Exercises the downloader against a local Azurite emulator and, where an answer must be odd,
 * against transports that serve or alter headers. One Peer is shared by the program, while each
 * Fixture adds a log sink of its own. A test calls Up first, stores its blobs through the signed
 * admin transport, makes a downloader and compares what it returns with the stored content. The
 * emulator's wire records requests, set-up ones included, and Take returns and clears them, so a
 * test that counts requests has to empty the record first.
 */
#include "worker/pkg/transfer/azure/downloader.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/builder.h"
#include "framework/cx_common/md5.h"
#include "sources/azure/azclient.h"
#include "sources/azure/azurite_peer_testing.h"
#include "testing/support/log_sink.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"

namespace worker::transfer::azure {
namespace {

namespace az = sources::azure;
using az::testpeer::kAccount;
using az::testpeer::kAccountKey;

constexpr char kContainer[] = "source";
using transfertest::StoreCopy;

// Predictable bytes that expose a shifted read. The product alone would repeat every 256 bytes;
// the i / 7 term breaks that, so byte 0 is 0 but byte 256 is (33536 + 36) & 0xff = 36.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The size is only what the task claims; nothing here compares it with the stored blob.
Task TaskFor(const std::string& key, int64_t size) {
  Task t;
  t.TaskId = "job-az";
  t.FilePath = key;
  t.Size = size;
  t.SrcBucket = kContainer;
  return t;
}

// One emulator for the whole program: it takes a second or two to start.
struct Peer {
  az::testpeer::Azurite azurite;
  std::shared_ptr<az::testpeer::EmulatorTransport> wire;
  fennic::TransportPtr admin;  // signed requests that set the source up

  // When the emulator fails to start, wire and admin stay null. Up reports that error before a
  // test gets to use them, which is why it has to come first.
  Peer() {
    if (!azurite.error().empty()) return;
    wire = std::make_shared<az::testpeer::EmulatorTransport>(azurite.port());
    admin = az::NewSigningTransport(*az::NewSharedKeyCredential(kAccount, kAccountKey), wire);
    (void)Send("PUT", "?restype=container", {});  // 201, or 409 when it exists
  }
  // Gives the HTTP status, or 0 when no answer came at all, so a caller can compare one number for
  // both kinds of failure.
  int Send(const std::string& method, const std::string& pathAndQuery, fennic::Headers headers, std::string body = {}) {
    fennic::Request req;
    req.method = method;
    req.url = az::ServiceUrl(kAccount, "") + "/" + kContainer + pathAndQuery;
    req.headers = std::move(headers);
    // A PUT without a query writes a blob and needs the blob type and a body. With a query, as in
    // "?comp=tier", it acts on something that exists, and the body argument is ignored.
    if (method == "PUT" && pathAndQuery.find('?') == std::string::npos) {
      req.headers.Set("x-ms-blob-type", "BlockBlob");
      req.body = fennic::StringBody(std::move(body));
    }
    auto r = admin->Send(std::move(req));
    return r ? r->status : 0;
  }
  // A failed upload is recorded without stopping the test, so later mismatches may only be its
  // consequence; look for this message first.
  void Put(const std::string& blob, const std::string& body, fennic::Headers headers = {}) {
    EXPECT_EQ(Send("PUT", "/" + az::EscapePath(blob), std::move(headers), body), 201) << blob;
  }
};

Peer& ThePeer() {
  // Built on the first call, so running only the tests that have no Fixture does not start the
  // emulator.
  static Peer p;  // stopped when the program ends
  return p;
}

struct Fixture {
  Peer& peer = ThePeer();
  // A new sink for each fixture, so counts of log messages start from zero in every test.
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();

  // Records the failure and returns false, which the caller's ASSERT_TRUE turns into the end of
  // the test. On success it also throws away the requests left by earlier tests, since the wire
  // outlives them.
  bool Up() {
    if (!peer.azurite.error().empty()) {
      ADD_FAILURE() << peer.azurite.error();
      return false;
    }
    peer.wire->Take();
    return true;
  }
  // The wire goes in as the transport below the signer, so the requests it records are those the
  // downloader really sends, signature included.
  Options Opts() {
    Options o;
    o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
      return transfertest::CountInto(tn.StatisticBytes, std::move(body));
    };
    o.transport = peer.wire;
    o.logger = cx_logger::NewConsoleLogger(sink);
    return o;
  }
  // Null after a failure that is already recorded; callers assert on the pointer before using it.
  std::shared_ptr<TransInMem> Make(std::string suffix = "") {
    auto d = New(kAccount, kAccountKey, kContainer, std::move(suffix), "job-az", Opts());
    if (!d) {
      ADD_FAILURE() << d.error().Text();
      return nullptr;
    }
    return *d;
  }
};

TEST(AzureDownloader, KeepsTheSourceContract) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  const std::string body = Content(150000);
  // The blank, "+" and "%" in the name are characters that go wrong when a path is escaped twice
  // or not at all.
  f.peer.Put("dir/blob one+%.bin", body);
  auto d = f.Make();
  ASSERT_TRUE(d);
  // The member takes no per-file limiter.
  auto st = transfertest::CheckTransInMem(*d, TaskFor("dir/blob one+%.bin", static_cast<int64_t>(body.size())), body,
                                          /*perFileSlots=*/false);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  bool sawRange = false, sawWhole = false;
  for (const auto& s : f.peer.wire->Take()) {
    EXPECT_TRUE(s.url.starts_with("https://devstoreaccount1.blob.core.windows.net/source/")) << s.url;
    // The conditional picks one of the two flags and the assignment sets it. The record also holds
    // the upload's PUT, so only GETs are sorted into ranged and whole reads.
    if (s.method == "GET") (s.headers.Has("x-ms-range") ? sawRange : sawWhole) = true;
  }
  EXPECT_TRUE(sawRange);
  EXPECT_TRUE(sawWhole);
}

TEST(AzureDownloader, HeaderMapAndMetadata) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  f.peer.Put("cool.txt", "cool content",
             {{"x-ms-blob-content-type", "text/plain"}, {"x-ms-blob-cache-control", "max-age=9"},
              {"x-ms-meta-Color", "red"}, {"x-ms-meta-owner", "ann"}});
  // The tier is set by a second request once the blob exists; the 200 is asserted because the
  // storage class below depends on it.
  ASSERT_EQ(f.peer.Send("PUT", "/cool.txt?comp=tier", {{"x-ms-access-tier", "Cool"}}), 200);
  f.peer.Put("hot.txt", "hot", {});
  ASSERT_EQ(f.peer.Send("PUT", "/hot.txt?comp=tier", {{"x-ms-access-tier", "Hot"}}), 200);
  auto d = f.Make();
  ASSERT_TRUE(d);
  transfertest::CountingBucket bucket;
  // The task claims a size of 0 while "cool content" has 12 bytes, so the 12 expected below can
  // only come from the answer.
  auto cool = d->DownloadMeta(cx_common::Background(), TaskFor("cool.txt", 0), bucket);
  ASSERT_TRUE(cool.has_value()) << cool.error().Text();
  EXPECT_EQ(cool->header.Get("StorageClass"), "STANDARD_IA");
  EXPECT_EQ(cool->size, 12);
  EXPECT_EQ(cool->header.Get("ContentType"), "text/plain");
  EXPECT_EQ(cool->header.Get("CacheControl"), "max-age=9");
  EXPECT_TRUE(cool->header.Get("LastModified").ends_with(" GMT")) << cool->header.Get("LastModified");
  EXPECT_TRUE(cx_common::ParseRFC1123(cool->header.Get("LastModified")).has_value());
  // The name was stored as "Color" and is mapped to lower case, so this lookup also relies on the
  // map ignoring letter case.
  EXPECT_EQ(cool->meta.Get("X-Vabo-Meta-Color"), "red");
  EXPECT_EQ(cool->meta.Get("X-Vabo-Meta-Owner"), "ann");
  EXPECT_TRUE(CheckSourceMeta(*cool).has_value());
  auto hot = d->DownloadMeta(cx_common::Background(), TaskFor("hot.txt", 0), bucket);
  ASSERT_TRUE(hot.has_value()) << hot.error().Text();
  EXPECT_EQ(hot->header.Get("StorageClass"), "STANDARD");
  // No cache control or disposition on the source: no entry at all; no entity tag, MD5 or CRC.
  for (const char* k : {"CacheControl", "ContentDisposition", "ContentEncoding", "Etag", "ContentMd5", "Crc64", "Expires"}) {
    EXPECT_FALSE(hot->header.Has(k)) << k;
  }
  EXPECT_TRUE(hot->meta.empty());
  EXPECT_EQ(f.sink->Count("DownloadMeta Success"), 2u);
}

// A user-metadata name that cannot be a header name of the copy (a blank in it, as a peer may send
// one) fails the file with the name, instead of reaching the uploader outside the contract.
TEST(AzureDownloader, MetadataNamesMustBeHeaderNames) {
  // The two names differ in the blank, so the first case shows that the canned answer is otherwise
  // acceptable.
  for (const auto& [name, ok] : {std::pair{"x-ms-meta-color", true}, {"x-ms-meta-my color", false}}) {
    SCOPED_TRACE(name);
    Options o;
    o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
    o.transport = transfertest::HeadersTransport({{"Content-Length", "1"}, {name, "blue"}});
    o.logger = cx_logger::Logger::Nop();
    auto d = New(kAccount, kAccountKey, kContainer, "", "job-az", o);
    ASSERT_TRUE(d) << d.error().Text();
    Task task;
    task.FilePath = "a/b";
    transfertest::CountingBucket bucket;
    auto meta = (*d)->DownloadMeta(cx_common::Background(), task, bucket);
    ASSERT_EQ(meta.has_value(), ok) << (meta ? "" : meta.error().Text());
    // The message carries the renamed form, which shows that the check runs on the mapped metadata
    // and not on the service's own header names.
    if (!meta) EXPECT_NE(meta.error().Text().find("x-vabo-meta-my color"), std::string::npos) << meta.error().Text();
  }
}

TEST(AzureDownloader, StorageClassAndRangeRules) {
  EXPECT_EQ(DealHeader({{"x-ms-access-tier", "Cool"}}).first.Get("StorageClass"), "STANDARD_IA");
  // "cool" is in the list because the tier is compared with its exact spelling.
  for (const char* tier : {"Hot", "Archive", "cool", "Cold", ""}) {
    EXPECT_EQ(DealHeader({{"x-ms-access-tier", tier}}).first.Get("StorageClass"), "STANDARD") << tier;
  }
  // The entry with the empty value is dropped, leaving only "k".
  EXPECT_EQ(DealHeader({{"x-ms-meta-empty", ""}, {"x-ms-meta-k", "v"}}).second.size(), 1u);
  EXPECT_EQ(ParseRange("10-20"), (std::pair<int64_t, int64_t>{10, 20}));
  EXPECT_EQ(ParseRange("10-20-30"), (std::pair<int64_t, int64_t>{0, 0}));  // split at the first "-" only
  EXPECT_EQ(ParseRange("x-20"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(ParseRange("15"), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(AzureDownloader, ANonBase64KeyFailsNew) {
  Options o;
  o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode&, fennic::BodyReaderPtr b) { return b; };
  auto d = New(kAccount, "not-base64!", kContainer, "", "job-az", o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  // The key is a secret, so the message must not repeat it even when it is malformed.
  EXPECT_EQ(d.error().Text().find("not-base64!"), std::string::npos);
  // The same options with a good key succeed, so the failure above was due to the key. New takes
  // its options by value, which is why they can be used again.
  EXPECT_TRUE(New(kAccount, kAccountKey, kContainer, "", "job-az", o).has_value());
}

TEST(AzureDownloader, EveryFailureGetsTheSecondAttempt) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  auto d = f.Make();
  ASSERT_TRUE(d);
  const Task task = TaskFor("no such blob", 10);
  transfertest::CountingBucket bucket;
  auto body = d->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 0, 4), bucket);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().PeerStatus(), 404) << body.error().Text();
  EXPECT_TRUE(d->CheckErrorCanRetry(body.error()));
  // Up emptied the record and nothing was uploaded, so the two requests are the first attempt and
  // the second one. A 404 is thus repeated like other failures.
  EXPECT_EQ(f.peer.wire->Take().size(), 2u);
  auto meta = d->DownloadMeta(cx_common::Background(), task, bucket);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(d->CheckErrorCanRetry(meta.error()));
}

// A range of exactly 4 MiB is judged by the service's MD5 of it; one byte more is read and hashed.
TEST(AzureDownloader, TheFourMebibyteSampleBoundary) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  // Ten bytes above the limit leave room for the range 1-4194305, whose last byte lies beyond the
  // first 4 MiB.
  const std::string body = Content(kServiceMd5Limit + 10);
  f.peer.Put("big.bin", body);
  auto d = f.Make();
  ASSERT_TRUE(d);
  // Removes the upload from the record, so that the three entries checked below are the sample
  // requests, in the order of the ranges.
  f.peer.wire->Take();
  transfertest::CountingBucket bucket;
  const std::vector<std::string> ranges = {"0-4194303", "1-4194305", "5-9"};
  auto digests = d->DownloadSample(cx_common::Background(), TaskFor("big.bin", static_cast<int64_t>(body.size())),
                                   bucket, ranges);
  ASSERT_TRUE(digests.has_value()) << digests.error().Text();
  // substr takes a length and not an end: the range 5-9 is substr(5, 5), and 1-4194305 is one byte
  // longer than the limit.
  EXPECT_EQ(*digests, (std::vector<std::string>{cx_common::Md5ToHex(body.substr(0, kServiceMd5Limit)),
                                                cx_common::Md5ToHex(body.substr(1, kServiceMd5Limit + 1)),
                                                cx_common::Md5ToHex(body.substr(5, 5))}));
  const auto sent = f.peer.wire->Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].headers.Get("x-ms-range-get-content-md5"), "true");
  EXPECT_FALSE(sent[1].headers.Has("x-ms-range-get-content-md5"));
  EXPECT_EQ(sent[2].headers.Get("x-ms-range-get-content-md5"), "true");
  // One slot for each range, whichever way its digest was obtained.
  EXPECT_EQ(bucket.taken.load(), 3);
  // No ranges: nothing sent.
  auto none = d->DownloadSample(cx_common::Background(), TaskFor("big.bin", 1), bucket, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(f.peer.wire->Take().empty());
  // A failure answer is an error, not a digest that would condemn the copy.
  auto missing = d->DownloadSample(cx_common::Background(), TaskFor("gone.bin", 1), bucket, {"0-0"});
  EXPECT_FALSE(missing.has_value());
}

// An answer without the range's MD5 (a proxy that drops it, an older service) is read and hashed
// here: an empty digest would condemn a good copy.
class DropContentMd5 final : public fennic::Transport {
 public:
  explicit DropContentMd5(fennic::TransportPtr inner) : inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    auto r = inner_->Send(std::move(req));
    // Only an answer is altered; a transport error passes through as it is.
    if (r) r->headers.Del("Content-MD5");
    return r;
  }

 private:
  fennic::TransportPtr inner_;
};

TEST(AzureDownloader, AMissingRangeMd5IsComputedFromTheBytes) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  const std::string body = Content(5000);
  f.peer.Put("nomd5.bin", body);
  Options o = f.Opts();
  o.transport = std::make_shared<DropContentMd5>(f.peer.wire);
  auto d = New(kAccount, kAccountKey, kContainer, "", "job-az", o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  transfertest::CountingBucket bucket;
  // 10-4009 covers 4009 - 10 + 1 = 4000 bytes, well below the limit, so the service's MD5 is asked
  // for and only its removal leads to the reading path.
  auto digests = (*d)->DownloadSample(cx_common::Background(), TaskFor("nomd5.bin", 5000), bucket, {"10-4009"});
  ASSERT_TRUE(digests.has_value()) << digests.error().Text();
  EXPECT_EQ(*digests, std::vector<std::string>{cx_common::Md5ToHex(body.substr(10, 4000))});
}

// Files copied by the job's pipeline from the emulator into the storage stand-in, in one piece
// and in parts, arrive with the source's bytes.
TEST(AzureDownloader, TheWorkersPipelineCopiesBlobsIntoTheStore) {
  Fixture f;
  ASSERT_TRUE(f.Up());
  StoreCopy store;
  ASSERT_TRUE(store.Start().has_value());
  const struct {
    std::string key;
    // The second size is 2097152 + 12345 = 2109497 bytes, so it is no whole number of mebibytes
    // and an even split would leave a remainder.
    size_t size;
  } cases[] = {{"copy/small.txt", 1000}, {"copy/large file.bin", 2 * (1 << 20) + 12345}};
  Options o = f.Opts();
  o.counter = NewIOCounter;  // the job's own counter, as the worker gives it
  auto d = New(kAccount, kAccountKey, kContainer, "", StoreCopy::kJob, o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  for (const auto& c : cases) {
    const std::string content = Content(c.size);
    f.peer.Put(c.key, content);
    auto r = store.Copy(*d, c.key, static_cast<int64_t>(c.size));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Two levels of failure: the result itself tells whether the pipeline ran, and Err inside it
    // whether this file was copied.
    ASSERT_FALSE(r->Err.has_value()) << c.key << ": " << r->Err->Text();
    auto copied = store.dst->Get(r->DstPath);
    ASSERT_TRUE(copied.has_value()) << copied.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
    // content.
    EXPECT_TRUE(*copied == content) << c.key << ": " << copied->size() << " bytes copied of " << content.size();
  }
}

}  // namespace
}  // namespace worker::transfer::azure
