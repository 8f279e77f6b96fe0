// ruvo-cli's static-route and sid commands as a program, over agent files in a test directory
// and the agent's stand-in in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace tools::ruvo_cli::command {
namespace {

using testing_ruvoagent::Step;

TEST(RuvoCliFallbackTest, StaticRouteAndSid) {
  auto agent = testing_ruvoagent::Agent::Start({});
  ASSERT_TRUE(agent) << agent.error().Text();
  testing_ruvoagent::SnameAnswer answer;
  answer.modid = 12;
  answer.cmd = 34;
  answer.name = "svc";
  Step answered;
  answered.action = Step::Action::kAnswer;
  answered.reply = testing_ruvoagent::Encode(answer);
  (*agent)->Push(0x1c, answered);
  Step silent;
  silent.action = Step::Action::kSilent;
  silent.times = 0;
  (*agent)->Push(0x1c, silent);
  const std::string port = std::to_string((*agent)->BasePort());

  testing_support::TempDir alive("ruvocli");
  testing_ruvoagent::AgentFiles files(alive.path());
  ASSERT_TRUE(files.WriteStaticRoutes(2, {{1, 2, "10.0.0.1", 80, 5}}));
  ASSERT_TRUE(files.WriteNames(true, {{"svc", 5, 6}}));
  ASSERT_TRUE(files.WriteNames(false, {{"svc.old", 9, 9}}));
  // A dead agent: its heartbeat an hour old.
  testing_support::TempDir dead("ruvocli");
  testing_ruvoagent::AgentFiles deadFiles(dead.path());
  ASSERT_TRUE(deadFiles.WriteNames(true, {{"svc", 7, 8}}));
  ASSERT_TRUE(deadFiles.WriteHeartbeat(1000));
  testing_support::TempDir bare("ruvocli");

  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int exit;
    std::string out;      // the whole standard output
    std::string err;      // a part of the standard error
    size_t recordsAfter;  // datagrams the agent has received after the case
  };
  const Case cases[] = {
      {{"static-route", "1", "2"}, alive.path(), 0, "10.0.0.1 80\n", "", 0},
      {{"static-route", "9", "9"}, alive.path(), 1, "", "][GetRoute],NOT FOUND,invalid mod[9] cmd[9]\n", 0},
      {{"static-route", "1", "2"}, bare.path(), 1, "", "][GetRoute],sid_map is empty,mod[1] cmd[2]\n", 0},
      {{"static-route", "007", "2"}, alive.path(), 2, "", "static-route takes MOD CMD, two numbers", 0},
      {{"static-route", "1"}, alive.path(), 2, "", "static-route takes MOD CMD", 0},
      // The agent answers first, then is silent: its name files answer.
      {{"--port", port, "sid", "svc"}, alive.path(), 0, "12 34\n", "", 1},
      {{"--port", port, "sid", "svc"}, alive.path(), 0, "5 6\n", "", 2},
      {{"--port", port, "sid", "other"},
       alive.path(),
       1,
       "",
       "FILE[static_sname_map] LINE[167][GetSid],NOT FOUND,invalid sname[other]\n",
       3},
      // Judged dead: the name files alone, no datagram.
      {{"--port", port, "sid", "svc"}, dead.path(), 0, "7 8\n", "", 3},
      {{"sid"}, alive.path(), 2, "", "sid takes NAME", 3},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), c.args, c.dir);
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    EXPECT_EQ(child->Out(), c.out) << name;
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
    EXPECT_TRUE((*agent)->WaitForRecords(c.recordsAfter)) << name;
    EXPECT_EQ((*agent)->Records().size(), c.recordsAfter) << name;
  }
  for (const auto& r : (*agent)->Records()) EXPECT_EQ(r.problem, "");
}

}  // namespace
}  // namespace tools::ruvo_cli::command
