// ruvo-cli's report command as a program, against the route agent's stand-in in this process.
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

TEST(RuvoCliReportTest, SendsOneResultTaggedWithTheCallerId) {
  auto agent = testing_ruvoagent::Agent::Start({});
  ASSERT_TRUE(agent) << agent.error().Text();
  const std::string port = std::to_string((*agent)->BasePort());
  testing_support::TempDir dir("ruvocli");

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;      // a part of the standard error
    size_t recordsAfter;  // datagrams the agent has received after the case
  };
  const Case cases[] = {
      {{"report", "3", "4", "10.0.0.9", "8080", "-2", "1500"}, 0, "code: 0\ntext: \n", "", 1},
      {{"report", "3", "4", "no-address", "80", "0", "0"}, 0, "code: 0\ntext: \n", "", 2},
      {{"report", "0", "12", "10.0.0.9", "80", "0", "1"},
       1,
       "code: -9991\ntext: ApiRouteResultUpdate invalid sid[0 12]\n",
       "",
       2},
      {{"report", "3", "4", "10.0.0.9", "65536", "0", "1"}, 2, "", "PORT is 0 to 65535", 2},
      {{"report", "3", "x", "10.0.0.9", "80", "0", "1"}, 2, "", "32-bit integers", 2},
      {{"report", "3", "4", "10.0.0.9", "80", "0"}, 2, "", "report takes MOD CMD IP PORT RET USETIME", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const auto child = ruvoapi::RunOverBackupDir(cx_test_paths::Get("RUVO_CLI_BIN"), args, dir.path());
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Wait(), c.exit) << name << ": " << child->Output();
    EXPECT_EQ(child->Out(), c.out) << name;
    EXPECT_NE(child->Err().find(c.err), std::string::npos) << name << ": " << child->Err();
    EXPECT_TRUE((*agent)->WaitForRecords(c.recordsAfter)) << name;
    EXPECT_EQ((*agent)->Records().size(), c.recordsAfter) << name;
  }
  const auto records = (*agent)->Records();
  ASSERT_EQ(records.size(), 2u);
  struct Want {
    std::string ip;
    int32_t port, ret;
    int64_t usetime;
    int32_t callerModid;
  };
  // Each run is a new process of the directory's caller table: ids 1 and 2. A time of 0 counts
  // as 1; a text that is no address is sent as all ones.
  const Want want[] = {{"10.0.0.9", 8080, -2, 1500, 1}, {"255.255.255.255", 80, 0, 1, 2}};
  for (size_t i = 0; i < records.size(); ++i) {
    const auto r = testing_ruvoagent::DecodeCallerResult(records[i].bytes);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->flow, 1) << i;
    EXPECT_EQ(r->caller_modid, want[i].callerModid) << i;
    EXPECT_EQ(r->caller_cmd, 0) << i;
    EXPECT_EQ(r->modid, 3) << i;
    EXPECT_EQ(r->cmd, 4) << i;
    EXPECT_EQ(r->ip, want[i].ip) << i;
    EXPECT_EQ(r->port, want[i].port) << i;
    EXPECT_EQ(r->ret, want[i].ret) << i;
    EXPECT_EQ(r->count, 1) << i;
    EXPECT_EQ(r->usetime, want[i].usetime) << i;
  }
}

}  // namespace
}  // namespace tools::ruvo_cli::command
