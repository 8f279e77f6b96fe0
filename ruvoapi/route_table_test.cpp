// The route table of a service id read from the weight route map, and the administrative
// datagrams against the route agent's stand-in: their bytes, the answers of other requests that
// the node operations pass over and the route-table output does not, and the cycle times.
#include "ruvoapi/route_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ruvoapi/anti_parallel.h"
#include "ruvoapi/report_testing.h"
#include "testing/ruvoagent/files.h"

namespace ruvoapi {
namespace route_table_testing {
namespace {

namespace agent = testing_ruvoagent;

// The clock start handed to each test's AgentClient, a fixed value so that no test depends on the
// wall clock of the machine.
constexpr int64_t kStart = 1700000000;

// A 32-bit word as the agent reads it, in hex.
std::string W(int32_t v) { return agent::Hex(std::string(reinterpret_cast<const char*>(&v), sizeof v)); }

// Joins the routes as "ip:port" with ", " between them, so one string comparison checks their
// order, their number and their content. An empty vector gives "", which is how the cases below
// state that no route was read.
std::string Routes(const std::vector<ROUTEtag>& routes) {
  std::string out;
  for (const auto& r : routes) out += (out.empty() ? "" : ", ") + r._host_ip + ":" + std::to_string(r._host_port);
  return out;
}

// Only the start of the message: what follows "errno:" is left out, so the checks compare this as
// a prefix.
const char kParseFailed[] = "FILE[qos_client] LINE[3109]:Parse Static Route Table Failed Or Cannot Find Route,errno:";

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = agent::Agent::Start({});
    ASSERT_TRUE(a);
    agent_ = std::move(*a);
    client_ = std::make_unique<AgentClient>(*agent_, kStart);
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    files_ = std::make_unique<agent::AgentFiles>(client_->dir->path());
  }
  // The requests of `command` the stand-in got, in hex.
  std::vector<std::string> Requests(int32_t command) {
    std::vector<std::string> out;
    for (const auto& r : agent_->Records()) {
      if (r.command() != command) continue;
      EXPECT_EQ(r.problem, "");
      out.push_back(agent::Hex(r.bytes));
    }
    return out;
  }
  // The key of the last recorded request of `command`, or -1 when there was none. The client picks
  // the keys of the node and output requests itself, so the tests make the call first and then
  // build the expected bytes or message around the key read here.
  int32_t LastKey(int32_t command) {
    int32_t key = -1;
    for (const auto& r : agent_->Records()) {
      if (r.command() == command) key = r.key();
    }
    return key;
  }
  QOSREQUESTtag Node() {
    QOSREQUESTtag r;
    r._modid = 100;
    r._cmd = 200;
    r._host_ip = "10.1.2.3";
    r._host_port = 8080;
    return r;
  }

  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentClient> client_;
  std::unique_ptr<agent::AgentFiles> files_;
  ClientState* state_ = nullptr;
  Transport* transport_ = nullptr;
  std::string err_;
};

TEST_F(RouteTableTest, TheReaderTakesFourTokensAndFailsAtTheFirstBadLine) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* routes;
  } cases[] = {
      {"two lines in file order", "100 200 10.0.0.2 81 5\n7 x\n100 200 10.0.0.1 80 5 more\n100 201 1.1.1.1 1 1\n",
       true, "10.0.0.2:81, 10.0.0.1:80"},
      {"tokens split at blanks only", "100  200 10.0.0.2 81\n", true, "10.0.0.2:81"},
      {"port 0", "100 200 10.0.0.1 0 5\n", true, "10.0.0.1:0"},
      {"an empty line after a route", "100 200 10.0.0.1 80 5\n\n100 200 10.0.0.2 81 5\n", false, "10.0.0.1:80"},
      {"an empty line first", "\n100 200 10.0.0.1 80 5\n", false, ""},
      {"a non-number first token", "100 200 10.0.0.1 80 5\nx 200 10.0.0.2 81 5\n", false, "10.0.0.1:80"},
      {"a non-number command id", "100 2oo 10.0.0.1 80 5\n", false, ""},
      {"port 65536", "100 200 10.0.0.1 65536 5\n", false, ""},
      {"port -1", "100 200 10.0.0.1 -1 5\n", false, ""},
      {"port 0080", "100 200 10.0.0.1 0080 5\n", false, ""},
      {"no port", "100 200 10.0.0.1\n", false, ""},
      {"a carriage return belongs to the port", "100 200 10.0.0.1 80\r\n", false, ""},
      {"a tab belongs to the token", "100\t200 10.0.0.1 80\n", false, ""},
      {"no line of the service id", "100 201 10.0.0.1 80 5\n", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files_->WriteText(agent::kWeightMapFile, c.text));
    std::vector<ROUTEtag> routes{{"9.9.9.9", 9}};
    err_.clear();
    EXPECT_EQ(getRouteTb(*state_, 100, 200, routes, err_), c.ok) << c.name;
    EXPECT_EQ(Routes(routes), c.routes) << c.name;
    if (c.ok) {
      EXPECT_EQ(err_, "") << c.name;
    } else {
      // `rfind(prefix, 0)` can match at position 0 only, so this asks whether the message starts
      // with the prefix.
      EXPECT_EQ(err_.rfind(kParseFailed, 0), 0u) << c.name << ": " << err_;
      // This message must hold just its text, unlike the parameter and "invalid rsp" messages
      // below, which are filled up with NULs to 512 bytes.
      EXPECT_EQ(err_.find('\0'), std::string::npos) << "its own length";
    }
  }
}

TEST_F(RouteTableTest, ALongLineIsReadInPiecesOf199) {
  // The second piece of the line starts with the digits that follow.
  const std::string text = "100 200 10.0.0.1 80 " + std::string(179, '5') + "100 200 10.0.0.2 81\n";
  // Guards the arithmetic above: if the text is changed and the second route no longer starts at
  // 199, the test stops here instead of checking another split.
  ASSERT_EQ(text.find("100 200 10.0.0.2"), 199u);
  ASSERT_TRUE(files_->WriteText(agent::kWeightMapFile, text));
  std::vector<ROUTEtag> routes;
  EXPECT_TRUE(getRouteTb(*state_, 100, 200, routes, err_));
  EXPECT_EQ(Routes(routes), "10.0.0.1:80, 10.0.0.2:81");
}

TEST_F(RouteTableTest, TheRouteTableOfAServiceId) {
  // Only `_modid` is set, so `_cmd` keeps its default 0 and the request is refused for that id
  // alone.
  QOSREQUESTROUTETABLEtag bad;
  bad._modid = 100;
  EXPECT_EQ(ApiGetRouteTable(*transport_, bad, err_), -9991);
  const std::string msg = "[qos_client][3121]param error modid:100 or cmdid:0 <=0\n";
  // The parameter message is a full 512-byte block: the text first, then nothing but NULs, which
  // the two checks after this one establish.
  ASSERT_EQ(err_.size(), 512u);
  EXPECT_EQ(err_.substr(0, msg.size()), msg);
  EXPECT_EQ(err_.find_first_not_of('\0', msg.size()), std::string::npos);
  EXPECT_TRUE(agent_->Records().empty()) << "nothing sent";

  ASSERT_TRUE(files_->WriteText(agent::kWeightMapFile, "100 200 10.0.0.2 81 5\n100 200 10.0.0.1 80 5\n"));
  QOSREQUESTROUTETABLEtag req;
  req._modid = 100;
  req._cmd = 200;
  EXPECT_EQ(ApiGetRouteTable(*transport_, req, err_), 0);
  EXPECT_EQ(Routes(req._route_table), "10.0.0.2:81, 10.0.0.1:80");
  // Routes found in the file are enough; the agent is asked only when the first read gives none.
  EXPECT_TRUE(agent_->Records().empty());

  // No line: one basic lookup, then the file again.
  agent_->Push(agent::kAnyCommand, agent::Silence());
  ASSERT_TRUE(files_->WriteText(agent::kWeightMapFile, "100 201 10.0.0.2 81 5\n"));
  // Command id 202 while the file knows only 201: the line parses but belongs to another service
  // id, so both reads of the file find no route.
  req._cmd = 201 + 1;
  EXPECT_EQ(ApiGetRouteTable(*transport_, req, err_), -9998);
  EXPECT_EQ(Requests(agent::kBatchGet).size(), 1u);
  // The error left is the one from reading the file, not the time-out of the silent lookup between
  // the two reads.
  EXPECT_EQ(err_.rfind(kParseFailed, 0), 0u) << err_;

  // With the file gone the open itself fails, with errno 2 (ENOENT) and another message. The call
  // still tries one lookup, which makes the running count of batch requests 2.
  ASSERT_TRUE(files_->Remove(agent::kWeightMapFile));
  EXPECT_EQ(ApiGetRouteTable(*transport_, req, err_), -9998);
  EXPECT_EQ(err_.rfind("FILE[qos_client] LINE[3061]:open static route table errno:2,", 0), 0u) << err_;
  EXPECT_EQ(Requests(agent::kBatchGet).size(), 2u);
}

TEST_F(RouteTableTest, NodeDatagramsAndTheirAnswers) {
  // Each scripted answer has its own status and its own offset-16 word (5 and 9, 6 and 10, 7 and
  // 11, 8 and 12), so a mix-up of the two fields or of the operations shows.
  agent_->Push(agent::kAddWeightedNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x19, 0, 5, 9})));
  agent_->Push(agent::kAddNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x0c, 0, 6, 10})));
  agent_->Push(agent::kDeleteNode, agent::Answering(agent::Encode(agent::ShortAnswer{0x0d, 0, 7, 11})));
  agent_->Push(agent::kOutRouteTable, agent::Answering(agent::Encode(agent::ShortAnswer{0x0e, 0, 8, 12})));
  const std::string text16(32, '0');
  // Bytes 20 to 35, the same in the three node datagrams: module id, command id, address and port.
  const std::string head = W(100) + W(200) + "0a010203" + W(8080);

  QOSREQUESTtag req = Node();
  // Old text in `err_` must be gone after a call that succeeds.
  err_ = "old";
  EXPECT_EQ(ApiAddRouteNode(*transport_, req, 30, 0.5f, err_), 5);
  EXPECT_EQ(req._flow, 9);
  EXPECT_EQ(err_, "");
  int32_t key = LastKey(0x19);
  // Five header words (20 bytes), the head (16), weight and two zeros (12) and the empty text (16)
  // make the 64 bytes stated in the second word.
  EXPECT_EQ(Requests(0x19), std::vector<std::string>{W(0x19) + W(64) + W(key) + W(0) + W(0) + head + W(30) + W(0) +
                                                    W(0) + text16});

  // A fresh request, so the `_flow` of the previous operation cannot satisfy the next check.
  req = Node();
  EXPECT_EQ(ApiAddRouteNode(*transport_, req, 0.5f, err_), 6);
  EXPECT_EQ(req._flow, 10);
  key = LastKey(0x0c);
  EXPECT_EQ(Requests(0x0c),
            std::vector<std::string>{W(0x0c) + W(60) + W(key) + W(0) + W(0) + head + W(0) + W(0) + text16});

  req = Node();
  EXPECT_EQ(ApiRouteNodeDel(*transport_, req, 0.5f, err_), 7);
  EXPECT_EQ(req._flow, 11);
  key = LastKey(0x0d);
  EXPECT_EQ(Requests(0x0d), std::vector<std::string>{W(0x0d) + W(52) + W(key) + W(0) + W(0) + head + text16});

  EXPECT_EQ(ApiOutRoutTable(*transport_, 0.5f, err_), 8);
  key = LastKey(0x0e);
  EXPECT_EQ(Requests(0x0e), std::vector<std::string>{W(0x0e) + W(52) + W(key) + W(0) + W(0) + W(0) + W(0) +
                                                    "7f000001" + W(0) + text16});
}

TEST_F(RouteTableTest, NodeOperationsPassOverAnotherRequestsAnswer) {
  struct Case {
    int32_t command;
    int line;
  } cases[] = {{0x19, 3288}, {0x0c, 3228}, {0x0d, 3344}};
  for (const auto& c : cases) {
    agent::Step stale = agent::Answering(agent::Encode(agent::ShortAnswer{c.command, 0, 4, 3}));
    stale.stale_key_first = true;
    agent_->Push(c.command, stale);
    QOSREQUESTtag req = Node();
    // The weight argument picks the overload: with it command 0x19 is sent, without it 0x0c.
    const int32_t rc = c.command == 0x19   ? ApiAddRouteNode(*transport_, req, 30, 0.5f, err_)
                       : c.command == 0x0c ? ApiAddRouteNode(*transport_, req, 0.5f, err_)
                                           : ApiRouteNodeDel(*transport_, req, 0.5f, err_);
    // Status 4 shows that the call went on to the matching answer. The message about the
    // passed-over one stays in `err_` all the same, so text there does not mean failure.
    EXPECT_EQ(rc, 4) << c.line;
    EXPECT_EQ(req._flow, 3);
    const int32_t key = LastKey(c.command);
    const std::string msg = "[qos_client][" + std::to_string(c.line) + "]invalid rsp req-key:" + std::to_string(key) +
                            " rsp-cmd:" + std::to_string(c.command) + " rsp-key:" + std::to_string(key - 1) + "\n";
    ASSERT_EQ(err_.size(), 512u) << c.line;
    EXPECT_EQ(err_.substr(0, msg.size()), msg);
    EXPECT_EQ(err_.find_first_not_of('\0', msg.size()), std::string::npos);
  }
  // Without an answer: -9998 with the transport's text.
  agent_->Push(0x0d, agent::Silence());
  // A time-out of 0.02 s keeps the wait for the silent agent short.
  QOSREQUESTtag req = Node();
  EXPECT_EQ(ApiRouteNodeDel(*transport_, req, 0.02f, err_), -9998);
  EXPECT_NE(err_.find("qos_client"), std::string::npos) << err_;
}

TEST_F(RouteTableTest, TheRouteTableOutputGivesUpAtTheFirstStrangeAnswer) {
  agent::Step stale = agent::Answering(agent::Encode(agent::ShortAnswer{0x0e, 0, 4, 3}));
  stale.stale_key_first = true;
  agent_->Push(0x0e, stale);
  // The same script as for the node operations, but here the first foreign answer ends the call
  // although the matching one would follow.
  EXPECT_EQ(ApiOutRoutTable(*transport_, 0.5f, err_), -9998);
  const int32_t key = LastKey(0x0e);
  // The command is printed in decimal: 14 is 0x0e.
  const std::string msg = "[qos_client][3398]invalid rsp req-key:" + std::to_string(key) +
                          " rsp-cmd:14 rsp-key:" + std::to_string(key - 1) + "\n";
  ASSERT_EQ(err_.size(), 512u);
  EXPECT_EQ(err_.substr(0, msg.size()), msg);
  // Giving up also means no second request is sent.
  EXPECT_EQ(Requests(0x0e).size(), 1u);
}

TEST_F(RouteTableTest, CycleTimes) {
  Route_CycTm tm;
  // Seven different values, 10 to 16, so a wrong order or a dropped value changes the bytes.
  for (int i = 0; i < 7; ++i) tm._cyc_tm[i] = 10 + i;
  agent_->Push(agent::kCycleTimes, agent::Answering(agent::Encode(agent::CycleTimesAnswer{1, 0, {}})));
  EXPECT_EQ(ApiRouteCofCycTm(*transport_, tm), 0);
  std::string body;
  for (int i = 0; i < 7; ++i) body += W(10 + i);
  // The key is the constant 1 here, so no recorded key is needed: 20 header bytes and seven words
  // make 48.
  EXPECT_EQ(Requests(0x14), std::vector<std::string>{W(0x14) + W(48) + W(1) + W(0) + W(1) + body});

  // An answer with another key, or none, is no acknowledgement.
  agent::Step other = agent::Answering(agent::Encode(agent::CycleTimesAnswer{2, 0, {}}));
  other.raw = true;
  agent_->Push(agent::kCycleTimes, other);
  EXPECT_EQ(ApiRouteCofCycTm(*transport_, tm), -9998);
  // Key 1 is right this time and only the command differs, so the command check is tested apart
  // from the key check.
  agent::Step wrongCommand = agent::Answering(agent::Encode(agent::CycleTimesAnswer{1, 0, {}}));
  wrongCommand.wrong_command = true;
  agent_->Push(agent::kCycleTimes, wrongCommand);
  EXPECT_EQ(ApiRouteCofCycTm(*transport_, tm), -9998);
  agent_->Push(agent::kCycleTimes, agent::Silence());
  EXPECT_EQ(ApiRouteCofCycTm(*transport_, tm), -9998);
}

}  // namespace
}  // namespace route_table_testing
}  // namespace ruvoapi
