/*
 * Checks that the type proxies for alarm reporting and subscription pass calls and answers through
 * unchanged. The first test goes the whole way, from registering types and a plugin to fetching
 * the proxy from an initialised manager; the second puts a real plugin into a proxy by hand. The
 * recording plugins show that the calls arrived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/alarmreporter/alarmreporter.h"
#include "vestrel/pkg/plugin/manager.h"
#include "vestrel/pkg/plugin/subscribe/subscribe.h"

namespace vestrel::plugin {
namespace {

// An alarm reporter and subscription plugin in one, recording what reached it.
class Recorder final : public alarmreporter::AlarmReporter, public PluginBase {
 public:
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  std::string Name() const override { return "recorder"; }
  PluginType Type() const override { return model::TypeAlarmReporter; }
  // Fails after logging, so the test can tell that the call arrived and also that its error
  // travels back.
  cx_common::Status ReportAlarm(int level, const std::string& message) override {
    log_->push_back(std::to_string(level) + ":" + message);
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "alarm sink down");
  }
  cx_common::Status Start() override {
    log_->push_back("start");
    return cx_common::Ok();
  }
  cx_common::Status Destroy() override {
    log_->push_back("destroy");
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "destroy broke");
  }

 private:
  // Not owned; the log belongs to the test and must outlive the plugin's calls.
  std::vector<std::string>* log_;
};

TEST(TypeProxyTest, AManagerHandsOutTheTypesProxyThatForwards) {
  config::PluginConfigRegistry kinds;
  Registry registry(&kinds);
  // The types go in before the plugin, because the registry checks a plugin against the interface
  // registered for its type.
  alarmreporter::Register(registry);
  subscribe::Register(registry);
  std::vector<std::string> log;
  registry.RegisterConfigurablePlugin([&log] { return std::make_shared<Recorder>(&log); }, nullptr);
  PluginManager manager(registry);
  auto cfg = config::NewDefaultConfiguration({});
  InitContext ctx;
  ctx.Config = cfg.get();
  ctx.SDKContextID = "sdk-7";
  ASSERT_TRUE(manager.InitPlugins(ctx, {model::TypeAlarmReporter}, nullptr, nullptr));
  auto got = manager.GetPlugin(model::TypeAlarmReporter, "recorder");
  ASSERT_TRUE(got);
  // The manager returns a general Plugin pointer. The cast both proves that it is the type's proxy
  // and gives access to ReportAlarm.
  auto* proxy = dynamic_cast<alarmreporter::Proxy*>(*got);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->Name(), "recorder");
  EXPECT_EQ(proxy->Type(), model::TypeAlarmReporter);
  EXPECT_EQ(proxy->ID(), 1);
  EXPECT_EQ(proxy->GetSDKContextID(), "sdk-7");
  EXPECT_TRUE(proxy->IsEnable(*cfg));
  // The plugin's answers come back unchanged, errors included.
  auto alarm = proxy->ReportAlarm(3, "disk full");
  ASSERT_FALSE(alarm);
  EXPECT_EQ(alarm.error().Message(), "alarm sink down");
  ASSERT_TRUE(proxy->Start());
  auto destroyed = proxy->Destroy();
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().Message(), "destroy broke");
  // The manager was asked neither to start nor to destroy, so the log holds just the three calls
  // made through the proxy, in their order.
  EXPECT_THAT(log, ::testing::ElementsAre("3:disk full", "start", "destroy"));
}

// Remembers the event types it is given and answers a watch with the key's own text, so the test
// can recognise both directions.
class Watcher final : public subscribe::Subscribe, public PluginBase {
 public:
  std::vector<model::PluginEventType> seen;
  std::string Name() const override { return "watcher"; }
  PluginType Type() const override { return model::TypeSubScribe; }
  cx_common::Status DoSubScribe(const model::PluginEvent& event) override {
    seen.push_back(event.EventType);
    return cx_common::Ok();
  }
  cx_common::Result<subscribe::WatchHandle> WatchService(const model::ServiceKey& key) override {
    return subscribe::WatchHandle::Of(key.String());
  }
};

TEST(TypeProxyTest, TheSubscriptionProxyForwards) {
  subscribe::Proxy proxy;
  auto real = std::make_shared<Watcher>();
  // The test keeps its own shared pointer to the plugin, so it can read what was seen behind the
  // proxy.
  proxy.SetRealPlugin(real, nullptr);
  ASSERT_TRUE(proxy.DoSubScribe(model::PluginEvent{model::OnServiceUpdated, {}}));
  EXPECT_THAT(real->seen, ::testing::ElementsAre(model::OnServiceUpdated));
  auto watched = proxy.WatchService(model::ServiceKey{"ns", "svc"});
  ASSERT_TRUE(watched);
  // any_cast throws unless the handle holds exactly a std::string, so this checks the stored type
  // as well as the text.
  EXPECT_EQ(std::any_cast<std::string>(watched->value()), model::ServiceKey({"ns", "svc"}).String());
  EXPECT_EQ(proxy.RealPlugin(), real.get());
}

}  // namespace
}  // namespace vestrel::plugin
