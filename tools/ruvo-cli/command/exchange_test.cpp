// ruvo-cli's --port option and exchange command as a program, against the route agent's
// stand-in in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvoapi/ruvoapi_testing.h"
#include "testing/ruvoagent/standin.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace tools::ruvo_cli::command {
namespace {

using testing_ruvoagent::Step;

TEST(RuvoCliExchangeTest, Commands) {
  auto agent = testing_ruvoagent::Agent::Start({});
  ASSERT_TRUE(agent) << agent.error().Text();
  Step silent;
  silent.action = Step::Action::kSilent;
  silent.times = 0;
  (*agent)->Push(0x0c, silent);
  Step stale;
  stale.stale_key_first = true;
  (*agent)->Push(0x14, stale);
  const std::string port = std::to_string((*agent)->BasePort());
  testing_support::TempDir dir("ruvocli");

  // The batch request's echo: command 0x18, length 36, the first counter key 0, a zero body.
  const std::string batchEcho = "18000000" "24000000" "00000000" + std::string(48, '0');
  // The cycle-time answer after a stale copy: the one with key 1 is taken.
  const std::string cycleEcho = "14000000" "30000000" "01000000" + std::string(72, '0');
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;        // the whole standard output, or
    std::string outPart;    // a part of it
    std::string err;        // a part of the standard error
    size_t recordsAfter;    // datagrams the agent has received after the case
  };
  const Case cases[] = {
      {{"--port", port, "exchange", "24", "--timeout", "1"}, 0, "code: 0\ntext: \nreply: " + batchEcho + "\n", "", "", 1},
      {{"--port", port, "exchange", "0x11", "--timeout", "0.02"}, 0, "code: 0\ntext: \nreply: \n", "", "", 2},
      {{"--port", port, "exchange", "0x14", "--timeout", "1"}, 0, "", "rsp-key:0\nreply: " + cycleEcho + "\n", "", 3},
      {{"--port", port, "exchange", "12", "--timeout", "0.02"}, 1, "", "code: -9996\ntext: [qos_client][", "", 4},
      {{"--port", port, "exchange", "12", "--timeout", "0.02"}, 1, "", "socket recvfrom invalid ip:127.0.0.1", "", 5},
      {{"--port", port, "exchange", "99", "--timeout", "1"}, 2, "", "", "no command 99 in the client's command table", 5},
      {{"--port", port, "exchange", "24", "--timeout", "soon"}, 2, "", "", "no number of seconds", 5},
      {{"--port", port, "exchange", "24"}, 2, "", "", "exchange takes CMD --timeout T", 5},
      {{"--port", "65534", "exchange", "24", "--timeout", "1"}, 2, "", "", "--port takes a port from 1 to 65533", 5},
      {{"--port", "x", "version"}, 2, "", "", "--port takes a port", 5},
      {{"--port"}, 2, "", "", "usage: ruvo-cli [--port P]", 5},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), c.args, dir.path());
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    if (!c.out.empty()) {
      EXPECT_EQ(child->Out(), c.out) << name;
    }
    EXPECT_NE(child->Out().find(c.outPart), std::string::npos) << name << ": " << child->Out();
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
    EXPECT_TRUE((*agent)->WaitForRecords(c.recordsAfter)) << name;
    EXPECT_EQ((*agent)->Records().size(), c.recordsAfter) << name;
  }
  const auto records = (*agent)->Records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].bytes.size(), 44u) << "the one-way route-use report";
  EXPECT_EQ(records[1].key(), 1);
  for (const auto& r : records) EXPECT_EQ(r.problem, "") << r.command();
  // One process per case: each starts both rotations at the base.
  for (const auto& r : records) EXPECT_EQ(r.port, (*agent)->BasePort()) << r.command();
}

}  // namespace
}  // namespace tools::ruvo_cli::command
