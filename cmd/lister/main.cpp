// kevrane: the lister service. It takes migration jobs from the control plane, lists their
// sources, cuts the listings into frags that workers pull over gRPC, folds in the workers'
// results and concludes each job. Start-up runs in a fixed order: configuration, the scheduler
// singletons, the control-plane and result-file writers, the finalizer, the default vabo client,
// the restart recovery and the crons; then the framework serves until a stop signal.
//
// At shutdown the framework stops gRPC first; then the one quitter ends the crons, closes the
// finalizer to new conclusions (a job whose tasks are stopped is not over: its store resumes it
// at the next start), ends every job task and only then closes the stores, so that nothing
// writes to a closed store (a write that comes later anyway gets an error from the store, never
// a freed one).
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "cmd/common/registry.h"
#include "cmd/common/startup.h"
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/fdlimit.h"
#include "framework/cx_common/stacktrace.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/backup/recover.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/cron/cron.h"
#include "lister/internal/service/grpcserver/server.h"
#include "lister/internal/service/innercall/innercall.h"
#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/finalizer.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/worker_group.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "tavesk/components/yelt/orm.h"

namespace {

namespace svc = lister::service;
using cx_logger::String;

// The job engine of the process: the frag life cycle, the listing passes over it and the tasks
// of every running job.
struct Engine {
  std::shared_ptr<svc::scheduler::FragCycle> cycle;
  std::shared_ptr<svc::listing::ListingPasses> passes;
  std::shared_ptr<svc::cron::JobTasks> jobs;

  void Build(const cx_logger::Logger& log) {
    svc::scheduler::FragCycle::Options co;
    co.logger = log;
    co.admin = svc::scheduler::GetTaskAdmin();
    co.finalizeQueue = svc::scheduler::GetTaskFinalizer()->Queue();
    cycle = std::make_shared<svc::scheduler::FragCycle>(co);
    auto sink = std::make_shared<svc::listing::FragCycleSink>(cycle);
    svc::listing::PassOptions po;
    po.logger = log;
    po.admin = co.admin;
    po.finalizer = sink;
    po.dispatch = sink;
    passes = std::make_shared<svc::listing::ListingPasses>(po);
    auto logged = [log](const char* name, const cx_common::Status& st, const std::string& jobId) {
      if (!st && !st.error().Is(cx_common::ErrorKind::kCancelled)) {
        log.Warn(std::string(name) + " ended with an error", {String("jobId", jobId), cx_logger::ErrorField(st.error())});
      }
    };
    svc::cron::JobTasks::Fns fns;
    fns.QuickList = [p = passes](const cx_common::ContextPtr& ctx, const std::string& id) { p->QuickList(ctx, id); };
    fns.SlowList = [p = passes](const cx_common::ContextPtr& ctx, const std::string& id) { p->SlowList(ctx, id); };
    fns.FragHBCron = [c = cycle, logged](const cx_common::ContextPtr& ctx, const std::string& id) {
      logged("FragHBCron", c->FragHBCron(ctx, id), id);
    };
    fns.RedistributeTimeoutFrags = [c = cycle, logged](const cx_common::ContextPtr& ctx, const std::string& id) {
      logged("RedistributeTimeoutFrags", c->RedistributeTimeoutFrags(ctx, id), id);
    };
    jobs = std::make_shared<svc::cron::JobTasks>(std::move(fns), log);
  }

  // Ends every job task (their contexts) and waits for them; the jobs stay in their stores.
  void StopJobs(const cx_logger::Logger& log) {
    auto admin = svc::scheduler::GetTaskAdmin();
    for (const auto& [id, task] : admin->GetAllTasks()) {
      if (auto cancel = admin->GetCancelFunc(id); cancel && *cancel) (*cancel)();
    }
    if (jobs) jobs->Wait();
    log.Info("job tasks stopped");
  }
};

// The restart recovery: every job found in the store directory is loaded and restarted on the
// same job tasks as the intake's jobs, so the quitter waits for them as well.
void Recover(const Engine& engine, const svc::conf::listerConfig& cfg, const cx_logger::Logger& log) {
  svc::backup::JobEngine je;
  je.admin = svc::scheduler::GetTaskAdmin();
  je.passes = engine.passes;
  je.cycle = engine.cycle;
  je.startTasks = [jobs = engine.jobs](const cx_common::ContextPtr& ctx, const std::string& jobId) {
    jobs->Start(ctx, jobId);
  };
  je.logger = log;
  if (auto st = svc::backup::Recover(je, cfg.ListerInfo.Mode, cfg.ListerInfo.StoreDir); !st) {
    cmd::common::FatalExit(log, "recover error: " + st.error().Text());
  }
}

// Each job keeps a store with table files open: the soft limit of open files goes up to what the
// host grants before the first store opens.
void RaiseOpenFiles(const cx_logger::Logger& log) {
  auto text = [](uint64_t v) { return v == cx_common::kUnlimitedFiles ? std::string("unlimited") : std::to_string(v); };
  if (auto lim = cx_common::RaiseOpenFileLimit()) {
    log.Info("open file limit", {String("soft", text(lim->soft)), String("hard", text(lim->hard))});
  } else {
    log.Warn("open file limit not raised", {cx_logger::ErrorField(lim.error())});
  }
}

void Run(int argc, char** argv) {
  // The ORM's query log, switched on before any task starts (the crons and the recovery below
  // start them); the lister opens no database through the ORM.
  tavesk::components::yelt::Debug = true;
  cx_boot::Bootstrapper boot;
  boot.SetDescription("kevrane: the lister of the migration data plane. It takes migration jobs from the control plane, lists their\nsources, cuts the listings into frags and hands them to workers over gRPC.");
  boot.RegisterAppContext(argc, argv);
  // Before Bootstrap, whose registration entry takes the provider from it.
  cmd::common::InstallRegistryClient();
  const cx_logger::Logger log = cx_boot::AppCtx().appLogger;
  RaiseOpenFiles(log);
  svc::apicall::SetProcessLogger(log);
  svc::innercall::SetProcessLogger(log);
  lister::metrics::RegisterListerMetrics();
  lister::jobstore::DefaultDBRegistry().SetLogSink([log](const lister::jobstore::LogRecord& r) {
    std::vector<cx_logger::Field> fields;
    for (const auto& [k, v] : r.fields) fields.push_back(String(k, v));
    if (r.level == "error") {
      log.Error(r.message, fields);
    } else if (r.level == "warn") {
      log.Warn(r.message, fields);
    } else {
      log.Info(r.message, fields);
    }
  });

  // Lives until the process ends: the gRPC handlers and the job tasks use it to the last.
  static Engine engine;
  static std::shared_ptr<svc::cron::CronServiceImpl> cron;

  boot.RegisterGRPCRegFunc([](cx_boot::GrpcRegistrar& r) {
    svc::grpcserver::RegisterValidators();
    svc::grpcserver::Deps d;
    d.logger = cx_boot::AppCtx().appLogger;
    d.jobSuspended = [](const std::string& jobId) { return svc::cron::GetCronService()->IsSuspended(jobId); };
    svc::grpcserver::RegisterMigrationService(r, std::make_shared<svc::grpcserver::MigrationServiceImpl>(engine.cycle, d));
  });
  // The framework runs it after gRPC has stopped taking calls.
  boot.RegisterQuitter("close backup db", [log] {
    if (cron) cron->Stop();
    // Before the job tasks stop: a pass that ends because its tasks stop would otherwise
    // conclude its job as stopped and the finalizer delete the store the next start needs.
    if (auto finalizer = svc::scheduler::GetTaskFinalizer()) finalizer->Stop();
    engine.StopJobs(log);
    lister::jobstore::CloseAllDB();
  });

  svc::conf::initConfig(log);
  const auto& cfg = svc::conf::ListerConfig;
  if (auto st = svc::models::task::LoadCredentialKeyFromConfig(); !st) {
    // Without it no job description can be stored, so no job could run or survive a restart.
    cmd::common::FatalExit(log, "init credential key error: " + st.error().Text());
  }
  boot.SetAccessToken(cfg.RpcConfig.Token);
  // The listing request limiter of the USS source joins here with that source.

  svc::scheduler::Init();
  // Stopped after the servers, when main returns.
  std::jthread pprof = cmd::common::PprofTask({cfg.PProfConfig.Port, cfg.PProfConfig.IsOpen}, log);

  log.Info("kevrane start api...");
  (void)svc::apicall::GetApiCall();        // built now: the calls below share it
  (void)svc::vabocall::GetDravoVaboCall();
  (void)svc::innercall::GetInnerApiCall();

  log.Info("kevrane start task finalizer...");
  svc::scheduler::InitTaskFinalizer(log);
  engine.Build(log);
  // The frags of workers that are gone are sent again at once.
  svc::scheduler::wa()->SetWorkerGone([cycle = engine.cycle, log](const std::string& addr) { cycle->ReleaseHolder(addr, log); });

  log.Info("kevrane init vabo client...");
  lister::defaultVaboClient::Deps vd;
  vd.api = svc::apicall::GetApiCall();
  vd.logger = log;
  lister::defaultVaboClient::Init(lister::defaultVaboClient::SettingsFromConfig(), std::move(vd));

  log.Info("kevrane start recover...");
  Recover(engine, cfg, log);

  svc::cron::CronServiceImpl::Options co;
  co.logger = log;
  co.admin = svc::scheduler::GetTaskAdmin();
  co.startJob = [jobs = engine.jobs](const cx_common::ContextPtr& ctx, const std::string& jobId) { jobs->Start(ctx, jobId); };
  svc::cron::SetCronServiceOptions(std::move(co));
  cron = svc::cron::GetCronService();
  log.Info("kevrane start cron...");
  cron->InitGetTaskCron();
  cron->InitGetStateCron();

  auto quit = boot.Bootstrap();
  std::printf("kevrane started: gRPC port %d\n", boot.BoundGRPCPort());
  std::fflush(stdout);
  quit(std::chrono::seconds(2));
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
