/*
 * Checks what registration leaves behind: an interface and a proxy for each loaded plugin type,
 * and for the built-in plugins a factory whose product reports the name and type it was filed
 * under. Most tests first fill the process-wide registry and then read it; as the filling takes
 * effect once per process, they pass in any order or alone. One test fills a registry of its own
 * instead, and one needs only a proxy object. Settings kinds are looked up apart from the plugins,
 * in the config registry, because a plugin may have none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/alarmreporter/alarmreporter.h"
#include "vestrel/pkg/plugin/builtin/builtin.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::builtin {
namespace {

TEST(RegisterVestrelPluginsTest, EveryLoadedTypeHasItsInterfaceAndProxyOnce) {
  RegisterVestrelPlugins();
  RegisterVestrelPlugins();  // a second call registers nothing twice (that would stop the process)
  const Registry& r = Registry::Global();
  // Sets of class identities, so two plugin types that shared one interface or proxy class would
  // leave fewer than 11 entries at the end, even though each lookup had succeeded.
  std::set<std::type_index> interfaces, proxies;
  for (PluginType type : model::LoadedPluginTypes) {
    const InterfaceType* iface = r.InterfaceOf(type);
    ASSERT_NE(iface, nullptr) << model::PluginTypeString(type);
    interfaces.insert(iface->type);
    const ProxyFactory* make = r.ProxyOf(type);
    ASSERT_NE(make, nullptr) << model::PluginTypeString(type);
    std::unique_ptr<PluginProxy> proxy = (*make)();
    ASSERT_NE(proxy, nullptr);
    // typeid on a reference to the polymorphic object gives the class the factory really made; on
    // the unique_ptr itself it would give the same type for each entry.
    const PluginProxy& ref = *proxy;
    proxies.insert(typeid(ref));
    // A type's proxy implements the type's interface.
    EXPECT_TRUE(iface->implements(*proxy)) << model::PluginTypeString(type);
  }
  EXPECT_EQ(interfaces.size(), 11u);
  EXPECT_EQ(proxies.size(), 11u);
}

// Tries every proxy against every interface, 11 by 11 or 121 pairs, and expects a fit only in the
// 11 pairs where both belong to the same type. A fit elsewhere would let a plugin be registered
// under the wrong type unnoticed.
TEST(RegisterVestrelPluginsTest, NoOtherTypesInterfaceFitsAProxy) {
  // Declared before the registry that is given its address, so it is destroyed after it. With this
  // pair the test works apart from the process-wide registries.
  config::PluginConfigRegistry kinds;
  Registry registry(&kinds);
  RegisterTypeLayers(registry);
  std::vector<PluginType> types;
  for (PluginType type : model::LoadedPluginTypes) {
    if (registry.InterfaceOf(type) != nullptr) types.push_back(type);
  }
  // Guards the loops below: with no types collected they would run zero times and the test would
  // pass without checking a pair.
  ASSERT_EQ(types.size(), 11u);
  for (PluginType type : types) {
    auto proxy = (*registry.ProxyOf(type))();
    for (PluginType other : types) {
      EXPECT_EQ(registry.InterfaceOf(other)->implements(*proxy), other == type)
          << model::PluginTypeString(type) << " vs " << model::PluginTypeString(other);
    }
  }
}

TEST(RegisterVestrelPluginsTest, BuiltInRateLimitersAndTheirSettings) {
  RegisterVestrelPlugins();
  const Registry& r = Registry::Global();
  const auto* limiters = r.PluginsOf(model::TypeRateLimiter);
  ASSERT_NE(limiters, nullptr);
  // Each name goes the whole way: found in the type's table, made by its factory, then asked for
  // its own name and type, which must agree with the key it was found under.
  for (const char* name : {"reject", "unirate"}) {
    SCOPED_TRACE(name);
    auto it = limiters->find(name);
    ASSERT_NE(it, limiters->end());
    std::shared_ptr<Plugin> made = it->second.make();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Name(), name);
    EXPECT_EQ(made->Type(), model::TypeRateLimiter);
    EXPECT_TRUE(r.InterfaceOf(model::TypeRateLimiter)->implements(*made));
  }
  // Only "unirate" has settings of its own.
  EXPECT_NE(config::PluginConfigRegistry::Global().Find(model::TypeRateLimiter, "unirate"), nullptr);
  EXPECT_EQ(config::PluginConfigRegistry::Global().Find(model::TypeRateLimiter, "reject"), nullptr);
}

// Stands behind the proxy as the real plugin. It keeps the address of each gauge, not a copy, so
// the test can tell whether the same object came through, and it fails with a fixed text so the
// error's way back can be checked too. The addresses are good only while the caller's gauges live.
class Reporter final : public statreporter::StatReporter, public PluginBase {
 public:
  std::vector<std::pair<model::MetricType, const model::InstanceGauge*>> seen;
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override {
    seen.emplace_back(type, &gauge);
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "monitor unreachable");
  }
};

TEST(RegisterVestrelPluginsTest, TheStatReporterProxyForwardsTheRecordItself) {
  statreporter::Proxy proxy;
  auto real = std::make_shared<Reporter>();
  // The real plugin has to be set before the first call, since the proxy only forwards.
  proxy.SetRealPlugin(real, nullptr);
  model::EmptyInstanceGauge gauge;
  auto s = proxy.ReportStat(model::RouteStat, gauge);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "monitor unreachable");
  ASSERT_EQ(real->seen.size(), 1u);
  EXPECT_EQ(real->seen[0].first, model::RouteStat);
  // Compares addresses: a proxy that passed on a copy of the gauge would fail here even if the
  // contents were equal.
  EXPECT_EQ(real->seen[0].second, &gauge);
}

TEST(RegisterVestrelPluginsTest, BreakersAndDetectorsWithTheirSettingsKinds) {
  RegisterVestrelPlugins();
  const Registry& r = Registry::Global();
  struct Case {
    PluginType type;
    const char* name;
    const char* settingsKind;  // empty: none
  } cases[] = {
      {model::TypeCircuitBreaker, "errorCount", "errorcount.Config"},
      {model::TypeCircuitBreaker, "errorRate", "errorrate.Config"},
      {model::TypeCircuitBreaker, "errorCheck", ""},
      {model::TypeOutlierDetector, "http", "http.Config"},
      {model::TypeOutlierDetector, "tcp", "tcp.Config"},
      {model::TypeOutlierDetector, "udp", "udp.Config"},
  };
  // Names are unique only within a type, so both the plugin and its settings kind are looked up by
  // type and name together.
  for (const auto& c : cases) {
    const auto* plugins = r.PluginsOf(c.type);
    ASSERT_NE(plugins, nullptr) << c.name;
    auto it = plugins->find(c.name);
    ASSERT_NE(it, plugins->end()) << c.name;
    auto plugin = it->second.make();
    EXPECT_EQ(plugin->Name(), c.name);
    EXPECT_EQ(plugin->Type(), c.type);
    EXPECT_TRUE(r.InterfaceOf(c.type)->implements(*plugin)) << c.name;
    const auto* kind = config::PluginConfigRegistry::Global().Find(c.type, c.name);
    // An empty kind demands that the lookup finds nothing, so a breaker that gains settings fails
    // here until its row is changed. For "errorCheck" the result must be null; for "http" it must
    // be a kind named "http.Config".
    if (std::string(c.settingsKind).empty()) {
      EXPECT_EQ(kind, nullptr) << c.name;
    } else {
      ASSERT_NE(kind, nullptr) << c.name;
      EXPECT_EQ(kind->name, c.settingsKind);
    }
  }
}

}  // namespace
}  // namespace vestrel::plugin::builtin

namespace vestrel::plugin::builtin {
namespace {

TEST(RegisterVestrelPluginsTest, TheBuiltInPluginsAreRegisteredWithTheirSettings) {
  RegisterVestrelPlugins();
  // One expected registration; hasSettings says whether a settings kind must exist under the same
  // type and name.
  struct Case {
    PluginType type;
    const char* name;
    bool hasSettings;
  };
  const std::vector<Case> cases = {
      {model::TypeLoadBalancer, "weightedRandom", false}, {model::TypeLoadBalancer, "hash", true},
      {model::TypeLoadBalancer, "dynamicWeightedRandom", false},
      {model::TypeLoadBalancer, "maglev", true},          {model::TypeLoadBalancer, "ringHash", true},
      {model::TypeLoadBalancer, "ruvocst", false},        {model::TypeLoadBalancer, "cMurmurHash", false},
      {model::TypeWeightAdjuster, "rateDelayAdjuster", false},
      {model::TypeServerConnector, "grpc", true},
      {model::TypeAlarmReporter, "alarm2file", false},
      {model::TypeStatReporter, "stat2Monitor", true},
      {model::TypeStatReporter, "serviceCache", true},
      {model::TypeStatReporter, "serviceRoute", true},
      {model::TypeStatReporter, "rateLimitRecord", true},
  };
  for (const Case& c : cases) {
    const auto* plugins = Registry::Global().PluginsOf(c.type);
    ASSERT_NE(plugins, nullptr) << c.name;
    auto it = plugins->find(c.name);
    ASSERT_NE(it, plugins->end()) << c.name;
    auto plugin = it->second.make();
    ASSERT_NE(plugin, nullptr) << c.name;
    EXPECT_EQ(plugin->Name(), c.name);
    EXPECT_EQ(plugin->Type(), c.type) << c.name;
    // Comparing the two booleans catches both directions: "hash" without a settings kind fails,
    // and so does "ruvocst" with one.
    EXPECT_EQ(config::PluginConfigRegistry::Global().Find(c.type, c.name) != nullptr, c.hasSettings) << c.name;
  }
}

// A client with the default configuration finds a reporter for every name of its chain.
TEST(RegisterVestrelPluginsTest, EveryReporterOfTheDefaultChainIsRegistered) {
  RegisterVestrelPlugins();
  auto cfg = config::NewDefaultConfiguration({});
  const auto chain = cfg->GetGlobal()->GetStatReporter()->GetChain();
  // Only the set of names is fixed here, not their order in the chain.
  EXPECT_THAT(chain, ::testing::UnorderedElementsAre("stat2Monitor", "serviceCache", "serviceRoute", "rateLimitRecord"));
  const auto* reporters = Registry::Global().PluginsOf(model::TypeStatReporter);
  ASSERT_NE(reporters, nullptr);
  for (const std::string& name : chain) EXPECT_TRUE(reporters->contains(name)) << name;
}

// "alarm2file" is present whatever the mode and takes any alarm without effect.
TEST(RegisterVestrelPluginsTest, TheAlarmReporterIsAlwaysEnabledAndAcceptsAnyAlarm) {
  RegisterVestrelPlugins();
  const auto* reporters = Registry::Global().PluginsOf(model::TypeAlarmReporter);
  ASSERT_NE(reporters, nullptr);
  auto it = reporters->find("alarm2file");
  ASSERT_NE(it, reporters->end());
  // The cast gives null when the made plugin is not an alarm reporter, so the check after it
  // covers both the factory and the interface.
  auto plugin = std::dynamic_pointer_cast<alarmreporter::AlarmReporter>(it->second.make());
  ASSERT_NE(plugin, nullptr);
  for (int mode : {0, 1, 2}) {
    auto cfg = config::NewDefaultConfiguration({});
    cfg->GetGlobal()->GetSystem()->SetMode(mode);
    // The reporter chain is emptied as well, so neither the mode nor a configured reporter can be
    // what enables the plugin.
    cfg->GetGlobal()->GetStatReporter()->SetChain({});
    EXPECT_TRUE(plugin->IsEnable(*cfg)) << mode;
  }
  // Init comes before Start and is what hands over the identity: the index 9 comes back as ID()
  // and the context id unchanged.
  InitContext ctx;
  ctx.PluginIndex = 9;
  ctx.SDKContextID = "sdk-9";
  ASSERT_TRUE(plugin->Init(ctx));
  EXPECT_EQ(plugin->ID(), 9);
  EXPECT_EQ(plugin->GetSDKContextID(), "sdk-9");
  ASSERT_TRUE(plugin->Start());
  // The levels include a negative one and one far above the rest, so a range check on the level
  // would show up as a failure.
  for (int level : {-1, 0, 3, 1000}) EXPECT_TRUE(plugin->ReportAlarm(level, "disk full"));
  EXPECT_TRUE(plugin->Destroy());
}

// The routers are found under their names, and a fresh instance of each answers that name.
TEST(RegisterVestrelPluginsTest, TheRoutersAreRegisteredUnderTheirNames) {
  RegisterVestrelPlugins();
  const Registry& r = Registry::Global();
  const auto* routers = r.PluginsOf(model::TypeServiceRouter);
  ASSERT_NE(routers, nullptr);
  for (const char* name : {"ruleBasedRouter", "filterOnlyRouter", "dstMetaRouter", "nearbyBasedRouter", "canaryRouter",
                           "setDivisionRouter"}) {
    // The name has to be known in two ways, through the id lookup and in the type's table of
    // factories.
    auto id = r.GetPluginId(model::TypeServiceRouter, name);
    ASSERT_TRUE(id) << name;
    auto it = routers->find(name);
    ASSERT_NE(it, routers->end()) << name;
    std::shared_ptr<Plugin> made = it->second.make();
    ASSERT_NE(made, nullptr) << name;
    EXPECT_EQ(made->Name(), name);
    EXPECT_EQ(made->Type(), model::TypeServiceRouter);
  }
  // The nearby router's settings come with it.
  EXPECT_NE(config::PluginConfigRegistry::Global().Find(model::TypeServiceRouter, "nearbyBasedRouter"), nullptr);
}

}  // namespace
}  // namespace vestrel::plugin::builtin
