/*
 * Drives a ControlPlane over loopback HTTP with the real cloud client, so signing, transport and
 * the answer envelope are exercised together. The fixture gives each test its own server and
 * client, and its Call helper turns an action name and a JSON text into a parsed reply or an
 * error. Tests then compare what the client received with what the server object reports about
 * itself. The cipher test checks EncipherSecret against known answers first, because later tests
 * use that function to work out the values they expect.
 */
#include "framework/cx_common/json.h"
#include "testing/cloudapi/controlplane.h"

#include <gtest/gtest.h>

#include "quenlorcloud/common/client.h"
#include "quenlorcloud/common/http/json.h"
#include "quenlorcloud/common/profile/profile.h"
#include "testing/support/build_paths_testing.h"

namespace testing_cloudapi {
namespace {

using nlohmann::json;
namespace qc = quenlorcloud::common;

constexpr const char* kId = "AKIDcpTEST";
constexpr const char* kKey = "cp-signing-key";

// A request record with a body given as text, for any action.
class RawRequest : public qc::http::BaseRequest {
 public:
  // The action is chosen per object, so one class covers the whole API. The body is kept exactly
  // as given, which lets a test send text that is no valid request, such as "[1]".
  RawRequest(std::string action, std::string body) : body_(std::move(body)) {
    Init();
    WithApiInfo("dravo", "2018-03-19", std::move(action));
  }
  cx_common::Result<std::string> ToJson() const override { return body_; }

 private:
  std::string body_;
};

class RawResponse : public qc::http::BaseResponse {
 public:
  // Accepts any text and leaves the parsing to Call, so a test sees every member of the envelope
  // instead of a typed subset.
  cx_common::Status FromJson(std::string_view body) override {
    text = std::string(body);
    return cx_common::Ok();
  }
  std::string text;
};

class ControlPlaneTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F on a new fixture object, so jobs, reports and scripted failures never
  // carry over from one test to the next. The control plane has to exist before the profile is
  // built, since the profile takes its endpoint. The id and key given to the client must be the
  // pair in the secrets table, or signed calls would not verify.
  void SetUp() override {
    ControlPlane::Options o;
    o.secrets = {{kId, kKey}};
    o.cipher_key = "tk7Key!";
    cp_ = std::make_unique<ControlPlane>(o);
    auto p = qc::profile::ListerProfile(cp_->endpoint());
    p->HttpProfile->Scheme = "HTTP";
    client_.Init("").WithSecretId(kId, kKey).WithHttpTransport(qc::ListerTransport()).WithProfile(p);
  }

  // Sends one signed call and parses the reply. An error from Send, which includes an error
  // envelope in the reply, comes back as the unexpected value, so tests can check refusals with a
  // plain EXPECT_FALSE.
  cx_common::Result<json> Call(const std::string& action, const std::string& body) {
    RawRequest req(action, body);
    RawResponse resp;
    if (auto st = client_.Send(req, resp); !st) return std::unexpected(st.error());
    return json::parse(resp.text);
  }

  // Members are destroyed in reverse order, so the client goes away before the server it talks to.
  std::unique_ptr<ControlPlane> cp_;
  qc::Client client_;
};

TEST(EncipherSecret, MatchesTheStandardCipher) {
  // Known answer made with the openssl command: AES-128-ECB, key "tk7Key!" and 9 zero bytes,
  // clear text zero-padded to 16 bytes.
  EXPECT_EQ(EncipherSecret("src-secret-id", "tk7Key!"), "haVQaCiExGnHav7T11N9sm==");
  // Exactly 16 bytes fill one block: the expected text decodes to 16 bytes, so zero padding adds
  // no second block. An empty secret stays empty instead of becoming a block of padding.
  EXPECT_EQ(EncipherSecret("abcdefghijklmnop", "tk7Key!"), "tte8ZOaxqvI65raMABamdQ==");
  EXPECT_EQ(EncipherSecret("", "tk7Key!"), "");
}

TEST_F(ControlPlaneTest, ServesTheJobTableWithSecretsEnciphered) {
  ASSERT_TRUE(cp_->LoadJobsFile(std::string(CX_TESTDATA_DIR) + "/jobs.json"));
  // The id sent here differs from that of the job returned, so the listing is not narrowed to the
  // JobId in the request.
  auto r = Call("MAListMigrationJobsV2", R"({"JobId":"lister-1"})");
  ASSERT_TRUE(r) << r.error().Text();
  auto& jobs = (*r)["Response"]["JobsInfo"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["JobId"], "local-job-1");
  // ECB uses no random input, so enciphering the clear text again with the same key gives the very
  // text the server must have sent.
  EXPECT_EQ(jobs[0]["SrcSecretKey"], EncipherSecret("file-src-key", "tk7Key!"));
  EXPECT_EQ(jobs[0]["DstSecretId"], EncipherSecret("file-dst-id", "tk7Key!"));

  // A replacement text for a value that must not decrypt.
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"x","SrcSecretKey":"k","Encrypted":{"SrcSecretKey":"!!"}}])"));
  r = Call("MAListMigrationJobsV2", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["Response"]["JobsInfo"][0]["SrcSecretKey"], "!!");
  // The replacement table steers the server only and must not show up in the listing.
  EXPECT_FALSE((*r)["Response"]["JobsInfo"][0].contains("Encrypted"));
  EXPECT_FALSE(cp_->SetJobs(R"({"not":"a list"})"));
  EXPECT_FALSE(cp_->LoadJobsFile("/nonexistent/jobs.json"));
}

TEST_F(ControlPlaneTest, RecordsReportsAndTracksStates) {
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"j1","JobStatus":"1"}])"));
  auto r = Call("MAReportJobStatus", R"({"JobId":"j1","Status":"4"})");
  ASSERT_TRUE(r);
  // The code is the string "0", not a number.
  EXPECT_EQ((*r)["Response"]["Result"]["Code"], "0");
  EXPECT_EQ(cp_->JobStatus("j1"), "4");
  r = Call("MADescribeJobInfo", R"({"JobId":"j1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["Response"]["JobInfo"]["Status"], "4");
  r = Call("MAListMigrationJobsV2", "{}");
  EXPECT_EQ((*r)["Response"]["JobsInfo"][0]["JobStatus"], "4");

  ASSERT_TRUE(Call("MAReportJobScanInfo", R"({"JobId":"j1","ScanNum":"3"})"));
  auto reports = cp_->Reports();
  // Only the two reporting calls count. The describe and list calls made in between leave no
  // entry, and the entries stand in call order.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].action, "MAReportJobScanInfo");
  EXPECT_EQ(reports[1].body, R"({"JobId":"j1","ScanNum":"3"})");
  EXPECT_EQ(cp_->Reports("MAReportJobStatus").size(), 1u);

  // A job reported ended leaves the listing and keeps its state; the others are still listed.
  ASSERT_TRUE(cp_->SetJobs(R"([{"JobId":"j1","JobStatus":"1"},{"JobId":"j2","JobStatus":"1"}])"));
  // The job is not loaded again between rounds, so a report must also be taken for a job that has
  // already ended. Each round expects only j2 in the listing while a describe call still gives the
  // state of j1.
  for (const char* ended : {"9", "10", "13", "101"}) {
    ASSERT_TRUE(Call("MAReportJobStatus", std::string(R"({"JobId":"j1","Status":")") + ended + "\"}"));
    r = Call("MAListMigrationJobsV2", "{}");
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["Response"]["JobsInfo"].size(), 1u) << ended;
    EXPECT_EQ((*r)["Response"]["JobsInfo"][0]["JobId"], "j2") << ended;
    r = Call("MADescribeJobInfo", R"({"JobId":"j1"})");
    EXPECT_EQ((*r)["Response"]["JobInfo"]["Status"], ended);
  }

  cp_->SetTmpSecret("tid", "tkey", "ttok");
  r = Call("MADescribeTmpSecret", R"({"JobId":"j1"})");
  ASSERT_TRUE(r);
  // The temporary key is set in clear and travels enciphered, like the secrets in the job table.
  EXPECT_EQ((*r)["Response"]["TmpSecretKey"], EncipherSecret("tkey", "tk7Key!"));
  EXPECT_EQ((*r)["Response"]["JobId"], "j1");
  cp_->SetAccountArea(3);
  EXPECT_EQ((*Call("DescribeAccountInfo", "{}"))["Response"]["AccountArea"], 3);
}

TEST_F(ControlPlaneTest, ScriptedFailuresThenNormalAnswers) {
  // The count of 2 covers the two calls in the loop; the third call gets the normal answer and is
  // the one report recorded.
  cp_->FailNext("MAReportJobHeart", 2, Answer::ServiceError("InternalError", "scripted"));
  for (int i = 0; i < 2; ++i) {
    auto r = Call("MAReportJobHeart", R"({"JobId":"h"})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("scripted"), std::string::npos);
  }
  EXPECT_TRUE(Call("MAReportJobHeart", R"({"JobId":"h"})"));
  EXPECT_EQ(cp_->Reports("MAReportJobHeart").size(), 1u) << "failed calls are not recorded as reports";
  EXPECT_FALSE(Call("MAReportJobHeart", "[1]"));  // not an object
  EXPECT_FALSE(Call("NoSuchAction", "{}"));
}

}  // namespace
}  // namespace testing_cloudapi

namespace testing_cloudapi {
namespace {

TEST(ControlPlanePort, FixedPortAndTakenPort) {
  ControlPlane::Options o;
  o.secrets = {{kId, kKey}};
  o.cipher_key = "k";
  ControlPlane first(o);
  // The check matters for the next step: a port of 0 would ask for a free one, and the second
  // server would then start without any conflict.
  ASSERT_GT(first.server().port(), 0);
  o.port = first.server().port();
  ControlPlane second(o);  // the port is taken: no silent sharing
  EXPECT_EQ(second.server().port(), -1);
}

}  // namespace
}  // namespace testing_cloudapi
