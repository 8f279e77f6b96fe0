#include "vestrel/pkg/flow/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "vestrel/pkg/flow/engine_standin_testing.h"
#include "vestrel/pkg/flow/engine_testing.h"
#include "vestrel/pkg/model/pb/pb_testing.h"

namespace vestrel::flow {
namespace {

using namespace std::chrono_literals;
using enginetest::Client;
using enginetest::Inst;
using enginetest::MakeInstances;
using enginetest::Script;
using model::ServiceKey;
using ::testing::HasSubstr;

const ServiceKey kService{"ns", "svc"};

// An error of another kind gives a marked text instead of a null access, so a failed comparison
// prints what really came back.
std::string DetailOf(const cx_common::Error& e) {
  const auto* sdk = model::AsSDKError(e);
  return sdk ? sdk->ErrorDetail() : "not a client error: " + e.Message();
}
model::ErrCode CodeOf(const cx_common::Error& e) { return model::GetErrorCodeFromError(&e); }

// The default of 50 ms turns up again in the expected sleep lists and error texts, so changing it
// breaks those tests.
model::GetOneInstanceRequest One(const ServiceKey& key, std::optional<cx_common::Duration> timeout = 50ms) {
  model::GetOneInstanceRequest r;
  r.Namespace = key.Namespace;
  r.Service = key.Service;
  r.Timeout = timeout;
  return r;
}

// Keeps the order of the list, so comparing the result also checks the order in which instances
// were returned.
std::vector<std::string> Ids(const std::vector<model::InstancePtr>& list) {
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i->GetId());
  return ids;
}

// Fixture for tests on scripted plugins. Its members are initialised in the order written, and the
// client comes last because it takes the clock. SetUp stops a test whose engine failed to assemble
// before the body can use it.
struct EngineTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Message(); }
  Script& script() { return *client.script; }
  std::vector<cx_common::Duration> Sleeps() const { return clock->Sleeps(); }

  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  // Capturing starts before the client is built, so log lines written during assembly are caught
  // too.
  std::shared_ptr<model::pb::testing::Lines> lines = model::pb::testing::CaptureBaseLog();
  Client client{clock};
};

// ---- assembly ------------------------------------------------------------------------------------

TEST_F(EngineTest, AssemblyPublishesTheEngineAndItsPlugins) {
  EXPECT_EQ(client.valueCtx->GetEngine().get(), client.engine.get());
  ASSERT_NE(client.engine->Registry(), nullptr);
  EXPECT_EQ(client.engine->Registry()->Name(), "inmemory");
  EXPECT_EQ(client.engine->RouterChain().Chain.size(), 2u);
  ASSERT_NE(client.engine->SubscribePlugin(), nullptr);
  EXPECT_FALSE(client.engine->ServerServices().empty());
  // Destroying the engine also withdraws it from the value context, which is why the plugin checks
  // come before this line and the null check after it.
  EXPECT_TRUE(client.engine->Destroy().has_value());
  EXPECT_EQ(client.valueCtx->GetEngine(), nullptr);
}

TEST(EngineAssemblyTest, AMissingPluginEndsTheAssembly) {
  Client client(nullptr, [](config::ConfigurationImpl& cfg) { cfg.GetConsumer()->GetLoadbalancer()->SetType("nope"); });
  ASSERT_FALSE(client.initStatus.has_value());
  // A failed assembly must leave nothing behind in the context, or plugins could reach a
  // half-built engine through it.
  EXPECT_EQ(client.valueCtx->GetEngine(), nullptr);
}

TEST_F(EngineTest, SyncReportStatRefusesAnUnknownMetricType) {
  model::APICallResult r(model::ApiGetOneInstance);
  auto st = client.engine->SyncReportStat(9, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(DetailOf(st.error()), "invalid report metric type");
  // The refused type leaves the counter at zero, so the check has to come before the statistic is
  // passed on.
  EXPECT_EQ(script().apiStats.load(), 0);
}

// ---- loading ----------------------------------------------------------------------------------------

TEST_F(EngineTest, NeverAnsweredWaitsSleepsWaitsThenFallsBackAndTimesOut) {
  // Nothing is scripted for this service's instances, so its loads stay unanswered. The routing
  // rule is answered by default, which leaves the instances as the one missing value.
  auto req = One(kService);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError);
  EXPECT_EQ(DetailOf(got.error()),
            "retry times exceed 1 in SyncGetResources, serviceKey: {namespace: \"ns\", service: \"svc\"}, timeout is "
            "50ms");
  // Wait, sleep, wait; the fall-back asks once more and finds no persisted value.
  EXPECT_EQ(Sleeps(), (std::vector<cx_common::Duration>{50ms, 1s, 50ms}));
  EXPECT_EQ(script().Loads(kService), 3);
  EXPECT_EQ(script().instances.cachedGets, 1);
  // Unanswered values do not report failures of their own. The single statistic is that of the
  // call itself and carries the time-out.
  auto calls = script().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].RetStatus, model::RetFail);
  EXPECT_EQ(calls[0].RetCode, model::ErrCodeAPITimeoutError);
}

TEST_F(EngineTest, ValuesDeliveredInTheFirstAttemptNeedNoSleep) {
  script().instances.onLoad[kService] = Script::OnLoad::Deliver;
  script().instances.deliver[kService] = MakeInstances(kService, {{"a"}});
  auto req = One(kService);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().Loads(kService), 1);
  // This text is logged on the way into the fall-back, so a count of 0 shows that the ordinary
  // attempt produced the answer.
  EXPECT_EQ(lines->Count("equals maxRetryTimes"), 0);
}

TEST_F(EngineTest, NoRetryAndDeliveredSucceedsThroughTheFallBackWithItsWarning) {
  script().instances.onLoad[kService] = Script::OnLoad::Deliver;
  script().instances.deliver[kService] = MakeInstances(kService, {{"a"}});
  auto req = One(kService);
  // With no retries the first attempt is already the last. The load does deliver, but the value is
  // picked up by the fall-back, so the call succeeds and still logs the warning with 0 equal to 0.
  req.RetryCount = 0;
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(lines->Count("retryTimes 0 equals maxRetryTimes 0, get {namespace: \"ns\", service: \"svc\"} from cache"),
            1);
}

TEST_F(EngineTest, FileRestoredInstancesAreUsedAtOnceWhileALoadStillGoesOut) {
  // The last argument marks the instances as restored from a file. Such a value is good enough to
  // answer with, but it does not spare the registry a load.
  script().SetInstances(kService, MakeInstances(kService, {{"fromfile"}}, "r0", {}, true));
  auto req = One(kService);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"fromfile"}));
  // The first attempt still waited for an answer; the second did not ask for the instances again.
  EXPECT_EQ(Sleeps(), (std::vector<cx_common::Duration>{50ms, 1s}));
  EXPECT_EQ(script().Loads(kService), 1);
}

TEST_F(EngineTest, TwoFailedValuesGiveTwoFailedStatisticsAndOneMultiError) {
  // The default route answer has to be off here, or the rule would succeed and just one of the two
  // values would fail.
  script().routesByDefault = false;
  script().instances.onLoad[kService] = Script::OnLoad::Fail;
  script().instances.failWith.emplace(kService,
                                      model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "no service"));
  script().routes.onLoad[kService] = Script::OnLoad::Fail;
  script().routes.failWith.emplace(kService,
                                   model::NewSDKError(model::ErrCodeInvalidResponse, std::nullopt, "bad rule answer"));
  auto req = One(kService);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  // Two failed values are folded into one error with a code of its own. The codes of the single
  // failures survive in the message text and in their separate statistics.
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeServerUserError);
  EXPECT_EQ(DetailOf(got.error()),
            "multierrs received for GetInstances request, serviceKey: {namespace: \"ns\", service: \"svc\"}");
  EXPECT_THAT(got.error().Message(), HasSubstr("Operation: destinationInstances}, detail is"));
  EXPECT_THAT(got.error().Message(), HasSubstr("no service"));
  EXPECT_THAT(got.error().Message(), HasSubstr("Operation: destinationRoute}, detail is"));
  EXPECT_THAT(got.error().Message(), HasSubstr("bad rule answer"));
  // No retry, no fall-back.
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().instances.cachedGets, 0);
  std::vector<model::ErrCode> codes;
  for (const auto& c : script().Calls()) codes.push_back(c.RetCode);
  // The two value failures may be reported in either order, so they are sorted before comparing.
  // The last entry is left out of the sort because the call's own statistic must come after both
  // of them.
  std::sort(codes.begin(), codes.end() - 1);
  EXPECT_EQ(codes, (std::vector<model::ErrCode>{model::ErrCodeInvalidResponse, model::ErrCodeServiceNotFound,
                                                model::ErrCodeServerUserError}));
}

TEST_F(EngineTest, ALoadErrorIsATimeOutWithThatCauseAndNoFallBack) {
  // Here the request to load is itself refused, unlike a load that is accepted and later signals a
  // failure. The engine gives up after that one load, without a sleep and without asking for
  // cached values.
  script().instances.loadError.emplace(kService, model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt,
                                                                "registry destroyed"));
  auto req = One(kService);
  auto got = client.engine->SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPITimeoutError);
  const auto* sdk = model::AsSDKError(got.error());
  ASSERT_NE(sdk, nullptr);
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(CodeOf(*sdk->Cause()), model::ErrCodeInvalidStateError);
  // The text is compared whole, including the -1 that stands where an unanswered lookup prints 1.
  EXPECT_EQ(DetailOf(got.error()),
            "retry times exceed -1 in SyncGetResources, serviceKey: {namespace: \"ns\", service: \"svc\"}, timeout is "
            "50ms");
  EXPECT_EQ(script().Loads(kService), 1);
  EXPECT_EQ(script().instances.cachedGets, 0);
  EXPECT_TRUE(Sleeps().empty());
}

// ---- lookups ---------------------------------------------------------------------------------------

int Threads() {
  // Linux lists one entry per live thread of the process in this directory. Names starting with a
  // dot are the directory links and are not counted. The result is 0 if the directory cannot be
  // opened.
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(EngineTest, AWarmLookupMakesNoThreadNoWaitAndNoLoad) {
  script().SetInstances(kService, MakeInstances(kService, {{"a"}, {"b"}}));
  auto req = One(kService);
  ASSERT_TRUE(client.engine->SyncGetOneInstance(req).has_value());
  // Taken after one complete lookup, so threads started by assembly or by first use are already
  // part of the number that must not grow.
  const int threads = Threads();
  for (int i = 0; i < 100; ++i) {
    auto r = One(kService);
    ASSERT_TRUE(client.engine->SyncGetOneInstance(r).has_value());
  }
  EXPECT_EQ(Threads(), threads);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(script().Loads(kService), 0);
  // The first lookup and the 100 in the loop each report one statistic, even though nothing had to
  // be loaded.
  EXPECT_EQ(script().apiStats.load(), 101);
}

// ---- lookups in two worlds -------------------------------------------------------------------------

// Where a lookup test's services live: in the scripted local registry behind pass-through routers
// and a first-instance balancer, or in the stand-in's table behind the real connector, registry,
// routers and "weightedRandom" (the ring double stays, as its replicas have a known order).
class World {
 public:
  virtual ~World() = default;
  // To be checked before engine() or stats(): a world that failed to start may have no client
  // behind them.
  virtual const cx_common::Status& Ready() const = 0;
  virtual flow::Engine& engine() = 0;
  virtual Script& stats() = 0;
  // The servers answer the service with these rows from now on; a later call for a service that
  // was looked up may only add rows.
  virtual void Serve(const ServiceKey& key, const std::vector<Inst>& rows, model::StringMap metadata = {}) = 0;
  // Before the service's first lookup: its routing rule sends every lookup on to `to` (a service
  // of the same namespace).
  virtual void Redirect(const ServiceKey& from, const ServiceKey& to) = 0;
  // The revision the servers now give the service. The worlds form it differently, so tests
  // compare with this value and not with a literal.
  virtual std::string Revision(const ServiceKey& key) const = 0;
  // What the registry was asked to watch.
  virtual bool Watched(const model::ServiceEventKey& key) = 0;
  // The time-out of a lookup whose values the servers have.
  virtual cx_common::Duration Timeout() const = 0;
  // Part of the default balancer's text when a cluster has no instance to choose.
  virtual std::string NoInstanceText() const = 0;
  // The code of a lookup of a service the servers do not know, and the failures of its values.
  virtual model::ErrCode UnknownServiceCode() const = 0;
  virtual std::vector<model::ErrCode> UnknownServiceValueFailures() const = 0;
  // Waits until the registry holds the servers' latest answer for the service.
  virtual bool Caught(const ServiceKey& key) = 0;
};

// World without servers: answers are written straight into the script, so they are in force as
// soon as Serve returns and Caught has nothing to wait for.
class ScriptedWorld final : public World {
 public:
  const cx_common::Status& Ready() const override { return client_.initStatus; }
  flow::Engine& engine() override { return *client_.engine; }
  Script& stats() override { return *client_.script; }
  void Serve(const ServiceKey& key, const std::vector<Inst>& rows, model::StringMap metadata) override {
    // The count goes up before Revision reads it, so a new answer gets a new revision: the first
    // is "rev-svc-1", the next "rev-svc-2". Without this a changed list would look like the old
    // one to the engine.
    ++answers_[key];
    client_.script->SetInstances(key, MakeInstances(key, rows, Revision(key), std::move(metadata)));
  }
  void Redirect(const ServiceKey& from, const ServiceKey& to) override {
    // The script is shared with the engine's threads, so its maps are changed and read under its
    // mutex.
    std::lock_guard lock(client_.script->mu);
    client_.script->redirects[from] = to;
  }
  std::string Revision(const ServiceKey& key) const override {
    auto it = answers_.find(key);
    // A service that was not served yet has the count 0, as in "rev-svc-0".
    return fmt::format("rev-{}-{}", key.Service, it == answers_.end() ? 0 : it->second);
  }
  bool Watched(const model::ServiceEventKey& key) override {
    std::lock_guard lock(client_.script->mu);
    const auto& w = client_.script->watched;
    return std::find(w.begin(), w.end(), key) != w.end();
  }
  cx_common::Duration Timeout() const override { return 50ms; }
  std::string NoInstanceText() const override { return "no instance available in cluster"; }
  // Never answered: the scripted registry's loads of unknown services wait for ever.
  model::ErrCode UnknownServiceCode() const override { return model::ErrCodeAPITimeoutError; }
  std::vector<model::ErrCode> UnknownServiceValueFailures() const override { return {}; }
  bool Caught(const ServiceKey&) override { return true; }

 private:
  Client client_{std::make_shared<cx_common::StepClock>()};
  std::map<ServiceKey, int> answers_;
};

class StandinWorld final : public World {
 public:
  StandinWorld() {
    auto started = testing_vestrel::Standin::Start({});
    if (!started) {
      // The constructor cannot return the error, so it is kept for Ready. The client stays null in
      // this case, and a test must stop there.
      ready_ = std::unexpected(started.error());
      return;
    }
    standin_ = std::move(*started);
    client_ = std::make_unique<enginetest::StandinClient>(standin_->Address());
    ready_ = client_->initStatus;
  }
  const cx_common::Status& Ready() const override { return ready_; }
  flow::Engine& engine() override { return *client_->engine; }
  Script& stats() override { return *client_->script; }
  void Serve(const ServiceKey& key, const std::vector<Inst>& rows, model::StringMap metadata) override {
    standin_->AddService(enginetest::SeedOf(key, rows, std::move(metadata)));
  }
  void Redirect(const ServiceKey& from, const ServiceKey& to) override {
    // One rule with a single destination that takes the whole weight and transfers to the other
    // service. The name goes into the JSON as it is, so it must not contain characters that need
    // escaping.
    auto st = standin_->SetRouting(
        from.Namespace, from.Service,
        R"({"inbounds":[{"destinations":[{"weight":100,"transfer":")" + to.Service + R"("}]}]})");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  std::string Revision(const ServiceKey& key) const override { return standin_->Revision(key.Namespace, key.Service); }
  bool Watched(const model::ServiceEventKey& key) override {
    // The registry may hold no entry for the key at all, which counts as not watched.
    auto entry = client_->Cache().EntryOf(key);
    return entry && entry->IsServiceWatched();
  }
  cx_common::Duration Timeout() const override { return 5s; }
  std::string NoInstanceText() const override { return "all weight 0 (instance count 0) in load balance"; }
  // The servers answer that the service is not found: the instances fail to load.
  model::ErrCode UnknownServiceCode() const override { return model::ErrCodeServerUserError; }
  std::vector<model::ErrCode> UnknownServiceValueFailures() const override { return {model::ErrCodeServiceNotFound}; }
  bool Caught(const ServiceKey& key) override {
    // Read once before the loop: the wait is for the answer that was current when it began, not
    // for one served in the meantime.
    const std::string want = Revision(key);
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      // Polls every 20 ms for up to 15 s. An older cached revision does not count, since the aim
      // is to see the latest answer arrive. When time runs out the result is false and the caller
      // has to assert on it.
      auto cached = client_->Cache().GetInstances(key, false, true);
      if (cached && cached->GetRevision() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  cx_common::Status ready_;
  std::unique_ptr<testing_vestrel::Standin> standin_;
  // Declared after the server so that it is destroyed first, while the server it is connected to
  // still exists.
  std::unique_ptr<enginetest::StandinClient> client_;
};

// Runs each test body once per world, with the parameter choosing which. A name other than
// "standin" gives the scripted world.
struct LookupTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    if (GetParam() == "standin") {
      world = std::make_unique<StandinWorld>();
    } else {
      world = std::make_unique<ScriptedWorld>();
    }
    ASSERT_TRUE(world->Ready().has_value()) << world->Ready().error().Text();
  }
  // Hides the free function of the same name to put in the world's own time-out: 50 ms for the
  // script, 5 s where answers come from a server.
  model::GetOneInstanceRequest One(const ServiceKey& key) { return flow::One(key, world->Timeout()); }
  flow::Engine& engine() { return world->engine(); }
  // The statistics of this test's own calls.
  std::vector<model::APICallResult> Calls() { return world->stats().CallsFrom(std::this_thread::get_id()); }

  std::shared_ptr<model::pb::testing::Lines> lines = model::pb::testing::CaptureBaseLog();
  std::unique_ptr<World> world;
};

// The parameter itself becomes the end of the test name, as in
// "Worlds/LookupTest.ASliceOfTheRequestNamesTheAnswer/standin". GoogleTest accepts just letters,
// digits and underscores there, so a new world needs such a name.
INSTANTIATE_TEST_SUITE_P(Worlds, LookupTest, ::testing::Values("scripted", "standin"),
                         [](const auto& info) { return info.param; });

TEST_P(LookupTest, OneRedirectAnswersUnderTheTargetsNameASecondFails) {
  const ServiceKey target{"ns", "target"};
  world->Serve(kService, {{"a"}});
  world->Serve(target, {{"t"}});
  world->Redirect(kService, target);
  auto req = One(kService);
  auto got = engine().SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Service, "target");
  EXPECT_EQ((*got)->Namespace, "ns");
  // Name, revision and instances must all come from the target. A mix with the service that was
  // asked for would pair a revision with instances it does not describe.
  EXPECT_EQ((*got)->Revision, world->Revision(target));
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"t"}));

  // Fresh services are used because a redirect has to be set before the first lookup. The step
  // from first to second is the one that is allowed; the step from second to third exceeds the
  // limit, and the error names third, where the lookup would have gone next.
  const ServiceKey first{"ns", "first"}, second{"ns", "second"}, third{"ns", "third"};
  world->Serve(first, {{"f"}});
  world->Serve(second, {{"s"}});
  world->Serve(third, {{"x"}});
  world->Redirect(first, second);
  world->Redirect(second, third);
  auto again = One(first);
  auto failed = engine().SyncGetOneInstance(again);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), model::ErrCodeInvalidRule);
  EXPECT_EQ(DetailOf(failed.error()), "redirect times exceed 1 in route rule, service third, namespace ns");
  EXPECT_EQ(Calls().back().RetCode, model::ErrCodeInvalidRule);
}

TEST_P(LookupTest, ASliceOfTheRequestNamesTheAnswer) {
  const ServiceKey sliced{"ns", "svc.s1"};
  // Just the sliced name is served. The lookup asks for "svc" with slice "s1", so it can succeed
  // only if the engine joins the two into "svc.s1".
  world->Serve(sliced, {{"a"}});
  auto req = One(kService);
  req.Slice = "s1";
  auto got = engine().SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Service, "svc.s1");
}

TEST_P(LookupTest, SlicedServicesConcatenateUnderTheParent) {
  const model::StringMap slicing{{"internal-service-slice-enable", "true"}};
  // The metadata switches slicing on. The parent's rows are then not instances to return but
  // pointers: the second field of each names the service that holds the slice.
  world->Serve(kService, {{"p1", "svc.s1"}, {"p2", "svc.s2"}, {"p3", "svc.s3"}}, slicing);
  const ServiceKey s1{"ns", "svc.s1"}, s2{"ns", "svc.s2"}, s3{"ns", "svc.s3"};
  world->Serve(s1, {{"a", "", 10}, {"b", "", 20}});
  world->Serve(s2, {{"c", "", 5}});
  // An empty slice must add nothing and must not fail the whole lookup.
  world->Serve(s3, {});

  model::GetInstancesRequest multi;
  multi.Namespace = "ns";
  multi.Service = "svc";
  multi.Timeout = world->Timeout();
  auto got = engine().SyncGetInstances(multi);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  // The weights of all slices are added up: 10 + 20 from s1, 5 from s2 and nothing from s3 give
  // 35.
  EXPECT_EQ((*got)->TotalWeight, 35);
  EXPECT_EQ((*got)->Service, "svc");
  // Although the instances come from the slices, the answer carries the parent's name and
  // revision.
  EXPECT_EQ((*got)->Revision, world->Revision(kService));
  ASSERT_NE((*got)->Cluster, nullptr);
  // The merged answer does come with a cluster, but one that is marked as not to be reused.
  EXPECT_FALSE((*got)->Cluster->IsReusable());

  model::GetAllInstancesRequest all;
  all.Namespace = "ns";
  all.Service = "svc";
  all.Timeout = world->Timeout();
  auto every = engine().SyncGetAllInstances(all);
  ASSERT_TRUE(every.has_value()) << every.error().Message();
  EXPECT_EQ(Ids((*every)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*every)->TotalWeight, 35);
  EXPECT_EQ((*every)->Service, "svc");
  EXPECT_EQ((*every)->Revision, world->Revision(kService));
  EXPECT_EQ((*every)->Cluster, nullptr);

  // Slicing is on but there are no rows, so there is no slice to look up. That is an empty answer
  // with weight 0, not an error.
  const ServiceKey empty{"ns", "emptysliced"};
  world->Serve(empty, {}, slicing);
  model::GetInstancesRequest none;
  none.Namespace = "ns";
  none.Service = "emptysliced";
  none.Timeout = world->Timeout();
  auto nothing = engine().SyncGetInstances(none);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Message();
  EXPECT_TRUE((*nothing)->Instances.empty());
  EXPECT_EQ((*nothing)->TotalWeight, 0);
}

TEST_P(LookupTest, AServiceWithoutInstances) {
  world->Serve(kService, {});
  model::GetAllInstancesRequest all;
  all.Namespace = "ns";
  all.Service = "svc";
  all.Timeout = world->Timeout();
  // Listing a service without instances succeeds with an empty list, while choosing one instance
  // from it further down has to fail.
  auto every = engine().SyncGetAllInstances(all);
  ASSERT_TRUE(every.has_value()) << every.error().Message();
  EXPECT_TRUE((*every)->Instances.empty());
  EXPECT_EQ((*every)->Revision, world->Revision(kService));
  auto req = One(kService);
  auto one = engine().SyncGetOneInstance(req);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(CodeOf(one.error()), model::ErrCodeAPIInstanceNotFound);
  EXPECT_THAT(DetailOf(one.error()), HasSubstr(world->NoInstanceText()));
  // The statistics are read by position: first the successful listing, then the failed choice.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].RetStatus, model::RetSuccess);
  EXPECT_EQ(calls[1].RetStatus, model::RetFail);
  EXPECT_EQ(calls[1].RetCode, model::ErrCodeAPIInstanceNotFound);
}

TEST_P(LookupTest, ReplicasFromARingBalancerFollowTheChosenInstance) {
  world->Serve(kService, {{"a"}, {"b"}, {"c"}, {"d"}});
  auto req = One(kService);
  req.LbPolicy = "ringHash";
  req.ReplicateCount = 2;
  auto got = engine().SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The chosen instance comes first and the two replicas follow in ring order, so a count of 2
  // returns three instances and leaves "d" out.
  EXPECT_EQ(Ids((*got)->Instances), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*got)->TotalWeight, 0);
  EXPECT_EQ((*got)->Cluster, nullptr);
}

TEST_P(LookupTest, AnUnknownBalancerIsTheSuppliersError) {
  world->Serve(kService, {{"a"}});
  auto req = One(kService);
  // The balancer is named by the request and resolved during the call, so the error appears
  // although the service and its instances are fine.
  req.LbPolicy = "noSuchBalancer";
  auto got = engine().SyncGetOneInstance(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_EQ(Calls().back().RetCode, model::ErrCodeAPIInvalidConfig);
}

// A cluster built over the registry's value before the servers' next answer is rebuilt over the
// newer value with its conditions, and the mismatch is logged.
TEST_P(LookupTest, AClusterOfAnEarlierAnswerIsRebuiltOverTheCurrentOne) {
  world->Serve(kService, {{"a"}, {"b"}});
  auto req = One(kService);
  // This lookup brings the service into the registry, so the value can be read from there directly
  // in the next step.
  ASSERT_TRUE(engine().SyncGetOneInstance(req).has_value());
  auto earlier = engine().Registry()->GetInstances(kService, false, true);
  ASSERT_NE(earlier, nullptr);
  model::ClusterPtr stale = model::NewCluster(earlier->GetServiceClusters());
  stale->HasLimitedInstances = true;
  world->Serve(kService, {{"a"}, {"b"}, {"c"}});
  ASSERT_TRUE(world->Caught(kService));
  auto cached = engine().Registry()->GetInstances(kService, false, true);
  ASSERT_NE(cached, nullptr);
  ASSERT_NE(cached->GetRevision(), earlier->GetRevision());
  // Plays the part of a lookup that built its cluster just before the new answer arrived. The
  // mismatch shows in the revisions, and the cluster returned has to be a new one over the current
  // value.
  model::ClusterPtr rebuilt = verifyCluster(*cached, stale);
  ASSERT_NE(rebuilt, stale);
  EXPECT_TRUE(rebuilt->HasLimitedInstances);
  EXPECT_EQ(rebuilt->GetClusters(), cached->GetServiceClusters());
  // The log text is matched with its exact spacing, so a change of the message format has to be
  // made here too.
  EXPECT_EQ(lines->Count(fmt::format("cluster invalid, namespace: ns, service:svc cluster revision {},   namespace: ns, "
                                     "service:svc services revision {}, rebuild cluster",
                                     earlier->GetRevision(), cached->GetRevision())),
            1);
  model::GetInstancesRequest multi;
  multi.Namespace = "ns";
  multi.Service = "svc";
  multi.Timeout = world->Timeout();
  auto now = engine().SyncGetInstances(multi);
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(Ids((*now)->Instances), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(LookupTest, InitCalleeServiceWritesTheTimeOutAndWrapsFailures) {
  world->Serve(kService, {{"a"}});
  model::InitCalleeServiceRequest req;
  req.Namespace = "ns";
  // No time-out is set, so that the engine has to fill in its own. It writes the value into the
  // caller's request, where the check for 1 s finds it even though the call failed.
  req.Service = "missing";
  auto st = engine().InitCalleeService(req);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(req.Timeout, 1s);
  EXPECT_EQ(CodeOf(st.error()), model::ErrCodeConsumerInitCalleeError);
  const auto* sdk = model::AsSDKError(st.error());
  ASSERT_NE(sdk, nullptr);
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(CodeOf(*sdk->Cause()), world->UnknownServiceCode());
  // The outer error repeats the cause's message as its detail, so the reason can be read without
  // unwrapping the error.
  EXPECT_EQ(sdk->ErrorDetail(), sdk->Cause()->Message());
  model::InitCalleeServiceRequest ok;
  ok.Namespace = "ns";
  ok.Service = "svc";
  ok.Timeout = world->Timeout();
  EXPECT_TRUE(engine().InitCalleeService(ok).has_value());
  // A time-out given by the caller is left alone; just a missing one is filled in.
  EXPECT_EQ(ok.Timeout, world->Timeout());
  std::vector<model::APICallResult> calls;
  for (const auto& c : Calls()) {
    // Loading can leave other statistics on this thread, so just those of this operation are kept:
    // one for the failed call and one for the good one.
    if (c.APIName == model::ApiInitCalleeServices) calls.push_back(c);
  }
  ASSERT_EQ(calls.size(), 2u);
  const auto& tables = model::Tables::Of(model::Version::kCurrent);
  for (const auto& c : calls) EXPECT_EQ(tables.ApiOperationString(c.APIName), "Consumer::InitCalleeServices");
  EXPECT_EQ(calls[0].RetCode, model::ErrCodeConsumerInitCalleeError);
  EXPECT_EQ(calls[1].RetStatus, model::RetSuccess);
}

TEST_P(LookupTest, WatchServiceNeedsTheSubscriptionPlugin) {
  world->Serve(kService, {{"a"}, {"b"}});
  auto watched = engine().WatchService({kService});
  ASSERT_TRUE(watched.has_value()) << watched.error().Message();
  // The answer holds both the channel for later events and the instances known now, so a watcher
  // starts from a known state.
  ASSERT_NE(watched->EventChannel, nullptr);
  ASSERT_NE(watched->GetAllInstancesResp, nullptr);
  EXPECT_EQ(Ids(watched->GetAllInstancesResp->Instances), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(world->Watched({kService, model::EventInstances}));
  // Taking the plugin away after a successful watch shows that it is checked on each call. The
  // service is still cached and watched, so nothing else can be the reason for the error.
  engine().SetSubscribePlugin(nullptr);
  auto off = engine().WatchService({kService});
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(CodeOf(off.error()), model::ErrCodeInternalError);
  EXPECT_EQ(DetailOf(off.error()), "engine subscribe is nil");
}

TEST_P(LookupTest, EachCallReportsExactlyOneApiStatistic) {
  world->Serve(kService, {{"a"}});
  // One row of the table: a call, whether it should succeed, and the operation it must be reported
  // under. The failures listed are those that single values report before the call does; they are
  // empty unless a row sets them.
  struct Case {
    std::string name;
    std::function<bool()> call;
    model::ApiOperation op;
    bool ok;
    std::vector<model::ErrCode> valueFailures = {};
  };
  auto one = [&](std::string lb) {
    // The balancer name is captured by value because the returned function runs later, when the
    // parameter no longer exists.
    return [this, lb] {
      auto r = One(kService);
      r.LbPolicy = lb;
      return engine().SyncGetOneInstance(r).has_value();
    };
  };
  const Case cases[] = {
      {"one instance", one(""), model::ApiGetOneInstance, true},
      {"one instance, bad balancer", one("nope"), model::ApiGetOneInstance, false},
      {"instances",
       [this] {
         model::GetInstancesRequest r;
         r.Namespace = "ns";
         r.Service = "svc";
         r.Timeout = world->Timeout();
         return engine().SyncGetInstances(r).has_value();
       },
       model::ApiGetInstances, true},
      {"all instances, unknown service",
       [this] {
         model::GetAllInstancesRequest r;
         r.Namespace = "ns";
         r.Service = "unknown";
         r.Timeout = world->Timeout();
         // With no retries, a service that the scripted registry leaves unanswered is given up
         // after one attempt.
         r.RetryCount = 0;
         return engine().SyncGetAllInstances(r).has_value();
       },
       model::ApiGetAllInstances, false, world->UnknownServiceValueFailures()},
      {"callee initialisation",
       [this] {
         model::InitCalleeServiceRequest r;
         r.Namespace = "ns";
         r.Service = "svc";
         r.Timeout = world->Timeout();
         return engine().InitCalleeService(r).has_value();
       },
       model::ApiInitCalleeServices, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Calls().size();
    EXPECT_EQ(c.call(), c.ok);
    const auto calls = Calls();
    // A value that failed to load reports its own failure first, as loading does for each.
    ASSERT_EQ(calls.size(), before + c.valueFailures.size() + 1);
    for (size_t i = 0; i < c.valueFailures.size(); ++i) {
      const auto& v = calls[before + i];
      EXPECT_EQ(v.APIName, c.op);
      EXPECT_EQ(v.RetStatus, model::RetFail);
      EXPECT_EQ(v.RetCode, c.valueFailures[i]);
    }
    // The call's own statistic comes last, after those of its values, and is the one that carries
    // the final result.
    const auto& last = calls.back();
    EXPECT_EQ(last.APIName, c.op);
    EXPECT_EQ(last.RetStatus, c.ok ? model::RetSuccess : model::RetFail);
  }
}

// Checks the rebuilding without an engine or a registry. A cluster of the same revision comes back
// as the very same object with nothing logged; one of another revision is replaced, but keeps its
// condition flag.
TEST(VerifyClusterTest, AClusterOfAnOlderRevisionIsRebuiltWithItsConditions) {
  auto lines = model::pb::testing::CaptureBaseLog();
  auto old = MakeInstances(kService, {{"a"}, {"b"}}, "revA");
  auto now = MakeInstances(kService, {{"a"}, {"b"}, {"c"}}, "revB");
  model::ClusterPtr stale = model::NewCluster(old->GetServiceClusters());
  stale->HasLimitedInstances = true;
  model::ClusterPtr same = verifyCluster(*old, stale);
  EXPECT_EQ(same, stale);
  EXPECT_EQ(lines->Count("cluster invalid"), 0);
  model::ClusterPtr rebuilt = verifyCluster(*now, stale);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, stale);
  EXPECT_TRUE(rebuilt->HasLimitedInstances);
  EXPECT_EQ(rebuilt->GetClusters(), now->GetServiceClusters());
  EXPECT_EQ(lines->Count("cluster invalid, namespace: ns, service:svc cluster revision revA,   namespace: ns, "
                         "service:svc services revision revB, rebuild cluster"),
            1);
}


}  // namespace
}  // namespace vestrel::flow

namespace vestrel::flow {
namespace {

// Lookups from 32 threads while the service's instances change under them and a cold service's
// answer arrives from another thread: every lookup answers an instance of some version, and the
// cold ones wake when the answer comes.
TEST(EngineConcurrencyTest, LookupsWhileTheServiceChanges) {
  Client client;
  ASSERT_TRUE(client.initStatus.has_value());
  auto& script = *client.script;
  const ServiceKey cold{"ns", "cold"};
  script.SetInstances(kService, MakeInstances(kService, {{"v0-a"}, {"v0-b"}}, "rev0"));
  // The worker threads just count, and the totals are checked by the main thread after joining
  // them. The counters are atomic because many threads add to them at once.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> coldAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        // Threads 0, 8, 16 and 24 begin with the cold service, which makes four lookups and
        // explains the 4 expected at the end. The 30 s give them time to wait until the answer is
        // delivered.
        if (t % 8 == 0 && i == 0) {
          auto r = One(cold, 30s);
          auto got = client.engine->SyncGetOneInstance(r);
          if (got && (*got)->Service == "cold") coldAnswers.fetch_add(1);
          else failures.fetch_add(1);
          continue;
        }
        if (i % 3 == 0) {
          model::GetInstancesRequest r;
          r.Namespace = "ns";
          r.Service = "svc";
          auto got = client.engine->SyncGetInstances(r);
          // Each version of the service has exactly two instances, so another number would mean
          // that a lookup saw a partly changed list.
          if (!got || (*got)->Instances.size() != 2) failures.fetch_add(1);
          continue;
        }
        auto r = One(kService);
        auto got = client.engine->SyncGetOneInstance(r);
        if (!got || got.value()->Instances.size() != 1) failures.fetch_add(1);
      }
    });
  }
  std::thread changer([&] {
    // Replaces the whole list 50 times, with new ids and a new revision each time, while the
    // lookups are running.
    for (int v = 1; v <= 50; ++v) {
      script.SetInstances(kService, MakeInstances(kService, {{"v" + std::to_string(v) + "-a"}, {"v" + std::to_string(v) + "-b"}},
                                              "rev" + std::to_string(v)));
      // The cold answer is held back until the tenth version, so it arrives from this thread in
      // the middle of the changes. Lookups already waiting must wake up, and later ones must find
      // the value.
      if (v == 10) script.Deliver(script.instances, cold, MakeInstances(cold, {{"c"}}));
      std::this_thread::yield();
    }
  });
  changer.join();
  // The threads use local variables by reference, so they have to be joined before the function
  // ends, and before the counters are read.
  for (auto& th : threads) th.join();
  stop = true;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(coldAnswers.load(), 4);
}

}  // namespace
}  // namespace vestrel::flow
