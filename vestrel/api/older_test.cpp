// The older client version's entry points and start-up: its default tree, availability checks,
// log directories, client identities and what its calls carry to the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <fstream>

#include "vestrel/api/client_testing.h"
#include "vestrel/api/consumer.h"
#include "vestrel/api/consumer_api.h"
#include "vestrel/api/sdk_context.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StandinClients;

// The trailing comma pins the whole number: "0.10.31," would not match.
constexpr char kOlderText[] = "vestrel-cpp version: 0.10.3,";

model::ErrCode CodeOf(const cx_common::Error& e) { return model::GetErrorCodeFromError(&e); }

// Drops the value and keeps success or the error, so that calls with different result types fit
// into one list of statuses.
template <typename T>
cx_common::Status AsStatus(const cx_common::Result<T>& r) {
  if (r) return cx_common::Ok();
  return std::unexpected(r.error());
}

// A failed EXPECT does not leave the function, so a missing token is reported and an empty one
// returned. The any_cast throws if the value stored under the key has another type than SDKToken.
model::SDKToken TokenOf(const SDKContext& context) {
  auto value = context.GetValueContext()->GetValue(model::ContextKeyToken);
  EXPECT_TRUE(value.has_value());
  return value ? std::any_cast<model::SDKToken>(*value) : model::SDKToken{};
}

// ---- the default tree ------------------------------------------------------------------------

TEST(OlderDefaultTree, DiffersFromTheCurrentOneWhereTheVersionsDo) {
  // What each version's tree must hold after SetDefault; `maxRetryTimesFromZero` is the retry
  // count that results when 0 was set beforehand.
  struct Case {
    model::Version version;
    cx_common::Duration idleTimeout;
    int maxRetryTimesFromZero;
    size_t systemServices;
    bool systemServiceEntries;
  };
  // The current version keeps a retry count of 0, the older one raises it to 1. The older version
  // also has one system service fewer, the dynamic weight cluster, and no consumer entries for its
  // system services.
  const Case cases[] = {
      {model::Version::kCurrent, 5s, 0, 4, true},
      {model::Version::kOlder, 3s, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(model::VersionText(c.version));
    auto cfg = config::NewDefaultConfigurationWithDomain(c.version, {"127.0.0.1:1"});
    ASSERT_EQ(cfg->GetVersion(), c.version);
    EXPECT_EQ(cfg->GetGlobal()->GetServerConnector()->GetConnectionIdleTimeout(), c.idleTimeout);

    // An explicit 0 followed by SetDefault shows whether the version takes 0 for "not set". The
    // same steps with 3 below show that another count is left alone.
    cfg->GetGlobal()->GetAPI()->SetMaxRetryTimes(0);
    cfg->SetDefault();
    EXPECT_EQ(cfg->GetGlobal()->GetAPI()->GetMaxRetryTimes(), c.maxRetryTimesFromZero);
    cfg->GetGlobal()->GetAPI()->SetMaxRetryTimes(3);
    cfg->SetDefault();
    EXPECT_EQ(cfg->GetGlobal()->GetAPI()->GetMaxRetryTimes(), 3) << "a set count stays";

    auto services = config::GetServerServices(*cfg);
    ASSERT_TRUE(services) << services.error().Text();
    EXPECT_EQ(services->size(), c.systemServices);
    // Ties the difference in size to one service: it is present with four services and absent with
    // three.
    EXPECT_EQ(services->count(config::kDynamicWeightCluster), c.systemServices == 4 ? 1u : 0u);
    for (const char* svc : {"vestrel.discover", "vestrel.healthcheck", "vestrel.monitor"}) {
      EXPECT_EQ(cfg->GetConsumer()->GetServiceSpecific("Vestrel", svc) != nullptr, c.systemServiceEntries) << svc;
    }
    EXPECT_TRUE(cfg->Verify()) << "either tree passes its check";
  }
  // A configured idle time-out is the older version's too.
  auto cfg = config::NewDefaultConfigurationWithDomain(model::Version::kOlder, {});
  // The older default is 3s and the current one 5s, so 2s can only come from this setter.
  cfg->GetGlobal()->GetServerConnector()->SetConnectionIdleTimeout(2s);
  cfg->SetDefault();
  EXPECT_EQ(cfg->GetGlobal()->GetServerConnector()->GetConnectionIdleTimeout(), 2s);
}

// Swaps the function that starts a consumer for one that keeps the configuration and fails, so the
// test sees what NewConsumerAPI passes on without reaching a server.
TEST(OlderEntryPoints, NewConsumerAPIStartsAnOlderTreeOnTheDefaultJoinPointsServers) {
  std::shared_ptr<config::ConfigurationImpl> seen;
  // NewConsumerAPIByConfig is a variable holding a function, shared by the whole process, so its
  // value is saved to be put back.
  const ConsumerAPIByConfigFunc saved = NewConsumerAPIByConfig;
  NewConsumerAPIByConfig = [&](std::shared_ptr<config::ConfigurationImpl> cfg) -> cx_common::Result<ConsumerAPIImplPtr> {
    seen = std::move(cfg);
    return cx_common::Fail(model::NewSDKError(model::Version::kOlder, model::ErrCodeNetworkError, std::nullopt,
                                              "no server here"));
  };
  auto consumer = NewConsumerAPI();
  // Put back before the first ASSERT: a failing one returns from the test, and the replacement,
  // which refers to the local `seen`, would outlive it.
  NewConsumerAPIByConfig = saved;

  ASSERT_FALSE(consumer);
  EXPECT_THAT(consumer.error().Text(), HasSubstr("no server here")) << "the start-up error unchanged";
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->GetVersion(), model::Version::kOlder);
  // The expected addresses come from the configuration package itself, so the test follows that
  // list and fixes only that it is not empty and that its entries use port 8081.
  const std::vector<std::string> builtin = config::getDefaultBuiltinServers("default");
  ASSERT_FALSE(builtin.empty());
  EXPECT_EQ(seen->GetGlobal()->GetServerConnector()->GetAddresses(), builtin);
  for (const std::string& address : builtin) EXPECT_THAT(address, ::testing::EndsWith(":8081"));
  EXPECT_TRUE(seen->GetGlobal()->GetServerConnector()->GetBackupAddresses().empty())
      << "the older version has no backup servers";
}

// ---- availability ---------------------------------------------------------------------------

TEST(OlderCheckAvailable, NoAPIOrNoClientIs1001NamingTheVersion) {
  // An API object that exists but has no SDK context behind it.
  const providerAPI noClient(nullptr);
  // A null owner and an owner without a client must be refused alike. The casts give both entries
  // the one type that the braced list needs.
  for (const SDKOwner* owner : {static_cast<const SDKOwner*>(nullptr), static_cast<const SDKOwner*>(&noClient)}) {
    cx_common::Status st = checkAvailable(owner, model::Version::kOlder);
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument);
    EXPECT_THAT(st.error().Text(), HasSubstr("API can not be nil"));
    EXPECT_THAT(st.error().Text(), HasSubstr(kOlderText));
  }
  // Without a version argument the check speaks for the current version.
  cx_common::Status current = checkAvailable(nullptr);
  ASSERT_FALSE(current);
  EXPECT_THAT(current.error().Text(), HasSubstr("version: 2.5.12,"));
}

// ---- start-up --------------------------------------------------------------------------------

// A logger that writes nowhere but says it writes below `dir`.
class DirOnlyLogger final : public log::DirLogger {
 public:
  explicit DirOnlyLogger(std::string dir) : dir_(std::move(dir)) {}
  std::string GetLogDir() const override { return dir_; }
  // Reports no level as enabled, so code that asks first has no reason to write to it.
  bool IsLevelEnabled(int) const override { return false; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view) override {}

 private:
  std::string dir_;
};

// Aims three of the older version's loggers at one usable and two unusable places and expects the
// start-up to name both failures in a single error.
TEST(OlderStart, ALogDirectoryThatIsAFileFailsWithLoggerInitError) {
  StandinClients scratch;  // only its directory
  // A regular file stands where a directory is needed, so neither this path nor one below it can
  // be made into a directory.
  const std::string file = (scratch.dir / "not-a-dir").string();
  std::ofstream(file) << "x";
  const std::string fine = (scratch.dir / "logs").string();

  log::LoggerRegistry& loggers = log::Loggers(model::Version::kOlder);
  // The logger reports the rotate path as its directory, so whatever a test puts into that option
  // is what the start-up check tries to create.
  loggers.RegisterLoggerCreator("dir-only", [](const std::string&, const log::Options& o, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(std::make_shared<DirOnlyLogger>(o.RotateOutputPath));
  });
  // A failed ASSERT in here leaves the lambda only, not the test.
  auto point = [&](log::LoggerKind kind, const std::string& dir) {
    log::Options o = log::DefaultOptions(kind);
    o.RotateOutputPath = dir;
    ASSERT_TRUE(loggers.ConfigLogger(kind, "dir-only", o));
  };
  // Base gets a directory that does not exist yet but can be created, which shows that one good
  // logger neither hides nor joins the failures of the others.
  point(log::BaseLogger, fine);
  point(log::StatLogger, file);
  point(log::NetworkLogger, file + "/below");

  // No server is needed at this address: the directory check comes before the client makes any of
  // its parts.
  auto started = NewConsumerAPIByConfig(OlderDefaultConfiguration({"127.0.0.1:1"}));
  // The registry outlives the test, so the default loggers go back in before the assertions, which
  // could end the test early.
  for (log::LoggerKind kind : {log::BaseLogger, log::StatLogger, log::NetworkLogger}) {
    ASSERT_TRUE(loggers.ConfigLogger(kind, log::kDefaultLoggerCreator, log::DefaultOptions(kind)));
  }

  ASSERT_FALSE(started);
  EXPECT_EQ(CodeOf(started.error()), model::ErrCodeAPIInvalidConfig);
  const std::string text = started.error().Text();
  EXPECT_THAT(text, HasSubstr(std::string(kOlderText) + " Vestrel-1002(ErrCodeAPIInvalidConfig): logger init error"));
  EXPECT_THAT(text, HasSubstr("fail to create stat logger dir: " + file));
  EXPECT_THAT(text, HasSubstr("fail to create network logger dir: " + file + "/below"));
  EXPECT_THAT(text, Not(HasSubstr("base logger dir"))) << "a directory that can be made is made";
  EXPECT_TRUE(std::filesystem::is_directory(fine));
  // The check visits base, detect, stat, statReport, network, so the stat failure is reported
  // ahead of the network one.
  EXPECT_LT(text.find("stat logger dir"), text.find("network logger dir")) << "in the loggers' order";
}

// ---- against the registry stand-in -----------------------------------------------------------

class OlderClientAgainstTheStandin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clients.standin); }

  // A test that runs more than one client passes a different cache name for each of them.
  std::shared_ptr<config::ConfigurationImpl> Config(const std::string& cacheDir = "cache") {
    return clients.Config(cacheDir, model::Version::kOlder);
  }

  // Returns null after reporting a failed start, so a test has to ASSERT the pointer before using
  // it. The error text is read only on failure, since GoogleTest evaluates the streamed message
  // just then.
  ConsumerAPIImplPtr Start(std::shared_ptr<config::ConfigurationImpl> cfg) {
    auto consumer = NewConsumerAPIByConfig(std::move(cfg));
    EXPECT_TRUE(consumer) << consumer.error().Text();
    return consumer ? *consumer : nullptr;
  }

  model::GetOneInstanceRequest One() const { return testing::Of<model::GetOneInstanceRequest>(); }

  StandinClients clients;
};

// Runs two older clients side by side and checks that they share neither identity, engine nor
// plugins, and that the second still answers once the first is destroyed.
TEST_F(OlderClientAgainstTheStandin, EachStartIsAClientOfItsOwnWithTheOlderIdentity) {
  ConsumerAPIImplPtr a = Start(Config("a"));
  ConsumerAPIImplPtr b = Start(Config("b"));
  ASSERT_TRUE(a && b);
  const model::SDKToken ta = TokenOf(*a->SDKContext());
  const model::SDKToken tb = TokenOf(*b->SDKContext());
  EXPECT_EQ(ta.Version, "0.10.3");
  EXPECT_EQ(tb.Version, "0.10.3");
  EXPECT_EQ(ta.Client, "vestrel-cpp");
  EXPECT_NE(ta.UID, tb.UID);
  EXPECT_EQ(ta.UID.size(), 36u);
  // Differing pointers while both clients are alive prove two separate engines, and likewise two
  // plugin managers below.
  EXPECT_NE(a->SDKContext()->GetEngine(), b->SDKContext()->GetEngine());
  EXPECT_NE(a->SDKContext()->GetPlugins(), b->SDKContext()->GetPlugins());
  EXPECT_EQ(a->SDKContext()->GetConfig().GetVersion(), model::Version::kOlder);

  model::GetOneInstanceRequest one = One();
  auto found = a->GetOneInstance(&one);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ((*found)->Instances.size(), 1u);
  EXPECT_EQ((*found)->Instances[0]->GetPort(), 8080u);

  a->Destroy();
  // The context may still be asked after Destroy: its object lives as long as the pointers to it,
  // only its parts are shut down.
  EXPECT_TRUE(a->SDKContext()->IsDestroyed());
  EXPECT_FALSE(b->SDKContext()->IsDestroyed()) << "destroying one leaves the other";
  // Destroy takes effect on one context, so a call through `b` must still find the instance.
  model::GetOneInstanceRequest again = One();
  EXPECT_TRUE(b->GetOneInstance(&again));
  b->Destroy();
}

TEST_F(OlderClientAgainstTheStandin, AfterDestroyEveryCallIs1005AndReachesNoServer) {
  ConsumerAPIImplPtr c = Start(Config());
  ASSERT_TRUE(c);
  // The provider is made on the consumer's context, so destroying the consumer ends the provider's
  // calls as well.
  ProviderAPIPtr provider = NewProviderAPIByContext(c->SDKContext());
  c->Destroy();
  // Counted after Destroy, so that calls made while the client shuts down are not blamed on the
  // ones below.
  const size_t callsBefore = clients.standin->Calls().size();

  model::GetOneInstanceRequest one = One();
  auto some = testing::Of<model::GetInstancesRequest>();
  auto rule = testing::Of<model::GetServiceRuleRequest>();
  // These requests are left empty, and a null call result is passed below. Since the expected
  // error is still 1005, the destroyed state has to be noticed before the arguments are checked.
  model::GetMeshRequest mesh;
  model::GetMeshConfigRequest meshConfig;
  model::InstanceRegisterRequest reg;
  model::InstanceHeartbeatRequest beat;
  model::InstanceDeRegisterRequest gone;
  // The calls run while this list is built, in the order written; the loop afterwards only looks
  // at their results.
  const std::vector<std::pair<const char*, cx_common::Status>> calls = {
      {"GetOneInstance", AsStatus(c->GetOneInstance(&one))},
      {"GetInstances", AsStatus(c->GetInstances(&some))},
      {"GetRouteRule", AsStatus(c->GetRouteRule(&rule))},
      {"GetMesh", AsStatus(c->GetMesh(&mesh))},
      {"GetMeshConfig", AsStatus(c->GetMeshConfig(&meshConfig))},
      {"UpdateServiceCallResult", c->UpdateServiceCallResult(static_cast<const model::ServiceCallResult*>(nullptr))},
      {"GetOneInstance (narrow)",
       AsStatus(c->GetOneInstance(GetOneInstanceRequest{0, testing::kNamespace, testing::kService, ""}))},
      {"Register", AsStatus(provider->Register(&reg))},
      {"Heartbeat", provider->Heartbeat(&beat)},
      {"Deregister", provider->Deregister(&gone)},
  };
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(CodeOf(st.error()), model::ErrCodeInvalidStateError) << name;
    EXPECT_THAT(st.error().Text(), HasSubstr(std::string(kOlderText) + " Vestrel-1005(ErrCodeInvalidStateError): "
                                                                        "api instance has been destroyed"))
        << name;
  }
  // Failing is not enough: an equal count shows that the calls were turned away inside the client.
  EXPECT_EQ(clients.standin->Calls().size(), callsBefore) << "no call went to the registry";
}

// Sends an instance request without a service name, which must be refused, and then empty mesh
// requests, which must not be refused for their arguments.
TEST_F(OlderClientAgainstTheStandin, RequestsAreCheckedInTheOlderVersionButMeshLookupsAreNot) {
  ConsumerAPIImplPtr c = Start(Config());
  ASSERT_TRUE(c);
  model::GetOneInstanceRequest noService;
  noService.Namespace = testing::kNamespace;
  auto refused = c->GetOneInstance(&noService);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), model::ErrCodeAPIInvalidArgument);
  EXPECT_THAT(refused.error().Text(), HasSubstr(kOlderText));

  model::GetMeshRequest mesh;
  model::GetMeshConfigRequest meshConfig;
  // Lookups that pass unchecked may end up waiting for an answer, so a short time-out and no
  // retries keep the test brief.
  mesh.SetTimeout(100ms);
  mesh.SetRetryCount(0);
  meshConfig.SetTimeout(100ms);
  meshConfig.SetRetryCount(0);
  for (const cx_common::Status& st : {AsStatus(c->GetMesh(&mesh)), AsStatus(c->GetMeshConfig(&meshConfig))}) {
    // Success is accepted, and so is another error, such as a time-out; only the invalid-argument
    // code would show that the request was checked.
    if (!st) {
      EXPECT_NE(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument) << st.error().Text();
    }
  }
  c->Destroy();
}

TEST_F(OlderClientAgainstTheStandin, CallsCarryNoSignatureAndNoUserAgentOfTheClient) {
  struct Case {
    model::Version version;
    bool signs;
  };
  for (const Case& v : {Case{model::Version::kOlder, false}, Case{model::Version::kCurrent, true}}) {
    SCOPED_TRACE(model::VersionText(v.version));
    // The version is part of the cache name, so the second client does not start from the first
    // one's cache.
    auto cfg = clients.Config("cache-" + std::string(model::VersionText(v.version)), v.version);
    // Both versions get the same credentials, so a missing signature in the older one comes from
    // the version and not from a lack of something to sign with.
    cfg->GetGlobal()->GetAuthority()->SetAppId("app");
    cfg->GetGlobal()->GetAuthority()->SetAppToken("app-token");
    const size_t from = clients.standin->Calls().size();
    ConsumerAPIImplPtr c = Start(cfg);
    ASSERT_TRUE(c);
    ProviderAPIPtr provider = NewProviderAPIByContext(c->SDKContext());
    auto reg = testing::Of<model::InstanceRegisterRequest>();
    reg.ServiceToken = "svc-token";
    reg.Host = "127.0.0.9";
    reg.Port = 9090;
    auto registered = provider->Register(&reg);
    EXPECT_TRUE(registered) << registered.error().Text();
    model::GetOneInstanceRequest one = One();
    EXPECT_TRUE(c->GetOneInstance(&one));
    c->Destroy();

    const auto calls = clients.standin->Calls();
    // Without at least one new call the loop below would pass without checking anything.
    ASSERT_GT(calls.size(), from);
    bool signedOne = false;
    for (size_t i = from; i < calls.size(); ++i) {
      const auto& md = calls[i].metadata;
      // For the current version one call with "app-id" is enough, while for the older one none of
      // its calls may carry any of the three keys.
      if (v.signs) {
        signedOne = signedOne || md.contains("app-id");
        continue;
      }
      for (const char* key : {"app-id", "timestamp", "signature"}) {
        EXPECT_FALSE(md.contains(key)) << calls[i].method << " carries " << key;
      }
      // A user-agent entry may be there, provided that it does not name this client.
      auto agent = md.find("user-agent");
      if (agent != md.end()) {
        EXPECT_THAT(agent->second, Not(HasSubstr("vestrel-cpp"))) << calls[i].method;
      }
    }
    if (v.signs) {
      EXPECT_TRUE(signedOne) << "the current version signs its registration";
    }
  }
}

// Provokes one failure in a lookup and one in a registration, and checks that the older version's
// number appears throughout, down to the causes; a current client then shows the opposite.
TEST_F(OlderClientAgainstTheStandin, ErrorsFromBelowTheApiNameTheOlderVersionTheirCausesToo) {
  ConsumerAPIImplPtr c = Start(Config());
  ASSERT_TRUE(c);
  // The engine's lookup error and the registry's "not found" below it.
  model::GetOneInstanceRequest unknown = One();
  unknown.Service = "no.such.service";
  unknown.SetTimeout(2s);
  // With no retries and a bounded wait the lookup gives up soon, leaving the error of a single
  // attempt.
  unknown.SetRetryCount(0);
  auto missing = c->GetOneInstance(&unknown);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr(kOlderText));
  // The text includes the causes, so a lower layer that built its error for the current version
  // would show up here.
  EXPECT_THAT(missing.error().Text(), Not(HasSubstr("2.5.12")));
  // A registration the registry refuses: its answer is kept.
  ProviderAPIPtr provider = NewProviderAPIByContext(c->SDKContext());
  auto reg = testing::Of<model::InstanceRegisterRequest>();
  // The wrong token makes the registry refuse; its code 401000 must stay in the text, while the
  // client's own code becomes ErrCodeServerUserError.
  reg.ServiceToken = "not-the-token";
  reg.Host = "127.0.0.9";
  reg.Port = 9091;
  auto refused = provider->Register(&reg);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr(kOlderText));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("2.5.12")));
  EXPECT_THAT(refused.error().Text(), HasSubstr("server code 401000"));
  EXPECT_EQ(CodeOf(refused.error()), model::ErrCodeServerUserError);
  // Follows the chain of causes from the outermost error inwards. It ends when there is no further
  // cause or at the first link that is not an SDKError, which has no client version to compare.
  for (const cx_common::Error* link = &refused.error(); link != nullptr;) {
    const model::SDKError* e = model::AsSDKError(*link);
    if (e == nullptr) break;
    EXPECT_EQ(e->ClientVersion(), model::Version::kOlder) << e->Error();
    link = e->Cause();
  }
  c->Destroy();

  // The current version's errors stay its own.
  auto current = NewConsumerAPIByConfig(clients.Config("cache-current", model::Version::kCurrent));
  ASSERT_TRUE(current) << current.error().Text();
  // A copy of the same request, so the two versions are compared on the same service, time-out and
  // retry count.
  model::GetOneInstanceRequest unknownToo = unknown;
  auto missingToo = (*current)->GetOneInstance(&unknownToo);
  ASSERT_FALSE(missingToo);
  EXPECT_THAT(missingToo.error().Text(), HasSubstr("version: 2.5.12,"));
  EXPECT_THAT(missingToo.error().Text(), Not(HasSubstr("0.10.3")));
  (*current)->Destroy();
}

}  // namespace
}  // namespace vestrel::api
