// ruvo-cli's route and route-name commands as a program, against the route agent's stand-in in
// this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"
#include "tools/ruvo-cli/command/cli_testing.h"

namespace tools::ruvo_cli::command {
namespace {

namespace agent = testing_ruvoagent;

// Gives an answer that names a single server, so the line a lookup should print is known in
// advance.
agent::BatchAnswer List(int32_t modid, int32_t cmd, std::string ip, uint16_t port) {
  agent::BatchAnswer a;
  a.modid = modid;
  a.cmd = cmd;
  a.route_expire = 1900000000;
  a.valid_ms = 60000;
  a.servers = {{std::move(ip), port, 100}};
  return a;
}

TEST(RuvoCliRouteTest, PrintsTheServerOrTheCodeAndText) {
  auto a = agent::Agent::Start({});
  // A failed start ends the test here, before `*a` is used below.
  ASSERT_TRUE(a) << a.error().Text();
  (*a)->Push(agent::kBatchGet, agent::Answering(agent::Encode(List(3, 4, "10.0.0.5", 8080))));
  (*a)->Push(agent::kBatchGet, agent::Answering(agent::Encode(List(6, 7, "10.0.0.6", 86))));
  agent::SnameAnswer named;
  named.modid = 6;
  named.cmd = 7;
  named.name = "orders";
  (*a)->Push(agent::kSnameQuery, agent::Answering(agent::Encode(named)));
  (*a)->Push(agent::kAnyCommand, agent::Silence());
  const std::string port = std::to_string((*a)->BasePort());
  testing_support::TempDir dir("ruvocli");

  // The batch answers cover 3:4 and 6:7 alone, so 3:5 is expected to end in an error code, as is
  // the name `nobody`. The id 0:5 is refused as invalid, and the last five cases stop at the
  // argument checks with status 2.
  const std::vector<CliCase> cases = {
      {{"route", "3", "4", "--timeout", "0.05"}, 0, "10.0.0.5:8080\n", ""},
      {{"route-name", "orders"}, 0, "10.0.0.6:86\n", ""},
      {{"route", "3", "5"}, 1, "code: -9996\ntext: [qos_client]", ""},
      {{"route", "0", "5"}, 1, "code: -9991\ntext: ApiFastGetRoute invalid sid[0 5]\n", ""},
      {{"route-name", "nobody"}, 1, "code: -9998\ntext: ", ""},
      {{"route", "3"}, 2, "", "route takes MOD CMD [--timeout T]"},
      {{"route", "3", "x"}, 2, "", "route takes MOD CMD [--timeout T]"},
      {{"route", "3", "4", "--wait", "1"}, 2, "", "route takes MOD CMD [--timeout T]"},
      {{"route", "3", "4", "--timeout", "-1"}, 2, "", "route takes MOD CMD [--timeout T]"},
      {{"route-name"}, 2, "", "route-name takes NAME"},
  };
  RunCliCases(port, dir.path(), cases);
  // The three lookups by id that reached the agent each sent one well-formed batch request.
  size_t batches = 0;
  for (const auto& r : (*a)->Records()) {
    // Requests of other commands, such as the name queries, stay out of the count.
    if (r.command() != agent::kBatchGet) continue;
    ++batches;
    EXPECT_EQ(r.problem, "");
  }
  // The three are 3:4, 6:7 (reached through its name) and 3:5; the invalid 0:5, the unknown name
  // and the usage errors must add none.
  EXPECT_EQ(batches, 3u);
}

}  // namespace
}  // namespace tools::ruvo_cli::command
