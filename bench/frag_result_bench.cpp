// Frag results taken in for one job, as the MigrationService hands them to the job engine: each
// iteration is one AddFragResult of a frag of 100 files, of which 0 %, 10 % or 100 % failed
// (the argument). Under the job's lock the intake writes the failed files' rows into the job's
// failed-file list (a part goes to the in-process vabo stand-in on loopback whenever the rows
// outgrow 2 MiB), folds the counts into the job record and drops the frag's record, the rows,
// the fold and the drop in one batch of the job's real LevelDB store. The control plane answers
// in process. The frag's entry in the unfinished set is made inside the loop (a map insert, well
// under a microsecond). "results/s" is the wall-time rate.
//
// Run from a Release build without sanitizers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/migrate_rpc_lister.pb.h"
#include "bench/lister_bench_util.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/internal/service/taskupload/taskupload.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/jobstore/db.h"

namespace {

namespace fs = std::filesystem;
namespace scheduler = lister::service::scheduler;
namespace task = lister::service::models::task;
namespace vabocall = lister::service::vabocall;
namespace taskupload = lister::service::taskupload;

constexpr int kFilesPerFrag = 100;

// Made once for every run of the program.
bench::VaboPeer& SharedVabo() {
  static bench::VaboPeer v = bench::StartVabo();
  return v;
}

void BM_AddFragResult(benchmark::State& state) {
  const int failedPercent = static_cast<int>(state.range(0));
  cx_logger::SetAppLogger(cx_logger::Logger::Nop());
  bench::VaboPeer& vabo = SharedVabo();
  if (!vabo.server) {
    state.SkipWithError(vabo.error.c_str());
    return;
  }
  static int run = 0;
  const std::string job = "bench-" + std::to_string(failedPercent) + "-" + std::to_string(++run);
  const fs::path dir = fs::temp_directory_path() / ("frag_result_bench_" + std::to_string(::getpid()));
  task::SetBackupDir((dir / "backup").string() + "/");
  auto& registry = lister::jobstore::DefaultDBRegistry();
  auto store = registry.DBOpenJob(task::BackupDir(), job);
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }

  auto api = std::make_shared<bench::AcceptingApi>();
  auto apiFn = [api] { return std::static_pointer_cast<lister::service::apicall::ApiCallIf>(api); };
  scheduler::FragAndSpeedScheduler::Options so;
  so.logger = cx_logger::Logger::Nop();
  auto sched = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
  scheduler::TasksAdmin::Options ao;
  ao.logger = cx_logger::Logger::Nop();
  ao.apiCall = apiFn;
  ao.scheduler = [sched] { return std::static_pointer_cast<scheduler::Scheduler>(sched); };
  ao.buckets = std::make_shared<scheduler::tokenBucketMap>(cx_logger::Logger::Nop(), cx_common::SystemClock());
  ao.qpsLimit = [](const task::Task&) { return int64_t{100}; };
  auto admin = std::make_shared<scheduler::TasksAdmin>(ao);
  auto record = std::make_shared<task::Task>();
  record->AttachBackupDB(*store);
  (void)record->SetId(job);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  (void)admin->AddTask(record, ctx, cancel);

  taskupload::StoreSource stores = [&registry](const std::string& id) {
    return registry.DBOpenJob(task::BackupDir(), id);
  };
  taskupload::taskUploadServiceImpl fail("Fail", stores, cx_logger::Logger::Nop());
  taskupload::taskUploadServiceImpl report("Report", stores, cx_logger::Logger::Nop());
  vabocall::Options vo;
  vo.settings = [] { return vabocall::Settings{2 << 20, false, ""}; };
  vo.api = apiFn;
  vo.failTable = &fail;
  vo.reportTable = &report;
  auto call = std::make_shared<vabocall::DravoVaboCall>(vo);

  scheduler::FragCycle::Options fo;
  fo.logger = cx_logger::Logger::Nop();
  fo.admin = admin;
  fo.scheduler = ao.scheduler;
  fo.apiCall = apiFn;
  fo.vaboCall = [call] { return std::static_pointer_cast<vabocall::DravoVaboCallIF>(call); };
  fo.failClient = [&vabo] { return vabo.client; };
  fo.reportClient = [] { return trelkit::ClientPtr{}; };
  fo.finalizeQueue = std::make_shared<scheduler::FinalizeQueue>(scheduler::queCap);
  scheduler::FragCycle cycle(fo);

  auto set = admin->GetUnfinishedFragSet(job);
  if (!set) {
    state.SkipWithError("no unfinished frag set");
    return;
  }
  const int failed = kFilesPerFrag * failedPercent / 100;
  auto result = task::FragResult::ForFrag(job, 0, 0, kFilesPerFrag);
  for (int i = 0; i < kFilesPerFrag; ++i) {
    api::File f;
    f.set_fullpath("bucket/dir/sub/object-key-" + std::to_string(i) + ".dat");
    f.set_size(1048576);
    if (i < failed) f.set_failedreason("Network congestion: retry");
    (void)result.AddFile(i, f, i >= failed, cx_logger::Logger::Nop());  // each index is new
  }
  result.BaseInfo->set_workerurl("10.0.0.9:9000");
  result.BaseInfo->set_workerip("10.0.0.9");
  const auto nop = cx_logger::Logger::Nop();

  int64_t frag = 0;
  for (auto _ : state) {
    ++frag;
    auto base = std::make_shared<lister::service::models::FragBaseInfo>();
    base->TaskId = job;
    base->FragId = frag;
    (*set)->Store(frag, std::make_shared<lister::service::models::Frag>(std::move(base)));
    result.BaseInfo->set_fragid(frag);
    if (!cycle.AddFragResult(result, nop)) {
      state.SkipWithError("result refused");
      break;
    }
  }
  state.counters["results/s"] = benchmark::Counter(static_cast<double>(frag), benchmark::Counter::kIsRate);
  state.counters["failedRows/s"] =
      benchmark::Counter(static_cast<double>(frag * failed), benchmark::Counter::kIsRate);
  if (record->SuccessfulFragNum() != frag && !state.error_occurred()) {
    state.SkipWithError("the fold counted another number of frags");
  }
  cancel();
  admin->PruneTask(job);
  (void)registry.DBClose(task::BackupDir() + job);
  fs::remove_all(dir / "backup" / job);
}
BENCHMARK(BM_AddFragResult)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
