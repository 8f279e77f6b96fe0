// The registry and the allocators built from the lister's configuration record.
#include <gtest/gtest.h>

#include <memory>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/speed_allocator.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
// Checks that the options built from the global configuration record reach the worker registry and
// both allocators. Each test first writes its values into conf::ListerConfig, then builds the
// object from the Configured helpers and watches its behaviour. The expiry and pass timings run on
// a fake clock, so minutes pass at once. The speed test needs no clock and reads its results from
// the grants.
constexpr int64_t M = 1'000'000;

// The configuration is shared by the whole process, so it is saved before and put back after each
// test; otherwise one test's values would leak into the next.
class ConfiguredTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = conf::ListerConfig.GlobalConf; }
  void TearDown() override { conf::ListerConfig.GlobalConf = saved_; }
  conf::GlobalListerConf saved_;
};

TEST_F(ConfiguredTest, TheRegistryTakesSpeedIntervalFromTheConfiguration) {
  conf::ListerConfig.GlobalConf.SpeedInterval = 100;
  auto clock = std::make_shared<cx_common::FakeClock>();
  WorkGroup wa(ConfiguredWorkGroupOptions(cx_logger::Logger::Nop(), clock));
  wa.UpdateWorker("w", 1, nullptr, nullptr, false, "");
  // Three intervals of 100 s: at exactly 300 s without a report the worker is still available, and
  // one second more makes it unavailable.
  clock->Advance(300s);
  wa.CheckHeartsOnce();
  EXPECT_TRUE(wa.Available("w:1"));
  clock->Advance(1s);
  wa.CheckHeartsOnce();
  EXPECT_FALSE(wa.Available("w:1"));
}

TEST_F(ConfiguredTest, TheAllocatorTakesItsBoundsAndTheLimitPolicyFromTheConfiguration) {
  // The floor is set above the quarl cap on purpose, so the two grants below show which bound wins
  // for which worker.
  conf::ListerConfig.GlobalConf.SpeedPodUnit = 120 * M;
  conf::ListerConfig.GlobalConf.DefaultMaxQuarlSpeed = 50 * M;
  auto wa = std::make_shared<WorkGroup>();
  SpeedAllocatorV2 sa(wa, ConfiguredAllocatorOptions(cx_logger::Logger::Nop()));
  auto task = std::make_shared<models::task::Task>();
  (void)task->SetId("J");                  // no store behind the record: only the values in memory count
  (void)task->SetSpeedLimit(125'000'000);  // bytes per second: 1,000,000,000 bits per second
  sa.AddTask(task);
  // The limit is stored in bytes and granted in bits: 125,000,000 * 8 = 1000 * M.
  EXPECT_EQ(sa.JobSpeed("J"), 1000 * M);

  wa->UpdateWorker("a", 1, nullptr, nullptr, false, "");
  wa->UpdateWorker("q", 1, nullptr, nullptr, true, "");
  api::NextSpeedRequest req;
  req.set_jobid("J");
  req.set_workerport(1);
  req.set_workerip("a");
  // A tenth of 1000 * M is 100 * M, below the floor of 120 * M.
  EXPECT_EQ(sa.NextSpeed(req), 120 * M) << "a tenth of the total, raised to the configured floor";
  req.set_workerip("q");
  req.set_isquarl(true);
  req.set_workerspeed(1000 * M);
  // The cap holds even though it lies under the floor and the worker reports a speed of 1000 * M.
  EXPECT_EQ(sa.NextSpeed(req), 50 * M) << "the configured quarl cap";
}

TEST_F(ConfiguredTest, TheFirstGenerationTakesSpeedIntervalFromTheConfiguration) {
  conf::ListerConfig.GlobalConf.SpeedInterval = 90;
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto wa = std::make_shared<WorkGroup>(WorkGroupOptions{.clock = clock});
  SpeedAllocator sa(wa, ConfiguredFirstGenOptions(cx_logger::Logger::Nop(), clock));
  auto task = std::make_shared<models::task::Task>();
  (void)task->SetId("J");
  sa.AddTask(task);
  // The pass must already be asleep on the fake clock; an advance made earlier would not count
  // towards its 90 s.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const uint64_t entries = clock->SleepEntries();
  clock->Advance(89s);
  // A new sleep entry means the pass woke, ran and slept again. The 50 ms are real time, the 89 s
  // are not.
  EXPECT_FALSE(clock->WaitForSleepEntries(entries + 1, 50ms)) << "no pass before 90 s";
  clock->Advance(1s);
  EXPECT_TRUE(clock->WaitForSleepEntries(entries + 1));
}

}  // namespace
}  // namespace lister::service::scheduler
