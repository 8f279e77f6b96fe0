// Frag results folded into a job record backed by a real job store on disk: one fold writes the
// job totals, the frag's id and the per-worker totals together.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"

namespace {

namespace fs = std::filesystem;
using lister::service::models::task::FragResult;
using lister::service::models::task::Task;

void BM_FoldFragResult(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("task_fold_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto db = lister::jobstore::DBOpen((dir / "job1").string());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  Task task;
  task.AttachBackupDB(*db);
  (void)task.SetId("job1");
  int64_t frag = 0;
  for (auto _ : state) {
    auto r = std::make_shared<api::FragResult>();
    r->set_taskid("job1");
    r->set_fragid(++frag);
    r->set_successfulnum(1000);
    r->set_successfulsize(1 << 30);
    r->set_workerurl("http://10.0.0.9:1950");
    r->set_workerip("10.0.0.9");
    r->set_workerport(1950);
    if (!task.AddFragResult(FragResult(std::move(r)))) {
      state.SkipWithError("fold refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)lister::jobstore::DBClose((dir / "job1").string());
  fs::remove_all(dir);
}
BENCHMARK(BM_FoldFragResult)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
