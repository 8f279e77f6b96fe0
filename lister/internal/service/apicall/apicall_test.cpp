/*
 * Runs the real ApiCall and client against a scripted control plane and checks what arrives there,
 * what the caller gets back, and which log records and metrics are left behind. The fixture gives
 * each test a new control plane, log capture and fake clock, while the metrics registry is shared
 * by the whole process, so tests that check exact counts use job ids of their own. Tests outside
 * the fixture cover the process-wide instance and the choice of scheme from the configuration,
 * both of which touch global state.
 */
#include "framework/cx_common/json.h"
#include "lister/internal/service/apicall/apicall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <mutex>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_config/cx_config.h"
#include "framework/cx_prom/cx_prom.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "quenlorcloud/common/errors/errors.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"
#include "testing/support/temp_dir.h"

namespace lister::service::apicall {
namespace {

namespace cloudapi = ::testing_cloudapi;
using nlohmann::json;
using models::task::AgentTaskResult;
using models::task::Task;

constexpr const char* kId = "AKIDapicallTEST";
constexpr const char* kKey = "apicall-signing-key-SECRET";
constexpr const char* kCipherKey = "tk7Key!";

// Returns the value of one series from the registry's text output, or -1 when it is absent, which
// keeps "never recorded" apart from a recorded 0. The appended space makes the whole series name
// match, and the check for a preceding newline refuses a match in the middle of a line.
double Scraped(const std::string& line) {
  std::string text = cx_prom::DefaultRegistry().Gather();
  size_t at = text.find(line + " ");
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return -1;
  return std::stod(text.substr(at + line.size() + 1));
}
// The text must equal the registry's output byte for byte, so the order of the labels and the
// empty Code matter.
std::string Labels(const std::string& action, const std::string& id) {
  return R"({model="lister",action=")" + action + R"(",Id=")" + id + R"(",Code=""})";
}

class ApiCallTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the series exist by the time a call records
  // into them.
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    cloudapi::ControlPlane::Options o;
    // The control plane knows the same id and key the client signs with below.
    o.secrets = {{kId, kKey}};
    o.cipher_key = kCipherKey;
    cp_ = std::make_unique<cloudapi::ControlPlane>(o);
    auto [sink, logger] = cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    Options opts;
    opts.logger = logger;
    // Records each wait and moves the fake time on by it.
    opts.clock = clock_;
    // Read through the atomic at each report, so a test can switch the mode after ApiCall has been
    // built.
    opts.mode = [this] { return mode_.load(); };
    // Workers without a grant are therefore reported with LimitSpeed 10, as 10'000'000 is divided
    // by 1'000'000.
    opts.speedPodUnit = [] { return int64_t{10'000'000}; };
    // The scheme has to be passed: the three-field settings leave their own Scheme at HTTPS, and
    // BuildClient reads only its argument.
    call_ = std::make_unique<ApiCall>(BuildClient({kId, kKey, cp_->endpoint()}, nullptr, "HTTP"), opts);
  }

  void TearDown() override {
    // Nothing secret ever reaches a log line: the signing key, the temporary credentials in
    // clear and as enciphered on the wire.
    const std::string text = sink_->Text();
    for (const std::string& s : secrets_) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
  }

  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  // Declared after cp_, so it is destroyed first and the client never outlives the control plane
  // it talks to.
  std::unique_ptr<ApiCall> call_;
  std::shared_ptr<cx_common::StepClock> clock_ = std::make_shared<cx_common::StepClock>();
  std::atomic<int> mode_{0};
  // Texts that TearDown looks for in the whole log. A test that brings in further credentials adds
  // them here.
  std::vector<std::string> secrets_ = {kKey};
};

TEST_F(ApiCallTest, ScanInfoFailingThreeTimes) {
  // Each answer has its own message, so the error returned shows which try it came from.
  cp_->server().Script("MAReportJobScanInfo", {cloudapi::Answer::ServiceError("InternalError", "first", "r1"),
                                               cloudapi::Answer::ServiceError("InternalError", "second", "r2"),
                                               cloudapi::Answer::ServiceError("InternalError", "third", "r3")});
  auto st = call_->ReportJobScanInfo("scan-job", 7, 9);
  ASSERT_FALSE(st);
  // The third message: Retry hands back the error of the last try, not of the first.
  EXPECT_EQ(st.error().Text(), "[QuenlorCloudSDKError] Code=InternalError, Message=third, RequestId=r3");
  auto lines = sink_->With("MAReportJobScanInfo err, retry times", "error");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The logged count is the number of earlier failures, so the three records carry 0, 1 and 2.
    EXPECT_EQ(lines[i]["count"], i);
    EXPECT_EQ(lines[i]["jobId"], "scan-job");
  }
  // Every try is observed and every failure counted, so one report that fails three times adds 3
  // to both series.
  EXPECT_EQ(Scraped("cx_service_rpc_performance_histogram_count" + Labels("ReportJobScanInfo", "scan-job")), 3);
  EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("ReportJobScanInfo", "scan-job")), 3);
  EXPECT_EQ(cp_->server().CallCount(), 3u);
  auto calls = cp_->server().Calls();
  EXPECT_EQ(calls[0].body, R"({"JobId":"scan-job","FitNum":"7","ScanNum":"9"})");
  EXPECT_TRUE(clock_->Sleeps().empty()) << "no pause between tries";
}

// Sets the retried reports beside the single-try ones. With up to three tries the number of calls
// is the failures plus one, but no more than three: two failures give 3 calls and success, three
// give 3 calls and failure.
TEST_F(ApiCallTest, TriesStopAtTheFirstSuccess) {
  struct Case {
    const char* name;
    const char* action;
    int failures;
    std::function<bool()> call;
    int wantCalls;
    bool wantOk;
  };
  // For the state report the bool cast asks only whether the call went through, not whether the
  // state was accepted.
  const std::vector<Case> cases = {
      {"slice, two failures", "MAReportJobSliceInfo", 2,
       [&] { return static_cast<bool>(call_->ReportJobSliceInfo("j", "name", 1, 2, 3)); }, 3, true},
      {"slice, three failures", "MAReportJobSliceInfo", 3,
       [&] { return static_cast<bool>(call_->ReportJobSliceInfo("j", "name", 1, 2, 3)); }, 3, false},
      {"upload state, one failure", "MAReportJobResultStoreStatus", 1,
       [&] { return call_->ReportTaskResultUploadState("j", "1"); }, 2, true},
      {"upload state, three failures", "MAReportJobResultStoreStatus", 3,
       [&] { return call_->ReportTaskResultUploadState("j", "3"); }, 3, false},
      {"state: one try only", "MAReportJobStatus", 1,
       [&] { return static_cast<bool>(call_->ReportTaskState("j", "4")); }, 1, false},
      {"stop reason: one try only", "ReportJobStopReason", 1,
       [&] { return static_cast<bool>(call_->ReportJobStopReason("j", "why")); }, 1, false},
  };
  for (const auto& c : cases) {
    cp_->FailNext(c.action, c.failures, cloudapi::Answer::ServiceError("InternalError", "busy"));
    // CallCount keeps growing over the cases, so each one compares the difference.
    size_t before = cp_->server().CallCount();
    EXPECT_EQ(c.call(), c.wantOk) << c.name;
    EXPECT_EQ(cp_->server().CallCount() - before, static_cast<size_t>(c.wantCalls)) << c.name;
    // Clears what is left of the script, so that no failure carries over into the next case.
    cp_->FailNext(c.action, 0, {});
  }
  // One failed try from the first upload-state case and three from the second.
  EXPECT_EQ(sink_->With("ReportTaskResultUploadState err. retry times").size(), 4u);
  auto slice = cp_->Reports("MAReportJobSliceInfo");
  ASSERT_FALSE(slice.empty());
  EXPECT_EQ(slice[0].body, R"({"JobId":"j","JobName":"name","PidNum":"1","FileNum":"2","Size":"3"})");
}

// Gives the totals and the per-worker counts different values, so the report shows which source
// each figure came from.
TEST_F(ApiCallTest, ProgressReportPausesAndReportsWorkers) {
  testing_support::TempDir dir("apicall");
  auto db = jobstore::DBOpen(dir.Path("prog-job"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  Task task;
  task.AttachBackupDB(*db);
  ASSERT_TRUE(task.SetId("prog-job"));
  ASSERT_TRUE(task.SetExistFileSuccessNum(2));
  ASSERT_TRUE(task.SetExistFileSuccessSize(20));
  // The job's totals as one folded result of no named worker.
  auto folded = std::make_shared<api::FragResult>();
  // This result feeds the task's totals: 5 files and 500 bytes succeeded, 1 file and 7 bytes
  // failed. The worker entries stored below are set separately.
  folded->set_taskid("prog-job");
  folded->set_fragid(1);
  folded->set_successfulnum(5);
  folded->set_successfulsize(500);
  folded->set_failednum(1);
  folded->set_failedsize(7);
  ASSERT_TRUE(task.AddFragResult(models::task::FragResult(folded)));
  auto a = std::make_shared<AgentTaskResult>();
  a->AgentIp = "10.0.0.1";
  a->BaseInfo->SuccessfulFileNum = 3;
  a->BaseInfo->SuccessfulSize = 300;
  // This worker has no grant in WorkSpeedInfo, so its limit falls back to the pod unit.
  task.AgentIpTaskResultMap.Store("10.0.0.1", a);
  auto b = std::make_shared<AgentTaskResult>();
  b->BaseInfo->FailedFileNum = 1;
  b->BaseInfo->FailedSize = 7;
  task.AgentIpTaskResultMap.Store("10.0.0.2", b);
  task.WorkSpeedInfo.Store("10.0.0.2", models::WorkerSpeedInfo{.SpeedInUse = 1'000'000, .SpeedLimit = 25'000'000});
  task.WorkSpeedInfo.Store("10.0.0.7", models::WorkerSpeedInfo{.SpeedInUse = 0, .SpeedLimit = 90'000'000});  // no results
  task.AgentIpTaskResultMap.Store("", std::make_shared<AgentTaskResult>());  // no address: not reported

  ASSERT_TRUE(call_->ReportTaskProgress(task, cx_logger::Logger()));
  // Exactly one sleep: the pause before the first try, and none for retries.
  ASSERT_EQ(clock_->Sleeps().size(), 1u);
  EXPECT_EQ(clock_->Sleeps()[0], std::chrono::milliseconds(70));
  // The pause is part of the observed time.
  EXPECT_GE(Scraped("cx_service_rpc_performance_histogram_sum" + Labels("ReportJobProgress", "prog-job")), 70000);

  auto reports = cp_->Reports("MAReportJobProgress");
  ASSERT_EQ(reports.size(), 1u);
  auto body = json::parse(reports[0].body);
  EXPECT_EQ(body["JobId"], "prog-job");
  // 5 + 2 existing files give 7, and 500 + 20 bytes give 520. The failures stay at 1 and 7, which
  // shows that the worker's own failure counts are not added on top.
  EXPECT_EQ(body["Summary"], json::parse(R"({"FileSuccessNumTotal":7,"FileSuccessSizeTotal":520,"FileFailNumTotal":1,"FileFailSizeTotal":7})"));
  ASSERT_EQ(body["WorkersInfo"].size(), 2u);
  std::map<std::string, json> byIp;
  // Indexed by address, so the test does not depend on the order in which the map is walked.
  for (auto& w : body["WorkersInfo"]) byIp[w["Ip"]] = w;
  // The failure counts are zero for this worker and do not appear in the JSON at all; an expected
  // body that listed them as 0 would not match.
  EXPECT_EQ(byIp["10.0.0.1"], json::parse(R"({"Ip":"10.0.0.1","Port":"0","AgentStatus":1,"LimitSpeed":10,"FileSuccessNumTotal":3,"FileSuccessSizeTotal":300})"));
  // The grant of 25'000'000 wins over the pod unit of 10'000'000.
  EXPECT_EQ(byIp["10.0.0.2"]["LimitSpeed"], 25);
  EXPECT_EQ(byIp["10.0.0.2"]["FileFailSizeTotal"], 7);
  EXPECT_TRUE(cp_->Reports("MAReportJobHeart").empty()) << "inner mode sends no heart report";
  EXPECT_EQ(sink_->With("ReportTaskProgress", "info").at(0)["jobId"], "prog-job");
  EXPECT_TRUE(jobstore::DBClose(dir.Path("prog-job")));
}

// In mode 1 the heart report settles the result in both directions: it turns a failed progress
// report into success, and a successful one into failure.
TEST_F(ApiCallTest, OuterModeHeartReportDecides) {
  mode_ = 1;
  // No database is attached and the result of SetId is not checked; the test needs only the id,
  // which the heart body below confirms.
  Task task;
  (void)task.SetId("outer-job");
  task.AgentIpTaskResultMap.Store("10.0.0.9", std::make_shared<AgentTaskResult>());
  // Three failures use up every try of the progress report, so the true that follows can come only
  // from the heart report.
  cp_->FailNext("MAReportJobProgress", 3, cloudapi::Answer::ServiceError("InternalError", "down"));
  EXPECT_TRUE(call_->ReportTaskProgress(task, cx_logger::Logger()));
  EXPECT_EQ(sink_->With("MAReportJobProgress err, retry times").size(), 3u);
  auto heart = cp_->Reports("MAReportJobHeart");
  ASSERT_EQ(heart.size(), 1u);
  // The worker's counters are all zero and so left out; the limit is the pod unit divided by
  // 1'000'000.
  EXPECT_EQ(heart[0].body, R"({"JobId":"outer-job","WorkersInfo":[{"Ip":"10.0.0.9","Port":"0","AgentStatus":1,"LimitSpeed":10}]})");

  // A single failure is enough, because the heart report is not retried.
  cp_->FailNext("MAReportJobHeart", 1, cloudapi::Answer::ServiceError("InternalError", "down"));
  EXPECT_FALSE(call_->ReportTaskProgress(task, cx_logger::Logger()));  // progress fine, heart failed
  EXPECT_EQ(sink_->With("MAReportJobHeart err").size(), 1u);

  // No workers: no "WorkersInfo" and no heart report, even in outer mode.
  Task lonely;
  (void)lonely.SetId("lonely");
  // Earlier heart reports are still recorded, so the check compares counts before and after.
  size_t hearts = cp_->Reports("MAReportJobHeart").size();
  EXPECT_TRUE(call_->ReportTaskProgress(lonely, cx_logger::Logger()));
  EXPECT_EQ(cp_->Reports("MAReportJobHeart").size(), hearts);
  EXPECT_EQ(json::parse(cp_->Reports("MAReportJobProgress").back().body).count("WorkersInfo"), 0u);
}

// Covers the answers that must not be mistaken for a state or for a missing job, then the queries
// that do find something. The zero case matters most: "0" is a valid state, while an absent or
// empty status must be an error.
TEST_F(ApiCallTest, StatusAndTaskQueries) {
  struct Case {
    const char* name;
    std::string members;
    std::optional<int32_t> want;  // nullopt: the state is unknown, an error
  } cases[] = {
      {"state given", R"("JobInfo":{"Status":"5"})", 5},
      {"state zero given", R"("JobInfo":{"Status":"0"})", 0},
      {"no Status", R"("JobInfo":{"JobId":"q"})", std::nullopt},
      {"no JobInfo", "", std::nullopt},
      {"not a number", R"("JobInfo":{"Status":"x5"})", std::nullopt},
      {"number and more", R"("JobInfo":{"Status":"5x"})", std::nullopt},
      {"empty", R"("JobInfo":{"Status":""})", std::nullopt},
  };
  int unknown = 0;
  for (const auto& c : cases) {
    // Each case scripts exactly one answer, used by the one GetStatus call that follows.
    cp_->server().Script("MADescribeJobInfo", {cloudapi::Answer::Ok(c.members)});
    auto st = call_->GetStatus("q");
    ASSERT_EQ(st.has_value(), c.want.has_value()) << c.name;
    if (st) {
      EXPECT_EQ(*st, *c.want) << c.name;
    } else {
      ++unknown;
      EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kNotFound) << c.name;
      EXPECT_NE(st.error().Message().find("job state unknown"), std::string::npos) << c.name;
    }
  }
  cp_->server().Script("MADescribeJobInfo", {cloudapi::Answer::ServiceError("InternalError", "gone")});
  EXPECT_FALSE(call_->GetStatus("q"));
  // Empties the script, so the last GetStatus of this test gets the control plane's own record of
  // the job.
  cp_->server().Script("MADescribeJobInfo", {});
  // Five unreadable answers and one service error make 6; the two readable answers add nothing.
  EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("GetStatus", "q")), 1 + unknown);

  // The entry without a JobId sits before the wanted one, so the search has to pass over it and go
  // on.
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"job-a"},{"JobStatus":"1"},{"JobId":"job-b","SrcBucket":"bb"}])"));
  auto t = call_->GetTask("job-b");
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->SrcBucket, "bb");
  auto none = call_->GetTask("job-B");  // byte for byte
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Listed with a description that does not decode: not "not listed", and the others still read.
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"job-a"},{"JobId":"job-c","LimitQPS":"9"},{"JobId":"job-b","SrcBucket":"bb"}])"));
  // The job is found among the refused entries, and the error names the member that did not
  // decode.
  auto undecodable = call_->GetTask("job-c");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().Text(), "job description undecodable: member LimitQPS: expected integer, got string");
  auto other = call_->GetTask("job-b");
  ASSERT_TRUE(other && other->has_value()) << (other ? "not listed" : other.error().Text());
  EXPECT_EQ((*other)->SrcBucket, "bb");

  ASSERT_TRUE(call_->ReportTaskState("job-a", "3"));
  EXPECT_EQ(cp_->JobStatus("job-a"), "3");
  // The state was sent as the text "3" and comes back as the number 3.
  EXPECT_EQ(*call_->GetStatus("job-a"), 3);
}

// A state report that comes back without an error may still be refused: the answer's result
// code says whether the control plane took the state.
TEST_F(ApiCallTest, StateReportTellsWhetherTheStateWasAccepted) {
  struct Case {
    const char* name;
    std::string members;  // of the answer's "Response"
    bool accepted;
  };
  const Case cases[] = {
      {"code 0", R"("Result":{"Code":"0","Message":"success"})", true},
      {"a refusing code", R"("Result":{"Code":"FailedOperation.JobIsFinal","Message":"job is final"})", false},
      {"code 1", R"("Result":{"Code":"1"})", false},
      {"a result without code", R"("Result":{"Message":"ok"})", true},
      {"no result", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer is a successful one despite the method's name; only its result part
    // varies.
    cp_->FailNext("MAReportJobStatus", 1, cloudapi::Answer::Ok(c.members));
    auto r = call_->ReportTaskState("job-s", "7");
    // First the call must have gone through, then the value says whether the state was accepted.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.accepted);
  }
}

// The actual check for leaks is in TearDown; this test fills secrets_ and makes the call whose
// response carries the credentials.
TEST_F(ApiCallTest, TemporaryCredentialsStayOutOfTheLog) {
  cp_->SetTmpSecret("tmp-id-CLEAR", "tmp-key-CLEAR", "tmp-token-CLEAR");
  secrets_.insert(secrets_.end(), {"tmp-key-CLEAR", "tmp-token-CLEAR", "tmp-id-CLEAR"});
  for (const char* s : {"tmp-id-CLEAR", "tmp-key-CLEAR", "tmp-token-CLEAR"}) {
    // The enciphered forms are listed too, since logging them would also give the credentials away
    // to anyone holding the cipher key.
    secrets_.push_back(cloudapi::EncipherSecret(s, kCipherKey));
  }
  auto r = call_->DescribeTmpSecret("tmp-job");
  ASSERT_TRUE(r) << r.error().Text();
  // ApiCall passes the credentials on as they came over the wire; deciphering them is left to its
  // caller.
  EXPECT_EQ((*r)->Response->TmpSecretKey, cloudapi::EncipherSecret("tmp-key-CLEAR", kCipherKey));
  // One record for the request and one for the response, so the response was logged and TearDown
  // has something to search.
  EXPECT_EQ(sink_->With("DescribeTmpSecret", "info").size(), 2u);

  cp_->SetAccountArea(2);
  auto acct = call_->DescribeAccountInfo();
  ASSERT_TRUE(acct);
  EXPECT_EQ((*acct)->Response->AccountArea, 2);
  auto rec = sink_->With("DescribeAccountInfo", "info");
  ASSERT_EQ(rec.size(), 1u);
  // The account query belongs to no job, so it logs through the plain logger.
  EXPECT_FALSE(rec[0].contains("jobId"));
}

TEST_F(ApiCallTest, OneTryFailureRecordsCarryTheRequestOnlyForServiceErrors) {
  cp_->server().Script("ReportJobStopReason", {cloudapi::Answer::ServiceError("InternalError", "x")});
  ASSERT_FALSE(call_->ReportJobStopReason("sr", "quota"));
  auto rec = sink_->With("ReportJobStopReason err", "error");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["req"], R"({"JobId":"sr","StopReason":"quota"})");

  // An error the client makes of an answer it cannot read is no service error: no request.
  auto odd = cloudapi::Answer::Ok();
  // The client cannot read an answer with this content encoding, so the error is made on this side
  // and AsSDKError finds nothing in it.
  odd.content_encoding = "br";
  cp_->server().Script("ReportJobStopReason", {odd});
  auto st = call_->ReportJobStopReason("sr2", "quota");
  ASSERT_FALSE(st);
  ASSERT_FALSE(quenlorcloud::common::errors::AsSDKError(st.error())) << st.error().Text();
  rec = sink_->With("ReportJobStopReason err", "error");
  // The capture keeps the first record, so the new one is at index 1.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1]["jobId"], "sr2");
  EXPECT_FALSE(rec[1].contains("req"));
  EXPECT_TRUE(rec[1].contains("error"));
}

}  // namespace
}  // namespace lister::service::apicall

namespace lister::service::apicall {
namespace {

// Needs to be the first use of GetApiCall in the process: the instance is built only once, and its
// record goes to the logger set just before.
TEST(GetApiCallTest, ConcurrentFirstCallsBuildOne) {
  auto [sink, logger] = ::testing_cloudapi::LogCapture::Make();
  SetProcessLogger(logger);
  std::vector<std::shared_ptr<ApiCallIf>> got(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element, with i captured by value because the loop goes on
    // changing it. The jthreads join at the end of the block, so all elements are written before
    // they are read.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = GetApiCall(); });
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  auto rec = sink->With("init ApiCall success", "info");
  // A single record shows that eight callers caused one build; equal pointers alone would not show
  // that no second instance was built and dropped.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["conf"]["SecretKey"], "******");  // masked even when empty
}

// Plain HTTP to the control plane is for a stand-in on this host only: asked for with any other
// host, the calls stay on HTTPS.
TEST(CloudSettingsTest, PlainHttpOnlyForALoopbackHost) {
  // The hosts include one that only begins like a loopback address, 127.0.0.1.example.com, and one
  // elsewhere in the loopback range, 127.9.9.9. Lower-case "http" counts as a request for HTTP;
  // "ftp" and an empty scheme do not.
  struct Case {
    const char* host;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8080", "HTTP", "HTTP"},     {"localhost:1", "http", "HTTP"},  {"[::1]:9", "HTTP", "HTTP"},
      {"127.9.9.9", "HTTP", "HTTP"},          {"cloud.example:443", "HTTP", "HTTPS"},
      {"127.0.0.1.example.com", "HTTP", "HTTPS"}, {"10.0.0.1:80", "HTTP", "HTTPS"}, {"127.0.0.1:1", "", "HTTPS"},
      {"127.0.0.1:1", "ftp", "HTTPS"},
  };
  testing_support::TempDir dir("cloudsettings");
  for (const auto& c : cases) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before New reads it.
    std::ofstream(dir.Path("cx_config.yaml")) << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: t\n"
                                              << "        quenlor_cloud:\n          Host: \"" << c.host << "\"\n"
                                              << "          Scheme: \"" << c.scheme << "\"\n";
    auto cfg = cx_config::CXConfig::New(dir.Path("cx_config.yaml"), {"*", "*", "*", "*"});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // CloudSettingsFromConfig reads the global configuration, so each case installs its own before
    // the check.
    cx_config::SetGlobalConfig(*cfg);
    EXPECT_EQ(CloudSettingsFromConfig().Scheme, c.want) << c.host << " " << c.scheme;
  }
  // Takes the last case's configuration out again, so that later tests in the process do not run
  // with it.
  cx_config::SetGlobalConfig(nullptr);
}

}  // namespace
}  // namespace lister::service::apicall
