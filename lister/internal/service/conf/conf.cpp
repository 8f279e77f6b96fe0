/*
 * Builds the lister's start-up settings from configuration sections, environment variables and the
 * host's outbound address, reached through the functions in Sources so that a caller can supply
 * its own. LoadListerConfig decodes the sections into one local record, applies the job engine's
 * limits, lets the environment override some values and logs the result. Order matters: the
 * overrides follow the limits, and the diversion section is read only once the mode is known. The
 * first error ends the load. initConfig then logs it as fatal and exits; on success it moves the
 * record into ListerConfig.
 */
#include "lister/internal/service/conf/conf.h"

#include <cstdlib>
#include <limits>
#include <variant>

#include "framework/cx_common/convert.h"
#include "framework/cx_common/outbound_ip.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/cx_config/section.h"
#include "framework/cx_config/yaml_tree.h"
#include "framework/cx_logger/applog.h"
#include "framework/fennic/local_endpoint.h"

namespace lister::service::conf {

// Until initConfig succeeds this holds the struct's own initial values, mostly zeros and empty
// strings, which have not been through the minimums and defaults below.
listerConfig ListerConfig;

namespace {

using cx_config::Value;
using cx_config::ValuePtr;

using cx_config::DecodeSection;

// Used for sections whose keys are free names rather than a fixed set of fields. An absent or null
// section is not an error: it leaves the map as it was, which for a fresh record means empty.
cx_common::Status DecodeMap(const ValuePtr& section, std::string_view name, std::map<std::string, bool>* out) {
  if (!section || section->IsNull()) return cx_common::Ok();
  return cx_config::DecodeValue(name, section, out);
}

// ---- rules of the job engine's settings -------------------------------------------------------

template <typename Int>
void Minimum(Int& v, Int min) {
  // Raises a value that is too low and keeps one at or above the limit: with a minimum of 60, both
  // 0 and 45 become 60, while 90 stays 90.
  if (v < min) v = min;
}
// Unlike Minimum, this replaces only zero and negative values, so a small positive setting is
// respected: with a default of 600, 0 becomes 600 but 10 stays 10.
template <typename Int>
void DefaultBelowOne(Int& v, Int def) {
  if (v < 1) v = def;
}

// Changes the decoded settings in place, so it has to run after global_conf is decoded and before
// anything uses the values. It corrects most low values silently and returns an error just for the
// two frag limits, which have no default to fall back on.
cx_common::Status ApplyGlobalRules(GlobalListerConf& g) {
  // The integer type is spelled out because the limit is a plain int literal, which would clash
  // with an int64_t field in deduction. It must match the field's own type, since the helper takes
  // the field by reference.
  Minimum<int32_t>(g.GetTaskInterval, 60);
  DefaultBelowOne<int64_t>(g.FragTimeout, 600);
  DefaultBelowOne<int64_t>(g.FragDeadTimeout, 86400);
  DefaultBelowOne<int64_t>(g.FragRetryMaxTimes, 3);
  Minimum<int64_t>(g.JudgeFragTimeoutInterval, 30);
  Minimum<int32_t>(g.GetWorkerLevelInterval, 60);
  Minimum<int64_t>(g.FailFilePartSize, 2097152);
  DefaultBelowOne<int64_t>(g.ListRate, 5);
  Minimum<int64_t>(g.SpeedInterval, 60);
  Minimum<int64_t>(g.FragInterval, 10);
  Minimum<int64_t>(g.SpeedPodUnit, 10000000);
  DefaultBelowOne<int64_t>(g.DefaultNoLimitSpeed, 2000);
  DefaultBelowOne<int64_t>(g.DefaultNoLimitQps, 3000);
  DefaultBelowOne<int64_t>(g.DefaultMaxQuarlSpeed, 500000000);
  // Only the second-generation allocator is served; the first is kept dormant.
  g.SpeedVersion = 2;
  DefaultBelowOne<int64_t>(g.MaxFragNumInQueue, 100);
  DefaultBelowOne<int64_t>(g.MaxRunningTask, 100);
  // Left at 0 these would make the cutting put every file in a frag of its own (size) or cut
  // nothing at all (count): a job would run, but not as anyone meant. Refuse them at start-up.
  if (g.FragMaxSize < 1)
    return cx_common::Fail("'FragMaxSize' must be set to at least 1 byte, got " + std::to_string(g.FragMaxSize));
  // Reached only when FragMaxSize has passed, so a configuration with both limits unset reports
  // the size first and the count on the next start.
  if (g.FragMaxNum < 1)
    return cx_common::Fail("'FragMaxNum' must be set to at least 1 file, got " + std::to_string(g.FragMaxNum));
  return cx_common::Ok();
}

// Turns a bar-separated list into the same map form the file sections decode to, each name
// switched on. "a|b" gives a and b, both true; a repeated name collapses into one entry. Names are
// taken exactly as written, with no trimming of spaces, and an empty piece, as in "a||b", becomes
// an entry with an empty name.
std::map<std::string, bool> SplitNames(const std::string& text) {
  std::map<std::string, bool> out;
  size_t at = 0;
  for (;;) {
    size_t bar = text.find('|', at);
    // With no further bar the piece runs to the end of the text, and the loop stops after storing
    // it, so a text without bars still yields one name.
    out[text.substr(at, bar == std::string::npos ? std::string::npos : bar - at)] = true;
    if (bar == std::string::npos) break;
    // After a trailing bar this equals the text's length. That is still a valid start for substr,
    // which then returns an empty piece instead of throwing.
    at = bar + 1;
  }
  return out;
}

// Replaces the setting only when the variable is non-empty and converts to a number above zero.
// With the member at 2000, "50" sets 50, while "0" or "-5" leaves 2000.
void PositiveOverride(const Sources& s, const std::string& name, int64_t& member) {
  std::string text = s.env(name);
  if (text.empty()) return;
  int64_t v = cx_common::StrConInt(text);
  if (v > 0) member = v;
}

// ---- log forms --------------------------------------------------------------------------------

cx_logger::Field ValueField(const std::string& key, const ValuePtr& v) {
  // Absent and explicitly null values look the same in the log. The pointer has to be tested
  // before kind() is called on it.
  if (!v || v->IsNull()) return cx_logger::Null(key);
  switch (v->kind()) {
    case Value::Kind::Map: {
      std::vector<cx_logger::Field> members;
      // The member's own name goes down as the key, because the masking of a scalar is given that
      // key together with the value.
      for (const auto& [name, item] : v->AsMap()) members.push_back(ValueField(name, item));
      return cx_logger::Object(key, std::move(members));
    }
    case Value::Kind::List: {
      std::vector<cx_logger::Field> members;
      size_t i = 0;
      // List items have no names, so their positions serve as keys: the first item is logged as
      // "0", the second as "1".
      for (const auto& item : v->AsList()) members.push_back(ValueField(std::to_string(i++), item));
      return cx_logger::Object(key, std::move(members));
    }
    default:
      // Numbers and booleans also end up here and are logged as text, so that they pass through
      // the masking too.
      return cx_logger::String(key, cx_common::MaskIfSecret(key, cx_config::ToText(v)));
  }
}

// The string form to use for settings. Calling cx_logger::String directly would skip the masking,
// so a new string setting should be logged through this, under its real name.
cx_logger::Field Text(const std::string& key, const std::string& value) {
  return cx_logger::String(key, cx_common::MaskIfSecret(key, value));
}

// Entries that are false are kept, so the log tells a name that is switched off from one that is
// not listed.
cx_logger::Field Flags(const std::string& key, const std::map<std::string, bool>& m) {
  std::vector<cx_logger::Field> members;
  for (const auto& [name, on] : m) members.push_back(cx_logger::Bool(name, on));
  return cx_logger::Object(key, std::move(members));
}

// Lists the record's fields by hand; a field added to listerConfig or its parts stays out of the
// start-up log until it is added here as well.
cx_logger::Field RecordField(const listerConfig& c) {
  using cx_logger::Bool;
  using cx_logger::Int;
  using cx_logger::Object;
  using cx_logger::Strings;
  const auto& g = c.GlobalConf;
  return Object("config",
                {Object("QuenlorCloud", {Text("SecretId", c.QuenlorCloud.SecretId), Text("SecretKey", c.QuenlorCloud.SecretKey),
                                         Text("Host", c.QuenlorCloud.Host), Text("Region", c.QuenlorCloud.Region),
                                         Text("Bucket", c.QuenlorCloud.Bucket)}),
                 Object("GlobalConf",
                        {Int("GetTaskInterval", g.GetTaskInterval), Int("FragTimeout", g.FragTimeout),
                         Int("FragDeadTimeout", g.FragDeadTimeout), Int("FragRetryMaxTimes", g.FragRetryMaxTimes),
                         Int("JudgeFragTimeoutInterval", g.JudgeFragTimeoutInterval),
                         Int("GetWorkerLevelInterval", g.GetWorkerLevelInterval), Int("FragMaxSize", g.FragMaxSize),
                         Int("FragMaxNum", g.FragMaxNum), Int("FailFilePartSize", g.FailFilePartSize),
                         Int("ListRate", g.ListRate), Int("SpeedInterval", g.SpeedInterval),
                         Int("FragInterval", g.FragInterval), Int("SpeedPodUnit", g.SpeedPodUnit),
                         Int("DefaultNoLimitSpeed", g.DefaultNoLimitSpeed), Int("DefaultNoLimitQps", g.DefaultNoLimitQps),
                         Int("DefaultMaxQuarlSpeed", g.DefaultMaxQuarlSpeed), Int("SpeedVersion", g.SpeedVersion),
                         Bool("UseInternalDomain", g.UseInternalDomain), Bool("UseAccelerateDomain", g.UseAccelerateDomain),
                         Int("MaxFragNumInQueue", g.MaxFragNumInQueue),
                         Bool("EnableLocalManifestURL", g.EnableLocalManifestURL), Int("MaxRunningTask", g.MaxRunningTask)}),
                 Object("PProfConfig", {Text("Port", c.PProfConfig.Port), Bool("IsOpen", c.PProfConfig.IsOpen)}),
                 Object("RpcConfig", {Text("Token", c.RpcConfig.Token), Text("TlsCertFile", c.RpcConfig.TlsCertFile),
                                      Text("TlsKeyFile", c.RpcConfig.TlsKeyFile),
                                      Text("TlsClientCaFile", c.RpcConfig.TlsClientCaFile)}),
                 Object("DiversionConfig", {Bool("Enabled", c.DiversionConfig.Enabled), Text("URL", c.DiversionConfig.URL),
                                            Strings("DiversionId", c.DiversionConfig.DiversionId)}),
                 Object("ListerInfo", {Int("Mode", c.ListerInfo.Mode), Text("ListerIp", c.ListerInfo.ListerIp), Text("StoreDir", c.ListerInfo.StoreDir),
                                              Text("LocalSourceEndpoint", c.ListerInfo.LocalSourceEndpoint)}),
                 Flags("Platforms", c.Platforms), Flags("Regions", c.Regions),
                 Object("IncreaseConfig", {Text("SecretId", c.IncreaseConfig.SecretId),
                                           Text("SecretKey", c.IncreaseConfig.SecretKey)}),
                 Object("VaboConfEx", {Bool("Enable", c.VaboConfEx.Enable), Text("Prefix", c.VaboConfEx.Prefix),
                                       Text("Bucket", c.VaboConfEx.Bucket), Text("Region", c.VaboConfEx.Region),
                                       Text("SecretId", c.VaboConfEx.SecretId), Text("SecretKey", c.VaboConfEx.SecretKey)}),
                 Object("ObsConfig", {Bool("IsParallelFileSystem", c.ObsConfig.IsParallelFileSystem),
                                      Strings("ParallelFileSystemBuckets", c.ObsConfig.ParallelFileSystemBuckets)})});
}

// Joins the two texts as they are, without a separator, so any spacing or punctuation has to come
// from one of them.
cx_common::Error Prefixed(std::string_view message, const cx_common::Error& e) {
  return cx_common::Error(std::string(message) + e.Text());
}

}  // namespace

Sources ProcessSources() {
  Sources s;
  s.section = [](std::string_view name) { return cx_config::Get(name); };
  // getenv returns null for an unset variable, and building a std::string from null is undefined,
  // hence the test. Unset and empty variables both come out as an empty string, which the callers
  // treat as no override.
  s.env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  s.outboundIP = [] { return cx_common::GetOutboundIP(); };
  return s;
}

// Works on a local record and does not touch ListerConfig, so a failure part-way leaves the global
// as it was and the caller gets just the error.
cx_common::Result<listerConfig> LoadListerConfig(const Sources& s, const cx_logger::Logger& log) {
  listerConfig c;
  auto fail = [](std::string_view message, const cx_common::Status& st) {
    return std::unexpected(Prefixed(message, st.error()));
  };

  auto& g = c.GlobalConf;
  // Each key is paired with the address of its field, and g refers into c, so decoding writes
  // straight into the record. A setting added to the struct needs its own entry here to be read
  // from the file.
  if (auto st = DecodeSection(s.section("global_conf"),
                              {{"GetTaskInterval", &g.GetTaskInterval},
                               {"FragTimeout", &g.FragTimeout},
                               {"FragDeadTimeout", &g.FragDeadTimeout},
                               {"FragRetryMaxTimes", &g.FragRetryMaxTimes},
                               {"JudgeFragTimeoutInterval", &g.JudgeFragTimeoutInterval},
                               {"GetWorkerLevelInterval", &g.GetWorkerLevelInterval},
                               {"FragMaxSize", &g.FragMaxSize},
                               {"FragMaxNum", &g.FragMaxNum},
                               {"FailFilePartSize", &g.FailFilePartSize},
                               {"ListRate", &g.ListRate},
                               {"SpeedInterval", &g.SpeedInterval},
                               {"FragInterval", &g.FragInterval},
                               {"SpeedPodUnit", &g.SpeedPodUnit},
                               {"DefaultNoLimitSpeed", &g.DefaultNoLimitSpeed},
                               {"DefaultNoLimitQps", &g.DefaultNoLimitQps},
                               {"DefaultMaxQuarlSpeed", &g.DefaultMaxQuarlSpeed},
                               {"SpeedVersion", &g.SpeedVersion},
                               {"UseInternalDomain", &g.UseInternalDomain},
                               {"UseAccelerateDomain", &g.UseAccelerateDomain},
                               {"MaxFragNumInQueue", &g.MaxFragNumInQueue},
                               {"EnableLocalManifestURL", &g.EnableLocalManifestURL},
                               {"MaxRunningTask", &g.MaxRunningTask}});
      !st)
    return fail("init global config error", st);
  // Shares the prefix of the decoding step, so a refused limit and an undecodable value both show
  // up as global config errors.
  if (auto st = ApplyGlobalRules(g); !st) return fail("init global config error", st);

  if (auto st = DecodeSection(s.section("pprof_conf"), {{"Port", &c.PProfConfig.Port}, {"IsOpen", &c.PProfConfig.IsOpen}});
      !st)
    return fail("init pprof config error", st);
  if (auto st = DecodeSection(s.section("rpc_conf"), {{"Token", &c.RpcConfig.Token},
                                                      {"TlsCertFile", &c.RpcConfig.TlsCertFile},
                                                      {"TlsKeyFile", &c.RpcConfig.TlsKeyFile},
                                                      {"TlsClientCaFile", &c.RpcConfig.TlsClientCaFile}});
      !st)
    return fail("init rpc config error", st);
  auto& q = c.QuenlorCloud;
  if (auto st = DecodeSection(s.section("quenlor_cloud"), {{"SecretId", &q.SecretId},
                                                          {"SecretKey", &q.SecretKey},
                                                          {"Host", &q.Host},
                                                          {"Region", &q.Region},
                                                          {"Bucket", &q.Bucket}});
      !st)
    return fail("init quenlor cloud config error", st);
  // Decoded even when an environment variable will replace the result, so a malformed section
  // stops the start regardless of the override.
  if (auto st = DecodeMap(s.section("platforms"), "platforms", &c.Platforms); !st)
    return fail("init platforms config error", st);
  if (auto st = DecodeMap(s.section("regions"), "regions", &c.Regions); !st)
    return fail("init regions config error", st);

  // The variable replaces the whole map from the file rather than adding to it: a file with a and
  // b and a variable of "c" leaves c alone.
  if (std::string v = s.env("DRAVO-PLATFORM"); !v.empty()) c.Platforms = SplitNames(v);
  if (std::string v = s.env("DRAVO-REGION"); !v.empty()) c.Regions = SplitNames(v);
  // After the rules on purpose: an operator may set a default below the file's minimum.
  PositiveOverride(s, "DRAVO-DEFAULT-SPEED", g.DefaultNoLimitSpeed);
  PositiveOverride(s, "DRAVO-DEFAULT-QPS", g.DefaultNoLimitQps);
  PositiveOverride(s, "DRAVO-MAX-QUARL-SPEED", g.DefaultMaxQuarlSpeed);

  ValuePtr listerInfo = s.section("listerInfo");
  // Logged before decoding, so that if the section is refused the log already shows what was read.
  log.Info("listerInfo", {ValueField("listerInfo", listerInfo)});
  if (auto st = DecodeSection(listerInfo, {{"Mode", &c.ListerInfo.Mode}, {"ListerIp", &c.ListerInfo.ListerIp}, {"StoreDir", &c.ListerInfo.StoreDir},
                                       {"LocalSourceEndpoint", &c.ListerInfo.LocalSourceEndpoint}}); !st)
    return fail("init listerInfo config error", st);
  if (const std::string& local = c.ListerInfo.LocalSourceEndpoint; !local.empty()) {
    // A refused endpoint does not fail the load: it is reported as an error record and loading
    // goes on. An empty setting is skipped without any record.
    if (auto checked = fennic::LocalEndpoint(local); !checked) {
      log.Error("listerInfo.LocalSourceEndpoint ignored", {cx_logger::ErrorField(checked.error())});
    } else {
      log.Info("source requests sent to a local endpoint", {Text("endpoint", *checked)});
    }
  }

  ValuePtr incr = s.section("increase_conf");
  log.Info("incrConf", {ValueField("incrConf", incr)});
  if (auto st = DecodeSection(incr, {{"SecretId", &c.IncreaseConfig.SecretId}, {"SecretKey", &c.IncreaseConfig.SecretKey}});
      !st)
    return fail("init increase_conf config error", st);
  ValuePtr ex = s.section("vabo_conf_ex");
  log.Info("vaboConfEx", {ValueField("vaboConfEx", ex)});
  auto& v = c.VaboConfEx;
  if (auto st = DecodeSection(ex, {{"Enable", &v.Enable},
                                   {"Prefix", &v.Prefix},
                                   {"Bucket", &v.Bucket},
                                   {"Region", &v.Region},
                                   {"SecretId", &v.SecretId},
                                   {"SecretKey", &v.SecretKey}});
      !st)
    return fail("init vabo_conf_ex config error", st);
  ValuePtr obs = s.section("obs_conf");
  log.Info("obsConf", {ValueField("obsConf", obs)});
  if (auto st = DecodeSection(obs, {{"IsParallelFileSystem", &c.ObsConfig.IsParallelFileSystem},
                                    {"ParallelFileSystemBuckets", &c.ObsConfig.ParallelFileSystemBuckets}});
      !st)
    return fail("init obs_conf config error", st);

  // Depends on listerInfo having been decoded above. In other modes the section is not read at
  // all, so a mistake in it goes unnoticed there and the record keeps diversion disabled. Mode
  // starts at 0, so a mode that was not set takes this branch.
  if (c.ListerInfo.Mode == 0) {
    auto& d = c.DiversionConfig;
    if (auto st = DecodeSection(s.section("diversion_conf"),
                                {{"Enabled", &d.Enabled}, {"URL", &d.URL}, {"DiversionId", &d.DiversionId}});
        !st)
      return fail("init diversion config error", st);
    // Shows the ids as configured; an address filled in below appears only in the full record
    // logged at the end.
    log.Info("diversion_conf", {cx_logger::Object("config", {cx_logger::Bool("Enabled", d.Enabled), Text("URL", d.URL),
                                                             cx_logger::Strings("DiversionId", d.DiversionId)})});
    // The host's address stands in as the single id when diversion is on but none is listed. The
    // lookup is made only in that case, so a host where it fails can still start with diversion
    // off or with ids given.
    if (d.Enabled && d.DiversionId.empty()) {
      auto ip = s.outboundIP();
      if (!ip) return std::unexpected(Prefixed("failed to get outbound ip", ip.error()));
      d.DiversionId.push_back(*ip);
    }
  }

  // Comes last so that it shows the values in effect, after limits, overrides and the address
  // fallback; a load that failed earlier does not reach it.
  log.Info("ListerConfig", {RecordField(c)});
  return c;
}

void initConfig(const cx_logger::Logger& log) { initConfig(ProcessSources(), log); }

void initConfig() { initConfig(cx_logger::AppLogger()); }

// The other two overloads end up here, adding the application logger and the process's sources in
// turn.
void initConfig(const Sources& sources, const cx_logger::Logger& log) {
  auto c = LoadListerConfig(sources, log);
  if (!c) {
    log.Fatal(c.error().Text());
    std::exit(1);  // a logger whose fatal hook returns must not let the lister start half-configured
  }
  // Reached only with a complete record, so ListerConfig goes from its initial values to the
  // loaded ones in one assignment. The assignment takes no lock, so readers must not be running
  // yet.
  ListerConfig = std::move(*c);
}

}  // namespace lister::service::conf
