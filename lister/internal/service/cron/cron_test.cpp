#include "framework/cx_common/json.h"
#include "lister/internal/service/cron/cron.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_prom/cx_prom.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/cron/diversion.h"
#include "lister/internal/service/innercall/innercall.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/httplib_server.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"

namespace lister::service::cron {
namespace {

namespace cloudapi = ::testing_cloudapi;
using nlohmann::json;

constexpr const char* kId = "AKIDcronTEST";
constexpr const char* kKey = "cron-signing-key-SECRET";
constexpr const char* kCipherKey = "cr7Key#";

// One job as the control plane lists it, with the status as text and the credentials in clear. The
// SECRET marks make the credentials easy to find in a log or a store. The bucket name follows the
// id, so "j1" gets "b-j1".
json Job(const std::string& id, const std::string& status, const std::string& service = "S3",
         const std::string& agent = "") {
  return json{{"JobId", id},           {"LimitSpeed", 100},      {"LimitQPS", 50},
              {"Priority", 2},         {"SpeedLimitInfo", ""},  {"AgentInfo", agent},
              {"JobStatus", status},   {"SrcSecretId", "src-id-SECRET"}, {"SrcSecretKey", "src-key-SECRET"},
              {"DstSecretId", "dst-id-SECRET"}, {"DstSecretKey", "dst-key-SECRET"}, {"BucketType", "standard"},
              {"SrcService", service}, {"SrcBucket", "b-" + id}};
}

// Reads the value of one series from the registry's text form. `line` must be the metric name with
// its full label set exactly as printed; a series not there yet reads as 0, so a test can take the
// difference around an action.
double Scraped(const std::string& line) {
  std::string text = cx_prom::DefaultRegistry().Gather();
  size_t at = text.find(line + " ");
  // A match counts only at the start of the text or of a line, so a longer name that merely ends
  // in the searched one is not taken for it.
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return 0;
  // Skips the series and the one space after it; stod then reads the number and stops at the line
  // end.
  return std::stod(text.substr(at + line.size() + 1));
}

// A diversion service over HTTP: answers each POST from `answer` (status and body), or holds
// the call for `hold` before answering.
class DiversionStandIn {
 public:
  DiversionStandIn() {
    srv_.Make(false);
    srv_.http->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds hold;
      {
        // The status and the hold are taken when the request arrives, and the lock is released
        // before the wait, so a test can still read Requests or change the settings while a call
        // is being held.
        std::lock_guard lock(mu_);
        requests_.push_back(req.body);
        types_.push_back(req.get_header_value("Content-Type"));
        hold = hold_;
        res.status = status_;
      }
      // Held in small steps, so that stopping the server is not held up for the whole time.
      for (auto until = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < until && !stop_;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Parsing without exceptions: a body that is not JSON gives a value that is no object, and
      // the id below is then left empty.
      auto body = json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      std::string id = body.is_object() ? body.value("DiversionId", "") : "";
      auto it = replies_.find(id);
      // Without a reply set for the id, the answer echoes the id that was asked, which is what the
      // diversion check accepts. Tests therefore only arrange the ids that should fail.
      res.set_content(it != replies_.end() ? it->second : R"({"Response":{"Id":1,"AppId":"1250000000","DiversionId":")" + id + "\"}}",
                      "application/json");
    });
    srv_.Start();
  }
  ~DiversionStandIn() {
    // Set before Stop, so that a handler still holding a call leaves its loop at the next 10 ms
    // step.
    stop_ = true;
    srv_.Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port) + "/"; }
  // Replaces the whole body sent for one id and stays in force until replaced again; the status
  // still comes from Status.
  void Reply(const std::string& id, std::string body) {
    std::lock_guard lock(mu_);
    replies_[id] = std::move(body);
  }
  // Applies to the requests of every id, unlike Reply, and leaves the body as it is.
  void Status(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  void Hold(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    hold_ = d;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  testing_support::LoopbackHttpServer srv_;
  // Guards the replies, the recorded requests and types, the status and the hold, which the
  // server's handler and the test share. stop_ is atomic instead because the hold loop reads it
  // without the lock.
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_, types_;
  int status_ = 200;
  std::chrono::milliseconds hold_{0};
  std::atomic<bool> stop_{false};
};

// Gives each test its own control plane, job table, finalize queue and directories. The lister
// configuration and the credential key are process-wide, so SetUp sets them and TearDown puts them
// back.
class CronTest : public ::testing::Test {
 protected:
  // The metrics registry belongs to the process, so registration happens once for the suite and
  // counters keep their values from test to test.
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    saved_ = conf::ListerConfig;
    conf::ListerConfig = {};
    // Well above the number of jobs the tests list, so the limit shows only where a test lowers
    // it.
    conf::ListerConfig.GlobalConf.MaxRunningTask = 100;
    conf::ListerConfig.GlobalConf.GetTaskInterval = 60;
    models::task::SetCredentialKey(kCipherKey);
    models::task::SetBackupDir(dir_.Path("backup") + "/");
    models::task::SetIncrMsgDir(dir_.Path("incr") + "/");
    cloudapi::ControlPlane::Options o;
    o.secrets = {{kId, kKey}};
    o.cipher_key = kCipherKey;
    cp_ = std::make_unique<cloudapi::ControlPlane>(o);
    auto [sink, logger] = cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    auto client = apicall::BuildClient({kId, kKey, cp_->endpoint()}, nullptr, "HTTP");
    inner_ = std::make_shared<innercall::InnerApiCall>(client, innercall::InnerApiCall::Options{logger, nullptr});
    apicall::Options ao;
    ao.logger = logger;
    api_ = std::make_shared<apicall::ApiCall>(client, apicall::WithDefaults(ao));
    scheduler::TasksAdmin::Options ta;
    ta.logger = logger;
    ta.clock = std::make_shared<cx_common::StepClock>();
    ta.apiCall = [this] { return std::static_pointer_cast<apicall::ApiCallIf>(api_); };
    // The job table gets no scheduler: these tests look at which jobs are held, not at the work
    // done for them.
    ta.scheduler = [] { return std::shared_ptr<scheduler::Scheduler>(); };
    ta.buckets = std::make_shared<scheduler::tokenBucketMap>();
    ta.qpsLimit = [](const models::task::Task&) { return int64_t{10}; };
    admin_ = std::make_shared<scheduler::TasksAdmin>(ta);
    // Nothing consumes this queue but Conclusions(), so what a pass hands to the finalizer can be
    // counted.
    queue_ = std::make_shared<scheduler::FinalizeQueue>(scheduler::queCap);
  }

  void TearDown() override {
    // The service goes first: destroying it waits for its passes, so none can add a job while the
    // table is being emptied.
    cron_.reset();
    for (auto& [id, t] : admin_->GetAllTasks()) admin_->PruneTask(id);
    for (const auto& [dir, id] : opened_) (void)jobstore::DefaultDBRegistry().DBCloseJob(dir, id);  // the next test reuses none
    models::task::SetCredentialKey("");
    conf::ListerConfig = saved_;
    // Checked after every test, whatever it covers: neither the job credentials nor the signing
    // key may appear in clear in the log.
    const std::string text = sink_->Text();
    for (const char* s : {"src-id-SECRET", "src-key-SECRET", "dst-id-SECRET", "dst-key-SECRET", kKey}) {
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in the log";
    }
  }

  CronServiceImpl& Cron(std::function<void(CronServiceImpl::Options&)> tweak = {}) {
    CronServiceImpl::Options o;
    o.logger = logger_;
    o.admin = admin_;
    // Only records the id, so a started job has no threads and its context needs no ending by the
    // test. The lock is needed because the pass can run in a task of its own.
    o.startJob = [this](const cx_common::ContextPtr&, const std::string& id) {
      std::lock_guard lock(mu_);
      started_.push_back(id);
    };
    o.getTasks = [this](const std::string& d, const cx_logger::Logger& l) { return inner_->GetTasks(d, l); };
    o.apiCall = [this] { return std::static_pointer_cast<apicall::ApiCallIf>(api_); };
    o.finalizeQueue = queue_;
    o.openStore = [this](const std::string& dir, const std::string& id) -> cx_common::Result<jobstore::StorePtr> {
      {
        std::lock_guard lock(mu_);
        // Erasing the id makes the failure happen once: the first open of a listed id fails and
        // the next one goes through to the real registry.
        if (failOpen_.erase(id)) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "disk gone");
      }
      auto db = jobstore::DefaultDBRegistry().DBOpenJob(dir, id);
      if (db) {
        // Only stores that did open are noted, for TearDown to close.
        std::lock_guard lock(mu_);
        opened_.emplace_back(dir, id);
      }
      return db;
    };
    o.updateVabo = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      vaboUpdates_.push_back(id);
    };
    // The address outer mode compares with a job's ListerIp; the job "mine" in the outer-mode test
    // carries the same one.
    o.outboundIP = [] { return cx_common::Result<std::string>("10.1.2.3"); };
    o.clock = std::make_shared<cx_common::StepClock>();
    // A short limit, so that a diversion service that hangs costs a test 300 ms rather than the
    // default 10 s.
    o.diversion = std::make_shared<DRAVOAdminTaskDiversionRepo>(div_.url(), nullptr, std::chrono::milliseconds(300));
    if (tweak) tweak(o);
    cron_ = std::make_unique<CronServiceImpl>(std::move(o));
    return *cron_;
  }

  // One intake pass, waited for.
  void Pass() {
    // The pass may go on in a task after GetTask returns, so its effects can be checked only once
    // WaitPasses has joined it.
    cron_->GetTask();
    cron_->WaitPasses();
  }
  // Sets the jobs the control plane knows. A later RUNNING report changes the state it lists, so a
  // job set as "2" and taken is listed as "7" afterwards.
  void SetJobs(const json& jobs) { ASSERT_TRUE(cp_->SetJobs(jobs.dump())); }
  // The next `times` listings answer `jobs` as they stand, whatever was reported meanwhile.
  void ListAs(json jobs, int times) {
    for (auto& j : jobs) {
      for (const char* k : {"SrcSecretId", "SrcSecretKey", "DstSecretId", "DstSecretKey"}) {
        // This answer is sent as it stands, so the credentials must be enciphered here with the
        // key the lister deciphers them with.
        j[k] = cloudapi::EncipherSecret(j[k].get<std::string>(), kCipherKey);
      }
    }
    // FailNext serves here to put a successful answer in place of the usual one. `times` counts
    // listing calls, not passes: with several diversion ids, one pass makes several.
    cp_->FailNext("MAListMigrationJobsV2", times, cloudapi::Answer::Ok("\"JobsInfo\":" + jobs.dump()));
  }
  // A copy in start order with one entry per start, so a job started twice would show up twice.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::set<std::string> Held() {
    std::set<std::string> out;
    for (auto& [id, t] : admin_->GetAllTasks()) out.insert(id);
    return out;
  }
  // Empties the queue, so a second call returns only what was concluded since the first. The
  // length is checked before each receive, so an empty queue ends the loop at once.
  std::vector<scheduler::TaskConclusion> Conclusions() {
    std::vector<scheduler::TaskConclusion> out;
    auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), std::chrono::milliseconds(1));
    while (queue_->Len() > 0) {
      if (auto c = queue_->Receive(ctx)) out.push_back(**c);
    }
    cancel();
    return out;
  }
  // Counts the reports that reached the control plane for one job with status 7, over the whole
  // test; a second report is seen as 2 even though the job's state there would not change.
  size_t RunningReports(const std::string& id) {
    size_t n = 0;
    for (auto& r : cp_->Reports("MAReportJobStatus")) {
      auto b = json::parse(r.body);
      if (b.value("JobId", "") == id && b.value("Status", "") == "7") ++n;
    }
    return n;
  }

  testing_support::TempDir dir_{"crontest"};
  conf::listerConfig saved_;
  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::shared_ptr<innercall::InnerApiCall> inner_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::shared_ptr<scheduler::TasksAdmin> admin_;
  std::shared_ptr<scheduler::FinalizeQueue> queue_;
  DiversionStandIn div_;
  // Guards the lists below that the service's callbacks write from the threads of the passes.
  std::mutex mu_;
  std::vector<std::string> started_, vaboUpdates_;
  std::set<std::string> failOpen_;
  std::vector<std::pair<std::string, std::string>> opened_;
  std::unique_ptr<CronServiceImpl> cron_;
};

// The job appears twice in one listing: the first entry is stored and started, and the second
// finds it already held and only refreshes it, hence one start and one "exist task" record.
TEST_F(CronTest, NewJobsAreStoredStartedAndReportedRunningAndAJobListedTwiceIsRefreshed) {
  Cron();
  SetJobs(json::array({Job("j1", "2"), Job("j1", "2")}));
  Pass();
  EXPECT_EQ(Started(), std::vector<std::string>{"j1"});
  EXPECT_EQ(sink_->With("innercall.GetInnerApiCall() taskAdmin exist task").size(), 1u);
  EXPECT_EQ(cp_->JobStatus("j1"), "7");
  auto held = admin_->GetTask("j1");
  ASSERT_TRUE(held);
  // The record the store holds restores the job: id, state and description with its limits.
  auto loaded = models::task::LoadTask(held->BackupDB());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Id(), "j1");
  EXPECT_EQ((*loaded)->GetJobInfo()->Text("SrcBucket").value_or(""), "b-j1");
  // The listed LimitSpeed of 100 comes back from the store multiplied by 131072, that is 13107200.
  EXPECT_EQ((*loaded)->SpeedLimit(), 100 * 131072);
  // The credentials are in the store, but never in clear.
  auto form = held->StoredForm();
  ASSERT_TRUE(form);
  std::string stored;
  for (auto& [k, v] : *form) stored += v;
  EXPECT_EQ(stored.find("src-key-SECRET"), std::string::npos);
  // The job in memory still holds the key in clear; only the stored form hides it.
  EXPECT_EQ(held->GetJobInfo()->Text("SrcSecretKey").value_or(""), "src-key-SECRET");

  // Listed again (now RUNNING at the control plane) with a new limit: refreshed, not restarted,
  // not reported again.
  auto j = Job("j1", "7");
  j["Priority"] = 9;
  SetJobs(json::array({j}));
  Pass();
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_EQ(admin_->GetTask("j1")->Priority(), 9);
  // Still the one report of the first pass.
  EXPECT_EQ(RunningReports("j1"), 1u);
}

// Of four jobs only "mine" names this host's address. "other" names another host, "noagent" has no
// agent configuration and "badagent" has a JSON array where an object is needed. Each leaves its
// own log record, which also shows that a job skipped here does not end the pass for those after
// it.
TEST_F(CronTest, OuterModeTakesOnlyTheJobsOfThisAgentAndRenewsTheVaboClient) {
  conf::ListerConfig.ListerInfo.Mode = 1;
  Cron();
  SetJobs(json::array({Job("mine", "2", "S3", R"({"ListerIp":"10.1.2.3","LimitAgentSpeed":"5"})"),
                       Job("other", "2", "S3", R"({"ListerIp":"10.9.9.9","LimitAgentSpeed":"5"})"),
                       Job("noagent", "2", "S3", ""), Job("badagent", "2", "S3", "[1]")}));
  Pass();
  EXPECT_EQ(Started(), std::vector<std::string>{"mine"});
  auto skipped = sink_->With("it's not this agent task, just skip it");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["taskId"], "other");
  EXPECT_EQ(skipped[0]["listerIp"], "10.9.9.9");
  EXPECT_EQ(sink_->With("outer mode but agent config is empty, skip it").size(), 1u);
  EXPECT_EQ(sink_->With("agent info err", "error").size(), 1u);
  // The pass writes the host's outbound address into the configuration.
  EXPECT_EQ(conf::ListerConfig.ListerInfo.ListerIp, "10.1.2.3");
  std::lock_guard lock(mu_);
  EXPECT_EQ(vaboUpdates_, std::vector<std::string>{"mine"});
}

// The platform names are configured in lower case and still match the services "S3" and "OSS". An
// empty map takes everything; once there are entries, a service that is missing and one that is
// switched off are both left out, with different messages.
TEST_F(CronTest, PlatformsDecideWhichServicesAreTaken) {
  struct Case {
    const char* name;
    std::map<std::string, bool> platforms;
    std::set<std::string> taken;  // of the services
    std::string skipMessage;  // for the OSS job
  } cases[] = {
      {"none configured takes all", {}, {"S3", "OSS"}, ""},
      {"s3 only", {{"s3", true}}, {"S3"}, "no config in platform, skip it"},
      {"oss switched off", {{"s3", true}, {"oss", false}}, {"S3"}, "config platform just not support, skip it"},
  };
  int round = 0;
  for (const auto& c : cases) {
    conf::ListerConfig.Platforms = c.platforms;
    Cron();
    // New ids each round: the stand-in lists a job as last reported (RUNNING), and intake takes
    // no new job in RUNNING.
    const std::string n = std::to_string(++round);
    SetJobs(json::array({Job("s3job" + n, "2", "S3"), Job("ossjob" + n, "2", "OSS")}));
    Pass();
    std::set<std::string> taken;
    for (auto& [id, t] : admin_->GetAllTasks()) taken.insert(t->GetJobInfo()->Text("SrcService").value_or(""));
    EXPECT_EQ(taken, c.taken) << c.name;
    if (!c.skipMessage.empty()) {
      auto recs = sink_->With(c.skipMessage);
      // Log records pile up over the rounds, so the last one is the one to look at.
      ASSERT_FALSE(recs.empty()) << c.name;
      EXPECT_EQ(recs.back()["platform"], "OSS") << c.name;
    }
    // The service ends before the table is emptied, so the next round starts with no held job and
    // no pass still running.
    cron_.reset();
    for (auto& [id, t] : admin_->GetAllTasks()) admin_->PruneTask(id);
  }
}

// With a limit of 2 the first pass takes "a" and "b" and warns about "c". The second pass finds
// the table full and must still refresh "a", so the limit may stop new jobs but not the update of
// held ones.
TEST_F(CronTest, MaxRunningTaskHoldsTheThirdJobBackWhileTheHeldOnesAreRefreshed) {
  conf::ListerConfig.GlobalConf.MaxRunningTask = 2;
  Cron();
  SetJobs(json::array({Job("a", "2"), Job("b", "2"), Job("c", "2")}));
  Pass();
  EXPECT_EQ(Held(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(sink_->With("max running tasks excceed, incomming task will not be scheduled", "warn").size(), 1u);
  auto a = Job("a", "7");
  a["Priority"] = 5;
  SetJobs(json::array({a, Job("b", "7"), Job("c", "2")}));
  Pass();
  EXPECT_EQ(admin_->GetTask("a")->Priority(), 5);
  EXPECT_EQ(Held().count("c"), 0u);
}

// Four new jobs, of which only "ok" is taken at first: 7 and 103 are not states to start from, and
// the store of "late" fails to open once. Since "late" was not reported RUNNING it is still listed
// as 4, so the second pass can take it.
TEST_F(CronTest, NewJobsInRunningOrSuspendedAreNotTakenAndAStoreThatDoesNotOpenWaitsForTheNextPass) {
  Cron();
  failOpen_ = {"late"};
  SetJobs(json::array({Job("run", "7"), Job("susp", "103"), Job("late", "4"), Job("ok", "4")}));
  Pass();
  EXPECT_EQ(Held(), (std::set<std::string>{"ok"}));
  EXPECT_EQ(sink_->With("incomming task is still RUNNING, skip", "warn").size(), 1u);
  EXPECT_EQ(sink_->With("incomming task is SUSPENDED").size(), 1u);
  EXPECT_EQ(sink_->With("failed to open backup db", "error").size(), 1u);
  Pass();
  EXPECT_EQ(Held(), (std::set<std::string>{"ok", "late"}));
}

TEST_F(CronTest, AHeldJobListedSuspendedIsNotReportedRunningAgainAndGetsNoFragsUntilListedRunning) {
  Cron();
  SetJobs(json::array({Job("s", "2")}));
  Pass();
  ASSERT_EQ(RunningReports("s"), 1u);
  EXPECT_FALSE(cron_->IsSuspended("s"));
  // The stand-in lists the state last reported to it; an operator's suspension is answered as is.
  ListAs(json::array({Job("s", "103")}), 2);
  Pass();
  EXPECT_TRUE(cron_->IsSuspended("s"));
  EXPECT_EQ(RunningReports("s"), 1u) << "a suspended job was reported RUNNING again";
  Pass();
  EXPECT_EQ(RunningReports("s"), 1u);
  // The overridden listings are used up, so this one is served and its state 7 lifts the
  // suspension.
  SetJobs(json::array({Job("s", "7")}));
  Pass();
  EXPECT_FALSE(cron_->IsSuspended("s"));
}

TEST_F(CronTest, ASuspendedJobIsForgottenOnceItIsConcluded) {
  Cron();
  SetJobs(json::array({Job("s", "2"), Job("r", "2")}));
  Pass();
  ListAs(json::array({Job("s", "103"), Job("r", "103")}), 1);
  Pass();
  ASSERT_TRUE(cron_->IsSuspended("s"));
  ASSERT_TRUE(cron_->IsSuspended("r"));
  // The operator stops "s" while it is suspended; "r" stays suspended.
  cp_->server().Handle("MADescribeJobInfo", [](const cloudapi::Call& call) {
    auto id = json::parse(call.body).value("JobId", "");
    return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":")" + id + R"(","Status":")" + (id == "s" ? "101" : "103") + R"("})");
  });
  cron_->GetState();
  auto cs = Conclusions();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].JobId, "s");
  admin_->PruneTask("s");  // what the finalizer ends every conclusion with
  // The first state pass only queued the conclusion, with "s" still held. Now that it is pruned,
  // this pass drops its mark and keeps that of "r".
  cron_->GetState();
  EXPECT_FALSE(cron_->IsSuspended("s"));
  EXPECT_TRUE(cron_->IsSuspended("r"));
  // The last held job concluded: the pass that finds the table empty forgets it too.
  admin_->PruneTask("r");
  // An empty table needs no state query, but the marks must be dropped on this path too, or the
  // mark of the last job would remain.
  cron_->GetState();
  EXPECT_FALSE(cron_->IsSuspended("r"));
}

TEST_F(CronTest, AnUnreadableStatusLeavesTheJobAsItIsUntilAPassReadsIt) {
  Cron();
  SetJobs(json::array({Job("s", "2")}));
  Pass();
  ListAs(json::array({Job("s", "103")}), 1);
  Pass();
  ASSERT_TRUE(cron_->IsSuspended("s"));
  const int32_t heldState = admin_->GetTask("s")->GetState();
  // None of these reads as a number; "103 " is refused for its trailing blank although it starts
  // with a valid state. Reading it as 0 or 103 would act on a state that was not given.
  for (const char* status : {"x", "103 ", ""}) {
    SCOPED_TRACE(std::string("status \"") + status + "\"");
    auto held = Job("s", status);
    // A changed priority beside the unreadable status: it must not be applied, so the job keeps 2.
    // The new job "n" must not be taken either.
    held["Priority"] = 9;
    ListAs(json::array({held, Job("n", status)}), 1);
    const size_t reports = cp_->Reports("MAReportJobStatus").size();
    // The log of the attempt is compared as well as the reports received, so a report that was
    // tried but did not arrive would also be noticed.
    const size_t asked = sink_->With("ReportTaskState TaskState_RUNNING").size();
    Pass();
    EXPECT_EQ(cp_->Reports("MAReportJobStatus").size(), reports);
    EXPECT_EQ(sink_->With("ReportTaskState TaskState_RUNNING").size(), asked);
    EXPECT_TRUE(cron_->IsSuspended("s"));
    EXPECT_EQ(admin_->GetTask("s")->GetState(), heldState);
    EXPECT_EQ(admin_->GetTask("s")->Priority(), 2);
    EXPECT_EQ(Held(), std::set<std::string>{"s"});
  }
  // Two jobs in each of three listings make 6 warnings.
  EXPECT_EQ(sink_->With("JobStatus unreadable, job left as it is until the next pass", "warn").size(), 6u);
  EXPECT_EQ(Started(), std::vector<std::string>{"s"});

  // The next pass that reads a status acts on it.
  ListAs(json::array({Job("s", "103")}), 1);
  Pass();
  EXPECT_TRUE(cron_->IsSuspended("s"));
  EXPECT_EQ(RunningReports("s"), 1u);
  const size_t asked = sink_->With("ReportTaskState TaskState_RUNNING").size();
  ListAs(json::array({Job("s", "2")}), 1);
  Pass();
  EXPECT_FALSE(cron_->IsSuspended("s"));
  // State 2 clears the mark and leads to exactly one more attempt to report RUNNING.
  EXPECT_EQ(sink_->With("ReportTaskState TaskState_RUNNING").size(), asked + 1);
}

TEST_F(CronTest, RetryListingsFinalizeAHeldRunJobButLeaveAJobWaitingToBePruned) {
  Cron();
  SetJobs(json::array({Job("r", "2"), Job("stopped", "2")}));
  Pass();
  // Puts the held job in a state that waits for pruning. Both jobs are then listed as 102, but
  // only "r" may be concluded; a second conclusion for "stopped" would repeat the one already due.
  ASSERT_TRUE(admin_->GetTask("stopped")->SetState(kStop));
  ListAs(json::array({Job("r", "102"), Job("stopped", "102")}), 1);
  Pass();
  auto cs = Conclusions();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].JobId, "r");
  EXPECT_EQ(cs[0].State, kRetry);
  EXPECT_EQ(sink_->With("skip because fetched task exists in mem and is waiting to be pruned", "warn").size(), 1u);
}

// The ids are taken in order, each checked before its jobs are listed, and the first failure ends
// the pass. A bad reply for "d2" thus leaves 1 listing, that of "d1"; a failure that hits all ids
// leaves 0. The comparison is exact, so "D2" does not confirm "d2", and a 500 fails even with a
// matching body.
TEST_F(CronTest, DiversionIdsAreCheckedOverHttpAndAMismatchOrBadAnswerEndsThePass) {
  conf::ListerConfig.DiversionConfig.Enabled = true;
  conf::ListerConfig.DiversionConfig.DiversionId = {"d1", "d2", "d3"};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    size_t listings;  // job-list calls of the pass
  } cases[] = {
      {"all confirmed", [] {}, 3},
      {"id in another case", [this] { div_.Reply("d2", R"({"Response":{"Id":1,"AppId":"1","DiversionId":"D2"}})"); }, 1},
      {"AppId as a bare number", [this] { div_.Reply("d2", R"({"Response":{"Id":1,"AppId":1,"DiversionId":"d2"}})"); }, 1},
      {"null reply", [this] { div_.Reply("d2", "null"); }, 1},
      {"HTTP 500 with a matching body", [this] { div_.Status(500); }, 0},
      {"hung service", [this] { div_.Hold(std::chrono::seconds(3)); }, 0},
  };
  for (const auto& c : cases) {
    Cron();
    c.arrange();
    // The calls made so far, used below as the index of this pass's first call.
    const size_t before = cp_->server().CallCount();
    const auto start = std::chrono::steady_clock::now();
    Pass();
    const auto took = std::chrono::steady_clock::now() - start;
    size_t listings = 0;
    auto calls = cp_->server().Calls();
    for (size_t i = before; i < calls.size(); ++i) listings += calls[i].action == "MAListMigrationJobsV2";
    EXPECT_EQ(listings, c.listings) << c.name;
    // The held answer takes 3 s and the client gives up after 300 ms, so 2 s tells a bounded call
    // from one that waited it out.
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name << ": the diversion call is bounded";
    if (c.listings < 3) {
      EXPECT_FALSE(sink_->With("failed to validate independent diversionId", "error").empty()) << c.name;
    }
    div_.Reply("d2", R"({"Response":{"Id":1,"AppId":"1","DiversionId":"d2"}})");
    div_.Status(200);
    div_.Hold(std::chrono::milliseconds(0));
  }
  auto mismatch = sink_->With("failed to validate independent diversionId", "error");
  ASSERT_FALSE(mismatch.empty());
  EXPECT_NE(mismatch[0].dump().find("diversionId mismtach, want=d2, got=D2"), std::string::npos) << mismatch[0];
  auto reqs = div_.Requests();
  ASSERT_FALSE(reqs.empty());
  // Pins the exact bytes sent, including the order of the keys and the newline at the end.
  EXPECT_EQ(reqs[0], "{\"Action\":\"GetTaskDiversion\",\"DiversionId\":\"d1\"}\n");
  EXPECT_EQ(div_.Types()[0], "application/json");
}

// Six held jobs, one for each kind of answer. 101 and an explicit 0 are concluded and 7 is left
// alone; a missing status, the word "seven" and an answer without job information each log an
// error and leave the job held.
TEST_F(CronTest, StatePassFinalizesEndedJobsAndLeavesJobsWithoutAReadableStateRunning) {
  Cron();
  SetJobs(json::array({Job("ok", "2"), Job("gone", "2"), Job("zero", "2"), Job("nostatus", "2"), Job("word", "2"),
                       Job("noinfo", "2")}));
  Pass();
  ASSERT_EQ(Held().size(), 6u);
  cp_->server().Handle("MADescribeJobInfo", [](const cloudapi::Call& call) {
    auto id = json::parse(call.body).value("JobId", "");
    if (id == "ok") return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":"ok","Status":"7"})");
    if (id == "gone") return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":"gone","Status":"101"})");
    if (id == "zero") return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":"zero","Status":"0"})");
    if (id == "nostatus") return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":"nostatus"})");
    if (id == "word") return cloudapi::Answer::Ok(R"("JobInfo":{"JobId":"word","Status":"seven"})");
    return cloudapi::Answer::Ok();
  });
  // Read before the pass because the counter is kept for the whole process; only the increase of 1
  // is checked.
  const double exceptions = Scraped(R"(cx_service_exception_task_count{model="lister",action="GetState",Id="zero",Code="0"})");
  cron_->GetState();
  auto cs = Conclusions();
  std::map<std::string, scheduler::TaskConclusion> by;
  for (auto& c : cs) by[c.JobId] = c;
  EXPECT_EQ(by.size(), 2u);
  EXPECT_EQ(by["gone"].State, kStop);
  EXPECT_EQ(by["zero"].State, 0);
  EXPECT_EQ(by["zero"].StopReason, "Invalid task State(0)");
  EXPECT_EQ(Scraped(R"(cx_service_exception_task_count{model="lister",action="GetState",Id="zero",Code="0"})"),
            exceptions + 1);
  EXPECT_EQ(sink_->With("CronServiceImpl.GetState failed", "error").size(), 3u);
  EXPECT_EQ(Scraped(R"(cx_service_task_run_gauge{model="lister",action="GetState",Id="All",Code=""})"), 1);
  EXPECT_EQ(Held().size(), 6u);  // nothing is pruned here: that is the finalizer's
}

// With an empty job table the state pass must end before it calls the control plane.
TEST_F(CronTest, NoJobInMemoryMeansNoStateCall) {
  Cron();
  const size_t before = cp_->server().CallCount();
  cron_->GetState();
  EXPECT_EQ(cp_->server().CallCount(), before);
  EXPECT_EQ(sink_->With("CronServiceImpl.GetState no tasks in memory").size(), 1u);
}

TEST_F(CronTest, CronsRunTheirFirstPassAtOnceThenEveryPeriodAndStopPromptly) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  Cron([&](CronServiceImpl::Options& o) {
    o.clock = clock;
    o.taskInterval = [] { return std::chrono::milliseconds(60000); };
    o.stateInterval = std::chrono::milliseconds(120000);
  });
  cron_->InitGetTaskCron();
  cron_->InitGetStateCron();
  ASSERT_TRUE(testing_support::PollUntil([&] { return sink_->With("cron get task times").size() == 1 &&
                                                      sink_->With("cron get state times").size() == 1; }));
  // Both crons must be asleep before time moves; otherwise one could start its wait after the
  // advance and miss the tick.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  // At 60 s the intake period is over and the state period of 120 s is not, so only the intake
  // count goes up to 2.
  clock->Advance(std::chrono::milliseconds(60000));
  ASSERT_TRUE(testing_support::PollUntil([&] { return sink_->With("cron get task times").size() == 2; }));
  EXPECT_EQ(sink_->With("cron get state times").size(), 1u);
  auto last = sink_->With("cron get task times").back();
  EXPECT_EQ(last["count"], 2);
  // Real time, as the crons sleep on a clock that no longer moves: Stop has to wake them itself.
  const auto start = std::chrono::steady_clock::now();
  cron_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The period is read again after every pass: a change takes effect from the tick already due.
TEST_F(CronTest, ACronReadsItsPeriodAgainAfterEveryPass) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  // Atomic because the cron's thread reads it while the test changes it.
  std::atomic<int64_t> seconds{60};
  Cron([&](CronServiceImpl::Options& o) {
    o.clock = clock;
    o.taskInterval = [&seconds] { return std::chrono::milliseconds(seconds.load() * 1000); };
  });
  cron_->InitGetTaskCron();
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the first pass has run; the next is due at 60 s
  EXPECT_EQ(sink_->With("cron get task times").size(), 1u);
  // The cron is already waiting out its 60 s, so this changes only the wait after the next pass.
  seconds.store(10);
  // Moves time and waits until the cron has gone to sleep once more, which means that the pass has
  // run and the period was read again. The entries are counted before the advance so that this new
  // sleep is not missed.
  auto tick = [&](std::chrono::seconds d) {
    const uint64_t entries = clock->SleepEntries();
    clock->Advance(d);
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  };
  tick(std::chrono::seconds(60));  // 60 s: due before the change
  EXPECT_EQ(sink_->With("cron get task times").size(), 2u);
  tick(std::chrono::seconds(10));  // 70 s: on the new period
  EXPECT_EQ(sink_->With("cron get task times").size(), 3u);
  cron_->Stop();
}

// An empty id is left out of the request. In a reply, a missing field or a null body decodes to
// defaults, while AppId must be digits given as text: "1250000000" is read, 12 and "12a" are
// refused, and so is a negative Id. A null reply thus decodes, and it is the id comparison of the
// intake pass that rejects it.
TEST(DiversionCodecTest, RequestAndReplyForms) {
  EXPECT_EQ(EncodeDiversionRequest(""), "{\"Action\":\"GetTaskDiversion\"}\n");
  struct Case {
    const char* body;
    bool ok;
    std::string id;
    uint64_t app;
  } cases[] = {
      {R"({"Response":{"Id":3,"AppId":"1250000000","DiversionId":"x"}})", true, "x", 1250000000},
      {R"({"Response":{}})", true, "", 0},
      {"null", true, "", 0},
      {R"({"Response":{"AppId":12}})", false, "", 0},
      {R"({"Response":{"AppId":"12a"}})", false, "", 0},
      {R"({"Response":{"Id":-1}})", false, "", 0},
      {"{", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeDiversionResponse(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r || !c.ok) continue;
    // A null body leaves Response unset, so defaults stand in for its fields here.
    EXPECT_EQ(r->Response ? r->Response->DiversionId : "", c.id) << c.body;
    EXPECT_EQ(r->Response ? r->Response->AppId : 0, c.app) << c.body;
  }
}

}  // namespace
}  // namespace lister::service::cron
