/*
 * Tests the command line from the argument list to the exit status and the text on both streams.
 * Most cases call Run with string streams, and the client subcommands get a small runner in place
 * of a real client, which records the options or notes that it was reached. The formatting of
 * instance, event and quota lines is tested directly on hand-built model objects. A last test
 * starts the built program as a process to see that its output and status match those of the
 * in-process call.
 */
#include "tools/vestrel-cli/command/command.h"
#include "tools/vestrel-cli/command/print.h"
#include "vestrel/pkg/model/cluster_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include "testing/support/build_paths_testing.h"

namespace tools::vestrel_cli::command {
namespace {

// What one run left behind: the exit status and the full text of each stream.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Passes no runner, so it suits the commands that need no client.
Outcome RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = command::Run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(VestrelCliHash, PrintsKnownHashesInHex) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // The empty texts pin the zero padding and the unseeded start values. "hello" appears without a
  // seed and with seed 0, and both must print the same hash, which pins the default; seed 42 must
  // change it.
  const Case cases[] = {
      {{"hash", "fnv1", ""}, "0xcbf29ce484222325\n"},
      {{"hash", "fnv1", "foobar"}, "0x340d8765a4dda9c2\n"},
      {{"hash", "murmur3", ""}, "0x0000000000000000\n"},
      {{"hash", "murmur3", "hello"}, "0xcbd8a7b341bd9b02\n"},
      {{"hash", "murmur3", "hello", "0"}, "0xcbd8a7b341bd9b02\n"},
      {{"hash", "murmur3", "hello", "42"}, "0xc4b8b3c960af6f08\n"},
      {{"hash", "murmur3", "The quick brown fox jumps over the lazy dog"}, "0xe34bbc7bbc071b6c\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    // The third argument is the hashed text, which labels a failing row.
    EXPECT_EQ(o.out, c.want) << c.args[2];
    EXPECT_EQ(o.err, "");
  }
}

TEST(VestrelCliHash, UsageErrors) {
  // Covers no command, an unknown one, too few and too many arguments, an unknown hash and a seed
  // for fnv1. The murmur3 seeds fail for a sign, for being one above the 32-bit maximum, for
  // trailing letters and for being empty.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"hush"},
      {"hash"},
      {"hash", "murmur3"},
      {"hash", "md5", "x"},
      {"hash", "fnv1", "x", "1"},
      {"hash", "murmur3", "x", "-1"},
      {"hash", "murmur3", "x", "4294967296"},
      {"hash", "murmur3", "x", "12ab"},
      {"hash", "murmur3", "x", ""},
      {"hash", "murmur3", "x", "1", "extra"},
  };
  for (const auto& args : bad) {
    Outcome o = RunArgs(args);
    // back() on an empty list is undefined, so the first row needs its own label.
    EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.err.empty());
  }
  // The largest 32-bit seed still passes, which together with the 4294967296 row above fixes the
  // limit exactly.
  EXPECT_EQ(RunArgs({"hash", "murmur3", "x", "4294967295"}).status, 0);
}

// Every client subcommand: a good command line reaches the client with what it said; each bad
// one is a usage error naming what is wrong, and never reaches the client.
TEST(VestrelCliClientFlags, GoodLinesReachTheClientWithTheirValues) {
  std::vector<ClientOptions> seen;
  // Keeps a copy of the options and prints a fixed word, so a run can be checked for having got
  // here and for having added no output of its own.
  ClientRunner runner = [&](const ClientOptions& o, std::ostream& out, std::ostream&) {
    seen.push_back(o);
    out << "ran\n";
    return 0;
  };
  const std::vector<std::string> base = {"-config", "c.yaml", "-ns", "Test", "-svc", "orders"};
  // Builds a command line in the order Run expects: the name, the three required flags, then the
  // flags under test.
  auto line = [&](std::string command, std::vector<std::string> extra) {
    std::vector<std::string> args = {std::move(command)};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Runs a line that must succeed and returns the options the runner saw last.
  auto run = [&](const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = command::Run(args, out, err, runner);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(), "ran\n");
    EXPECT_EQ(err.str(), "");
    return seen.back();
  };
  using namespace std::chrono_literals;

  // One line covers several forms: a repeated flag, a flag with two dashes and its value after
  // "=", and a value that itself holds an "=". Only the first "=" after the key splits, so zone
  // gets "a=b".
  ClientOptions o = run(line("one", {"-metadata", "env=prod", "--metadata=zone=a=b", "-timeout", "1500ms"}));
  EXPECT_EQ(o.command, ClientCommand::One);
  EXPECT_EQ(o.configPath, "c.yaml");
  EXPECT_EQ(o.ns, "Test");
  EXPECT_EQ(o.svc, "orders");
  EXPECT_EQ(o.metadata, (vestrel::model::StringMap{{"env", "prod"}, {"zone", "a=b"}}));
  EXPECT_EQ(o.timeout, std::optional<std::chrono::nanoseconds>(1500ms));

  o = run(line("all", {}));
  EXPECT_EQ(o.command, ClientCommand::All);
  // No -timeout has to stay none and not become 0, so that the configured one can apply.
  EXPECT_FALSE(o.timeout.has_value());

  o = run(line("watch", {"-events", "2", "-wait", "3s"}));
  EXPECT_EQ(o.command, ClientCommand::Watch);
  EXPECT_EQ(o.events, 2);
  EXPECT_EQ(o.wait, 3s);

  // The environment belongs to the whole process, so the variable stays set for the register and
  // heartbeat runs until it is unset below.
  setenv(kServiceTokenEnv, "tok-secret", 1);
  // Weight 0 is a real value and must arrive as 0, not as "not given".
  o = run(line("register", {"-host", "10.0.0.9", "-port", "8080", "-ttl", "5", "-weight", "0"}));
  EXPECT_EQ(o.command, ClientCommand::Register);
  EXPECT_EQ(o.host, "10.0.0.9");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.ttl, std::optional<int>(5));
  EXPECT_EQ(o.weight, std::optional<int>(0));
  EXPECT_EQ(o.token, "tok-secret");
  o = run(line("heartbeat", {"-id", "i-1"}));
  EXPECT_EQ(o.id, "i-1");
  EXPECT_EQ(o.token, "tok-secret");
  // With the variable gone, the deregister run must see an empty token, not one left from an
  // earlier parse.
  unsetenv(kServiceTokenEnv);
  o = run(line("deregister", {"-host", "h", "-port", "1"}));
  EXPECT_EQ(o.command, ClientCommand::Deregister);
  EXPECT_EQ(o.token, "");

  // "-7" follows -code as its value and must not be taken for another flag.
  o = run(line("result", {"-host", "h", "-port", "2", "-status", "fail", "-code", "-7", "-delay", "20ms"}));
  EXPECT_EQ(o.command, ClientCommand::Result);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.code, -7);
  EXPECT_EQ(o.delay, 20ms);
  // Without -status, -code and -delay the defaults apply: a success that took no time.
  o = run(line("result", {"-id", "i-2"}));
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.delay, 0ns);

  // The labels are compared as a map, so the order in which they were given doesn't matter.
  o = run(line("quota", {"-label", "user=u1", "-label", "app=a", "-amount", "3", "-count", "4"}));
  EXPECT_EQ(o.command, ClientCommand::Quota);
  EXPECT_EQ(o.labels, (vestrel::model::StringMap{{"app", "a"}, {"user", "u1"}}));
  EXPECT_EQ(o.amount, 3u);
  EXPECT_EQ(o.count, 4);
  o = run(line("quota", {}));
  EXPECT_EQ(o.amount, 1u);
  EXPECT_EQ(o.count, 1);
}

// Each row breaks one rule, and the text expected is a part of what the error stream must hold.
TEST(VestrelCliClientFlags, BadLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The rows go from missing required flags through flags the subcommand doesn't have, malformed
  // pairs and stray arguments to values just outside their range: port 0 and 65536, ttl 0, weight
  // 10001. Flags are refused per subcommand, so -metadata fails for all and -id fails for
  // register.
  const Case cases[] = {
      {{"one", "-ns", "n", "-svc", "s"}, "vestrel-cli one: -config is required"},
      {{"one", "-config", "c", "-svc", "s"}, "vestrel-cli one: -ns is required"},
      {{"all", "-config", "c", "-ns", "n"}, "vestrel-cli all: -svc is required"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "-bogus", "1"}, "flag provided but not defined: -bogus"},
      {{"all", "-config", "c", "-ns", "n", "-svc", "s", "-metadata", "a=b"}, "flag provided but not defined: -metadata"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "-metadata", "nokey"}, "-metadata nokey: want key=value"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "-metadata", "=v"}, "-metadata =v: want key=value"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "extra"}, "unexpected argument extra"},
      {{"one", "-config", "c", "-ns", "n", "-svc"}, "flag needs an argument: -svc"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "-timeout", "soon"}, "-timeout soon: want a duration"},
      {{"one", "-config", "c", "-ns", "n", "-svc", "s", "-timeout", "0s"}, "-timeout must be more than 0"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-host", "h"}, "-host and -port are required"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-id", "i"}, "flag provided but not defined: -id"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-host", "h", "-port", "0"}, "-port 0: want a number from 1"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-host", "h", "-port", "65536"}, "-port 65536: want"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-host", "h", "-port", "1", "-ttl", "0"}, "-ttl 0: want"},
      {{"register", "-config", "c", "-ns", "n", "-svc", "s", "-host", "h", "-port", "1", "-weight", "10001"},
       "-weight 10001: want a number from 0 to 10000"},
      {{"heartbeat", "-config", "c", "-ns", "n", "-svc", "s"}, "name the instance: -id, or -host and -port"},
      {{"deregister", "-config", "c", "-ns", "n", "-svc", "s", "-id", "i", "-host", "h"}, "not both"},
      {{"result", "-config", "c", "-ns", "n", "-svc", "s", "-id", "i", "-status", "ok"}, "-status ok: want success or fail"},
      {{"result", "-config", "c", "-ns", "n", "-svc", "s", "-id", "i", "-code", "x"}, "-code x: want a 32-bit number"},
      {{"result", "-config", "c", "-ns", "n", "-svc", "s", "-id", "i", "-delay", "-1s"}, "-delay -1s: want a duration"},
      {{"watch", "-config", "c", "-ns", "n", "-svc", "s", "-events", "-1"}, "-events -1: want a number"},
      {{"watch", "-config", "c", "-ns", "n", "-svc", "s", "-wait", "forever"}, "-wait forever: want a duration"},
      {{"quota", "-config", "c", "-ns", "n", "-svc", "s", "-amount", "0"}, "-amount 0: want a number above 0"},
      {{"quota", "-config", "c", "-ns", "n", "-svc", "s", "-count", "0"}, "-count 0: want a number from 1"},
      {{"quota", "-config", "c", "-ns", "n", "-svc", "s", "-label", "k"}, "-label k: want key=value"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    bool reached = false;
    // Answers 0, so a bad line that slipped through would fail the status check as well as the
    // flag.
    const int status = command::Run(c.args, out, err, [&](const ClientOptions&, std::ostream&, std::ostream&) {
      reached = true;
      return 0;
    });
    // Prints the whole argument list, as many rows differ only in their last words.
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(status, 2) << label;
    EXPECT_FALSE(reached) << label;
    EXPECT_EQ(out.str(), "") << label;
    EXPECT_NE(err.str().find(c.message), std::string::npos) << label << " printed:\n" << err.str();
    // The usage printed must be that of the subcommand typed, not the general one.
    EXPECT_NE(err.str().find("usage: vestrel-cli " + c.args[0]), std::string::npos) << label << ": the usage follows";
  }
}

// Runs without a runner, which also shows that help is answered before a client is needed.
TEST(VestrelCliClientFlags, HelpPrintsTheUsageOnTheStandardOutput) {
  for (const char* name : {"one", "all", "instances", "watch", "register", "heartbeat", "deregister", "result", "quota"}) {
    std::ostringstream out, err;
    EXPECT_EQ(command::Run({name, "-h"}, out, err), 0) << name;
    EXPECT_EQ(err.str(), "") << name;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(out.str().rfind(std::string("usage: vestrel-cli ") + name + " -config FILE", 0), 0u) << out.str();
    EXPECT_NE(out.str().find("  -config string"), std::string::npos) << name;
  }
  std::ostringstream out, err;
  // Without a subcommand, -h prints the general usage, which lists quota among the others.
  EXPECT_EQ(command::Run({"-h"}, out, err), 0);
  EXPECT_NE(out.str().find("vestrel-cli quota -config FILE"), std::string::npos);
  EXPECT_EQ(err.str(), "");
}

TEST(VestrelCliPrint, OneLinePerInstanceEventAndQuotaAnswer) {
  // Builds an instance with a fixed host; the weight and the isolated flag keep the defaults of
  // the test type, which the expected lines show as 100 and false.
  auto make = [](std::string id, uint32_t port, vestrel::model::StringMap metadata, bool healthy = true) {
    auto i = std::make_shared<vestrel::model::testsupport::TestInstance>();
    i->id = std::move(id);
    i->host = "10.0.0.1";
    i->port = port;
    i->metadata = std::move(metadata);
    i->healthy = healthy;
    return i;
  };
  const auto a = make("a", 80, {});
  // The metadata is given zone first and expected env first, as the printed pairs are in key
  // order.
  const auto b = make("b", 81, {{"zone", "z1"}, {"env", "prod"}}, false);
  // With no metadata the line ends after isolated, with no empty metadata= behind it.
  EXPECT_EQ(InstanceLine(*a), "id=a host=10.0.0.1 port=80 weight=100 healthy=true isolated=false");
  EXPECT_EQ(InstanceLine(*b), "id=b host=10.0.0.1 port=81 weight=100 healthy=false isolated=false metadata=env=prod,zone=z1");

  vestrel::model::InstanceEvent event;
  EXPECT_TRUE(EventLines(event).empty()) << "an event with no part prints nothing";
  // The parts are filled delete first, while the lines are expected as add, update, delete: the
  // order is that of the printing, not of the filling.
  event.DeleteEvent = std::make_shared<vestrel::model::InstanceDeleteEvent>();
  event.DeleteEvent->Instances = {a};
  event.AddEvent = std::make_shared<vestrel::model::InstanceAddEvent>();
  event.AddEvent->Instances = {b};
  event.UpdateEvent = std::make_shared<vestrel::model::InstanceUpdateEvent>();
  // The pair holds two different instances, so the expected line shows that an update prints the
  // second one.
  event.UpdateEvent->UpdateList = {{a, b}};
  EXPECT_EQ(EventLines(event), (std::vector<std::string>{"add " + InstanceLine(*b), "update " + InstanceLine(*b),
                                                          "delete " + InstanceLine(*a)}));

  // One answer has an info text and one has none: the first prints it after a colon, the second
  // ends without a colon.
  vestrel::model::QuotaResponse granted{vestrel::model::QuotaResultOk, "quota rule not exists", nullptr};
  vestrel::model::QuotaResponse limited{vestrel::model::QuotaResultLimited, "", nullptr};
  EXPECT_EQ(QuotaLine(1, &granted), "1 granted: quota rule not exists");
  EXPECT_EQ(QuotaLine(2, &limited), "2 limited");
  // A null answer still gets a numbered line.
  EXPECT_EQ(QuotaLine(3, nullptr), "3 no answer");
}

// Repeats the seeded case of the hash table above through the real program, so the two expected
// values must stay the same.
TEST(VestrelCliProgram, RunsAsAProcess) {
  FILE* p = popen((std::string(CX_VESTREL_CLI_BIN) + " hash murmur3 hello 42").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The output is 19 characters, "0x", 16 digits and the line end, so it fits with room to spare.
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  // 0 means that the process ended normally with exit status 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "0xc4b8b3c960af6f08\n");
}

}  // namespace
}  // namespace tools::vestrel_cli::command
