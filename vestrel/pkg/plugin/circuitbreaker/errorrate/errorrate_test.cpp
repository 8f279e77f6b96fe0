/*
 * Drives the breaker through a fixture that reports calls, runs a check and then reads the status
 * of the instance. Reports alone must leave the status closed, so the cases that expect an opening
 * call Check first. Other tests look straight into the instance's windows, or test the settings
 * record without a breaker.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorrate/errorrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture_testing.h"

namespace vestrel::plugin::circuitbreaker::errorrate {
namespace {

using namespace std::chrono_literals;
using Fixture = testsupport::BreakerFixture<CircuitBreaker>;
using model::RetFail;
using model::RetSuccess;

// With the fixture's settings the rows imply a volume of 10 calls and a rate of 50 percent. Nine
// failures are a rate of 100 percent but miss the volume; a tenth call, though successful,
// completes it at 90 percent.
TEST(ErrorRateTest, OpensAtACheckOnceTheVolumeAndTheRateAreReached) {
  struct Case {
    const char* name;
    int failures, successes;
    bool opens;
  } cases[] = {
      {"9 failures: below the volume", 9, 0, false},
      {"9 failures and a tenth call", 9, 1, true},
      {"5 of 10 (exactly 50%)", 5, 5, true},
      {"4 of 10", 4, 6, false},
      {"no calls", 0, 0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.initialised);
    auto i = f.Add("i-1");
    EXPECT_FALSE(f.ReportMany(i, RetFail, c.failures)) << c.name << ": never between checks";
    EXPECT_FALSE(f.ReportMany(i, RetSuccess, c.successes)) << c.name;
    EXPECT_EQ(f.StatusOf("i-1"), model::Status::Close) << c.name << ": nothing opens before the check";
    ASSERT_TRUE(f.Check().Status) << c.name;
    EXPECT_EQ(f.StatusOf("i-1") == model::Status::Open, c.opens) << c.name;
  }
}

TEST(ErrorRateTest, NeverOpensBetweenChecksHoweverManyFail) {
  Fixture f;
  auto i = f.Add("i-1");
  for (int n = 0; n < 200; ++n) {
    auto r = f.Report(i, RetFail);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Close);
}

TEST(ErrorRateTest, ResultsOfOpenInstancesAreIgnored) {
  Fixture f;
  auto i = f.Add("i-1");
  // The open status is put in place by hand, so the failures reported next meet an instance that
  // is already open.
  f.registry.SetBreaker("i-1", flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::Open, testsupport::kT0, 10,
                                                                      30s, f.clock));
  EXPECT_FALSE(f.ReportMany(i, RetFail, 20));
  // The status is open either way, so only the window's sum of 0 can show that the 20 failures
  // were dropped.
  auto& window = *f.registry.ValueOf("i-1")->GetSliceWindows(7)[0];
  const metric::TimeRange range{testsupport::kT0 - 60s, testsupport::kT0 + 12s, metric::IncludeStart};
  EXPECT_EQ(window.CalcMetrics(kCallsDimension, range), 0);
}

TEST(ErrorRateTest, CallsOutsideTheWindowDoNotCount) {
  Fixture f;
  auto i = f.Add("i-1");
  f.ReportMany(i, RetFail, 10);
  // 72s is the 60s window plus one 12s bucket, so the bucket with the failures lies wholly before
  // the range. If they still counted, 10 failures of 11 calls would open the instance.
  f.clock->Advance(72s);
  f.ReportMany(i, RetSuccess, 1);
  ASSERT_TRUE(f.Check().Status);
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Close) << "the old failures left the window";
}

TEST(ErrorRateTest, WindowsOfANewInstance) {
  Fixture f;
  f.Add("i-1");
  const auto& windows = f.registry.ValueOf("i-1")->GetSliceWindows(7);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]->Type(), "errorRate");
  EXPECT_EQ(windows[0]->BucketCount(), 5);
  EXPECT_EQ(windows[0]->GetBucketInterval(), 12s);
  EXPECT_EQ(windows[0]->MetricSize(), 2);
  ASSERT_NE(windows[1], nullptr) << "the recover window";
  EXPECT_EQ(windows[1]->BucketCount(), 10);
  EXPECT_EQ(windows[1]->GetBucketInterval(), 6s);
  EXPECT_TRUE(f.registry.ValueOf("i-1")->GetSliceWindows(8).empty()) << "another plugin's index";
}

// A percent of 0 means unset: a threshold of 0.3 then becomes 30, and without a threshold the
// default is 50. SetDefault leaves 101 and -5 as they are, and Verify is what rejects them.
TEST(ErrorRateTest, PercentSettings) {
  struct Case {
    double threshold;
    int percent;
    int want;       // after the defaults
    bool accepted;
  } cases[] = {
      {0.3, 0, 30, true}, {0, 0, 50, true}, {0, 100, 100, true}, {0, 101, 101, false}, {0, -5, -5, false},
  };
  for (const auto& c : cases) {
    config::ErrorRateRecord r;
    r.SetErrorRateThreshold(c.threshold);
    r.SetErrorRatePercent(c.percent);
    r.SetDefault();
    EXPECT_EQ(r.GetErrorRatePercent(), c.want) << c.threshold << " " << c.percent;
    auto s = r.Verify();
    EXPECT_EQ(static_cast<bool>(s), c.accepted) << c.threshold << " " << c.percent;
    if (!c.accepted) {
      EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("errRate.errorRatePercent must be greater than 0 and lower than 100"));
    }
  }
}

TEST(ErrorRateTest, HundredPercentOpensOnlyWhenEveryCallFailed) {
  const char* yaml = "consumer:\n  circuitBreaker:\n    plugin:\n      errorRate:\n        errorRatePercent: 100\n";
  // Both runs report 20 calls, so only the rate differs: 20 of 20 is 1.0 and opens, 19 of 20 is
  // 0.95 and stays below the threshold of 1.0.
  for (int successes : {0, 1}) {
    Fixture f(yaml);
    ASSERT_NE(f.cfg, nullptr);
    auto i = f.Add("i-1");
    f.ReportMany(i, RetFail, 19);
    f.ReportMany(i, RetSuccess, successes);
    if (successes == 0) f.ReportMany(i, RetFail, 1);
    ASSERT_TRUE(f.Check().Status);
    EXPECT_EQ(f.StatusOf("i-1") == model::Status::Open, successes == 0) << successes;
  }
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker::errorrate
