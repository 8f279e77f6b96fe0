// The worker's service layer against a scripted lister: the lister connection, the worker
// report, the job poll and the creation of job entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "worker/internal/service/fixture_testing.h"
#include "worker/internal/service/group.h"

namespace worker::service {
namespace {

using namespace testfix;
using testing_support::PollUntil;

using ServiceTest = ServiceFixture;

TEST_F(ServiceTest, ReportWorkerCarriesAddressPortRegionLoadAndToken) {
  Make();
  worker->ReportWorker();
  auto reqs = lister.Requests<::api::ReceiveWorkRequest>("ReceiveWork");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& w = reqs[0].work();
  EXPECT_EQ(w.workerip(), "10.9.8.7");
  EXPECT_EQ(w.workerport(), 9123);
  EXPECT_EQ(w.region(), "ap-test");
  EXPECT_TRUE(w.isquarl());
  EXPECT_FLOAT_EQ(w.baseinfo().cpu(), 0.5f);
  EXPECT_FLOAT_EQ(w.baseinfo().memory(), 40.f);
  EXPECT_GT(w.baseinfo().timestamp(), 1'600'000'000);
  // The worker's own report names no job.
  EXPECT_EQ(w.taskinfo().taskid(), "");
  EXPECT_EQ(w.taskinfo().fragidset_size(), 0);
  EXPECT_EQ(lister.Tokens("ReceiveWork"), std::vector<std::string>{"tok-1"});
  EXPECT_EQ(sink->Count("ReportWorkerResult"), 1u);
}

TEST_F(ServiceTest, ReportWorkerRedialsAndRetriesUntilTheListerIsBack) {
  Make();
  lister.Stop();
  std::thread report([&] { worker->ReportWorker(); });
  const bool failedThrice = PollUntil([&] { return sink->Count("\tReportWorker error\t") >= 3; });
  const bool back = lister.Restart();
  if (!back) worker->Stop();  // ends the retries
  report.join();
  ASSERT_TRUE(failedThrice);
  ASSERT_TRUE(back);
  EXPECT_EQ(lister.Calls("ReceiveWork"), 1);
  // One dial by the test, one after each failed report.
  EXPECT_EQ(conn->Dials(), 1 + static_cast<int64_t>(sink->Count("\tReportWorker error\t")));
  EXPECT_EQ(sink->Count("ReportWorkerResult"), 1u);
}

TEST_F(ServiceTest, TheConnectionIsSwappedWhileOtherTasksCallThroughIt) {
  Make();
  constexpr int kCallers = 4, kCalls = 40;
  std::atomic<int> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      EXPECT_TRUE(conn->initListerConn());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < kCalls; ++k) {
        auto c = conn->Client();
        ASSERT_TRUE(c);
        ::api::ReceiveWorkRequest req;
        auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 5s);
        if ((*c)->ReceiveWork(ctx, req)) ++ok;
        else ++failed;
        cancel();
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  swapper.join();
  // A call keeps the connection it started on, so a swap fails none of them.
  EXPECT_EQ(ok.load(), kCallers * kCalls);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(conn->Dials(), 2);
}

TEST_F(ServiceTest, WithoutDialTimeTheLayerNeverStartsAndStopEndsTheTries) {
  ListerConn zero({.Addr = lister.hostPort(), .Timeout = 0}, log);
  EXPECT_FALSE(zero.initListerConn());
  EXPECT_FALSE(zero.Client());
  Deps d;
  d.lister = std::make_shared<ListerConn>(ListerConnSettings{.Addr = lister.hostPort(), .Timeout = 0}, log);
  d.load = load;
  d.log = log;
  mainWorker w(settings, std::move(d));
  Status started = cx_common::Ok();
  std::thread init([&] { started = w.Init(); });
  ASSERT_TRUE(PollUntil([&] { return sink->Count("initListerConnFail") >= 4; }));
  w.Stop();
  init.join();
  EXPECT_FALSE(started);
  EXPECT_EQ(lister.Calls("ReceiveWork"), 0);
}

TEST_F(ServiceTest, AnUnusableTlsSettingFailsTheDialNamingIt) {
  ListerConnSettings s;
  s.Addr = lister.hostPort();
  s.Timeout = 5;
  s.Tls.CaFile = "/nonexistent/ca.pem";
  ListerConn c(s, log);
  EXPECT_FALSE(c.initListerConn());
  EXPECT_FALSE(c.Client());
  EXPECT_EQ(sink->Count("initListerConnFail"), 1u);
  EXPECT_NE(sink->Text().find("/nonexistent/ca.pem"), std::string::npos) << sink->Text();
}

// The lister offers jobs only to workers it has a report of; a slow first report must not be
// overtaken by the first poll, whose empty answer would hold the worker idle for a poll period.
TEST_F(ServiceTest, TheFirstJobPollWaitsForTheFirstWorkerReport) {
  // Shared with the handlers, which the lister keeps after this body ends and may still call.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> order;
    void Add(const char* what) {
      std::lock_guard lock(mu);
      order.emplace_back(what);
    }
  };
  auto seen = std::make_shared<Seen>();
  lister.On<::api::ReceiveWorkRequest, ::api::ReceiveWorkResponse>("ReceiveWork", [seen](const auto&, auto*) {
    std::this_thread::sleep_for(300ms);
    seen->Add("report answered");
    return grpc::Status::OK;
  });
  lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
      "ReceiveExecutedJobInfo", [seen](const auto&, auto*) {
        seen->Add("poll");
        return grpc::Status::OK;
      });
  Make();
  ASSERT_TRUE(worker->Init());
  // The stub counts a call before its handler runs: wait for the poll's handler itself.
  const bool polled = PollUntil([&] {
    std::lock_guard lock(seen->mu);
    return std::find(seen->order.begin(), seen->order.end(), "poll") != seen->order.end();
  });
  worker->Stop();
  ASSERT_TRUE(polled);
  std::lock_guard lock(seen->mu);
  // A report the lister was slow to answer may be tried again; the poll still comes after the
  // first answer.
  EXPECT_EQ(seen->order.front(), "report answered");
}

TEST_F(ServiceTest, JobPollCreatesOfferedJobsAndAppliesTheirGrants) {
  AddJob(DefaultJob("j1"));
  lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
      "ReceiveExecutedJobInfo", [](const auto&, auto* r) {
        (*r->mutable_newjobs())["j1"] = 4000;
        (*r->mutable_newjobs())["gone"] = 5000;
        return grpc::Status::OK;
      });
  Make();
  worker->getExecutableJobs();
  auto t = worker->FindTask("j1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Transfer->GetSpeedInfo(cx_common::Background()).limit, 4000);
  EXPECT_EQ(worker->FindTask("gone"), nullptr);
  // A job the lister cannot describe: the creation is tried once more by the grant.
  auto infos = lister.Requests<::api::ReceiveTaskInfoRequest>("ReceiveTaskInfo");
  int gone = 0;
  for (const auto& q : infos) gone += q.taskid() == "gone";
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(sink->Count("ExecutableJobsInitJobError"), 1u);
  EXPECT_EQ(sink->Count("ExecutableJobsInitJobSpeedAllocateError"), 1u);

  // Offered again while held: nothing is made, the new grant still applies, and the poll names
  // the job as current.
  lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
      "ReceiveExecutedJobInfo", [](const auto&, auto* r) {
        (*r->mutable_newjobs())["j1"] = 7000;
        return grpc::Status::OK;
      });
  worker->getExecutableJobs();
  EXPECT_EQ(worker->FindTask("j1"), t);
  EXPECT_EQ(t->Transfer->GetSpeedInfo(cx_common::Background()).limit, 7000);
  auto polls = lister.Requests<::api::ReceiveExecutedJobInfoRequest>("ReceiveExecutedJobInfo");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].currentjobids_size(), 0);
  ASSERT_EQ(polls[1].currentjobids_size(), 1);
  EXPECT_EQ(polls[1].currentjobids(0), "j1");
  EXPECT_EQ(polls[1].workerip(), "10.9.8.7");
  EXPECT_EQ(polls[1].workerport(), 9123);
  infos = lister.Requests<::api::ReceiveTaskInfoRequest>("ReceiveTaskInfo");
  int j1 = 0;
  for (const auto& q : infos) j1 += q.taskid() == "j1";
  EXPECT_EQ(j1, 1);
}

// ---- the task group's threads ----------------------------------------------------------------

// Set when the thread that armed it has ended: a thread-local's destructor runs as the thread
// exits, after its task, and takes its time, so that only a join sees it done.
struct ThreadEnd {
  std::shared_ptr<std::atomic<bool>> gone;
  ~ThreadEnd() {
    if (!gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gone->store(true);
  }
};
thread_local ThreadEnd threadEnd;
std::shared_ptr<std::atomic<bool>> ArmThreadEnd() {
  threadEnd.gone = std::make_shared<std::atomic<bool>>(false);
  return threadEnd.gone;
}

// Each way a group's ended thread is joined: its Wait, its destructor, and, for a group whose
// last holder was its own task, the next Go and Wait of another group.
TEST(TaskGroupThreads, EndedTasksThreadsAreJoined) {
  enum class By { kWait, kDestructor, kAnotherGroup };
  for (By by : {By::kWait, By::kDestructor, By::kAnotherGroup}) {
    SCOPED_TRACE(static_cast<int>(by));
    auto group = std::make_shared<TaskGroup>();
    std::weak_ptr<TaskGroup> weak = group;
    std::mutex mu;
    std::shared_ptr<std::atomic<bool>> gone;
    std::atomic<bool> release{false};
    group->Go([&] {
      {
        std::lock_guard lock(mu);
        gone = ArmThreadEnd();
      }
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(PollUntil([&] {
      std::lock_guard lock(mu);
      return gone != nullptr;
    }));
    switch (by) {
      case By::kWait:
        release = true;
        ASSERT_TRUE(group->Wait(std::chrono::seconds(10)));
        break;
      case By::kDestructor:
        release = true;
        ASSERT_TRUE(PollUntil([&] { return group->Live() == 0; }));
        group.reset();
        break;
      case By::kAnotherGroup: {
        group.reset();  // the task's thread is the last holder: the group goes on it
        release = true;
        ASSERT_TRUE(PollUntil([&] { return weak.expired(); }));
        auto other = std::make_shared<TaskGroup>();
        other->Go([] {});
        ASSERT_TRUE(other->Wait(std::chrono::seconds(10)));
        break;
      }
    }
    EXPECT_TRUE(gone->load()) << "a thread of the group still ran";
  }
}

// Work for a pool made by Held counts as a task of the group until what it holds is gone, whether
// it ran or was dropped unrun: what goes with it (such as a job's entry, whose pools a task of the
// group ends) goes before a Wait can see the group idle.
TEST(TaskGroupThreads, HeldWorkCountsUntilWhatItHoldsIsGone) {
  struct Seen {  // the group's count as the last of what the work holds goes
    std::shared_ptr<TaskGroup> group;
    int64_t* out = nullptr;
    ~Seen() { *out = group->Live(); }
  };
  for (bool run : {true, false}) {
    SCOPED_TRACE(run);
    auto group = std::make_shared<TaskGroup>();
    int64_t liveAsItWent = -1;
    bool ran = false;
    {
      auto seen = std::make_shared<Seen>();
      seen->group = group;
      seen->out = &liveAsItWent;
      std::function<void()> work = group->Held([seen, &ran] { ran = true; });
      seen.reset();
      EXPECT_EQ(group->Live(), 1);
      if (run) work();
    }
    EXPECT_EQ(ran, run);
    EXPECT_EQ(liveAsItWent, 1) << "what the work held went after it stopped counting";
    EXPECT_EQ(group->Live(), 0);
    EXPECT_TRUE(group->Wait(std::chrono::milliseconds(0)));
  }
}

// A group whose last holder is its own task, in a process that then ends: the thread the group
// was destroyed on must be joined before the process is gone. The process is a fresh one, so that
// its exit handlers run in a known order: the check below was registered before the first group,
// so it runs after whatever the groups registered at exit. A joined thread's stack is unmapped
// by its join, because the threads' stacks are made larger than the C library keeps for reuse; an
// ended thread that no one joined keeps it mapped. (The thread checker, in its own build, reports
// such a thread at exit too.)
struct LeftThread {
  std::atomic<pid_t> tid{0};
  std::atomic<char*> stack{nullptr};
};
LeftThread leftThread;

void FailIfTheLeftThreadKeepsItsStack() {
  const long page = sysconf(_SC_PAGESIZE);
  auto* at = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(leftThread.stack.load()) & ~uintptr_t(page - 1));
  unsigned char resident = 0;
  if (mincore(at, page, &resident) == 0) {  // still mapped: the thread was never joined
    static constexpr char kMessage[] = "the thread the group was destroyed on was not joined at exit\n";
    [[maybe_unused]] auto n = write(2, kMessage, sizeof kMessage - 1);
    _exit(3);
  }
}

int EndsWithTheGroupsThreadLeft() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{64} << 20) != 0 ||
      pthread_setattr_default_np(&attr) != 0) {
    return 10;
  }
  pthread_attr_destroy(&attr);
  if (std::atexit(FailIfTheLeftThreadKeepsItsStack) != 0) return 11;
  auto group = std::make_shared<TaskGroup>();
  std::weak_ptr<TaskGroup> weak = group;
  std::atomic<bool> dropped{false};
  group->Go([&] {
    pthread_attr_t own;  // the thread's own stack: a local may live on the address checker's
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &own) == 0) {
      if (pthread_attr_getstack(&own, &base, &size) == 0) leftThread.stack = static_cast<char*>(base) + size - 1;
      pthread_attr_destroy(&own);
    }
    leftThread.tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!dropped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  group.reset();  // the task's thread is the last holder: the group goes on it
  dropped = true;
  if (!PollUntil([&] { return weak.expired() && leftThread.tid.load() != 0; })) return 12;
  if (leftThread.stack.load() == nullptr) return 13;
  // The thread has ended once the kernel no longer lists it.
  const std::string task = "/proc/self/task/" + std::to_string(leftThread.tid.load());
  if (!PollUntil([&] { return access(task.c_str(), F_OK) != 0; })) return 14;
  return 0;
}

TEST(TaskGroupThreads, AThreadLeftByItsGroupIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(EndsWithTheGroupsThreadLeft()), ::testing::ExitedWithCode(0), "");
}

TEST(QpsBucket, SizesFollowTheJobsRequestLimit) {
  struct Case {
    int64_t limitQps, base, upper;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 2}, Case{100, 10, 11}, Case{101, 11, 12}, Case{1000, 100, 102}}) {
    QpsBucketSize s = QpsBucketSizeOf(c.limitQps);
    EXPECT_EQ(s.baseQpsLimit, c.base) << c.limitQps;
    EXPECT_EQ(s.upperMaxSize, c.upper) << c.limitQps;
  }
}

TEST_F(ServiceTest, TheEntrysBucketIsMadeWithThoseSizes) {
  struct Case {
    int64_t limitQps, need;  // a new bucket is full below and lacks upper - base above
  };
  Make();
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{100, 1}, Case{101, 1}, Case{1000, 2}}) {
    auto job = DefaultJob("q" + std::to_string(c.limitQps));
    job.set_limitqps(c.limitQps);
    AddJob(job);
    auto t = worker->TaskLoadOrStore(cx_common::Background(), job.jobid());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ((*t)->QpsLimiter->NeedToken(), c.need) << c.limitQps;
  }
}

TEST_F(ServiceTest, TwoCreationsAtOnceAskTheListerOnce) {
  AddJob(DefaultJob("j"));
  AnswerTaskInfoAfter(200ms);
  Make();
  std::shared_ptr<task> got[2];
  std::thread a([&] { got[0] = *worker->TaskLoadOrStore(cx_common::Background(), "j"); });
  std::thread b([&] { got[1] = *worker->TaskLoadOrStore(cx_common::Background(), "j"); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 1);
}

TEST_F(ServiceTest, DifferentJobsAreMadeSideBySideWhileOneJobIsMadeOnce) {
  AddJob(DefaultJob("a"));
  AddJob(DefaultJob("b"));
  settings.timings.taskInfoTimeout = 10s;
  AnswerTaskInfoAfter(2s);
  Make();
  const char* asked[] = {"a", "b", "a"};
  Result<std::shared_ptr<task>> got[3] = {cx_common::Fail("not asked"), cx_common::Fail("not asked"),
                                          cx_common::Fail("not asked")};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] { got[i] = worker->TaskLoadOrStore(cx_common::Background(), asked[i]); });
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(got[i] && *got[i]) << asked[i];
  EXPECT_LT(took, 3500ms) << "one job's creation waited for another's";
  EXPECT_EQ(*got[0], *got[2]);
  EXPECT_NE(*got[0], *got[1]);
  EXPECT_EQ(worker->FindTask("a"), *got[0]);
  EXPECT_EQ(worker->FindTask("b"), *got[1]);
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 2);
  std::lock_guard lock(uploads.mu);
  EXPECT_EQ(uploads.configs.size(), 2u);
}

TEST_F(ServiceTest, AFailedCreationLetsTheWaitingCallerTryAgain) {
  AddJob(DefaultJob("f"));
  std::atomic<int> asked{0};
  lister.On<::api::ReceiveTaskInfoRequest, ::api::ReceiveTaskInfoResponse>(
      "ReceiveTaskInfo", [&](const auto& q, auto* r) {
        std::this_thread::sleep_for(300ms);
        if (asked++ == 0) return grpc::Status(grpc::StatusCode::UNKNOWN, "no running task");
        std::lock_guard lock(mu);
        *r->mutable_jobinfo() = jobs.at(q.taskid());
        return grpc::Status::OK;
      });
  Make();
  Result<std::shared_ptr<task>> got[2] = {cx_common::Fail("not asked"), cx_common::Fail("not asked")};
  {
    std::jthread first([&] { got[0] = worker->TaskLoadOrStore(cx_common::Background(), "f"); });
    ASSERT_TRUE(lister.WaitCalls("ReceiveTaskInfo", 1));
    std::jthread second([&] { got[1] = worker->TaskLoadOrStore(cx_common::Background(), "f"); });
  }
  EXPECT_FALSE(got[0]);
  ASSERT_TRUE(got[1]) << got[1].error().Text();
  EXPECT_EQ(worker->FindTask("f"), *got[1]);
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 2);
}

TEST_F(ServiceTest, ASlowJobDescriptionStoresNothing) {
  AddJob(DefaultJob("slow"));
  settings.timings.taskInfoTimeout = 100ms;
  AnswerTaskInfoAfter(400ms);
  Make();
  auto t = worker->TaskLoadOrStore(cx_common::Background(), "slow");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(cx_common::ErrorKind::kDeadline)) << t.error().Text();
  EXPECT_EQ(sink->Count("ReceiveTaskInfoException"), 1u);
  EXPECT_EQ(worker->FindTask("slow"), nullptr);
  EXPECT_TRUE(uploads.configs.empty());
}

TEST_F(ServiceTest, TheJobDescriptionIsLoggedWithBothSecretKeysMasked) {
  AddJob(DefaultJob("j"));
  Make();
  ASSERT_TRUE(worker->TaskLoadOrStore(cx_common::Background(), "j"));
  const std::string text = sink->Text();
  EXPECT_NE(text.find("ReceiveTaskInfoResp"), std::string::npos);
  EXPECT_NE(text.find("SRC-ID"), std::string::npos);
  EXPECT_EQ(text.find("src-SECRET-value"), std::string::npos);
  EXPECT_EQ(text.find("dst-SECRET-value"), std::string::npos);
}

TEST_F(ServiceTest, SecretHeadersAreAppliedButNeverLogged) {
  struct Case {
    std::string name, newHeaders;
    std::map<std::string, std::string> applied;
  };
  const Case cases[] = {
      {"compact", R"({"Authorization":"Bearer auth-SECRET-1","Cache-Control":"no-cache"})",
       {{"Authorization", "Bearer auth-SECRET-1"}, {"Cache-Control", "no-cache"}}},
      {"name and colon on two lines",
       "{\"Authorization\"\n: \"Bearer auth-SECRET-2\",\n \"Cookie\"\n:\"sid=ck-SECRET-2\"}",
       {{"Authorization", "Bearer auth-SECRET-2"}, {"Cookie", "sid=ck-SECRET-2"}}},
      {"escaped name", R"({"Author\u0069zation":"Basic auth-SECRET-3","Proxy-Authorization":"Basic px-SECRET-3"})",
       {{"Authorization", "Basic auth-SECRET-3"}, {"Proxy-Authorization", "Basic px-SECRET-3"}}},
      {"security token", "{\"x-vabo-security-token\"\t\n:\"tok-SECRET-4\", \"x-vabo-meta-a\": \"1\"}",
       {{"x-vabo-security-token", "tok-SECRET-4"}, {"x-vabo-meta-a", "1"}}},
  };
  Make();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto job = DefaultJob("h" + std::to_string(i));
    job.set_newheaders(c.newHeaders);
    AddJob(job);
    ASSERT_TRUE(worker->TaskLoadOrStore(cx_common::Background(), job.jobid()));
    std::lock_guard lock(uploads.mu);
    ASSERT_EQ(uploads.configs.size(), i + 1);
    EXPECT_EQ(uploads.configs[i].NewHeaders, c.applied);
  }
  const std::string text = sink->Text();
  EXPECT_EQ(sink->Count("new headers"), std::size(cases));
  EXPECT_NE(text.find("no-cache"), std::string::npos) << "the other headers are shown";
  for (const char* secret : {"SECRET-1", "SECRET-2", "SECRET-3", "SECRET-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
  }
}

TEST_F(ServiceTest, ARefusedJobLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string srcService = "S3";
    std::string newHeaders = {};
    bool uploaderFails = false, transferFails = false;
    std::string error = {};  // part of the error text
  };
  const Case cases[] = {
      {.name = "lower-case service", .srcService = "s3", .error = "PlatformNotSupported"},
      {.name = "local directory", .srcService = "LOCAL", .error = "PlatformNotSupported"},
      {.name = "service without downloader", .srcService = "KS3", .error = "KS3 downloader not supported yet"},
      {.name = "headers not JSON", .newHeaders = "x-a: 1", .error = "parse"},
      {.name = "headers a list", .newHeaders = "[\"a\"]", .error = "not a JSON object"},
      {.name = "header value a number", .newHeaders = "{\"x-a\": 1}", .error = "not a text"},
      {.name = "uploader fails", .uploaderFails = true, .error = "uploader refused"},
      {.name = "transfer fails", .transferFails = true, .error = "goroutine pool init fail"},
  };
  Make();
  const int64_t poolsBefore = JobPool::Live();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = DefaultJob("bad");
    job.set_srcservice(c.srcService);
    job.set_newheaders(c.newHeaders);
    AddJob(job);
    uploads.fail = c.uploaderFails;
    failTransfer = c.transferFails;
    // Offered again and again, a job that cannot be made must not pile anything up.
    for (int i = 0; i < 3; ++i) {
      auto t = worker->TaskLoadOrStore(cx_common::Background(), "bad");
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().Text().find(c.error), std::string::npos) << t.error().Text();
    }
    EXPECT_EQ(worker->FindTask("bad"), nullptr);
    EXPECT_TRUE(PollUntil([&] { return JobPool::Live() == poolsBefore; })) << JobPool::Live();
  }
  EXPECT_GE(sink->Count("WARN\tPlatformNotSupported\t"), 6u);
  EXPECT_EQ(TransferOf(0), nullptr);
  EXPECT_EQ(lister.Calls("ReceiveFrag"), 0);
}

TEST_F(ServiceTest, DownloadersGetTheJobsFieldsInTheirRowsOrder) {
  auto job = DefaultJob("j");
  job.set_srcsecretid("I");
  job.set_srcsecretkey("K");
  job.set_srcregion("R");
  job.set_srcbucket("B");
  job.set_kodoendpoint("E");
  struct Case {
    std::string service;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"S3", {"I", "K", "R", "B", "j"}},          {"S3International", {"I", "K", "R", "B", "j"}},
      {"S3Protocol", {"I", "K", "B", "j", "E", "R"}}, {"OBS", {"I", "K", "R", "B", "j"}},
      {"OSS", {"I", "K", "R", "B", "j"}},         {"BOS", {"I", "K", "R", "B", "j"}},
      {"VABO", {"I", "K", "R", "B", "j"}},        {"InnerVABO", {"I", "K", "R", "B", "j"}},
      {"KS3", {"I", "K", "R", "B", "j"}},         {"UFile", {"I", "K", "R", "B", "j"}},
      {"KODO", {"I", "K", "R", "B", "j", "E"}},   {"KODOCDN", {"I", "K", "B", "R", "j"}},
      {"USS", {"I", "K", "B", "R", "j"}},         {"AZURE", {"I", "K", "B", "R", "j"}},
      {"URLS", {"R", "j"}},
  };
  DownloaderTable t;
  for (const Case& c : cases) {
    std::vector<std::string> got;
    t.Register(c.service, [&](const std::vector<std::string>& args) -> Result<std::shared_ptr<transfer::TransInMem>> {
      got = args;
      return std::shared_ptr<transfer::TransInMem>(std::make_shared<InMemSource>(std::map<std::string, std::string>{}));
    });
    job.set_srcservice(c.service);
    ASSERT_TRUE(t.New(job)) << c.service;
    EXPECT_EQ(got, c.args) << c.service;
  }
}

TEST_F(ServiceTest, TheUploaderIsMadeFromTheJobsDestination) {
  auto urls = DefaultJob("u");
  urls.set_srcservice("URLS");
  urls.set_newheaders("{}");
  auto s3 = DefaultJob("s");
  s3.set_newheaders("{\"x-vabo-meta-a\": \"1\", \"Cache-Control\": \"no-cache\"}");
  s3.set_savepath("/save/");
  s3.set_storagetype(2);
  s3.set_pathconf(1);
  s3.set_userappid(1250000000);
  AddJob(urls);
  AddJob(s3);
  table.Register("URLS", [](const std::vector<std::string>&) -> Result<std::shared_ptr<transfer::TransInMem>> {
    return std::shared_ptr<transfer::TransInMem>(std::make_shared<InMemSource>(std::map<std::string, std::string>{}));
  });
  Make();
  ASSERT_TRUE(worker->TaskLoadOrStore(cx_common::Background(), "u"));
  ASSERT_TRUE(worker->TaskLoadOrStore(cx_common::Background(), "s"));
  std::lock_guard lock(uploads.mu);
  ASSERT_EQ(uploads.configs.size(), 2u);
  EXPECT_TRUE(uploads.configs[0].IsUrlSrcPlat);
  EXPECT_TRUE(uploads.configs[0].NewHeaders.empty());
  const auto& c = uploads.configs[1];
  EXPECT_FALSE(c.IsUrlSrcPlat);
  EXPECT_EQ(c.SecretId, "DST-ID");
  EXPECT_EQ(c.SecretKey, "dst-SECRET-value");
  EXPECT_EQ(c.Bucket, "dst-1250000000");
  EXPECT_EQ(c.Region, "ap-test");
  EXPECT_EQ(c.AppId, 1250000000);
  EXPECT_EQ(c.SavePath, "/save/");
  EXPECT_EQ(c.StorageType, 2);
  EXPECT_EQ(c.PathConf, 1);
  EXPECT_EQ(c.NewHeaders, (std::map<std::string, std::string>{{"x-vabo-meta-a", "1"}, {"Cache-Control", "no-cache"}}));
}

}  // namespace
}  // namespace worker::service
