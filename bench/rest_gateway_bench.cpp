// The admin service's Ping over loopback: through the REST gateway (HTTP/1.1 with keep-alive,
// JSON both ways, then the gateway's own gRPC call) against the same call made over gRPC
// directly. Both servers run the framework's full chain with a discarding call logger.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/cx_common_service.grpc.pb.h"
#include "bench/discard_logger.h"
#include "framework/cx_boot/admin/admin.h"
#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"

namespace {

namespace zap = cx_interceptor::logging::zap;
using namespace std::chrono_literals;

// One gRPC server with a REST gateway in front of it, plus a client for each. Both clients end at
// the same admin_ service, so the gap between the two benchmarks is the cost of the HTTP and JSON
// hop.
class Servers {
 public:
  Servers() {
    auto l = bench::DiscardJsonLogger();
    auto chain = std::make_shared<const cx_interceptor::ServerChain>(std::vector<cx_interceptor::UnaryServerInterceptor>{
        cx_interceptor::validate::UnaryServerInterceptor(), zap::CxUnaryServerInterceptor(l, l, zap::CxServerOpts()),
        cx_interceptor::panichandler::UnaryServerInterceptor()});
    cx_boot::admin::Sources s;
    s.whiteList = [] { return std::vector<std::string>{"localhost", "127.0.0.1"}; };
    admin_ = std::make_unique<cx_boot::admin::CXCommonService>(chain, std::move(s));
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. grpcPort_ is written by BuildAndStart, so the
    // gateway and the stub, which build their addresses from it, have to come after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpcPort_);
    b.RegisterService(admin_.get());
    grpc_ = b.BuildAndStart();
    auto mux = std::make_shared<cx_boot::gateway::Mux>(10s);
    if (!mux->Handle(cx_boot::gateway::CXCommonServiceRoutes(), "127.0.0.1:" + std::to_string(grpcPort_))) std::abort();
    auto rest = cx_boot::gateway::RestServer::Start("restAPI", "0", mux, {});
    if (!rest) std::abort();
    rest_ = std::move(*rest);
    stub = ::api::CXCommonService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort_), grpc::InsecureChannelCredentials()));
    http = std::make_unique<httplib::Client>("127.0.0.1", rest_->Port());
    // Without keep-alive each iteration would also pay for a new TCP connection, which the gRPC
    // side does not, since its channel stays open.
    http->set_keep_alive(true);
  }
  ~Servers() {
    // Callers go before what they call: the HTTP client, the gateway, then the gRPC server, whose
    // calls still running after one second are cancelled.
    http.reset();
    rest_->Stop();
    grpc_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  std::unique_ptr<::api::CXCommonService::Stub> stub;
  std::unique_ptr<httplib::Client> http;

 private:
  int grpcPort_ = 0;
  // Declared before grpc_ because members are destroyed in reverse order and a registered service
  // must outlive its server.
  std::unique_ptr<cx_boot::admin::CXCommonService> admin_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<cx_boot::gateway::RestServer> rest_;
};

Servers& Shared() {
  // Built on the first call and never deleted, so both benchmarks share one set of servers and
  // connections.
  static Servers* s = new Servers();
  return *s;
}

void BM_PingOverGrpc(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    // A ClientContext serves a single call and cannot be reused, so its construction is part of
    // the timed work.
    grpc::ClientContext cc;
    ::api::PongResponse resp;
    if (!s.stub->Ping(&cc, {}, &resp).ok()) state.SkipWithError("ping failed");
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because server threads do much of the work and the calling thread's CPU time would
// leave it out.
BENCHMARK(BM_PingOverGrpc)->UseRealTime();

void BM_PingOverRestGateway(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto r = s.http->Post("/v1/cx/ping", "", "application/json");
    // A transport failure gives an empty result, so r is tested before its status is read.
    if (!r || r->status != 200) state.SkipWithError("ping failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingOverRestGateway)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows; anything left over, such as a mistyped
  // flag, ends the run with 1 before a server starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
