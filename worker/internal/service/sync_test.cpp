// The per-job loops that keep a job in step with the lister: heartbeat, speed exchange, state
// poll and token top-up, each step driven by hand against a scripted lister, and the loops
// themselves at their periods.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "worker/internal/service/fixture_testing.h"

namespace worker::service {
namespace {

using namespace testfix;
using testing_support::PollUntil;

// Settings, clock and held files have to be in place before the first Job() or Make(), because the
// worker is built from them there. State() may be called again at any point: the newer script
// replaces the older one, which the tests use to turn a running job into a stopped one.
class SyncTest : public ServiceFixture {
 protected:
  // Scripts the job at the lister, builds the worker if the test has not done so, and loads the
  // job through the worker. A failed load is recorded with EXPECT, since gtest's ASSERT cannot be
  // used in a function that returns a value; the caller then gets nullptr.
  std::shared_ptr<task> Job(const std::string& id = "j") {
    AddJob(DefaultJob(id));
    if (!worker) Make();
    auto t = worker->TaskLoadOrStore(cx_common::Background(), id);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? *t : nullptr;
  }
  void State(::api::TaskState state, int64_t qps) {
    // The answer is captured by value because the handler runs on later calls, when State() has
    // long returned.
    lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>(
        "ReceiveTaskState", [state, qps](const auto&, auto* r) {
          r->set_taskstate(state);
          r->set_qpslimit(qps);
          return grpc::Status::OK;
        });
  }
};

// Two reports of the same job, first at speed 0 and then at 5000. Both frags are held each time,
// yet the first report leaves the frag set empty and logs the slowness, and only the second names
// 21 and 22.
TEST_F(SyncTest, TheHeartbeatNamesTheJobsFragsOnlyWhileBytesMove) {
  // The files have to be still in progress at both reports, or the expected 2 files and 12 bytes
  // would not hold.
  hold = {"a", "b"};
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 21, {File{.Path = "a", .Size = 5, .UploadId = "", .SrcEtag = "", .SrcCrc64 = ""}}, 0, 5));
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 22, {File{.Path = "b", .Size = 7, .UploadId = "", .SrcEtag = "", .SrcCrc64 = ""}}, 0, 7));
  auto tr = TransferOf(0);
  tr->real = 0;
  worker->reportMaster(t);
  tr->real = 5000;
  worker->reportMaster(t);
  auto reqs = lister.Requests<::api::ReceiveWorkRequest>("ReceiveWork");
  ASSERT_EQ(reqs.size(), 2u);
  const auto& slow = reqs[0].work();
  EXPECT_EQ(slow.taskinfo().taskid(), "j");
  EXPECT_EQ(slow.taskinfo().fragidset_size(), 0);
  EXPECT_EQ(slow.taskinfo().speedallocated(), 8'000'000);
  EXPECT_EQ(slow.taskinfo().concurrentfilenum(), 2);
  // The sizes of the files under way: 5 of "a" plus 7 of "b".
  EXPECT_EQ(slow.taskinfo().concurrentfilesize(), 12);
  EXPECT_EQ(slow.workerip(), "10.1.2.3");  // the host's address, found at each heartbeat
  EXPECT_EQ(slow.workerport(), 9123);
  EXPECT_FLOAT_EQ(slow.baseinfo().memory(), 40.f);
  // Counted after both reports, so the one at speed 5000 added no such line.
  EXPECT_EQ(sink->Count("speed too slow"), 1u);
  const auto& moving = reqs[1].work().taskinfo();
  EXPECT_EQ(moving.speedinuse(), 5000);
  // Compared as sets, so the order in which the ids are sent does not matter.
  EXPECT_EQ(std::set<int64_t>(moving.fragidset().begin(), moving.fragidset().end()), (std::set<int64_t>{21, 22}));
}

// The counterpart of the test above: speed 0 counts as slow only while frags are held. An idle job
// still sends its heartbeat, but without the log line.
TEST_F(SyncTest, AJobThatHoldsNoFragIsNotSlow) {
  auto t = Job();
  worker->reportMaster(t);  // nothing moves and nothing is held
  ASSERT_EQ(lister.Calls("ReceiveWork"), 1);
  EXPECT_EQ(sink->Count("speed too slow"), 0u) << sink->Text();
}

TEST_F(SyncTest, ARefusedTokenTopUpIsAnErrorWhileRunningAndExpectedOnceStopping) {
  auto job = DefaultJob("j");
  job.set_limitqps(1000);  // the bucket lacks tokens, so the top-up asks
  AddJob(job);
  // With time standing still no token flows in between the two top-ups, so the second one also
  // finds the bucket short and asks. On a running clock the expected 2 calls could drop to 1.
  clock = std::make_shared<cx_common::FakeClock>();
  Make();
  auto t = *worker->TaskLoadOrStore(cx_common::Background(), "j");
  lister.On<::api::ReceiveTaskQpsConsumeRequest, ::api::ReceiveTaskQpsConsumeResponse>(
      "ReceiveTaskQpsConsume", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"); });
  worker->processLimiterController(t);
  EXPECT_EQ(sink->Count("ERROR\t"), 1u) << sink->Text();
  // Stopping changes only the level of the log line: the second refusal is still recorded under
  // the same name, which makes 2, while the count of ERROR lines stays at 1.
  worker->BeginStopping();
  worker->processLimiterController(t);
  EXPECT_EQ(lister.Calls("ReceiveTaskQpsConsume"), 2);
  EXPECT_EQ(sink->Count("ReceiveTaskQpsConsumeException"), 2u);
  EXPECT_EQ(sink->Count("ERROR\t"), 1u) << sink->Text();
}

// A job that ends while its token top-up waits for the lister cancels that call: the job's end,
// not a failure of the lister, and not logged as one.
TEST_F(SyncTest, AJobEndedDuringATokenTopUpLogsNoListerFailure) {
  // Frees the scripted handler on every way out of the test, including an early return by ASSERT;
  // otherwise the handler would loop on and hold up the lister's shutdown. The handler owns a
  // share of the flag, so it can still read it after the test body is gone.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Release() { *flag = true; }
  } release;
  auto job = DefaultJob("j");
  job.set_limitqps(1000);  // the bucket lacks tokens, so the top-up asks
  AddJob(job);
  Make();
  auto t = *worker->TaskLoadOrStore(cx_common::Background(), "j");
  lister.On<::api::ReceiveTaskQpsConsumeRequest, ::api::ReceiveTaskQpsConsumeResponse>(
      "ReceiveTaskQpsConsume", [flag = release.flag](const auto&, auto*) {
        while (!*flag) std::this_thread::sleep_for(5ms);
        return grpc::Status::OK;
      });
  // The top-up needs a thread of its own, because it blocks on a lister that does not answer until
  // the flag is set.
  std::thread topUp([&] { worker->processLimiterController(t); });
  // The result is kept and asserted only after the join. An ASSERT that returned here would
  // destroy a joinable std::thread, which terminates the whole process.
  const bool asked = lister.WaitCalls("ReceiveTaskQpsConsume", 1);
  t->ClearFunc();  // the job's end cancels its context
  topUp.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(t->Ctx->Done());
  EXPECT_EQ(sink->Count("ReceiveTaskQpsConsumeException"), 0u) << sink->Text();
  EXPECT_EQ(sink->Count("ERROR\t"), 0u) << sink->Text();
}

// One heartbeat makes two tries. The failure is logged after the last of them only, so two refused
// calls give one log line and the lister's text appears once.
TEST_F(SyncTest, AHeartbeatThatFailsTwiceIsLoggedOnceWithTheError) {
  auto t = Job();
  lister.On<::api::ReceiveWorkRequest, ::api::ReceiveWorkResponse>(
      "ReceiveWork", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lister busy"); });
  worker->reportMaster(t);
  EXPECT_EQ(lister.Calls("ReceiveWork"), 2);
  EXPECT_EQ(sink->Count("reportSpeedMasterResult"), 1u);
  EXPECT_EQ(sink->Count("lister busy"), 1u);
}

// A fake clock that keeps the length of every sleep begun on it, so that a test picks the pauses
// of one step out of those of the job's own loops.
class PauseLog final : public cx_common::Clock {
 public:
  cx_common::TimePoint Now() const override { return fake.Now(); }
  cx_common::WallTime WallNow() const override { return fake.WallNow(); }
  bool SleepUntil(const ContextPtr& ctx, cx_common::TimePoint deadline) override {
    {
      // The lock covers just the note of the length. Held during the sleep as well, it would block
      // the thread that waits for this very sleep and then advances the clock, and neither could
      // go on.
      std::lock_guard lock(mu_);
      lengths_.push_back(deadline - fake.Now());
    }
    cv_.notify_all();
    // A waiter may wake before the fake clock has seen this sleep. That does no harm, as the
    // deadline is an absolute time: an Advance made in the gap still counts towards it.
    return fake.SleepUntil(ctx, deadline);
  }
  // Blocks until `n` sleeps of length `d` have begun (or 10 s of real time pass).
  bool WaitForSleepsOf(Duration d, int n) {
    // Only sleeps of exactly length `d` count, so the pause under test should differ from the
    // pauses of the job's loops, or theirs would be counted too. The wait itself runs on real
    // time, so a missing pause gives false instead of a hang.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::count(lengths_.begin(), lengths_.end(), d) >= n; });
  }
  int SleepsOf(Duration d) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lengths_.begin(), lengths_.end(), d));
  }
  // Public so that a test can move the time on.
  cx_common::FakeClock fake;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> lengths_;
};

// Each step is run until it gives up, with the clock advanced by one pause at a time. The
// heartbeat should sleep 2 times for 1 s and the frag report 3 times for 5 s, that is, once per
// try and not merely between tries.
TEST_F(SyncTest, TheHeartbeatAndTheFragReportPauseAfterEveryFailedTryTheLastIncluded) {
  settings.timings.heartbeatRetryPause = 1s;
  settings.timings.fragResultRetryPause = 5s;
  settings.UpdateFragResultRetryNum = 3;
  // Kept under its own type as well, since `clock` gives no access to the log of pauses.
  auto pauses = std::make_shared<PauseLog>();
  clock = pauses;
  lister.On<::api::ReceiveWorkRequest, ::api::ReceiveWorkResponse>(
      "ReceiveWork", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "lister busy"); });
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult", [](const auto&, auto* r) {
        // The call itself succeeds here; a result of false in an OK answer counts as a failed try
        // just as an error status does.
        r->set_res(false);
        return grpc::Status::OK;
      });
  auto t = Job();
  auto frag = std::make_shared<::api::FragResult>();
  frag->set_taskid("j");
  frag->set_fragid(3);
  struct Case {
    const char* name;
    const char* method;
    int tries;
    Duration pause;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"heartbeat", "ReceiveWork", 2, 1s, [&] { worker->reportMaster(t); }},
      {"frag report", "ReceiveFragResult", 3, 5s, [&] { worker->ReportFragResult(t->Ctx, t, frag); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step sleeps on the fake clock, which only this thread advances, so it has to run on
    // another one.
    std::thread run(c.step);
    for (int i = 1; i <= c.tries; ++i) {
      // The pause must have begun before the clock moves. A sleep begun after the Advance would
      // take its deadline from the later time and need another one to end.
      if (!pauses->WaitForSleepsOf(c.pause, i)) {
        ADD_FAILURE() << "no pause " << i;
        pauses->fake.Advance(30min);  // whatever it sleeps on, the step ends
        break;
      }
      // While the step sleeps it makes no further call, so the count is exact: 1 call at the first
      // pause, 2 at the second.
      EXPECT_EQ(lister.Calls(c.method), i) << "the pause follows try " << i;
      pauses->fake.Advance(c.pause);
    }
    run.join();
    EXPECT_EQ(lister.Calls(c.method), c.tries);
    // As many pauses as tries, which is where a step that skipped the pause after its last try
    // would fail.
    EXPECT_EQ(pauses->SleepsOf(c.pause), c.tries);
  }
  EXPECT_FALSE(t->Frags.Load(3));
}

// A grant of 0 has to replace the 8'000'000 held before and must not be read as "no answer". The
// second half fails the exchange and expects the grant to stay as it was.
TEST_F(SyncTest, TheSpeedExchangeAppliesTheNextGrantAlsoWhenItIsZero) {
  auto t = Job();
  auto tr = TransferOf(0);
  tr->real = 3000;
  lister.On<::api::NextSpeedRequest, ::api::NextSpeedResponse>("ReceiveJobNextSpeed", [](const auto&, auto* r) {
    r->set_nextspeed(0);
    return grpc::Status::OK;
  });
  worker->getNextSpeed(t);
  auto reqs = lister.Requests<::api::NextSpeedRequest>("ReceiveJobNextSpeed");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].jobid(), "j");
  // The request carries the grant held before the exchange, not the one that the answer brings.
  EXPECT_EQ(reqs[0].allocatedspeed(), 8'000'000);
  EXPECT_EQ(reqs[0].realspeed(), 3000);
  EXPECT_EQ(reqs[0].workerspeed(), 123456);
  EXPECT_EQ(reqs[0].workerip(), "10.9.8.7");
  EXPECT_EQ(tr->limit.load(), 0);
  // A failed exchange keeps the grant.
  tr->limit = 77;
  lister.On<::api::NextSpeedRequest, ::api::NextSpeedResponse>(
      "ReceiveJobNextSpeed", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::INTERNAL, "no"); });
  worker->getNextSpeed(t);
  // 77 is a value that neither the start nor the lister's answer sets, so finding it again shows
  // that nothing was written.
  EXPECT_EQ(tr->limit.load(), 77);
  EXPECT_EQ(sink->Count("ReceiveJobNextSpeedError"), 1u);
}

// Polls each state twice on a job of its own. The five final states must send the clear signal
// once and keep the request rate; the other three must send none and take over the rate of 50.
TEST_F(SyncTest, StatesEndTheJobOnceOrSetItsRequestRate) {
  struct Case {
    ::api::TaskState state;
    bool final;
  };
  const Case cases[] = {{::api::SUCCESS, true},  {::api::FAILURE, true}, {::api::DELETION, true},
                        {::api::STOP, true},     {::api::UNKNOWN_AGENT_STATE, true}, {::api::RUNNING, false},
                        {::api::UNKNOWN, false}, {::api::RETRY, false}};
  Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::api::TaskState_Name(c.state));
    // A fresh id for every case, because a final state removes its job from the worker.
    const std::string id = "s" + std::to_string(n++);
    auto t = Job(id);
    State(c.state, 50);
    // The log sink is shared by all the cases, so each one looks at the increase and not at the
    // total.
    const size_t before = sink->Count("Before ClearTask Signal Send");
    // LimitQps 100: the upper level holds 10 of 11.
    ASSERT_EQ(t->QpsLimiter->NeedToken(), 1);
    worker->processSyncTaskStateTiming(t);
    // For a final state this poll finds the signal already sent and skips it; the line it logs is
    // counted after the loop, one for each of the 5 final cases.
    worker->processSyncTaskStateTiming(t);
    EXPECT_EQ(t->TaskState.load(), static_cast<int32_t>(c.state));
    if (c.final) {
      EXPECT_EQ(sink->Count("Before ClearTask Signal Send") - before, 1u);
      EXPECT_TRUE(t->clearSignalSent.load());
      EXPECT_EQ(t->QpsLimiter->NeedToken(), 1);  // the rate is left alone
      // Init() has not been called, so the test drives one turn of the teardown by hand, and that
      // turn removes the job.
      ASSERT_TRUE(worker->CronClearTaskTurn());
      EXPECT_EQ(worker->FindTask(id), nullptr);
    } else {
      EXPECT_EQ(sink->Count("Before ClearTask Signal Send") - before, 0u);
      // Rate 50: the upper capacity is ceil(50 x 1.02) = 51 while it still holds 10.
      EXPECT_EQ(t->QpsLimiter->NeedToken(), 41);
      EXPECT_NE(worker->FindTask(id), nullptr);
    }
  }
  EXPECT_EQ(sink->Count("SyncTaskStateTiming Finish (clear signal already sent, skip)"), 5u);
}

TEST_F(SyncTest, AFailedStatePollChangesNothing) {
  auto t = Job();
  lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>(
      "ReceiveTaskState", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::INTERNAL, "down"); });
  worker->processSyncTaskStateTiming(t);
  EXPECT_EQ(t->TaskState.load(), 0);
  // Still the 11 - 10 = 1 of the original rate; a rate taken from the failed answer would have
  // changed the capacity.
  EXPECT_EQ(t->QpsLimiter->NeedToken(), 1);
  EXPECT_EQ(sink->Count("ReceiveTaskStateException"), 1u);
}

// The scripted lister answers after 1500 ms, the calls may take 200 ms. Each step must come back
// well before the answer could, and log the failure once.
TEST_F(SyncTest, CallsThatAreNeverAnsweredEndByTheirTimeLimit) {
  settings.timings.callTimeout = 200ms;
  // With a single try the frag report waits for one time limit only and logs one failure, like the
  // other two steps.
  settings.UpdateFragResultRetryNum = 1;
  // Generic parameters let the one handler serve three different pairs of messages.
  auto slow = [](const auto&, auto*) {
    std::this_thread::sleep_for(1500ms);
    return grpc::Status::OK;
  };
  lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>("ReceiveTaskState", slow);
  lister.On<::api::ReceiveTaskQpsConsumeRequest, ::api::ReceiveTaskQpsConsumeResponse>("ReceiveTaskQpsConsume", slow);
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>("ReceiveFragResult", slow);
  auto job = DefaultJob("j");
  job.set_limitqps(1000);  // the bucket lacks tokens, so the top-up asks
  AddJob(job);
  Make();
  auto t = *worker->TaskLoadOrStore(cx_common::Background(), "j");
  struct Case {
    const char* name;
    std::function<void()> step;
    const char* logged;
  };
  auto frag = std::make_shared<::api::FragResult>();
  frag->set_taskid("j");
  frag->set_fragid(3);
  const Case cases[] = {
      {"state poll", [&] { worker->processSyncTaskStateTiming(t); }, "ReceiveTaskStateException"},
      {"token top-up", [&] { worker->processLimiterController(t); }, "ReceiveTaskQpsConsumeException"},
      {"frag report", [&] { worker->ReportFragResult(t->Ctx, t, frag); }, "ReceiveFragResultException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    c.step();
    // The bound leaves 1000 ms of slack above the limit of 200 ms and still lies below the 1500 ms
    // of the answer, so passing it means that the limit ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_EQ(sink->Count(c.logged), 1u);
  }
}

TEST_F(SyncTest, TheTokenTopUpAsksForWhatTheBucketLacks) {
  auto job = DefaultJob("j");
  job.set_limitqps(1000);  // 100 of 102
  AddJob(job);
  clock = std::make_shared<cx_common::FakeClock>();  // no token seeps while the test looks
  Make();
  auto t = *worker->TaskLoadOrStore(cx_common::Background(), "j");
  lister.On<::api::ReceiveTaskQpsConsumeRequest, ::api::ReceiveTaskQpsConsumeResponse>(
      "ReceiveTaskQpsConsume", [](const ::api::ReceiveTaskQpsConsumeRequest& q, auto* r) {
        // Grants exactly what was asked for: 102 - 100 = 2 tokens, after which the bucket is full.
        r->set_taskqpslimit(q.needqpstoken());
        return grpc::Status::OK;
      });
  worker->processLimiterController(t);
  auto reqs = lister.Requests<::api::ReceiveTaskQpsConsumeRequest>("ReceiveTaskQpsConsume");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].taskid(), "j");
  EXPECT_EQ(reqs[0].needqpstoken(), 2);
  EXPECT_EQ(t->QpsLimiter->NeedToken(), 0);
  // Full: no call.
  worker->processLimiterController(t);
  EXPECT_EQ(lister.Calls("ReceiveTaskQpsConsume"), 1);
  EXPECT_EQ(sink->Count("NoNeedReceiveTaskQpsConsume"), 1u);
}

TEST_F(SyncTest, TheLoopsRunAtTheirPeriodsAndEndWithTheJob) {
  // The periods are set before Job(), because the job's loops start with the job.
  settings.timings.heartbeatPeriod = 20ms;
  settings.timings.speedPeriod = 20ms;
  settings.timings.statePeriod = 20ms;
  settings.timings.tokenPeriod = 20ms;
  // Scripted before the job exists, so that its first state poll already finds an answer.
  State(::api::RUNNING, 50);
  lister.On<::api::NextSpeedRequest, ::api::NextSpeedResponse>("ReceiveJobNextSpeed", [](const auto&, auto* r) {
    r->set_nextspeed(9000);
    return grpc::Status::OK;
  });
  auto t = Job();
  EXPECT_TRUE(lister.WaitCalls("ReceiveWork", 2));
  EXPECT_TRUE(lister.WaitCalls("ReceiveJobNextSpeed", 2));
  EXPECT_TRUE(lister.WaitCalls("ReceiveTaskState", 2));
  // One call is all that can be relied on, since a full bucket makes the loop skip the lister.
  EXPECT_TRUE(lister.WaitCalls("ReceiveTaskQpsConsume", 1));
  EXPECT_EQ(TransferOf(0)->limit.load(), 9000);
  // A final state tears the job down through the teardown loop, once.
  State(::api::STOP, 0);
  // The job's loops have run without Init(); the teardown that takes the clear signal needs it.
  // ASSERT_TRUE leaves only the lambda here, so a failed Init() is recorded and the test goes on
  // to the polls below.
  std::thread init([&] { ASSERT_TRUE(worker->Init()); });
  init.join();
  ASSERT_TRUE(PollUntil([&] { return worker->FindTask("j") == nullptr; }));
  ASSERT_TRUE(PollUntil([&] { return sink->Count("task ctx done") >= 3; }));  // pull, heartbeat, speed
  ASSERT_TRUE(PollUntil([&] { return sink->Count("SyncTaskStateTiming Complete") == 1; }));
  ASSERT_TRUE(PollUntil([&] { return sink->Count("ClearTaskLimiterController") == 1; }));
  // Read once the state loop has logged its end. The 100 ms that follow are five periods of 20 ms,
  // in which a loop still alive would have polled again.
  const int64_t calls = lister.Calls("ReceiveTaskState");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lister.Calls("ReceiveTaskState"), calls);
  EXPECT_EQ(sink->Count("ClearTask Finish"), 1u);
}

}  // namespace
}  // namespace worker::service
