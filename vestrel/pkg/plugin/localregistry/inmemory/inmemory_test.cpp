/*
 * Exercises the in-memory registry end to end without a network: a fixture wires it to a test
 * connector, supplier and configuration, and the tests then play the server by delivering answers
 * for the keys the registry registered. A typical test configures the fixture, calls Init, loads a
 * key to create its entry, delivers an answer or runs one pass of the file queue by hand, and
 * reads the result back through the lookups. Settings, cache files and event subscribers go in
 * before Init, and an answer can only be delivered for a key that was loaded first. Tests that
 * depend on ages or visit times use a fake clock, and updates of instance state are observed
 * through an engine that records the reports it gets.
 */
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory_testing.h"

namespace vestrel::plugin::localregistry::inmemory {
namespace {

namespace v1 = ::api::v1::model;
namespace fs = std::filesystem;
using common::CachedStatus;
using model::pb::testing::Answer;
using model::pb::testing::CaptureBaseLog;
using ::testing::HasSubstr;
using testing::Deliver;
using testing::InstancesAnswer;

// Most tests share this key. InstancesAnswer takes only a service name, so a test for a service in
// another namespace has to overwrite the namespace in the answer itself.
const model::ServiceKey kSvc{"ns", "svc"};
const model::ServiceEventKey kInst{kSvc, model::EventInstances};

// A fresh directory per fixture keeps cache files of one test from being served in another. A join
// point is appended to the path and not created below it, so the "_singapore" directory is a
// sibling that removing `path` would leave behind; it is therefore removed separately. Passing an
// error_code keeps the destructor from throwing when that sibling does not exist.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "inmemory-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, which is why the template is a
    // local, writable string and not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove_all(path + "_singapore", ec);
  }
  std::string path;
};

// A registry over the test's connector with its cache files in a fresh directory.
struct Fixture {
  // Only the configuration is touched here; the registry starts in Init. `dir` is declared before
  // `setup`, so on destruction the setup goes first and the directory is removed when nothing in
  // the setup can still write to it.
  explicit Fixture(cx_common::ClockPtr clock = nullptr) : setup(std::move(clock)) {
    setup.LocalCacheSection().SetPersistDir(dir.path);
  }
  // Kept apart from the constructor so that a test can still change settings, write cache files,
  // remove plugins or register subscribers. A failed Init is recorded as a test failure with its
  // error text, but the registry is returned all the same, so a test's later expectations may fail
  // as a consequence of it.
  LocalCache& Init() {
    auto st = setup.Init();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return *setup.registry;
  }
  LocalCache& r() { return *setup.registry; }
  TempDir dir;
  testing::Setup setup;
};

// Lets a test read the code and detail of an error in one expression. An error of another kind
// fails the test through EXPECT_NE, and the static fallback then avoids dereferencing null. In the
// normal case the reference comes from the error passed in, so that error has to outlive its use.
const model::SDKError& SDK(const cx_common::Error& e) {
  static const model::SDKError none(model::Version::kCurrent, model::ErrCodeUnknown, "", std::nullopt);
  const model::SDKError* sdk = model::AsSDKError(e);
  EXPECT_NE(sdk, nullptr) << e.Text();
  return sdk ? *sdk : none;
}

// ---- Init ----

TEST(LocalCacheInitTest, FailsWithTheLookupErrorWithoutAConnector) {
  Fixture f;
  f.setup.supplier.plugins.erase({model::TypeServerConnector, "grpc"});
  // The expected text is taken from the same supplier that Init will ask. The test thus checks
  // that the lookup error is passed on as it is, without fixing its wording here.
  auto want = f.setup.supplier.GetPlugin(model::TypeServerConnector, "grpc");
  ASSERT_FALSE(want);
  auto st = f.setup.Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), want.error().Text());
  EXPECT_EQ(SDK(st.error()).ErrorCode(), model::ErrCodeAPIInvalidConfig);
}

TEST(LocalCacheInitTest, PersistDirResolution) {
  struct Case {
    const char* configured;
    const char* joinPoint;
    std::optional<std::string> home;
    const char* want;
  };
  // Only a leading $HOME is replaced, so "/data/$HOME" stays untouched even with a home directory
  // given. The suffix comes after the replacement: "$HOME/vestrel/backup" with join point "x" and
  // home "/home/u" becomes "/home/u/vestrel/backup" and then "/home/u/vestrel/backup_x". A missing
  // home gives ".", which makes the path relative to the working directory.
  const Case cases[] = {
      {"$HOME/vestrel/backup", "", "/home/u", "/home/u/vestrel/backup"},
      {"$HOME/vestrel/backup", "", std::nullopt, "./vestrel/backup"},
      {"$HOME/vestrel/backup", "x", "/home/u", "/home/u/vestrel/backup_x"},
      {"$HOME/vestrel/backup", "default", "/home/u", "/home/u/vestrel/backup"},
      {"/data/cache", "x", "/home/u", "/data/cache_x"},
      {"/data/$HOME", "", "/home/u", "/data/$HOME"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePersistDir(c.configured, c.joinPoint, c.home), c.want) << c.configured << " / " << c.joinPoint;
  }
}

TEST(LocalCacheInitTest, InitResolvesHomeAndJoinPoint) {
  {
    Fixture f;
    f.setup.cfg->GetGlobal()->GetServerConnector()->SetJoinPoint("singapore");
    LocalCache& r = f.Init();
    EXPECT_EQ(r.PersistDir(), f.dir.path + "_singapore");
    EXPECT_TRUE(fs::is_directory(f.dir.path + "_singapore")) << "the cache directory is made at Init";
    EXPECT_TRUE(r.PersistenceEnabled());
  }
  {
    Fixture f;
    f.setup.cfg->GetGlobal()->GetServerConnector()->SetJoinPoint("default");
    EXPECT_EQ(f.Init().PersistDir(), f.dir.path);
  }
  {
    Fixture f;
    // This case has to write below the real home directory, outside the fixture's own one. The
    // process id in the name keeps test processes running at the same time apart, and the
    // directory is removed by hand at the end because TempDir knows nothing of it.
    const std::string leaf = "inmemory-home-test-" + std::to_string(::getpid());
    f.setup.LocalCacheSection().SetPersistDir("$HOME/" + leaf);
    const std::string want = algorithm::HomeDir().value_or(".") + "/" + leaf;
    EXPECT_EQ(f.Init().PersistDir(), want);
    std::error_code ec;
    fs::remove_all(want, ec);
  }
}

// ---- lookups ----

TEST(LocalCacheLookupTest, ALookupNeverCreatesAnEntry) {
  Fixture f;
  LocalCache& r = f.Init();
  EXPECT_FALSE(r.GetInstances(kSvc, true, false)->IsInitialized());
  EXPECT_FALSE(r.GetServiceRouteRule(kSvc, true)->IsInitialized());
  EXPECT_FALSE(r.GetServiceRateLimitRule(kSvc, true)->IsInitialized());
  EXPECT_FALSE(r.GetMeshConfig(kSvc, true)->IsInitialized());
  EXPECT_FALSE(r.GetMesh(kSvc, true)->IsInitialized());
  EXPECT_FALSE(r.GetServicesByMeta(kSvc, true)->IsInitialized());
  EXPECT_EQ(r.GetInstances(kSvc, false, false), r.GetInstances({"ns", "other"}, false, false)) << "one shared empty value";
  EXPECT_NE(r.GetServicesByMeta(kSvc, false), r.GetServicesByMeta(kSvc, false)) << "a fresh services value per miss";
  // Checked after all the lookups, so an entry that one of them had created would show up here.
  // Without entries there is also nothing to register with the connector and nothing to put in the
  // service set, which the last two expectations confirm.
  for (model::EventType type : {model::EventInstances, model::EventRouting, model::EventRateLimiting, model::EventMeshConfig,
                                model::EventServices, model::EventMesh}) {
    EXPECT_EQ(r.EntryOf({kSvc, type}), nullptr) << type;
  }
  EXPECT_TRUE(f.setup.connector.Registered().empty());
  EXPECT_TRUE(r.GetServices().empty());
}

// Writes the key's version-1 cache file as the registry would, last modified `age` before `now`.
void WriteFile(const std::string& dir, const model::ServiceEventKey& key, const v1::DiscoverResponse& answer,
               std::chrono::seconds age, cx_common::WallTime now = std::chrono::system_clock::now()) {
  // Saving goes through the real persist handler, and the name is built by the same function for
  // version "v1", so that the registry finds the file under the name it derives from the key.
  auto handler = common::CachePersistHandler::New(dir, 0, 0, std::chrono::milliseconds(1));
  ASSERT_TRUE(handler);
  const std::string name = common::ServiceEventKeyToFileName(key.Key.Namespace, key.Key.Service, key.Type, "v1");
  (*handler)->SaveMessageToFile(name, answer);
  ASSERT_TRUE(fs::exists(dir + "/" + name));
  // The time is set after saving, because writing the file stamps it with the current time.
  // file_clock may count from another epoch than system_clock, hence the conversion with from_sys.
  fs::last_write_time(dir + "/" + name, std::chrono::file_clock::from_sys(now - age));
}

// A remote answer is served whatever the flags say. A value from a file is served when the caller
// passes includeCache, or else when startUseFileCache is on and the file is at most 60 s old: 60 s
// still counts as young, 61 s does not.
TEST(LocalCacheLookupTest, TheServedValueTable) {
  enum Source { kRemote, kFile };
  struct Case {
    const char* name;
    Source source;
    std::chrono::seconds age;
    bool startUseFileCache;
    bool includeCache;
    bool served;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"a remote answer", kRemote, seconds(0), true, false, true},
      {"a remote answer, includeCache", kRemote, seconds(0), false, true, true},
      {"a file 30 s old", kFile, seconds(30), true, false, true},
      {"a file 30 s old, includeCache", kFile, seconds(30), true, true, true},
      {"a file exactly 60 s old", kFile, seconds(60), true, false, true},
      {"a file 61 s old", kFile, seconds(61), true, false, false},
      {"a file 61 s old, includeCache", kFile, seconds(61), true, true, true},
      {"a file 2 min old", kFile, seconds(120), true, false, false},
      {"a file 2 min old, includeCache", kFile, seconds(120), true, true, true},
      {"a young file without startUseFileCache", kFile, seconds(30), false, false, false},
      {"a young file without startUseFileCache, includeCache", kFile, seconds(30), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's clock stands still, so that a file's age is exactly the row's.
    auto clock = std::make_shared<cx_common::FakeClock>();
    Fixture f(clock);
    f.setup.LocalCacheSection().SetStartUseFileCache(c.startUseFileCache);
    // The file has to exist before the load that will read it. Its age is counted back from the
    // fake clock's wall time and not from the system's; otherwise the rows at 60 s and 61 s would
    // depend on how long the test takes.
    if (c.source == kFile) WriteFile(f.dir.path, kInst, *InstancesAnswer("svc", 3, "file-rev"), c.age, clock->WallNow());
    LocalCache& r = f.Init();
    ASSERT_TRUE(r.LoadInstances(kSvc));
    if (c.source == kRemote) {
      EXPECT_FALSE(Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "remote-rev")));
    } else {
      // Runs the file read queued by the load on the test's own thread, so the entry is filled
      // when the call returns. The age does not decide whether the entry is filled, only whether a
      // lookup hands the value out: a file 120 s old is in the entry, yet GetInstances without
      // includeCache returns an uninitialized value.
      r.handlePersistenceTasks();
      EXPECT_NE(r.EntryOf(kInst)->LoadValue(false), nullptr) << "a file of any age fills an empty entry";
    }
    auto got = r.GetInstances(kSvc, c.includeCache, false);
    EXPECT_EQ(got->IsInitialized(), c.served);
    if (c.served) {
      EXPECT_EQ(got->GetRevision(), c.source == kRemote ? "remote-rev" : "file-rev");
      EXPECT_EQ(got->IsCacheLoaded(), c.source == kFile);
    }
  }
}

// Service lists are stricter than instances. This file is 5 s old and the entry reports it as
// available, which would be enough for GetInstances, but GetServicesByMeta still holds it back
// until includeCache is passed. The last line checks that a lookup for a key without an entry
// returns an empty value and not a null pointer.
TEST(LocalCacheLookupTest, ServicesByMetaSkipsAFileValueWithoutIncludeCache) {
  Fixture f;
  const model::ServiceEventKey key{{"ns", "biz"}, model::EventServices};
  WriteFile(f.dir.path, key,
            *Answer(R"({"code":200000,"type":"SERVICES","service":{"name":"biz","namespace":"ns"},)"
                    R"("services":[{"name":"a","namespace":"ns"},{"name":"b","namespace":"ns"}]})"),
            std::chrono::seconds(5));
  LocalCache& r = f.Init();
  ASSERT_TRUE(r.LoadServices(key.Key));
  r.handlePersistenceTasks();
  ASSERT_TRUE(r.EntryOf(key)->IsCachePersistentAvailable()) << "a young file";
  EXPECT_FALSE(r.GetServicesByMeta(key.Key, false)->IsInitialized());
  auto withCache = r.GetServicesByMeta(key.Key, true);
  ASSERT_TRUE(withCache->IsInitialized());
  EXPECT_EQ(withCache->GetType(), model::EventServices);
  EXPECT_TRUE(r.GetServiceRouteRule(key.Key, false) != nullptr);
}

// Entries expire by the time of their last visit, so the client's own lookups must not keep an
// unused service alive. After the clock moves 3 s, the internal lookup leaves the stored time as
// it was, while the ordinary one moves it by 3 s, which is 3,000,000,000 in the nanoseconds the
// entry stores.
TEST(LocalCacheLookupTest, InternalLookupsLeaveTheVisitTime) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  Fixture f(clock);
  LocalCache& r = f.Init();
  ASSERT_TRUE(r.LoadInstances(kSvc));
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 1));
  auto entry = r.EntryOf(kInst);
  const int64_t created = entry->LastVisitTime().load();
  clock->Advance(std::chrono::seconds(3));
  (void)r.GetInstances(kSvc, true, true);
  EXPECT_EQ(entry->LastVisitTime().load(), created);
  (void)r.GetInstances(kSvc, false, false);
  EXPECT_EQ(entry->LastVisitTime().load() - created, std::chrono::nanoseconds(std::chrono::seconds(3)).count());
}

// ---- loads ----

TEST(LocalCacheLoadTest, TwoLoadsShareOneNotifierAndOneRegistration) {
  Fixture f;
  LocalCache& r = f.Init();
  auto first = r.LoadInstances(kSvc);
  auto second = r.LoadInstances(kSvc);
  ASSERT_TRUE(first && second);
  // Callers that wait for the same key have to wait on the same notifier, otherwise the first
  // answer would wake only some of them. The pointers are compared, not the contents, and the
  // single registration shows that the second load found the entry of the first.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(f.setup.connector.Registered().size(), 1u);
  EXPECT_EQ(r.GetServices(), (std::set<model::ServiceKey>{kSvc}));

  auto routing = r.LoadServiceRouteRule(kSvc);
  ASSERT_TRUE(routing);
  EXPECT_NE(routing->get(), first->get()) << "routing is an entry of its own";
  ASSERT_EQ(f.setup.connector.Registered().size(), 2u);
  EXPECT_EQ(f.setup.connector.Registered()[1]->ServiceEventKey, (model::ServiceEventKey{kSvc, model::EventRouting}));
  EXPECT_EQ(r.GetServices().size(), 1u) << "only instance entries are in the service set";

  EXPECT_FALSE((*first)->GetContext()->Done());
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 1));
  EXPECT_TRUE((*first)->GetContext()->Done()) << "the first answer wakes the waiters";
  EXPECT_FALSE((*first)->GetError());
}

// Each system cluster gets an interval of its own, from 11 s to 14 s, so that mixing up two
// clusters would show as a wrong number. The discover cluster is the one whose services are asked
// of "builtin"; the others and ordinary services go to "discover". An ordinary service gets 2 s,
// which is not set here. Routing rules of a service follow the same target and interval as its
// instances.
TEST(LocalCacheLoadTest, TargetsAndIntervals) {
  Fixture f;
  auto* system = f.setup.cfg->GetGlobal()->GetSystem();
  system->GetDiscoverCluster()->SetRefreshInterval(std::chrono::seconds(11));
  system->GetHealthCheckCluster()->SetRefreshInterval(std::chrono::seconds(12));
  system->GetMonitorCluster()->SetRefreshInterval(std::chrono::seconds(13));
  system->GetDynamicWeightCluster()->SetRefreshInterval(std::chrono::seconds(14));
  auto servers = config::GetServerServices(*f.setup.cfg);
  ASSERT_TRUE(servers);
  LocalCache& r = f.Init();
  struct Case {
    model::ServiceKey key;
    const char* target;
    std::chrono::seconds interval;
  };
  const Case cases[] = {
      {servers->at(config::kDiscoverCluster).ServiceKey_, "builtin", std::chrono::seconds(11)},
      {servers->at(config::kHealthCheckCluster).ServiceKey_, "discover", std::chrono::seconds(12)},
      {servers->at(config::kMonitorCluster).ServiceKey_, "discover", std::chrono::seconds(13)},
      {servers->at(config::kDynamicWeightCluster).ServiceKey_, "discover", std::chrono::seconds(14)},
      {kSvc, "discover", std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.String());
    ASSERT_TRUE(r.LoadInstances(c.key));
    ASSERT_TRUE(r.LoadServiceRouteRule(c.key));
    for (model::EventType type : {model::EventInstances, model::EventRouting}) {
      auto h = f.setup.connector.HandlerOf({c.key, type});
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->TargetCluster, c.target);
      EXPECT_EQ(h->RefreshInterval, c.interval);
      EXPECT_EQ(h->Handler, r.EntryOf({c.key, type})) << "the entry handles its own answers";
    }
  }
}

TEST(LocalCacheLoadTest, ARegistrationFailureWakesWaitersAndRemovesTheEntry) {
  Fixture f;
  LocalCache& r = f.Init();
  const cx_common::Error refusal = model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "connector destroyed");
  f.setup.connector.Refuse(refusal);
  // A second caller arrives while the first one registers: it gets the entry's notifier.
  NotifierPtr waiter;
  // The hook runs inside the outer load's registration, when the entry is already in the table but
  // its registration has not succeeded yet. The nested load finds that entry and returns its
  // notifier without registering, so the hook does not call itself again. This plays a second
  // caller arriving at that moment without needing a second thread.
  f.setup.connector.onRegister = [&] {
    auto w = r.LoadInstances(kSvc);
    ASSERT_TRUE(w);
    waiter = *w;
  };
  auto got = r.LoadInstances(kSvc);
  f.setup.connector.onRegister = nullptr;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), refusal.Text());
  // The nested caller was given a notifier and no error, so the failure can reach it only through
  // that notifier. It therefore has to be both done and carrying the refusal; if the entry were
  // merely removed, the waiter would never be woken.
  ASSERT_NE(waiter, nullptr);
  EXPECT_TRUE(waiter->GetContext()->Done());
  ASSERT_TRUE(waiter->GetError());
  EXPECT_EQ(waiter->GetError()->Text(), refusal.Text());
  EXPECT_EQ(r.EntryOf(kInst), nullptr);
  EXPECT_TRUE(r.GetServices().empty());
  // The key is deregistered although its registration was refused. The refused attempt counts in
  // Registered() too, which is why the successful retry below brings the size to 2.
  EXPECT_EQ(f.setup.connector.Deregistered(), std::vector<model::ServiceEventKey>{kInst});

  f.setup.connector.Refuse(std::nullopt);
  auto again = r.LoadInstances(kSvc);
  ASSERT_TRUE(again) << "the next load starts over";
  // The old notifier is already done with an error, so reusing it would make the new caller fail
  // at once. A new entry brings a new one.
  EXPECT_NE(again->get(), waiter.get());
  EXPECT_EQ(f.setup.connector.Registered().size(), 2u);
}

TEST(LocalCacheLoadTest, ALoadAfterDestroyFails1005AndLookupsStillAnswer) {
  Fixture f;
  LocalCache& r = f.Init();
  ASSERT_TRUE(r.LoadInstances(kSvc));
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2));
  ASSERT_TRUE(r.Destroy());
  // The three loads share one signature and can be run through member pointers. The key "fresh"
  // has no entry, so each load would have to create and register one; the identical error detail
  // shows that they fail at the same check, and the registration count below stays at the one made
  // before Destroy.
  for (auto load : {&LocalCache::LoadInstances, &LocalCache::LoadServiceRouteRule, &LocalCache::LoadServices}) {
    auto got = (r.*load)({"ns", "fresh"});
    ASSERT_FALSE(got);
    EXPECT_EQ(SDK(got.error()).ErrorCode(), model::ErrCodeInvalidStateError);
    EXPECT_EQ(SDK(got.error()).ErrorDetail(), "loadRemoteValue: LocalCache inmemory has been destroyed");
  }
  EXPECT_EQ(r.GetInstances(kSvc, false, false)->GetInstances().size(), 2u);
  EXPECT_EQ(f.setup.connector.Registered().size(), 1u);
}

// Three loads give one event: the second instance load finds the entry and routing raises none.
// any_cast to a pointer yields null unless the stored type matches exactly, so the cast also fixes
// the type that subscribers receive.
TEST(LocalCacheLoadTest, TheFirstLoadRaisesTheServiceLocalValueEventForInstancesOnly) {
  Fixture f;
  std::vector<std::any> seen;
  f.setup.supplier.RegisterEventSubscriber(model::OnServiceLocalValueCreated, {[&](const model::PluginEvent& e) {
                                             seen.push_back(e.EventObject);
                                             return cx_common::Ok();
                                           }});
  LocalCache& r = f.Init();
  ASSERT_TRUE(r.LoadInstances(kSvc));
  ASSERT_TRUE(r.LoadInstances(kSvc));
  ASSERT_TRUE(r.LoadServiceRouteRule(kSvc));
  ASSERT_EQ(seen.size(), 1u);
  const auto* value = std::any_cast<std::shared_ptr<model::local::DefaultServiceLocalValue>>(&seen[0]);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, r.EntryOf(kInst)->GetServiceLocalValue());
}

// ---- instance properties ----

struct GaugeRecord {
  model::MetricType type;
  std::string instanceId;
  model::CircuitBreakerStatusPtr previous;
};

// Stands in for the engine and keeps what is reported to it. SyncReportStat records the call and
// then fails every time, so each breaker test that passes also shows that a failing report does
// not undo the update or fail UpdateInstances. The mutex guards the records because reports may
// come from another thread than the test's.
class RecordingEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& stat) override {
    std::lock_guard lock(mu);
    auto inst = stat.GetCalledInstance();
    records.push_back({type, inst ? inst->GetId() : "", stat.GetCircuitBreakerStatus()});
    return cx_common::Fail("reporters may fail; the update stands");
  }
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest&) override {
    return nullptr;
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }
  std::mutex mu;
  std::vector<GaugeRecord> records;
};

using Breaker = model::testsupport::FixedBreakerStatus;
using Probe = model::testsupport::FixedDetectorStatus;

// Builds an update with a single property. std::any keeps the exact type it is given, so callers
// convert a status to its interface pointer and write weights as uint32_t; a pointer to the
// concrete test class would be a different type to whoever casts it back. The service is fixed to
// kSvc, even when the surrounding request names another one.
InstanceProperties Prop(const std::string& id, std::string_view name, std::any value) {
  InstanceProperties p;
  p.Service = std::make_shared<const model::ServiceKey>(kSvc);
  p.ID = id;
  p.Properties.emplace(std::string(name), std::move(value));
  return p;
}

// Starts with a served list of three instances, i0 to i2. The engine is placed in the value
// context before Init, so that it is there when the registry comes to report. List uses an
// internal lookup, which leaves the visit time alone. Local dereferences the instance it finds, so
// the id has to be in the current list.
struct Served : Fixture {
  Served() {
    engine = std::make_shared<RecordingEngine>();
    setup.valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    Init();
    EXPECT_TRUE(r().LoadInstances(kSvc));
    Deliver(setup.connector, kInst, InstancesAnswer("svc", 3));
  }
  std::shared_ptr<const model::ServiceInstances> List() { return r().GetInstances(kSvc, true, true); }
  std::shared_ptr<model::local::InstanceLocalValue> Local(const std::string& id) {
    return r().GetInstanceLocalValue(*List()->GetInstance(id));
  }
  std::shared_ptr<RecordingEngine> engine;
};

TEST(LocalCacheUpdateTest, AnUnknownServiceFails1010) {
  Served s;
  // The request names ns/none while the property inside carries kSvc, which does exist. The
  // failure and its text thus show that the request's own key decides which service is updated.
  ServiceUpdateRequest req{model::ServiceKey{"ns", "none"}, {Prop("i0", PropertyDynamicWeight, uint32_t{5})}};
  auto st = s.r().UpdateInstances(req);
  ASSERT_FALSE(st);
  EXPECT_EQ(SDK(st.error()).ErrorCode(), model::ErrCodeAPIInstanceNotFound);
  EXPECT_EQ(SDK(st.error()).ErrorDetail(),
            "UpdateInstances in inmemory: service " + (model::ServiceKey{"ns", "none"}).String() + " not found");
}

TEST(LocalCacheUpdateTest, AnUnknownIdIsWarnedAndTheRestApplied) {
  Served s;
  auto lines = CaptureBaseLog();
  auto probe = std::make_shared<const Probe>(model::DetectorStatus::Dead);
  ServiceUpdateRequest req{kSvc, {Prop("gone", PropertyOutlierDetectorStatus, model::OutlierDetectorStatusPtr(probe)),
                                  Prop("i1", PropertyOutlierDetectorStatus, model::OutlierDetectorStatusPtr(probe))}};
  // Sets the detecting mark before the update. The same call succeeding again afterwards is what
  // shows that storing the detector status took the mark off.
  ASSERT_TRUE(s.Local("i1")->ToDetecting());
  ASSERT_TRUE(s.r().UpdateInstances(req));
  EXPECT_EQ(lines->Count("instance gone for service " + kSvc.String() + " has been expired, update ignored"), 1);
  EXPECT_EQ(s.Local("i1")->GetOutlierDetectorStatus(), probe);
  EXPECT_TRUE(s.Local("i1")->ToDetecting()) << "the detector status clears the detecting mark";
  EXPECT_EQ(s.Local("i0")->GetOutlierDetectorStatus(), nullptr);
}

TEST(LocalCacheUpdateTest, ABreakerStatusIsReportedWithThePreviousOneAndRebuildsTheClusters) {
  Served s;
  // The list is fetched once and kept across both updates. Its cluster cache changing underneath
  // shows that a breaker update works on the served list itself and does not put a new list in its
  // place.
  auto list = s.List();
  auto oldClusters = list->GetServiceClusters();
  auto open = std::make_shared<Breaker>(model::Status::Open);
  auto halfOpen = std::make_shared<Breaker>(model::Status::HalfOpen);
  ASSERT_TRUE(s.r().UpdateInstances({kSvc, {Prop("i2", PropertyCircuitBreakerStatus, model::CircuitBreakerStatusPtr(open))}}));
  EXPECT_EQ(s.Local("i2")->GetCircuitBreakerStatus(), open);
  auto rebuilt = list->GetServiceClusters();
  EXPECT_NE(rebuilt, oldClusters) << "a new cluster cache in the slot";
  EXPECT_EQ(oldClusters.use_count() >= 1, true) << "the holder of the old cache keeps it";
  ASSERT_TRUE(s.r().UpdateInstances({kSvc, {Prop("i2", PropertyCircuitBreakerStatus, model::CircuitBreakerStatusPtr(halfOpen))}}));
  EXPECT_NE(list->GetServiceClusters(), rebuilt);
  std::lock_guard lock(s.engine->mu);
  ASSERT_EQ(s.engine->records.size(), 2u);
  for (const auto& rec : s.engine->records) {
    EXPECT_EQ(rec.type, model::CircuitBreakStat);
    EXPECT_EQ(rec.instanceId, "i2");
  }
  // Each report carries the status from before the update: nothing for the first, and for the
  // second the open status, although the instance is half-open by then. A report made after the
  // new status had replaced the old one would lose that.
  EXPECT_EQ(s.engine->records[0].previous, nullptr);
  EXPECT_EQ(s.engine->records[1].previous, open);
}

// Two weights in one request raise the version to 1 and not to 2, so the change is counted per
// request. Sending the same 70 and 30 again leaves both version and clusters alone but still
// counts as a confirmation, which keeps the weights from being treated as expired. i2 is not in
// the request and keeps 0.
TEST(LocalCacheUpdateTest, DynamicWeightsApplyPerElementAndConfirmAsOneMap) {
  Served s;
  auto list = std::dynamic_pointer_cast<const model::pb::ServiceInstancesInProto>(s.List());
  ASSERT_NE(list, nullptr);
  auto before = list->GetServiceClusters();
  ServiceUpdateRequest req{kSvc, {Prop("i0", PropertyDynamicWeight, uint32_t{70}), Prop("i1", PropertyDynamicWeight, uint32_t{30})}};
  ASSERT_TRUE(s.r().UpdateInstances(req));
  EXPECT_EQ(s.Local("i0")->GetDynamicWeight(), 70);
  EXPECT_EQ(s.Local("i1")->GetDynamicWeight(), 30);
  EXPECT_EQ(s.Local("i2")->GetDynamicWeight(), 0);
  EXPECT_EQ(list->GetDynamicWeightVersion(), 1) << "one change for the request";
  auto changed = list->GetServiceClusters();
  EXPECT_NE(changed, before) << "changed weights rebuild the clusters";
  ASSERT_TRUE(s.r().UpdateInstances(req));
  EXPECT_EQ(list->GetDynamicWeightVersion(), 1) << "the same weights again are no change";
  EXPECT_FALSE(list->CheckDynamicWeightExpired()) << "and confirm the weights";
  EXPECT_EQ(list->GetServiceClusters(), changed);
}

// Watching needs an entry that a load has made. For a key without one the call fails and names the
// whole event key, type included, since the same service may be loaded for one type and not for
// another.
TEST(LocalCacheUpdateTest, WatchServiceOfAnUnknownKeyFails1015) {
  Served s;
  const model::ServiceEventKey other{{"ns", "none"}, model::EventRouting};
  auto st = s.r().WatchService(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(SDK(st.error()).ErrorCode(), model::ErrCodeServiceNotFound);
  EXPECT_EQ(SDK(st.error()).ErrorDetail(), "no key in serviceMap " + other.String());
  EXPECT_TRUE(s.r().WatchService(kInst));
  EXPECT_TRUE(s.r().EntryOf(kInst)->IsServiceWatched());
}

// ---- answer handlers ----

TEST(LocalCacheHandlersTest, TheCompareStatusTable) {
  auto cachedAt = [](const std::string& rev) -> RegistryValuePtr {
    return model::pb::NewServiceInstancesInProto(InstancesAnswer("svc", 1, rev), nullptr, {}, nullptr);
  };
  // An absent code is a case of its own: nullopt clears the field instead of setting it to 0. The
  // table shows that an answer without a code is treated like 200000.
  auto answer = [](std::optional<uint32_t> code, const std::string& rev) {
    auto a = InstancesAnswer("svc", 1, rev);
    if (code) a->mutable_code()->set_value(*code); else a->clear_code();
    return a;
  };
  struct Case {
    const char* name;
    RegistryValuePtr cached;
    std::shared_ptr<v1::DiscoverResponse> answer;
    CachedStatus want;
  };
  // An equal revision gives CacheNotChanged whatever the code is. The code matters otherwise: with
  // r0 cached and r1 answered, 200001 claims that nothing changed while the revisions disagree,
  // which is CacheNotMatch, whereas 200000 gives CacheChanged.
  const Case cases[] = {
      {"none, 200001", nullptr, answer(200001, "r1"), CachedStatus::CacheEmptyButNoData},
      {"none, 200000", nullptr, answer(200000, "r1"), CachedStatus::CacheNotExists},
      {"none, no code", nullptr, answer(std::nullopt, "r1"), CachedStatus::CacheNotExists},
      {"present, 200001, other revision", cachedAt("r0"), answer(200001, "r1"), CachedStatus::CacheNotMatch},
      {"present, 200001, same revision", cachedAt("r1"), answer(200001, "r1"), CachedStatus::CacheNotChanged},
      {"present, 200000, other revision", cachedAt("r0"), answer(200000, "r1"), CachedStatus::CacheChanged},
      {"present, no code, other revision", cachedAt("r0"), answer(std::nullopt, "r1"), CachedStatus::CacheChanged},
      {"present, 200000, same revision", cachedAt("r1"), answer(200000, "r1"), CachedStatus::CacheNotChanged},
  };
  for (const Case& c : cases) {
    auto got = CompareDiscoverResponse(c.cached, *c.answer, kInst);
    EXPECT_EQ(got.Status, c.want) << c.name;
    EXPECT_EQ(got.NewRevision, "r1") << c.name;
    EXPECT_EQ(got.OldRevision, c.cached ? c.cached->GetRevision() : "") << c.name;
  }
}

TEST(LocalCacheHandlersTest, RevisionsByEventType) {
  auto a = Answer(R"({"code":200000,"service":{"name":"s","namespace":"n","revision":"svc-rev"},)"
                  R"("services":[{"name":"a","namespace":"n"}]})");
  // All revisions are put into one answer, so only the event type decides which comes back.
  // Reading the wrong field would then give another revision and not an empty string that could
  // pass for a missing one.
  a->mutable_meshconfig()->mutable_revision()->set_value("mc-rev");
  a->mutable_mesh()->mutable_revision()->set_value("mesh-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventInstances), "svc-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventRouting), "svc-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventRateLimiting), "svc-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventMeshConfig), "mc-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventMesh), "mesh-rev");
  EXPECT_EQ(GetResponseRevision(*a, model::EventServices), model::pb::GenServicesRevision(a->services()));
  EXPECT_EQ(GetResponseRevision(*a, model::EventDynamicWeightQuery), "");
  EXPECT_EQ(GetResponseRevision(v1::DiscoverResponse(), model::EventMesh), "");
}

// Breaker and detector states live in an instance's local value, not in the answer, so they
// survive a new list only if the value is carried over by id. From r1 with i0 and i1 to r2 with i0
// and i9, i0 keeps its value and open breaker, i9 gets a new one, and i1's is gone. The creation
// events therefore go from 2 to 3, not to 4.
TEST(LocalCacheHandlersTest, LocalValuesFollowInstanceIds) {
  Fixture f;
  std::vector<std::shared_ptr<model::local::DefaultInstanceLocalValue>> created;
  f.setup.supplier.RegisterEventSubscriber(model::OnInstanceLocalValueCreated, {[&](const model::PluginEvent& e) {
                                             created.push_back(
                                                 std::any_cast<std::shared_ptr<model::local::DefaultInstanceLocalValue>>(e.EventObject));
                                             return cx_common::Ok();
                                           }});
  LocalCache& r = f.Init();
  ASSERT_TRUE(r.LoadInstances(kSvc));
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "r1"));  // i0, i1
  ASSERT_EQ(created.size(), 2u);
  auto first = r.GetInstances(kSvc, false, false);
  auto i0 = r.GetInstanceLocalValue(*first->GetInstance("i0"));
  auto open = std::make_shared<Breaker>(model::Status::Open);
  std::dynamic_pointer_cast<model::local::DefaultInstanceLocalValue>(i0)->SetCircuitBreakerStatus(open);

  auto next = InstancesAnswer("svc", 1, "r2");  // i0 stays
  auto* fresh = next->add_instances();
  fresh->mutable_id()->set_value("i9");
  fresh->mutable_weight()->set_value(100);
  Deliver(f.setup.connector, kInst, next);
  auto second = r.GetInstances(kSvc, false, false);
  ASSERT_EQ(second->GetRevision(), "r2");
  EXPECT_EQ(r.GetInstanceLocalValue(*second->GetInstance("i0")), i0) << "the same id keeps its local value";
  EXPECT_EQ(r.GetInstanceLocalValue(*second->GetInstance("i0"))->GetCircuitBreakerStatus(), open);
  ASSERT_EQ(created.size(), 3u) << "a new id gets a new local value and its event";
  EXPECT_EQ(r.GetInstanceLocalValue(*second->GetInstance("i9")), created[2]);
  EXPECT_EQ(second->GetInstance("i1"), nullptr);
  // An instance that is no view of the cache finds its local value through the cache by id.
  model::testsupport::TestInstance other;
  other.ns = "ns";
  other.service = "svc";
  other.id = "i0";
  EXPECT_EQ(r.GetInstanceLocalValue(other), i0);
  other.id = "i1";
  EXPECT_EQ(r.GetInstanceLocalValue(other), nullptr) << "dropped with its instance";
}

// The pattern "a(" has an unclosed group and does not compile. The rule is still stored and served
// as initialized, with the error attached, so a caller has to check GetValidateError before using
// the rule; IsInitialized alone does not tell a valid rule from a broken one.
TEST(LocalCacheHandlersTest, ARoutingRuleFailingValidationIsCachedWithItsError) {
  Fixture f;
  auto lines = CaptureBaseLog();
  LocalCache& r = f.Init();
  const model::ServiceEventKey key{kSvc, model::EventRouting};
  ASSERT_TRUE(r.LoadServiceRouteRule(kSvc));
  Deliver(f.setup.connector, key,
          Answer(R"({"code":200000,"type":"ROUTING","service":{"name":"svc","namespace":"ns","revision":"rr"},)"
                 R"("routing":{"revision":"rr","inbounds":[{"sources":[{"service":"caller","metadata":{"k":{"type":"REGEX","value":"a("}}}]}]}})"));
  auto rule = std::dynamic_pointer_cast<const model::ServiceRule>(r.GetServiceRouteRule(kSvc, false));
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(rule->IsInitialized());
  ASSERT_TRUE(rule->GetValidateError());
  EXPECT_THAT(rule->GetValidateError()->Text(), HasSubstr("invalid regex expression a("));
  EXPECT_EQ(lines->Count("fail to validate service rule for service svc, namespace ns, error is "), 1);
}

TEST(LocalCacheHandlersTest, PluginValuesOfSystemServicesAndTheirNamespace) {
  Fixture f;
  auto servers = config::GetServerServices(*f.setup.cfg);
  ASSERT_TRUE(servers);
  // With this router gone from the supplier no chain below can contain it, and the system services
  // still have to come out with both of their routers.
  f.setup.supplier.plugins.erase({model::TypeServiceRouter, "ruleBasedRouter"});
  LocalCache& r = f.Init();
  auto routerNames = [](const model::pb::SvcPluginValues& v) {
    std::vector<std::string> out;
    if (v.Routers)
      for (auto* p : v.Routers->Chain) out.push_back(p->Name());
    return out;
  };
  const std::vector<std::string> systemChain{"dstMetaRouter", "nearbyBasedRouter"};
  struct Case {
    std::string cluster;
    const char* balancer;
  };
  // By default every system service has a service-specific entry of its own, which names no
  // balancer: the one chosen for the system service stays.
  for (const Case& c : {Case{config::kDiscoverCluster, "weightedRandom"}, Case{config::kHealthCheckCluster, "maglev"},
                        Case{config::kMonitorCluster, "maglev"}, Case{config::kDynamicWeightCluster, "weightedRandom"}}) {
    SCOPED_TRACE(c.cluster);
    ASSERT_NE(f.setup.cfg->GetConsumer()->GetServiceSpecific(servers->at(c.cluster).ServiceKey_.Namespace,
                                                             servers->at(c.cluster).ServiceKey_.Service),
              nullptr);
    auto v = r.PluginValuesOf(servers->at(c.cluster).ServiceKey_);
    ASSERT_TRUE(v);
    EXPECT_EQ(routerNames(*v), systemChain);
    ASSERT_NE(v->Loadbalancer, nullptr);
    EXPECT_EQ(v->Loadbalancer->Name(), c.balancer);
  }
  // "any.service" is not one of the configured system services; it gets its routers from the
  // namespace alone and has no balancer chosen for it. kSvc matches neither a service nor the
  // namespace, so it has no plugin values at all.
  auto ns = r.PluginValuesOf({std::string(kVestrelNamespace), "any.service"});
  ASSERT_TRUE(ns);
  EXPECT_EQ(routerNames(*ns), systemChain);
  EXPECT_EQ(ns->Loadbalancer, nullptr);
  EXPECT_FALSE(r.PluginValuesOf(kSvc));

  // A served list carries them.
  const model::ServiceKey healthCheck = servers->at(config::kHealthCheckCluster).ServiceKey_;
  ASSERT_TRUE(r.LoadInstances(healthCheck));
  auto answer = InstancesAnswer(healthCheck.Service, 1);
  // The helper sets only the service name, so the namespace is replaced here to make the answer
  // describe the same service as the key it is delivered for.
  answer->mutable_service()->mutable_namespace_()->set_value(healthCheck.Namespace);
  Deliver(f.setup.connector, {healthCheck, model::EventInstances}, answer);
  auto list = std::dynamic_pointer_cast<const model::pb::ServiceInstancesInProto>(r.GetInstances(healthCheck, false, false));
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->GetServiceLoadbalancer(), nullptr);
  EXPECT_EQ(list->GetServiceLoadbalancer()->Name(), "maglev");
  ASSERT_NE(list->GetServiceRouterChain(), nullptr);
  EXPECT_EQ(list->GetServiceRouterChain()->Chain.size(), 2u);
}

TEST(LocalCacheHandlersTest, AServiceSpecificChainReplacesTheRoutersAndAFailedLookupIsSkipped) {
  Fixture f;
  auto entry = std::make_shared<config::ServiceSpecific>("ns", "svc");
  entry->Init();
  // The unknown name sits in the middle on purpose. Three names give two routers with the order
  // kept, so a failed lookup drops only that router and neither ends the chain there nor makes
  // Init fail.
  entry->GetServiceRouter()->SetChain({"ruleBasedRouter", "noSuchRouter", "dstMetaRouter"});
  f.setup.cfg->GetConsumer()->SetServiceSpecific(entry);
  // Capturing starts before Init so that log lines written while the plugin values are being set
  // up are counted as well.
  auto lines = CaptureBaseLog();
  LocalCache& r = f.Init();
  auto v = r.PluginValuesOf(kSvc);
  ASSERT_TRUE(v);
  ASSERT_NE(v->Routers, nullptr);
  ASSERT_EQ(v->Routers->Chain.size(), 2u);
  EXPECT_EQ(v->Routers->Chain[0]->Name(), "ruleBasedRouter");
  EXPECT_EQ(v->Routers->Chain[1]->Name(), "dstMetaRouter");
  EXPECT_EQ(v->Loadbalancer, nullptr);
  EXPECT_EQ(lines->Count("fail to lookup plugin noSuchRouter, error "), 1);
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::inmemory
