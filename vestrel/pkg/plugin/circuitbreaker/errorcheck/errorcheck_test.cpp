/*
 * Checks the probe-driven breaker in a fixture with a fake clock and a registry filled by hand.
 * The early tests call CircuitBreak directly and look at its result, while the later ones run the
 * fixture's whole check and look at the status the instance ends up with. Probe times are given
 * relative to kT0, so the age of a probe follows from the clock's position when the check runs.
 */
#include "vestrel/pkg/plugin/circuitbreaker/errorcheck/errorcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture_testing.h"

namespace vestrel::plugin::circuitbreaker::errorcheck {
namespace {

using namespace std::chrono_literals;
using Fixture = testsupport::BreakerFixture<CircuitBreaker>;
using testsupport::kT0;
using testsupport::ProbeStatus;
using ::testing::ElementsAre;

// The 10s interval is the age limit that the probe times in the tests below are chosen around.
constexpr const char* kAlways = "consumer:\n  healthCheck:\n    when: always\n    chain: [tcp]\n    interval: 10s\n";

// Gives the instance a probe result whose start time is `at`; both the age test and the comparison
// with a record's start use that time.
void Probe(Fixture& f, const std::string& id, model::DetectorStatus status, cx_common::WallTime at) {
  f.registry.SetDetector(id, std::make_shared<ProbeStatus>(status, at));
}

// Covers an empty configuration and "on-recover". The dead probe is only 1s old and would open its
// instance under "always"; the open record is an hour old, yet the policy test returns before the
// half-open handling sees it.
TEST(ErrorCheckTest, PoliciesOtherThanAlwaysDecideNothing) {
  for (const char* yaml : {"", "consumer:\n  healthCheck:\n    when: on-recover\n    chain: [tcp]\n"}) {
    Fixture f(yaml);
    ASSERT_TRUE(f.initialised) << yaml;
    auto dead = f.Add("dead");
    auto open = f.Add("open");
    Probe(f, "dead", model::DetectorStatus::Dead, kT0 - 1s);
    f.registry.SetBreaker("open", flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::Open, kT0 - 1h, 10, 30s));
    auto result = f.breaker.CircuitBreak({dead, open});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr) << yaml;
  }
}

// The ages sit around the 10s interval: 5s and exactly 10s open, 11s is too old, and a fresh probe
// that is healthy opens nothing.
TEST(ErrorCheckTest, DeadProbeWithinTheIntervalOpens) {
  struct Case {
    cx_common::Duration age;
    model::DetectorStatus status;
    bool opens;
  } cases[] = {
      {5s, model::DetectorStatus::Dead, true},
      {10s, model::DetectorStatus::Dead, true},
      {11s, model::DetectorStatus::Dead, false},
      {5s, model::DetectorStatus::Healthy, false},
  };
  for (const auto& c : cases) {
    Fixture f(kAlways);
    ASSERT_TRUE(f.initialised);
    auto i = f.Add("i-1");
    Probe(f, "i-1", c.status, kT0 - c.age);
    auto result = f.breaker.CircuitBreak({i});
    ASSERT_TRUE(result);
    if (c.opens) {
      ASSERT_NE(*result, nullptr);
      EXPECT_THAT((*result)->InstancesToOpen, ElementsAre("i-1"));
      // The configuration sets no such count, so the 10 comes from the half-open handler's
      // defaults.
      EXPECT_EQ((*result)->RequestCountAfterHalfOpen, 10);
    } else {
      EXPECT_EQ(*result, nullptr) << "a check where nothing changes gives no result at all";
    }
  }
}

// The record belongs to "errorCount", so closeToOpen must respect other breakers' records as well.
// A fresh dead probe is present to show that the record alone prevents the opening.
TEST(ErrorCheckTest, InstancesAlreadyOpenOrHalfOpenAreNotOpenedAgain) {
  for (auto status : {model::Status::Open, model::Status::HalfOpen}) {
    Fixture f(kAlways);
    auto i = f.Add("i-1");
    Probe(f, "i-1", model::DetectorStatus::Dead, kT0 - 1s);
    f.registry.SetBreaker("i-1", flow::cbcheck::NewCircuitBreakerStatus("errorCount", status, kT0 - 2s, 10, 30s));
    auto result = f.breaker.CircuitBreak({i});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr) << static_cast<int>(status);
  }
}

// Policy and interval come from different places. The entry's "always" switches the check on, but
// ages are held against the consumer's 10s: 5s passes and 11s fails, although the entry's own 60s
// would have let both through.
TEST(ErrorCheckTest, ServiceEntryWithAlwaysActsWhileTheConsumerSaysNever) {
  Fixture f(
      "consumer:\n  healthCheck:\n    when: never\n    interval: 10s\n  servicesSpecific:\n"
      "    - namespace: Test\n      service: svc\n      healthCheck:\n        when: always\n        chain: [http]\n"
      "        interval: 60s\n");
  ASSERT_TRUE(f.initialised);
  auto fresh = f.Add("fresh");
  auto old = f.Add("old");
  Probe(f, "fresh", model::DetectorStatus::Dead, kT0 - 5s);
  Probe(f, "old", model::DetectorStatus::Dead, kT0 - 11s);
  EXPECT_EQ(f.breaker.getInstanceDetectPolicy(*fresh), "always");
  auto result = f.breaker.CircuitBreak({fresh, old});
  ASSERT_TRUE(result);
  ASSERT_NE(*result, nullptr);
  EXPECT_THAT((*result)->InstancesToOpen, ElementsAre("fresh")) << "the age is judged by the consumer's interval";
  auto other = f.Add("x", "Test", "other");
  Probe(f, "x", model::DetectorStatus::Dead, kT0 - 1s);
  // This service has no entry, so the consumer's "never" applies and even a probe 1s old changes
  // nothing.
  EXPECT_EQ(*f.breaker.CircuitBreak({other}), nullptr) << "the consumer's policy for other services";
}

// Timeline from kT0: opened at 0s, still open at 10s, half-open at 11s thanks to the probe of 10s,
// still half-open at 12s, closed at 22s thanks to the probe of 21s. One healthy probe therefore
// cannot carry an instance through both steps.
TEST(ErrorCheckTest, OpenedInstanceHalfOpensOnAHealthyProbeAndClosesOnTheNext) {
  Fixture f(kAlways);
  ASSERT_TRUE(f.initialised);
  auto i = f.Add("i-1");
  Probe(f, "i-1", model::DetectorStatus::Dead, kT0 - 1s);
  ASSERT_TRUE(f.Check().Status);
  ASSERT_EQ(f.StatusOf("i-1"), model::Status::Open);

  f.clock->Advance(10s);
  ASSERT_TRUE(f.Check().Status);
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Open) << "no probe since the opening";
  Probe(f, "i-1", model::DetectorStatus::Healthy, kT0 + 10s);
  f.clock->Advance(1s);
  ASSERT_TRUE(f.Check().Status);
  ASSERT_EQ(f.StatusOf("i-1"), model::Status::HalfOpen);

  // The stored probe started at 10s and the half-open record at 11s, so halfOpenToCloseByDetect
  // finds no newer evidence.
  f.clock->Advance(1s);
  ASSERT_TRUE(f.Check().Status);
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::HalfOpen) << "the probe before the half-opening does not close it";
  Probe(f, "i-1", model::DetectorStatus::Healthy, kT0 + 21s);
  f.clock->Advance(10s);
  ASSERT_TRUE(f.Check().Status);
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Close) << "a healthy probe after the half-opening closes it";
}

// The probe is 4s newer than the record and healthy, which would normally close the instance.
// Isolation makes halfOpenToCloseByDetect refuse, and the half-open handling then opens it again.
TEST(ErrorCheckTest, HalfOpenInstanceTakenOutOfServiceReopensInsteadOfClosing) {
  Fixture f(kAlways);
  auto i = f.Add("i-1");
  f.registry.SetBreaker("i-1", flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::HalfOpen, kT0 - 5s, 10, 30s));
  Probe(f, "i-1", model::DetectorStatus::Healthy, kT0 - 1s);
  i->isolated = true;
  ASSERT_TRUE(f.Check().Status);
  EXPECT_EQ(f.StatusOf("i-1"), model::Status::Open);
}

// Neither outcome of a call asks for a check. The last line covers the empty list, which must
// return before the first element is read.
TEST(ErrorCheckTest, StatCountsNothing) {
  Fixture f(kAlways);
  auto i = f.Add("i-1");
  for (auto status : {model::RetFail, model::RetSuccess}) {
    auto r = f.Report(i, status);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(*f.breaker.CircuitBreak({}), nullptr);
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker::errorcheck
