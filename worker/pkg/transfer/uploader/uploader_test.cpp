#include "worker/pkg/transfer/uploader/uploader.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/md5.h"
#include "framework/cx_logger/builder.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/log_sink.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "testing/vestrel/consumer.h"
#include "trelkit/multipart.h"

namespace worker::transfer::uploader {
namespace {

using cx_common::ErrorKind;

constexpr char kKeyId[] = "AKIDuploader";
constexpr char kSecret[] = "uploader-secret";
constexpr char kBucket[] = "dst-1250000000";
constexpr char kRegion[] = "ap-test";

using Sent = testing_support::RedirectTransport::Sent;

// The mutex covers the updates, which may come from several threads; tests read the maps directly
// once their calls have returned. A job that was never counted reads as 0, because operator[]
// inserts a zero.
class CountingMetrics final : public JobMetrics {
 public:
  void UpdateJobUploadTimes(const std::string& jobId) override { Add(jobId, times); }
  void UpdateJobUploadSize(const std::string& jobId, int64_t size) override {
    std::lock_guard lock(mu);
    sizes[jobId] += size;
  }
  void UpdateJobDstHeadTimes(const std::string& jobId) override { Add(jobId, heads); }
  void Add(const std::string& jobId, std::map<std::string, int64_t>& m) {
    std::lock_guard lock(mu);
    ++m[jobId];
  }
  std::mutex mu;
  std::map<std::string, int64_t> times, sizes, heads;
};

// Tokens of the destination limiter, counted through the limiter itself: at one request per
// second without slack every token after a first warm-up one sleeps exactly once on the clock.
struct TokenCounter {
  // The clock has to be declared before the limiter: members are initialised in declaration order,
  // and the limiter's initialiser uses the clock.
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  cx_common::RateLimiterPtr limiter = std::make_shared<cx_common::RateLimiter>(1, 0, clock);
  TokenCounter() { (void)limiter->Take(nullptr); }  // the warm-up token: its result cannot fail here
  // Gives the tokens taken since the previous call and starts again from zero. A bare call
  // therefore discards the tokens of the set-up, such as the 1 + 5 taken by starting an upload and
  // sending five parts.
  size_t Taken() {
    const size_t n = clock->Sleeps().size();
    clock->ClearSleeps();
    return n;
  }
};

// Content-MD5 is the base64 of the 16 raw digest bytes, not of the 32 hex digits, so the hex text
// is first turned back into bytes, two digits at a time: "0a" becomes the byte 10.
std::string Md5Base64(std::string_view data) {
  const std::string hex = cx_common::Md5ToHex(data);
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return cx_common::EncodeBase64(raw);
}

// A repeatable pattern with a period of 61 bytes: offsets 0, 1 and 9 give seed, seed + 7 and seed
// + 2 (63 % 61). Two different seeds of the tests differ at each position, so mixed-up parts or
// ranges change the digest. Values above 127 wrap in the cast, which does no harm as the data is
// compared as bytes.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

// The destination bucket on the public endpoint of the test region, signed for the stand-in.
Config BucketConfig() {
  // Built afresh for each caller because New completes the Config it is given in place.
  Config c;
  c.SecretId = kKeyId;
  c.SecretKey = kSecret;
  c.Bucket = kBucket;
  c.Region = kRegion;
  return c;
}

// The constructor leaves `up` null when the server or the uploader cannot be made, so a test
// checks `up` before using anything else. The limiter and the retry pauses have separate clocks;
// on a shared one a pause of DstHeaderWithRetry would be counted as a token.
struct Fixture {
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<testing_support::RedirectTransport> wire;
  std::shared_ptr<CountingMetrics> metrics = std::make_shared<CountingMetrics>();
  std::shared_ptr<cx_common::StepClock> pauses = std::make_shared<cx_common::StepClock>();
  TokenCounter tokens;
  Config config;
  std::shared_ptr<Uploader> up;

  explicit Fixture(Settings settings = {}, std::string savePath = "/dst/", bool ignoreRange = false) {
    testing_vabo::Options o;
    o.ignore_range = ignoreRange;
    o.credentials = {{kKeyId, kSecret}};
    o.buckets = {kBucket};
    // Pages of two make short listings span several requests: five parts arrive as 2 + 2 + 1.
    o.list_parts_page = 2;
    o.list_uploads_page = 2;
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      // The fatal ASSERT macros return from the function and cannot be used in a constructor, so
      // the failure is recorded here and the null `up` stops the test.
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = std::move(*s);
    wire = std::make_shared<testing_support::RedirectTransport>(server->Endpoint(), fennic::NewCurlTransport());
    config.SecretId = kKeyId;
    config.SecretKey = kSecret;
    config.Bucket = kBucket;
    config.Region = kRegion;
    config.SavePath = std::move(savePath);
    config.MigrationHeaderType = 1;
    Options opts;
    opts.settings = std::move(settings);
    opts.metrics = metrics;
    // Without a limiter of its own the uploader would draw on the process-wide one, and the token
    // counts would stay at zero.
    opts.dstLimiter = tokens.limiter;
    opts.transport = wire;
    opts.clock = pauses;
    opts.logger = cx_logger::NewConsoleLogger(sink);
    auto u = New(config, "job-1", opts);
    if (!u) {
      ADD_FAILURE() << u.error().Text();
      return;
    }
    up = *u;
  }
  ~Fixture() {
    // The uploader goes first because it holds the transport too; the server is a member and is
    // destroyed after this body, so it outlives both of its users.
    up.reset();
    wire.reset();
  }

  std::shared_ptr<File> MakeFile(std::string path) const {
    auto f = std::make_shared<File>();
    f->TaskId = "job-1";
    f->FragId = 7;
    f->Bucket = kBucket;
    f->FilePath = std::move(path);
    return f;
  }
  // The defaults describe a whole-file upload for Put; a part upload passes its number, size and
  // upload id. The node shares the File, so later changes to the File show through it.
  TaskChunkNode Chunk(std::shared_ptr<File> f, int num = 1, int64_t size = 0, std::string uploadId = {}) const {
    TaskChunkNode tn;
    tn.ParentFile = std::move(f);
    tn.ParentTask = std::make_shared<Task>();
    tn.ChunkNum = num;
    tn.ChunkSize = size;
    tn.UploadId = std::move(uploadId);
    return tn;
  }
  // Empties the whole record, not just the requests of this method: after SentWith("PUT") an
  // earlier HEAD can no longer be found.
  std::vector<Sent> SentWith(std::string_view method) {
    std::vector<Sent> out;
    for (auto& s : wire->Take()) {
      if (s.method == method) out.push_back(std::move(s));
    }
    return out;
  }
};

TEST(Uploader, PutWithAndWithoutContentMd5) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  const std::string body = Bytes(4096, 'a');
  // The rows cover no digest, the right digest together with a speed limit, and a digest of other
  // bytes, which the service has to refuse with a 400.
  struct Row {
    std::string name;
    std::string md5;
    int64_t speed;
    bool ok;
  } rows[] = {
      {"plain", "", 0, true},
      {"source-md5", Md5Base64(body), 8000000, true},
      {"md5-of-other-bytes", Md5Base64("other"), 0, false},
  };
  for (const auto& r : rows) {
    auto f = fx.MakeFile("dir/" + r.name);
    f->ContentMd5 = r.md5;
    // The File keeps these headers under names without a hyphen. The value set here is also what
    // the size metric adds up, since the chunk node of a Put in this test has size 0.
    f->Header.Set("ContentLength", std::to_string(body.size()));
    f->Header.Set("ContentType", "application/x-test");
    f->Meta.Set("x-vabo-meta-color", "blue");
    TaskChunkNode tn = fx.Chunk(f);
    tn.UploadSpeed = r.speed;
    auto put = fx.up->Put(nullptr, tn, fennic::StringBody(body));
    auto sent = fx.SentWith("PUT");
    // Exactly one request, for the refused row as well: a 400 is not sent again.
    ASSERT_EQ(sent.size(), 1u) << r.name;
    // The save path "/dst/" loses its leading slash and is joined with the file path to give the
    // key dst/dir/plain; the slashes inside the key then travel escaped as %2F.
    EXPECT_EQ(sent[0].target, "/dst%2Fdir%2F" + r.name);
    EXPECT_EQ(sent[0].headers.Has("Content-MD5"), !r.md5.empty()) << r.name;
    EXPECT_EQ(sent[0].headers.Get("Content-MD5"), r.md5) << r.name;
    EXPECT_EQ(sent[0].headers.Get("x-vabo-traffic-limit"), r.speed ? std::to_string(r.speed) : "") << r.name;
    // The token is taken before the request goes out, so a refused upload costs one as well.
    EXPECT_EQ(fx.tokens.Taken(), 1u) << r.name;
    if (!r.ok) {
      ASSERT_FALSE(put.has_value()) << r.name;
      EXPECT_TRUE(put.error().Is(ErrorKind::kPeerStatus));
      EXPECT_EQ(put.error().PeerStatus(), 400);
      // Skips the header read below, which is why three rows end with just two HEADs in the
      // metrics.
      continue;
    }
    ASSERT_TRUE(put.has_value()) << r.name << ": " << put.error().Text();
    EXPECT_EQ(put->dstPath, "dst/dir/" + r.name);
    // For an object uploaded in one request the ETag is the MD5 of the body in hex, with the
    // quotes as part of the value.
    EXPECT_EQ(put->etag, "\"" + cx_common::Md5ToHex(body) + "\"");
    // The object as the service keeps it: the same CRC-64 the upload answered, the metadata.
    auto head = fx.up->DstHeader(nullptr, "dir/" + r.name);
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_FALSE(put->crc64.empty());
    EXPECT_EQ(head->header.Get("X-Vabo-Hash-Crc64ecma"), put->crc64);
    EXPECT_EQ(head->header.Get("X-Vabo-Meta-Color"), "blue");
    EXPECT_EQ(head->header.Get("Content-Type"), "application/x-test");
    EXPECT_EQ(head->dstPath, "dst/dir/" + r.name);
    EXPECT_EQ(fx.tokens.Taken(), 1u);
  }
  // Two successful uploads counted with their Content-Length; the failed one not at all.
  EXPECT_EQ(fx.metrics->times["job-1"], 2);
  EXPECT_EQ(fx.metrics->sizes["job-1"], 2 * 4096);
  EXPECT_EQ(fx.metrics->heads["job-1"], 2);
}

TEST(Uploader, AKeyOutsideTheSavePathIsNeverWritten) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  // Joined to the save path dst/, this would name a key beside it rather than below it. The key is
  // worked out before the limiter and the client are used, so the refusal costs neither a token
  // nor a request.
  auto f = fx.MakeFile("../escaped");
  TaskChunkNode tn = fx.Chunk(f);
  auto put = fx.up->Put(nullptr, tn, fennic::StringBody("x"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().Text(), kInvalidFilePath);
  EXPECT_TRUE(fx.wire->Take().empty());
  EXPECT_EQ(fx.tokens.Taken(), 0u);
}

TEST(Uploader, InitMultiUploadWithoutUploadIdFails) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  testing_vabo::FaultSpec fault;
  fault.method = "POST";
  // A 200 with a well-formed body is a success to the storage client, so the empty id is noticed
  // only by the uploader's own check. Passing it on would leave the later part uploads without an
  // upload to belong to.
  fault.status = 200;
  fault.body = "<InitiateMultipartUploadResult><Bucket>" + std::string(kBucket) +
               "</Bucket><Key>dst/big</Key><UploadId></UploadId></InitiateMultipartUploadResult>";
  ASSERT_TRUE(fx.server->AddFault(fault).has_value());
  auto id = fx.up->InitMultiUpload(nullptr, *fx.MakeFile("big"));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), kInitMultiUploadEmptyUploadId);
  EXPECT_EQ(fx.sink->Count("InitMultiUpload empty UploadId"), 1u);

  // Without the fault the same call starts an upload; Content-Length and Content-MD5 stay out.
  auto f = fx.MakeFile("big");
  // The digest and the length describe the finished object, while the request that starts an
  // upload carries none of its bytes. The content type does go along, because it is fixed for the
  // object at this point.
  f->ContentMd5 = Md5Base64("x");
  f->Header.Set("ContentLength", "99");
  f->Header.Set("ContentType", "video/mp4");
  // Drops the POST answered by the fault, so that the count below sees the second call alone.
  fx.wire->Take();
  auto ok = fx.up->InitMultiUpload(nullptr, *f);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_FALSE(ok->empty());
  auto sent = fx.SentWith("POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].headers.Has("Content-MD5"));
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "video/mp4");
  // One token for the call that failed on the empty id and one for the call that succeeded.
  EXPECT_EQ(fx.tokens.Taken(), 2u);
}

// parts[i] and etags[i] belong to part number i + 1. After a failed part, `parts` is one entry
// longer than `etags`.
struct Multipart {
  std::string uploadId;
  std::vector<std::string> parts;
  std::vector<std::string> etags;
};

// Starts an upload and sends n parts, leaving the upload open. On a failure it records the error
// and returns what it has so far, so callers compare the number of etags with n before going on.
Multipart UploadParts(Fixture& fx, const File& file, int n, size_t partSize) {
  Multipart m;
  auto id = fx.up->InitMultiUpload(nullptr, file);
  if (!id) {
    ADD_FAILURE() << id.error().Text();
    return m;
  }
  m.uploadId = *id;
  // Chunk nodes hold their File by shared pointer, so the borrowed one is copied into an owned
  // object.
  auto shared = std::make_shared<File>(file);
  for (int i = 1; i <= n; ++i) {
    // The seed moves with the part number, giving each part other bytes and so another ETag; parts
    // listed under the wrong number would not match.
    m.parts.push_back(Bytes(partSize, static_cast<char>('A' + i)));
    TaskChunkNode tn = fx.Chunk(shared, i, static_cast<int64_t>(partSize), m.uploadId);
    auto etag = fx.up->UploadPart(nullptr, tn, fennic::StringBody(m.parts.back()));
    if (!etag) {
      ADD_FAILURE() << etag.error().Text();
      return m;
    }
    m.etags.push_back(*etag);
  }
  return m;
}

TEST(Uploader, ListPartsAcrossPagesAndAFailureOnTheSecondPage) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  auto f = fx.MakeFile("parts");
  Multipart m = UploadParts(fx, *f, 5, 100);
  ASSERT_EQ(m.etags.size(), 5u);
  fx.wire->Take();
  fx.tokens.Taken();

  ListedParts all = fx.up->ListParts(nullptr, *f, m.uploadId);
  ASSERT_FALSE(all.err.has_value()) << all.err->Text();
  ASSERT_EQ(all.parts.size(), 5u);
  for (int i = 1; i <= 5; ++i) {
    // Parts are keyed by their number, which starts at 1, while the ETags are indexed from 0.
    // Since operator[] would insert a missing part, the size is checked before this loop.
    EXPECT_EQ(all.parts[i], (PartInfo{i, 100, m.etags[size_t(i - 1)]})) << i;
  }
  EXPECT_EQ(fx.SentWith("GET").size(), 3u);  // pages of two: 2 + 2 + 1
  EXPECT_EQ(fx.tokens.Taken(), 1u);          // one token for every page

  testing_vabo::FaultSpec fault;
  fault.method = "GET";
  // Matches just the request that continues after part 2. The first page is therefore answered
  // normally and the second one fails.
  fault.path = "*part-number-marker=2*";
  fault.status = 404;
  fault.code = "NoSuchUpload";
  ASSERT_TRUE(fx.server->AddFault(fault).has_value());
  ListedParts some = fx.up->ListParts(nullptr, *f, m.uploadId);
  ASSERT_TRUE(some.err.has_value());
  EXPECT_EQ(some.err->PeerStatus(), 404);
  // The parts read before the failure come back together with the error, so a caller has to look
  // at `err` before taking the map for the full list.
  EXPECT_EQ(some.parts.size(), 2u);
  EXPECT_TRUE(some.parts.contains(1) && some.parts.contains(2));
  EXPECT_EQ(fx.sink->Count("ListParts Error"), 1u);

  // A page that says "more" without a marker to go on from ends the listing with an error
  // instead of asking for the same page for ever.
  testing_vabo::FaultSpec stuck;
  stuck.method = "GET";
  stuck.status = 200;
  // Ready for several answers, so a listing that asked again would get the same page again and
  // show up as more than one GET.
  stuck.times = 5;
  stuck.body = "<ListPartsResult><Bucket>" + std::string(kBucket) +
               "</Bucket><Key>dst/parts</Key><UploadId>" + m.uploadId +
               "</UploadId><PartNumberMarker>0</PartNumberMarker><NextPartNumberMarker></NextPartNumberMarker>"
               "<IsTruncated>true</IsTruncated><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag><Size>100</Size>"
               "</Part></ListPartsResult>";
  ASSERT_TRUE(fx.server->AddFault(stuck).has_value());
  fx.wire->Take();
  ListedParts looped = fx.up->ListParts(nullptr, *f, m.uploadId);
  ASSERT_TRUE(looped.err.has_value());
  EXPECT_EQ(fx.SentWith("GET").size(), 1u);
}

// The unfinished uploads of a file's destination key: that key exactly, through the pages, which
// end once the listing has passed the key.
TEST(Uploader, ListUploadsGivesTheUploadsOfTheKeyExactly) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  std::vector<std::string> want;
  // Three uploads belong to the wanted key. "k 2" and "k/deeper" share its prefix dst/k and sort
  // after it, so they test the exact comparison; "j" falls outside the prefix.
  for (const char* path : {"k", "j", "k 2", "k", "k", "k/deeper"}) {
    auto id = fx.up->InitMultiUpload(nullptr, *fx.MakeFile(path));
    ASSERT_TRUE(id) << id.error().Text();
    if (std::string(path) == "k") want.push_back(*id);
  }
  std::sort(want.begin(), want.end());  // the stand-in lists a key's uploads by id
  fx.wire->Take();
  fx.tokens.Taken();

  auto got = fx.up->ListUploads(nullptr, *fx.MakeFile("k"));
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& u : *got) {
    ids.push_back(u.uploadId);
    EXPECT_FALSE(u.initiated.empty());
  }
  EXPECT_EQ(ids, want);
  const auto sent = fx.SentWith("GET");
  // Five uploads match the prefix, which would take three pages of two. The second page already
  // holds "k 2", a key past the wanted one, so the page with "k/deeper" is never asked for.
  ASSERT_EQ(sent.size(), 2u) << "pages of two: k k, then k and the first key past it";
  EXPECT_NE(sent[0].target.find("prefix=dst%2Fk"), std::string::npos) << sent[0].target;
  EXPECT_EQ(fx.tokens.Taken(), 1u);

  auto none = fx.up->ListUploads(nullptr, *fx.MakeFile("absent"));
  // A key without unfinished uploads is a success with an empty list, not an error.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // A page that says "more" without new markers ends the listing with an error.
  testing_vabo::FaultSpec stuck;
  stuck.method = "GET";
  stuck.status = 200;
  stuck.times = 5;
  stuck.body = "<ListMultipartUploadsResult><Bucket>" + std::string(kBucket) +
               "</Bucket><IsTruncated>true</IsTruncated><Upload><Key>dst/k</Key><UploadId>u1</UploadId></Upload>"
               "</ListMultipartUploadsResult>";
  ASSERT_TRUE(fx.server->AddFault(stuck).has_value());
  fx.wire->Take();
  auto looped = fx.up->ListUploads(nullptr, *fx.MakeFile("k"));
  // The page held a matching upload, yet nothing of it is returned: unlike ListParts, this call
  // gives either the list or the error.
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(fx.SentWith("GET").size(), 1u);
  EXPECT_EQ(fx.sink->Count("ListUploads Error"), 1u);
}

TEST(Uploader, CompleteAnswersETagAndCrc64AndSamplesReadTheObject) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  auto f = fx.MakeFile("whole");
  Multipart m = UploadParts(fx, *f, 3, 1000);
  ASSERT_EQ(m.etags.size(), 3u);
  // Three parts make three uploads; starting the upload is not counted as one.
  EXPECT_EQ(fx.metrics->times["job-1"], 3);
  EXPECT_EQ(fx.metrics->sizes["job-1"], 3000);
  fx.tokens.Taken();
  trelkit::CompleteMultipartUploadOptions opt;
  for (int i = 0; i < 3; ++i) {
    trelkit::Object p;
    // The service numbers parts from 1, and the ETags are passed on exactly as UploadPart returned
    // them.
    p.PartNumber = i + 1;
    p.ETag = m.etags[size_t(i)];
    opt.Parts.push_back(p);
  }
  auto done = fx.up->CompleteMultiUpload(nullptr, *f, m.uploadId, opt);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(fx.tokens.Taken(), 1u);
  EXPECT_EQ(done->dstPath, "dst/whole");
  EXPECT_FALSE(done->etag.empty());
  auto head = fx.up->DstHeader(nullptr, "whole");
  ASSERT_TRUE(head.has_value());
  EXPECT_FALSE(done->crc64.empty());
  EXPECT_EQ(head->header.Get("X-Vabo-Hash-Crc64ecma"), done->crc64);
  fx.tokens.Taken();

  const std::string all = m.parts[0] + m.parts[1] + m.parts[2];
  // Both ends of a range are inclusive. "0-0" is a single byte, "999-1000" takes the last byte of
  // part 1 and the first of part 2, "1500-2999" runs from the middle of part 2 to the end, and
  // "0-2999" is the whole object. The digests come back in the order of the ranges.
  const std::vector<std::string> ranges = {"0-0", "999-1000", "1500-2999", "0-2999"};
  auto digests = fx.up->DownloadSample(nullptr, *f, ranges);
  ASSERT_TRUE(digests.has_value()) << digests.error().Text();
  ASSERT_EQ(digests->size(), ranges.size());
  EXPECT_EQ((*digests)[0], cx_common::Md5ToHex(all.substr(0, 1)));
  EXPECT_EQ((*digests)[1], cx_common::Md5ToHex(all.substr(999, 2)));
  EXPECT_EQ((*digests)[2], cx_common::Md5ToHex(all.substr(1500)));
  EXPECT_EQ((*digests)[3], cx_common::Md5ToHex(all));
  EXPECT_EQ(fx.tokens.Taken(), 0u);  // sample reads take no destination token

  auto none = fx.up->DownloadSample(nullptr, *f, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  fx.wire->Take();
  EXPECT_TRUE(fx.SentWith("GET").empty());
}

TEST(Uploader, ASampleOfOtherBytesIsAReadFailureNotADigest) {
  // The object has 100 bytes. Asking for 50-199 can yield 50 of the 150 bytes wanted, and a server
  // that ignores ranges sends 100 bytes where 10 were asked for. A digest of either answer would
  // look valid but describe other bytes, so the call has to fail and name the range.
  struct Row {
    std::string name;
    bool ignoreRange;
    std::string range;
  } rows[] = {
      {"range past the end of a short copy", false, "50-199"},
      {"server that answers the whole object", true, "10-19"},
  };
  for (const auto& r : rows) {
    Fixture fx({}, "/dst/", r.ignoreRange);
    ASSERT_TRUE(fx.up);
    auto f = fx.MakeFile("short");
    TaskChunkNode tn = fx.Chunk(f);
    ASSERT_TRUE(fx.up->Put(nullptr, tn, fennic::StringBody(Bytes(100, 'q'))).has_value());
    auto got = fx.up->DownloadSample(nullptr, *f, {r.range});
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_NE(got.error().Text().find("DownloadSample: range " + r.range), std::string::npos) << got.error().Text();
    // The whole-object range is the same bytes either way.
    auto whole = fx.up->DownloadSample(nullptr, *f, {"0-99"});
    ASSERT_TRUE(whole.has_value()) << r.name << ": " << whole.error().Text();
    EXPECT_EQ(whole->at(0), cx_common::Md5ToHex(Bytes(100, 'q')));
  }
}

TEST(Uploader, DstHeaderWithRetryStopsAtAClientErrorAndRetriesAServerError) {
  Settings s;
  s.FileMigrateTryTimes = 3;
  s.FileMigrateRetryInterval = 5;
  Fixture fx(s);
  ASSERT_TRUE(fx.up);
  // A missing object: one HEAD, no pause, the 404 returned.
  auto missing = fx.up->DstHeaderWithRetry(nullptr, "nothing-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().PeerStatus(), 404);
  // Also clears the record, so the count of HEADs further down starts with the busy store.
  EXPECT_EQ(fx.SentWith("HEAD").size(), 1u);
  EXPECT_TRUE(fx.pauses->Sleeps().empty());
  EXPECT_EQ(fx.tokens.Taken(), 1u);

  testing_vabo::FaultSpec busy;
  busy.method = "HEAD";
  busy.status = 503;
  // More than the retries of both layers can use up, so the store stays busy to the end of the
  // test.
  busy.times = 1000;
  ASSERT_TRUE(fx.server->AddFault(busy).has_value());
  auto down = fx.up->DstHeaderWithRetry(nullptr, "nothing-here");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().PeerStatus(), 503);
  // FileMigrateTryTimes reads of the header, each with the storage client's own attempts under it,
  // and a pause of FileMigrateRetryInterval after every one, the last included.
  // The missing object is no warning; every failed read of the busy store is one.
  EXPECT_EQ(fx.sink->Count("Head vabo object err"), 1u + 3u);
  EXPECT_EQ(fx.sink->Count("\tWARN\t"), 3u) << fx.sink->Text();
  // Two layers multiply here: three reads by the uploader, each with the storage client's own
  // attempts. The max stands for the one attempt made even if the configured count is below 1.
  EXPECT_EQ(fx.SentWith("HEAD").size(), 3u * size_t(std::max(1, trelkit::RetryOptions{}.Count)));
  EXPECT_EQ(fx.pauses->Sleeps(), std::vector<cx_common::Duration>(3, std::chrono::seconds(5)));
  // The client's inner attempts take no tokens of their own: one token for each of the three
  // reads, however many requests went out.
  EXPECT_EQ(fx.tokens.Taken(), 3u);
  // One read of the missing object and three of the busy store. Failed header reads are counted,
  // unlike failed uploads.
  EXPECT_EQ(fx.metrics->heads["job-1"], 4);
}

TEST(Uploader, OneDestinationTokenPerOperation) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  auto f = fx.MakeFile("tokens");
  struct Step {
    std::string name;
    std::function<bool()> run;
    size_t tokens;
  };
  // The steps capture these by reference and read them when they run, so the id stored by the
  // first step reaches the later ones.
  std::string uploadId, etag;
  // The order matters. The part and the listings need the open upload, the abort closes it, and
  // the Put creates the object that the header read, the samples and the delete then work on.
  std::vector<Step> steps = {
      {"InitMultiUpload", [&] { auto r = fx.up->InitMultiUpload(nullptr, *f); if (r) uploadId = *r; return r.has_value(); }, 1},
      {"UploadPart", [&] {
         TaskChunkNode tn = fx.Chunk(f, 1, 10, uploadId);
         auto r = fx.up->UploadPart(nullptr, tn, fennic::StringBody(Bytes(10, 'z')));
         if (r) etag = *r;
         return r.has_value();
       }, 1},
      {"ListParts", [&] { return !fx.up->ListParts(nullptr, *f, uploadId).err.has_value(); }, 1},
      {"ListUploads", [&] { return fx.up->ListUploads(nullptr, *f).has_value(); }, 1},
      {"AbortMultiUpload", [&] { return fx.up->AbortMultiUpload(nullptr, *f, uploadId).has_value(); }, 1},
      {"Put", [&] {
         TaskChunkNode tn = fx.Chunk(f);
         // Three bytes are just enough for the sample ranges 0-1 and 1-2 below.
         return fx.up->Put(nullptr, tn, fennic::StringBody("abc")).has_value();
       }, 1},
      {"DstHeader", [&] { return fx.up->DstHeader(nullptr, "tokens").has_value(); }, 1},
      {"DownloadSample", [&] { return fx.up->DownloadSample(nullptr, *f, {"0-1", "1-2"}).has_value(); }, 0},
      {"DeleteFile", [&] { return fx.up->DeleteFile(nullptr, *f).has_value(); }, 1},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(s.run()) << s.name;
    // Reading the count resets it, so each step is checked by itself.
    EXPECT_EQ(fx.tokens.Taken(), s.tokens) << s.name;
  }
  // The abort has removed the one upload that was started, and neither the Put nor the delete
  // opened another.
  EXPECT_EQ(fx.server->UploadCount(kBucket), 0u);
  auto gone = fx.up->DstHeader(nullptr, "tokens");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().PeerStatus(), 404);
}

TEST(Uploader, FailedPartsCountNothing) {
  Fixture fx;
  ASSERT_TRUE(fx.up);
  auto f = fx.MakeFile("five-mib");
  auto id = fx.up->InitMultiUpload(nullptr, *f);
  ASSERT_TRUE(id.has_value());
  // 5 << 20 is 5242880 bytes, the size expected in the metrics below.
  const std::string body = Bytes(5 << 20, 'm');
  TaskChunkNode good = fx.Chunk(f, 1, int64_t(body.size()), *id);
  ASSERT_TRUE(fx.up->UploadPart(nullptr, good, fennic::StringBody(body)).has_value());
  EXPECT_EQ(fx.metrics->sizes["job-1"], 5242880);
  EXPECT_EQ(fx.metrics->times["job-1"], 1);
  // The node names a real size but an unknown upload. Its 10 bytes must not reach the metrics, so
  // counting has to wait for the service's success answer.
  TaskChunkNode bad = fx.Chunk(f, 2, 10, "no-such-upload");
  auto r = fx.up->UploadPart(nullptr, bad, fennic::StringBody(Bytes(10, 'n')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().PeerStatus(), 404);
  EXPECT_EQ(fx.metrics->sizes["job-1"], 5242880);
  EXPECT_EQ(fx.metrics->times["job-1"], 1);

  // A mark is a part of the upload, listed with its size and MD5, and no data of the job.
  ASSERT_TRUE(fx.up->PutMark(nullptr, f, *id, 10000, "a mark").has_value());
  EXPECT_EQ(fx.metrics->sizes["job-1"], 5242880);
  EXPECT_EQ(fx.metrics->times["job-1"], 1);
  ListedParts listed = fx.up->ListParts(nullptr, *f, *id);
  ASSERT_FALSE(listed.err.has_value()) << listed.err->Text();
  // The text "a mark" has six bytes, and the ETag of a part is its MD5 in quotes, so the content
  // of a mark can be checked from the listing alone.
  EXPECT_EQ(listed.parts[10000], (PartInfo{10000, 6, "\"" + cx_common::Md5ToHex("a mark") + "\""}));
  EXPECT_FALSE(fx.up->PutMark(nullptr, f, "no-such-upload", 10000, "a mark").has_value());
}

TEST(UploaderNew, EndpointOfTheBucket) {
  struct Row {
    std::string name, region;
    bool internal, internalAcc;
    std::string base, host, regionAfter;
    bool safe;
  } rows[] = {
      {"public", "ap-test", false, false, "https://dst-1250000000.vb.ap-test.vabocloud.com",
       "dst-1250000000.vb.ap-test.vabocloud.com", "ap-test", false},
      {"internal", "ap-test", true, true, "http://dst-1250000000.vb-internal.ap-test.vabo-cloud.net",
       "dst-1250000000.vb-internal.ap-test.vabo-cloud.net", "ap-test", false},
      {"internal acceleration", "ap-test", false, true, "http://dst-1250000000.vb-internal.accelerate.vabo-cloud.net",
       "dst-1250000000.vb-internal.accelerate.vabo-cloud.net", "ap-test", false},
      {"custom without scheme", "store.example.com", true, false, "http://store.example.com", "store.example.com",
       "http://store.example.com", true},
      {"custom with https", "https://store.example.com", false, false, "https://store.example.com",
       "store.example.com", "https://store.example.com", true},
      {"custom under the service's domain", "x.vb.ap-y.vabo-cloud.net", false, false, "http://x.vb.ap-y.vabo-cloud.net",
       "x.vb.ap-y.vabo-cloud.net", "http://x.vb.ap-y.vabo-cloud.net", false},
      {"custom that only ends like the domain", "evilvabo-cloud.net", false, false, "http://evilvabo-cloud.net",
       "evilvabo-cloud.net", "http://evilvabo-cloud.net", true},
  };
  for (const auto& r : rows) {
    Config c;
    c.Bucket = kBucket;
    c.Region = r.region;
    // Both leading slashes have to go, since the save path becomes the start of the object key.
    c.SavePath = "//a/b";
    Options o;
    o.settings.UseInternalDomain = r.internal;
    o.settings.UseInternalAccDomain = r.internalAcc;
    // No transport is passed in, so New chooses one itself; that choice is what UsesSafeTransport
    // reports.
    auto u = New(c, "job", o);
    ASSERT_TRUE(u.has_value()) << r.name;
    EXPECT_EQ((*u)->BaseURL(), r.base) << r.name;
    EXPECT_EQ(c.Host, r.host) << r.name;
    EXPECT_EQ(c.Region, r.regionAfter) << r.name;
    EXPECT_EQ(c.SavePath, "a/b") << r.name;
    // A domain matches on whole labels. "x.vb.ap-y.vabo-cloud.net" lies under vabo-cloud.net and
    // is dialled directly, while "evilvabo-cloud.net" merely ends in the same letters and gets the
    // outbound-safe client.
    EXPECT_EQ((*u)->UsesSafeTransport(), r.safe) << r.name;
    auto chosen = (*u)->GetClient();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->addr, "") << r.name;
  }
}

TEST(UploaderNew, ACustomEndpointOnAnInternalAddressIsNotDialled) {
  // The HTTP library resolves every name under "localhost" to loopback without asking DNS.
  Config c;
  c.SecretId = kKeyId;
  c.SecretKey = kSecret;
  c.Bucket = kBucket;
  c.Region = "vm.localhost";
  auto u = New(c, "job");
  // Making the uploader succeeds; the address is judged only when a request is about to be sent.
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE((*u)->UsesSafeTransport());
  auto head = (*u)->DstHeader(nullptr, "k");
  ASSERT_FALSE(head.has_value());
  // The text is checked because a port with nothing listening would fail as well, without showing
  // that the address was refused.
  EXPECT_NE(head.error().Text().find("not a public IP address"), std::string::npos) << head.error().Text();
}

// Route addressing, with the stand-in as the one address of the region.
class FakeRoute final : public RouteService {
 public:
  // Empty at first, which stands for a region without addresses and makes New fail; the test fills
  // it in before its second attempt.
  std::vector<std::string> addrs;
  bool grant = true;
  std::mutex mu;
  std::vector<std::pair<std::string, int32_t>> reports;
  cx_common::Result<std::vector<std::string>> GenerateAllByRegion(const std::string&) override { return addrs; }
  cx_common::Result<std::string> GenRuvoAddrByRegion(const std::string&) override {
    if (addrs.empty()) return cx_common::Fail(ErrorKind::kNotFound, "no route");
    return addrs.front();
  }
  bool RuvoQpsTake(const std::string&) override { return grant; }
  void UpdateSvr(const std::string& addr, int32_t code, uint64_t) override {
    std::lock_guard lock(mu);
    reports.emplace_back(addr, code);
  }
};

TEST(UploaderRoute, RequestsGoToTheAddressWithTheBucketHost) {
  testing_vabo::Options so;
  so.credentials = {{kKeyId, kSecret}};
  so.buckets = {kBucket};
  auto server = testing_vabo::Server::Start(so);
  ASSERT_TRUE(server.has_value());
  auto route = std::make_shared<FakeRoute>();

  Config c = BucketConfig();
  Options o;
  o.route = route;
  auto none = New(c, "job", o);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kClientsWithRuvoIsZero);

  route->addrs = {"127.0.0.1:" + std::to_string((*server)->Port())};
  auto u = New(c, "job", o);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  auto chosen = (*u)->GetClient();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->addr, route->addrs[0]);
  // The connection goes to the bare address, but the Host still names the bucket, which is how the
  // server knows the bucket.
  EXPECT_EQ(chosen->client->Host, "dst-1250000000.vb.ap-test.vabocloud.com");

  auto f = std::make_shared<File>();
  f->TaskId = "job";
  f->FilePath = "routed";
  TaskChunkNode tn;
  tn.ParentFile = f;
  auto put = (*u)->Put(nullptr, tn, fennic::StringBody("via the route"));
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  auto head = (*u)->DstHeader(nullptr, "routed");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  auto missing = (*u)->DstHeader(nullptr, "not-there");
  ASSERT_FALSE(missing.has_value());
  {
    // The lock sits in its own block because UpdateSvr takes the same mutex; held any longer, it
    // would block a report made by a later call on this thread.
    std::lock_guard lock(route->mu);
    // A failure is reported as one: a negative result.
    EXPECT_EQ(route->reports, (std::vector<std::pair<std::string, int32_t>>{
                                  {route->addrs[0], 1}, {route->addrs[0], 1}, {route->addrs[0], -1}}));
  }
  // The address and its client are still there; just the request slot is refused, and the
  // operation ends with that error.
  route->grant = false;
  auto refused = (*u)->DstHeader(nullptr, "routed");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), kRuvoQpsTakeError);
}

// Carries requests over curl to wherever their URL points, keeping the URL and Host of each.
class RecordingTransport final : public fennic::Transport {
 public:
  struct Seen {
    std::string method, url, host;
  };
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    {
      // The entry is written before the request is moved away, and the lock is released before the
      // send, so slow requests do not hold up each other.
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.url, req.headers.Get("Host")});
    }
    return inner_->Send(std::move(req));
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  fennic::TransportPtr inner_ = fennic::NewCurlTransport();
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The route service of the region names two stand-in servers; the registry hands them out in turn.
TEST(UploaderRoute, TwoAddressesOfTheRegionEachGetTheBucketHostAndAFailingOneIsReportedAsFailed) {
  testing_vabo::Options so;
  so.credentials = {{kKeyId, kSecret}};
  so.buckets = {kBucket};
  // Only a request whose Host names the bucket finds it: path style would look for bucket "k0".
  so.auto_create_buckets = false;
  auto a = testing_vabo::Server::Start(so);
  auto b = testing_vabo::Server::Start(so);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string addrA = "127.0.0.1:" + std::to_string((*a)->Port());
  const std::string addrB = "127.0.0.1:" + std::to_string((*b)->Port());

  auto consumer = std::make_shared<testing_vestrel::Consumer>();
  // The name "12:34" has to equal the one RuvoMap gives for the region below, as that is how the
  // addressing finds these two instances.
  consumer->SetInstances("Production", "12:34",
                         {{"127.0.0.1", static_cast<uint32_t>((*a)->Port())},
                          {"127.0.0.1", static_cast<uint32_t>((*b)->Port())}});
  conf::RuvoConfig rc;
  rc.Open = true;
  rc.Qps = 1000;
  rc.RuvoMap = {{kRegion, "12:34"}};
  auto sink = std::make_shared<testing_support::LogSink>();
  auto addressing = ruvo::Addressing::Make(rc, ruvo::Api::New(consumer), cx_logger::NewConsoleLogger(sink));
  ASSERT_TRUE(addressing.has_value()) << addressing.error().Text();

  auto wire = std::make_shared<RecordingTransport>();
  Config c = BucketConfig();
  Options o;
  o.route = *addressing;
  o.transport = wire;
  o.logger = cx_logger::NewConsoleLogger(sink);
  auto u = New(c, "job", o);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_NE(sink->Text().find("InitVaboClientAddrs"), std::string::npos);

  auto f = std::make_shared<File>();
  f->TaskId = "job";
  TaskChunkNode tn;
  tn.ParentFile = f;
  for (int i = 0; i < 4; ++i) {
    // The chunk node shares this File, so changing the path here is enough to send the next Put to
    // another key.
    f->FilePath = "k" + std::to_string(i);
    auto put = (*u)->Put(nullptr, tn, fennic::StringBody("object " + std::to_string(i)));
    ASSERT_TRUE(put.has_value()) << i << ": " << put.error().Text();
  }
  const auto seen = wire->All();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // The addresses take turns starting with A, so k0 and k2 are stored on A, k1 and k3 on B.
    const std::string& want = i % 2 == 0 ? addrA : addrB;
    EXPECT_TRUE(seen[i].url.starts_with("http://" + want + "/")) << seen[i].url;
    EXPECT_EQ(seen[i].host, "dst-1250000000.vb.ap-test.vabocloud.com") << seen[i].url;
  }
  EXPECT_EQ((*a)->RequestCount(), 2u);
  EXPECT_EQ((*b)->RequestCount(), 2u);

  // k0 lives on A, k1 on B; B now fails every HEAD, the storage client's own retries included.
  testing_vabo::FaultSpec headFails;
  headFails.method = "HEAD";
  headFails.times = 1000;
  headFails.status = 503;
  ASSERT_TRUE((*b)->AddFault(headFails).has_value());
  // The turns carry on from the four Puts: the fifth operation goes to A, which holds k0, and the
  // sixth to B. An odd number of Puts would send this read to the server without the object.
  auto onA = (*u)->DstHeader(nullptr, "k0");
  ASSERT_TRUE(onA.has_value()) << onA.error().Text();
  auto onB = (*u)->DstHeader(nullptr, "k1");
  ASSERT_FALSE(onB.has_value());
  EXPECT_EQ(onB.error().PeerStatus(), 503);

  const auto results = consumer->CallResults();
  // Four Puts and two header reads. The client's repeated attempts on the busy server count as a
  // single report, made when the operation ends.
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].port, static_cast<uint32_t>(i % 2 == 0 ? (*a)->Port() : (*b)->Port())) << i;
    // Index 5 is the read of k1 on B, the one operation that failed.
    const bool failed = i == 5;
    EXPECT_EQ(results[i].status, failed ? vestrel::api::kRetFail : vestrel::api::kRetSuccess) << i;
    EXPECT_EQ(results[i].retCode, failed ? -1 : 1) << i;
  }
}

}  // namespace
}  // namespace worker::transfer::uploader

namespace worker::transfer::uploader {
namespace {

// A transport that throws, as a library fault deep under a call would.
class ThrowingTransport final : public fennic::Transport {
 public:
  // Throws where a transport would normally return an error result, so the exception travels up
  // through the signer and the storage client to the uploader.
  cx_common::Result<fennic::Response> Send(fennic::Request) override { throw std::runtime_error("wire exploded"); }
};

TEST(Uploader, AnExceptionUnderAnUploadFailsThatCallOnly) {
  auto sink = std::make_shared<testing_support::LogSink>();
  Config c = BucketConfig();
  Options o;
  o.transport = std::make_shared<ThrowingTransport>();
  o.logger = cx_logger::NewConsoleLogger(sink);
  auto u = New(c, "job", o);
  ASSERT_TRUE(u.has_value());
  auto f = std::make_shared<File>();
  f->FilePath = "k";
  TaskChunkNode tn;
  tn.ParentFile = f;
  trelkit::CompleteMultipartUploadOptions none;
  // Each row runs one operation and reduces its particular result type to an optional error, where
  // nullopt means it succeeded. Running three operations on one uploader also shows that it
  // remains usable after an exception.
  struct Row {
    std::string log;
    std::function<std::optional<cx_common::Error>()> run;
  } rows[] = {
      {"upload put panic",
       [&]() -> std::optional<cx_common::Error> {
         auto r = (*u)->Put(nullptr, tn, fennic::StringBody("x"));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"InitMultiUpload panic",
       [&]() -> std::optional<cx_common::Error> {
         auto r = (*u)->InitMultiUpload(nullptr, *f);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"upload CompleteMultiUpload panic",
       [&]() -> std::optional<cx_common::Error> {
         auto r = (*u)->CompleteMultiUpload(nullptr, *f, "id", none);
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& r : rows) {
    auto err = r.run();
    ASSERT_TRUE(err.has_value()) << r.log;
    // The exception's own text has to survive in the returned error, so that the caller can tell
    // what went wrong.
    EXPECT_NE(err->Text().find("wire exploded"), std::string::npos) << err->Text();
    // Each operation logs under its own name, and once: the exception ends the call instead of
    // starting another attempt.
    EXPECT_EQ(sink->Count(r.log), 1u) << r.log;
  }
}

}  // namespace
}  // namespace worker::transfer::uploader
