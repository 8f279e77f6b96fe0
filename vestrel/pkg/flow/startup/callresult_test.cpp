/*
 * Checks how a call result travels through the intake, using breakers with fixed answers, a
 * reporter that can be told to fail, and a sender that keeps the tasks it gets. Each test builds
 * an Env first, then the breakers and the queue, and last the intake that borrows them, so that
 * everything borrowed outlives it. The cases cover the choice of chain, the single check per
 * result, the two kinds of error and a queue that refuses. The last test swaps the recording
 * sender for the queue of a real task routine.
 */
#include "vestrel/pkg/flow/startup/callresult.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::flow::startup {
namespace {

namespace ts = plugin::circuitbreaker::testsupport;

// A breaker whose Stat answers as told and records the instances it saw.
class AskingBreaker final : public plugin::circuitbreaker::InstanceCircuitBreaker, public plugin::PluginBase {
 public:
  // kNo and kAsk are both successful Stat calls, answering false and true; kFail makes the call
  // itself return an error, which the intake treats quite differently from a no.
  enum Answer { kNo, kAsk, kFail };
  AskingBreaker(std::string name, Answer answer) : name_(std::move(name)), answer_(answer) {}
  std::string Name() const override { return name_; }
  model::PluginType Type() const override { return model::TypeCircuitBreaker; }
  cx_common::Result<std::shared_ptr<plugin::circuitbreaker::Result>> CircuitBreak(
      const std::vector<model::InstancePtr>&) override {
    // A null result is enough here, because the intake calls only Stat and Name on a breaker.
    return std::shared_ptr<plugin::circuitbreaker::Result>();
  }
  cx_common::Result<bool> Stat(const model::InstanceGauge& gauge) override {
    // The instance is recorded before the answer is chosen, so a failing breaker also shows that
    // it was reached.
    seen.push_back(gauge.GetCalledInstance() ? gauge.GetCalledInstance()->GetId() : "nil");
    if (answer_ == kFail) return cx_common::Fail(cx_common::ErrorKind::kInternal, "window gone");
    return answer_ == kAsk;
  }
  std::vector<std::string> seen;

 private:
  std::string name_;
  Answer answer_;
};

// Keeps what is sent; refuses once `capacity` tasks are kept.
class RecordingSender final : public schedule::PrioritySender {
 public:
  cx_common::Status Send(const cx_common::ContextPtr&, schedule::PriorityTask task) override {
    std::lock_guard lock(mu_);
    // The size is tested before the push, so with a capacity of 100 the 101st task is refused and
    // the list stays at 100.
    if (tasks.size() >= capacity) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "full");
    tasks.push_back(std::move(task));
    return cx_common::Ok();
  }
  size_t Len() const override {
    std::lock_guard lock(mu_);
    return tasks.size();
  }
  size_t capacity = 100;
  // Tests read this without the mutex, which works because the intake sends on the calling thread
  // and has returned by then.
  std::vector<schedule::PriorityTask> tasks;

 private:
  mutable std::mutex mu_;
};

// The namespace is fixed to "ns", so the service name alone decides whether a chain keyed by
// {"ns", service} is found.
model::ServiceCallResult CallTo(std::string service, std::string id = "inst-1") {
  auto i = std::make_shared<model::testsupport::TestInstance>();
  i->id = std::move(id);
  i->ns = "ns";
  i->service = std::move(service);
  i->host = "10.0.0.1";
  i->port = 8080;
  model::ServiceCallResult r;
  // The failure and code 500 make a realistic result, but AskingBreaker looks only at the called
  // instance.
  r.SetCalledInstance(i).SetRetStatus(model::RetFail).SetRetCode(500);
  return r;
}

// The registry is declared before the task that takes its address, so it is built first and
// destroyed last. The callback's own chains are empty: the tests look at the queued task and never
// run it.
struct Env {
  ts::MemoryRegistry registry;
  std::shared_ptr<const cbcheck::CircuitBreakCallBack> task =
      std::make_shared<cbcheck::CircuitBreakCallBack>(cbcheck::BreakerChain{}, std::map<model::ServiceKey, cbcheck::BreakerChain>{},
                                                      &registry, plugin::circuitbreaker::CircuitBreakServiceConfig{},
                                                      std::map<model::ServiceKey, plugin::circuitbreaker::CircuitBreakServiceConfig>{});
  std::vector<std::string> reported;
  bool failReport = false;
  CallResultIntake::Reporter Reporter() {
    // The function captures this Env by pointer, so the Env must stay in place for as long as an
    // intake holds the reporter.
    return [this](const model::InstanceGauge& g) -> cx_common::Status {
      reported.push_back(g.GetCalledInstance()->GetId());
      if (failReport) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "reporter down");
      return cx_common::Ok();
    };
  }
};

TEST(CallResultIntake, BreakersOfTheServiceOrTheDefaultOnesSeeTheResult) {
  struct Case {
    const char* name;
    std::string service;
    bool withQueue;
    std::vector<std::string> defaultSeen, ownSeen;
  };
  // The third case separates an empty entry from a missing one: "empty" is found in the map, so
  // its empty list is used and the default breaker sees nothing. In the last case the default
  // chain is not empty, and the missing queue alone keeps the breaker from seeing the result.
  const std::vector<Case> cases = {
      {"default chain", "svc", true, {"inst-1"}, {}},
      {"service's own chain", "own", true, {}, {"inst-1"}},
      {"service's own empty chain", "empty", true, {}, {}},
      {"breaking off everywhere", "svc", false, {}, {}},
  };
  for (const auto& c : cases) {
    Env env;
    AskingBreaker def("errorCount", AskingBreaker::kNo), own("errorRate", AskingBreaker::kNo);
    auto sender = std::make_shared<RecordingSender>();
    CallResultIntake intake(env.Reporter(), {&def}, {{{"ns", "own"}, {&own}}, {{"ns", "empty"}, {}}},
                            c.withQueue ? sender : nullptr, env.task);
    ASSERT_TRUE(intake.realSyncUpdateServiceCallResult(CallTo(c.service)).has_value()) << c.name;
    EXPECT_EQ(env.reported, std::vector<std::string>{"inst-1"}) << c.name << ": the reporters always see it";
    EXPECT_EQ(def.seen, c.defaultSeen) << c.name;
    EXPECT_EQ(own.seen, c.ownSeen) << c.name;
    EXPECT_EQ(sender->Len(), 0u) << c.name;
  }
}

TEST(CallResultIntake, OneRealTimeCheckForTheFirstBreakerThatAsks) {
  Env env;
  // Both later breakers ask, so a second task would show up if the intake queued one per yes; only
  // errorCount's request is kept.
  AskingBreaker quiet("errorCheck", AskingBreaker::kNo), first("errorCount", AskingBreaker::kAsk),
      second("errorRate", AskingBreaker::kAsk);
  auto sender = std::make_shared<RecordingSender>();
  CallResultIntake intake(env.Reporter(), {&quiet, &first, &second}, {}, sender, env.task);
  ASSERT_TRUE(intake.realSyncUpdateServiceCallResult(CallTo("svc", "i-9")).has_value());
  EXPECT_EQ(second.seen, std::vector<std::string>{"i-9"}) << "every breaker still receives the result";
  ASSERT_EQ(sender->tasks.size(), 1u);
  EXPECT_EQ(sender->tasks[0].Name, "real-time-cb-i-9");
  EXPECT_FALSE(sender->tasks[0].AddPeriodicTask);
  // The cast confirms that the queued task carries the real-time callback and not the periodic one
  // held by the Env.
  auto* cb = dynamic_cast<cbcheck::CircuitBreakRealTimeCallBack*>(sender->tasks[0].CallBack.get());
  ASSERT_NE(cb, nullptr);
}

TEST(CallResultIntake, ABreakerErrorEndsTheIntakeWith1008) {
  Env env;
  // The later breaker would ask if it were reached, so the empty queue also shows that the loop
  // ended at the error.
  AskingBreaker broken("errorCount", AskingBreaker::kFail), later("errorRate", AskingBreaker::kAsk);
  auto sender = std::make_shared<RecordingSender>();
  CallResultIntake intake(env.Reporter(), {&broken, &later}, {}, sender, env.task);
  auto st = intake.realSyncUpdateServiceCallResult(CallTo("svc"));
  ASSERT_FALSE(st.has_value());
  const auto* sdk = model::AsSDKError(st.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeCircuitBreakerError);
  EXPECT_EQ(sdk->ErrorDetail(), "fail to do real time circuitBreak in errorCount");
  // The breaker's own error is kept as the cause, apart from the detail text that names the
  // breaker.
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Text(), "window gone");
  EXPECT_TRUE(later.seen.empty()) << "the later breakers do not see the result";
  EXPECT_EQ(sender->Len(), 0u);
}

TEST(CallResultIntake, AFailedReporterStillFeedsTheBreakers) {
  auto lines = ts::CaptureLogs();
  Env env;
  env.failReport = true;
  // The breaker asks for a check, so the test shows that a reporter's error stops neither the
  // counting nor the queueing.
  AskingBreaker breaker("errorCount", AskingBreaker::kAsk);
  auto sender = std::make_shared<RecordingSender>();
  CallResultIntake intake(env.Reporter(), {&breaker}, {}, sender, env.task);
  auto st = intake.realSyncUpdateServiceCallResult(CallTo("svc"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "reporter down") << "the reporter's error is still answered";
  EXPECT_EQ(breaker.seen, std::vector<std::string>{"inst-1"});
  EXPECT_EQ(sender->Len(), 1u);
  EXPECT_TRUE(lines->Has("fail to report service call result of inst-1, error: reporter down"));
}

TEST(CallResultIntake, AFullOrClosedQueueDropsTheCheckWithoutWaiting) {
  auto lines = ts::CaptureLogs();
  Env env;
  AskingBreaker breaker("errorCount", AskingBreaker::kAsk);
  schedule::PeriodicTask periodic;
  periodic.Name = "circuitBreakTask";
  // This flag gives the routine a priority queue; the check for a null queue below depends on it.
  periodic.TakePriority = true;
  periodic.LongRun = true;
  periodic.Period = std::chrono::seconds(1);
  auto routine = std::make_shared<schedule::taskRoutine>(std::make_shared<schedule::PeriodicTask>(periodic));
  auto queue = routine->Schedule().priority;  // never started: nothing takes from it
  ASSERT_NE(queue, nullptr);
  CallResultIntake intake(env.Reporter(), {&breaker}, {}, queue, env.task);
  // Fills the queue to exactly its capacity, with ids i0, i1 and so on; each of these sends must
  // still succeed.
  for (size_t i = 0; i < schedule::kPriorityQueueSize; ++i) {
    ASSERT_TRUE(intake.realSyncUpdateServiceCallResult(CallTo("svc", "i" + std::to_string(i))).has_value());
  }
  EXPECT_EQ(queue->Len(), schedule::kPriorityQueueSize);
  // One task beyond the capacity: a send that waited would hang here, since no runner takes tasks
  // out. The intake still answers success and the length does not move.
  ASSERT_TRUE(intake.realSyncUpdateServiceCallResult(CallTo("svc", "late")).has_value()) << "returns at once";
  EXPECT_EQ(queue->Len(), schedule::kPriorityQueueSize);
  EXPECT_TRUE(lines->Has("realTime circuit break task real-time-cb-late for"));
  EXPECT_TRUE(lines->Has("dropped, the timing check covers it"));

  // The test and the intake share ownership of the queue, so it can still be called after its
  // routine has been destroyed.
  routine->Destroy();
  ASSERT_TRUE(intake.realSyncUpdateServiceCallResult(CallTo("svc", "after")).has_value())
      << "a destroyed routine's queue refuses at once";
  EXPECT_TRUE(lines->Has("real-time-cb-after for {namespace: \"ns\", service: \"svc\"} dropped"));
}

}  // namespace
}  // namespace vestrel::flow::startup
