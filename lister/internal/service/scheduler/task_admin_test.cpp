/*
 * Drives a TasksAdmin through its job table, the job description it fills for workers and its
 * state reports. The fixture builds a test control plane, a scheduler, a bucket table and a log
 * capture for each test and hands them to the admin, so a test acts through the admin and then
 * looks for the effect in those same objects. Time is split in two: one fake clock fills the
 * buckets, another carries the pauses between tries of a report. Tests that must catch a report in
 * its pause call Make again with a clock that holds it there.
 */
#include "lister/internal/service/scheduler/task_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/temp_dir.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
namespace cloudapi = ::testing_cloudapi;
using models::task::JobInfo;
using models::task::Task;

// The control plane's secrets and the client's credentials are both built from this pair, so a
// change here reaches both sides.
constexpr const char* kId = "AKIDtaskadminTEST";
constexpr const char* kKey = "taskadmin-signing-key";
// Logged as RUNNING, SUCCESS and STOP. The control plane holds states as text, so a reported
// kRunning is compared with "7".
constexpr int32_t kRunning = 7, kSuccess = 9, kStop = 101;

// A reply with a failure status and a plain body, as a proxy in front of the control plane gives.
cloudapi::Answer Status(int status, std::string body) {
  cloudapi::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The default limit of 100 gives a bucket capacity of 102, so a request above that shows which
// limit a bucket was made with.
TaskPtr MakeTask(const std::string& id, int64_t qps = 100) {
  auto t = std::make_shared<Task>();
  (void)t->SetId(id);  // no store attached: only the record's field matters here
  (void)t->SetQpsLimit(qps);
  return t;
}

class TaskAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  // The order matters: the client needs the endpoint of a control plane that exists, and Make
  // copies the logger and the bucket table into the admin's options, so it comes last.
  void SetUp() override {
    cloudapi::ControlPlane::Options co;
    co.secrets = {{kId, kKey}};
    co.cipher_key = "tk7Key!";
    cp_ = std::make_unique<cloudapi::ControlPlane>(co);
    auto [sink, logger] = cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    apicall::Options ao;
    ao.logger = logger;
    ao.mode = [] { return 1; };
    ao.speedPodUnit = [] { return int64_t{10'000'000}; };
    api_ = std::make_shared<apicall::ApiCall>(apicall::BuildClient({kId, kKey, cp_->endpoint()}, nullptr, "HTTP"), ao);

    FragAndSpeedScheduler::Options so;
    so.logger = logger;
    sch_ = std::make_shared<FragAndSpeedScheduler>(so);
    buckets_ = std::make_shared<tokenBucketMap>(logger, bucketClock_);
    Make(sleeper_);
  }

  // Replaces the admin, and with it the job table, while the scheduler and the buckets stay the
  // same objects. A test that needs another clock or base context calls this before Add, or its
  // jobs stay behind in the old admin. The two lambdas read the fixture's members when they are
  // called, not when the options are filled.
  void Make(cx_common::ClockPtr sleeper, cx_common::ContextPtr base = nullptr) {
    TasksAdmin::Options o;
    o.logger = logger_;
    o.clock = std::move(sleeper);
    o.apiCall = [this] { return api_; };
    o.scheduler = [this] { return sch_; };
    o.buckets = buckets_;
    o.qpsLimit = [](const Task& t) { return t.QpsLimit(); };
    o.base = std::move(base);
    admin_ = std::make_unique<TasksAdmin>(o);
  }

  struct Job {
    TaskPtr task;
    cx_common::ContextPtr ctx;
    cx_common::CancelFunc cancel;
  };
  // Enters a job with a context of its own, derived from the background and not from the admin's
  // base, so that a test can see exactly this job being cancelled. The id must be new to the
  // table: a second Add of the same one fails the expectation, which is why the duplicate test
  // calls AddTask directly.
  Job Add(const std::string& id, int64_t qps = 100) {
    Job j{MakeTask(id, qps), nullptr, nullptr};
    std::tie(j.ctx, j.cancel) = cx_common::WithCancel(cx_common::Background());
    EXPECT_TRUE(admin_->AddTask(j.task, j.ctx, j.cancel));
    return j;
  }

  std::shared_ptr<models::Frag> Frag(const std::string& job, int64_t id) {
    auto base = std::make_shared<models::FragBaseInfo>();
    base->TaskId = job;
    base->FragId = id;
    return std::make_shared<models::Frag>(std::move(base));
  }

  // Counts the reports that reached the server, those answered with a failure included; the
  // comparison adds 1 for a match and 0 otherwise. The count runs over the whole test, so later
  // steps compare it with an earlier reading.
  size_t StateCalls() {
    size_t n = 0;
    for (const auto& c : cp_->server().Calls()) n += c.action == "MAReportJobStatus";
    return n;
  }

  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::shared_ptr<FragAndSpeedScheduler> sch_;
  // Tokens accrue only when a test advances this clock, which makes the grants exact numbers.
  std::shared_ptr<cx_common::FakeClock> bucketClock_ = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<tokenBucketMap> buckets_;
  // Records the pauses between tries and lets them pass without being advanced, so a retrying call
  // can run on the test's own thread.
  std::shared_ptr<cx_common::StepClock> sleeper_ = std::make_shared<cx_common::StepClock>();
  std::unique_ptr<TasksAdmin> admin_;
  cx_common::ContextPtr bg_ = cx_common::Background();
};

// ---- the table

TEST_F(TaskAdminTest, AddingAJobTwiceKeepsTheFirstRecordQueueAndCancel) {
  Job first = Add("job", 100);
  ASSERT_TRUE(sch_->commitFrag(bg_, *Frag("job", 1)));
  // Kept to compare with the set found after the second AddTask: the comparison is on the pointer,
  // so an equal but newly made set would fail too.
  auto set = admin_->GetUnfinishedFragSet("job");
  ASSERT_TRUE(set);

  auto second = MakeTask("job", 5);
  // A separate context for the rejected record, so that the end of the test can tell which of the
  // two cancel functions the table kept.
  auto [ctx2, cancel2] = cx_common::WithCancel(bg_);
  EXPECT_FALSE(admin_->AddTask(second, ctx2, cancel2));

  EXPECT_EQ(admin_->GetTask("job"), first.task);
  EXPECT_EQ(*admin_->GetUnfinishedFragSet("job"), *set);
  EXPECT_EQ(admin_->JobContext("job"), first.ctx);
  EXPECT_EQ(sch_->DumpFrags("job").size(), 1u);  // one queue, its frag still there
  EXPECT_EQ(sch_->RegisteredTask("job"), first.task);
  // The bucket made again follows the kept record's limit (100: capacity 102), not the second's.
  bucketClock_->Advance(10s);
  // Asking for 1000 empties the bucket and so shows its capacity. Had the second record's limit of
  // 5 been used, the capacity would be 5.1 rounded up to 6.
  EXPECT_EQ(buckets_->ConsumeToken("job", 1000), 102);

  auto cancel = admin_->GetCancelFunc("job");
  ASSERT_TRUE(cancel.has_value());
  (*cancel)();
  EXPECT_TRUE(first.ctx->Done());
  EXPECT_FALSE(ctx2->Done());
}

TEST_F(TaskAdminTest, NoRecordEntersNothing) {
  auto [ctx, cancel] = cx_common::WithCancel(bg_);
  EXPECT_FALSE(admin_->AddTask(nullptr, ctx, cancel));
  admin_->UpdateTask(nullptr, logger_);
  EXPECT_TRUE(admin_->GetAllTasks().empty());
}

TEST_F(TaskAdminTest, RemovingAJobCancelsItAndDropsItsQueue) {
  Job j = Add("job");
  ASSERT_TRUE(sch_->commitFrag(bg_, *Frag("job", 1)));
  admin_->RemoveTask("job");

  EXPECT_TRUE(j.ctx->Done());
  EXPECT_EQ(admin_->GetTask("job"), nullptr);
  EXPECT_FALSE(admin_->GetCancelFunc("job").has_value());
  auto set = admin_->GetUnfinishedFragSet("job");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "job has no unfinished frag set");
  EXPECT_TRUE(sch_->DumpFrags("job").empty());
  // A frag that arrives after the removal is refused, as the queue is gone; committing does not
  // make a new one.
  auto st = sch_->commitFrag(bg_, *Frag("job", 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scheduler queue is nil");
  // The bucket outlives the removal; only the pruning takes it.
  bucketClock_->Advance(1s);
  EXPECT_GT(buckets_->ConsumeToken("job", 10), 0);

  auto canceled = sink_->With("task ctx canceled", "info");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].value("jobId", ""), "job");
  EXPECT_EQ(sink_->With("remove task all the task admin", "info").size(), 1u);
}

TEST_F(TaskAdminTest, PruningAlsoClosesTheBucket) {
  Job j = Add("job");
  admin_->PruneTask("job");
  EXPECT_TRUE(j.ctx->Done());
  // A new bucket grants nothing until a token has accrued, so without this step the 0 below would
  // also come from a bucket that is still open.
  bucketClock_->Advance(1s);
  EXPECT_EQ(buckets_->ConsumeToken("job", 10), 0);
  EXPECT_EQ(admin_->GetTask("job"), nullptr);
}

// The returned table is a copy: the later entry of c and the removal of a show in a fresh call but
// not in the snapshot.
TEST_F(TaskAdminTest, AllTasksIsASnapshot) {
  Add("a");
  Add("b");
  auto snap = admin_->GetAllTasks();
  Add("c");
  admin_->RemoveTask("a");
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap.contains("a"));
  EXPECT_TRUE(snap.contains("b"));
  EXPECT_EQ(admin_->GetAllTasks().size(), 2u);  // b and c
}

// AddTask already gives the job an empty set, so installing one must overwrite it; the pointer
// comparison shows that the given object itself is stored, not a merged copy.
TEST_F(TaskAdminTest, InstalledFragSetReplacesTheEmptyOne) {
  Add("job");
  auto restored = std::make_shared<FragSet>();
  restored->Store(4, Frag("job", 4));
  admin_->AddUnfinishedFragSet("job", restored);
  auto got = admin_->GetUnfinishedFragSet("job");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, restored);
}

TEST_F(TaskAdminTest, UpdatingARunningJobCopiesItsLimitsAndReratesItsBucket) {
  testing_support::TempDir dir("taskadmin");
  auto store = jobstore::DBOpen(dir.Path("job"));
  ASSERT_TRUE(store) << store.error().Text();
  Job j = Add("job", 100);
  // Attached to the record in the table, not to the fetched one, so the values read back from the
  // store below prove that the update went through the kept record's setters.
  j.task->AttachBackupDB(*store);

  // Stands for a newly fetched description of the same job: same id, other limits. It only carries
  // values, and the table goes on holding the first record.
  auto fetched = MakeTask("job", 150);
  (void)fetched->SetSpeedLimit(131072 * 8);
  (void)fetched->SetSpeedLimitInfo(R"({"IsLimitSpeed":false})");
  (void)fetched->SetPriority(3);
  admin_->UpdateTask(fetched, logger_);

  EXPECT_EQ(admin_->GetTask("job"), j.task);  // the record stays, its limits change
  EXPECT_EQ(j.task->QpsLimit(), 150);
  EXPECT_EQ(j.task->SpeedLimit(), 131072 * 8);
  EXPECT_EQ(j.task->SpeedLimitInfo(), R"({"IsLimitSpeed":false})");
  EXPECT_EQ(j.task->Priority(), 3);
  EXPECT_EQ((*store)->Get("Task.QpsLimit").value(), std::optional<std::string>("150"));
  EXPECT_EQ((*store)->Get("Task.Priority").value(), std::optional<std::string>("3"));
  EXPECT_EQ(sch_->RegisteredTask("job"), j.task);
  bucketClock_->Advance(10s);
  EXPECT_EQ(buckets_->ConsumeToken("job", 1000), 153);  // 150 × 1.02, cut
  EXPECT_EQ(sink_->With("Update existing task in taskAdmin", "info").size(), 1u);
  EXPECT_EQ(sink_->With("UpdateTask store write failed").size(), 0u);
  (void)jobstore::DBClose(dir.Path("job"));
}

// UpdateTask on an unknown id stores the record and nothing more. Context, frag set, queue and
// bucket come from AddTask alone, so such a job can be looked up but takes no frags and grants no
// tokens.
TEST_F(TaskAdminTest, UpdatingAnUnknownJobOnlyEntersTheRecord) {
  auto t = MakeTask("new");
  admin_->UpdateTask(t, logger_);
  EXPECT_EQ(admin_->GetTask("new"), t);
  EXPECT_FALSE(admin_->GetCancelFunc("new").has_value());
  EXPECT_FALSE(admin_->GetUnfinishedFragSet("new"));
  EXPECT_FALSE(sch_->commitFrag(bg_, *Frag("new", 1)));  // no queue
  bucketClock_->Advance(1s);
  EXPECT_EQ(buckets_->ConsumeToken("new", 1), 0);  // no bucket
  EXPECT_EQ(sink_->With("Insert task into taskAdmin", "info").size(), 1u);

  admin_->RemoveTask("new");  // without cancel function: the tables are cleared all the same
  EXPECT_EQ(admin_->GetTask("new"), nullptr);
}

// ---- the job description for workers

TEST_F(TaskAdminTest, FillJobInfoFromTheDescription) {
  // The limit of 77 differs from the description's 500, so the check on LimitQps shows which of
  // the two sources was used.
  auto t = MakeTask("job", 77);
  auto job = JobInfo::FromJson(R"({
    "JobId":"job","SrcService":"S3","SrcSecretId":"sid","SrcSecretKey":"skey","SrcBucket":"sb","SrcRegion":"sr",
    "DstSecretId":"did","DstSecretKey":"dkey","DstBucket":"db","DstRegion":"dr","UserAppId":"123456",
    "SrcFileName":"list.txt","SrcFileUrl":"http://x/list.txt","PathConf":2,"SavePath":"to/","StorageType":3,
    "MigrationHeaderType":1,"MigrationHeader":"h","FileOverWrite":4294967298,"LimitQPS":500,"LimitSpeed":40,
    "BucketType":"normal","KodoEndpoint":"kodo","SrcPrefix":"pre/","SpeedLimitInfo":"{}","Priority":9,
    "MigrationRule":"[]","IncrSrcInfo":"{}","IsIncrease":1})");
  ASSERT_TRUE(job);
  (void)t->SetJobInfo(std::make_shared<JobInfo>(*job));

  api::JobInfo w;
  admin_->FillJobInfo(w, *t);
  struct Text {
    const char* field;
    std::string got, want;
  };
  // The expected texts all differ from one another, so two fields swapped in the copying would be
  // caught; the field name in the failure message tells which one.
  const Text texts[] = {
      {"JobId", w.jobid(), "job"},
      {"SrcService", w.srcservice(), "S3"},
      {"SrcSecretId", w.srcsecretid(), "sid"},
      {"SrcSecretKey", w.srcsecretkey(), "skey"},
      {"SrcBucket", w.srcbucket(), "sb"},
      {"SrcRegion", w.srcregion(), "sr"},
      {"DstSecretId", w.dstsecretid(), "did"},
      {"DstSecretKey", w.dstsecretkey(), "dkey"},
      {"DstBucket", w.dstbucket(), "db"},
      {"DstRegion", w.dstregion(), "dr"},
      {"SrcFileName", w.srcfilename(), "list.txt"},
      {"SrcFileUrl", w.srcfileurl(), "http://x/list.txt"},
      {"SavePath", w.savepath(), "to/"},
      {"MigrationHeader", w.migrationheader(), "h"},
      {"BucketType", w.buckettype(), "normal"},
      {"KodoEndpoint", w.kodoendpoint(), "kodo"},
      {"NewHeaders", w.newheaders(), ""},  // absent
      {"SrcPrefix", w.srcprefix(), "pre/"},
  };
  for (const auto& c : texts) EXPECT_EQ(c.got, c.want) << c.field;
  struct Number {
    const char* field;
    int64_t got, want;
  };
  // FileOverWrite is given as 4294967298, which is 2^32 + 2; cut to its low 32 bits it leaves 2.
  const Number numbers[] = {
      {"UserAppId", w.userappid(), 123456},
      {"PathConf", w.pathconf(), 2},
      {"StorageType", w.storagetype(), 3},
      {"MigrationHeaderType", w.migrationheadertype(), 1},
      {"FileOverWrite", w.fileoverwrite(), 2},  // the low 32 bits
      {"LimitQps", w.limitqps(), 77},           // the policy's limit now, not "LimitQPS"
      {"LimitFlow", w.limitflow(), 40},         // "LimitSpeed" unconverted
  };
  for (const auto& c : numbers) EXPECT_EQ(c.got, c.want) << c.field;
}

TEST_F(TaskAdminTest, FillJobInfoOfAnEmptyDescription) {
  auto t = MakeTask("job", 5);
  api::JobInfo w;
  // A message that is filled again must not keep an old value: a field absent from the description
  // is written as empty, not skipped.
  w.set_newheaders("stale");
  admin_->FillJobInfo(w, *t);
  EXPECT_EQ(w.jobid(), "");
  EXPECT_EQ(w.newheaders(), "");
  EXPECT_EQ(w.userappid(), 0);
  EXPECT_EQ(w.limitflow(), 0);
  EXPECT_EQ(w.limitqps(), 5);
}

// ---- state reports against the control plane

TEST_F(TaskAdminTest, StateChangeReportedOnce) {
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"job","JobStatus":"4"}])"));
  Add("job");
  EXPECT_TRUE(admin_->UpdateTaskState("job", kRunning));
  EXPECT_EQ(cp_->JobStatus("job"), "7");
  EXPECT_FALSE(admin_->UpdateTaskState("job", kRunning));  // the control plane holds it already
  EXPECT_EQ(StateCalls(), 1u);
  auto same = sink_->With("newState == currState no need to update", "info");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].value("state", ""), "RUNNING");
  EXPECT_TRUE(sleeper_->Sleeps().empty());
}

// The held state is asked for before each report, and a final one ends the call there. The jobs
// are not entered in the admin's table, so the rule rests on the control plane's answer and not on
// a local record.
TEST_F(TaskAdminTest, AFinalStateAtTheControlPlaneIsNeverOverwritten) {
  struct Case {
    const char* held;
    int32_t asked;
    const char* heldName;
  };
  const Case cases[] = {{"101", kRunning, "STOP"}, {"9", kRunning, "SUCCESS"}, {"10", kSuccess, "FAILURE"},
                        {"13", kStop, "DELETION"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    ASSERT_TRUE(cp_->SetJobs(std::string(R"([{"JobId":"job","JobStatus":")") + c.held + R"("}])"));
    // Calls and log lines pile up over the cases, hence the reading taken before each call and the
    // look at the last warning only.
    const size_t before = StateCalls();
    EXPECT_FALSE(admin_->UpdateTaskState("job", c.asked));
    EXPECT_EQ(StateCalls(), before);
    auto w = sink_->With("UpdateTaskState task is already final state", "warn");
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().value("currState", ""), c.heldName);
    EXPECT_EQ(w.back().value("jobId", ""), "job");
  }
  // Reported by the lister itself: a later RUNNING does not replace it.
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"fin","JobStatus":"7"}])"));
  EXPECT_TRUE(admin_->UpdateTaskState("fin", kSuccess));
  EXPECT_FALSE(admin_->UpdateTaskState("fin", kRunning));
  EXPECT_EQ(cp_->JobStatus("fin"), "9");
}

TEST_F(TaskAdminTest, AStateTheControlPlaneRefusesIsNoChange) {
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"job","JobStatus":"4"}])"));
  Add("job");
  // The call itself succeeds and carries a refusal in its result. That counts as an answer, so it
  // ends the call with false, where a failed call would pause and be tried again.
  cp_->FailNext("MAReportJobStatus", 1,
                cloudapi::Answer::Ok(R"("Result":{"Code":"FailedOperation.StateRefused","Message":"refused"})"));
  EXPECT_FALSE(admin_->UpdateTaskState("job", kRunning));
  EXPECT_EQ(StateCalls(), 1u);  // answered: no try again within the call
  EXPECT_TRUE(sleeper_->Sleeps().empty());
  auto w = sink_->With("UpdateTaskState ReportTaskState not accepted", "warn");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value("newState", ""), "RUNNING");
  // The next pass tries again and succeeds.
  EXPECT_TRUE(admin_->UpdateTaskState("job", kRunning));
  EXPECT_EQ(cp_->JobStatus("job"), "7");
}

TEST_F(TaskAdminTest, FailedCallsAreTriedAgainEveryTwoSeconds) {
  struct Case {
    const char* job;
    int statusFailures, reportFailures;
  };
  // Each failure costs one pause of 2s whichever call it hits: "status-query" sleeps three times,
  // "both" twice, "none" not at all.
  const Case cases[] = {{"status-query", 3, 0}, {"state-report", 0, 2}, {"both", 1, 1}, {"none", 0, 0}};
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"status-query","JobStatus":"4"},{"JobId":"state-report","JobStatus":"4"},
                               {"JobId":"both","JobStatus":"4"},{"JobId":"none","JobStatus":"4"}])"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    Add(c.job);
    cp_->FailNext("MADescribeJobInfo", c.statusFailures, cloudapi::Answer::ServiceError("InternalError", "busy"));
    cp_->FailNext("MAReportJobStatus", c.reportFailures, Status(503, "unavailable"));
    sleeper_->ClearSleeps();
    EXPECT_TRUE(admin_->UpdateTaskState(c.job, kRunning));
    EXPECT_EQ(cp_->JobStatus(c.job), "7");
    EXPECT_EQ(sleeper_->Sleeps(), std::vector<cx_common::Duration>(c.statusFailures + c.reportFailures, 2s));
  }
  // Sums over the cases: 3 + 0 + 1 + 0 failed status queries and, below, 0 + 2 + 1 + 0 failed
  // reports.
  EXPECT_EQ(sink_->With("UpdateTaskState GetStatus failed", "warn").size(), 4u);
  EXPECT_EQ(sink_->With("UpdateTaskState ReportTaskState failed", "warn").size(), 3u);
}

// Removing a job ends the tries of its state report: nothing keeps reporting for a job the
// lister dropped.
TEST_F(TaskAdminTest, RemovingTheJobEndsTheTries) {
  // This clock holds a sleeper until it is advanced, so the report can be stopped at a known point
  // of its retry loop.
  auto clock = std::make_shared<cx_common::FakeClock>();
  Make(clock);
  Add("job");
  cp_->FailNext("MADescribeJobInfo", 1000, cloudapi::Answer::ServiceError("InternalError", "down"));
  auto call = std::async(std::launch::async, [&] { return admin_->UpdateTaskState("job", kRunning); });
  // The call must already be in its pause before the clock moves; an earlier advance would not end
  // a pause that starts after it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(2s);  // one more failed try
  ASSERT_TRUE(clock->WaitForSleepEntries(2));
  // The clock is not advanced again, so only the cancelling of the job's context can wake the call
  // from its second pause.
  admin_->RemoveTask("job");
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  // The status query never succeeded, so the call did not get as far as a report.
  EXPECT_EQ(StateCalls(), 0u);
  EXPECT_EQ(sink_->With("UpdateTaskState GetStatus failed", "warn").size(), 2u);
  EXPECT_EQ(sink_->With("UpdateTaskState ended with the job", "warn").size(), 1u);
}

TEST_F(TaskAdminTest, AJobOutsideTheTableTriesUntilTheBaseContextEnds) {
  auto [base, endBase] = cx_common::WithCancel(bg_);
  auto clock = std::make_shared<cx_common::FakeClock>();
  Make(clock, base);
  // The status query works here and gives 7, which is neither final nor the state asked for, so
  // the call goes on to the report and keeps failing there.
  cp_->FailNext("MAReportJobStatus", 1000, Status(500, "broken"));
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"gone","JobStatus":"7"}])"));
  auto call = std::async(std::launch::async, [&] { return admin_->UpdateTaskState("gone", kSuccess); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  endBase();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  // The control plane's JobStatus gives the state accepted from a report, not the 7 set up through
  // SetJobs, so it is empty when no report got through.
  EXPECT_EQ(cp_->JobStatus("gone"), "");
}

// One report of a job at a time; the frag intake's job lock is not taken, since the report
// retries until the control plane answers.
TEST_F(TaskAdminTest, SafeUpdateWaitsForTheJobsOtherReportOnly) {
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"job","JobStatus":"4"},{"JobId":"other","JobStatus":"4"}])"));
  Job j = Add("job");
  EXPECT_FALSE(admin_->SafeUpdateTaskState(nullptr, kRunning));

  {
    Job other = Add("other");
    std::unique_lock intake(other.task->JobLock());
    auto call = std::async(std::launch::async, [&] { return admin_->SafeUpdateTaskState(other.task, kRunning); });
    const bool done = call.wait_for(5s) == std::future_status::ready;
    // Released before the assertion: a failed one leaves the scope, and the future's destructor
    // waits for the call, which would hang if the call were blocked on this lock.
    intake.unlock();
    ASSERT_TRUE(done) << "the report waited for the job lock";
    EXPECT_TRUE(call.get());
  }
  // The report for "other" is already counted, so the check during the wait compares with this
  // reading and not with zero.
  const size_t reported = StateCalls();
  // Taking the job's report lock here plays the part of another report under way; the call below
  // may send nothing until it is released.
  std::unique_lock held(j.task->ReportLock());
  auto call = std::async(std::launch::async, [&] { return admin_->SafeUpdateTaskState(j.task, kRunning); });
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(StateCalls(), reported);
  held.unlock();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(call.get());
  EXPECT_EQ(cp_->JobStatus("job"), "7");
}

}  // namespace
}  // namespace lister::service::scheduler
