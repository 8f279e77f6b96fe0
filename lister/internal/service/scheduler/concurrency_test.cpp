// Grants, offers, reports, job changes and the availability pass all at once on one registry and
// one allocator. Run under ThreadSanitizer too (scripts/test), which judges the locking; the
// checks here judge that every answer stayed within the rules while the others ran.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
constexpr int64_t M = 1'000'000;
constexpr int kJobs = 4;
constexpr int kWorkers = 8;

std::string JobId(int j) { return "job" + std::to_string(j); }
std::string Ip(int w) { return "10.0.0." + std::to_string(w); }

TEST(SchedulerConcurrency, GrantsReportsAndTheAvailabilityPassTogether) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto wa = std::make_shared<WorkGroup>(WorkGroupOptions{.clock = clock, .SpeedInterval = 60, .checkPeriod = 60s});
  std::atomic<int64_t> total{400 * M};
  SpeedAllocatorV2 sa(wa, {.clock = clock,
                           .bounds = {.SpeedPodUnit = 10 * M, .DefaultMaxQuarlSpeed = 500 * M},
                           .speedLimit = [&](const models::task::Task&) { return total.load(); }});
  std::vector<std::shared_ptr<models::task::Task>> tasks;
  for (int j = 0; j < kJobs; ++j) {
    auto t = std::make_shared<models::task::Task>();
    (void)t->SetId(JobId(j));  // no store behind the record: only the value in memory counts
    sa.AddTask(t);
    tasks.push_back(t);
  }

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::thread pass([&, c = ctx] { wa->WorkerHeartCheck(c); });

  std::atomic<bool> stop{false};
  std::atomic<int64_t> grants{0}, badGrants{0}, offers{0};
  std::vector<std::thread> threads;
  // Workers asking for grants and offers.
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      api::NextSpeedRequest q;
      q.set_workerip(Ip(w));
      q.set_workerport(1);
      q.set_isquarl(w % 3 == 0);
      q.set_workerspeed(1000 * M);
      for (int i = 0; !stop.load() || i < 200; ++i) {
        q.set_jobid(JobId(i % kJobs));
        q.set_realspeed((i * 7919 % 13) * 10 * M);
        const int64_t g = sa.NextSpeed(q);
        grants.fetch_add(1);
        // Every answer is a refusal or at least the floor.
        if (g != 0 && g < 10 * M) badGrants.fetch_add(1);
        if (i % 17 == 0) {
          api::ReceiveExecutedJobInfoRequest o;
          o.set_workerip(Ip(w));
          o.set_workerport(1);
          for (const auto& [id, first] : sa.ExecutedJobInfo(o)) {
            if (first < 10 * M) badGrants.fetch_add(1);
          }
          offers.fetch_add(1);
        }
        if (i > 5000) break;
      }
    });
  }
  // Reports of every worker, now and then one per job.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      const int w = i % kWorkers;
      api::WorkerBaseInfo b;
      b.set_timestamp(i);
      api::WorkerTaskInfo t;
      t.set_taskid(i % 2 == 0 ? JobId(i % kJobs) : "");
      t.add_fragidset(i);
      wa->UpdateWorker(Ip(w), 1, &b, &t, w % 3 == 0, "r1");
      (void)wa->Available(Ip(w) + ":1");
      (void)wa->GetWorkerByAddr(Ip(w) + ":1");
    }
  });
  // Time passes in big steps, so the pass keeps turning workers unavailable between reports.
  threads.emplace_back([&] {
    while (!stop.load()) {
      clock->Advance(100s);
      std::this_thread::sleep_for(1ms);
    }
  });
  // The job table changing totals and jobs.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      total.store((100 + i % 7 * 50) * M);
      sa.UpdateTask(tasks[i % kJobs]);
      if (i % 5 == 0) {
        sa.DelTask(JobId(i % kJobs));
        sa.AddTask(tasks[i % kJobs]);
      }
      std::this_thread::sleep_for(100us);
    }
  });

  // At least 300 ms, and until the workers have taken as many grants as each must, so that those
  // grants were taken while the reports, the clock and the job table changed (a loaded machine
  // may need longer for them).
  std::this_thread::sleep_for(300ms);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (grants.load() < kWorkers * 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const int64_t grantsAlongside = grants.load();
  stop.store(true);
  for (auto& t : threads) t.join();
  cancel();
  pass.join();

  EXPECT_GE(grantsAlongside, kWorkers * 200);
  EXPECT_GT(offers.load(), 0);
  EXPECT_EQ(badGrants.load(), 0);
  // Afterwards the structures still work: a fresh report, a grant within the rules.
  wa->UpdateWorker("fresh", 1, nullptr, nullptr, false, "");
  api::NextSpeedRequest q;
  q.set_workerip("fresh");
  q.set_workerport(1);
  q.set_jobid(JobId(0));
  EXPECT_GE(sa.NextSpeed(q), 10 * M);
}

}  // namespace
}  // namespace lister::service::scheduler
