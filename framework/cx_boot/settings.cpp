/*
 * Typed getters each look up one key in the process configuration through four small helpers,
 * which convert a value that is present and fall back to a default when the lookup gives null.
 * Below them, a table ties each key to its expected type, its getter and its default in rendered
 * form. The check walks that table, tests the raw value's type and asks the getter what it makes
 * of a bad one; the listing walks the same table for current answers. Defaults are thus written
 * twice, in getter and table, and must change together. Only the table is kept between calls.
 */
#include "framework/cx_boot/settings.h"

#include <functional>

#include "framework/cx_common/secret.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"

namespace cx_boot {
namespace {

using cx_config::ValuePtr;
using std::chrono::seconds;

// Only a null lookup selects def. A present value without a text form, such as the list [80],
// still goes through the conversion and comes out as "", so a caller can get an empty string
// although def is not empty.
std::string Text(const char* key, const char* def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToText(v) : std::string(def);
}

// A present value that is not understood gives false, not def: with def true, the text "maybe"
// still turns the setting off.
bool Bool(const char* key, bool def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToBool(v) : def;
}

// A text such as "12s" does not convert and gives 0 s rather than def. No range is applied here,
// so "-7" reaches the caller as a negative duration.
seconds Seconds(const char* key, seconds def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToSeconds(v) : def;
}

// def is taken by value so that the fallback can be moved out. An empty list in the configuration
// counts as present and replaces def, which lets a deployment clear a default such as {"cx"}.
std::vector<std::string> List(const char* key, std::vector<std::string> def) {
  ValuePtr v = cx_config::Get(key);
  return v ? cx_config::ToTextList(v) : std::move(def);
}

}  // namespace

std::string GetApplicationName() { return Text("applicationName", "UnknownApplication"); }
std::string GetAppLoggerConfigPath() { return Text("appLoggerConfigPath", ""); }
std::string GetQueryLoggerConfigPath() { return Text("queryLoggerConfigPath", ""); }

// The second fallback catches values that are present but convert to "": for [1, 2] the helper
// returns an empty text and the port becomes 1949. The other port getters have no such step and
// hand the empty text on.
std::string GetGRPCPort() {
  std::string port = Text("gRPCPort", "1949");
  return port.empty() ? "1949" : port;
}

bool IsRestfulAPIEnabled() { return Bool("restfulAPIEnabled", true); }
std::string GetRestfulAPIPort() { return Text("restfulAPIPort", "80"); }
seconds GetRestfulTimeout() { return Seconds("restfulTimeout", seconds(10)); }
bool IsNimbrelAPIEnabled() { return Bool("nimbrelAPIEnabled", true); }
std::string GetNimbrelAPIPort() { return Text("nimbrelAPIPort", "8000"); }
bool IsAutoTransEnabled() { return Bool("autoTransEnabled", true); }
bool IsEnumToStringEnabled() { return Bool("enumToStringEnabled", false); }
bool IsNimbrelApiHeaderToMetadataEnabled() { return Bool("nimbrelApiHeaderToMetadataEnabled", false); }
bool IsPromEnabled() { return Bool("promEnabled", true); }
std::string GetPromPort() { return Text("promPort", "1608"); }
std::string GetPromPath() { return Text("promPath", "/metrics"); }
bool IsSwaggerEnabled() { return Bool("swaggerEnabled", true); }
std::string GetSwaggerWebPort() { return Text("swaggerWebPort", "8080"); }
std::string GetSwaggerWebPath() { return Text("swaggerWebPath", "/sw"); }
std::string GetSwaggerJSONPath() { return Text("swaggerJSONPath", "api"); }
bool IsConsulEnabled() { return Bool("consulEnabled", true); }
std::string GetConsulAddress() { return Text("consulAddress", kDefaultConsulAddress); }
std::vector<std::string> GetServiceTags() { return List("serviceTags", {"cx"}); }
bool IsHealthCheckEnabled() { return Bool("healthCheckEnabled", true); }
std::string GetHealthCheckType() { return Text("healthCheckType", "GRPC"); }
std::string GetHealthCheckTarget() { return Text("healthCheckTarget", "localhost:1949"); }
// The configuration key is not always the getter's name without its prefix: this one reads
// "deregisterAfter" and the next "healthCheckInterval". The rule table has to repeat the key, not
// the function name.
seconds GetConsulDeregisterAfter() { return Seconds("deregisterAfter", seconds(10)); }
seconds GetConsulHealthCheckInterval() { return Seconds("healthCheckInterval", seconds(2)); }
// A dotted key reaches into a section. If "vestrelConfig" is itself not a section, the lookup
// finds nothing and the default applies, so the mistake shows up only through the section's own
// rule in the table below.
bool IsVestrelEnabled() { return Bool("vestrelConfig.enable", false); }
std::string GetVestrelServiceToken() { return Text("vestrelConfig.serviceToken", ""); }
bool IsTracerConfigEnabled() { return Bool("tracerConfig.enable", true); }
std::string GetTracerConfigJaegerAddress() { return Text("tracerConfig.jaegerAddress", kDefaultJaegerAddress); }
std::string GetTracerConfigJaegerAgentStrategy() { return Text("tracerConfig.jaegerAgentStrategy", "agent"); }
bool IsProfileEnabled() { return Bool("enableProfile", false); }
bool IsRealtimeProfileEnabled() { return Bool("enableRealtimeProfile", false); }
std::vector<std::string> GetCommonServiceWhiteList() {
  return List("commonServiceWhiteList", {"localhost", "127.0.0.1"});
}
seconds GetMaxConnectionIdle() { return Seconds("maxConnectionIdle", seconds(15)); }
seconds GetMaxConnectionAge() { return Seconds("maxConnectionAge", seconds(30)); }
seconds GetMaxConnectionAgeGrace() { return Seconds("maxConnectionAgeGrace", seconds(10)); }
std::vector<std::string> GetAllowTransmissionMetadataList() { return List("allowTransmissionMetadataList", {}); }
seconds GetGRPCShutdownGrace() { return Seconds("gRPCShutdownGrace", seconds(10)); }

namespace {

enum class Type { Text, Bool, Seconds, List, Section };

// Goes through the configuration's own renderer so that a getter's text looks the same in a report
// as the configured value printed beside it.
std::string Quote(const std::string& s) { return cx_config::Describe(cx_config::Value::Text(s)); }
// The overload is picked by the getter's return type. Pass a std::string, not a literal: a const
// char* would convert to bool before it converts to std::string, and print as true.
std::string Show(const std::string& s) { return Quote(s); }
std::string Show(bool b) { return b ? "true" : "false"; }
std::string Show(seconds s) { return std::to_string(s.count()) + "s"; }
// The separator goes before every element but the first, so {"a", "b"} becomes ["a", "b"] and an
// empty list becomes []. The default texts in the table must match this spacing exactly.
std::string Show(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + Quote(l[i]);
  return out + "]";
}

// One row of the table. For a section, inEffect is an empty function and def holds the names of
// the member keys instead of a default, so the type must be tested before inEffect is called;
// calling an empty std::function throws.
struct Rule {
  const char* key;
  Type type;
  std::function<std::string()> inEffect;  // the getter's answer, rendered
  const char* def;                        // the default, rendered as inEffect renders it
};

// Built on the first call and shared afterwards. The rows keep pointers to the getters, not their
// answers, so inEffect reads the configuration current at the time it is called.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    auto text = [](const char* k, std::string (*g)(), const char* d) { return Rule{k, Type::Text, [g] { return Show(g()); }, d}; };
    auto flag = [](const char* k, bool (*g)(), const char* d) { return Rule{k, Type::Bool, [g] { return Show(g()); }, d}; };
    auto secs = [](const char* k, seconds (*g)(), const char* d) { return Rule{k, Type::Seconds, [g] { return Show(g()); }, d}; };
    auto list = [](const char* k, std::vector<std::string> (*g)(), const char* d) {
      return Rule{k, Type::List, [g] { return Show(g()); }, d};
    };
    auto section = [](const char* k, const char* members) { return Rule{k, Type::Section, nullptr, members}; };
    // The order of the rows is the order of the reported lines, with a section ahead of its
    // members. A new getter needs a row here, with its default spelled as Show would print it:
    // quotes around texts, an "s" after seconds.
    return std::vector<Rule>{
        text("applicationName", GetApplicationName, "\"UnknownApplication\""),
        text("appLoggerConfigPath", GetAppLoggerConfigPath, "\"\""),
        text("queryLoggerConfigPath", GetQueryLoggerConfigPath, "\"\""),
        text("gRPCPort", GetGRPCPort, "\"1949\""),
        flag("restfulAPIEnabled", IsRestfulAPIEnabled, "true"),
        text("restfulAPIPort", GetRestfulAPIPort, "\"80\""),
        secs("restfulTimeout", GetRestfulTimeout, "10s"),
        flag("nimbrelAPIEnabled", IsNimbrelAPIEnabled, "true"),
        text("nimbrelAPIPort", GetNimbrelAPIPort, "\"8000\""),
        flag("autoTransEnabled", IsAutoTransEnabled, "true"),
        flag("enumToStringEnabled", IsEnumToStringEnabled, "false"),
        flag("nimbrelApiHeaderToMetadataEnabled", IsNimbrelApiHeaderToMetadataEnabled, "false"),
        flag("promEnabled", IsPromEnabled, "true"),
        text("promPort", GetPromPort, "\"1608\""),
        text("promPath", GetPromPath, "\"/metrics\""),
        flag("swaggerEnabled", IsSwaggerEnabled, "true"),
        text("swaggerWebPort", GetSwaggerWebPort, "\"8080\""),
        text("swaggerWebPath", GetSwaggerWebPath, "\"/sw\""),
        text("swaggerJSONPath", GetSwaggerJSONPath, "\"api\""),
        flag("consulEnabled", IsConsulEnabled, "true"),
        text("consulAddress", GetConsulAddress, "\"consul-agent:8500\""),
        list("serviceTags", GetServiceTags, "[\"cx\"]"),
        flag("healthCheckEnabled", IsHealthCheckEnabled, "true"),
        text("healthCheckType", GetHealthCheckType, "\"GRPC\""),
        text("healthCheckTarget", GetHealthCheckTarget, "\"localhost:1949\""),
        secs("deregisterAfter", GetConsulDeregisterAfter, "10s"),
        secs("healthCheckInterval", GetConsulHealthCheckInterval, "2s"),
        section("vestrelConfig", "enable, serviceToken"),
        flag("vestrelConfig.enable", IsVestrelEnabled, "false"),
        text("vestrelConfig.serviceToken", GetVestrelServiceToken, "\"\""),
        section("tracerConfig", "enable, jaegerAddress, jaegerAgentStrategy"),
        flag("tracerConfig.enable", IsTracerConfigEnabled, "true"),
        text("tracerConfig.jaegerAddress", GetTracerConfigJaegerAddress, "\"jaeger-agent:6831\""),
        text("tracerConfig.jaegerAgentStrategy", GetTracerConfigJaegerAgentStrategy, "\"agent\""),
        flag("enableProfile", IsProfileEnabled, "false"),
        flag("enableRealtimeProfile", IsRealtimeProfileEnabled, "false"),
        list("commonServiceWhiteList", GetCommonServiceWhiteList, "[\"localhost\", \"127.0.0.1\"]"),
        secs("maxConnectionIdle", GetMaxConnectionIdle, "15s"),
        secs("maxConnectionAge", GetMaxConnectionAge, "30s"),
        secs("maxConnectionAgeGrace", GetMaxConnectionAgeGrace, "10s"),
        list("allowTransmissionMetadataList", GetAllowTransmissionMetadataList, "[]"),
        secs("gRPCShutdownGrace", GetGRPCShutdownGrace, "10s"),
    };
  }();
  return rules;
}

}  // namespace

// Looks at the raw value, before conversion, because afterwards a bad "maybe" and a proper false
// are the same. Nothing is changed or rejected; the lines are returned for the caller to use.
std::vector<std::string> CheckFrameworkSettings() {
  std::vector<std::string> out;
  for (const Rule& r : Rules()) {
    ValuePtr v = cx_config::Get(r.key);
    // An absent key is no mistake. This also keeps a broken section to one line: with tracerConfig
    // set to "oops" its member keys are not found, and only the section's row reports.
    if (!v) continue;
    // Stays null while the value is acceptable; otherwise it names the expected type for the
    // message.
    const char* want = nullptr;
    switch (r.type) {
      case Type::Text: want = cx_config::IsText(v) ? nullptr : "a text"; break;
      case Type::Bool: want = cx_config::IsBool(v) ? nullptr : "a boolean (true or false)"; break;
      // The predicate is wider than the message suggests: 2.9 and the text "0x10" are accepted,
      // "12s" and "soon" are not.
      case Type::Seconds: want = cx_config::IsWholeNumber(v) ? nullptr : "a whole number of seconds"; break;
      case Type::List: want = cx_config::IsTextList(v) ? nullptr : "a list of texts"; break;
      case Type::Section: want = v->IsMap() ? nullptr : "a section"; break;
    }
    if (want == nullptr) continue;
    // The mask depends on the key's name, so it covers the value whatever its type.
    std::string shown = cx_common::IsSecretName(r.key) ? std::string(cx_common::kSecretMask) : cx_config::Describe(v);
    std::string line = std::string(r.key) + ": " + shown + " is not " + want + "; ";
    // Must come before any use of inEffect, which is empty for a section.
    if (r.type == Type::Section) {
      line += "its keys (" + std::string(r.def) + ") take their defaults";
    } else {
      // The getter runs here, so the line tells what the process really works with: for "maybe"
      // under consulEnabled that is false, though the default is true.
      line += r.inEffect() + " is used (default " + r.def + ")";
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<SettingInEffect> FrameworkSettingsInEffect() {
  std::vector<SettingInEffect> out;
  for (const Rule& r : Rules()) {
    // Section rows have no getter to ask; their members are listed through rows of their own.
    if (r.type != Type::Section) out.push_back({r.key, r.inEffect(), r.def});
  }
  return out;
}

}  // namespace cx_boot
