#include "framework/cx_common/json.h"
#include "lister/internal/service/models/dravo/dravo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quenlorcloud/common/errors/errors.h"
#include "testing/cloudapi/controlplane.h"

namespace lister::service::models::dravo {
namespace {

namespace cloudapi = ::testing_cloudapi;
using nlohmann::json;

// Keys as they are spelled in the JSON, in the order EncodeJobInfo writes them; the spelling is
// not always that of the C++ member (JobId for JobID, SrcFileUrl for SrcFileURL). A field added to
// JobInfo needs its key here at the matching place, because the test below compares both the full
// set and the order.
const std::vector<std::string> kJobKeys = {
    "AgentInfo",    "DirectConnectInfo", "DstBucket",      "DstRegion",       "DstSecretId",  "DstSecretKey",
    "FileEndTime",  "FileOverWrite",     "FileStartTime",  "HasFileTimeFilter", "JobId",      "JobProgress",
    "JobStatus",    "LimitQPS",          "LimitSpeed",     "SpeedLimitInfo",  "MigrationHeader", "MigrationHeaderType",
    "MigrationRule", "MigrationRuleType", "PathConf",      "Priority",        "ChannelType",  "SavePath",
    "SrcBucket",    "SrcFileName",       "SrcFileUrl",     "SrcRegion",       "SrcSecretId",  "SrcSecretKey",
    "SrcService",   "Status",            "StorageType",    "UserAppId",       "ManifestURL",  "BucketType",
    "KodoEndpoint", "IncrSrcInfo",       "IsIncrease",     "NewHeaders",      "SrcPrefix"};

TEST(JobInfoJson, AbsentFieldsStayAbsentAndEncodeAsNull) {
  // The unknown key holds an object on purpose: it must be skipped whatever the type of its value.
  auto job = DecodeJobInfo(R"({"JobId":"j1","LimitSpeed":100,"SrcService":"S3","Unknown":{"x":1}})");
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->JobID, "j1");
  EXPECT_EQ(job->LimitSpeed, 100);
  EXPECT_FALSE(job->BucketType.has_value());  // absent, not empty

  auto encoded = json::parse(EncodeJobInfo(*job).value());
  std::vector<std::string> keys;
  for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.push_back(it.key());
  // nlohmann's json sorts keys: compare as sets, and check the written order on the raw text.
  std::vector<std::string> want = kJobKeys;
  std::sort(want.begin(), want.end());
  // Equality of the two sorted lists catches a missing key as well as an extra one.
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(encoded["BucketType"].is_null());
  EXPECT_EQ(encoded["JobId"], "j1");
  const std::string text = EncodeJobInfo(*job).value();
  // Each key must be found no earlier than the one before it. The needle includes both quotes and
  // the colon, so "Status" is not found inside "JobStatus"; it also relies on the encoder writing
  // no space before the colon.
  size_t last = 0;
  for (const auto& k : kJobKeys) {
    size_t at = text.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at + 1, last) << k << " out of order";
    last = at;
  }
  // Empty text is kept as empty, not as absent.
  auto empty = DecodeJobInfo(R"({"BucketType":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->BucketType, "");
  EXPECT_EQ(json::parse(EncodeJobInfo(*empty).value())["BucketType"], "");
}

TEST(JobInfoJson, TextThatIsNotUtf8IsAnErrorNotAThrow) {
  JobInfo job;
  job.JobID = "j";
  job.SrcSecretKey = std::string("\xff\xfe");
  // Starts out as a success, so the failure seen below can only have come from EncodeJobInfo.
  cx_common::Result<std::string> text = std::string();
  ASSERT_NO_THROW(text = EncodeJobInfo(job));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().Text().find("encode job description"), std::string::npos) << text.error().Text();
  // The bad bytes move from a credential, which masking hides anyway, to a field that is shown.
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the masked text parses
  // only if the broken byte was replaced.
  job.SrcSecretKey.reset();
  job.SrcBucket = std::string("b\xc3(");
  std::string masked;
  ASSERT_NO_THROW(masked = MaskedJobInfo(job));
  EXPECT_TRUE(json::parse(masked).contains("SrcBucket"));  // a log line all the same
}

TEST(JobInfoJson, KeysMatchExactlyFirstThenWithoutCase) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> id;
  } cases[] = {
      {"exact", R"({"JobId":"a"})", "a"},
      {"lower case", R"({"jobid":"b"})", "b"},
      {"upper case", R"({"JOBID":"c"})", "c"},
      {"exact wins over a case variant before it", R"({"jobid":"x","JobId":"d"})", "d"},
      {"exact wins over a case variant after it", R"({"JobId":"e","JOBID":"x"})", "e"},
      {"null is absent", R"({"JobId":null})", std::nullopt},
  };
  // The two cases with both spellings put the exact key once after and once before its variant, so
  // neither "first one wins" nor "last one wins" would pass both.
  for (const auto& c : cases) {
    auto job = DecodeJobInfo(c.json);
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job->JobID, c.id) << c.name;
  }
  // The control plane's own spellings: "SrcSecretId" fills SrcSecretID, "SrcFileUrl" SrcFileURL.
  auto job = DecodeJobInfo(R"({"SrcSecretId":"s","SrcFileUrl":"u","UserAppId":"7","ManifestURL":"m"})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->SrcSecretID, "s");
  EXPECT_EQ(job->SrcFileURL, "u");
  EXPECT_EQ(job->UserAppID, "7");
  EXPECT_EQ(job->ManifestURL, "m");
}

// One input for each way to fail: a text where a number belongs, a number where a text belongs,
// 3000000000 in a 32-bit field whose largest value is 2147483647, a fraction in an integer field,
// a top level that is no object, and JSON that is cut off.
TEST(JobInfoJson, WrongTypesFail) {
  const char* bad[] = {R"({"LimitSpeed":"100"})", R"({"JobId":5})", R"({"FileEndTime":3000000000})",
                       R"({"Priority":1.5})", R"([1])", R"({"JobId":)"};
  for (const char* b : bad) EXPECT_FALSE(DecodeJobInfo(b)) << b;
}

// Each secret value carries the marker CLEAR, so a single search of the masked text shows whether
// any of them leaked. The searches for ordinary values guard the other side: masking must not
// blank out what a log reader needs.
TEST(JobInfoJson, MaskingHidesCredentialsAndQueueTokens) {
  JobInfo job;
  job.SrcSecretID = "sid-CLEAR";
  job.SrcSecretKey = "skey-CLEAR";
  job.DstSecretID = "did-CLEAR";
  job.DstSecretKey = "dkey-CLEAR";
  job.IncrSrcInfo = R"({"topic":"t1","pulsarAuthentication":{"token":"qtok-CLEAR"},"password":"pw-CLEAR"})";
  job.JobID = "j";
  std::string masked = MaskedJobInfo(job);
  EXPECT_EQ(masked.find("CLEAR"), std::string::npos) << masked;
  EXPECT_NE(masked.find("t1"), std::string::npos);
  // Text that does not parse has no members to mask one by one, so nothing of it may appear.
  job.IncrSrcInfo = "not json qtok-CLEAR";
  EXPECT_EQ(MaskedJobInfo(job).find("CLEAR"), std::string::npos);
  // The queue's token as the incremental source text carries it, and a count under a
  // secret-looking name that stays readable.
  job.IncrSrcInfo = R"({"topic":"t2","pulsarAuthentication":"eyJ-CLEAR","NeedQpsToken":5})";
  masked = MaskedJobInfo(job);
  EXPECT_EQ(masked.find("CLEAR"), std::string::npos) << masked;
  // IncrSrcInfo is JSON held in a JSON string, so its inner quotes appear escaped in the masked
  // text.
  EXPECT_NE(masked.find(R"(\"NeedQpsToken\":5)"), std::string::npos) << masked;
  // The headers set on every copied object: a credential among them is masked, the rest shown.
  job.NewHeaders =
      "{\"Authorization\"\n: \"Bearer hdr-CLEAR\", \"Cookie\": \"sid=ck-CLEAR\", \"Cache-Control\": \"no-cache\"}";
  // The line break between "Authorization" and its colon is legal JSON; masking that looked for
  // the key directly followed by a colon would let this value through.
  masked = MaskedJobInfo(job);
  EXPECT_EQ(masked.find("CLEAR"), std::string::npos) << masked;
  EXPECT_NE(masked.find("no-cache"), std::string::npos) << masked;
}

TEST(RequestBodies, OmitRules) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  MAReportJobScanInfoReq scan;
  scan.JobId = "j1";
  MAReportJobScanInfoReq scanEmpty;
  MAReportJobSliceInfoRequest slice;
  // An optional field set to empty text is present and gets written, while the plain JobName,
  // FileNum and Size left empty below are not.
  slice.JobId = "";
  slice.PidNum = "3";
  MAReportJobProgressRequest progress;
  progress.JobId = "j2";
  // The same zero has two outcomes in this request: in the summary the optional 0 is written and
  // only nullopt is dropped, while in the worker entry plain zeros such as IsLeader are left out.
  // The port "0" is a non-empty text and stays.
  progress.Summary = WorkerSummary{5, std::nullopt, 0, 9};
  AgentWorkerInfo w;
  w.Ip = "10.0.0.1";
  w.Port = "0";
  w.AgentStatus = 1;
  w.LimitSpeed = 10;
  w.FileSuccessNumTotal = 4;
  progress.WorkersInfo = {w};
  MAReportJobStatusRequest status;
  status.Status = "";
  MAReportJobResultStoreStatusReq store;
  store.Status = "1";
  MAReportJobHeartRequest heart;
  heart.JobId = "j3";
  const std::vector<Case> cases = {
      {"scan counts empty leaves JobId only", scan.ToJsonString(), R"({"JobId":"j1"})"},
      {"scan with empty JobId too", scanEmpty.ToJsonString(), "{}"},
      {"slice: optional JobId kept when empty, plain texts left out", slice.ToJsonString(), R"({"JobId":"","PidNum":"3"})"},
      {"progress", progress.ToJsonString(),
       R"({"JobId":"j2","Summary":{"FileSuccessNumTotal":5,"FileFailNumTotal":0,"FileFailSizeTotal":9},)"
       R"("WorkersInfo":[{"Ip":"10.0.0.1","Port":"0","AgentStatus":1,"LimitSpeed":10,"FileSuccessNumTotal":4}]})"},
      {"status: optional empty text is present", status.ToJsonString(), R"({"Status":""})"},
      {"store status", store.ToJsonString(), R"({"Status":"1"})"},
      {"heart without workers", heart.ToJsonString(), R"({"JobId":"j3"})"},
      {"channel ip", MADescribeChannelIpRequest().ToJsonString(), "{}"},
      {"account", DescribeAccountInfoReq().ToJsonString(), "{}"},
  };
  // ToJsonString turns an encoding error into an empty string, which matches none of the expected
  // texts, so such an error fails here too.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // FromJsonString reads them back.
  MAReportJobProgressRequest back;
  // Request records have no equality operator, so the round trip is judged by encoding the decoded
  // record again.
  ASSERT_TRUE(back.FromJsonString(progress.ToJsonString()));
  EXPECT_EQ(back.ToJsonString(), progress.ToJsonString());
  EXPECT_FALSE(back.FromJsonString(R"({"Summary":{"FileFailNumTotal":"1"}})"));
}

TEST(ResponseRecords, DecodeRules) {
  MADescribeJobInfoResponse r;
  // Inside a worker entry LimitSpeed arrives as the text "12" and is decoded to the number 12,
  // while the flag IsLeader is a bare JSON number.
  ASSERT_TRUE(r.FromJsonString(R"({"Response":{"JobInfo":{"Status":"3","WorkersInfo":[{"Ip":"a","LimitSpeed":"12","IsLeader":1}]},"RequestId":"q"}})"));
  ASSERT_TRUE(r.Response && r.Response->JobInfo);
  EXPECT_EQ(r.Response->JobInfo->Status, "3");
  ASSERT_EQ(r.Response->JobInfo->WorkersInfo.size(), 1u);
  EXPECT_EQ(r.Response->JobInfo->WorkersInfo[0].LimitSpeed, 12);
  EXPECT_EQ(r.Response->JobInfo->WorkersInfo[0].IsLeader, 1);

  // The reverse of the case above: a bare number for LimitSpeed is refused, not converted.
  MADescribeJobInfoResponse number;
  EXPECT_FALSE(number.FromJsonString(R"({"Response":{"JobInfo":{"WorkersInfo":[{"LimitSpeed":12}]}}})"));

  MAReportJobScanInfoResp none;
  ASSERT_TRUE(none.FromJsonString(R"({"Other":1})"));
  EXPECT_FALSE(none.Response.has_value());

  DescribeTmpSecretResp tmp;
  // The values stay enciphered in the record, and their common prefix lets one search prove that
  // all three are masked in the log text.
  ASSERT_TRUE(tmp.FromJsonString(R"({"Response":{"TmpSecretId":"ENC-ID","TmpSecretKey":"ENC-KEY","SessionToken":"ENC-TOK"}})"));
  EXPECT_EQ(tmp.Response->TmpSecretKey, "ENC-KEY");
  EXPECT_EQ(tmp.ToJsonString().find("ENC-"), std::string::npos) << tmp.ToJsonString();
}

TEST(ResponseRecords, AJobListedWithABadDescriptionIsRefusedAlone) {
  MAListMigrationJobsV2Response r;
  // The elements sit at places 0 to 5. Places 0 and 5 are good; 1 has a text for a number, 2 is no
  // object, 3 has two mistyped members, and 4 holds 2147483648, one more than a 32-bit integer can
  // hold.
  auto st = r.FromJsonString(
      R"({"Response":{"JobsInfo":[{"JobId":"a"},{"JobId":"typed","LimitSpeed":"100"},7,)"
      R"({"JobId":5,"Priority":1.5},{"JobId":"b","FileEndTime":2147483648},{"JobId":"c"}],"RequestId":"q"}})");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(r.Response);
  std::vector<std::string> ids;
  for (const auto& j : r.Response->JobsInfo) ids.push_back(j.JobID.value_or("?"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.Response->RequestId, "q");
  struct Want {
    size_t index;
    std::optional<std::string> id;
    std::string error;
  } want[] = {{1, "typed", "member LimitSpeed: expected integer, got string"},
              {2, std::nullopt, "member JobsInfo: expected array of objects, got number"},
              {3, std::nullopt, "member JobId: expected string, got number"},
              {4, "b", "member FileEndTime: integer out of range"}};
  // Must stop the test on a mismatch, since the loop below indexes Refused by the expected count.
  ASSERT_EQ(r.Response->Refused.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.Response->Refused[i].Index, want[i].index) << i;
    EXPECT_EQ(r.Response->Refused[i].JobId, want[i].id) << i;
    EXPECT_EQ(r.Response->Refused[i].Error.Text(), want[i].error) << i;
  }
  // What holds the list is still the answer's: a list that is no array, a mistyped request id.
  for (const char* bad : {R"({"Response":{"JobsInfo":{"JobId":"a"}}})", R"({"Response":{"JobsInfo":[],"RequestId":1}})"}) {
    MAListMigrationJobsV2Response b;
    EXPECT_FALSE(b.FromJsonString(bad)) << bad;
  }
}

// ---- the client against the stand-in control plane ----

class ClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kId = "AKIDlisterTEST";
  static constexpr const char* kKey = "lister-signing-key-TEST";

  // Runs before each test, so scripted answers and recorded calls never carry over. Plain HTTP
  // lets the client use its default transport, with no test CA to trust. The result of NewClient
  // is dereferenced unchecked because its error is always empty.
  void SetUp() override {
    cloudapi::ControlPlane::Options o;
    o.secrets = {{kId, kKey}};
    o.cipher_key = "tk7Key!";
    cp_ = std::make_unique<cloudapi::ControlPlane>(o);
    auto p = quenlorcloud::common::profile::ListerProfile(cp_->endpoint());
    p->HttpProfile->Scheme = "HTTP";
    client_ = *NewClient(quenlorcloud::common::Credential(kId, kKey), "", p);
  }

  std::unique_ptr<cloudapi::ControlPlane> cp_;
  std::shared_ptr<Client> client_;
};

// Drops the reply and keeps only success or the error, so that calls with different response types
// fit one table of functions.
template <typename T>
cx_common::Status StatusOf(const cx_common::Result<T>& r) {
  return r ? cx_common::Ok() : cx_common::Fail(r.error());
}

TEST_F(ClientTest, EveryActionWithAnAbsentRequestSendsEmptyBody) {
  struct Case {
    const char* action;
    std::function<cx_common::Status()> call;
  } cases[] = {
      {"MAReportJobProgress", [&] { return StatusOf(client_->MAReportJobProgress(nullptr)); }},
      {"MAReportJobResultStoreStatus", [&] { return StatusOf(client_->MAReportJobResultStoreStatus(nullptr)); }},
      {"MAListMigrationJobsV2", [&] { return StatusOf(client_->MAListMigrationJobsV2(nullptr)); }},
      {"MADescribeChannelIp", [&] { return StatusOf(client_->MADescribeChannelIp(nullptr)); }},
      {"MAReportJobStatus", [&] { return StatusOf(client_->MAReportJobStatus(nullptr)); }},
      {"MADescribeJobInfo", [&] { return StatusOf(client_->MADescribeJobInfo(nullptr)); }},
      {"MAReportJobSliceInfo", [&] { return StatusOf(client_->MAReportJobSliceInfo(nullptr)); }},
      {"MAReportJobScanInfo", [&] { return StatusOf(client_->MAReportJobScanInfo(nullptr)); }},
      {"ReportJobStopReason", [&] { return StatusOf(client_->ReportJobStopReason(nullptr)); }},
      {"MADescribeTmpSecret", [&] { return StatusOf(client_->DescribeTmpSecret(nullptr)); }},
      {"DescribeAccountInfo", [&] { return StatusOf(client_->DescribeAccountInfo(nullptr)); }},
      {"MAReportJobHeart", [&] { return StatusOf(client_->MAReportJobHeart(nullptr)); }},
  };
  for (const auto& c : cases) {
    // Taken before the call so that the count afterwards proves exactly one request was sent, with
    // no retry, and that the last recorded call is this one.
    size_t before = cp_->server().CallCount();
    auto st = c.call();
    ASSERT_TRUE(st) << c.action << ": " << st.error().Text();
    auto calls = cp_->server().Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.action;
    const auto& call = calls.back();
    EXPECT_EQ(call.action, c.action);
    EXPECT_EQ(call.Header("X-HVN-Version"), "2018-03-19") << c.action;
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.path, "/");
    EXPECT_EQ(call.body, "{}") << c.action;
    EXPECT_TRUE(call.signature_ok) << call.signature_problem;
    // Starts as true, so the check below holds only if Header() reported the header as missing.
    bool region = true;
    call.Header("X-HVN-Region", &region);
    EXPECT_FALSE(region) << "an empty region sends no region header";
    EXPECT_EQ(call.Header("X-HVN-Language"), "zh-CN");
  }
}

TEST_F(ClientTest, RepliesAndErrors) {
  // No "Response": the record's result is absent, and that is no error.
  cloudapi::Answer bare;
  bare.body = R"({"Something":1})";
  // Scripted before the call, since the answer has to be waiting when the request arrives.
  cp_->server().Script("MADescribeJobInfo", {bare});
  auto resp = client_->MADescribeJobInfo(nullptr);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_FALSE((*resp)->Response.has_value());

  // A service error object: the SDK error's text.
  cp_->server().Script("MAReportJobStatus", {cloudapi::Answer::ServiceError("FailedOperation.JobGone", "no such job", "rq-7")});
  auto e2 = client_->MAReportJobStatus(nullptr);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "[QuenlorCloudSDKError] Code=FailedOperation.JobGone, Message=no such job, RequestId=rq-7");
  // The structured error can be recovered from the general one, so callers can decide by Code
  // instead of searching the text.
  auto gone = quenlorcloud::common::errors::AsSDKError(e2.error());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Code, "FailedOperation.JobGone");
  EXPECT_EQ(gone->RequestId, "rq-7");

  // A wrongly typed member: the decoding error code.
  cp_->server().Script("MADescribeJobInfo",
                       {cloudapi::Answer::Ok(R"("JobInfo":{"WorkersInfo":[{"LimitSpeed":12}]})")});
  // The transfer itself succeeds here; the failed decoding comes back as an SDK error with a
  // client-side code, so it can be told apart from a refusal by the service.
  auto e3 = client_->MADescribeJobInfo(nullptr);
  ASSERT_FALSE(e3);
  auto sdk = quenlorcloud::common::errors::AsSDKError(e3.error());
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->Code, "ClientError.ParseJsonError");

  // Bodies with fields reach the stand-in as encoded.
  auto req = std::make_shared<MAReportJobScanInfoReq>();
  // ScanNum is left unset, so the body received must hold two keys only.
  req->JobId = "j9";
  req->FitNum = "4";
  auto scan = client_->MAReportJobScanInfo(req);
  ASSERT_TRUE(scan) << scan.error().Text();
  auto reports = cp_->Reports("MAReportJobScanInfo");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"JobId":"j9","FitNum":"4"})");
}

}  // namespace
}  // namespace lister::service::models::dravo
