/*
 * Tests a connection manager against fakes: a creator that records dials and counts closes, and an
 * engine that answers service lookups from a table and keeps reported call results. A request for
 * a connection runs from the manager to a lookup in the engine, or to a configured address list
 * for the builtin cluster, and then to the creator. The tests read both ends to check which server
 * was chosen and how often a connection was closed. The fixture wires the fakes together before a
 * manager is started, and tests of the periodic tasks drive them with a fake clock.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/manager.h"

namespace vestrel::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A network connection that counts its closes.
class FakeConn final : public Closable {
 public:
  explicit FakeConn(std::string address) : address(std::move(address)) {}
  cx_common::Status Close() override {
    closes.fetch_add(1);
    return cx_common::Ok();
  }
  const std::string address;
  // Counts calls instead of keeping a flag, so a second close of the same connection shows up as 2
  // and the tests can demand exactly one. It is atomic because connections may be closed from
  // several threads.
  std::atomic<int> closes{0};
};

// Stands in for the network. A dial waits for the set delay, is recorded, and then either fails or
// yields a FakeConn that is kept here, so a test can still read its close count after the manager
// has dropped it.
class FakeCreator final : public ConnCreator {
 public:
  cx_common::Result<std::shared_ptr<Closable>> CreateConnection(const std::string& address, cx_common::Duration timeout,
                                                                ClientInfo&) override {
    // The sleep happens before the lock is taken, so a slow dial blocks neither other dials nor a
    // test that reads the records meanwhile.
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu);
    // Recorded before the refusal check: a refused address appears in Dialled() but adds nothing
    // to Made(). After a refusal, the same index no longer means the same attempt in both lists.
    dialled.push_back(address);
    timeouts.push_back(timeout);
    if (refused.contains(address)) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "refused");
    auto conn = std::make_shared<FakeConn>(address);
    made.push_back(conn);
    return std::shared_ptr<Closable>(conn);
  }
  std::string Name() const override { return "fake"; }

  std::vector<std::string> Dialled() const {
    std::lock_guard lock(mu);
    return dialled;
  }
  // An index past the end gives a null pointer, so a caller has to know from MadeCount() or an
  // earlier check that the connection exists.
  std::shared_ptr<FakeConn> Made(size_t i) const {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  }
  size_t MadeCount() const {
    std::lock_guard lock(mu);
    return made.size();
  }

  mutable std::mutex mu;
  std::vector<std::string> dialled;
  std::vector<cx_common::Duration> timeouts;
  std::vector<std::shared_ptr<FakeConn>> made;
  // Matched against the whole "host:port" text. The tests change it only while no dial is running,
  // since they write it without the lock.
  std::set<std::string> refused;
  std::chrono::milliseconds delay{0};
};

// Holds copies of the request's fields, because the request itself belongs to the caller and may
// be gone when the test looks.
struct SeenLookup {
  uint64_t flowID;
  std::string ns, service, hashKey;
  model::StringMap metadata;
  std::optional<cx_common::Duration> timeout;
  std::optional<int> retryCount;
};

struct SeenResult {
  std::string host;
  model::RetStatus status;
  int32_t code;
  cx_common::Duration delay;
};

// Answers lookups of the registry's own services from a table (service → "host:port" of one
// instance, or a failure) and keeps every call result.
class FakeEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType, const model::InstanceGauge&) override { return cx_common::Ok(); }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& req) override {
    // Copied out of the table under the lock, so the response can be built after the lock is
    // released.
    std::pair<std::string, uint32_t> where;
    {
      std::lock_guard lock(mu);
      // Recorded before the table is searched, so failed lookups count too. The readiness test
      // relies on this to see retries.
      lookups.push_back({req.FlowID, req.Namespace, req.Service, req.HashKey, req.Metadata, req.Timeout, req.RetryCount});
      auto it = answers.find(req.Service);
      if (it == answers.end()) {
        return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no answer for " + req.Service);
      }
      where = it->second;
    }
    auto& resp = req.GetResponse();
    resp.Instances = {std::make_shared<model::testutil::CountingInstance>(where.first + "-id", where.first, where.second)};
    return &resp;
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult& r) override {
    std::lock_guard lock(mu);
    // A result without a delay is kept as 0, which the records cannot tell from a measured delay
    // of zero.
    results.push_back({r.GetCalledInstance()->GetHost(), r.GetRetStatus(), r.GetRetCodeValue(), r.GetDelay().value_or(0ns)});
    return cx_common::Ok();
  }

  void Answer(const std::string& service, std::string host, uint32_t port = 8091) {
    std::lock_guard lock(mu);
    answers[service] = {std::move(host), port};
  }
  // Makes later lookups of the service fail with kNotFound until Answer() names a server again.
  void Forget(const std::string& service) {
    std::lock_guard lock(mu);
    answers.erase(service);
  }
  std::vector<SeenLookup> Lookups() const {
    std::lock_guard lock(mu);
    return lookups;
  }
  std::vector<SeenResult> Results() const {
    std::lock_guard lock(mu);
    return results;
  }

  mutable std::mutex mu;
  std::map<std::string, std::pair<std::string, uint32_t>> answers;
  std::vector<SeenLookup> lookups;
  std::vector<SeenResult> results;
};

// Returns its fixed value cut to the valid range 0 to n-1. With the value 1, three addresses give
// start 1 and a single address gives start 0.
class FixedRand final : public algorithm::RandSource {
 public:
  explicit FixedRand(int64_t v) : v_(v) {}
  int64_t Intn(int64_t n) override { return n <= 0 ? 0 : std::min(v_, n - 1); }

 private:
  int64_t v_;
};

const std::string kDiscover = "vestrel.discover";
const std::string kMonitor = "vestrel.monitor";
const std::string kHealth = "vestrel.healthcheck";

// Gives each test a configuration with three static addresses, an engine that knows the three
// system services, and a creator that accepts every dial. Tests adjust these first and then call
// Make(), because the manager is built from their state at that moment.
class ManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    cfg = config::NewDefaultConfiguration({"10.1.0.1:8081", "10.1.0.2:8081", "10.1.0.3:8081"});
    valueCtx = model::NewValueContext();
    engine = std::make_shared<FakeEngine>();
    valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    engine->Answer(kDiscover, "10.2.0.1");
    engine->Answer(kMonitor, "10.3.0.1");
    engine->Answer(kHealth, "10.4.0.1");
  }
  void TearDown() override {
    // Also runs after tests that have destroyed the manager themselves, so Destroy() must tolerate
    // a second call.
    if (mgr) mgr->Destroy();
  }

  ConnectionManager& Make(ManagerOptions options = {}) {
    // Tests that only want to set a clock leave rand null and still get the fixed start 1, which
    // their expected addresses depend on.
    if (options.rand == nullptr) options.rand = &rand;
    auto made = NewConnectionManager(*cfg, valueCtx.get(), std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    mgr = std::move(*made);
    // Set before the manager is handed to the test, so no connection can be requested or task
    // started without the fake in place.
    mgr->SetConnCreator(&creator);
    return *mgr;
  }

  std::unique_ptr<config::ConfigurationImpl> cfg;
  model::ValueContextPtr valueCtx;
  std::shared_ptr<FakeEngine> engine;
  FakeCreator creator;
  FixedRand rand{1};
  // Declared last and so destroyed first: the manager was given pointers to the creator, the
  // random source and the value context above.
  std::unique_ptr<ConnectionManager> mgr;
};

// Gives "ok" for a success, so a comparison with an expected failure text fails readably when the
// request unexpectedly succeeds.
std::string ErrorText(const cx_common::Result<ConnectionPtr>& r) { return r ? std::string("ok") : r.error().Text(); }

// The address taken is the position modulo the list's size. From 1 with three addresses, positions
// 1, 2, 3 and 4 give b, c, a, b and leave the index at 5. The wrap case shows that the order may
// jump where the index returns to 0.
TEST(AddressRotationTest, UsesTheListFromItsStartAndWrapsAfterTheLargest32BitIndex) {
  struct Case {
    const char* name;
    int64_t start;
    std::vector<std::string> addresses;
    std::vector<std::string> expected;
    int64_t indexAfter;
  };
  const std::vector<std::string> abc{"a", "b", "c"};
  const Case cases[] = {
      {"from 1", 1, abc, {"b", "c", "a", "b"}, 5},
      {"from 0", 0, abc, {"a", "b", "c", "a"}, 4},
      // 2,147,483,646 mod 3 is 0 and 2,147,483,647 mod 3 is 1; the position after that is 0.
      {"at the wrap", 2147483646, abc, {"a", "b", "a", "b"}, 2},
      {"one address", 0, {"only"}, {"only", "only"}, 2},
  };
  for (const Case& c : cases) {
    AddressRotation r(c.addresses, c.start);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.expected.size(); ++i) got.push_back(r.Next().value_or("<none>"));
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(r.Index(), c.indexAfter) << c.name;
  }
  // An empty list has no size to take a remainder by, so Next() must return no value.
  AddressRotation empty({}, 0);
  EXPECT_FALSE(empty.Next().has_value());
}

TEST_F(ManagerTest, StaticListConnectsInRotationFromTheRandomStart) {
  ConnectionManager& m = Make();
  for (int i = 0; i < 4; ++i) {
    auto conn = m.GetConnection("op", kBuiltinCluster, true);
    ASSERT_TRUE(conn) << ErrorText(conn);
    (*conn)->Release("op");
  }
  EXPECT_THAT(creator.Dialled(), ElementsAre("10.1.0.2:8081", "10.1.0.3:8081", "10.1.0.1:8081", "10.1.0.2:8081"));
  // Each new connection replaced the previous one, which nobody held any more.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(creator.Made(i)->closes.load(), 1) << i;
  // The fourth connection has no holder either, but it is still the current one and so stays open.
  EXPECT_EQ(creator.Made(3)->closes.load(), 0);
  // A failed connect moves the rotation on: the next attempt takes the next address.
  creator.refused = {"10.1.0.3:8081"};
  EXPECT_THAT(ErrorText(m.GetConnection("op", kBuiltinCluster, true)), HasSubstr("fail to connect to 10.1.0.3:8081"));
  auto next = m.GetConnection("op", kBuiltinCluster, true);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Address, "10.1.0.1:8081");
  (*next)->Release("op");
}

TEST_F(ManagerTest, TwoConcurrentRequestsMakeOneConnection) {
  ConnectionManager& m = Make();
  // Keeps the first dial running long enough for the second request to arrive during it. That
  // request must wait for the dial's outcome and not start its own.
  creator.delay = 100ms;
  ConnectionPtr got[2];
  std::thread a([&] { got[0] = m.GetConnection("a", config::kDiscoverCluster).value_or(nullptr); });
  std::thread b([&] { got[1] = m.GetConnection("b", config::kDiscoverCluster).value_or(nullptr); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(creator.MadeCount(), 1u);
  // Only the two requesters are counted; being the cluster's current connection adds no reference.
  EXPECT_EQ(got[0]->Ref(), 2);
  got[0]->Release("a");
  got[1]->Release("b");
}

// Connections of the monitor cluster are short: the first release takes them out of use, and the
// last one closes them. Being unavailable and being closed are separate states, and a holder may
// still use a connection in the first.
TEST_F(ManagerTest, ShortConnectionClosesAtItsLastReleaseAndIsNeverHandedOutAgain) {
  ConnectionManager& m = Make();
  auto first = m.GetConnection("a", config::kMonitorCluster);
  auto second = m.GetConnection("b", config::kMonitorCluster);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(*first, *second);
  EXPECT_EQ((*first)->Ref(), 2);
  EXPECT_EQ((*first)->Address, "10.3.0.1:8091");

  (*first)->Release("a");
  EXPECT_FALSE((*first)->IsAvailable());
  EXPECT_FALSE((*first)->IsClosed());
  EXPECT_EQ(creator.Made(0)->closes.load(), 0);

  // Released once, it is not handed out again even while its other holder keeps it.
  auto third = m.GetConnection("c", config::kMonitorCluster);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(creator.MadeCount(), 2u);

  (*second)->Release("b");
  EXPECT_TRUE((*first)->IsClosed());
  EXPECT_EQ(creator.Made(0)->closes.load(), 1);
  (*third)->Release("c");
  EXPECT_EQ(creator.Made(1)->closes.load(), 1);
}

// The counterpart of the short connection: with a discover connection, reaching zero references
// changes neither its availability nor its place as current, so the next request dials nothing.
TEST_F(ManagerTest, LongConnectionStaysOpenAndCurrentAtRefZero) {
  ConnectionManager& m = Make();
  auto first = m.GetConnection("a", config::kDiscoverCluster);
  ASSERT_TRUE(first);
  (*first)->Release("a");
  EXPECT_EQ((*first)->Ref(), 0);
  EXPECT_TRUE((*first)->IsAvailable());
  EXPECT_FALSE((*first)->IsClosed());
  auto again = m.GetConnection("b", config::kDiscoverCluster);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(creator.MadeCount(), 1u);
  (*again)->Release("b");
}

TEST_F(ManagerTest, SwitchKeepsAnUnchangedServerAndReplacesAChangedOne) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  cfg->GetGlobal()->GetServerConnector()->SetServerSwitchInterval(1s);
  ConnectionManager& m = Make(ManagerOptions{.rand = nullptr, .clock = clock});
  auto held = m.GetConnection("held", config::kDiscoverCluster);
  ASSERT_TRUE(held);
  m.Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));

  // The same server: the connection stays.
  uint64_t entries = clock->SleepEntries();
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(creator.MadeCount(), 1u);
  EXPECT_TRUE((*held)->IsAvailable());

  // Another server: a new current connection; the old one closes at its holder's release.
  engine->Answer(kDiscover, "10.2.0.9");
  entries = clock->SleepEntries();
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  ASSERT_EQ(creator.MadeCount(), 2u);
  EXPECT_THAT(creator.Dialled(), ElementsAre("10.2.0.1:8091", "10.2.0.9:8091"));
  EXPECT_FALSE((*held)->IsAvailable());
  EXPECT_FALSE((*held)->IsClosed());
  auto now = m.GetConnection("now", config::kDiscoverCluster);
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->Address, "10.2.0.9:8091");
  (*held)->Release("held");
  EXPECT_TRUE((*held)->IsClosed());
  (*now)->Release("now");

  // With no available discover connection the tick skips.
  m.ReportConnectionDown(**now);
  entries = clock->SleepEntries();
  engine->Answer(kDiscover, "10.2.0.7");
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(creator.MadeCount(), 2u);
}

// Runs the same steps for both versions, with the current one as the control: its connection must
// survive the interval that ends the older version's. Time is advanced to one second short of the
// interval first, to show that the close does not come early.
TEST_F(ManagerTest, TheOlderVersionClosesItsBuiltinConnectionEverySixSeconds) {
  for (model::Version version : {model::Version::kOlder, model::Version::kCurrent}) {
    SCOPED_TRACE(model::VersionText(version));
    const bool older = version == model::Version::kOlder;
    if (mgr) mgr->Destroy();
    // The creator is shared by both rounds, so counts are taken relative to this. The older round
    // goes from 0 to 2 connections, and the current one from 2 to 3.
    const size_t made = creator.MadeCount();
    cfg = config::NewDefaultConfigurationWithDomain(version, {"10.1.0.1:8081", "10.1.0.2:8081", "10.1.0.3:8081"});
    auto clock = std::make_shared<cx_common::FakeClock>();
    ConnectionManager& m = Make(ManagerOptions{.rand = nullptr, .clock = clock});
    auto first = m.GetConnection("op", kBuiltinCluster);
    ASSERT_TRUE(first) << ErrorText(first);
    (*first)->Release("op");
    m.Start();
    // The switch task, and the older version's close task.
    ASSERT_TRUE(clock->WaitForSleepers(older ? 2 : 1));

    const uint64_t entries = clock->SleepEntries();
    clock->Advance(kBuiltinCloseInterval - 1s);
    EXPECT_TRUE((*first)->IsAvailable()) << "not before the interval";
    clock->Advance(1s);
    if (older) {
      ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
    }
    EXPECT_EQ((*first)->IsAvailable(), !older);
    EXPECT_EQ((*first)->IsClosed(), older) << "nobody held it";

    auto next = m.GetConnection("op", kBuiltinCluster);
    ASSERT_TRUE(next) << ErrorText(next);
    EXPECT_EQ(*next == *first, !older);
    EXPECT_EQ(creator.MadeCount(), made + (older ? 2u : 1u));
    (*next)->Release("op");
  }
}

// A caller may report a connection that has already been replaced. The report is matched by
// identity, so a late one must not take the healthy successor out of use.
TEST_F(ManagerTest, ADownReportAboutAnOlderConnectionChangesNothing) {
  ConnectionManager& m = Make();
  auto old = m.GetConnection("a", config::kDiscoverCluster);
  ASSERT_TRUE(old);
  (*old)->Release("a");
  auto cur = m.GetConnection("b", config::kDiscoverCluster, true);
  ASSERT_TRUE(cur);
  ASSERT_NE((*old)->ID, (*cur)->ID);

  m.ReportConnectionDown(**old);
  EXPECT_TRUE((*cur)->IsAvailable());
  // Copies the current connection's identity and changes only the cluster type, so a matching ID
  // alone is not enough and an unknown cluster is ignored.
  ConnID stranger = **cur;
  stranger.Service.ClusterType_ = "nosuch";
  m.ReportConnectionDown(stranger);
  EXPECT_TRUE((*cur)->IsAvailable());

  m.ReportConnectionDown(**cur);
  EXPECT_FALSE((*cur)->IsAvailable());
  EXPECT_FALSE((*cur)->IsClosed());  // still held
  (*cur)->Release("b");
  EXPECT_TRUE((*cur)->IsClosed());
  auto fresh = m.GetConnection("c", config::kDiscoverCluster);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->ID, (*cur)->ID);
  (*fresh)->Release("c");
}

// Readiness counts distinct event types, not events, and only those of the discover service. In
// the first case the repeated instance event leaves the manager unready, and the routing event
// completes the pair.
TEST_F(ManagerTest, ReadyAfterTwoDistinctEventTypesOfTheDiscoverService) {
  struct Case {
    const char* name;
    std::vector<model::ServiceEventKey> keys;
    bool ready;
  };
  const model::ServiceKey discover{"Vestrel", kDiscover};
  const model::ServiceKey other{"Vestrel", "vestrel.other"};
  const Case cases[] = {
      {"instance, instance, routing",
       {{discover, model::EventInstances}, {discover, model::EventInstances}, {discover, model::EventRouting}},
       true},
      {"instance twice", {{discover, model::EventInstances}, {discover, model::EventInstances}}, false},
      {"another service", {{other, model::EventInstances}, {other, model::EventRouting}}, false},
      {"routing and rate limits", {{discover, model::EventRouting}, {discover, model::EventRateLimiting}}, true},
  };
  for (const Case& c : cases) {
    // Each case needs a new manager, since the event types already seen would otherwise carry
    // over.
    mgr.reset();
    ConnectionManager& m = Make();
    for (size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_FALSE(m.IsReady()) << c.name << " before key " << i;
      m.UpdateServers(c.keys[i]);
    }
    EXPECT_EQ(m.IsReady(), c.ready) << c.name;
  }
}

TEST_F(ManagerTest, TheReadinessTaskAnnouncesTheDiscoverServiceOnceItsLookupSucceeds) {
  engine->Forget(kDiscover);
  ConnectionManager& m = Make();
  m.Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(m.IsReady());
  EXPECT_GE(engine->Lookups().size(), 2u);  // retried every 10 ms
  engine->Answer(kDiscover, "10.2.0.1");
  // Polls in real time with a limit of five seconds, so a manager that never becomes ready fails
  // the test and does not hang it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!m.IsReady() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(m.IsReady());
}

// Until a key is set, each call makes up a new six-character key and HasHashKey() stays false.
// After SetHashKey() the same key is returned every time.
TEST_F(ManagerTest, HashKeyIsFreshUntilTheAddressIsLearnt) {
  ConnectionManager& m = Make();
  ClientInfo& info = m.GetClientInfo();
  EXPECT_EQ(info.GetIPString(), "");
  const std::string a = info.GetHashKey(), b = info.GetHashKey();
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(b.size(), 6u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(info.HasHashKey());
  info.SetIP("127.0.0.1");
  info.SetHashKey("127.0.0.1:40000");
  EXPECT_EQ(info.GetHashKey(), "127.0.0.1:40000");
  EXPECT_EQ(info.GetHashKey(), "127.0.0.1:40000");
  EXPECT_EQ(info.GetIPString(), "127.0.0.1");
}

// Each case changes the fixture before its manager is built, then requests one connection and
// compares the whole error text.
TEST_F(ManagerTest, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ManagerTest&)> arrange;
    ClusterType cluster;
    std::string text;
  };
  const Case cases[] = {
      {"unknown cluster", [](ManagerTest&) {}, "nosuch", "cluster nosuch is invalid"},
      {"no engine", [](ManagerTest& t) { t.valueCtx = model::NewValueContext(); }, config::kDiscoverCluster,
       "flow engine is not ready"},
      // Addresses configured without a join point leave the backup list empty.
      {"empty static list", [](ManagerTest&) {}, kBackupBuiltinCluster, "addresses of backupBuiltin is empty"},
      {"connect failure", [](ManagerTest& t) { t.creator.refused = {"10.1.0.2:8081"}; }, kBuiltinCluster,
       "fail to connect to 10.1.0.2:8081, timeout is 500ms, service is {ServiceKey: {namespace: \"Vestrel\", "
       "service: \"vestrel-default\"}, ClusterType: builtin}, because refused"},
      {"lookup failure", [](ManagerTest& t) { t.engine->Forget(kHealth); }, config::kHealthCheckCluster,
       "no answer for vestrel.healthcheck"},
  };
  for (const Case& c : cases) {
    // The old manager goes first, because SetUp() replaces the configuration, value context and
    // engine it was built with. The creator is not replaced, so its refusals are cleared
    // separately.
    mgr.reset();
    SetUp();
    creator.refused.clear();
    c.arrange(*this);
    ConnectionManager& m = Make();
    EXPECT_EQ(ErrorText(m.GetConnection("op", c.cluster)), c.text) << c.name;
  }
  // Uses the manager left by the last case; an unknown cluster fails here before any lookup
  // matters.
  EXPECT_THAT(mgr->GetHashExpectedInstance("nosuch", "k").error().Text(), "connectionManager has no clusterType nosuch");
  EXPECT_EQ(mgr->RegisterAddressingNotify("nosuch").error().Text(), "cluster nosuch does not exist");
}

// GetHashExpectedInstance() only chooses a server and passes the caller's hash key on, while
// GetConnection() uses the client's own key. Both send the same filter, timeout and retry count,
// which the loop below checks.
TEST_F(ManagerTest, SystemLookupsAskForOneGrpcInstanceWithoutRetry) {
  ConnectionManager& m = Make();
  auto hc = m.GetHashExpectedInstance(config::kHealthCheckCluster, "key-1");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->Address, "10.4.0.1:8091");
  ASSERT_NE(hc->Instance, nullptr);
  auto disc = m.GetConnection("op", config::kDiscoverCluster);
  ASSERT_TRUE(disc);
  (*disc)->Release("op");
  const auto seen = engine->Lookups();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ns, "Vestrel");
  EXPECT_EQ(seen[0].service, kHealth);
  EXPECT_EQ(seen[0].hashKey, "key-1");
  EXPECT_EQ(seen[1].service, kDiscover);
  EXPECT_EQ(seen[1].hashKey.size(), 6u);  // the client's temporary key
  for (const SeenLookup& l : seen) {
    EXPECT_EQ(l.metadata, (model::StringMap{{"protocol", "grpc"}}));
    EXPECT_EQ(l.timeout, std::optional<cx_common::Duration>(300ms));
    EXPECT_EQ(l.retryCount, std::optional<int>(0));
    EXPECT_GE(l.flowID, 1u);
  }
  // Flow ids number the lookups of the whole process one by one.
  EXPECT_EQ(seen[1].flowID, seen[0].flowID + 1);
  // The static lists use no lookup.
  ASSERT_TRUE(m.GetHashExpectedInstance(kBuiltinCluster, "k"));
  EXPECT_EQ(engine->Lookups().size(), 2u);
}

// Call results are reported against an instance, and only servers found by a lookup have one. The
// refused builtin dial therefore leaves no result, while the refused discover dial leaves one with
// code 2001.
TEST_F(ManagerTest, ConnectFailuresAndCallsAreReportedForSystemServersOnly) {
  ConnectionManager& m = Make();
  creator.refused = {"10.1.0.2:8081", "10.2.0.1:8091"};
  EXPECT_FALSE(m.GetConnection("op", kBuiltinCluster));
  EXPECT_TRUE(engine->Results().empty());
  EXPECT_FALSE(m.GetConnection("op", config::kDiscoverCluster));
  auto results = engine->Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host, "10.2.0.1");
  EXPECT_EQ(results[0].status, model::RetFail);
  EXPECT_EQ(results[0].code, 2001);

  creator.refused.clear();
  auto disc = m.GetConnection("op", config::kDiscoverCluster);
  auto builtin = m.GetConnection("op", kBuiltinCluster);
  ASSERT_TRUE(disc && builtin);
  m.ReportSuccess(**disc, 0, 7ms);
  m.ReportFail(**disc, 2002, 9ms);
  m.ReportSuccess(**builtin, 0, 1ms);  // no instance: nothing to report
  m.ReportFail(**builtin, 2002, 1ms);
  results = engine->Results();
  // One result from the refused dial and two from the explicit reports: the successful connects
  // and the builtin reports add none.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1].status, model::RetSuccess);
  EXPECT_EQ(results[1].code, 0);
  EXPECT_EQ(results[1].delay, 7ms);
  EXPECT_EQ(results[2].status, model::RetFail);
  EXPECT_EQ(results[2].code, 2002);
  (*disc)->Release("op");
  (*builtin)->Release("op");
}

// Destroy() closes connections that still have holders. Their later releases are legal and bring
// the count to zero, but must not close the connection a second time.
TEST_F(ManagerTest, DestroyClosesHeldConnectionsOnceAndRefusesNewOnes) {
  ConnectionManager& m = Make();
  m.Start();
  auto disc = m.GetConnection("op", config::kDiscoverCluster);
  auto mon = m.GetConnection("op", config::kMonitorCluster);
  ASSERT_TRUE(disc && mon);
  m.Destroy();
  EXPECT_TRUE((*disc)->IsClosed());
  EXPECT_TRUE((*mon)->IsClosed());
  (*disc)->Release("op");
  (*mon)->Release("op");
  EXPECT_EQ(creator.Made(0)->closes.load(), 1);
  EXPECT_EQ(creator.Made(1)->closes.load(), 1);
  EXPECT_FALSE(m.GetConnection("late", config::kDiscoverCluster));
  EXPECT_EQ(creator.MadeCount(), 2u);
}

// An observer that does not receive keeps the failing request waiting. That wait must not hold
// anything the cluster's other requests need, which the second request shows by finishing while
// the first still waits.
TEST_F(ManagerTest, ABusyObserverHoldsUpNoOtherRequestOfTheCluster) {
  cfg->GetGlobal()->GetServerConnector()->SetConnectTimeout(400ms);
  engine->Forget(kMonitor);
  ConnectionManager& m = Make();
  auto queue = m.RegisterAddressingNotify(config::kMonitorCluster);
  ASSERT_TRUE(queue);
  // Start() is not called here, so the two event types that make the manager ready are supplied by
  // hand.
  m.UpdateServers({{"Vestrel", kDiscover}, model::EventInstances});
  m.UpdateServers({{"Vestrel", kDiscover}, model::EventRouting});
  ASSERT_TRUE(m.IsReady());

  // The observer takes nothing: the first request waits to hand its failure over.
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    EXPECT_FALSE(m.GetConnection("first", config::kMonitorCluster));
    firstDone = true;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(firstDone.load());
  // Meanwhile the cluster serves the next request as soon as its server is known again.
  engine->Answer(kMonitor, "10.3.0.1");
  const auto start = std::chrono::steady_clock::now();
  auto second = m.GetConnection("second", config::kMonitorCluster);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(second);
  EXPECT_LT(took, 200ms);
  EXPECT_FALSE(firstDone.load());
  // Nobody ever received the first failure, so this join returns only because the request gives up
  // waiting by itself.
  first.join();
  // This release also ends the short connection, so the third request below has to look up the
  // server again and meets the failure.
  if (second) (*second)->Release("second");

  // An observer that listens gets the failure.
  engine->Forget(kMonitor);
  std::optional<cx_common::Error> got;
  std::thread observer([&] { got = (*queue)->Receive(cx_common::Background()); });
  // Gives the observer time to be waiting in Receive() before the failure is produced.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m.GetConnection("third", config::kMonitorCluster));
  observer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "no answer for vestrel.monitor");
}

// Six threads take and release connections of three clusters while the discover server changes at
// every tick. Each thread forces a new connection in 12 of its 200 rounds and reports one down in
// 40. Individual requests may fail; what must hold is the close count at the end.
TEST_F(ManagerTest, ConcurrentGetReleaseSwitchAndDownReports) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  cfg->GetGlobal()->GetServerConnector()->SetServerSwitchInterval(1s);
  ConnectionManager& m = Make(ManagerOptions{.rand = nullptr, .clock = clock});
  m.Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const ClusterType clusters[] = {config::kDiscoverCluster, config::kMonitorCluster, kBuiltinCluster};
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop; ++i) {
        const ClusterType& c = clusters[(t + i) % 3];
        auto conn = m.GetConnection("op", c, i % 17 == 0);
        if (!conn) continue;
        // Reported while still held, so the close has to wait for a release and competes with the
        // other holders' releases.
        if (i % 5 == 0) m.ReportConnectionDown(**conn);
        (*conn)->Release("op");
      }
    });
  }
  std::thread switcher([&] {
    for (int i = 0; i < 20; ++i) {
      engine->Answer(kDiscover, i % 2 ? "10.2.0.1" : "10.2.0.2");
      clock->Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  switcher.join();
  for (auto& w : workers) w.join();
  // Closes whatever is still current; without it, the last connections of the clusters would have
  // a count of 0 below.
  m.Destroy();
  // Every connection made was closed exactly once.
  for (size_t i = 0; i < creator.MadeCount(); ++i) EXPECT_EQ(creator.Made(i)->closes.load(), 1) << i;
}

// The forgotten service keeps the readiness task retrying, so Destroy() meets it in mid-retry and
// has to end it without waiting for a success that never comes.
TEST_F(ManagerTest, DestroyDuringTheReadinessRetryEndsPromptly) {
  engine->Forget(kDiscover);
  ConnectionManager& m = Make();
  m.Start();
  std::this_thread::sleep_for(30ms);
  const auto start = std::chrono::steady_clock::now();
  m.Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(m.IsReady());
}

}  // namespace
}  // namespace vestrel::network
