// The key-based selection against the route agent's stand-in, on a fake clock: the weight route
// map's reader and order, the node a key selects, the thread's budgets on the nodes and the
// specific-route request that refills them, a reload that keeps the budgets of the nodes that
// stay, and the fall-backs.
#include "ruvoapi/anti_parallel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/route_cache.h"
#include "testing/ruvoagent/files.h"

namespace ruvoapi {
namespace anti_parallel_testing {
namespace {

namespace agent = testing_ruvoagent;

// The client state's clock starts here and the map files' modification times are counted back from
// it. Together with kLater it fits an int32: 1,700,000,100 is below 2,147,483,647.
constexpr int64_t kStart = 1700000000;
constexpr int32_t kLater = static_cast<int32_t>(kStart) + 100;

// The address as the 32-bit word that nodes hold in _ip, so that a text can be compared with a
// node. The result of pton is not looked at, so pass well-formed addresses only.
uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  pton(text, ip);
  return ip;
}

// "M:C ip:port" of every node, in list order, service ids in key order.
std::string Nodes(const std::map<int64_t, std::vector<routeNodeTidTag>>& map) {
  // The ids printed are those held in each node, not the map's key, so a node filed with the wrong
  // ids would show in the text.
  std::string out;
  for (const auto& [sid, list] : map) {
    for (const auto& n : list) {
      std::string ip;
      ntop(n._ip, ip);
      if (!out.empty()) out += ", ";
      out += std::to_string(n._modid) + ":" + std::to_string(n._cmd) + " " + ip + ":" + std::to_string(n._port);
    }
  }
  return out;
}

// The 1 and 2 are the service id that Select asks for. The default expiry lies 100 s after the
// clock's start, so a grant is still valid when it is used.
agent::Step Grant(int32_t status, const char* ip, uint16_t port, int32_t uses, int32_t expire = kLater) {
  return agent::Answering(agent::Encode(agent::SpecificRouteAnswer{0, status, 1, 2, ip, port, uses, expire}));
}

// "1 2 <ip> <port> 100" for each node.
std::string MapText(const std::vector<std::pair<const char*, int>>& nodes) {
  std::string text;
  for (const auto& [ip, port] : nodes) text += "1 2 " + std::string(ip) + " " + std::to_string(port) + " 100\n";
  return text;
}

// Each case gives the text of a map file and the nodes that must come out of it. The refusals are
// followed by a good group, where the text has one, to show where reading resumes.
TEST(WeightRouteMapReaderTest, ItemsGroupsAndRefusals) {
  // 2,000 digits serve twice: as an address that cannot be parsed and as a number far beyond an
  // int32.
  const std::string longToken(2000, '1');
  struct Case {
    const char* name;
    std::string text;
    const char* nodes;
  } cases[] = {
      {"lines", "1 2 10.0.0.1 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.1:80, 1:2 10.0.0.2:81"},
      {"any white space", "  1\t2\n\n10.0.0.1\r\n80 5 1 2 10.0.0.2\v81\f5", "1:2 10.0.0.1:80, 1:2 10.0.0.2:81"},
      {"no weight on the last line", "1 2 10.0.0.1 80 5\n1 2 10.0.0.2 81", "1:2 10.0.0.1:80, 1:2 10.0.0.2:81"},
      {"no weight on the last line, a line end after it", "1 2 10.0.0.2 81\n\n", "1:2 10.0.0.2:81"},
      // The next line's module id is taken as the weight; its rest is no group.
      {"no weight elsewhere", "1 2 10.0.0.1 80\n1 2 10.0.0.2 81 5\n1 2 10.0.0.3 82 5\n",
       "1:2 10.0.0.1:80, 1:2 10.0.0.3:82"},
      {"three items only", "1 2 10.0.0.1", ""},
      {"a bad address skips its group", "1 2 10.0.0.x 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a bad address on one line", "1 2 10.0.0.1 80 5 1 2 1.2.3 81 5 1 2 10.0.0.3 82 5",
       "1:2 10.0.0.1:80, 1:2 10.0.0.3:82"},
      {"a non-number module id", "x 2 10.0.0.1 80 5 1 2 10.0.0.9 9 9\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a non-number command id", "1 2x 10.0.0.1 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a non-number port", "1 2 10.0.0.1 8o 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a number out of range", "1 2147483648 10.0.0.1 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a non-number weight ends its line", "1 2 10.0.0.1 80 w 1 2 10.0.0.9 9 9\n1 2 10.0.0.2 81 5\n",
       "1:2 10.0.0.1:80, 1:2 10.0.0.2:81"},
      {"a 2,000-character address", "1 2 " + longToken + " 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"a 2,000-character number", "1 " + longToken + " 10.0.0.1 80 5\n1 2 10.0.0.2 81 5\n", "1:2 10.0.0.2:81"},
      {"one node for two equal lines", "1 2 10.0.0.1 80 5\n1 2 10.0.0.1 80 7\n", "1:2 10.0.0.1:80"},
      {"other ports are other nodes", "1 2 10.0.0.1 80 5\n1 2 10.0.0.1 81 5\n", "1:2 10.0.0.1:80, 1:2 10.0.0.1:81"},
      {"service ids apart", "3 4 10.0.0.1 80 5\n1 2 10.0.0.1 80 5\n", "1:2 10.0.0.1:80, 3:4 10.0.0.1:80"},
      {"empty", "", ""},
      {"a NUL in an item", std::string("1 2 10.0.0.1\0 80 5\n1 2 10.0.0.2 81 5\n", 37), "1:2 10.0.0.2:81"},
  };
  for (const auto& c : cases) EXPECT_EQ(Nodes(ParseWeightRouteMap(c.text)), c.nodes) << c.name;
}

TEST(WeightRouteMapReaderTest, NodesAreSortedByTheAddressReadAsALittleEndianSignedWord) {
  EXPECT_EQ(Nodes(ParseWeightRouteMap(MapText({{"10.0.0.2", 80}, {"11.0.0.1", 80}, {"10.0.0.200", 80},
                                               {"10.0.0.1", 80}}))),
            "1:2 10.0.0.200:80, 1:2 10.0.0.1:80, 1:2 11.0.0.1:80, 1:2 10.0.0.2:80");
  // Both file orders must give one list: a key picks by index, so the order of the lines may not
  // change which node it means.
  for (const auto& text : {MapText({{"10.0.0.2", 80}, {"10.0.0.1", 80}}), MapText({{"10.0.0.1", 80}, {"10.0.0.2", 80}})}) {
    EXPECT_EQ(Nodes(ParseWeightRouteMap(text)), "1:2 10.0.0.1:80, 1:2 10.0.0.2:80") << text;
  }
  // Nodes with equal addresses are ordered by port, which keeps their indexes independent of the
  // file too.
  EXPECT_EQ(Nodes(ParseWeightRouteMap(MapText({{"10.0.0.1", 81}, {"10.0.0.1", 80}}))),
            "1:2 10.0.0.1:80, 1:2 10.0.0.1:81");
}

// A client state over its own directory on a fake clock at kStart, talking to a stand-in that
// answers nothing but what a test pushes for 0x16.
class AntiParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = SilentAgent();
    ASSERT_NE(agent_, nullptr);
    Fresh();
  }
  // Gives the test a new client state and directory while the agent stays. The plain pointers and
  // files_ belong to the client just replaced, so they are taken again here; a copy kept from
  // before the call would dangle.
  void Fresh() {
    // Destroys the old client before the new one is built; assigning alone would have both alive
    // at once on the same agent.
    client_.reset();
    client_ = std::make_unique<AgentClient>(*agent_, kStart);
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    files_ = std::make_unique<agent::AgentFiles>(client_->dir->path());
    agent_->ClearRecords();
  }
  // The modification time is set by hand, so a rewrite counts as newer without waiting: tests that
  // rewrite the map pass a later second each time. A failed assertion here leaves only this
  // helper, not the test that called it.
  void WriteMap(const std::string& text, int64_t second) {
    ASSERT_TRUE(files_->WriteText(agent::kWeightMapFile, text));
    ASSERT_TRUE(files_->SetModified(agent::kWeightMapFile, second));
  }
  // Selects for service id 1:2. In these tests 0 means a stored budget or the static table served,
  // 1 that the agent granted, -9998 that there is no route; another status of the agent comes back
  // as it is. The request's host fields are not cleared first, so a reused request still holds the
  // last node.
  int32_t Select(QOSREQUESTMDOLVEXTtag& req, int64_t key, float timeout = 0.5f) {
    req._modid = 1;
    req._cmd = 2;
    req._key = key;
    err_.clear();
    return ApiAntiParallelGetRoute(*transport_, req, timeout, err_, nullptr);
  }
  std::string Where(const QOSREQUESTMDOLVEXTtag& r) { return r._host_ip + ":" + std::to_string(r._host_port); }
  // The specific-route requests the stand-in got so far, as "ip:port" of the node they name.
  std::vector<std::string> SpecificRequests() {
    // Other commands, such as use reports, are passed over. A datagram that cannot be decoded is
    // left out of the list, so it shows as a missing entry.
    std::vector<std::string> out;
    for (const auto& r : agent_->Records()) {
      if (r.command() != agent::kSpecificRoute) continue;
      EXPECT_EQ(r.problem, "");
      auto d = agent::DecodeRouteDatagram(r.bytes);
      if (d) out.push_back(d->ip + ":" + std::to_string(d->port));
    }
    return out;
  }
  // The calling thread's budget on the node of (1, 2) at `ip`:`port`: -1 without one.
  int32_t Budget(const char* ip, int port) {
    // The map is read under the mutex that guards it. Besides -1, the answer is -2 when the
    // service id has no entry and -3 when the node is not in its list, so a test that expects -1
    // also proves that the node is there.
    std::lock_guard lock(state_->s_routeMap_mutex_);
    const auto list = state_->routeMap.find(SidKey(1, 2));
    if (list == state_->routeMap.end()) return -2;
    for (const auto& n : list->second) {
      if (n._ip != Ip(ip) || n._port != port) continue;
      // Budgets are kept by thread id, so this sees only what was stored by the thread that runs
      // the test.
      const auto b = n._per_thread.find(gettid());
      return b == n._per_thread.end() ? -1 : b->second._count;
    }
    return -3;
  }
  std::string MapNodes() {
    std::lock_guard lock(state_->s_routeMap_mutex_);
    return Nodes(state_->routeMap);
  }

  // The client is built on the agent, so the agent is declared first: members are destroyed in
  // reverse order and the client goes before it.
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<AgentClient> client_;
  std::unique_ptr<agent::AgentFiles> files_;
  ClientState* state_ = nullptr;
  Transport* transport_ = nullptr;
  std::string err_;
};

// Sorted, the four nodes end in .1, .2, .3 and .4. Key 10 gives 10 % 4 = 2, the node .3; key -1
// must give index 3, the node .4, where C++'s signed remainder would be -1; key 0 gives .1.
TEST_F(AntiParallelTest, TheKeyModuloTheNodeCountSelectsTheNode) {
  WriteMap(MapText({{"10.0.0.4", 80}, {"10.0.0.1", 80}, {"10.0.0.3", 80}, {"10.0.0.2", 80}}), kStart - 10);
  agent_->Push(agent::kSpecificRoute, Grant(7, "10.0.0.9", 99, 5));
  agent_->Push(agent::kSpecificRoute, Grant(7, "10.0.0.9", 99, 5));
  agent_->Push(agent::kSpecificRoute, Grant(7, "10.0.0.9", 99, 5));
  struct Case {
    int64_t key;
    const char* node;
  } cases[] = {{10, "10.0.0.3:80"}, {-1, "10.0.0.4:80"}, {0, "10.0.0.1:80"}};
  std::vector<std::string> want;
  for (const auto& c : cases) {
    QOSREQUESTMDOLVEXTtag req;
    // A status other than 1 is returned as it is, the selected node left in the request.
    EXPECT_EQ(Select(req, c.key), 7) << c.key;
    EXPECT_EQ(Where(req), c.node) << c.key;
    want.push_back(c.node);
  }
  EXPECT_EQ(SpecificRequests(), want) << "each request names the node selected";
}

TEST_F(AntiParallelTest, KeyZeroSelectsTheLowerAddressWhateverTheFileOrder) {
  for (const auto& text : {MapText({{"10.0.0.2", 80}, {"10.0.0.1", 80}}), MapText({{"10.0.0.1", 80}, {"10.0.0.2", 80}})}) {
    // A new state for each file order, so that the second map is read afresh although its
    // modification time equals the first one's.
    Fresh();
    WriteMap(text, kStart - 10);
    agent_->Push(agent::kSpecificRoute, Grant(7, "10.0.0.9", 99, 5));
    QOSREQUESTMDOLVEXTtag req;
    EXPECT_EQ(Select(req, 0), 7);
    EXPECT_EQ(Where(req), "10.0.0.1:80") << text;
  }
}

TEST_F(AntiParallelTest, ABudgetServesWithoutAskingUntilSpent) {
  WriteMap(MapText({{"10.0.0.1", 80}, {"10.0.0.2", 80}}), kStart - 10);
  QOSREQUESTMDOLVEXTtag req;
  // A status other than 1 stores no budget, so this selection loads the nodes and leaves them
  // without one for the next step.
  agent_->Push(agent::kSpecificRoute, Grant(3, "10.0.0.9", 99, 5));
  ASSERT_EQ(Select(req, 1), 3) << "the first selection loads the map";
  agent_->ClearRecords();
  // Puts 3 uses on the node that key 1 selects (1 % 2 = 1, the second in order). The node must
  // already be in the map, hence the selection before.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 80, 3, kLater);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Select(req, 1), 0) << i;
    EXPECT_EQ(Where(req), "10.0.0.2:80");
  }
  EXPECT_EQ(SpecificRequests(), std::vector<std::string>{});
  // A spent budget stays on the node with a count of 0 and is not removed, which would read as -1.
  EXPECT_EQ(Budget("10.0.0.2", 80), 0);
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.2", 80, 5));
  EXPECT_EQ(Select(req, 1), 1);
  EXPECT_EQ(SpecificRequests(), std::vector<std::string>{"10.0.0.2:80"});
  // The uses taken from the budget were reported one by one.
  FlushThreadStatistics(*transport_, gettid());
  // At least two records are due: the specific-route request of the last selection and the report
  // of the uses.
  ASSERT_TRUE(agent_->WaitForRecords(2));
  int32_t reported = 0;
  for (const auto& r : agent_->Records()) {
    auto d = agent::DecodeRouteDatagram(r.bytes);
    if (d && (d->command == agent::kRouteUse || d->command == agent::kRouteUseStat) && d->ip == "10.0.0.2") {
      // Uses may arrive in one record or several, so they are summed. The total is the 3 taken
      // from the budget; the selection that the grant served is not among them.
      reported += d->word36;
    }
  }
  EXPECT_EQ(reported, 3);
}

TEST_F(AntiParallelTest, AGrantIsStoredLessTheUseItServes) {
  WriteMap(MapText({{"10.0.0.1", 80}, {"10.0.0.2", 80}, {"10.0.0.9", 40000}}), kStart - 10);
  QOSREQUESTMDOLVEXTtag req;
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.1", 80, 5));
  EXPECT_EQ(Select(req, 0), 1);
  EXPECT_EQ(Where(req), "10.0.0.1:80");
  // Of the 5 uses granted this call takes one, so 4 are stored.
  EXPECT_EQ(Budget("10.0.0.1", 80), 4);

  // Before the grant's second a new grant adds to what is left.
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.1", 80, 5));
  // Asks the agent directly, with the node still in the request: Select would take a use from the
  // 4 left and send nothing. The sum is then 4 + (5 - 1) = 8.
  EXPECT_EQ(GetSpecificRoute(*transport_, req, 0.5f, err_, nullptr), 1);
  EXPECT_EQ(Budget("10.0.0.1", 80), 8);

  // A grant of one use is this call's: nothing is stored.
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.2", 80, 1));
  EXPECT_EQ(Select(req, 1), 1);
  EXPECT_EQ(Budget("10.0.0.2", 80), -1);

  // The agent may name another node: the budget goes on the node it names.
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.9", 40000, 6));
  EXPECT_EQ(Select(req, 1), 1);
  EXPECT_EQ(Where(req), "10.0.0.9:40000");
  EXPECT_EQ(Budget("10.0.0.9", 40000), 5);
  EXPECT_EQ(Budget("10.0.0.2", 80), -1);
}

TEST_F(AntiParallelTest, ARewrittenMapKeepsTheBudgetsOfTheNodesThatStay) {
  WriteMap(MapText({{"10.0.0.1", 80}, {"10.0.0.2", 80}, {"10.0.0.3", 80}}), kStart - 10);
  QOSREQUESTMDOLVEXTtag req;
  agent_->Push(agent::kSpecificRoute, Grant(1, "10.0.0.1", 80, 3));
  ASSERT_EQ(Select(req, 0), 1);
  // Stored directly, so the agent's only request in this part is the one for 10.0.0.1.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 80, 5, kLater);
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.3"), 80, 6, kLater);
  ASSERT_EQ(Budget("10.0.0.1", 80), 2);

  // 10.0.0.2 goes, 10.0.0.0 comes before the others (the indexes after it shift).
  WriteMap(MapText({{"10.0.0.3", 80}, {"10.0.0.0", 80}, {"10.0.0.1", 80}}), kStart - 5);
  // The new order is .0, .1, .3 and 2 % 3 = 2 picks .3, whose 6 uses become 5. The result 0 shows
  // that the reload kept them.
  EXPECT_EQ(Select(req, 2), 0) << "the budget of 10.0.0.3, now at index 2";
  EXPECT_EQ(Where(req), "10.0.0.3:80");
  EXPECT_EQ(MapNodes(), "1:2 10.0.0.0:80, 1:2 10.0.0.1:80, 1:2 10.0.0.3:80");
  // This node moved from index 0 to index 1 and kept its 2 uses, so budgets follow the address and
  // port, not the position.
  EXPECT_EQ(Budget("10.0.0.1", 80), 2);
  EXPECT_EQ(Budget("10.0.0.3", 80), 5);
  EXPECT_EQ(Budget("10.0.0.0", 80), -1);
  EXPECT_EQ(SpecificRequests(), std::vector<std::string>{"10.0.0.1:80"});

  // Put back, 10.0.0.2 starts without a budget; a file of other service ids empties (1, 2).
  WriteMap(MapText({{"10.0.0.2", 80}, {"10.0.0.1", 80}}), kStart - 4);
  agent_->Push(agent::kSpecificRoute, Grant(9, "10.0.0.2", 80, 3));
  // Had the 5 uses stored before the node went away survived, this would be 0 with no request; the
  // agent's 9 shows that they were dropped.
  EXPECT_EQ(Select(req, 1), 9);
  EXPECT_EQ(Budget("10.0.0.2", 80), -1);
  EXPECT_EQ(Budget("10.0.0.1", 80), 2);
  WriteMap("3 4 10.0.0.1 80 1\n", kStart - 3);
  EXPECT_EQ(Select(req, 1), -9998);
  EXPECT_EQ(MapNodes(), "3:4 10.0.0.1:80");
}

TEST_F(AntiParallelTest, AnswersThatGrantNothing) {
  struct Case {
    const char* name;
    agent::Step step;
    int32_t result;
  } cases[] = {
      {"another request's key", Grant(1, "10.0.0.1", 80, 5), -9998},
      {"shorter than the grant's fields", Grant(1, "10.0.0.1", 80, 5), -9998},
      {"granted", Grant(1, "10.0.0.1", 80, 5), 1},
  };
  // The first two answers start out equal to the good grant and each is spoilt in one way, so the
  // refusal can only come from that change.
  cases[0].step.wrong_key = true;
  cases[1].step.truncate = 41;
  for (auto& c : cases) {
    Fresh();
    WriteMap(MapText({{"10.0.0.1", 80}}), kStart - 10);
    agent_->Push(agent::kSpecificRoute, c.step);
    QOSREQUESTMDOLVEXTtag req;
    EXPECT_EQ(Select(req, 0), c.result) << c.name;
    // The selected node stays in the request even when the exchange fails and no static table
    // stands in.
    EXPECT_EQ(Where(req), "10.0.0.1:80") << c.name;
    EXPECT_EQ(Budget("10.0.0.1", 80), c.result == 1 ? 4 : -1) << c.name;
  }
}

TEST_F(AntiParallelTest, ATimeOutOfZeroIsTwentyMilliseconds) {
  // An answer 150 ms late: within the 0.2 s a time-out of 0 would give the socket, after the
  // 0.02 s (and 0.01 s) it is read as.
  for (float timeout : {0.0f, 1e-10f, 0.5f}) {
    Fresh();
    WriteMap(MapText({{"10.0.0.1", 80}}), kStart - 10);
    agent::Step late = Grant(1, "10.0.0.1", 80, 5);
    late.delay = std::chrono::milliseconds(150);
    agent_->Push(agent::kSpecificRoute, late);
    QOSREQUESTMDOLVEXTtag req;
    // 1e-10 is treated like 0, so both give up before the answer comes; 0.5 s outlasts the 150 ms
    // and takes the grant.
    EXPECT_EQ(Select(req, 0, timeout), timeout > 0.1f ? 1 : -9998) << timeout;
  }
}

TEST_F(AntiParallelTest, TheStaticTableAnswersForADeadAgentAndAFailedExchange) {
  ASSERT_TRUE(files_->WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
  WriteMap(MapText({{"10.0.0.1", 80}}), kStart - 10);

  // A silent agent: the static table, else no route.
  QOSREQUESTMDOLVEXTtag req;
  EXPECT_EQ(Select(req, 0, 0.02f), 0);
  EXPECT_EQ(Where(req), "10.0.0.7:87");
  // The static table has no line for module id 5. GetSpecificRoute is called directly because
  // Select would set the id back to 1, and the host is set again because the table's answer
  // overwrote it.
  req._modid = 5;
  err_.clear();
  req._host_ip = "10.0.0.1";
  EXPECT_EQ(GetSpecificRoute(*transport_, req, 0.02f, err_, nullptr), -9998);

  // Judged dead: the static table, the map not even looked at.
  Fresh();
  // A heartbeat an hour behind the clock marks the agent as dead. Fresh changed the directory, so
  // the static table and the map are written again as well.
  ASSERT_TRUE(files_->WriteHeartbeat(kStart - 3600));
  ASSERT_TRUE(files_->WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
  WriteMap(MapText({{"10.0.0.1", 80}}), kStart - 10);
  state_->g_static_route_mgr.OpenHeartbeat();
  QOSREQUESTMDOLVEXTtag dead;
  EXPECT_EQ(Select(dead, 0), 0);
  EXPECT_EQ(Where(dead), "10.0.0.7:87");
  EXPECT_EQ(MapNodes(), "");
  {
    std::lock_guard lock(state_->s_routeMap_mutex_);
    // The load time is still 0, so the map file was never read, which an empty node list alone
    // would not prove.
    EXPECT_EQ(state_->g_route_conf_tm, 0);
  }
  EXPECT_TRUE(agent_->Records().empty());
}

TEST_F(AntiParallelTest, NoMapOrNoNodesIsNoRoute) {
  QOSREQUESTMDOLVEXTtag req;
  EXPECT_EQ(Select(req, 0), -9998) << "no file";
  WriteMap("3 4 10.0.0.1 80 1\n", kStart - 10);
  // The file is loaded all the same, and its nodes for 3:4 are in the map.
  EXPECT_EQ(Select(req, 0), -9998) << "no line for the service id";
  EXPECT_EQ(MapNodes(), "3:4 10.0.0.1:80");
  // A file others may write is refused: the map stays as it was.
  WriteMap(MapText({{"10.0.0.1", 80}}), kStart - 5);
  // Mode 0666 lets group and others write. The refused file does hold a node for 1:2, so reading
  // it would have changed both the result and the map.
  ASSERT_EQ(::chmod(files_->Path(agent::kWeightMapFile).c_str(), 0666), 0);
  EXPECT_EQ(Select(req, 0), -9998);
  EXPECT_EQ(MapNodes(), "3:4 10.0.0.1:80");
  // None of the three selections reached the agent: without a node there is nothing to ask about.
  EXPECT_TRUE(agent_->Records().empty());
}

TEST_F(AntiParallelTest, TheResultReportIsTheBasicOneOnTheSelectedNode) {
  QOSREQUESTMDOLVEXTtag req;
  // No map is written: the request is filled in as a selection would leave it, since the report
  // needs only the service id and the node.
  req._modid = 1;
  req._cmd = 2;
  req._key = 12345;
  req._host_ip = "10.0.0.1";
  req._host_port = 80;
  const timeval now{kStart, 0};
  // The 0 says the report was taken; the call's own outcome, -3, and its 40 appear in the record
  // as ret and sum. The key 12345 does not show in it.
  EXPECT_EQ(ApiAntiParallelUpdate(*transport_, req, -3, 40, err_, &now), 0);
  FlushThreadStatistics(*transport_, gettid());
  ASSERT_TRUE(agent_->WaitForRecords(1));
  std::vector<std::string> shown;
  for (const auto& r : agent_->Records()) shown.push_back(Show(r.bytes));
  EXPECT_EQ(shown, std::vector<std::string>{"1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=-3 n=1 sum=40"});
}

}  // namespace
}  // namespace anti_parallel_testing
}  // namespace ruvoapi
