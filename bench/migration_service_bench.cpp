// The two calls every worker makes most often, ReceiveFrag (a pull from a job's queue, here
// answered without a frag, as most polls are) and ReceiveWork (a job report naming 10 frags
// the worker holds, each a heartbeat of the job engine's frag life cycle), timed two ways in
// one run:
//   Bare:  MigrationServiceImpl's handler called directly;
//   Chain: the worker's client stub over a loopback gRPC connection into the server as the
//          lister serves it: the access check with the shared token, validation, the call
//          logger writing its record with the masked payloads, the crash guard, the handler.
// Both use loggers that encode every line as JSON and discard it. "calls/s" is the wall-time
// rate; with several caller threads it is their sum.
//
// Run from a Release build without sanitizers.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.grpc.pb.h"
#include "bench/discard_logger.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "framework/cx_interceptor/logging/zap/server_interceptors.h"
#include "framework/cx_interceptor/panichandler/panichandler.h"
#include "framework/cx_interceptor/validate/validate.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/grpcserver/server.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/internal/service/scheduler/worker_group.h"
#include "api/listerclient/client.h"

namespace {

namespace grpcserver = lister::service::grpcserver;
namespace scheduler = lister::service::scheduler;
namespace zap = cx_interceptor::logging::zap;
using namespace std::chrono_literals;

constexpr char kToken[] = "bench-service-token";
constexpr char kJob[] = "bench-job";
constexpr int kFragsNamed = 10;

// One held job with kFragsNamed unfinished frags, the server over it on a loopback port, and a
// worker's client holding the token; made once and shared by every benchmark and thread.
struct Lister {
  Lister() {
    const auto log = bench::DiscardJsonLogger();
    cx_logger::SetAppLogger(log);
    scheduler::FragAndSpeedScheduler::Options so;
    so.logger = log;
    sched = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
    workers = std::make_shared<scheduler::WorkGroup>();
    scheduler::TasksAdmin::Options ao;
    ao.logger = log;
    ao.scheduler = [s = sched] { return std::static_pointer_cast<scheduler::Scheduler>(s); };
    ao.buckets = std::make_shared<scheduler::tokenBucketMap>(log, cx_common::SystemClock());
    ao.qpsLimit = [](const lister::service::models::task::Task&) { return int64_t{100}; };
    admin = std::make_shared<scheduler::TasksAdmin>(ao);
    auto task = std::make_shared<lister::service::models::task::Task>();
    (void)task->SetId(kJob);  // no store: heartbeats touch none
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    (void)admin->AddTask(task, ctx, cancel);
    auto set = admin->GetUnfinishedFragSet(kJob);
    for (int i = 1; set && i <= kFragsNamed; ++i) {
      auto base = std::make_shared<lister::service::models::FragBaseInfo>();
      base->TaskId = kJob;
      base->FragId = i;
      (*set)->Store(i, std::make_shared<lister::service::models::Frag>(std::move(base)));
    }
    scheduler::FragCycle::Options fo;
    fo.logger = log;
    fo.admin = admin;
    fo.scheduler = ao.scheduler;
    fo.finalizeQueue = std::make_shared<scheduler::FinalizeQueue>(scheduler::queCap);
    auto cycle = std::make_shared<scheduler::FragCycle>(fo);

    grpcserver::Deps d;
    d.logger = log;
    d.admin = [a = admin] { return std::static_pointer_cast<scheduler::TaskAdminInterface>(a); };
    d.scheduler = ao.scheduler;
    d.workers = [w = workers] { return std::static_pointer_cast<scheduler::WorkerAdmin>(w); };
    impl = std::make_shared<grpcserver::MigrationServiceImpl>(cycle, d);

    cx_boot::CollectingRegistrar reg(std::make_shared<cx_interceptor::ServerChain>(std::vector<cx_interceptor::UnaryServerInterceptor>{
        cx_interceptor::auth::UnaryServerInterceptor(kToken),
        cx_interceptor::validate::UnaryServerInterceptor(),
        zap::CxUnaryServerInterceptor(log, log, zap::CxServerOpts()),
        cx_interceptor::panichandler::UnaryServerInterceptor(),
    }), services);
    grpcserver::RegisterMigrationService(reg, impl);
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (auto& s : services) b.RegisterService(s.get());
    server = b.BuildAndStart();
    auto c = api::listerclient::Dial({.Addr = "127.0.0.1:" + std::to_string(port), .Token = kToken},
                                             api::worker::CallOptions{.timeout = 30s});
    if (c) client = std::move(*c);

    frag.set_jobid(kJob);
    frag.set_workerip("10.0.0.9");
    frag.set_workerport(9000);
    auto* w = work.mutable_work();
    w->set_workerip("10.0.0.9");
    w->set_workerport(9000);
    w->set_region("ap-guangzhou");
    w->mutable_baseinfo()->set_cpu(0.5f);
    w->mutable_baseinfo()->set_timestamp(1700000000);
    w->mutable_taskinfo()->set_taskid(kJob);
    w->mutable_taskinfo()->set_speedinuse(100000000);
    for (int i = 1; i <= kFragsNamed; ++i) w->mutable_taskinfo()->add_fragidset(i);
  }
  ~Lister() {
    if (server) server->Shutdown();
  }

  std::shared_ptr<scheduler::FragAndSpeedScheduler> sched;
  std::shared_ptr<scheduler::WorkGroup> workers;
  std::shared_ptr<scheduler::TasksAdmin> admin;
  std::shared_ptr<grpcserver::MigrationServiceImpl> impl;
  std::vector<std::shared_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<api::listerclient::MigrationServiceClient> client;
  api::ReceiveFragRequest frag;
  api::ReceiveWorkRequest work;
};

Lister& Shared() {
  static Lister l;
  return l;
}

void Rate(benchmark::State& state) {
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReceiveFrag_Bare(benchmark::State& state) {
  Lister& l = Shared();
  const auto ctx = cx_common::Background();
  for (auto _ : state) {
    api::ReceiveFragResponse resp;
    if (!l.impl->ReceiveFrag(ctx, l.frag, resp).ok()) state.SkipWithError("call failed");
  }
  Rate(state);
}

void BM_ReceiveFrag_Chain(benchmark::State& state) {
  Lister& l = Shared();
  if (!l.client) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    if (!l.client->ReceiveFrag(nullptr, l.frag)) state.SkipWithError("call failed");
  }
  Rate(state);
}

void BM_ReceiveWork_Bare(benchmark::State& state) {
  Lister& l = Shared();
  const auto ctx = cx_common::Background();
  for (auto _ : state) {
    api::ReceiveWorkResponse resp;
    if (!l.impl->ReceiveWork(ctx, l.work, resp).ok()) state.SkipWithError("call failed");
  }
  Rate(state);
}

void BM_ReceiveWork_Chain(benchmark::State& state) {
  Lister& l = Shared();
  if (!l.client) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    auto r = l.client->ReceiveWork(nullptr, l.work);
    if (!r || !r->res()) state.SkipWithError("call failed");
  }
  Rate(state);
}

BENCHMARK(BM_ReceiveFrag_Bare)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ReceiveFrag_Chain)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ReceiveWork_Bare)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ReceiveWork_Chain)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
