/*
 * Runs InnerApiCall against a fake control plane and checks the records it builds, the log it
 * writes and the error counters it raises. Some tests call ConstructAllTaskInfo directly through
 * the fixture's Construct, others list jobs through the fake server and GetTasks. The server and
 * the log sink are new for each fixture test, but the metrics registry is shared, so counters are
 * mostly compared before and after a step. After each fixture test, TearDown searches the whole
 * log for secrets. The last test stands outside the fixture, as it needs the first use of the
 * process-wide instance.
 */
#include "framework/cx_common/json.h"
#include "lister/internal/service/innercall/innercall.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "framework/cx_common/utf8.h"
#include "framework/cx_prom/cx_prom.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/pkg/metrics/metrics.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/cloudapi/log_capture.h"

namespace lister::service::innercall {
namespace {

namespace cloudapi = ::testing_cloudapi;
using nlohmann::json;

// The id and key sign the requests, and the fake server is given the same pair. The cipher key is
// likewise shared by both sides, since the server enciphers job secrets that the lister has to
// decipher.
constexpr const char* kId = "AKIDinnerTEST";
constexpr const char* kKey = "inner-signing-key-SECRET";
constexpr const char* kCipherKey = "in7Key#";

// The first four are the credentials BaseJob puts into a job. The fifth is the token inside the
// IncrSrcInfo of the increase job in GetTasksSkipsWhatCannotBeTaken.
const std::vector<std::string> kClearSecrets = {"src-id-SECRET", "src-key-SECRET", "dst-id-SECRET", "dst-key-SECRET",
                                                "qtok-SECRET"};

// Reads one sample from the gathered metrics text. A counter that was never raised has no line yet
// and reads as 0, so a difference works for the first increment as well. The name and labels must
// start a line and be followed by a blank, which keeps a longer name that merely ends the same
// from matching.
double Scraped(const std::string& line) {
  std::string text = cx_prom::DefaultRegistry().Gather();
  size_t at = text.find(line + " ");
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return 0;
  return std::stod(text.substr(at + line.size() + 1));
}
// The labels must appear in exactly this order, because Scraped compares text. Labels("GetTasks",
// "all") gives {model="lister",action="GetTasks",Id="all",Code=""}.
std::string Labels(const std::string& action, const std::string& id) {
  return R"({model="lister",action=")" + action + R"(",Id=")" + id + R"(",Code=""})";
}

// A job description the lister can take, under the control plane's keys, secrets in clear.
json BaseJob(const std::string& id) {
  // Holds each field that construction requires, plus BucketType, which GetTasks asks for.
  // JobProgress and IsIncrease are left out, so a plain BaseJob also shows that they are optional.
  // Tests change or erase one member at a time.
  return json{{"JobId", id},           {"LimitSpeed", 100},   {"LimitQPS", 50},
              {"Priority", 2},         {"SpeedLimitInfo", "[]"}, {"AgentInfo", ""},
              {"JobStatus", "1"},      {"SrcSecretId", "src-id-SECRET"}, {"SrcSecretKey", "src-key-SECRET"},
              {"DstSecretId", "dst-id-SECRET"}, {"DstSecretKey", "dst-key-SECRET"}, {"BucketType", "standard"},
              {"SrcService", "S3"}};
}

// The members depend on each other in order: the control plane must be up before the client is
// built on its endpoint, and the logger must exist before it is put into the options.
class InnerCallTest : public ::testing::Test {
 protected:
  // Registered once for the suite, so counts add up from test to test and a test has to compare
  // differences or use a job id of its own.
  static void SetUpTestSuite() { metrics::RegisterListerMetrics(); }

  void SetUp() override {
    // The decrypt key is not part of InnerApiCall but state of the aesTool functions, so it has to
    // be set before any job is constructed.
    tools::aesTool::SetDecryptKey(kCipherKey);
    cloudapi::ControlPlane::Options o;
    o.secrets = {{kId, kKey}};
    o.cipher_key = kCipherKey;
    cp_ = std::make_unique<cloudapi::ControlPlane>(o);
    auto [sink, logger] = cloudapi::LogCapture::Make();
    sink_ = sink;
    logger_ = logger;
    // The null clock selects the system clock; no test here depends on the measured times.
    inner_ = std::make_unique<InnerApiCall>(apicall::BuildClient({kId, kKey, cp_->endpoint()}, nullptr, "HTTP"),
                                            InnerApiCall::Options{logger, nullptr});
  }

  void TearDown() override {
    tools::aesTool::SetDecryptKey("");
    std::vector<std::string> banned = kClearSecrets;
    // The enciphered forms are banned as well, because descriptions carry them until construction
    // replaces them and both states get logged on the way.
    for (const auto& s : kClearSecrets) banned.push_back(cloudapi::EncipherSecret(s, kCipherKey));
    banned.emplace_back(kKey);
    const std::string text = sink_->Text();
    // A search in an empty log would find nothing and prove nothing, so each test must have logged
    // something.
    ASSERT_FALSE(text.empty());
    for (const auto& s : banned) EXPECT_EQ(text.find(s), std::string::npos) << s << " in the log";
  }

  // Builds a record straight from a description (secrets enciphered as the control plane does).
  std::pair<cx_common::Status, std::shared_ptr<Task>> Construct(json job) {
    // Members that are absent or not text are passed over, so a test can erase a credential and
    // still come through here. The caller gives the secrets in clear.
    for (const char* k : {"SrcSecretId", "SrcSecretKey", "DstSecretId", "DstSecretKey"}) {
      if (job.contains(k) && job[k].is_string()) job[k] = cloudapi::EncipherSecret(job[k].get<std::string>(), kCipherKey);
    }
    auto info = dravo::DecodeJobInfo(job.dump());
    EXPECT_TRUE(info) << info.error().Text();
    auto task = std::make_shared<Task>();
    // Goes straight to construction, without the filters of GetTasks. Jobs that a listing would
    // set aside therefore reach the checks inside ConstructAllTaskInfo.
    auto st = inner_->ConstructAllTaskInfo(*task, *info);
    return {st, task};
  }

  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<cloudapi::LogCapture> sink_;
  cx_logger::Logger logger_;
  std::unique_ptr<InnerApiCall> inner_;
};

TEST_F(InnerCallTest, SpeedAndLimits) {
  // kMax is 2^63 - 1, so kMax / 131072 is 2^46 - 1 and its product 2^63 - 131,072 still fits. One
  // more gives 2^63, just past the end, and is clamped to kMax. A negative overflow goes to kMin,
  // while -1 is simply multiplied.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t limitSpeed, want;
    bool clamped;
  } cases[] = {{100, 13'107'200, false},
               {0, 0, false},
               {1, 131'072, false},
               {8000, 1'048'576'000, false},
               {kMax / 131072, kMax / 131072 * 131072, false},  // the largest that fits
               {kMax / 131072 + 1, kMax, true},
               {kMax, kMax, true},
               {kMin, kMin, true},
               {-1, -131'072, false}};
  for (auto c : cases) {
    json job = BaseJob("speed");
    job["LimitSpeed"] = c.limitSpeed;
    // The sink keeps the warnings of earlier cases, so each case looks only at what it adds: one
    // line when clamped, none otherwise.
    const size_t warned = sink_->With("LimitSpeed out of range, clamped", "warn").size();
    auto [st, task] = Construct(job);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(task->SpeedLimit(), c.want) << c.limitSpeed;
    EXPECT_EQ(sink_->With("LimitSpeed out of range, clamped", "warn").size(), warned + (c.clamped ? 1 : 0)) << c.limitSpeed;
    EXPECT_EQ(task->QpsLimit(), 50);
    EXPECT_EQ(task->Priority(), 2);
    EXPECT_EQ(task->Id(), "speed");
    EXPECT_EQ(task->GetState(), 1);
    EXPECT_EQ(task->SpeedLimitInfo(), "[]");
  }
}

TEST_F(InnerCallTest, AgentInfoVariants) {
  // No variant refuses the job; they differ in the limit and in how loudly the problem is
  // reported. A number in place of text brings a warning, text without a number gives 0 in
  // silence, and information that is no JSON object is logged as an error and counted.
  struct Case {
    const char* name;
    std::string agentInfo;
    int64_t want;
    size_t warns, errors;
  } cases[] = {
      {"empty text", "", 0, 0, 0},
      {"empty object", "{}", 0, 0, 0},
      {"number is refused", R"({"LimitAgentSpeed":5})", 0, 1, 0},
      {"decimal text", R"({"LimitAgentSpeed":"7","ListerIp":"10.1.1.1"})", 7, 0, 0},
      {"text that is no number", R"({"LimitAgentSpeed":"fast"})", 0, 0, 0},
      {"not JSON", "{broken", 0, 0, 1},
      {"not an object", "[1,2]", 0, 0, 1},
  };
  for (const auto& c : cases) {
    size_t warns = sink_->With("failed to parse AgentInfo.LimitAgentSpeed", "warn").size();
    size_t errors = sink_->With("json decode agent info error", "error").size();
    // The error is counted under the job's own id, here "agent", not under "all" as GetTasks does.
    double counted = Scraped("cx_service_task_error_count" + Labels("ConstructAllTaskInfo", "agent"));
    json job = BaseJob("agent");
    job["AgentInfo"] = c.agentInfo;
    auto [st, task] = Construct(job);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(task->AgentSpeedLimit(), c.want) << c.name;
    EXPECT_EQ(sink_->With("failed to parse AgentInfo.LimitAgentSpeed", "warn").size() - warns, c.warns) << c.name;
    EXPECT_EQ(sink_->With("json decode agent info error", "error").size() - errors, c.errors) << c.name;
    EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("ConstructAllTaskInfo", "agent")) - counted,
              static_cast<double>(c.errors))
        << c.name;
  }
}

TEST_F(InnerCallTest, JobProgress) {
  json job = BaseJob("prog");
  // The failure totals and FileSizeTotal are absent, which shows that a partial progress decodes.
  job["JobProgress"] = R"({"FileSuccessNumTotal":12,"FileSuccessSizeTotal":3400,"FileTotal":"20"})";
  auto [st, task] = Construct(job);
  ASSERT_TRUE(st);
  // The pair holds the size first and the number of files second, so 3400 is the first and 12 the
  // second.
  EXPECT_EQ(task->GetExistingStat().second, 12);
  EXPECT_EQ(task->GetExistingStat().first, 3400);

  job = BaseJob("prog-bad");
  // The count is text where an integer is expected, so the whole progress is dropped.
  job["JobProgress"] = R"({"FileSuccessNumTotal":"12"})";
  auto [st2, task2] = Construct(job);
  ASSERT_TRUE(st2) << "an undecodable progress does not stop the construction";
  EXPECT_EQ(task2->GetExistingStat().second, 0);
  EXPECT_EQ(sink_->With("job progress convert object fail", "error").size(), 1u);
  // Compared with 1 directly, since no other test here uses the id "prog-bad".
  EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("ConstructAllTaskInfo", "prog-bad")), 1);
}

TEST_F(InnerCallTest, SecretsAreDecryptedOrTheJobRefused) {
  auto [st, task] = Construct(BaseJob("dec"));
  ASSERT_TRUE(st);
  // Reads the description stored in the record, which is encoded after decryption, so the clear
  // values are expected here.
  auto info = task->GetJobInfo();
  EXPECT_EQ(info->Text("SrcSecretId"), "src-id-SECRET");
  EXPECT_EQ(info->Text("SrcSecretKey"), "src-key-SECRET");
  EXPECT_EQ(info->Text("DstSecretId"), "dst-id-SECRET");
  EXPECT_EQ(info->Text("DstSecretKey"), "dst-key-SECRET");
  EXPECT_EQ(info->Text("SrcService"), "S3");

  struct Case {
    const char* key;
    const char* message;
    const char* field;
  } cases[] = {{"SrcSecretId", "Decrypt srcSecretID err", "srcSecretID"},
               {"SrcSecretKey", "Decrypt srcSecretKey err", "SrcSecretKey"},
               {"DstSecretId", "Decrypt dstSecretId err", "dstSecretId"},
               {"DstSecretKey", "Decrypt dstSecretKey err", "dstSecretKey"}};
  for (const auto& c : cases) {
    json job = BaseJob("undecryptable");
    auto desc = dravo::DecodeJobInfo(job.dump());
    // Every secret enciphered, the one under test replaced by 20 bytes of Base64.
    dravo::JobInfo d = *desc;
    // Done by hand instead of through Construct, because one value must be replaced after the
    // enciphering and the description is needed again after the call.
    for (auto* f : {&d.SrcSecretID, &d.SrcSecretKey, &d.DstSecretID, &d.DstSecretKey}) {
      *f = cloudapi::EncipherSecret(**f, kCipherKey);
    }
    auto j = json::parse(dravo::EncodeJobInfo(d).value());
    // The error expected below comes from the length: 20 bytes do not divide into full cipher
    // blocks.
    j[c.key] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    auto broken = *dravo::DecodeJobInfo(j.dump());
    Task t;
    auto err = inner_->ConstructAllTaskInfo(t, broken);
    ASSERT_FALSE(err) << c.key;
    EXPECT_EQ(err.error().Text(), "crypto/cipher: input not full blocks");
    // Each credential has its own message and field name, so a single record under this message
    // shows which one failed.
    auto rec = sink_->With(c.message, "error");
    ASSERT_EQ(rec.size(), 1u) << c.key;
    EXPECT_TRUE(rec[0].contains(c.field)) << c.key;
    EXPECT_EQ(rec[0]["error"], "crypto/cipher: input not full blocks");
    // The description keeps its enciphered values.
    EXPECT_EQ(json::parse(dravo::EncodeJobInfo(broken).value())["SrcSecretKey"], j["SrcSecretKey"]);
  }
}

TEST_F(InnerCallTest, AJobThatCannotBeTakenFailsAloneInItsPass) {
  // Deciphers without fault, but to bytes that are not UTF-8: the job cannot be described.
  const std::string not_text = cloudapi::EncipherSecret("k\xff\xfe\xc3(", kCipherKey);
  // Checks the test value itself. If it failed to decipher, or gave valid text, the first case
  // below would not reach the UTF-8 check it is meant for.
  auto clear = tools::aesTool::DecryptSecret(not_text);
  ASSERT_TRUE(clear.has_value());
  ASSERT_FALSE(cx_common::IsUtf8(*clear));
  // namesJob is false for "ConstructAllTaskInfo error", since GetTasks writes that record with the
  // masked job under "job" and without a "jobId".
  struct Record {
    const char* message;
    std::string error;
    bool namesJob;  // the record has the job's id as "jobId"
  };
  struct Case {
    const char* name;
    json middle;  // the job between two that are taken
    std::vector<Record> records;  // each once, for the middle job
  } cases[] = {
      {"a secret that deciphers to no text",
       [&] {
         json j = BaseJob("middle");
         // The other secrets are given in clear and enciphered by the control plane. A value under
         // "Encrypted" is for one that is enciphered already.
         j["Encrypted"] = {{"SrcSecretKey", not_text}};
         return j;
       }(),
       {{"Decrypt srcSecretKey err", "decrypted secret is not UTF-8 text", true},
        {"ConstructAllTaskInfo error", "decrypted secret is not UTF-8 text", false}}},
      {"a description that does not decode",
       [&] {
         json j = BaseJob("middle");
         // The description fails to decode, so it never becomes a JobInfo and arrives among the
         // reply's refused entries.
         j["LimitSpeed"] = "100";  // a number as text
         return j;
       }(),
       {{"MAListMigrationJobsV2 job description undecodable, job left as it is until the next pass",
         "member LimitSpeed: expected integer, got string", true}}},
  };
  for (const auto& c : cases) {
    // The broken job stands between two good ones, so the test sees both that the jobs before it
    // are kept and that the loop goes on after it.
    json jobs = json::array({BaseJob("first"), c.middle, BaseJob("third")});
    ASSERT_TRUE(cp_->SetJobs(jobs.dump())) << c.name;
    std::vector<size_t> before;
    for (const auto& r : c.records) before.push_back(sink_->With(r.message, "error").size());
    double errorsBefore = Scraped("cx_service_task_error_count" + Labels("GetTasks", "all"));

    // The result needs a value to start with, because the assignment takes place inside the
    // ASSERT_NO_THROW statement.
    cx_common::Result<std::vector<TaskPtr>> got = std::vector<TaskPtr>{};
    ASSERT_NO_THROW(got = inner_->GetTasks("lister-8", logger_)) << c.name;
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> ids;
    for (auto& t : *got) ids.push_back(t->Id());
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "third"})) << c.name;
    for (size_t i = 0; i < c.records.size(); ++i) {
      auto rec = sink_->With(c.records[i].message, "error");
      ASSERT_EQ(rec.size(), before[i] + 1) << c.name << ": " << c.records[i].message;
      EXPECT_EQ(rec.back()["error"], c.records[i].error) << c.name;
      if (c.records[i].namesJob) EXPECT_EQ(rec.back().value("jobId", ""), "middle") << c.name;
    }
    // Whichever way the middle job fails, by refusal or in construction, the pass counts it
    // exactly once.
    EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("GetTasks", "all")) - errorsBefore, 1) << c.name;
  }
  auto undecodable = sink_->With("MAListMigrationJobsV2 job description undecodable, job left as it is until the next pass", "error");
  ASSERT_FALSE(undecodable.empty());
  // The index is the job's position in the list counted from 0, so the middle of three is 1.
  EXPECT_EQ(undecodable.back()["index"], 1);
  EXPECT_EQ(undecodable.back()["jobId"], "middle");
}

TEST_F(InnerCallTest, MissingFieldsRefuseTheJob) {
  // These are the names CheckReadFields reports. Adding a required field there means adding it
  // here and to BaseJob.
  for (const char* key : {"JobId", "LimitSpeed", "LimitQPS", "Priority", "SpeedLimitInfo", "AgentInfo", "JobStatus",
                          "SrcSecretId", "SrcSecretKey", "DstSecretId", "DstSecretKey"}) {
    json job = BaseJob("missing");
    job.erase(key);
    auto [st, task] = Construct(job);
    ASSERT_FALSE(st) << key;
    // The error must name the missing member, so that the log tells what the description lacks.
    EXPECT_NE(st.error().Text().find(key), std::string::npos) << st.error().Text();
  }
  json job = BaseJob("no-progress");
  job.erase("JobProgress");
  EXPECT_TRUE(Construct(job).first);
}

TEST_F(InnerCallTest, AJobStatusThatIsNoNumberIsNoState) {
  // Each text breaks the number rule in its own way: no digits, a blank after or before, nothing
  // at all, a plus sign, an exponent. The last is 2^32 + 7, which is out of the 32-bit range and
  // would become 7 if it were cut down instead of refused.
  for (const char* status : {"x", "103 ", " 103", "", "+7", "1e2", "4294967303"}) {
    json job = BaseJob("unreadable");
    job["JobStatus"] = status;
    auto [st, task] = Construct(job);
    ASSERT_FALSE(st) << '"' << status << '"';
    EXPECT_NE(st.error().Text().find("JobStatus"), std::string::npos) << st.error().Text();
  }
  json job = BaseJob("suspended");
  job["JobStatus"] = "103";
  auto [st, task] = Construct(job);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(task->GetState(), 103);

  // Listed, such a job is left out of the pass with one line that says why.
  json bad = BaseJob("bad-status");
  bad["JobStatus"] = "103 ";
  // The unreadable job comes first, so the suspended one is taken only if the loop continues past
  // it.
  ASSERT_TRUE(cp_->SetJobs(json::array({bad, job}).dump()));
  auto got = inner_->GetTasks("d", logger_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front()->Id(), "suspended");
  auto skipped = sink_->With("JobStatus unreadable, job left as it is until the next pass", "warn");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["jobId"], "bad-status");
  // The value is logged as received, with its trailing blank, which is what makes the reason
  // visible.
  EXPECT_EQ(skipped[0]["JobStatus"], "103 ");
}

TEST_F(InnerCallTest, GetTasksSkipsWhatCannotBeTaken) {
  // Seven jobs go in and three come out. The others fall at different points: not ready,
  // credential not decipherable, no BucketType, and a required field missing.
  json jobs = json::array();
  json waiting = BaseJob("inc-wait");
  waiting["IsIncrease"] = 1;
  waiting["IncrSrcInfo"] = "";
  jobs.push_back(waiting);
  json incr = BaseJob("inc-ok");
  incr["IsIncrease"] = 1;
  // The token is one of the banned secrets, so TearDown also checks that it is masked when the job
  // and the reply are logged.
  incr["IncrSrcInfo"] = R"({"topic":"events","token":"qtok-SECRET"})";
  jobs.push_back(incr);
  json bad = BaseJob("bad-dst");
  bad["Encrypted"] = {{"DstSecretKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
  jobs.push_back(bad);
  json noType = BaseJob("no-bucket-type");
  noType.erase("BucketType");
  jobs.push_back(noType);
  json emptyType = BaseJob("empty-bucket-type");
  // Paired with the job above: an empty BucketType is accepted, only an absent one drops the job.
  emptyType["BucketType"] = "";
  jobs.push_back(emptyType);
  json noLimit = BaseJob("no-limit");
  noLimit.erase("LimitSpeed");
  jobs.push_back(noLimit);
  json full = BaseJob("full");
  // This job sets the optional parts too, so the checks on the last record show that agent limit,
  // state, progress and credentials survive a real listing.
  full["AgentInfo"] = R"({"LimitAgentSpeed":"7"})";
  full["JobProgress"] = R"({"FileSuccessNumTotal":4,"FileSuccessSizeTotal":40})";
  full["JobStatus"] = "2";
  jobs.push_back(full);
  ASSERT_TRUE(cp_->SetJobs(jobs.dump()));

  double errorsBefore = Scraped("cx_service_task_error_count" + Labels("GetTasks", "all"));
  auto got = inner_->GetTasks("lister-7", logger_);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (auto& t : *got) ids.push_back(t->Id());
  // The records keep the order of the reply, with the skipped jobs leaving no gaps.
  EXPECT_EQ(ids, (std::vector<std::string>{"inc-ok", "empty-bucket-type", "full"}));
  const auto& last = got->back();
  EXPECT_EQ(last->AgentSpeedLimit(), 7);
  EXPECT_EQ(last->GetState(), 2);
  EXPECT_EQ(last->GetExistingStat().second, 4);
  EXPECT_EQ(last->GetJobInfo()->Text("DstSecretKey"), "dst-key-SECRET");

  auto calls = cp_->server().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "MAListMigrationJobsV2");
  // The diversion id travels as "JobId", and the body has no other member.
  EXPECT_EQ(calls[0].body, R"({"JobId":"lister-7"})");

  EXPECT_EQ(sink_->With("increase job is not ready", "warn").size(), 1u);
  // The two are "bad-dst", whose credential does not decipher, and "no-limit", which lacks
  // LimitSpeed. Only the first also leaves a decrypt message.
  EXPECT_EQ(sink_->With("ConstructAllTaskInfo error", "error").size(), 2u);
  EXPECT_EQ(sink_->With("Decrypt dstSecretKey err", "error").size(), 1u);
  auto nilType = sink_->With("MAListMigrationJobsV2 task has nil JobInfo.BucketType", "warn");
  ASSERT_EQ(nilType.size(), 1u);
  // This warning has no "jobId" field, so the job is recognised by its id inside the masked
  // description.
  EXPECT_NE(nilType[0]["task.JobInfo"].get<std::string>().find("no-bucket-type"), std::string::npos);
  // Only the two failed constructions count. The waiting increase job and the job without a
  // BucketType are warnings and leave the counter alone.
  EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("GetTasks", "all")) - errorsBefore, 2);
  EXPECT_EQ(sink_->With("MAListMigrationJobsV2 result", "info").size(), 1u);
}

TEST_F(InnerCallTest, GetTasksEmptyAndFailed) {
  // No jobs have been set on the new control plane, so its own list is empty.
  auto empty = inner_->GetTasks("d", logger_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(sink_->With("MAListMigrationJobsV2 JobsInfo is nil", "info").size(), 1u);

  cp_->server().Script("MAListMigrationJobsV2", {cloudapi::Answer::Ok()});  // no "JobsInfo"
  ASSERT_TRUE(inner_->GetTasks("d", logger_));
  cloudapi::Answer bare;
  bare.body = "{}";  // no "Response"
  cp_->server().Script("MAListMigrationJobsV2", {bare});
  ASSERT_TRUE(inner_->GetTasks("d", logger_));
  // An empty list, a missing "JobsInfo" and a missing "Response" all end in the same info line,
  // hence three.
  EXPECT_EQ(sink_->With("MAListMigrationJobsV2 JobsInfo is nil", "info").size(), 3u);

  ASSERT_TRUE(cp_->SetJobs("[" + BaseJob("would-be-built").dump() + "]"));
  // Clears the scripted answers so that the job list set above is served again once the failure
  // has been used up.
  cp_->server().Script("MAListMigrationJobsV2", {});
  cp_->FailNext("MAListMigrationJobsV2", 1, cloudapi::Answer::ServiceError("InternalError", "list down", "rq"));
  auto failed = inner_->GetTasks("d", logger_);
  ASSERT_FALSE(failed);
  // GetTasks hands the client's error on unchanged, so code, message and request id reach the
  // caller.
  EXPECT_EQ(failed.error().Text(), "[QuenlorCloudSDKError] Code=InternalError, Message=list down, RequestId=rq");
  // The failed pass left nothing behind in InnerApiCall: the same object takes the job on its next
  // call.
  auto again = inner_->GetTasks("d", logger_);  // the next pass takes it
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(InnerCallTest, WorkerIpChannel) {
  cp_->SetChannelIps(R"([{"Ip":"10.9.9.9","ChannelType":2},{"Ip":"10.9.9.8","ChannelType":1}])");
  auto ips = inner_->GetWorkerIpChannel();
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->size(), 2u);
  // The addresses come back in the order of the reply, not sorted by ChannelType.
  EXPECT_EQ((*ips)[0].Ip, "10.9.9.9");
  EXPECT_EQ((*ips)[0].ChannelType, 2);
  EXPECT_EQ(cp_->server().Calls().back().body, "{}");

  cp_->SetChannelIps("[]");
  // Zero addresses are a success for the caller, and the error line in the log is the only sign.
  auto none = inner_->GetWorkerIpChannel();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto rec = sink_->With("DescribeChannelIp result ", "error");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["The length of Ips"], 0);

  double before = Scraped("cx_service_task_error_count" + Labels("GetWorkerIpChannel", "all"));
  cp_->FailNext("MADescribeChannelIp", 1, cloudapi::Answer::ServiceError("InternalError", "x"));
  // Unlike the empty list, a failed call is returned as an error, and it raises the counter by
  // one.
  EXPECT_FALSE(inner_->GetWorkerIpChannel());
  EXPECT_EQ(Scraped("cx_service_task_error_count" + Labels("GetWorkerIpChannel", "all")) - before, 1);
}

}  // namespace
}  // namespace lister::service::innercall

namespace lister::service::innercall {
namespace {

// Needs to make the first GetInnerApiCall of the process. After an earlier call the instance would
// exist already, and the sink made here would never see the init record.
TEST(GetInnerApiCallTest, ConcurrentFirstCallsBuildOne) {
  auto [sink, logger] = ::testing_cloudapi::LogCapture::Make();
  // Has to come before the threads start, since the first of them to build the instance copies
  // this logger.
  SetProcessLogger(logger);
  std::vector<std::shared_ptr<InnerApiCall>> got(8);
  {
    // Each thread writes only its own slot of got. The jthreads join when the block ends, so the
    // slots are read after all writes are done.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = GetInnerApiCall(); });
  }
  ASSERT_NE(got[0], nullptr);
  // Compares the pointers: every thread must hold the very same instance.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  auto rec = sink->With("init inner api success", "info");
  // One init record means that the lambda ran once, even with eight callers arriving together.
  ASSERT_EQ(rec.size(), 1u);
  // The settings are logged on init, and the secret key must appear only in its masked form.
  EXPECT_EQ(rec[0]["conf"]["SecretKey"], "******");
}

}  // namespace
}  // namespace lister::service::innercall
