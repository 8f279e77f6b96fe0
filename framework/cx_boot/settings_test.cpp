/*
 * Table-driven tests run the getters and the type check against small YAML files written for each
 * case. A helper object writes the file, loads it as the global configuration and clears it again
 * on destruction, so a case sees its own settings only while that object lives. Getters of
 * different return types are wrapped to yield one variant, which lets a single table hold texts,
 * flags, durations and lists. Two tests run without configuration to pin the defaults, once as the
 * getters return them and once as the check renders them. The global configuration is shared
 * state, so the cases run one after another.
 */
#include "framework/cx_boot/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "framework/cx_config/cx_config.h"

namespace fs = std::filesystem;
using std::chrono::seconds;
using Strings = std::vector<std::string>;
using Want = std::variant<std::string, bool, seconds, Strings>;

namespace {

// Loads `settings` (lines at the settings level of the "*" branches) as the process configuration.
class ProcessConfig {
 public:
  // Builds the file in a fresh directory, so that nothing of an earlier case can be read by
  // mistake, and then makes it the process configuration.
  explicit ProcessConfig(const std::string& settings) {
    char tmpl[] = "/tmp/cx_boot_settings.XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, which is why the template is a writable array
    // and not a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    std::string path = (dir_ / "cx_config.yaml").string();
    std::ofstream out(path);
    // Four nested "*" levels match the four selectors passed to New below. The fixed
    // applicationName entry keeps the innermost level a map even when a case adds no settings.
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: test\n";
    size_t start = 0;
    // Indents line by line, because a case may span several lines and YAML nesting depends on
    // their relative depth: "vestrelConfig:\n  enable: 0" is written with 8 and 10 spaces, so
    // enable stays inside its section.
    while (start < settings.size()) {
      size_t end = settings.find('\n', start);
      // The last line needs no newline: end becomes the size, start then moves one past it and the
      // loop stops. For "a: 1\nb: 2" start goes 0, 5, 10, and the size is 9. A trailing newline
      // adds no blank line.
      if (end == std::string::npos) end = settings.size();
      out << "        " << settings.substr(start, end - start) << "\n";
      start = end + 1;
    }
    // The text may still sit in the stream's buffer; it has to reach the file before New reads it.
    out.close();
    auto cfg = cx_config::CXConfig::New(path, {"*", "*", "*", "*"});
    // The message is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(cfg) << cfg.error().Text();
    // EXPECT_TRUE records a failure and carries on, and a constructor cannot use ASSERT_TRUE,
    // which returns from the function; hence the second test before the dereference.
    if (cfg) cx_config::SetGlobalConfig(*cfg);
  }
  // Clears the global configuration first, so the next case starts from none, and then deletes the
  // directory with the file.
  ~ProcessConfig() {
    cx_config::SetGlobalConfig(nullptr);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
};

// Used for failure messages only. Lists print without commas and with a space after each element,
// unlike the rendering of the checked code, so this output must not be compared with a reported
// line.
std::string Show(const Want& w) {
  if (auto* s = std::get_if<std::string>(&w)) return "\"" + *s + "\"";
  if (auto* b = std::get_if<bool>(&w)) return *b ? "true" : "false";
  if (auto* d = std::get_if<seconds>(&w)) return std::to_string(d->count()) + "s";
  std::string out = "[";
  for (const auto& s : std::get<Strings>(w)) out += "\"" + s + "\" ";
  return out + "]";
}

// Pairs a getter with its name, because the tables would otherwise have only an anonymous callable
// to show when a case fails.
struct Getter {
  std::string name;
  std::function<Want()> get;
};

// #fn turns the function's name into the label. The lambda wraps the result in Want, giving
// getters of four return types one signature.
#define GETTER(fn) Getter{#fn, [] { return Want(cx_boot::fn()); }}

}  // namespace

// Pins the defaults as literal values, apart from the two addresses taken from the header's
// constants; a changed default in a getter fails here.
TEST(SettingsTest, EveryDefaultWithoutConfiguration) {
  // Other tests share the process, so the absence of a configuration is set explicitly and not
  // assumed.
  cx_config::SetGlobalConfig(nullptr);
  // Texts are written as std::string so that they select the text alternative of Want outright,
  // with no conversion from a character pointer to choose among the alternatives.
  const std::pair<Getter, Want> cases[] = {
      {GETTER(GetApplicationName), std::string("UnknownApplication")},
      {GETTER(GetAppLoggerConfigPath), std::string("")},
      {GETTER(GetQueryLoggerConfigPath), std::string("")},
      {GETTER(GetGRPCPort), std::string("1949")},
      {GETTER(IsRestfulAPIEnabled), true},
      {GETTER(GetRestfulAPIPort), std::string("80")},
      {GETTER(GetRestfulTimeout), seconds(10)},
      {GETTER(IsNimbrelAPIEnabled), true},
      {GETTER(GetNimbrelAPIPort), std::string("8000")},
      {GETTER(IsAutoTransEnabled), true},
      {GETTER(IsEnumToStringEnabled), false},
      {GETTER(IsNimbrelApiHeaderToMetadataEnabled), false},
      {GETTER(IsPromEnabled), true},
      {GETTER(GetPromPort), std::string("1608")},
      {GETTER(GetPromPath), std::string("/metrics")},
      {GETTER(IsSwaggerEnabled), true},
      {GETTER(GetSwaggerWebPort), std::string("8080")},
      {GETTER(GetSwaggerWebPath), std::string("/sw")},
      {GETTER(GetSwaggerJSONPath), std::string("api")},
      {GETTER(IsConsulEnabled), true},
      {GETTER(GetConsulAddress), std::string(cx_boot::kDefaultConsulAddress)},
      {GETTER(GetServiceTags), Strings{"cx"}},
      {GETTER(IsHealthCheckEnabled), true},
      {GETTER(GetHealthCheckType), std::string("GRPC")},
      {GETTER(GetHealthCheckTarget), std::string("localhost:1949")},
      {GETTER(GetConsulDeregisterAfter), seconds(10)},
      {GETTER(GetConsulHealthCheckInterval), seconds(2)},
      {GETTER(IsVestrelEnabled), false},
      {GETTER(GetVestrelServiceToken), std::string("")},
      {GETTER(IsTracerConfigEnabled), true},
      {GETTER(GetTracerConfigJaegerAddress), std::string(cx_boot::kDefaultJaegerAddress)},
      {GETTER(GetTracerConfigJaegerAgentStrategy), std::string("agent")},
      {GETTER(IsProfileEnabled), false},
      {GETTER(IsRealtimeProfileEnabled), false},
      {GETTER(GetCommonServiceWhiteList), Strings{"localhost", "127.0.0.1"}},
      {GETTER(GetMaxConnectionIdle), seconds(15)},
      {GETTER(GetMaxConnectionAge), seconds(30)},
      {GETTER(GetMaxConnectionAgeGrace), seconds(10)},
      {GETTER(GetAllowTransmissionMetadataList), Strings{}},
      {GETTER(GetGRPCShutdownGrace), seconds(10)},
  };
  EXPECT_EQ(std::size(cases), 40u);  // one case per framework key
  // Variants are equal only if they hold the same alternative with equal values, so a getter that
  // changed its type would fail too.
  for (const auto& [getter, want] : cases) EXPECT_EQ(getter.get(), want) << getter.name << " wants " << Show(want);
}

// One settings snippet, the getter it affects and the converted answer expected from it.
struct ConversionCase {
  std::string yaml;
  Getter getter;
  Want want;
};

// Shows what the getters make of odd but present values. A failed conversion gives the type's
// empty value and not the default: deregisterAfter "12s" is 0 s although the default is 10 s. Only
// null or a missing key brings the default back, with the gRPC port as the one exception for an
// empty text.
TEST(SettingsTest, ConversionTable) {
  // Quoting matters, since YAML types a bare scalar: 0x10 is the number 16, while '0x10' stays a
  // text. For seconds, a leading 0 means octal, so "010" is 8 and "089", with digits octal lacks,
  // is 0; fractions are cut toward zero, so -2.9 gives -2. For flags, the integers 1 and -2 are
  // true but 1.0 is false, and among texts "True" counts while "tRUE" does not. A text read as a
  // list is split at white space.
  const ConversionCase cases[] = {
      // texts
      {"gRPCPort: 1950", GETTER(GetGRPCPort), std::string("1950")},
      {"gRPCPort: \"\"", GETTER(GetGRPCPort), std::string("1949")},
      {"gRPCPort: ~", GETTER(GetGRPCPort), std::string("1949")},
      {"gRPCPort: [1, 2]", GETTER(GetGRPCPort), std::string("1949")},  // no text form: empty, then the fallback
      {"restfulAPIPort: \"\"", GETTER(GetRestfulAPIPort), std::string("")},
      {"restfulAPIPort: [80]", GETTER(GetRestfulAPIPort), std::string("")},
      {"promPath: 12.50", GETTER(GetPromPath), std::string("12.5")},
      {"promPath: 1.5e3", GETTER(GetPromPath), std::string("1500")},
      {"promPath: 1e21", GETTER(GetPromPath), std::string("1000000000000000000000")},
      {"promPath: true", GETTER(GetPromPath), std::string("true")},
      {"promPath: 0x10", GETTER(GetPromPath), std::string("16")},
      {"promPath: '0x10'", GETTER(GetPromPath), std::string("0x10")},
      // booleans
      {"consulEnabled: yes", GETTER(IsConsulEnabled), false},
      {"consulEnabled: 1", GETTER(IsConsulEnabled), true},
      {"consulEnabled: -2", GETTER(IsConsulEnabled), true},
      {"consulEnabled: 0", GETTER(IsConsulEnabled), false},
      {"consulEnabled: 1.0", GETTER(IsConsulEnabled), false},
      {"consulEnabled: \"T\"", GETTER(IsConsulEnabled), true},
      {"consulEnabled: \"True\"", GETTER(IsConsulEnabled), true},
      {"consulEnabled: \"tRUE\"", GETTER(IsConsulEnabled), false},
      {"consulEnabled: \"\"", GETTER(IsConsulEnabled), false},
      {"enableProfile: \"1\"", GETTER(IsProfileEnabled), true},
      {"enableProfile: TRUE", GETTER(IsProfileEnabled), true},
      {"restfulAPIEnabled: False", GETTER(IsRestfulAPIEnabled), false},
      {"restfulAPIEnabled: off", GETTER(IsRestfulAPIEnabled), false},
      {"vestrelConfig:\n  enable: \"t\"", GETTER(IsVestrelEnabled), true},
      {"vestrelConfig: on", GETTER(IsVestrelEnabled), false},  // not a section: the key is absent
      {"tracerConfig:\n  enable: 0", GETTER(IsTracerConfigEnabled), false},
      // seconds
      {"deregisterAfter: \"010\"", GETTER(GetConsulDeregisterAfter), seconds(8)},
      {"deregisterAfter: 010", GETTER(GetConsulDeregisterAfter), seconds(8)},
      {"deregisterAfter: \"0x1f\"", GETTER(GetConsulDeregisterAfter), seconds(31)},
      {"deregisterAfter: \"-7\"", GETTER(GetConsulDeregisterAfter), seconds(-7)},
      {"deregisterAfter: 2.9", GETTER(GetConsulDeregisterAfter), seconds(2)},
      {"deregisterAfter: -2.9", GETTER(GetConsulDeregisterAfter), seconds(-2)},
      {"deregisterAfter: true", GETTER(GetConsulDeregisterAfter), seconds(1)},
      {"deregisterAfter: \"12s\"", GETTER(GetConsulDeregisterAfter), seconds(0)},
      {"deregisterAfter: \" 5\"", GETTER(GetConsulDeregisterAfter), seconds(0)},
      {"deregisterAfter: \"089\"", GETTER(GetConsulDeregisterAfter), seconds(0)},
      {"deregisterAfter: [5]", GETTER(GetConsulDeregisterAfter), seconds(0)},
      {"deregisterAfter: \"\"", GETTER(GetConsulDeregisterAfter), seconds(0)},
      {"restfulTimeout: 3", GETTER(GetRestfulTimeout), seconds(3)},
      {"maxConnectionAge: \"0\"", GETTER(GetMaxConnectionAge), seconds(0)},
      // lists
      {"serviceTags: a b", GETTER(GetServiceTags), Strings{"a", "b"}},
      {"serviceTags: \"  a\\t b\\n c \"", GETTER(GetServiceTags), Strings{"a", "b", "c"}},
      {"serviceTags: [x, 5, true, 1.5]", GETTER(GetServiceTags), Strings{"x", "5", "true", "1.5"}},
      {"serviceTags: 7", GETTER(GetServiceTags), Strings{"7"}},
      {"serviceTags: {k: v}", GETTER(GetServiceTags), Strings{}},
      {"serviceTags: \"\"", GETTER(GetServiceTags), Strings{}},
      {"serviceTags: []", GETTER(GetServiceTags), Strings{}},
      {"commonServiceWhiteList: 10.0.0.0/8 127.0.0.1", GETTER(GetCommonServiceWhiteList),
       Strings{"10.0.0.0/8", "127.0.0.1"}},
      {"allowTransmissionMetadataList:", GETTER(GetAllowTransmissionMetadataList), Strings{}},
      {"allowTransmissionMetadataList: x-a x-b", GETTER(GetAllowTransmissionMetadataList), Strings{"x-a", "x-b"}},
      // keys in any case
      {"GRPCPORT: 2000", GETTER(GetGRPCPort), std::string("2000")},
      {"TracerConfig:\n  JaegerAddress: j:1", GETTER(GetTracerConfigJaegerAddress), std::string("j:1")},
  };
  for (const auto& c : cases) {
    // Has to be a named object: a temporary would be destroyed at the end of this statement, and
    // the getter would then see no configuration.
    ProcessConfig config(c.yaml);
    EXPECT_EQ(c.getter.get(), c.want) << c.getter.name << " for `" << c.yaml << "` wants " << Show(c.want)
                                      << ", got " << Show(c.getter.get());
  }
}

// Without configuration a getter returns its default, so comparing its rendered answer with the
// table's text proves that the two copies of a default agree, spacing and quotes included.
TEST(SettingsTest, DefaultsNamedByTheChecksAreTheGettersOwn) {
  cx_config::SetGlobalConfig(nullptr);
  auto settings = cx_boot::FrameworkSettingsInEffect();
  // Section rows are left out of the listing, so this counts getters, not rows of the rule table.
  EXPECT_EQ(settings.size(), 40u);
  for (const auto& s : settings) EXPECT_EQ(s.value, s.def) << s.key;
}

// Compares whole reports, so a missing line, an extra one or a different order fails as well as a
// wrong wording.
TEST(SettingsTest, WrongTypedSettingsAreExplained) {
  struct Case {
    std::string yaml;
    Strings lines;  // exactly what the check reports
  };
  // The expected lines show the value as the configuration holds it: bare words appear quoted, and
  // sessionToken comes back in lower case. Where a list is only partly usable the good elements
  // survive: [[a], b] is used as ["", "b"], the inner list having no text form.
  const Case cases[] = {
      {"gRPCPort: [1, 2]", {"gRPCPort: [1, 2] is not a text; \"1949\" is used (default \"1949\")"}},
      {"consulEnabled: \"maybe\"",
       {"consulEnabled: \"maybe\" is not a boolean (true or false); false is used (default true)"}},
      {"consulEnabled: yes", {"consulEnabled: \"yes\" is not a boolean (true or false); false is used (default true)"}},
      {"promEnabled: 0.5", {"promEnabled: 0.5 is not a boolean (true or false); false is used (default true)"}},
      {"tracerConfig: \"oops\"",
       {"tracerConfig: \"oops\" is not a section; its keys (enable, jaegerAddress, jaegerAgentStrategy) take their defaults"}},
      {"restfulAPIPort: [80]", {"restfulAPIPort: [80] is not a text; \"\" is used (default \"80\")"}},
      {"deregisterAfter: \"12s\"",
       {"deregisterAfter: \"12s\" is not a whole number of seconds; 0s is used (default 10s)"}},
      {"serviceTags: {k: v}", {"serviceTags: {k: \"v\"} is not a list of texts; [] is used (default [\"cx\"])"}},
      {"commonServiceWhiteList: [[a], b]",
       {"commonServiceWhiteList: [[\"a\"], \"b\"] is not a list of texts; [\"\", \"b\"] is used (default [\"localhost\", "
        "\"127.0.0.1\"])"}},
      // A secret is never shown, whatever its type or where it was put by mistake.
      {"serviceTags: {sessionToken: abc, name: n}",
       {"serviceTags: {name: \"n\", sessiontoken: ******} is not a list of texts; [] is used (default [\"cx\"])"}},
      {"vestrelConfig:\n  serviceToken: [s3cr3t]",
       {"vestrelConfig.serviceToken: ****** is not a text; \"\" is used (default \"\")"}},
      // Two mistakes, two lines, in the order of the keys.
      {"promPort: {a: 1}\nmaxConnectionIdle: soon",
       {"promPort: {a: 1} is not a text; \"\" is used (default \"1608\")",
        "maxConnectionIdle: \"soon\" is not a whole number of seconds; 0s is used (default 15s)"}},
      // Sound values, also those that convert by the documented rules, say nothing.
      {"gRPCPort: 1950\nconsulEnabled: 1\nhealthCheckEnabled: \"F\"\nderegisterAfter: 2.9\nrestfulTimeout: \"0x10\"\n"
       "serviceTags: a b\ncommonServiceWhiteList: [x, 5]\ntracerConfig:\n  enable: false\nvestrelConfig: ~",
       {}},
  };
  for (const auto& c : cases) {
    // Replaces the configuration for this iteration only; the check below must run before the
    // object goes out of scope.
    ProcessConfig config(c.yaml);
    EXPECT_EQ(cx_boot::CheckFrameworkSettings(), c.lines) << c.yaml;
  }
}
