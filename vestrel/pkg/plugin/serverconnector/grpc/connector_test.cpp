#include <openssl/sha.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/vestrel/standin.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover_testing.h"

namespace vestrel::plugin::serverconnector::grpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// SHA-256 as 64 lower-case hex digits, the form in which the signature header is compared. The
// buffer holds two digits and the terminating null, so each byte is appended as exactly two
// characters.
std::string Digest(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The shape "^[1235][0-9]{1,10}$" of a request id.
bool RequestIdShape(const std::string& id) {
  // One leading kind digit and one to ten more digits give a length of 2 to 11. The first
  // character is checked against the allowed kinds, then the whole text is checked for anything
  // that is not a digit.
  return id.size() >= 2 && id.size() <= 11 && std::string_view("1235").find(id[0]) != std::string_view::npos &&
         id.find_first_not_of("0123456789") == std::string::npos;
}

// A loopback port nobody listens on.
int ClosedPort() {
  // The port in the address stays zero, so bind lets the system choose a free one and getsockname
  // reads it back. The socket never listens and is closed before the return, so a connect to that
  // port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The registry's own services pointed at addresses, the call results kept: the double the
// discover connector's tests use too.
using discover::testing::FakeEngine;
using discover::testing::SeenResult;

// Keeps every line written at debug level or above.
class CaptureLogger final : public log::Logger {
 public:
  bool IsLevelEnabled(int level) const override { return level >= log::DebugLog; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view message) override {
    // The connector may log from several threads at once, so writing and reading share this lock.
    // Lines hands out a copy, which a test can walk while logging goes on.
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The settings of one test set-up, for both ends: `standin` configures the server, the other
// fields the client. They are independent, so a signing test must give the app id and token to
// both sides.
struct Peers {
  testing_vestrel::StandinOptions standin;
  std::string appId, appToken, bindIP;
  int64_t maxRecv = 0;
  // When set, the client runs on a fake clock fixed at this time, which makes the timestamp header
  // and the signature predictable.
  std::optional<cx_common::WallTime> wallClock;
  bool enableTLS = false;
  std::string caFile;
};

// A stand-in fault for every key of a method.
testing_vestrel::Fault F(std::string method, testing_vestrel::FaultKind kind, uint32_t code = 500000,
                         std::chrono::milliseconds delay = 0ms, int times = -1, int status = 14) {
  testing_vestrel::Fault f;
  f.method = std::move(method);
  f.kind = kind;
  f.code = code;
  f.delay = delay;
  f.times = times;
  f.status = status;
  return f;
}

class ConnectorTest : public ::testing::Test {
 public:
  // Done once before the first test, because Start expects the "grpc" section of the configuration
  // to be a GrpcNetworkRecord.
  static void SetUpTestSuite() { config::RegisterPluginConfigKinds(); }

  void Start(Peers s = {}) {
    auto started = testing_vestrel::Standin::Start(s.standin, {testing_vestrel::SeedService{"ns", "svc", "", {}, {}}});
    ASSERT_TRUE(started) << started.error().Text();
    standin = std::move(*started);
    cfg = config::NewDefaultConfiguration({standin->Address()});
    auto* global = cfg->GetGlobal();
    global->GetAuthority()->SetAppId(s.appId);
    global->GetAuthority()->SetAppToken(s.appToken);
    global->GetAPI()->SetBindIP(s.bindIP);
    {
      auto rec = std::dynamic_pointer_cast<config::GrpcNetworkRecord>(global->GetServerConnector()->GetPluginConfig("grpc"));
      ASSERT_NE(rec, nullptr);
      // Zero keeps the default limit. These settings have to be written before Init, which fixes
      // the connector's state.
      if (s.maxRecv != 0) rec->SetMaxCallRecvMsgSize(s.maxRecv);
      rec->SetEnableTLS(s.enableTLS);
      rec->SetCAFile(s.caFile);
    }
    cx_common::ClockPtr clock;
    if (s.wallClock) clock = std::make_shared<cx_common::FakeClock>(*s.wallClock);
    valueCtx = model::NewValueContext(clock);
    engine = std::make_shared<FakeEngine>();
    for (const char* svc : {"vestrel.discover", "vestrel.healthcheck"}) {
      engine->where[svc] = {"127.0.0.1", static_cast<uint32_t>(standin->Port())};
    }
    valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    auto made = network::NewConnectionManager(*cfg, valueCtx.get());
    ASSERT_TRUE(made);
    mgr = std::move(*made);
    InitContext ctx;
    ctx.Config = cfg.get();
    ctx.ValueCtx = valueCtx.get();
    ctx.ConnManager = mgr.get();
    ctx.PluginIndex = 1;
    ctx.SDKContextID = "sdk-1";
    connector = std::make_unique<Connector>();
    ASSERT_TRUE(connector->Init(ctx));
    // Ready at once, so that no call waits for the discover cluster.
    mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventInstances});
    mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventRouting});
  }

  // The connector goes before the manager, since it keeps a plain pointer to it, and the server
  // stops last. The null checks let this run after a Start that ended early, and a second time
  // when a test has already called it by hand.
  void TearDown() override {
    if (connector) (void)connector->Destroy();  // returns no error
    connector.reset();
    mgr.reset();
    if (standin) standin->Stop();
  }

  model::InstanceRegisterRequest Registration(std::string host = "10.9.0.1", int port = 8080) {
    model::InstanceRegisterRequest r;
    r.Service = "svc";
    r.Namespace = "ns";
    r.Host = std::move(host);
    r.Port = port;
    r.SetTimeout(2s);
    return r;
  }
  // Names the same instance as Registration does by default, for the request types that share
  // these fields: deregistration and heartbeat.
  template <typename R>
  R Identity(std::string host = "10.9.0.1", int port = 8080) {
    R r;
    r.Service = "svc";
    r.Namespace = "ns";
    r.Host = std::move(host);
    r.Port = port;
    r.SetTimeout(2s);
    return r;
  }

  std::vector<testing_vestrel::CallRecord> CallsOf(const std::string& method) {
    std::vector<testing_vestrel::CallRecord> out;
    for (auto& c : standin->Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the connector goes before the manager, value
  // context and configuration whose plain pointers it was given at Init. Keep that order when
  // adding a member.
  std::unique_ptr<testing_vestrel::Standin> standin;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  model::ValueContextPtr valueCtx;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<network::ConnectionManager> mgr;
  std::unique_ptr<Connector> connector;
};

// The code is empty on success and also when the error is no SDKError; the text tells these two
// apart. `detail` is the SDK error's own message, `text` the complete wording.
struct Outcome {
  std::optional<model::ErrCode> code;
  std::string detail;
  std::string text;
};
// A Status is a Result too, so this one template serves calls that return a value and calls that
// return only success or failure.
template <typename T>
Outcome OutcomeOf(const cx_common::Result<T>& r) {
  if (r) return {};
  const model::SDKError* e = model::AsSDKError(r.error());
  return {e ? std::optional(e->ErrorCode()) : std::nullopt, e ? e->ErrorDetail() : "", r.error().Text()};
}

TEST(ConnectorPluginTest, NameTypeAndEnabledUnlessTheClientRunsWithAnAgent) {
  Connector c;
  EXPECT_EQ(c.Name(), "grpc");
  EXPECT_EQ(c.Type(), 4097u);
  struct Case {
    int mode;
    bool enabled;
  };
  for (const Case& k : {Case{0, true}, Case{1, false}, Case{2, true}}) {
    auto cfg = config::NewDefaultConfiguration({});
    cfg->GetGlobal()->GetSystem()->SetMode(k.mode);
    EXPECT_EQ(c.IsEnable(*cfg), k.enabled) << k.mode;
  }
  // Both are made at Init, so a connector that was only constructed has neither to give.
  EXPECT_EQ(c.GetAsyncRateLimitConnector(), nullptr);
  EXPECT_EQ(c.GetAsyncDynamicWeightConnector(), nullptr);
}

TEST(ConnectorPluginTest, ReceiveLimitDefaultsAndBounds) {
  struct Case {
    int64_t set;
    int64_t after;
    bool ok;
  };
  // SetDefault replaces zero and negative values by 52428800 (50 MiB) and leaves positive ones
  // alone; Verify then applies the upper bound of 524288000 (500 MiB). So 524288001 passes through
  // SetDefault unchanged and is refused by Verify, while 1 is accepted.
  const Case cases[] = {{0, 52428800, true}, {-1, 52428800, true}, {524288000, 524288000, true},
                        {524288001, 524288001, false}, {1, 1, true}};
  for (const Case& c : cases) {
    config::GrpcNetworkRecord rec;
    rec.SetMaxCallRecvMsgSize(c.set);
    rec.SetDefault();
    EXPECT_EQ(rec.GetMaxCallRecvMsgSize(), c.after) << c.set;
    auto st = rec.Verify();
    EXPECT_EQ(st.has_value(), c.ok) << c.set;
    if (!st) {
      EXPECT_THAT(st.error().Text(), HasSubstr("grpc.maxCallRecvMsgSize must be int (0, 524288000]"));
    }
  }
}

TEST(ParseDialTargetTest, UnixSocketsAndTcpAddresses) {
  struct Case {
    const char* target;
    DialTarget want;
  };
  const Case cases[] = {
      {"unix:sock", {"unix", "sock"}},
      {"unix:///run/a.sock", {"unix", "/run/a.sock"}},
      {"unix://name", {"unix", "name"}},
      {"10.0.0.1:8081", {"tcp", "10.0.0.1:8081"}},
      {"dns:///host:80", {"tcp", "dns:///host:80"}},
      {"unixy:sock", {"tcp", "unixy:sock"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDialTarget(c.target), c.want) << c.target;
}

TEST_F(ConnectorTest, AClosedPortFailsWithinTheConnectTimeout) {
  Start();
  network::ClientInfo info;
  const auto start = std::chrono::steady_clock::now();
  // No bind address is set, so gRPC dials: it may retry the refused port, and CreateConnection
  // gives up when the 500 ms are over. The limit of 1500 ms below leaves room for a slow machine.
  // The client's address is learnt only once the channel is up, so a failed dial teaches it
  // nothing.
  auto conn = connector->CreateConnection("127.0.0.1:" + std::to_string(ClosedPort()), 500ms, info);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(conn);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(info.GetIPString(), "");
}

TEST_F(ConnectorTest, WithTLSTheConnectorNeverFallsBackToPlainText) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string text;
  };
  // The two cases fail at different points. A plain-text server never completes the TLS handshake,
  // so the dial waits out its 300 ms; an unreadable CA file fails while the credentials are built,
  // before there is a channel.
  const Case cases[] = {
      {"plain-text server", "", "context deadline exceeded"},
      {"unreadable CA file", "/nonexistent/ca.pem", "fail to read caFile /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    Peers s;
    s.enableTLS = true;
    s.caFile = c.caFile;
    Start(s);
    network::ClientInfo info;
    auto conn = connector->CreateConnection(standin->Address(), 300ms, info);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.text)) << c.name;
    EXPECT_TRUE(CallsOf("/v1.VestrelGRPC/RegisterInstance").empty());
    TearDown();
    // Dropped here so that the TearDown the framework runs after the test finds no server to stop
    // a second time.
    standin.reset();
  }
}

TEST_F(ConnectorTest, TheFirstConnectionTeachesTheClientItsAddress) {
  Start();
  network::ClientInfo info;
  auto first = connector->CreateConnection(standin->Address(), 2s, info);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(info.GetIPString(), "127.0.0.1");
  const std::string key = info.GetHashKey();
  ASSERT_TRUE(key.starts_with("127.0.0.1:")) << key;
  EXPECT_GT(std::stoi(key.substr(10)), 0) << key;
  // The client now has an IP, so CreateConnection skips learning. Were it to learn again, the new
  // socket's port would change the hash key, and with it the server chosen in a hashed cluster.
  auto second = connector->CreateConnection(standin->Address(), 2s, info);
  ASSERT_TRUE(second);
  EXPECT_EQ(info.GetHashKey(), key);
  EXPECT_EQ(info.GetIPString(), "127.0.0.1");
}

TEST_F(ConnectorTest, EveryCallCarriesTheUserAgentAndARequestIdOfItsKind) {
  Start();
  ASSERT_TRUE(connector->RegisterInstance(Registration()));
  (void)connector->Heartbeat(Identity<model::InstanceHeartbeatRequest>());  // refused: no TTL check; still sent
  ASSERT_TRUE(connector->DeregisterInstance(Identity<model::InstanceDeRegisterRequest>()));
  model::ReportClientRequest report;
  report.Version = "2.5.12";
  report.Timeout = 2s;
  ASSERT_TRUE(connector->ReportClient(report));
  struct Case {
    const char* method;
    char kind;
  };
  // The first digit of a request id tells the kind of call. One record per method also shows that
  // a call is sent once, the refused heartbeat included.
  const Case cases[] = {{"/v1.VestrelGRPC/RegisterInstance", '1'},
                        {"/v1.VestrelGRPC/DeregisterInstance", '2'},
                        {"/v1.VestrelGRPC/Heartbeat", '3'},
                        {"/v1.VestrelGRPC/ReportClient", '5'}};
  for (const Case& c : cases) {
    auto calls = CallsOf(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.method;
    const std::string& id = calls[0].metadata["request-id"];
    EXPECT_TRUE(RequestIdShape(id)) << c.method << " " << id;
    EXPECT_EQ(id.front(), c.kind) << c.method;
    // gRPC adds its own token after the primary agent.
    EXPECT_THAT(calls[0].metadata["user-agent"], StartsWith("vestrel-cpp/2.5.12 ")) << c.method;
    EXPECT_THAT(calls[0].peer, HasSubstr("127.0.0.1:"));
  }
}

TEST_F(ConnectorTest, ABindIPBecomesTheSourceAddress) {
  struct Case {
    const char* bindIP;
    const char* peer;
  };
  for (const Case& c : {Case{"127.0.0.2", "127.0.0.2:"}, Case{"localhost", "127.0.0.1:"}}) {
    Peers s;
    s.bindIP = c.bindIP;
    Start(s);
    auto reg = connector->RegisterInstance(Registration());
    ASSERT_TRUE(reg) << reg.error().Text();
    auto calls = CallsOf("/v1.VestrelGRPC/RegisterInstance");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].peer, HasSubstr(c.peer)) << c.bindIP;
    // The first nine characters are the expected address without its colon. For a bound plain-TCP
    // connection the address is learnt from the dialled socket itself, with no probe connection.
    EXPECT_EQ(mgr->GetClientInfo().GetIPString(), std::string(c.peer).substr(0, 9)) << c.bindIP;
    TearDown();
    standin.reset();
  }
}

TEST_F(ConnectorTest, SignaturesTheStandinChecks) {
  Peers s;
  s.standin.appId = "app";
  s.standin.appToken = "tok";
  s.appId = "app";
  s.appToken = "tok";
  s.wallClock = cx_common::WallTime(std::chrono::seconds(1700000000));
  Start(s);
  auto reg = connector->RegisterInstance(Registration());
  ASSERT_TRUE(reg) << reg.error().Text();
  auto calls = CallsOf("/v1.VestrelGRPC/RegisterInstance");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata["app-id"], "app");
  EXPECT_EQ(calls[0].metadata["timestamp"], "1700000000");
  // A fixed literal, so this check does not depend on Digest or on a signed text put together in
  // the test. The client report below is checked the other way, from its text: method, host,
  // timestamp and token joined by "#".
  EXPECT_EQ(calls[0].metadata["signature"], "6a80e582353eeb2cfac69235bfc46c27cc316fef0001ef4ea2abeb7d255c3e1b");

  // The client form signs the host.
  model::ReportClientRequest report;
  report.Host = "10.8.0.1";
  report.Version = "2.5.12";
  report.Timeout = 2s;
  ASSERT_TRUE(connector->ReportClient(report));
  auto reports = CallsOf("/v1.VestrelGRPC/ReportClient");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].metadata["signature"], Digest("/v1.VestrelGRPC/ReportClient#10.8.0.1#1700000000#tok"));
}

TEST_F(ConnectorTest, SignatureVariantsOfAppIdAndToken) {
  struct Case {
    const char* name;
    std::string appId, token;
    bool headers;
    std::string signedText;
  };
  // The app id alone decides whether the three headers are sent. With an app id but no token the
  // call is still signed, and the signed text ends with the "#" that would precede the token.
  const Case cases[] = {
      {"no app id", "", "tok", false, ""},
      {"no token", "app", "", true, "/v1.VestrelGRPC/RegisterInstance#svc#ns#1700000000#"},
  };
  for (const Case& c : cases) {
    Peers s;
    s.standin.appId = c.appId;
    s.standin.appToken = c.token;
    s.appId = c.appId;
    s.appToken = c.token;
    s.wallClock = cx_common::WallTime(std::chrono::seconds(1700000000));
    Start(s);
    ASSERT_TRUE(connector->RegisterInstance(Registration())) << c.name;
    auto calls = CallsOf("/v1.VestrelGRPC/RegisterInstance");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadata.contains("signature"), c.headers) << c.name;
    EXPECT_EQ(calls[0].metadata.contains("app-id"), c.headers) << c.name;
    EXPECT_EQ(calls[0].metadata.contains("timestamp"), c.headers) << c.name;
    if (c.headers) {
      EXPECT_EQ(calls[0].metadata["signature"], Digest(c.signedText)) << c.name;
    }
    TearDown();
    standin.reset();
  }
}

TEST_F(ConnectorTest, AnAnswerOverTheReceiveLimitFailsTheCall) {
  Peers s;
  // The limit applies to each message, so the connection still comes up and the call itself fails.
  // That the limit and the gRPC status code are both 8 is a coincidence.
  s.maxRecv = 8;  // every answer is larger
  Start(s);
  auto reg = connector->RegisterInstance(Registration());
  Outcome o = OutcomeOf(reg);
  EXPECT_EQ(o.code, model::ErrCodeNetworkError);
  EXPECT_THAT(o.text, HasSubstr("code = 8"));  // RESOURCE_EXHAUSTED
}

TEST_F(ConnectorTest, AnswerCodesBecomeResultsAndErrors) {
  struct Case {
    const char* name;
    std::function<void(ConnectorTest&)> arrange;
    std::function<cx_common::Status(ConnectorTest&)> call;
    std::optional<model::ErrCode> code;
    std::string detailStart;
    std::optional<SeenResult> result;  // the last result fed to the engine
  };
  auto registerOk = [](ConnectorTest& t) -> cx_common::Status {
    auto r = t.connector->RegisterInstance(t.Registration());
    if (!r) return std::unexpected(r.error());
    return cx_common::Ok();
  };
  auto beat = [](ConnectorTest& t) { return t.connector->Heartbeat(t.Identity<model::InstanceHeartbeatRequest>()); };
  // The caller's outcome and the fed result are separate. Code 400202 is fed as RetSuccess with
  // 2006 for both calls, yet deregistration succeeds and the heartbeat fails as a user error.
  // 500123 is fed as RetFail. Dropped and late replies both give 2003, a connection that could not
  // be made 2001.
  const Case cases[] = {
      {"register 200000", [](ConnectorTest&) {}, registerOk, std::nullopt, "", SeenResult{model::RetSuccess, 0}},
      {"deregister 400202", [](ConnectorTest&) {},
       [](ConnectorTest& t) { return t.connector->DeregisterInstance(t.Identity<model::InstanceDeRegisterRequest>()); },
       std::nullopt, "", SeenResult{model::RetSuccess, 2006}},
      {"heartbeat 400202", [](ConnectorTest&) {}, beat, model::ErrCodeServerUserError,
       "fail to InstanceHeartbeat, request ", SeenResult{model::RetSuccess, 2006}},
      {"heartbeat 500123",
       [](ConnectorTest& t) { t.standin->AddFault(F("Heartbeat", testing_vestrel::FaultKind::kCode, 500123)); },
       [](ConnectorTest& t) {
         auto withTTL = t.Registration();
         withTTL.SetTTL(5);  // the stand-in refuses beats of an instance without a TTL check first
         // EXPECT, because an ASSERT cannot be used in a lambda that returns a value. This
         // registration feeds a result of its own, which is one reason the loop looks at the last
         // result and not at their number.
         EXPECT_TRUE(t.connector->RegisterInstance(withTTL));
         return t.connector->Heartbeat(t.Identity<model::InstanceHeartbeatRequest>());
       },
       model::ErrCodeServerException, "fail to InstanceHeartbeat, request ", SeenResult{model::RetFail, 2002}},
      {"no code",
       [](ConnectorTest& t) { t.standin->AddFault(F("RegisterInstance", testing_vestrel::FaultKind::kCode, 0)); },
       registerOk, model::ErrCodeServerUserError, "fail to RegisterInstance, request ",
       SeenResult{model::RetSuccess, 2100}},
      {"server gone mid-call",
       [](ConnectorTest& t) { t.standin->AddFault(F("RegisterInstance", testing_vestrel::FaultKind::kDrop, 500000, 0ms, 1)); },
       registerOk, model::ErrCodeNetworkError, "fail to RegisterInstance, request ", SeenResult{model::RetFail, 2003}},
      {"reply after the time-out",
       [](ConnectorTest& t) {
         t.standin->AddFault(F("RegisterInstance", testing_vestrel::FaultKind::kDelay, 500000, 1500ms));
       },
       [](ConnectorTest& t) -> cx_common::Status {
         auto req = t.Registration();
         req.SetTimeout(200ms);
         auto r = t.connector->RegisterInstance(req);
         if (!r) return std::unexpected(r.error());
         return cx_common::Ok();
       },
       model::ErrCodeNetworkError, "fail to RegisterInstance, request ", SeenResult{model::RetFail, 2003}},
      {"no connection",
       [](ConnectorTest& t) { t.engine->where["vestrel.discover"] = {"127.0.0.1", static_cast<uint32_t>(ClosedPort())}; },
       registerOk, model::ErrCodeNetworkError, "fail to get connection, opKey RegisterInstance",
       SeenResult{model::RetFail, 2001}},
      {"after Destroy", [](ConnectorTest& t) { (void)t.connector->Destroy(); }, registerOk,
       model::ErrCodeInvalidStateError, "SDK context has destroyed", std::nullopt},
  };
  for (const Case& c : cases) {
    Start();
    c.arrange(*this);
    // Counted after `arrange`, so that only what the call itself feeds is measured; after Destroy
    // the count must not move.
    const auto before = engine->Results().size();
    Outcome o = OutcomeOf(c.call(*this));
    EXPECT_EQ(o.code, c.code) << c.name << ": " << o.text;
    EXPECT_THAT(o.detail, StartsWith(c.detailStart)) << c.name;
    auto results = engine->Results();
    if (c.result) {
      ASSERT_GT(results.size(), before) << c.name;
      EXPECT_EQ(results.back().status, c.result->status) << c.name;
      EXPECT_EQ(results.back().code, c.result->code) << c.name;
    } else {
      EXPECT_EQ(results.size(), before) << c.name;
    }
    TearDown();
    standin.reset();
  }
}

TEST_F(ConnectorTest, RegisteringAnExistingInstanceReturnsItsId) {
  Start();
  auto first = connector->RegisterInstance(Registration());
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->Existed);
  EXPECT_FALSE((*first)->InstanceID.empty());
  // The same service, host and port again. The server's answer that the instance exists is a
  // success for the caller, told apart only by `Existed`.
  auto again = connector->RegisterInstance(Registration());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Existed);
  EXPECT_EQ((*again)->InstanceID, (*first)->InstanceID);
}

TEST_F(ConnectorTest, ClientReportAcceptsAnUnknownHostAndSendsTheLearntIP) {
  Start();
  model::ReportClientRequest report;
  report.Version = "2.5.12";
  report.Timeout = 2s;
  auto ok = connector->ReportClient(report);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Region, "standin-region");
  // The first connection taught the client its address: the report went out under it.
  auto calls = CallsOf("/v1.VestrelGRPC/ReportClient");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].request, HasSubstr("\"host\":\"127.0.0.1\""));

  // The same report now gets 404001. The connector turns it into a successful answer with default
  // contents, and the region of the first report must not be carried over. The engine is still
  // told 2009, with a success status.
  standin->AddFault(F("ReportClient", testing_vestrel::FaultKind::kCode, 404001));
  auto unknown = connector->ReportClient(report);
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ((*unknown)->Mode, model::ModeNoAgent);
  EXPECT_EQ((*unknown)->Host, "");
  EXPECT_EQ((*unknown)->Region, "");
  auto results = engine->Results();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back().code, 2009);
  EXPECT_EQ(results.back().status, model::RetSuccess);
}

TEST_F(ConnectorTest, APlantedTokenReachesNoLogAndNoErrorText) {
  auto capture = std::make_shared<CaptureLogger>();
  log::LoggerRegistry& loggers = log::Loggers(model::Version::kCurrent);
  // The creator ignores its options and returns the one capture object, so the base and network
  // loggers write to the same list.
  loggers.RegisterLoggerCreator("capture", [capture](const std::string&, const log::Options&, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(std::shared_ptr<log::Logger>(capture));
  });
  for (auto kind : {log::BaseLogger, log::NetworkLogger}) {
    log::Options o = log::DefaultOptions(kind);
    o.LogLevel = log::DebugLog;
    ASSERT_TRUE(loggers.ConfigLogger(kind, "capture", o));
  }
  const std::string token = "planted-Token-7f3a91";
  // Started only after the loggers are swapped, so that the lines of Init and of dialling are
  // searched too.
  Start();
  standin->AddService(testing_vestrel::SeedService{"ns", "svc", "the-real-token", {}, {}});
  std::vector<std::string> errors;
  auto req = Registration();
  req.ServiceToken = token;
  auto refused = connector->RegisterInstance(req);  // a wrong token: 401000
  ASSERT_FALSE(refused);
  errors.push_back(refused.error().Text());
  // The first refusal came as an answer code; this fault ends the call without one, so the error
  // text is built on another path that must mask the token as well.
  standin->AddFault(F("RegisterInstance", testing_vestrel::FaultKind::kEndStream, 500000, 0ms, 1));
  auto failed = connector->RegisterInstance(req);
  ASSERT_FALSE(failed);
  errors.push_back(failed.error().Text());
  auto beat = Identity<model::InstanceHeartbeatRequest>();
  beat.ServiceToken = token;
  auto beatErr = connector->Heartbeat(beat);
  ASSERT_FALSE(beatErr);
  errors.push_back(beatErr.error().Text());

  // The loggers are shared by the whole process, so the usual kind is put back before the lines
  // are read; later tests then no longer write to this capture.
  for (auto kind : {log::BaseLogger, log::NetworkLogger}) (void)loggers.ConfigLogger(kind, "zaplog", log::DefaultOptions(kind));
  const auto lines = capture->Lines();
  // Guards against an empty proof: if no request had been logged, the search for the token would
  // pass without having tested anything.
  bool sawRequest = false;
  for (const std::string& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr(token)));
    if (l.find("request to send is") != std::string::npos) sawRequest = true;
  }
  EXPECT_TRUE(sawRequest) << "the requests were logged at debug level";
  for (const std::string& e : errors) {
    EXPECT_THAT(e, Not(HasSubstr(token)));
    EXPECT_THAT(e, HasSubstr("service_token"));  // the request is quoted, its token masked
  }
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc

namespace vestrel::plugin::serverconnector::grpc {
namespace {

TEST(ConnectorPluginTest, InitMakesTheDynamicWeightConnectorAndDestroyEndsIt) {
  auto cfg = config::NewDefaultConfiguration({});
  // Only the configuration is filled in: Init has to work without a connection manager or a value
  // context, and the dynamic weight connector has to exist even so.
  InitContext ctx;
  ctx.Config = cfg.get();
  Connector c;
  ASSERT_TRUE(c.Init(ctx));
  auto dw = c.GetAsyncDynamicWeightConnector();
  ASSERT_NE(dw, nullptr);
  EXPECT_EQ(c.GetAsyncDynamicWeightConnector(), dw) << "one per connector";
  model::DynamicWeightReportRequest r;
  r.Namespace = "ns";
  r.Service = "svc";
  // With no server configured, success here means that the report was accepted, not that it was
  // delivered.
  EXPECT_TRUE(dw->Report(r));  // starts its tasks, which Destroy must end
  EXPECT_TRUE(c.Destroy());
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc
