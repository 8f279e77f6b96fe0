// ruvo-cli's route-key, route-table and node commands as a program, against the route agent's
// stand-in in this process and a weight route map in the program's agent directory.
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

TEST(RuvoCliAdminTest, RouteKeyRouteTableAndNodes) {
  auto a = agent::Agent::Start({});
  ASSERT_TRUE(a) << a.error().Text();
  (*a)->Push(agent::kSpecificRoute,
             agent::Answering(agent::Encode(agent::SpecificRouteAnswer{0, 1, 1, 2, "10.0.0.3", 80, 5, 1900000000})));
  (*a)->Push(agent::kSpecificRoute,
             agent::Answering(agent::Encode(agent::SpecificRouteAnswer{0, 7, 1, 2, "10.0.0.3", 80, 5, 1900000000})));
  (*a)->Push(agent::kAddWeightedNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x19, 0, 5, 9})));
  (*a)->Push(agent::kAddNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x0c, 0, 6, 10})));
  (*a)->Push(agent::kDeleteNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x0d, 0, 7, 11})));
  (*a)->Push(agent::kAnyCommand, agent::Silence());
  const std::string port = std::to_string((*a)->BasePort());
  // The map file written here and the programs run by RunCliCases share this directory, which is
  // how the route commands find the four servers.
  testing_support::TempDir dir("ruvocli");
  agent::AgentFiles files(dir.path());
  // The rows are not in address order, so the route-table case can tell file order from a sorted
  // listing.
  ASSERT_TRUE(files.WriteText(agent::kWeightMapFile,
                              "1 2 10.0.0.4 80 1\n1 2 10.0.0.1 80 1\n1 2 10.0.0.3 80 1\n1 2 10.0.0.2 80 1\n"));

  // The node answers carry distinct codes 5, 6, 7 and words 9, 10, 11, so a case served by the
  // wrong answer fails. `route-table 1 0` exits 1 and not 2 because 0 is a valid 32-bit integer
  // for the parser and is refused by the library. Port 65536 is one past the parser's limit and
  // exits 2.
  const std::vector<CliCase> cases = {
      {{"route-key", "1", "2", "10"}, 0, "code: 1\nroute: 10.0.0.3 80\ntext: \n", ""},
      {{"route-key", "1", "2", "-1"}, 1, "code: 7\nroute: 10.0.0.4 80\ntext: \n", ""},
      {{"route-key", "1", "2", "x"}, 2, "", "route-key takes MOD CMD KEY"},
      {{"route-key", "1", "2"}, 2, "", "route-key takes MOD CMD KEY"},
      {{"route-table", "1", "2"}, 0, "10.0.0.4:80\n10.0.0.1:80\n10.0.0.3:80\n10.0.0.2:80\n", ""},
      {{"route-table", "1", "0"}, 1, "code: -9991\ntext: [qos_client][3121]param error modid:1 or cmdid:0 <=0\n", ""},
      {{"route-table", "1", "x"}, 2, "", "route-table takes MOD CMD"},
      {{"node", "add", "100", "200", "10.1.2.3", "8080", "30"}, 0, "code: 5\nflow: 9\ntext: \n", ""},
      {{"node", "add", "100", "200", "10.1.2.3", "8080"}, 0, "code: 6\nflow: 10\ntext: \n", ""},
      {{"node", "del", "100", "200", "10.1.2.3", "8080"}, 0, "code: 7\nflow: 11\ntext: \n", ""},
      {{"node", "del", "100", "200", "10.1.2.3", "8080", "30"}, 2, "", "node takes add|del"},
      {{"node", "add", "100", "200", "10.1.2.3", "65536"}, 2, "", "node takes add|del"},
      {{"node", "move", "100", "200", "10.1.2.3", "80"}, 2, "", "node takes add|del"},
  };
  RunCliCases(port, dir.path(), cases);
  // The node datagrams name the node given, the weighted one with its weight.
  std::vector<std::string> nodes;
  // The records also hold datagrams that are not node requests, such as those of route-key; the
  // ones that do not decode are skipped.
  for (const auto& r : (*a)->Records()) {
    const auto n = agent::DecodeNodeRequest(r.bytes);
    if (n) nodes.push_back(std::to_string(n->command) + " " + std::to_string(n->modid) + ":" + std::to_string(n->cmd) +
                           " " + n->ip + ":" + std::to_string(n->port) + " w=" + std::to_string(n->weight));
  }
  // The commands are the 0x19, 0x0c and 0x0d of the answers above, in decimal. Exactly three
  // entries also shows that the rejected node lines sent no node request.
  EXPECT_EQ(nodes, (std::vector<std::string>{"25 100:200 10.1.2.3:8080 w=30", "12 100:200 10.1.2.3:8080 w=0",
                                             "13 100:200 10.1.2.3:8080 w=0"}));
}

}  // namespace
}  // namespace tools::ruvo_cli::command
