#include "lister/internal/service/scheduler/frag_cycle.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lister/internal/service/scheduler/frag_cycle_testing.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
using testutil::kRunning;
using testutil::kStop;
using testutil::kSuccess;

class FragCycleTest : public testutil::FragCycleFixture {
 public:
  std::string cur_;  // the job of the case running
  void Refuse() { files_->refuseRows = true; }
  void Bump(const std::string& job, int64_t id) { Unfinished(job, id)->IncrRetry(); }
};

// ---- dispatch

TEST_F(FragCycleTest, DispatchRecordsStoresQueuesAndSetsRunning) {
  auto job = AddJob("job-d");
  auto frag = MakeFrag("job-d", 17, 1, 5);
  frag.BaseInfo->Files[0]->set_fullpath("a<b>&c");
  frag.BaseInfo->Files[0]->set_srcetag("e-1");         // the version listed, which workers are handed
  frag.BaseInfo->Files[0]->set_dstetag("not-copied");  // only the fields the engine needs are kept
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());

  auto rec = Unfinished("job-d", 17);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->RuntimeInfo.Retry.load(), 0);
  EXPECT_EQ(rec->RuntimeInfo.LastHeart.Load(), clock_->WallNow());
  EXPECT_EQ(rec->RuntimeInfo.FirstHeart.Load(), clock_->WallNow());
  EXPECT_EQ(rec->BaseInfo->Files[0]->srcetag(), "e-1");
  EXPECT_TRUE(rec->BaseInfo->Files[0]->dstetag().empty());
  EXPECT_NE(rec.get(), &frag);  // the engine's own copy: the cutting may go on changing its frag
  EXPECT_EQ(Stored(job, 17).value_or(""),
            R"({"TaskId":"job-d","FragId":17,"Files":[{"FullPath":"a\u003cb\u003e\u0026c","Size":5,"SrcEtag":"e-1"}]})");
  EXPECT_EQ(job.task->GetState(), kRunning);

  auto pulled = Pull("job-d");
  ASSERT_NE(pulled, nullptr);
  EXPECT_EQ(pulled->fragid(), 17);
  EXPECT_EQ(pulled->retrynum(), 0);
}

TEST_F(FragCycleTest, AFragIsRecordedAndStoredBeforeItIsQueued) {
  auto job = AddJob("job-order");
  bool recorded = false, stored = false;
  sched_->beforeCommit = [&](const models::Frag& f) {
    recorded = Unfinished("job-order", f.BaseInfo->FragId) != nullptr;
    stored = Stored(job, f.BaseInfo->FragId).has_value();
  };
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-order", 3, 2), logger_).has_value());
  EXPECT_TRUE(recorded) << "a worker's quick result would find no unfinished frag";
  EXPECT_TRUE(stored);
}

TEST_F(FragCycleTest, AJobTheTableDoesNotHoldIsRefusedAndNothingIsQueued) {
  auto s = cycle_->HandleFrag(MakeFrag("ghost", 1, 1), logger_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "task has not init");
  EXPECT_EQ(sched_->commits.load(), 0);
}

TEST_F(FragCycleTest, AFragWhoseQueueingFailsLeavesNoRecordBehind) {
  auto job = AddJob("job-gone");
  SetTimings([](FragTimings& t) { t.fragInterval = 50ms; });
  // The job leaves the table while its frag is being queued: the commit finds no queue, the next
  // try finds no job.
  sched_->beforeCommit = [&](const models::Frag&) { admin_->RemoveTask("job-gone"); };
  auto done = std::async(std::launch::async, [&] { return cycle_->HandleFrag(MakeFrag("job-gone", 4, 1), logger_); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(50ms);
  auto s = done.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "empty task");
  EXPECT_FALSE(Stored(job, 4).has_value()) << "a restart would restore a frag that was never queued";
}

// A pass handing a frag to a full queue waits for a worker to pull; when the job's tasks are
// stopped (its context ends) the wait ends at once, and the frag keeps its record for a restart.
TEST_F(FragCycleTest, AHandOverWaitingForRoomEndsWithTheJobsContext) {
  FragAndSpeedScheduler::Options so;
  so.logger = logger_;
  so.maxFragNumInQueue = 1;
  sched_ = std::make_shared<testutil::WatchedScheduler>(std::make_shared<FragAndSpeedScheduler>(so));
  auto job = AddJob("job-full");
  const std::string record = R"({"TaskId":"job-full","FragId":2,"Files":[]})";
  ASSERT_TRUE(job.task->BackupDB()->Put(models::BuildFragBaseInfoKey(2), record).has_value());
  ASSERT_TRUE(cycle_->HandleRecordedFrag(MakeFrag("job-full", 1, 1), logger_, job.ctx).has_value());
  auto done = std::async(std::launch::async,
                         [&] { return cycle_->HandleRecordedFrag(MakeFrag("job-full", 2, 1), logger_, job.ctx); });
  ASSERT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the queue has no room: the hand-over waits";
  job.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the hand-over outlived its job's tasks";
  auto s = done.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(cx_common::ErrorKind::kCancelled)) << s.error().Text();
  EXPECT_EQ(Stored(job, 2), record);
}

// The cutting wrote the record together with its marker, which has moved past the frag's files:
// the record must stay for a restart to send the frag, and the dispatch must not write it again.
TEST_F(FragCycleTest, ARecordedFragKeepsItsRecordWhenQueueingFails) {
  auto job = AddJob("job-kept");
  SetTimings([](FragTimings& t) { t.fragInterval = 50ms; });
  const std::string record = R"({"TaskId":"job-kept","FragId":4,"Files":[]})";
  ASSERT_TRUE(job.task->BackupDB()->Put(models::BuildFragBaseInfoKey(4), record).has_value());
  sched_->beforeCommit = [&](const models::Frag&) { admin_->RemoveTask("job-kept"); };
  auto done =
      std::async(std::launch::async, [&] { return cycle_->HandleRecordedFrag(MakeFrag("job-kept", 4, 1), logger_); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(50ms);
  ASSERT_FALSE(done.get().has_value());
  EXPECT_EQ(Stored(job, 4), record);
}

TEST_F(FragCycleTest, AHeartbeatRefreshesOnlyAFragTheSetHolds) {
  AddJob("job-h");
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-h", 1, 1), logger_).has_value());
  const auto sent = clock_->WallNow();
  clock_->Advance(40s);
  cycle_->UpdateFragHeart("job-h", 1, logger_);
  cycle_->UpdateFragHeart("job-h", 99, logger_);  // not in the set: logged only
  cycle_->UpdateFragHeart("nojob", 1, logger_);
  EXPECT_EQ(Unfinished("job-h", 1)->RuntimeInfo.LastHeart.Load(), clock_->WallNow());
  EXPECT_EQ(Unfinished("job-h", 1)->RuntimeInfo.FirstHeart.Load(), sent);
  EXPECT_EQ(Unfinished("job-h", 99), nullptr);
}

// ---- time-outs and re-sending

TEST_F(FragCycleTest, TimedOutFragsAreResentLeftOrResetByTheirState) {
  struct Case {
    const char* name;
    bool pulled;                  // a worker took the queued copy
    std::chrono::seconds step;    // clock step between heartbeats
    int steps;
    bool heartbeats;              // the worker names the frag after every step
    double deadTimeoutSec;
    int64_t wantRetry;
    size_t wantQueued;
    bool heartsReset;             // both heart times moved to now
  };
  const Case cases[] = {
      {"silent 590 s of 600: left alone", true, 590s, 1, false, 86400, 0, 0, false},
      {"silent exactly 600 s: not yet", true, 600s, 1, false, 86400, 0, 0, false},
      {"silent 601 s: re-sent with retry 1", true, 601s, 1, false, 86400, 1, 1, false},
      {"timed out while still queued: not queued again", false, 601s, 1, false, 86400, 0, 1, true},
      {"reported but older than the dead time-out: re-sent", true, 500s, 3, true, 1000, 1, 1, false},
      {"reported and younger than the dead time-out: left", true, 500s, 3, true, 2000, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-t" + std::to_string(n++);
    AddJob(id);
    SetTimings([&](FragTimings& t) {
      t.fragTimeoutSec = 600;
      t.fragDeadTimeoutSec = c.deadTimeoutSec;
    });
    ASSERT_TRUE(cycle_->HandleFrag(MakeFrag(id, 1, 2), logger_).has_value());
    if (c.pulled) {
      ASSERT_NE(Pull(id), nullptr);
    }
    for (int i = 0; i < c.steps; ++i) {
      clock_->Advance(c.step);
      if (c.heartbeats) cycle_->UpdateFragHeart(id, 1, logger_);
    }
    ASSERT_TRUE(cycle_->RedistributeOnce(id, logger_).has_value());
    auto rec = Unfinished(id, 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->RuntimeInfo.Retry.load(), c.wantRetry);
    auto queued = sched_->DumpFrags(id);
    EXPECT_EQ(queued.size(), c.wantQueued);
    if (c.wantRetry > 0 && !queued.empty()) {
      EXPECT_EQ(queued[0]->RuntimeInfo.Retry.load(), c.wantRetry);
    }
    if (c.heartsReset) {
      EXPECT_EQ(rec->RuntimeInfo.LastHeart.Load(), clock_->WallNow());
      EXPECT_EQ(rec->RuntimeInfo.FirstHeart.Load(), clock_->WallNow());
    }
  }
}

// The store shows whether a frag's copy waits in the queue: marked while it is queued (at the
// first dispatch and at each re-send), unmarked once a worker pulls it, gone with the record.
// A re-sent copy's retry count is stored before it is queued, and goes with the record too.
TEST_F(FragCycleTest, TheQueuedMarkFollowsTheFragsCopy) {
  auto job = AddJob("job-m");
  auto marked = [&] { return job.task->BackupDB()->Get(models::BuildFragQueuedKey(7)).value_or(std::nullopt).has_value(); };
  auto storedRetry = [&] { return job.task->BackupDB()->Get(models::BuildFragRetryKey(7)).value_or(std::nullopt); };
  SetTimings([](FragTimings& t) { t.fragTimeoutSec = 600; });
  auto frag = MakeFrag("job-m", 7, 1);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  EXPECT_TRUE(marked());
  EXPECT_EQ(storedRetry(), std::nullopt);  // a first copy's count is 0 without a record
  ASSERT_NE(Pull("job-m"), nullptr);
  EXPECT_FALSE(marked());
  clock_->Advance(601s);
  ASSERT_TRUE(cycle_->RedistributeOnce("job-m", logger_).has_value());
  EXPECT_TRUE(marked());  // the re-sent copy waits again
  EXPECT_EQ(storedRetry(), std::optional<std::string>("1"));
  auto again = Pull("job-m");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(marked());
  EXPECT_TRUE(cycle_->AddFragResult(ResultFor(frag, again->retrynum()), logger_));
  EXPECT_FALSE(Stored(job, 7).has_value());
  EXPECT_FALSE(marked());
  EXPECT_EQ(storedRetry(), std::nullopt);
}

// A worker that is gone gives its frags back at once: when the registry finds its reports
// stopped, or when it reports again with a later start (it was restarted), the frags whose latest
// copy it pulled are sent again now, and not those another worker pulled. A live worker that
// stops naming a frag leaves it to FragTimeout. The old holder's late
// result is refused, so the frag is counted once, for the new copy.
TEST_F(FragCycleTest, AGoneWorkersFragsAreSentAgainAtOnce) {
  SetTimings([](FragTimings& t) { t.fragTimeoutSec = 600; });
  enum class Then { kReportsStop, kRestarts, kStopsNamingIt };
  const struct {
    const char* name;
    Then then;
  } cases[] = {{"reports stopped", Then::kReportsStop},
               {"restarted", Then::kRestarts},
               {"live, stops naming it", Then::kStopsNamingIt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-g" + std::to_string(n++);
    auto job = AddJob(id);
    WorkGroup registry(WorkGroupOptions{.logger = logger_, .clock = clock_});
    registry.SetWorkerGone([this](const std::string& addr) { cycle_->ReleaseHolder(addr, logger_); });
    auto report = [&](const std::string& ip, std::vector<int64_t> frags, int64_t startTime = 1000) {
      ::api::WorkerBaseInfo b;
      b.set_timestamp(UnixSeconds(clock_->WallNow()));
      b.set_starttime(startTime);
      ::api::WorkerTaskInfo t;
      t.set_taskid(id);
      for (int64_t f : frags) t.add_fragidset(f);
      registry.UpdateWorker(ip, 9000, &b, &t, false, "r1");
      for (int64_t f : frags) cycle_->UpdateFragHeart(id, f, logger_);  // as ReceiveWork does
    };
    // Frag 7 goes to the worker at .9, frag 8 to the one at .8, as ReceiveFrag hands them out.
    auto frag = MakeFrag(id, 7, 1);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    ASSERT_TRUE(cycle_->HandleFrag(MakeFrag(id, 8, 1), logger_).has_value());
    for (const char* ip : {"10.0.0.9", "10.0.0.8"}) {
      auto pulled = Pull(id);
      ASSERT_NE(pulled, nullptr);
      cycle_->FragHandedOut(id, pulled->fragid(), pulled->retrynum(), WorkerKey(ip, 9000));
    }
    report("10.0.0.9", {7});
    report("10.0.0.8", {8});

    uint64_t entries = clock_->SleepEntries();
    auto cron = std::async(std::launch::async, [&] { return cycle_->RedistributeTimeoutFrags(job.ctx, id); });
    struct Stop {
      cx_common::CancelFunc cancel;
      ~Stop() { cancel(); }
    } stop{job.cancel};
    ASSERT_TRUE(clock_->WaitForSleepEntries(++entries));
    auto pullWithin = [&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      std::shared_ptr<::api::Frag> f;
      while (!(f = Pull(id)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      return f;
    };

    if (c.then == Then::kReportsStop) {
      clock_->Advance(170s);
      report("10.0.0.8", {8});
      clock_->Advance(11s);  // .9 silent for more than 3 x SpeedInterval, .8 for 11 s
      registry.CheckHeartsOnce();
    } else if (c.then == Then::kRestarts) {
      clock_->Advance(1s);
      report("10.0.0.9", {}, 2000);  // the new process's first report, well within every time-out
      report("10.0.0.8", {8});
    } else {
      report("10.0.0.9", {});
      // Rounds at 30 s and 90 s find nothing due.
      clock_->Advance(30s);
      ASSERT_TRUE(clock_->WaitForSleepEntries(++entries));
      clock_->Advance(60s);
      ASSERT_TRUE(clock_->WaitForSleepEntries(++entries));
      EXPECT_EQ(Pull(id), nullptr);
      EXPECT_EQ(Unfinished(id, 7)->RuntimeInfo.Retry.load(), 0);
      report("10.0.0.8", {8});
      clock_->Advance(540s);  // 630 s after frag 7's last heartbeat
    }
    auto resent = pullWithin();
    ASSERT_NE(resent, nullptr);
    EXPECT_EQ(resent->fragid(), 7);
    EXPECT_EQ(resent->retrynum(), 1);
    EXPECT_EQ(Unfinished(id, 8)->RuntimeInfo.Retry.load(), 0);  // its holder is alive
    EXPECT_TRUE(cycle_->AddFragResult(ResultFor(frag, 0), logger_));  // the old holder, late
    EXPECT_NE(Unfinished(id, 7), nullptr);
    EXPECT_EQ(job.task->SuccessfulFragNum(), 0);
    EXPECT_TRUE(cycle_->AddFragResult(ResultFor(frag, 1), logger_));
    EXPECT_EQ(Unfinished(id, 7), nullptr);
    EXPECT_EQ(job.task->SuccessfulFragNum(), 1);
  }
}

TEST_F(FragCycleTest, AFragResentTooOftenFailsWholeWithTheReason) {
  auto job = AddJob("job-max");
  SetTimings([](FragTimings& t) {
    t.fragTimeoutSec = 600;
    t.fragRetryMaxTimes = 3;
  });
  ASSERT_TRUE(cycle_->HandleFrag(MakeFrag("job-max", 8, 4, 10), logger_).has_value());
  int sends = 1;
  for (int pass = 0; pass < 10 && Unfinished("job-max", 8); ++pass) {
    ASSERT_NE(Pull("job-max"), nullptr) << "pass " << pass;  // a worker takes it and goes silent
    clock_->Advance(601s);
    const int before = sched_->commits.load();
    ASSERT_TRUE(cycle_->RedistributeOnce("job-max", logger_).has_value());
    sends += sched_->commits.load() - before;
  }
  EXPECT_EQ(sends, 5) << "the first dispatch and 4 re-sends: the limit is \"greater than\"";
  EXPECT_EQ(Unfinished("job-max", 8), nullptr);
  EXPECT_FALSE(Stored(job, 8).has_value());
  EXPECT_EQ(job.task->FailedFileNum(), 4);
  EXPECT_EQ(job.task->FailedSize(), 40);
  EXPECT_EQ(job.task->SuccessfulFileNum(), 0);
  std::lock_guard lock(files_->mu_);
  EXPECT_EQ(files_->lastFailedNum, files_->lastFileNum);
  EXPECT_EQ(files_->lastFileNum, 4);
  ASSERT_EQ(files_->lastReasons.size(), 4u);
  for (const auto& r : files_->lastReasons) EXPECT_EQ(r, kFragRetryTooMany);
}

TEST_F(FragCycleTest, AFragFoldedAfterTheResenderPickedItIsNotSentAgain) {
  struct Case {
    const char* name;
    bool tooOften;  // the frag has been re-sent more than the limit: it would be failed whole
  };
  const Case cases[] = {{"re-send", false}, {"conclusion as failed", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-fold" + std::to_string(n++);
    auto job = AddJob(id);
    SetTimings([](FragTimings& t) {
      t.fragTimeoutSec = 600;
      t.fragRetryMaxTimes = 3;
    });
    auto frag = MakeFrag(id, 4, 3, 7);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    auto pulled = Pull(id);
    ASSERT_NE(pulled, nullptr);
    if (c.tooOften) {
      for (int i = 0; i < 4; ++i) Bump(id, 4);
    }
    const int64_t retry = Unfinished(id, 4)->RuntimeInfo.Retry.load();
    clock_->Advance(601s);  // the worker went quiet: the frag is timed out
    // The worker's result arrives after the re-sender has picked the frag and before it sends it.
    bool folded = false;
    sched_->beforeDump = [&](const std::string& jobId) {
      if (jobId == id) folded = cycle_->AddFragResult(ResultFor(frag, retry), logger_);
    };
    const int commitsBefore = sched_->commits.load();
    ASSERT_TRUE(cycle_->RedistributeOnce(id, logger_).has_value());
    sched_->beforeDump = nullptr;
    ASSERT_TRUE(folded);
    EXPECT_EQ(sched_->commits.load(), commitsBefore) << "a folded frag is not queued again";
    EXPECT_TRUE(sched_->DumpFrags(id).empty());
    EXPECT_EQ(Pull(id), nullptr);
    EXPECT_EQ(Unfinished(id, 4), nullptr);
    EXPECT_FALSE(Stored(job, 4).has_value());
    EXPECT_EQ(job.task->SuccessfulFileNum(), 3) << "the worker's outcome stands";
    EXPECT_EQ(job.task->FailedFileNum(), 0);
  }
}

// ---- intake

TEST_F(FragCycleTest, IntakeAnswersAndWritesAsTheResultDeserves) {
  struct Case {
    const char* name;
    std::function<void(FragCycleTest&)> before;
    int64_t resultRetry;
    std::string resultJob;  // empty: the frag's own job
    bool wantAnswer;
    bool wantTaken;         // counts raised, frag gone from set and store
  };
  const Case cases[] = {
      {"taken", nullptr, 0, "", true, true},
      {"retry count of an earlier dispatch", [](FragCycleTest& t) { t.Bump(t.cur_, 1); }, 0, "",
       true, false},
      {"result files refused", [](FragCycleTest& t) { t.Refuse(); }, 0, "", false, false},
      {"job the lister does not hold", nullptr, 0, "ghost", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cur_ = "job-i" + std::to_string(n++);
    files_->refuseRows = false;
    auto job = AddJob(cur_);
    auto frag = MakeFrag(cur_, 1, 3, 7);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    if (c.before) c.before(*this);
    const int callsBefore = files_->rowCalls.load();
    auto result = ResultFor(frag, c.resultRetry, 1);
    if (!c.resultJob.empty()) result.BaseInfo->set_taskid(c.resultJob);
    EXPECT_EQ(cycle_->AddFragResult(result, logger_), c.wantAnswer);
    EXPECT_EQ(job.task->SuccessfulFileNum(), c.wantTaken ? 2 : 0);
    EXPECT_EQ(job.task->FailedFileNum(), c.wantTaken ? 1 : 0);
    EXPECT_EQ(Unfinished(cur_, 1) == nullptr, c.wantTaken);
    EXPECT_EQ(Stored(job, 1).has_value(), !c.wantTaken);
    auto rows = job.task->BackupDB()->Get("TestRows.1");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->has_value(), c.wantTaken) << "the rows and the fold are written together or not at all";
    if (c.wantAnswer && !c.wantTaken) {
      EXPECT_EQ(files_->rowCalls.load(), callsBefore) << "nothing may be written for a result of no use";
    }
  }
}

TEST_F(FragCycleTest, TheSameResultTwiceRaisesTheCountsOnce) {
  auto job = AddJob("job-twice");
  auto frag = MakeFrag("job-twice", 5, 4, 3);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  auto result = ResultFor(frag, 0, 1);
  EXPECT_TRUE(cycle_->AddFragResult(result, logger_));
  EXPECT_TRUE(cycle_->AddFragResult(result, logger_));
  EXPECT_EQ(job.task->SuccessfulFileNum(), 3);
  EXPECT_EQ(job.task->FailedFileNum(), 1);
  EXPECT_EQ(job.task->SuccessfulFragNum(), 1);
  EXPECT_EQ(files_->failedRows.load(), 1);
  EXPECT_EQ(sink_->With("received frag result, but no matching unfinished frag", "warn").size(), 1u);
}

// The fold and the record's removal share one write, but a frag the job has counted can still
// be recorded (a copy restored beside its folded twin): its result is of no use, and refusing it
// would have the worker send it for ever.
TEST_F(FragCycleTest, AResultForAFragTheJobHasCountedIsDroppedAndAnsweredTrue) {
  auto job = AddJob("job-counted");
  auto frag = MakeFrag("job-counted", 8, 3, 4);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  auto result = ResultFor(frag, 0, 1);
  {
    std::lock_guard lock(job.task->JobLock());
    ASSERT_TRUE(job.task->AddFragResult(result));
  }
  ASSERT_NE(Unfinished("job-counted", 8), nullptr);
  EXPECT_TRUE(cycle_->AddFragResult(result, logger_));
  EXPECT_EQ(Unfinished("job-counted", 8), nullptr);
  EXPECT_FALSE(Stored(job, 8).has_value()) << "the store record goes with the set entry";
  EXPECT_EQ(job.task->SuccessfulFileNum(), 2);
  EXPECT_EQ(job.task->FailedFileNum(), 1);
  EXPECT_EQ(job.task->SuccessfulFragNum(), 1);
  EXPECT_EQ(files_->rowCalls.load(), 0) << "its rows were written with its first count";
  EXPECT_EQ(sink_->With("frag folded already, dropped from unfinished frags", "warn").size(), 1u);
}

// The frag is recorded but the job record is not in the table (between a recovery's set and its
// record): the result is refused, so the worker keeps it, and taken once the record is there.
TEST_F(FragCycleTest, AResultWhoseJobRecordIsMissingIsRefusedUntilTheRecordIsBack) {
  auto frag = MakeFrag("job-orphan", 2, 2, 5);
  auto set = std::make_shared<FragSet>();
  set->Store(2, CopyFrag(frag));
  admin_->AddUnfinishedFragSet("job-orphan", set);
  auto result = ResultFor(frag, 0, 1);
  EXPECT_FALSE(cycle_->AddFragResult(result, logger_));
  EXPECT_NE(Unfinished("job-orphan", 2), nullptr) << "the frag stays unfinished";
  EXPECT_EQ(files_->rowCalls.load(), 0);
  EXPECT_EQ(sink_->With("no corresponding task", "warn").size(), 1u);

  auto job = AddJob("job-orphan");  // keeps the set it finds
  EXPECT_TRUE(cycle_->AddFragResult(result, logger_));
  EXPECT_EQ(Unfinished("job-orphan", 2), nullptr);
  EXPECT_EQ(job.task->SuccessfulFileNum(), 1);
  EXPECT_EQ(job.task->FailedFileNum(), 1);
}

TEST_F(FragCycleTest, ARefusedResultIsTakenWhenSentAgain) {
  auto job = AddJob("job-again");
  auto frag = MakeFrag("job-again", 2, 2);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  files_->refuseRows = true;
  EXPECT_FALSE(cycle_->AddFragResult(ResultFor(frag, 0), logger_));
  files_->refuseRows = false;
  EXPECT_TRUE(cycle_->AddFragResult(ResultFor(frag, 0), logger_));
  EXPECT_EQ(job.task->SuccessfulFileNum(), 2);
  EXPECT_EQ(Unfinished("job-again", 2), nullptr);
}

TEST_F(FragCycleTest, NotifyTaskFinalizeReportsThenQueuesTheConclusion) {
  auto job = AddJob("job-n");
  cycle_->NotifyTaskFinalize(job.task, testutil::kFailure, "source gone", logger_);
  auto c = queue_->Receive(cx_common::Background());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->State, testutil::kFailure);
  EXPECT_EQ((*c)->StopReason, "source gone");
  EXPECT_EQ((*c)->JobId, "job-n");
  EXPECT_EQ((*c)->String(), R"({"State":10,"StopReason":"source gone","JobId":"job-n"})");
  EXPECT_EQ(cp_->Reports("MAReportJobScanInfo").size(), 1u);
  EXPECT_EQ(cp_->Reports("MAReportJobProgress").size(), 1u);
}

// ---- the crons

TEST_F(FragCycleTest, HeartbeatCronConcludesAsItFindsTheJob) {
  struct Case {
    const char* name;
    bool listsOver;
    bool frag;  // one frag still unfinished
    int32_t state;
    std::optional<int32_t> want;  // the conclusion after one tick, none: sleeps on
  };
  const Case cases[] = {
      {"both passes over, no frag: SUCCESS", true, false, kRunning, kSuccess},
      {"a frag unfinished: sleeps on", true, true, kRunning, std::nullopt},
      {"passes not over: sleeps on", false, false, kRunning, std::nullopt},
      {"state final: concluded with it", false, true, kStop, kStop},
  };
  SetTimings([](FragTimings& t) { t.heartbeatCron = 30s; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-c" + std::to_string(n++);
    auto job = AddJob(id);
    if (c.frag) {
      ASSERT_TRUE(cycle_->HandleFrag(MakeFrag(id, 1, 1), logger_).has_value());
    }
    ASSERT_TRUE(job.task->SetQuickListOver(c.listsOver).has_value());
    ASSERT_TRUE(job.task->SetSlowListOver(c.listsOver).has_value());
    ASSERT_TRUE(job.task->SetState(c.state).has_value());
    const size_t progress = cp_->Reports("MAReportJobProgress").size();
    const uint64_t entries = clock_->SleepEntries();
    auto cron = std::async(std::launch::async, [&] { return cycle_->FragHBCron(job.ctx, id); });
    ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
    EXPECT_TRUE(queue_->Receive(cx_common::WithTimeout(cx_common::Background(), 0ms).first) == std::nullopt)
        << "no conclusion before the first tick";
    clock_->Advance(30s);
    if (c.want) {
      ASSERT_EQ(cron.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(cron.get().has_value());
      auto got = queue_->Receive(cx_common::Background());
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->State, *c.want);
      EXPECT_EQ((*got)->JobId, id);
      // One report of the tick, one closing report.
      EXPECT_EQ(cp_->Reports("MAReportJobProgress").size(), progress + 2);
    } else {
      ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 2)) << "the cron sleeps again";
      EXPECT_EQ(cp_->Reports("MAReportJobProgress").size(), progress + 1);
      job.cancel();
      ASSERT_EQ(cron.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(cron.get().has_value()) << "a cancelled cron returns the context's error";
    }
  }
}

// A job's last result and its cron's round come at the same moment, again and again: the round
// may look at the job just before the fold, during it or after it, and the result's early round
// may come while the periodic one runs. Each job is concluded, with no further move of the clock,
// and once: one conclusion's closing reports, one completion of its files, one state report.
TEST_F(FragCycleTest, TheLastResultAndTheRoundTogetherConcludeTheJobOnce) {
  SetTimings([](FragTimings& t) { t.heartbeatCron = 30s; });
  auto fin = MakeFinalizer();
  fin->Start();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "job-both" + std::to_string(i);
    auto job = AddJob(id);
    auto frag = MakeFrag(id, 1, 1);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    ASSERT_TRUE(job.task->SetQuickListOver(true).has_value());
    ASSERT_TRUE(job.task->SetSlowListOver(true).has_value());
    const size_t scans = cp_->Reports("MAReportJobScanInfo").size();
    const size_t statuses = cp_->Reports("MAReportJobStatus").size();
    const int completions = files_->completions.load();
    auto cron = StartHBCron(*cycle_, job);
    ASSERT_TRUE(cron->sleeping);
    std::promise<void> go;
    auto goF = go.get_future().share();
    auto result = std::async(std::launch::async, [&] {
      goF.wait();
      return cycle_->AddFragResult(ResultFor(frag, 0), logger_);
    });
    auto round = std::async(std::launch::async, [&] {
      goF.wait();
      clock_->Advance(30s);
    });
    go.set_value();
    EXPECT_TRUE(result.get());
    round.get();
    ASSERT_EQ(cron->done.wait_for(10s), std::future_status::ready) << "the job is not concluded";
    EXPECT_TRUE(cron->done.get().has_value());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (admin_->GetTask(id) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    fin->WaitIdle();
    EXPECT_TRUE(admin_->GetTask(id) == nullptr);
    EXPECT_EQ(cp_->Reports("MAReportJobScanInfo").size(), scans + 1) << "one conclusion's closing reports";
    EXPECT_EQ(files_->completions.load(), completions + 1);
    EXPECT_EQ(cp_->Reports("MAReportJobStatus").size(), statuses + 1);
    EXPECT_EQ(job.task->GetState(), kSuccess);
  }
}

// Passes each record on to the fixture's capture, and stops the logging thread once at the
// first record holding `needle` to run `at`.
class PausingSink final : public cx_logger::WriteSyncer {
 public:
  PausingSink(std::shared_ptr<testing_cloudapi::LogCapture> inner, std::string needle, std::function<void()> at)
      : inner_(std::move(inner)), needle_(std::move(needle)), at_(std::move(at)) {}
  cx_common::Status Write(std::string_view data) override {
    auto s = inner_->Write(data);
    if (data.find(needle_) != std::string_view::npos && !fired_.exchange(true)) at_();
    return s;
  }

 private:
  std::shared_ptr<testing_cloudapi::LogCapture> inner_;
  std::string needle_;
  std::function<void()> at_;
  std::atomic<bool> fired_{false};
};

// The last result is folded while the round runs, after the round found the frag unfinished and
// before it sleeps again: the early round it asks for is not lost, and the job is concluded
// without a further move of the clock.
TEST_F(FragCycleTest, AnEarlyRoundAskedForWhileTheRoundRunsIsNotLost) {
  SetTimings([](FragTimings& t) { t.heartbeatCron = 30s; });
  auto job = AddJob("job-mid");
  auto frag = MakeFrag("job-mid", 1, 1);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  ASSERT_TRUE(job.task->SetQuickListOver(true).has_value());
  ASSERT_TRUE(job.task->SetSlowListOver(true).has_value());

  std::promise<void> inRound, folded;
  auto foldedF = folded.get_future().share();
  auto sink = std::make_shared<PausingSink>(sink_, "frag heart beat cron put to sleep", [&] {
    inRound.set_value();
    foldedF.wait();
  });
  cx_logger::EncoderConfig ec;
  ec.messageKey = "msg";
  ec.levelKey = "level";
  auto o = CycleOptions();
  o.logger = cx_logger::Logger(cx_logger::NewIOCore(cx_logger::NewJSONEncoder(ec), sink,
                                                    cx_logger::AtLeast(cx_logger::AtomicLevel(cx_logger::Level::Debug))),
                               {});
  FragCycle cycle(o);
  auto cron = StartHBCron(cycle, job);
  ASSERT_TRUE(cron->sleeping);
  clock_->Advance(30s);
  ASSERT_EQ(inRound.get_future().wait_for(10s), std::future_status::ready) << "the round found the frag unfinished";
  EXPECT_TRUE(cycle.AddFragResult(ResultFor(frag, 0), logger_));
  folded.set_value();

  auto c = queue_->Receive(cx_common::WithTimeout(cx_common::Background(), 10s).first);
  ASSERT_TRUE(c && *c) << "the early round was lost: the job waits for the next round";
  EXPECT_EQ((*c)->State, kSuccess);
  EXPECT_EQ((*c)->JobId, "job-mid");
  ASSERT_EQ(cron->done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cron->done.get().has_value());
  EXPECT_TRUE(queue_->Receive(cx_common::WithTimeout(cx_common::Background(), 0ms).first) == std::nullopt)
      << "concluded once";
}

TEST_F(FragCycleTest, ResenderCronEndsOnceTheJobStateIsFinal) {
  auto job = AddJob("job-r");
  SetTimings([](FragTimings& t) { t.redistributeEvery = 30s; });
  const uint64_t entries = clock_->SleepEntries();
  auto cron = std::async(std::launch::async, [&] { return cycle_->RedistributeTimeoutFrags(job.ctx, "job-r"); });
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
  clock_->Advance(30s);
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 2));
  ASSERT_TRUE(job.task->SetState(kStop).has_value());
  clock_->Advance(30s);
  ASSERT_EQ(cron.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cron.get().has_value());
  EXPECT_TRUE(queue_->Receive(cx_common::WithTimeout(cx_common::Background(), 0ms).first) == std::nullopt)
      << "the conclusion is the heartbeat cron's";
}

}  // namespace
}  // namespace lister::service::scheduler
