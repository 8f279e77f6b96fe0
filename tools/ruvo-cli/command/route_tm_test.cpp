// ruvo-cli's route-tm command as a program, against the route agent's stand-in in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace tools::ruvo_cli::command {
namespace {

TEST(RuvoCliRouteTmTest, PrintsTheResultTheRouteAndItsExtension) {
  namespace agent = testing_ruvoagent;
  auto a = agent::Agent::Start({});
  ASSERT_TRUE(a) << a.error().Text();
  agent::Step answer;
  answer.action = agent::Step::Action::kAnswer;
  answer.reply = agent::Encode(agent::SingleRouteAnswer{0, 1, 3, 4, "10.0.0.5", 8080, 2, 1900000000, 7});
  (*a)->Push(agent::kSingleRoute, answer);
  agent::Step refused = answer;
  refused.reply = agent::Encode(agent::SingleRouteAnswer{0, -10000, 3, 4, "10.0.0.5", 8080, 2, 1900000000, 7});
  (*a)->Push(agent::kSingleRoute, refused);
  agent::Step silent;
  silent.action = agent::Step::Action::kSilent;
  silent.times = 0;
  (*a)->Push(agent::kAnyCommand, silent);
  const std::string port = std::to_string((*a)->BasePort());
  testing_support::TempDir dir("ruvocli");

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // the beginning of the standard output
    std::string err;  // a part of the standard error
  };
  const Case cases[] = {
      {{"route-tm", "3", "4", "--timeout", "0.05"}, 0, "code: 1\nroute: 10.0.0.5 8080\ntm_ext: 7\ntext: ", ""},
      {{"route-tm", "3", "4", "--timeout", "0"}, 1, "code: -10000\nroute:  0\ntm_ext: 0\ntext: ", ""},
      {{"route-tm", "3", "4", "--timeout", "0"}, 1, "code: -9996\nroute:  0\ntm_ext: 0\ntext: [qos_client]", ""},
      {{"route-tm", "3", "4", "--timeout"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "x", "--timeout", "1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "4", "--wait", "1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
      {{"route-tm", "3", "4", "--timeout", "-1"}, 2, "", "route-tm takes MOD CMD --timeout T"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& s : c.args) name += s + " ";
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), args, dir.path());
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    EXPECT_EQ(child->Out().substr(0, c.out.size()), c.out) << name << ": " << child->Out();
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
  }
  // Three lookups asked the agent, each a well-formed request of 3:4.
  const auto records = (*a)->Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    const auto d = agent::DecodeRouteDatagram(r.bytes);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->command, agent::kSingleRoute);
    EXPECT_EQ(d->modid, 3);
    EXPECT_EQ(d->cmd, 4);
  }
}

}  // namespace
}  // namespace tools::ruvo_cli::command
