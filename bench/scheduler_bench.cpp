// Every worker asks for its next grant of every job it runs about once per speed interval, and
// each grant sweeps the job's worker records under the allocator's lock, asking the registry
// about each: at 100 jobs × 200 workers a grant must stay cheap enough that the gRPC server's
// tasks never queue behind that lock.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace {

using namespace lister::service::scheduler;

constexpr int kJobs = 100;
constexpr int kWorkers = 200;
constexpr int64_t kTotal = 2'000'000'000;

struct Fixture {
  std::shared_ptr<WorkGroup> wa = std::make_shared<WorkGroup>();
  SpeedAllocatorV2 sa{wa, {.speedLimit = [](const lister::service::models::task::Task&) { return kTotal; }}};
  std::vector<std::shared_ptr<lister::service::models::task::Task>> tasks;
  std::vector<api::NextSpeedRequest> reqs;

  Fixture() {
    for (int w = 0; w < kWorkers; ++w) wa->UpdateWorker("10.1." + std::to_string(w / 250) + "." + std::to_string(w % 250), 9000, nullptr, nullptr, false, "");
    for (int j = 0; j < kJobs; ++j) {
      tasks.push_back(std::make_shared<lister::service::models::task::Task>());
      (void)tasks[j]->SetId("job-" + std::to_string(j));  // no store: the id in memory is enough
      sa.AddTask(tasks[j]);
    }
    // Worker-major order: consecutive grants touch different jobs, as the workers' loops do.
    for (int w = 0; w < kWorkers; ++w) {
      for (int j = 0; j < kJobs; ++j) {
        api::NextSpeedRequest q;
        q.set_workerip("10.1." + std::to_string(w / 250) + "." + std::to_string(w % 250));
        q.set_workerport(9000);
        q.set_jobid("job-" + std::to_string(j));
        reqs.push_back(q);
      }
    }
    // Every worker holds a grant in every job, so each call is a renewal over 200 records.
    for (auto& q : reqs) (void)sa.NextSpeed(q);
  }
};

void BM_NextSpeed(benchmark::State& state) {
  static Fixture* f = new Fixture();
  // Each thread changes its own copies of the requests.
  std::vector<api::NextSpeedRequest> reqs = f->reqs;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919 % reqs.size();
  int64_t sum = 0;
  for (auto _ : state) {
    api::NextSpeedRequest& q = reqs[i];
    // Alternate use around the 80 % and 90 % thresholds, so grants move both ways.
    q.set_realspeed((i & 1) != 0 ? 0 : 1'000'000'000);
    sum += f->sa.NextSpeed(q);
    if (++i == reqs.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NextSpeed)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
