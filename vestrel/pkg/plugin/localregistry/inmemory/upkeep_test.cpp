// The local registry's background work: the persistence queue, expiry and the periodic log, each
// driven one pass at a time or by its task on an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "v1/model/response.pb.h"
#include "vestrel/pkg/config/server_services.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory_testing.h"

namespace vestrel::plugin::localregistry::inmemory {
namespace {

namespace v1 = ::api::v1::model;
namespace fs = std::filesystem;
using model::pb::testing::CaptureBaseLog;
using testing::Deliver;
using testing::InstancesAnswer;

// The namespace has to be "ns" because InstancesAnswer puts that namespace in every answer it
// builds.
const model::ServiceKey kSvc{"ns", "svc"};
const model::ServiceEventKey kInst{kSvc, model::EventInstances};
const std::string kV1File = "svc#ns#svc#instance.json";
// A second file name for the same key. Tests create it by hand to check that removing the service
// deletes this file too.
const std::string kV2File = "svcV2#ns#svc#instance.json";

// A fake clock whose calendar time can also be moved back.
class ShiftClock final : public cx_common::Clock {
 public:
  cx_common::TimePoint Now() const override { return fake.Now(); }
  // Only calendar time is shifted. Now and SleepUntil stay on the inner fake clock, so changing
  // shiftNs neither wakes a sleeping task nor moves a deadline.
  cx_common::WallTime WallNow() const override { return fake.WallNow() + std::chrono::nanoseconds(shiftNs.load()); }
  bool SleepUntil(const cx_common::ContextPtr& ctx, cx_common::TimePoint deadline) override {
    return fake.SleepUntil(ctx, deadline);
  }
  cx_common::FakeClock fake;
  std::atomic<int64_t> shiftNs{0};
};

struct Fixture {
  // The clock must be a FakeClock or a ShiftClock, since Fake() handles just these two. The 10 s
  // expiry set here is the limit the expiry tests count against, and a test that wants other
  // settings changes them before Init.
  explicit Fixture(cx_common::ClockPtr clock = std::make_shared<cx_common::FakeClock>()) : setup(clock) {
    std::string tmpl = (fs::temp_directory_path() / "inmemory-upkeep-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, which is why tmpl is
    // a non-const string.
    dir = ::mkdtemp(tmpl.data());
    setup.LocalCacheSection().SetPersistDir(dir);
    setup.LocalCacheSection().SetServiceExpireTime(std::chrono::seconds(10));
  }
  ~Fixture() {
    // The registry is destroyed before its directory is deleted, so that no task is still working
    // on files there. The pointer is null when a test never called Init.
    if (setup.registry) (void)setup.registry->Destroy();
    std::error_code ec;
    // The error_code overload reports a failure without throwing, which matters inside a
    // destructor.
    fs::remove_all(dir, ec);
  }
  LocalCache& Init() {
    auto st = setup.Init();
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. The error is read only on failure.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return *setup.registry;
  }
  LocalCache& r() { return *setup.registry; }
  // A loaded service that the server answered, its load task done and its file written.
  void Served(const std::string& revision = "r1") {
    // Loading comes first because it registers the handler that Deliver looks up; without one,
    // Deliver returns false and nothing is stored. The single pass below then runs both the load
    // task and the save. A failed ASSERT here leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(r().LoadInstances(kSvc));
    Deliver(setup.connector, kInst, InstancesAnswer("svc", 2, revision));
    r().handlePersistenceTasks();
    ASSERT_TRUE(fs::exists(dir + "/" + kV1File));
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  cx_common::FakeClock& Fake() {
    // ShiftClock contains a FakeClock but is not one, so it has to be recognised first; the static
    // cast below would be invalid for it. The returned reference stays good because setup.clock
    // keeps the object alive.
    if (auto* shift = dynamic_cast<ShiftClock*>(setup.clock.get())) return shift->fake;
    return *std::static_pointer_cast<cx_common::FakeClock>(setup.clock);
  }
  std::string dir;
  testing::Setup setup;
};

// Subscribes to the service-deleted event and keeps what it carries.
struct DeletedEvents {
  explicit DeletedEvents(testing::TableSupplier& supplier) {
    // The handler captures `this`, so the object must not be copied or moved after it subscribes.
    // The tests build it before Init, when the supplier's tables are filled.
    supplier.RegisterEventSubscriber(model::OnServiceDeleted, {[this](const model::PluginEvent& e) {
                                       std::lock_guard lock(mu);
                                       // any_cast throws bad_any_cast if the event carries any
                                       // other type, so a wrong payload cannot be counted as a
                                       // deletion.
                                       objects.push_back(std::any_cast<model::ServiceEventObject>(e.EventObject));
                                       return cx_common::Ok();
                                     }});
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return objects.size();
  }
  std::mutex mu;
  std::vector<model::ServiceEventObject> objects;
};

// ---- the persistence queue ----

TEST(LocalCachePersistenceTest, TwoAnswersInOnePassWriteOnceWithTheSecond) {
  Fixture f;
  f.Init();
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  f.r().handlePersistenceTasks();  // the load task: no file yet
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "first-rev"));
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 3, "second-rev"));
  EXPECT_EQ(f.r().PendingPersistTasks(), 1u) << "one task per file name";
  // The capture starts after the load pass, so the count covers only the pass that writes.
  auto lines = CaptureBaseLog();
  f.r().handlePersistenceTasks();
  EXPECT_EQ(lines->Count("Success to write cache file "), 1);
  const std::string text = f.Read(kV1File);
  // The file text is searched for both revisions: the later one must be there and the earlier one
  // must have been replaced, not written beside it.
  EXPECT_NE(text.find("second-rev"), std::string::npos) << text;
  EXPECT_EQ(text.find("first-rev"), std::string::npos) << text;
  EXPECT_EQ(f.r().PendingPersistTasks(), 0u);
}

TEST(LocalCachePersistenceTest, ASaveThenTheRemovalInOnePassLeavesNoFile) {
  Fixture f;
  DeletedEvents deleted(f.setup.supplier);
  f.Init();
  f.Served("r1");
  // Makes sure a file exists under the second name, so that its absence after the pass shows a
  // deletion.
  std::ofstream(f.dir + "/" + kV2File) << "{}";
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "r2"));  // a save waits
  // A null answer with a not-found error is how Deliver reports a removed service. No pass has run
  // since the r2 answer, so its save is still queued; if that save outlived the removal, the pass
  // would bring the file back.
  EXPECT_TRUE(Deliver(f.setup.connector, kInst, nullptr,
                      model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "service not found")))
      << "the server says the service is gone";
  f.r().handlePersistenceTasks();
  EXPECT_FALSE(fs::exists(f.dir + "/" + kV1File));
  EXPECT_FALSE(fs::exists(f.dir + "/" + kV2File));
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr);
  EXPECT_TRUE(f.r().GetServices().empty());
  // Comparing the whole vector also checks that the key was deregistered once, not twice.
  EXPECT_EQ(f.setup.connector.Deregistered(), std::vector<model::ServiceEventKey>{kInst});
  EXPECT_EQ(deleted.Count(), 1u);
}

TEST(LocalCachePersistenceTest, AServerAnswerBeforeTheFileLoadWins) {
  Fixture f;
  {
    // A separate handler writes the old file before the registry exists, and the block ends its
    // life before Init opens the same directory.
    auto h = common::CachePersistHandler::New(f.dir, 0, 0, std::chrono::milliseconds(1));
    ASSERT_TRUE(h);
    (*h)->SaveMessageToFile(kV1File, *InstancesAnswer("svc", 1, "file-rev"));
  }
  f.Init();
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  // LoadInstances only queues the file read, which leaves room for the server's answer to arrive
  // before it.
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "remote-rev"));
  auto lines = CaptureBaseLog();
  // The load task runs after the answer's save, whichever the walk meets first: the file it
  // reads then holds the answer, or the old one, and neither replaces the stored answer.
  f.r().handlePersistenceTasks();
  EXPECT_EQ(f.r().GetInstances(kSvc, true, true)->GetRevision(), "remote-rev");
  EXPECT_EQ(lines->Count("load message for "), 0);
  // The flag would mark a value that came from the file; here the stored value is the server's.
  EXPECT_FALSE(f.r().EntryOf(kInst)->IsCachePersistentAvailable());
}

TEST(LocalCachePersistenceTest, ALoadTaskWhoseEntryWasRemovedOnlyWarns) {
  Fixture f;
  {
    auto h = common::CachePersistHandler::New(f.dir, 0, 0, std::chrono::milliseconds(1));
    ASSERT_TRUE(h);
    (*h)->SaveMessageToFile(kV1File, *InstancesAnswer("svc", 1, "file-rev"));
  }
  f.Init();
  // The connector still records a refused handler, but the error makes LoadInstances fail and drop
  // its entry, while the load task queued earlier stays behind.
  f.setup.connector.Refuse(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "destroyed"));
  ASSERT_FALSE(f.r().LoadInstances(kSvc));  // queues the load, then removes the entry
  auto lines = CaptureBaseLog();
  f.r().handlePersistenceTasks();
  EXPECT_EQ(lines->Count("cacheObject for " + kInst.String() + " not exists"), 1);
  // The file is readable and holds an answer, yet the late load must not create the entry again.
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr);
}

TEST(LocalCachePersistenceTest, PersistenceOffSkipsLoadsAndWrites) {
  Fixture f;
  // A regular file stands where the directory should be, so the persistence handler cannot be set
  // up. Init must still succeed, which f.Init() checks.
  const std::string file = f.dir + "/plain-file";
  std::ofstream(file) << "x";
  f.setup.LocalCacheSection().SetPersistDir(file);
  // Capturing starts before Init because the first two messages are logged during it.
  auto lines = CaptureBaseLog();
  f.Init();
  EXPECT_FALSE(f.r().PersistenceEnabled());
  EXPECT_EQ(lines->Count("fail to init cachePersistHandler, err: "), 1);
  EXPECT_EQ(lines->Count(", disable cache persistence"), 1);
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  EXPECT_EQ(lines->Count("persistence disabled, skip load message"), 1);
  EXPECT_EQ(f.r().PendingPersistTasks(), 0u) << "no load task";
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2));
  EXPECT_EQ(lines->Count("persistence disabled, skip write message: "), 1);
  EXPECT_EQ(f.r().PendingPersistTasks(), 0u) << "no save task";
  EXPECT_EQ(f.r().GetInstances(kSvc, false, false)->GetInstances().size(), 2u) << "lookups work without files";
  v1::Response msg;
  // The marker shows that a load with persistence off reports success and leaves the message
  // alone, so success does not prove that anything was read.
  msg.mutable_info()->set_value("untouched");
  EXPECT_TRUE(f.r().LoadPersistedMessage("client_info.json", &msg));
  EXPECT_EQ(msg.info().value(), "untouched");
}

TEST(LocalCachePersistenceTest, ClientInfoIsSavedByThePassAndLoadedOnTheCallersThread) {
  Fixture f;
  f.Init();
  v1::Response report;
  report.mutable_code()->set_value(200000);
  report.mutable_client()->mutable_host()->set_value("10.1.2.3");
  ASSERT_TRUE(f.r().PersistMessage("client_info.json", report));
  // Changing the message after the call shows that the queue holds its content as of the call, not
  // a reference to the caller's object.
  report.mutable_client()->mutable_host()->set_value("changed after the call");
  EXPECT_FALSE(fs::exists(f.dir + "/client_info.json")) << "saves wait for the pass";
  f.r().handlePersistenceTasks();
  ASSERT_TRUE(fs::exists(f.dir + "/client_info.json"));
  v1::Response loaded;
  // No task runs: the read is done by the call itself.
  ASSERT_TRUE(f.r().LoadPersistedMessage("client_info.json", &loaded));
  EXPECT_EQ(loaded.client().host().value(), "10.1.2.3") << "the message as it was when queued";
  v1::Response missing;
  auto st = f.r().LoadPersistedMessage("no_such.json", &missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("fail to read file cache"));
}

// ---- expiry ----

TEST(LocalCacheExpiryTest, AnIdleServiceExpiresWithItsFilesAndEvent) {
  Fixture f;
  DeletedEvents deleted(f.setup.supplier);
  f.Init();
  f.Served();
  std::ofstream(f.dir + "/" + kV2File) << "{}";
  ASSERT_TRUE(f.r().GetInstances(kSvc, false, false)->IsInitialized());  // the last caller visit
  // 9990 ms is 10 ms short of the limit. The later 10 ms step makes the idle time exactly 10 s,
  // which already expires the entry. Had the internal lookup below counted as a visit, the idle
  // time would then be only 10 ms and the entry would stay.
  f.Fake().Advance(std::chrono::milliseconds(9990));
  (void)f.r().GetInstances(kSvc, true, true);  // internal: not a visit
  f.r().eliminateExpiredCache();
  ASSERT_NE(f.r().EntryOf(kInst), nullptr) << "idle below serviceExpireTime";
  f.Fake().Advance(std::chrono::milliseconds(10));
  auto lines = CaptureBaseLog();
  f.r().eliminateExpiredCache();
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr);
  EXPECT_EQ(lines->Count(kInst.String() + " expired, lastVisited: "), 1);
  // The logged text has the full-width colon U+FF1A here; an ASCII colon would not match.
  EXPECT_EQ(lines->Count(", serviceExpireTime\uFF1A"), 1);
  // ASSERT stops the test before objects[0] is read from an empty vector.
  ASSERT_EQ(deleted.Count(), 1u);
  EXPECT_EQ(deleted.objects[0].SvcEventKey, kInst);
  EXPECT_FALSE(deleted.objects[0].NewValue.has_value());
  EXPECT_NE(std::any_cast<RegistryValuePtr>(deleted.objects[0].OldValue), nullptr);
  EXPECT_EQ(f.setup.connector.Deregistered(), std::vector<model::ServiceEventKey>{kInst});
  EXPECT_TRUE(f.r().GetServices().empty());
  // Expiry drops the entry at once, but the files are checked only after a persistence pass, which
  // carries out the deletions.
  f.r().handlePersistenceTasks();
  EXPECT_FALSE(fs::exists(f.dir + "/" + kV1File));
  EXPECT_FALSE(fs::exists(f.dir + "/" + kV2File));
  // A lookup after expiry returns an uninitialised object rather than null.
  EXPECT_FALSE(f.r().GetInstances(kSvc, true, false)->IsInitialized());
}

TEST(LocalCacheExpiryTest, WatchedAndSystemServicesNeverExpire) {
  Fixture f;
  auto servers = config::GetServerServices(*f.setup.cfg);
  ASSERT_TRUE(servers);
  // The key is taken from the configuration, so the test follows whatever service is configured
  // for the discover cluster.
  const model::ServiceKey discover = servers->at(config::kDiscoverCluster).ServiceKey_;
  const model::ServiceEventKey routing{{"ns", "watched"}, model::EventRouting};
  f.Init();
  ASSERT_TRUE(f.r().LoadInstances(discover));
  ASSERT_TRUE(f.r().LoadServiceRouteRule(routing.Key));
  ASSERT_TRUE(f.r().WatchService(routing));
  // This ordinary service is the control: its expiry in the same pass shows that the pass ran and
  // that the other two were spared.
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  f.Fake().Advance(std::chrono::hours(48));
  f.r().eliminateExpiredCache();
  EXPECT_NE(f.r().EntryOf({discover, model::EventInstances}), nullptr);
  EXPECT_NE(f.r().EntryOf(routing), nullptr);
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr) << "the ordinary one, never looked at, expired";
  // The watched service is not listed although its entry remains: it has only a routing entry, no
  // instances.
  EXPECT_EQ(f.r().GetServices(), (std::set<model::ServiceKey>{discover}));
}

TEST(LocalCacheExpiryTest, TheClockGoingBackRestartsTheIdleTime) {
  auto clock = std::make_shared<ShiftClock>();
  Fixture f(clock);
  f.Init();
  f.Served();
  (void)f.r().GetInstances(kSvc, false, false);
  // The last visit now lies an hour in the future. The pass below notices this and restarts the
  // idle time from the new calendar time; without that, the entry would last about an hour and 10
  // s more.
  clock->shiftNs = -std::chrono::nanoseconds(std::chrono::hours(1)).count();
  f.r().eliminateExpiredCache();
  ASSERT_NE(f.r().EntryOf(kInst), nullptr);
  f.Fake().Advance(std::chrono::seconds(9));
  f.r().eliminateExpiredCache();
  EXPECT_NE(f.r().EntryOf(kInst), nullptr) << "idle 9 s since the clock went back";
  f.Fake().Advance(std::chrono::seconds(1));
  f.r().eliminateExpiredCache();
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr) << "idle 10 s since the clock went back";
}

// ---- the periodic log ----

TEST(LocalCacheLogTest, EntriesWithoutAValueAreLogged) {
  Fixture f;
  f.Init();
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  ASSERT_TRUE(f.r().LoadServiceRouteRule({"ns", "answered"}));
  // Only this key gets an answer, which leaves the instances entry as the one without a value.
  // "client-1" in the expected line is the context ID that Setup::Init passes.
  Deliver(f.setup.connector, {{"ns", "answered"}, model::EventRouting},
          model::pb::testing::Answer(R"({"code":200000,"type":"ROUTING","service":{"name":"answered","namespace":"ns","revision":"x"},"routing":{"revision":"x"}})"));
  auto lines = CaptureBaseLog();
  f.r().logServiceMap();
  EXPECT_EQ(lines->Count("client-1, logServiceMap: " + kInst.String() + " cacheObject has nil value, createTime, "), 1);
  EXPECT_EQ(lines->Count(", hasRegistered, 1"), 1);
  EXPECT_EQ(lines->Count("logServiceMap: "), 1) << "the answered entry is not logged";
}

// ---- the tasks on the clock ----

TEST(LocalCacheTasksTest, TheTasksRunOnTheClientsClockAndDestroyEndsThem) {
  Fixture f;
  f.setup.LocalCacheSection().SetServiceExpireTime(std::chrono::seconds(5));
  f.Init();
  auto lines = CaptureBaseLog();
  ASSERT_TRUE(f.r().Start());
  cx_common::FakeClock& clock = f.Fake();
  // All three tasks must be asleep before the clock moves. One that fell asleep after an Advance
  // would count its period from the later time, and the moments checked below would shift.
  ASSERT_TRUE(clock.WaitForSleepers(3));
  ASSERT_TRUE(f.r().LoadInstances(kSvc));
  Deliver(f.setup.connector, kInst, InstancesAnswer("svc", 2, "r1"));
  (void)f.r().GetInstances(kSvc, false, false);
  EXPECT_FALSE(fs::exists(f.dir + "/" + kV1File));
  // Each pass ends with its task asleep again: one more sleep entry per task woken.
  uint64_t entries = clock.SleepEntries();
  // The entry count is read before each Advance; read afterwards, it might already include the
  // woken task's new sleep, and the wait would expect one too many. At 0.1 s only the persistence
  // task is due, hence +1.
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(clock.WaitForSleepEntries(entries + 1));
  EXPECT_TRUE(fs::exists(f.dir + "/" + kV1File)) << "the 100 ms persistence pass";

  // The expiry period is half of serviceExpireTime: the pass at 2.6 s leaves the entry, the one
  // at 5.1 s (idle 5.1 s) removes it.
  entries = clock.SleepEntries();
  clock.Advance(std::chrono::milliseconds(2500));
  // At 2.6 s both the persistence and the expiry task are due, hence +2. The entry was last
  // visited at 0 s, so it has been idle 2.6 s of the allowed 5 s.
  ASSERT_TRUE(clock.WaitForSleepEntries(entries + 2));
  EXPECT_NE(f.r().EntryOf(kInst), nullptr);
  entries = clock.SleepEntries();
  clock.Advance(std::chrono::milliseconds(2500));
  ASSERT_TRUE(clock.WaitForSleepEntries(entries + 2));
  EXPECT_EQ(f.r().EntryOf(kInst), nullptr);

  // The clock does not move between this call and Destroy, so no pass comes due to write the
  // message.
  ASSERT_TRUE(f.r().PersistMessage("client_info.json", v1::Response()));
  ASSERT_TRUE(f.r().Destroy());
  EXPECT_EQ(clock.Sleepers(), 0u) << "every task ended";
  for (const char* task : {"eliminateExpiredCache", "handlePersistenceTasks", "logServiceMap"}) {
    EXPECT_EQ(lines->Count(std::string(task) + " of inmemory localRegistry has been terminated"), 1) << task;
  }
  // One second would cover ten persistence periods, so a task that had survived Destroy would have
  // written the file.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(f.dir + "/client_info.json")) << "queued work stays undone";
  // At least one, not exactly one: the expiry at 5.1 s may have queued file removals that the
  // persistence pass woken by the same Advance did not see.
  EXPECT_GE(f.r().PendingPersistTasks(), 1u) << "still queued";
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::inmemory
