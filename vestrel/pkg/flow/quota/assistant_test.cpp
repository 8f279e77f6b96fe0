// The quota assistant and its windows: rule matching, label keys, windows by rule and label,
// the window cache, rule events and the task "quota-metric", with scripted plugins and the
// registry stand-in's rate-limit server on loopback.
#include "vestrel/pkg/flow/quota/assistant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "metric/v2/ratelimit_v2.pb.h"
#include "testing/vestrel/ratelimit.h"
#include "testing/vestrel/standin.h"
#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/data/requests.h"
#include "vestrel/pkg/flow/quota/quota_testing.h"
#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/ratelimiter/reject/reject.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/ratelimit/connector.h"

namespace vestrel::flow::quota {
namespace {

namespace v1 = ::api::v1::model;
using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Lines = model::pb::testing::Lines;

// Defaults describe a local limiter on a fake clock without a server. The tests fill this with
// designated initialisers, which must follow the declaration order, so moving a field breaks them.
struct Options {
  bool enable = true;
  int maxWindowSize = 100;
  std::chrono::milliseconds expireFactor = 10s;
  std::chrono::milliseconds purgeInterval = 60s;
  // Makes the fixture start and own a rate-limit server. Its port then replaces standinPort, which
  // is for a server that several fixtures share.
  bool standin = false;
  model::ServiceKey cluster{};  // "rateLimitCluster"
  bool realClock = false;
  uint32_t standinPort = 0;  // a rate-limit server started by the test
  std::string clientId = "client-a";
  // The engine's resource loading; none: the rules come from the scripted registry.
  std::function<cx_common::Status(data::CacheValueQuery&)> loadResources = nullptr;
};

// Wires an assistant to scripted plugins. The members are destroyed in reverse order of
// declaration, so the assistant, declared last, goes first, while the loggers, the clock, the
// registry and the supplier it points to still exist.
struct Fixture {
  explicit Fixture(Options o = {}) {
    cfg = config::NewDefaultConfiguration({"127.0.0.1:8091"});
    auto* rl = cfg->GetProvider()->GetRateLimit();
    rl->SetEnable(o.enable);
    rl->SetMaxWindowSize(o.maxWindowSize);
    rl->SetExpireFactor(o.expireFactor);
    rl->SetPurgeInterval(o.purgeInterval);
    rl->SetRateLimitCluster(o.cluster.Namespace, o.cluster.Service);
    // Converted to the base pointer type on purpose: the context's values are read back by exact
    // type, so a pointer to the test's own Engine would not be found as a model::Engine.
    ctx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    model::SDKToken token;
    token.UID = o.clientId;
    ctx->SetValue(model::ContextKeyToken, token);
    // Port 0 stands for a cluster without a server; a test can change the port later to make the
    // server appear or vanish.
    engine->port = o.standinPort;
    if (o.standin) {
      auto s = testing_vestrel::Standin::Start(testing_vestrel::StandinOptions{});
      EXPECT_TRUE(s.has_value());
      standin = std::move(*s);
      engine->port = static_cast<uint32_t>(standin->Port());
    }
    plugin::serverconnector::grpc::ratelimit::ConnectorSettings settings;
    settings.network = &net;
    settings.base = &base;
    connector = plugin::serverconnector::grpc::ratelimit::NewAsyncRateLimitConnector(
        ctx.get(), [] { return std::string("127.0.0.9"); }, settings);
    // Filled by position, so the order has to match the fields of AssistantEnv. A null clock
    // selects the system clock.
    AssistantEnv env{engine.get(), &supplier, ctx.get(), &registry, connector, o.realClock ? nullptr : clock, &base, &net};
    env.loadResources = o.loadResources;
    auto st = assistant.Init(*cfg, env);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  }
  // Stops the task and the connector while every member is still alive, before the destructors
  // start.
  ~Fixture() { assistant.Destroy(); }

  CommonRateLimitRequest Request(model::StringMap labels, uint32_t amount = 1) {
    CommonRateLimitRequest r;
    r.DstService = kSvc;
    r.Labels = std::move(labels);
    r.AcquireAmount = amount;
    return r;
  }
  // The answer of one request.
  model::QuotaResponsePtr Ask(model::StringMap labels, uint32_t amount = 1) {
    // A named request is needed because GetQuota takes it by reference and writes the loaded rule
    // and the criteria into it.
    auto req = Request(std::move(labels), amount);
    auto f = assistant.GetQuota(req);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    // A failed call is already recorded as a test failure; the null lets the calling test stop
    // with its own check instead of dereferencing an error.
    if (!f) return nullptr;
    return (*f)->Get();
  }
  std::vector<RateLimitWindowPtr> Windows() {
    // Looks without creating, so checking the windows does not itself add a set that a later count
    // would see.
    auto set = assistant.GetRateLimitWindowSet(kSvc, false);
    return set ? set->GetRateLimitWindows() : std::vector<RateLimitWindowPtr>{};
  }
  std::set<std::string> WindowLabels() {
    std::set<std::string> out;
    for (const auto& w : Windows()) out.insert(w->Labels);
    return out;
  }

  Lines base, net;
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  model::ValueContextPtr ctx = model::NewValueContext();
  Registry registry;
  Supplier supplier;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::shared_ptr<plugin::serverconnector::grpc::ratelimit::AsyncRateLimitConnectorImpl> connector;
  FlowQuotaAssistant assistant;
};

// Polls in real time, whichever clock the fixture uses. The condition may have side effects; many
// tests advance the fake clock in it, so each poll is one step. It runs at least once, and once
// more after the limit.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// ---- answers ------------------------------------------------------------------------

TEST(QuotaAssistant, DisabledGrantsEverythingAndSetsNothingUp) {
  Fixture f(Options{.enable = false});
  // The rule is there to be ignored: five requests go through although its default amount would
  // stop the third, as the test of a global rule without a cluster shows.
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}") + "]"));
  for (int i = 0; i < 5; ++i) {
    auto resp = f.Ask({{"k", "v"}});
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Code, model::QuotaResultOk);
    EXPECT_EQ(resp->Info, "rateLimit disabled");
  }
  // Unlike the grant for a missing rule, this one leaves no gauge.
  EXPECT_TRUE(f.engine->Gauges().empty());
  EXPECT_EQ(f.assistant.CountRateLimitWindowSet(), 0);
  EXPECT_TRUE(f.assistant.GetAllWindowSets().empty());
  EXPECT_TRUE(f.supplier.subscribers.empty()) << "no rule events without rate limiting";
}

// The three cases reach an empty chain in different ways: the value holds no rules, the label
// comparison fails, or the only rule is skipped because it is disabled. The answer and the gauge
// must be the same for all.
TEST(QuotaAssistant, WithoutAMatchingRuleOneGrantGaugeNamesTheService) {
  struct Case {
    const char* name;
    std::optional<std::string> rules;  // none: the service has no rule value
    model::StringMap labels;
  };
  const std::vector<Case> cases{
      {"no rules", "[]", {{"k", "v"}}},
      {"labels match no rule", "[" + Rule("a", R"({"k":{"value":"other"}})") + "]", {{"k", "v"}}},
      {"only a disabled rule", "[" + Rule("a", "{}", R"("disable":true)") + "]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.rules) f.registry.Set(kSvc, Rules(*c.rules));
    // Asks for 3 so that the gauge can be seen to carry the requested amount and not a count of
    // calls.
    auto resp = f.Ask(c.labels, 3);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Code, model::QuotaResultOk);
    EXPECT_EQ(resp->Info, "quota rule not exists");
    auto gauges = f.engine->Gauges();
    ASSERT_EQ(gauges.size(), 1u);
    EXPECT_EQ(gauges[0].type, QuotaGranted);
    EXPECT_EQ(gauges[0].window, 0);
    EXPECT_EQ(gauges[0].ns, "ns");
    EXPECT_EQ(gauges[0].service, "svc");
    EXPECT_EQ(gauges[0].amount, 3u);
    EXPECT_TRUE(f.Windows().empty());
  }
}

TEST(QuotaAssistant, NoRuleValueAtAllFailsAfterTheLoadFails) {
  Fixture f;
  f.registry.Set(kSvc, nullptr);
  auto req = f.Request({});
  req.ControlParam.MaxRetry = 5;
  req.ControlParam.RetryInterval = 2s;  // capped at 500 ms
  const uint64_t entries = f.clock->SleepEntries();
  // Runs on its own thread because the pauses between loads sleep on the fake clock, which this
  // thread has to advance.
  auto asked = std::async(std::launch::async, [&] { return f.assistant.GetQuota(req); });
  for (int load = 1; load <= 2; ++load) {
    // Waits until the call is asleep. Advancing earlier would be lost, as the pause would then
    // start from the later time and outlast the steps below.
    if (!f.clock->WaitForSleepEntries(entries + load)) {
      ADD_FAILURE() << "no pause after load " << load;
      break;
    }
    EXPECT_EQ(f.registry.loads, load);
    // 499 ms must leave the call waiting and the last millisecond lets it go on. The 20 ms wait is
    // real time and gives a wrong early return the chance to show.
    f.clock->Advance(499ms);
    EXPECT_EQ(asked.wait_for(20ms), std::future_status::timeout) << "the pause is shorter than 500 ms";
    f.clock->Advance(1ms);
  }
  // If the call is still waiting after 10 s of real time, a jump of an hour wakes it, so the test
  // fails on its checks and does not hang in get().
  if (asked.wait_for(10s) != std::future_status::ready) f.clock->Advance(1h);
  auto fut = asked.get();
  ASSERT_FALSE(fut.has_value());
  EXPECT_THAT(fut.error().Message(), HasSubstr("fail to load the rateLimit rule of"));
  EXPECT_EQ(f.registry.loads, 3) << "retries are capped at 2";
  // Three loads have two gaps between them, hence two sleeps.
  EXPECT_EQ(f.clock->SleepEntries(), entries + 2) << "no pause after the last load";
}

TEST(QuotaAssistant, ADisabledRuleIsSkippedForTheNextOfItsLevel) {
  Fixture f;
  // Rule a has no labels and would match everything, so only the disabled flag can let b win.
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("disable":true,"priority":1)") + "," +
                             Rule("b", "{}", R"("priority":2)") + "]"));
  auto resp = f.Ask({});
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Code, model::QuotaResultOk);
  auto windows = f.Windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->Rule->id().value(), "b");
}

TEST(QuotaAssistant, AParentAndAChildGiveTwoWindowsAndTheChildIsAskedFirst) {
  Fixture f;
  // The parent allows 3, the child 1: the child's refusal must give the parent's token back.
  f.registry.Set(kSvc, Rules("[" + Rule("p", R"({"app":{"value":"a"}})", "", R"([{"maxAmount":3,"validDuration":"60s"}])") +
                             "," + Rule("c", R"({"user":{"value":"u"}})", R"("parent_id":"p")",
                                        R"([{"maxAmount":1,"validDuration":"60s"}])") +
                             "]"));
  // This request takes one token from each window, which leaves the parent with 2 and the child
  // with 0.
  auto first = f.Ask({{"app", "a"}, {"user", "u"}});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Code, model::QuotaResultOk);
  EXPECT_EQ(f.WindowLabels(), (std::set<std::string>{"app:a", "app:a|user:u"}));
  // The child is used up: three refusals, and the parent keeps its two tokens for them.
  for (int i = 0; i < 3; ++i) {
    auto r = f.Ask({{"app", "a"}, {"user", "u"}});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, model::QuotaResultLimited) << i;
  }
  // Another user matches only the parent: exactly the parent's two remaining tokens.
  EXPECT_EQ(f.Ask({{"app", "a"}, {"user", "x"}})->Code, model::QuotaResultOk);
  EXPECT_EQ(f.Ask({{"app", "a"}, {"user", "x"}})->Code, model::QuotaResultOk);
  // If one of the three refusals had kept a parent token, a limit would have come earlier than
  // this third request.
  EXPECT_EQ(f.Ask({{"app", "a"}, {"user", "x"}})->Code, model::QuotaResultLimited);
  // The refusals were the child's: each names the child's window.
  std::set<int64_t> limitedWindows;
  // The parent's refusal just above is among these gauges too, so the test looks for the child's
  // id in the set and does not compare the whole set.
  for (const auto& g : f.engine->Gauges(QuotaLimited)) limitedWindows.insert(g.window);
  RateLimitWindowPtr child, parent;
  // The conditional picks which of the two variables is assigned, by the rule's id.
  for (const auto& w : f.Windows()) (w->Rule->id().value() == "c" ? child : parent) = w;
  ASSERT_TRUE(child && parent);
  EXPECT_TRUE(limitedWindows.contains(child->GetID()));
}

TEST(QuotaAssistant, ChainsStopAtThreeLevels) {
  std::string rules = "[" + Rule("l0", "{}");
  // Makes l1 to l4, each naming the one before as its parent, so five nested levels are on offer
  // and l3 and l4 must be left out.
  for (int i = 1; i < 5; ++i) {
    rules += "," + Rule("l" + std::to_string(i), "{}", R"("parent_id":"l)" + std::to_string(i - 1) + R"(")");
  }
  rules += "]";
  auto chain = MatchRules(Rules(rules), {{"k", "v"}});
  ASSERT_TRUE(chain.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *chain) ids.push_back(r->id().value());
  EXPECT_THAT(ids, ElementsAre("l0", "l1", "l2"));
  // A level without a match ends the chain where it is.
  auto two = MatchRules(Rules("[" + Rule("a", "{}") + "," + Rule("b", "{}", R"("parent_id":"a")") + "," +
                              Rule("c", R"({"k":{"value":"no"}})", R"("parent_id":"b")") + "]"),
                        {{"k", "v"}});
  ASSERT_TRUE(two.has_value());
  // Rule c wants k to be "no" while the request has "v", so the chain ends after a and b. That is
  // a shorter chain and not an error.
  EXPECT_EQ(two->size(), 2u);
}

TEST(QuotaAssistant, ARuleValueWithAValidationErrorFailsWith1011) {
  Fixture f;
  // The unknown action gives the value a validation error, but the value still loads; the failure
  // comes from the matching step and reaches the caller with its code intact.
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("action":"nosuchlimiter")") + "]"));
  auto req = f.Request({});
  auto fut = f.assistant.GetQuota(req);
  ASSERT_FALSE(fut.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(&fut.error()), model::ErrCodeInvalidRule);
  EXPECT_THAT(fut.error().Message(),
              HasSubstr("invalid rateLimit rule, please check rule for (namespace=ns, service=svc)"));
}

TEST(QuotaAssistant, AnExpireFactorBelowOneSecondCountsAsOneSecond) {
  Fixture f(Options{.expireFactor = 200ms});
  // The configured 200 ms is raised by Init, and the window's expiry below is worked out from the
  // raised figure.
  EXPECT_EQ(f.assistant.ExpireFactor(), 1s);
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}") + "]"));
  ASSERT_NE(f.Ask({}), nullptr);
  ASSERT_EQ(f.Windows().size(), 1u);
  EXPECT_EQ(f.Windows()[0]->ExpireDuration(), 2s) << "the 1 s amount plus 1 s";
}

// Each case puts one label into one rule, so the chain has length 1 on a match and 0 otherwise.
// The case without any labels shows that a missing key is recognised even when the request has no
// labels at all.
TEST(QuotaAssistant, LabelTypesMatchAsTheRoutersMatch) {
  struct Case {
    std::string type, pattern;
    model::StringMap labels;
    bool matches;
  };
  const std::vector<Case> cases{
      {"EXACT", "v", {{"k", "v"}}, true},
      {"EXACT", "v", {{"k", "vv"}}, false},
      {"EXACT", "v", {{"other", "v"}}, false},
      {"REGEX", "b.d", {{"k", "abcde"}}, true},  // anywhere in the value
      {"REGEX", "^b", {{"k", "abc"}}, false},
      {"INVERT_EXACT", "v", {{"k", "v"}}, false},
      {"INVERT_EXACT", "v", {{"k", "w"}}, true},
      {"INVERT_EXACT", "v", {{"other", "w"}}, false},
      {"INVERT_REGEX", "^a", {{"k", "abc"}}, false},
      {"INVERT_REGEX", "^a", {{"k", "xbc"}}, true},
      {"KEY_NOT_EXIST", "", {{"other", "x"}}, true},
      {"KEY_NOT_EXIST", "", {}, true},
      {"KEY_NOT_EXIST", "", {{"k", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.pattern);
    auto value = Rules("[" + Rule("a", R"({"k":{"type":")" + c.type + R"(","value":")" + c.pattern + R"("}})") + "]");
    // Checked first, because a value with a validation error would make MatchRules fail and hide
    // which label type is at fault.
    ASSERT_FALSE(value->GetValidateError().has_value()) << value->GetValidateError()->Text();
    auto chain = MatchRules(value, c.labels);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->size(), c.matches ? 1u : 0u);
  }
}

// ---- windows ------------------------------------------------------------------------

TEST(QuotaWindows, ExactRulesShareOneWindowAndRegexRulesOnePerValueUnlessCombined) {
  struct Case {
    const char* name;
    std::string labels, extra;
    size_t windows;
  };
  // The second case sends v, v1, v2 and v1 again, three different values and so three windows.
  // Combined, the key uses the pattern in place of the value, which leaves a single window under
  // "k:^v".
  const std::vector<Case> cases{
      {"exact", R"({"k":{"type":"EXACT","value":"v"},"n":{"type":"INVERT_EXACT","value":"z"}})", "", 1},
      {"regex", R"({"k":{"type":"REGEX","value":"^v"}})", "", 3},
      {"regex combined", R"({"k":{"type":"REGEX","value":"^v"}})", R"("regex_combine":true)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.registry.Set(kSvc, Rules("[" + Rule("a", c.labels, c.extra, R"([{"maxAmount":100,"validDuration":"1s"}])") + "]"));
    std::set<int64_t> ids;
    for (const std::string v : {"v", "v1", "v2", "v1"}) {
      // In the exact case k has to stay "v" to match, and n varies in its place. All its values
      // differ from "z", so the inverted label matches each time without splitting the window.
      auto req = f.Request({{"k", std::string(c.name) == std::string("exact") ? "v" : v}, {"n", v}});
      auto fut = f.assistant.GetQuota(req);
      ASSERT_TRUE(fut.has_value());
      EXPECT_EQ((*fut)->Get()->Code, model::QuotaResultOk);
    }
    EXPECT_EQ(f.Windows().size(), c.windows);
    if (std::string(c.name) == "regex combined") {
      EXPECT_EQ(f.WindowLabels(), (std::set<std::string>{"k:^v"}));
    }
  }
}

TEST(QuotaWindows, TheFirstWindowOfAProcessHasIDOne) {
  // The threadsafe style runs the binary again for the child instead of only forking. A plain fork
  // would inherit the ids already handed out by earlier tests in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs only this test, so its window is the process's first.
  EXPECT_EXIT(
      {
        Fixture f;
        f.registry.Set(kSvc, Rules("[" + Rule("a", "{}") + "]"));
        (void)f.Ask({});
        const auto windows = f.Windows();
        std::exit(windows.size() == 1 && windows[0]->ID == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QuotaWindows, AShapingRefusalAnswersAtOnceAndTakesNoToken) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("action":"scripted")", R"([{"maxAmount":1,"validDuration":"60s"}])") + "]"));
  // The scripted limiter refuses before the token bucket comes into play, so the one token must
  // survive all three asks.
  f.supplier.scripted.answer = {model::QuotaResultLimited, "queue is full", 0ns};
  for (int i = 0; i < 3; ++i) {
    auto resp = f.Ask({});
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Code, model::QuotaResultLimited);
    EXPECT_EQ(resp->Info, "queue is full");
  }
  auto shaped = f.engine->Gauges(TrafficShapingLimited);
  ASSERT_EQ(shaped.size(), 3u);
  EXPECT_EQ(shaped[0].mode, LimitLocalMode);
  // A shaping refusal is reported under its own type, as neither a grant nor an ordinary limit.
  EXPECT_TRUE(f.engine->Gauges(QuotaGranted).empty());
  EXPECT_TRUE(f.engine->Gauges(QuotaLimited).empty());
  // The one token is still there once the shaping lets requests through.
  f.supplier.scripted.answer = {model::QuotaResultOk, "", 0ns};
  EXPECT_EQ(f.Ask({})->Code, model::QuotaResultOk);
  // The ask above got the single token, so this one is limited. Had a shaping refusal taken it,
  // the ask above would have failed already.
  EXPECT_EQ(f.Ask({})->Code, model::QuotaResultLimited);
}

TEST(QuotaWindows, AQueueTimeMovesTheDeadlineByItsWholeMilliseconds) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("action":"scripted")") + "]"));
  f.supplier.scripted.answer = {model::QuotaResultOk, "", 12'700us};
  auto req = f.Request({});
  // This request is only here to make the window, which is then asked directly below.
  ASSERT_TRUE(f.assistant.GetQuota(req).has_value());
  auto windows = f.Windows();
  ASSERT_EQ(windows.size(), 1u);
  // The moment the window reads the clock lies between these two readings. The deadline is
  // therefore at least 12 ms after the first and at most 12 ms after the second, which holds
  // however slow the machine is.
  const cx_common::TimePoint before = std::chrono::steady_clock::now();
  auto allocated = windows[0]->AllocateQuota(1);
  const cx_common::TimePoint after = std::chrono::steady_clock::now();
  ASSERT_TRUE(allocated.has_value());
  EXPECT_GE(allocated->second - before, 12ms);
  EXPECT_LE(allocated->second - after, 12ms);
  // Once through GetQuota and once through the direct call.
  EXPECT_GE(f.supplier.scripted.asked.load(), 2);
  // The queue time is cut, not rounded.
  const cx_common::TimePoint t0{};
  struct Case {
    std::chrono::nanoseconds queue;
    std::chrono::milliseconds moved;
  };
  // Fractions are dropped, so 999 us moves nothing and 12.7 ms counts as 12. A negative queue time
  // must not pull the deadline back before the start.
  for (const Case& c : {Case{12'700us, 12ms}, Case{999us, 0ms}, Case{0ns, 0ms}, Case{-5ms, 0ms}, Case{3ms, 3ms}}) {
    EXPECT_EQ(QueueDeadline(t0, c.queue) - t0, c.moved) << c.queue.count();
  }
}

TEST(QuotaWindows, AnIdleWindowIsEvictedAndTheNextRequestGetsANewOne) {
  Fixture f(Options{.expireFactor = 1s, .purgeInterval = 1s});
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}") + "]"));  // 1 s amount: idle expiry after 2 s
  ASSERT_NE(f.Ask({}), nullptr);
  const int64_t first = f.Windows().at(0)->GetID();
  // Stays below the 2 s expiry, and the request that follows counts as a use, so the idle time
  // starts again from here.
  f.clock->Advance(1900ms);
  ASSERT_NE(f.Ask({}), nullptr);
  EXPECT_EQ(f.Windows().at(0)->GetID(), first) << "used within its expiry";
  // 2.1 s after the last use is over the expiry. The next request finds the window expired, drops
  // it and gets a new one.
  f.clock->Advance(2100ms);
  ASSERT_NE(f.Ask({}), nullptr);
  ASSERT_EQ(f.Windows().size(), 1u);
  EXPECT_NE(f.Windows()[0]->GetID(), first);
  auto deleted = f.engine->Gauges(WindowDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].window, first);
  // The two log lines come from different steps, noticing the expiry and leaving the cache, and
  // each is written once.
  EXPECT_EQ(f.base.Count("has been expired"), 1);
  EXPECT_EQ(f.base.Count("has been evicted"), 1);
}

TEST(QuotaWindows, ARuleUpdateDeletesTheOldRevisionsWindows) {
  Fixture f;
  // With an uncombined regex, x and y get a window each, so one rule revision owns two windows.
  const std::string labels = R"({"k":{"type":"REGEX","value":"."}})";
  f.registry.Set(kSvc, Rules("[" + Rule("a", labels) + "]"));
  ASSERT_NE(f.Ask({{"k", "x"}}), nullptr);
  ASSERT_NE(f.Ask({{"k", "y"}}), nullptr);
  // Keeps the windows alive past their eviction, so that their final status can still be read.
  auto old = f.Windows();
  ASSERT_EQ(old.size(), 2u);
  auto set = f.assistant.GetRateLimitWindowSet(kSvc, false);
  ASSERT_NE(set, nullptr);

  // The new revision of rule a.
  std::string updated = Rule("a", labels);
  // The helper gives rule a the revision "a-r". Changing it to "a-s" keeps the rule's id, which
  // makes this a new revision of the same rule.
  updated.replace(updated.find("a-r"), 3, "a-s");
  auto newValue = Rules("[" + updated + "]", "rl-2");
  // The registry gets the new value before the event is raised, as the next request reads its
  // rules from there.
  f.registry.Set(kSvc, newValue);
  model::ServiceEventObject event;
  event.SvcEventKey = {kSvc, model::EventRateLimiting};
  // Stored under the base pointer type, one of the exact types the event handler looks for in the
  // any.
  event.NewValue = std::shared_ptr<const model::RegistryValue>(newValue);
  // Maps the rule's id to its old and new revision, which tells the set whose windows have to go.
  event.DiffInfo = model::RateLimitDiffInfo{{{"a", {"a-r", "a-s"}}}, {}};
  ASSERT_TRUE(f.supplier.Raise(model::OnServiceUpdated, event).has_value());

  EXPECT_TRUE(f.Windows().empty());
  EXPECT_EQ(f.engine->Gauges(WindowDeleted).size(), 2u);
  for (const auto& w : old) EXPECT_EQ(w->GetStatus(), Deleted);
  ASSERT_NE(f.Ask({{"k", "x"}}), nullptr);
  auto fresh = f.Windows();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]->Rule->revision().value(), "a-s");
  // The set fetched before the event is still in use: it lost the old revision's container and
  // gained one for the new revision.
  EXPECT_EQ(set->ContainerCount(), 1u);

  // A deleted rule value removes the service's set.
  model::ServiceEventObject gone;
  // The event carries no new value; deletion works from the service key and the event type alone.
  gone.SvcEventKey = {kSvc, model::EventRateLimiting};
  ASSERT_TRUE(f.supplier.Raise(model::OnServiceDeleted, gone).has_value());
  EXPECT_EQ(f.assistant.CountRateLimitWindowSet(), 0);
}

TEST(QuotaWindows, AGlobalRuleWithoutAClusterNeverDials) {
  // A server is running so that a dial, if there were one, would show up in the checks below. No
  // cluster is configured, and that alone must keep the window local.
  Fixture f(Options{.standin = true});
  f.registry.Set(kSvc, Rules("[" + Rule("a", "{}", R"("type":"GLOBAL")") + "]"));
  // The helper's default amount lets two requests through, so the third is limited on the local
  // count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Ask({})->Code, i < 2 ? model::QuotaResultOk : model::QuotaResultLimited);
  ASSERT_EQ(f.Windows().size(), 1u);
  EXPECT_EQ(f.Windows()[0]->GetConfigMode(), model::ConfigQuotaLocalMode);
  EXPECT_EQ(f.Windows()[0]->GetStatus(), Initialized);
  EXPECT_EQ(f.engine->Lookups(), 0);
  EXPECT_EQ(f.connector->StreamCount(), 0);
  EXPECT_TRUE(f.standin->RateLimit().Calls().empty());
}

TEST(QuotaWindows, TheCacheEvictsTheLeastRecentlyUsedWindowWhenFull) {
  Fixture f(Options{.maxWindowSize = 2});
  f.registry.Set(kSvc, Rules("[" + Rule("a", R"({"k":{"type":"REGEX","value":"."}})") + "]"));
  ASSERT_NE(f.Ask({{"k", "1"}}), nullptr);
  ASSERT_NE(f.Ask({{"k", "2"}}), nullptr);
  ASSERT_NE(f.Ask({{"k", "1"}}), nullptr);  // 2 is now the least recently used
  ASSERT_NE(f.Ask({{"k", "3"}}), nullptr);
  // The sequence 1, 2, 1, 3 fills both slots, refreshes 1 and then needs room for 3, so 2 has to
  // leave. Evicting by age alone would have removed 1.
  EXPECT_EQ(f.WindowLabels(), (std::set<std::string>{"k:1", "k:3"}));
  auto deleted = f.engine->Gauges(WindowDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(f.base.Count("delete label: k:2"), 1);
}

// ---- the task "quota-metric" ----------------------------------------------------------

TEST(QuotaMetricTask, ReportIntervalsOutsideTwoToAThousandMillisecondsAreForty) {
  struct Case {
    std::string report;
    int64_t interval;
  };
  // Both limits are inclusive: 2 ms and 1000 ms are kept. A value outside is replaced and not
  // moved to the nearest limit, so 5 s becomes 40 and not 1000.
  const std::vector<Case> cases{{"", 40},
                                {R"("report":{})", 40},
                                {R"("report":{"interval":"0.001s"})", 40},
                                {R"("report":{"interval":"0.002s"})", 2},
                                {R"("report":{"interval":"1s"})", 1000},
                                {R"("report":{"interval":"1.001s"})", 40},
                                {R"("report":{"interval":"5s"})", 40}};
  for (const Case& c : cases) {
    auto value = Rules("[" + Rule("a", "{}", c.report) + "]");
    EXPECT_EQ(ReportIntervalMilli(*value->GetRuleSets().at("").Rules[0]), c.interval) << c.report;
  }
}

// A global window on the stand-in's rate-limit server.
struct GlobalFixture : Fixture {
  // The configured cluster is what turns the GLOBAL rule into a global window; without one the
  // same type of rule stays local.
  GlobalFixture() : Fixture(Options{.standin = true, .cluster = {"Vestrel", "vestrel.metric"}}) {
    registry.Set(kSvc, Rules("[" + Rule("g", "{}", R"("type":"GLOBAL","report":{"interval":"0.1s"})",
                                        R"([{"maxAmount":100,"validDuration":"1s"}])") +
                             "]"));
  }
  // Null unless there is exactly one window, so a check against null also catches a window that
  // was made twice.
  RateLimitWindowPtr Window() {
    auto w = Windows();
    return w.size() == 1 ? w[0] : nullptr;
  }
};

TEST(QuotaMetricTask, AGlobalWindowInitialisesThroughTheServerAndReports) {
  GlobalFixture f;
  ASSERT_EQ(f.Ask({})->Code, model::QuotaResultOk);
  RateLimitWindowPtr w = f.Window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetConfigMode(), model::ConfigQuotaGlobalMode);
  // The first global window has started the periodic task.
  EXPECT_TRUE(f.assistant.TaskValues()->Started());
  // The task runs on the fake clock: each advance is one tick.
  ASSERT_TRUE(Eventually([&] {
    f.clock->Advance(10ms);
    return w->GetStatus() == Initialized;
  }));
  auto counters = f.standin->RateLimit().Counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].ns, "ns");
  EXPECT_EQ(counters[0].service, "svc");
  EXPECT_EQ(counters[0].maxAmount, 100u);
  EXPECT_EQ(counters[0].durationSeconds, 1u);
  std::vector<testing_vestrel::RateLimitCall> inits;
  for (const auto& c : f.standin->RateLimit().Calls())
    if (c.cmd == "INIT") inits.push_back(c);
  // Many ticks may pass before the answer arrives, yet the server must see a single
  // initialisation.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_THAT(inits[0].request, HasSubstr(R"("clientId":"client-a")"));
  EXPECT_THAT(inits[0].request, HasSubstr(R"("maxAmount":100)"));
  // Reports follow at the rule's interval.
  ASSERT_TRUE(Eventually([&] {
    // The rule reports every 100 ms, so two steps of 50 ms make a report due. The short wait in
    // real time lets the request travel to the server.
    f.clock->Advance(50ms);
    return f.standin->RateLimit().WaitCalls("ACQUIRE", 1, 10ms);
  }));
}

TEST(QuotaMetricTask, ProcessSkipsWithinTheIntervalAndTerminatesOnceEvicted) {
  GlobalFixture f;
  ASSERT_EQ(f.Ask({})->Code, model::QuotaResultOk);
  RateLimitWindowPtr w = f.Window();
  ASSERT_NE(w, nullptr);
  // The window's own task (the assistant's thread, on the fake clock) initialises it first: set
  // before its first tick, the status below would be overwritten by it.
  ASSERT_TRUE(Eventually([&] {
    f.clock->Advance(10ms);
    return w->GetStatus() == Initialized;
  }));
  // A second callback, called by hand with a chosen time of the last pass. The assistant's own
  // task gets no tick meanwhile, because nothing advances the fake clock.
  RemoteQuotaCallBack task(&f.assistant);
  const cx_common::TimePoint now = f.clock->Now();
  EXPECT_EQ(task.Process(std::string("1"), w, now - 50ms), schedule::SKIP) << "50 ms into 100";
  // The same 50 ms that were skipped above now lead to a pass, since the report interval does not
  // hold back a window that is still initialising.
  w->SetStatus(Initializing);
  EXPECT_EQ(task.Process(std::string("1"), w, now - 50ms), schedule::CONTINUE) << "initialising: every tick";
  // Removal runs the assistant's eviction callback, which marks the window as deleted. The next
  // pass must see that and end the work for this window.
  f.assistant.Cache().Remove(w->ID);
  EXPECT_EQ(w->GetStatus(), Deleted);
  EXPECT_EQ(task.Process(std::string("1"), w, now - 200ms), schedule::TERMINATE);
  EXPECT_TRUE(w->EnsureDeleted(*w));
}

TEST(QuotaMetricTask, AFailedInitKeepsTheWindowInitialisingAndIsTriedAgain) {
  GlobalFixture f;
  f.engine->port = 0;  // the cluster has no server
  // The window has not been initialised by a server yet, but the caller gets an answer without
  // waiting for that.
  ASSERT_EQ(f.Ask({})->Code, model::QuotaResultOk) << "served from the local share meanwhile";
  RateLimitWindowPtr w = f.Window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Eventually([&] {
    f.clock->Advance(10ms);
    // Two log lines show that the initialisation was tried again after its first failure.
    return f.base.Count("fail to call RateLimitService.GetMessageSender") >= 2;
  }));
  EXPECT_EQ(w->GetStatus(), Initializing);
  // From here on the lookup finds the server, and a later retry must succeed with the same window.
  f.engine->port = static_cast<uint32_t>(f.standin->Port());
  ASSERT_TRUE(Eventually([&] {
    f.clock->Advance(10ms);
    return w->GetStatus() == Initialized;
  }));
}

TEST(QuotaMetricTask, AGlobalWindowOutOfSyncIsReplacedAtTheNextRequest) {
  GlobalFixture f;
  ASSERT_EQ(f.Ask({})->Code, model::QuotaResultOk);
  RateLimitWindowPtr w = f.Window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->CheckSyncStatus());
  // The task's first pass runs at once on its own thread and marks the window synchronised; it
  // is over once its initialisation request has reached the server (a pass that came after the
  // line below would make the window young again).
  ASSERT_TRUE(f.standin->RateLimit().WaitCalls("INIT", 1, 10s));
  // Its answer marks the window synchronised too: the window must be old after that.
  ASSERT_TRUE(Eventually([&] { return w->GetStatus() == Initialized; }));
  // The task stands still on the fake clock; the window was last processed 10 s ago.
  w->SetLastSyncTimeMilli(f.assistant.NowMilli() - SyncTimeout);
  EXPECT_FALSE(w->CheckSyncStatus());
  // This request finds the stale window, removes it from the cache and makes another, and is still
  // answered normally.
  ASSERT_EQ(f.Ask({})->Code, model::QuotaResultOk);
  RateLimitWindowPtr fresh = f.Window();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->ID, w->ID);
  EXPECT_EQ(w->GetStatus(), Deleted);
  EXPECT_EQ(f.base.Count("synchronization exception, be sifted out"), 1);
}

}  // namespace
}  // namespace vestrel::flow::quota

namespace vestrel::flow::quota {
namespace {

// Many callers on shared windows: one exact-label window that must never grant more than its
// amount, and regex windows churned through a cache smaller than their number.
TEST(QuotaAssistantConcurrency, GetQuotaFrom32ThreadsOverSharedWindows) {
  // Eight label keys compete for four slots: the exact one and seven made by the regex rule.
  // Eviction and creation therefore go on while the threads ask.
  Fixture f(Options{.maxWindowSize = 4});
  f.registry.Set(kSvc, Rules("[" + Rule("x", R"({"kind":{"value":"x"}})", R"("priority":1)",
                                        R"([{"maxAmount":1000,"validDuration":"60s"}])") +
                             "," + Rule("r", R"({"kind":{"type":"REGEX","value":"^r"}})", R"("priority":2)",
                                        R"([{"maxAmount":1000000,"validDuration":"60s"}])") +
                             "]"));
  constexpr int kThreads = 32;
  constexpr int kPerThread = 60;
  std::atomic<int> granted{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread's 60 values of i + t are consecutive, so exactly half are even. That gives
        // 32 x 30 = 960 exact requests, below the amount of 1000, and all must be granted.
        const bool exact = (i + t) % 2 == 0;
        auto req = f.Request({{"kind", exact ? "x" : "r" + std::to_string((i + t) % 7)}});
        auto fut = f.assistant.GetQuota(req);
        if (!fut) {
          failed.fetch_add(1);
          continue;
        }
        auto resp = (*fut)->Get();
        if (exact && resp != nullptr && resp->Code == model::QuotaResultOk) granted.fetch_add(1);
        (*fut)->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(granted.load(), 960) << "half of 32 x 60 asked the exact window, all within its 1000";
  EXPECT_LE(f.assistant.Cache().Len(false), 4);
  // At least seven regex windows are made and at most four windows remain, so three or more must
  // have been deleted.
  EXPECT_GE(f.engine->Gauges(WindowDeleted).size(), 3u) << "seven regex windows through four slots";
}

TEST(QuotaAssistantConcurrency, TheExactWindowNeverGrantsMoreThanItsAmount) {
  Fixture f;
  f.registry.Set(kSvc, Rules("[" + Rule("x", "{}", "", R"([{"maxAmount":500,"validDuration":"60s"}])") + "]"));
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // 32 x 40 = 1280 requests compete for 500 tokens. The count must be exact: more would mean a
  // token was given twice, fewer that one was lost.
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto req = f.Request({});
        auto fut = f.assistant.GetQuota(req);
        if (fut && (*fut)->Get()->Code == model::QuotaResultOk) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 500);
  // The threads race to make the first window. Two windows would have had 500 tokens each.
  EXPECT_EQ(f.Windows().size(), 1u);
}

}  // namespace
}  // namespace vestrel::flow::quota

namespace vestrel::flow::quota {
namespace {

// The time the window's buckets count stages in: the wall clock moved by the window's
// difference to the server's clock.
int64_t WallNowMilli(int64_t diff = 0) { return WallMilli(*cx_common::SystemClock()) + diff; }

// A stage that starts at least `ahead` from now in the buckets' time of `diff`.
int64_t StageAfter(int64_t diff, std::chrono::milliseconds ahead) {
  // Rounds down to a whole second and adds one. At 12345 with 100 ahead, 12445 becomes 12000 and
  // then 13000. The extra second guarantees a start later than the requested distance, even when
  // the sum falls on a full second.
  return (WallNowMilli(diff) + ahead.count()) / 1000 * 1000 + 1000;
}

struct StageCount {
  int granted = 0;
  int asks = 0;
  int64_t maxLag = 0;  // the oldest view of the server's count a grant was made on, ms
};

// Asks `f` every `pace` through the stage starting at `stage` in the client's own buckets' time:
// each client counts its own stage, whatever its estimate of the server's clock is, so that two
// clients count the same stage even when their estimates differ.
StageCount CountStage(Fixture& f, int64_t stage, std::chrono::milliseconds pace) {
  // Holding the window keeps the bucket reference below valid. The first bucket is enough because
  // the rules counted here have a single amount.
  const RateLimitWindowPtr w = f.Windows().at(0);
  const TokenBucket& bucket = *w->AllocatingBucket().GetTokenBuckets().at(0);
  // The difference to the server's clock is read on each call, because it can change while the
  // stage runs.
  auto now = [&] { return WallNowMilli(w->AllocatingBucket().TimeDiff()); };
  while (now() < stage) std::this_thread::sleep_for(1ms);
  StageCount c;
  // Ends 5 ms before the stage of 1000 ms is over, so that a slow last ask is less likely to be
  // counted against the next one.
  while (now() < stage + 995) {
    auto r = f.Ask({});
    ++c.asks;
    if (r != nullptr && r->Code == model::QuotaResultOk) {
      ++c.granted;
      // Measured after the answer, so the lag includes the time the ask itself took and is rather
      // too large than too small.
      c.maxLag = std::max(c.maxLag, now() - bucket.LastRemoteUpdateMilli());
    }
    std::this_thread::sleep_for(pace);
  }
  return c;
}

// With the engine's resource loading the rules come from it, under the quota call's control
// parameters, and the local registry is not asked; its failure is the call's.
TEST(QuotaAssistant, RulesComeThroughTheEnginesResourceLoading) {
  // The loader below captures these locals by reference, so they are declared before the fixture
  // and outlive it.
  Options o;
  std::vector<model::ServiceKey> asked;
  bool forRateLimit = false;
  o.loadResources = [&](data::CacheValueQuery& q) {
    asked.push_back(q.GetDstService());
    forRateLimit = q.GetNotifierTrigger().EnableDstRateLimit;
    q.SetDstRateLimit(Rules("[" + Rule("a", "{}") + "]"));
    return cx_common::Ok();
  };
  Fixture f(o);
  auto r = f.Ask({});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, model::QuotaResultOk);
  EXPECT_EQ(f.Windows().size(), 1u) << "the loaded rule made its window";
  EXPECT_EQ(asked, std::vector<model::ServiceKey>{kSvc});
  EXPECT_TRUE(forRateLimit);
  // The registry was not used at all, although the fixture has one.
  EXPECT_EQ(f.registry.loads, 0);

  // The second half uses a loader that fails. Its timeout code must come through as it is and not
  // be wrapped in the general load error.
  Options failing;
  failing.loadResources = [](data::CacheValueQuery&) -> cx_common::Status {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPITimeoutError, std::nullopt, "retry times exceed 0"));
  };
  Fixture g(failing);
  auto req = g.Request({});
  auto future = g.assistant.GetQuota(req);
  ASSERT_FALSE(future.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(&future.error()), model::ErrCodeAPITimeoutError);
}

// Two clients (two assistants with their own connectors and client ids) share one global rule
// of 100 a second through the stand-in's rate-limit server; once the server is gone, each
// falls back to its share of the rule, 50.
TEST(QuotaEndToEnd, TwoClientsShareAGlobalRuleAndFallBackToTheirShares) {
  // Started by the test and not by a fixture, because both clients need the same server and the
  // test shuts it down halfway.
  auto started = testing_vestrel::Standin::Start(testing_vestrel::StandinOptions{});
  ASSERT_TRUE(started.has_value());
  std::unique_ptr<testing_vestrel::Standin> server = std::move(*started);
  const auto port = static_cast<uint32_t>(server->Port());
  Options o{.cluster = {"Vestrel", "vestrel.metric"}, .realClock = true, .standinPort = port, .clientId = "client-a"};
  Fixture a(o);
  // The first fixture took a copy of the options, so this gives only the second client another id.
  o.clientId = "client-b";
  Fixture b(o);
  for (Fixture* f : {&a, &b}) {
    f->registry.Set(kSvc, Rules("[" + Rule("g", "{}", R"("type":"GLOBAL","report":{"interval":"0.02s"})",
                                           R"([{"maxAmount":100,"validDuration":"1s"}])") +
                                "]"));
    // One request each makes the window, which then registers with the server through its own
    // client's task.
    ASSERT_NE(f->Ask({}), nullptr);
  }
  ASSERT_TRUE(Eventually([&] {
    auto wa = a.Windows(), wb = b.Windows();
    auto c = server->RateLimit().Counters();
    // A single counter with two clients proves that both joined the same count. Starting before
    // that could measure a client that still works alone.
    return wa.size() == 1 && wb.size() == 1 && wa[0]->GetStatus() == Initialized &&
           wb[0]->GetStatus() == Initialized && c.size() == 1 && c[0].clientCount == 2;
  }));
  // A whole stage of both asking every 2 ms (hundreds of asks each): together about 100. A
  // client grants beyond the shared count only while its view of the server's count is stale,
  // so the excess is bounded by what both asked over the oldest view a grant was made on plus
  // one report interval.
  int64_t stage = StageAfter(a.Windows().at(0)->AllocatingBucket().TimeDiff(), 100ms);
  StageCount ca, cb;
  // Both clients have to ask during the same stage, so one runs on a second thread. Each thread
  // writes its own result, and they are read only after the join.
  std::thread tb([&] { cb = CountStage(b, stage, 2ms); });
  ca = CountStage(a, stage, 2ms);
  tb.join();
  const double asksPerMilli = (ca.asks + cb.asks) / 995.0;
  const int64_t lag = std::max(ca.maxLag, cb.maxLag) + 20;
  // With 800 asks in 995 ms and an oldest view of 30 ms, the lag is 50 ms and 0.804 x 50 rounds up
  // to 41, so at most 141 grants are allowed. A slower machine has an older view and gets a wider
  // bound.
  const int bound = 100 + static_cast<int>(std::ceil(asksPerMilli * static_cast<double>(lag)));
  const std::string seen = std::to_string(ca.granted) + " + " + std::to_string(cb.granted) + " of " +
                           std::to_string(ca.asks + cb.asks) + " asks, oldest view " + std::to_string(lag - 20) + " ms";
  // The lower bound shows that the shared amount is nearly used up, and the checks on each client
  // show that neither takes it all.
  EXPECT_GE(ca.granted + cb.granted, 90) << seen;
  EXPECT_LE(ca.granted + cb.granted, bound) << seen;
  EXPECT_GT(ca.granted, 10) << seen;
  EXPECT_GT(cb.granted, 10) << seen;

  // The server goes away; after a second the remote quota is stale and each client counts its
  // share of the rule alone.
  server.reset();
  std::this_thread::sleep_for(1100ms);
  // The stage is chosen again after the wait, as the earlier one is long over.
  stage = StageAfter(a.Windows().at(0)->AllocatingBucket().TimeDiff(), 100ms);
  std::thread fbt([&] { cb = CountStage(b, stage, 1ms); });
  ca = CountStage(a, stage, 1ms);
  fbt.join();
  // Without a server each client divides the 100 by the two clients it last knew of. Here the
  // count is exact, as no shared view is involved that could be out of date.
  EXPECT_EQ(ca.granted, 50);
  EXPECT_EQ(cb.granted, 50);
}

}  // namespace
}  // namespace vestrel::flow::quota
