// WorkerService served on a loopback gRPC server and called with the worker's own client, over
// the real service layer and a scripted lister.
#include "worker/internal/service/workerservice.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <optional>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "api/migration_rpc_worker.grpc.pb.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "framework/cx_interceptor/chain.h"
#include "testing/support/grpc_server.h"
#include "api/worker/worker_client.h"
#include "worker/internal/service/fixture_testing.h"

namespace worker::service {
namespace {

using namespace testfix;
using testing_support::PollUntil;

// Stands in for the server's bootstrapper: it owns what is registered and lets a test see whether
// anything was. Its chain has no interceptors added, so a refusal in these tests comes from the
// adapter's own access check.
class CollectingRegistrar final : public cx_boot::GrpcRegistrar {
 public:
  std::shared_ptr<const cx_interceptor::ServerChain> Chain() const override { return chain; }
  void AddService(std::shared_ptr<grpc::Service> service) override { services.push_back(std::move(service)); }
  std::shared_ptr<const cx_interceptor::ServerChain> chain = std::make_shared<cx_interceptor::ServerChain>();
  std::vector<std::shared_ptr<grpc::Service>> services;
};

// Jobs, held files, overload and the initial speed are set first, then Serve() builds the worker
// and starts the server, and Client() can be used only after that.
class WorkerServiceTest : public ServiceFixture {
 protected:
  // Serves what RegisterWorkerService registered.
  void Serve(WorkerServiceSettings s) {
    Make();
    // The test's worker stays owned by the fixture; the service only borrows it.
    std::shared_ptr<Worker> w(worker.get(), [](Worker*) {});
    RegisterWorkerService(registrar, s, std::make_shared<workerService>(w, load, log), log);
    std::vector<grpc::Service*> services;
    // The server gets plain pointers; the registrar keeps the services alive.
    for (auto& svc : registrar.services) services.push_back(svc.get());
    services.push_back(&other);  // a server needs one service at least; the worker's has its own
    server.emplace(services);
    ASSERT_TRUE(server->ok());
  }
  std::unique_ptr<api::worker::WorkerServiceClient> Client(const std::string& token) {
    api::worker::CallOptions o;
    // Bounds each call, so that a missing answer fails the test instead of hanging it.
    o.timeout = 10s;
    // An empty token adds no metadata at all, which makes it a call without a token and not one
    // with an empty value.
    if (!token.empty()) o.metadata.emplace_back(std::string(cx_interceptor::auth::kTokenMetadataKey), token);
    return std::make_unique<api::worker::WorkerServiceClient>(
        server->Channel(), o);
  }
  static ::api::FragRequest Frag(const std::string& job, int64_t id, std::vector<std::string> paths) {
    ::api::FragRequest q;
    q.set_taskid(job);
    q.set_fragid(id);
    // Three for each path, in step with the size given to every file below: two paths make 6.
    q.set_scansize(static_cast<int64_t>(paths.size()) * 3);
    for (const auto& p : paths) {
      auto* f = q.add_files();
      f->set_path(p);
      f->set_size(3);
    }
    return q;
  }
  void TearDown() override {
    // Stopped before the members it points into are destroyed, and before the worker that its
    // handlers use.
    server.reset();
  }

  CollectingRegistrar registrar;
  ::api::MigrationService::Service other;
  std::optional<testing_support::LoopbackGrpcServer> server;
};

TEST_F(WorkerServiceTest, OffByDefaultItsCallsAreUnimplemented) {
  AddJob(DefaultJob("j"));
  // Default settings leave Open false, so the server runs with `other` alone.
  Serve({});
  EXPECT_TRUE(registrar.services.empty());
  auto r = Client("tok-1")->SendFrag(cx_common::Background(), Frag("j", 1, {"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().PeerStatus(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 0);
}

TEST_F(WorkerServiceTest, CallsWithoutTheTokenReachNoHandler) {
  AddJob(DefaultJob("j"));
  Serve({.Open = true, .Token = "tok-1"});
  // No token, a wrong one of the same length, and one that begins with the right token: a check
  // that compared only the prefix would let "tok-10" through.
  for (const std::string token : {"", "tok-2", "tok-10"}) {
    auto r = Client(token)->SendFrag(cx_common::Background(), Frag("j", 1, {"a"}));
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().PeerStatus(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) << token;
    ::api::SpeedAllocateRequest q;
    q.set_taskid("j");
    q.set_speedallocate(1);
    auto s = Client(token)->SpeedAllocate(cx_common::Background(), q);
    ASSERT_FALSE(s) << token;
    EXPECT_EQ(s.error().PeerStatus(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) << token;
  }
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 0);
  // The refused grants did not load the job either.
  EXPECT_EQ(worker->FindTask("j"), nullptr);
}

TEST_F(WorkerServiceTest, APushedFragIsTakenOnceAndItsDuplicateCountsAsReceived) {
  AddJob(DefaultJob("j"));
  // Keeps the file in progress, so that frag 4 is still held when it is pushed a second time.
  hold = {"a"};
  Serve({.Open = true, .Token = "tok-1"});
  auto c = Client("tok-1");
  auto first = c->SendFrag(cx_common::Background(), Frag("j", 4, {"a"}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->isreceived());
  EXPECT_EQ(first->rejectreason(), "");
  auto again = c->SendFrag(cx_common::Background(), Frag("j", 4, {"a"}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->isreceived());
  // The push is answered without waiting for the transfer, so its start has to be polled for.
  ASSERT_TRUE(PollUntil([&] { return TransferOf(0) && TransferOf(0)->calls.load() == 1; }));
  // The service layer did reject the second push as a duplicate; only the answer to the caller
  // turns that into "received".
  EXPECT_EQ(sink->Count("DupFragException"), 1u);
  EXPECT_EQ(load->files.load(), 1);
}

TEST_F(WorkerServiceTest, AnOverloadedWorkerRefusesWithoutMakingTheJob) {
  AddJob(DefaultJob("j"));
  load->overload = true;
  Serve({.Open = true, .Token = "tok-1"});
  auto r = Client("tok-1")->SendFrag(cx_common::Background(), Frag("j", 1, {"a"}));
  // The refusal arrives as a successful call whose response says no, so the status alone does not
  // tell the lister that the frag was taken.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->isreceived());
  EXPECT_EQ(r->rejectreason(), "process is overload");
  EXPECT_EQ(lister.Calls("ReceiveTaskInfo"), 0);
  EXPECT_EQ(worker->FindTask("j"), nullptr);
}

TEST_F(WorkerServiceTest, GrantsAndTheirAbsence) {
  AddJob(DefaultJob("j"));
  // A job that starts without a grant cannot take frags: the push below fails as a call, and its
  // status carries the reason.
  initialSpeed = 0;
  Serve({.Open = true, .Token = "tok-1"});
  auto c = Client("tok-1");
  auto r = c->SendFrag(cx_common::Background(), Frag("j", 1, {"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "speed allocated is 0");
  ::api::SpeedAllocateRequest q;
  q.set_taskid("j");
  q.set_speedallocate(64000);
  ASSERT_TRUE(c->SpeedAllocate(cx_common::Background(), q));
  // The grant has reached the transfer's limit by the time the call returns, so no polling is
  // needed.
  EXPECT_EQ(TransferOf(0)->limit.load(), 64000);
  q.set_speedallocate(0);  // accepted: the job's pull pauses
  ASSERT_TRUE(c->SpeedAllocate(cx_common::Background(), q));
  EXPECT_EQ(TransferOf(0)->limit.load(), 0);
  // A job the lister cannot describe fails the call with the lister's error.
  q.set_taskid("unknown");
  auto s = c->SpeedAllocate(cx_common::Background(), q);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("no running task"), std::string::npos) << s.error().Text();
  // A failed load leaves no half-made job behind.
  EXPECT_EQ(worker->FindTask("unknown"), nullptr);
}

}  // namespace
}  // namespace worker::service
