#include "lister/internal/service/scheduler/token_bucket_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/cloudapi/log_capture.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;

class TokenTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sink, logger] = testing_cloudapi::LogCapture::Make();
    sink_ = sink;
    table_ = std::make_unique<tokenBucketMap>(logger, clock_);
  }

  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<testing_cloudapi::LogCapture> sink_;
  std::unique_ptr<tokenBucketMap> table_;
};

// What a bucket grants after its creation (and an optional change of rate) once some time has
// passed: a request far above the capacity shows the capacity, a smaller one the tokens held.
TEST_F(TokenTableTest, GrantsAfterCreationAndRateChange) {
  struct Case {
    const char* name;
    int64_t rate;
    std::optional<int64_t> newRate;  // UpdateRate right after the creation
    cx_common::Duration wait;
    int64_t ask;
    int64_t want;
  };
  const Case cases[] = {
      {"nothing accrued yet grants nothing", 100, {}, 0ms, 1, 0},
      {"under one token accrued grants nothing", 100, {}, 9ms, 1, 0},
      {"one token accrued grants from the held tokens", 100, {}, 10ms, 50, 50},
      {"half a second at 100: 100 held and 50 accrued, capped at 102", 100, {}, 500ms, 200, 102},
      {"rate 1 has capacity 2, rounded up", 1, {}, 10s, 100, 2},
      {"rate 7 has capacity 8 at creation", 7, {}, 10s, 100, 8},
      {"a request for nothing takes nothing", 100, {}, 500ms, 0, 0},
      {"a request below zero is granted nothing", 100, {}, 500ms, -5, 0},
      {"update 100 to 150: capacity 153, cut", 100, 150, 10s, 1000, 153},
      {"update to 7: capacity 7, cut", 100, 7, 10s, 1000, 7},
      {"update keeps the tokens held: 100 held and one accrued at 150", 100, 150, 10ms, 1000, 101},
      {"update to the same rate changes nothing", 100, 100, 10s, 1000, 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_->CreateBucket("job", c.rate);
    if (c.newRate) table_->UpdateRate("job", *c.newRate);
    clock_->Advance(c.wait);
    EXPECT_EQ(table_->ConsumeToken("job", c.ask), c.want);
  }
}

TEST_F(TokenTableTest, ARequestAboveTheTokensHeldEmptiesTheBucket) {
  table_->CreateBucket("job", 100);
  clock_->Advance(500ms);
  EXPECT_EQ(table_->ConsumeToken("job", 200), 102);
  clock_->Advance(20ms);  // two tokens accrue in an empty bucket
  EXPECT_EQ(table_->ConsumeToken("job", 200), 2);
}

TEST_F(TokenTableTest, CreatingAgainReplacesTheBucket) {
  table_->CreateBucket("job", 100);
  clock_->Advance(500ms);
  ASSERT_EQ(table_->ConsumeToken("job", 10), 10);  // 92 left in the old bucket
  table_->CreateBucket("job", 50);                 // fresh: 50 held, capacity 51
  clock_->Advance(20ms);
  EXPECT_EQ(table_->ConsumeToken("job", 1000), 51);
}

TEST_F(TokenTableTest, JobsWithoutBucket) {
  table_->CreateBucket("pruned", 100);
  table_->CloseTokenBucket("pruned");
  table_->CloseTokenBucket("never");  // no bucket: nothing happens
  table_->UpdateRate("never", 10);
  clock_->Advance(1s);
  EXPECT_EQ(table_->ConsumeToken("pruned", 10), 0);
  EXPECT_EQ(table_->ConsumeToken("never", 10), 0);  // the update created no bucket

  auto misses = sink_->With("NoMatchBucket", "info");
  ASSERT_EQ(misses.size(), 3u);
  EXPECT_EQ(misses[0].value("jobId", ""), "never");  // the update
  EXPECT_EQ(misses[1].value("jobId", ""), "pruned");
  EXPECT_EQ(sink_->With("CloseTokenBucket Success").size(), 2u);
}

TEST_F(TokenTableTest, OtherJobsAreUntouched) {
  table_->CreateBucket("a", 100);
  table_->CreateBucket("b", 10);
  table_->UpdateRate("b", 1000);
  table_->CloseTokenBucket("b");
  clock_->Advance(500ms);
  EXPECT_EQ(table_->ConsumeToken("a", 200), 102);
}

TEST_F(TokenTableTest, LogsRequestAndGrant) {
  table_->CreateBucket("job", 100);
  clock_->Advance(500ms);
  ASSERT_EQ(table_->ConsumeToken("job", 30), 30);
  auto r = sink_->With("ConsumeToken", "info");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("req", -1), 30);
  EXPECT_EQ(r[0].value("resp", -1), 30);
  EXPECT_EQ(r[0].value("jobId", ""), "job");
}

TEST(TokenTablePackage, CreateAndUpdateLogBeforeTheyAct) {
  auto [sink, logger] = testing_cloudapi::LogCapture::Make();
  auto clock = std::make_shared<cx_common::FakeClock>();
  tokenBucketMap table(logger, clock);
  CreateBucket(table, "job", 100, logger);
  UpdateRate(table, "job", 150, logger);
  clock->Advance(10s);
  EXPECT_EQ(table.ConsumeToken("job", 1000), 153);
  auto created = sink->With("CreateBucket");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("rate", -1), 100);
  auto updated = sink->With("UpdateRate");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].value("newRate", -1), 150);
}

// Many workers drawing on one job while the job table re-rates and replaces other jobs' buckets:
// no token is granted twice, so the sum of grants stays within what the bucket can have held.
TEST(TokenTableConcurrency, GrantsNeverExceedWhatTheBucketHeld) {
  tokenBucketMap table(cx_logger::Logger(), nullptr);
  constexpr int64_t kRate = 2000;
  const auto start = std::chrono::steady_clock::now();
  table.CreateBucket("hot", kRate);
  std::atomic<int64_t> granted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3000; ++k) granted += table.ConsumeToken("hot", 3);
    });
  }
  std::thread churn([&] {
    for (int64_t k = 0; !stop.load(); ++k) {
      table.CreateBucket("other", 10 + k % 7);
      table.UpdateRate("other", 20 + k % 5);
      table.CloseTokenBucket("other");
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The capacity once, plus what accrued at the rate while the workers drew.
  const auto bound = static_cast<int64_t>(2040 + kRate * elapsed) + 1;
  EXPECT_GT(granted.load(), 0);
  EXPECT_LE(granted.load(), bound);
}

}  // namespace
}  // namespace lister::service::scheduler
