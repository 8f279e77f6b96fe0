#include "vestrel/pkg/plugin/circuitbreaker/common/halfopen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/flow/cbcheck/status.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::plugin::circuitbreaker::common {
namespace {

using namespace std::chrono_literals;
using flow::cbcheck::NewCircuitBreakerStatus;
using testsupport::LoadConfig;
using testsupport::MemoryRegistry;
using testsupport::NewInstance;
using testsupport::ProbeStatus;

const cx_common::WallTime kT0 = cx_common::WallTime(std::chrono::seconds(1'800'000'000));

struct Gauge final : model::EmptyInstanceGauge {
  model::InstancePtr instance;
  model::RetStatus status = model::RetSuccess;
  int count = 1;
  model::InstancePtr GetCalledInstance() const override { return instance; }
  model::RetStatus GetRetStatus() const override { return status; }
  int GetRequestCount() const override { return count; }
  std::string GetService() const override { return "svc"; }
  std::string GetNamespace() const override { return "Test"; }
};

struct Fixture {
  explicit Fixture(std::string_view yaml = "") : cfg(LoadConfig(yaml)) {
    handler = NewHalfOpenHandler(*cfg, &registry);
    instance = NewInstance("i-1");
    registry.Add(instance);
  }
  // A record of `breaker` with `status`, written at `start`, quota `quota`, sleep window 30 s.
  model::CircuitBreakerStatusPtr Put(const std::string& breaker, model::Status status, cx_common::WallTime start,
                                     int quota = 10) {
    auto record = NewCircuitBreakerStatus(breaker, status, start, quota, 30s, clock);
    registry.SetBreaker("i-1", record);
    return record;
  }
  Result Check(const std::string& breaker, cx_common::WallTime now) {
    Result r;
    r.Now = now;
    handler->DoHalfOpenCheck(*instance, breaker, r);
    return r;
  }

  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(kT0);
  std::unique_ptr<config::ConfigurationImpl> cfg;
  MemoryRegistry registry;
  std::unique_ptr<HalfOpenHandler> handler;
  std::shared_ptr<testsupport::BreakerInstance> instance;
};

TEST(HalfOpenHandlerTest, RecoverBucketIntervalIsTheWindowOverTheBucketsRoundedUp) {
  struct Case {
    const char* yaml;
    cx_common::Duration want;
  } cases[] = {
      {"", 6s},
      {"consumer:\n  circuitBreaker:\n    recoverWindow: 10s\n    recoverNumBuckets: 3\n", 3333333334ns},
      {"consumer:\n  circuitBreaker:\n    recoverWindow: 20s\n    recoverNumBuckets: 4\n", 5s},
  };
  for (const auto& c : cases) {
    Fixture f(c.yaml);
    ASSERT_NE(f.cfg, nullptr) << c.yaml;
    EXPECT_EQ(f.handler->GetRecoverBucketInterval(), c.want) << c.yaml;
    auto window = f.handler->CreateHalfOpenMetricWindow("errorRate", f.clock);
    EXPECT_EQ(window->GetBucketInterval(), c.want);
    EXPECT_EQ(window->BucketCount(), f.cfg->GetConsumer()->GetCircuitBreaker()->GetRecoverNumBuckets());
    EXPECT_EQ(window->MetricSize(), 2);
  }
}

TEST(HalfOpenHandlerTest, OpenTurnsHalfOpenOnceItsOwnSleepWindowPassed) {
  Fixture f;
  f.Put("errorCount", model::Status::Open, kT0);
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 29s, "errorCount"));
  EXPECT_TRUE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 30s, "errorCount"));
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 60s, "errorRate")) << "another breaker's record";
  EXPECT_THAT(f.Check("errorCount", kT0 + 30s).InstancesToHalfOpen, ::testing::ElementsAre("i-1"));
}

TEST(HalfOpenHandlerTest, RecordOfAnotherBreakerIsLeftAlone) {
  Fixture f;
  for (auto status : {model::Status::Open, model::Status::HalfOpen}) {
    auto record = f.Put("errorCount", status, kT0, 1);
    record->AddRequestCountAfterHalfOpen(1, false);
    EXPECT_TRUE(f.Check("errorRate", kT0 + 120s).IsEmpty()) << static_cast<int>(status);
    EXPECT_TRUE(f.Check("errorCheck", kT0 + 120s).IsEmpty()) << static_cast<int>(status);
    EXPECT_FALSE(f.Check("errorCount", kT0 + 120s).IsEmpty()) << "its own breaker decides";
  }
}

TEST(HalfOpenHandlerTest, WithDetectionOnlyAProbeAfterTheOpeningHalfOpens) {
  Fixture f("consumer:\n  healthCheck:\n    when: on-recover\n    chain: [tcp]\n");
  ASSERT_NE(f.cfg, nullptr);
  ASSERT_TRUE(f.handler->DetectionEnabled());
  f.Put("errorCount", model::Status::Open, kT0);
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 1h, "errorCount")) << "no probe yet";
  f.registry.SetDetector("i-1", std::make_shared<ProbeStatus>(model::DetectorStatus::Healthy, kT0 - 1s));
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 1h, "errorCount")) << "probe before the opening";
  f.registry.SetDetector("i-1", std::make_shared<ProbeStatus>(model::DetectorStatus::Healthy, kT0));
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 1h, "errorCount")) << "only strictly later";
  f.registry.SetDetector("i-1", std::make_shared<ProbeStatus>(model::DetectorStatus::Dead, kT0 + 5s));
  EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 1h, "errorCount")) << "dead probe";
  f.registry.SetDetector("i-1", std::make_shared<ProbeStatus>(model::DetectorStatus::Healthy, kT0 + 5s));
  EXPECT_TRUE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 6s, "errorCount")) << "before the sleep window ends";
}

TEST(HalfOpenHandlerTest, UnhealthyOrIsolatedNeverHalfOpensAndReopensFromHalfOpen) {
  struct Case {
    bool healthy, isolated;
  } cases[] = {{false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.instance->healthy = c.healthy;
    f.instance->isolated = c.isolated;
    f.Put("errorCount", model::Status::Open, kT0);
    EXPECT_FALSE(f.handler->OpenToHalfOpen(*f.instance, kT0 + 1h, "errorCount"));
    EXPECT_TRUE(f.Check("errorCount", kT0 + 1h).IsEmpty());
    f.Put("errorCount", model::Status::HalfOpen, kT0);
    EXPECT_EQ(f.handler->HalfOpenConversion(kT0 + 1s, *f.instance, "errorCount", 10), ToOpen);
    EXPECT_THAT(f.Check("errorCount", kT0 + 1s).InstancesToOpen, ::testing::ElementsAre("i-1"));
  }
}

TEST(HalfOpenHandlerTest, ConversionOutcomes) {
  struct Case {
    const char* name;
    int quota;
    int allocate;  // Allocate calls
    int succeed;   // reported successes
    int fail;      // reported failures
    cx_common::Duration finalAge;  // how long before `now` the last unit was taken
    cx_common::Duration sinceStart;
    HalfOpenOutcome want;
  } cases[] = {
      {"a failed report opens", 10, 1, 0, 1, 0s, 1s, ToOpen},
      {"reported reaches the allowed number", 10, 10, 10, 0, 1s, 1s, ToClose},
      {"quota left: unchanged", 10, 3, 3, 0, 0s, 1s, Unchanged},
      {"quota left long after: still unchanged", 10, 0, 0, 0, 0s, 31s, Unchanged},
      {"quota used, every admitted call reported", 2, 2, 2, 0, 1s, 5s, ToClose},
      {"quota used, one unreported, sleep window passed", 2, 2, 1, 0, 30s, 40s, ToOpen},
      {"quota used, one unreported, sleep window not passed", 2, 2, 1, 0, 29s, 40s, Unchanged},
  };
  for (const auto& c : cases) {
    Fixture f;
    const cx_common::WallTime now = kT0 + c.sinceStart;
    auto record = f.Put("errorCount", model::Status::HalfOpen, kT0, c.quota);
    // The last unit is taken `finalAge` before `now`.
    f.clock->Advance(c.sinceStart - c.finalAge);
    for (int i = 0; i < c.allocate; ++i) record->Allocate();
    if (c.succeed) record->AddRequestCountAfterHalfOpen(c.succeed, true);
    if (c.fail) record->AddRequestCountAfterHalfOpen(c.fail, false);
    EXPECT_EQ(f.handler->HalfOpenConversion(now, *f.instance, "errorCount", 10), c.want) << c.name;
  }
}

TEST(HalfOpenHandlerTest, HalfOpenWithoutCallsLogsTheExceedLineFromThirtySeconds) {
  Fixture f;
  auto lines = testsupport::CaptureLogs();
  f.Put("errorCount", model::Status::HalfOpen, kT0);
  EXPECT_TRUE(f.Check("errorCount", kT0 + 29s).IsEmpty());
  EXPECT_FALSE(lines->Has("halfOpen exceed"));
  EXPECT_TRUE(f.Check("errorCount", kT0 + 30s).IsEmpty());
  EXPECT_TRUE(lines->Has("HalfOpenToOpen: instance(id=i-1, host=127.0.0.1, port=8080) halfOpen exceed 30s, startTime is "
                         "2027-01-15T08:00:00Z, allocated reqCountAfterHalfOpen 0, reported reqCountAfterHalfOpen 0"));
}

TEST(HalfOpenHandlerTest, QuotaUsedUpAndSleepWindowPassedLogsAndOpens) {
  Fixture f;
  auto lines = testsupport::CaptureLogs();
  auto record = f.Put("errorCount", model::Status::HalfOpen, kT0, 1);
  ASSERT_TRUE(record->Allocate());
  EXPECT_TRUE(f.Check("errorCount", kT0 + 29s).IsEmpty());
  EXPECT_THAT(f.Check("errorCount", kT0 + 30s).InstancesToOpen, ::testing::ElementsAre("i-1"));
  EXPECT_TRUE(lines->Has("quota not available exceed 30s"));
}

TEST(HalfOpenHandlerTest, OnlyTheFirstFailedReportAsksForACheck) {
  Fixture f;
  auto record = f.Put("errorCount", model::Status::HalfOpen, kT0);
  Gauge ok;
  ok.instance = f.instance;
  Gauge bad = ok;
  bad.status = model::RetFail;
  Gauge three = ok;
  three.count = 3;
  EXPECT_FALSE(f.handler->StatHalfOpenCalls(*record, ok));
  EXPECT_FALSE(f.handler->StatHalfOpenCalls(*record, three));
  EXPECT_EQ(record->GetRequestsAfterHalfOpen(), 4) << "a gauge of 3 counts as 3 calls";
  EXPECT_TRUE(f.handler->StatHalfOpenCalls(*record, bad));
  EXPECT_FALSE(f.handler->StatHalfOpenCalls(*record, bad));
  EXPECT_EQ(record->GetFailRequestsAfterHalfOpen(), 2) << "later failures still count";
  EXPECT_EQ(record->GetRequestsAfterHalfOpen(), 6);
  EXPECT_FALSE(record->AcquireStatusLock()) << "the latch was taken by the first failure";
  EXPECT_THAT(f.Check("errorCount", kT0 + 1s).InstancesToOpen, ::testing::ElementsAre("i-1"));
}

TEST(HalfOpenHandlerTest, TenGoodReportsCloseAtTheNextCheck) {
  Fixture f;
  auto record = f.Put("errorCount", model::Status::HalfOpen, kT0);
  Gauge ok;
  ok.instance = f.instance;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(record->Allocate());
    (void)f.handler->StatHalfOpenCalls(*record, ok);
  }
  EXPECT_TRUE(f.Check("errorCount", kT0 + 1s).IsEmpty()) << "nine of ten";
  ASSERT_TRUE(record->Allocate());
  (void)f.handler->StatHalfOpenCalls(*record, ok);
  EXPECT_THAT(f.Check("errorCount", kT0 + 1s).InstancesToClose, ::testing::ElementsAre("i-1"));
}

TEST(HalfOpenHandlerTest, ServiceAllowanceAboveTheQuotaClosesWhenEveryAdmittedCallIsReported) {
  Fixture f(
      "consumer:\n  servicesSpecific:\n    - namespace: Test\n      service: svc\n      circuitBreaker:\n"
      "        requestCountAfterHalfOpen: 20\n");
  ASSERT_NE(f.cfg, nullptr);
  ASSERT_EQ(GetServiceCircuitBreakConfig(*f.cfg, "Test", "svc")->GetRequestCountAfterHalfOpen(), 20);
  ASSERT_EQ(f.handler->GetRequestCountAfterHalfOpen(), 10);
  auto record = f.Put("errorCount", model::Status::HalfOpen, kT0, f.handler->GetRequestCountAfterHalfOpen());
  Gauge ok;
  ok.instance = f.instance;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(record->Allocate());
  EXPECT_FALSE(record->Allocate());
  for (int i = 0; i < 9; ++i) (void)f.handler->StatHalfOpenCalls(*record, ok);
  EXPECT_TRUE(f.Check("errorCount", kT0 + 1s).IsEmpty());
  (void)f.handler->StatHalfOpenCalls(*record, ok);
  EXPECT_THAT(f.Check("errorCount", kT0 + 1s).InstancesToClose, ::testing::ElementsAre("i-1"));
}

TEST(HalfOpenHandlerTest, ServiceSectionLookup) {
  auto cfg = LoadConfig(
      "consumer:\n  servicesSpecific:\n    - namespace: Test\n      service: own\n      circuitBreaker:\n"
      "        sleepWindow: 45s\n    - namespace: Test\n      service: shared\n");
  ASSERT_NE(cfg, nullptr);
  const auto* consumer = cfg->GetConsumer()->GetCircuitBreaker();
  EXPECT_EQ(GetServiceCircuitBreakConfig(*cfg, "Test", "own")->GetSleepWindow(), 45s);
  EXPECT_EQ(GetServiceCircuitBreakConfig(*cfg, "Test", "shared"), consumer);
  EXPECT_EQ(GetServiceCircuitBreakConfig(*cfg, "Test", "other"), consumer);
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker::common
