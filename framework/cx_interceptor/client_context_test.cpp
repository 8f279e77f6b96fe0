// What a client call made from a request context carries, as a plain gRPC server sees it.
#include "framework/cx_interceptor/client_context.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"
#include "testing/support/grpc_server.h"

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records each call's metadata and deadline; a "wait" call waits until the client cancels it.
class RecordingEcho final : public cxtest::Echo::Service {
 public:
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse*) override {
    {
      std::lock_guard lock(mu);
      ++calls;
      metadata.clear();
      for (const auto& [k, v] : sc->client_metadata()) {
        std::string key(k.data(), k.size());
        if (!key.starts_with("grpc-") && key != "user-agent") metadata.emplace_back(key, std::string(v.data(), v.size()));
      }
      deadline = sc->deadline();
    }
    started.set_value();
    if (req->text() == "wait") {
      for (auto until = Clock::now() + 10s; !sc->IsCancelled() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      cancelledAt = Clock::now();
      sawCancel = sc->IsCancelled();
    }
    return grpc::Status::OK;
  }

  std::mutex mu;
  int calls = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::chrono::system_clock::time_point deadline;
  std::promise<void> started;
  Clock::time_point cancelledAt;
  bool sawCancel = false;
};

class Server {
 public:
  Server() { stub = cxtest::Echo::NewStub(server_.Channel()); }

  grpc::Status Call(const cx_common::ContextPtr& ctx, const std::string& text) {
    cx_interceptor::ClientCallContext call(ctx);
    cxtest::EchoRequest req;
    req.set_text(text);
    cxtest::EchoResponse resp;
    return stub->Echo(call.get(), req, &resp);
  }

  RecordingEcho service;
  std::unique_ptr<cxtest::Echo::Stub> stub;

 private:
  testing_support::LoopbackGrpcServer server_{&service};
};

}  // namespace

TEST(ClientCallContextTest, CarriesRequestIdTracingAndAllowedKeys) {
  Server s;
  // A background context as the worker makes one, with a request id in its shared map, a key
  // passed on from a served call, and a span.
  cx_common::ContextPtr ctx = ctxzap::NewCxContext({}, {});
  std::string id = ctxzap::AddRequestIdToOutgoingMD(ctx);
  ASSERT_EQ(id.size(), 36u);
  ctx = ctxzap::AppendToOutgoingContext(ctx, {{"X-Tenant", "t1"}, {"x-tenant", "t2"}});
  ctxzap::SpanContext span{.traceIdHigh = 0, .traceIdLow = 0xabc, .spanId = 0x12, .parentId = 0, .flags = 1};
  ctx = ctxzap::ContextWithSpan(ctx, span);

  ASSERT_TRUE(s.Call(ctx, "hi").ok());
  std::lock_guard lock(s.service.mu);
  using KV = std::pair<std::string, std::string>;
  auto& md = s.service.metadata;
  EXPECT_NE(std::find(md.begin(), md.end(), KV{"request-id", id}), md.end());
  // Several values of one key arrive in order.
  auto t1 = std::find(md.begin(), md.end(), KV{"x-tenant", "t1"});
  auto t2 = std::find(md.begin(), md.end(), KV{"x-tenant", "t2"});
  ASSERT_NE(t1, md.end());
  ASSERT_NE(t2, md.end());
  EXPECT_LT(t1, t2);
  EXPECT_NE(std::find(md.begin(), md.end(), KV{"uber-trace-id", "0000000000000abc:0000000000000012:0000000000000000:1"}),
            md.end());
  EXPECT_EQ(s.service.deadline, std::chrono::system_clock::time_point::max()) << "no deadline without one in the context";
}

TEST(ClientCallContextTest, TracingHeaderAlreadyInTheMetadataIsNotRepeated) {
  Server s;
  cx_common::ContextPtr ctx = ctxzap::ContextWithSpan(cx_common::Background(), ctxzap::SpanContext{.traceIdLow = 7, .spanId = 8});
  ctx = ctxzap::AddTracingToOutgoingMD(ctx);
  ASSERT_TRUE(s.Call(ctx, "hi").ok());
  std::lock_guard lock(s.service.mu);
  int n = 0;
  for (const auto& [k, v] : s.service.metadata) n += k == "uber-trace-id";
  EXPECT_EQ(n, 1);
}

TEST(ClientCallContextTest, CarriesTheDeadline) {
  Server s;
  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 3s);
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s.Call(ctx, "hi").ok());
  std::lock_guard lock(s.service.mu);
  EXPECT_GT(s.service.deadline, before + 2s);
  // The remaining time crosses the wire as a header that gRPC rounds up to 10 ms for timeouts
  // between 1 s and 10 s, on clocks it keeps in whole milliseconds at both ends: the server's
  // deadline may lie up to 12 ms past the caller's.
  EXPECT_LE(s.service.deadline, std::chrono::system_clock::now() + 3s + 12ms);
  cancel();
}

TEST(ClientCallContextTest, CancellingTheContextCancelsTheCallInFlight) {
  Server s;
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto started = s.service.started.get_future();
  auto call = std::async(std::launch::async, [&s, ctx = ctx] { return s.Call(ctx, "wait"); });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  auto cancelled = Clock::now();
  cancel();
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    std::lock_guard lock(s.service.mu);
    if (s.service.cancelledAt != Clock::time_point{}) break;
  }
  std::lock_guard lock(s.service.mu);
  EXPECT_TRUE(s.service.sawCancel);
  EXPECT_LT(s.service.cancelledAt - cancelled, 1s);
}

TEST(ClientCallContextTest, AnEndedContextDoesNotReachTheServer) {
  Server s;
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  EXPECT_EQ(s.Call(ctx, "hi").error_code(), grpc::StatusCode::CANCELLED);
  auto [late, unused] = cx_common::WithTimeout(cx_common::Background(), -1s);
  EXPECT_NE(s.Call(late, "hi").error_code(), grpc::StatusCode::OK);
  std::lock_guard lock(s.service.mu);
  EXPECT_EQ(s.service.calls, 0);
}

TEST(ClientCallContextTest, ContextEndingAfterTheCallObjectIsGoneIsHarmless) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  { cx_interceptor::ClientCallContext call(ctx); }
  cancel();  // under ASan a hook left behind would touch freed memory here
  // And the race itself: contexts ending while their call objects go away.
  for (int i = 0; i < 200; ++i) {
    auto [c, end] = cx_common::WithCancel(cx_common::Background());
    auto call = std::make_unique<cx_interceptor::ClientCallContext>(c);
    std::thread t([end = end] { end(); });
    call.reset();
    t.join();
  }
}
