/*
 * Tests the circuit-break check and the record it writes. The record tests call a status object
 * directly, mostly to follow its half-open quota and counters. The check tests build a Fixture,
 * script what the breakers decide, and then enter through Merge with a chain of their own, through
 * Process, or through a real-time task. Results are read back from the in-memory registry, which
 * shows the record an instance ended up with and how many updates were sent. A script has to be
 * set before the check runs, since a breaker without one decides nothing.
 */
#include "vestrel/pkg/flow/cbcheck/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "vestrel/pkg/flow/cbcheck/status.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::flow::cbcheck {
namespace {

using namespace std::chrono_literals;
using plugin::circuitbreaker::Result;
using plugin::circuitbreaker::testsupport::LoadConfig;
using plugin::circuitbreaker::testsupport::MapSupplier;
using plugin::circuitbreaker::testsupport::MemoryRegistry;
using plugin::circuitbreaker::testsupport::NewInstance;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This is 2027-01-15T08:00:00Z. The text expected in LatchCountersAndText is derived from it, so
// the two have to change together.
const cx_common::WallTime kT0 = cx_common::WallTime(std::chrono::seconds(1'800'000'000));

// A breaker whose decisions the test scripts; counts its calls.
class ScriptedBreaker final : public plugin::circuitbreaker::InstanceCircuitBreaker, public plugin::PluginBase {
 public:
  explicit ScriptedBreaker(std::string name) : name_(std::move(name)) {}
  // Left empty, the breaker answers with a null Result and no error, which is a different case
  // from a Result whose sets are empty.
  std::function<cx_common::Result<std::shared_ptr<Result>>(const std::vector<model::InstancePtr>&)> decide;
  int calls = 0;

  cx_common::Result<std::shared_ptr<Result>> CircuitBreak(const std::vector<model::InstancePtr>& instances) override {
    // Counted before the script is looked at, so a breaker without a script still shows that it
    // was asked.
    ++calls;
    if (!decide) return std::shared_ptr<Result>();
    return decide(instances);
  }
  cx_common::Result<bool> Stat(const model::InstanceGauge&) override { return false; }
  std::string Name() const override { return name_; }
  model::PluginType Type() const override { return model::TypeCircuitBreaker; }

 private:
  std::string name_;
};

// Builds the Result a script returns. The same id may be passed in more than one list, which is
// how a test puts conflicting decisions into one result.
std::shared_ptr<Result> Decide(std::vector<std::string> open, std::vector<std::string> halfOpen,
                               std::vector<std::string> close, cx_common::WallTime now = kT0, int quota = 10) {
  auto r = std::make_shared<Result>();
  r->Now = now;
  r->InstancesToOpen.insert(open.begin(), open.end());
  r->InstancesToHalfOpen.insert(halfOpen.begin(), halfOpen.end());
  r->InstancesToClose.insert(close.begin(), close.end());
  r->RequestCountAfterHalfOpen = quota;
  return r;
}

// One service, Test/svc, with the instances a, b and c and three breakers. The supplier gets the
// breakers and the registry by address, so the fixture has to stay where it is and outlive the
// callback made from it.
struct Fixture {
  // The members declared below are initialised before this body runs, so the addresses taken here
  // belong to finished objects.
  explicit Fixture(std::string_view yaml = "") : cfg(LoadConfig(yaml)) {
    for (auto* b : {&first, &second, &third}) supplier.Put(model::TypeCircuitBreaker, b->Name(), b);
    supplier.Put(model::TypeLocalRegistry, "inmemory", &registry);
    for (const char* id : {"a", "b", "c"}) registry.Add(NewInstance(id));
  }
  // Dereferences cfg, so the tests that pass their own YAML first assert that it loaded. A failed
  // construction is reported with its error text and gives null.
  std::shared_ptr<CircuitBreakCallBack> Callback() {
    auto cb = NewCircuitBreakCallBack(*cfg, supplier, clock);
    EXPECT_TRUE(cb) << cb.error().Text();
    return cb ? *cb : nullptr;
  }
  // Merges with the chain the test passes in, without going through Process and its period check.
  // The list is kept in a local because the call receives only its raw pointer.
  CheckOutcome Merge(CircuitBreakCallBack& cb, BreakerChain chain) {
    auto list = registry.GetInstances(key, false, true);
    return cb.doCircuitBreakForService(key, list.get(), nullptr, chain);
  }
  // Null as long as no decision was written for the instance.
  model::CircuitBreakerStatusPtr Record(const std::string& id) { return registry.ValueOf(id)->GetCircuitBreakerStatus(); }

  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(kT0);
  std::unique_ptr<config::ConfigurationImpl> cfg;
  MemoryRegistry registry;
  MapSupplier supplier;
  ScriptedBreaker first{"errorCount"}, second{"errorRate"}, third{"errorCheck"};
  model::ServiceKey key{"Test", "svc"};
};

TEST(CircuitBreakerStatusTest, AllocateHandsOutTheQuotaOnceAndStampsTheLastUnit) {
  auto clock = std::make_shared<cx_common::FakeClock>(kT0);
  // With a quota of 2, the call at +5s leaves 1 and stamps nothing, and the call at +6s leaves 0
  // and stamps kT0 + 6s. The two calls at +7s take the quota to -1 and -2 and are refused without
  // moving the stamp.
  auto record = NewCircuitBreakerStatus("errorCount", model::Status::HalfOpen, kT0, 2, 30s, clock);
  EXPECT_TRUE(record->IsAvailable());
  clock->Advance(5s);
  EXPECT_TRUE(record->Allocate());
  EXPECT_EQ(record->GetFinalAllocateTimeInt64(), 0) << "quota left";
  clock->Advance(1s);
  EXPECT_TRUE(record->Allocate());
  const int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>((kT0 + 6s).time_since_epoch()).count();
  EXPECT_EQ(record->GetFinalAllocateTimeInt64(), stamp);
  clock->Advance(1s);
  EXPECT_FALSE(record->Allocate());
  EXPECT_FALSE(record->Allocate());
  EXPECT_EQ(record->AllocatedRequestsAfterHalfOpen(), 2);
  EXPECT_EQ(record->GetFinalAllocateTimeInt64(), stamp) << "stamped only when the quota reached 0";
  EXPECT_FALSE(record->IsAvailable());
}

TEST(CircuitBreakerStatusTest, OpenAndClosedRecordsCountNothing) {
  struct Case {
    model::Status status;
    bool allocates, available;
  } cases[] = {{model::Status::Open, false, false}, {model::Status::Close, true, true}};
  // Three calls are made against a quota of 1. The closed record grants all three and the open one
  // refuses all three, because the status is looked at before the quota; the counters therefore
  // stay at 0 in both cases.
  for (const auto& c : cases) {
    auto record = NewCircuitBreakerStatus("errorCount", c.status, kT0, 1, 30s);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(record->Allocate(), c.allocates);
    EXPECT_EQ(record->IsAvailable(), c.available);
    EXPECT_EQ(record->AllocatedRequestsAfterHalfOpen(), 0);
    EXPECT_EQ(record->GetFinalAllocateTimeInt64(), 0);
  }
}

TEST(CircuitBreakerStatusTest, LatchCountersAndText) {
  auto record = NewCircuitBreakerStatus("errorRate", model::Status::HalfOpen, kT0 + 1500ms, 10, 30s);
  // Nothing releases the latch, so a second attempt on the same record fails.
  EXPECT_TRUE(record->AcquireStatusLock());
  EXPECT_FALSE(record->AcquireStatusLock());
  // The return value is the running total of reported calls, 2 and then 2 + 3 = 5. Only the batch
  // reported as failed raises the failure count, to 3.
  EXPECT_EQ(record->AddRequestCountAfterHalfOpen(2, true), 2);
  EXPECT_EQ(record->AddRequestCountAfterHalfOpen(3, false), 5);
  EXPECT_EQ(record->GetFailRequestsAfterHalfOpen(), 3);
  EXPECT_EQ(record->GetMaxHalfOpenAllowReqTimes(), 10);
  EXPECT_EQ(record->String(), "{circuitBreaker:errorRate, status:2, startTime:2027-01-15T08:00:01.5Z}");
}

TEST(CircuitBreakCheckTest, FirstBreakerOfTheChainWinsAndOpenBeatsTheRest) {
  Fixture f;
  // The breakers disagree about a, the first result contradicts itself about b, and both close c.
  // The first breaker has a decision for all three instances, so nothing from the second is kept,
  // and the breaker name in each record shows it.
  f.first.decide = [](auto&) { return Decide({"a", "b"}, {}, {"b", "c"}); };
  f.second.decide = [](auto&) { return Decide({}, {"a"}, {"c"}, kT0 + 1s); };
  auto cb = f.Callback();
  auto outcome = f.Merge(*cb, {&f.first, &f.second});
  ASSERT_TRUE(outcome.Status);
  ASSERT_NE(outcome.Request, nullptr);
  EXPECT_EQ(outcome.Request->Properties.size(), 3u);
  EXPECT_EQ(f.Record("a")->GetStatus(), model::Status::Open);
  EXPECT_EQ(f.Record("b")->GetStatus(), model::Status::Open) << "open beats close in one result";
  EXPECT_EQ(f.Record("c")->GetStatus(), model::Status::Close);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(f.Record(id)->GetCircuitBreaker(), "errorCount") << id;
    EXPECT_EQ(f.Record(id)->GetStartTime(), kT0) << id;
    EXPECT_EQ(f.Record(id)->GetSleepWindow(), 30s) << id;
  }
  EXPECT_EQ(f.registry.Updates().size(), 1u) << "one update for the whole service";
}

TEST(CircuitBreakCheckTest, NoDecisionSendsNoUpdate) {
  Fixture f;
  // Two ways of deciding nothing meet here: the first breaker returns a Result with empty sets,
  // the second has no script and returns null. Both are called, and the outcome is a success
  // without a request.
  f.first.decide = [](auto&) { return Decide({}, {}, {}); };
  auto cb = f.Callback();
  auto outcome = f.Merge(*cb, {&f.first, &f.second});
  EXPECT_TRUE(outcome.Status);
  EXPECT_EQ(outcome.Request, nullptr);
  EXPECT_THAT(f.registry.Updates(), IsEmpty());
  EXPECT_EQ(f.first.calls + f.second.calls, 2);
}

TEST(CircuitBreakCheckTest, AFailingBreakerIsSkippedAndTheCachesErrorIsReturned) {
  Fixture f;
  // An error from one breaker does not end the chain: the second still opens a, as errorRate in
  // the request text shows. The false Status comes from the registry, which is told to fail
  // updates, and the request is returned along with it.
  f.first.decide = [](auto&) -> cx_common::Result<std::shared_ptr<Result>> {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "no windows");
  };
  f.second.decide = [](auto&) { return Decide({"a"}, {}, {}); };
  f.registry.FailUpdates(true);
  auto cb = f.Callback();
  auto outcome = f.Merge(*cb, {&f.first, &f.second});
  ASSERT_NE(outcome.Request, nullptr);
  EXPECT_FALSE(outcome.Status);
  EXPECT_THAT(RequestText(outcome.Request.get()),
              ::testing::StartsWith("{Service: svc, Namespace: Test, Properties: {ID: a, Properties: "
                                    "CircuitBreakerStatus:{circuitBreaker:errorRate, status:1"));
}

TEST(CircuitBreakCheckTest, SleepWindowGrowsOnEachReopeningUpToTheMaximumAndResetsOnClose) {
  Fixture f("consumer:\n  circuitBreaker:\n    sleepWindow: 30s\n    maxSleepWindow: 120s\n    expansionFactor: 2\n");
  ASSERT_NE(f.cfg, nullptr);
  auto cb = f.Callback();
  std::vector<std::chrono::nanoseconds> windows;
  // Runs one merge and notes the window of a afterwards. A failed ASSERT leaves only this lambda,
  // so that step adds no entry and the comparison at the end fails too.
  auto step = [&](std::vector<std::string> open, std::vector<std::string> half, std::vector<std::string> close) {
    // The lists are captured by copy because the script stays in the breaker after this step has
    // returned.
    f.first.decide = [=](auto&) { return Decide(open, half, close); };
    ASSERT_TRUE(f.Merge(*cb, {&f.first}).Status);
    windows.push_back(f.Record("a")->GetSleepWindow());
  };
  step({"a"}, {}, {});  // first opening: the configured window
  for (int i = 0; i < 3; ++i) {
    step({}, {"a"}, {});  // half-open keeps the window
    step({"a"}, {}, {});  // reopening from half-open grows it
  }
  step({}, {"a"}, {});
  step({}, {}, {"a"});
  step({"a"}, {}, {});  // an opening from closed keeps the closed record's window
  // The first opening gives 30s. The three rounds of half-open and reopening give 30 and 60, 60
  // and 120, then 120 and 120, since 240s is cut to the maximum. The last half-open keeps 120s,
  // closing goes back to 30s, and the new opening stays there.
  EXPECT_THAT(windows, ElementsAre(30s, 30s, 60s, 60s, 120s, 120s, 120s, 120s, 30s, 30s));
}

TEST(CircuitBreakCheckTest, TimingCheckRunsOncePerPeriodAndSkipsServicesWithoutInstances) {
  Fixture f;
  f.first.decide = [](auto&) { return Decide({"a"}, {}, {}); };
  auto cb = f.Callback();
  // Without a last run time the check is due at once.
  EXPECT_EQ(cb->Process(f.key, nullptr, std::nullopt), schedule::CONTINUE);
  EXPECT_EQ(f.first.calls, 1);
  EXPECT_EQ(f.Record("a")->GetStatus(), model::Status::Open);
  // The caller holds the time of the last run and passes it in. After 29s the check is skipped and
  // after exactly 30s it runs, so the end of the period counts as due.
  const auto last = f.clock->Now();
  f.clock->Advance(29s);
  EXPECT_EQ(cb->Process(f.key, nullptr, last), schedule::SKIP);
  EXPECT_EQ(f.first.calls, 1);
  f.clock->Advance(1s);
  EXPECT_EQ(cb->Process(f.key, nullptr, last), schedule::CONTINUE);
  EXPECT_EQ(f.first.calls, 2);
  EXPECT_EQ(cb->Process(model::ServiceKey{"Test", "unknown"}, nullptr, std::nullopt), schedule::CONTINUE);
  EXPECT_EQ(f.first.calls, 2) << "no instances: nothing ran";
}

TEST(CircuitBreakCheckTest, ServiceThatDisablesBreakingLeavesAtItsFirstCheck) {
  Fixture f(
      "consumer:\n  servicesSpecific:\n    - namespace: Test\n      service: svc\n      circuitBreaker:\n"
      "        enable: false\n");
  ASSERT_NE(f.cfg, nullptr);
  // Breaking is still enabled for the consumer as a whole, so the TERMINATE below comes from the
  // service's own section.
  ASSERT_TRUE(f.cfg->GetConsumer()->GetCircuitBreaker()->IsEnable());
  f.first.decide = [](auto&) { return Decide({"a"}, {}, {}); };
  auto cb = f.Callback();
  EXPECT_EQ(cb->Process(f.key, nullptr, std::nullopt), schedule::TERMINATE);
  EXPECT_EQ(f.first.calls, 0);
  EXPECT_EQ(cb->Process(model::ServiceKey{"Test", "other"}, nullptr, std::nullopt), schedule::CONTINUE)
      << "a service without its own section keeps the consumer's chain";
}

TEST(CircuitBreakCheckTest, RealTimeCheckRunsOneBreakerOverOneInstance) {
  Fixture f;
  std::vector<std::string> seen;
  // Notes which instances are handed over: the registry lists three, and just b may arrive.
  f.second.decide = [&](const std::vector<model::InstancePtr>& instances) {
    for (const auto& i : instances) seen.push_back(i->GetId());
    return Decide({"b"}, {}, {});
  };
  auto cb = f.Callback();
  // The task names its breaker itself, so the configured chain is not run and the first breaker
  // sees no call.
  auto task = NewRealTimeCheckTask(cb, RealTimeLimitTask{f.key, "b", "127.0.0.1", 8080, &f.second});
  EXPECT_EQ(task.Name, "real-time-cb-b");
  EXPECT_FALSE(task.AddPeriodicTask);
  task.CallBack->Process();
  EXPECT_THAT(seen, ElementsAre("b"));
  EXPECT_EQ(f.first.calls, 0);
  EXPECT_EQ(f.Record("b")->GetStatus(), model::Status::Open);
  EXPECT_EQ(f.Record("a"), nullptr);

  auto missing = NewRealTimeCheckTask(cb, RealTimeLimitTask{f.key, "zz", "", 0, &f.second});
  missing.CallBack->Process();
  EXPECT_EQ(f.second.calls, 1) << "an instance no longer listed is not checked";
}

TEST(CircuitBreakCheckTest, ChainLookupsFollowTheConfiguration) {
  Fixture f(
      "consumer:\n  circuitBreaker:\n    chain: [errorRate, errorCount]\n  servicesSpecific:\n"
      "    - namespace: Test\n      service: off\n      circuitBreaker:\n        enable: false\n");
  ASSERT_NE(f.cfg, nullptr);
  auto chain = GetCircuitBreakers(*f.cfg, f.supplier);
  ASSERT_TRUE(chain);
  // The order is that of the YAML list, not the order in which the fixture registered the
  // breakers. It matters because the first breaker to decide on an instance wins.
  EXPECT_THAT(*chain, ElementsAre(&f.second, &f.first));
  auto specific = GetServiceSpecificCircuitBreakers(*f.cfg, f.supplier);
  ASSERT_TRUE(specific);
  // A service that is switched off has an entry with an empty chain. Having no entry is another
  // case, in which the consumer's chain applies.
  EXPECT_THAT(specific->at({"Test", "off"}), IsEmpty());
  auto settings = GetServiceSpecificCircuitBreakConfig(*f.cfg);
  EXPECT_EQ(settings.at({"Test", "off"}).Interval, 0s);
  // One unknown name fails the whole lookup, although errorCount exists, and the callback cannot
  // be built either.
  auto bad = LoadConfig("consumer:\n  circuitBreaker:\n    chain: [errorCount, nosuch]\n");
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(GetCircuitBreakers(*bad, f.supplier));
  EXPECT_FALSE(NewCircuitBreakCallBack(*bad, f.supplier));
}

}  // namespace
}  // namespace vestrel::flow::cbcheck
