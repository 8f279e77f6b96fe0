/*
 * Checks how LoadListerConfig turns a YAML text plus environment values into a listerConfig, and
 * how initConfig stores that result or ends the process. Tests build a Fixture, whose section,
 * environment and address sources are closures over data held in memory, so a load can be steered
 * from the test alone. The table-driven tests append lines to kFragLimits, which ends inside
 * global_conf, and compare the outcome with the values or message prefix in the table. The
 * initConfig tests go through the process-wide ListerConfig or a child process, and the last test
 * takes its environment from ProcessSources instead of the Fixture.
 */
#include "lister/internal/service/conf/conf.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "framework/cx_config/yaml_tree.h"
#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"

namespace lister::service::conf {
namespace {

// A well-formed file needs the two frag limits; every fixture starts from these.
constexpr std::string_view kFragLimits = "global_conf:\n  FragMaxSize: 1073741824\n  FragMaxNum: 1000\n";

// Holds what one load needs. The section closure captures this and reads root when it is called,
// so a Fixture has to stay where it was built and outlive each copy of its sources; a copied
// Fixture would still look into the first one.
struct Fixture {
  explicit Fixture(std::string yaml, std::map<std::string, std::string> env = {}, std::string ip = "10.1.2.3")
      : sink(std::make_shared<testing_support::LogSink>()), log(cx_logger::NewConsoleLogger(sink)) {
    // Keys are lowered while parsing and the section closure lowers the name asked for, so both
    // sides meet in lower case: listerInfo is kept as listerinfo and found under it.
    auto parsed = cx_config::ParseYaml(yaml, {.lowerCaseKeys = true});
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. The null value below then stands in for the tree, so that root still points at
    // something when Load runs.
    EXPECT_TRUE(parsed) << yaml;
    root = parsed ? *parsed : cx_config::Value::Null();
    sources.section = [this](std::string_view name) { return root->Find(cx_config::AsciiLower(name)); };
    // The map is captured by value and lives as long as the closure. A missing name gives an empty
    // string, so the loader cannot tell an unset variable from one set to nothing.
    sources.env = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    // An empty ip plays a machine without an outbound address: the lookup fails with "no route"
    // instead of returning an empty string.
    sources.outboundIP = [ip]() -> cx_common::Result<std::string> {
      if (ip.empty()) return cx_common::Fail("no route");
      return ip;
    };
  }
  cx_common::Result<listerConfig> Load() { return LoadListerConfig(sources, log); }

  cx_config::ValuePtr root;
  Sources sources;
  // Has to stay declared before log: members are initialised in declaration order, and the
  // initialiser of log reads sink.
  std::shared_ptr<testing_support::LogSink> sink;
  cx_logger::Logger log;
};

// Flattens the record into a map so that one EXPECT_EQ compares all the listed settings and a
// failure shows the names that differ. Flags turn into 0 or 1. A new setting is checked once it is
// added both here and in kDefaults.
std::map<std::string, int64_t> Numbers(const GlobalListerConf& g) {
  return {{"GetTaskInterval", g.GetTaskInterval},
          {"FragTimeout", g.FragTimeout},
          {"FragDeadTimeout", g.FragDeadTimeout},
          {"FragRetryMaxTimes", g.FragRetryMaxTimes},
          {"JudgeFragTimeoutInterval", g.JudgeFragTimeoutInterval},
          {"GetWorkerLevelInterval", g.GetWorkerLevelInterval},
          {"FragMaxSize", g.FragMaxSize},
          {"FragMaxNum", g.FragMaxNum},
          {"FailFilePartSize", g.FailFilePartSize},
          {"ListRate", g.ListRate},
          {"SpeedInterval", g.SpeedInterval},
          {"FragInterval", g.FragInterval},
          {"SpeedPodUnit", g.SpeedPodUnit},
          {"DefaultNoLimitSpeed", g.DefaultNoLimitSpeed},
          {"DefaultNoLimitQps", g.DefaultNoLimitQps},
          {"DefaultMaxQuarlSpeed", g.DefaultMaxQuarlSpeed},
          {"SpeedVersion", g.SpeedVersion},
          {"MaxFragNumInQueue", g.MaxFragNumInQueue},
          {"MaxRunningTask", g.MaxRunningTask},
          {"UseInternalDomain", g.UseInternalDomain},
          {"UseAccelerateDomain", g.UseAccelerateDomain},
          {"EnableLocalManifestURL", g.EnableLocalManifestURL}};
}

// What a file holding only the frag limits yields.
const std::map<std::string, int64_t> kDefaults = {
    {"GetTaskInterval", 60},         {"FragTimeout", 600},          {"FragDeadTimeout", 86400},
    {"FragRetryMaxTimes", 3},        {"JudgeFragTimeoutInterval", 30}, {"GetWorkerLevelInterval", 60},
    {"FragMaxSize", 1073741824},     {"FragMaxNum", 1000},          {"FailFilePartSize", 2097152},
    {"ListRate", 5},                 {"SpeedInterval", 60},         {"FragInterval", 10},
    {"SpeedPodUnit", 10000000},      {"DefaultNoLimitSpeed", 2000}, {"DefaultNoLimitQps", 3000},
    {"DefaultMaxQuarlSpeed", 500000000}, {"SpeedVersion", 2},       {"MaxFragNumInQueue", 100},
    {"MaxRunningTask", 100},         {"UseInternalDomain", 0},      {"UseAccelerateDomain", 0},
    {"EnableLocalManifestURL", 0}};

// A case lists just what differs from kDefaults, so it also proves that setting one key leaves the
// others alone.
TEST(ListerConfigTest, GlobalKeysTakeTheirDefaultsMinimumsAndForcedValues) {
  struct Case {
    std::string name;
    std::string keys;                         // lines added under global_conf
    std::map<std::string, int64_t> changed;   // what differs from kDefaults
  };
  // Two rules are told apart here. A minimum lifts smaller values: GetTaskInterval 59 loads as 60,
  // while 61 stays. A default replaces values below one: FragTimeout -4 loads as 600, yet 5 stays
  // 5 although it is far under the default. SpeedVersion follows neither, since 1 and 7 both load
  // as 2.
  const std::vector<Case> cases = {
      {"only the frag limits", "", {}},
      {"minimum raises 59", "  GetTaskInterval: 59\n", {}},
      {"minimum keeps 61", "  GetTaskInterval: 61\n", {{"GetTaskInterval", 61}}},
      {"forced allocator", "  SpeedVersion: 1\n", {}},
      {"forced allocator from above", "  SpeedVersion: 7\n", {}},
      {"time-outs 0 each take their own default", "  FragTimeout: 0\n  FragDeadTimeout: 0\n", {}},
      {"one time-out set leaves the other's default", "  FragTimeout: 5\n  FragDeadTimeout: 0\n", {{"FragTimeout", 5}}},
      {"the other way round", "  FragTimeout: -4\n  FragDeadTimeout: 7\n", {{"FragDeadTimeout", 7}}},
      {"snake case is not a member name", "  get_task_interval: 120\n  frag_timeout: 9\n", {}},
      {"member names match without regard to case", "  gettaskinterval: 120\n  FRAGTIMEOUT: 9\n",
       {{"GetTaskInterval", 120}, {"FragTimeout", 9}}},
      {"minimums", "  JudgeFragTimeoutInterval: 29\n  GetWorkerLevelInterval: 1\n  FailFilePartSize: 2097151\n"
                   "  SpeedInterval: 59\n  FragInterval: 9\n  SpeedPodUnit: 9999999\n", {}},
      {"minimums kept above", "  JudgeFragTimeoutInterval: 31\n  GetWorkerLevelInterval: 61\n  FailFilePartSize: 2097153\n"
                              "  SpeedInterval: 61\n  FragInterval: 11\n  SpeedPodUnit: 10000001\n",
       {{"JudgeFragTimeoutInterval", 31}, {"GetWorkerLevelInterval", 61}, {"FailFilePartSize", 2097153},
        {"SpeedInterval", 61}, {"FragInterval", 11}, {"SpeedPodUnit", 10000001}}},
      {"defaults below one", "  FragRetryMaxTimes: 0\n  ListRate: -1\n  DefaultNoLimitSpeed: 0\n  DefaultNoLimitQps: 0\n"
                             "  DefaultMaxQuarlSpeed: 0\n  MaxFragNumInQueue: 0\n  MaxRunningTask: -5\n", {}},
      {"set values above one stay", "  FragRetryMaxTimes: 1\n  ListRate: 1\n  DefaultNoLimitSpeed: 1\n  DefaultNoLimitQps: 1\n"
                                    "  DefaultMaxQuarlSpeed: 1\n  MaxFragNumInQueue: 1\n  MaxRunningTask: 1\n",
       {{"FragRetryMaxTimes", 1}, {"ListRate", 1}, {"DefaultNoLimitSpeed", 1}, {"DefaultNoLimitQps", 1},
        {"DefaultMaxQuarlSpeed", 1}, {"MaxFragNumInQueue", 1}, {"MaxRunningTask", 1}}},
      {"flags", "  UseInternalDomain: true\n  UseAccelerateDomain: true\n  EnableLocalManifestURL: true\n",
       {{"UseInternalDomain", 1}, {"UseAccelerateDomain", 1}, {"EnableLocalManifestURL", 1}}},
      {"a key written without a value stays zero", "  GetTaskInterval:\n", {}},
      {"unknown keys are ignored", "  NoSuchKey: \"text\"\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The added lines keep the two-space indent, so YAML reads them as further members of the
    // global_conf block that kFragLimits left open.
    Fixture f(std::string(kFragLimits) + c.keys);
    auto cfg = f.Load();
    // Stops the whole test, not just this case, since cfg is dereferenced right after.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // A fresh copy per case, so that a changed value does not leak into the next one.
    auto want = kDefaults;
    for (const auto& [k, v] : c.changed) want[k] = v;
    EXPECT_EQ(Numbers(cfg->GlobalConf), want);
  }
}

// The sections start in column zero, which closes global_conf. Port is quoted because it is a text
// setting, and text settings take no bare number: the death test below has Token: 5 refused.
TEST(ListerConfigTest, OtherSectionsDecode) {
  Fixture f(std::string(kFragLimits) +
            "quenlor_cloud: {SecretId: id1, SecretKey: key1, Host: api.example, Region: r1, Bucket: b1}\n"
            "pprof_conf: {Port: \"6060\", IsOpen: true}\n"
            "rpc_conf: {Token: tok-1, TlsCertFile: /etc/k/lister.pem, TlsKeyFile: /etc/k/lister-key.pem, "
            "TlsClientCaFile: /etc/k/workers-ca.pem}\n"
            "platforms: {s3: true, oss: false}\n"
            "regions: {r1: true}\n"
            "listerInfo: {Mode: 0, ListerIp: 10.0.0.9}\n"
            "increase_conf: {SecretId: iid, SecretKey: ikey}\n"
            "vabo_conf_ex: {Enable: true, Prefix: rep, Bucket: rb, Region: rr, SecretId: rid, SecretKey: rkey}\n"
            "obs_conf: {IsParallelFileSystem: true, ParallelFileSystemBuckets: [p1, p2]}\n"
            "diversion_conf: {Enabled: true, URL: http://div.example, DiversionId: [d1]}\n");
  auto cfg = f.Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->QuenlorCloud.SecretKey, "key1");
  EXPECT_EQ(cfg->QuenlorCloud.Host, "api.example");
  EXPECT_EQ(cfg->PProfConfig.Port, "6060");
  EXPECT_TRUE(cfg->PProfConfig.IsOpen);
  EXPECT_EQ(cfg->RpcConfig.Token, "tok-1");
  // Read through Tls() rather than from the settings themselves, so the step that carries the
  // three paths into ServerTls is covered too.
  const cxgrpc::utils::ServerTls tls = cfg->RpcConfig.Tls();
  EXPECT_EQ(tls.CertFile, "/etc/k/lister.pem");
  EXPECT_EQ(tls.KeyFile, "/etc/k/lister-key.pem");
  EXPECT_EQ(tls.ClientCaFile, "/etc/k/workers-ca.pem");
  // An entry set to false is kept, not dropped: a platform that is switched off stays
  // distinguishable from one that is not listed.
  EXPECT_EQ(cfg->Platforms, (std::map<std::string, bool>{{"oss", false}, {"s3", true}}));
  EXPECT_EQ(cfg->Regions, (std::map<std::string, bool>{{"r1", true}}));
  EXPECT_EQ(cfg->ListerInfo.Mode, 0);
  EXPECT_EQ(cfg->ListerInfo.ListerIp, "10.0.0.9");
  EXPECT_EQ(cfg->IncreaseConfig.SecretKey, "ikey");
  EXPECT_TRUE(cfg->VaboConfEx.Enable);
  EXPECT_EQ(cfg->VaboConfEx.Prefix, "rep");
  EXPECT_EQ(cfg->ObsConfig.ParallelFileSystemBuckets, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(cfg->DiversionConfig.DiversionId, (std::vector<std::string>{"d1"}));
  EXPECT_EQ(cfg->DiversionConfig.URL, "http://div.example");
}

// Covers the fallback for an empty id list, the mode that skips the section, and a failing address
// lookup.
TEST(ListerConfigTest, DiversionIdDefaultsToTheOutboundAddressInInnerModeOnly) {
  {
    // Mode is left out and so stays 0, the inner mode. With no DiversionId given, the list becomes
    // the single address 10.9.8.7.
    Fixture f(std::string(kFragLimits) + "diversion_conf: {Enabled: true}\n", {}, "10.9.8.7");
    auto cfg = f.Load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->DiversionConfig.DiversionId, (std::vector<std::string>{"10.9.8.7"}));
  }
  {
    // Outer mode does not read the section at all, not even a broken one.
    Fixture f(std::string(kFragLimits) + "listerInfo: {Mode: 1}\ndiversion_conf: {Enabled: \"yes\"}\n");
    auto cfg = f.Load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_FALSE(cfg->DiversionConfig.Enabled);
    EXPECT_TRUE(cfg->DiversionConfig.DiversionId.empty());
  }
  {
    // The empty ip makes the lookup fail, and that failure must fail the whole load rather than
    // leave an empty id list.
    Fixture f(std::string(kFragLimits) + "diversion_conf: {Enabled: true}\n", {}, "");
    auto cfg = f.Load();
    ASSERT_FALSE(cfg);
    // The expected text is the message "failed to get outbound ip" followed directly by the cause
    // "no route"; the comparison is exact, so a change to either part or to the way they are
    // joined shows up here.
    EXPECT_EQ(cfg.error().Text(), "failed to get outbound ipno route");
  }
}

// A variable wins over the file only when it is usable; the unusable values in the table must
// leave the file's value in force, without failing the load.
TEST(ListerConfigTest, EnvironmentOverrides) {
  // The three numbers differ from the defaults on purpose: 300 against 2000, 400 against 3000,
  // 600000000 against 500000000. A load that fell back to the default instead of the file value
  // would therefore be noticed.
  const std::string file = std::string(kFragLimits) +
                           "  DefaultNoLimitSpeed: 300\n  DefaultNoLimitQps: 400\n  DefaultMaxQuarlSpeed: 600000000\n"
                           "platforms: {s3: true}\nregions: {r1: true}\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // The expected order is speed, qps, quarl, while the cases name the QPS variable first: QPS 5,
    // SPEED 7 and QUARL 9 are written as 7, 5, 9.
    int64_t speed, qps, quarl;
    std::map<std::string, bool> platforms, regions;
  };
  const std::map<std::string, bool> filePlatforms{{"s3", true}}, fileRegions{{"r1", true}};
  // A number has to fill the whole text, so "12x" and " 5" are refused rather than read as 12 and
  // 5. Names are split at "|" and replace the map as a whole: "a|b" gives a and b, and r1 from the
  // file is gone.
  const std::vector<Case> cases = {
      {"nothing set", {}, 300, 400, 600000000, filePlatforms, fileRegions},
      {"empty values are unset", {{"DRAVO-PLATFORM", ""}, {"DRAVO-REGION", ""}, {"DRAVO-DEFAULT-QPS", ""}},
       300, 400, 600000000, filePlatforms, fileRegions},
      {"invalid numbers leave the file value", {{"DRAVO-DEFAULT-QPS", "abc"}, {"DRAVO-DEFAULT-SPEED", "12x"},
                                                {"DRAVO-MAX-QUARL-SPEED", " 5"}},
       300, 400, 600000000, filePlatforms, fileRegions},
      {"zero and negative leave the file value", {{"DRAVO-DEFAULT-QPS", "0"}, {"DRAVO-DEFAULT-SPEED", "-3"}},
       300, 400, 600000000, filePlatforms, fileRegions},
      {"positive numbers replace, below the defaults too",
       {{"DRAVO-DEFAULT-QPS", "5"}, {"DRAVO-DEFAULT-SPEED", "7"}, {"DRAVO-MAX-QUARL-SPEED", "9"}},
       7, 5, 9, filePlatforms, fileRegions},
      {"names replace the maps, exactly as written", {{"DRAVO-PLATFORM", "S3"}, {"DRAVO-REGION", "a|b"}},
       300, 400, 600000000, {{"S3", true}}, {{"a", true}, {"b", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(file, c.env);
    auto cfg = f.Load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->GlobalConf.DefaultNoLimitSpeed, c.speed);
    EXPECT_EQ(cfg->GlobalConf.DefaultNoLimitQps, c.qps);
    EXPECT_EQ(cfg->GlobalConf.DefaultMaxQuarlSpeed, c.quarl);
    EXPECT_EQ(cfg->Platforms, c.platforms);
    EXPECT_EQ(cfg->Regions, c.regions);
  }
}

// The secrets all end differently, so a leaked one tells which section it came from.
TEST(ListerConfigTest, NoConfiguredSecretReachesTheLog) {
  Fixture f(std::string(kFragLimits) +
            "quenlor_cloud: {SecretId: pub-1, SecretKey: qc-secret-Zx1}\n"
            "increase_conf: {SecretId: pub-2, SecretKey: incr-secret-Zx2}\n"
            "vabo_conf_ex: {SecretId: pub-3, SecretKey: vabo-secret-Zx3}\n"
            "obs_conf: {SecretKey: obs-secret-Zx4}\n"
            "rpc_conf: {Token: rpc-secret-Zx6}\n"
            "listerInfo: {Mode: 0, Password: info-secret-Zx5}\n");
  auto cfg = f.Load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const std::string text = f.sink->Text();
  // Proves first that the sections were logged at all; without this, the search for secrets below
  // would also pass on an empty log.
  for (const char* message : {"listerInfo", "incrConf", "vaboConfEx", "obsConf", "diversion_conf", "ListerConfig"})
    EXPECT_NE(text.find(message), std::string::npos) << message;
  for (const char* secret : {"qc-secret-Zx1", "incr-secret-Zx2", "vabo-secret-Zx3", "obs-secret-Zx4", "info-secret-Zx5",
                             "rpc-secret-Zx6"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  // The public halves stay readable: masking is by name, not everything.
  EXPECT_NE(text.find("pub-1"), std::string::npos);
  EXPECT_NE(text.find("pub-3"), std::string::npos);
}

// Besides the prefix, this pins that values are not converted between types: a quoted "60" is no
// number, 1 is no flag, and a lone text is no list.
TEST(ListerConfigTest, DecodingErrorsNameTheSection) {
  struct Case {
    std::string name, yaml, prefix;
  };
  // 3000000000 is above 2147483647, the largest int32, and has to be refused rather than wrapped
  // to a negative interval.
  const std::vector<Case> cases = {
      {"quoted number", "  GetTaskInterval: \"60\"\n", "init global config error"},
      {"int32 overflow", "  GetTaskInterval: 3000000000\n", "init global config error"},
      {"frag size 0", "  FragMaxSize: 0\n", "init global config error"},
      {"pprof", "pprof_conf: {IsOpen: \"true\"}\n", "init pprof config error"},
      {"cloud", "quenlor_cloud: {SecretId: [a]}\n", "init quenlor cloud config error"},
      {"platforms", "platforms: [s3]\n", "init platforms config error"},
      {"regions", "regions: {r1: \"yes\"}\n", "init regions config error"},
      {"listerInfo", "listerInfo: {Mode: 300}\n", "init listerInfo config error"},
      {"increase", "increase_conf: text\n", "init increase_conf config error"},
      {"vabo_conf_ex", "vabo_conf_ex: {Enable: 1}\n", "init vabo_conf_ex config error"},
      {"obs", "obs_conf: {ParallelFileSystemBuckets: [[a]]}\n", "init obs_conf config error"},
      {"diversion", "diversion_conf: {DiversionId: d1}\n", "init diversion config error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A number inside global_conf goes after the frag limits; a section after the whole block.
    Fixture f(std::string(kFragLimits) + c.yaml);
    auto cfg = f.Load();
    ASSERT_FALSE(cfg);
    // With start position 0, rfind can match at the very beginning only, so this is a starts-with
    // test that does not search the rest of the text.
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
    // Something must follow the prefix: the section name alone would not tell which value is
    // wrong.
    EXPECT_GT(cfg.error().Text().size(), c.prefix.size());
  }
}

// The two frag limits have no default when loading. An empty document, a missing FragMaxNum and a
// FragMaxSize of 0 are refused alike, so zero counts as not set.
TEST(ListerConfigTest, MissingFragLimitsAreRefused) {
  for (std::string yaml : {std::string(""), std::string("global_conf:\n  FragMaxSize: 10\n"),
                           std::string("global_conf:\n  FragMaxNum: 10\n  FragMaxSize: 0\n")}) {
    SCOPED_TRACE(yaml);
    Fixture f(yaml);
    auto cfg = f.Load();
    ASSERT_FALSE(cfg);
    // The searched text stops after FragMax, so it accepts a message about either limit.
    EXPECT_NE(cfg.error().Text().find("init global config error'FragMax"), std::string::npos) << cfg.error().Text();
  }
}

// initConfig itself: a bad section ends the process with exit code 1 and the section's message
// on the (fatal) log line; a good one fills ListerConfig.
class InitConfigDeathTest : public ::testing::Test {};

// Runs in the child process of a death test. The logger writes to stderr because EXPECT_EXIT
// matches its pattern against the child's stderr; text kept in the Fixture's sink would be lost
// with the child.
void RunInit(const std::string& yaml) {
  Fixture f(yaml);
  initConfig(f.sources, cx_logger::NewConsoleLogger(cx_logger::StderrWriter()));
}

TEST_F(InitConfigDeathTest, BadSectionsEndTheProcess) {
  // In this style the child starts the test binary anew and runs this test up to the death
  // statement, instead of going on from a plain fork, which would carry over locks held by other
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string yaml, message;
  };
  // The messages are used as patterns matched anywhere in the output. Quotes stand for themselves,
  // but a dot or bracket in a new message would need escaping. The last case leaves kFragLimits
  // out, since it needs FragMaxSize to be absent.
  const std::vector<Case> cases = {
      {std::string(kFragLimits) + "  GetTaskInterval: \"60\"\n", "init global config error'GetTaskInterval'"},
      {std::string(kFragLimits) + "pprof_conf: [1]\n", "init pprof config error"},
      {std::string(kFragLimits) + "quenlor_cloud: 5\n", "init quenlor cloud config error"},
      {std::string(kFragLimits) + "platforms: {a: 1}\n", "init platforms config error"},
      {std::string(kFragLimits) + "regions: text\n", "init regions config error"},
      {std::string(kFragLimits) + "listerInfo: {Mode: \"1\"}\n", "init listerInfo config error"},
      {std::string(kFragLimits) + "increase_conf: {SecretKey: 5}\n", "init increase_conf config error"},
      {std::string(kFragLimits) + "rpc_conf: {Token: 5}\n", "init rpc config error"},
      {std::string(kFragLimits) + "vabo_conf_ex: {Prefix: {a: b}}\n", "init vabo_conf_ex config error"},
      {std::string(kFragLimits) + "obs_conf: {IsParallelFileSystem: \"true\"}\n", "init obs_conf config error"},
      {std::string(kFragLimits) + "diversion_conf: {Enabled: \"true\"}\n", "init diversion config error"},
      {"global_conf:\n  FragMaxNum: 10\n", "init global config error'FragMaxSize'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Demands a regular exit with code 1, so a child ended by a signal or an abort fails the case
    // even when the message was printed.
    EXPECT_EXIT(RunInit(c.yaml), ::testing::ExitedWithCode(1), c.message);
  }
}

// ListerConfig belongs to the process and keeps these values, Mode 1 included, after the test
// ends; a later test that reads it has to set it first.
TEST(InitConfigTest, FillsTheProcessRecord) {
  Fixture f(std::string(kFragLimits) + "  GetTaskInterval: 90\nlisterInfo: {Mode: 1}\n");
  initConfig(f.sources, f.log);
  EXPECT_EQ(ListerConfig.GlobalConf.GetTaskInterval, 90);
  EXPECT_EQ(ListerConfig.ListerInfo.Mode, 1);
}

}  // namespace
}  // namespace lister::service::conf

namespace lister::service::conf {
namespace {

// The variables' names hold "-", which a shell cannot export: the process's own environment is
// read through getenv, set here with setenv.
TEST(ListerConfigTest, ProcessEnvironmentIsRead) {
  ASSERT_EQ(setenv("DRAVO-REGION", "a|b", 1), 0);
  ASSERT_EQ(setenv("DRAVO-DEFAULT-QPS", "5", 1), 0);
  Fixture f(std::string(kFragLimits) + "regions: {r1: true}\n");
  Sources s = ProcessSources();
  // Just the section source is replaced, so the variables still come from the process. The closure
  // points into f, which therefore has to live until the load is done.
  s.section = f.sources.section;
  auto cfg = LoadListerConfig(s, f.log);
  // Unset before the first ASSERT on the result, because a failing ASSERT returns at once and
  // would leave the variables set for the tests that follow.
  unsetenv("DRAVO-REGION");
  unsetenv("DRAVO-DEFAULT-QPS");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Regions, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_EQ(cfg->GlobalConf.DefaultNoLimitQps, 5);
}

}  // namespace
}  // namespace lister::service::conf
