// The worker's client of MigrationService against an in-process lister on the worker's view of
// the schema. This program links the worker's view and the WorkerService schema together, as
// the worker's program does: that it starts shows the two share one process.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "api/migration_rpc_worker.pb.h"
#include "api/lister/workerview/task_state.h"
#include "testing/support/grpc_server.h"
#include "testing/support/silent_port.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certs.h"
#include "api/listerclient/client.h"

namespace {

using namespace std::chrono_literals;
using api::listerclient::MigrationServiceClient;

// Answers each call with something taken from its request, and notes the call's name and token.
class FakeLister final : public api::MigrationService::Service {
 public:
  // The answer is made of two request fields, the region as key and the port as value, so a field
  // lost in either direction shows in the test.
  grpc::Status ReceiveExecutedJobInfo(grpc::ServerContext* c, const api::ReceiveExecutedJobInfoRequest* q,
                                      api::ReceiveExecutedJobInfoResponse* r) override {
    Note(c, "ReceiveExecutedJobInfo");
    (*r->mutable_newjobs())[q->region()] = q->workerport();
    return grpc::Status::OK;
  }
  grpc::Status ReceiveFrag(grpc::ServerContext* c, const api::ReceiveFragRequest* q, api::ReceiveFragResponse* r) override {
    Note(c, "ReceiveFrag");
    r->mutable_frag()->set_taskid(q->jobid());
    // One file is added so that the test can also check a repeated field inside the frag.
    r->mutable_frag()->add_files()->set_path("k");
    return grpc::Status::OK;
  }
  grpc::Status ReceiveFragResult(grpc::ServerContext* c, const api::ReceiveFragResultRequest* q,
                                 api::ReceiveFragResultResponse* r) override {
    Note(c, "ReceiveFragResult");
    // True only for frag 3, so a nested FragResult that got lost would give false.
    r->set_res(q->fragresult().fragid() == 3);
    return grpc::Status::OK;
  }
  grpc::Status ReceiveJobNextSpeed(grpc::ServerContext* c, const api::NextSpeedRequest* q, api::NextSpeedResponse* r) override {
    Note(c, "ReceiveJobNextSpeed");
    r->set_nextspeed(q->realspeed() * 2);
    return grpc::Status::OK;
  }
  grpc::Status ReceiveTaskFlowConsume(grpc::ServerContext* c, const api::ReceiveTaskFlowConsumeRequest* q,
                                      api::ReceiveTaskFlowConsumeResponse* r) override {
    Note(c, "ReceiveTaskFlowConsume");
    // Adds 1 where the QPS call adds 2, so the two similar calls cannot be mistaken for each
    // other: 4 gives 5 here, 8 gives 10 there.
    r->set_taskflowlimit(q->needflowtoken() + 1);
    return grpc::Status::OK;
  }
  grpc::Status ReceiveTaskInfo(grpc::ServerContext* c, const api::ReceiveTaskInfoRequest* q,
                               api::ReceiveTaskInfoResponse* r) override {
    Note(c, "ReceiveTaskInfo");
    // Noted before it is refused, so a failed call still leaves its entry in calls.
    if (q->taskid() == "gone") return grpc::Status(grpc::StatusCode::UNKNOWN, "no running task");
    r->mutable_jobinfo()->set_jobid(q->taskid());
    return grpc::Status::OK;
  }
  grpc::Status ReceiveTaskQpsConsume(grpc::ServerContext* c, const api::ReceiveTaskQpsConsumeRequest* q,
                                     api::ReceiveTaskQpsConsumeResponse* r) override {
    Note(c, "ReceiveTaskQpsConsume");
    r->set_taskqpslimit(q->needqpstoken() + 2);
    return grpc::Status::OK;
  }
  grpc::Status ReceiveTaskState(grpc::ServerContext* c, const api::ReceiveTaskStateRequest* q,
                                api::ReceiveTaskStateResponse* r) override {
    Note(c, "ReceiveTaskState");
    // Only the id "j" gets 40; a lost task id would come back as -1 and fail the test.
    r->set_qpslimit(q->taskid() == "j" ? 40 : -1);
    // A state the worker's view has no name for (the lister's SUSPENDED).
    r->set_taskstate(static_cast<api::TaskState>(103));
    return grpc::Status::OK;
  }
  grpc::Status ReceiveWork(grpc::ServerContext* c, const api::ReceiveWorkRequest* q, api::ReceiveWorkResponse* r) override {
    Note(c, "ReceiveWork");
    r->set_res(q->work().taskinfo().fragidset_size() == 2);
    return grpc::Status::OK;
  }

  // Handlers run on gRPC threads, so both lists grow under mu. They grow together, which means
  // that entry i of each belongs to the same call.
  void Note(grpc::ServerContext* c, const std::string& name) {
    std::lock_guard lock(mu);
    auto it = c->client_metadata().find("x-test-token");
    // Gives "ReceiveWork/t" when the test token came along and plain "ReceiveWork" when it did
    // not. Metadata values are not null-terminated, hence the explicit size.
    calls.push_back(name + (it == c->client_metadata().end() ? "" : "/" + std::string(it->second.data(), it->second.size())));
    auto token = c->client_metadata().find("x-service-token");
    // A call without the header adds an empty string, so the list still has one entry per call.
    serviceTokens.push_back(token == c->client_metadata().end() ? "" : std::string(token->second.data(), token->second.size()));
  }
  // Guards calls and serviceTokens. Tests take it as well before they read them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> serviceTokens;
};

class ListerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // The extra metadata entry lets the fake show that the configured options travel with each
    // call.
    client_ = std::make_unique<MigrationServiceClient>(
        server_.Channel(), api::worker::CallOptions{.timeout = 30s, .metadata = {{"x-test-token", "t"}}});
  }
  FakeLister service_;
  // The order of the members matters: the service exists before the server that uses it, and the
  // client, declared last, goes away first.
  testing_support::LoopbackGrpcServer server_{&service_};
  std::unique_ptr<MigrationServiceClient> client_;
};

// Runs one case per call against the same client. A case returns the error text or a dump of the
// answer, so a failure prints what really came back.
TEST_F(ListerClientTest, EachOfTheNineCallsReachesTheLister) {
  const MigrationServiceClient& c = *client_;
  const auto ctx = cx_common::Background();
  // Each case makes its call and returns what it saw wrong, empty when the answer is right.
  struct Case {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"ReceiveExecutedJobInfo",
       [&]() -> std::string {
         api::ReceiveExecutedJobInfoRequest q;
         // The bar is part of the value: the region has to arrive as one string and return as a
         // single map key.
         q.set_region("r1|r2");
         q.set_workerport(9000);
         auto r = c.ReceiveExecutedJobInfo(ctx, q);
         if (!r) return r.error().Text();
         return r->newjobs().size() == 1 && r->newjobs().at("r1|r2") == 9000 ? "" : r->DebugString();
       }},
      {"ReceiveFrag",
       [&]() -> std::string {
         api::ReceiveFragRequest q;
         q.set_jobid("j");
         auto r = c.ReceiveFrag(ctx, q);
         if (!r) return r.error().Text();
         return r->frag().taskid() == "j" && r->frag().files_size() == 1 ? "" : r->DebugString();
       }},
      {"ReceiveFragResult",
       [&]() -> std::string {
         api::ReceiveFragResultRequest q;
         q.mutable_fragresult()->set_fragid(3);
         auto r = c.ReceiveFragResult(ctx, q);
         if (!r) return r.error().Text();
         return r->res() ? "" : "res false";
       }},
      {"ReceiveJobNextSpeed",
       [&]() -> std::string {
         api::NextSpeedRequest q;
         // The fake doubles the speed, so 21 must come back as 42.
         q.set_realspeed(21);
         auto r = c.ReceiveJobNextSpeed(ctx, q);
         if (!r) return r.error().Text();
         return r->nextspeed() == 42 ? "" : r->DebugString();
       }},
      {"ReceiveTaskFlowConsume",
       [&]() -> std::string {
         api::ReceiveTaskFlowConsumeRequest q;
         q.set_needflowtoken(4);
         auto r = c.ReceiveTaskFlowConsume(ctx, q);
         if (!r) return r.error().Text();
         return r->taskflowlimit() == 5 ? "" : r->DebugString();
       }},
      {"ReceiveTaskInfo",
       [&]() -> std::string {
         api::ReceiveTaskInfoRequest q;
         q.set_taskid("j");
         auto r = c.ReceiveTaskInfo(ctx, q);
         if (!r) return r.error().Text();
         return r->jobinfo().jobid() == "j" ? "" : r->DebugString();
       }},
      {"ReceiveTaskQpsConsume",
       [&]() -> std::string {
         api::ReceiveTaskQpsConsumeRequest q;
         q.set_needqpstoken(8);
         auto r = c.ReceiveTaskQpsConsume(ctx, q);
         if (!r) return r.error().Text();
         return r->taskqpslimit() == 10 ? "" : r->DebugString();
       }},
      {"ReceiveTaskState",
       [&]() -> std::string {
         api::ReceiveTaskStateRequest q;
         q.set_taskid("j");
         auto r = c.ReceiveTaskState(ctx, q);
         if (!r) return r.error().Text();
         if (r->qpslimit() != 40) return r->DebugString();
         // The state decodes although the worker's enum has no name for it, and does not end the job.
         if (static_cast<int>(r->taskstate()) != 103) return "state " + std::to_string(r->taskstate());
         // Relies on the worker's rule: EndsJob returns false for 103, so a job goes on when the
         // lister reports that state.
         if (api::lister::workerview::EndsJob(r->taskstate())) return "103 ends the job";
         return api::lister::workerview::TaskStateText(r->taskstate()) == "103" ? "" : "text";
       }},
      {"ReceiveWork",
       [&]() -> std::string {
         api::ReceiveWorkRequest q;
         // Two ids, because the fake answers true only for a list of exactly two.
         q.mutable_work()->mutable_taskinfo()->add_fragidset(1);
         q.mutable_work()->mutable_taskinfo()->add_fragidset(2);
         auto r = c.ReceiveWork(ctx, q);
         if (!r) return r.error().Text();
         return r->res() ? "" : "res false";
       }},
  };
  std::vector<std::string> want;
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.call(), "") << cs.name;
    // The calls run one after another, so the fake records them in the order of the table; "/t" is
    // the token from the fixture.
    want.push_back(std::string(cs.name) + "/t");
  }
  // The fake's threads wrote the list under this lock, so reading it takes the same one.
  std::lock_guard lock(service_.mu);
  EXPECT_EQ(service_.calls, want);
}

TEST_F(ListerClientTest, AListerErrorReturnsUnchangedWithoutAnswer) {
  api::ReceiveTaskInfoRequest q;
  q.set_taskid("gone");
  // The call is made without a caller's context, which leaves the 30 s timeout from the fixture as
  // its bound.
  auto r = client_->ReceiveTaskInfo(nullptr, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no running task");
  // 2 is the gRPC code UNKNOWN that the fake returned for "gone".
  EXPECT_EQ(r.error().PeerStatus(), 2);
}

TEST(ListerClientWire, AStateUnknownToTheWorkerDecodes) {
  api::ReceiveTaskStateResponse r;
  // QpsLimit (1) = 1, TaskState (2) = 103.
  ASSERT_TRUE(r.ParseFromString(std::string("\x08\x01\x10\x67", 4)));
  EXPECT_EQ(static_cast<int>(r.taskstate()), 103);
  // The number without a name is kept on parsing and written back as the same bytes.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x08\x01\x10\x67", 4));
  // Both schemas are registered in this one process, each file record under its own name.
  EXPECT_EQ(api::File::descriptor()->file()->name(), "api/migrate_rpc_lister.proto");
  // Both schemas generate into namespace api, so they can share a program only while no message
  // name occurs in both: File there, FragFile here.
  EXPECT_EQ(api::FragFile::descriptor()->file()->name(), "api/migration_rpc_worker.proto");
}

TEST(ListerClientDeadline, EveryCallEndsAtItsDeadlineWhenTheListerNeverAnswers) {
  testing_support::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  // Creating the channel does not connect yet, so the constructor does not wait for the silent
  // port; the calls below do.
  MigrationServiceClient c(grpc::CreateChannel(silent.hostPort(), grpc::InsecureChannelCredentials()),
                           api::worker::CallOptions{.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  // Three calls in sequence, each with its own 200 ms. A deadline shared by the client would let
  // the later ones end at once.
  auto work = c.ReceiveWork(nullptr, api::ReceiveWorkRequest());
  auto frag = c.ReceiveFrag(nullptr, api::ReceiveFragRequest());
  auto state = c.ReceiveTaskState(nullptr, api::ReceiveTaskStateRequest());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(work.has_value());
  ASSERT_FALSE(frag.has_value());
  ASSERT_FALSE(state.has_value());
  // Pointers avoid copying the errors; they stay valid because the three results live until the
  // end of the test.
  for (const cx_common::Error* e : {&work.error(), &frag.error(), &state.error()}) {
    EXPECT_TRUE(e->Is(cx_common::ErrorKind::kDeadline)) << e->Text();
  }
  // Three timeouts add up to about 600 ms. The bound of 450 ms leaves room for timer slack but
  // still fails if one of the calls returned early.
  EXPECT_GE(took, 3 * 150ms);
  EXPECT_LT(took, 15s);  // generous bound for a loaded sanitized build
}

// The worker's settings make the channel: the token rides on every call, TLS as the lister asks.
TEST(ListerClientDial, SettingsGiveTheTokenAndTheTlsTheListerAsks) {
  testing_support::TempDir dir("listerdial");
  auto certs = testing_support::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  // With mutual set, the server also gets a CA for client certificates and so demands one from the
  // worker.
  auto serverCreds = [&](bool mutual) {
    auto c = cxgrpc::utils::ServerCredentials(
        {.CertFile = certs->serverCert, .KeyFile = certs->serverKey, .ClientCaFile = mutual ? certs->caCert : ""});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return one.
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  };
  const cxgrpc::utils::ClientTls plain;
  const cxgrpc::utils::ClientTls withCa{.CaFile = certs->caCert};
  const cxgrpc::utils::ClientTls withCert{.CaFile = certs->caCert, .CertFile = certs->clientCert, .KeyFile = certs->clientKey};
  struct Case {
    const char* name;
    bool tls, mutual;
    // A reference to one of the three settings above, which must outlive the table.
    const cxgrpc::utils::ClientTls& client;
    bool served;
  };
  // Covers each pairing that matters: a plain worker fails against TLS, the CA alone is enough for
  // one-sided TLS, and mutual TLS needs the worker's own certificate too.
  const Case cases[] = {
      {"plain lister, plain worker", false, false, plain, true},
      {"TLS lister, plain worker", true, false, plain, false},
      {"TLS lister, worker with the CA", true, false, withCa, true},
      {"mutual TLS lister, worker without certificate", true, true, withCa, false},
      {"mutual TLS lister, worker with its certificate", true, true, withCert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the recorded calls and tokens belong to this case alone.
    FakeLister service;
    // Null credentials give a server without TLS.
    testing_support::LoopbackGrpcServer server({&service}, c.tls ? serverCreds(c.mutual) : nullptr);
    ASSERT_TRUE(server.ok());
    auto client = api::listerclient::Dial({.Addr = server.hostPort(), .Token = "lister-t0ken", .Tls = c.client},
                                                  api::worker::CallOptions{.timeout = 20s});
    // Holds for the refused cases too: Dial only prepares the channel, and a mismatch shows up at
    // the first call.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    auto r = (*client)->ReceiveWork(nullptr, api::ReceiveWorkRequest());
    // The message checks r first, because a call that was served against expectation has no error
    // to read.
    ASSERT_EQ(r.has_value(), c.served) << (r ? "" : r.error().Text());
    std::lock_guard lock(service.mu);
    if (c.served) {
      // Exactly one entry: the call arrived once and carried the token from the settings.
      EXPECT_EQ(service.serviceTokens, std::vector<std::string>{"lister-t0ken"});
    } else {
      // A failed handshake looks like a lister that cannot be reached, so it gives kUnavailable
      // and no handler has run.
      EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kUnavailable)) << r.error().Text();
      EXPECT_TRUE(service.calls.empty()) << "refused at the handshake";
    }
  }
}

TEST(ListerClientDial, UnusableTlsSettingsAreAnErrorAndNoTokenIsSentWhenNoneIsSet) {
  // A certificate without its key is refused while the channel is being made. The error names the
  // missing KeyFile, although the certificate path does not exist either.
  auto bad = api::listerclient::Dial({.Addr = "127.0.0.1:1", .Tls = {.CertFile = "/no/such/cert.pem"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("KeyFile"), std::string::npos) << bad.error().Text();

  FakeLister service;
  testing_support::LoopbackGrpcServer server({&service});
  ASSERT_TRUE(server.ok());
  auto client = api::listerclient::Dial({.Addr = server.hostPort()});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*client)->ReceiveWork(nullptr, api::ReceiveWorkRequest()).has_value());
  std::lock_guard lock(service.mu);
  // The single entry proves that the call arrived. It is empty because Dial adds the token header
  // only when Token is set.
  EXPECT_EQ(service.serviceTokens, std::vector<std::string>{""});
}

}  // namespace
