#include "framework/cx_common/json.h"
#include "lister/internal/service/backup/recover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/scheduler/frag_cycle_testing.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/jobstore/forwarding_backend_testing.h"
#include "lister/pkg/jobstore/jobpath.h"

namespace lister::service::backup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using KV = std::map<std::string, std::string>;

constexpr const char* kLocalJob = R"({"SrcService":"Local","MigrationRuleType":0})";

// A source that records how each listing started and lists nothing.
class RecordingLister final : public lister::FileLister {
 public:
  explicit RecordingLister(std::function<void(const lister::ListArgs&)> seen) : seen_(std::move(seen)) {}
  cx_common::Status List(const lister::ListArgs& args) override {
    seen_(args);
    return cx_common::Ok();
  }

 private:
  std::function<void(const lister::ListArgs&)> seen_;
};

struct Listing {
  bool quick;
  std::string job, prefix, marker;
};

// The engine behind a recovery: the frag life-cycle fixture's job table, frag cycle and
// scheduler, listing passes over a recording source, upload tables of the test's own, and a
// spawner that either keeps a job's tasks (to look at) or runs them on threads joined at the end.
class RecoverTest : public scheduler::testutil::FragCycleFixture {
 protected:
  void SetUp() override {
    FragCycleFixture::SetUp();
    makers_["Local"] = [this](const tasks::ListerArgs& a) -> cx_common::Result<tasks::FileListerPtr> {
      const bool quick = a.quick;
      return std::make_shared<RecordingLister>([this, quick](const lister::ListArgs& l) {
        std::lock_guard lock(mu_);
        listings_.push_back({quick, l.taskId, l.prefix, l.marker});
      });
    };
    cycleShared_ = std::shared_ptr<scheduler::FragCycle>(cycle_.get(), [](scheduler::FragCycle*) {});
    auto sink = std::make_shared<listing::FragCycleSink>(cycleShared_);
    listing::PassOptions p;
    p.logger = logger_;
    p.admin = admin_;
    p.finalizer = sink;
    p.dispatch = sink;
    p.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    p.makers = &makers_;
    p.limits = [] { return lister::ListLimits{100, 1 << 20}; };
    p.slowStartDelay = 0ms;
    p.commitPause = 1ms;
    p.reportEvery = 1h;
    passes_ = std::make_shared<listing::ListingPasses>(p);
    backupDir_ = models::task::BackupDir();
    fs::create_directories(backupDir_);
  }

  void TearDown() override {
    for (const auto& [id, t] : admin_->GetAllTasks()) {
      (void)t;
      if (auto c = admin_->GetCancelFunc(id)) (*c)();
    }
    threads_.clear();  // joins the tasks that ran
    for (const auto& p : Registered()) (void)jobstore::DefaultDBRegistry().DBClose(p);
    FragCycleFixture::TearDown();
  }

  // Every path under BackupDir (and its quarantine) that may have been opened.
  std::vector<std::string> Registered() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(backupDir_, ec)) out.push_back(e.path().string());
    out.push_back(models::task::IncrMsgDir() + "Q1");
    return out;
  }

  JobEngine Engine(bool runTasks = false) {
    JobEngine e;
    e.admin = admin_;
    e.passes = passes_;
    e.cycle = cycleShared_;
    e.failUploads = &fail_;
    e.reportUploads = &report_;
    e.updateVabo = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      vaboUpdates_.push_back(id);
    };
    e.spawn = [this, runTasks](std::function<void()> f) {
      std::lock_guard lock(mu_);
      if (runTasks) {
        threads_.emplace_back(std::move(f));
      } else {
        kept_.push_back(std::move(f));
      }
    };
    e.clock = clock_;
    e.logger = logger_;
    return e;
  }

  cx_common::Status RunRecover(bool runTasks = false) {
    return RecoverFrom(Engine(runTasks), {backupDir_, models::task::IncrMsgDir()});
  }

  // A job store written with the real engine, closed again before the recovery opens it.
  void WriteStore(const std::string& name, const KV& kv) {
    jobstore::DBRegistry local;
    auto s = local.DBOpen(backupDir_ + name);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    for (const auto& [k, v] : kv) ASSERT_TRUE((*s)->Put(k, v).has_value());
    ASSERT_TRUE(local.DBClose(backupDir_ + name).has_value());
  }

  // A running job's keys: id, description, and whatever else the case adds.
  static KV Job(const std::string& id, KV more = {}) {
    more.emplace("Task.Id", id);
    more.emplace("Task.JobInfo", kLocalJob);
    return more;
  }

  // Every key of a closed store at `path`.
  static KV ReadStore(const std::string& path) {
    jobstore::DBRegistry local;
    KV out;
    auto s = local.DBOpen(path);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return out;
    (void)(*s)->Scan("", [&](std::string_view k, std::string_view v) {
      out.emplace(std::string(k), std::string(v));
      return true;
    });
    (void)local.DBClose(path);
    return out;
  }

  // The store of a restored job, as its writers now reach it.
  KV Live(const std::string& id) {
    KV out;
    auto t = admin_->GetTask(id);
    if (!t || !t->BackupDB()) return out;
    (void)t->BackupDB()->Scan("", [&](std::string_view k, std::string_view v) {
      out.emplace(std::string(k), std::string(v));
      return true;
    });
    return out;
  }

  std::vector<std::string> Quarantined() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(backupDir_ + std::string(kQuarantineDir), ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  // The store of directory `name` was moved aside whole: gone from its place, and in the
  // quarantine with every key and value as written, and no other.
  void ExpectQuarantinedIntact(const std::string& name, const KV& kv) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(backupDir_ + name));
    const auto q = Quarantined();
    auto it = std::find_if(q.begin(), q.end(), [&](const std::string& p) {
      return fs::path(p).filename().string().starts_with(name + ".");
    });
    ASSERT_NE(it, q.end());
    EXPECT_EQ(ReadStore(*it), kv);
  }

  size_t KeptTasks() {
    std::lock_guard lock(mu_);
    return kept_.size();
  }
  std::vector<Listing> Listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }

  std::string backupDir_;
  tasks::ListerMakers makers_;
  std::shared_ptr<scheduler::FragCycle> cycleShared_;
  std::shared_ptr<listing::ListingPasses> passes_;
  taskupload::taskUploadServiceImpl fail_{"Fail"};
  taskupload::taskUploadServiceImpl report_{"Report"};
  std::mutex mu_;
  std::vector<Listing> listings_;
  std::vector<std::string> vaboUpdates_;
  std::vector<std::function<void()>> kept_;
  std::vector<std::jthread> threads_;
};

// ---- the walk and what it leaves alone --------------------------------------------------------

TEST_F(RecoverTest, EmptyDirectoryRestoresNothing) {
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_TRUE(admin_->GetAllTasks().empty());
  EXPECT_EQ(KeptTasks(), 0u);
}

TEST_F(RecoverTest, MissingDirectoryIsCreatedPrivate) {
  fs::remove_all(backupDir_);
  ::umask(022);
  ASSERT_TRUE(RunRecover().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(backupDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecoverTest, PlainFileIsNotRepairableAndStays) {
  { std::ofstream(backupDir_ + "J") << "not a store"; }
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_EQ(sink_->With("failed to repair backup db, skip this task", "error").size(), 1u);
  std::ifstream in(backupDir_ + "J");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "not a store");
  EXPECT_TRUE(admin_->GetAllTasks().empty());
}

TEST_F(RecoverTest, EmptyStoresAreClosedAndRemoved) {
  WriteStore("J", {});
  fs::create_directory(backupDir_ + "D");
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_TRUE(admin_->GetAllTasks().empty());
  EXPECT_TRUE(Quarantined().empty());
  EXPECT_EQ(sink_->With("failed to recover task", "error").size(), 2u);
  for (const std::string name : {"J", "D"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(backupDir_ + name));
    // Closed: a new open of the path is a new, empty store.
    EXPECT_FALSE(jobstore::DefaultDBRegistry().DBGet(backupDir_ + name).has_value());
  }
}

TEST_F(RecoverTest, DirectoryWithForeignFilesAndNoJobIsQuarantinedNotDeleted) {
  WriteStore("J", {{"Task.Name", "n"}});
  { std::ofstream(backupDir_ + "J/notes.txt") << "an operator's file"; }
  ASSERT_TRUE(RunRecover().has_value());
  auto q = Quarantined();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(fs::exists(q[0] + "/notes.txt"));
}

TEST_F(RecoverTest, SymbolicLinkIsLeftAlone) {
  testing_support::TempDir outside("recover-outside");
  {
    jobstore::DBRegistry local;
    ASSERT_TRUE(local.DBOpen(outside.Path("store")).has_value());
    ASSERT_TRUE(local.DBClose(outside.Path("store")).has_value());
  }
  fs::create_directory_symlink(outside.Path("store"), backupDir_ + "J");
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_TRUE(fs::exists(outside.Path("store") + "/CURRENT"));
  EXPECT_TRUE(fs::is_symlink(backupDir_ + "J"));
  EXPECT_TRUE(Quarantined().empty());
}

TEST_F(RecoverTest, NamesOutsideTheDirectoryAreNeverTouched) {
  // BackupDir's parent holds a store that a name like "../x" would reach.
  const std::string victim = fs::path(backupDir_).parent_path().parent_path().string() + "/x";
  WriteStore("../x", Job("x"));
  for (const std::string name : {"../x", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(QuarantineStore(backupDir_, name).has_value());
  }
  EXPECT_TRUE(fs::exists(victim + "/CURRENT"));
  EXPECT_TRUE(Quarantined().empty());
}

// ---- what a store is read back as ---------------------------------------------------------------

TEST_F(RecoverTest, BooleanTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},   {"t", true},      {"T", true},  {"true", true}, {"TRUE", true}, {"True", true},
      {"yes", false}, {"0", false},    {"false", false}, {"tRUE", false}, {"", false}, {" true", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    WriteStore("B" + std::to_string(i), Job("B" + std::to_string(i), {{"Task.QuickListOver", cases[i].first},
                                                                       {"Task.Retry", cases[i].first}}));
  }
  ASSERT_TRUE(RunRecover().has_value());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("\"" + cases[i].first + "\"");
    auto t = admin_->GetTask("B" + std::to_string(i));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->QuickListOver(), cases[i].second);
    EXPECT_EQ(t->Retry(), cases[i].second);
  }
}

TEST_F(RecoverTest, RecordIsRebuiltWithItsCountersAndFourTasks) {
  WriteStore("J", Job("J", {{"Task.SuccessfulFragNum", "4"},
                            {"Task.SlowListFragNum", "7"},
                            {"Task.FragId", "7"},
                            {"Task.QuickListSize", "12x"},  // malformed: 0
                            {"Task.ChanLevel", "5"},
                            {"Task.QpsLimit", "30"},
                            {"Task.WorkResult.10.0.0.1:9", R"({"BaseInfo":{"TaskId":"J","FragNum":2},"WorkerIp":"10.0.0.1","WorkerPort":9})"},
                            {"Task.FragIdSet.2", "1"}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto t = admin_->GetTask("J");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->SuccessfulFragNum(), 4);
  EXPECT_EQ(t->SlowListFragNum(), 7);
  EXPECT_EQ(t->FragId(), 7);
  EXPECT_EQ(t->GetQuickListingStat().first, 0);
  EXPECT_EQ(t->ChanLevel(), 0);  // never taken from the store
  EXPECT_EQ(t->QpsLimit(), 30);
  EXPECT_TRUE(t->FragIdSet.Load(2).has_value());
  auto w = t->WorkUrlTaskResultMap.Load("10.0.0.1:9");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->BaseInfo->FragNum.load(), 2);
  EXPECT_EQ(t->BackupDB(), *jobstore::DefaultDBRegistry().DBGet(backupDir_ + "J"));
  EXPECT_EQ(KeptTasks(), 4u);
  EXPECT_EQ(vaboUpdates_, std::vector<std::string>{"J"});
  EXPECT_EQ(sink_->With("recover from state success", "info").size(), 1u);
}

// The process hands its own job-task starter in, so the tasks of restored jobs are the ones it
// waits for at shutdown: each job reaches it once, in directory order, on the job's own context.
TEST_F(RecoverTest, RestoredJobsGoToTheGivenTaskStarter) {
  WriteStore("J2", Job("J2"));
  WriteStore("J1", Job("J1"));
  std::vector<std::pair<std::string, cx_common::ContextPtr>> started;
  JobEngine e = Engine();
  e.startTasks = [&](const cx_common::ContextPtr& ctx, const std::string& id) { started.emplace_back(id, ctx); };
  ASSERT_TRUE(RecoverFrom(e, {backupDir_, models::task::IncrMsgDir()}).has_value());
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].first, "J1");
  EXPECT_EQ(started[1].first, "J2");
  EXPECT_EQ(KeptTasks(), 0u);  // nothing spawned beside the starter
  for (const auto& [id, ctx] : started) {
    EXPECT_FALSE(ctx->Done()) << id;
    auto cancel = admin_->GetCancelFunc(id);
    ASSERT_TRUE(cancel && *cancel) << id;
    (*cancel)();
    EXPECT_TRUE(ctx->Done()) << id << ": the starter got another context than the job's";
  }
}

// A job's tasks run only on threads someone owns: an engine with neither a starter nor a spawner
// is refused before any store is opened, and StartJobTasks without a spawner starts nothing.
TEST_F(RecoverTest, WithoutStarterOrSpawnerNothingIsRestoredNorStarted) {
  const KV kv = Job("J");
  WriteStore("J", kv);
  JobEngine e = Engine();
  e.spawn = nullptr;
  EXPECT_FALSE(RecoverFrom(e, {backupDir_, models::task::IncrMsgDir()}).has_value());
  EXPECT_EQ(admin_->GetTask("J"), nullptr);
  EXPECT_EQ(ReadStore(backupDir_ + "J"), kv);

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  StartJobTasks(e, ctx, "J");
  cancel();
  EXPECT_EQ(sink_->With("no task spawner, job tasks not started", "error").size(), 1u);
}

TEST_F(RecoverTest, PerPrefixMarkersWinOverTheOldKey) {
  const std::string old = R"({"q/":"m2"})";
  WriteStore("J", Job("J", {{"Task.SlowCurMarker.p/", "m1"}, {"Task.SlowCurMarkers", old}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto t = admin_->GetTask("J");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->LoadSlowListMarker("p/"), "m1");
  EXPECT_FALSE(t->LoadSlowListMarker("q/").has_value());
  KV live = Live("J");
  EXPECT_EQ(live["Task.SlowCurMarkers"], old);  // neither read nor deleted
  EXPECT_FALSE(live.contains("Task.SlowCurMarker.q/"));
}

// Counts the batches a store is written with, and can refuse them.
class CountingBackend final : public jobstore::ForwardingBackend {
 public:
  CountingBackend(std::unique_ptr<jobstore::KvBackend> inner, std::atomic<int>* batches, bool refuse)
      : ForwardingBackend(std::move(inner)), batches_(batches), refuse_(refuse) {}
  cx_common::Status Write(const jobstore::WriteBatch& b) override {
    ++*batches_;
    if (refuse_) return cx_common::Fail("disk full");
    return ForwardingBackend::Write(b);
  }

 private:
  std::atomic<int>* batches_;
  bool refuse_;
};

TEST_F(RecoverTest, OldQuickMarkersAreMigratedInOneBatch) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "batch refused" : "batch written");
    const std::string old = R"({"a/":"ma","b/":"mb"})";
    const std::string id = refuse ? "R" : "M";
    WriteStore(id, Job(id, {{"Task.QuickCurMarkers", old}}));
    std::atomic<int> batches{0};
    auto backend = jobstore::LevelDbOpener(jobstore::OpenMode::kExisting)(backupDir_ + id);
    ASSERT_TRUE(backend.has_value());
    auto store = std::make_shared<jobstore::Store>(
        backupDir_ + id, std::make_unique<CountingBackend>(std::move(*backend), &batches, refuse));
    ASSERT_TRUE(RecoverTask(Engine(), store, id).has_value());
    EXPECT_EQ(batches.load(), 1);
    auto t = admin_->GetTask(id);
    ASSERT_NE(t, nullptr);
    // The decoded markers serve this run either way.
    EXPECT_EQ(t->LoadQuickListMarker("a/"), "ma");
    EXPECT_EQ(t->LoadQuickListMarker("b/"), "mb");
    KV kv;
    (void)store->Scan("Task.QuickCur", [&](std::string_view k, std::string_view v) {
      kv.emplace(std::string(k), std::string(v));
      return true;
    });
    if (refuse) {
      EXPECT_EQ(kv, (KV{{"Task.QuickCurMarkers", old}}));
      EXPECT_EQ(sink_->With("migrate QuickCurMarkers: batch write failed, will retry next startup", "error").size(), 1u);
    } else {
      EXPECT_EQ(kv, (KV{{"Task.QuickCurMarker.a/", "ma"}, {"Task.QuickCurMarker.b/", "mb"}}));
      auto ok = sink_->With("migrate QuickCurMarkers to per-prefix schema success", "info");
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0].value("prefixCount", 0), 2);
    }
  }
}

TEST_F(RecoverTest, OldWorkerTotalsAreMigrated) {
  const std::string old = R"({"w1:1":{"BaseInfo":{"TaskId":"J","FragNum":3},"WorkerIp":"w1","WorkerPort":1}})";
  const std::string oldIp = R"({"w1":{"AgentIp":"w1","BaseInfo":{"TaskId":"J","FragNum":3}}})";
  WriteStore("J", Job("J", {{"Task.WorkUrlTaskResultMap", old}, {"Task.AgentIpTaskResultMap", oldIp}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto t = admin_->GetTask("J");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->WorkUrlTaskResultMap.Load("w1:1").has_value());
  ASSERT_TRUE(t->AgentIpTaskResultMap.Load("w1").has_value());
  EXPECT_EQ((*t->AgentIpTaskResultMap.Load("w1"))->BaseInfo->FragNum.load(), 3);
  KV live = Live("J");
  EXPECT_FALSE(live.contains("Task.WorkUrlTaskResultMap"));
  EXPECT_FALSE(live.contains("Task.AgentIpTaskResultMap"));
  EXPECT_TRUE(live.contains("Task.WorkResult.w1:1"));
  EXPECT_TRUE(live.contains("Task.AgentResult.w1"));
}

// ---- unfinished frags ---------------------------------------------------------------------------

std::string FragJson(const std::string& job, int64_t id) {
  return R"({"TaskId":")" + job + R"(","FragId":)" + std::to_string(id) + R"(,"Files":[{"FullPath":"f)" +
         std::to_string(id) + R"(","Size":5}]})";
}

TEST_F(RecoverTest, UnfinishedFragsAreRestoredUnlessFoldedIn) {
  WriteStore("J", Job("J", {{"FragSet.BaseInfo.3", FragJson("J", 3)},
                            {"Task.FragIdSet.3", "1"},
                            {"FragSet.BaseInfo.4", FragJson("J", 4)},
                            {"FragSet.BaseInfo.x", FragJson("J", 9)},
                            {"FragSet.BaseInfo.5", "{broken"}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto set = admin_->GetUnfinishedFragSet("J");
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE((*set)->Load(3).has_value());
  EXPECT_EQ(sink_->With("unfinished frag has been processed", "info").size(), 1u);
  ASSERT_TRUE((*set)->Load(4).has_value());
  EXPECT_EQ((*(*set)->Load(4))->RuntimeInfo.Retry.load(), 0);
  // A suffix that is no number: the frag under id 0.
  ASSERT_TRUE((*set)->Load(0).has_value());
  EXPECT_EQ((*(*set)->Load(0))->BaseInfo->FragId, 9);
  EXPECT_FALSE((*set)->Load(5).has_value());
  EXPECT_EQ(sink_->With("LoadFromDB failed to marshal FragSet.BaseInfo", "error").size(), 1u);
  EXPECT_EQ((*set)->Size(), 2u);
  // Not queued: nothing to pull before the re-sender sends them.
  EXPECT_EQ(Pull("J"), nullptr);
  // Their records stay until their results are folded in.
  EXPECT_TRUE(Live("J").contains("FragSet.BaseInfo.4"));
}

TEST_F(RecoverTest, NoUnfinishedFragsIsAWarning) {
  WriteStore("J", Job("J"));
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_EQ(sink_->With("task has no unfinished frags", "warn").size(), 1u);
  auto set = admin_->GetUnfinishedFragSet("J");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->Size(), 0u);
}

// After a restart the re-sender (as the recovery starts it) acts on what the store shows of each
// frag: "Q" carries the queued mark (no worker had pulled it) and is queued at once, as it was;
// "H" and "N" are records of the older layout, without the mark, so they count as handed out and
// wait one report period of the workers for a heartbeat: "H" is named by none and is sent again
// at 10 s, not at FragTimeout; "N" is named in time and is left to FragTimeout.
TEST_F(RecoverTest, RestoredFragsAreQueuedOrAwaitedByWhetherTheyWereHandedOut) {
  SetTimings([](scheduler::FragTimings& t) { t.fragTimeoutSec = 600; });
  WriteStore("Q", Job("Q", {{"FragSet.BaseInfo.5", FragJson("Q", 5)}, {"FragSet.Queued.5", "1"}, {"Task.FragId", "5"}}));
  WriteStore("H", Job("H", {{"FragSet.BaseInfo.5", FragJson("H", 5)}, {"Task.FragId", "5"}}));
  WriteStore("N", Job("N", {{"FragSet.BaseInfo.5", FragJson("N", 5)}, {"Task.FragId", "5"}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto pullWithin = [this](const std::string& job) -> std::shared_ptr<::api::Frag> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto f = Pull(job)) return f;
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(2ms);
    }
  };
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::vector<std::future<cx_common::Status>> crons;
  struct Stop {
    cx_common::CancelFunc cancel;
    ~Stop() { cancel(); }
  };
  const uint64_t entries = clock_->SleepEntries();
  for (const char* id : {"Q", "H", "N"}) {
    crons.push_back(std::async(std::launch::async, [this, ctx, id] { return cycle_->RedistributeTimeoutFrags(ctx, id); }));
  }
  Stop stop{cancel};  // ends the crons before their futures are waited for

  auto q = pullWithin("Q");  // the clock stands still: queued by the first round
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->retrynum(), 0);  // no re-send: no worker ever had it
  EXPECT_FALSE(Live("Q").contains("FragSet.Queued.5"));  // handed out now
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 4));  // Q's two sleeps, H's and N's first
  EXPECT_EQ(Pull("H"), nullptr);
  EXPECT_EQ(Pull("N"), nullptr);

  clock_->Advance(5s);
  cycle_->UpdateFragHeart("N", 5, logger_);
  clock_->Advance(5s);
  auto h = pullWithin("H");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->retrynum(), 1);
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 6));
  EXPECT_EQ(Pull("N"), nullptr);

  // N's heartbeat came at 5 s: left alone by the round at 590 s, sent again by the one at 620 s.
  uint64_t seen = clock_->SleepEntries();
  clock_->Advance(580s);
  ASSERT_TRUE(clock_->WaitForSleepEntries(seen + 3));
  EXPECT_EQ(Pull("N"), nullptr);
  ASSERT_NE(Unfinished("N", 5), nullptr);
  EXPECT_EQ(Unfinished("N", 5)->RuntimeInfo.Retry.load(), 0);
  clock_->Advance(31s);
  auto n = pullWithin("N");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->retrynum(), 1);
}

// A frag re-sent before the restart keeps its latest copy's retry count: that copy's result is
// taken and an older copy's refused, rather than the other way round. A count that does not read
// starts the frag at 0, as a store without counts does.
TEST_F(RecoverTest, ARestoredFragKeepsTheRetryCountOfItsLatestCopy) {
  WriteStore("R", Job("R", {{"FragSet.BaseInfo.5", FragJson("R", 5)}, {"FragSet.Retry.5", "2"}, {"Task.FragId", "5"}}));
  WriteStore("B", Job("B", {{"FragSet.BaseInfo.5", FragJson("B", 5)}, {"FragSet.Retry.5", "two"}, {"Task.FragId", "5"}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto frag = Unfinished("R", 5);
  ASSERT_NE(frag, nullptr);
  EXPECT_EQ(frag->RuntimeInfo.Retry.load(), 2);
  ASSERT_NE(Unfinished("B", 5), nullptr);
  EXPECT_EQ(Unfinished("B", 5)->RuntimeInfo.Retry.load(), 0);
  EXPECT_TRUE(cycle_->AddFragResult(ResultFor(*frag, 1), logger_));  // an older copy's, late
  EXPECT_NE(Unfinished("R", 5), nullptr);
  EXPECT_TRUE(cycle_->AddFragResult(ResultFor(*frag, 2), logger_));
  EXPECT_EQ(Unfinished("R", 5), nullptr);
  EXPECT_FALSE(Live("R").contains("FragSet.Retry.5"));
}

// ---- jobs resume where they stood ---------------------------------------------------------------

TEST_F(RecoverTest, JobStoredMidwayResumesOnlyTheSlowPass) {
  WriteStore("J", Job("J", {{"Task.QuickListOver", "true"},
                            {"Task.SlowListOver", "false"},
                            {"Task.SlowCurMarker.", "obj-41"},
                            {"Task.QuickCurMarker.", "obj-99"}}));
  ASSERT_TRUE(RunRecover(/*runTasks=*/true).has_value());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Listings().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Give a wrongly started quick pass the time to show itself.
  std::this_thread::sleep_for(200ms);
  auto got = Listings();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].quick);
  EXPECT_EQ(got[0].job, "J");
  EXPECT_EQ(got[0].prefix, "");
  EXPECT_EQ(got[0].marker, "obj-41");
}

TEST_F(RecoverTest, ResultFileUploadsContinueWithTheirPartNumberAndRows) {
  const std::string meta = R"({"UploadId":"up-1","PartNum":3,"PartsUpload":{"Part":[{"PartNumber":"1","ETag":"e1"},{"PartNumber":"2","ETag":"e2"}]},"Over":false,"ChildUploadOver":false})";
  WriteStore("J", Job("J", {{"UploadFailBreakPoint.UploadMeta.J", meta},
                            {"UploadFailBreakPoint.FilePath.J", "failFiles/J.csv"},
                            {"UploadFailBreakPoint.Accumulate.J", "a,1\n"},
                            // the older one-record form of the report form, with its buffer inside
                            {"UploadReportBreakPoint.UploadInfoMap.J",
                             R"({"UploadId":"up-2","PartNum":2,"PartsUpload":{},"AccumulatePart":"r,1\n","Over":false,"ChildUploadOver":false})"}}));
  ASSERT_TRUE(RunRecover().has_value());
  auto f = fail_.GetTaskUploadInfoById("J");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->UploadId, "up-1");
  EXPECT_EQ(f->PartNum.load(), 3);
  EXPECT_EQ(f->PartsUpload["Part"].size(), 2u);
  EXPECT_EQ(f->AccumulatePart, "a,1\n");
  EXPECT_EQ(fail_.GetTaskToFilePathById("J"), "failFiles/J.csv");
  auto r = report_.GetTaskUploadInfoById("J");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->UploadId, "up-2");
  EXPECT_EQ(r->PartNum.load(), 2);
  EXPECT_EQ(r->AccumulatePart, "r,1\n");
  KV live = Live("J");
  EXPECT_FALSE(live.contains("UploadReportBreakPoint.UploadInfoMap.J"));
  EXPECT_TRUE(live.contains("UploadReportBreakPoint.UploadMeta.J"));
  EXPECT_EQ(live["UploadReportBreakPoint.Accumulate.J"], "r,1\n");
}

TEST_F(RecoverTest, OldUploadStateWithEmptyBufferWritesNoBufferRecord) {
  WriteStore("J", Job("J", {{"UploadFailBreakPoint.UploadInfoMap.J",
                             R"({"UploadId":"u","PartNum":1,"PartsUpload":{},"AccumulatePart":"","Over":false,"ChildUploadOver":false})"}}));
  ASSERT_TRUE(RunRecover().has_value());
  KV live = Live("J");
  EXPECT_TRUE(live.contains("UploadFailBreakPoint.UploadMeta.J"));
  EXPECT_FALSE(live.contains("UploadFailBreakPoint.Accumulate.J"));
  EXPECT_FALSE(live.contains("UploadFailBreakPoint.UploadInfoMap.J"));
}

TEST_F(RecoverTest, IncrementalJobRunsOnlyWithItsMessageQueueStore) {
  WriteStore("I1", {{"Task.Id", "I1"}, {"Task.JobInfo", R"({"SrcService":"Local","IsIncrease":1,"JobId":"Q1"})"}});
  WriteStore("I2", {{"Task.Id", "I2"}, {"Task.JobInfo", R"({"SrcService":"Local","IsIncrease":1,"JobId":"../Q2"})"}});
  ASSERT_TRUE(RunRecover().has_value());
  auto ok = admin_->GetTask("I1");
  ASSERT_NE(ok, nullptr);
  ASSERT_NE(ok->IncrMsgDB(), nullptr);
  EXPECT_EQ(ok->IncrMsgDB()->Path(), jobstore::NormalStorePath(models::task::IncrMsgDir() + "Q1"));
  // Without its message-queue store the job does not start; its own store stays for the next start.
  EXPECT_EQ(admin_->GetTask("I2"), nullptr);
  EXPECT_EQ(sink_->With("openLevelDbError", "error").size(), 1u);
  EXPECT_TRUE(fs::exists(backupDir_ + "I2/CURRENT"));
  EXPECT_TRUE(Quarantined().empty());
  EXPECT_FALSE(fs::exists(fs::path(models::task::IncrMsgDir()).parent_path().parent_path() / "Q2"));
}

// ---- quarantine ---------------------------------------------------------------------------------

TEST_F(RecoverTest, StoresThatCannotBeRebuiltSafelyAreQuarantinedIntact) {
  auto enciphered = [](const std::string& clear, const std::string& key) {
    models::task::SetCredentialKey(key);
    auto v = models::task::EncipherStoreValue(clear);
    models::task::SetCredentialKey("fc7bytes");
    return v ? *v : std::string();
  };
  struct Case {
    std::string name;
    KV kv;
  };
  const std::vector<Case> cases = {
      {"Undecodable", {{"Task.Id", "Undecodable"}, {"Task.JobInfo", "{not json"}}},
      {"WrongKey", {{"Task.Id", "WrongKey"}, {"Task.JobInfo", enciphered(kLocalJob, "another key")}}},
      {"NoDescription", {{"Task.Id", "NoDescription"}}},
      {"Mismatch", {{"Task.Id", "Other"}, {"Task.JobInfo", kLocalJob}}},
  };
  for (const auto& c : cases) WriteStore(c.name, c.kv);
  ASSERT_TRUE(RunRecover().has_value());
  EXPECT_TRUE(admin_->GetAllTasks().empty());
  ASSERT_EQ(Quarantined().size(), cases.size());
  for (const auto& c : cases) ExpectQuarantinedIntact(c.name, c.kv);
  EXPECT_FALSE(admin_->GetTask("Other"));
}

TEST_F(RecoverTest, StoresWithStateButNoJobIdAreQuarantinedIntactAndRecoveryGoesOn) {
  const std::string meta = R"({"UploadId":"up-1","PartNum":3,"PartsUpload":{"Part":[{"PartNumber":"1","ETag":"e1"}]},"Over":false,"ChildUploadOver":false})";
  struct Case {
    std::string name;
    KV kv;
  };
  const std::vector<Case> cases = {
      {"A1",
       {{"FragSet.BaseInfo.3", FragJson("A1", 3)},
        {"FragSet.BaseInfo.4", FragJson("A1", 4)},
        {"Task.FragId", "4"},
        {"UploadFailBreakPoint.UploadMeta.A1", meta},
        {"UploadFailBreakPoint.FilePath.A1", "failFiles/A1.csv"},
        {"UploadFailBreakPoint.Accumulate.A1", "a,1\n"},
        {"UploadReportBreakPoint.Accumulate.A1", "r,\xff\n"}}},
      {"A2", {{"Task.Name", "n"}}},
  };
  for (const auto& c : cases) WriteStore(c.name, c.kv);
  WriteStore("B", Job("B"));
  ASSERT_TRUE(RunRecover().has_value());
  // The stores walked before it do not keep the job after them from running.
  EXPECT_NE(admin_->GetTask("B"), nullptr);
  EXPECT_EQ(admin_->GetAllTasks().size(), 1u);
  EXPECT_EQ(fail_.GetTaskUploadInfoById("A1"), nullptr);
  ASSERT_EQ(Quarantined().size(), cases.size());
  for (const auto& c : cases) ExpectQuarantinedIntact(c.name, c.kv);
  EXPECT_EQ(sink_->With("backup db quarantined, left for an operator", "error").size(), cases.size());
}

// ---- store modes ---------------------------------------------------------------------------------

TEST_F(RecoverTest, RecoveredStoreFilesArePrivate) {
  WriteStore("J", Job("J"));
  ::umask(022);
  ASSERT_TRUE(RunRecover().has_value());
  auto t = admin_->GetTask("J");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->SetQpsLimit(5).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((backupDir_ + "J").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::directory_iterator(backupDir_ + "J")) {
    SCOPED_TRACE(e.path().string());
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

TEST(RecoverModeTest, OuterModeUsesDirectoriesUnderTheWorkingDirectory) {
  testing_support::TempDir cwd("recover-cwd");
  auto before = fs::current_path();
  fs::current_path(cwd.path());
  auto [sink, logger] = testing_cloudapi::LogCapture::Make();
  JobEngine e;
  e.logger = logger;
  auto st = Recover(e, 1);
  fs::current_path(before);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(models::task::BackupDir(), ".agent_state/");
  EXPECT_EQ(models::task::IncrMsgDir(), ".leveldb/");
  EXPECT_TRUE(fs::is_directory(cwd.Path(".agent_state")));
  EXPECT_FALSE(fs::exists(cwd.Path(".leveldb")));  // made by its first open only
}

// An operator's store directory wins over the mode's place (here the data disk of mode 0).
TEST(RecoverModeTest, AStoreDirectorySettingPlacesTheStoresUnderIt) {
  testing_support::TempDir dir("recover-storedir");
  JobEngine e;
  e.logger = cx_logger::Logger::Nop();
  auto st = Recover(e, 0, dir.Path("state"));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(models::task::BackupDir(), dir.Path("state") + "/agent_state/");
  EXPECT_EQ(models::task::IncrMsgDir(), dir.Path("state") + "/incrmsg/");
  EXPECT_TRUE(fs::is_directory(dir.Path("state/agent_state")));
}

TEST(RecoverModeTest, UncreatableDirectoryEndsStartUp) {
  testing_support::TempDir dir("recover-file");
  { std::ofstream(dir.Path("plain")) << "x"; }
  JobEngine e;
  e.logger = cx_logger::Logger::Nop();
  auto st = RecoverFrom(e, {dir.Path("plain") + "/state/", dir.Path("incr/")});
  EXPECT_FALSE(st.has_value());
}

}  // namespace
}  // namespace lister::service::backup
