#include "framework/cx_common/json.h"
#include "vestrel/api/sdk_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "vestrel/api/client_testing.h"
#include "vestrel/api/consumer_api.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/plugin/statreporter/monitor/reporter.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/config.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/reporter.h"
#include "vestrel/pkg/plugin/statreporter/serviceroute/reporter.h"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ConnectionsTo;
using testing::Eventually;
using testing::StandinClients;
using testing::Threads;

// Takes the address of the error because GetErrorCodeFromError wants a pointer; the error only has
// to live for the duration of the call.
model::ErrCode CodeOf(const cx_common::Error& e) { return model::GetErrorCodeFromError(&e); }

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX", upper-case hexadecimal, Y one of 8, 9, A, B.
bool IsUpperV4(const std::string& uid) {
  // The length test comes first because the fixed indexes 14 and 19 below are read without a
  // further bounds check.
  if (uid.size() != 36) return false;
  // The groups are 8-4-4-4-12 characters long, so the dashes fall at 8, 8+1+4 = 13, 18 and 23.
  // Every other position must be a digit or A to F, so one lower-case letter fails the whole
  // string.
  for (size_t i = 0; i < uid.size(); ++i) {
    const char c = uid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version, 19 opens the fourth and holds the
  // variant. "00000000-0000-4000-8000-000000000000" passes; with 'C' at index 19 it would pass the
  // loop and fail here.
  return uid[14] == '4' && std::string_view("89AB").find(uid[19]) != std::string_view::npos;
}

// Drops the value and keeps the error, so that calls with different result types can sit in one
// table and be checked by one loop.
template <typename T>
cx_common::Status AsStatus(const cx_common::Result<T>& r) {
  if (r) return cx_common::Ok();
  return std::unexpected(r.error());
}

// Covers the two refusals that come before any plugin exists: a tree whose check fails and a null
// tree. Both give the invalid-config code, and the text tells them apart.
TEST(ClientStart, AFailingCheckStartsNothingButTheClock) {
  RegisterVestrel();
  (void)clock::InitClock(model::Version::kCurrent);
  // Counted after the clock was started above, because the clock outlives a failed start and would
  // otherwise show up as a leaked thread.
  const int before = Threads();
  std::shared_ptr<config::ConfigurationImpl> cfg = config::NewDefaultConfiguration({"127.0.0.1:1"});
  // A negative retry count is the single bad value in an otherwise default tree, so the field name
  // expected in the error text can only come from this setting.
  cfg->GetGlobal()->GetAPI()->SetMaxRetryTimes(-1);
  auto started = InitContextByConfig(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(CodeOf(started.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_THAT(started.error().Text(), HasSubstr("fail to verify input config"));
  EXPECT_THAT(started.error().Text(), HasSubstr("maxRetryTimes")) << "the check's error is the cause";
  // Compared at once and for equality, without polling: a refused tree must not have started a
  // thread at all, not even one that ends soon.
  EXPECT_EQ(Threads(), before);

  auto none = InitContextByConfig(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_THAT(none.error().Text(), HasSubstr("Configuration is nil"));
}

class ClientAgainstTheStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clients.standin);
    baseline = testing::SettledThreads(clients);
    baselineNames = testing::ThreadNames();
  }
  // Every thread the client made is gone and so is every connection to the stand-in.
  // Threads end a little after the calls that stop them (the stand-in's own server threads too):
  // the wait is generous for a loaded machine and ends as soon as they have.
  void ExpectNothingLeft() {
    // At most the baseline, not exactly it: a thread counted in the baseline may itself have ended
    // by now, and that is no leak.
    EXPECT_TRUE(Eventually([&] { return Threads() <= baseline; }, 10s))
        << Threads() << " threads, " << baseline << " before the client: " << testing::ThreadNames() << "; before: "
        << baselineNames;
    // Checked apart from the threads, because a socket can stay open after the thread that used it
    // has ended.
    EXPECT_TRUE(Eventually([&] { return ConnectionsTo(clients.standin->Port()) == 0; }, 10s))
        << ConnectionsTo(clients.standin->Port()) << " connections left open";
  }

  StandinClients clients;
  int baseline = 0;
  // Used only in the failure message, to show which thread is the extra one.
  std::string baselineNames;
};

// Shows the order inside a start: the defaulted tree is logged, then the plugins are set up, and
// an error there ends the start before the success line. The log is therefore still useful for
// finding a wrong setting.
TEST_F(ClientAgainstTheStandin, APluginInitFailureLogsTheDefaultedTreeThenFails) {
  // The capture has to be in place before the start, since the lines looked for below are written
  // while it runs.
  auto logs = testing::CaptureBaseLog();
  auto cfg = clients.Config();
  // With an agent the "grpc" connector stays off, and the local cache has no connector to use.
  cfg->GetGlobal()->GetSystem()->SetMode(config::ModeWithAgent);
  auto started = InitContextByConfig(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(CodeOf(started.error()), model::ErrCodePluginError);
  // Both texts are expected in one error: the outer one says which step failed, the inner one
  // names the connector that could not be found.
  EXPECT_THAT(started.error().Text(), HasSubstr("InitPlugins: fail to init plugin name"));
  EXPECT_THAT(started.error().Text(), HasSubstr("GetPlugin: plugin name grpc not registered"));
  // Find gives the position of the line, or -1 when there is none. The fatal check that follows
  // keeps a -1 from being used as an index into Lines().
  const int tree = logs->Find("-------Configuration with default value-------");
  ASSERT_GE(tree, 0) << "the defaulted tree is written before the error returns";
  EXPECT_THAT(logs->Lines()[tree], HasSubstr("serverConnector:"));
  EXPECT_EQ(logs->Find("All plugins and engine initialized successfully"), -1);
  ExpectNothingLeft();
}

// The plain good path: start, look up, report a result, read the start-up values, destroy. The
// context is inspected on both sides of Destroy.
TEST_F(ClientAgainstTheStandin, StartsServesAndLeavesNothingAfterDestroy) {
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  // Holding this shared pointer keeps the context, and the value context read through it, alive
  // for the checks made after Destroy.
  SDKContextPtr ctx = (*consumer)->SDKContext();

  GetOneInstanceRequest one;
  one.Namespace = testing::kNamespace;
  one.Service = testing::kService;
  auto got = (*consumer)->GetOneInstance(one);
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // a result that holds a value. The same form is used throughout.
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Instances.size(), 1u);
  EXPECT_EQ(got->Instances[0].Host, "127.0.0.1");
  EXPECT_EQ(got->Instances[0].Port, 8080u);
  // A result is accepted for the instance the lookup just returned. The next line reports one with
  // the same host but an id that no lookup gave out, and it must be refused.
  EXPECT_TRUE((*consumer)->UpdateServiceCallResult({got->Instances[0], kRetSuccess, 0, 2ms}));
  EXPECT_FALSE((*consumer)->UpdateServiceCallResult({{"not-handed-out", "127.0.0.1", 1}, kRetSuccess, 0, 2ms}));

  // The token and the context keys of the start-up.
  const auto& values = *ctx->GetValueContext();
  auto token = values.GetValue(model::ContextKeyToken);
  ASSERT_TRUE(token);
  // The reference form of any_cast throws when the stored type differs, and uid refers to the
  // stored token instead of copying it, so token must stay in scope while uid is used.
  const auto& uid = std::any_cast<const model::SDKToken&>(*token).UID;
  EXPECT_TRUE(IsUpperV4(uid)) << uid;
  EXPECT_EQ(values.GetClientId(), uid);
  for (const char* key : {model::ContextKeyTakeEffectTime, model::ContextKeyFinishInitTime}) {
    auto t = values.GetValue(key);
    ASSERT_TRUE(t) << key;
    // The pointer form of any_cast gives null for a wrong type instead of throwing, so a mismatch
    // is reported together with its key and the loop goes on.
    EXPECT_NE(std::any_cast<cx_common::WallTime>(&*t), nullptr) << key;
  }
  EXPECT_TRUE(values.GetValue(model::ContextKeyPlugins));
  // The cast to the base class makes both sides pointers of the same type; converting between base
  // and derived may change the address, so the raw values should not be compared in another way.
  EXPECT_EQ(values.GetEngine().get(), static_cast<model::Engine*>(ctx->GetEngine()));
  // A superset check, so that further tasks may be scheduled without breaking the test.
  EXPECT_THAT(ctx->GetEngine()->ScheduledTasks(),
              ::testing::IsSupersetOf({std::string("clientReportTask"), std::string("sdkConfigReportTask")}));
  // The location arrives with an answer to a background report, so it is waited for; reading
  // GetLocation before this point could find it not ready.
  EXPECT_TRUE(Eventually([&] { return values.GetCurrentLocation()->IsLocationReady(); }, 3s))
      << "the client report learns the stand-in's location";
  auto where = (*consumer)->GetLocation();
  ASSERT_TRUE(where);
  EXPECT_EQ(where->Region, "standin-region");

  // A steady clock is used so that a change of the system time cannot distort the measured
  // duration.
  const auto destroyStart = std::chrono::steady_clock::now();
  (*consumer)->Destroy();
  const auto destroyTook = std::chrono::steady_clock::now() - destroyStart;
  // Every routine of the client stops at its next wait, so joining them all is quick: one that
  // waited out its period (minutes here) would hold it far longer than this bound, which leaves
  // room for a loaded machine (1.05 s has been seen there).
  EXPECT_LT(destroyTook, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(destroyTook).count() << " ms";
  EXPECT_TRUE(ctx->IsDestroyed());
  EXPECT_EQ((*consumer)->SDKContext(), ctx) << "the context is still answered";
  EXPECT_FALSE(values.GetEngine()) << "the engine is taken out of the value context";
  ExpectNothingLeft();
}

// Runs the consumer's calls on a destroyed client and expects the same state error from each, then
// does the same through a provider built on the dead context.
TEST_F(ClientAgainstTheStandin, EveryCallAfterDestroyIsRefused) {
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  // The concrete class is used so that both the full calls, which take a request pointer, and the
  // narrow ones, which take a request by value, can be reached.
  consumerAPI& c = **consumer;
  c.Destroy();
  c.Destroy();  // a second time does nothing

  // Namespace and service are filled in where a lookup wants them, so that a refusal can be put
  // down to the destroyed client and not to an incomplete request.
  model::GetOneInstanceRequest one;
  one.Namespace = testing::kNamespace;
  one.Service = testing::kService;
  model::GetInstancesRequest some;
  some.Namespace = testing::kNamespace;
  some.Service = testing::kService;
  model::GetAllInstancesRequest all;
  all.Namespace = testing::kNamespace;
  all.Service = testing::kService;
  model::GetServiceRuleRequest rule;
  rule.Namespace = testing::kNamespace;
  rule.Service = testing::kService;
  model::GetMeshRequest mesh;
  model::GetMeshConfigRequest meshConfig;
  model::GetServicesRequest services;
  model::InitCalleeServiceRequest callee;
  callee.Namespace = testing::kNamespace;
  callee.Service = testing::kService;
  model::WatchServiceRequest watch;
  watch.Key = {testing::kNamespace, testing::kService};
  // Left empty on purpose, like the mesh requests: the state error is expected even here, so the
  // destroyed state has to be answered before the content of the request.
  model::ServiceCallResult result;

  // The calls run while the list is being built, in the order written; the loop below only looks
  // at the stored outcomes. The name beside each outcome tells which call a failure belongs to.
  const std::vector<std::pair<const char*, cx_common::Status>> calls = {
      {"GetOneInstance", AsStatus(c.GetOneInstance(&one))},
      {"GetInstances", AsStatus(c.GetInstances(&some))},
      {"GetAllInstances", AsStatus(c.GetAllInstances(&all))},
      {"GetRouteRule", AsStatus(c.GetRouteRule(&rule))},
      {"GetRateLimitRule", AsStatus(c.GetRateLimitRule(&rule))},
      {"GetMesh", AsStatus(c.GetMesh(&mesh))},
      {"GetMeshConfig", AsStatus(c.GetMeshConfig(&meshConfig))},
      {"GetServicesByBusiness", AsStatus(c.GetServicesByBusiness(&services))},
      {"InitCalleeService", c.InitCalleeService(&callee)},
      {"WatchService", AsStatus(c.WatchService(&watch))},
      {"UpdateServiceCallResult", c.UpdateServiceCallResult(&result)},
      {"GetOneInstance (narrow)",
       AsStatus(c.GetOneInstance(GetOneInstanceRequest{0, testing::kNamespace, testing::kService, ""}))},
      {"UpdateServiceCallResult (narrow)", c.UpdateServiceCallResult(ServiceCallResult{})},
  };
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(CodeOf(st.error()), model::ErrCodeInvalidStateError) << name;
    EXPECT_THAT(st.error().Text(), HasSubstr("api instance has been destroyed")) << name;
  }
  // GetLocation is checked only for giving nothing, so it stays out of the table with its code and
  // text checks.
  EXPECT_FALSE(c.GetLocation());
  ASSERT_TRUE(c.SDKContext());
  EXPECT_TRUE(c.SDKContext()->IsDestroyed());

  // Building a provider on a destroyed context is allowed; the refusal comes with the call. The
  // empty heartbeat gets the state error, not an argument error.
  providerAPI provider(c.SDKContext());
  model::InstanceHeartbeatRequest beat;
  auto st = provider.Heartbeat(&beat);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), model::ErrCodeInvalidStateError);
}

// Separates errors found by checking the request from errors found by doing the lookup. The first
// group must carry the invalid-argument code, the mesh calls must not.
TEST_F(ClientAgainstTheStandin, RequestsAreCheckedBeforeTheEngineAndMeshLookupsAreNot) {
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  consumerAPI& c = **consumer;

  model::GetOneInstanceRequest noService;
  noService.Namespace = testing::kNamespace;
  model::GetServiceRuleRequest noNamespace;
  noNamespace.Service = testing::kService;
  // The null pointers are cast where the call has overloads, to pick the one taking a full
  // request. GetMesh gets a bare nullptr.
  const std::vector<std::pair<const char*, cx_common::Status>> refused = {
      {"GetOneInstance without a service", AsStatus(c.GetOneInstance(&noService))},
      {"GetOneInstance without a request",
       AsStatus(c.GetOneInstance(static_cast<model::GetOneInstanceRequest*>(nullptr)))},
      {"GetRouteRule without a namespace", AsStatus(c.GetRouteRule(&noNamespace))},
      {"UpdateServiceCallResult without an instance", c.UpdateServiceCallResult(static_cast<model::ServiceCallResult*>(nullptr))},
      {"GetMesh without a request", AsStatus(c.GetMesh(nullptr))},
  };
  for (const auto& [name, st] : refused) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument) << name << ": " << st.error().Text();
  }
  // An empty mesh request is not refused by a check: whatever fails comes from the lookup.
  model::GetMeshRequest mesh;
  model::GetMeshConfigRequest meshConfig;
  // One short wait and no retry keep this part quick if the lookup of an empty mesh gets no usable
  // answer.
  mesh.SetTimeout(100ms);
  mesh.SetRetryCount(0);
  meshConfig.SetTimeout(100ms);
  meshConfig.SetRetryCount(0);
  auto m = c.GetMesh(&mesh);
  auto mc = c.GetMeshConfig(&meshConfig);
  for (const cx_common::Status& st : {AsStatus(m), AsStatus(mc)}) {
    if (!st) {
      EXPECT_NE(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument) << st.error().Text();
    }
  }
  c.Destroy();
}

// With updates switched off the location can come only from the configuration, so it is read
// straight after the start without waiting.
TEST_F(ClientAgainstTheStandin, AConfiguredLocationIsAnsweredRightAfterStartUp) {
  auto cfg = clients.Config();
  auto* location = cfg->GetGlobal()->GetAPI()->GetLocation();
  location->SetRegion("r1");
  location->SetZone("z1");
  location->SetCampus("c1");
  location->SetEnableUpdate(false);
  auto consumer = newConsumerAPIByConfig(cfg);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto where = (*consumer)->GetLocation();
  ASSERT_TRUE(where);
  // No IP is configured and no report fills one in, so it stays empty while the three configured
  // parts are answered.
  EXPECT_EQ(where->IP, "");
  EXPECT_EQ(where->Region, "r1");
  EXPECT_EQ(where->Zone, "z1");
  EXPECT_EQ(where->Campus, "c1");
  // Together with the next check this shows what switching updates off changes: the client report
  // is not scheduled, while the configuration report still is, as the last task.
  EXPECT_EQ((*consumer)->SDKContext()->GetEngine()->ScheduledTasks().back(), "sdkConfigReportTask");
  EXPECT_THAT((*consumer)->SDKContext()->GetEngine()->ScheduledTasks(),
              ::testing::Not(::testing::Contains(std::string("clientReportTask"))));
  (*consumer)->Destroy();
}

// Fails the start at its latest point before the engine runs, when plugins are active and
// connections are open, so the start has the most to undo.
TEST_F(ClientAgainstTheStandin, AStartFailingAfterThePluginsStartedLeavesNothingRunning) {
  StartOptions options;
  // Written by the hook through its reference capture while InitContextByConfig runs, and read
  // after it has returned.
  int connectionsAtFailure = 0;
  options.beforeEngineStart = [&](flow::Engine& engine) -> cx_common::Status {
    // A lookup holds the client's connections to the stand-in open.
    model::GetOneInstanceRequest one;
    one.Namespace = testing::kNamespace;
    one.Service = testing::kService;
    EXPECT_TRUE(engine.SyncGetOneInstance(one));
    // The outcome of this wait is not used; the count taken next is what the test asserts once the
    // start has failed.
    Eventually([&] { return ConnectionsTo(clients.standin->Port()) > 0; }, 2s);
    connectionsAtFailure = ConnectionsTo(clients.standin->Port());
    return cx_common::Fail(model::NewSDKError(model::ErrCodePluginError, std::nullopt, "engine refuses to start"));
  };
  auto started = InitContextByConfig(clients.Config(), options);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), HasSubstr("engine refuses to start"));
  // Without this the test could pass for nothing: if no connection had been open at the failure,
  // finding none afterwards would prove nothing.
  EXPECT_GT(connectionsAtFailure, 0);
  ExpectNothingLeft();
}

// Here plugins and engine have started and a subscriber of the started event refuses. The caller
// gets no context to destroy, so the start itself has to tear the client down.
TEST_F(ClientAgainstTheStandin, AFailingOnContextStartedHandlerDestroysTheNewContext) {
  auto cfg = clients.Config();
  // A strict nearby router refuses a client whose location never becomes ready.
  cfg->GetGlobal()->GetAPI()->GetLocation()->SetEnableUpdate(false);
  // Strict nearby needs a location, and with updates off and none configured there is no source
  // for one. Either setting alone would not give this conflict.
  cfg->GetConsumer()->GetServiceRouter()->GetNearbyConfig()->SetStrictNearby(true);
  auto started = InitContextByConfig(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(CodeOf(started.error()), model::ErrCodePluginError);
  EXPECT_THAT(started.error().Text(), HasSubstr("InitContextByConfig: fail to handle OnContextStarted event"));
  EXPECT_THAT(started.error().Text(), HasSubstr("fail to get location ready"));
  ExpectNothingLeft();
}


// ---- lookups through a started client ------------------------------------------------------------

model::GetOneInstanceRequest OneOfTheService() {
  // Gives the full request with time-out and retries left at their defaults; a test that needs a
  // shorter wait sets it on the returned copy.
  model::GetOneInstanceRequest one;
  one.Namespace = testing::kNamespace;
  one.Service = testing::kService;
  return one;
}

// Follows one server error to its three effects: the lookup ends in a time-out because no usable
// answer came, the failed call is reported to the monitor, and later requests use a new
// connection.
TEST_F(ClientAgainstTheStandin, AClass500AnswerServesNothingAndTheServerIsDialledAfresh) {
  // The fault is matched by namespace and service joined with a slash, so discovery of other
  // services, including the client's own system services, is left working.
  const std::string key = std::string(testing::kNamespace) + "/" + testing::kService;
  testing_vestrel::Fault failing;
  failing.method = "Discover";
  failing.key = key;
  failing.kind = testing_vestrel::FaultKind::kCode;
  failing.code = 500000;
  clients.standin->AddFault(failing);
  auto cfg = clients.Config();
  // A short report window, so that the failed calls against the discover server reach the monitor.
  auto window = std::make_shared<plugin::statreporter::monitor::Config>();
  window->MetricsReportWindow = 500ms;
  ASSERT_TRUE(cfg->GetGlobal()->GetStatReporter()->SetPluginConfig(plugin::statreporter::monitor::kName, window));
  auto consumer = newConsumerAPIByConfig(cfg);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto one = OneOfTheService();
  // Short, because the fault never clears and the lookup is bound to use up its whole time. The
  // caller then sees the time-out code, not the server's.
  one.SetTimeout(300ms);
  auto got = (*consumer)->GetOneInstance(&one);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError) << got.error().Text();
  // The answer is a server error of class 2002: it counts as a failed call of that class against
  // the discover server that gave it, which the statistics carry to the monitor.
  auto failedWith2002 = [&] {
    for (const auto& record : clients.standin->Monitor().Records("CollectServiceStatistics")) {
      // With exceptions turned off, bad JSON gives a discarded value, which is skipped. A record
      // without "key" is skipped too, so the lookup of k below always finds it.
      const auto j = nlohmann::json::parse(record.json, nullptr, false);
      if (j.is_discarded() || !j.contains("key")) continue;
      const auto& k = j["key"];
      // The defaults are chosen so that a missing field cannot match: an absent code reads as 0
      // and an absent success flag as true, and neither counts as a failed call.
      if (k.value("namespace", "") == "Vestrel" && k.value("service", "") == "vestrel.discover" &&
          k.value("resCodeInt32", 0) == model::ErrCodeServerError && !k.value("success", true)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually(failedWith2002, 5s)) << [&] {
    std::string all;
    for (const auto& r : clients.standin->Monitor().Records("CollectServiceStatistics")) all += r.json + "\n";
    return all;
  }();
  // It also reports the connection down: the service's next requests come over new connections.
  std::set<std::string> peers;
  for (const auto& call : clients.standin->Calls()) {
    if (call.method == "/v1.VestrelGRPC/Discover" && call.request.find(testing::kService) != std::string::npos) {
      peers.insert(call.peer);
    }
  }
  // A set keeps each peer address once, so a size of 2 or more means the service was asked for
  // over at least two connections. Repeated requests over one connection would leave the size at
  // 1.
  EXPECT_GT(peers.size(), 1u);
  (*consumer)->Destroy();
}

// The default chain of statistics reporters, each with its shortest interval: a lookup and a quota
// request give each of them something to send, and each sends it to the stand-in's monitor.
TEST_F(ClientAgainstTheStandin, ADefaultClientRunsAllFourReportersAndEachCompletesACycle) {
  // Starts from the plain defaults instead of the fixture's configuration, because the default
  // reporter chain is what is being tested. The cache directory is moved under the test's own
  // directory.
  std::shared_ptr<config::ConfigurationImpl> cfg = config::NewDefaultConfiguration({clients.standin->Address()});
  cfg->GetConsumer()->GetLocalCache()->SetPersistDir((clients.dir / "reporters").string());
  auto* reporters = cfg->GetGlobal()->GetStatReporter();
  ASSERT_TRUE(reporters->IsEnable());
  // Fatal if the default chain changes: the settings and the expected streams below are written
  // for exactly these four reporters.
  ASSERT_THAT(reporters->GetChain(), ::testing::ElementsAre("stat2Monitor", "serviceCache", "rateLimitRecord", "serviceRoute"));
  auto window = std::make_shared<plugin::statreporter::monitor::Config>();
  // All four intervals are cut to 1 s, so several cycles fit into the 10 s wait below. They must
  // be set before the consumer is built from this tree.
  window->MetricsReportWindow = 1s;
  ASSERT_TRUE(reporters->SetPluginConfig(plugin::statreporter::monitor::kName, window));
  auto cache = std::make_shared<plugin::statreporter::serviceinfo::Config>();
  cache->ReportInterval = 1s;
  ASSERT_TRUE(reporters->SetPluginConfig(plugin::statreporter::serviceinfo::kName, cache));
  auto route = std::make_shared<plugin::statreporter::serviceroute::Config>();
  route->ReportInterval = 1s;
  ASSERT_TRUE(reporters->SetPluginConfig(plugin::statreporter::serviceroute::kName, route));
  auto limits = std::make_shared<plugin::statreporter::ratelimit::Config>();
  limits->ReportInterval = 1s;
  ASSERT_TRUE(reporters->SetPluginConfig(plugin::statreporter::ratelimit::kName, limits));

  auto consumer = newConsumerAPIByConfig(cfg);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  SDKContextPtr ctx = (*consumer)->SDKContext();
  auto one = OneOfTheService();
  auto got = (*consumer)->GetOneInstance(&one);
  ASSERT_TRUE(got) << got.error().Text();
  model::QuotaRequestImpl quota;
  quota.SetNamespace(testing::kNamespace);
  quota.SetService(testing::kService);
  quota.SetAcquireAmount(1);
  auto future = ctx->GetEngine()->AsyncGetQuota(quota);
  ASSERT_TRUE(future) << future.error().Text();
  auto answer = (*future)->Get();
  ASSERT_NE(answer, nullptr);
  // The service has no rate-limit rule, so the request is granted; it is made because the
  // rate-limit reporter needs a quota request to have something to send.
  EXPECT_EQ(answer->Code, model::QuotaResultOk) << answer->Info;

  // One record stream per reporter: the API calls, and the looked-up service's cache history, route
  // record and rate-limit record (it has no rule); the monitor accepts each (200000).
  auto& monitor = clients.standin->Monitor();
  // Matched as plain text in the record's JSON, quotes included, so a longer service name that
  // merely begins with this one does not match.
  const std::string ofTheService = std::string("\"service\":\"") + testing::kService + "\"";
  struct Stream {
    const char* method;
    bool namesTheService;
  };
  // The API statistics are not tied to the service, so one accepted record is enough there; the
  // other three must also name it.
  for (const Stream& st : {Stream{"CollectSDKAPIStatistics", false}, Stream{"CollectSDKCache", true},
                           Stream{"CollectRouteRecord", true}, Stream{"CollectRateLimitRecord", true}}) {
    SCOPED_TRACE(st.method);
    auto accepted = [&] {
      for (const auto& r : monitor.Records(st.method)) {
        // A record not yet answered still has code 0 and is passed over, so the poll goes on until
        // the monitor has accepted one.
        if (r.answeredCode != 200000) continue;
        if (!st.namesTheService || r.json.find(ofTheService) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(Eventually(accepted, 10s)) << monitor.Records(st.method).size() << " records";
    // After one record was accepted, the others are checked as well: each that has an answer must
    // have 200000, and those still at 0 are left out.
    for (const auto& r : monitor.Records(st.method)) {
      if (r.answeredCode != 0) EXPECT_EQ(r.answeredCode, 200000u) << r.json;
    }
  }
  (*consumer)->Destroy();
}

// Differs from the error answer above in that the server says nothing at all, so only the client's
// own time-out and retry settings can end the lookup.
TEST_F(ClientAgainstTheStandin, ASilentServerTimesTheLookupOutAfterItsRetries) {
  testing_vestrel::Fault silent;
  silent.method = "Discover";
  silent.key = std::string(testing::kNamespace) + "/" + testing::kService;
  silent.kind = testing_vestrel::FaultKind::kNoAnswer;
  clients.standin->AddFault(silent);
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto one = OneOfTheService();
  const auto start = std::chrono::steady_clock::now();
  auto got = (*consumer)->GetOneInstance(&one);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError) << got.error().Text();
  // Two waits of the 1 s time-out with the 1 s retry interval between them.
  EXPECT_GE(took, 2900ms);
  // The waits add up to 1 + 1 + 1 = 3 s. The lower bound allows 100 ms for timer rounding, and
  // this upper one is wide for a loaded machine but still catches a lookup that goes on retrying.
  EXPECT_LT(took, 10s);
  (*consumer)->Destroy();
}

// The first client fills the cache directory and is destroyed, the server is stopped, and a second
// client on the same directory has to answer from the files alone.
TEST_F(ClientAgainstTheStandin, ARestartWithTheServerDownServesTheCachedInstances) {
  {
    auto first = newConsumerAPIByConfig(clients.Config("kept"));
    ASSERT_TRUE(first) << first.error().Text();
    auto one = OneOfTheService();
    ASSERT_TRUE((*first)->GetOneInstance(&one));
    // The answers reach their cache files in the background. A lookup needs both the instances
    // and the routing rule, so the restart waits for both files (of a version-1 or a watch answer).
    const auto dir = clients.dir / "kept";
    auto written = [&](const char* type) {
      // With the error code given, a directory that does not exist yet yields an empty walk
      // instead of an exception, so the poll simply tries again.
      std::error_code ec;
      for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
        const std::string name = f.path().filename().string();
        for (const char* prefix : {"svc#", "svcV2#"}) {
          // For a service "s" in namespace "n" this accepts "svc#n#s#instance.json" or
          // "svcV2#n#s#instance.json". The whole name is compared, so a file with another ending
          // does not count.
          if (name == std::string(prefix) + testing::kNamespace + "#" + testing::kService + "#" + type + ".json") return true;
        }
      }
      return false;
    };
    for (const char* type : {"instance", "routing"}) {
      ASSERT_TRUE(Eventually([&] { return written(type); }, 5s)) << "no " << type << " file";
    }
    (*first)->Destroy();
  }
  // Stopped only after the cache files were seen and before the second client starts, so that
  // client cannot get a fresh answer.
  clients.standin->Stop();
  auto second = newConsumerAPIByConfig(clients.Config("kept"));
  ASSERT_TRUE(second) << second.error().Text();
  auto one = OneOfTheService();
  auto got = (*second)->GetOneInstance(&one);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ((*got)->Instances.size(), 1u);
  EXPECT_EQ((*got)->Instances[0]->GetHost(), "127.0.0.1");
  EXPECT_EQ((*got)->Instances[0]->GetPort(), 8080u);
  (*second)->Destroy();
}

// Takes one instance through register, heartbeat and deregister, with the provider built on the
// consumer's context instead of a client of its own.
TEST_F(ClientAgainstTheStandin, AProviderRegistersBeatsAndDeregistersOnTheConsumersClient) {
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  ProviderAPIPtr provider = NewProviderAPIByContext((*consumer)->SDKContext());

  model::InstanceRegisterRequest reg;
  reg.Namespace = testing::kNamespace;
  reg.Service = testing::kService;
  reg.ServiceToken = "svc-token";
  reg.Host = "127.0.0.9";
  reg.Port = 9090;
  reg.SetTTL(5);
  auto registered = provider->Register(&reg);
  ASSERT_TRUE(registered) << registered.error().Text();
  ASSERT_TRUE(*registered);
  EXPECT_FALSE((*registered)->InstanceID.empty());
  EXPECT_FALSE((*registered)->Existed);
  bool listed = false;
  for (const auto& i : clients.standin->Instances(testing::kNamespace, testing::kService)) {
    listed = listed || (i.host == "127.0.0.9" && i.port == 9090);
  }
  EXPECT_TRUE(listed);

  model::InstanceHeartbeatRequest beat;
  beat.Namespace = testing::kNamespace;
  beat.Service = testing::kService;
  beat.ServiceToken = "svc-token";
  // The id comes from the registration answer; the heartbeat and the deregistration both use it to
  // name the instance, without host or port.
  beat.InstanceID = (*registered)->InstanceID;
  EXPECT_TRUE(provider->Heartbeat(&beat)) << "a beat for the registered instance";

  model::InstanceDeRegisterRequest gone;
  gone.Namespace = testing::kNamespace;
  gone.Service = testing::kService;
  gone.ServiceToken = "svc-token";
  gone.InstanceID = (*registered)->InstanceID;
  auto st = provider->Deregister(&gone);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  // The one left is the instance the service had from the beginning, so deregistering removed the
  // new one and nothing else.
  EXPECT_EQ(clients.standin->Instances(testing::kNamespace, testing::kService).size(), 1u);

  // A copy of the request that succeeded, with only the host cleared, so the missing host is the
  // one possible reason for the refusal.
  model::InstanceRegisterRequest noHost = reg;
  noHost.Host.clear();
  auto refused = provider->Register(&noHost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), model::ErrCodeAPIInvalidArgument) << "checked before any call";
  // Destroying through the provider ends the shared client, so the consumer needs no Destroy of
  // its own here.
  provider->Destroy();
  EXPECT_TRUE((*consumer)->SDKContext()->IsDestroyed()) << "one client under both";
}

// The unknown name is used twice: for the plain service it is looked up and fails, for the
// health-check service it is not needed because that service's own balancer is taken first.
TEST_F(ClientAgainstTheStandin, TheServicesOwnBalancerBeatsTheNamedOneAndAnUnknownNameFails) {
  auto consumer = newConsumerAPIByConfig(clients.Config());
  ASSERT_TRUE(consumer) << consumer.error().Text();
  struct Case {
    const char* ns;
    const char* service;
    const char* balancer;
    model::ErrCode code;  // 0: an instance
  };
  // The health-check service has its own balancer ("maglev", from the system-service table).
  const Case cases[] = {
      {testing::kNamespace, testing::kService, "", 0},
      {testing::kNamespace, testing::kService, "ringHash", 0},
      {testing::kNamespace, testing::kService, "noSuchBalancer", model::ErrCodeAPIInvalidConfig},
      {"Vestrel", "vestrel.healthcheck", "noSuchBalancer", 0},
  };
  for (const Case& c : cases) {
    model::GetOneInstanceRequest one;
    one.Namespace = c.ns;
    one.Service = c.service;
    one.LbPolicy = c.balancer;
    // Given in each case, so a balancer that picks by hash has a key to work with; the empty
    // policy leaves the choice to the client's configuration.
    one.HashKey = "key";
    auto got = (*consumer)->GetOneInstance(&one);
    if (c.code == 0) {
      EXPECT_TRUE(got) << c.service << " " << c.balancer << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.service << " " << c.balancer;
      EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Text();
    }
  }
  (*consumer)->Destroy();
}

}  // namespace
}  // namespace vestrel::api
