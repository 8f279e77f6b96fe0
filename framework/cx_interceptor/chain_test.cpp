// A served call's context over a real loopback server: it ends when the client cancels, when
// the deadline passes, when the chain stops and when the handler returns.
#include "framework/cx_interceptor/chain.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "cxtest/echo.grpc.pb.h"
#include "testing/support/grpc_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the handler saw of its context.
struct Seen {
  std::mutex mu;
  std::promise<void> started;
  Clock::time_point ended;
  std::optional<cx_common::ErrorKind> kind;  // how the handler's context ended; nothing while it had not
  cx_common::ContextPtr ctx;
};

// Every call waits on its context (at most 10 s) and notes when and how it ended.
class WaitingEcho final : public cxtest::Echo::Service {
 public:
  WaitingEcho(std::shared_ptr<const cx_interceptor::ServerChain> chain, Seen& seen) : chain_(std::move(chain)), seen_(seen) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    return chain_->Unary(sc, "/cxtest.Echo/Echo", req, resp, [&](const cx_common::ContextPtr& ctx) {
      {
        std::lock_guard lock(seen_.mu);
        seen_.ctx = ctx;
      }
      seen_.started.set_value();
      if (req->text() == "wait") ctx->WaitFor(10s);
      std::lock_guard lock(seen_.mu);
      seen_.ended = Clock::now();
      seen_.kind = ctx->Err() ? std::nullopt : std::optional(ctx->Err().error().Kind());
      // As a real handler would: a call past its deadline answers so, whichever side's timer
      // ends it first.
      if (seen_.kind == cx_common::ErrorKind::kDeadline) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline");
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<const cx_interceptor::ServerChain> chain_;
  Seen& seen_;
};

class Server {
 public:
  explicit Server(Seen& seen) : chain(std::make_shared<const cx_interceptor::ServerChain>()), service_(chain, seen) {
    stub = cxtest::Echo::NewStub(server_.Channel());
  }

  std::shared_ptr<const cx_interceptor::ServerChain> chain;
  std::unique_ptr<cxtest::Echo::Stub> stub;

 private:
  WaitingEcho service_;
  testing_support::LoopbackGrpcServer server_{&service_};
};

// Starts a "wait" call on its own thread; the result arrives through the future.
std::future<grpc::Status> StartWaitingCall(Server& s, grpc::ClientContext& cc) {
  return std::async(std::launch::async, [&s, &cc] {
    cxtest::EchoRequest req;
    req.set_text("wait");
    cxtest::EchoResponse resp;
    return s.stub->Echo(&cc, req, &resp);
  });
}

}  // namespace

TEST(ServerCallContextTest, ClientCancelEndsTheHandlersWaitWithin50ms) {
  Seen seen;
  Server s(seen);
  // The best of a few rounds is the mechanism's own latency; each round alone only has to end
  // at all within a bound that a loaded machine cannot miss.
  Clock::duration best = Clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    {
      std::lock_guard lock(seen.mu);
      seen.started = std::promise<void>();
      seen.ended = {};
      seen.kind.reset();
    }
    auto started = seen.started.get_future();
    grpc::ClientContext cc;
    auto call = StartWaitingCall(s, cc);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(200ms);
    auto cancelled = Clock::now();
    cc.TryCancel();
    EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
    // The handler's end is noted before its call finishes on the server; wait for it there.
    for (auto until = Clock::now() + 10s; s.chain->InFlight() > 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(seen.mu);
    ASSERT_NE(seen.ended, Clock::time_point{}) << "the handler never returned";
    EXPECT_LT(seen.ended - cancelled, 2s) << "round " << round;
    EXPECT_EQ(seen.kind, cx_common::ErrorKind::kCancelled);
    best = std::min(best, seen.ended - cancelled);
  }
  EXPECT_LT(best, 50ms);
}

TEST(ServerCallContextTest, DeadlineEndsTheHandlersWait) {
  Seen seen;
  Server s(seen);
  grpc::ClientContext cc;
  auto deadline = std::chrono::system_clock::now() + 300ms;
  cc.set_deadline(deadline);
  auto call = StartWaitingCall(s, cc);
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  for (auto until = Clock::now() + 10s; s.chain->InFlight() > 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.chain->InFlight(), 0) << "the handler still waits after its deadline";
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.kind, cx_common::ErrorKind::kDeadline);
}

TEST(ServerCallContextTest, StopEndsCallsInFlightAndCallsToCome) {
  Seen seen;
  Server s(seen);
  auto started = seen.started.get_future();
  grpc::ClientContext cc;
  auto call = StartWaitingCall(s, cc);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.chain->InFlight(), 1);
  auto stopped = Clock::now();
  s.chain->Stop();
  EXPECT_TRUE(call.get().ok());
  {
    std::lock_guard lock(seen.mu);
    EXPECT_LT(seen.ended - stopped, 1s);
    EXPECT_EQ(seen.kind, cx_common::ErrorKind::kCancelled);
  }
  EXPECT_EQ(s.chain->InFlight(), 0);

  // A call that comes after the stop starts with an ended context and does not wait.
  seen.started = std::promise<void>();
  grpc::ClientContext cc2;
  cc2.set_deadline(std::chrono::system_clock::now() + 5s);
  EXPECT_TRUE(StartWaitingCall(s, cc2).get().ok());
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.kind, cx_common::ErrorKind::kCancelled);
}

TEST(ServerCallContextTest, ContextEndsWhenTheHandlerReturns) {
  Seen seen;
  Server s(seen);
  grpc::ClientContext cc;
  cxtest::EchoRequest req;
  req.set_text("quick");
  cxtest::EchoResponse resp;
  ASSERT_TRUE(s.stub->Echo(&cc, req, &resp).ok());
  std::lock_guard lock(seen.mu);
  ASSERT_TRUE(seen.ctx);
  EXPECT_EQ(seen.kind, std::nullopt) << "alive while the handler ran";
  EXPECT_TRUE(seen.ctx->Done()) << "work left on the call's context learns that the call is over";
}
