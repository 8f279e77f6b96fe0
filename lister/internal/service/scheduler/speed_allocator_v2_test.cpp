// The second-generation bandwidth allocator over a real worker registry with an injected clock.
// All speeds in bits per second; SpeedPodUnit 10,000,000 and DefaultMaxQuarlSpeed 500,000,000.
#include "lister/internal/service/scheduler/speed_allocator_v2.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"

namespace lister::service::scheduler {
namespace {

using models::task::JobInfo;
using models::task::Task;

constexpr int64_t M = 1'000'000;

class AllocatorTest : public ::testing::Test {
 protected:
  // Registers a job with `total` as its speed total and `region` as its destination region.
  void AddJob(const std::string& id, int64_t total, const std::string& region = "r1") {
    totals_[id] = total;
    auto t = std::make_shared<Task>();
    // No store behind these records: the setters' writes fail, the values in memory stand.
    (void)t->SetId(id);
    auto job = JobInfo::FromJson(R"({"DstRegion":")" + region + R"("})");
    ASSERT_TRUE(job.has_value());
    (void)t->SetJobInfo(std::make_shared<JobInfo>(*job));
    tasks_[id] = t;
    sa_.AddTask(t);
  }
  void SetTotal(const std::string& id, int64_t total) {
    totals_[id] = total;
    sa_.UpdateTask(tasks_.at(id));
  }
  // A report from the worker, which makes it available.
  void Report(const std::string& ip) { wa_->UpdateWorker(ip, 1, nullptr, nullptr, false, ""); }
  int64_t Next(const std::string& job, const std::string& ip, int64_t realSpeed, bool quarl = false,
               int64_t workerSpeed = 0) {
    api::NextSpeedRequest q;
    q.set_jobid(job);
    q.set_workerip(ip);
    q.set_workerport(1);
    q.set_realspeed(realSpeed);
    q.set_isquarl(quarl);
    q.set_workerspeed(workerSpeed);
    q.set_allocatedspeed(123);  // ignored: the allocator trusts its own record
    return sa_.NextSpeed(q);
  }
  std::map<std::string, int64_t> Offer(const std::string& ip, const std::string& region,
                                       std::vector<std::string> current = {}) {
    api::ReceiveExecutedJobInfoRequest q;
    q.set_workerip(ip);
    q.set_workerport(1);
    q.set_region(region);
    for (auto& c : current) q.add_currentjobids(c);
    return sa_.ExecutedJobInfo(q);
  }
  int64_t Granted(const std::string& job, const std::string& ip) {
    auto recs = sa_.WorkerRecords(job);
    if (!recs) return -1;
    auto it = recs->find(ip + ":1");
    return it == recs->end() ? -1 : it->second.SpeedAllocated;
  }

  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<WorkGroup> wa_ = std::make_shared<WorkGroup>(WorkGroupOptions{.clock = clock_});
  std::map<std::string, int64_t> totals_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  SpeedAllocatorV2 sa_{wa_,
                       {.clock = clock_,
                        .bounds = {.SpeedPodUnit = 10 * M, .DefaultMaxQuarlSpeed = 500 * M},
                        .speedLimit = [this](const Task& t) { return totals_.at(t.Id()); }}};
};

TEST_F(AllocatorTest, FirstGrantsDivideByAtLeastTenWorkers) {
  AddJob("J", 1000 * M);
  Report("a");
  Report("b");
  EXPECT_EQ(Next("J", "a", 0), 100 * M);
  EXPECT_EQ(Next("J", "b", 0), 100 * M);
  auto recs = sa_.WorkerRecords("J");
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(recs->at("a:1").LastHeart, std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
  EXPECT_EQ(recs->at("a:1").SpeedInUse, 0);
}

TEST_F(AllocatorTest, RenewalsFollowTheUseOfThePreviousGrant) {
  struct Case {
    int64_t inUse;
    int64_t want;
  } cases[] = {
      {95 * M, 110 * M},   // 95 %: up by a tenth
      {90 * M, 110 * M},   // exactly 90 % still grows
      {85 * M, 100 * M},   // 80 to 90 %: kept
      {80 * M, 100 * M},   // exactly 80 % is kept
      {50 * M, 90 * M},    // below 80 %: down by a tenth
      {0, 90 * M},
      {200 * M, 110 * M},  // more than granted grows by a tenth only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inUse);
    SpeedAllocatorV2 sa(wa_, {.clock = clock_, .speedLimit = [](const Task&) { return 1000 * M; }});
    auto t = std::make_shared<Task>();
    (void)t->SetId("J");
    sa.AddTask(t);
    Report("a");
    api::NextSpeedRequest q;
    q.set_jobid("J");
    q.set_workerip("a");
    q.set_workerport(1);
    ASSERT_EQ(sa.NextSpeed(q), 100 * M);
    q.set_realspeed(c.inUse);
    EXPECT_EQ(sa.NextSpeed(q), c.want);
    EXPECT_EQ(sa.WorkerRecords("J")->at("a:1").SpeedInUse, c.inUse);
  }
}

TEST_F(AllocatorTest, ALoneWorkerIsHeldAtWhatTheJobLeaves) {
  AddJob("J", 1000 * M);
  Report("a");
  ASSERT_EQ(Next("J", "a", 0), 100 * M);
  SetTotal("J", 100 * M);
  EXPECT_EQ(Next("J", "a", 100 * M), 100 * M);
  // A shrinking use lowers the grant, also below what is left.
  EXPECT_EQ(Next("J", "a", 10 * M), 90 * M);
}

TEST_F(AllocatorTest, TheFloorHoldsEvenWhenTheJobIsSpent) {
  AddJob("J", 50 * M);
  int64_t sum = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string ip = "w" + std::to_string(i);
    Report(ip);
    const int64_t g = Next("J", ip, 0);
    EXPECT_EQ(g, 10 * M) << ip;
    sum += g;
  }
  EXPECT_EQ(sum, 120 * M);  // more than the total: every worker keeps the floor
}

TEST_F(AllocatorTest, QuarlCapAppliesOnlyToGrantsUpToEightTenthsOfTheWorkersSpeed) {
  struct Case {
    int64_t total;  // the first grant is a tenth of it
    bool quarl;
    int64_t workerSpeed;
    int64_t want;
  } cases[] = {
      {9000 * M, true, 1000 * M, 900 * M},  // above 0.8 × worker speed: not capped
      {6000 * M, true, 1000 * M, 500 * M},  // at most 0.8 ×: capped
      {8000 * M, true, 1000 * M, 500 * M},  // exactly 0.8 × is capped
      {6000 * M, false, 1000 * M, 600 * M}, // not a quarl worker
      {4000 * M, true, 1000 * M, 400 * M},  // under the cap already
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string job = "Q" + std::to_string(n++);
    AddJob(job, c.total);
    Report("q");
    EXPECT_EQ(Next(job, "q", 0, c.quarl, c.workerSpeed), c.want) << job;
  }
}

TEST_F(AllocatorTest, AnUnavailableWorkerGetsNothingAndChangesNothing) {
  AddJob("J", 1000 * M);
  Report("a");
  Report("b");
  ASSERT_EQ(Next("J", "a", 0), 100 * M);
  ASSERT_EQ(Next("J", "b", 0), 100 * M);
  const auto before = sa_.WorkerRecords("J");
  wa_->SetWorkerNotAvailable("a", 1);
  clock_->Advance(std::chrono::seconds(30));
  EXPECT_EQ(Next("J", "a", 100 * M), 0);
  EXPECT_EQ(sa_.WorkerRecords("J"), before);
  EXPECT_TRUE(Offer("a", "").empty());
  EXPECT_EQ(sa_.WorkerRecords("J"), before);
  // A worker that never reported is not available either.
  EXPECT_EQ(Next("J", "stranger", 0), 0);
  EXPECT_FALSE(sa_.WorkerRecords("J")->contains("stranger:1"));
}

TEST_F(AllocatorTest, AnUnknownJobGetsNothing) {
  Report("a");
  EXPECT_EQ(Next("nope", "a", 100 * M), 0);
  AddJob("J", 1000 * M);
  sa_.DelTask("J");
  EXPECT_EQ(Next("J", "a", 0), 0);
  EXPECT_FALSE(sa_.JobSpeed("J").has_value());
  sa_.DelTask("J");  // twice is harmless
}

TEST_F(AllocatorTest, AddTaskKeepsAKnownJobAndUpdateTaskReadsTheTotalAgain) {
  AddJob("J", 1000 * M, "r1");
  Report("a");
  ASSERT_EQ(Next("J", "a", 0), 100 * M);
  totals_["J"] = 5 * M;
  sa_.AddTask(tasks_["J"]);
  EXPECT_EQ(sa_.JobSpeed("J"), 1000 * M);
  EXPECT_EQ(Granted("J", "a"), 100 * M);
  sa_.UpdateTask(tasks_["J"]);
  EXPECT_EQ(sa_.JobSpeed("J"), 5 * M);
  EXPECT_EQ(Granted("J", "a"), 100 * M) << "worker records stay";
  auto unknown = std::make_shared<Task>();
  (void)unknown->SetId("other");
  sa_.UpdateTask(unknown);
  sa_.AddTask(nullptr);  // nothing to register
  EXPECT_FALSE(sa_.JobSpeed("").has_value());
  EXPECT_FALSE(sa_.JobSpeed("other").has_value());
}

TEST_F(AllocatorTest, OffersFollowTheWorkersRegionsLessItsCurrentJobs) {
  AddJob("J1", 1000 * M, "r1");
  AddJob("J2", 2000 * M, "r2");
  AddJob("J3", 3000 * M, "r3");
  AddJob("J4", 4000 * M, "r2");
  Report("a");
  Report("b");
  Report("c");
  struct Case {
    const char* ip;
    const char* region;
    std::vector<std::string> current;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"a", "r1|r2", {"J1"}, {{"J2", 200 * M}, {"J4", 400 * M}}},
      {"b", "", {"J3"}, {{"J1", 100 * M}, {"J2", 200 * M}, {"J4", 400 * M}}},
      {"c", "r9|r3", {}, {{"J3", 300 * M}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Offer(c.ip, c.region, c.current), c.want) << c.ip;
  }
  // An offer of a job the worker still holds a grant in is a renewal at zero use.
  EXPECT_EQ(Offer("a", "r2", {"J4"}), (std::map<std::string, int64_t>{{"J2", 180 * M}}));
  EXPECT_EQ(sa_.WorkerRecords("J2")->at("a:1").WorkerRegion, "r1|r2");
}

TEST_F(AllocatorTest, AnUnavailableWorkersShareReturnsToThePool) {
  AddJob("J", 200 * M);
  Report("a");
  Report("b");
  ASSERT_EQ(Next("J", "a", 0), 20 * M);
  ASSERT_EQ(Next("J", "b", 0), 20 * M);
  // b grows to fill what a leaves.
  int64_t b = 0;
  for (int i = 0; i < 40; ++i) b = Next("J", "b", Granted("J", "b"));
  ASSERT_EQ(b, 180 * M);
  wa_->SetWorkerNotAvailable("b", 1);
  // a's next grant sets b's record to zero and finds the whole job free.
  EXPECT_EQ(Next("J", "a", 20 * M), 22 * M);
  auto recs = sa_.WorkerRecords("J");
  EXPECT_EQ(recs->at("b:1").SpeedAllocated, 0);
  EXPECT_EQ(recs->at("b:1").SpeedInUse, 0);
  // Back again, b starts over with a first grant: fewer than ten workers count, so a tenth of the total.
  Report("b");
  EXPECT_EQ(Next("J", "b", 999 * M), 20 * M);
}

TEST_F(AllocatorTest, AWorkerBelowItsShareTakesTheStepFromOneWellAboveIt) {
  AddJob("J", 300 * M);
  for (const char* ip : {"a", "b", "c"}) {
    Report(ip);
    ASSERT_EQ(Next("J", ip, 0), 30 * M);
  }
  int64_t b = 0;
  for (int i = 0; i < 40; ++i) b = Next("J", "b", Granted("J", "b"));
  ASSERT_EQ(b, 240 * M);  // all that a and c leave
  // a uses its whole grant: +3,000,000 would pass what is left (30,000,000), a stays below the
  // average of 100,000,000, and b holds more than 103,000,000: the step comes from b.
  EXPECT_EQ(Next("J", "a", 30 * M), 33 * M);
  EXPECT_EQ(Granted("J", "b"), 237 * M);
  EXPECT_EQ(Granted("J", "c"), 30 * M);

  // With nobody well above the average there is nothing to take: the grant is what is left.
  AddJob("K", 90 * M);
  for (const char* ip : {"a", "b", "c"}) ASSERT_EQ(Next("K", ip, 0), 10 * M);
  // Left for a: 90 - 20 = 70; grant 11 fits. Repeat until it no longer fits.
  int64_t a = 0;
  for (int i = 0; i < 40; ++i) a = Next("K", "a", Granted("K", "a"));
  EXPECT_EQ(a, 70 * M);
  EXPECT_EQ(Granted("K", "b"), 10 * M);
  EXPECT_EQ(Granted("K", "c"), 10 * M);
}

}  // namespace
}  // namespace lister::service::scheduler
