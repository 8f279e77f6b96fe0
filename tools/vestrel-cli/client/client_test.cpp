// vestrel-cli run as a user runs it: a separate process with a configuration file, against the
// registry stand-in program (also a separate process), for each client subcommand's main path
// and for the ways a command line or a configuration can be wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace {

using namespace std::chrono_literals;

// Two instances of Test/orders (the first with a heartbeat check), and a rate-limit rule that
// gives user u1 two tokens a minute.
constexpr const char* kSeed = R"(services:
  - namespace: Test
    name: orders
    token: tok
    instances:
      - {host: 10.0.0.1, port: 8080, ttl: 5}
      - {host: 10.0.0.2, port: 8081, metadata: {env: prod}}
    rateLimit: '{"rules": [{"id": "r1", "service": "orders", "namespace": "Test", "revision": "r1-1", "type": "LOCAL",
                 "labels": {"user": {"value": "u1"}}, "amounts": [{"maxAmount": 2, "validDuration": "60s"}]}]}'
)";

// What one finished run left behind. A status of -1 means that the process did not start, in which
// case `err` holds the reason, or gave no exit status in time.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A newline at the end adds no empty line, so the size is the number of lines printed.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

class CliAgainstStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Path("seed.yaml")) << kSeed;
    auto child = testing_support::ChildProcess::Start(testing_support::Command(
        VESTREL_STANDIN_BIN, {"--port-file", dir_.Path("port"), "--seed", dir_.Path("seed.yaml")}));
    ASSERT_TRUE(child) << child.error();
    standin_ = std::move(*child);
    port_ = standin_->WaitForPortFile(dir_.Path("port"));
    ASSERT_GT(port_, 0) << standin_->Output();
    config_ = WriteConfig("client.yaml", "");
  }

  // A configuration of a client of the stand-in; `extra` is appended as it stands.
  std::string WriteConfig(const std::string& name, const std::string& extra) {
    const std::string path = dir_.Path(name);
    // `extra` lands at the top level of the YAML, so it has to start with a section not used above
    // it, as "provider:" does in the quota test.
    std::ofstream(path) << "global:\n"
                           "  serverConnector:\n"
                           "    addresses: [\"127.0.0.1:"
                        << port_ << "\"]\n"
                        << "  statReporter:\n"
                           "    chain: [stat2Monitor]\n"
                           "consumer:\n"
                           "  localCache:\n"
                           "    persistDir: "
                        << dir_.Path("cache") << "\n"
                        << extra;
    return path;
  }

  testing_support::Command CliCommand(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    // The client's log files go under the test's own directory.
    env.push_back("HOME=" + dir_.Path("home"));
    // The refused deregistration below relies on no token from the surrounding environment
    // reaching the process; tests that need one pass it in `env`.
    return testing_support::Command(CX_VESTREL_CLI_BIN, std::move(args), std::move(env), {"VESTREL_SERVICE_TOKEN"});
  }

  // Runs the program to its end and collects both streams. It blocks until the exit, so a test
  // that must act during a run starts the process itself, as the watch test does.
  Outcome Cli(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    auto child = testing_support::ChildProcess::Start(CliCommand(std::move(args), std::move(env)));
    // The start error goes into `err`, where the tests' failure messages show it.
    if (!child) return {-1, "", child.error()};
    auto status = (*child)->Wait(60s);
    return {status.value_or(-1), (*child)->Out(), (*child)->Err()};
  }

  // The client flags every subcommand needs, for Test/orders.
  std::vector<std::string> Args(const std::string& command, std::vector<std::string> extra = {}) const {
    // The extra flags follow the common ones. Cases that need another configuration or service
    // spell out the whole line instead.
    std::vector<std::string> args = {command, "-config", config_, "-ns", "Test", "-svc", "orders"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ChildProcess> standin_;
  int port_ = 0;
  std::string config_;
};

// Looks for a part of a line, not a whole one, so a test can leave out fields it cannot predict,
// such as a generated id.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CliAgainstStandin, LookupsPrintTheInstances) {
  Outcome all = Cli(Args("all"));
  ASSERT_EQ(all.status, 0) << all.err;
  const auto lines = all.Lines();
  ASSERT_EQ(lines.size(), 2u) << all.out;
  // The seed sets no weight; the 100 expected here is what an instance gets without one. Has is
  // used because the order of the two lines is not fixed by the test.
  EXPECT_TRUE(Has(lines, "host=10.0.0.1 port=8080 weight=100 healthy=true isolated=false")) << all.out;
  EXPECT_TRUE(Has(lines, "host=10.0.0.2 port=8081 weight=100 healthy=true isolated=false metadata=env=prod"))
      << all.out;

  Outcome instances = Cli(Args("instances", {"-timeout", "2s"}));
  ASSERT_EQ(instances.status, 0) << instances.err;
  EXPECT_EQ(instances.Lines().size(), 2u) << instances.out;

  Outcome one = Cli(Args("one"));
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.Lines().size(), 1u) << one.out;
  // Either instance is a correct choice, so the single line is compared with the full list rather
  // than with a fixed text.
  EXPECT_TRUE(Has(lines, one.Lines()[0])) << one.out << " is one of\n" << all.out;

  // A service the registry does not know: the client's error, and status 1.
  Outcome unknown = Cli({"all", "-config", config_, "-ns", "Test", "-svc", "nosuch", "-timeout", "500ms"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  // Finding the text with rfind from position 0 succeeds only if the line begins with it; the
  // tests use this as a prefix check.
  EXPECT_EQ(unknown.err.rfind("vestrel-cli all: ", 0), 0u) << unknown.err;
}

TEST_F(CliAgainstStandin, ProviderCallsRegisterBeatAndDeregister) {
  // The token matches the one in the seed, and goes in through the environment rather than on the
  // command line.
  const std::vector<std::string> token = {"VESTREL_SERVICE_TOKEN=tok"};
  Outcome reg = Cli(Args("register", {"-host", "10.0.0.9", "-port", "9000", "-ttl", "5"}), token);
  ASSERT_EQ(reg.status, 0) << reg.err;
  ASSERT_EQ(reg.Lines().size(), 1u) << reg.out;
  EXPECT_EQ(reg.Lines()[0].rfind("id=", 0), 0u) << reg.out;
  EXPECT_NE(reg.Lines()[0].find(" existed=false"), std::string::npos) << reg.out;
  // Cuts the id out from between "id=" and the first space: in "id=abc existed=false" the space is
  // at 6, so 6 - 3 = 3 characters are taken from position 3.
  const std::string id = reg.Lines()[0].substr(3, reg.Lines()[0].find(' ') - 3);
  ASSERT_FALSE(id.empty());

  Outcome listed = Cli(Args("all"));
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A separate process sees the new instance, which shows that the registration reached the
  // registry and not just the client that made it.
  EXPECT_TRUE(Has(listed.Lines(), "id=" + id + " host=10.0.0.9 port=9000")) << listed.out;

  // The heartbeat names the instance by id alone, while the deregistrations below use host and
  // port, so both ways of naming it are covered.
  Outcome beat = Cli(Args("heartbeat", {"-id", id}), token);
  ASSERT_EQ(beat.status, 0) << beat.err;
  EXPECT_EQ(beat.out, "heartbeat sent\n");

  // Without the service's token the registry refuses the call.
  Outcome refused = Cli(Args("deregister", {"-host", "10.0.0.9", "-port", "9000"}));
  // The refused call must leave the instance registered, because the same call with the token is
  // expected to succeed next.
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err.rfind("vestrel-cli deregister: ", 0), 0u) << refused.err;

  Outcome gone = Cli(Args("deregister", {"-host", "10.0.0.9", "-port", "9000"}), token);
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "deregistered\n");
  Outcome after = Cli(Args("all"));
  ASSERT_EQ(after.status, 0) << after.err;
  // Checks for the host rather than the id, so no other record of that address may remain either.
  EXPECT_FALSE(Has(after.Lines(), "host=10.0.0.9")) << after.out;
}

TEST_F(CliAgainstStandin, ACallResultIsReportedForTheNamedInstance) {
  // No -id is given, so the instance is found by its host and port, the first seeded one.
  Outcome r = Cli(Args("result", {"-host", "10.0.0.1", "-port", "8080", "-status", "fail", "-code", "500", "-delay",
                                  "20ms"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  EXPECT_EQ(r.Lines()[0].rfind("reported id=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" status=fail code=500 delay=20ms"), std::string::npos) << r.out;

  Outcome missing = Cli(Args("result", {"-host", "10.0.0.3", "-port", "1"}));
  EXPECT_EQ(missing.status, 1);
  // The address is not in the seed, so the search ends without a match and the message is put
  // together from host, port, namespace and service.
  EXPECT_NE(missing.err.find("no instance 10.0.0.3:1 in Test/orders"), std::string::npos) << missing.err;
}

TEST_F(CliAgainstStandin, WatchPrintsTheListThenTheChange) {
  // Started directly because Cli would wait for the exit, and the change has to be made while the
  // watch is running.
  auto watch = testing_support::ChildProcess::Start(CliCommand(Args("watch", {"-events", "1", "-wait", "30s"})));
  ASSERT_TRUE(watch) << watch.error();
  // Once a line of the first list is out, that list has been fetched. Registering earlier could
  // put the new instance into the list, and the awaited event would never come.
  ASSERT_TRUE((*watch)->WaitForText("host=10.0.0.2 port=8081", 60s)) << (*watch)->Output();
  Outcome reg = Cli(Args("register", {"-host", "10.0.0.7", "-port", "7000"}), {"VESTREL_SERVICE_TOKEN=tok"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  // One event was asked for, so the watch ends by itself after the registration, well before its
  // 30 seconds are up if all goes right.
  auto status = (*watch)->Wait(60s);
  ASSERT_TRUE(status.has_value()) << (*watch)->Output();
  EXPECT_EQ(*status, 0) << (*watch)->Err();
  std::vector<std::string> lines;
  std::istringstream in((*watch)->Out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two seeded instances from the first list and one event line make three.
  ASSERT_EQ(lines.size(), 3u) << (*watch)->Out();
  EXPECT_EQ(lines[2].rfind("add id=", 0), 0u) << (*watch)->Out();
  EXPECT_NE(lines[2].find("host=10.0.0.7 port=7000"), std::string::npos) << (*watch)->Out();

  // Nothing changes within a short wait: fewer events than asked for fail.
  Outcome quiet = Cli(Args("watch", {"-events", "1", "-wait", "300ms"}));
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.Lines().size(), 3u) << quiet.out;
  EXPECT_NE(quiet.err.find("0 of 1 events came within 300ms"), std::string::npos) << quiet.err;
}

TEST_F(CliAgainstStandin, QuotaPrintsTheAnswerOfEachCall) {
  // The three calls share one process and so one client. The rule allows u1 two tokens in 60s, so
  // at one token a call the first two are granted and the third is limited.
  Outcome limited = Cli(Args("quota", {"-label", "user=u1", "-amount", "1", "-count", "3"}));
  // Being limited is an answer and not an error, so the status stays 0.
  ASSERT_EQ(limited.status, 0) << limited.err;
  const auto lines = limited.Lines();
  ASSERT_EQ(lines.size(), 3u) << limited.out;
  EXPECT_EQ(lines[0].rfind("1 granted", 0), 0u) << limited.out;
  EXPECT_EQ(lines[1].rfind("2 granted", 0), 0u) << limited.out;
  EXPECT_EQ(lines[2].rfind("3 limited", 0), 0u) << limited.out;

  Outcome free = Cli(Args("quota", {"-label", "user=u2"}));
  ASSERT_EQ(free.status, 0) << free.err;
  // The rule covers only user=u1, so u2 is granted for want of a rule. A single line also shows
  // that one call is made when -count is absent.
  EXPECT_EQ(free.out, "1 granted: quota rule not exists\n");

  // Uses u1, the label the rule does cover, so the answer can only come from the switch in the
  // configuration and not from a missing rule.
  const std::string off = WriteConfig("off.yaml", "provider:\n  rateLimit:\n    enable: false\n");
  Outcome disabled = Cli({"quota", "-config", off, "-ns", "Test", "-svc", "orders", "-label", "user=u1"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "1 granted: rateLimit disabled\n");
}

TEST_F(CliAgainstStandin, BadLinesAndConfigurationsFailWithAClearMessage) {
  // One wrong command line: the complete arguments, the expected status, and the texts that must
  // each occur somewhere in the error output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errParts;
  };
  const std::string broken = dir_.Path("broken.yaml");
  // The bracket is never closed, so the file fails while being parsed.
  std::ofstream(broken) << "global: [\n";
  // Valid YAML with a forbidden value. It passes the loading step and is refused when the client
  // starts, which is why its expected message differs from that of the broken file.
  std::ofstream(dir_.Path("retries.yaml")) << "global:\n  api:\n    maxRetryTimes: -1\n";
  // The expected status separates the two kinds of failure: 2 for a command line that is refused,
  // 1 for a configuration that cannot be read, parsed or used. A new case should follow the same
  // split.
  const std::vector<Case> cases = {
      {"a flag the command lacks", Args("all", {"-bogus", "1"}), 2,
       {"vestrel-cli all: flag provided but not defined: -bogus", "usage: vestrel-cli all"}},
      {"a bad port", Args("register", {"-host", "h", "-port", "x"}), 2, {"-port x: want a number from 1 to 65535"}},
      {"no configuration file named", {"one", "-ns", "Test", "-svc", "orders"}, 2, {"-config is required"}},
      {"a configuration file that is not there", {"one", "-config", dir_.Path("nope.yaml"), "-ns", "T", "-svc", "s"}, 1,
       {"vestrel-cli one: cannot read " + dir_.Path("nope.yaml")}},
      {"a configuration that is no YAML tree", {"all", "-config", broken, "-ns", "T", "-svc", "s"}, 1,
       {"vestrel-cli all: " + broken + ": "}},
      {"a configuration that fails its checks", {"all", "-config", dir_.Path("retries.yaml"), "-ns", "T", "-svc", "s"},
       1, {"vestrel-cli all: cannot start the registry client: ", "fail to verify input config",
           "global.api.maxRetryTimes must be greater than 0"}},
      {"an unknown command", {"ones"}, 2, {"usage: vestrel-cli"}},
  };
  for (const Case& c : cases) {
    Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    // Errors must leave the standard output empty, so that a script reading it never takes a
    // message for an answer.
    EXPECT_EQ(o.out, "") << c.name;
    for (const auto& part : c.errParts) {
      EXPECT_NE(o.err.find(part), std::string::npos) << c.name << ": wanted \"" << part << "\" in\n" << o.err;
    }
  }
  // Help that was asked for is no error: it goes to the standard output with status 0, whereas the
  // usage text after a bad flag goes to the error stream with status 2.
  Outcome help = Cli({"watch", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vestrel-cli watch -config FILE", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
