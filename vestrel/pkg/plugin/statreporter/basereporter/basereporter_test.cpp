/*
 * Checks the enable rule, the life of a stream slot and the signing of monitor records. The
 * fixture starts test peers, connects them and builds a reporter with one route-record slot. The
 * slot tests take an extra hold on the monitor connection and read its reference count, which
 * shows whether a slot took or returned its own hold. The signing tests bypass the slots: they
 * send one record on each listed stream and one unary report through a client of their own, then
 * inspect what the monitor recorded.
 */
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/vestrel/test_sha256.h"
#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/monitor_testing.h"

namespace vestrel::plugin::statreporter::basereporter {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using testing_vestrel::test::Sha256;

// Each row sets the mode, chain and enable flag on a fresh default configuration, so rows cannot
// affect one another. Mode 1 refuses even a listed name, whereas modes 0 and 2 leave the decision
// to the chain.
TEST(EnableRule, TheModeAndTheChainDecideAndTheEnableFlagDoesNot) {
  struct Case {
    int mode;
    std::vector<std::string> chain;
    // This is the chain's own flag, an input; `enabled` below is the expected answer. The row with
    // mode 0, a listed name and a false flag still expects true, which proves the flag is ignored.
    bool enable;
    std::string name;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {0, {"stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute"}, true, "stat2Monitor", true},
      {0, {"stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute"}, true, "serviceRoute", true},
      {1, {"stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute"}, true, "stat2Monitor", false},
      {1, {"stat2Monitor"}, false, "stat2Monitor", false},
      {0, {"serviceCache"}, true, "stat2Monitor", false},
      {0, {"Stat2Monitor"}, true, "stat2Monitor", false},
      {0, {"stat2Monitor"}, false, "stat2Monitor", true},
      {2, {"stat2Monitor"}, true, "stat2Monitor", true},
  };
  for (const Case& k : cases) {
    auto cfg = config::NewDefaultConfiguration({});
    cfg->GetGlobal()->GetSystem()->SetMode(k.mode);
    cfg->GetGlobal()->GetStatReporter()->SetChain(k.chain);
    cfg->GetGlobal()->GetStatReporter()->SetEnable(k.enable);
    EXPECT_EQ(IsEnable(*cfg, k.name), k.enabled) << "mode " << k.mode << " name " << k.name << " enable " << k.enable;
  }
}

// Tests call Start before MakeReporter, because the reporter is built from the context that the
// peers hold.
class BaseReporterTest : public ::testing::Test {
 protected:
  void Start(testsupport::PeerOptions o = {}) {
    peers.Start(o);
    peers.Connect();
  }
  void TearDown() override {
    // The reporter goes before the peers stop, so its destructor closes leftover streams and
    // returns their connections while the other end is still running.
    reporter.reset();
    peers.Stop();
  }

  // A reporter whose one slot opens a route-record stream, or fails after the connection was
  // granted.
  void MakeReporter(bool failingFactory = false) {
    std::vector<StreamFactory> factories;
    // The lambda reads the `reporter` member only when a stream is created. By then MakeReporter
    // has stored the new object there, so the factory can use the signer of the very reporter that
    // owns it.
    factories.push_back([this, failingFactory](v1::GrpcAPI::Stub& client)
                            -> cx_common::Result<std::shared_ptr<ClientStreamCall>> {
      if (failingFactory) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "factory refused");
      auto s = MonitorStream<v1::ServiceRouteRecord>::Open(client, &v1::GrpcAPI::Stub::CollectRouteRecord,
                                                           "CollectRouteRecord", 5s, reporter->RecordSigner());
      if (!s) return std::unexpected(s.error());
      return std::shared_ptr<ClientStreamCall>(*s);
    });
    auto made = Reporter::InitBaseReporter(peers.ctx, std::move(factories));
    // A failed assertion here leaves only this helper, not the calling test, which would then go
    // on with a null reporter.
    ASSERT_TRUE(made) << made.error().Text();
    reporter = std::move(*made);
  }

  testsupport::MonitorPeers peers;
  std::unique_ptr<Reporter> reporter;
};

TEST_F(BaseReporterTest, InitNeedsTheLocalRegistryAndCopiesTheClientsIdentity) {
  Start();
  // The context is copied so that only this attempt sees the empty supplier; MakeReporter below
  // still uses the complete one.
  InitContext noRegistry = peers.ctx;
  testsupport::MapSupplier empty;
  noRegistry.Plugins = &empty;
  auto failed = Reporter::InitBaseReporter(noRegistry, {});
  ASSERT_FALSE(failed);
  // The lookup error must reach the caller with the name of the registry that could not be found.
  EXPECT_THAT(failed.error().Text(), HasSubstr("inmemory"));

  MakeReporter();
  EXPECT_EQ(reporter->ID(), 7);
  EXPECT_EQ(reporter->SDKContextID(), "sdk-ctx-1");
  EXPECT_EQ(reporter->Slots(), 1u);
  EXPECT_EQ(reporter->Registry(), &peers.registry);
  EXPECT_EQ(reporter->SDKToken().uid(), peers.token.UID);
  EXPECT_EQ(reporter->SDKToken().pid(), 4242u);
  EXPECT_EQ(reporter->SDKToken().pod_name(), "pod-7");
  // Initialising only stores the factory. No stream is opened until CreateStreamWithIndex is
  // called.
  EXPECT_EQ(reporter->GetClientStream(0), nullptr);
  EXPECT_FALSE(reporter->RunCtx().IsDestroyed());
}

TEST_F(BaseReporterTest, AStreamHoldsOneConnectionUntilItsSlotIsDestroyedOnce) {
  Start();
  MakeReporter();
  // The test's own hold keeps the connection observable after the slot lets go. The count runs 1
  // with this hold, 2 with the stream, 1 after the destroy and 0 after the final release.
  auto hold = reporter->GetMonitorConnection();
  ASSERT_TRUE(hold) << hold.error().Text();
  ASSERT_EQ((*hold)->Ref(), 1);

  ASSERT_TRUE(reporter->CreateStreamWithIndex(0));
  // A count of 2 also shows that the slot was given the same connection as the test and not a
  // second one.
  EXPECT_EQ((*hold)->Ref(), 2);
  ASSERT_NE(reporter->GetMonitorStream<v1::ServiceRouteRecord>(0), nullptr);
  EXPECT_THAT(reporter->GetClientStreamServer(0), MatchesRegex("\\{ID:[0-9]+,Address:127\\.0\\.0\\.1:[0-9]+,Service:.*\\}"));
  EXPECT_FALSE(reporter->GetIPString().empty());

  v1::ServiceRouteRecord record;
  record.set_id("route-1");
  // A full round trip proves that the stream is usable, not merely non-null, and that the reply
  // belongs to this record's id.
  ASSERT_TRUE(reporter->GetMonitorStream<v1::ServiceRouteRecord>(0)->Send(record));
  auto reply = reporter->GetMonitorStream<v1::ServiceRouteRecord>(0)->Receive();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE(vestrel_server_api::monitor::Accepted(*reply, "route-1"));

  ASSERT_TRUE(reporter->DestroyStreamWithIndex(0));
  EXPECT_EQ((*hold)->Ref(), 1);
  EXPECT_EQ(reporter->GetClientStream(0), nullptr);
  EXPECT_EQ(reporter->GetClientStreamServer(0), "");
  // The first destroy cleared the slot's connection, so this one finds nothing to release and the
  // count must stay at 1.
  ASSERT_TRUE(reporter->DestroyStreamWithIndex(0));
  EXPECT_EQ((*hold)->Ref(), 1) << "a second destroy released again";
  // The monitor's own counters confirm from the far end that one stream was opened and that it was
  // closed.
  EXPECT_EQ(peers.Monitor().StreamsOpened("CollectRouteRecord"), 1);
  EXPECT_EQ(peers.Monitor().StreamsClosed("CollectRouteRecord"), 1);
  reporter->ReleaseMonitorConnection(*hold);
  EXPECT_EQ((*hold)->Ref(), 0);
}

TEST_F(BaseReporterTest, AFailingFactoryGivesTheConnectionBackAtOnce) {
  Start();
  MakeReporter(/*failingFactory=*/true);
  auto hold = reporter->GetMonitorConnection();
  ASSERT_TRUE(hold);
  // The factory runs only after the slot has taken its connection. A count equal to this one after
  // the failure therefore means the slot's hold was taken and then returned.
  const int before = (*hold)->Ref();
  auto st = reporter->CreateStreamWithIndex(0);
  ASSERT_FALSE(st);
  // The factory's error must come through unchanged, without being replaced by the teardown.
  EXPECT_EQ(st.error().Text(), "factory refused");
  EXPECT_EQ((*hold)->Ref(), before);
  EXPECT_EQ(reporter->GetClientStream(0), nullptr);
  reporter->ReleaseMonitorConnection(*hold);
}

TEST_F(BaseReporterTest, WithoutAMonitorTheSlotStaysEmpty) {
  testsupport::PeerOptions o;
  o.monitorReachable = false;
  Start(o);
  MakeReporter();
  auto st = reporter->CreateStreamWithIndex(0);
  ASSERT_FALSE(st);
  // The failure comes from fetching the connection, before the factory is reached, and its text
  // names the monitor service.
  EXPECT_THAT(st.error().Text(), HasSubstr("vestrel.monitor"));
  EXPECT_EQ(reporter->GetClientStream(0), nullptr);
  // Destroying a slot that never held anything succeeds, while creating in slot 3 fails because
  // the reporter has only slot 0.
  EXPECT_TRUE(reporter->DestroyStreamWithIndex(0));
  EXPECT_FALSE(reporter->CreateStreamWithIndex(3));
}

// Sets a record's id, plain or wrapped, by its field.
void SetId(google::protobuf::Message& m, const std::string& id) {
  const auto* f = m.GetDescriptor()->FindFieldByName("id");
  ASSERT_NE(f, nullptr) << m.GetDescriptor()->full_name();
  // Record types differ in how they declare `id`: some as a plain string, others as a wrapper
  // message whose text sits in its `value` field. Reflection lets one helper serve both, and
  // MutableMessage creates the wrapper when it is absent.
  if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
    m.GetReflection()->SetString(&m, f, id);
  } else {
    auto* w = m.GetReflection()->MutableMessage(&m, f);
    w->GetReflection()->SetString(w, w->GetDescriptor()->FindFieldByName("value"), id);
  }
}

// Sends one record with `id` on the named stream and waits for its reply.
template <class Req>
void SendOne(v1::GrpcAPI::Stub& client, typename MonitorStream<Req>::Opener open, const std::string& name,
             const std::string& id, const Signer& signer) {
  auto s = MonitorStream<Req>::Open(client, open, name, 5s, signer);
  ASSERT_TRUE(s);
  Req record;
  // An empty id leaves the field unset, which the signing test uses for its record without an id.
  if (!id.empty()) SetId(record, id);
  ASSERT_TRUE((*s)->Send(record)) << name;
  // Waiting for the reply ensures the monitor has handled the record before the test reads its
  // list.
  ASSERT_TRUE((*s)->Receive()) << name;
  (*s)->CloseSend();
}

// `signed_` says whether a record on this path should carry a signature when an app id is set.
// `send` hides the record type, so streams of different types fit in one list.
struct StreamPath {
  std::string name;
  bool signed_;
  std::function<void(v1::GrpcAPI::Stub&, const std::string& id, const Signer&)> send;
};

// Lists eleven streams, six of them signed; the unary configuration report is the seventh signed
// path and is tested apart. Keep the order, since the signing test picks CollectServiceStatistics
// by index 2.
std::vector<StreamPath> EveryStream() {
  using S = v1::GrpcAPI::Stub;
  return {
      {"CollectServerStatistics", false, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServerStatistics>(c, &S::CollectServerStatistics, "CollectServerStatistics", id, s); }},
      {"CollectSDKAPIStatistics", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::SDKAPIStatistics>(c, &S::CollectSDKAPIStatistics, "CollectSDKAPIStatistics", id, s); }},
      {"CollectServiceStatistics", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServiceStatistics>(c, &S::CollectServiceStatistics, "CollectServiceStatistics", id, s); }},
      {"CollectSDKCache", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServiceInfo>(c, &S::CollectSDKCache, "CollectSDKCache", id, s); }},
      {"CollectCircuitBreak", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServiceCircuitbreak>(c, &S::CollectCircuitBreak, "CollectCircuitBreak", id, s); }},
      {"CollectPluginStatistics", false, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::PluginAPIStatistics>(c, &S::CollectPluginStatistics, "CollectPluginStatistics", id, s); }},
      {"CollectLoadBalanceInfo", false, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServiceLoadBalanceInfo>(c, &S::CollectLoadBalanceInfo, "CollectLoadBalanceInfo", id, s); }},
      {"CollectRateLimitRecord", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::RateLimitRecord>(c, &S::CollectRateLimitRecord, "CollectRateLimitRecord", id, s); }},
      {"CollectRouteRecord", true, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::ServiceRouteRecord>(c, &S::CollectRouteRecord, "CollectRouteRecord", id, s); }},
      {"CollectMeshConfig", false, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::MeshInfo>(c, &S::CollectMeshConfig, "CollectMeshConfig", id, s); }},
      {"CollectMeshResource", false, [](S& c, const std::string& id, const Signer& s) { SendOne<v1::MeshResourceInfo>(c, &S::CollectMeshResource, "CollectMeshResource", id, s); }},
  };
}

TEST_F(BaseReporterTest, WithAnAppIdRecordsOnTheSevenPathsAreSignedAtSendTimeAndNoOthers) {
  testsupport::PeerOptions o;
  o.appId = "app-1";
  o.appToken = "tok";
  // A fixed start time makes the signed timestamp, and with it the expected digest, predictable.
  o.wallStart = cx_common::WallTime(std::chrono::seconds(1700000000));
  Start(o);
  MakeReporter();
  auto conn = reporter->GetMonitorConnection();
  ASSERT_TRUE(conn);
  auto client = Reporter::NewMonitorClient(**conn);
  ASSERT_TRUE(client);
  for (const StreamPath& p : EveryStream()) {
    SCOPED_TRACE(p.name);
    p.send(**client, "abc", reporter->RecordSigner());
    auto records = peers.Records(p.name);
    ASSERT_EQ(records.size(), 1u);
    // Presence and validity are checked separately: a signature that is there but wrong would pass
    // the first check and fail the second.
    EXPECT_EQ(records[0].hasSignature, p.signed_);
    EXPECT_EQ(records[0].signatureValid, p.signed_);
    EXPECT_EQ(records[0].answeredCode, 200000u);
    if (p.signed_) {
      // SHA-256 of "abc#1700000000#tok", as the monitor computes it.
      EXPECT_THAT(records[0].json, HasSubstr("\"signature\":\"f12f060ab11a7c3e2c5552d451de01251d77224801e3265e4bcad6c217f31abd\""));
      EXPECT_THAT(records[0].json, HasSubstr("\"app_id\":\"app-1\""));
      EXPECT_THAT(records[0].json, HasSubstr("\"timestamp\":\"1700000000\""));
    } else {
      EXPECT_THAT(records[0].json, Not(HasSubstr("signature")));
    }
  }
  // A record without an id is signed over a text that begins with the separator.
  peers.clock->Advance(5s);
  // Index 2 is CollectServiceStatistics. The clock has moved from 1700000000 to 1700000005, so the
  // new timestamp also proves that the signer reads the time per record and not once at creation.
  EveryStream()[2].send(**client, "", reporter->RecordSigner());
  auto records = peers.Records("CollectServiceStatistics");
  // The loop above already left one record on this path, so the one without an id is the second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].signatureValid);
  EXPECT_THAT(records[1].json, HasSubstr("\"signature\":\"" + Sha256("#1700000005#tok") + "\""));

  // The configuration report goes unary, signed with its token's uid.
  v1::SDKConfig config;
  *config.mutable_token() = reporter->SDKToken();
  // No stream is involved here. The uid takes the place of the record id in the signed text, and
  // the reply is matched against it too.
  auto reply = CollectSDKConfiguration(**client, config, 5s, reporter->RecordSigner());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_TRUE(vestrel_server_api::monitor::Accepted(*reply, peers.token.UID));
  auto reports = peers.Records("CollectSDKConfiguration");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, peers.token.UID);
  EXPECT_TRUE(reports[0].signatureValid);
  EXPECT_THAT(reports[0].json, HasSubstr("\"signature\":\"" + Sha256(peers.token.UID + "#1700000005#tok") + "\""));
  EXPECT_THAT(reports[0].json, HasSubstr("\"podName\":\"pod-7\""));
  reporter->ReleaseMonitorConnection(*conn);
}

// The same paths run with default peer options, which set no app id here. Records must still be
// delivered, only without a signature.
TEST_F(BaseReporterTest, WithoutAnAppIdNoRecordCarriesASignature) {
  Start();
  MakeReporter();
  auto conn = reporter->GetMonitorConnection();
  ASSERT_TRUE(conn);
  auto client = Reporter::NewMonitorClient(**conn);
  ASSERT_TRUE(client);
  for (const StreamPath& p : EveryStream()) p.send(**client, "abc", reporter->RecordSigner());
  v1::SDKConfig config;
  *config.mutable_token() = reporter->SDKToken();
  ASSERT_TRUE(CollectSDKConfiguration(**client, config, 5s, reporter->RecordSigner()));
  auto records = peers.Monitor().Records();
  // Eleven streams with one record each plus the unary configuration report make twelve, so a path
  // that silently dropped its record would show up here.
  ASSERT_EQ(records.size(), 12u);
  for (const auto& r : records) {
    EXPECT_FALSE(r.hasSignature) << r.method;
    EXPECT_THAT(r.json, Not(HasSubstr("signature"))) << r.method;
  }
  reporter->ReleaseMonitorConnection(*conn);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::basereporter
