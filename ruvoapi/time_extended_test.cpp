// The time-extended lookup against the route agent's stand-in, on a fake clock: the cache, the
// agent's answers for this request and for others, the drain, the fall-backs, the request's bytes
// and answers too short to hold a route; and the time-extended result report.
#include "ruvoapi/time_extended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/route_cache.h"
#include "testing/ruvoagent/files.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace time_extended_testing {
namespace {

namespace agent = testing_ruvoagent;

constexpr int64_t kStart = 1700000000;

uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  pton(text, ip);
  return ip;
}

agent::SingleRouteAnswer RouteAnswer(int32_t status, int32_t modid, int32_t cmd, const char* ip, uint16_t port,
                                     int32_t count, int32_t tmExt) {
  return {0, status, modid, cmd, ip, port, count, static_cast<int32_t>(kStart) + 100, tmExt};
}

// A step answering with `a` under the request's command and key.
agent::Step Answering(const agent::SingleRouteAnswer& a) { return agent::Answering(agent::Encode(a)); }

agent::Step Silent() { return agent::Silence(); }

QOSREQUESTTMEXTtag Request(int32_t modid, int32_t cmd) {
  QOSREQUESTTMEXTtag r;
  r._modid = modid;
  r._cmd = cmd;
  return r;
}

// A client state over its own directory on a fake clock at kStart, caller id 77, reporting to a
// stand-in that answers nothing but what a test pushes for 0x15. The drain second is set to the
// start, so that lookups do not drain unless a test says so.
class TimeExtendedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = SilentAgent();
    ASSERT_NE(agent_, nullptr);
    log_ = std::make_unique<SentLog>(*agent_);
    Fresh();
  }
  // A new state and directory (the stand-in stays).
  void Fresh() {
    client_.reset();
    client_ = std::make_unique<AgentClient>(*agent_, kStart);
    dir_ = client_->dir.get();
    clock_ = client_->clock;
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    state_->s_last_clear_recvque_tm = static_cast<int32_t>(kStart);
    log_->Arrived();
  }
  void At(int seconds) {
    const auto target = std::chrono::seconds(kStart + seconds);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch());
    clock_->Advance(target - now);
  }
  int32_t Lookup(QOSREQUESTTMEXTtag& req, float timeout = 0.02f) {
    err_ = "earlier text";
    return ApiGetRoute(*transport_, req, timeout, err_, nullptr);
  }
  // What arrived since the last look, as the agent reads it, sorted (requests and one-way
  // reports take separate port rotations, so arrival says nothing of their order).
  std::vector<std::string> Sent() {
    auto shown = ShowAll(log_->Arrived());
    std::sort(shown.begin(), shown.end());
    return shown;
  }
  int32_t CachedCount(int32_t modid, int32_t cmd) {
    std::lock_guard lock(state_->s_route_mutex_);
    const auto sid = state_->g_to_route_info.find(SidKey(modid, cmd));
    if (sid == state_->g_to_route_info.end()) return -1;
    const auto e = sid->second.find(gettid());
    return e == sid->second.end() ? -1 : e->second._count;
  }
  size_t PendingUses() {
    std::lock_guard lock(state_->s_route_mutex_);
    const auto it = state_->g_get_route.find(gettid());
    return it == state_->g_get_route.end() ? 0 : it->second.size();
  }
  std::string Route(const QOSREQUESTTMEXTtag& r) {
    return r._host_ip + ":" + std::to_string(r._host_port) + " ext=" + std::to_string(r._tm_ext) +
           " flow=" + std::to_string(r._flow);
  }
  std::string Here() { return "127.0.0.1:0 n=1"; }

  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<SentLog> log_;
  std::unique_ptr<AgentClient> client_;
  testing_support::TempDir* dir_ = nullptr;
  std::shared_ptr<cx_common::FakeClock> clock_;
  ClientState* state_ = nullptr;
  Transport* transport_ = nullptr;
  std::string err_;
};

TEST(SingleRouteRequestTest, GoldenBytesAndTheAgentsReading) {
  QOSREQUESTTMEXTtag req = Request(0x01020304, -5);
  req._host_port = 0xbeef;
  req._tm_ext = 9;  // not sent
  const std::string bytes = SingleRouteRequest(req, 0x11223344, 0x0a0b0c0d);
  EXPECT_EQ(agent::Hex(bytes),
            "15000000" "2c000000" "44332211" "00000000" "00000000" "04030201" "fbffffff" "7f000001" "efbe0000"
            "01000000" "0d0c0b0a");
  const auto r = agent::DecodeRouteDatagram(bytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->command, agent::kSingleRoute);
  EXPECT_EQ(r->key, 0x11223344);
  EXPECT_EQ(r->modid, 0x01020304);
  EXPECT_EQ(r->cmd, -5);
  EXPECT_EQ(r->ip, "127.0.0.1");
  EXPECT_EQ(r->port, 0xbeef);
  EXPECT_EQ(r->word36, 1);
  EXPECT_EQ(r->tid, 0x0a0b0c0d);
  EXPECT_TRUE(agent::CheckDatagram(bytes));
}

TEST_F(TimeExtendedTest, ACachedRouteAnswersWithoutAskingTheAgent) {
  save_toroute(*state_, 1, 2, Ip("10.0.0.5"), 8080, 6, 2, static_cast<int32_t>(kStart) + 100);
  QOSREQUESTTMEXTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), 0);
  EXPECT_EQ(Route(req), "10.0.0.5:8080 ext=6 flow=0");
  EXPECT_EQ(Sent(), std::vector<std::string>{}) << "a new thread's period has just begun: the use is counted";
  EXPECT_EQ(PendingUses(), 1u);

  // 5 s on, the flush rule sends the counted use and the notice of this one; still no 0x15.
  At(5);
  QOSREQUESTTMEXTtag again = Request(1, 2);
  EXPECT_EQ(Lookup(again), 0);
  EXPECT_EQ(Route(again), "10.0.0.5:8080 ext=6 flow=0");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"11 flow=0 1:2 10.0.0.5:8080 n=1", "12 flow=1 1:2 10.0.0.5:8080 n=1"}));
  EXPECT_EQ(CachedCount(1, 2), 0);
}

TEST_F(TimeExtendedTest, TheAgentsAnswerIsReturnedAndCachedWithOneUseTaken) {
  agent_->Push(agent::kSingleRoute, Answering(RouteAnswer(1, 1, 2, "10.0.0.5", 8080, 3, 7)));
  QOSREQUESTTMEXTtag req = Request(1, 2);
  req._host_port = 4321;
  EXPECT_EQ(Lookup(req), 1);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(Route(req), "10.0.0.5:8080 ext=7 flow=0");
  EXPECT_EQ(CachedCount(1, 2), 2);
  EXPECT_EQ(state_->g_task_send_ctl.at(gettid())._route_expire_tm, kStart + 100);
  uint32_t ip = 0;
  int32_t port = 0, ext = 0;
  ASSERT_TRUE(get_lastroute(*state_, 1, 2, ip, port, ext));
  EXPECT_EQ(ip, Ip("10.0.0.5"));
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(ext, 7);
  EXPECT_EQ(PendingUses(), 0u) << "the agent's answer is no use to report";

  const auto sent = log_->Arrived();
  ASSERT_EQ(sent.size(), 1u);
  const auto r = agent::DecodeRouteDatagram(sent[0]);
  ASSERT_TRUE(r) << r.error().Text();
  QOSREQUESTTMEXTtag asked = Request(1, 2);
  asked._host_port = 4321;
  EXPECT_EQ(agent::Hex(sent[0]), agent::Hex(SingleRouteRequest(asked, r->key, gettid())));

  // The next two lookups take the cached uses, the third asks again.
  for (int i = 0; i < 2; ++i) {
    QOSREQUESTTMEXTtag next = Request(1, 2);
    EXPECT_EQ(Lookup(next), 0) << i;
    EXPECT_EQ(Route(next), "10.0.0.5:8080 ext=7 flow=0") << i;
  }
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  // The stand-in answers no more: the exchange fails and the last route answers.
  QOSREQUESTTMEXTtag third = Request(1, 2);
  EXPECT_EQ(Lookup(third), 0);
  EXPECT_EQ(Route(third), "10.0.0.5:8080 ext=7 flow=1");
  EXPECT_NE(err_.find("socket recvfrom invalid"), std::string::npos) << err_;
}

TEST_F(TimeExtendedTest, AnAnswerForAnotherServiceIdIsStoredAndTheLastRouteAnswers) {
  struct Case {
    const char* what;
    bool lastRoute;
    int32_t rc;
    std::string route;
  };
  const Case cases[] = {
      {"no last route", false, -9998, ":0 ext=0 flow=0"},
      {"the last route, as a use", true, 0, "10.0.0.8:88 ext=4 flow=1"},
  };
  for (const auto& c : cases) {
    Fresh();
    agent_->Push(agent::kSingleRoute, Answering(RouteAnswer(1, 5, 6, "10.0.0.6", 86, 3, 2)));
    if (c.lastRoute) update_lastroute(*state_, 1, 2, Ip("10.0.0.8"), 88, 4);
    QOSREQUESTTMEXTtag req = Request(1, 2);
    EXPECT_EQ(Lookup(req), c.rc) << c.what;
    EXPECT_EQ(Route(req), c.route) << c.what;
    EXPECT_EQ(CachedCount(5, 6), 3) << c.what << ": stored under its own id with every use granted";
    EXPECT_EQ(CachedCount(1, 2), -1) << c.what;
    EXPECT_EQ(PendingUses(), c.lastRoute ? 1u : 0u) << c.what;
    uint32_t ip = 0;
    int32_t port = 0, ext = 0;
    EXPECT_FALSE(get_lastroute(*state_, 5, 6, ip, port, ext)) << c.what << ": not the requested id's";
  }
}

TEST_F(TimeExtendedTest, TheAgentsOtherStatusesPassThrough) {
  for (int32_t status : {-10000, -9998, 0, 2}) {
    agent_->Push(agent::kSingleRoute, Answering(RouteAnswer(status, 1, 2, "10.0.0.5", 8080, 3, 7)));
    update_lastroute(*state_, 1, 2, Ip("10.0.0.8"), 88, 4);
    QOSREQUESTTMEXTtag req = Request(1, 2);
    EXPECT_EQ(Lookup(req), status);
    EXPECT_EQ(Route(req), ":0 ext=0 flow=0") << status << ": no fall-back";
    EXPECT_EQ(err_, "") << status;
    EXPECT_EQ(CachedCount(1, 2), -1) << status;
  }
}

TEST_F(TimeExtendedTest, AStaleAnswerOfTheSameIdIsTakenUntilTheRightOneComes) {
  agent::Step step = Answering(RouteAnswer(1, 1, 2, "10.0.0.5", 8080, 3, 7));
  step.stale_key_first = true;
  agent_->Push(agent::kSingleRoute, step);
  QOSREQUESTTMEXTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), 1);
  EXPECT_EQ(Route(req), "10.0.0.5:8080 ext=7 flow=0");
  EXPECT_EQ(CachedCount(1, 2), 2);
}

// The first lookup of a process drains, and then one more than 59 s after the last drain: after
// its answer it reads the socket until a receive times out, throwing away what comes.
TEST_F(TimeExtendedTest, DrainingReadsTheSocketEmptyAfterTheAnswer) {
  state_->s_last_clear_recvque_tm = 0;
  // Behind each answer: another copy, an answer for another id and one with another route.
  agent::SingleRouteAnswer other = RouteAnswer(1, 5, 6, "10.0.0.6", 86, 3, 2);
  agent::SingleRouteAnswer elsewhere = RouteAnswer(1, 1, 2, "10.0.0.9", 99, 9, 9);
  struct Call {
    int at;
    int32_t status;
    bool drains;
    int32_t rc;
  };
  const Call calls[] = {
      {0, 1, true, 1}, {59, 1, false, 1}, {60, 1, true, 1}, {121, -10000, true, -10000}, {122, -10000, false, -10000},
  };
  for (const auto& c : calls) {
    At(c.at);
    // One use granted: nothing is cached, so each call asks the agent.
    agent::Step step = Answering(RouteAnswer(c.status, 1, 2, "10.0.0.5", 8080, 1, 7));
    step.extra = 1;
    step.then = {agent::Encode(other), agent::Encode(elsewhere)};
    agent_->Push(agent::kSingleRoute, step);
    QOSREQUESTTMEXTtag req = Request(1, 2);
    EXPECT_EQ(Lookup(req, 0.05f), c.rc) << c.at;
    EXPECT_EQ(err_.find("socket recvfrom invalid") != std::string::npos, c.drains) << c.at << ": " << err_;
    EXPECT_EQ(Route(req), c.status == 1 ? "10.0.0.5:8080 ext=7 flow=0" : ":0 ext=0 flow=0") << c.at;
    EXPECT_EQ(CachedCount(5, 6), -1) << c.at;
    EXPECT_EQ(CachedCount(1, 2), -1) << c.at;
    EXPECT_EQ(state_->s_last_clear_recvque_tm.load(), kStart + (c.at >= 121 ? 121 : c.at >= 60 ? 60 : 0)) << c.at;

    // The next lookup (the stand-in now silent) finds what was not drained on the socket and
    // takes it for stray answers; after a drain it finds nothing and its exchange fails.
    QOSREQUESTTMEXTtag next = Request(3, 3);
    EXPECT_EQ(Lookup(next), c.drains ? -9996 : -9998) << c.at << ": " << err_;
    EXPECT_EQ(CachedCount(5, 6), c.drains ? -1 : 3) << c.at;
    std::lock_guard lock(state_->s_route_mutex_);
    state_->g_to_route_info.clear();
  }
}

TEST_F(TimeExtendedTest, TheAgentJudgedDeadLeavesTheStaticTableToAnswer) {
  agent::AgentFiles files(dir_->path());
  ASSERT_TRUE(files.WriteHeartbeat(kStart - 3600));
  ASSERT_TRUE(files.WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
  state_->g_static_route_mgr.OpenHeartbeat();
  save_toroute(*state_, 1, 2, Ip("10.0.0.5"), 8080, 6, 2, static_cast<int32_t>(kStart) + 100);
  agent_->Push(agent::kSingleRoute, Answering(RouteAnswer(1, 1, 3, "10.0.0.5", 8080, 3, 7)));
  QOSREQUESTTMEXTtag req = Request(1, 2);
  EXPECT_EQ(Lookup(req), 0);
  EXPECT_EQ(Route(req), "10.0.0.7:87 ext=-1 flow=0");
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  EXPECT_EQ(CachedCount(1, 2), 2) << "the cache is not touched";
  EXPECT_EQ(PendingUses(), 0u);

  // Without a static route for the id the lookup goes on as if the agent lived.
  QOSREQUESTTMEXTtag other = Request(1, 3);
  EXPECT_EQ(Lookup(other), 1);
  EXPECT_EQ(Route(other), "10.0.0.5:8080 ext=7 flow=0") << "the answer given for 1:3";
}

TEST_F(TimeExtendedTest, AFailedExchangeFallsBackToTheStaticTableThenTheLastRoute) {
  struct Case {
    const char* what;
    bool staticRoute, lastRoute;
    int32_t rc;
    std::string route;
    size_t uses;
  };
  const Case cases[] = {
      {"both: the static table", true, true, 0, "10.0.0.7:87 ext=-1 flow=0", 0},
      {"the static table", true, false, 0, "10.0.0.7:87 ext=-1 flow=0", 0},
      {"the last route, as a use", false, true, 0, "10.0.0.8:88 ext=4 flow=1", 1},
      {"neither: the exchange's code", false, false, -9996, ":0 ext=0 flow=0", 0},
  };
  for (const auto& c : cases) {
    Fresh();
    agent_->Push(agent::kSingleRoute, Silent());
    agent::AgentFiles files(dir_->path());
    if (c.staticRoute) ASSERT_TRUE(files.WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
    if (c.lastRoute) update_lastroute(*state_, 1, 2, Ip("10.0.0.8"), 88, 4);
    QOSREQUESTTMEXTtag req = Request(1, 2);
    // A time-out of 0 is taken as 0.02 s: the second receive waits half of it.
    EXPECT_EQ(Lookup(req, 0.0f), c.rc) << c.what;
    EXPECT_EQ(Route(req), c.route) << c.what;
    EXPECT_EQ(PendingUses(), c.uses) << c.what;
    const std::string waited = "usec=" + std::to_string(Send2RecvSecondTimeout(0.02f).usec) + ",";
    ASSERT_NE(Send2RecvSecondTimeout(0.02f).usec, Send2RecvSecondTimeout(0.0f).usec);
    EXPECT_NE(err_.find(waited), std::string::npos) << c.what << ": " << err_;
    EXPECT_EQ(err_.find("earlier text"), std::string::npos) << c.what;
    if (!c.staticRoute) {
      EXPECT_NE(err_.find("FILE[static_route]"), std::string::npos) << c.what << ": the table's message too: " << err_;
    }
    EXPECT_EQ(Sent(), std::vector<std::string>{"15 flow=0 1:2 " + Here()}) << c.what;
  }
}

// An answer with this request's key but too short for the route it announces is no answer: the
// lookup waits for the next one and falls back when none comes, and a route of zero bytes is
// never handed out (the requested id 0:0 is that of such a route).
TEST_F(TimeExtendedTest, AnAnswerTooShortForItsRouteIsNoAnswer) {
  struct Case {
    const char* what;
    int32_t modid, cmd;
    size_t bytes;
    bool lastRoute;
    int32_t rc;
    std::string route;
  };
  const Case cases[] = {
      {"the header only", 0, 0, 20, false, -9998, ":0 ext=0 flow=0"},
      {"the header only, a last route", 0, 0, 20, true, 0, "10.0.0.8:88 ext=4 flow=1"},
      {"one byte short", 0, 0, 45, false, -9998, ":0 ext=0 flow=0"},
      {"the header only, another id", 1, 2, 20, true, 0, "10.0.0.8:88 ext=4 flow=1"},
      {"less than a header", 0, 0, 12, false, -9998, ":0 ext=0 flow=0"},
  };
  for (const auto& c : cases) {
    Fresh();
    agent::Step step = Answering(RouteAnswer(1, c.modid, c.cmd, "10.0.0.5", 8080, 3, 7));
    step.truncate = c.bytes;
    agent_->Push(agent::kSingleRoute, step);
    if (c.lastRoute) update_lastroute(*state_, c.modid, c.cmd, Ip("10.0.0.8"), 88, 4);
    QOSREQUESTTMEXTtag req = Request(c.modid, c.cmd);
    EXPECT_EQ(Lookup(req), c.rc) << c.what;
    EXPECT_EQ(Route(req), c.route) << c.what;
    EXPECT_TRUE(state_->g_to_route_info.empty()) << c.what;
  }
}

TEST_F(TimeExtendedTest, TheResultReportIsTheBasicOne) {
  QOSREQUESTTMEXTtag bad = Request(0, 12);
  std::string err;
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, bad, 0, 5, err, nullptr), -9991);
  EXPECT_EQ(err, "ApiRouteResultUpdate invalid sid[0 12]");

  QOSREQUESTTMEXTtag req = Request(3, 4);
  req._flow = 5;
  req._host_ip = "10.0.0.9";
  req._host_port = 90;
  req._tm_ext = 55;
  // A failure 2 s into a new thread's period goes out at once, on its own with the flow.
  const timeval now{kStart + 2, 0};
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, req, -3, 250, err, &now), 0);
  EXPECT_EQ(state_->s_now_tm.load(), kStart + 2);
  EXPECT_EQ(Sent(), std::vector<std::string>{"1d flow=5 caller=77/0 3:4 10.0.0.9:90 ret=-3 n=1 sum=250"});
}

}  // namespace
}  // namespace time_extended_testing
}  // namespace ruvoapi
