// The rate-limit connector against the registry stand-in's rate-limit server over loopback.
#include "vestrel/pkg/plugin/serverconnector/grpc/ratelimit/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "metric/v2/ratelimit_v2.pb.h"
#include "testing/vestrel/standin.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/provider_requests.h"

namespace vestrel::plugin::serverconnector::grpc::ratelimit {
namespace {

namespace v2 = ::vestrel::metric::v2;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Keeps the logged messages in memory so that a test can assert on part of a text. The fixture
// makes two, one for the network log and one for the base log, which lets a test tell which log a
// message went to.
class Lines final : public log::Logger {
 public:
  bool IsLevelEnabled(int level) const override { return level >= log::InfoLog; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Mutable because Has() is const and still has to lock; messages may be written by connector
  // threads while the test thread searches.
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// Holds copies of the fields the tests check, so they stay readable after the callback's argument
// is gone. An empty `delay` stays distinct from a delay of zero.
struct CallResult {
  int32_t code;
  std::optional<cx_common::Duration> delay;
  model::RetStatus status;
  std::string host;
};

// Answers every lookup with one instance at `host`:`port` and keeps what it was asked and told.
class Engine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType, const model::InstanceGauge&) override { return cx_common::Ok(); }
  // The result points into the response owned by the caller's `req`, so it is valid no longer than
  // that request. No instance is handed back when `failLookups` is set.
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& req) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused lookup counts too. The copy is taken before
    // the response is filled in.
    lookups.push_back(req);
    if (failLookups) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no such service");
    req.GetResponse().Instances = {std::make_shared<model::testutil::CountingInstance>("rl-1", host, port)};
    return &req.GetResponse();
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult& r) override {
    {
      // The inner scope releases the mutex before notify_all, so a woken waiter does not at once
      // block on it again.
      std::lock_guard lock(mu);
      results.push_back(CallResult{r.GetRetCodeValue(), r.GetDelay(), r.GetRetStatus(), r.GetHost()});
    }
    cv.notify_all();
    return cx_common::Ok();
  }
  // `n` is a total since the engine was made, not a number of new results: after WaitResults(2),
  // one more answer is awaited with WaitResults(3). Gives false if the total is not reached within
  // 5 s.
  bool WaitResults(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return results.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can index it while further results come in.
  std::vector<CallResult> Results() {
    std::lock_guard lock(mu);
    return results;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string host = "127.0.0.1";
  uint32_t port = 0;
  bool failLookups = false;
  std::vector<model::GetOneInstanceRequest> lookups;
  std::vector<CallResult> results;
};

// A window that records the answers it is called back with. The callbacks run on a stream's
// receive thread, so they append under `mu` and wake the test thread, which blocks in WaitInits or
// WaitReports. `expired` is atomic because IsExpired() reads it without the lock.
class Window final : public RemoteWindow {
 public:
  std::string GetLabels() const override { return labels; }
  std::shared_ptr<RemoteMessageHandler> GetRemoteMessageHandler() const override { return record; }
  model::ServiceKey GetService() const override { return {"ns", "svc"}; }
  bool IsExpired() const override { return expired.load(); }
  void OnInitResponse(const v2::QuotaCounter& c, LimitDuration d, int64_t ts) override {
    {
      std::lock_guard lock(mu);
      // Copies the values out of the message instead of keeping a reference to it. The braces fill
      // Seen by position, so they must follow its field order: key, left, duration, server time.
      inits.push_back({c.counterkey(), c.left(), d, ts});
    }
    cv.notify_all();
  }
  void OnReportResponse(const v2::QuotaLeft& l, LimitDuration d, int64_t ts) override {
    {
      std::lock_guard lock(mu);
      reports.push_back({l.counterkey(), l.left(), d, ts});
    }
    cv.notify_all();
  }
  struct Seen {
    uint32_t key;
    int64_t left;
    LimitDuration duration;
    int64_t serverTime;
  };
  // Counts every init answer since the window was made, so a test that initialises twice waits for
  // 2 the second time. False means 5 s passed first.
  bool WaitInits(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inits.size() >= n; });
  }
  bool WaitReports(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return reports.size() >= n; });
  }
  // For checks that an answer did not arrive: another one could still be appended meanwhile, so
  // the size is read under the lock.
  size_t InitCount() {
    std::lock_guard lock(mu);
    return inits.size();
  }

  std::string labels = "k:v";
  std::shared_ptr<RemoteMessageHandler> record;
  std::atomic<bool> expired{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> inits, reports;
};

// Hands out the times it is given, one per read, then keeps the last.
class ScriptClock final : public cx_common::Clock {
 public:
  explicit ScriptClock(int64_t startMilli) : last_(startMilli) {}
  // Monotonic time stays real; the script drives wall time alone.
  cx_common::TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  cx_common::WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    // With a start of 500 and Then({1000, 1100}), the next reads give 1000, 1100, 1100 and so on.
    // Reading consumes the script, which is why the state is mutable in a const method. A test
    // must therefore know how many reads the code under test makes.
    if (!script_.empty()) {
      last_ = script_.front();
      script_.pop_front();
    }
    return cx_common::WallTime(std::chrono::milliseconds(last_));
  }
  // The deadline is a steady-clock point, as Now() returns, so the system clock can wait for it
  // without using up scripted times.
  bool SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint deadline) override {
    return cx_common::SystemClock()->SleepUntil(ctx, deadline);
  }
  // Appends to what is left of the script; times not yet read are still handed out first.
  void Then(std::initializer_list<int64_t> times) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), times);
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<int64_t> script_;
  mutable int64_t last_;
};

// Names the same namespace, service and labels as Window reports. It has a single limit with a
// duration of 1, which comes back to the window as 1 s, and `max` shows up as the quota left in
// the answer.
v2::RateLimitInitRequest InitRequest(uint32_t max = 10) {
  v2::RateLimitInitRequest req;
  req.mutable_target()->set_namespace_("ns");
  req.mutable_target()->set_service("svc");
  req.mutable_target()->set_labels("k:v");
  req.set_clientid("client-1");
  auto* t = req.add_totals();
  t->set_duration(1);
  t->set_maxamount(max);
  return req;
}

// Namespace first, then service, as the lookup checks below confirm.
const model::ServiceKey kCluster{"Vestrel", "vestrel.metric"};

// Wires one connector to a server, an engine and a window. The server starts first because the
// engine needs its port, the engine goes into the context before the connector is made from it,
// and the window's record comes last because the connector creates it.
struct Fixture {
  explicit Fixture(ConnectorSettings settings = {}) {
    auto s = testing_vestrel::Standin::Start(testing_vestrel::StandinOptions{});
    EXPECT_TRUE(s.has_value());
    standin = std::move(*s);
    engine->port = static_cast<uint32_t>(standin->Port());
    ctx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    // The connector gets plain pointers to the fixture's own loggers, so the fixture must outlive
    // its use of them.
    settings.network = &net;
    settings.base = &base;
    connector = NewAsyncRateLimitConnector(ctx.get(), [] { return std::string("127.0.0.9"); }, std::move(settings));
    window->record = connector->GetMessageHandler(window);
  }
  // Destroys the connector while the loggers, engine, server and window still exist. A test may
  // already have called Destroy itself, so a second call has to be harmless.
  ~Fixture() { connector->Destroy(); }

  testing_vestrel::RateLimitStandin& rl() { return standin->RateLimit(); }
  // Casts the sender to its concrete type, which gives the tests its counters and state besides
  // the interface. Returns null after a recorded failure, so callers assert on the pointer before
  // using it.
  StreamCounterSetPtr Sender() {
    auto s = connector->GetMessageSender(kCluster, 42);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::dynamic_pointer_cast<StreamCounterSet>(*s) : nullptr;
  }
  // Refers to the record the window holds, so later changes by the connector show through it.
  InitializeRecord& Record() { return *std::dynamic_pointer_cast<InitializeRecord>(window->record); }
  // The window's init as the windows do it: reset, register, send.
  StreamCounterSetPtr Initialise(uint32_t max = 10) {
    StreamCounterSetPtr set = Sender();
    if (set == nullptr) return nullptr;
    connector->ResetMessageHandler(window);
    // Registered before the send, because the answer arrives on another thread and could otherwise
    // come before the window is known to the set.
    set->SetupMessageHandler(window);
    EXPECT_TRUE(set->SendInitRequest(InitRequest(max), window).has_value());
    return set;
  }

  // Members are destroyed in reverse order, so the loggers declared first are still there when the
  // connector goes.
  Lines net, base;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  model::ValueContextPtr ctx = model::NewValueContext();
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::shared_ptr<AsyncRateLimitConnectorImpl> connector;
  std::shared_ptr<Window> window = std::make_shared<Window>();
};

// Polls a condition that nothing signals, up to 1000 times 5 ms, or about 5 s of sleeping. The
// last call after the loop catches a change during the final sleep.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(RateLimitConnector, TextFormsOfItsKeys) {
  EXPECT_EQ((HostIdentifier{"127.0.0.1", 8081}).String(), "{host: 127.0.0.1, port: 8081}");
  EXPECT_EQ((RateLimitCounterIdentifier{"svc", "ns", "k:v"}).String(), "{Service: svc, Namespace: ns, Labels: k:v}");
}

TEST(RateLimitConnector, ConcurrentSendersShareOneSetAndOneCleanTask) {
  Fixture f;
  std::vector<RateLimitMsgSenderPtr> got(2);
  {
    // The jthreads join at the end of this scope, so both slots are written before they are
    // compared. Each thread writes its own slot, and a failed call leaves it null.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto s = f.connector->GetMessageSender(kCluster, 42);
        if (s) got[i] = *s;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  // Not yet checked by the clean-up task, which first looks at a set a purge interval after it
  // was added.
  EXPECT_EQ(f.connector->StreamCount(), 1);
  EXPECT_EQ(f.connector->CleanTaskStarts(), 1);
  EXPECT_NE(f.connector->TaskValues(), nullptr);
  // The server counts the stream on its own side, possibly after the sender was returned, so this
  // is polled.
  EXPECT_TRUE(Eventually([&] { return f.rl().StreamsOpened() == 1; }));
  // The lookup as the connector makes it.
  std::lock_guard lock(f.engine->mu);
  // Two lookups for one set: sharing begins once the instance is known, not before the engine is
  // asked.
  ASSERT_EQ(f.engine->lookups.size(), 2u);
  const auto& req = f.engine->lookups[0];
  EXPECT_EQ(req.Namespace, "Vestrel");
  EXPECT_EQ(req.Service, "vestrel.metric");
  EXPECT_EQ(req.LbPolicy, "maglev");
  EXPECT_EQ(req.HashValue, 42u);
  EXPECT_EQ(req.Metadata.at("protocol"), "grpc");
}

TEST(RateLimitConnector, LookupFailuresAndADeadPortGiveNoSet) {
  Fixture f;
  f.engine->failLookups = true;
  auto failed = f.connector->GetMessageSender(kCluster, 1);
  // The engine's error text must come through to the caller.
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("no such service"));
  f.engine->failLookups = false;

  // A port nobody listens on: bound for a moment, then closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, so the system picks a free one and getsockname reads it back. The
  // socket never listens, so dials to the port fail once it is closed.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  f.engine->port = ntohs(addr.sin_port);
  const auto start = std::chrono::steady_clock::now();
  auto dead = f.connector->GetMessageSender(kCluster, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dead.has_value());
  EXPECT_THAT(dead.error().Message(),
              HasSubstr("[RateLimit]fail to connect to {host: 127.0.0.1, port: " + std::to_string(f.engine->port) + "}"));
  // Together the two bounds show that the dial neither gives up at the first refusal nor runs much
  // past its 500 ms.
  EXPECT_LT(took, 2s) << "the dial is bounded by the 500 ms connect time-out";
  EXPECT_GE(took, 400ms) << "a blocking dial waits for its time-out";
  EXPECT_EQ(f.connector->StreamCount(), 0);
  EXPECT_TRUE(f.net.Has("[RateLimit]fail to connect to {host: 127.0.0.1"));
}

TEST(RateLimitConnector, InitThenReportThroughTheStream) {
  Fixture f;
  StreamCounterSetPtr set = f.Initialise();
  ASSERT_NE(set, nullptr);
  // Once the init has been received nothing else is outstanding, so the checks below can read the
  // window's and the record's fields directly.
  ASSERT_TRUE(f.window->WaitInits(1));
  EXPECT_TRUE(set->HasInitialized(f.window));
  EXPECT_NE(set->ClientKey(), 0u);
  const Window::Seen init = f.window->inits[0];
  EXPECT_EQ(init.left, 10);
  EXPECT_EQ(init.duration, 1s);
  EXPECT_EQ(f.Record().CounterKeys.at(1s), init.key) << "keyed by the same duration type as the usage";
  EXPECT_EQ(f.connector->CheckRemoteWindowStatus(f.window, f.connector->NowMilli()), WaitingRequest);

  auto calls = f.rl().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].metadata["client-ip"], "127.0.0.9");
  EXPECT_THAT(calls[0].metadata["user-agent"], HasSubstr("vestrel-cpp/2.5.12"));

  ClientRateLimitReportRequest report;
  // Three used and one limited: the server takes the used amount off the 10 granted, which leaves
  // the 7 expected below. The limited request costs no quota.
  report.QuotaUsed[1s] = QuotaSum{3, 1};
  report.Timestamp = f.rl().NowMilli();
  ASSERT_TRUE(set->SendReportRequest(report, f.window).has_value());
  ASSERT_TRUE(f.window->WaitReports(1));
  EXPECT_EQ(f.window->reports[0].key, init.key);
  EXPECT_EQ(f.window->reports[0].left, 7);
  EXPECT_EQ(f.window->reports[0].duration, 1s);
  ASSERT_TRUE(f.rl().WaitCalls("ACQUIRE", 1, 5s));
  EXPECT_THAT(f.rl().Calls().back().request, HasSubstr("\"counterKey\":" + std::to_string(init.key)));

  // An answer without quota left reaches no window, and is reported with latency 0.
  ASSERT_TRUE(f.engine->WaitResults(2));
  ASSERT_TRUE(set->SendReportRequest(ClientRateLimitReportRequest{}, f.window).has_value());
  ASSERT_TRUE(f.engine->WaitResults(3));
  const auto results = f.engine->Results();
  EXPECT_EQ(results[2].code, 200000);
  EXPECT_EQ(results[2].status, model::RetSuccess);
  EXPECT_EQ(results[2].delay, cx_common::Duration(0));
  EXPECT_EQ(results[2].host, "127.0.0.1");
  EXPECT_EQ(f.window->reports.size(), 1u);
}

TEST(RateLimitConnector, AReportBeforeAnyInitAnswerIsRefused) {
  Fixture f;
  // The server receives the init and sends nothing back, so the set never learns its client key.
  f.rl().AddReply({"INIT", testing_vestrel::RateLimitReplyKind::kNone});
  StreamCounterSetPtr set = f.Initialise();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(f.rl().WaitCalls("INIT", 1, 5s));
  const uint32_t order = set->RequestOrder();
  ClientRateLimitReportRequest report;
  report.QuotaUsed[1s] = QuotaSum{1, 0};
  auto st = set->SendReportRequest(report, f.window);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "clientKey is empty");
  // The order number is compared with the one taken before the call, which shows that the refusal
  // comes before a number is used up.
  EXPECT_EQ(set->RequestOrder(), order) << "nothing sent, nothing counted";
  EXPECT_EQ(f.Record().Status, static_cast<uint32_t>(WaitingResponse));
  // Waits 100 ms for a call that must not come; a report that had been sent would turn this true.
  EXPECT_FALSE(f.rl().WaitCalls("ACQUIRE", 1, 100ms));
}

TEST(RateLimitConnector, AnInitAnswerAppliesOnlyToTheLatestRequest) {
  Fixture f;
  // The first answer comes after the second request went out: it is that request's no longer.
  f.rl().AddReply({"INIT", testing_vestrel::RateLimitReplyKind::kDelay, 0, 300ms});
  StreamCounterSetPtr set = f.Initialise(10);
  ASSERT_NE(set, nullptr);
  // Asks for 20 where the first request asked for 10, so the quota left tells which answer was
  // applied.
  ASSERT_TRUE(set->SendInitRequest(InitRequest(20), f.window).has_value());
  ASSERT_TRUE(f.window->WaitInits(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(f.window->InitCount(), 1u) << "the stale answer was applied too";
  EXPECT_EQ(f.window->inits[0].left, 20);
  // Orders count from 1, so after two sends the record holds 2.
  EXPECT_EQ(f.Record().LastRequestOrder, 2u);
  // Both answers are reported to the engine, applied or not.
  EXPECT_TRUE(f.engine->WaitResults(2));
}

TEST(RateLimitConnector, SuccessCodesApplyAndFailureCodesCloseTheStream) {
  struct Case {
    uint32_t code;
    bool applied;
  };
  // The codes probe the edges of the success range: 199999 lies just below 200000 and fails, while
  // 299999 is still accepted. A fresh fixture per case keeps a closed stream from affecting the
  // next one.
  for (const Case c : {Case{200100, true}, Case{299999, true}, Case{400213, false}, Case{199999, false}}) {
    SCOPED_TRACE(c.code);
    Fixture f;
    f.rl().AddReply({"INIT", testing_vestrel::RateLimitReplyKind::kCode, c.code});
    StreamCounterSetPtr set = f.Initialise();
    ASSERT_NE(set, nullptr);
    // The engine is told of failures as well as successes, so this wait also makes sure a failing
    // answer was handled before its effects are checked.
    ASSERT_TRUE(f.engine->WaitResults(1));
    if (c.applied) {
      ASSERT_TRUE(f.window->WaitInits(1));
      EXPECT_TRUE(set->HasInitialized(f.window));
      EXPECT_FALSE(set->Closed());
    } else {
      EXPECT_TRUE(Eventually([&] { return set->Closed(); }));
      EXPECT_TRUE(Eventually([&] { return f.rl().StreamsOpen() == 0; }));
      EXPECT_EQ(f.window->InitCount(), 0u);
      EXPECT_EQ(f.Record().Status, static_cast<uint32_t>(WaitingResponse)) << "left to the status check";
      EXPECT_TRUE(f.net.Has("[RateLimit]received init response with error, code " + std::to_string(c.code)));
    }
    EXPECT_EQ(f.engine->Results()[0].code, static_cast<int32_t>(c.code));
  }
}

TEST(RateLimitConnector, StatusWithinAndBeyondTheMessageTimeout) {
  Fixture f;
  f.rl().AddReply({"INIT", testing_vestrel::RateLimitReplyKind::kNone});
  EXPECT_EQ(f.connector->CheckRemoteWindowStatus(f.window, f.connector->NowMilli()), NeedInitialization)
      << "no sender yet";
  StreamCounterSetPtr set = f.Initialise();
  ASSERT_NE(set, nullptr);
  // The check takes the current time as an argument, so the time-out is tested from the recorded
  // send time without sleeping.
  const int64_t sent = f.Record().LastRequestTimeMilli;
  // The limit is inclusive: exactly 1500 ms after the send the answer is still awaited, and one
  // millisecond later it has timed out.
  EXPECT_EQ(f.connector->CheckRemoteWindowStatus(f.window, sent + 1500), WaitingResponse);
  EXPECT_FALSE(set->Closed());
  EXPECT_EQ(f.connector->CheckRemoteWindowStatus(f.window, sent + 1501), NeedInitialization);
  // The status check itself closes the set when it finds the time-out, so the order of the two
  // checks matters.
  EXPECT_TRUE(set->Closed());
  EXPECT_TRUE(Eventually([&] { return f.rl().StreamsOpen() == 0; }));
}

TEST(RateLimitConnector, AdjustTimeOncePerThirtySeconds) {
  // Reads made while the connector and sender are set up get 500, so none of the scripted times
  // below is used up early.
  auto clock = std::make_shared<ScriptClock>(500);
  ConnectorSettings settings;
  settings.clock = clock;
  Fixture f(settings);
  f.rl().SetFixedTime(5000);
  StreamCounterSetPtr set = f.Sender();
  ASSERT_NE(set, nullptr);
  set->SetupMessageHandler(f.window);
  // One time for sending and one for receiving: the round trip is 100 ms, half of which is added
  // to the server's 5000.
  clock->Then({1000, 1100});
  EXPECT_EQ(set->AdjustTime(), 3950) << "5000 + 100 / 2 - 1100";
  // 31099 - 1100 = 29999 ms since the last adjustment, one short of 30 s, so the stored difference
  // is returned.
  clock->Then({31099});
  EXPECT_EQ(set->AdjustTime(), 3950);
  EXPECT_EQ(f.rl().Calls().size(), 1u) << "29,999 ms later: no call";
  // 31100 - 1100 = 30000 ms, so the server is asked again. Both reads are equal, the round trip is
  // 0 and the result is -26100.
  clock->Then({31100, 31100});
  EXPECT_EQ(set->AdjustTime(), 5000 - 31100);
  size_t adjusts = 0;
  // Adds a bool for each call, which counts the time adjustments.
  for (const auto& c : f.rl().Calls()) adjusts += c.cmd == "TimeAdjust";
  EXPECT_EQ(adjusts, 2u);

  // A failed call keeps the old difference and waits another 30 s.
  f.rl().AddReply({"TimeAdjust", testing_vestrel::RateLimitReplyKind::kEndStream, 0, 0ms, 14});
  // 38900 ms after the last adjustment a call is due; it fails, and the result stays at -26100.
  clock->Then({70000, 70000});
  EXPECT_EQ(set->AdjustTime(), 5000 - 31100);
  EXPECT_TRUE(f.net.Has("[RateLimit]fail to adjust time to 127.0.0.1:"));
}

TEST(RateLimitConnector, ADroppedStreamIsReplacedAndTheWindowInitialisesAgain) {
  Fixture f;
  StreamCounterSetPtr first = f.Initialise();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(f.window->WaitInits(1));
  f.rl().DropStreams();
  // Waits until the old set has noticed the drop, so that the sender asked for next comes from a
  // new set rather than this one.
  ASSERT_TRUE(Eventually([&] { return first->Closed(); }));
  // The window's next report finds a fresh set that does not know it, and starts over.
  StreamCounterSetPtr second = f.Sender();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->Id(), first->Id());
  EXPECT_FALSE(second->HasInitialized(f.window));
  EXPECT_EQ(second->ClientKey(), 0u);
  f.connector->ResetMessageHandler(f.window);
  second->SetupMessageHandler(f.window);
  ASSERT_TRUE(second->SendInitRequest(InitRequest(), f.window).has_value());
  // The count includes the first set's init, so 2 means the new stream has answered.
  ASSERT_TRUE(f.window->WaitInits(2));
  EXPECT_TRUE(second->HasInitialized(f.window));
  // The window's record now belongs to the second set, so the first no longer counts it as
  // initialised.
  EXPECT_FALSE(first->HasInitialized(f.window));
  // Streams opened is a running total, while StreamCount gives those the connector still holds:
  // two opened, one left.
  EXPECT_EQ(f.rl().StreamsOpened(), 2);
  EXPECT_EQ(f.connector->StreamCount(), 1);
}

TEST(RateLimitConnector, DestroyClosesEveryStreamAndRefusesSenders) {
  Fixture f;
  StreamCounterSetPtr set = f.Initialise();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(f.window->WaitInits(1));
  f.connector->Destroy();
  EXPECT_TRUE(set->Closed());
  EXPECT_EQ(f.connector->StreamCount(), 0);
  EXPECT_TRUE(Eventually([&] { return f.rl().StreamsOpen() == 0; }));
  auto refused = f.connector->GetMessageSender(kCluster, 42);
  ASSERT_FALSE(refused.has_value());
  // The refusal carries an SDK error, so callers can tell a destroyed connector by its code and
  // not just by its text.
  const auto* sdk = model::AsSDKError(refused.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeInvalidStateError);
  EXPECT_THAT(refused.error().Message(), HasSubstr("rateLimit connector destroyed"));
  // A sender still in a window's hands fails its sends instead of touching a closed stream.
  EXPECT_FALSE(set->SendInitRequest(InitRequest(), f.window).has_value());
}

TEST(RateLimitConnector, CleanUpDropsExpiredRecordsThenIdleSets) {
  ConnectorSettings settings;
  settings.msgTimeout = 50ms;
  settings.connIdleTimeout = 100ms;
  Fixture f(settings);
  StreamCounterSetPtr set = f.Initialise();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(f.window->WaitInits(1));
  // The clean-up task knows a set by its host text and carries the set itself as the value. The
  // test calls Process directly with these instead of waiting for the task.
  const flow::schedule::TaskKey key = set->Host().String();
  const flow::schedule::TaskValuePtr value = set;
  EXPECT_EQ(f.connector->Process(key, value, std::chrono::steady_clock::now()), flow::schedule::SKIP)
      << "processed less than the purge interval ago";
  // Longer than the 100 ms idle time-out, so the registered window is what keeps the set alive in
  // the next check.
  std::this_thread::sleep_for(150ms);
  // Without a last processing time the purge interval does not hold the check back.
  EXPECT_EQ(f.connector->Process(key, value, std::nullopt), flow::schedule::CONTINUE)
      << "a set with a window never expires by time";
  EXPECT_EQ(set->WindowCount(), 1u);

  f.window->expired = true;
  // One pass does both steps: it removes the expired window, then finds the set without windows
  // and idle for more than 100 ms, and closes it.
  EXPECT_EQ(f.connector->Process(key, value, std::nullopt), flow::schedule::TERMINATE);
  EXPECT_EQ(set->WindowCount(), 0u);
  EXPECT_EQ(set->RouteCount(), 0u);
  EXPECT_TRUE(f.net.Has("[RateLimit]expire window {Service: svc, Namespace: ns, Labels: k:v}"));
  EXPECT_TRUE(f.net.Has("[RateLimit]eliminateExpiredRecords, delete record"));
  EXPECT_TRUE(f.base.Has("[RateLimit]stream " + set->Host().String() + " expired"));
  EXPECT_TRUE(set->Closed());
  EXPECT_EQ(f.connector->StreamCount(), 0);
  EXPECT_TRUE(set->EnsureDeleted(*set));
}

TEST(RateLimitConnector, ASetThatNeverSentExpiresAtItsFirstCheckWithoutWindows) {
  Fixture f;
  StreamCounterSetPtr set = f.Sender();
  ASSERT_NE(set, nullptr);
  // Nothing was sent, so there is no recent activity to keep the set, and it counts as expired
  // right away.
  EXPECT_TRUE(set->IsExpired(f.connector->NowMilli()));
  EXPECT_FALSE(set->Closed()) << "the clean-up task waits a purge interval before its first look";
  set->SetupMessageHandler(f.window);
  // An hour ahead, in milliseconds: a registered window outweighs even a long idle time.
  EXPECT_FALSE(set->IsExpired(f.connector->NowMilli() + 3600000));
  EXPECT_EQ(set->CompareTo(*set), 0);
}

TEST(RateLimitConnector, TheGrpcServerConnectorMakesOneAtInitFromItsSettings) {
  auto cfg = config::NewDefaultConfiguration({"127.0.0.1:1"});
  // Every duration set here differs from the others, so a value copied into the wrong setting
  // would show. The purge interval comes from the provider's rate-limit section, the other three
  // from the server connector's.
  cfg->GetGlobal()->GetServerConnector()->SetConnectTimeout(300ms);
  cfg->GetGlobal()->GetServerConnector()->SetMessageTimeout(2s);
  cfg->GetGlobal()->GetServerConnector()->SetConnectionIdleTimeout(7s);
  cfg->GetProvider()->GetRateLimit()->SetPurgeInterval(9s);
  model::ValueContextPtr values = model::NewValueContext();
  serverconnector::grpc::Connector plugin;
  InitContext ctx;
  ctx.Config = cfg.get();
  ctx.ValueCtx = values.get();
  ASSERT_TRUE(plugin.Init(ctx).has_value());
  std::shared_ptr<AsyncRateLimitConnector> first = plugin.GetAsyncRateLimitConnector();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(plugin.GetAsyncRateLimitConnector(), first) << "one connector per plugin";
  auto impl = std::dynamic_pointer_cast<AsyncRateLimitConnectorImpl>(first);
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->Settings().connTimeout, 300ms);
  EXPECT_EQ(impl->Settings().msgTimeout, 2s);
  EXPECT_EQ(impl->Settings().connIdleTimeout, 7s);
  EXPECT_EQ(impl->Settings().purgeInterval, 9s);
  EXPECT_EQ(impl->Settings().protocol, "grpc");
  EXPECT_EQ(impl->StreamCount(), 0) << "it starts nothing";
  EXPECT_TRUE(plugin.Destroy().has_value());
  EXPECT_NE(plugin.GetAsyncRateLimitConnector(), nullptr) << "the plugin's Destroy leaves it to the engine";
  // The test takes the engine's place here and destroys the connector itself, since the plugin did
  // not.
  first->Destroy();
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc::ratelimit
