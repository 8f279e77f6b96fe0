// A job's cutting pass waits on its full frag queue until a worker pulls; how soon it goes on
// after the pull bounds how fast one job's frags reach its workers once they keep up. The
// hand-off measures that wake-up (a full queue of one, a committer waiting, one pull per
// iteration, waiting for the refill); the others measure a commit and a pull without waiting,
// alone and with many workers pulling one job at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_scheduler.h"

namespace {

using namespace lister::service;
using scheduler::FragAndSpeedScheduler;

std::shared_ptr<models::Frag> MakeFrag(int64_t id, int files) {
  auto base = std::make_shared<models::FragBaseInfo>();
  base->TaskId = "job";
  base->FragId = id;
  for (int i = 0; i < files; ++i) {
    auto f = std::make_shared<api::File>();
    f->set_fullpath("prefix/dir/object-" + std::to_string(id) + "-" + std::to_string(i));
    f->set_size(1 << 20);
    base->Files.push_back(std::move(f));
  }
  return std::make_shared<models::Frag>(std::move(base));
}

std::unique_ptr<FragAndSpeedScheduler> Make(int64_t max) {
  FragAndSpeedScheduler::Options o;
  o.maxFragNumInQueue = max;
  auto s = std::make_unique<FragAndSpeedScheduler>(o);
  auto t = std::make_shared<models::task::Task>();
  (void)t->SetId("job");  // no store: the id in memory is enough
  s->addTask(cx_common::Background(), t);
  return s;
}

// One commit and one pull of a frag of `files` files, nothing waiting.
void BM_CommitThenPull(benchmark::State& state) {
  auto sch = Make(100);
  auto frag = MakeFrag(1, static_cast<int>(state.range(0)));
  auto bg = cx_common::Background();
  for (auto _ : state) {
    if (!sch->commitFrag(bg, *frag)) state.SkipWithError("commit failed");
    auto r = sch->ConsumerFragByApi(bg, "job");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitThenPull)->Arg(1)->Arg(100)->Arg(1000);

// A pull from the full queue wakes the waiting committer; the iteration ends when its frag is in.
void BM_FullQueueHandOff(benchmark::State& state) {
  auto sch = Make(1);
  auto frag = MakeFrag(1, 1);
  auto bg = cx_common::Background();
  if (!sch->commitFrag(bg, *frag)) state.SkipWithError("commit failed");
  std::atomic<int64_t> committed{0};
  std::atomic<bool> stop{false};
  std::thread committer([&] {
    while (!stop.load()) {
      if (!sch->commitFrag(bg, *frag)) return;  // the queue went away at the end
      committed.fetch_add(1, std::memory_order_release);
    }
  });
  int64_t want = 0;
  for (auto _ : state) {
    auto r = sch->ConsumerFragByApi(bg, "job");
    benchmark::DoNotOptimize(r);
    ++want;
    while (committed.load(std::memory_order_acquire) < want) {
    }
  }
  stop = true;
  sch->delTask(bg, "job");
  committer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullQueueHandOff)->UseRealTime();

// Workers pulling one job at once, a committer keeping the queue filled.
void BM_ManyPullers(benchmark::State& state) {
  static std::unique_ptr<FragAndSpeedScheduler> sch;
  static std::thread committer;
  static std::atomic<bool> stop;
  auto bg = cx_common::Background();
  if (state.thread_index() == 0) {
    sch = Make(100);
    stop = false;
    committer = std::thread([bg] {
      auto frag = MakeFrag(1, 10);
      while (!stop.load()) {
        if (!sch->commitFrag(bg, *frag)) return;
      }
    });
  }
  for (auto _ : state) {
    auto r = sch->ConsumerFragByApi(bg, "job");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stop = true;
    sch->delTask(bg, "job");
    committer.join();
    sch.reset();
  }
}
BENCHMARK(BM_ManyPullers)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
