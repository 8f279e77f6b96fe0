// The binding against the route agent's stand-in, over a client state of its own on a fake
// clock: registration once per pair and its retry, the lookup's error texts and success codes,
// the request handle, the forwarded calls, and many threads on one pair.
#include "tavesk/components/nameservice/ruvo/cruvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/route_lookup.h"
#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/temp_dir.h"

namespace tavesk::components::nameservice::ruvo {
namespace {

namespace agent = testing_ruvoagent;

// The fake clock starts here. The other times are derived from it: the answer's route_expire is
// 1700000030, the old heartbeat lies an hour before it, and the late lookup two minutes after it.
constexpr int64_t kStart = 1700000000;

// ApiGetRoute takes a request, a time-out and a text, and optionally a time value: a call with
// any other count of arguments, or a text of another kind, does not compile.
template <typename... Args>
concept BindingGetRoute = requires(Binding& b, Args&&... args) { b.ApiGetRoute(std::forward<Args>(args)...); };
template <typename... Args>
concept FreeGetRoute = requires(Args&&... args) { ApiGetRoute(std::forward<Args>(args)...); };
static_assert(BindingGetRoute<QOSREQUEST&, float, std::string_view>);
// The text may be anything that converts to std::string_view, so a const char* is accepted here
// while the int further down is refused.
static_assert(BindingGetRoute<QOSREQUEST&, float, const char*, Timeval>);
static_assert(!BindingGetRoute<QOSREQUEST&, float>);
static_assert(!BindingGetRoute<QOSREQUEST&, float, std::string_view, Timeval, int>);
static_assert(!BindingGetRoute<QOSREQUEST&, float, int>);
static_assert(FreeGetRoute<QOSREQUEST&, float, std::string_view>);
static_assert(FreeGetRoute<QOSREQUEST&, float, std::string_view, Timeval>);
static_assert(!FreeGetRoute<QOSREQUEST&, float>);
static_assert(!FreeGetRoute<QOSREQUEST&, float, std::string_view, Timeval, int>);

// The answer is fixed to modid 1 and cmd 2, so a test that pushes it has to look up that pair. Its
// list is valid for 60000 ms, the 60 s that TheForwardedCalls steps past.
agent::Step Answering(std::vector<agent::BatchServer> servers, int times = 1) {
  agent::BatchAnswer a;
  a.modid = 1;
  a.cmd = 2;
  a.route_expire = static_cast<int32_t>(kStart) + 30;
  a.valid_ms = 60000;
  a.servers = std::move(servers);
  return agent::Answering(agent::Encode(a), times);
}

// Each test gets its own agent, client state and binding, so no registered pair carries over from
// another test. Members are destroyed in reverse order: the binding goes before the client whose
// transport it refers to, and the client before its agent. Keep the declarations in this order.
class CruvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = ruvoapi::SilentAgent();
    ASSERT_NE(agent_, nullptr);
    client_ = std::make_unique<ruvoapi::AgentClient>(*agent_, kStart);
    state_ = client_->state.get();
    transport_ = client_->transport.get();
    // The injected step counts and then runs the real initialisation on this test's transport. It
    // counts before the call, so failed attempts show in inits_ too.
    binding_ = std::make_unique<Binding>(*transport_, [this](int32_t modid, int32_t cmdid, float timeout,
                                                             std::string& err) {
      ++inits_;
      lastInitTimeout_ = timeout;
      return ruvoapi::ApiInitRoute(*transport_, modid, cmdid, timeout, err);
    });
  }
  size_t Batches() {
    size_t n = 0;
    // The comparison adds 1 for a batch request and 0 for any other recorded command.
    for (const auto& r : agent_->Records()) n += r.command() == agent::kBatchGet;
    return n;
  }

  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<ruvoapi::AgentClient> client_;
  ruvoapi::ClientState* state_ = nullptr;
  ruvoapi::Transport* transport_ = nullptr;
  std::unique_ptr<Binding> binding_;
  // Atomic because EightThreadsOnOnePair runs the initialisation step from several threads at
  // once.
  std::atomic<int> inits_{0};
  float lastInitTimeout_ = 0;
};

TEST_F(CruvoTest, TheFirstGetRouteOfAPairInitialisesItOnce) {
  // One answer is enough: GetRoute registers the pair first, and that initialisation fetches the
  // list which the lookups then read.
  agent_->Push(agent::kBatchGet, Answering({{"10.0.0.1", 80, 100}}));
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(binding_->GetRoute(1, 2, host, port));
  EXPECT_EQ(host + ":" + std::to_string(port), "10.0.0.1:80");
  EXPECT_EQ(inits_, 1);
  EXPECT_FLOAT_EQ(lastInitTimeout_, 0.05f);
  ASSERT_TRUE(binding_->GetRoute(1, 2, host, port));
  ASSERT_TRUE(binding_->RegisterRuvo(1, 2));
  EXPECT_EQ(inits_, 1) << "a registered pair is not initialised again";
  EXPECT_EQ(Batches(), 1u) << "the initialisation's list served both lookups";
}

// No answer is pushed at first, so the initialisation and the lookup each fail by themselves with
// -9996.
TEST_F(CruvoTest, AFailedInitialisationIsReportedAndTriedAgain) {
  const auto first = binding_->RegisterRuvo(1, 2);  // the agent is silent
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "ruvo ApiInitRoute errcode:-9996");
  EXPECT_EQ(inits_, 1);
  // Values the record cannot hold, to show that a failed GetRoute still overwrites both outputs:
  // "before" and 9 become an empty host and port 0.
  std::string host = "before";
  uint16_t port = 9;
  const auto lookup = binding_->GetRoute(1, 2, host, port);
  EXPECT_EQ(inits_, 2) << "the next call tries again";
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Text(), "ruvo ApiGetRoute modid:1 cmdid:2 errcode:-9996");
  EXPECT_EQ(host + ":" + std::to_string(port), ":0") << "what the record holds";

  // With an answer waiting, the third attempt succeeds and registers the pair; the GetRoute after
  // it leaves the count at 3.
  agent_->Push(agent::kBatchGet, Answering({{"10.0.0.1", 80, 100}}));
  EXPECT_TRUE(binding_->GetRoute(1, 2, host, port));
  EXPECT_EQ(inits_, 3);
  EXPECT_TRUE(binding_->GetRoute(1, 2, host, port));
  EXPECT_EQ(inits_, 3);
}

// A modid of 0 is refused with -9991 by both steps. GetRoute drops the registration's error and
// reports its own lookup, so its text names the pair, while RegisterRuvo's text has only the code.
TEST_F(CruvoTest, AFailedLookupNamesThePairAndTheCode) {
  std::string host;
  uint16_t port = 0;
  const auto s = binding_->GetRoute(0, 5, host, port);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ruvo ApiGetRoute modid:0 cmdid:5 errcode:-9991");
  EXPECT_EQ(binding_->RegisterRuvo(0, 5).error().Text(), "ruvo ApiInitRoute errcode:-9991");
}

TEST_F(CruvoTest, TheCodesFourAndFiveAreSuccess) {
  // An empty list: the initialisation's lookup gives -9998, which it reports as 5.
  agent_->Push(agent::kBatchGet, Answering({}));
  // Only a negative code counts as a failure, so the 5 registers the pair and the second call
  // returns without initialising.
  EXPECT_TRUE(binding_->RegisterRuvo(1, 2));
  EXPECT_TRUE(binding_->RegisterRuvo(1, 2));
  EXPECT_EQ(inits_, 1) << "5 registers the pair";

  // The agent judged dead: the static table answers with 4.
  agent::AgentFiles files(client_->dir->path());
  // A heartbeat one hour behind the clock is what makes the agent count as dead. Both files are
  // written before OpenHeartbeat is called.
  ASSERT_TRUE(files.WriteHeartbeat(kStart - 3600));
  ASSERT_TRUE(files.WriteStaticRoutes(2, {{1, 2, "10.0.0.7", 87, 100}}));
  state_->g_static_route_mgr.OpenHeartbeat();
  QOSREQUEST req;
  req.SetX_modid(1);
  req.SetX_cmd(2);
  // The direct call shows the raw 4, which GetRoute below turns into a plain success carrying the
  // static table's server.
  EXPECT_EQ(binding_->ApiGetRoute(req, 0.05f, ""), 4);
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(binding_->GetRoute(1, 2, host, port));
  EXPECT_EQ(host + ":" + std::to_string(port), "10.0.0.7:87");
}

TEST(QOSREQUESTTest, TheAccessors) {
  QOSREQUEST req;
  EXPECT_EQ(req.GetX_modid() + req.GetX_cmd() + req.GetX_flow() + req.GetX_pre() + req.GetX_host_port(), 0);
  EXPECT_EQ(req.GetX_host_ip(), "");
  // The length is given because a plain literal would end at the NUL: 8 bytes of address, the NUL
  // and 4 of "tail" make 13.
  const std::string withNul("10.0.0.1\0tail", 13);
  req.SetX_host_ip(withNul);
  EXPECT_EQ(req.GetX_host_ip(), withNul);
  EXPECT_EQ(req.GetX_host_ip().size(), 13u);
  // 0x100000005 is 2^32 + 5, so the low 32 bits leave 5.
  req.SetX_modid(int64_t{0x100000005});
  req.SetX_cmd(-7);
  req.SetX_flow(1);
  // One above the largest int32: 2^31 keeps its bits and reads back as the smallest, -2147483648.
  req.SetX_pre(int64_t{0x7fffffff} + 1);
  req.SetX_host_port(65535);
  EXPECT_EQ(req.GetX_modid(), 5) << "cut to 32 bits";
  EXPECT_EQ(req.GetX_cmd(), -7);
  EXPECT_EQ(req.GetX_flow(), 1);
  EXPECT_EQ(req.GetX_pre(), -2147483648LL);
  EXPECT_EQ(req.GetX_host_port(), 65535);
  EXPECT_EQ(req.Record()->_modid, 5);

  // The record itself changes hands, so the values set above are read through `moved`, and the
  // setters called on `req` afterwards cannot reach them.
  QOSREQUEST moved = std::move(req);
  EXPECT_EQ(req.Record(), nullptr);
  req.SetX_modid(9);  // a null handle: nothing happens
  req.SetX_host_ip("x");
  EXPECT_EQ(moved.GetX_modid(), 5);
  DeleteQOSREQUEST(moved);
  EXPECT_EQ(moved.Record(), nullptr);
  moved.SetX_cmd(3);
  DeleteQOSREQUEST(moved);  // twice is harmless
}

TEST_F(CruvoTest, TheForwardedCalls) {
  agent_->Push(agent::kBatchGet, Answering({{"10.0.0.1", 80, 100}}));
  EXPECT_EQ(binding_->ApiInitRoute(1, 2, 0.05f, "ignored"), 0);
  // Refused without asking the agent: the count of 2 batches below leaves room only for the first
  // initialisation and the late lookup.
  EXPECT_EQ(binding_->ApiInitRoute(0, 2, 0.05f, ""), -9991);
  QOSREQUEST req;
  req.SetX_modid(1);
  req.SetX_cmd(2);
  EXPECT_EQ(binding_->ApiGetRoute(req, 0.05f, "text"), 0);
  EXPECT_EQ(req.GetX_host_ip(), "10.0.0.1");
  timeval tv{};
  // The client's clock stays at kStart; only the time passed with the call makes the list look
  // old.
  tv.tv_sec = static_cast<time_t>(kStart) + 120;  // past the list's 60 s: the agent is asked
  QOSREQUEST late;
  late.SetX_modid(1);
  late.SetX_cmd(2);
  EXPECT_EQ(binding_->ApiGetRoute(late, 0.05f, "", Timeval(&tv)), 0);
  EXPECT_EQ(late.GetX_flow(), 1) << "the agent silent: the last route";
  EXPECT_EQ(Batches(), 2u);
  // A new record has modid 0, which the result report refuses just as the initialisation does.
  QOSREQUEST bad;
  EXPECT_EQ(binding_->ApiRouteResultUpdate(bad, 0, 10, ""), -9991);
  // `req` still holds the pair and the server filled in by the lookup above, so its report is
  // accepted.
  EXPECT_EQ(binding_->ApiRouteResultUpdate(req, 0, 10, "", Timeval(&tv)), 0);
}

TEST_F(CruvoTest, EightThreadsOnOnePair) {
  agent_->Push(agent::kBatchGet, Answering({{"10.0.0.1", 80, 100000}, {"10.0.0.2", 81, 100000}}, 0));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads with 200 lookups each make 1600 calls, and either server is a right answer. Threads
  // only count failures; the expectations run after the joins.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string host;
        uint16_t port = 0;
        if (!binding_->GetRoute(1, 2, host, port) || (host != "10.0.0.1" && host != "10.0.0.2")) ++failures;
      }
      // The statistics belong to the calling thread, so each thread flushes its own under its own
      // id before it ends.
      ruvoapi::FlushThreadStatistics(*transport_, ruvoapi::gettid());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(inits_, 1);
  // The mutex is free during an initialisation, so several threads may start one for the same
  // pair. A thread whose own attempt succeeded finds the pair registered from then on, which
  // bounds the count by the 8 threads.
  EXPECT_LE(inits_, 8) << "only threads that found the pair unregistered initialise it";
}

}  // namespace
}  // namespace tavesk::components::nameservice::ruvo
