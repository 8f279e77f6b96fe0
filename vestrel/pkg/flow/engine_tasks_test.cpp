/*
 * Checks the engine's behaviour beside instance lookup: which background tasks it schedules, how a
 * call result travels to breakers and statistics, and how rule lookups, registration and
 * heartbeats treat errors. The tests build a Client, optionally with a step clock and a function
 * that edits the configuration, and require its initStatus to be good before they touch the
 * engine. After the engine call they read back what the client's script counted and recorded.
 * Waiting is judged by the durations the step clock noted, so retry rules are compared as exact
 * values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/flow/engine_testing.h"
#include "vestrel/pkg/model/cluster_testing.h"

namespace vestrel::flow {
namespace {

using enginetest::Client;

// Switches on both per-service health features together. The breaker chain has two members on
// purpose: tests below expect a chain size of 2 and two breaker statistics for one call result, so
// a change here changes those numbers.
void BreakAndDetect(config::ConfigurationImpl& cfg) {
  cfg.GetConsumer()->GetCircuitBreaker()->SetEnable(true);
  cfg.GetConsumer()->GetCircuitBreaker()->SetChain({"errorCount", "errorRate"});
  auto* hc = cfg.GetConsumer()->GetOutlierDetectionConfig();
  hc->SetWhen("always");
  hc->SetChain({"tcp"});
  hc->SetConcurrency(2);
}

TEST(EngineTasks, PerServiceTasksOnlyWhenSomeSectionEnablesThem) {
  {
    Client client;
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    EXPECT_TRUE(client.engine->ScheduledTasks().empty()) << "health check never and breaking off: no task";
    EXPECT_EQ(client.engine->HealthTasks().rtCircuitBreakChan, nullptr);
    EXPECT_TRUE(client.engine->HealthTasks().circuitBreakerChain.empty());
  }
  {
    // The settings must be in place before the engine is assembled, because the tasks are examined
    // directly after construction, without a call to Start.
    Client client(nullptr, BreakAndDetect);
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    // The comparison is ordered, so the detection task has to be scheduled before the breaker
    // task.
    EXPECT_EQ(client.engine->ScheduledTasks(), (std::vector<std::string>{"outlierDetectTask", "circuitBreakTask"}));
    EXPECT_NE(client.engine->HealthTasks().rtCircuitBreakChan, nullptr);
    EXPECT_EQ(client.engine->HealthTasks().circuitBreakerChain.size(), 2u);
    schedule::PeriodicTask extra;
    extra.Name = "clientReportTask";
    // Reuses the engine's own breaker callback so that the extra task has something valid to call.
    // The period of one hour puts a repeat far beyond the end of the test.
    extra.CallBack = client.engine->HealthTasks().circuitBreakTask;
    extra.LongRun = true;
    extra.Period = std::chrono::hours(1);
    (void)client.engine->ScheduleTask(std::move(extra));
    // A task scheduled later goes to the end of the list, behind the two from assembly, so its
    // name is looked for at the back.
    EXPECT_EQ(client.engine->ScheduledTasks().back(), "clientReportTask");
    EXPECT_TRUE(client.engine->Destroy().has_value());
  }
}

TEST(EngineTasks, TheOlderVersionResolvesTheSystemServicesFromATaskOfItsOwn) {
  for (model::Version version : {model::Version::kCurrent, model::Version::kOlder}) {
    SCOPED_TRACE(model::VersionText(version));
    const bool older = version == model::Version::kOlder;
    Client client(nullptr, [version](config::ConfigurationImpl& cfg) { cfg.SetVersion(version); });
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    ASSERT_TRUE(client.engine->Start().has_value());
    const auto tasks = client.engine->ScheduledTasks();
    // Counts instead of searching, so that a task scheduled twice fails as well: the older version
    // must give 1, the current one 0.
    EXPECT_EQ(std::count(tasks.begin(), tasks.end(), kServerServiceTaskName), older ? 1 : 0);
    if (!older) continue;
    EXPECT_EQ(client.engine->ScheduledTaskPeriod(kServerServiceTaskName), std::chrono::milliseconds(2500));
    const model::ServiceKey discover{"Vestrel", "vestrel.discover"};
    // The task does its work in the background in real time, so the test polls. The limit of 10 s
    // is four periods of 2500 ms, which leaves room for a slow start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool looked = false;
    while (!looked && std::chrono::steady_clock::now() < deadline) {
      {
        // The lock covers just the look at the map and is released before the sleep. Holding it
        // while sleeping would keep other threads that need the script's mutex waiting.
        std::lock_guard lock(client.script->mu);
        looked = client.script->instances.loads.contains(discover);
      }
      if (!looked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(looked) << "the task looks the discover service up";
    EXPECT_TRUE(client.engine->Destroy().has_value());
  }
}

TEST(EngineTasks, StartSetsTheConfiguredLocation) {
  Client client(nullptr, [](config::ConfigurationImpl& cfg) {
    auto* loc = cfg.GetGlobal()->GetAPI()->GetLocation();
    loc->SetRegion("south");
    loc->SetZone("z1");
    loc->SetCampus("c9");
  });
  ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
  ASSERT_TRUE(client.engine->Start().has_value());
  auto info = client.valueCtx->GetCurrentLocation();
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(info->GetLocation().has_value());
  // The fourth part stays empty because the configuration above sets just region, zone and campus.
  EXPECT_EQ(*info->GetLocation(), (model::Location{"south", "z1", "c9", ""}));
  EXPECT_TRUE(info->IsLocationReady());
}

TEST(EngineTasks, ACallResultReachesTheBreakersAndReportsOneStatistic) {
  Client client(nullptr, BreakAndDetect);
  ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
  auto instance = std::make_shared<model::testsupport::TestInstance>();
  instance->id = "i-1";
  instance->ns = "ns";
  instance->service = "svc";
  instance->host = "10.0.0.1";
  instance->port = 80;
  model::ServiceCallResult result;
  result.SetCalledInstance(instance).SetRetStatus(model::RetSuccess).SetRetCode(0);
  // The statistics counter may not be zero at this point, so the call is judged by the difference.
  // The breaker counter is compared as it stands: one result seen by two breakers gives 2.
  const int before = client.script->apiStats.load();
  ASSERT_TRUE(client.engine->SyncUpdateServiceCallResult(result).has_value());
  EXPECT_EQ(client.script->breakerStats.load(), 2) << "both breakers of the chain see it";
  EXPECT_EQ(client.script->apiStats.load(), before + 1);
  auto calls = client.script->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().GetAPI(), model::ApiUpdateServiceCallResult);
  EXPECT_EQ(calls.back().GetRetStatus(), model::RetSuccess);
}

}  // namespace
}  // namespace vestrel::flow

namespace vestrel::flow {
namespace {

// Fixture for rule lookups that get no answer unless a test scripts one. The clock is declared
// before the client because the client's initialiser uses it. The constructor body runs after both
// and turns off the default route answers, which would otherwise end the wait.
struct RuleLookup {
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  Client client{clock};
  RuleLookup() { client.script->routesByDefault = false; }
  model::GetServiceRuleRequest Request() {
    model::GetServiceRuleRequest r;
    r.Namespace = "ns";
    r.Service = "svc";
    return r;
  }
};

TEST(EngineRuleLookup, NeverAnsweredTimesOutAfterTwoWaitsAndTwoSleeps) {
  RuleLookup f;
  ASSERT_TRUE(f.client.initStatus.has_value());
  auto req = f.Request();
  auto got = f.client.engine->SyncGetServiceRouteRule(model::EventRouting, req);
  ASSERT_FALSE(got.has_value());
  const auto* sdk = model::AsSDKError(got.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPITimeoutError);
  EXPECT_EQ(sdk->ErrorDetail(), "retry times exceed 1 in SyncGetServiceRule, service svc, namespace ns");
  EXPECT_EQ(sdk->Cause(), nullptr);
  const auto sleeps = f.clock->Sleeps();
  // Each of the two attempts waits 1 s for an answer and then sleeps 1 s, so 2 x (1 + 1) gives
  // four entries. Counting one value keeps entries of other lengths out of the sum.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), 4) << "two waits and two sleeps";
  auto calls = f.client.script->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().GetRetStatus(), model::RetFail);
  EXPECT_EQ(calls.back().GetRetCodeValue(), model::ErrCodeAPITimeoutError);
}

TEST(EngineRuleLookup, OnlyAnOldPersistedRuleSucceedsThroughTheFallBack) {
  RuleLookup f;
  ASSERT_TRUE(f.client.initStatus.has_value());
  // Just the persisted side is filled and the load itself still has no answer, so a success can
  // come from nowhere but the fall-back after the attempts are used up.
  f.client.script->routes.files[{"ns", "svc"}] = enginetest::EmptyRule({"ns", "svc"});
  auto req = f.Request();
  auto got = f.client.engine->SyncGetServiceRouteRule(model::EventRouting, req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Service, (model::ServiceKey{"ns", "svc"}));
  EXPECT_EQ(f.client.script->Calls().back().GetRetStatus(), model::RetSuccess);
}

TEST(EngineRuleLookup, AFailureSignalledByTheLoadIsReturnedWithoutASleep) {
  RuleLookup f;
  ASSERT_TRUE(f.client.initStatus.has_value());
  const model::ServiceKey key{"ns", "svc"};
  // The two entries belong together: onLoad says that the load ends in failure, and failWith
  // supplies the error it ends with.
  f.client.script->routes.onLoad[key] = enginetest::Script::OnLoad::Fail;
  f.client.script->routes.failWith.emplace(key, cx_common::Error(cx_common::ErrorKind::kUnavailable, "server said no"));
  auto req = f.Request();
  auto got = f.client.engine->SyncGetServiceRouteRule(model::EventRouting, req);
  ASSERT_FALSE(got.has_value());
  // The error comes back with its own text, not wrapped in a time-out, and the empty sleep list
  // below shows that it ended the lookup at once.
  EXPECT_EQ(got.error().Message(), "server said no");
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

}  // namespace
}  // namespace vestrel::flow

namespace vestrel::flow {
namespace {

cx_common::Error NetworkError() {
  return model::NewSDKError(model::ErrCodeNetworkError, std::nullopt, "connection refused");
}

TEST(EngineProviderCalls, RegisterRetriesNetworkErrorsOneIntervalApart) {
  struct Case {
    const char* name;
    size_t failures;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two network errors", 2, false},
      {"one network error, then the answer", 1, true},
      {"answered at once", 0, true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<cx_common::StepClock>();
    Client client(clock);
    ASSERT_TRUE(client.initStatus.has_value());
    // Queues one error per failing call; a call made after the queue has run out is answered. With
    // one failure the first call fails and the second returns "registered-1".
    client.script->registerErrors.assign(c.failures, NetworkError());
    // The sleep list is compared as a whole below, so anything recorded before the call has to go
    // first.
    clock->ClearSleeps();
    model::InstanceRegisterRequest req;
    req.Namespace = "ns";
    req.Service = "svc";
    req.Host = "10.0.0.1";
    req.Port = 80;
    auto got = client.engine->SyncRegister(req);
    // Two calls are the limit: 0 failures need 1 call, 1 failure needs 2, and 2 failures also stop
    // at 2.
    EXPECT_EQ(client.script->registerCalls, static_cast<int>(std::min<size_t>(c.failures + 1, 2))) << c.name;
    // The pause lies between calls, not after the last one: 0, 1 and 2 failures give 0, 1 and 1
    // sleeps.
    EXPECT_EQ(clock->Sleeps(), std::vector<cx_common::Duration>(std::min<size_t>(c.failures, 1), std::chrono::seconds(1)))
        << c.name << ": one retry interval between the calls";
    auto calls = client.script->Calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls.back().GetAPI(), model::ApiRegister) << c.name;
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ((*got)->InstanceID, "registered-1");
      EXPECT_EQ(calls.back().GetRetStatus(), model::RetSuccess) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const auto* sdk = model::AsSDKError(got.error());
    ASSERT_NE(sdk, nullptr);
    // Used-up retries are reported as a time-out. The network error survives as the cause, so a
    // caller who needs the real reason has to look there.
    EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPITimeoutError) << c.name;
    ASSERT_NE(sdk->Cause(), nullptr);
    EXPECT_EQ(model::GetErrorCodeFromError(sdk->Cause()), model::ErrCodeNetworkError) << c.name;
    EXPECT_EQ(calls.back().GetRetStatus(), model::RetFail) << c.name;
    EXPECT_EQ(calls.back().GetRetCodeValue(), model::ErrCodeAPITimeoutError) << c.name;
  }
}

TEST(EngineProviderCalls, AnotherErrorIsNotRetried) {
  auto clock = std::make_shared<cx_common::StepClock>();
  Client client(clock);
  ASSERT_TRUE(client.initStatus.has_value());
  model::InstanceHeartbeatRequest req;
  req.Namespace = "ns";
  req.Service = "svc";
  req.InstanceID = "i-1";
  clock->ClearSleeps();
  // This error is not a network error, so it comes back unchanged after no sleep. The failed
  // heartbeat is still recorded as an API call.
  auto st = client.engine->SyncHeartbeat(req);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no servers in this test");
  EXPECT_TRUE(clock->Sleeps().empty());
  EXPECT_EQ(client.script->Calls().back().GetAPI(), model::ApiHeartbeat);
}

}  // namespace
}  // namespace vestrel::flow
