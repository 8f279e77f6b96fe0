// The cost of the framework's interceptor chain per unary call: the same handler called bare
// and through the full chain (validation, call logger with its record and masked payloads,
// crash guard), in process and over a loopback gRPC connection.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bench/discard_logger.h"
#include "cxtest/echo.grpc.pb.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"

namespace {

namespace zap = cx_interceptor::logging::zap;

std::shared_ptr<cx_interceptor::ServerChain> FullChain() {
  auto l = bench::DiscardJsonLogger();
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
BENCHMARK(BM_InProcessBare)->Arg(16)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_InProcessFullChain(benchmark::State& state) {
  auto chain = FullChain();
  auto req = Request(static_cast<int>(state.range(0)));
  cxtest::EchoResponse resp;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain->Unary(nullptr, "/cxtest.Echo/Echo", &req, &resp,
                                          [&](const cx_common::ContextPtr&) { return Handle(req, &resp); }));
  }
}
BENCHMARK(BM_InProcessFullChain)->Arg(16)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// Serves the handler bare or through a chain, and keeps the handler thread's CPU time spent in
// the chain (the chain's own work over a real connection, as opposed to what gRPC does around it).
class Service final : public cxtest::Echo::Service {
 public:
  explicit Service(std::shared_ptr<cx_interceptor::ServerChain> chain) : chain_(std::move(chain)) {}
  grpc::Status Echo(grpc::ServerContext* sc, const cxtest::EchoRequest* req, cxtest::EchoResponse* resp) override {
    if (!chain_) return Handle(*req, resp);
    auto call = [&] {
      return chain_->Unary(sc, "/cxtest.Echo/Echo", req, resp, [&](const cx_common::ContextPtr&) { return Handle(*req, resp); });
    };
    // A thread's CPU clock is read through a system call; reading it around every call would
    // charge the probe to the chain, so one call in kSampleEvery is timed.
    if (seen_.fetch_add(1, std::memory_order_relaxed) % kSampleEvery != 0) return call();
    double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto st = call();
    chainNs_.fetch_add(static_cast<int64_t>((CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0) * 1e9));
    chainCalls_.fetch_add(1);
    return st;
  }
  // Mean thread CPU time of the chain per timed call since the last call of this function, in µs.
  double TakeChainCpuUs() {
    int64_t calls = chainCalls_.exchange(0), ns = chainNs_.exchange(0);
    return calls == 0 ? 0 : static_cast<double>(ns) / 1e3 / static_cast<double>(calls);
  }

 private:
  static constexpr int64_t kSampleEvery = 8;
  std::shared_ptr<cx_interceptor::ServerChain> chain_;
  std::atomic<int64_t> seen_{0}, chainNs_{0}, chainCalls_{0};
};

struct LoopbackServer {
  explicit LoopbackServer(std::shared_ptr<cx_interceptor::ServerChain> chain) : service(std::move(chain)) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    stub = cxtest::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~LoopbackServer() { server->Shutdown(); }
  bool Call(const cxtest::EchoRequest& req) {
    grpc::ClientContext ctx;
    cxtest::EchoResponse resp;
    return stub->Echo(&ctx, req, &resp).ok();
  }

  Service service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<cxtest::Echo::Stub> stub;
};

void RunLoopback(benchmark::State& state, bool withChain) {
  LoopbackServer s(withChain ? FullChain() : nullptr);
  auto req = Request(static_cast<int>(state.range(0)));
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!s.Call(req)) state.SkipWithError("call failed");
  }
  // Client and server threads together: on a loaded machine the wall time per call mostly
  // measures waiting for a core, while this measures the work.
  state.counters["proc_cpu_us"] =
      benchmark::Counter((ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations()));
  if (withChain) state.counters["chain_cpu_us"] = s.service.TakeChainCpuUs();
}

void BM_LoopbackBare(benchmark::State& state) { RunLoopback(state, false); }
void BM_LoopbackFullChain(benchmark::State& state) { RunLoopback(state, true); }
BENCHMARK(BM_LoopbackBare)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_LoopbackFullChain)->Arg(16)->Arg(4096)->UseRealTime();

// Bare and full-chain servers called in alternating blocks within one run, so that both sides
// see the same load on the machine: the difference of two separate runs of ~150 µs calls on a
// busy machine is mostly noise. One iteration is one block of each.
void BM_LoopbackPaired(benchmark::State& state) {
  constexpr int kBlock = 128;
  LoopbackServer bare(nullptr), full(FullChain());
  auto req = Request(static_cast<int>(state.range(0)));
  double bareCpu = 0, fullCpu = 0;
  for (auto _ : state) {
    for (auto* s : {&bare, &full}) {
      double t0 = ProcessCpuSeconds();
      for (int i = 0; i < kBlock; ++i) {
        if (!s->Call(req)) state.SkipWithError("call failed");
      }
      (s == &bare ? bareCpu : fullCpu) += ProcessCpuSeconds() - t0;
    }
  }
  const double calls = static_cast<double>(state.iterations()) * kBlock;
  state.counters["bare_cpu_us"] = bareCpu * 1e6 / calls;
  state.counters["full_cpu_us"] = fullCpu * 1e6 / calls;
  state.counters["chain_cpu_us"] = full.service.TakeChainCpuUs();
}
// Five repetitions, taken by their median: one run of a few seconds on a shared machine can be
// off by a third either way.
BENCHMARK(BM_LoopbackPaired)->Arg(16)->Arg(4096)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the real time per call of every run so that the overhead of the chain can be printed
// after the table: full chain minus bare, in process and over loopback, per payload size.
class OverheadReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // A repeated benchmark is taken by the median of its runs, which is reported after them.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      // The name without its repetition count, as the overhead lines look runs up.
      const auto& n = r.run_name;
      const std::string name = n.function_name + (n.args.empty() ? "" : "/" + n.args) + (n.time_type.empty() ? "" : "/" + n.time_type);
      if (median) medians_.insert(name);
      const double toUs = benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) / benchmark::GetTimeUnitMultiplier(r.time_unit);
      real_[name] = r.GetAdjustedRealTime() * toUs;
      // In process the work is the benchmark thread's; over loopback it is the whole process's.
      for (const char* c : {"bare_cpu_us", "full_cpu_us", "chain_cpu_us"}) {
        if (auto it = r.counters.find(c); it != r.counters.end()) counters_[name + "#" + c] = it->second.value;
      }
      auto proc = r.counters.find("proc_cpu_us");
      cpu_[name] = proc != r.counters.end() ? proc->second.value : r.GetAdjustedCPUTime() * toUs;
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
      auto counter = [&](const std::string& name) -> std::optional<double> {
        auto it = counters_.find(name);
        if (it == counters_.end()) return std::nullopt;
        return it->second;
      };
      const std::string paired = std::string("BM_LoopbackPaired/") + arg + "/real_time#";
      auto pBare = counter(paired + "bare_cpu_us"), pFull = counter(paired + "full_cpu_us"),
           pChain = counter(paired + "chain_cpu_us");
      if (inCpu && pBare && pFull && pChain) {
        const bool med = medians_.count(std::string("BM_LoopbackPaired/") + arg + "/real_time") != 0;
        std::printf("chain overhead, %s-byte payload, interleaved over loopback%s: %.1f us/call process CPU (bare %.1f, full %.1f), "
                    "of which the chain itself %.1f us in the handler thread; in process %.1f us/call (%+.1f us)\n",
                    arg, med ? " (medians of the repetitions)" : "", *pFull - *pBare, *pBare, *pFull, *pChain, *inCpu,
                    *pFull - *pBare - *inCpu);
      }
      if (!inCpu || !loopCpu || !inReal || !loopReal) continue;
      std::printf("chain overhead, %s-byte payload: in process %.1f us/call, over loopback %.1f us/call (%+.1f us) in CPU time; "
                  "in real time %.1f and %.1f us/call\n",
                  arg, *inCpu, *loopCpu, *loopCpu - *inCpu, *inReal, *loopReal);
    }
  }

 private:
  std::map<std::string, double> real_, cpu_, counters_;
  std::set<std::string> medians_;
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
