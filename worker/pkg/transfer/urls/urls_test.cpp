/*
 * Runs the URL-list downloader against HTTP origins on loopback addresses and checks the requests
 * it sends, the metadata it maps and which failures it marks for another try. A test puts objects
 * on the origin held by Fixture, adjusts the Options from Opts, builds the downloader with Make
 * and calls it with a Task and a counting bucket. It then reads the recorded requests with Take,
 * which also empties the record, so each count covers only the calls since the last Take. The last
 * test sends files through the job's pipeline and compares the stored bytes.
 */
#include "worker/pkg/transfer/urls/urls.h"

#include <gtest/gtest.h>

#include "framework/cx_logger/builder.h"
#include "framework/fennic/curl_transport.h"
#include "testing/origin/origin.h"
#include "testing/support/log_sink.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"

namespace worker::transfer::urls {
namespace {

using cx_common::ErrorKind;
using testing_origin::Origin;

// The body is handed over by move and the returned reader takes its place. It is tied to the
// StatisticBytes of the chunk being read, so chunks do not share a count.
BodyCounter Counter() {
  return [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) -> fennic::BodyReaderPtr {
    return transfertest::CountInto(tn.StatisticBytes, std::move(body));
  };
}

// Makes text in which neighbouring bytes differ: the offsets run 0, 7, 14, 21, 2, giving "ahovc".
// As 7 and 26 share no factor, the pattern repeats only after 26 bytes, so a range read from a
// wrong offset shows up unless it is off by a multiple of 26.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The path goes in without a leading slash, because joining host and path adds one: "there" here
// is the object put as "/there". Tests that leave the size to the metadata read pass 0.
Task TaskFor(const std::string& path, int64_t size) {
  Task t;
  t.TaskId = "job-u";
  t.FragId = 3;
  t.FilePath = path;
  t.Size = size;
  return t;
}

// A constructor cannot end the test, so a failed start is only recorded and leaves origin null.
// Every test therefore asserts origin before it uses the fixture.
struct Fixture {
  std::unique_ptr<Origin> origin;
  // Shared with the loggers that Opts makes, so a test can search what was logged after the
  // downloader has run.
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();

  explicit Fixture(std::string host = "127.0.0.1") {
    auto o = Origin::Start(std::move(host));
    if (!o) {
      ADD_FAILURE() << o.error().Text();
      return;
    }
    origin = std::move(*o);
  }

  // Gives a fresh set that a test may change before it goes to Make. The time-out is in seconds,
  // and 0 is what tests pass when they do not exercise it.
  Options Opts(int64_t timeoutSeconds = 0) {
    Options o;
    o.counter = Counter();
    o.settings.DownloadPartTimeout = timeoutSeconds;
    o.logger = cx_logger::NewConsoleLogger(sink);
    return o;
  }

  // An empty host means the origin's own host and port; another value lets a test reach the same
  // origin under a different name. On failure the result is null, which callers have to assert.
  std::shared_ptr<TransInMem> Make(Options o, std::string host = "") {
    auto d = New(host.empty() ? origin->HostPort() : host, "job-u", std::move(o));
    if (!d) {
      ADD_FAILURE() << d.error().Text();
      return nullptr;
    }
    return *d;
  }
};

TEST(UrlsDownloader, GenerateUrl) {
  const struct {
    const char* host;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://files.example.com/", "a/b.txt", "https://files.example.com/a/b.txt"},
      {"https://files.example.com//", "a/b.txt", "https://files.example.com//a/b.txt"},  // only one "/" goes
      {"files.example.com", "a/b.txt", "http://files.example.com/a/b.txt"},
      {"files.example.com/", "a", "http://files.example.com/a"},
      {"files.example.com", "https://other.example.org/x?y=1", "https://other.example.org/x?y=1"},
      {"", "http://other.example.org/x", "http://other.example.org/x"},
      {"files.example.com", "/lead", "http://files.example.com//lead"},
      {"http://files.example.com/prefix", "k", "http://files.example.com/prefix/k"},
      {"files.example.com", "http", "http"},  // four characters that begin with "http": taken as a URL
      {"files.example.com", "htt", "http://files.example.com/htt"},
      {"files.example.com", "httpdocs/a", "httpdocs/a"},  // the prefix rule, as the lists are written for it
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateUrl(c.host, c.path), c.want) << c.host << " + " << c.path;
}

// The object's name has a space and a plus sign, two characters that are easily changed by URL
// escaping, so the request must still name the stored object.
TEST(UrlsDownloader, KeepsTheSourceContract) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  const std::string body = Content(200000);
  f.origin->Put("/dir/obj ect+1.bin", {body, {{"Content-Type", "application/octet-stream"}}});
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  auto st = transfertest::CheckTransInMem(*d, TaskFor("dir/obj ect+1.bin", static_cast<int64_t>(body.size())), body);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  // Both kinds of GET must have been seen. Without these flags the checks in the loop would pass
  // on an empty record too.
  bool sawWhole = false, sawRange = false;
  for (const auto& s : f.origin->Take()) {
    if (s.method != "GET") continue;
    // A compressed answer would have other lengths and offsets than the object, so both whole and
    // ranged reads have to ask for the plain bytes.
    EXPECT_EQ(s.acceptEncoding, "identity") << s.target;
    // Exactly one field: a second Accept-Encoding next to the right one would leave the choice to
    // the origin.
    EXPECT_EQ(s.encodingFields, 1);
    (s.rangeFields > 0 ? sawRange : sawWhole) = true;
  }
  EXPECT_TRUE(sawWhole);
  EXPECT_TRUE(sawRange);
}

// Feeds one set of source headers through the metadata read and changes only the storage class.
// The match is exact and case-sensitive: "IA" becomes "STANDARD_IA", while "ia", another class or
// no header at all becomes "STANDARD".
TEST(UrlsDownloader, HeaderMap) {
  struct Case {
    const char* storageClass;  // null: no header
    const char* want;
  };
  const Case cases[] = {{"IA", "STANDARD_IA"}, {"ia", "STANDARD"}, {"ARCHIVE", "STANDARD"}, {nullptr, "STANDARD"}};
  Fixture f;
  ASSERT_TRUE(f.origin);
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  int i = 0;
  for (const Case& c : cases) {
    // Each case has its own object, "/h0" to "/h3", so no answer can come from an earlier case.
    // The leading slash is cut off again for the task.
    const std::string path = "/h" + std::to_string(i++);
    // The entity tag, the CRC and the metadata field are sent on purpose: their absence from the
    // result then shows that the map drops them, not that the source lacked them.
    testing_vabo::http::Fields h = {{"Content-Type", "text/plain"},
                                    {"Cache-Control", "max-age=60"},
                                    {"Content-Md5", "XrY7u+Ae7tCTyyK7j1rNww=="},
                                    {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
                                    {"Etag", "\"abc\""},
                                    {"X-Vabo-Hash-Crc64ecma", "123"},
                                    {"X-Amz-Meta-Color", "red"}};
    if (c.storageClass) h.push_back({"storage-class", c.storageClass});
    f.origin->Put(path, {"hello world", h});
    transfertest::CountingBucket bucket;
    auto m = d->DownloadMeta(cx_common::Background(), TaskFor(path.substr(1), 0), bucket);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->header.Get("StorageClass"), c.want) << (c.storageClass ? c.storageClass : "none");
    // The task said 0, so 11 can only come from the answer: "hello world" is 11 bytes long.
    EXPECT_EQ(m->size, 11);
    EXPECT_EQ(m->header.Get("ContentLength"), "11");
    EXPECT_EQ(m->header.Get("ContentType"), "text/plain");
    EXPECT_EQ(m->header.Get("CacheControl"), "max-age=60");
    EXPECT_EQ(m->header.Get("ContentMd5"), "XrY7u+Ae7tCTyyK7j1rNww==");
    EXPECT_EQ(m->header.Get("LastModified"), "Mon, 02 Jan 2006 15:04:05 GMT");
    // Absent source headers are empty entries; the member has no entity tag, CRC or metadata.
    EXPECT_TRUE(m->header.Has("ContentDisposition"));
    EXPECT_TRUE(m->header.Has("Expires"));
    EXPECT_FALSE(m->header.Has("Etag"));
    EXPECT_FALSE(m->header.Has("Crc64"));
    EXPECT_TRUE(m->meta.empty());
    // The mapped result, with its empty entries, must also pass the check applied to source
    // metadata.
    EXPECT_TRUE(CheckSourceMeta(*m).has_value());
  }
}

// Pins down the split between a status answer, which ends the matter after one request, and a
// time-out, which other tests show being tried again. The full error texts are compared, so a
// change of wording breaks this test.
TEST(UrlsDownloader, StatusAnswersAreFinal) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  f.origin->Put("/there", {"0123456789", {}});
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  const std::string base = "http://" + f.origin->HostPort();

  // A HEAD answered 404, or 301 (the plain client follows no redirect): the caller does not try
  // again, and the URL in the text carries no query.
  for (int status : {404, 301}) {
    // The status is set for the path alone, while the task below adds a query to it. The answer
    // must therefore be chosen by path, and the query must be gone from the error text.
    f.origin->AnswerStatus("/missing", status);
    transfertest::CountingBucket bucket;
    auto m = d->DownloadMeta(cx_common::Background(), TaskFor("missing?token=s3cr3t", 0), bucket);
    ASSERT_FALSE(m.has_value());
    const std::string want = "download meta error: url=" + base + "/missing, status=" + StatusText(status) +
                             ", status_code=" + std::to_string(status);
    EXPECT_EQ(m.error().Text(), want);
    EXPECT_FALSE(d->CheckErrorCanRetry(m.error()));
    // One request means that the downloader made no second attempt of its own either. Take empties
    // the record for the next status in the loop.
    EXPECT_EQ(f.origin->Take().size(), 1u);
  }
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(301), "301 Moved Permanently");
  // The query value must stay out of the log lines as well as out of the error; this covers both
  // failed metadata reads above.
  EXPECT_EQ(f.sink->Count("s3cr3t"), 0u);

  // A GET answered 503: one attempt, not retried by the caller.
  f.origin->AnswerStatus("/there", 503);
  // Bytes 2 to 5 of a ten-byte object, so the failing GET is a ranged one.
  auto tn = transfertest::ChunkFor(TaskFor("there", 10), 2, 5);
  transfertest::CountingBucket bucket;
  auto body = d->Download(cx_common::Background(), TaskFor("there", 10), *tn, bucket);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Text(),
            "download error: url=" + base + "/there, status=503 Service Unavailable, status_code=503");
  EXPECT_FALSE(d->CheckErrorCanRetry(body.error()));
  EXPECT_EQ(f.origin->Take().size(), 1u);
  // After a failed read the chunk's limiter, if it has one, must hold nothing, or that share would
  // stay taken with no body left to give it back. The cast relies on ChunkFor installing a
  // CountingReadLimiter.
  EXPECT_EQ(tn->Bc ? static_cast<transfertest::CountingReadLimiter*>(tn->Bc.get())->held.load() : 0, 0);
}

// One stalled GET must be healed inside Download, without the caller noticing. Both attempts have
// to ask for the same bytes.
TEST(UrlsDownloader, ATimedOutReadIsTriedOnceMoreWithOneRangeAndOneEncoding) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  const std::string content = Content(1000);
  f.origin->Put("/slow", {content, {}});
  // The stall of 1.5 s outlasts the part time-out of 1 s set through Opts(1), and it applies to
  // one GET, so the second attempt is answered at once.
  f.origin->StallGets(1, std::chrono::milliseconds(1500));
  auto d = f.Make(f.Opts(1));
  ASSERT_TRUE(d);
  const Task task = TaskFor("slow", 1000);
  auto tn = transfertest::ChunkFor(task, 100, 199);
  transfertest::CountingBucket bucket;
  auto body = d->Download(cx_common::Background(), task, *tn, bucket);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  auto bytes = fennic::ReadAll(**body);
  ASSERT_TRUE(bytes.has_value());
  // Range ends are inclusive: 100 to 199 is 100 bytes, hence substr(100, 100).
  EXPECT_EQ(*bytes, content.substr(100, 100));
  const auto seen = f.origin->Take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    // A second attempt that added its headers to those of the first would send two Range fields.
    // The count catches that even when the values agree.
    EXPECT_EQ(s.rangeFields, 1);
    EXPECT_EQ(s.range, "bytes=100-199");
    EXPECT_EQ(s.encodingFields, 1);
    EXPECT_EQ(s.acceptEncoding, "identity");
  }
  // Every attempt takes its own token from the bucket, so a retry counts against the request rate
  // like a first try.
  EXPECT_EQ(bucket.taken.load(), 2);
  // A time-out is the caller's to try again too.
  f.origin->StallGets(2, std::chrono::milliseconds(1500));
  // Now both attempts stall, so the error gets out to the caller. The request count below stays at
  // two: the downloader does not go on to a third try by itself.
  auto again = d->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 0, 9), bucket);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(d->CheckErrorCanRetry(again.error())) << again.error().Text();
  EXPECT_EQ(f.origin->Take().size(), 2u);
}

// A missing length is no error. The size is reported as 0 although the object has 14 bytes, and
// the length entry reads as empty.
TEST(UrlsDownloader, AnAnswerWithoutLengthGivesSizeZero) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  f.origin->Put("/stream", {"streamed bytes", {}});
  f.origin->AnnounceNoLength(true);
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  transfertest::CountingBucket bucket;
  auto m = d->DownloadMeta(cx_common::Background(), TaskFor("stream", 0), bucket);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->size, 0);
  EXPECT_EQ(m->header.Get("ContentLength"), "");
  // Size 0 with an empty length must be accepted, or files from such origins could not be copied
  // at all.
  EXPECT_TRUE(CheckSourceMeta(*m).has_value());
}

// An origin may answer a ranged GET with the whole object. Taking that answer for the chunk 1000
// to 1999 would store the bytes from offset 0 in its place, so the read has to fail.
TEST(UrlsDownloader, AnOriginThatIgnoresRangeFailsTheChunk) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  const std::string content = Content(5000);
  f.origin->Put("/whole", {content, {}});
  f.origin->IgnoreRange(true);
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  const Task task = TaskFor("whole", 5000);
  auto tn = transfertest::ChunkFor(task, 1000, 1999);
  transfertest::CountingBucket bucket;
  auto body = d->Download(cx_common::Background(), task, *tn, bucket);
  ASSERT_FALSE(body.has_value());
  // Unlike a refused status, this failure is left open for the caller to try again, after two
  // attempts made here.
  EXPECT_TRUE(d->CheckErrorCanRetry(body.error())) << body.error().Text();
  EXPECT_EQ(f.origin->Take().size(), 2u);
  // The samples of such an origin fail too, rather than condemn a good copy.
  auto digests = d->DownloadSample(cx_common::Background(), task, bucket, {"0-9"});
  EXPECT_FALSE(digests.has_value());
  // The whole object is still read as a whole.
  auto whole = d->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 0, 0), bucket);
  // The chunk 0 to 0 stands for the whole object, not for its first byte, so an origin without
  // range support still gives the right answer.
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(*fennic::ReadAll(**whole), content);
}

// DisableInternalURL: the outbound-safe client refuses a private address unless the URL's host
// is one of the object store's endpoint domains of the worker's regions. Here the one region's
// domain is "localhost", whose addresses are loopback, and a second origin listens on another
// loopback address that no listed domain has.
TEST(UrlsDownloader, DisableInternalURLRefusesPrivateAddressesButTheStoresDomains) {
  Fixture listed("127.0.0.1");
  Fixture other("127.0.0.2");
  ASSERT_TRUE(listed.origin);
  ASSERT_TRUE(other.origin);
  listed.origin->Put("/obj", {"content", {}});
  other.origin->Put("/obj", {"content", {}});
  // With the region "localhost", both templates reduce to the domain "localhost" once the bucket
  // part is left out, which the check of VaboDomains below confirms. Each call starts from the
  // given fixture's Opts, so the logs go to that fixture's sink.
  auto opts = [](Fixture& f) {
    Options o = f.Opts();
    o.settings.DisableInternalURL = true;
    o.settings.Regions = {"localhost"};
    o.settings.PublicTemplate = "{bucket}.{region}";
    o.settings.InternalTemplate = "{bucket}.{region}";
    o.safeOptions = {fennic::WithAllowPorts({"allow_all"})};  // the stand-ins' ports are not 80 or 443
    return o;
  };
  EXPECT_EQ(VaboDomains(opts(listed).settings), std::vector<std::string>{"localhost"});

  auto refused = other.Make(opts(other));
  ASSERT_TRUE(refused);
  const Task task = TaskFor("obj", 7);
  transfertest::CountingBucket bucket;
  auto m = refused->DownloadMeta(cx_common::Background(), task, bucket);
  ASSERT_FALSE(m.has_value());
  // The refusal has its own error kind and can be told from an answer of the origin. It still
  // counts as worth another try, unlike the status answers.
  EXPECT_EQ(m.error().Kind(), ErrorKind::kPermission) << m.error().Text();
  EXPECT_TRUE(refused->CheckErrorCanRetry(m.error()));
  auto body = refused->Download(cx_common::Background(), task, *transfertest::ChunkFor(task, 0, 0), bucket);
  ASSERT_FALSE(body.has_value());
  // Checked after both the metadata read and the download: neither may have sent a request before
  // it was refused.
  EXPECT_TRUE(other.origin->Take().empty());

  // The same address family, but the host is a listed domain.
  auto allowed = listed.Make(opts(listed), "localhost:" + std::to_string(listed.origin->Port()));
  ASSERT_TRUE(allowed);
  // The origin is addressed as "localhost" with its port, though it listens on a loopback address
  // just like the refused one. Only the name in the URL makes the difference, and the seven bytes
  // of "content" come back as the size.
  auto ok = allowed->DownloadMeta(cx_common::Background(), task, bucket);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size, 7);
}

// Covers the two ends of sampling: nothing asked for, and an answer that cannot be used.
TEST(UrlsDownloader, SamplesAndEmptyRanges) {
  Fixture f;
  ASSERT_TRUE(f.origin);
  f.origin->Put("/s", {"abcdefghij", {}});
  auto d = f.Make(f.Opts());
  ASSERT_TRUE(d);
  transfertest::CountingBucket bucket;
  // No ranges is a success with no digests, and it must cost no request.
  auto none = d->DownloadSample(cx_common::Background(), TaskFor("s", 10), bucket, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(f.origin->Take().empty());
  // An error page is no digest of the object: the sample fails instead of condemning the copy.
  f.origin->AnswerStatus("/s", 500);
  auto bad = d->DownloadSample(cx_common::Background(), TaskFor("s", 10), bucket, {"0-3"});
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace worker::transfer::urls

namespace worker::transfer::urls {
namespace {

// Files of a URL list copied by the job's pipeline into the storage stand-in arrive with the
// origin's bytes, also from an origin that announces no length.
TEST(UrlsDownloader, TheWorkersPipelineCopiesListedFiles) {
  transfertest::StoreCopy store;
  ASSERT_TRUE(store.Start().has_value());
  Fixture f;
  ASSERT_TRUE(f.origin);
  Options o = f.Opts();
  // Replaces the test's counter with NewIOCounter, which the USS pipeline test uses as well.
  o.counter = NewIOCounter;
  auto d = f.Make(std::move(o));
  ASSERT_TRUE(d);
  const std::string small = Content(3000);
  // This is 2,097,929 bytes: two full MiB and a short rest, so the copy does not end on a round
  // boundary.
  const std::string large = Content(2 * (1 << 20) + 777);
  f.origin->Put("/a/small.txt", {small, {}});
  f.origin->Put("/a/large.bin", {large, {}});
  // The pairs hold pointers, so the large content is not copied for each case.
  for (const auto& [path, content] : {std::pair<std::string, const std::string*>{"a/small.txt", &small},
                                      {"a/large.bin", &large}}) {
    for (bool noLength : {false, true}) {
      SCOPED_TRACE(path + (noLength ? " without length" : ""));
      // Has to be set before Copy, which asks for the metadata first thing the size depends on.
      f.origin->AnnounceNoLength(noLength);
      // A size of 0 is passed, so the pipeline gets no hint of the length from the task, even when
      // the origin announces none.
      auto r = store.Copy(d, path, 0);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // There are two levels of failure: r says whether the copy ran, r->Err whether the file
      // itself failed.
      ASSERT_FALSE(r->Err.has_value()) << r->Err->Text();
      auto copied = store.dst->Get(r->DstPath);
      ASSERT_TRUE(copied.has_value()) << copied.error().Text();
      EXPECT_EQ(copied->size(), content->size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content; the
      // size check above gives the first hint.
      EXPECT_TRUE(*copied == *content);
    }
  }
}

}  // namespace
}  // namespace worker::transfer::urls
