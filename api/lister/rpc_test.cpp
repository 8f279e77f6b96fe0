// One MigrationService call over a loopback connection with the lister's build on both sides.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "testing/support/grpc_server.h"

namespace {

// Only ReceiveTaskInfo is overridden; the generated base class answers the other calls with
// UNIMPLEMENTED.
class FakeLister final : public api::MigrationService::Service {
 public:
  grpc::Status ReceiveTaskInfo(grpc::ServerContext*, const api::ReceiveTaskInfoRequest* req,
                               api::ReceiveTaskInfoResponse* resp) override {
    if (req->taskid() != "job-1") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job");
    resp->mutable_jobinfo()->set_jobid(req->taskid());
    resp->mutable_jobinfo()->set_srcprefix("photos/");
    // A negative limit makes the varint ten bytes long on the wire, which the raw-bytes test below
    // counts on.
    resp->mutable_jobinfo()->set_limitqps(-1);
    return grpc::Status::OK;
  }
};

class MigrationServiceRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test uses a channel to a
    // server that did not start.
    ASSERT_TRUE(server_.ok());
    channel_ = server_.Channel();
  }
  static void Bound(grpc::ClientContext& ctx) {
    // A bound for a broken server, not a timing check.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  FakeLister service_;
  // Declared after service_, so the server is built from a live service and is destroyed before
  // it.
  testing_support::LoopbackGrpcServer server_{&service_};
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(MigrationServiceRpc, ReceiveTaskInfoRoundTrip) {
  auto stub = api::MigrationService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    Bound(ctx);
    api::ReceiveTaskInfoRequest req;
    req.set_taskid("job-1");
    api::ReceiveTaskInfoResponse resp;
    grpc::Status st = stub->ReceiveTaskInfo(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.jobinfo().jobid(), "job-1");
    EXPECT_EQ(resp.jobinfo().srcprefix(), "photos/");
    EXPECT_EQ(resp.jobinfo().limitqps(), -1);
  }
  {
    // A ClientContext serves a single call, hence a fresh one for the second request.
    grpc::ClientContext ctx;
    Bound(ctx);
    api::ReceiveTaskInfoRequest req;
    req.set_taskid("other");
    api::ReceiveTaskInfoResponse resp;
    grpc::Status st = stub->ReceiveTaskInfo(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "no such job");
  }
}

// The full method path and the request bytes are what a peer of another build sends.
TEST_F(MigrationServiceRpc, FullMethodPathAndRawBytes) {
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  Bound(ctx);
  // 0x0A is field 1 with wire type 2 (1 << 3 | 2), and 0x05 is the length of "job-1".
  const std::string request = {0x0A, 0x05, 'j', 'o', 'b', '-', '1'};  // TaskId, field 1
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1), out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status st;
  // The call returns at once and completes on a gRPC thread. The callback writes to locals of this
  // test, so the test must wait for it before it leaves the scope.
  generic.UnaryCall(&ctx, "/api.MigrationService/ReceiveTaskInfo", grpc::StubOptions(), &in, &out,
                    [&](grpc::Status s) {
                      std::lock_guard lock(mu);
                      st = std::move(s);
                      done = true;
                      // Notifying while mu is held keeps the waiter from returning, and so from
                      // destroying cv, before notify_all is done.
                      cv.notify_all();
                    });
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before the wait began: done is then already true and
  // the wait ends at once.
  cv.wait(lock, [&] { return done; });
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(out.Dump(&slices).ok());
  std::string got;
  // The answer may arrive in several slices, so they are joined before the comparison.
  for (auto& s : slices) got.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // JobInfo (1) { JobId (1) "job-1", LimitQps (26) -1, SrcPrefix (31) "photos/" }
  std::string want = {0x0A, 0x1D, 0x0A, 0x05, 'j', 'o', 'b', '-', '1', static_cast<char>(0xD0), 0x01};
  want.append(9, static_cast<char>(0xFF));
  // The leading 0x01 is the tenth and last byte of the -1 varint; the tag of field 31 follows it.
  want += std::string{0x01, static_cast<char>(0xFA), 0x01, 0x07, 'p', 'h', 'o', 't', 'o', 's', '/'};
  EXPECT_EQ(got, want);
}

}  // namespace
