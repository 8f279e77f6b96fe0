#include "vestrel/pkg/flow/report/report.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_testing.h"

namespace vestrel::flow::report {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace ts = plugin::statreporter::testsupport;

const schedule::TaskKey kKey = std::string(kClientReportTaskName);
// Process ignores its key and value in both callbacks, so one shared value serves all the tests.
const schedule::TaskValuePtr kValue = std::make_shared<schedule::AllEqualsComparable>();

class ClientReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run side by side out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("client-report-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A file left by an earlier run would be loaded by the factory and give a location where the
    // tests expect none.
    std::filesystem::remove_all(dir);
    auto made = plugin::localregistry::common::CachePersistHandler::New(dir.string(), 0, 0, 1ms);
    ASSERT_TRUE(made) << made.error().Text();
    files = std::move(*made);
    logs = ts::CaptureReporterLogs();
    ts::PeerOptions o;
    o.wallStart = cx_common::WallTime(std::chrono::seconds(1700000000));
    peers.Start(o);
    peers.Connect();
    // Routes the registry's load and save to the file handler, so the callback's persistence is
    // tested against real files. The handler is looked up at call time through the fixture, and a
    // save reports success whatever the file handler did.
    peers.registry.SetPersistence(
        [this](const std::string& file, google::protobuf::Message* m) { return files->LoadMessageFromFile(file, m); },
        [this](const std::string& file, const google::protobuf::Message& m) {
          files->SaveMessageToFile(file, m);
          return cx_common::Status();
        });
    // The name has to equal the configured protocol, since the factory looks the connector up by
    // it.
    peers.supplier.Put(model::TypeServerConnector, "grpc", peers.connector.get());
  }
  void TearDown() override {
    peers.Stop();
    std::filesystem::remove_all(dir);
  }
  cx_common::Result<std::shared_ptr<ReportClientCallBack>> Make() {
    return ReportClientCallBack::NewReportClientCallBack(*peers.cfg, peers.supplier, peers.valueCtx.get());
  }
  size_t Reports() {
    size_t n = 0;
    for (const auto& c : peers.standin->Calls()) n += c.method.ends_with("/ReportClient") ? 1 : 0;
    return n;
  }
  // Gives nothing both when the context has no location info and when that info holds no location,
  // so a test must know that a location is set before it dereferences the result.
  std::optional<model::Location> Where() {
    auto info = peers.valueCtx->GetCurrentLocation();
    return info ? info->GetLocation() : std::nullopt;
  }

  std::filesystem::path dir;
  std::unique_ptr<plugin::localregistry::common::CachePersistHandler> files;
  std::shared_ptr<ts::Lines> logs;
  // Declared last and so destroyed first, while the file handler used by the registry's
  // persistence functions still exists.
  ts::MonitorPeers peers;
};

TEST_F(ClientReportTest, TheFirstRunReportsAtOnceAndLaterChecksWaitForTheInterval) {
  auto cb = Make();
  ASSERT_TRUE(cb) << cb.error().Text();
  EXPECT_EQ((*cb)->Interval(), 10min);
  // The directory starts empty, so the load fails; the factory still returns a callback, with the
  // location left uninitialised.
  EXPECT_TRUE(logs->Has("fail to load local region info from client_info.json"));
  EXPECT_FALSE(peers.valueCtx->GetCurrentLocation()->IsLocationInitialized());

  ASSERT_EQ((*cb)->Process(kKey, kValue, std::nullopt), schedule::CONTINUE);
  EXPECT_EQ(Reports(), 1u);
  EXPECT_TRUE(peers.valueCtx->IsLocationReady());
  EXPECT_EQ(Where()->Region, "standin-region");
  EXPECT_EQ(Where()->Zone, "standin-zone");
  EXPECT_EQ(Where()->Campus, "standin-campus");
  EXPECT_TRUE(logs->Has("client area info is ready"));
  // The answer was kept for the next start.
  EXPECT_TRUE(std::filesystem::exists(dir / kClientInfoFile));

  const cx_common::TimePoint last = peers.clock->Now();
  // The steps add up while the last run time stays fixed: 5 min, then 9 min 59 s, both short of
  // the 10 min interval. The extra second after the loop reaches exactly 10 min, which is already
  // due.
  for (std::chrono::seconds step : {std::chrono::seconds(5min), std::chrono::seconds(4min + 59s)}) {
    peers.clock->Advance(step);
    EXPECT_EQ((*cb)->Process(kKey, kValue, last), schedule::SKIP);
    EXPECT_EQ(Reports(), 1u);
  }
  peers.clock->Advance(1s);
  EXPECT_EQ((*cb)->Process(kKey, kValue, last), schedule::CONTINUE);
  EXPECT_EQ(Reports(), 2u);
}

TEST_F(ClientReportTest, AFailedReportContinuesAndKeepsTheReadyLocation) {
  auto cb = Make();
  ASSERT_TRUE(cb);
  ASSERT_EQ((*cb)->Process(kKey, kValue, std::nullopt), schedule::CONTINUE);
  const auto before = Where();
  ASSERT_TRUE(peers.valueCtx->IsLocationReady());
  testing_vestrel::Fault f;
  f.method = "ReportClient";
  f.kind = testing_vestrel::FaultKind::kCode;
  f.code = 500000;
  peers.standin->AddFault(f);
  peers.clock->Advance(10min);
  // Having no last run time makes this run due by itself. The fault turns the answer into an
  // error, so the callback hands the context an empty location with that error; the checks below
  // show that the context keeps the earlier location and stays ready.
  EXPECT_EQ((*cb)->Process(kKey, kValue, std::nullopt), schedule::CONTINUE);
  EXPECT_EQ(Reports(), 2u);
  EXPECT_TRUE(logs->Has("report client info:"));
  EXPECT_TRUE(peers.valueCtx->IsLocationReady());
  EXPECT_EQ(Where(), before);
}

TEST_F(ClientReportTest, TheSavedAnswerGivesAReadyLocationBeforeAnyAnswer) {
  api::v1::model::Response saved;
  saved.mutable_client()->mutable_host()->set_value("10.7.7.7");
  saved.mutable_client()->mutable_location()->mutable_region()->set_value("saved-region");
  saved.mutable_client()->mutable_location()->mutable_zone()->set_value("saved-zone");
  saved.mutable_client()->mutable_location()->mutable_campus()->set_value("saved-campus");
  // Has to be saved before the callback is made, because the factory is the only place that loads
  // the file.
  files->SaveMessageToFile(kClientInfoFile, saved);
  auto cb = Make();
  ASSERT_TRUE(cb);
  EXPECT_EQ(Reports(), 0u);
  ASSERT_TRUE(peers.valueCtx->IsLocationReady());
  EXPECT_EQ(Where(), (model::Location{"saved-region", "saved-zone", "saved-campus", "10.7.7.7"}));
  EXPECT_TRUE(logs->Has("current client area info is Host:10.7.7.7-{Region:saved-region, Zone:saved-zone, Campus:saved-campus}"));
}

// Each supplier lacks one of the two plugins. The first case fails at the connector, which is
// looked up first; the second gets past it and fails at the registry.
TEST_F(ClientReportTest, WithoutAConnectorOrALocalRegistryNoCallBackIsMade) {
  ts::MapSupplier onlyRegistry;
  onlyRegistry.Put(model::TypeLocalRegistry, "inmemory", &peers.registry);
  EXPECT_FALSE(ReportClientCallBack::NewReportClientCallBack(*peers.cfg, onlyRegistry, peers.valueCtx.get()));
  ts::MapSupplier onlyConnector;
  onlyConnector.Put(model::TypeServerConnector, "grpc", peers.connector.get());
  EXPECT_FALSE(ReportClientCallBack::NewReportClientCallBack(*peers.cfg, onlyConnector, peers.valueCtx.get()));
}

TEST_F(ClientReportTest, TheTaskChecksEveryHalfInterval) {
  auto cb = Make();
  ASSERT_TRUE(cb);
  auto task = NewClientReportTask(*cb);
  EXPECT_EQ(task->Name, "clientReportTask");
  EXPECT_EQ(task->Period, 5min);
  EXPECT_TRUE(task->LongRun);
  EXPECT_EQ(task->CallBack, *cb);
}

// Answers the configuration trigger as scripted and counts it.
class ScriptedEngine final : public model::Engine {
 public:
  // The type is recorded before the scripted failure is returned, so the list counts attempts, not
  // successes.
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge&) override {
    std::lock_guard lock(mu);
    types.push_back(type);
    if (fail) return cx_common::Fail(model::NewSDKError(model::ErrCodeNetworkError, std::nullopt, "monitor gone"));
    return cx_common::Ok();
  }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "none");
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }
  std::mutex mu;
  std::vector<model::MetricType> types;
  bool fail = false;
};

// Follows one timeline with the last success at 0 s: at 150 s the check is too early, at 300 s the
// report is due but fails, and at 450 s it is due again and succeeds.
TEST(ConfigReportTask, ReportsEveryFiveMinutesAndRetriesAFailureAtTheNextCheck) {
  auto logs = ts::CaptureReporterLogs();
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto ctx = model::NewValueContext(clock);
  // Gives the failure line known values for its IP, PID and UID, which the log check below
  // compares.
  model::SDKToken token;
  token.IP = "10.0.0.9";
  token.PID = 77;
  token.UID = "UID-1";
  ctx->SetValue(model::ContextKeyToken, token);
  ScriptedEngine engine;
  auto cb = std::make_shared<ConfigReportCallBack>(&engine, ctx.get());
  const schedule::TaskKey key = std::string(kConfigReportTaskName);

  EXPECT_EQ(cb->Process(key, kValue, std::nullopt), schedule::CONTINUE);
  ASSERT_EQ(engine.types, std::vector<model::MetricType>{model::SDKCfgStat});
  cx_common::TimePoint last = clock->Now();
  clock->Advance(150s);
  EXPECT_EQ(cb->Process(key, kValue, last), schedule::SKIP);
  EXPECT_EQ(engine.types.size(), 1u);
  clock->Advance(150s);
  engine.fail = true;
  // SKIP is also the answer of a check that is not due; only the grown list below shows that the
  // engine was asked this time.
  EXPECT_EQ(cb->Process(key, kValue, last), schedule::SKIP);
  EXPECT_EQ(engine.types.size(), 2u);
  EXPECT_TRUE(logs->Has("report sdk config info, IP: 10.0.0.9, PID: 77, UID: UID-1, error:"));
  // A SKIP leaves the last run where it was: the next check, 150 s on, asks again.
  clock->Advance(150s);
  engine.fail = false;
  EXPECT_EQ(cb->Process(key, kValue, last), schedule::CONTINUE);
  EXPECT_EQ(engine.types.size(), 3u);

  auto task = NewConfigReportTask(cb);
  EXPECT_EQ(task->Name, "sdkConfigReportTask");
  EXPECT_EQ(task->Period, 150s);
  EXPECT_TRUE(task->LongRun);
}

}  // namespace
}  // namespace vestrel::flow::report
