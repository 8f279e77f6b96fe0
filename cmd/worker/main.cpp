// trulmet: the worker service. It reads its own configuration, starts its parts in a fixed order
// (load manager, metrics, limiters, profiling and memory release), serves gRPC and metrics through
// the framework and runs until a shutdown signal.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "cmd/common/registry.h"
#include "cmd/common/startup.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/stacktrace.h"
#include "worker/conf/conf.h"
#include "worker/internal/service/service.h"
#include "worker/pkg/loadmanager/loadmanager.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/monitor/monitor.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/startup/startup.h"

namespace {

using worker::conf::WorkerConfig;

void Run(int argc, char** argv) {
  cx_boot::Bootstrapper boot;
  boot.SetDescription("trulmet: the worker of the migration data plane. It pulls frags from the lister, copies their files into\nvabo, verifies each copy and reports the results.");
  boot.RegisterAppContext(argc, argv);
  // Before Bootstrap, whose registration entry takes the provider from it.
  cmd::common::InstallRegistryClient();
  const cx_logger::Logger log = cx_boot::AppCtx().appLogger;
  boot.RegisterGRPCRegFunc([](cx_boot::GrpcRegistrar& r) { worker::startup::RegisterWorkerService(r); });

  worker::conf::initConfig(worker::conf::ProcessSources(), log);
  const auto& g = WorkerConfig.GlobalConf;
  worker::monitor::MonitorConf monitorConf;
  monitorConf.TevrinUser = g.TevrinUser;
  monitorConf.TevrinPassword = g.TevrinPassword;
  monitorConf.Host = g.Host;
  monitorConf.Port = static_cast<int>(g.Port);
  monitorConf.HttpClientTimeOut = g.HttpClientTimeOut;
  monitorConf.HttpIdleConn = g.HttpIdleConn;
  monitorConf.RefreshInterval = g.RefreshInterval;
  monitorConf.ExpireDay = g.ExpireDay;
  worker::monitor::SetMonitorConf(std::move(monitorConf));

  if (auto st = worker::startup::InitRuvo(WorkerConfig.RuvoConfig, log); !st)
    cmd::common::FatalExit(log, st.error().Text());
  worker::startup::RegisterWorkerMetrics();
  worker::loadmanager::InitLoadManager({.BaseWorkerMaxConcurrentFileNum = g.BaseWorkerMaxConcurrentFileNum,
                                        .TaskMaxFileNum = g.TaskMaxFileNum,
                                        .MaxValidFileLoad = g.MaxValidFileLoad,
                                        .NetIfName = g.NetIfName},
                                       log);
  worker::loadmanager::InitMetric();
  if (auto st = worker::startup::InitServiceLayer(WorkerConfig, log); !st)
    cmd::common::FatalExit(log, "err: " + st.error().Text() + ". stack: " + cx_common::CurrentStackText());
  worker::scheduler::limiter::InitQpsLimiter(
      {.GlobalSrcNotGetQps = g.GlobalSrcNotGetQps, .GlobalSrcGetQps = g.GlobalSrcGetQps, .GlobalDstNotGetQps = g.GlobalDstNotGetQps});
  worker::scheduler::limiter::InitConcurrencySizeController(cx_common::Background(), g.PartSize);
  // The profiling server and the memory trim stop after the servers.
  std::jthread pprof = cmd::common::PprofTask({WorkerConfig.PProfConfig.Port, WorkerConfig.PProfConfig.IsOpen}, log);
  auto [memGCCtx, stopMemGC] = cx_common::WithCancel(cx_common::Background());
  std::jthread memGC([minutes = g.MemGCInterval, log, ctx = memGCCtx] { worker::startup::startMemGC(minutes, log, ctx); });
  // Whether the host may take this worker away: "yes" with no file in flight. Served on the
  // REST port when the framework's REST server is enabled.
  boot.RegisterHttpHandlerRegFunc(
      [](httplib::Server& s) {
        s.Get("/candelete", worker::service::CanDeleteHandler);
        s.Post("/candelete", worker::service::CanDeleteHandler);
      },
      "RegisterCanDelete");

  // From the shutdown on, the lister may go before the service layer does.
  boot.RegisterQuitter("service layer stopping", [] {
    if (auto w = worker::service::W()) w->BeginStopping();
  });
  auto quit = boot.Bootstrap();
  std::printf("trulmet started: gRPC port %d\n", boot.BoundGRPCPort());
  std::fflush(stdout);
  quit(std::chrono::seconds(2));
  stopMemGC();
  memGC.join();
  worker::startup::CloseRegistryClients();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc, argv);
  } catch (const std::exception& e) {
    cx_logger::Logger log = cx_boot::AppCtx().appLogger;
    if (log.IsNop()) log = cx_logger::NewDevelopment();
    cmd::common::FatalExit(log, std::string("err: ") + e.what() + ". stack: " + cx_common::CurrentStackText());
  } catch (...) {
    cx_logger::Logger log = cx_boot::AppCtx().appLogger;
    if (log.IsNop()) log = cx_logger::NewDevelopment();
    cmd::common::FatalExit(log, "err: unknown crash. stack: " + cx_common::CurrentStackText());
  }
  return 0;
}
