/*
 * Checks the host values, the command-line flags and the root path rule. The address and host name
 * rules run against FakeHost, so their results do not depend on the machine; only the cached
 * getters ask the real system. The flag tests are tables of arguments with the expected outcome,
 * values and message, and each row builds a new flag set so that nothing carries over between
 * rows.
 */
#include "framework/cx_boot/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "framework/cx_boot/flags.h"
#include "framework/cx_boot/process.h"

namespace {

// Each answer has its own switch for failure, so a test can keep valid data in place and still
// make the call fail.
class FakeHost : public cx_boot::HostSource {
 public:
  cx_common::Result<std::vector<cx_boot::InterfaceAddress>> InterfaceAddresses() const override {
    if (!addrsOk) return cx_common::Fail("no interfaces");
    return addrs;
  }
  cx_common::Result<std::string> Hostname() const override {
    if (!nameOk) return cx_common::Fail("no host name");
    return name;
  }
  std::vector<cx_boot::InterfaceAddress> addrs;
  bool addrsOk = true;
  std::string name = "node-7";
  bool nameOk = true;
};

}  // namespace

TEST(HostTest, LocalIpRule) {
  struct Case {
    std::string what;
    std::vector<cx_boot::InterfaceAddress> addrs;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"first non-loopback IPv4 in the system's order",
       {{false, ""}, {true, "127.0.0.1"}, {true, "::1"}, {true, "fe80::1"}, {true, "10.1.2.3"}, {true, "192.168.0.9"}},
       true, "10.1.2.3"},
      {"IPv6-only host", {{true, "::1"}, {true, "fe80::1"}, {true, "2001:db8::5"}}, true, "localhost"},
      {"IPv4 in IPv6-mapped form", {{true, "::ffff:127.0.0.5"}, {true, "::ffff:172.16.4.4"}}, true, "172.16.4.4"},
      {"loopback only", {{true, "127.0.0.1"}, {true, "127.3.0.1"}}, true, "localhost"},
      {"entries without an IP are passed over", {{false, "10.0.0.1"}, {true, "10.0.0.2"}}, true, "10.0.0.2"},
      {"list cannot be read", {{true, "10.0.0.1"}}, false, "localhost"},
      {"empty list", {}, true, "localhost"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.addrs = c.addrs;
    host.addrsOk = c.ok;
    EXPECT_EQ(cx_boot::LocalIpFrom(host), c.want) << c.what;
  }
}

// Covers the two separate ways to "unknown": a successful but empty name, and a failed call whose
// stored name is valid.
TEST(HostTest, HostnameRule) {
  FakeHost host;
  EXPECT_EQ(cx_boot::LocalHostnameFrom(host), "node-7");
  host.name = "";
  EXPECT_EQ(cx_boot::LocalHostnameFrom(host), "unknown");
  host.name = "node-7";
  host.nameOk = false;
  EXPECT_EQ(cx_boot::LocalHostnameFrom(host), "unknown");
  // The real host answers something either way.
  EXPECT_FALSE(cx_boot::GetLocalHostname().empty());
  // Only non-emptiness can be asserted, since the value depends on the machine; with no usable
  // address it is "localhost".
  EXPECT_FALSE(cx_boot::GetLocalIp().empty());
}

// Uses the real process environment, so the variable is removed again before the last check, which
// also covers the unset case.
TEST(HostTest, EnvFieldIsUnknownWhenUnsetOrEmpty) {
  setenv("CX_TEST_FIELD", "", 1);
  EXPECT_EQ(cx_boot::EnvField("CX_TEST_FIELD"), "unknown");
  setenv("CX_TEST_FIELD", "Prod", 1);
  EXPECT_EQ(cx_boot::EnvField("CX_TEST_FIELD"), "Prod");
  unsetenv("CX_TEST_FIELD");
  EXPECT_EQ(cx_boot::EnvField("CX_TEST_FIELD"), "unknown");
}

TEST(FlagsTest, ServiceFlagSyntax) {
  using O = cx_boot::FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    std::string message;
  };
  const std::string def = cx_boot::kDefaultConfigPath;
  // One or two dashes are accepted, three are not. "-config=" sets an empty value instead of the
  // default, and "-cx-config" is a flag of its own that leaves "config" alone. Rows that end in
  // Help or Error still expect the default config.
  const Case cases[] = {
      {{}, O::Ok, def, ""},
      {{"-config", "/etc/a.yaml"}, O::Ok, "/etc/a.yaml", ""},
      {{"-config=/etc/b.yaml"}, O::Ok, "/etc/b.yaml", ""},
      {{"--config", "/etc/c.yaml"}, O::Ok, "/etc/c.yaml", ""},
      {{"-config="}, O::Ok, "", ""},
      {{"-cx-config", "/x", "-config", "/y"}, O::Ok, "/y", ""},
      {{"positional", "-config", "/z"}, O::Ok, def, ""},  // parsing stops at the first non-flag
      {{"--", "-config", "/z"}, O::Ok, def, ""},
      {{"-h"}, O::Help, def, ""},
      {{"-help"}, O::Help, def, ""},
      {{"--help"}, O::Help, def, ""},
      {{"-verbose"}, O::Error, def, "flag provided but not defined: -verbose"},
      {{"-config"}, O::Error, def, "flag needs an argument: -config"},
      {{"---config", "x"}, O::Error, def, "bad flag syntax: ---config"},
  };
  // Message is compared on success too, where it must be empty.
  for (const auto& c : cases) {
    auto flags = cx_boot::ServiceFlags("kevrane");
    EXPECT_EQ(flags.Parse(c.args), c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.Get("config"), c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.Message(), c.message) << testing::PrintToString(c.args);
  }
  // Usage is read from a flag set that has parsed nothing, and must show the defaults.
  auto flags = cx_boot::ServiceFlags("kevrane");
  EXPECT_EQ(flags.Usage(),
            "Usage of kevrane:\n"
            "  -config string\n    \tconfig path (default \"./configs/cx_config.yaml\")\n"
            "  -cx-config string\n    \tcx config path (default \"./configs/cx_config.yaml\")\n");
}

// Covers repeated values, mixed spellings and the reset between two parses of the same flag set.
TEST(FlagsTest, AListFlagKeepsEveryValueInOrderAndAParseStartsAfresh) {
  cx_boot::FlagSet flags("tool");
  flags.AddList("label", "a label k=v");
  flags.AddText("ns", "", "namespace");
  // Only the first equals sign separates name from value, so "--label=b=2" stores "b=2". The
  // repeated key "a" is not merged, as list values are kept as plain text.
  ASSERT_EQ(flags.Parse({"--label", "a=1", "-ns", "n", "--label=b=2", "-label", "a=3", "rest"}),
            cx_boot::FlagSet::Outcome::Ok);
  EXPECT_EQ(flags.GetList("label"), (std::vector<std::string>{"a=1", "b=2", "a=3"}));
  EXPECT_EQ(flags.Get("ns"), "n");
  EXPECT_EQ(flags.Rest(), (std::vector<std::string>{"rest"}));
  // Asking for a list under a text flag's name or an unknown name gives an empty list, not a
  // failure.
  EXPECT_TRUE(flags.GetList("ns").empty());
  EXPECT_TRUE(flags.GetList("unknown").empty());
  ASSERT_EQ(flags.Parse({"-ns", "m"}), cx_boot::FlagSet::Outcome::Ok);
  EXPECT_TRUE(flags.GetList("label").empty()) << "values of an earlier parse are gone";
  EXPECT_EQ(flags.Parse({"--label"}), cx_boot::FlagSet::Outcome::Error);
  // The message names the flag with one dash although it was passed with two.
  EXPECT_EQ(flags.Message(), "flag needs an argument: -label");
  // A text flag whose default is empty gets no "(default ...)" part.
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -label string (repeatable)\n    \ta label k=v\n"
            "  -ns string\n    \tnamespace\n");
}

TEST(FlagsTest, ASwitchStandsAloneOrSaysItsValueAfterAnEqualsSign) {
  using O = cx_boot::FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool force;
    std::vector<std::string> rest;
    std::string message;
  };
  // The accepted values seen here are "true", "T", "1", "false" and "0"; "yes" and an empty value
  // are errors that leave the switch off. When the switch is repeated the last one wins, so
  // "-force -force=false" ends as false.
  const Case cases[] = {
      {{}, O::Ok, false, {}, ""},
      {{"-force"}, O::Ok, true, {}, ""},
      {{"--force", "x"}, O::Ok, true, {"x"}, ""},  // the next argument is not its value
      {{"-force=true"}, O::Ok, true, {}, ""},
      {{"-force=T"}, O::Ok, true, {}, ""},
      {{"-force=1"}, O::Ok, true, {}, ""},
      {{"-force", "-force=false"}, O::Ok, false, {}, ""},
      {{"-force=0"}, O::Ok, false, {}, ""},
      {{"-force=yes"}, O::Error, false, {}, "invalid boolean value \"yes\" for -force"},
      {{"-force="}, O::Error, false, {}, "invalid boolean value \"\" for -force"},
  };
  for (const auto& c : cases) {
    cx_boot::FlagSet flags("tool");
    flags.AddSwitch("force", "drop first");
    flags.AddText("db", "default", "alias");
    EXPECT_EQ(flags.Parse(c.args), c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.GetSwitch("force"), c.force) << testing::PrintToString(c.args);
    // The remaining arguments are compared only after a successful parse; their content after an
    // error is not fixed by this test.
    if (c.outcome == O::Ok) EXPECT_EQ(flags.Rest(), c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.Message(), c.message) << testing::PrintToString(c.args);
  }
  cx_boot::FlagSet flags("tool");
  flags.AddSwitch("force", "drop first");
  flags.AddText("db", "default", "alias");
  // "db" is printed before "force" although it was added second, so usage does not follow the
  // order of registration. A switch shows no value type.
  EXPECT_EQ(flags.Usage(),
            "Usage of tool:\n"
            "  -db string\n    \talias (default \"default\")\n"
            "  -force\n    \tdrop first\n");
}

// The paths need not exist, because the rule works on the text of the path.
TEST(ProcessTest, RootPathIsTheParentOfTheExecutablesDirectory) {
  EXPECT_EQ(cx_boot::RootPath("/srv/app/bin/worker").value(), "/srv/app");
  // The ".." must be resolved before directories are dropped; otherwise the result would be
  // "/srv/app/bin/..".
  EXPECT_EQ(cx_boot::RootPath("/srv/app/bin/../bin/worker").value(), "/srv/app");
  // A relative path is taken from the working directory: run in "/a/b", "./worker" is
  // "/a/b/worker", its directory is "/a/b" and the root is "/a".
  std::string cwd = std::filesystem::current_path().string();
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  EXPECT_EQ(cx_boot::RootPath("./worker").value(), parent);
}
