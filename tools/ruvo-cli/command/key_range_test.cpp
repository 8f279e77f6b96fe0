// ruvo-cli's route-key-range command as a program, with the key-range rules in its agent
// directory and the route agent's stand-in in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"
#include "tools/ruvo-cli/command/cli_testing.h"

namespace tools::ruvo_cli::command {
namespace {

namespace agent = testing_ruvoagent;

// Runs the command against one module with two key ranges and follows the ways it can end: a
// route, a lookup without an answer, no command id, and bad arguments. The agent is given one
// batch answer and then silence, so the order of the cases matters.
TEST(RuvoCliKeyRangeTest, PrintsTheCommandIdAndTheRouteOrTheMessage) {
  constexpr int32_t kCmd = 3 * 65536 + 1;  // key 1234: V 34 -> [0, 49] -> 1
  auto a = agent::Agent::Start({});
  ASSERT_TRUE(a) << a.error().Text();
  agent::BatchAnswer list;
  list.modid = 7;
  list.cmd = kCmd;
  list.route_expire = 1900000000;
  list.valid_ms = 60000;
  list.servers = {{"10.0.0.5", 8080, 100}};
  (*a)->Push(agent::kBatchGet, agent::Answering(agent::Encode(list)));
  (*a)->Push(agent::kAnyCommand, agent::Silence());
  testing_support::TempDir dir("ruvocli");
  const agent::AgentFiles files(dir.path());
  // Only module 7 has a policy, so module 8 gets no command id.
  ASSERT_TRUE(files.WritePolicies({{7, 0, 0, 0, 1, 100, 0, 0}}));
  // The last two digits of these keys pick the range: 1234 gives 34, within 0 to 49, so 1; 1299
  // gives 99, within 50 to 99, so 2. With FUNID 3 the ids are 3 * 65536 + 1 = 196609 and 196610.
  ASSERT_TRUE(files.WriteSubRules({{7, 0, 49, 1}, {7, 50, 99, 2}}));
  ASSERT_TRUE(files.WriteRuleStamps(1, 1));

  // The first case uses up the batch answer; the lookup for key 1299 then meets silence and ends
  // with -9996.
  const std::vector<CliCase> cases = {
      {{"route-key-range", "7", "1234", "3"}, 0, "cmdid: 196609\nroute: 10.0.0.5:8080\n", ""},
      {{"route-key-range", "7", "1299", "3"}, 1, "cmdid: 196610\ncode: -9996\ntext: [qos_client]", ""},
      {{"route-key-range", "7", "1234", "4096"}, 1, "code: -9998\ntext: FILE[mdolv_ext] LINE[", ""},
      {{"route-key-range", "8", "1234", "3"}, 1, "code: -9998\ntext: FILE[mdolv_ext] LINE[", ""},
      {{"route-key-range", "7", "1234"}, 2, "", "route-key-range takes MOD KEY FUNID"},
      {{"route-key-range", "7", "x", "3"}, 2, "", "route-key-range takes MOD KEY FUNID"},
      {{"route-key-range", "7", "1234", "3", "4"}, 2, "", "route-key-range takes MOD KEY FUNID"},
  };
  RunCliCases(std::to_string((*a)->BasePort()), dir.path(), cases);
  // The messages' own texts.
  const auto child = ruvoapi::RunOverBackupDir(
      cx_test_paths::Get("RUVO_CLI_BIN"),
      {"--port", std::to_string((*a)->BasePort()), "route-key-range", "8", "-5", "0"}, dir.path());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Out().find("]:Search MdolvPolicy Failed,modid:8\n"), std::string::npos) << child->Out();
  size_t batches = 0;
  for (const auto& r : (*a)->Records()) {
    // Datagrams of other commands, such as flushed statistics, are passed over. A run that gets no
    // command id must add no batch request.
    if (r.command() != agent::kBatchGet) continue;
    ++batches;
    EXPECT_EQ(r.problem, "");
  }
  EXPECT_EQ(batches, 2u) << "only the two lookups with a command id asked";
}

}  // namespace
}  // namespace tools::ruvo_cli::command
