// Restart recovery of many job stores on disk, each holding many unfinished frags: the time from
// the walk of the store directory until every job is registered with its frags restored. The
// stores are written once (real LevelDB) before the timing; each run opens them afresh. The
// control-plane call per job and the job's four tasks are left out (stand-ins that do nothing):
// what is measured is the store reading, the decoding and the job table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/cx_common/clock.h"
#include "lister/internal/service/backup/recover.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/internal/service/scheduler/token_bucket_map.h"
#include "lister/pkg/jobstore/db.h"

namespace {

namespace fs = std::filesystem;
namespace backup = lister::service::backup;
namespace scheduler = lister::service::scheduler;
using lister::jobstore::DBRegistry;

constexpr const char* kJob = R"({"SrcService":"Local","MigrationRuleType":0})";

std::string FragJson(const std::string& job, int64_t id) {
  return R"({"TaskId":")" + job + R"(","FragId":)" + std::to_string(id) +
         R"(,"Files":[{"FullPath":"data/2026/12/object-)" + std::to_string(id) +
         R"(.bin","Size":1048576},{"FullPath":"data/2026/12/object-)" + std::to_string(id) +
         R"(.idx","Size":4096}]})";
}

// A fresh BackupDir with `stores` job stores of `frags` unfinished frags each.
std::string Stores(int stores, int frags) {
  const fs::path dir = fs::temp_directory_path() / ("backup_recover_bench_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(stores) + "x" + std::to_string(frags));
  fs::remove_all(dir);
  DBRegistry writer;
  for (int s = 0; s < stores; ++s) {
    const std::string id = "job" + std::to_string(s);
    auto db = writer.DBOpen((dir / id).string());
    if (!db) return std::string();
    lister::jobstore::WriteBatch b;
    b.Put("Task.Id", id);
    b.Put("Task.JobInfo", kJob);
    b.Put("Task.FragId", std::to_string(frags));
    b.Put("Task.SlowListFragNum", std::to_string(frags));
    b.Put("Task.QuickListOver", "true");
    for (int f = 1; f <= frags; ++f) {
      b.Put("FragSet.BaseInfo." + std::to_string(f), FragJson(id, f));
      if (b.ops.size() >= 1000) {
        if (!(*db)->Write(b)) return std::string();
        b.ops.clear();
      }
    }
    if (!(*db)->Write(b)) return std::string();
    (void)writer.DBClose((dir / id).string());
  }
  return dir.string() + "/";
}

void BM_Recover(benchmark::State& state) {
  const int stores = static_cast<int>(state.range(0));
  const int frags = static_cast<int>(state.range(1));
  const std::string dir = Stores(stores, frags);
  if (dir.empty()) {
    state.SkipWithError("could not write the stores");
    return;
  }
  auto log = cx_logger::Logger::Nop();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scheduler::FragAndSpeedScheduler::Options so;
    so.logger = log;
    auto sched = std::make_shared<scheduler::FragAndSpeedScheduler>(so);
    scheduler::TasksAdmin::Options o;
    o.logger = log;
    o.scheduler = [sched] { return std::static_pointer_cast<scheduler::Scheduler>(sched); };
    o.buckets = std::make_shared<scheduler::tokenBucketMap>(log, std::make_shared<cx_common::FakeClock>());
    o.qpsLimit = [](const lister::service::models::task::Task&) { return int64_t{100}; };
    auto admin = std::make_shared<scheduler::TasksAdmin>(o);
    auto registry = std::make_unique<DBRegistry>();
    lister::service::taskupload::taskUploadServiceImpl fail("Fail"), report("Report");
    backup::JobEngine e;
    e.admin = admin;
    e.failUploads = &fail;
    e.reportUploads = &report;
    e.updateVabo = [](const std::string&) {};
    e.spawn = [](std::function<void()>) {};
    e.registry = registry.get();
    e.logger = log;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    auto st = backup::RecoverFrom(e, {dir, dir + "incr/"});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    if (!st) state.SkipWithError(st.error().Text().c_str());
    size_t restored = 0;
    for (const auto& [id, t] : admin->GetAllTasks()) {
      (void)t;
      if (auto set = admin->GetUnfinishedFragSet(id)) restored += (*set)->Size();
    }
    if (restored != static_cast<size_t>(stores) * static_cast<size_t>(frags)) {
      state.SkipWithError("not every frag was restored");
    }
    registry->CloseAllDB();
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.counters["seconds"] = seconds;
  state.counters["frags_per_s"] = static_cast<double>(stores) * frags / seconds;
}
BENCHMARK(BM_Recover)->Args({10, 1000})->Args({100, 10000})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
