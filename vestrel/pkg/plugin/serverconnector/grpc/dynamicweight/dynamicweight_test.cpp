#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/vestrel/standin.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "v1/model/mesh.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/channel.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/dynamicweight/dynamicweight.h"

namespace vestrel::plugin::serverconnector::grpc::dynamicweight {
namespace {

using namespace std::chrono_literals;

// Hands out a connection over one channel to the stand-in for every operation (a connection
// closes at its release, as the registry's short connections do).
class OneConnection final : public network::ConnectionManager {
 public:
  // The channel is made once and shared by the connections below, so releasing a connection
  // doesn't end the transport for the next call.
  explicit OneConnection(const std::string& address)
      : address_(address), channel_(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials())) {}
  void Destroy() override {}
  network::ClientInfo& GetClientInfo() override { return info_; }
  // Makes a new connection with its own id at each call and notes the requested cluster, which the
  // first test compares. The connection is acquired for opKey here, and the connector's matching
  // Release gives it back.
  cx_common::Result<network::ConnectionPtr> GetConnection(std::string_view opKey, const network::ClusterType& cluster,
                                                          bool) override {
    std::lock_guard lock(mu_);
    clusters.push_back(cluster);
    auto conn = std::make_shared<network::Connection>(network::ConnID{++ids_, {}, address_, nullptr},
                                                      std::make_shared<GrpcConnection>(channel_));
    if (!conn->acquire(opKey)) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "closed");
    return conn;
  }
  cx_common::Result<network::ConnectionPtr> GetConnectionByHashKey(std::string_view opKey,
                                                                   const network::ClusterType& cluster,
                                                                   const std::string&, bool n) override {
    return GetConnection(opKey, cluster, n);
  }
  cx_common::Result<network::ExpectedInstance> GetHashExpectedInstance(const network::ClusterType&,
                                                                       const std::string&) override {
    return network::ExpectedInstance{};
  }
  bool IsReady() const override { return true; }
  cx_common::Result<std::shared_ptr<network::AddressErrorQueue>> RegisterAddressingNotify(
      const network::ClusterType&) override {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "none");
  }
  void ReportConnectionDown(const network::ConnID&) override {}
  void ReportFail(const network::ConnID&, int32_t, cx_common::Duration) override {}
  void ReportSuccess(const network::ConnID&, int32_t, cx_common::Duration) override {}
  void SetConnCreator(network::ConnCreator*) override {}
  void Start() override {}
  void UpdateServers(const model::ServiceEventKey&) override {}

  std::vector<network::ClusterType> clusters;

 private:
  std::mutex mu_;
  uint32_t ids_ = 0;
  std::string address_;
  std::shared_ptr<::grpc::Channel> channel_;
  network::ClientInfo info_;
};

// Keeps every event it is handed.
class Events final : public localregistry::common::EventHandler {
 public:
  std::string GetBusiness() const override { return {}; }
  ::api::v1::model::MeshConfig GetMeshConfig() const override { return {}; }
  ::api::v1::model::MeshResource GetMeshResource() const override { return {}; }
  std::string GetRevision() const override { return {}; }
  std::string GetTag() const override { return {}; }
  bool IsServiceSupportIncrement() const override { return false; }
  bool OnServiceUpdate(localregistry::common::ServiceEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    // The connector discards this result, so the handler goes on receiving events.
    return false;
  }
  // Takes the lock because tests poll the count while the connector's processing thread is still
  // adding events.
  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<localregistry::common::ServiceEvent> events;
};

// Builds the whole chain for one test: seeded server, manager, connector. Each service gets the
// same two instances on port 80 in namespace "ns".
struct Fixture {
  explicit Fixture(std::vector<std::string> services = {"svc"}) {
    std::vector<testing_vestrel::SeedService> seed;
    for (const auto& s : services) {
      testing_vestrel::SeedService svc;
      svc.ns = "ns";
      svc.name = s;
      for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
        testing_vestrel::SeedInstance inst;
        inst.host = host;
        inst.port = 80;
        svc.instances.push_back(inst);
      }
      seed.push_back(svc);
    }
    auto started = testing_vestrel::Standin::Start(testing_vestrel::StandinOptions{}, seed);
    // A constructor can't use the ASSERT macros, which return from the function, so a failed start
    // is only recorded here. The error text is evaluated only when the check fails.
    EXPECT_TRUE(started) << started.error().Message();
    standin = std::move(*started);
    manager = std::make_unique<OneConnection>(standin->Address());
    Options o;
    o.connManager = manager.get();
    o.channelOf = [](const network::Connection& c) { return ChannelOf(c); };
    // Short enough for many rounds within a test: a wait of 100 ms spans about five ticks.
    o.tickInterval = 20ms;
    o.messageTimeout = 1s;
    connector = std::make_unique<AsyncDynamicWeightConnector>(std::move(o));
  }
  std::shared_ptr<ServiceEventHandler> Handler(const std::string& service, std::shared_ptr<Events> events,
                                               model::EventType type = model::EventDynamicWeightQuery) {
    auto h = std::make_shared<ServiceEventHandler>();
    h->ServiceEventKey = model::ServiceEventKey{{"ns", service}, type};
    h->Handler = std::move(events);
    return h;
  }
  // Filters the server's record by full method path, "Query" or "Report", and keeps the order in
  // which the server lists the calls.
  std::vector<testing_vestrel::CallRecord> Calls(const std::string& method) const {
    std::vector<testing_vestrel::CallRecord> out;
    for (auto& c : standin->Calls()) {
      if (c.method == "/v1.DynamicWeightGRPC/" + method) out.push_back(c);
    }
    return out;
  }
  // Waits up to 5 s of real time for `done`.
  template <typename F>
  static bool Eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, since the condition may have come true during the final sleep.
    return done();
  }
  // The order of these members matters: they are destroyed in reverse, so the connector joins its
  // threads before the manager it points to and the server go away.
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::unique_ptr<OneConnection> manager;
  std::unique_ptr<AsyncDynamicWeightConnector> connector;
};

// The number after "msgId": in the recorded JSON (quoted or not), 0 without one.
uint64_t MsgIdOf(const std::string& json) {
  size_t at = json.find("\"msgId\":");
  if (at == std::string::npos) return 0;
  // Skips the eight characters of "msgId": with its quotes and colon. For "msgId":"12" the loop
  // then passes the quote, reads 1 and then 1 * 10 + 2 = 12. Protobuf's JSON form writes 64-bit
  // integers as strings, hence the optional quote.
  at += 8;
  while (at < json.size() && (json[at] == '"' || json[at] == ' ')) ++at;
  uint64_t v = 0;
  while (at < json.size() && json[at] >= '0' && json[at] <= '9') v = v * 10 + static_cast<uint64_t>(json[at++] - '0');
  return v;
}

// Mixes repeated queries with one report and checks that both draw their ids from the same counter
// without gaps.
TEST(DynamicWeightConnectorTest, MessageIdsFollowOneAnotherAcrossQueriesAndReports) {
  Fixture f;
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(f.connector->RegisterServiceHandler(f.Handler("svc", events)));
  model::DynamicWeightReportRequest report;
  report.Namespace = "ns";
  report.Service = "svc";
  report.InstanceID = "i-1";
  report.Host = "10.0.0.1";
  report.Port = 80;
  ASSERT_TRUE(f.connector->Report(report));
  // Three answered queries and one report make the at least four ids that are required further
  // down.
  ASSERT_TRUE(Fixture::Eventually([&] { return events->Count() >= 3 && !f.Calls("Report").empty(); }));
  f.connector->Destroy();
  std::vector<uint64_t> ids;
  for (const auto& c : f.standin->Calls()) {
    if (c.method.rfind("/v1.DynamicWeightGRPC/", 0) == 0) ids.push_back(MsgIdOf(c.request));
  }
  ASSERT_GE(ids.size(), 4u);
  // Gapless ids rely on the single processing thread: it takes an id and finishes that call before
  // it takes the next one.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "one process-wide sequence";
  // Not compared with exactly 1, because other tests in the same process may have used ids before.
  // A request without an id would show up as 0 and fail here.
  EXPECT_GE(ids[0], 1u);
  EXPECT_EQ(f.Calls("Report").size(), 1u) << "a report is sent once";
  EXPECT_EQ(f.manager->clusters.front(), "dynamicWeight");
  const uint64_t next = NextDynamicWeightMsgId();
  EXPECT_GT(next, ids.back());
}

// Runs one fixture per case and checks what the handler gets for a good answer, for server error
// codes and for answers that fail validation.
TEST(DynamicWeightConnectorTest, AnswersReachTheHandlerByTheirCode) {
  struct Case {
    const char* name;
    std::string service;  // "missing": the stand-in answers 400301
    std::optional<testing_vestrel::Fault> fault;
    bool delivered;
    model::ErrCode error;  // 0: none
  };
  testing_vestrel::Fault class500;
  class500.method = "Query";
  class500.kind = testing_vestrel::FaultKind::kMalformed;
  class500.malformed = testing_vestrel::MalformedKind::kClass500;
  // Copies the method and kind from class500 and changes only the way in which the answer is
  // malformed.
  testing_vestrel::Fault noKey = class500;
  noKey.malformed = testing_vestrel::MalformedKind::kNoService;
  testing_vestrel::Fault otherCode;
  otherCode.method = "Query";
  otherCode.kind = testing_vestrel::FaultKind::kCode;
  otherCode.code = 400100;
  const std::vector<Case> cases = {
      {"200000", "svc", std::nullopt, true, 0},
      {"400301: service not found", "missing", std::nullopt, true, model::ErrCodeServiceNotFound},
      {"another 400 code: a server error", "svc", otherCode, true, model::ErrCodeServerUserError},
      {"class 500: not delivered", "svc", class500, false, 0},
      {"no key: not delivered", "svc", noKey, false, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Added before the registration, so that already the first query meets the fault.
    if (c.fault) f.standin->AddFault(*c.fault);
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(f.connector->RegisterServiceHandler(f.Handler(c.service, events)));
    // Waits for calls, not events, because two of the cases deliver none. Calls run one after
    // another, so once the second query is recorded the first has been handled completely, its
    // event included.
    ASSERT_TRUE(Fixture::Eventually([&] { return f.Calls("Query").size() >= 2; })) << c.name;
    f.connector->Destroy();
    if (!c.delivered) {
      EXPECT_EQ(events->Count(), 0u) << c.name;
      continue;
    }
    ASSERT_GE(events->Count(), 1u) << c.name;
    const auto& e = events->events.front();
    const model::ServiceEventKey want{{"ns", c.service}, model::EventDynamicWeightQuery};
    EXPECT_EQ(e.Key, want) << c.name;
    // The answer is attached even when the event carries an error.
    ASSERT_NE(e.RealValue, nullptr) << c.name;
    if (c.error == 0) {
      EXPECT_FALSE(e.Error) << c.name;
    } else {
      ASSERT_TRUE(e.Error) << c.name;
      EXPECT_EQ(model::GetErrorCodeFromError(&*e.Error), c.error) << c.name;
    }
    if (c.error == model::ErrCodeServiceNotFound) {
      // Pins the exact text, which names the service by the event key's own String form.
      EXPECT_EQ(model::AsSDKError(*e.Error)->ErrorDetail(), "service " + want.String() + " not found");
    }
  }
}

TEST(DynamicWeightConnectorTest, AnsweredWeightsApplyByHostPortAndVpc) {
  Fixture f;
  f.standin->SetDynamicWeights("ns", "svc", {{"10.0.0.1:80:", 7}});
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(f.connector->RegisterServiceHandler(f.Handler("svc", events)));
  ASSERT_TRUE(Fixture::Eventually([&] { return events->Count() >= 1; }));
  f.connector->Destroy();
  // The event holds the answer through a base type, so the cast also proves that the answer
  // message itself was delivered and not some other value.
  const auto* answer = dynamic_cast<const ::api::v1::model::DynamicWeightResponse*>(events->events[0].RealValue.get());
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->weights_size(), 1);
  EXPECT_EQ(answer->weights(0).key().host(), "10.0.0.1");
  EXPECT_EQ(answer->weights(0).key().port(), 80u);
  EXPECT_EQ(answer->weights(0).value(), 7u);
}

// Six services at 30 ms each need at least 180 ms per round, far more than the 20 ms tick. Due
// tasks therefore pile up, and the test passes only if they wait in the queue instead of being
// lost.
TEST(DynamicWeightConnectorTest, EverySubscribedServiceIsQueriedEveryTick) {
  const std::vector<std::string> services = {"s1", "s2", "s3", "s4", "s5", "s6"};
  Fixture f(services);
  // Each call takes longer than a tick, so a hand-off only to an idle processor would drop most.
  testing_vestrel::Fault slow;
  slow.method = "Query";
  slow.kind = testing_vestrel::FaultKind::kDelay;
  slow.delay = 30ms;
  f.standin->AddFault(slow);
  auto events = std::make_shared<Events>();
  for (const auto& s : services) ASSERT_TRUE(f.connector->RegisterServiceHandler(f.Handler(s, events)));
  ASSERT_TRUE(Fixture::Eventually([&] {
    std::map<std::string, int> per;
    for (const auto& c : f.Calls("Query")) {
      for (const auto& s : services) {
        // The name is matched with its quotes, so it must be a complete JSON string and not a part
        // of a longer one.
        if (c.request.find("\"" + s + "\"") != std::string::npos) ++per[s];
      }
    }
    for (const auto& s : services) {
      // A service not seen yet is inserted with a count of 0 by the lookup and so fails the check
      // as well. Two queries each show that a task is queued again after it ran.
      if (per[s] < 2) return false;
    }
    return true;
  })) << "every service queried again and again";
  f.connector->Destroy();
}

// Files one report for each of two instances of the same service and lets the first answer fail,
// to show that neither report displaces the other and that a failed one is repeated.
TEST(DynamicWeightConnectorTest, ReportsAreKeptPerInstanceAndUntilSent) {
  Fixture f;
  // The first report answer is a server failure: the report stays and is sent again.
  testing_vestrel::Fault failOnce;
  failOnce.method = "Report";
  failOnce.kind = testing_vestrel::FaultKind::kMalformed;
  failOnce.malformed = testing_vestrel::MalformedKind::kClass500;
  // Only one answer is spoiled. The calls then add up to three: one failed attempt, its repetition
  // and the other instance's report.
  failOnce.times = 1;
  f.standin->AddFault(failOnce);
  for (const std::string id : {"i-1", "i-2"}) {
    model::DynamicWeightReportRequest r;
    r.Namespace = "ns";
    r.Service = "svc";
    r.InstanceID = id;
    r.Host = "10.0.0.1";
    r.Port = 80;
    r.SetMetric("cpu", id == "i-1" ? "10" : "20");
    ASSERT_TRUE(f.connector->Report(r));
  }
  auto sent = [&] {
    std::set<std::string> ids;
    for (const auto& c : f.Calls("Report")) {
      for (const std::string id : {"i-1", "i-2"}) {
        if (c.request.find("\"" + id + "\"") != std::string::npos) ids.insert(id);
      }
    }
    return ids;
  };
  ASSERT_TRUE(Fixture::Eventually([&] { return sent().size() == 2 && f.Calls("Report").size() >= 3; }));
  // Leaves about five more ticks in which a report wrongly kept in the table would be sent again
  // and push the count above three.
  std::this_thread::sleep_for(100ms);
  f.connector->Destroy();
  EXPECT_EQ(f.Calls("Report").size(), 3u) << "two reports, one sent twice, none after it was sent";
}

// Registration accepts any event type; it is processUpdateTask that refuses this one, before it
// asks for a connection.
TEST(DynamicWeightConnectorTest, AnotherEventTypeIsNeverSentAndStaysRegistered) {
  Fixture f;
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(f.connector->RegisterServiceHandler(f.Handler("svc", events, model::EventInstances)));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(f.Calls("Query").empty());
  EXPECT_EQ(events->Count(), 0u);
  EXPECT_TRUE(f.connector->DeRegisterServiceHandler(model::ServiceEventKey{{"ns", "svc"}, model::EventInstances}));
  // Deregistering a key that was never filed succeeds as well.
  EXPECT_TRUE(f.connector->DeRegisterServiceHandler(model::ServiceEventKey{{"ns", "none"}, model::EventInstances}));
  f.connector->Destroy();
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc::dynamicweight
