// The cost of the framework's interceptor chain per unary call: the same handler called bare
// and through the full chain (validation, call logger with its record and masked payloads,
// crash guard), in process and over a loopback gRPC connection.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/writer.h"

namespace {

namespace zap = cx_interceptor::logging::zap;

cx_logger::Logger DiscardJsonLogger() {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.timeEncoder = "rfc3339nano";
  return cx_logger::Logger(
      cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), cx_logger::DiscardWriter(), cx_logger::AtLeast(cx_logger::AtomicLevel())),
      {});
}

std::shared_ptr<cx_interceptor::ServerChain> FullChain() {
  auto l = DiscardJsonLogger();
  return std::make_shared<cx_interceptor::ServerChain>(std::vector<cx_interceptor::UnaryServerInterceptor>{
      cx_interceptor::validate::UnaryServerInterceptor(), zap::CxUnaryServerInterceptor(l, l, zap::CxServerOpts()),
      cx_interceptor::panichandler::UnaryServerInterceptor()});
}

grpc::Status Handle(const cxtest::EchoRequest& req, cxtest::EchoResponse* resp) {
  resp->set_text(req.text());
  return grpc::Status::OK;
}

cxtest::EchoRequest Request(int payloadBytes) {
  cxtest::EchoRequest req;
  req.set_text(std::string(static_cast<size_t>(payloadBytes), 'x'));
  req.set_srcsecretkey("secret");
  return req;
}

void BM_InProcessBare(benchmark::State& state) {
  auto req = Request(static_cast<int>(state.range(0)));
  cxtest::EchoResponse resp;
  for (auto _ : state) benchmark::DoNotOptimize(Handle(req, &resp));
}
BENCHMARK(BM_InProcessBare)->Arg(16)->Arg(4096);

void BM_InProcessFullChain(benchmark::State& state) {
  auto chain = FullChain();
  auto req = Request(static_cast<int>(state.range(0)));
  cxtest::EchoResponse resp;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain->Unary(nullptr, "/cxtest.Echo/Echo", &req, &resp,
                                          [&](const cx_common::ContextPtr&) { return Handle(req, &resp); }));
  }
}
BENCHMARK(BM_InProcessFullChain)->Arg(16)->Arg(4096);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Service final : public cxtest::Echo::Service {
 public:
  explicit Service(std::shared_ptr<cx_interceptor::ServerChain> chain) : chain_(std::move(chain)) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    if (!chain_) return Handle(*req, resp);
    return chain_->Unary(sc, "/cxtest.Echo/Echo", req, resp, [&](const cx_common::ContextPtr&) { return Handle(*req, resp); });
  }

 private:
  std::shared_ptr<cx_interceptor::ServerChain> chain_;
};

void RunLoopback(benchmark::State& state, bool withChain) {
  Service service(withChain ? FullChain() : nullptr);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  auto stub = cxtest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto req = Request(static_cast<int>(state.range(0)));
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    cxtest::EchoResponse resp;
    if (!stub->Echo(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  // Client and server threads together: on a loaded machine the wall time per call mostly
  // measures waiting for a core, while this measures the work.
  state.counters["proc_cpu_us"] =
      benchmark::Counter((ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations()));
  server->Shutdown();
}

void BM_LoopbackBare(benchmark::State& state) { RunLoopback(state, false); }
void BM_LoopbackFullChain(benchmark::State& state) { RunLoopback(state, true); }
BENCHMARK(BM_LoopbackBare)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_LoopbackFullChain)->Arg(16)->Arg(4096)->UseRealTime();

// Keeps the real time per call of every run so that the overhead of the chain can be printed
// after the table: full chain minus bare, in process and over loopback, per payload size.
class OverheadReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const double toUs = benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) / benchmark::GetTimeUnitMultiplier(r.time_unit);
      real_[r.benchmark_name()] = r.GetAdjustedRealTime() * toUs;
      // In process the work is the benchmark thread's; over loopback it is the whole process's.
      auto proc = r.counters.find("proc_cpu_us");
      cpu_[r.benchmark_name()] = proc != r.counters.end() ? proc->second.value : r.GetAdjustedCPUTime() * toUs;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintOverhead() const {
    for (const char* arg : {"16", "4096"}) {
      auto overhead = [&](const std::map<std::string, double>& t, const std::string& where,
                          const std::string& suffix) -> std::optional<double> {
        auto full = t.find("BM_" + where + "FullChain/" + arg + suffix);
        auto bare = t.find("BM_" + where + "Bare/" + arg + suffix);
        if (full == t.end() || bare == t.end()) return std::nullopt;
        return full->second - bare->second;
      };
      auto inCpu = overhead(cpu_, "InProcess", ""), loopCpu = overhead(cpu_, "Loopback", "/real_time");
      auto inReal = overhead(real_, "InProcess", ""), loopReal = overhead(real_, "Loopback", "/real_time");
      if (!inCpu || !loopCpu || !inReal || !loopReal) continue;
      std::printf("chain overhead, %s-byte payload: in process %.1f us/call, over loopback %.1f us/call (%+.1f us) in CPU time; "
                  "in real time %.1f and %.1f us/call\n",
                  arg, *inCpu, *loopCpu, *loopCpu - *inCpu, *inReal, *loopReal);
    }
  }

 private:
  std::map<std::string, double> real_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintOverhead();
  benchmark::Shutdown();
  return 0;
}
