#include "lister/internal/service/scheduler/finalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "lister/internal/service/scheduler/frag_cycle_testing.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
using testutil::kFailure;
using testutil::kRunning;
using testutil::kStop;
using testutil::kSuccess;

class FinalizerTest : public testutil::FragCycleFixture {};

TEST_F(FinalizerTest, AJobTheListerDoesNotHoldGetsOneWarningAndNoCall) {
  auto fin = MakeFinalizer();
  ASSERT_TRUE(fin->finalizeTask(TaskConclusion{kStop, "", "ghost"}, logger_).has_value());
  EXPECT_EQ(sink_->With("got nil task, maybe already pruned", "warn").size(), 1u);
  EXPECT_TRUE(cp_->Reports().empty());
  EXPECT_EQ(files_->completions.load(), 0);
}

TEST_F(FinalizerTest, StateStopReasonAndRecordStateFollowTheConclusion) {
  struct Case {
    const char* name;
    int32_t recordState;
    TaskConclusion c;
    size_t wantStopReasons;
    int32_t wantRecordState;
  };
  const Case cases[] = {
      {"STOP without reason: no stop reason", kRunning, {kStop, "", ""}, 0, kStop},
      {"FAILURE without reason: an empty stop reason", kRunning, {kFailure, "", ""}, 1, kFailure},
      {"STOP with a reason: reported", kRunning, {kStop, "Manually Canceled", ""}, 1, kStop},
      {"state 0 with its reason", kRunning, {0, "Invalid task State(0)", ""}, 1, 0},
      {"a record already SUCCESS stays SUCCESS", kSuccess, {kStop, "", ""}, 0, kSuccess},
  };
  auto fin = MakeFinalizer();
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.c.JobId = "job-f" + std::to_string(n++);
    auto job = AddJob(c.c.JobId);
    ASSERT_TRUE(job.task->SetState(c.recordState).has_value());
    const size_t before = cp_->Reports("ReportJobStopReason").size();
    ASSERT_TRUE(fin->finalizeTask(c.c, logger_).has_value());
    EXPECT_EQ(cp_->Reports("ReportJobStopReason").size() - before, c.wantStopReasons);
    EXPECT_EQ(job.task->GetState(), c.wantRecordState);
    EXPECT_EQ(admin_->GetTask(c.c.JobId), nullptr) << "released from the table";
    EXPECT_TRUE(job.ctx->Done()) << "its tasks are stopped";
  }
}

TEST_F(FinalizerTest, TheStoreGoesAfterCompletedFiles) {
  auto fin = MakeFinalizer();
  auto done = AddJob("job-ok", R"({"Kind":"queue"})");
  const std::string incrDir = models::task::IncrMsgDir() + "job-ok";
  ASSERT_TRUE(std::filesystem::exists(done.storeDir));
  ASSERT_TRUE(std::filesystem::exists(incrDir));
  ASSERT_TRUE(fin->finalizeTask(TaskConclusion{kSuccess, "", "job-ok"}, logger_).has_value());
  EXPECT_FALSE(std::filesystem::exists(done.storeDir));
  EXPECT_FALSE(std::filesystem::exists(incrDir));
}

// A refused completion of the result files is tried again in the same process, without the job
// lock, until it is accepted (the store then goes as after a first success) or the finalizer
// stops (the store is then closed and kept: the next start finishes the files from it).
TEST_F(FinalizerTest, ARefusedCompletionIsTriedAgainUntilAcceptedOrTheFinalizerStops) {
  struct Case {
    const char* name;
    int refusals;  // completions refused before one is accepted; -1: every one
    bool kept;
  };
  const Case cases[] = {{"refused twice, then accepted", 2, false}, {"refused until the finalizer stops", -1, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fin = MakeFinalizer();
    const std::string id = "job-retry" + std::to_string(n++);
    auto job = AddJob(id);
    files_->completions = 0;
    files_->failCompletion = c.refusals < 0;
    files_->refuseCompletions = std::max(c.refusals, 0);
    auto conclusion = std::async(std::launch::async, [&] { return fin->finalizeTask({kSuccess, "", id}, logger_); });
    if (c.kept) {
      for (int i = 0; i < 1000 && files_->completions.load() < 3; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_GE(files_->completions.load(), 3) << "the completion is not tried again";
      std::unique_lock free(job.task->JobLock(), std::try_to_lock);
      EXPECT_TRUE(free.owns_lock()) << "the retries hold the job lock";
      free = {};
      ASSERT_EQ(conclusion.wait_for(50ms), std::future_status::timeout) << "gave up while the finalizer runs";
      fin->Stop();
    }
    ASSERT_EQ(conclusion.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(conclusion.get().has_value());
    EXPECT_EQ(admin_->GetTask(id), nullptr);
    EXPECT_EQ(job.task->GetState(), kSuccess);
    if (!c.kept) {
      EXPECT_EQ(files_->completions.load(), c.refusals + 1);
      EXPECT_FALSE(std::filesystem::exists(job.storeDir));
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(job.storeDir)) << "the next start finishes the result files from it";
    // Closed: the next start opens it again.
    auto reopened = jobstore::DefaultDBRegistry().DBOpenJob(models::task::BackupDir(), id);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_NE(reopened->get(), job.task->BackupDB().get());
  }
  files_->failCompletion = false;
}

TEST_F(FinalizerTest, TheCompletionPauseDoublesFromTheFirstUpToTheLongest) {
  auto clock = std::make_shared<cx_common::StepClock>();
  auto fin = MakeFinalizer(clock);  // 5 ms, up to 20 ms
  AddJob("job-pauses");
  files_->completions = 0;
  files_->refuseCompletions = 4;
  ASSERT_TRUE(fin->finalizeTask({kSuccess, "", "job-pauses"}, logger_).has_value());
  EXPECT_EQ(files_->completions.load(), 5);
  EXPECT_EQ(clock->Sleeps(), (std::vector<cx_common::Duration>{5ms, 10ms, 20ms, 20ms}));
}

// The lister stopping: once the finalizer is stopped, the passes that end because their job's
// tasks stop may still conclude; the job must stay as it is, its store kept for the next start,
// and nothing reported. A conclusion taken before the stop is concluded in full.
TEST_F(FinalizerTest, AConclusionAfterTheStopLeavesTheJobAndItsStore) {
  auto fin = MakeFinalizer();
  fin->Start();
  auto early = AddJob("job-early");
  cycle_->NotifyTaskFinalize(early.task, kSuccess, "", logger_);
  auto job = AddJob("job-late");
  fin->Stop();
  EXPECT_FALSE(std::filesystem::exists(early.storeDir)) << "a conclusion taken before the stop runs to its end";
  const size_t reportsBefore = cp_->Reports().size();

  cycle_->NotifyTaskFinalize(job.task, kStop, "Manually Canceled", logger_);
  fin.reset();
  EXPECT_NE(admin_->GetTask("job-late"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(job.storeDir));
  EXPECT_EQ(cp_->Reports().size(), reportsBefore) << "no closing report, no state report";
  EXPECT_EQ(sink_->With("lister stopping, conclusion left to the next start", "info").size(), 1u);
  EXPECT_EQ(queue_->Len(), 0u);
  fin = MakeFinalizer();  // a stopped queue takes nothing, whoever serves it
  fin->Stop();
}

TEST_F(FinalizerTest, AConclusionArrivingTwiceConcludesOnce) {
  auto fin = MakeFinalizer();
  auto job = AddJob("job-twice");
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  std::atomic<int> inside{0};
  files_->onComplete = [&](const std::string&) {
    if (inside++ == 0) {
      entered.set_value();
      releaseF.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return fin->finalizeTask({kSuccess, "", "job-twice"}, logger_); });
  entered.get_future().wait();
  // The second looks the job up before the first releases it, then waits for the job lock.
  auto second = std::async(std::launch::async, [&] { return fin->finalizeTask({kStop, "", "job-twice"}, logger_); });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(files_->completions.load(), 1);
  EXPECT_EQ(cp_->Reports("MAReportJobStatus").size(), 1u);
  EXPECT_EQ(job.task->GetState(), kSuccess);
}

// A control plane that does not answer holds up the conclusion's state report; the workers'
// results must still be answered meanwhile, not queue up behind it (each holds a server thread).
// Once the conclusion has begun a result is of no use and is answered at once; a job lock held by
// a slow fold is waited for until the call's deadline only.
TEST_F(FinalizerTest, FragResultsAreAnsweredWhileTheControlPlaneHoldsTheConclusion) {
  auto job = AddJob("job-slowcp");
  std::vector<models::task::FragResult> results;
  for (int64_t id = 1; id <= 50; ++id) {
    auto frag = MakeFrag("job-slowcp", id, 1);
    ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
    results.push_back(ResultFor(frag, 0));
  }
  std::promise<void> reporting, answer;
  auto answered = answer.get_future().share();
  TaskFinalizer::Options o;
  o.logger = logger_;
  o.admin = admin_;
  o.updateTaskState = [&](const std::string&, int32_t) {
    reporting.set_value();
    answered.wait();
    return true;
  };
  o.apiCall = [this] { return api_; };
  o.vaboCall = [this] { return files_; };
  o.failClient = [] { return trelkit::ClientPtr{}; };
  o.reportClient = [] { return trelkit::ClientPtr{}; };
  o.queue = queue_;
  TaskFinalizer fin(o);
  auto conclusion = std::async(std::launch::async, [&] { return fin.finalizeTask({kSuccess, "", "job-slowcp"}, logger_); });
  ASSERT_EQ(reporting.get_future().wait_for(10s), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> calls;
  for (const auto& result : results) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 1s);
      const bool r = cycle_->AddFragResult(result, logger_, ctx);
      cancel();
      return r;
    }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(3s), std::future_status::ready) << "a frag result waited for the control plane";
    EXPECT_TRUE(c.get()) << "of no use once the job concludes: the worker must not send it again";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(job.task->SuccessfulFileNum(), 0) << "nothing is folded into a concluding job";
  EXPECT_EQ(files_->rowCalls.load(), 0);
  answer.set_value();
  ASSERT_TRUE(conclusion.get().has_value());
  EXPECT_EQ(admin_->GetTask("job-slowcp"), nullptr);

  // The job lock held by someone else: the call gives up at its deadline, and the worker sends
  // the result again.
  auto busy = AddJob("job-busy");
  auto frag = MakeFrag("job-busy", 1, 1);
  ASSERT_TRUE(cycle_->HandleFrag(frag, logger_).has_value());
  {
    std::unique_lock held(busy.task->JobLock());
    auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 200ms);
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return cycle_->AddFragResult(ResultFor(frag, 0), logger_, ctx); });
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(call.get());
    cancel();
  }
  EXPECT_EQ(sink_->With("frag result not taken: the job stayed busy until the call's deadline", "warn").size(), 1u);
  EXPECT_TRUE(cycle_->AddFragResult(ResultFor(frag, 0), logger_)) << "taken once the lock is free";
  EXPECT_EQ(busy.task->SuccessfulFileNum(), 1);
}

TEST_F(FinalizerTest, TwoJobsFinalizeInParallel) {
  auto fin = MakeFinalizer();
  AddJob("job-p1");
  AddJob("job-p2");
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> sawBoth{0};
  // Each completion waits for the other job's: serial conclusions would never see both.
  files_->onComplete = [&](const std::string&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) ++sawBoth;
  };
  fin->Start();
  ASSERT_TRUE(queue_->Send(cx_common::Background(), std::make_shared<TaskConclusion>(TaskConclusion{kSuccess, "", "job-p1"})));
  ASSERT_TRUE(queue_->Send(cx_common::Background(), std::make_shared<TaskConclusion>(TaskConclusion{kSuccess, "", "job-p2"})));
  ASSERT_TRUE(queue_->Send(cx_common::Background(), nullptr));  // an empty one is skipped
  for (int i = 0; i < 1000 && (admin_->GetTask("job-p1") || admin_->GetTask("job-p2")); ++i) std::this_thread::sleep_for(10ms);
  fin->WaitIdle();
  EXPECT_EQ(sawBoth.load(), 2);
  EXPECT_EQ(admin_->GetTask("job-p1"), nullptr);
  EXPECT_EQ(admin_->GetTask("job-p2"), nullptr);
  EXPECT_EQ(sink_->With("got nil *TaskConclusion", "warn").size(), 1u);
}

TEST_F(FinalizerTest, The1001stPendingConclusionWaits) {
  for (int i = 0; i < static_cast<int>(queCap); ++i) {
    ASSERT_TRUE(queue_->Send(cx_common::Background(),
                             std::make_shared<TaskConclusion>(TaskConclusion{kSuccess, "", "j" + std::to_string(i)})));
  }
  auto job = AddJob("job-wait");
  auto late = std::async(std::launch::async, [&] { cycle_->NotifyTaskFinalize(job.task, kSuccess, "", logger_); });
  EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
  auto first = queue_->Receive(cx_common::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->JobId, "j0");
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
}

// A frag result arriving while the re-sender, the heartbeat cron and the finalizer run for the
// same job: every frag is folded once, the job concludes once, nothing waits for ever.
TEST_F(FinalizerTest, ResultsResenderCronAndFinalizerTogether) {
  constexpr int kFrags = 40, kFiles = 3;
  SetTimings([](FragTimings& t) {
    t.fragTimeoutSec = 15;
    t.fragRetryMaxTimes = 1'000'000;
    t.heartbeatCron = 10s;
    t.redistributeEvery = 10s;
    t.fragInterval = 10ms;
  });
  auto job = AddJob("job-race");
  std::vector<models::FragPtr> frags;
  for (int i = 1; i <= kFrags; ++i) {
    frags.push_back(std::make_shared<models::Frag>(MakeFrag("job-race", i, kFiles).BaseInfo));
    ASSERT_TRUE(cycle_->HandleFrag(*frags.back(), logger_).has_value());
  }
  ASSERT_TRUE(job.task->SetQuickListOver(true).has_value());
  ASSERT_TRUE(job.task->SetSlowListOver(true).has_value());
  auto fin = MakeFinalizer();
  fin->Start();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock_->Advance(5s);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto hb = std::async(std::launch::async, [&] { return cycle_->FragHBCron(job.ctx, "job-race"); });
  auto rs = std::async(std::launch::async, [&] { return cycle_->RedistributeTimeoutFrags(job.ctx, "job-race"); });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kFrags; i += 4) {
        // Sent with the retry count the frag holds now, again until it is taken; a second copy
        // after it was taken is answered true and changes nothing.
        for (int tries = 0; tries < 1000; ++tries) {
          auto rec = Unfinished("job-race", i + 1);
          if (!rec) break;
          (void)cycle_->AddFragResult(ResultFor(*frags[i], rec->RuntimeInfo.Retry.load()), logger_);
        }
        EXPECT_TRUE(cycle_->AddFragResult(ResultFor(*frags[i], 0), logger_));
        cycle_->UpdateFragHeart("job-race", i + 1, logger_);
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(hb.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(hb.get().has_value());
  for (int i = 0; i < 3000 && admin_->GetTask("job-race"); ++i) std::this_thread::sleep_for(10ms);
  fin->WaitIdle();
  ASSERT_EQ(rs.wait_for(30s), std::future_status::ready);
  stop = true;
  ticker.join();
  EXPECT_EQ(admin_->GetTask("job-race"), nullptr);
  EXPECT_EQ(job.task->SuccessfulFileNum(), kFrags * kFiles);
  EXPECT_EQ(job.task->SuccessfulFragNum(), kFrags);
  EXPECT_EQ(job.task->GetState(), kSuccess);
  EXPECT_EQ(files_->completions.load(), 1);
}

}  // namespace
}  // namespace lister::service::scheduler
