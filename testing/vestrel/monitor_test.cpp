// The monitor stand-in judged over a real loopback channel with the generated stubs and the
// tests' own digest: signatures on the signed paths, the default and scripted answers, stream
// counts, and the records kept beside the registry's calls.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <string>

#include "monitor/vestrel/v1/grpcapi.grpc.pb.h"
#include "testing/support/temp_dir.h"
#include "testing/vestrel/standin.h"
#include "testing/vestrel/test_sha256.h"

namespace {

using namespace std::chrono_literals;
using testing_vestrel::MonitorReply;
using testing_vestrel::MonitorReplyKind;
using testing_vestrel::Standin;
using testing_vestrel::StandinOptions;
using testing_vestrel::test::Sha256;

constexpr const char* kAppId = "app-1";
constexpr const char* kAppToken = "app-secret";

// A template because the generated record types share no base class with a signature field. The id
// is passed separately from the record, so a test can sign an id that the record does not carry.
template <class Rec>
void Sign(Rec& rec, const std::string& id, int64_t ts, const std::string& token = kAppToken) {
  auto* sig = rec.mutable_signature();
  sig->set_app_id(kAppId);
  sig->set_id(id);
  sig->set_timestamp(ts);
  sig->set_signature(Sha256(id + "#" + std::to_string(ts) + "#" + token));
}

// The id is a wrapped string here, while mesh and route records have a plain one, so the tests
// reach both ways of reading it.
v1::ServiceStatistics Stat(const std::string& id) {
  v1::ServiceStatistics s;
  s.mutable_id()->set_value(id);
  s.mutable_key()->mutable_service()->set_value("orders");
  s.mutable_key()->set_res_code_int32(0);
  return s;
}

class MonitorTest : public ::testing::Test {
 protected:
  void Start(StandinOptions o = {}) {
    auto s = Standin::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    standin = std::move(*s);
    channel = grpc::CreateChannel(standin->Address(), grpc::InsecureChannelCredentials());
    stub = v1::GrpcAPI::NewStub(channel);
  }
  void StartSigned() {
    StandinOptions o;
    o.appId = kAppId;
    o.appToken = kAppToken;
    Start(std::move(o));
  }

  // Sends each record on one stream in lock-step and returns the answers; the stream is closed
  // by the client unless `close` is false.
  template <class Rec>
  std::pair<std::vector<v1::StatResponse>, grpc::Status> Lockstep(
      std::unique_ptr<grpc::ClientReaderWriter<Rec, v1::StatResponse>> (v1::GrpcAPI::Stub::*open)(grpc::ClientContext*),
      const std::vector<Rec>& recs, std::chrono::milliseconds deadline = 5s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    // The call is given as a pointer to a stub member, so one helper serves every streaming
    // method.
    auto rw = ((*stub).*open)(&ctx);
    std::vector<v1::StatResponse> answers;
    for (const Rec& r : recs) {
      // A failed write or read only leaves the loop; the reason comes from Finish.
      if (!rw->Write(r)) break;
      v1::StatResponse a;
      if (!rw->Read(&a)) break;
      answers.push_back(a);
    }
    rw->WritesDone();
    return {answers, rw->Finish()};
  }

  // Members are destroyed in reverse order, so the stub and the channel go before the server they
  // talk to.
  std::unique_ptr<Standin> standin;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::GrpcAPI::Stub> stub;
};

TEST_F(MonitorTest, SignedPathsTakeOnlyValidSignaturesAndOtherPathsTakeRecordsAsTheyCome) {
  StartSigned();
  struct Case {
    const char* what;
    std::function<void(v1::ServiceStatistics&)> sign;
    uint32_t code;
    bool hasSignature;
    bool valid;
  };
  // Each bad case breaks a different part: no signature, a digest made with the wrong token, a
  // signature consistent in itself but for another id, and a wrong app id.
  const std::vector<Case> cases = {
      {"valid", [](auto& r) { Sign(r, r.id().value(), 1700000000); }, 200000, true, true},
      {"unsigned", [](auto&) {}, 401001, false, false},
      {"another token", [](auto& r) { Sign(r, r.id().value(), 1700000000, "wrong"); }, 401001, true, false},
      {"another id signed", [](auto& r) { Sign(r, "svc-other", 1700000000); }, 401001, true, false},
      {"another app id", [](auto& r) {
         // The digest covers id, timestamp and token but not the app id, so it stays correct after
         // the change below and only the app id comparison can refuse the record.
         Sign(r, r.id().value(), 1700000000);
         r.mutable_signature()->set_app_id("app-2");
       }, 401001, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::ServiceStatistics rec = Stat(std::string("svc-") + c.what);
    c.sign(rec);
    auto [answers, status] = Lockstep(&v1::GrpcAPI::Stub::CollectServiceStatistics, {rec});
    // A refusal is an ordinary answer carrying 401001, so the call itself still ends with OK.
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id().value(), rec.id().value());
    EXPECT_EQ(answers[0].code().value(), c.code);
    // Cases run one after another, so the last record is this case's. Its code was stored before
    // the answer went out, so it can be checked right away.
    auto kept = standin->Monitor().Records("CollectServiceStatistics").back();
    EXPECT_EQ(kept.id, rec.id().value());
    EXPECT_EQ(kept.hasSignature, c.hasSignature);
    EXPECT_EQ(kept.signatureValid, c.valid);
    EXPECT_EQ(kept.answeredCode, c.code);
  }

  // Mesh resources go unsigned and are taken so.
  v1::MeshResourceInfo mesh;
  mesh.set_id("mesh-1");
  auto [answers, status] = Lockstep(&v1::GrpcAPI::Stub::CollectMeshResource, {mesh});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code().value(), 200000u);
  EXPECT_FALSE(standin->Monitor().Records("CollectMeshResource").at(0).hasSignature);
}

TEST_F(MonitorTest, AConfigurationReportIsSignedAndAnsweredUnderItsTokensUid) {
  StartSigned();
  v1::SDKConfig config;
  config.mutable_token()->set_uid("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  // The uid stands in for the record id both in the signature and in the digested text.
  Sign(config, config.token().uid(), 1700000001);
  grpc::ClientContext ctx;
  v1::StatResponse answer;
  ASSERT_TRUE(stub->CollectSDKConfiguration(&ctx, config, &answer).ok());
  EXPECT_EQ(answer.id().value(), config.token().uid());
  EXPECT_EQ(answer.code().value(), 200000u);
  auto kept = standin->Monitor().Records("CollectSDKConfiguration").at(0);
  EXPECT_TRUE(kept.signatureValid);

  // An absent id signs a text that begins with the separator.
  v1::ServiceStatistics noId;
  // The wrapper is never set on the record, so its id reads as empty and matches the empty id
  // signed here.
  Sign(noId, "", 1700000002);
  // Compares with a text written out by hand, which pins the format independently of how Sign
  // joins the parts.
  EXPECT_EQ(noId.signature().signature(), Sha256("#1700000002#app-secret"));
  auto [answers, status] = Lockstep(&v1::GrpcAPI::Stub::CollectServiceStatistics, {noId});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code().value(), 200000u);
  // The answer echoes the empty id.
  EXPECT_EQ(answers[0].id().value(), "");
}

TEST_F(MonitorTest, WithoutAnAppIdNothingIsAskedOfSignatures) {
  Start();
  auto [answers, status] = Lockstep(&v1::GrpcAPI::Stub::CollectServiceStatistics, {Stat("svc-1")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code().value(), 200000u);
  // The record is accepted although this stays false: without an app id the signature is not
  // judged at all.
  EXPECT_FALSE(standin->Monitor().Records().at(0).signatureValid);
}

TEST_F(MonitorTest, ScriptedAnswers) {
  Start();
  auto& monitor = standin->Monitor();
  // Both scripts name the same call and last for one record each, so they are used up in order:
  // "a" gets the other id, "b" gets 400002 and "c" falls back to the default.
  monitor.AddReply({.method = "CollectServiceStatistics", .kind = MonitorReplyKind::kOtherId, .times = 1});
  monitor.AddReply({.method = "CollectServiceStatistics", .kind = MonitorReplyKind::kCode, .code = 400002, .times = 1});
  auto [answers, status] = Lockstep(&v1::GrpcAPI::Stub::CollectServiceStatistics, {Stat("a"), Stat("b"), Stat("c")});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].id().value(), "a-other");
  EXPECT_EQ(answers[0].code().value(), 200000u);
  EXPECT_EQ(answers[1].id().value(), "b");
  EXPECT_EQ(answers[1].code().value(), 400002u);
  EXPECT_EQ(answers[2].id().value(), "c");
  EXPECT_EQ(answers[2].code().value(), 200000u);  // the scripts were used up

  // No answer: the client gives up at its deadline; the record was still kept.
  monitor.AddReply({.method = "CollectRouteRecord", .kind = MonitorReplyKind::kNone, .times = 1});
  v1::ServiceRouteRecord route;
  route.set_id("r-1");
  // The short deadline sets how long this step takes, since the client waits it out in full.
  auto silent = Lockstep(&v1::GrpcAPI::Stub::CollectRouteRecord, {route}, 300ms);
  EXPECT_TRUE(silent.first.empty());
  EXPECT_EQ(silent.second.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Take keeps a record whatever reply it then gets, so silence does not lose it.
  EXPECT_EQ(monitor.Records("CollectRouteRecord").size(), 1u);

  // A stream error ends the call with its status.
  monitor.AddReply({.method = "*", .kind = MonitorReplyKind::kStreamError, .status = 14, .message = "gone", .times = 1});
  // "*" matches the cache stream below, and status 14 is gRPC's UNAVAILABLE.
  v1::ServiceInfo cache;
  cache.set_id("c-1");
  auto ended = Lockstep(&v1::GrpcAPI::Stub::CollectSDKCache, {cache});
  EXPECT_TRUE(ended.first.empty());
  EXPECT_EQ(ended.second.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.second.error_message(), "gone");
}

TEST_F(MonitorTest, StreamsAreCountedAndRecordsJoinTheCallRecord) {
  testing_support::TempDir dir;
  StandinOptions o;
  o.recordPath = dir.path() + "/calls.jsonl";
  // Passes a copy, since o.recordPath is needed again below to open the file.
  Start(o);
  // An empty stream, opened and closed.
  auto empty = Lockstep<v1::SDKAPIStatistics>(&v1::GrpcAPI::Stub::CollectSDKAPIStatistics, {});
  ASSERT_TRUE(empty.second.ok());
  v1::SDKAPIStatistics api;
  api.mutable_id()->set_value("sdk-1");
  ASSERT_TRUE(Lockstep(&v1::GrpcAPI::Stub::CollectSDKAPIStatistics, {api}).second.ok());
  auto& monitor = standin->Monitor();
  // One empty stream and one with a record make two.
  EXPECT_EQ(monitor.StreamsOpened("CollectSDKAPIStatistics"), 2);
  EXPECT_EQ(monitor.StreamsClosed("/v1.GrpcAPI/CollectSDKAPIStatistics"), 2);
  EXPECT_EQ(monitor.StreamsOpened("CollectSDKCache"), 0);
  ASSERT_TRUE(monitor.WaitRecords("CollectSDKAPIStatistics", 1, 1s));

  auto calls = standin->Calls();
  // Two streams but one call: the entries follow records, and the empty stream sent none.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/v1.GrpcAPI/CollectSDKAPIStatistics");
  EXPECT_NE(calls[0].request.find("sdk-1"), std::string::npos);
  std::ifstream in(o.recordPath);
  std::string line;
  // Only the first line is read, as the single record makes a single entry.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("/v1.GrpcAPI/CollectSDKAPIStatistics"), std::string::npos) << line;
}

}  // namespace
