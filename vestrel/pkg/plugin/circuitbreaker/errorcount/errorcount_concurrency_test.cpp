// Stat from many tasks at once on one instance: every failure is counted once, and of the failed
// reports on one half-open record exactly one asks for a check. Also run in the ThreadSanitizer
// build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_fixture_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/errorcount/errorcount.h"

namespace vestrel::plugin::circuitbreaker::errorcount {
namespace {

using namespace std::chrono_literals;
using Fixture = testsupport::BreakerFixture<CircuitBreaker>;

constexpr int kThreads = 8;
constexpr int kReportsPerThread = 2000;

template <typename F>
void OnThreads(F f) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      f(t);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
}

TEST(ErrorCountConcurrencyTest, EveryFailureFromEightThreadsIsCountedOnce) {
  // A threshold no run reaches, so that the instance stays closed and every report counts.
  Fixture f("consumer:\n  circuitBreaker:\n    plugin:\n      errorCount:\n        continuousErrorThreshold: 1000000\n");
  ASSERT_TRUE(f.initialised);
  auto i = f.Add("i-1");
  ASSERT_TRUE(f.Report(i, model::RetFail));  // lays out the slot before the threads race for it
  std::atomic<int> errors{0};
  OnThreads([&](int) {
    for (int n = 0; n < kReportsPerThread; ++n) {
      if (!f.Report(i, model::RetFail)) ++errors;
    }
  });
  EXPECT_EQ(errors.load(), 0);
  auto& window = *f.registry.ValueOf("i-1")->GetSliceWindows(7)[0];
  const metric::TimeRange range{testsupport::kT0 - 60s, testsupport::kT0 + 6s, metric::IncludeStart};
  EXPECT_EQ(window.CalcMetrics(kRunDimension, range), 1 + kThreads * kReportsPerThread);
}

TEST(ErrorCountConcurrencyTest, OneCheckRequestPerHalfOpenRecordWhateverTheRace) {
  Fixture f;
  auto i = f.Add("i-1");
  auto record = flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::HalfOpen, testsupport::kT0, 10, 30s, f.clock);
  f.registry.SetBreaker("i-1", record);
  std::atomic<int> asked{0};
  OnThreads([&](int t) {
    for (int n = 0; n < kReportsPerThread; ++n) {
      auto r = f.Report(i, (t + n) % 2 ? model::RetFail : model::RetSuccess);
      if (r && *r) ++asked;
    }
  });
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(record->GetRequestsAfterHalfOpen(), kThreads * kReportsPerThread);
  EXPECT_EQ(record->GetFailRequestsAfterHalfOpen(), kThreads * kReportsPerThread / 2);
}

TEST(ErrorCountConcurrencyTest, QuotaHandedOutExactlyOnceAcrossThreads) {
  auto clock = std::make_shared<cx_common::FakeClock>(testsupport::kT0);
  auto record = flow::cbcheck::NewCircuitBreakerStatus(kName, model::Status::HalfOpen, testsupport::kT0, 100, 30s, clock);
  std::atomic<int> admitted{0};
  OnThreads([&](int) {
    for (int n = 0; n < 50; ++n) {
      if (record->Allocate()) ++admitted;
    }
  });
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(record->AllocatedRequestsAfterHalfOpen(), 100);
  EXPECT_NE(record->GetFinalAllocateTimeInt64(), 0);
  EXPECT_FALSE(record->IsAvailable());
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker::errorcount
