/*
 * Checks LoadWorkerConfig against configuration text held in memory, with the environment, the
 * host address and the host memory all supplied by lambdas, so no result depends on the machine
 * running the tests. A test builds a Fixture from YAML, calls Load, then compares the returned
 * record, the returned error or the captured log text. The table-driven tests make a new Fixture
 * for each row, which keeps the log counts and the settings of one row out of the next. Together
 * they pin the order of the steps: file values are decoded, clamps and defaults are applied, and
 * only then do environment overrides replace the result.
 */
#include "worker/conf/conf.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "framework/cx_config/yaml_tree.h"
#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"

namespace worker::conf {
namespace {

// Fixed at 8 GiB so that the derived ChanSize is predictable: half of it, 4294967296 bytes,
// divided by a MemWidthCap of 131072 gives 32768.
constexpr uint64_t kHostMemory = 8ull << 30;

// Holds one configuration tree, the sources that read it and a log that writes into memory. The
// get lambda captures this, so a Fixture has to stay where it was built: a copy or a moved object
// would still read the root of the first one. sink is declared before log because members are
// initialised in declaration order and log is made from sink.
struct Fixture {
  explicit Fixture(std::string yaml, std::map<std::string, std::string> env = {}, std::string ip = "10.1.2.3")
      : sink(std::make_shared<testing_support::LogSink>()), log(cx_logger::NewConsoleLogger(sink)) {
    // The port is mandatory, so tests about other settings get a valid one here. The search covers
    // the whole text, so a mention inside a YAML comment also stops the addition. The leading
    // newline ends a last line that has no newline of its own.
    if (yaml.find("gRPCPort") == std::string::npos) yaml += "\ngRPCPort: \"1950\"\n";
    auto parsed = cx_config::ParseYaml(yaml, {.lowerCaseKeys = true});
    // An ASSERT macro returns from the function and so cannot be used in a constructor. A parse
    // error is recorded here instead, and the null tree on the next line keeps root from being an
    // empty pointer.
    EXPECT_TRUE(parsed) << yaml;
    root = parsed ? *parsed : cx_config::Value::Null();
    // The parser has lowered the keys of the tree, so the requested name has to be lowered as
    // well: "globalConf" is found under "globalconf". root is read at the time of each call, so a
    // test may replace the tree after construction.
    sources.get = [this](std::string_view name) { return root->Find(cx_config::AsciiLower(name)); };
    // A variable that is not in the map reads as empty text, the same as one set to an empty
    // value, which is what Sources::env promises.
    sources.env = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    sources.localIp = [ip]() -> cx_common::Result<std::string> {
      // An empty ip plays a host without a usable IPv4 address.
      if (ip.empty()) return cx_common::Fail("ERR_NO_LOCAL_IP_FOUND");
      return ip;
    };
    sources.totalMemory = [] { return kHostMemory; };
  }
  std::expected<workerConfig, LoadError> Load() { return LoadWorkerConfig(sources, log); }

  cx_config::ValuePtr root;
  Sources sources;
  std::shared_ptr<testing_support::LogSink> sink;
  cx_logger::Logger log;
};

// Every clamped key by name, in the order the rules apply.
int64_t& Key(GlobalWorkerConf& g, const std::string& name) {
  // Pointers to members let a table row name its field as text, with the same name serving as the
  // YAML key and as the field to check. The map is built once, on the first call.
  static const std::map<std::string, int64_t GlobalWorkerConf::*> keys = {
      {"ReportWorkerInterval", &GlobalWorkerConf::ReportWorkerInterval},
      {"UpdateFragResultRetryNum", &GlobalWorkerConf::UpdateFragResultRetryNum},
      {"UpdateFragResultSleepTime", &GlobalWorkerConf::UpdateFragResultSleepTime},
      {"QueryTaskStateInterval", &GlobalWorkerConf::QueryTaskStateInterval},
      {"FileMigrateRetryInterval", &GlobalWorkerConf::FileMigrateRetryInterval},
      {"FileMigrateTryTimes", &GlobalWorkerConf::FileMigrateTryTimes},
      {"MaxValidFileLoad", &GlobalWorkerConf::MaxValidFileLoad},
      {"PartSize", &GlobalWorkerConf::PartSize},
      {"FileMaxSize", &GlobalWorkerConf::FileMaxSize},
      {"FileConcurrentNum", &GlobalWorkerConf::FileConcurrentNum},
      {"PerHostMaxIdle", &GlobalWorkerConf::PerHostMaxIdle},
      {"GlobalStandAloneFlowSpeed", &GlobalWorkerConf::GlobalStandAloneFlowSpeed},
      {"MemWidthCap", &GlobalWorkerConf::MemWidthCap},
      {"ChanSize", &GlobalWorkerConf::ChanSize},
      {"PoolExpansionThreshold", &GlobalWorkerConf::PoolExpansionThreshold},
      {"GlobalSrcGetQps", &GlobalWorkerConf::GlobalSrcGetQps},
      {"GlobalSrcNotGetQps", &GlobalWorkerConf::GlobalSrcNotGetQps},
      {"GlobalDstNotGetQps", &GlobalWorkerConf::GlobalDstNotGetQps},
      {"BaseWorkerMaxConcurrentFileNum", &GlobalWorkerConf::BaseWorkerMaxConcurrentFileNum},
      {"TaskMaxFileNum", &GlobalWorkerConf::TaskMaxFileNum},
      {"SchInterval", &GlobalWorkerConf::SchInterval},
      {"Ssthresh", &GlobalWorkerConf::Ssthresh},
      {"TrafficLimit", &GlobalWorkerConf::TrafficLimit},
      {"RpcConcurrentNum", &GlobalWorkerConf::RpcConcurrentNum},
      {"DownloadPartTimeout", &GlobalWorkerConf::DownloadPartTimeout},
      {"UploadPartTimeout", &GlobalWorkerConf::UploadPartTimeout},
      {"MemGCInterval", &GlobalWorkerConf::MemGCInterval},
  };
  auto it = keys.find(name);
  // A misspelled name in a table throws and fails the test, rather than checking some other field.
  if (it == keys.end()) throw std::out_of_range(name);
  return g.*(it->second);
}

TEST(WorkerConfigTest, EveryKeyTakesItsDefaultOrClamp) {
  struct Case {
    std::string key;
    std::string yaml;  // the key's line in globalConf; empty: the key absent
    int64_t want;
  };
  // Values on both sides of a limit show where each rule starts: PartSize 1048575 is raised to
  // 1048576, while 1048576 stays. TrafficLimit has an upper rule too, and it does not stop at the
  // edge: 838860799 is kept but 838860800 becomes 100000000. PoolExpansionThreshold replaces only
  // zero, so -3 survives, unlike DownloadPartTimeout, where -5 becomes 300.
  const Case cases[] = {
      {"ReportWorkerInterval", "", 5},
      {"ReportWorkerInterval", "0", 5},
      {"ReportWorkerInterval", "7", 7},
      {"UpdateFragResultRetryNum", "-1", 10},
      {"UpdateFragResultRetryNum", "1", 1},
      {"UpdateFragResultSleepTime", "0", 5},
      {"QueryTaskStateInterval", "0", 5},
      {"QueryTaskStateInterval", "9", 9},
      {"FileMigrateRetryInterval", "0", 5},
      {"FileMigrateTryTimes", "0", 3},
      {"FileMigrateTryTimes", "4", 4},
      {"MaxValidFileLoad", "0", 1},
      {"MaxValidFileLoad", "3", 3},
      {"PartSize", "0", 1048576},
      {"PartSize", "1048575", 1048576},
      {"PartSize", "1048576", 1048576},
      {"PartSize", "8388608", 8388608},
      {"FileMaxSize", "0", 322122547200},
      {"FileMaxSize", "322122547199", 322122547200},
      {"FileMaxSize", "322122547201", 322122547201},
      {"FileConcurrentNum", "0", 100},
      {"FileConcurrentNum", "20", 20},
      {"PerHostMaxIdle", "0", 100},
      {"GlobalStandAloneFlowSpeed", "0", 10000000000},
      {"MemWidthCap", "0", 131072},
      {"MemWidthCap", "4096", 4096},
      {"ChanSize", "", static_cast<int64_t>(kHostMemory / 2 / 131072)},
      {"ChanSize", "12", 12},
      {"PoolExpansionThreshold", "0", 50},
      {"PoolExpansionThreshold", "-3", -3},
      {"PoolExpansionThreshold", "8", 8},
      {"GlobalSrcGetQps", "0", 30000},
      {"GlobalSrcNotGetQps", "0", 30000},
      {"GlobalDstNotGetQps", "0", 30000},
      {"GlobalDstNotGetQps", "15", 15},
      {"BaseWorkerMaxConcurrentFileNum", "0", 5000},
      {"TaskMaxFileNum", "0", 1000},
      {"SchInterval", "0", 60},
      {"Ssthresh", "0", 512},
      {"TrafficLimit", "0", 1000000},
      {"TrafficLimit", "1000000", 1000000},
      {"TrafficLimit", "1000001", 1000001},
      {"TrafficLimit", "838860799", 838860799},
      {"TrafficLimit", "838860800", 100000000},
      {"RpcConcurrentNum", "0", 10},
      {"RpcConcurrentNum", "3", 3},
      // The time limits: 0 would end every part attempt at once.
      {"DownloadPartTimeout", "0", 300},
      {"DownloadPartTimeout", "-5", 300},
      {"DownloadPartTimeout", "30", 30},
      {"UploadPartTimeout", "0", 60},
      {"UploadPartTimeout", "45", 45},
      // Keys without a rule stay as written.
      {"MemGCInterval", "0", 0},
      {"MemGCInterval", "-2", -2},
  };
  for (const Case& c : cases) {
    std::string yaml = "globalConf:\n";
    // For an absent key the section is left with its heading and no entries, so these rows also
    // show that such a section still loads.
    if (!c.yaml.empty()) yaml += "  " + c.key + ": " + c.yaml + "\n";
    // ChanSize is derived from MemWidthCap, so its rows write a zero cap, which the clamp turns
    // into 131072 before the division. The row with 12 shows that a value from the file wins over
    // the derived one.
    if (c.key == "ChanSize") yaml += "  MemWidthCap: 0\n";
    Fixture f(yaml);
    auto got = f.Load();
    // Has to stop the test on failure, since the next line reads through got, which holds no
    // record after an error.
    ASSERT_TRUE(got) << c.key << " " << got.error().error.Text();
    EXPECT_EQ(Key(got->GlobalConf, c.key), c.want) << c.key << " = " << c.yaml;
  }
}

// The cap must be settled before ChanSize is computed. Here 4294967296 / 1048576 gives 4096;
// dividing by the default cap would give 32768.
TEST(WorkerConfigTest, ChanSizeUsesTheFinalMemWidthCap) {
  Fixture f("globalConf:\n  MemWidthCap: 1048576\n");
  auto got = f.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GlobalConf.ChanSize, static_cast<int64_t>(kHostMemory / 2 / 1048576));
}

TEST(WorkerConfigTest, AppliedTimeLimitDefaultsAreLogged) {
  // Only the upload limit is written, so the download limit and the lister's dial limit are the
  // two that fall back to defaults.
  Fixture f("globalConf:\n  UploadPartTimeout: 45\n");
  auto got = f.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ListerConnConfig.Timeout, kDefaultListerDialTimeout);
  std::string text = f.sink->Text();
  EXPECT_NE(text.find("DownloadPartTimeout"), std::string::npos);
  EXPECT_EQ(f.sink->Count("default applied"), 2u) << text;  // download limit and dial limit, not upload
}

TEST(WorkerConfigTest, ListerAccessSettingsDecodeAndTheTokenIsNeverLogged) {
  Fixture f("listerConf:\n  Addr: lister.internal:1949\n  Token: lister-t0ken-5d2\n"
            "  TlsCaFile: /etc/k/lister-ca.pem\n  TlsServerName: lister.internal\n"
            "  TlsCertFile: /etc/k/worker.pem\n  TlsKeyFile: /etc/k/worker-key.pem\n");
  auto got = f.Load();
  ASSERT_TRUE(got) << got.error().error.Text();
  const auto& l = got->ListerConnConfig;
  EXPECT_EQ(l.Token, "lister-t0ken-5d2");
  const cxgrpc::utils::ClientTls tls = l.Tls();
  EXPECT_EQ(tls.CaFile, "/etc/k/lister-ca.pem");
  EXPECT_EQ(tls.ServerName, "lister.internal");
  EXPECT_EQ(tls.CertFile, "/etc/k/worker.pem");
  EXPECT_EQ(tls.KeyFile, "/etc/k/worker-key.pem");
  const std::string text = f.sink->Text();
  // Searches everything logged during the load, so a leak in any record fails, not just one in the
  // final success record.
  EXPECT_EQ(text.find("lister-t0ken-5d2"), std::string::npos) << text;
  // Finding the path also proves that the lister settings reached the log, without which the token
  // check above would pass on an empty log.
  EXPECT_NE(text.find("/etc/k/lister-ca.pem"), std::string::npos) << "paths are no secret";
  EXPECT_FALSE(ListerConnConfig{}.Tls().Enabled()) << "nothing set: plain text";
}

TEST(WorkerConfigTest, ListerDialLimitKeepsAPositiveValue) {
  Fixture f("listerConf:\n  Addr: 127.0.0.1:1949\n  Timeout: 9\n");
  auto got = f.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ListerConnConfig.Timeout, 9);
  EXPECT_EQ(got->ListerConnConfig.Addr, "127.0.0.1:1949");
}

TEST(WorkerConfigTest, EnvironmentOverrides) {
  struct Case {
    std::string var, value, key;
    int64_t fileValue, want;
  };
  // Each file value lies within its clamp and differs from the default, so a rejected override can
  // be told from a reset: 2000000 has to come back as 2000000, not as 1000000. Text that is not a
  // number, zero, negative numbers and empty text leave the file's value alone. PartSize 1024
  // stays below the 1048576 minimum because overrides come after the clamps.
  const Case cases[] = {
      {"DRAVO-TRAFFICLIMIT", "5", "TrafficLimit", 2000000, 5},  // overrides are not clamped
      {"DRAVO-TRAFFICLIMIT", "abc", "TrafficLimit", 2000000, 2000000},
      {"DRAVO-TRAFFICLIMIT", "0", "TrafficLimit", 2000000, 2000000},
      {"DRAVO-TRAFFICLIMIT", "-4", "TrafficLimit", 2000000, 2000000},
      {"DRAVO-PARTSIZE", "1024", "PartSize", 2097152, 1024},
      {"DRAVO-PARTSIZE", "abc", "PartSize", 2097152, 2097152},
      {"DRAVO-FILE-CONCURRENT-NUM", "7", "FileConcurrentNum", 50, 7},
      {"DRAVO-FILE-CONCURRENT-NUM", "", "FileConcurrentNum", 50, 50},
      {"DRAVO-PERHOSTMAXIDLE", "3", "PerHostMaxIdle", 50, 3},
      {"DRAVO-RPC-CONCURRENT-NUM", "2", "RpcConcurrentNum", 20, 2},
      {"DRAVO-RPC-CONCURRENT-NUM", "x1", "RpcConcurrentNum", 20, 20},
  };
  for (const Case& c : cases) {
    // A failed address lookup must not cut the load short before the numeric overrides are
    // applied.
    for (std::string ip : {"10.1.2.3", ""}) {  // with and without an IPv4 address on the host
      Fixture f("globalConf:\n  " + c.key + ": " + std::to_string(c.fileValue) + "\n", {{c.var, c.value}}, ip);
      auto got = f.Load();
      ASSERT_TRUE(got) << c.var;
      EXPECT_EQ(Key(got->GlobalConf, c.key), c.want) << c.var << "=" << c.value << " ip=" << ip;
    }
  }
}

TEST(WorkerConfigTest, TextOverridesAndAddressesWithAndWithoutIPv4) {
  for (std::string ip : {"10.1.2.3", ""}) {
    // The file's WorkerPort and WorkerIp are decoys: the port must come from gRPCPort, giving 2345
    // instead of 1, and the address from the host lookup when that succeeds.
    Fixture f("globalConf:\n  Region: file-region\n  NetIfName: eth9\n  WorkerIp: 192.0.2.1\n  WorkerPort: 1\n"
              "listerConf:\n  Addr: file:1\ngRPCPort: \"2345\"\n",
              {{"DRAVO-MASTER-ADDR", "env:2"}, {"DRAVO-REGION", "env-region"}, {"DRAVO-NET-IF-NAME", "eth0"}}, ip);
    auto got = f.Load();
    ASSERT_TRUE(got);
    const auto& g = got->GlobalConf;
    EXPECT_EQ(got->ListerConnConfig.Addr, "env:2");
    EXPECT_EQ(g.Region, "env-region") << ip;
    EXPECT_EQ(g.NetIfName, "eth0") << ip;
    EXPECT_EQ(g.WorkerPort, 2345) << ip;
    // When the lookup fails, the address from the file remains, and the load still succeeds with
    // one error record.
    EXPECT_EQ(g.WorkerIp, ip.empty() ? "192.0.2.1" : ip);
    EXPECT_EQ(f.sink->Count("reportSpeedMaster reply get ip error"), ip.empty() ? 1u : 0u);
    EXPECT_EQ(f.sink->Count("initListerAddrFromEnv"), 1u);
  }
}

TEST(WorkerConfigTest, EmptyTextOverridesLeaveTheFile) {
  Fixture f("globalConf:\n  Region: file-region\n", {{"DRAVO-REGION", ""}, {"DRAVO-MASTER-ADDR", ""}});
  auto got = f.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GlobalConf.Region, "file-region");
  // An empty override is treated as no override, so the record that announces an address from the
  // environment must not appear either.
  EXPECT_EQ(f.sink->Count("initListerAddrFromEnv"), 0u);
}

TEST(WorkerConfigTest, SectionsDecodeWithoutRegardToCase) {
  // Section and key names are written in mixed case on purpose. The map keys under ruvoMap and
  // regions are already lower case, so the parser's lowering leaves them as the assertions expect.
  Fixture f("globalconf:\n  isquarl: true\n  TEVRINUSER: u\n  refreshinterval: 3\n"
            "RuvoConf:\n  open: true\n  qps: 40\n  ruvoMap:\n    region-a: \"1:2\"\n"
            "pprofconf:\n  port: \"6060\"\n  isOpen: true\n"
            "regions:\n  region-a: true\n  region-b: false\n");
  auto got = f.Load();
  ASSERT_TRUE(got) << got.error().error.Text();
  EXPECT_TRUE(got->GlobalConf.IsQuarl);
  EXPECT_EQ(got->GlobalConf.TevrinUser, "u");
  EXPECT_EQ(got->GlobalConf.RefreshInterval, 3);
  EXPECT_TRUE(got->RuvoConfig.Open);
  EXPECT_EQ(got->RuvoConfig.Qps, 40);
  EXPECT_EQ(got->RuvoConfig.RuvoMap, (std::map<std::string, std::string>{{"region-a", "1:2"}}));
  EXPECT_EQ(got->PProfConfig.Port, "6060");
  EXPECT_TRUE(got->PProfConfig.IsOpen);
  EXPECT_EQ(got->Regions, (std::map<std::string, bool>{{"region-a", true}, {"region-b", false}}));
}

TEST(WorkerConfigTest, UndecodableSectionsNameTheirSection) {
  struct Case {
    std::string yaml, prefix;
  };
  // Each row breaks one section while the fixture supplies a valid port, so the failure can only
  // be of kind kSection. 4294967296 is 2^32, which cut down to 32 bits would silently become 0; it
  // has to be refused. The last row gives regions as a list where a map is needed.
  const Case cases[] = {
      {"pprofConf:\n  IsOpen: maybe\n", "init pprof config error"},
      {"ruvoConf:\n  Qps: many\n", "init ruvo config error"},
      {"listerConf:\n  Timeout: soon\n", "init lister config error"},
      {"globalConf:\n  PartSize: big\n", "init global config error"},
      {"globalConf:\n  RefreshInterval: 4294967296\n", "init global config error"},  // beyond 32 bits
      {"regions:\n  region-a: yes-please\n", "init regions config error"},
      {"regions: [a, b]\n", "init regions config error"},
  };
  for (const Case& c : cases) {
    Fixture f(c.yaml);
    auto got = f.Load();
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().failure, LoadFailure::kSection);
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
    // added quote requires the decoder's text to follow the prefix directly, with no separator.
    EXPECT_EQ(got.error().error.Text().rfind(c.prefix + "'", 0), 0u) << got.error().error.Text();
  }
}

TEST(WorkerConfigTest, GrpcPortMustBeAnInteger) {
  struct Case {
    std::string yaml;
    std::optional<int64_t> want;
  };
  // Quoted and plain integers are both accepted. "19x" must fail as a whole and not be read as 19;
  // empty text and a list fail too.
  const Case cases[] = {
      {"gRPCPort: \"1950\"\n", 1950}, {"gRPCPort: 1951\n", 1951}, {"gRPCPort: \"19x\"\n", std::nullopt},
      {"gRPCPort: \"\"\n", std::nullopt}, {"gRPCPort: [1]\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(c.yaml);
    auto got = f.Load();
    if (c.want) {
      ASSERT_TRUE(got) << c.yaml;
      EXPECT_EQ(got->GlobalConf.WorkerPort, *c.want);
    } else {
      ASSERT_FALSE(got) << c.yaml;
      EXPECT_EQ(got.error().failure, LoadFailure::kGrpcPort) << c.yaml;
    }
  }
  // Absent: the fixture adds the key only when the text does not name it.
  Fixture absent("# gRPCPort left out\n");
  // Replaces the tree built by the constructor with one that has no port at all. This works
  // because the get lambda looks up root on each call.
  absent.root = *cx_config::ParseYaml("globalConf: {}\n", {.lowerCaseKeys = true});
  auto got = absent.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, LoadFailure::kGrpcPort);
}

TEST(WorkerConfigTest, SuccessLogMasksSecrets) {
  Fixture f("globalConf:\n  TevrinUser: monitor\n  TevrinPassword: hunter2-secret\n"
            "ruvoConf:\n  RuvoMap:\n    r: \"1:2\"\n");
  auto got = f.Load();
  ASSERT_TRUE(got);
  // Masking applies to the logged copy only; the record returned to the caller keeps the real
  // password.
  EXPECT_EQ(got->GlobalConf.TevrinPassword, "hunter2-secret");
  std::string text = f.sink->Text();
  EXPECT_EQ(f.sink->Count("initConfigSuccess"), 1u);
  // The user name is expected in clear text, which shows that the section was logged and that the
  // password's absence is due to the mask.
  EXPECT_NE(text.find("monitor"), std::string::npos);
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("******"), std::string::npos);
}

}  // namespace
}  // namespace worker::conf
