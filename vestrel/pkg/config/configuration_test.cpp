// The tree as a whole: its defaulted YAML form, the system services' entries, shared sections,
// the system-service table and built-in servers, YAML input, masking and the config command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/cx_config/yaml_tree.h"
#include "vestrel/pkg/config/cli.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/config/server_services.h"
#include "testing/support/build_paths_testing.h"

namespace vestrel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The static lets a test call this first while the registration runs once, so a test also works
// when it runs alone.
void Registered() {
  static const bool once = [] {
    RegisterPluginConfigKinds();
    return true;
  }();
  (void)once;
}

// A file that cannot be opened gives an empty text, so a comparison with a missing golden file
// fails rather than passes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kGolden = std::string(CX_TESTDATA_DIR) + "/default_configuration.yaml";
const std::string kGoldenInput = std::string(CX_TESTDATA_DIR) + "/default_input.yaml";

TEST(DefaultConfiguration, YamlFormEqualsGoldenFile) {
  Registered();
  auto config = NewDefaultConfiguration({});
  const std::string yaml = config->ToYamlText();
  EXPECT_EQ(yaml, ReadFile(kGolden));
  // The figures the golden file is read for, so a regenerated file cannot drift unnoticed.
  for (const char* line : {"    connectTimeout: 500ms\n", "    messageTimeout: 1.5s\n",
                           "    serverSwitchInterval: 10m0s\n", "    maxWindowSize: 20000\n",
                           "    persistMaxWriteRetry: 5\n"}) {
    EXPECT_THAT(yaml, HasSubstr(line));
  }
  EXPECT_TRUE(config->Verify()) << "the default tree passes its own check";
}

TEST(DefaultConfiguration, YamlFormReadsBackIntoTheSameTree) {
  Registered();
  auto config = NewDefaultConfiguration({});
  // A key holding ": " and a value holding quotes and " #" would be read as other YAML if the
  // writer did not quote them.
  config->GetGlobal()->GetSystem()->SetVariable("k: v", "a \"quoted\" #text");
  config->GetGlobal()->GetAPI()->GetLocation()->SetRegion("true");
  const std::string yaml = config->ToYamlText();
  auto again = LoadConfiguration(yaml);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->SetDefault();
  EXPECT_EQ((*again)->GetGlobal()->GetSystem()->GetVariable("k: v"), "a \"quoted\" #text");
  EXPECT_EQ((*again)->GetGlobal()->GetAPI()->GetLocation()->GetRegion(), "true");
  // Entries that SetDefault failed to recognise would be added again and raise this count.
  EXPECT_EQ((*again)->GetConsumer()->GetAllServiceSpecific().size(), 4u) << "no second system entry";
  EXPECT_EQ((*again)->ToYamlText(), yaml);
}

TEST(DefaultConfiguration, HoldsTheDefaultsOfEverySection) {
  Registered();
  auto config = NewDefaultConfiguration({});
  auto* global = config->GetGlobal();
  EXPECT_TRUE(global->GetServerConnector()->GetAddresses() == getDefaultBuiltinServers("default"));
  auto* api = global->GetAPI();
  EXPECT_EQ(api->GetTimeout(), 1s);
  EXPECT_EQ(api->GetReportInterval(), 10min);
  EXPECT_EQ(api->GetMaxRetryTimes(), 1);
  EXPECT_EQ(api->GetRetryInterval(), 1s);
  EXPECT_TRUE(api->GetLocation()->IsEnableUpdate());
  auto* system = global->GetSystem();
  EXPECT_EQ(system->GetDiscoverCluster()->GetService(), "vestrel.discover");
  EXPECT_EQ(system->GetHealthCheckCluster()->GetService(), "vestrel.healthcheck");
  EXPECT_EQ(system->GetMonitorCluster()->GetService(), "vestrel.monitor");
  EXPECT_EQ(system->GetDynamicWeightCluster()->GetService(), "vestrel.dynamic.weight");
  EXPECT_EQ(system->GetDiscoverCluster()->GetNamespace(), "Vestrel");
  EXPECT_EQ(system->GetDiscoverCluster()->GetRefreshInterval(), 10min);
  // Only the four clusters above get defaults; these two stay null, so callers must test the
  // pointer.
  EXPECT_EQ(system->GetRateLimitCluster(), nullptr);
  EXPECT_EQ(system->GetMetricCluster(), nullptr);
}

TEST(DefaultConfiguration, GivenAddressesReplaceTheBuiltInServers) {
  Registered();
  auto config = NewDefaultConfiguration({"127.0.0.1:1", "127.0.0.1:2"});
  EXPECT_THAT(config->GetGlobal()->GetServerConnector()->GetAddresses(), ElementsAre("127.0.0.1:1", "127.0.0.1:2"));
  // Given addresses without a join point bring no built-in backup with them, so such a client is
  // not sent to the built-in backup servers.
  EXPECT_TRUE(config->GetGlobal()->GetServerConnector()->GetBackupAddresses().empty());
}

// ---- system-service entries ----

struct SystemEntry {
  std::string service;
};

TEST(SystemServiceEntries, FourEntriesInOrderWithTheirRoutingAndBreaker) {
  Registered();
  auto config = NewDefaultConfiguration({});
  auto entries = config->GetConsumer()->GetAllServiceSpecific();
  ASSERT_EQ(entries.size(), 4u);
  const char* services[] = {"vestrel.discover", "vestrel.healthcheck", "vestrel.monitor", "vestrel.dynamic.weight"};
  // The array gives the order in which SetDefault adds the entries; they must match it by index.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(services[i]);
    EXPECT_EQ(entries[i]->GetNamespace(), "Vestrel");
    EXPECT_EQ(entries[i]->GetService(), services[i]);
    EXPECT_THAT(entries[i]->GetServiceRouter()->GetChain(), ElementsAre("dstMetaRouter", "nearbyBasedRouter"));
    ASSERT_NE(entries[i]->GetServiceRouter()->GetNearbyConfig(), nullptr);
    EXPECT_EQ(entries[i]->GetServiceRouter()->GetNearbyConfig()->GetMatchLevel(), "region");
    ASSERT_NE(entries[i]->GetServiceCircuitBreaker()->GetErrorCountConfig(), nullptr);
    EXPECT_EQ(entries[i]->GetServiceCircuitBreaker()->GetErrorCountConfig()->GetContinuousErrorThreshold(), 1);
    // Their own sections, not the consumer's.
    EXPECT_NE(entries[i]->GetServiceCircuitBreaker(), config->GetConsumer()->GetCircuitBreaker());
  }
  // The consumer's own defaults are 10 continuous errors and zone, so the 1 and region above
  // cannot have been inherited.
  EXPECT_EQ(config->GetConsumer()->GetCircuitBreaker()->GetErrorCountConfig()->GetContinuousErrorThreshold(), 10);
  EXPECT_EQ(config->GetConsumer()->GetServiceRouter()->GetNearbyConfig()->GetMatchLevel(), "zone");
}

TEST(SystemServiceEntries, ComeAfterTheCallersAndLeaveTheCallersOwnAlone) {
  Registered();
  ConfigurationImpl config;
  config.Init();
  // This entry has the key of a system service, so SetDefault must leave it as the caller's and
  // add only the other three: 2 + 3 = 5 entries.
  auto mine = std::make_shared<ServiceSpecific>("Vestrel", "vestrel.monitor");
  mine->Init();
  mine->GetServiceRouter()->SetChain({"ruleBasedRouter"});
  config.GetConsumer()->SetServiceSpecific(mine);
  auto other = std::make_shared<ServiceSpecific>("Production", "billing");
  config.GetConsumer()->SetServiceSpecific(other);
  config.SetDefault();
  auto entries = config.GetConsumer()->GetAllServiceSpecific();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], mine.get());
  EXPECT_EQ(entries[1], other.get());
  EXPECT_EQ(entries[2]->GetService(), "vestrel.discover");
  EXPECT_EQ(entries[3]->GetService(), "vestrel.healthcheck");
  EXPECT_EQ(entries[4]->GetService(), "vestrel.dynamic.weight");
  EXPECT_THAT(mine->GetServiceRouter()->GetChain(), ElementsAre("ruleBasedRouter"));
  // The caller's entry gets the ordinary threshold of 10, not the 1 of a generated system entry.
  EXPECT_EQ(mine->GetServiceCircuitBreaker()->GetErrorCountConfig()->GetContinuousErrorThreshold(), 10);

  config.SetDefault();
  EXPECT_EQ(config.GetConsumer()->GetAllServiceSpecific().size(), 5u) << "a second SetDefault adds nothing";
  // Verify builds the lookup map, and lookups then use it instead of scanning the list. The last
  // SetDefault shows that the system entries are recognised either way.
  ASSERT_TRUE(config.Verify());
  config.SetDefault();
  EXPECT_EQ(config.GetConsumer()->GetAllServiceSpecific().size(), 5u) << "nor one after Verify built the map";
}

TEST(SystemServiceEntries, UseTheConfiguredNamesNotTheJoinPoints) {
  Registered();
  ConfigurationImpl config;
  config.Init();
  // Under this join point GetServerServices answers vestrel.discover.usa, but the entries are
  // keyed by the name in the system section, which the join point does not change.
  config.GetGlobal()->GetServerConnector()->SetJoinPoint("USA");
  config.SetDefault();
  auto entries = config.GetConsumer()->GetAllServiceSpecific();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]->GetService(), "vestrel.discover");
}

// ---- shared sections ----

TEST(ServiceSpecificEntries, WithoutSectionsShareTheConsumersObjects) {
  Registered();
  // billing has a circuit breaker of its own and no router; orders has neither, so the checks can
  // tell a private section from a shared one.
  auto config = LoadConfiguration(R"(
consumer:
  servicesSpecific:
    - namespace: Production
      service: billing
      circuitBreaker:
        sleepWindow: 45s
    - namespace: Production
      service: orders
)");
  ASSERT_TRUE(config) << config.error().Text();
  (*config)->SetDefault();
  auto* consumer = (*config)->GetConsumer();
  auto* billing = consumer->GetServiceSpecific("Production", "billing");
  auto* orders = consumer->GetServiceSpecific("Production", "orders");
  ASSERT_NE(billing, nullptr);
  ASSERT_NE(orders, nullptr);
  EXPECT_NE(billing->GetServiceCircuitBreaker(), consumer->GetCircuitBreaker());
  EXPECT_EQ(billing->GetServiceCircuitBreaker()->GetSleepWindow(), 45s);
  // The pointers are equal, so the entry refers to the consumer's section itself and not to an
  // equal copy.
  EXPECT_EQ(billing->GetServiceRouter(), consumer->GetServiceRouter());

  // Changed after SetDefault: a copy taken then would still hold the old window.
  consumer->GetCircuitBreaker()->SetSleepWindow(50s);
  EXPECT_EQ(orders->GetServiceCircuitBreaker()->GetSleepWindow(), 50s) << "the change shows through";
  EXPECT_EQ(billing->GetServiceCircuitBreaker()->GetSleepWindow(), 45s);
  EXPECT_EQ(orders->GetHealthCheck(), consumer->GetOutlierDetectionConfig());
}

TEST(ServiceSpecificEntries, RepeatedKeyReportedOnceAndLookupsGiveTheFirst) {
  Registered();
  auto config = NewDefaultConfiguration({});
  auto first = std::make_shared<ServiceSpecific>("Production", "billing");
  auto second = std::make_shared<ServiceSpecific>("Production", "billing");
  config->GetConsumer()->SetServiceSpecific(first);
  config->GetConsumer()->SetServiceSpecific(second);
  config->SetDefault();
  // No Verify has run on this tree yet, so the lookup has no map and walks the list, where the
  // first match wins.
  EXPECT_EQ(config->GetConsumer()->GetServiceSpecific("Production", "billing"), first.get()) << "by scanning";
  auto s = config->Verify();
  ASSERT_FALSE(s);
  // Two entries with one key give one error, not one for each entry. The text has a count line,
  // one tabbed line per error and an empty line at the end.
  EXPECT_EQ(s.error().Text(), "1 error occurred:\n\t* config of Production:billing repeated\n\n");
  EXPECT_EQ(config->GetConsumer()->GetServiceSpecific("Production", "billing"), first.get()) << "through the map";
}

TEST(ServiceSpecificEntries, AnEntryAddedAfterVerifyIsFoundAfterTheNextVerify) {
  Registered();
  auto config = NewDefaultConfiguration({});
  ASSERT_TRUE(config->Verify());
  auto late = std::make_shared<ServiceSpecific>("Production", "late");
  config->GetConsumer()->SetServiceSpecific(late);
  // Once the map exists lookups no longer scan the list, so the new entry stays hidden until
  // Verify rebuilds the map.
  EXPECT_EQ(config->GetConsumer()->GetServiceSpecific("Production", "late"), nullptr);
  config->SetDefault();
  ASSERT_TRUE(config->Verify());
  EXPECT_EQ(config->GetConsumer()->GetServiceSpecific("Production", "late"), late.get());
}

TEST(HealthCheckSection, OlderNameMovesIntoHealthCheck) {
  Registered();
  auto older = LoadConfiguration("consumer:\n  outlierDetection:\n    chain: [tcp]\n    when: always\n");
  ASSERT_TRUE(older);
  (*older)->SetDefault();
  auto* consumer = (*older)->GetConsumer();
  // With no healthCheck in the input the older section is moved, not copied: the old place is null
  // and the YAML form no longer names it.
  EXPECT_EQ(consumer->GetOlderOutlierDetection(), nullptr);
  EXPECT_THAT(consumer->GetOutlierDetectionConfig()->GetChain(), ElementsAre("tcp"));
  EXPECT_EQ(consumer->GetOutlierDetectionConfig()->GetConcurrency(), 10);
  EXPECT_THAT((*older)->ToYamlText(), Not(HasSubstr("outlierDetection")));

  // With both names given, healthCheck wins and the older section stays in the tree and in the
  // YAML form without effect on the chain.
  auto both = LoadConfiguration(
      "consumer:\n  outlierDetection:\n    chain: [tcp]\n  healthCheck:\n    chain: [http]\n");
  ASSERT_TRUE(both);
  (*both)->SetDefault();
  EXPECT_THAT((*both)->GetConsumer()->GetOutlierDetectionConfig()->GetChain(), ElementsAre("http"));
  ASSERT_NE((*both)->GetConsumer()->GetOlderOutlierDetection(), nullptr) << "kept and ignored";
  EXPECT_THAT((*both)->ToYamlText(), HasSubstr("  outlierDetection:\n"));
}

// ---- system-service table ----

struct ServerServicesCase {
  // An empty join point stands for the default one, as the first two rows show.
  std::string joinPoint;
  std::string discover, healthCheck, monitor, dynamicWeight;
};

class ServerServicesTest : public ::testing::TestWithParam<ServerServicesCase> {};

TEST_P(ServerServicesTest, NamesPerJoinPoint) {
  Registered();
  const auto& c = GetParam();
  auto config = NewDefaultConfiguration({});
  config->GetGlobal()->GetServerConnector()->SetJoinPoint(c.joinPoint);
  auto services = GetServerServices(*config);
  ASSERT_TRUE(services) << services.error().Text();
  ASSERT_EQ(services->size(), 4u);
  EXPECT_EQ(services->at("discover").ServiceKey_.Service, c.discover);
  EXPECT_EQ(services->at("healthCheck").ServiceKey_.Service, c.healthCheck);
  EXPECT_EQ(services->at("monitor").ServiceKey_.Service, c.monitor);
  EXPECT_EQ(services->at("dynamicWeight").ServiceKey_.Service, c.dynamicWeight);
  for (const auto& [type, svc] : *services) {
    EXPECT_EQ(svc.ServiceKey_.Namespace, "Vestrel");
    EXPECT_EQ(svc.ClusterType_, type);
  }
  EXPECT_EQ(services->at("discover").ClusterConfig, config->GetGlobal()->GetSystem()->GetDiscoverCluster());
}

// USA has its own names for discover and healthCheck only; monitor and dynamicWeight are the same
// as under default.
INSTANTIATE_TEST_SUITE_P(
    JoinPoints, ServerServicesTest,
    ::testing::Values(
        ServerServicesCase{"", "vestrel.discover", "vestrel.healthcheck", "vestrel.monitor", "vestrel.dynamic.weight"},
        ServerServicesCase{"default", "vestrel.discover", "vestrel.healthcheck", "vestrel.monitor",
                           "vestrel.dynamic.weight"},
        ServerServicesCase{"USA", "vestrel.discover.usa", "vestrel.healthcheck.usa", "vestrel.monitor",
                           "vestrel.dynamic.weight"}));

TEST(ServerServices, OwnClusterNamesKeepTheirNamespaceUnderAJoinPoint) {
  Registered();
  auto config = NewDefaultConfiguration({});
  // The join point replaces the service name but not the namespace: Mine and my.discover become
  // Mine and vestrel.discover.usa.
  config->GetGlobal()->GetSystem()->GetDiscoverCluster()->SetNamespace("Mine");
  config->GetGlobal()->GetSystem()->GetDiscoverCluster()->SetService("my.discover");
  config->GetGlobal()->GetServerConnector()->SetJoinPoint("USA");
  auto services = GetServerServices(*config);
  ASSERT_TRUE(services);
  EXPECT_EQ(services->at("discover").ServiceKey_.Namespace, "Mine");
  EXPECT_EQ(services->at("discover").ServiceKey_.Service, "vestrel.discover.usa");
  EXPECT_EQ(services->at("discover").String(),
            "{ServiceKey: {namespace: \"Mine\", service: \"vestrel.discover.usa\"}, ClusterType: discover}");
}

TEST(ServerServices, JoinPointOutsideTheTablesIsAnError) {
  Registered();
  auto config = NewDefaultConfiguration({});
  // getDefaultBuiltinServers answers an empty list for such a name; here it is an error that
  // carries the name.
  config->GetGlobal()->GetServerConnector()->SetJoinPoint("mars");
  auto services = GetServerServices(*config);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().Text(), "joinPoint: mars not in clusterVestrelServers");
}

TEST(BuiltinServers, ListsPerJoinPoint) {
  auto def = getDefaultBuiltinServers("default");
  ASSERT_EQ(def.size(), 10u);
  for (const auto& s : def) EXPECT_TRUE(s.ends_with(":8081")) << s;
  EXPECT_EQ(getDefaultBuiltinServers("singapore").size(), 2u);
  EXPECT_EQ(getDefaultBuiltinServers("USA").size(), 2u);
  EXPECT_TRUE(getDefaultBackupBuiltinServers("singapore").empty());
  EXPECT_EQ(getDefaultBackupBuiltinServers("USA"), getDefaultBackupBuiltinServers("default"));
  EXPECT_EQ(getDefaultBackupBuiltinServers("default").size(), 1u);
  EXPECT_TRUE(getDefaultBuiltinServers("mars").empty());
  ASSERT_TRUE(Builtins());
  // The seven are default, three with server lists of their own and three that repeat default's
  // list, which the loop below counts.
  EXPECT_EQ(Builtins()->joinPoints.size(), 7u);
  size_t ownLists = 0, sharing = 0;
  for (const auto& [name, jp] : Builtins()->joinPoints) {
    if (name == "default") continue;
    if (jp.servers == Builtins()->joinPoints.at("default").servers) ++sharing;
    else ++ownLists;
  }
  EXPECT_EQ(ownLists, 3u);
  EXPECT_EQ(sharing, 3u);
}

TEST(BuiltinServers, AddressesAreWrittenMostSignificantByteFirst) {
  EXPECT_EQ(IPv4Text(0x0A000102u), "10.0.1.2");
  EXPECT_EQ(IPv4Text(0xFFFFFFFFu), "255.255.255.255");
  auto tables = ParseBuiltinServers(R"(
port: 18081
joinPoints:
  default:
    servers: [127.0.0.1, 10.1.2.3]
    backup: ["localhost:18082"]
    services: {discover: d, healthCheck: h, monitor: m, dynamicWeight: w}
)");
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_EQ(tables->port, 18081);
  EXPECT_THAT(tables->joinPoints.at("default").servers, ElementsAre(0x7F000001u, 0x0A010203u));
}

// The order of the checks decides the reason when a row has more than one defect: the port is read
// before the join points, so port 70000 is reported and not the missing default.
TEST(BuiltinServers, BrokenTablesAreRefusedWithTheirReason) {
  struct Case {
    const char* yaml;
    const char* reason;
  } cases[] = {
      {"joinPoints: {}\n", "join point default is missing"},
      {"joinPoints:\n  default: {servers: [1.2.3], services: {discover: d, healthCheck: h, monitor: m, dynamicWeight: w}}\n",
       "default.servers: \"1.2.3\" is not an IPv4 address"},
      {"joinPoints:\n  default: {servers: [], services: {discover: d, healthCheck: h, monitor: m}}\n",
       "default.services.dynamicWeight is missing"},
      {"port: 70000\njoinPoints: {}\n", "port 70000 is not in 1..65535"},
      {"joinPoints:\n  \"../up\": {servers: [], services: {discover: d, healthCheck: h, monitor: m, dynamicWeight: w}}\n",
       "join point \"../up\" is not a plain name"},
      {"joinPoints:\n  a/b: {servers: [], services: {discover: d, healthCheck: h, monitor: m, dynamicWeight: w}}\n",
       "join point \"a/b\" is not a plain name"},
  };
  for (const auto& c : cases) {
    auto t = ParseBuiltinServers(c.yaml);
    ASSERT_FALSE(t) << c.yaml;
    EXPECT_EQ(t.error().Text(), std::string("built-in server table: ") + c.reason);
  }
}

// The override file replaces the tables for the whole process, once: checked in a child process
// of its own, whose tables are not read yet.
int OverriddenTablesInAFreshProcess(const std::string& file) {
  // Set before the first table lookup, because the first lookup fixes the tables for the life of
  // the process.
  setenv(kBuiltinServersEnv, file.c_str(), 1);
  auto servers = getDefaultBuiltinServers("default");
  // The port 18091 comes from the file; a table from the compiled-in data would end in 8081. Each
  // check returns its own code, which the exit status shows on failure.
  if (servers != std::vector<std::string>{"127.0.0.1:18091"}) return 1;
  if (getDefaultBackupBuiltinServers("default") != std::vector<std::string>{"127.0.0.1:18092"}) return 2;
  // The file replaces the tables as a whole and is not merged with the built-in join points.
  if (IsBuiltinJoinPoint("USA")) return 3;
  // Reading this path would fail and give an empty list, so an unchanged answer shows that the
  // variable was not read again.
  setenv(kBuiltinServersEnv, "/nonexistent", 1);
  if (getDefaultBuiltinServers("default") != servers) return 4;  // read once
  return 0;
}

// A broken override must surface in Verify: the result of SetDefault does not show it, and the
// connector is left without addresses.
int BrokenOverrideInAFreshProcess() {
  setenv(kBuiltinServersEnv, "/nonexistent/servers.yaml", 1);
  ServerConnectorConfigImpl s;
  s.Init();
  s.SetDefault();
  auto v = s.Verify();
  if (v) return 1;
  if (v.error().Text() != "1 error occurred:\n\t* built-in server table: cannot read VESTREL_BUILTIN_SERVERS file "
                          "/nonexistent/servers.yaml\n\n") {
    return 2;
  }
  // There is no fallback to the compiled-in servers when the override cannot be read.
  return s.GetAddresses().empty() ? 0 : 3;
}

TEST(BuiltinServersOverride, FileReplacesTheTablesOnce) {
  // The threadsafe style starts the test binary afresh for each child. A plain fork would copy
  // tables that an earlier test had already loaded, and setting the variable would change nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = std::string(CX_TESTDATA_DIR) + "/loopback_servers.yaml";
  EXPECT_EXIT(std::exit(OverriddenTablesInAFreshProcess(file)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(BrokenOverrideInAFreshProcess()), ::testing::ExitedWithCode(0), "");
}

// The addresses and backup addresses a server connector answers, by what is configured.
struct AddressCase {
  const char* name;
  // Whether the test sets its own addresses and its own backup; false leaves that list unset.
  bool addresses, backup;
  std::string joinPoint;
  std::vector<std::string> wantAddresses, wantBackup;
};

TEST(ServerConnectorAddresses, SevenRowTable) {
  const std::vector<std::string> mine = {"127.0.0.1:9001"};
  const std::vector<std::string> myBackup = {"127.0.0.1:9002"};
  // Backup servers come from the first that applies: the configured list, the named join point's,
  // or default's when neither addresses nor a join point is set. Row five expects none because
  // singapore has no backup servers.
  const AddressCase cases[] = {
      {"addresses set", true, false, "singapore", mine, getDefaultBackupBuiltinServers("singapore")},
      {"join point's servers", false, false, "USA", getDefaultBuiltinServers("USA"), getDefaultBackupBuiltinServers("USA")},
      {"default servers", false, false, "", getDefaultBuiltinServers("default"), getDefaultBackupBuiltinServers("default")},
      {"backup set", true, true, "", mine, myBackup},
      {"backup of join point", true, false, "singapore", mine, {}},
      {"addresses without join point: no backup", true, false, "", mine, {}},
      {"nothing: default backup", false, false, "", getDefaultBuiltinServers("default"),
       getDefaultBackupBuiltinServers("default")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither Init nor SetDefault is called, so the answers do not depend on defaults having been
    // filled.
    ServerConnectorConfigImpl s;
    if (c.addresses) s.SetAddresses(mine);
    if (c.backup) s.SetBackupAddresses(myBackup);
    s.SetJoinPoint(c.joinPoint);
    EXPECT_EQ(s.GetAddresses(), c.wantAddresses);
    EXPECT_EQ(s.GetBackupAddresses(), c.wantBackup);
  }
  EXPECT_FALSE(getDefaultBackupBuiltinServers("default").empty()) << "the table above compares something";
}

// ---- YAML input ----

TEST(ConfigurationInput, WrongTypesAreRefusedWithTheirPaths) {
  auto config = LoadConfiguration(R"(
global:
  api:
    timeout: 1
    maxRetryTimes: two
  serverConnector:
    addresses: 127.0.0.1:1
consumer:
  circuitBreaker:
    enable: maybe
)");
  // Parsing goes on after a wrong value, so one load reports all four, each with its full path.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(),
            "4 errors occurred:\n"
            "\t* global.api.timeout: 1 is not a duration (a number with a unit: 500ms, 1.5s, 10m)\n"
            "\t* global.api.maxRetryTimes: \"two\" is not a whole number\n"
            "\t* global.serverConnector.addresses: \"127.0.0.1:1\" is not a list\n"
            "\t* consumer.circuitBreaker.enable: \"maybe\" is not true or false\n\n");
}

TEST(ConfigurationInput, ExplicitZeroSurvivesDefaultsAndFailsTheCheck) {
  Registered();
  // A zero in the file differs from a setting left out: SetDefault fills the second but must not
  // touch the first.
  auto config = LoadConfiguration("global:\n  serverConnector:\n    connectTimeout: 0s\n");
  ASSERT_TRUE(config);
  (*config)->SetDefault();
  EXPECT_EQ((*config)->GetGlobal()->GetServerConnector()->GetConnectTimeout(), 0s);
  auto s = (*config)->Verify();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "1 error occurred:\n\t* global.serverConnector.connectTimeout 0s must greater than 0\n\n");
}

TEST(ConfigurationInput, DurationTexts) {
  struct Case {
    const char* text;
    // Nanoseconds expected, or none for a text that must be refused. 1h30m is 5400 s, so
    // 5400000000000; "0" needs no unit but "1" does.
    std::optional<int64_t> ns;
  } cases[] = {{"0", 0},          {"1.5s", 1500000000},      {"10m", 600000000000}, {"1h30m", 5400000000000},
               {"500ms", 500000000}, {"1\u00b5s", 1000},   {"2us", 2000},          {"-1s", -1000000000},
               {"1", std::nullopt}, {"s", std::nullopt},    {"1x", std::nullopt},   {"", std::nullopt}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.ns) {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), *c.ns) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
}

// ---- secrets ----

TEST(Secrets, TokenIsMaskedInTheYamlFormAndTheCommandsOutput) {
  Registered();
  auto config = NewDefaultConfiguration({});
  config->GetGlobal()->GetAuthority()->SetAppId("app-1");
  config->GetGlobal()->GetAuthority()->SetAppToken("s3cret");
  // The value of a variable with this name is hidden too, whereas the round trip test above reads
  // the value of "k: v" back from the YAML.
  config->GetGlobal()->GetSystem()->SetVariable("password", "s3cret");
  const std::string yaml = config->ToYamlText();
  EXPECT_THAT(yaml, Not(HasSubstr("s3cret")));
  EXPECT_THAT(yaml, HasSubstr("    appToken: \"******\"\n"));
  EXPECT_THAT(yaml, HasSubstr("    appId: app-1\n"));
  EXPECT_EQ(config->GetGlobal()->GetAuthority()->GetAppToken(), "s3cret") << "the tree keeps the value itself";

  std::ostringstream out, err;
  EXPECT_EQ(RunConfigCommand(kGoldenInput, out, err), 0) << err.str();
  // Both streams are searched, since a message could repeat a value as well as the printed tree.
  EXPECT_THAT(out.str() + err.str(), Not(HasSubstr("s3cret")));
  // Without this the search above would pass on an input that never held the token.
  EXPECT_THAT(ReadFile(kGoldenInput), HasSubstr("s3cret")) << "the input does hold the token";
}

// ---- the config command ----

TEST(ConfigCommand, GoldenInputPrintsTheGoldenFile) {
  std::ostringstream out, err;
  // The command must print the same text as NewDefaultConfiguration gives in the first test, since
  // both are compared with one golden file.
  EXPECT_EQ(RunConfigCommand(kGoldenInput, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), ReadFile(kGolden));
  EXPECT_EQ(err.str(), "");
}

TEST(ConfigCommand, FailedChecksArePrintedAndExitOne) {
  const std::string path = ::testing::TempDir() + "/bad_config.yaml";
  {
    // The inner scope closes the stream, so the text is in the file before the command opens it.
    std::ofstream f(path);
    f << "global:\n  api:\n    maxRetryTimes: -1\n  system:\n    mode: 2\n";
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunConfigCommand(path, out, err), 1);
  EXPECT_EQ(out.str(), "");
  // Verify collects the failures of different sections, so both values are reported in one run.
  EXPECT_EQ(err.str(),
            "2 errors occurred:\n\t* global.api.maxRetryTimes must be greater than 0\n"
            "\t* global.api.mode=2 is invalid, you can use no-agent(0) or with-agent(1)\n\n");
}

TEST(ConfigCommand, UnreadableFileExitsOne) {
  std::ostringstream out, err;
  EXPECT_EQ(RunConfigCommand("/nonexistent/dir/x.yaml", out, err), 1);
  // The loader's message has no line end and the command adds one; a load error that already ends
  // in one is printed as it is.
  EXPECT_EQ(err.str(), "cannot read /nonexistent/dir/x.yaml\n");
}

}  // namespace
}  // namespace vestrel::config
