/*
 * Follows failures from single reports to the status of the instance, using a fixture whose fake
 * clock moves only when a test advances it. Most tests feed reports through Stat and then run a
 * check, because a report can only ask for a check while the check changes the record. Others read
 * the window's counters directly to show which calls were counted there, and the last one tests
 * the settings record on its own. An empty configuration gives a threshold of 10 and 6s buckets.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture_testing.h"

namespace vestrel::plugin::circuitbreaker::errorcount {
namespace {

using namespace std::chrono_literals;
using Fixture = testsupport::BreakerFixture<CircuitBreaker>;
using model::RetFail;
using model::RetSuccess;
using ::testing::ElementsAre;

// Nine failures sum to 9, below the default threshold of 10, so none of them asks for a check; the
// tenth brings the sum to 10.
TEST(ErrorCountTest, TenFailuresInARowOpenAtTheTenthReport) {
  Fixture f;
  ASSERT_TRUE(f.initialised);
  auto i = f.Add("i-1");
  EXPECT_FALSE(f.ReportMany(i, RetFail, 9));
  auto tenth = f.Report(i, RetFail);
  ASSERT_TRUE(tenth);
  EXPECT_TRUE(*tenth) << "the tenth failure asks for an immediate check";
  // The immediate check of that one instance.
  auto task = flow::cbcheck::NewRealTimeCheckTask(f.check, {{"Test", "svc"}, "i-1", i->host, 8080, &f.breaker});
  // The report merely asked. The status changes when the task's callback runs, which the test does
  // by hand here.
  task.CallBack->Process();
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Open);
  EXPECT_FALSE(*f.Report(i, RetFail)) << "results of an open instance are not counted";
}

// Shows that a success clears its own bucket and no other, and that the runs of all buckets in the
// window are added up.
TEST(ErrorCountTest, RunsPerBucket) {
  struct Report {
    cx_common::Duration at;  // since the start of the first bucket
    model::RetStatus status;
    int times;      // reports
    int count = 1;  // requests per report
  };
  // Sums by case, with 6s buckets and a 60s window: 6 + 4 = 10 opens; after the clearing only 4
  // remain; 3 reports of 3 requests plus 1 make 10; at 66s the window starts at 6s, so the first
  // bucket is gone and 1 remains; 3 + 3 + 3 = 9 stays below 10.
  struct Case {
    const char* name;
    std::vector<Report> reports;
    bool opens;
  } cases[] = {
      {"6 failures, then 1 success and 4 failures in the next bucket",
       {{0s, RetFail, 6}, {6s, RetSuccess, 1}, {7s, RetFail, 4}},
       true},
      {"a success in the same bucket clears the earlier failures",
       {{0s, RetFail, 6}, {1s, RetSuccess, 1}, {2s, RetFail, 4}},
       false},
      {"a report of 3 requests counts 3", {{0s, RetFail, 3, 3}, {1s, RetFail, 1}}, true},
      {"failures older than the window drop out", {{0s, RetFail, 9}, {66s, RetFail, 1}}, false},
      {"9 failures spread over the window", {{0s, RetFail, 3}, {20s, RetFail, 3}, {40s, RetFail, 3}}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto i = f.Add("i-1");
    cx_common::Duration now{0};
    bool asked = false;
    for (const auto& r : c.reports) {
      // Report times are offsets from the start, so the clock moves by the difference from the
      // previous one: from 6s to 7s it advances 1s.
      f.clock->Advance(r.at - now);
      now = r.at;
      for (int n = 0; n < r.times; ++n) {
        auto answer = f.Report(i, r.status, r.count);
        ASSERT_TRUE(answer) << c.name;
        asked = asked || *answer;
      }
    }
    EXPECT_EQ(asked, c.opens) << c.name << ": the report that reaches the threshold asks for a check";
    // The check must agree with the reports: it sums the same window at the same time, so it opens
    // exactly where a report asked.
    ASSERT_TRUE(f.Check().Status) << c.name;
    EXPECT_EQ(f.StatusOf("i-1") == model::Status::Open, c.opens) << c.name;
  }
}

// The configuration brings entries of its own even when the test supplies none. The test takes the
// first and requires its threshold to be 1, so a single failure opens that instance while the
// ordinary one stays at 1 of 10.
TEST(ErrorCountTest, SystemServicesOpenOnOneFailure) {
  Fixture f;
  auto entries = f.cfg->GetConsumer()->GetAllServiceSpecific();
  ASSERT_FALSE(entries.empty());
  const auto ns = entries[0]->GetNamespace();
  const auto svc = entries[0]->GetService();
  ASSERT_EQ(f.breaker.GetErrorCountConfig(ns, svc)->GetContinuousErrorThreshold(), 1);
  auto system = f.Add("sys-1", ns, svc);
  auto plain = f.Add("app-1");
  EXPECT_TRUE(*f.Report(system, RetFail));
  EXPECT_FALSE(*f.Report(plain, RetFail));
  // A check covers one service, so each of the two needs its own.
  f.Check(ns, svc);
  f.Check();
  EXPECT_EQ(f.StatusOf("sys-1"), model::Status::Open);
  EXPECT_EQ(f.StatusOf("app-1"), model::Status::Close);
}

// Calls on this breaker's own half-open record go to the record's counters, not to the window.
// Calls under another breaker's half-open record are still counted in the window.
TEST(ErrorCountTest, HalfOpenCallsCountOnlyTowardTheHalfOpenDecision) {
  Fixture f;
  auto i = f.Add("i-1");
  auto record = flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::HalfOpen, testsupport::kT0, 10, 30s, f.clock);
  f.registry.SetBreaker("i-1", record);
  EXPECT_FALSE(*f.Report(i, RetSuccess));
  EXPECT_TRUE(*f.Report(i, RetFail)) << "the first failed report asks for a check";
  EXPECT_FALSE(*f.Report(i, RetFail));
  EXPECT_EQ(record->GetRequestsAfterHalfOpen(), 3);
  EXPECT_EQ(record->GetFailRequestsAfterHalfOpen(), 2);
  // Two failures on the record make the half-open handling open the instance again.
  f.Check();
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Open);

  // Under another breaker's half-open record the calls go to the window.
  Fixture g;
  auto j = g.Add("j-1");
  g.registry.SetBreaker("j-1", flow::cbcheck::NewCircuitBreakerStatus("errorRate", model::Status::HalfOpen,
                                                                       testsupport::kT0, 10, 30s, g.clock));
  // The window does reach 10 here, but closeToOpen gives up on a record that is not closed before
  // it sums anything.
  EXPECT_FALSE(g.ReportMany(j, RetFail, 10)) << "not closed: this breaker does not open it";
  auto& window = *g.registry.ValueOf("j-1")->GetSliceWindows(7)[0];
  // The same range closeToOpen would use at kT0: a 60s window back and one 6s bucket ahead.
  const metric::TimeRange range{testsupport::kT0 - 60s, testsupport::kT0 + 6s, metric::IncludeStart};
  EXPECT_EQ(window.CalcMetrics(kRunDimension, range), 10);
  auto& own = *f.registry.ValueOf("i-1")->GetSliceWindows(7)[0];
  EXPECT_EQ(own.CalcMetrics(kRunDimension, range), 0) << "own half-open calls stay out of the window";
}

// An instance without a local value has no window to count in. Its report fails with an SDK error
// whose cause names the instance, whereas a check passes over it and still judges the others.
TEST(ErrorCountTest, MissingWindowsFailTheReportButNotTheCheckOfOtherInstances) {
  Fixture f;
  auto bare = f.Add("bare", "Test", "svc", /*withLocalValue=*/false);
  auto broken = f.Add("broken");
  auto report = f.Report(bare, RetFail);
  ASSERT_FALSE(report);
  const auto* sdk = model::AsSDKError(report.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeInstanceInfoError);
  EXPECT_EQ(sdk->ErrorDetail(), "fail to circuit break stat instance by errorCount");
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_THAT(sdk->Cause()->Text(), ::testing::HasSubstr("no slice windows for instance {id: bare"));

  // The instance without windows comes first; the decision about the next one still stands.
  f.ReportMany(broken, RetFail, 10);
  auto result = f.breaker.CircuitBreak({bare, broken});
  ASSERT_TRUE(result);
  ASSERT_NE(*result, nullptr);
  EXPECT_THAT((*result)->InstancesToOpen, ElementsAre("broken"));
}

// Unlike the probe-driven breaker, this one hands back a result object even with no changes in it,
// with the time and the request count filled in. Only the first of the two window entries exists.
TEST(ErrorCountTest, CheckReturnsAResultEvenWhenNothingChanges) {
  Fixture f;
  auto i = f.Add("i-1");
  auto result = f.breaker.CircuitBreak({i});
  ASSERT_TRUE(result);
  ASSERT_NE(*result, nullptr);
  EXPECT_TRUE((*result)->IsEmpty());
  EXPECT_EQ((*result)->Now, testsupport::kT0);
  EXPECT_EQ((*result)->RequestCountAfterHalfOpen, 10);
  EXPECT_EQ(f.registry.ValueOf("i-1")->GetSliceWindows(7).size(), 2u);
  EXPECT_EQ(f.registry.ValueOf("i-1")->GetSliceWindows(7)[0]->GetBucketInterval(), 6s);
  EXPECT_EQ(f.registry.ValueOf("i-1")->GetSliceWindows(7)[1], nullptr);
}

// Each refused row breaks one rule. In the last, the window and the bucket count are acceptable by
// themselves, but 1s over 5000 buckets gives 0.2ms per bucket, under the 1ms limit.
TEST(ErrorCountTest, SettingsRefuseWindowsThatCannotCount) {
  struct Case {
    int threshold, buckets;
    cx_common::Duration window;
    const char* message;  // empty: accepted
  } cases[] = {
      {10, 10, 60s, ""},
      {0, 10, 60s, ""},  // 0 takes the default
      {-1, 10, 60s, "errorCount.continuousErrorThreshold must be greater than 0"},
      {10, 10, 500ms, "errorCount.metricStatTimeWindow must be greater than 1s"},
      {10, -1, 60s, "errorCount.metricNumBuckets must be greater than 0"},
      {10, 5000, 1s, "errorCount.bucketSize(metricStatTimeWindow/metricNumBuckets) must be greater than 1ms"},
  };
  for (const auto& c : cases) {
    config::ErrorCountRecord r;
    r.SetContinuousErrorThreshold(c.threshold);
    r.SetMetricNumBuckets(c.buckets);
    r.SetMetricStatTimeWindow(c.window);
    // Must come before Verify: it replaces a threshold of 0 with the default, so that row is
    // accepted, while -1 is left as it is and refused.
    r.SetDefault();
    auto s = r.Verify();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.message;
      EXPECT_THAT(s.error().Text(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker::errorcount
