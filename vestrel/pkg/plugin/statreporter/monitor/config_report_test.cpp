/*
 * Tests the two JSON texts and the finished record separately. The configuration test loads a
 * small YAML text, applies the defaults and parses the report back to look at single values. The
 * plugin test replaces the real supplier with ListedPlugins, and the record test fills a
 * ConfigReportInput by hand, so its expected values depend on no running client.
 */
#include "framework/cx_common/json.h"
#include "vestrel/pkg/plugin/statreporter/monitor/config_report.h"

#include <gtest/gtest.h>

#include <map>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::statreporter::monitor {
namespace {

// A supplier that answers from a fixed map. Only GetPluginsByType has real content, as it is the
// one call PluginReportText makes; the lookups fail and subscriptions are dropped.
class ListedPlugins final : public Supplier {
 public:
  explicit ListedPlugins(std::map<PluginType, std::vector<std::string>> byType) : byType_(std::move(byType)) {}
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType) const override {
    return none_;
  }
  cx_common::Result<Plugin*> GetPlugin(PluginType, std::string_view) const override { return cx_common::Fail("none"); }
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override { return cx_common::Fail("none"); }
  // A type missing from the map and a type with an empty list give the same answer, an empty
  // vector.
  std::vector<std::string> GetPluginsByType(PluginType type) const override {
    auto it = byType_.find(type);
    return it == byType_.end() ? std::vector<std::string>{} : it->second;
  }
  void RegisterEventSubscriber(model::PluginEventType, model::PluginEventHandler) override {}

 private:
  std::map<PluginType, std::vector<std::string>> byType_;
  std::vector<model::PluginEventHandler> none_;
};

// Walks the tree depth first and compares each key with the one before it in the same object. The
// comparison is strict, so an equal key fails as well; array elements may come in any order, but
// objects inside them are checked, and plain values pass.
bool KeysAscend(const nlohmann::json& j) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first && !(last < k)) return false;
      first = false;
      last = k;
      if (!KeysAscend(v)) return false;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (!KeysAscend(v)) return false;
    }
  }
  return true;
}

TEST(ConfigReport, TheConfigurationGoesAsSortedJsonWithoutTheAppToken) {
  auto cfg = config::LoadConfiguration("global:\n  authority:\n    appId: app-1\n    appToken: s3cret\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  (*cfg)->SetDefault();  // the effective configuration
  // The configuration itself still holds the token, so its absence from the text below comes from
  // making the report and not from loading.
  ASSERT_EQ((*cfg)->GetGlobal()->GetAuthority()->GetAppToken(), "s3cret");
  auto text = ConfigReportText(**cfg);
  ASSERT_TRUE(text) << text.error().Text();
  // Searches the whole text, so the token would be found under any key, not only under its own.
  EXPECT_EQ(text->find("s3cret"), std::string::npos);
  auto json = nlohmann::json::parse(*text);
  EXPECT_TRUE(KeysAscend(json));
  // The token's place is there, empty; the id stays; the rest of the tree is there too.
  EXPECT_EQ(json["global"]["authority"]["appToken"], "");
  EXPECT_EQ(json["global"]["authority"]["appId"], "app-1");
  // The YAML above does not set this value or the two after it; they show that the defaults are
  // part of the report.
  EXPECT_EQ(json["global"]["statReporter"]["chain"][0], "stat2Monitor");
  EXPECT_EQ(json["consumer"]["localCache"]["serviceExpireTime"], "24h0m0s");
  EXPECT_EQ(json["global"]["system"]["mode"], 0);
}

TEST(ConfigReport, PluginsByTypeNameForTypesWithLoadedPlugins) {
  ListedPlugins plugins({{model::TypeLoadBalancer, {"weightedRandom", "maglev"}},
                         {model::TypeServerConnector, {"grpc"}},
                         {model::TypeWeightAdjuster, {}}});
  // Type names are sorted, but names within a type keep the supplier's order: "weightedRandom"
  // stays before "maglev". The weight adjuster has an empty list and is left out.
  EXPECT_EQ(PluginReportText(plugins), R"({"loadBalancer":["weightedRandom","maglev"],"serverConnector":["grpc"]})");
  EXPECT_EQ(PluginReportText(ListedPlugins({})), "{}");
}

TEST(ConfigReport, TheRecordCarriesIdentityTimesAndLocation) {
  ConfigReportInput in;
  in.token.set_uid("UID-1");
  in.clientHost = "10.1.2.3";
  in.config = "{}";
  in.plugins = "{}";
  // 1700000000250 ms splits into 1700000000 s and 250 ms, which is 250,000,000 ns. initFinish is
  // deliberately left absent.
  in.takeEffect = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  in.reportTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000060));
  v1::SDKConfig r = MakeConfigReport(in);
  EXPECT_EQ(r.token().uid(), "UID-1");
  EXPECT_EQ(r.token().ip(), "10.1.2.3");
  EXPECT_EQ(r.take_effect_time().seconds(), 1700000000);
  EXPECT_EQ(r.take_effect_time().nanos(), 250'000'000);
  // Not initialised yet: the first instant of year 1.
  EXPECT_EQ(r.init_finish_time().seconds(), -62135596800);
  EXPECT_EQ(r.init_finish_time().nanos(), 0);
  EXPECT_EQ(r.report_time().seconds(), 1700000060);
  EXPECT_EQ(r.client(), "vestrel-cpp");
  EXPECT_EQ(r.version(), "2.5.12");
  EXPECT_EQ(r.location(), "");
  EXPECT_FALSE(r.has_signature());

  in.location = model::Location{"r1", "z1", "c1", ""};
  // With an address of its own the token keeps it, and clientHost, still set from above, is not
  // used.
  in.token.set_ip("192.168.0.1");
  r = MakeConfigReport(in);
  EXPECT_EQ(r.location(), "{region: r1, zone: z1, campus: c1}");
  EXPECT_EQ(r.token().ip(), "192.168.0.1");
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::monitor
