#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/flow/engine_test_support.h"
#include "vestrel/pkg/model/cluster_test_support.h"

namespace vestrel::flow {
namespace {

using enginetest::Client;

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
    Client client(nullptr, BreakAndDetect);
    ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message();
    EXPECT_EQ(client.engine->ScheduledTasks(), (std::vector<std::string>{"outlierDetectTask", "circuitBreakTask"}));
    EXPECT_NE(client.engine->HealthTasks().rtCircuitBreakChan, nullptr);
    EXPECT_EQ(client.engine->HealthTasks().circuitBreakerChain.size(), 2u);
    schedule::PeriodicTask extra;
    extra.Name = "clientReportTask";
    extra.CallBack = client.engine->HealthTasks().circuitBreakTask;
    extra.LongRun = true;
    extra.Period = std::chrono::hours(1);
    (void)client.engine->ScheduleTask(std::move(extra));
    EXPECT_EQ(client.engine->ScheduledTasks().back(), "clientReportTask");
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
