// The ruvo-agent-standin program as another process uses it: its port file, its record file,
// its script and files, the heartbeat switch, a clean stop on SIGTERM, and its flag errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/json.h"
#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/ruvoagent_testing.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

namespace testing_ruvoagent {
namespace {

int64_t NowSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(cx_common::SystemClock()->WallNow().time_since_epoch())
      .count();
}

// Runs the built program as a child process, with a temporary directory for its script, port and
// record files.
class Program : public ::testing::Test {
 protected:
  // A failed start is reported here and gives a null pointer, so each test has to assert the
  // result before using it.
  std::unique_ptr<testing_support::ChildProcess> Spawn(std::vector<std::string> args) {
    auto c = testing_support::ChildProcess::Start({cx_test_paths::Get("RUVO_AGENT_STANDIN_BIN"), std::move(args)});
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
  testing_support::TempDir tmp_{"ruvoagent-program"};
};

TEST_F(Program, WritesItsPortFileAndRecordAndAnswersFromItsScript) {
  const std::string script = tmp_.Path("script.json"), record = tmp_.Path("record.jsonl"),
                    port_file = tmp_.Path("port");
  std::ofstream(script) << R"({"commands":{"24":[{"wrong_key":true}]},
      "files":{"names_backup":[["svc",12,34]]}})";
  auto child = Spawn({"--port-file", port_file, "--record", record, "--script", script, "--dir", tmp_.path(),
                      "--heartbeat", "on", "--strict"});
  ASSERT_TRUE(child);
  // Waiting for the port file tells the test both that the program is up and which base port it
  // got.
  const int base = child->WaitForPortFile(port_file);
  ASSERT_GT(base, 0) << child->Output();

  UdpClient client;
  // With --strict a datagram that is no well-formed request goes unanswered: the first answer
  // is the batch request's.
  ASSERT_TRUE(client.Send(base + 1, Bytes(30, '\x18')));
  // A batch request of 36 bytes that carries its own length and the key 41.
  Bytes batch(36, '\0');
  WriteHeader(batch, {kBatchGet, 36, 41, 0, 0});
  ASSERT_TRUE(client.Send(base + 1, batch));
  auto answer = client.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from_port, base + 1);
  // The script's only step for this command sets wrong_key, which adds one to the request's key:
  // 41 becomes 42.
  EXPECT_EQ(GetI32(answer->bytes, 8), 42) << "the script's wrong key";
  // The script has neither steps for this command nor a "*" entry, so the request should come back
  // byte for byte.
  Bytes cycle(48, '\0');
  WriteHeader(cycle, {kCycleTimes, 48, 1, 0, 1});
  ASSERT_TRUE(client.Send(base + 2, cycle));
  auto echo = client.Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->bytes, cycle) << "a command without steps is echoed";

  EXPECT_EQ(ReadWhole(tmp_.Path(kNameBackupFile)), "svc 12 34\n");
  // One second of slack, because the second may change between the stamp and this reading of the
  // clock.
  EXPECT_LE(NowSecond() - StampWord(tmp_.Path(kHeartbeatFile)), 1) << "heartbeat on: a current stamp";

  // Stops the program before its output is searched and its record file is read.
  EXPECT_EQ(child->Stop(), 0) << child->Output();
  EXPECT_NE(child->Output().find("serving on 127.0.0.1:" + std::to_string(base)), std::string::npos)
      << child->Output();
  std::istringstream lines(ReadWhole(record));
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  // Three lines for two answers: the malformed datagram is recorded too, with its problem,
  // although --strict leaves it unanswered.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].contains("problem")) << got[0].dump();
  EXPECT_EQ(got[1].at("port").get<int>(), base + 1);
  EXPECT_EQ(got[1].at("from").get<int>(), client.port());
  EXPECT_EQ(got[1].at("hex").get<std::string>(), Hex(batch));
  EXPECT_FALSE(got[1].contains("problem")) << got[1].dump();
  EXPECT_EQ(got[2].at("port").get<int>(), base + 2);
  EXPECT_EQ(got[2].at("command").get<int>(), kCycleTimes);
}

TEST_F(Program, HeartbeatOffStampsTheAgentDead) {
  const std::string port_file = tmp_.Path("port");
  auto child = Spawn({"--port-file", port_file, "--dir", tmp_.path(), "--heartbeat", "off"});
  ASSERT_TRUE(child);
  ASSERT_GT(child->WaitForPortFile(port_file), 0) << child->Output();
  // An agent that starts dead writes a second 3600 in the past, far beyond the one second that
  // readers allow.
  EXPECT_GT(NowSecond() - StampWord(tmp_.Path(kHeartbeatFile)), 1);
  EXPECT_EQ(child->Stop(), 0);
}

// Each case is a run that ends by itself, with code 0 for help and 2 for a bad flag or script. The
// text is searched for as a part of the output, so the rest of the message may change.
TEST_F(Program, HelpAndFlagErrors) {
  const std::string bad_script = tmp_.Path("bad.json");
  // Valid JSON with a step key that does not exist, so the refusal must come from the script's own
  // checks and not from the JSON parser.
  std::ofstream(bad_script) << R"({"commands":{"24":[{"oops":1}]}})";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-h"}, 0, "--heartbeat on|off"},
      {{"--heartbeat", "maybe"}, 2, "--heartbeat needs on or off"},
      {{"--heartbeat", "off"}, 2, "needs --dir"},
      {{"--base-port", "70000"}, 2, "--base-port needs"},
      {{"--script", tmp_.Path("missing.json")}, 2, "cannot read the script"},
      {{"--script", bad_script}, 2, "unknown step key \"oops\""},
      {{"--frobnicate"}, 2, "unknown argument"},
  };
  for (const auto& c : cases) {
    auto child = Spawn(c.args);
    ASSERT_TRUE(child);
    // If Wait yields no exit code, -1 stands in, which matches none of the expected codes.
    EXPECT_EQ(child->Wait().value_or(-1), c.code) << c.args[0];
    EXPECT_NE(child->Output().find(c.text), std::string::npos) << c.args[0] << ": " << child->Output();
  }
}

}  // namespace
}  // namespace testing_ruvoagent
