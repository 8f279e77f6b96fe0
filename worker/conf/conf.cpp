/*
 * Builds the worker's configuration at startup and publishes it in the global WorkerConfig.
 * LoadWorkerConfig decodes the configuration sections into a local record, replaces unset or
 * out-of-range values, fills in the worker's address and port, and lets environment variables
 * override some members last. What it reads from outside comes through Sources, which
 * ProcessSources binds to the real process and a caller can replace. initConfig turns a failed
 * load into a startup failure, so WorkerConfig is assigned just after a complete load.
 */
#include "worker/conf/conf.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "framework/cx_common/convert.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/cx_config/section.h"
#include "worker/tools/tools.h"

namespace worker::conf {

// Holds default values until initConfig has succeeded. It has no lock of its own, so the load
// belongs before the threads that read it.
workerConfig WorkerConfig;

namespace {

using cx_config::DecodeSection;
using cx_config::Value;
using cx_config::ValuePtr;

constexpr int64_t kFileMaxSizeFloor = 322122547200;  // 300 GiB

// Zero and negative numbers both count as not set. With a default of 5, the values 0 and -3 become
// 5, while 1 stays.
void DefaultBelowOne(int64_t& v, int64_t def) {
  if (v < 1) v = def;
}

// In the order the rules are applied; ChanSize reads the final MemWidthCap.
void ApplyGlobalRules(GlobalWorkerConf& g, uint64_t totalMemory) {
  DefaultBelowOne(g.ReportWorkerInterval, 5);
  DefaultBelowOne(g.UpdateFragResultRetryNum, 10);
  DefaultBelowOne(g.UpdateFragResultSleepTime, 5);
  DefaultBelowOne(g.QueryTaskStateInterval, 5);
  DefaultBelowOne(g.FileMigrateRetryInterval, 5);
  DefaultBelowOne(g.FileMigrateTryTimes, 3);
  DefaultBelowOne(g.MaxValidFileLoad, 1);
  // A floor rather than a default: a configured 500000 is raised to 1048576 (1 MiB), larger sizes
  // stay as they are.
  if (g.PartSize < 1048576) g.PartSize = 1048576;
  if (g.FileMaxSize < kFileMaxSizeFloor) g.FileMaxSize = kFileMaxSizeFloor;
  DefaultBelowOne(g.FileConcurrentNum, 100);
  DefaultBelowOne(g.PerHostMaxIdle, 100);
  DefaultBelowOne(g.GlobalStandAloneFlowSpeed, 10000000000);
  DefaultBelowOne(g.MemWidthCap, 131072);
  // Half of the memory divided into pieces of MemWidthCap bytes. With 8 GiB and the default 131072
  // that is 4294967296 / 131072 = 32768. MemWidthCap is at least 1 by now, which rules out a
  // division by zero; moving this line above its default would lose that.
  if (g.ChanSize < 1) g.ChanSize = static_cast<int64_t>(totalMemory / 2 / static_cast<uint64_t>(g.MemWidthCap));
  // Tests for zero alone, unlike the neighbouring rules that replace whatever is below one.
  if (g.PoolExpansionThreshold == 0) g.PoolExpansionThreshold = 50;
  DefaultBelowOne(g.GlobalSrcGetQps, 30000);
  DefaultBelowOne(g.GlobalSrcNotGetQps, 30000);
  DefaultBelowOne(g.GlobalDstNotGetQps, 30000);
  DefaultBelowOne(g.BaseWorkerMaxConcurrentFileNum, 5000);
  DefaultBelowOne(g.TaskMaxFileNum, 1000);
  DefaultBelowOne(g.SchInterval, 60);
  DefaultBelowOne(g.Ssthresh, 512);
  if (g.TrafficLimit <= 1000000) g.TrafficLimit = 1000000;
  // A value at or above the upper bound falls back to 100000000, not to the bound: 900000000
  // becomes 100000000, while 838860799 is kept.
  if (g.TrafficLimit >= 838860800) g.TrafficLimit = 100000000;
  DefaultBelowOne(g.RpcConcurrentNum, 10);
}

// Like DefaultBelowOne, but leaves a warning with both values. The warning is written before the
// assignment, since it still needs the configured value.
void DefaultTimeLimit(const cx_logger::Logger& log, const char* name, int64_t& v, int64_t def) {
  if (v > 0) return;
  log.Warn("time limit not set, default applied", {cx_logger::String("key", name), cx_logger::Int("configured", v),
                                                   cx_logger::Int("applied", def)});
  v = def;
}

// Replaces the member when the environment variable holds a positive number. An unset or empty
// variable, or one that converts to zero or less, leaves the configured value in place.
void PositiveOverride(const Sources& s, const std::string& name, int64_t& member) {
  std::string text = s.env(name);
  if (text.empty()) return;
  int64_t v = cx_common::StrConInt(text);
  if (v > 0) member = v;
}

// Accepts a port given as an integer or as text that is a decimal integer from end to end. A
// missing value or another kind gives nullopt, which the caller reports as an error.
std::optional<int64_t> IntegerPort(const ValuePtr& v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::Int) return v->AsInt();
  if (v->kind() != Value::Kind::Text) return std::nullopt;
  const std::string& t = v->AsText();
  int64_t out = 0;
  // from_chars skips no blanks and takes no plus sign, so " 8080" and "+8080" fail with an error
  // code. For "8080x" it succeeds but stops at the x, which the comparison of end with the end of
  // the text catches.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return out;
}

// Hands the key to the masking along with the value, so a text member has to be logged under its
// own name. The text members in RecordField go through here; a new one should too, because the
// whole record ends up in the log.
cx_logger::Field Text(const std::string& key, const std::string& value) {
  return cx_logger::String(key, cx_common::MaskIfSecret(key, value));
}

}  // namespace

// Renders the configuration as one nested log field. The members are listed by hand, so a new
// setting appears in the log after it has been added here as well as to the decode list in
// LoadWorkerConfig.
cx_logger::Field RecordField(const std::string& key, const workerConfig& c) {
  using cx_logger::Bool;
  using cx_logger::Int;
  using cx_logger::Object;
  const auto& g = c.GlobalConf;
  // The two maps have keys known at run time, so their fields are gathered first and moved into
  // the tree below.
  std::vector<cx_logger::Field> ruvoMap, regions;
  for (const auto& [k, v] : c.RuvoConfig.RuvoMap) ruvoMap.push_back(Text(k, v));
  for (const auto& [k, v] : c.Regions) regions.push_back(Bool(k, v));
  return Object(
      key,
      {Object("GlobalConf",
              {Int("UpdateFragResultRetryNum", g.UpdateFragResultRetryNum),
               Int("UpdateFragResultSleepTime", g.UpdateFragResultSleepTime),
               Int("QueryTaskStateInterval", g.QueryTaskStateInterval), Int("ReportWorkerInterval", g.ReportWorkerInterval),
               Int("ConsumeAllFragTaskQpsTokenInterval", g.ConsumeAllFragTaskQpsTokenInterval),
               Int("FileMigrateTryTimes", g.FileMigrateTryTimes), Int("FileMigrateRetryInterval", g.FileMigrateRetryInterval),
               Int("FileMaxSize", g.FileMaxSize), Int("TaskMaxFileNum", g.TaskMaxFileNum),
               Int("BaseWorkerMaxConcurrentFileNum", g.BaseWorkerMaxConcurrentFileNum),
               Int("BaseWorkerMaxConcurrentFileSize", g.BaseWorkerMaxConcurrentFileSize),
               Int("MaxValidFileLoad", g.MaxValidFileLoad), Int("FileConcurrentNum", g.FileConcurrentNum),
               Int("PartSize", g.PartSize), Int("UploadPartTimeout", g.UploadPartTimeout),
               Int("DownloadPartTimeout", g.DownloadPartTimeout), Int("PerHostMaxIdle", g.PerHostMaxIdle),
               Int("TrafficLimit", g.TrafficLimit), Int("MemWidthCap", g.MemWidthCap), Int("ChanSize", g.ChanSize),
               Int("PoolExpansionThreshold", g.PoolExpansionThreshold),
               Int("GlobalStandAloneFlowSpeed", g.GlobalStandAloneFlowSpeed),
               Int("GlobalSrcNotGetQps", g.GlobalSrcNotGetQps), Int("GlobalSrcGetQps", g.GlobalSrcGetQps),
               Int("GlobalDstNotGetQps", g.GlobalDstNotGetQps), Int("MemStrategy", g.MemStrategy),
               Int("ManualMemAllocStrategy", g.ManualMemAllocStrategy), Int("MemGCInterval", g.MemGCInterval),
               Text("TevrinUser", g.TevrinUser), Text("TevrinPassword", g.TevrinPassword), Text("Host", g.Host),
               Int("Port", g.Port), Int("HttpClientTimeOut", g.HttpClientTimeOut), Int("HttpIdleConn", g.HttpIdleConn),
               Int("RefreshInterval", g.RefreshInterval), Int("ExpireDay", g.ExpireDay), Bool("Sample", g.Sample),
               Int("SampleTimes", g.SampleTimes), Int("SampleByte", g.SampleByte), Int("SchInterval", g.SchInterval),
               Int("Ssthresh", g.Ssthresh), Bool("IsQuarl", g.IsQuarl), Text("Region", g.Region),
               Text("NetIfName", g.NetIfName), Text("WorkerIp", g.WorkerIp), Int("WorkerPort", g.WorkerPort),
               Bool("UseInternalDomain", g.UseInternalDomain), Bool("UseInternalAccDomain", g.UseInternalAccDomain),
               Bool("DisableInternalURL", g.DisableInternalURL), Int("RpcConcurrentNum", g.RpcConcurrentNum),
               Bool("WorkerServiceOpen", g.WorkerServiceOpen), Text("LocalVaboEndpoint", g.LocalVaboEndpoint),
               Text("LocalSourceEndpoint", g.LocalSourceEndpoint)}),
       Object("RuvoConfig", {Bool("Open", c.RuvoConfig.Open), Int("Qps", c.RuvoConfig.Qps),
                             Object("RuvoMap", std::move(ruvoMap))}),
       Object("ListerConnConfig",
              {Text("Addr", c.ListerConnConfig.Addr), Int("Timeout", c.ListerConnConfig.Timeout),
               Text("Token", c.ListerConnConfig.Token), Text("TlsCaFile", c.ListerConnConfig.TlsCaFile),
               Text("TlsServerName", c.ListerConnConfig.TlsServerName), Text("TlsCertFile", c.ListerConnConfig.TlsCertFile),
               Text("TlsKeyFile", c.ListerConnConfig.TlsKeyFile)}),
       Object("PProfConfig", {Text("Port", c.PProfConfig.Port), Bool("IsOpen", c.PProfConfig.IsOpen)}),
       Object("Regions", std::move(regions))});
}

// Binds the loader to the running process: the loaded configuration, the environment, the network
// interfaces and the machine's memory.
Sources ProcessSources() {
  Sources s;
  s.get = [](std::string_view key) { return cx_config::Get(key); };
  s.env = [](const std::string& name) {
    // getenv returns null for an unset name. Mapping that to empty text makes unset and empty the
    // same to the loader.
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  s.localIp = [] { return tools::GetLocalIp(); };
  s.totalMemory = []() -> uint64_t {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // sysinfo counts totalram in units of mem_unit bytes, so the product is the size in bytes. The
    // cast comes first to multiply in 64 bits.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
  };
  return s;
}

// Returns the finished configuration or the first failure, in which case the partly filled local
// record is dropped. The order of the steps carries meaning: later ones overwrite earlier ones.
// totalMemory may be left unset in Sources; get, env and localIp are called without a test.
std::expected<workerConfig, LoadError> LoadWorkerConfig(const Sources& s, const cx_logger::Logger& log) {
  workerConfig c;
  // Wraps a decode failure as kSection, with the section's message in front of the cause. The
  // failure kind decides in initConfig how the startup ends.
  auto sectionError = [](std::string_view message, const cx_common::Status& st) {
    return std::unexpected(LoadError{LoadFailure::kSection, cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                                                                            std::string(message) + st.error().Text())});
  };

  // Pairs a configuration key with the address of the member it fills; the later sections use the
  // same scheme.
  if (auto st = DecodeSection(s.get("pprofConf"), {{"Port", &c.PProfConfig.Port}, {"IsOpen", &c.PProfConfig.IsOpen}}); !st)
    return sectionError("init pprof config error", st);
  auto& r = c.RuvoConfig;
  if (auto st = DecodeSection(s.get("ruvoConf"), {{"Open", &r.Open}, {"Qps", &r.Qps}, {"RuvoMap", &r.RuvoMap}}); !st)
    return sectionError("init ruvo config error", st);
  auto& l = c.ListerConnConfig;
  if (auto st = DecodeSection(s.get("listerConf"), {{"Addr", &l.Addr},
                                                    {"Timeout", &l.Timeout},
                                                    {"Token", &l.Token},
                                                    {"TlsCaFile", &l.TlsCaFile},
                                                    {"TlsServerName", &l.TlsServerName},
                                                    {"TlsCertFile", &l.TlsCertFile},
                                                    {"TlsKeyFile", &l.TlsKeyFile}});
      !st)
    return sectionError("init lister config error", st);
  // Comes after the section has been decoded, so an address from the environment wins over
  // listerConf.
  if (std::string addr = s.env("DRAVO-MASTER-ADDR"); !addr.empty()) {
    l.Addr = addr;
    log.Info("initListerAddrFromEnv", {cx_logger::String("listerAddr", addr)});
  }

  auto& g = c.GlobalConf;
  if (auto st = DecodeSection(
          s.get("globalConf"),
          {{"UpdateFragResultRetryNum", &g.UpdateFragResultRetryNum},
           {"UpdateFragResultSleepTime", &g.UpdateFragResultSleepTime},
           {"QueryTaskStateInterval", &g.QueryTaskStateInterval},
           {"ReportWorkerInterval", &g.ReportWorkerInterval},
           {"ConsumeAllFragTaskQpsTokenInterval", &g.ConsumeAllFragTaskQpsTokenInterval},
           {"FileMigrateTryTimes", &g.FileMigrateTryTimes},
           {"FileMigrateRetryInterval", &g.FileMigrateRetryInterval},
           {"FileMaxSize", &g.FileMaxSize},
           {"TaskMaxFileNum", &g.TaskMaxFileNum},
           {"BaseWorkerMaxConcurrentFileNum", &g.BaseWorkerMaxConcurrentFileNum},
           {"BaseWorkerMaxConcurrentFileSize", &g.BaseWorkerMaxConcurrentFileSize},
           {"MaxValidFileLoad", &g.MaxValidFileLoad},
           {"FileConcurrentNum", &g.FileConcurrentNum},
           {"PartSize", &g.PartSize},
           {"UploadPartTimeout", &g.UploadPartTimeout},
           {"DownloadPartTimeout", &g.DownloadPartTimeout},
           {"PerHostMaxIdle", &g.PerHostMaxIdle},
           {"TrafficLimit", &g.TrafficLimit},
           {"MemWidthCap", &g.MemWidthCap},
           {"ChanSize", &g.ChanSize},
           {"PoolExpansionThreshold", &g.PoolExpansionThreshold},
           {"GlobalStandAloneFlowSpeed", &g.GlobalStandAloneFlowSpeed},
           {"GlobalSrcNotGetQps", &g.GlobalSrcNotGetQps},
           {"GlobalSrcGetQps", &g.GlobalSrcGetQps},
           {"GlobalDstNotGetQps", &g.GlobalDstNotGetQps},
           {"MemStrategy", &g.MemStrategy},
           {"ManualMemAllocStrategy", &g.ManualMemAllocStrategy},
           {"MemGCInterval", &g.MemGCInterval},
           {"TevrinUser", &g.TevrinUser},
           {"TevrinPassword", &g.TevrinPassword},
           {"Host", &g.Host},
           {"Port", &g.Port},
           {"HttpClientTimeOut", &g.HttpClientTimeOut},
           {"HttpIdleConn", &g.HttpIdleConn},
           {"RefreshInterval", &g.RefreshInterval},
           {"ExpireDay", &g.ExpireDay},
           {"Sample", &g.Sample},
           {"SampleTimes", &g.SampleTimes},
           {"SampleByte", &g.SampleByte},
           {"SchInterval", &g.SchInterval},
           {"Ssthresh", &g.Ssthresh},
           {"IsQuarl", &g.IsQuarl},
           {"Region", &g.Region},
           {"NetIfName", &g.NetIfName},
           {"WorkerIp", &g.WorkerIp},
           {"WorkerPort", &g.WorkerPort},
           {"UseInternalDomain", &g.UseInternalDomain},
           {"UseInternalAccDomain", &g.UseInternalAccDomain},
           {"DisableInternalURL", &g.DisableInternalURL},
           {"RpcConcurrentNum", &g.RpcConcurrentNum},
           {"WorkerServiceOpen", &g.WorkerServiceOpen},
           {"LocalVaboEndpoint", &g.LocalVaboEndpoint},
           {"LocalSourceEndpoint", &g.LocalSourceEndpoint}});
      !st)
    return sectionError("init global config error", st);
  // The section is optional: when it is missing or null, Regions stays as it was constructed.
  if (ValuePtr regions = s.get("regions"); regions && !regions->IsNull()) {
    if (auto st = cx_config::DecodeValue("regions", regions, &c.Regions); !st)
      return sectionError("init regions config error", st);
  }

  // Runs once globalConf is decoded, so the rules see the configured values, and before the
  // environment overrides, which are therefore not passed through these floors and defaults.
  ApplyGlobalRules(g, s.totalMemory ? s.totalMemory() : 0);
  DefaultTimeLimit(log, "DownloadPartTimeout", g.DownloadPartTimeout, kDefaultDownloadPartTimeout);
  DefaultTimeLimit(log, "UploadPartTimeout", g.UploadPartTimeout, kDefaultUploadPartTimeout);
  DefaultTimeLimit(log, "listerConf.Timeout", l.Timeout, kDefaultListerDialTimeout);

  // Only the worker's own address rests on finding one; the port and the operator's overrides
  // hold on a host without IPv4 too.
  if (auto ip = s.localIp(); ip) {
    // The detected address replaces a WorkerIp from globalConf. If the lookup fails, the
    // configured one stays and loading goes on.
    g.WorkerIp = *ip;
  } else {
    log.Error("reportSpeedMaster reply get ip error", {cx_logger::ErrorField(ip.error())});
  }

  ValuePtr port = s.get("gRPCPort");
  // Unlike the address, the port is required: without a usable integer the load ends here.
  auto portNumber = IntegerPort(port);
  if (!portNumber)
    return std::unexpected(LoadError{LoadFailure::kGrpcPort,
                                     cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                                                      "gRPCPort must be an integer, got " +
                                                          (port ? cx_config::Describe(port) : std::string("nothing")))});
  // Overwrites a WorkerPort decoded from globalConf, so gRPCPort is the setting that counts.
  g.WorkerPort = *portNumber;

  // The overrides stand at the end so that they win over both the file and the defaults. A
  // TrafficLimit of 5000000 in the environment, for example, replaces whatever ApplyGlobalRules
  // settled on.
  if (std::string v = s.env("DRAVO-REGION"); !v.empty()) g.Region = v;
  if (std::string v = s.env("DRAVO-NET-IF-NAME"); !v.empty()) g.NetIfName = v;
  PositiveOverride(s, "DRAVO-TRAFFICLIMIT", g.TrafficLimit);
  PositiveOverride(s, "DRAVO-FILE-CONCURRENT-NUM", g.FileConcurrentNum);
  PositiveOverride(s, "DRAVO-PERHOSTMAXIDLE", g.PerHostMaxIdle);
  PositiveOverride(s, "DRAVO-PARTSIZE", g.PartSize);
  PositiveOverride(s, "DRAVO-RPC-CONCURRENT-NUM", g.RpcConcurrentNum);

  // Logged after the last override, so the entry shows the values the worker will use.
  log.Info("initConfigSuccess", {RecordField("workerConfig", c)});
  return c;
}

// Loads the configuration and stores it in WorkerConfig, or does not return normally. A port
// failure leaves as a StartupCrash exception that a caller can catch; a section failure is logged
// as fatal and ends the process.
void initConfig(const Sources& sources, const cx_logger::Logger& log) {
  auto c = LoadWorkerConfig(sources, log);
  if (!c) {
    if (c.error().failure == LoadFailure::kGrpcPort) throw StartupCrash(c.error().error.Text());
    log.Fatal(c.error().error.Text());
    std::exit(1);  // a logger whose fatal hook returns must not let the worker start half-configured
  }
  // Reached on success alone, so readers do not see a half-filled record from a failed load.
  WorkerConfig = std::move(*c);
}

}  // namespace worker::conf
