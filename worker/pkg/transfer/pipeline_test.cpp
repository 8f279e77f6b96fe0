// The file pipeline, driven through the in-memory source and the storage stand-in with the job's
// real uploader.
#include "worker/pkg/transfer/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/md5.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/memsource_testing.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace worker::transfer {
namespace {

using namespace std::chrono_literals;
using cx_common::Error;
using cx_common::ErrorKind;
using transfertest::MemObject;
using transfertest::MemSource;
using Call = MemSource::Call;

constexpr char kKeyId[] = "AKIDpipeline";
constexpr char kSecret[] = "pipeline-secret";
constexpr char kBucket[] = "dst-1250000000";
// The part size each Pipe configures. Sizes below are written against it: 3 * kMiB + 100 is cut
// into four parts, the last of 100 bytes.
constexpr int64_t kMiB = 1 << 20;

// Deterministic content: byte i is the seed plus a number from 0 to 60. Byte 0 is the seed, byte 1
// the seed plus 7, byte 9 the seed plus 63 % 61 = 2. The i / 997 term shifts the pattern by one
// every 997 bytes, so it does not simply repeat every 61. Two contents of one size made with
// neighbouring seeds differ in each byte, which is what the tests of a changed source version rely
// on.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  char* out = s.data();  // not operator[]: a call per byte in the unoptimised sanitized builds
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 997) % 61);
  return s;
}

// Tells whether a copy asked the destination about an object, which the result alone does not
// show. HEAD requests made by the tests themselves through the same uploader count as well, so a
// test compares with a count taken after its own set-up.
class HeadCounter final : public uploader::JobMetrics {
 public:
  void UpdateJobUploadTimes(const std::string&) override {}
  void UpdateJobUploadSize(const std::string&, int64_t) override {}
  void UpdateJobDstHeadTimes(const std::string&) override { heads.fetch_add(1); }
  // Atomic because the uploader may report from pool threads while a test reads the count.
  std::atomic<int> heads{0};
};

struct Pipe {
  std::shared_ptr<testing_vabo::Server> server;
  std::string jobId;
  // Shared by the pipeline, the uploader and the sampler. The pauses it records are what PausesOf
  // counts.
  std::shared_ptr<cx_common::StepClock> pauses = std::make_shared<cx_common::StepClock>();
  std::shared_ptr<cx_common::FakeClock> ticks = std::make_shared<cx_common::FakeClock>();
  // `first` is the job's context and `second` cancels it. Calling `second` is how a test tears the
  // job down.
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> job = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<MemSource> in = std::make_shared<MemSource>();
  std::shared_ptr<HeadCounter> heads = std::make_shared<HeadCounter>();
  std::shared_ptr<uploader::Uploader> out;
  std::shared_ptr<transfertest::CountingBucket> bucket = std::make_shared<transfertest::CountingBucket>();
  std::shared_ptr<EPManagerImpl> pools = std::make_shared<EPManagerImpl>(cx_logger::Logger::Nop());
  // Stays null when a step of the set-up failed, so a test must check it before use.
  std::shared_ptr<TransferPipeline> p;

  struct Options {
    // Goes into both the uploader's configuration and the job info, so that the two agree on which
    // headers travel.
    int32_t headerType = 1;
    SampleConf sample;
    // False hands the pipeline a null source while `in` itself still exists.
    bool withIn = true;
    std::shared_ptr<testing_vabo::Server> server;  // null: a stand-in of its own
    // Together with a shared `server`, lets a second Pipe act as another job, or as an earlier
    // attempt of the same one, against one store.
    std::string jobId = "job-1";
  };
  // A constructor of its own instead of a default argument: GCC and Clang reject Options{} as a
  // default argument here, because the member initialisers of the nested struct are not yet
  // available at that point.
  Pipe() : Pipe(Options{}) {}
  // Failures are recorded with ADD_FAILURE followed by a return, since the ASSERT macros cannot be
  // used in a constructor. An early return leaves `p` null.
  explicit Pipe(Options o) : server(o.server), jobId(o.jobId) {
    if (!server) {
      testing_vabo::Options so;
      so.credentials = {{kKeyId, kSecret}};
      so.buckets = {kBucket};
      auto s = testing_vabo::Server::Start(so);
      if (!s) {
        ADD_FAILURE() << s.error().Text();
        return;
      }
      server = std::move(*s);
    }
    uploader::Config config;
    config.SecretId = kKeyId;
    config.SecretKey = kSecret;
    config.Bucket = kBucket;
    config.Region = "ap-test";
    // The prefix of the destination keys: the source path "ow.bin" is stored as "dst/ow.bin".
    // Fault paths are matched against the request and therefore begin with "/dst/", while calls on
    // `out` take the path without the prefix.
    config.SavePath = "/dst/";
    config.MigrationHeaderType = o.headerType;
    uploader::Options uo;
    uo.settings.PerHostMaxIdle = 8;
    uo.metrics = heads;
    uo.dstLimiter = std::make_shared<cx_common::RateLimiter>(0);
    uo.transport = std::make_shared<testing_support::RedirectTransport>(server->Endpoint(), fennic::NewCurlTransport());
    uo.clock = pauses;
    uo.logger = cx_logger::Logger::Nop();
    auto u = uploader::New(config, jobId, uo);
    if (!u) {
      ADD_FAILURE() << u.error().Text();
      return;
    }
    out = *u;
    TransferSettings ts;
    ts.PerHostMaxIdle = 4;
    // Small enough that a file of a few megabytes already takes the multipart path.
    ts.PartSize = kMiB;
    ts.clock = pauses;
    ts.tickClock = ticks;
    ts.logger = cx_logger::Logger::Nop();
    // A raw pointer: the pool table must outlive the pipeline, which the destructor ensures by
    // resetting `p` while `pools` is still alive.
    ts.pools = pools.get();
    ts.sample = o.sample;
    // Must follow the assignment of `sample`, which would otherwise replace this clock with the
    // one in the caller's options.
    ts.sample.clock = pauses;
    auto info = std::make_shared<api::JobInfo>();
    // The same id the uploader was built with, and the one under which the destructor deletes the
    // job's pool.
    info->set_jobid(jobId);
    info->set_migrationheadertype(o.headerType);
    // A null source is accepted here; it shows up later as the error of each file.
    auto made = New(job.first, o.withIn ? in : nullptr, out, bucket, info, ts);
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    p = *made;
  }
  // The order is the tear-down order of a job. The context is cancelled first, because Release
  // waits for the feeder only once the context has ended; then the pool is deleted, and the
  // pipeline is dropped last, while the pool table it points to still exists.
  ~Pipe() {
    job.second();
    if (p) p->Release();
    pools->DeleteEPool(jobId);
    p.reset();
  }

  // A task as the lister would send it, with fixed frag and file ids that the tests expect back in
  // the result. The task id is "job-1" whatever the Pipe's job is, so a Pipe of another job must
  // overwrite it. ListedEtag stays unset: a test that wants an upload resumed by its id has to
  // name the version too.
  static Task TaskFor(const std::string& path, int32_t overwrite = 0, std::string uploadId = {}) {
    Task t;
    t.TaskId = "job-1";
    t.FragId = 3;
    t.FileId = 2;
    t.FilePath = path;
    t.DstBucket = kBucket;
    t.OverWriteMode = overwrite;
    t.UploadId = std::move(uploadId);
    return t;
  }
  // Runs one file and returns its one result; fails the test when there is not exactly one.
  FileResult Run(const Task& t, int32_t state = 7) {
    // Transfer runs on this thread with nobody receiving, so the queue has spare room: a surplus
    // result lands in it and is found below instead of blocking the call.
    cx_common::Channel<FileResult> results(4);
    p->Transfer(job.first, t, results, state);
    // Closing makes the second Receive come back empty at once when there is no second result; on
    // an open queue it would wait.
    results.Close();
    auto r = results.Receive(job.first);
    EXPECT_TRUE(r.has_value()) << "no result";
    EXPECT_FALSE(results.Receive(job.first).has_value()) << "a second result";
    return r.value_or(FileResult{});
  }
  // A bare file record for calling the uploader directly, past the pipeline. It carries no source
  // headers, so whoever needs a length or a version adds it.
  std::shared_ptr<File> DstFile(const std::string& path) const {
    auto f = std::make_shared<File>();
    f->TaskId = "job-1";
    f->Bucket = kBucket;
    f->FilePath = path;
    return f;
  }
  // The MD5 of the destination object's bytes, nullopt when it is absent.
  std::optional<std::string> DstMd5(const std::string& path, int64_t size) {
    // This HEAD goes through the uploader and so raises the count in `heads`.
    auto head = out->DstHeader(cx_common::Background(), path);
    if (!head) return std::nullopt;
    // An empty object has no last byte, and the range below would read "0--1"; finding the object
    // is enough to answer with the MD5 of nothing.
    if (size == 0) return cx_common::Md5ToHex("");
    // The whole object is asked for as a single sample. The range is inclusive, so 5000 bytes are
    // "0-4999".
    auto d = out->DownloadSample(cx_common::Background(), *DstFile(path), {"0-" + std::to_string(size - 1)});
    // No MD5 in hex can equal this word, so an object that exists but cannot be read fails a
    // comparison and is not mistaken for an absent one.
    if (!d || d->size() != 1) return "unreadable";
    return (*d)[0];
  }
  // Puts an object straight into the destination.
  void PutDst(const std::string& path, const std::string& content) {
    auto f = DstFile(path);
    f->Header.Set("ContentLength", std::to_string(content.size()));
    TaskChunkNode tn;
    tn.ParentFile = f;
    tn.ParentTask = std::make_shared<Task>(TaskFor(path));
    tn.ChunkNum = 1;
    auto r = out->Put(cx_common::Background(), tn, fennic::StringBody(content));
    // ASSERT only leaves this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Uploads part `num` of upload `id` of `file` straight to the destination.
  bool PutPart(const std::shared_ptr<File>& file, const std::string& id, int num, std::string bytes) {
    TaskChunkNode tn;
    tn.ParentFile = file;
    tn.ParentTask = std::make_shared<Task>(TaskFor(file->FilePath));
    tn.ChunkNum = num;
    // Taken before the bytes are moved into the body below; afterwards the string's size could no
    // longer be relied on.
    tn.ChunkSize = static_cast<int64_t>(bytes.size());
    tn.UploadId = id;
    auto etag = out->UploadPart(cx_common::Background(), tn, fennic::StringBody(std::move(bytes)));
    EXPECT_TRUE(etag) << etag.error().Text();
    // Returned and not asserted, because a function with a return value cannot use ASSERT; callers
    // wrap the call in ASSERT_TRUE to stop there.
    return etag.has_value();
  }
  // Picks the pauses of exactly this length. The clock is shared, so waits of other lengths from
  // the uploader or the sampler may stand among them and must not be counted.
  std::vector<cx_common::Duration> PausesOf(cx_common::Duration d) const {
    std::vector<cx_common::Duration> v;
    for (auto s : pauses->Sleeps()) {
      if (s == d) v.push_back(s);
    }
    return v;
  }
};

// A fault for the next `times` requests that match the method and the path, where a trailing "*"
// matches any rest. A count such as 1000 is meant to outlast all retries, while a small one is
// used up, after which requests succeed again.
testing_vabo::FaultSpec Fault(std::string method, std::string path, int times, int status, std::string code = {}) {
  testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.times = times;
  f.status = status;
  f.code = std::move(code);
  return f;
}

// Empty for a file that succeeded. Comparing the text, not a flag, makes a failed expectation
// print the error itself.
std::string Err(const FileResult& r) { return r.Err ? r.Err->Text() : ""; }

// Checks the cutting of files as pure arithmetic, without a server, so sizes far beyond what a
// test could copy are covered.
TEST(TransferArithmetic, PartSizesAndChunks) {
  struct Case {
    std::string name;
    int64_t size;
    bool uss;
    int64_t partSize, partsNum;
    ChunkSpan last;
  };
  // The fifth row traced: the size is 10,485,760,001 bytes, a ten-thousandth rounded up is
  // 1,048,577, and as that exceeds 1 MiB it becomes the part size. The first 9,999 parts cover
  // 10,484,721,423 bytes, which is the start of the last part, and 1,038,578 bytes remain for it.
  // Cutting by 1 MiB would have needed 10,001 parts. The empty and the one-byte file both have
  // start 0 and end 0; their size tells them apart.
  const Case cases[] = {
      {"empty file: one whole-object chunk", 0, false, kMiB, 1, {0, 0, 0}},
      {"one byte: End 0 as well", 1, false, kMiB, 1, {0, 0, 1}},
      {"exactly PartSize: one upload", kMiB, false, kMiB, 1, {0, kMiB - 1, kMiB}},
      {"PartSize + 1: two parts", kMiB + 1, false, kMiB, 2, {kMiB, kMiB, 1}},
      {"10,000 x 1 MiB + 1", 10'000 * kMiB + 1, false, 1'048'577, 10'000,
       {int64_t{9'999} * 1'048'577, 10'000 * kMiB, 10'000 * kMiB + 1 - int64_t{9'999} * 1'048'577}},
      {"10 GiB from a source that sends one part", 10240 * kMiB, true, 10240 * kMiB, 1, {0, 10240 * kMiB - 1, 10240 * kMiB}},
      {"the largest file: 10,000 parts of 5 GiB", kMaxFileSize, false, 5120 * kMiB, 10'000,
       {9'999 * 5120 * kMiB, kMaxFileSize - 1, 5120 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t ps = PartSizeFor(c.size, kMiB, c.uss);
    EXPECT_EQ(ps, c.partSize);
    const FileParts fp = PartsFor(c.size, ps);
    EXPECT_EQ(fp.partsNum, c.partsNum);
    // The last chunk takes the remainder, so an error in the part size or the number of parts
    // shows here first.
    EXPECT_EQ(ChunkSpanFor(c.size, fp.partsNum - 1, ps), c.last);
  }
  EXPECT_EQ(PartSizeFor(100, 0, false), kMiB) << "the configured part size is at least 1 MiB";
}

TEST(Transfer, WholeAndMultipartCopiesArriveIntact) {
  struct Case {
    std::string name;
    int64_t size;
    std::vector<std::string> reads;  // what the source served, in any order
  };
  // Files of at most one byte are read whole, since their end of 0 stands for a read without a
  // Range. In the last row the size is 2,109,497, so the third part starts at 2,097,152 and its
  // inclusive end is 2,109,496.
  const Case cases[] = {
      {"empty file: one Put without a Range", 0, {"all"}},
      {"one byte", 1, {"all"}},
      {"exactly PartSize: a single upload", kMiB, {"0-" + std::to_string(kMiB - 1)}},
      {"PartSize + 1: two parts", kMiB + 1, {"0-" + std::to_string(kMiB - 1), std::to_string(kMiB) + "-" + std::to_string(kMiB)}},
      {"three parts", 2 * kMiB + 12345, {"0-1048575", "1048576-2097151", "2097152-2109496"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    const std::string content = Bytes(static_cast<size_t>(c.size), 'a');
    f.in->Put("src/file.bin", MemObject::Of(content));
    const FileResult r = f.Run(Pipe::TaskFor("src/file.bin"));
    EXPECT_EQ(Err(r), "");
    EXPECT_EQ(r.Size, c.size);
    // The destination prefix without its leading slash, followed by the source path.
    EXPECT_EQ(r.DstPath, "dst/src/file.bin");
    EXPECT_FALSE(r.DstEtag.empty());
    EXPECT_EQ(r.DstCrc64, r.SrcCrc64) << "the service's CRC-64 of the whole object";
    EXPECT_EQ(r.FragId, 3);
    EXPECT_EQ(r.FileId, 2);
    auto reads = f.in->Reads();
    // The job's pool may copy parts side by side, so the order of the reads is not fixed; both
    // lists are sorted before they are compared.
    std::sort(reads.begin(), reads.end());
    auto want = c.reads;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(reads, want);
    EXPECT_EQ(f.DstMd5("src/file.bin", c.size), cx_common::Md5ToHex(content));
    // A completed upload no longer counts as unfinished; one still listed here would have been
    // left behind by the copy.
    EXPECT_EQ(f.server->UploadCount(kBucket), 0u);
  }
}

TEST(Transfer, SizeLimitAppliesAfterTheOverwriteCheck) {
  Pipe f;
  ASSERT_TRUE(f.p);
  MemObject huge = MemObject::Of("x");
  // The object merely claims to be one byte over the limit. The limit is judged on the metadata,
  // so no content of that size is needed.
  huge.size = kMaxFileSize + 1;
  f.in->Put("huge.bin", huge);
  EXPECT_EQ(Err(f.Run(Pipe::TaskFor("huge.bin"))), "file is too big");
  f.PutDst("huge.bin", "old");
  const FileResult skipped = f.Run(Pipe::TaskFor("huge.bin", /*overwrite=*/2));
  EXPECT_EQ(Err(skipped), "") << "mode 2 skips an existing object before the size is judged";
  // The size of the "old" object at the destination, not the huge size the source claims.
  EXPECT_EQ(skipped.Size, 3);
  // Covers both runs: neither the refusal nor the skip reads any content.
  EXPECT_EQ(f.in->Calls(Call::kDownload), 0);
}

// Each row fixes the mode, whether the destination exists and the source's time, then checks three
// things apart from each other: whether the destination was asked, whether the source was read,
// and which bytes are there afterwards.
TEST(Transfer, OverwriteModes) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    int32_t mode;
    bool dstExists;
    std::string srcTime;  // "" empty; "=" the destination's own time
    bool copied;
    bool head;
    std::string err;
  };
  // An HTTP date has whole seconds, so a distance of an hour keeps the comparison clear of
  // rounding and of the time the test itself takes.
  const std::string newer = cx_common::FormatHTTPDate(now + 1h), older = cx_common::FormatHTTPDate(now - 1h);
  const Case cases[] = {
      {"mode 0 copies without asking the destination", 0, true, older, true, false, ""},
      {"mode 1 copies a newer source", 1, true, newer, true, true, ""},
      {"mode 1 skips an older source", 1, true, older, false, true, ""},
      {"mode 1 skips equal times", 1, true, "=", false, true, ""},
      {"mode 1 skips a source without a time", 1, true, "", false, true, ""},
      {"mode 1 copies when the object is absent", 1, false, older, true, true, ""},
      {"mode 1 fails on a time that is no date", 1, true, "yesterday", false, true, "yesterday"},
      {"mode 2 never overwrites", 2, true, newer, false, true, ""},
      {"mode 2 copies when the object is absent", 2, false, newer, true, true, ""},
      {"mode 3 copies over after asking", 3, true, older, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    const std::string content = Bytes(5000, 'n');
    // Nine bytes against the source's 5000, so the size in the result tells which of the two
    // objects it describes.
    if (c.dstExists) f.PutDst("ow.bin", "old bytes");
    MemObject o = MemObject::Of(content);
    o.lastModified = c.srcTime;
    if (c.srcTime == "=") {
      // Equal times cannot be made up beforehand: the store sets the time when the object is
      // written, so it is read back from there.
      auto head = f.out->DstHeader(cx_common::Background(), "ow.bin");
      ASSERT_TRUE(head);
      o.lastModified = head->header.Get("Last-Modified");
    }
    f.in->Put("ow.bin", o);
    // Read after the set-up, because the "=" row has already sent a HEAD of its own.
    const int headsBefore = f.heads->heads.load();
    const FileResult r = f.Run(Pipe::TaskFor("ow.bin", c.mode));
    if (c.err.empty()) {
      EXPECT_EQ(Err(r), "");
    } else {
      EXPECT_NE(Err(r).find(c.err), std::string::npos) << Err(r);
    }
    EXPECT_EQ(f.heads->heads.load() > headsBefore, c.head);
    EXPECT_EQ(f.in->Calls(Call::kDownload) > 0, c.copied);
    // The length is part of the check, since DstMd5 reads the range the expected object should
    // have: 5000 bytes after a copy, 9 when the old object stays.
    EXPECT_EQ(f.DstMd5("ow.bin", c.copied ? 5000 : 9),
              cx_common::Md5ToHex(c.copied ? content : std::string(c.dstExists ? "old bytes" : "")))
        << "destination content";
    if (!c.copied && c.err.empty()) {
      // A skip for want of a source time keeps the source's size; the others report the destination's.
      EXPECT_EQ(r.Size, c.srcTime.empty() ? 5000 : 9);
      EXPECT_EQ(r.DstPath, "dst/ow.bin");
      EXPECT_FALSE(r.DstEtag.empty());
    }
  }
}

TEST(Transfer, AFinishedJobFailsEveryFileAtOnce) {
  Pipe f;
  ASSERT_TRUE(f.p);
  f.in->Put("a.bin", MemObject::Of("abc"));
  // Taken before the refused files, as the base for the comparison at the end.
  const uint64_t requests = f.server->RequestCount();
  // The state is passed with each call to Transfer while the job's context stays alive, so the
  // refusal comes from the state and not from a cancelled job.
  for (const auto& [state, text] : std::vector<std::pair<int32_t, std::string>>{
           {101, "task state is STOP"}, {9, "task state is SUCCESS"}, {1002, "task state is UNKNOWN_AGENT_STATE"}}) {
    EXPECT_EQ(Err(f.Run(Pipe::TaskFor("a.bin"), state)), text);
  }
  EXPECT_EQ(Err(f.Run(Pipe::TaskFor("a.bin"), 103)), "") << "SUSPENDED does not end the job on the worker";
  // Four files were run and the metadata was read once, for the one in state 103; the state is
  // therefore checked before the source is touched.
  EXPECT_EQ(f.in->Calls(Call::kMeta), 1) << "no request for the refused files";
  EXPECT_GT(f.server->RequestCount(), requests);
}

// The pipeline can be built without a source. The fault is reported per file, so each still gets
// its one result.
TEST(Transfer, AMissingSourceOrDestination) {
  Pipe::Options o;
  o.withIn = false;
  Pipe f(o);
  ASSERT_TRUE(f.p);
  EXPECT_EQ(Err(f.Run(Pipe::TaskFor("a.bin"))), "trans_in or trans_out is nil");
}

TEST(Transfer, MetadataIsReadWithRetries) {
  const Error flaky(ErrorKind::kUnavailable, "source busy"), denied(ErrorKind::kPermission, "source denied");
  struct Case {
    std::string name;
    std::vector<Error> failures;
    std::string err;
    int64_t calls;
    size_t pauses;
  };
  // An unavailable source is tried three times in all, with a pause after each failed attempt, the
  // last one included: three failures mean three pauses. A permission error is final and causes
  // neither a pause nor a second call.
  const Case cases[] = {
      {"two failures then success", {flaky, flaky}, "", 3, 2},
      {"three failures: the last error after three pauses", {flaky, flaky, flaky}, "source busy", 3, 3},
      {"a final error: one call", {denied}, "source denied", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    f.in->Put("m.bin", MemObject::Of("meta"));
    // Queues one error for each of the next calls. In the second row a fourth call would succeed,
    // so the error in the result shows that none is made.
    f.in->FailNext(Call::kMeta, c.failures);
    EXPECT_EQ(Err(f.Run(Pipe::TaskFor("m.bin"))), c.err);
    EXPECT_EQ(f.in->Calls(Call::kMeta), c.calls);
    EXPECT_EQ(f.PausesOf(5s).size(), c.pauses);
  }
}

TEST(Transfer, MetadataKeysWithUnderscore) {
  struct Case {
    std::string name;
    int32_t headerType;
    std::string err;
  };
  const Case cases[] = {
      {"refused", 1, "meta key my_key contains _, VABO do not support _ in meta key"},
      {"not checked when only length and class travel", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.headerType = c.headerType;
    Pipe f(o);
    ASSERT_TRUE(f.p);
    MemObject m = MemObject::Of("abc");
    // The error names this key as "my_key": without the metadata prefix and in lower case.
    m.meta.Set("X-Vabo-Meta-My_key", "v");
    f.in->Put("k.bin", m);
    EXPECT_EQ(Err(f.Run(Pipe::TaskFor("k.bin"))), c.err);
  }
}

TEST(Transfer, ResumingAnUploadWhosePartsAreAllThereOnlyCompletesIt) {
  Pipe f;
  ASSERT_TRUE(f.p);
  // Four parts: three of 1 MiB and one of 100 bytes.
  const std::string content = Bytes(3 * kMiB + 100, 'r');
  f.in->Put("resume.bin", MemObject::Of(content));
  // The first attempt uploads every part; its completion fails and leaves the upload open.
  ASSERT_TRUE(f.server->AddFault(Fault("POST", "/dst/resume.bin?uploadId*", 3, 500)));
  // The client makes three attempts of each call, so the three faults are used up by this run's
  // single completion and the second run meets none. The pattern "uploadId*" does not match the
  // "?uploads" request that starts an upload.
  const FileResult first = f.Run(Pipe::TaskFor("resume.bin"));
  ASSERT_NE(Err(first), "");
  ASSERT_FALSE(first.UploadId.empty()) << "the failed upload's id goes back with the result";
  EXPECT_EQ(f.server->UploadCount(kBucket), 1u);
  const int64_t reads = f.in->Calls(Call::kDownload);
  EXPECT_EQ(reads, 4);

  ASSERT_FALSE(first.SrcEtag.empty()) << "and the version its parts are of";
  Task again = Pipe::TaskFor("resume.bin", 0, first.UploadId);
  // The id alone is not enough: without the version its parts are of, the upload would be replaced
  // and all parts read again.
  again.ListedEtag = first.SrcEtag;
  const FileResult second = f.Run(again);
  EXPECT_EQ(Err(second), "");
  EXPECT_EQ(f.in->Calls(Call::kDownload), reads) << "no part is read again";
  EXPECT_EQ(f.server->UploadCount(kBucket), 0u);
  EXPECT_EQ(f.DstMd5("resume.bin", static_cast<int64_t>(content.size())), cx_common::Md5ToHex(content));
}

TEST(Transfer, AResumedUploadWithAWrongSizedPartIsReplaced) {
  const std::string content = Bytes(3 * kMiB + 100, 'w');
  struct Case {
    std::string name;
    int wrongPart;  // uploaded with a size this cut does not give it
  };
  for (const Case& c : {Case{"a middle part", 2}, Case{"the last part", 4}}) {
    SCOPED_TRACE(c.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    f.in->Put("w.bin", MemObject::Of(content));
    // An earlier upload of the same key whose parts were cut otherwise.
    auto file = f.DstFile("w.bin");
    // Started directly on the uploader, so the pipeline learns of this upload solely through the
    // id in the task.
    auto id = f.out->InitMultiUpload(cx_common::Background(), *file);
    ASSERT_TRUE(id);
    for (int num = 1; num <= 4; ++num) {
      const int64_t start = (num - 1) * kMiB;
      // The fourth part is whatever remains after 3 MiB, here 100 bytes.
      int64_t len = num < 4 ? kMiB : static_cast<int64_t>(content.size()) - start;
      // Gives a part of 1 MiB - 10 or, for the last one, of 90 bytes. The last part is a case of
      // its own because its right size follows from the file's size and not from the part size.
      if (num == c.wrongPart) len -= 10;
      ASSERT_TRUE(f.PutPart(file, *id, num, content.substr(static_cast<size_t>(start), static_cast<size_t>(len))));
    }
    Task t = Pipe::TaskFor("w.bin", 0, *id);
    t.ListedEtag = f.in->EtagOf("w.bin");  // the version is the same: the parts' sizes decide
    const FileResult r = f.Run(t);
    EXPECT_EQ(Err(r), "");
    // The three parts of the right size are not carried over; the upload is replaced as a whole.
    EXPECT_EQ(f.in->Calls(Call::kDownload), 4) << "every part is copied into a new upload";
    EXPECT_EQ(f.server->UploadCount(kBucket), 0u) << "the replaced upload is aborted, not left open";
    EXPECT_EQ(f.DstMd5("w.bin", static_cast<int64_t>(content.size())), cx_common::Md5ToHex(content));
  }
}

// An unfinished upload is resumed only for the version its parts are of: the frag names it beside
// the upload. Two parts of four are at the destination; the source holds that version, another of
// the same size, or the frag names none.
TEST(Transfer, AResumedUploadIsTiedToTheSourceVersionItsPartsAreOf) {
  const std::string a = Bytes(3 * kMiB + 100, 'a');
  // With parts 1 and 2 already stored, a resumed upload reads parts 3 and 4, which makes 2 reads;
  // a replaced one reads all 4. Both versions have the same size, so a check of the parts' sizes
  // could not tell them apart and the version has to decide.
  const std::string b = Bytes(a.size(), 'b');
  const struct {
    std::string name;
    bool sourceChanged;
    bool versionNamed;
    int64_t wantReads;  // parts read from the source and sent
    size_t wantOpen;    // uploads left open at the destination afterwards
  } rows[] = {
      {"same version", false, true, 2, 0},
      {"another version of the same size", true, true, 4, 0},
      {"no version named", false, false, 4, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    f.in->Put("v.bin", MemObject::Of(a));
    // Must be taken before the source is changed below, since it is the version the stored parts
    // belong to.
    const std::string etagA = f.in->EtagOf("v.bin");
    auto file = f.DstFile("v.bin");
    auto id = f.out->InitMultiUpload(cx_common::Background(), *file);
    ASSERT_TRUE(id);
    for (int num = 1; num <= 2; ++num) {
      ASSERT_TRUE(f.PutPart(file, *id, num, a.substr(static_cast<size_t>((num - 1) * kMiB), kMiB)));
    }
    if (r.sourceChanged) f.in->Put("v.bin", MemObject::Of(b));
    const std::string& now = r.sourceChanged ? b : a;
    Task t = Pipe::TaskFor("v.bin", 0, *id);
    if (r.versionNamed) t.ListedEtag = etagA;
    const FileResult res = f.Run(t);
    EXPECT_EQ(Err(res), "");
    EXPECT_EQ(f.in->Calls(Call::kDownload), r.wantReads);
    EXPECT_EQ(f.server->UploadCount(kBucket), r.wantOpen) << "the old upload is aborted, not left open";
    // A mix of old parts 1 and 2 with new parts 3 and 4 would have the right size but match
    // neither content's MD5.
    EXPECT_EQ(f.DstMd5("v.bin", static_cast<int64_t>(now.size())), cx_common::Md5ToHex(now))
        << "the object is of one version, the source's now";
    EXPECT_EQ(res.SrcEtag, f.in->EtagOf("v.bin"));
  }
}

// What a worker killed in the middle of a multipart copy leaves in the store: its upload of the key
// with some parts. Here an earlier attempt of `jobId` copies `content` to `key` while every upload
// of part 3 is refused, so that parts 1, 2 and 4 are stored; its result, which names the upload,
// never reaches anyone. Gives the upload's id.
std::string LeaveUnfinishedUpload(const std::shared_ptr<testing_vabo::Server>& server, const std::string& jobId,
                                  const std::string& key, const std::string& content) {
  // A second Pipe on the same server: it has its own source, counters and context, so the attempt
  // leaves no trace but what it stored. It is torn down when the function returns, and the upload
  // stays.
  Pipe::Options o;
  o.server = server;
  o.jobId = jobId;
  Pipe earlier(o);
  if (!earlier.p) return "";
  earlier.in->Put(key, MemObject::Of(content));
  // The "&" after the number keeps the pattern from matching part numbers that merely begin with
  // 3.
  EXPECT_TRUE(server->AddFault(Fault("PUT", "/dst/" + key + "?partNumber=3&*", 1000, 500)));
  Task t = Pipe::TaskFor(key);
  // TaskFor writes "job-1"; the task has to name the job this earlier attempt belongs to.
  t.TaskId = jobId;
  const FileResult r = earlier.Run(t);
  // The server is shared with the test's own Pipe, whose upload of part 3 would otherwise be
  // refused as well.
  server->ClearFaults();
  EXPECT_NE(Err(r), "");
  EXPECT_FALSE(r.UploadId.empty());
  return r.UploadId;
}

// The parts 1 to n of `key` that the stand-in has taken so far, by part number.
std::map<int, int> PartWrites(const testing_vabo::Server& server, const std::string& key, int n) {
  // Counts how often each part was taken, not just whether it was, so that a part sent twice is
  // visible. Numbers outside 1 to n are dropped, because the marks of an upload are also sent as
  // part uploads and are not parts of the file.
  std::map<int, int> out;
  // Kept in a local variable so that the iterator below points into a map that is still alive.
  const auto writes = server.Writes(kBucket);
  if (auto it = writes.find("dst/" + key); it != writes.end()) {
    for (const auto& [num, count] : it->second.parts) {
      if (num >= 1 && num <= n) out[num] = count;
    }
  }
  return out;
}

// A frag re-sent after the worker copying it was killed names no upload: before it starts one,
// the worker looks for the unfinished uploads of the key. The job's own upload of the version
// read now is resumed (only its missing part is sent), the job's upload of another version is
// aborted and the file copied whole, and uploads of other jobs and of other keys are left alone.
// Afterwards the store holds no unfinished upload of the job for the key.
TEST(Transfer, AnUnfinishedUploadTheJobLeftIsResumedOrAbortedAndOthersAreLeftAlone) {
  const std::string a = Bytes(3 * kMiB + 100, 'a');
  const std::string b = Bytes(a.size(), 'b');
  // Of the four parts, 1, 2 and 4 are stored, so resuming reads just part 3; the other rows read
  // all four. The last row guards against matching by prefix: a listing for "k.bin" can bring up
  // "k.bin.old" as well, and that upload must not be touched.
  const struct {
    std::string name;
    std::string leftBy;    // the job of the upload left behind
    std::string leftKey;   // its key
    bool sourceChanged;    // the source holds another version (of the same size) now
    int64_t wantReads;     // parts read from the source and sent
    bool wantLeftAlone;    // the upload left behind is still there
  } rows[] = {
      {"the job's own, same version: resumed", "job-1", "k.bin", false, 1, false},
      {"the job's own, another version: aborted, copied whole", "job-1", "k.bin", true, 4, false},
      {"another job's of the key: left alone", "job-2", "k.bin", false, 4, true},
      {"the job's own of a key the key begins: left alone", "job-1", "k.bin.old", false, 4, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    const std::string left = LeaveUnfinishedUpload(f.server, r.leftBy, r.leftKey, a);
    ASSERT_FALSE(left.empty());
    // What the earlier attempt stored under this key, to be subtracted later. Empty in the last
    // row, where that attempt wrote to another key.
    const std::map<int, int> before = PartWrites(*f.server, "k.bin", 4);
    // This Pipe's source starts empty, as the earlier attempt had its own. In the first row the
    // same content has to count as the same version.
    f.in->Put("k.bin", MemObject::Of(r.sourceChanged ? b : a));

    const FileResult res = f.Run(Pipe::TaskFor("k.bin"));
    EXPECT_EQ(Err(res), "");
    EXPECT_EQ(f.in->Calls(Call::kDownload), r.wantReads);
    EXPECT_EQ(f.DstMd5("k.bin", static_cast<int64_t>(a.size())), cx_common::Md5ToHex(r.sourceChanged ? b : a));
    std::map<int, int> sent = PartWrites(*f.server, "k.bin", 4);
    // Leaves what this run sent. In the first row 1, 2 and 4 were taken once before and once in
    // total, so they drop to 0 and are erased, and part 3 remains with 1.
    for (const auto& [num, count] : before) sent[num] -= count;
    std::erase_if(sent, [](const auto& e) { return e.second == 0; });
    if (r.wantReads == 1) {
      EXPECT_EQ(sent, (std::map<int, int>{{3, 1}})) << "the parts stored before are not sent again";
    } else {
      EXPECT_EQ(sent, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    }
    std::vector<std::pair<std::string, std::string>> want;
    if (r.wantLeftAlone) want.emplace_back("dst/" + r.leftKey, left);
    // The full list of open uploads is compared, so an upload of this run that was left behind
    // would fail the row too.
    EXPECT_EQ(f.server->Uploads(kBucket), want);
  }
}

// A file that fails for good leaves an unfinished upload only when its result names it, so that
// the lister keeps it with the failed file for a later run; no other upload of the file stays
// open, and no upload the store no longer holds is named.
TEST(Transfer, AFileThatFailsForGoodLeavesNoUploadItsResultDoesNotName) {
  const std::string content = Bytes(3 * kMiB + 100, 'f');
  // In the first three rows the upload was started and stays open, so the result has to name it.
  // In the last the frag's upload is of another version and gets aborted, then starting a new one
  // fails: nothing is open, and naming the old id would send a later run after an upload that is
  // gone.
  const struct {
    std::string name;
    std::vector<testing_vabo::FaultSpec> faults;
    bool fragNamesAnUpload;  // of another version
    bool wantNamed;          // the result names an open upload
  } rows[] = {
      {"a part refused for good", {Fault("PUT", "/dst/f.bin?partNumber=3&*", 1000, 500)}, false, true},
      {"the completion refused", {Fault("POST", "/dst/f.bin?uploadId*", 3, 500)}, false, true},
      {"every part upload refused, the marks too", {Fault("PUT", "/dst/f.bin?partNumber=*", 1000, 500)}, false, true},
      {"the frag's upload replaced, a new one cannot be started",
       {Fault("POST", "/dst/f.bin?uploads*", 1000, 500)}, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    f.in->Put("f.bin", MemObject::Of(content));
    Task t = Pipe::TaskFor("f.bin");
    if (r.fragNamesAnUpload) {
      auto id = f.out->InitMultiUpload(cx_common::Background(), *f.DstFile("f.bin"));
      ASSERT_TRUE(id);
      t.UploadId = *id;
      t.ListedEtag = "\"an-older-version\"";
    }
    // Added after the set-up: the last row's fault refuses each initiation and would hit the one
    // made just above.
    for (const auto& fault : r.faults) ASSERT_TRUE(f.server->AddFault(fault));
    const FileResult res = f.Run(t);
    EXPECT_NE(Err(res), "");
    std::vector<std::pair<std::string, std::string>> want;
    // The expected id comes from the result itself, so the comparison ties the one open upload to
    // the one the result names.
    if (r.wantNamed) want.emplace_back("dst/f.bin", res.UploadId);
    EXPECT_EQ(f.server->Uploads(kBucket), want);
    EXPECT_EQ(res.UploadId.empty(), !r.wantNamed) << res.UploadId;
  }
}

// The first request of a new upload after its initiation refused once (a mark, as it happens):
// tried again as a part would be, the file is copied, and nothing is left open.
TEST(Transfer, AnUploadRequestRefusedOnceAfterTheInitiationFailsNothing) {
  Pipe f;
  ASSERT_TRUE(f.p);
  const std::string content = Bytes(2 * kMiB + 7, 'm');
  f.in->Put("m.bin", MemObject::Of(content));
  // Matches any PUT with a query, so whichever part or mark is sent first takes the single
  // refusal.
  ASSERT_TRUE(f.server->AddFault(Fault("PUT", "/dst/m.bin?*", 1, 500)));
  const FileResult r = f.Run(Pipe::TaskFor("m.bin"));
  EXPECT_EQ(Err(r), "");
  // Without this the test would also pass if no request had matched the pattern.
  EXPECT_TRUE(f.server->PendingFaults().empty()) << "the refusal was met";
  EXPECT_EQ(f.DstMd5("m.bin", static_cast<int64_t>(content.size())), cx_common::Md5ToHex(content));
  EXPECT_EQ(f.server->Uploads(kBucket), (std::vector<std::pair<std::string, std::string>>{}));
}

// A job torn down while one of its files is copied takes no result: nobody would learn of the
// file's upload, so it is aborted.
TEST(Transfer, AFileOfAJobTornDownInTheMiddleOfItsCopyLeavesNoUpload) {
  Pipe f;
  ASSERT_TRUE(f.p);
  f.in->Put("t.bin", MemObject::Of(Bytes(3 * kMiB + 100, 't')));
  testing_vabo::FaultSpec tearDown;
  tearDown.method = "PUT";
  tearDown.path = "/dst/t.bin?partNumber=2&*";
  // Cancels the job while the request for part 2 is being served, so the upload is open and partly
  // filled at that moment.
  tearDown.hook = [&f] { f.job.second(); };
  ASSERT_TRUE(f.server->AddFault(tearDown));
  // Transfer is called directly because Run insists on exactly one result, which a job torn down
  // does not promise.
  cx_common::Channel<FileResult> results(4);
  f.p->Transfer(f.job.first, Pipe::TaskFor("t.bin"), results, 7);
  // A copy that went through would leave no open upload either; this shows the tear-down did
  // happen.
  EXPECT_TRUE(f.job.first->Done());
  EXPECT_EQ(f.server->Uploads(kBucket), (std::vector<std::pair<std::string, std::string>>{}));
}

TEST(Transfer, AnUnknownUploadIdStartsANewUpload) {
  Pipe f;
  ASSERT_TRUE(f.p);
  // More than one part, as a file that fits into one is sent without an upload id.
  const std::string content = Bytes(kMiB + 10, 'u');
  f.in->Put("u.bin", MemObject::Of(content));
  const FileResult r = f.Run(Pipe::TaskFor("u.bin", 0, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(f.DstMd5("u.bin", static_cast<int64_t>(content.size())), cx_common::Md5ToHex(content));
}

TEST(Transfer, Crc64MismatchFailsTheFileAndKeepsTheObject) {
  // One size for each path: 1000 bytes go up in a single request, 2 MiB + 1 in three parts.
  for (int64_t size : {int64_t{1000}, 2 * kMiB + 1}) {
    SCOPED_TRACE(size);
    Pipe f;
    ASSERT_TRUE(f.p);
    const std::string content = Bytes(static_cast<size_t>(size), 'c');
    MemObject o = MemObject::Of(content);
    // The source announces a checksum that its content does not have, so the bytes arrive intact
    // and the comparison alone fails.
    o.crc64 = "12345";
    f.in->Put("c.bin", o);
    const FileResult r = f.Run(Pipe::TaskFor("c.bin"));
    EXPECT_TRUE(Err(r).starts_with("crc64 check mismatch, src:12345, dst:")) << Err(r);
    EXPECT_EQ(f.DstMd5("c.bin", size), cx_common::Md5ToHex(content)) << "the object stays";
  }
}

// The MD5 check by samples stands in where no full checksum covers the copy. The rows separate its
// outcomes: a sample that differs deletes the object, while one that cannot be read fails the file
// but keeps the object, since nothing was shown to be wrong with it.
TEST(Transfer, SampledMd5) {
  SampleConf sc;
  sc.Sample = true;
  sc.SampleTimes = 3;
  sc.SampleByte = 1000;
  struct Case {
    std::string name;
    int64_t size;
    bool withMd5;
    bool corrupt;
    std::string err;
    bool kept;
    int64_t samples;  // source sample reads
    int sampleFailures = 0;
  };
  // In the first row three failures are queued and three reads made, so none of them succeeds. The
  // last row would report a difference if it sampled at all; its success with 0 sample reads shows
  // the step was skipped.
  const Case cases[] = {
      {"a source sample that cannot be read: unverified, the object is kept", 2 * kMiB + 5, false, false,
       "MD5 data sampling not verified: the source sample could not be read: sample source down", true, 3, 3},
      {"parts, no CRC-64: sampled and passed", 2 * kMiB + 5, false, false, "", true, 3},
      {"parts, a sample differs: the object is deleted", 2 * kMiB + 5, false, true, "MD5 data sampling verification failed", false, 3},
      {"whole, no MD5: sampled", 100'000, false, true, "MD5 data sampling verification failed", false, 3},
      {"whole with an MD5 the service checked: not sampled", 100'000, true, true, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.sample = sc;
    Pipe f(o);
    ASSERT_TRUE(f.p);
    const std::string content = Bytes(static_cast<size_t>(c.size), 's');
    MemObject m = MemObject::Of(content);
    // Without a CRC-64 from the source, that check cannot settle the file and the sampling gets
    // its turn.
    m.withCrc64 = false;
    m.withMd5 = c.withMd5;
    m.corruptSample = c.corrupt;
    f.in->Put("s.bin", m);
    // Zero failures give an empty list, so the other rows read their samples undisturbed.
    f.in->FailNext(Call::kSample, std::vector<Error>(static_cast<size_t>(c.sampleFailures),
                                                     Error(ErrorKind::kUnavailable, "sample source down")));
    EXPECT_EQ(Err(f.Run(Pipe::TaskFor("s.bin"))), c.err);
    EXPECT_EQ(f.in->Calls(Call::kSample), c.samples);
    EXPECT_EQ(f.DstMd5("s.bin", c.size).has_value(), c.kept);
  }
}

TEST(Transfer, CompletionSlowDownIsRetried) {
  struct Case {
    std::string name;
    std::string code;
    int times;
    std::string err;
    size_t pauses;
  };
  // Only "SlowDown" is retried by the pipeline, with a pause of 5 s after each failed completion:
  // six answers at three per call make two pauses. The second row's three answers use up one
  // completion, and its error goes straight into the result.
  const Case cases[] = {
      // The client makes three attempts of each call: six answers are two failed completions.
      {"SlowDown six times, then completed", "SlowDown", 6, "", 2},
      {"another 503 ends the file", "ServiceUnavailable", 3, "ServiceUnavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe f;
    ASSERT_TRUE(f.p);
    // The smallest size that takes two parts and so needs a completion.
    const std::string content = Bytes(kMiB + 1, 'd');
    f.in->Put("sd.bin", MemObject::Of(content));
    ASSERT_TRUE(f.server->AddFault(Fault("POST", "/dst/sd.bin?uploadId*", c.times, 503, c.code)));
    const FileResult r = f.Run(Pipe::TaskFor("sd.bin"));
    if (c.err.empty()) {
      EXPECT_EQ(Err(r), "");
      EXPECT_EQ(f.DstMd5("sd.bin", kMiB + 1), cx_common::Md5ToHex(content));
    } else {
      EXPECT_NE(Err(r).find(c.err), std::string::npos) << Err(r);
      EXPECT_FALSE(r.UploadId.empty());
    }
    EXPECT_EQ(f.PausesOf(5s).size(), c.pauses);
  }
}

TEST(Transfer, ACompletionSlowDownLoopEndsWithTheJob) {
  Pipe f;
  ASSERT_TRUE(f.p);
  f.in->Put("forever.bin", MemObject::Of(Bytes(kMiB + 1, 'f')));
  // The service slows the completion down for good (bounded only to keep the test finite).
  ASSERT_TRUE(f.server->AddFault(Fault("POST", "/dst/forever.bin?uploadId*", 100000, 503, "SlowDown")));
  // Room for the one result, so Transfer can finish although nobody receives it.
  cx_common::Channel<FileResult> results(1);
  // The future is declared after the objects the lambda refers to and is destroyed before them;
  // its destructor waits for the call to end, so Transfer never outlives `f` or `results`.
  auto running =
      std::async(std::launch::async, [&] { f.p->Transfer(f.job.first, Pipe::TaskFor("forever.bin"), results, 7); });
  // The completion is retried while SlowDown lasts: its first pause is awaited rather than a fixed
  // time, which a slow (sanitized, loaded) build may spend before the first completion attempt.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       f.PausesOf(5s).empty() && std::chrono::steady_clock::now() < until;) {
    // A real sleep, unlike the pauses on the pipeline's clock: it only spaces out the polling.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(f.PausesOf(5s).size(), 0u);
  // Checked before the cancellation, as otherwise a Transfer that had already given up would pass
  // as one stopped by the job's end.
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout) << "the completion is retried while SlowDown lasts";
  f.job.second();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the job's end stops the retries";
}

TEST(Transfer, PartUploadSlowDownIsNotCounted) {
  Pipe f;
  ASSERT_TRUE(f.p);
  const std::string content = Bytes(kMiB + 1, 'p');
  f.in->Put("ps.bin", MemObject::Of(content));
  // Five slow-downs on one part: more than the three attempts.
  ASSERT_TRUE(f.server->AddFault(Fault("PUT", "/dst/ps.bin?partNumber=1&*", 5, 503, "SlowDown")));
  EXPECT_EQ(Err(f.Run(Pipe::TaskFor("ps.bin"))), "");
  // Each attempt reads the part from the source anew: five refused attempts and a good one for
  // part 1, plus one read for part 2, make 7.
  EXPECT_EQ(f.in->Calls(Call::kDownload), 7);
  EXPECT_EQ(f.DstMd5("ps.bin", kMiB + 1), cx_common::Md5ToHex(content));
}

TEST(Transfer, ExactlyOneResultEvenWhenAStepThrows) {
  struct Case {
    std::string name;
    Call call;
    int64_t size;
    std::string err;
  };
  // The text shows where an exception was caught. The part copier, which also does the read of a
  // file that travels in one piece, turns it into a chunk result with the exception's message; one
  // thrown in the metadata or sampling step ends in the general "unknown".
  const Case cases[] = {
      {"metadata", Call::kMeta, 10, "unknown"},
      {"a part's read", Call::kDownload, kMiB + 1, "part copier crashed: source exploded"},
      {"a single read", Call::kDownload, 10, "part copier crashed: source exploded"},
      {"the sample", Call::kSample, kMiB + 1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe::Options o;
    o.sample.Sample = true;
    o.sample.SampleTimes = 1;
    o.sample.SampleByte = 4;
    Pipe f(o);
    ASSERT_TRUE(f.p);
    MemObject m = MemObject::Of(Bytes(static_cast<size_t>(c.size), 't'));
    // A CRC-64 would spare the file the sampling, and the last row would never reach its throw.
    m.withCrc64 = false;
    f.in->Put("t.bin", m);
    f.in->OnCall(c.call, [] { throw std::runtime_error("source exploded"); });
    EXPECT_EQ(Err(f.Run(Pipe::TaskFor("t.bin"))), c.err);  // Run checks there is exactly one result
  }
}

TEST(Transfer, TeardownEndsAFileInFlight) {
  Pipe f;
  ASSERT_TRUE(f.p);
  f.in->Put("slow.bin", MemObject::Of(Bytes(3 * kMiB, 'z')));
  // The read blocks until the job ends, which holds the file in the middle of its copy. The
  // context is captured by value, so the callback keeps it alive.
  f.in->OnCall(Call::kDownload, [ctx = f.job.first] { ctx->Wait(); });
  cx_common::Channel<FileResult> results(1);
  auto running = std::async(std::launch::async, [&] { f.p->Transfer(f.job.first, Pipe::TaskFor("slow.bin"), results, 7); });
  // Makes sure the file is really in flight when the job is torn down.
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  f.job.second();
  // Called here while Transfer may still be returning, and once more by the destructor, so Release
  // has to bear being called twice.
  f.p->Release();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
}

// Holds the in-memory source to the shared contract check for sources, because the other tests are
// only as good as its behaviour.
TEST(MemSource, KeepsTheDownloadersContract) {
  MemSource in;
  const std::string content = Bytes(70'000, 'q');
  in.Put("contract.bin", MemObject::Of(content));
  EXPECT_TRUE(transfertest::CheckTransInMem(in, Pipe::TaskFor("contract.bin"), content));
}

}  // namespace
}  // namespace worker::transfer
