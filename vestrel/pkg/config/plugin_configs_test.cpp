// The plugin-settings container and the registry of settings kinds, judged on kinds of the
// test's own in a registry of its own, and the sections' use of the process's registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/cx_config/yaml_tree.h"
#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {
namespace {

using ::testing::ElementsAre;

// A settings record with one key and a check that fails for negative values.
class Limits final : public PluginConfig {
 public:
  // Zero and the empty string count as unset, so an explicit max of 0 also becomes 7, while 3 or
  // -2 stays.
  void SetDefault() override {
    if (max == 0) max = 7;
    if (unit.empty()) unit = "ms";
  }
  cx_common::Status Verify() override {
    if (max < 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "limits.max must not be negative");
    return cx_common::Ok();
  }
  std::string_view KindName() const override { return "test.limits"; }
  YamlNode ToYaml() const override {
    auto n = YamlNode::Map();
    n.Add("max", YamlNode::Int(max));
    n.Add("unit", YamlNode::Text(unit));
    return n;
  }
  void FromYaml(const YamlReader& in) override {
    // A value of the wrong type leaves max as it was, which the test with "lots" relies on.
    in.Int("max", max);
    in.Text("unit", unit);
  }
  int64_t max = 0;
  std::string unit;
};

// A second kind with no settings, used wherever a test needs a record whose dynamic type differs
// from Limits.
class Other final : public PluginConfig {
 public:
  void SetDefault() override {}
  cx_common::Status Verify() override { return cx_common::Ok(); }
  std::string_view KindName() const override { return "test.other"; }
  YamlNode ToYaml() const override { return YamlNode::Map(); }
  void FromYaml(const YamlReader&) override {}
};

constexpr int kType = kTypeLoadBalancer;

// Returned by value so each test can change its own registry. PluginConfigs keeps only a pointer
// to it, so tests declare the registry before the container and it is destroyed after.
PluginConfigRegistry TestRegistry() {
  PluginConfigRegistry r;
  r.Register(kType, "limited", [] { return std::make_shared<Limits>(); });
  r.Register(kType, "plain", [] { return std::make_shared<Other>(); });
  // A null factory is ignored, so "none" must not show up in any container.
  r.Register(kType, "none", nullptr);
  return r;
}

// Entries are held in a map sorted by name, which lets the tests compare against a fixed order.
std::vector<std::string> Names(const PluginConfigs& c) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : c.Entries()) out.push_back(name);
  return out;
}

TEST(PluginConfigRegistry, RegistersOnlyGivenKindsAndTheLastOneWins) {
  auto r = TestRegistry();
  EXPECT_EQ(r.Find(kType, "none"), nullptr);
  ASSERT_NE(r.Find(kType, "limited"), nullptr);
  EXPECT_EQ(r.Find(kType, "limited")->name, "test.limits");
  EXPECT_EQ(r.Find(kTypeCircuitBreaker, "limited"), nullptr) << "kinds are per plugin type";
  // Registering the same name again replaces the kind as a whole, so the printed name changes with
  // the factory.
  r.Register(kType, "limited", [] { return std::make_shared<Other>(); });
  EXPECT_EQ(r.Find(kType, "limited")->name, "test.other");
}

TEST(PluginConfigs, InitMakesAnEmptyRecordPerKind) {
  auto r = TestRegistry();
  PluginConfigs c(&r);
  c.Init(kType);
  EXPECT_THAT(Names(c), ElementsAre("limited", "plain"));
  auto limited = std::dynamic_pointer_cast<Limits>(c.Get("limited"));
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->max, 0) << "no defaults before SetDefault";
  PluginConfigs unknownType(&r);
  unknownType.Init(kTypeSubScribe);
  EXPECT_TRUE(unknownType.Entries().empty());
}

TEST(PluginConfigs, SetDefaultDropsUnregisteredAndReadsGenericMaps) {
  auto r = TestRegistry();
  PluginConfigs c(&r);
  // Covers two cases at once: "color" is an unknown key inside a registered plugin, and "stranger"
  // is a plugin name without a kind.
  auto parsed = cx_config::ParseYaml("limited: {max: 3, color: red}\nstranger: {a: 1}\n");
  ASSERT_TRUE(parsed);
  std::vector<std::string> errors;
  c.FromYaml(YamlReader(*parsed, "plugin", &errors));
  EXPECT_THAT(Names(c), ElementsAre("limited", "stranger"));
  EXPECT_EQ(c.Get("limited"), nullptr) << "still a generic map";
  c.SetDefault(kType);
  // "stranger" is gone and "plain" has appeared, because SetDefault creates a record for each
  // registered name even when the YAML lacks it.
  EXPECT_THAT(Names(c), ElementsAre("limited", "plain"));
  auto limited = std::dynamic_pointer_cast<Limits>(c.Get("limited"));
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->max, 3) << "the known key keeps its value";
  EXPECT_EQ(limited->unit, "ms") << "the rest gets defaults";
  EXPECT_EQ(c.ToYaml().Render(), "limited:\n  max: 3\n  unit: ms\nplain: {}\n");
}

TEST(PluginConfigs, GenericMapWithWrongTypesStillGetsARecord) {
  auto r = TestRegistry();
  PluginConfigs c(&r);
  auto parsed = cx_config::ParseYaml("limited: {max: lots}\n");
  ASSERT_TRUE(parsed);
  c.FromYaml(YamlReader(*parsed, "plugin", nullptr));
  c.SetDefault(kType);
  auto limited = std::dynamic_pointer_cast<Limits>(c.Get("limited"));
  ASSERT_NE(limited, nullptr);
  // The unreadable text left max at 0, and SetDefault then raised it to 7.
  EXPECT_EQ(limited->max, 7);
}

TEST(PluginConfigs, VerifyNamesTheFirstFailingRecord) {
  auto r = TestRegistry();
  PluginConfigs c(&r);
  c.Init(kType);
  c.SetDefault(kType);
  EXPECT_TRUE(c.Verify());
  // Get hands out the stored record itself, so this write changes what the container checks next.
  std::dynamic_pointer_cast<Limits>(c.Get("limited"))->max = -1;
  auto s = c.Verify();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "fail to verify plugin limited config, err is limits.max must not be negative");
}

TEST(PluginConfigs, SetPluginConfig) {
  auto r = TestRegistry();
  PluginConfigs c(&r);
  c.Init(kType);
  c.SetDefault(kType);
  // The rendered text serves as a snapshot, so the rejected calls below can be shown to leave the
  // container as it was.
  const auto before = c.ToYaml().Render();

  // The name is looked up before the record is examined, so a valid Limits still fails here.
  auto s = c.SetPluginConfig(kType, "missing", std::make_shared<Limits>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "config not registered for plugin(type loadBalancer, name missing)");

  s = c.SetPluginConfig(kType, "limited", std::make_shared<Other>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "type test.other not match config type test.limits for plugin(type loadBalancer, name limited)");
  EXPECT_EQ(c.ToYaml().Render(), before) << "the container is unchanged";

  auto bad = std::make_shared<Limits>();
  // A negative value is not zero, so SetDefault leaves it and the record's own check is what
  // rejects it.
  bad->max = -2;
  s = c.SetPluginConfig(kType, "limited", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Fail to verify config value of loadBalancer:limited:  limits.max must not be negative")
      << "a single failure is prefixed as it stands";
  EXPECT_EQ(c.ToYaml().Render(), before);

  auto good = std::make_shared<Limits>();
  good->max = 9;
  ASSERT_TRUE(c.SetPluginConfig(kType, "limited", good));
  // Compares pointers: the container shares the caller's object instead of copying it.
  EXPECT_EQ(c.Get("limited"), good);
  EXPECT_EQ(good->unit, "ms") << "defaults applied before the check";
}

// The sections with the process's registry and the records this library registers.
TEST(SectionPluginConfigs, ServerConnectorRecordsAreCheckedByKind) {
  // Fills the process-wide registry. The next test calls it as well, so neither depends on the
  // other having run, and repeated registration just overwrites.
  RegisterPluginConfigKinds();
  ServerConnectorConfigImpl s;
  s.Init();
  s.SetDefault();
  const auto before = s.ToYaml().Render();

  auto wrong = s.SetPluginConfig("grpc", std::make_shared<ErrorCountRecord>());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "type errorcount.Config not match config type grpc.networkConfig for plugin(type serverConnector, name grpc)");
  EXPECT_EQ(s.ToYaml().Render(), before);

  auto tooBig = std::make_shared<GrpcNetworkRecord>();
  // One above the limit; the upper bound 524288000 is itself allowed, as the last case of this
  // test shows.
  tooBig->SetMaxCallRecvMsgSize(524288001);
  auto failed = s.SetPluginConfig("grpc", tooBig);
  ASSERT_FALSE(failed);
  // Unlike the bare Limits error, this record's failure arrives as a list, and the prefix goes on
  // the item inside it, not before the heading.
  EXPECT_EQ(failed.error().Text(),
            "1 error occurred:\n\t* Fail to verify config value of serverConnector:grpc:  grpc.maxCallRecvMsgSize must be "
            "int (0, 524288000]\n\n");
  EXPECT_EQ(s.ToYaml().Render(), before);

  auto fine = std::make_shared<GrpcNetworkRecord>();
  fine->SetMaxCallRecvMsgSize(524288000);
  ASSERT_TRUE(s.SetPluginConfig("grpc", fine));
  EXPECT_EQ(s.GetPluginConfig("grpc"), fine);
}

TEST(SectionPluginConfigs, BreakerRecordChecksReachTheTree) {
  RegisterPluginConfigKinds();
  // Each plugin entry tests something different: 101 is out of range, 0 buckets asks for the
  // default, errorCheck has no kind, and campus conflicts with zone as the maximum level.
  auto config = LoadConfiguration(R"(
consumer:
  circuitBreaker:
    plugin:
      errorRate: {errorRatePercent: 101, metricNumBuckets: 0}
      errorCheck: {x: 1}
  serviceRouter:
    plugin:
      nearbyBasedRouter: {matchLevel: zone, maxMatchLevel: campus}
)");
  ASSERT_TRUE(config) << config.error().Text();
  (*config)->SetDefault();
  auto* cb = (*config)->GetConsumer()->GetCircuitBreaker();
  EXPECT_EQ(cb->GetPluginConfig("errorCheck"), nullptr) << "no kind registered: dropped";
  // Out-of-range values survive SetDefault unchanged, which leaves them for Verify to report.
  EXPECT_EQ(cb->GetErrorRateConfig()->GetErrorRatePercent(), 101);
  EXPECT_EQ(cb->GetErrorRateConfig()->GetMetricNumBuckets(), 5) << "0 takes the default";
  auto s = (*config)->Verify();
  ASSERT_FALSE(s);
  // A container stops at its first failing record, but the tree gathers failures across sections,
  // hence one item for the router and one for the breaker. The breaker's item is itself a list
  // ending in two newlines, and the outer list adds two more, which gives the four at the end.
  EXPECT_EQ(s.error().Text(),
            "2 errors occurred:\n"
            "\t* fail to verify plugin nearbyBasedRouter config, err is maxMatchLevel \"campus\" is less than matchLevel "
            "\"zone\"\n"
            "\t* fail to verify plugin errorRate config, err is 1 error occurred:\n"
            "\t* errRate.errorRatePercent must be greater than 0 and lower than 100\n\n\n\n");
}

}  // namespace
}  // namespace vestrel::config
