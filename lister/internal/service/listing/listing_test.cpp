#include "framework/cx_common/json.h"
#include "lister/internal/service/listing/listing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/fennic/curl_transport.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/jobstore/killing_backend_testing.h"
#include "lister/pkg/lister/local/local.h"
#include "lister/pkg/lister/text_lister.h"
#include "lister/pkg/lister/vabo/vabo.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/reader.h"

namespace lister::service::listing {
namespace {

using namespace std::chrono_literals;
namespace cloudapi = ::testing_cloudapi;
namespace fs = std::filesystem;
using models::task::JobInfo;
using models::task::Task;

// The control plane is started with this pair as its known secret and the API client is built with
// the same pair, so the two uses must stay equal.
constexpr const char* kId = "AKIDlistingTEST";
constexpr const char* kKey = "listing-signing-key";

// ---- a scripted source --------------------------------------------------------------------

struct Obj {
  std::string key;
  int64_t size = 1;
};
using Batch = std::vector<Obj>;

// Hands out fixed batches per prefix. The marker after batch i is "<prefix>#<i+1>"; a listing
// from a marker starts at the batch it names, as a real source resumes after its marker.
class ScriptedLister final : public lister::FileLister {
 public:
  // Filled before a pass starts, as List reads it without taking mu_. A prefix with no entry gets
  // an empty list, so its listing returns Ok without a call to the handler.
  std::map<std::string, std::vector<Batch>> batches;
  // Runs before batch `index` of `prefix` is handed over (index counts from the list's start).
  std::function<void(const std::string& prefix, size_t index)> beforeBatch;

  cx_common::Status List(const lister::ListArgs& args) override {
    {
      std::lock_guard l(mu_);
      // One marker is kept for each prefix, the latest: a second pass over the same prefix
      // replaces what the first one started from.
      startMarkers_[args.prefix] = args.marker;
    }
    size_t start = 0;
    // Marker "p/#2" gives start 2, so batches 0 and 1 are passed over; an empty marker has no '#'
    // and starts at 0. The search is from the right, so a prefix may itself contain '#'. What
    // follows the last '#' must be a number, or stoul throws.
    if (auto pos = args.marker.rfind('#'); pos != std::string::npos) start = std::stoul(args.marker.substr(pos + 1));
    const auto& list = batches[args.prefix];
    for (size_t i = start; i < list.size(); ++i) {
      // The hook runs before the context is checked, so a hook that cancels the job at batch i
      // ends the listing with batch i not handed over.
      if (beforeBatch) beforeBatch(args.prefix, i);
      if (args.ctx->Done()) return cx_common::Fail(args.ctx->Err().error());
      lister::Result r;
      r.TaskId = args.taskId;
      r.Prefix = args.prefix;
      // Three batches give the markers #1, #2 and #3. Resuming from #3 starts past the end of the
      // list, so a prefix already listed to its end hands over nothing more.
      r.Marker = args.prefix + "#" + std::to_string(i + 1);
      r.IsTruncated = i + 1 < list.size();
      for (const auto& o : list[i]) {
        auto c = std::make_shared<lister::Content>();
        c->Key = o.key;
        c->Size = o.size;
        // A filtered object counts in Skip alone and stays out of Size, Num and Contents. A batch
        // whose objects are all filtered is still handed over, so that its marker reaches the
        // handler.
        if (!lister::FilterObject(*c, args.filters)) {
          ++r.Skip;
          continue;
        }
        r.Size += o.size;
        ++r.Num;
        r.Contents.push_back(std::move(c));
      }
      (void)args.handler(args.taskId, r);  // a handler's error never ends a listing
    }
    return cx_common::Ok();
  }

  std::map<std::string, std::string> StartMarkers() const {
    std::lock_guard l(mu_);
    return startMarkers_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> startMarkers_;
};

// ---- what the passes hand on ----------------------------------------------------------------

struct Conclusion {
  int32_t state;
  std::string reason;
};

// Keeps the conclusions in the order they arrive and finalizes nothing. The lock lets a pass
// notify from another thread than the one that reads Got().
class RecordingFinalizer final : public TaskFinalizeSink {
 public:
  void NotifyTaskFinalize(const TaskPtr&, int32_t state, const std::string& reason, const cx_logger::Logger&) override {
    std::lock_guard l(mu_);
    got_.push_back({state, reason});
  }
  std::vector<Conclusion> Got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Conclusion> got_;
};

// Keeps a copy of every frag handed over; `fail` makes a try fail instead.
class RecordingDispatch final : public FragDispatch {
 public:
  // Atomic, as is `fail`, because the commit test reads the count while commit runs on a second
  // thread.
  std::atomic<int> tries{0};
  std::atomic<bool> fail{false};
  // Runs after each frag taken, with the number taken so far.
  std::function<void(size_t)> onFrag;
  cx_common::Status HandleFrag(const models::Frag& frag, const cx_logger::Logger&, const cx_common::ContextPtr&) override {
    // Counted before `fail` is looked at, so refused tries count as well; Frags() holds just the
    // accepted ones.
    ++tries;
    if (fail) return cx_common::Fail("task has not init");
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      frags_.push_back(*frag.BaseInfo);
      n = frags_.size();
    }
    // Called after the lock is released, so the callback may cancel the job or call Frags()
    // without a deadlock. The number was taken under the lock, so no two frags get the same one.
    if (onFrag) onFrag(n);
    return cx_common::Ok();
  }
  std::vector<models::FragBaseInfo> Frags() const {
    std::lock_guard l(mu_);
    return frags_;
  }
  // Each pass's end as told: the job's two flags at that moment (quick, slow).
  void PassOver(const TaskPtr& task) override {
    std::lock_guard l(mu_);
    // The flags are read at the moment of the call, so an entry shows whether the ending pass had
    // already set its own flag when it told of its end.
    passesOver_.emplace_back(task->QuickListOver(), task->SlowListOver());
  }
  std::vector<std::pair<bool, bool>> PassesOver() const {
    std::lock_guard l(mu_);
    return passesOver_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::FragBaseInfo> frags_;
  std::vector<std::pair<bool, bool>> passesOver_;
};

// The job engine's frag life cycle over `admin` and `sch`, as the lister's start-up builds it.
std::shared_ptr<FragCycleSink> CycleSink(const std::shared_ptr<scheduler::TasksAdmin>& admin,
                                         const std::shared_ptr<scheduler::FragAndSpeedScheduler>& sch,
                                         const cx_logger::Logger& logger) {
  scheduler::FragCycle::Options o;
  o.logger = logger;
  o.admin = admin;
  o.scheduler = [sch] { return std::shared_ptr<scheduler::Scheduler>(sch); };
  // The frag cycle gets a null API client here, so it runs without a control plane; the passes'
  // own client comes from PassOptions instead.
  o.apiCall = [] { return std::shared_ptr<apicall::ApiCallIf>(); };
  o.finalizeQueue = std::make_shared<scheduler::FinalizeQueue>(scheduler::queCap);
  return std::make_shared<FragCycleSink>(std::make_shared<scheduler::FragCycle>(o));
}

// Keeps the order of the files in the frag, so a comparison with the result also checks the order
// in which the objects were cut.
std::vector<std::string> Keys(const models::FragBaseInfo& f) {
  std::vector<std::string> out;
  for (const auto& file : f.Files) out.push_back(file->fullpath());
  return out;
}

// ---- fixture --------------------------------------------------------------------------------

class ListingTest : public ::testing::Test {
 protected:
  // Runs once per test suite: for ListingTest and, being inherited, again for ListingResumeTest.
  // The registration therefore has to bear a second call in the same process.
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    // The crash child sets the same key, through kCrashKey, before it loads a record that this
    // process stored; the two texts have to stay equal.
    models::task::SetCredentialKey("listing-store-key");
    cloudapi::ControlPlane::Options co;
    co.secrets = {{kId, kKey}};
    co.cipher_key = "lp5Key!";
    cp_ = std::make_unique<cloudapi::ControlPlane>(co);
    auto [sink, logger] = cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    apicall::Options ao;
    ao.logger = logger;
    ao.mode = [] { return 1; };
    ao.speedPodUnit = [] { return int64_t{10'000'000}; };
    api_ = std::make_shared<apicall::ApiCall>(apicall::BuildClient({kId, kKey, cp_->endpoint()}, nullptr, "HTTP"), ao);
    scheduler::FragAndSpeedScheduler::Options so;
    so.logger = logger;
    so.maxFragNumInQueue = 1'000'000;
    sch_ = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
    scheduler::TasksAdmin::Options o;
    o.logger = logger;
    o.clock = std::make_shared<cx_common::StepClock>();
    // This getter and the next read the fixture's members when they are called, not when the
    // options are built.
    o.apiCall = [this] { return api_; };
    o.scheduler = [this] { return sch_; };
    o.buckets = std::make_shared<scheduler::tokenBucketMap>(logger, std::make_shared<cx_common::FakeClock>());
    o.qpsLimit = [](const Task&) { return int64_t{100}; };
    admin_ = std::make_shared<scheduler::TasksAdmin>(o);
    // Whatever the job's arguments, the maker hands out the one shared source_, so both passes of
    // a test list the same script. A service name without an entry in this map has no lister,
    // which the "Nowhere" case of the conclusion table uses.
    makers_["Local"] = [this](const tasks::ListerArgs&) -> cx_common::Result<tasks::FileListerPtr> { return source_; };
  }

  // The base set of options for a pass, without real-time pauses; a test changes single fields
  // before it builds ListingPasses. Without an argument the frags go to the fixture's recorder.
  PassOptions Options(std::shared_ptr<FragDispatch> dispatch = nullptr) {
    PassOptions p;
    p.logger = logger_;
    p.admin = admin_;
    // The pointer is copied here, so a test that wants a fresh finalizer_ has to replace it before
    // it calls Options().
    p.finalizer = finalizer_;
    p.dispatch = dispatch ? dispatch : dispatch_;
    p.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    // Only the address is passed on, so the map has to outlive the passes; a test that uses its
    // own makers keeps them in the scope in which the passes run.
    p.makers = &makers_;
    // Read when the pass asks, so limits_ may still be changed after Options() has returned.
    p.limits = [this] { return limits_; };
    p.slowStartDelay = 0ms;
    p.commitPause = 0ms;
    // Far longer than a test takes on the real clock, so no periodic report mixes with the closing
    // reports that the tests count.
    p.reportEvery = 1h;
    return p;
  }

  // A job with its own store, entered in the table.
  TaskPtr AddJob(const std::string& id, const std::string& jobJson) {
    // The store is attached before the id, name and job are set. Reload and the crash child later
    // build the record from this store alone.
    auto db = jobstore::DBOpen(dir_.Path(id));
    // EXPECT rather than ASSERT here and in the other helpers with a return value, since gtest's
    // ASSERT macros need a function that returns void.
    EXPECT_TRUE(db.has_value());
    auto t = std::make_shared<Task>();
    t->AttachBackupDB(*db);
    EXPECT_TRUE(t->SetId(id));
    EXPECT_TRUE(t->SetName("name-" + id));
    auto job = JobInfo::FromJson(jobJson);
    EXPECT_TRUE(job.has_value());
    EXPECT_TRUE(t->SetJobInfo(std::make_shared<JobInfo>(*job)));
    Enter(t);
    return t;
  }

  void Enter(const TaskPtr& t) {
    // Each call replaces jobCtx_ and jobCancel_, so they belong to the job entered last;
    // cancelling an earlier job has to be done before the next one is entered.
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    jobCtx_ = ctx;
    jobCancel_ = cancel;
    EXPECT_TRUE(admin_->AddTask(t, ctx, cancel));
  }

  // The record as a restarted lister reads it from the job's store.
  TaskPtr Reload(const std::string& id) {
    auto db = jobstore::DBOpen(dir_.Path(id));
    EXPECT_TRUE(db.has_value());
    // The task is built from the store, so checks on the result show what was written there and
    // not what the live task holds in memory. A failed load is reported and gives null, which
    // callers check before use.
    auto t = models::task::LoadTask(*db);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    return t ? *t : nullptr;
  }

  std::vector<nlohmann::json> SliceReports() {
    std::vector<nlohmann::json> out;
    for (const auto& r : cp_->Reports("MAReportJobSliceInfo")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // Declared before the other members and so destroyed after them: the directory outlasts admin_
  // and the jobs whose stores lie in it.
  testing_support::TempDir dir_{"listing"};
  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::shared_ptr<scheduler::FragAndSpeedScheduler> sch_;
  std::shared_ptr<scheduler::TasksAdmin> admin_;
  std::shared_ptr<ScriptedLister> source_ = std::make_shared<ScriptedLister>();
  tasks::ListerMakers makers_;
  std::shared_ptr<RecordingFinalizer> finalizer_ = std::make_shared<RecordingFinalizer>();
  std::shared_ptr<RecordingDispatch> dispatch_ = std::make_shared<RecordingDispatch>();
  // First the most files a batched frag may hold, then the largest size of a file that may be
  // batched; a larger file gets a frag of its own. The sum of the sizes is not bounded: under {2,
  // 10} two files of 10 share a frag.
  lister::ListLimits limits_{3, 10};
  cx_common::ContextPtr jobCtx_;
  cx_common::CancelFunc jobCancel_;
};

// With rule type 0 the passes list the single prefix "", which is why the tests fill batches[""]
// and ask for the marker of "".
constexpr const char* kLocalJob = R"({"SrcService":"Local","MigrationRuleType":0})";

// ---- cutting --------------------------------------------------------------------------------

TEST_F(ListingTest, CuttingTable) {
  struct Case {
    std::string name;
    lister::ListLimits limits;
    Batch batch;
    std::vector<std::vector<std::string>> frags;
  };
  auto ones = [](int n) {
    Batch b;
    for (int i = 0; i < n; ++i) b.push_back({"f" + std::to_string(i), 1});
    return b;
  };
  const std::vector<Case> cases = {
      {"seven by three", {3, 10}, ones(7), {{"f0", "f1", "f2"}, {"f3", "f4", "f5"}, {"f6"}}},
      {"big file among small", {2, 10}, {{"s1", 1}, {"s2", 1}, {"s3", 1}, {"B", 11}, {"s4", 1}},
       {{"s1", "s2"}, {"B"}, {"s3", "s4"}}},
      {"only a big file", {2, 10}, {{"B", 11}}, {{"B"}}},
      {"exactly the size limit is batched", {2, 10}, {{"a", 10}, {"b", 10}}, {{"a", "b"}}},
      {"nothing left by the filters", {2, 10}, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cut" + std::to_string(n++);
    auto task = AddJob(id, kLocalJob);
    limits_ = c.limits;
    auto opts = Options();
    opts.dispatch = CycleSink(admin_, sch_, logger_);
    ListingPasses passes(opts);
    // Frag ids go on from the task's counter, so the frags of a batch are expected to be numbered
    // in the order they were cut, starting with the next id.
    const int64_t firstId = task->FragId() + 1;
    lister::Result r;
    r.TaskId = id;
    r.Prefix = "";
    r.Marker = "m-after";
    // Set to a value that matches no object in the batch: skipped objects must not show in the
    // stored size and count, which are compared below.
    r.Skip = 4;
    for (const auto& o : c.batch) {
      auto content = std::make_shared<lister::Content>();
      content->Key = o.key;
      content->Size = o.size;
      r.Contents.push_back(content);
      r.Size += o.size;
      ++r.Num;
    }
    // Called directly instead of through SlowList, so that exactly one batch is handled and the
    // state after it can be checked.
    ASSERT_TRUE(passes.handleSlowListResult(id, &r));

    auto queued = sch_->DumpFrags(id);
    ASSERT_EQ(queued.size(), c.frags.size());
    for (size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(Keys(*queued[i]->BaseInfo), c.frags[i]);
      EXPECT_EQ(queued[i]->BaseInfo->FragId, firstId + static_cast<int64_t>(i));
    }
    // Every queued frag must also be in the job's unfinished set.
    auto set = admin_->GetUnfinishedFragSet(id);
    ASSERT_TRUE(set.has_value());
    size_t inSet = 0;
    (*set)->Range([&](const int64_t&, const models::FragPtr&) { return ++inSet, true; });
    EXPECT_EQ(inSet, c.frags.size());

    // What a restart finds: every frag's record, the count, the marker and the counters.
    auto back = Reload(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->SlowListFragNum(), static_cast<int64_t>(c.frags.size()));
    // This holds for the batch without objects too: it cuts no frag, yet its marker is stored, so
    // a restart does not list it again.
    EXPECT_EQ(back->LoadSlowListMarker(""), std::optional<std::string>("m-after"));
    // The pair is total size first, object count second.
    EXPECT_EQ(back->GetSlowListingStat(), std::make_pair(r.Size, r.Num));
    auto stored = models::LoadFragBaseInfos(*back->BackupDB());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->frags.size(), c.frags.size());
    for (size_t i = 0; i < c.frags.size(); ++i) EXPECT_EQ(Keys(stored->frags[i]), c.frags[i]);
  }
}

// A frag's file carries the version its listing saw (and the upload to resume): the worker
// tells a source that changed since. A tag that is no text is left out, never the file.
TEST_F(ListingTest, FragFilesCarryTheListedEntityTag) {
  auto task = AddJob("tags", kLocalJob);
  auto opts = Options();
  opts.dispatch = CycleSink(admin_, sch_, logger_);
  ListingPasses passes(opts);
  lister::Result r;
  r.TaskId = "tags";
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the tag of "b" is not text; its file is kept
  // with an empty srcetag. The quotes around the tag of "a" are part of the value and must come
  // through unchanged.
  for (const auto& [key, etag] : {std::pair<std::string, std::string>{"a", "\"e-a\""}, {"b", "\xff\xfe"}, {"c", ""}}) {
    auto content = std::make_shared<lister::Content>();
    content->Key = key;
    content->Size = 1;
    content->Etag = etag;
    content->UploadId = key == "a" ? "up-a" : "";
    r.Contents.push_back(content);
    r.Size += 1;
    ++r.Num;
  }
  ASSERT_TRUE(passes.handleSlowListResult("tags", &r));
  auto queued = sch_->DumpFrags("tags");
  // The three files have size 1 and just fill the default limit of three, so they share one frag.
  ASSERT_EQ(queued.size(), 1u);
  const auto& files = queued[0]->BaseInfo->Files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->srcetag(), "\"e-a\"");
  EXPECT_EQ(files[0]->uploadid(), "up-a");
  EXPECT_EQ(files[1]->fullpath(), "b");
  EXPECT_EQ(files[1]->srcetag(), "");
  EXPECT_EQ(files[2]->srcetag(), "");
}

TEST_F(ListingTest, CommitTriesFiveTimesThreeSecondsApart) {
  auto task = AddJob("tries", kLocalJob);
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto dispatch = std::make_shared<RecordingDispatch>();
  dispatch->fail = true;
  auto opts = Options(dispatch);
  opts.clock = clock;
  opts.commitPause = 3s;
  ListingPasses passes(opts);
  models::Frag frag;
  frag.BaseInfo->TaskId = "tries";
  // commit sleeps on the fake clock between tries, so it runs on another thread while this one
  // moves the clock forward.
  auto done = std::async(std::launch::async, [&] { return passes.commit(frag, logger_); });
  // Five tries have four pauses between them, so the loop stops at i = 4, after 12 s of fake time;
  // the fifth try follows the last advance and commit then returns.
  for (int i = 1; i < 5; ++i) {
    // Waits on the total of pauses begun, not on who is asleep now. Advancing before commit had
    // gone to sleep would start its pause from the later time, and the 3 s would not fit.
    ASSERT_TRUE(clock->WaitForSleepEntries(static_cast<uint64_t>(i)));  // the i-th pause began
    EXPECT_EQ(dispatch->tries.load(), i);
    clock->Advance(2999ms);
    EXPECT_EQ(dispatch->tries.load(), i) << "tried again before 3 s";
    clock->Advance(1ms);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto s = done.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "task has not init");
  EXPECT_EQ(dispatch->tries.load(), 5);
  EXPECT_EQ(clock->Sleepers(), 0u);  // no pause after the fifth
  // A batch whose frag could not be handed over keeps it in the store with its marker and
  // counters: a restart sends it, rather than listing the batch again.
  lister::Result r;
  r.Marker = "after";
  r.Num = 1;
  r.Size = 1;
  auto c = std::make_shared<lister::Content>();
  c->Key = "k";
  c->Size = 1;
  r.Contents.push_back(c);
  // Nothing advances the fake clock from here on, so the second object gets no clock and a pause
  // of zero, and its tries run through at once.
  opts.clock = nullptr;
  opts.commitPause = 0ms;
  ListingPasses quick(opts);
  EXPECT_FALSE(quick.handleSlowListResult("tries", &r).has_value());
  auto back = Reload("tries");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LoadSlowListMarker(""), std::optional<std::string>("after"));
  EXPECT_EQ(back->GetSlowListingStat(), std::make_pair(int64_t{1}, int64_t{1}));
  auto stored = models::LoadFragBaseInfos(*back->BackupDB());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->frags.size(), 1u);
  EXPECT_EQ(Keys(stored->frags[0]), std::vector<std::string>{"k"});
}

// ---- the passes' conclusions ----------------------------------------------------------------

TEST_F(ListingTest, EmptySourceBothPassesConcludeSuccessWithSliceCountZero) {
  auto task = AddJob("empty", kLocalJob);
  // One batch without objects, not an empty list: the handler is still called once, with nothing
  // in the result.
  source_->batches[""] = {{}};
  ListingPasses passes(Options());
  passes.QuickList(jobCtx_, "empty");
  passes.SlowList(jobCtx_, "empty");
  auto got = finalizer_->Got();
  // Each pass concludes by itself, because an empty source yields no frag whose end could conclude
  // the job.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got) {
    EXPECT_EQ(c.state, kStateSuccess);
    EXPECT_EQ(c.reason, "");
  }
  EXPECT_TRUE(task->QuickListOver());
  EXPECT_TRUE(task->SlowListOver());
  auto slices = SliceReports();
  ASSERT_EQ(slices.size(), 2u);  // the quick pass's closing report and the slow pass's cut
  // The count travels as text. A report without the field gives "" and fails the comparison, so a
  // missing count is not taken for zero.
  for (const auto& s : slices) EXPECT_EQ(s.value("PidNum", ""), "0") << s.dump();
}

TEST_F(ListingTest, SourceWithObjectsIsNotConcludedByThePasses) {
  auto task = AddJob("full", kLocalJob);
  source_->batches[""] = {{{"a", 1}, {"b", 2}}, {{"c", 3}}};
  ListingPasses passes(Options());
  passes.QuickList(jobCtx_, "full");
  passes.SlowList(jobCtx_, "full");
  EXPECT_TRUE(finalizer_->Got().empty());
  // The sizes 1, 2 and 3 add up to 6 over three objects, and both passes have to reach the same
  // figures independently.
  EXPECT_EQ(task->GetQuickListingStat(), std::make_pair(int64_t{6}, int64_t{3}));
  EXPECT_EQ(task->GetSlowListingStat(), std::make_pair(int64_t{6}, int64_t{3}));
  // One frag for each batch: a, b and c would fit the limit of three together, but a frag is not
  // filled across a batch boundary, where the marker is stored.
  EXPECT_EQ(dispatch_->Frags().size(), 2u);
  // Each pass's end is told once its flag is stored, so that a job whose frags were all folded
  // before its last pass ended is concluded then.
  EXPECT_EQ(dispatch_->PassesOver(), (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
  auto slices = SliceReports();
  ASSERT_EQ(slices.size(), 2u);
  // SlowList ran second, so this is its report: PidNum carries the two frags and FileNum the three
  // objects.
  EXPECT_EQ(slices[1].value("PidNum", ""), "2");
  EXPECT_EQ(slices[1].value("FileNum", ""), "3");
}

// The quick pass's progress goes every reportEvery from the pass's start, not at once, and its
// final figures once when the pass ends; nothing follows them.
TEST_F(ListingTest, QuickListProgressGoesEveryPeriodAndTheFinalFiguresOnceAtTheEnd) {
  auto task = AddJob("progress", kLocalJob);
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto opts = Options();
  opts.clock = clock;
  opts.reportEvery = 60s;
  ListingPasses passes(opts);
  auto progress = [&] { return sink_->With("task_admin.QuickList progress").size(); };
  // The reporter works for as long as the returned handle lives; dropping the handle is what ends
  // the pass's reporting and sends the final figures.
  auto reporter = passes.periodReportQuickStat(jobCtx_, task, logger_);
  // The clock may move only once the reporter sleeps; otherwise its first period would start late
  // and the counts below would be off.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(progress(), 0u) << "a report at once";
  for (size_t i = 1; i <= 2; ++i) {
    clock->Advance(59s);
    // Read one second before the period is over. One more entry after the advance means the
    // reporter has gone to sleep again, so the report of this period has been sent and can be
    // counted.
    const uint64_t entries = clock->SleepEntries();
    clock->Advance(1s);
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
    EXPECT_EQ(progress(), i) << "one report per 60 s";
  }
  EXPECT_EQ(cp_->Reports("MAReportJobScanInfo").size(), 2u);
  EXPECT_TRUE(SliceReports().empty()) << "the final figures before the end";
  // The log line and the slice report are checked directly after this, without a wait, so the
  // reset has to return only when the final figures are out.
  reporter.reset();
  EXPECT_EQ(sink_->With("task_admin.QuickList about to finish").size(), 1u);
  EXPECT_EQ(SliceReports().size(), 1u);
  // An hour holds sixty more periods; with no sleeper left, the count of progress lines stays at
  // two.
  clock->Advance(1h);
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_EQ(progress(), 2u);
}

TEST_F(ListingTest, ConclusionTable) {
  // One row is run twice, once for each pass, as the two may conclude differently: for a service
  // without a lister only the slow pass ends the job.
  struct Case {
    std::string name;
    std::string job;
    bool retry = false;
    bool cancel = false;                // the job's context ends during the listing
    std::optional<Conclusion> quick;    // nothing: the pass does not conclude
    std::optional<Conclusion> slow;
  };
  const std::vector<Case> cases = {
      {"cancelled", kLocalJob, false, true, Conclusion{kStateStop, "Manually Canceled"},
       Conclusion{kStateStop, "Manually Canceled"}},
      {"unreadable failed-file list", kLocalJob, true, false, Conclusion{kStateFailure, "(retry)no such list"},
       Conclusion{kStateFailure, "no such list"}},
      {"unknown rule type", R"({"SrcService":"Local","MigrationRuleType":7})", false, false,
       Conclusion{kStateFailure, "unknown MigrationRuleType: 7"}, Conclusion{kStateFailure, "unknown MigrationRuleType: 7"}},
      {"unreadable prefix list", R"({"SrcService":"Local","MigrationRuleType":2,"MigrationRule":"{\"a\":1}"})", false,
       false, Conclusion{kStateFailure, "MigrationRule is not a JSON array of texts"},
       Conclusion{kStateFailure, "MigrationRule is not a JSON array of texts"}},
      {"source service without lister", R"({"SrcService":"Nowhere"})", false, false, std::nullopt,
       Conclusion{kStateFailure, "list objects failed: invalid argument: unknown service Nowhere"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "conc" + std::to_string(n++);
    for (bool slow : {false, true}) {
      SCOPED_TRACE(slow ? "slow" : "quick");
      finalizer_ = std::make_shared<RecordingFinalizer>();
      admin_->RemoveTask(id);
      // Each pass gets a job of its own, such as "conc0q" and "conc0s", so no flag or marker of
      // the quick run reaches the slow one.
      auto task = AddJob(id + (slow ? "s" : "q"), c.job);
      const std::string jid = task->Id();
      if (c.retry) {
        ASSERT_TRUE(task->SetRetry(true));
      }
      source_->batches[""] = {{{"a", 1}}, {{"b", 1}}, {{"c", 1}}};
      // In the cancelled case the context ends just before the second of three batches, so the
      // first is delivered and the second is not. The pass has then seen objects and has to
      // conclude with the stop, not with success.
      source_->beforeBatch = [&](const std::string&, size_t i) {
        if (c.cancel && i == 1) jobCancel_();
      };
      auto opts = Options();
      // Set in every row, but only the row with SetRetry(true) ends with its text. The quick pass
      // puts "(retry)" in front of it and the slow pass does not.
      opts.failFiles = [](auto&&...) -> cx_common::Status { return cx_common::Fail("no such list"); };
      ListingPasses passes(opts);
      if (slow) {
        passes.SlowList(jobCtx_, jid);
      } else {
        passes.QuickList(jobCtx_, jid);
      }
      auto got = finalizer_->Got();
      const auto& want = slow ? c.slow : c.quick;
      if (!want) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].state, want->state);
      EXPECT_EQ(got[0].reason, want->reason);
    }
  }
  // The hook holds a reference to the loop's `c`, so it must not be called once the loop is over.
  source_->beforeBatch = nullptr;
}

TEST_F(ListingTest, RuleTypeTwoListsEachPrefixFromItsOwnMarkerPerPass) {
  auto task = AddJob("rule2", R"({"SrcService":"Local","MigrationRuleType":2,"MigrationRule":"[\"p/\",\"q/\"]"})");
  // The markers differ by pass and by prefix, so a mix-up of either kind shows in the start
  // markers. "q/" gets no slow marker, so the slow pass has to list it from the beginning.
  ASSERT_TRUE(task->StoreQuickListMarker("p/", "p/#1"));
  ASSERT_TRUE(task->StoreQuickListMarker("q/", "q/#2"));
  ASSERT_TRUE(task->StoreSlowListMarker("p/", "p/#2"));
  source_->batches["p/"] = {{{"p/a", 1}}, {{"p/b", 1}}, {{"p/c", 1}}};
  source_->batches["q/"] = {{{"q/a", 1}}, {{"q/b", 1}}, {{"q/c", 1}}};
  ListingPasses passes(Options());
  passes.QuickList(jobCtx_, "rule2");
  EXPECT_EQ(source_->StartMarkers(), (std::map<std::string, std::string>{{"p/", "p/#1"}, {"q/", "q/#2"}}));
  passes.SlowList(jobCtx_, "rule2");
  // These are the slow pass's starts, which have replaced those of the quick pass in the recorder;
  // "q/" begins with an empty marker although the quick pass has already listed it to its end.
  EXPECT_EQ(source_->StartMarkers(), (std::map<std::string, std::string>{{"p/", "p/#2"}, {"q/", ""}}));
  // A multiset, so a key cut twice is not hidden. From "p/#2" only p/c is left, while "q/" gives
  // all three keys; the quick pass adds none.
  std::multiset<std::string> cut;
  for (const auto& f : dispatch_->Frags())
    for (const auto& k : Keys(f)) cut.insert(k);
  EXPECT_EQ(cut, (std::multiset<std::string>{"p/c", "q/a", "q/b", "q/c"}));
  auto back = Reload("rule2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LoadSlowListMarker("p/"), std::optional<std::string>("p/#3"));
  EXPECT_EQ(back->LoadSlowListMarker("q/"), std::optional<std::string>("q/#3"));
  EXPECT_EQ(back->LoadQuickListMarker("p/"), std::optional<std::string>("p/#3"));
  EXPECT_EQ(back->LoadQuickListMarker("q/"), std::optional<std::string>("q/#3"));
}

// ---- resume ---------------------------------------------------------------------------------

// ---- resume over real listers ----------------------------------------------------------------

class ListingResumeTest : public ListingTest {
 protected:
  // The slow pass over `source`, stopped (the job cancelled, as a removal or a shut-down does)
  // once `stopAfter` frags were handed over, then run again on the record reloaded from the
  // store, as a restarted lister does. How often each key was cut over both runs.
  std::map<std::string, int> StopAndResume(const std::string& id, const std::string& jobJson,
                                           const tasks::FileListerPtr& source, size_t stopAfter);
};

std::map<std::string, int> ListingResumeTest::StopAndResume(const std::string& id, const std::string& jobJson,
                                                            const tasks::FileListerPtr& source, size_t stopAfter) {
  tasks::ListerMakers makers;
  // Both service names lead to the given source, so the helper serves Local and VABO jobs alike.
  makers["Local"] = makers["VABO"] = [source](const tasks::ListerArgs&) -> cx_common::Result<tasks::FileListerPtr> {
    return source;
  };
  auto dispatch = std::make_shared<RecordingDispatch>();
  auto task = AddJob(id, jobJson);
  dispatch->onFrag = [&](size_t n) {
    // Cancels from inside the hand-over, so the stop always falls at the same frag and does not
    // depend on timing.
    if (n == stopAfter) jobCancel_();
  };
  auto opts = Options(dispatch);
  opts.makers = &makers;
  ListingPasses(opts).SlowList(jobCtx_, id);
  // Guards the test itself: had the source run out before the stop, the second run would have
  // nothing to resume and would prove nothing.
  EXPECT_FALSE(task->SlowListOver()) << "the pass was not stopped";
  dispatch->onFrag = nullptr;
  // The old record leaves the table so that the reloaded one can be entered under the same id,
  // with a fresh context that is not cancelled.
  admin_->RemoveTask(id);

  auto again = Reload(id);
  if (!again) return {};
  Enter(again);
  // Uses the same dispatch, so its record covers both runs. Stored frags are not read back here,
  // unlike in the crash test, so each key has to reach the dispatch in one of the two runs.
  ListingPasses(opts).SlowList(jobCtx_, id);
  EXPECT_TRUE(again->SlowListOver());
  std::map<std::string, int> seen;
  std::set<int64_t> ids;
  for (const auto& f : dispatch->Frags()) {
    // The reloaded record has to go on from the stored id counter; starting again would reuse the
    // ids of the first run.
    EXPECT_TRUE(ids.insert(f.FragId).second) << "frag id " << f.FragId << " handed out twice";
    for (const auto& k : Keys(f)) ++seen[k];
  }
  EXPECT_EQ(again->SlowListFragNum(), static_cast<int64_t>(ids.size()));
  int64_t objects = 0;
  for (const auto& [k, n] : seen) objects += n;
  EXPECT_EQ(again->GetSlowListingStat().second, objects) << "the counters count an object twice or not at all";
  admin_->RemoveTask(id);
  return seen;
}

// The size comparison finds keys that should not be there, the loop finds missing and repeated
// ones. The expected keys have to be distinct.
void ExpectEachOnce(const std::map<std::string, int>& seen, const std::vector<std::string>& keys) {
  EXPECT_EQ(seen.size(), keys.size());
  for (const auto& k : keys) {
    auto it = seen.find(k);
    EXPECT_TRUE(it != seen.end() && it->second == 1) << k << " cut " << (it == seen.end() ? 0 : it->second) << " times";
  }
}

TEST_F(ListingResumeTest, StoppedSlowPassResumesWithEveryObjectInExactlyOneFrag) {
  constexpr int kBatches = 10, kPer = 7;
  std::vector<std::string> keys;
  for (int b = 0; b < kBatches; ++b) {
    Batch batch;
    for (int i = 0; i < kPer; ++i) {
      keys.push_back("k" + std::to_string(b * kPer + i));
      // The fourth object has size 21, over the limit of 10. A batch of seven is thus cut as three
      // files, the big one and three files, which makes 30 frags in all; frag 5 is the second of
      // batch two, and frag 27 the last of batch nine.
      batch.push_back({keys.back(), 1 + (i == 3 ? 20 : 0)});
    }
    source_->batches[""].push_back(batch);
  }
  // Three frags a batch: stopped in the first batch, in the middle of one, at the end of one, and
  // before the last.
  for (size_t stopAfter : {size_t{1}, size_t{5}, size_t{15}, size_t{27}}) {
    SCOPED_TRACE("stopped after frag " + std::to_string(stopAfter));
    ExpectEachOnce(StopAndResume("resume" + std::to_string(stopAfter), kLocalJob, source_, stopAfter), keys);
  }
}

TEST_F(ListingResumeTest, SlowPassOverALocalTreeStoppedMidWayResumesWithEveryFileInExactlyOneFrag) {
  testing_support::TempDir tree{"listing-tree"};
  std::vector<std::string> keys;
  // The names carry blanks, "+", "%" and non-ASCII letters, which a marker could mangle if it were
  // escaped once too often or too seldom. These are printf formats, so "%%" stands for one percent
  // sign, and the last one takes two numbers, the others one.
  const char* shapes[] = {"plain/%04d", "with blank/%04d x", "plus+%04d", "pct%%25%04d%%", "gr\xc3\xbcn/%02d/%04d-\xc3\xa9"};
  for (int i = 0; i < 2500; ++i) {
    char name[64];
    if (i % 5 == 4) {
      snprintf(name, sizeof name, shapes[4], i % 17, i);  // spread over directories
    } else {
      snprintf(name, sizeof name, shapes[i % 5], i);
    }
    const std::string path = tree.Path(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    // The lister hands out its paths query-escaped, so the expected keys are escaped in the same
    // way.
    keys.push_back(lister::QueryEscape(path));
  }
  // The path is put into the JSON as it is, so it must not contain a quote or a backslash.
  const std::string job = std::string(R"({"SrcService":"Local","MigrationRuleType":0,"SrcRegion":")") + tree.path() + R"("})";
  // At seven files a frag, 2500 files need at least 358 frags, so even the stop after frag 357
  // leaves something to resume.
  limits_ = {7, 10};
  for (size_t stopAfter : {size_t{1}, size_t{150}, size_t{357}}) {
    SCOPED_TRACE("stopped after frag " + std::to_string(stopAfter));
    ExpectEachOnce(StopAndResume("local" + std::to_string(stopAfter), job,
                                 std::make_shared<lister::local::LocalFileLister>(tree.path()), stopAfter),
                   keys);
  }
}

// Pages of 1000 keys, batches of 300: a stop falls inside a page, and the keys at the page
// boundaries carry "%", "+" and blanks.
TEST_F(ListingResumeTest, SlowPassOverTheVaboStandInStoppedMidWayResumesWithEveryObjectInExactlyOneFrag) {
  constexpr char kVaboId[] = "AKIDlistingVABO", kVaboKey[] = "listing-vabo-key", kBucket[] = "src-1250000000";
  testing_vabo::Options o;
  o.credentials = {{kVaboId, kVaboKey}};
  o.default_bucket = kBucket;
  o.buckets = {kBucket};
  auto server = testing_vabo::Server::Start(std::move(o));
  ASSERT_TRUE(server.has_value());
  trelkit::BaseURL u;
  u.BucketURL = *trelkit::Url::Parse((*server)->Endpoint());
  trelkit::HttpClient h;
  // Signs with the pair the server was started with; this client only fills the bucket, the lister
  // under test makes its own.
  h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kVaboId, kVaboKey, "", fennic::NewCurlTransport());
  auto client = trelkit::NewClient(u, h);
  std::vector<std::string> plain, keys;
  const char* shapes[] = {"plain/%04d", "with blank/%04d x", "plus+%04d", "pct%%25%04d%%", "gr\xc3\xbcn/%04d-\xc3\xa9"};
  for (int i = 0; i < 2500; ++i) {
    char key[64];
    snprintf(key, sizeof key, shapes[i % 5], i);
    // The raw key is kept for finding the page boundaries, the escaped one for comparing with what
    // the lister hands out.
    plain.push_back(key);
    keys.push_back(lister::QueryEscape(key));
    ASSERT_TRUE(client->Object.Put(cx_common::Background(), key, std::make_shared<trelkit::StringReader>("x")).has_value()) << key;
  }
  std::sort(plain.begin(), plain.end());
  // Each shape has 500 keys, and in byte order the groups run "gr", "pct%", "plain", "plus+",
  // "with blank". Index 999 is therefore the last "pct%" key, and index 2000, the first of the
  // third page, the first "with blank" key.
  ASSERT_EQ(plain[999].substr(0, 4), "pct%");  // a page ends on a "%" key, the next begins with "plain/"
  ASSERT_EQ(plain[2000].substr(0, 10), "with blank");

  lister::vabo::VaboListerOptions opt;
  opt.useInternalDomain = false;
  opt.innerMode = false;
  opt.retry.pause = 0ms;
  auto source = lister::vabo::NewVABOLister(kVaboId, kVaboKey, kBucket, (*server)->Endpoint(), opt);
  ASSERT_TRUE(source.has_value());
  // The size limit is far above the one-byte objects, so only the count cuts. 2500 objects at 300
  // a frag need at least nine frags, so each of the stops leaves objects to resume.
  limits_ = {300, 1 << 30};
  for (size_t stopAfter : {size_t{1}, size_t{4}, size_t{6}}) {
    SCOPED_TRACE("stopped after frag " + std::to_string(stopAfter));
    ExpectEachOnce(StopAndResume("vabo" + std::to_string(stopAfter), R"({"SrcService":"VABO","MigrationRuleType":0})",
                                 *source, stopAfter),
                   keys);
  }
}

// ---- the crash window of a batch's counters and marker ----------------------------------------


constexpr const char* kCrashKey = "listing-store-key";

// Three batches: small files with a big one among them, so a batch cuts several frags.
std::vector<Batch> CrashSource() {
  std::vector<Batch> out;
  for (int b = 0; b < 3; ++b) {
    Batch batch;
    // The third object has size 50, over the child's limit of 10. Under {2, 10} batch 0 is cut as
    // c0-0 with c0-1, then c0-2, then c0-3 with c0-4: nine frags and fifteen objects over the
    // three batches.
    for (int i = 0; i < 5; ++i) batch.push_back({"c" + std::to_string(b) + "-" + std::to_string(i), i == 2 ? 50 : 1});
    out.push_back(batch);
  }
  return out;
}

// The child: the pass named by LISTING_CRASH_PASS ("quick" or "slow") over CrashSource on the
// job store at LISTING_CRASH_STORE, killed at write LISTING_KILL_AT. Skipped when run as a test
// of its own.
TEST(ListingCrashChild, Run) {
  const char* path = std::getenv("LISTING_CRASH_STORE");
  const char* killAt = std::getenv("LISTING_KILL_AT");
  const char* pass = std::getenv("LISTING_CRASH_PASS");
  if (path == nullptr || killAt == nullptr || pass == nullptr) GTEST_SKIP() << "runs only as the crash table's child";
  models::task::SetCredentialKey(kCrashKey);
  // The store is opened through a registry of its own, whose backend does the killing, so the
  // write count starts at this process's own writes and not at those that set up the job.
  jobstore::DBRegistry reg(jobstore::KillingOpener(std::atoi(killAt)));
  auto db = reg.DBOpen(path);
  ASSERT_TRUE(db.has_value());
  auto task = models::task::LoadTask(*db);
  ASSERT_TRUE(task.has_value());
  auto [sink, logger] = cloudapi::LogCapture::Make();
  scheduler::FragAndSpeedScheduler::Options so;
  so.logger = logger;
  so.maxFragNumInQueue = 1000;
  auto sch = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
  scheduler::TasksAdmin::Options o;
  o.logger = logger;
  o.scheduler = [sch] { return std::shared_ptr<scheduler::Scheduler>(sch); };
  o.buckets = std::make_shared<scheduler::tokenBucketMap>(logger, std::make_shared<cx_common::FakeClock>());
  o.qpsLimit = [](const Task&) { return int64_t{100}; };
  // The child has no control plane, so the task table gets a null API client here, and the pass
  // gets one below.
  o.apiCall = [] { return std::shared_ptr<apicall::ApiCallIf>(); };
  auto admin = std::make_shared<scheduler::TasksAdmin>(o);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  ASSERT_TRUE(admin->AddTask(*task, ctx, cancel));
  auto source = std::make_shared<ScriptedLister>();
  source->batches[""] = CrashSource();
  tasks::ListerMakers makers;
  makers["Local"] = [source](const tasks::ListerArgs&) -> cx_common::Result<tasks::FileListerPtr> { return source; };
  PassOptions p;
  p.logger = logger;
  p.admin = admin;
  p.finalizer = std::make_shared<RecordingFinalizer>();
  // The real frag cycle instead of a recorder, so that the writes it makes to the store are among
  // those at which the child can be killed.
  p.dispatch = CycleSink(admin, sch, logger);
  p.apiCall = [] { return std::shared_ptr<apicall::ApiCallIf>(); };
  p.makers = &makers;
  // The same limits as the parent sets for the run after the restart.
  p.limits = [] { return lister::ListLimits{2, 10}; };
  p.slowStartDelay = 0ms;
  p.commitPause = 0ms;
  if (std::string(pass) == "quick") {
    ListingPasses(p).QuickList(ctx, (*task)->Id());
  } else {
    ListingPasses(p).SlowList(ctx, (*task)->Id());
  }
  // Reached only when the pass got through before the fatal write; the process then ends with
  // status 0, which tells the parent to stop raising the number.
  reg.CloseAllDB();
}

// A child killed at each store write of a pass, then the store reopened (with its unfinished
// frags) and the pass run again, as a restarted lister does. Whatever the write, the counters
// count each object once, the cutting puts each object in one frag (stored or cut again), and
// no SUCCESS is concluded for a source that holds objects.
TEST_F(ListingTest, ChildKilledAtEveryStoreWriteNeverResumesToSuccessWithFragsMissing) {
  models::task::SetCredentialKey(kCrashKey);
  std::set<std::string> all;
  for (const auto& b : CrashSource())
    for (const auto& o : b) all.insert(o.key);
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow pass" : "quick pass");
    bool finished = false;
    // The number rises until a child finishes, which means the pass makes fewer writes than that.
    // The bound of 200 only keeps a child that never finishes from looping forever, and the check
    // after the loop reports it.
    for (int killAt = 1; killAt < 200 && !finished; ++killAt) {
      SCOPED_TRACE("killed at write " + std::to_string(killAt));
      // A new id each round means a new store, so nothing left by the previous kill is carried
      // over.
      const std::string id = std::string(slow ? "crash-slow" : "crash-quick") + std::to_string(killAt);
      {
        auto task = AddJob(id, kLocalJob);
        // The job is set up here only to write its record. It leaves the table and its store is
        // closed, so that the child process can open the same path.
        admin_->RemoveTask(id);
        ASSERT_TRUE(jobstore::DBClose(dir_.Path(id)));
      }
      // The test binary starts itself again with a filter for the child test, and the environment
      // names the store, the write and the pass. The path /proc/self/exe ties this to Linux.
      auto child = testing_support::ChildProcess::Start(testing_support::Command(
          "/proc/self/exe", {"--gtest_filter=ListingCrashChild.Run"},
          {"LISTING_CRASH_STORE=" + dir_.Path(id), "LISTING_KILL_AT=" + std::to_string(killAt),
           std::string("LISTING_CRASH_PASS=") + (slow ? "slow" : "quick")}));
      ASSERT_TRUE(child.has_value()) << child.error();
      auto status = (*child)->Wait(60s);
      ASSERT_TRUE(status.has_value());
      finished = *status == 0;
      if (!finished) {
        // A death by signal is reported as 128 plus its number, 137 for SIGKILL. Another status
        // means the child failed a check of its own, and its output is shown.
        ASSERT_EQ(*status, 128 + SIGKILL) << (*child)->Output();
      }

      // The restart: the record and its unfinished frags from the store, then the pass again.
      auto again = Reload(id);
      ASSERT_TRUE(again);
      auto stored = models::LoadFragBaseInfos(*again->BackupDB());
      ASSERT_TRUE(stored.has_value());
      auto set = std::make_shared<scheduler::FragSet>();
      std::map<std::string, int> covered;
      for (const auto& f : stored->frags) {
        set->Store(f.FragId, std::make_shared<models::Frag>(std::make_shared<models::FragBaseInfo>(f)));
        // A stored frag counts as covering its keys, as a restart sends it again without cutting
        // it anew.
        for (const auto& k : Keys(f)) ++covered[k];
      }
      // The stored frags and their count must agree after whichever write the child died; a quick
      // pass leaves both at zero.
      EXPECT_EQ(static_cast<int64_t>(stored->frags.size()), again->SlowListFragNum());
      finalizer_ = std::make_shared<RecordingFinalizer>();
      auto dispatch = std::make_shared<RecordingDispatch>();
      Enter(again);
      admin_->AddUnfinishedFragSet(id, set);
      // Markers name batches by index, so the second run needs the very batches the child listed,
      // and the same limits for the cut.
      source_->batches[""] = CrashSource();
      limits_ = {2, 10};
      if (slow) {
        ListingPasses(Options(dispatch)).SlowList(jobCtx_, id);
      } else {
        ListingPasses(Options(dispatch)).QuickList(jobCtx_, id);
      }
      for (const auto& f : dispatch->Frags())
        for (const auto& k : Keys(f)) ++covered[k];

      // Success here would end the job while its frags, stored or newly cut, still wait to be
      // worked on.
      for (const auto& c : finalizer_->Got()) EXPECT_NE(c.state, kStateSuccess) << "concluded with objects to do";
      if (slow) {
        for (const auto& k : all) EXPECT_EQ(covered[k], 1) << k << ": in a stored or re-cut frag other than once";
        // The lookups above add a missing key with the count 0, so this comparison is left to find
        // keys that the source does not hold.
        EXPECT_EQ(covered.size(), all.size());
        EXPECT_TRUE(again->SlowListOver());
        EXPECT_EQ(again->GetSlowListingStat().second, static_cast<int64_t>(all.size()))
            << "the counters do not match the markers";
      } else {
        EXPECT_TRUE(covered.empty()) << "the counting pass cut frags";
        EXPECT_TRUE(again->QuickListOver());
        EXPECT_EQ(again->GetQuickListingStat().second, static_cast<int64_t>(all.size()))
            << "the counters do not match the markers";
        EXPECT_EQ(Reload(id)->GetQuickListingStat().second, static_cast<int64_t>(all.size())) << "as stored";
      }
      admin_->RemoveTask(id);
    }
    EXPECT_TRUE(finished) << "the child never got through";
  }
}

}  // namespace
}  // namespace lister::service::listing
