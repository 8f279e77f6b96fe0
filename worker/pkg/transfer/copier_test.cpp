// The part copier, the feeder and the per-job part pools.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "api/migrate_rpc_lister.pb.h"
#include "trelkit/errors.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"
#include "worker/pkg/transfer/transfertest/memsource_testing.h"

namespace worker::transfer {
namespace {

using namespace std::chrono_literals;
using cx_common::Error;
using cx_common::ErrorKind;
using transfertest::MemObject;
using transfertest::MemSource;
using Call = MemSource::Call;

// A 503 "SlowDown" answer in the form of a service error. RetryRules feeds it to both sides, since
// the copier treats it differently on a download and on an upload.
Error SlowDown() {
  trelkit::ErrorResponse r;
  r.Response = std::make_shared<trelkit::Response>();
  r.Response->StatusCode = 503;
  r.Response->RequestMethod = "PUT";
  r.Response->RequestURL = "http://dst/x";
  r.Code = "SlowDown";
  r.Message = "slow down";
  r.RequestID = "req-slow";
  return trelkit::ServiceError(std::move(r));
}

// A destination that answers uploads as scripted and counts them.
class ScriptedOut final : public TransOutMem {
 public:
  // Appends to the script: each upload whose body could be read takes one error from the front,
  // and once the list is empty uploads succeed.
  void FailUploads(std::vector<Error> errors) {
    std::lock_guard lock(mu);
    for (auto& e : errors) failures.push_back(std::move(e));
  }
  cx_common::Status AbortMultiUpload(const cx_common::ContextPtr&, const File&, const std::string&) override {
    return Unscripted();
  }
  cx_common::Result<UploadedObject> CompleteMultiUpload(const cx_common::ContextPtr&, const File&, const std::string&,
                                                        const trelkit::CompleteMultipartUploadOptions&) override {
    return Unscripted();
  }
  cx_common::Status DeleteFile(const cx_common::ContextPtr&, const File&) override { return Unscripted(); }
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr&, const File&,
                                                             const std::vector<std::string>&) override {
    return Unscripted();
  }
  cx_common::Result<DstHead> DstHeader(const cx_common::ContextPtr&, const std::string&) override { return Unscripted(); }
  cx_common::Result<DstHead> DstHeaderWithRetry(const cx_common::ContextPtr&, const std::string&) override {
    return Unscripted();
  }
  cx_common::Result<std::string> InitMultiUpload(const cx_common::ContextPtr&, const File&) override { return "upload-1"; }
  ListedParts ListParts(const cx_common::ContextPtr&, const File&, const std::string&) override { return {}; }
  cx_common::Result<std::vector<UnfinishedUpload>> ListUploads(const cx_common::ContextPtr&, const File&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "not scripted");
  }
  cx_common::Status PutMark(const cx_common::ContextPtr&, const std::shared_ptr<const File>&, const std::string&, int,
                            const std::string&) override {
    return cx_common::Ok();
  }
  // The upload's running number goes into path and tag, so a test can read from the result which
  // upload succeeded.
  cx_common::Result<UploadedObject> Put(const cx_common::ContextPtr&, TaskChunkNode&, fennic::BodyReaderPtr body) override {
    auto n = Upload(std::move(body));
    if (!n) return cx_common::Fail(n.error());
    return UploadedObject{"dst/" + std::to_string(*n), "etag-" + std::to_string(*n), ""};
  }
  cx_common::Result<std::string> UploadPart(const cx_common::ContextPtr&, TaskChunkNode&, fennic::BodyReaderPtr body) override {
    auto n = Upload(std::move(body));
    if (!n) return cx_common::Fail(n.error());
    return "etag-" + std::to_string(*n);
  }

  // Guards failures and uploads, which copier threads may change; the tests read uploads without
  // it only after the chunk's result has arrived.
  std::mutex mu;
  std::deque<Error> failures;
  int uploads = 0;

 private:
  static std::unexpected<Error> Unscripted() { return cx_common::Fail(ErrorKind::kInternal, "not scripted"); }
  cx_common::Result<int> Upload(fennic::BodyReaderPtr body) {
    // Drained before the lock is taken, so that a slow body does not hold up other uploads.
    auto bytes = fennic::ReadAll(*body);
    std::lock_guard lock(mu);
    // Failed uploads are numbered too: after two failures the third gives etag-3. A body that
    // breaks counts as an upload but leaves the scripted errors in place.
    const int n = ++uploads;
    if (!bytes) return cx_common::Fail(bytes.error());
    if (!failures.empty()) {
      Error e = failures.front();
      failures.pop_front();
      return cx_common::Fail(std::move(e));
    }
    return n;
  }
};

// On Linux /proc/self/task holds one entry for each live thread of the process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One job with an in-memory source, the scripted destination and its own pool manager. Two clocks
// keep the copier's pauses, which RetryRules reads back, apart from the ticks. pools is declared
// before p so that it outlives the pipeline, which was given only a raw pointer to it.
struct JobFixture {
  std::shared_ptr<cx_common::StepClock> pauses = std::make_shared<cx_common::StepClock>();
  std::shared_ptr<cx_common::FakeClock> ticks = std::make_shared<cx_common::FakeClock>();
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> job = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<MemSource> in = std::make_shared<MemSource>();
  std::shared_ptr<ScriptedOut> out = std::make_shared<ScriptedOut>();
  std::shared_ptr<transfertest::CountingBucket> bucket = std::make_shared<transfertest::CountingBucket>();
  std::shared_ptr<EPManagerImpl> pools = std::make_shared<EPManagerImpl>(cx_logger::Logger::Nop());
  std::shared_ptr<TransferPipeline> p;

  static TransferSettings Small() {
    TransferSettings s;
    s.PerHostMaxIdle = 4;
    return s;
  }
  explicit JobFixture(TransferSettings s = Small()) {
    // Set for every test, so a recorded pause is 5 s whatever settings were passed in.
    s.FileMigrateRetryInterval = 5s;
    s.clock = s.clock ? s.clock : pauses;
    s.tickClock = ticks;
    s.logger = cx_logger::Logger::Nop();
    s.pools = pools.get();
    auto info = std::make_shared<api::JobInfo>();
    info->set_jobid("job-1");
    auto made = New(job.first, in, out, bucket, info, s);
    if (!made) {
      // ASSERT_* returns from the function and cannot be used in a constructor, so the failure is
      // recorded and p stays null, which Teardown allows for.
      ADD_FAILURE() << made.error().Text();
      return;
    }
    p = *made;
  }
  ~JobFixture() { Teardown(); }
  void Teardown() {
    // The job ends first: reads and waits that hang on its context must let go before the pool is
    // released. A second call, from the destructor after an explicit one, finds p null and a job
    // the manager no longer knows, which it ignores.
    job.second();
    if (p) p->Release();
    pools->DeleteEPool("job-1");
    p.reset();
  }

  // A chunk of the object `path` (the whole object as one part when uploadId is empty).
  std::shared_ptr<TaskChunkNode> Chunk(const std::string& path, std::string uploadId,
                                       std::map<int, PartInfo> parts = {}) {
    auto task = std::make_shared<Task>();
    task->TaskId = "job-1";
    task->FilePath = path;
    auto file = std::make_shared<File>();
    file->TaskId = "job-1";
    file->FilePath = path;
    auto tn = std::make_shared<TaskChunkNode>();
    tn->Ctx = job.first;
    tn->ParentTask = task;
    tn->ParentFile = file;
    tn->UploadId = std::move(uploadId);
    tn->Parts = std::make_shared<const std::map<int, PartInfo>>(std::move(parts));
    tn->ChunkNum = 1;
    // Room for one result lets Run call Wrapper and receive on the same thread; without it the
    // send would find no receiver.
    tn->ResultChan = std::make_shared<cx_common::Channel<ChunkResult>>(1);
    return tn;
  }
  ChunkResult Run(const std::shared_ptr<TaskChunkNode>& tn) {
    p->Wrapper(tn);
    auto r = tn->ResultChan->Receive(job.first);
    EXPECT_TRUE(r.has_value()) << "the copier sends exactly one result";
    EXPECT_EQ(tn->ResultChan->Len(), 0u);
    return r.value_or(ChunkResult{});
  }
};

// Shows the rules as a table of attempts. The third failure in a row ends the part, and a pause
// follows each failure that may be retried, the last included. Every upload attempt reads the
// source anew, so downloads and uploads rise together.
TEST(PartCopier, RetryRules) {
  const Error down1(ErrorKind::kUnavailable, "read 1 broke"), down2(ErrorKind::kUnavailable, "read 2 broke"),
      down3(ErrorKind::kUnavailable, "read 3 broke");
  const Error denied(ErrorKind::kPermission, "source denied");
  const Error up(ErrorKind::kUnavailable, "upload broke"), refused(ErrorKind::kInvalidArgument, "upload refused");
  struct Case {
    std::string name;
    std::vector<Error> downloadFailures, uploadFailures;
    std::optional<std::string> wantErr;  // none: success
    std::string wantEtag;
    int64_t downloads;
    int uploads;
    size_t pauses;
  };
  // In the last case two failures are wiped by the slow-down and three more end the part: six
  // uploads, six pauses. Five slow-downs alone never reach the limit, so the sixth upload succeeds
  // after five pauses. A source that denies the read stops at once: one download, no upload, no
  // pause.
  const Case cases[] = {
      {"three retryable download failures give the third after three pauses", {down1, down2, down3}, {}, "read 3 broke", "", 3, 0, 3},
      {"an error the source does not retry is given after one attempt", {denied}, {}, "source denied", "", 1, 0, 0},
      {"a download slow-down is retried only as the source's rule allows", {SlowDown()}, {}, SlowDown().Text(), "", 1, 0, 0},
      {"two failed uploads then the third succeeds", {}, {up, up}, std::nullopt, "etag-3", 3, 3, 2},
      {"upload errors are retried whatever their kind", {}, {refused, refused, refused}, "upload refused", "", 3, 3, 3},
      {"slow-downs do not count as attempts", {}, {SlowDown(), SlowDown(), SlowDown(), SlowDown(), SlowDown()},
       std::nullopt, "etag-6", 6, 6, 5},
      {"slow-downs between failures restart the count", {}, {up, up, SlowDown(), up, up, up}, "upload broke", "", 6, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each case starts the call counters, scripts and recorded pauses from
    // nothing.
    JobFixture f;
    f.in->Put("a.bin", MemObject::Of("0123456789"));
    f.in->FailNext(Call::kDownload, c.downloadFailures);
    f.out->FailUploads(c.uploadFailures);
    const ChunkResult r = f.Run(f.Chunk("a.bin", "upload-1"));
    if (c.wantErr) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text(), *c.wantErr);
    } else {
      // The message is evaluated only when the check fails, so an empty Err is not dereferenced on
      // success.
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
      EXPECT_EQ(r.Etag, c.wantEtag);
    }
    EXPECT_EQ(r.ChunkNum, 1);
    EXPECT_EQ(f.in->Calls(Call::kDownload), c.downloads);
    EXPECT_EQ(f.out->uploads, c.uploads);
    const auto sleeps = f.pauses->Sleeps();
    EXPECT_EQ(sleeps.size(), c.pauses);
    for (auto d : sleeps) EXPECT_EQ(d, cx_common::Duration(5s));
  }
}

TEST(PartCopier, AResumedPartIsNotCopiedAgain) {
  JobFixture f;
  f.in->Put("a.bin", MemObject::Of("0123456789"));
  // Key 1 matches the chunk's number, so the kept tag is returned as it was, quotes included, with
  // no traffic on either side.
  const ChunkResult r = f.Run(f.Chunk("a.bin", "upload-1", {{1, PartInfo{1, 10, "\"etag-kept\""}}}));
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Etag, "\"etag-kept\"");
  EXPECT_EQ(f.in->Calls(Call::kDownload), 0);
  EXPECT_EQ(f.out->uploads, 0);
}

TEST(PartCopier, ASingleUploadPutsTheWholeObject) {
  JobFixture f;
  f.in->Put("a.bin", MemObject::Of("0123456789"));
  // An empty upload id selects Put, which returns a path as well as a tag.
  const ChunkResult r = f.Run(f.Chunk("a.bin", ""));
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Path, "dst/1");
  EXPECT_EQ(r.Etag, "etag-1");
  EXPECT_EQ(f.in->Reads(), (std::vector<std::string>{"all"})) << "End 0: the whole object, no range";
}

TEST(PartCopier, AnAttemptEndsAtItsTimeOut) {
  TransferSettings s = JobFixture::Small();
  s.DownloadPartTimeout = 50ms;
  // Rate 0 switches off the growth with size, leaving exactly 50 ms for an attempt.
  s.MinPartRate = 0;
  JobFixture f(s);
  f.in->Put("a.bin", MemObject::Of("0123456789"));
  // Sleeps in real time past the 50 ms limit, so each of the three attempts expires.
  f.in->OnCall(Call::kDownload, [] { std::this_thread::sleep_for(120ms); });
  const ChunkResult r = f.Run(f.Chunk("a.bin", "upload-1"));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Kind(), ErrorKind::kDeadline) << r.Err->Text();
  EXPECT_EQ(f.in->Calls(Call::kDownload), 3) << "a time-out is retried like any error of its side";
}

// The base time plus size divided by rate: 1 MiB at 1 MiB/s adds 1 s, and 5 GiB is 5120 MiB and
// adds 5120 s. Rate 0 adds nothing and must not be divided by.
TEST(PartCopier, TheAttemptTimeOutGrowsWithThePartSize) {
  TransferSettings s;
  s.DownloadPartTimeout = 300s;
  s.MinPartRate = 1 << 20;
  EXPECT_EQ(s.PartAttemptTimeout(0), cx_common::Duration(300s));
  EXPECT_EQ(s.PartAttemptTimeout(1 << 20), cx_common::Duration(301s));
  EXPECT_EQ(s.PartAttemptTimeout(int64_t{5} << 30), cx_common::Duration(300s + 5120s)) << "a 5 GiB part";
  s.MinPartRate = 0;
  EXPECT_EQ(s.PartAttemptTimeout(int64_t{5} << 30), cx_common::Duration(300s));
}

// The job count goes 1, 2, 1, 0, and only the step to 0 removes the pool. Both requests name the
// same job id, which is what makes them share.
TEST(PartPools, SharedByTwoJobsAndReleasedWithTheSecond) {
  EPManagerImpl m(cx_logger::Logger::Nop());
  std::atomic<int> ran{0}, other{0};
  auto first = m.LoadOrInitEPool("job-1", 2, [&](std::shared_ptr<TaskChunkNode>) { ran.fetch_add(1); });
  ASSERT_TRUE(first);
  auto second = m.LoadOrInitEPool("job-1", 9, [&](std::shared_ptr<TaskChunkNode>) { other.fetch_add(1); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(m.Get("job-1"));
  EXPECT_EQ(m.Get("job-1")->JobCount, 2);
  EXPECT_EQ(m.Get("job-1")->PoolSize, 2) << "the second size is ignored";

  m.DeleteEPool("job-1");
  ASSERT_TRUE(m.Get("job-1")) << "the first release keeps the pool";
  EXPECT_EQ(m.Get("job-1")->JobCount, 1);
  auto tn = std::make_shared<TaskChunkNode>();
  ASSERT_TRUE((*first)->Invoke(tn));
  m.DeleteEPool("unknown-job");  // ignored
  m.DeleteEPool("job-1");
  EXPECT_FALSE(m.Get("job-1"));
  // Checked straight after the last release with no wait of its own, so the release itself must
  // wait for accepted chunks.
  EXPECT_EQ(ran.load(), 1) << "a chunk accepted before the release still runs";
  EXPECT_EQ(other.load(), 0) << "the second function is never used";
  // The handle outlives the entry in the manager and refuses instead of running the chunk.
  auto refused = (*first)->Invoke(tn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "pool released");
}

TEST(PartPools, SubmissionWaitsForAnIdleCopier) {
  EPManagerImpl m(cx_logger::Logger::Nop());
  std::latch go(1);
  // One copier, held by the latch until count_down, keeps the pool full for as long as the test
  // needs.
  auto pool = m.LoadOrInitEPool("job-1", 1, [&](std::shared_ptr<TaskChunkNode>) { go.wait(); });
  ASSERT_TRUE(pool);
  auto busy = std::make_shared<TaskChunkNode>();
  busy->Ctx = cx_common::Background();
  ASSERT_TRUE((*pool)->Invoke(busy));
  auto waiting = std::async(std::launch::async, [&] { return (*pool)->Invoke(busy); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "every copier is busy";
  // A submitter whose chunk's context ends gives up.
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto gone = std::make_shared<TaskChunkNode>();
  gone->Ctx = ctx;
  auto abandoned = std::async(std::launch::async, [&] { return (*pool)->Invoke(gone); });
  EXPECT_EQ(abandoned.wait_for(50ms), std::future_status::timeout);
  // The latch is still closed here, so the abandoned submission can end only through its context.
  cancel();
  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(abandoned.get());
  go.count_down();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  m.DeleteEPool("job-1");
}

TEST(PartPools, RefusedChunkReportsThroughTheFeeder) {
  JobFixture f;
  f.in->Put("a.bin", MemObject::Of("0123456789"));
  f.pools->DeleteEPool("job-1");  // the pool goes while the job still runs
  // Room for one result, because Transfer runs on this thread and sends before anything receives.
  cx_common::Channel<FileResult> results(1);
  Task t;
  t.TaskId = "job-1";
  t.FilePath = "a.bin";
  f.p->Transfer(f.job.first, t, results, 7);
  auto r = results.Receive(f.job.first);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Err);
  EXPECT_EQ(r->Err->Text(), "thread pool invoke err: pool released");
}

TEST(PartPools, TeardownLeavesNoThreadOfTheJob) {
  const size_t before = ThreadCount();
  {
    TransferSettings s;
    s.PerHostMaxIdle = 4;
    s.PartSize = 1 << 20;
    JobFixture f(s);
    // 5 MiB and one byte divides into six parts of at most 1 MiB, the last of a single byte.
    f.in->Put("big.bin", MemObject::Of(std::string((5 << 20) + 1, 'x')));
    // Every read hangs until the job ends: chunks are in flight, queued and waiting at teardown.
    f.in->OnCall(Call::kDownload, [ctx = f.job.first] { ctx->Wait(); });
    cx_common::Channel<FileResult> results(1);
    Task t;
    t.TaskId = "job-1";
    t.FilePath = "big.bin";
    auto file = std::async(std::launch::async, [&] { f.p->Transfer(f.job.first, t, results, 7); });
    EXPECT_EQ(file.wait_for(100ms), std::future_status::timeout);
    EXPECT_GT(ThreadCount(), before);
    // Called while Transfer still runs: ending the job is what frees the hanging reads.
    f.Teardown();
    ASSERT_EQ(file.wait_for(5s), std::future_status::ready) << "the file's collection ends with the job";
    results.Close();
  }
  // A finished thread may stay in /proc for a moment, so the count is polled for up to 2 s.
  for (int i = 0; i < 100 && ThreadCount() != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace worker::transfer
