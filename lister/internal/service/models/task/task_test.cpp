/*
 * Exercises the job record against real stores on disk: setters, listing counters, markers,
 * folding of frag results, enciphered values, closing, and recovery after a restart or a kill.
 * Most tests use a fixture that gives them a directory of their own and a record attached to an
 * open store; they act on the record, then read raw keys through Stored, or close and reopen the
 * store through Reload and look at the loaded record. The credential key and the backup directory
 * are settings of the whole process, so tests set them anew or put them back. The crash test forks
 * a child that is killed at a chosen write, and the parent checks what the store then holds.
 */
#include "lister/internal/service/models/task/task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

#include "framework/cx_config/cx_config.h"
#include "framework/cx_logger/writer.h"

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/jobstore/forwarding_backend_testing.h"
#include "lister/pkg/jobstore/killing_backend_testing.h"
#include "lister/tools/aesTool/aes_tool.h"

namespace lister::service::models::task {
namespace {

namespace fs = std::filesystem;

// Seven bytes, so the cipher has to pad it to an AES key length. The ciphertext written out in the
// CipherTest cases belongs to this key: a new value here needs a new expected text there.
constexpr char kKey[] = "k7bytes";

// db_ and task_ start on the same store. Reload moves db_ to the reopened store and returns a new
// record, while task_ was attached to the closed one, so a test goes on with the returned record
// after a Reload.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCredentialKey(kKey);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes that run side by side apart, as in
    // "task_4711_EndRule".
    base_ = fs::path(::testing::TempDir()) / ("task_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Has to precede Attach, because Path() builds on the backup directory. The trailing slash
    // matters too, since Path() appends the id without a separator.
    SetBackupDir(base_.string() + "/");
    SetIncrMsgDir(base_.string() + "/incr/");
    // An ASSERT that fails inside Attach leaves just that helper, but it counts as a fatal failure
    // of SetUp, and GoogleTest then skips the test body.
    Attach(task_, "job1");
  }
  // The result of the close is ignored because some tests have closed the store already. The close
  // comes before the removal so that no open store loses its files. Stores under other ids are
  // closed by the tests that open them.
  void TearDown() override {
    (void)jobstore::DBClose(Path("job1"));
    fs::remove_all(base_);
  }
  std::string Path(const std::string& id) { return BackupDir() + id; }
  // The store is attached before SetId so that the id is written to it as Task.Id and not held in
  // memory alone.
  void Attach(Task& t, const std::string& id) {
    auto db = jobstore::DBOpen(Path(id));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = *db;
    t.AttachBackupDB(db_);
    ASSERT_TRUE(t.SetId(id));
  }
  // Separates the two ways of getting nothing: a read that fails marks the test as failed, a key
  // that is absent is a plain nullopt which a test may expect.
  std::optional<std::string> Stored(const std::string& key) {
    auto v = db_->Get(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // A closed store, opened again: what a restarted lister reads.
  TaskPtr Reload() {
    // Closing first is what makes the load a real restart: the record is built from what reached
    // the disk. The tests that call this have stored a job description beforehand, if only "{}".
    // On a failed load the result is nullptr, which callers check before use.
    EXPECT_TRUE(jobstore::DBClose(Path("job1")));
    auto db = jobstore::DBOpen(Path("job1"));
    EXPECT_TRUE(db.has_value());
    db_ = *db;
    auto t = LoadTask(db_);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    return t ? *t : nullptr;
  }
  // Stores a private copy of the parsed description, so later changes to the record cannot reach
  // the caller's object.
  void SetJob(Task& t, const std::string& json) {
    auto job = JobInfo::FromJson(json);
    ASSERT_TRUE(job.has_value()) << json;
    ASSERT_TRUE(t.SetJobInfo(std::make_shared<JobInfo>(*job)));
  }

  fs::path base_;
  jobstore::StorePtr db_;
  Task task_;
};

// The counts go number before size and success before failure. An empty url or ip means that the
// result names no such worker, and then no totals are kept for it. The function hides the name
// Result in this namespace, which is why the error type is spelled cx_common::Result here.
FragResult Result(const std::string& job, int64_t frag, int64_t ok_num, int64_t ok_size, int64_t bad_num,
                  int64_t bad_size, const std::string& url = "", const std::string& ip = "", int64_t port = 0) {
  auto r = std::make_shared<api::FragResult>();
  r->set_taskid(job);
  r->set_fragid(frag);
  r->set_successfulnum(ok_num);
  r->set_successfulsize(ok_size);
  r->set_failednum(bad_num);
  r->set_failedsize(bad_size);
  r->set_workerurl(url);
  r->set_workerip(ip);
  r->set_workerport(port);
  return FragResult(std::move(r));
}

// ---- frag ids

TEST_F(TaskStoreTest, FragIdsStartAtOneAndContinueAfterRestore) {
  EXPECT_EQ(task_.NextFragmentId(), 1);
  EXPECT_EQ(Stored("Task.FragId"), "1");
  EXPECT_EQ(task_.NextFragmentId(), 2);

  SetJob(task_, "{}");
  // Written past the record, which has handed out only 1 and 2. The next id can be 42 only if the
  // loaded record took its counter from the store.
  ASSERT_TRUE(db_->Put("Task.FragId", "41"));
  auto restored = Reload();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->NextFragmentId(), 42);
  EXPECT_EQ(Stored("Task.FragId"), "42");
  // The number of frags is a counter of its own: it goes to 1 here although the ids have reached
  // 42.
  ASSERT_TRUE(restored->IncrFragmentCnt());
  EXPECT_EQ(Stored("Task.SlowListFragNum"), "1");
}

TEST_F(TaskStoreTest, ConcurrentIdsAreUniqueAndTheStoreKeepsTheHighest) {
  // 4 threads with 200 ids each, 800 in all.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // The inner block ends the jthreads, whose destructors join, so the vectors are complete
    // before they are merged below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          auto id = task_.NextFragmentId();
          ASSERT_TRUE(id.has_value()) << id.error().Text();
          // Each thread fills its own vector, so no lock is needed around the push.
          got[i].push_back(*id);
          (void)task_.IncrFragmentCnt();
        }
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // The size rules out lost ids. Together with the comparison below, which wants exactly 1 to 800
  // in order, it also rules out duplicates and gaps.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i + 1));
  // Fails if two writes can reach the store in the wrong order: a late write of 799 after 800
  // would leave the lower number, and a restart would hand out 800 twice.
  EXPECT_EQ(Stored("Task.FragId"), std::to_string(kThreads * kEach));
  EXPECT_EQ(Stored("Task.SlowListFragNum"), std::to_string(kThreads * kEach));
}

// ---- listing statistics

struct StatFamily {
  const char* name;
  // One signature for the three families; the skipped counter has no size and ignores it.
  std::function<cx_common::Status(Task&, int64_t size, int64_t cnt)> add;
  std::vector<const char*> keys;  // written by this family's flush
  // Runs parallel to keys: the same length and the same order, with the count last, because the
  // test reads back() as the count and takes the first value as a size only when there are two.
  std::function<std::vector<int64_t>(const Task&)> values;  // the keys' expected values
};

// Runs the same script for each family. 99 calls must leave the store alone, the 100th writes, the
// next 99 are silent again and the 200th writes. The expected values are summed up independently
// of the record.
TEST_F(TaskStoreTest, ListingStatsReachTheStoreEveryHundredthCallPerFamily) {
  const std::vector<StatFamily> families = {
      {"quick", [](Task& t, int64_t s, int64_t c) { return t.AddQuickListingStat(s, c); },
       {"Task.QuickListSize", "Task.QuickListFileNum"},
       [](const Task& t) { return std::vector<int64_t>{t.GetQuickListingStat().first, t.GetQuickListingStat().second}; }},
      {"slow", [](Task& t, int64_t s, int64_t c) { return t.AddSlowListingStat(s, c); },
       {"Task.SlowListSize", "Task.SlowListFileNum"},
       [](const Task& t) { return std::vector<int64_t>{t.GetSlowListingStat().first, t.GetSlowListingStat().second}; }},
      {"skipped", [](Task& t, int64_t, int64_t c) { return t.AddSkipped(c); },
       {"Task.QuickListSkipped"},
       [](const Task& t) { return std::vector<int64_t>{t.GetSkipped()}; }},
  };
  std::vector<const char*> all_keys;
  for (const auto& f : families) all_keys.insert(all_keys.end(), f.keys.begin(), f.keys.end());

  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    // Clears the keys of the three families, so that a key found later in the round can only come
    // from the family under test.
    for (const char* k : all_keys) ASSERT_TRUE(db_->Delete(k));
    int64_t size = 0, cnt = 0;
    for (int i = 1; i <= 99; ++i) {
      // Sizes run from 1001 to 1099 and counts from 1 to 99, which sums to 103950 bytes and 4950
      // files. The 100th call below adds 7 and 3 and makes it 103957 and 4953.
      ASSERT_TRUE(f.add(task_, 1000 + i, i));
      size += 1000 + i;
      cnt += i;
    }
    for (const char* k : all_keys) EXPECT_EQ(Stored(k), std::nullopt) << k;
    ASSERT_TRUE(f.add(task_, 7, 3));
    size += 7;
    cnt += 3;
    auto want = f.values(task_);
    // Guards the index loop below, which walks both lists with one counter.
    ASSERT_EQ(want.size(), f.keys.size());
    if (want.size() == 2) {
      EXPECT_EQ(want[0], size);
    }
    EXPECT_EQ(want.back(), cnt);
    for (size_t i = 0; i < f.keys.size(); ++i) EXPECT_EQ(Stored(f.keys[i]), std::to_string(want[i]));
    // The other families' keys stay untouched.
    for (const char* k : all_keys) {
      // The search value is a string_view, so the keys are compared by their text and not by the
      // address of the literals.
      if (std::find(f.keys.begin(), f.keys.end(), std::string_view(k)) == f.keys.end()) {
        EXPECT_EQ(Stored(k), std::nullopt) << k;
      }
    }
    // 199 calls later nothing new; the 200th writes again.
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(f.add(task_, 1, 1));
    // Memory has moved on to 5052 by now, while the store still holds the 4953 of the first flush.
    EXPECT_EQ(Stored(f.keys.back()), std::to_string(cnt));
    ASSERT_TRUE(f.add(task_, 1, 1));
    // 99 calls and this one added 1 each: 4953 + 100 = 5053.
    EXPECT_EQ(Stored(f.keys.back()), std::to_string(cnt + 100));
  }

  // One call per family is far from the next hundredth, so the values can reach the store only
  // through the explicit flush.
  ASSERT_TRUE(task_.AddQuickListingStat(5, 1));
  ASSERT_TRUE(task_.AddSlowListingStat(6, 2));
  ASSERT_TRUE(task_.AddSkipped(4));
  ASSERT_TRUE(task_.FlushAllListingStat());
  for (const auto& f : families) {
    auto want = f.values(task_);
    for (size_t i = 0; i < f.keys.size(); ++i) EXPECT_EQ(Stored(f.keys[i]), std::to_string(want[i])) << f.keys[i];
  }
}

// A source may list any size, so the listed totals may be asked to pass the range of int64_t:
// they stay at the largest, in memory and in the store, by every path that adds to them.
TEST_F(TaskStoreTest, ListedSizesPastTheRangeHoldTheTotalsAtTheLargest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::function<cx_common::Status(Task&, int64_t size)> add;
    std::function<int64_t(const Task&)> total;
    const char* key;  // the stored total a batch writes at once; the counting paths flush later
  };
  const std::vector<Case> cases = {
      {"quick count", [](Task& t, int64_t s) { return t.AddQuickListingStat(s, 1); },
       [](const Task& t) { return t.GetQuickListingStat().first; }, nullptr},
      {"slow count", [](Task& t, int64_t s) { return t.AddSlowListingStat(s, 1); },
       [](const Task& t) { return t.GetSlowListingStat().first; }, nullptr},
      {"quick batch", [](Task& t, int64_t s) { return t.StoreQuickListBatch({"p/", "m", s, 1}, 0); },
       [](const Task& t) { return t.GetQuickListingStat().first; }, "Task.QuickListSize"},
      {"slow batch", [](Task& t, int64_t s) { return t.StoreSlowListBatch({"p/", "m", s, 1}); },
       [](const Task& t) { return t.GetSlowListingStat().first; }, "Task.SlowListSize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one record. The two counting cases begin at 0; the batch cases add to the
    // same totals, which those have left at kMax, so the difference below is -1 for them.
    const int64_t start = c.total(task_);
    ASSERT_TRUE(c.add(task_, kMax - start - 1));
    // From kMax - 1 this would give kMax + 4, a signed overflow if it were added plainly. The sum
    // has to stop at kMax.
    ASSERT_TRUE(c.add(task_, 5));
    EXPECT_EQ(c.total(task_), kMax);
    // The largest step on top of the largest total: a total that has reached the limit stays there
    // and the call still succeeds.
    ASSERT_TRUE(c.add(task_, kMax));
    EXPECT_EQ(c.total(task_), kMax);
    if (c.key) EXPECT_EQ(Stored(c.key), std::to_string(kMax));
  }
}

// ---- setters

TEST_F(TaskStoreTest, SettersWriteTheirKeysAndTexts) {
  struct Case {
    const char* key;
    std::function<cx_common::Status(Task&)> set;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Task.State", [](Task& t) { return t.SetState(7); }, "7"},
      {"Task.State", [](Task& t) { return t.SetState(-2); }, "-2"},
      {"Task.Retry", [](Task& t) { return t.SetRetry(false); }, "false"},
      {"Task.Retry", [](Task& t) { return t.SetRetry(true); }, "true"},
      {"Task.QuickListOver", [](Task& t) { return t.SetQuickListOver(true); }, "true"},
      {"Task.SlowListOver", [](Task& t) { return t.SetSlowListOver(false); }, "false"},
      {"Task.SlowListOver", [](Task& t) { return t.SetSlowListOver(true); }, "true"},
      {"Task.SpeedLimit", [](Task& t) { return t.SetSpeedLimit(131072 * 3); }, "393216"},
      {"Task.QpsLimit", [](Task& t) { return t.SetQpsLimit(-1); }, "-1"},
      {"Task.Priority", [](Task& t) { return t.SetPriority(9); }, "9"},
      {"Task.ChanLevel", [](Task& t) { return t.SetChanLevel(2); }, "2"},
      {"Task.AgentSpeedLimit", [](Task& t) { return t.SetAgentSpeedLimit(11); }, "11"},
      {"Task.SpeedLimitInfo", [](Task& t) { return t.SetSpeedLimitInfo(R"({"r":1})"); }, R"({"r":1})"},
      {"Task.Name", [](Task& t) { return t.SetName("n"); }, "n"},
      {"Task.ListerIp", [](Task& t) { return t.SetListerIp("10.1.1.1"); }, "10.1.1.1"},
      {"Task.ExistFileSuccessNum", [](Task& t) { return t.SetExistFileSuccessNum(12); }, "12"},
      {"Task.ExistFileSuccessSize", [](Task& t) { return t.SetExistFileSuccessSize(13); }, "13"},
      {"Task.Id", [](Task& t) { return t.SetId("job1"); }, "job1"},
  };
  // Order matters, as some keys come twice: each text is checked right after its own setter, and
  // the last setter decides what stands at the end. That is -2 for the state and true for Retry
  // and SlowListOver.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(task_)) << c.key;
    EXPECT_EQ(Stored(c.key), c.want) << c.key;
  }
  EXPECT_EQ(task_.GetState(), -2);
  EXPECT_TRUE(task_.Retry());
  // The pair is size first, count second: 13 bytes in 12 files.
  EXPECT_EQ(task_.GetExistingStat(), (std::pair<int64_t, int64_t>{13, 12}));

  // Everything written comes back after a restart.
  SetJob(task_, "{}");
  // Reads back only from disk. The negative state and limit show that the sign survives the stored
  // text.
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->SpeedLimit(), 393216);
  EXPECT_EQ(t->QpsLimit(), -1);
  EXPECT_EQ(t->Priority(), 9);
  EXPECT_EQ(t->GetState(), -2);
  EXPECT_TRUE(t->Retry());
  EXPECT_TRUE(t->SlowListOver());
  EXPECT_EQ(t->SpeedLimitInfo(), R"({"r":1})");
  EXPECT_EQ(t->ListerIp(), "10.1.1.1");
}

// ---- the store layout

std::map<std::string, std::string> StoreContents(jobstore::Store& db) {
  std::map<std::string, std::string> out;
  // An empty prefix matches each key, so this is the whole store, including keys that do not begin
  // with "Task.".
  EXPECT_TRUE(db.Scan("", [&](std::string_view k, std::string_view v) {
    out.emplace(k, v);
    return true;
  }));
  return out;
}

// The layout entry a stored key belongs to: its flat key, or else the family whose prefix it has.
const StoredField* EntryOf(const std::string& key) {
  // Exact names go first, so that a flat key is not claimed by a family whose prefix it happens to
  // begin with. "Task.QuickCurMarker.a/" finds nothing here and is matched by its prefix in the
  // second loop.
  for (const auto& f : StoreLayout()) {
    if (!f.family && key == f.key) return &f;
  }
  for (const auto& f : StoreLayout()) {
    if (f.family && key.starts_with(f.key)) return &f;
  }
  return nullptr;
}

// A final state (SUCCESS 9, FAILURE 10, DELETION 13, STOP 101) is never overwritten; any other
// state gives way, and a final state may follow it.
TEST_F(TaskStoreTest, AFinalStateIsNeverOverwritten) {
  struct Case {
    int32_t held, asked;
    bool set;
  };
  // The pairs worth a look are those of equal states: 7 over 7 counts as set, 9 over 9 is refused,
  // because the rule looks at the held state alone. 1002 is an ordinary state and gives way.
  const Case cases[] = {
      {0, 7, true},    {7, 9, true},    {7, 7, true},   {103, 10, true}, {9, 7, false},
      {10, 9, false},  {13, 101, false}, {101, 7, false}, {9, 9, false},   {1002, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " -> " + std::to_string(c.asked));
    // SetState has no such guard, so it can replace the final state that the case before has left.
    ASSERT_TRUE(task_.SetState(c.held));
    auto r = task_.SetStateUnlessFinal(c.asked);
    // A refusal is a normal outcome: the call succeeds and carries false. Only a store that cannot
    // be written gives an error.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.set);
    const int32_t want = c.set ? c.asked : c.held;
    EXPECT_EQ(task_.GetState(), want);
    EXPECT_EQ(Stored("Task.State"), std::to_string(want));
  }
}

// Tasks setting RUNNING again and again while one concludes the job: the final state stands, in
// memory and in the store, whatever the interleaving.
TEST_F(TaskStoreTest, AFinalStateSetMeanwhileStandsInMemoryAndStore) {
  // One round shows one interleaving, hence the repetition. Each round sets 7 first, which also
  // clears the 9 of the round before.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(task_.SetState(7));
    // Holds the runners back until the finisher starts, so that the calls overlap instead of
    // running one thread after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) {
      runners.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 50; ++k) (void)task_.SetStateUnlessFinal(7);  // refused ones are expected
      });
    }
    std::thread finisher([&] {
      go = true;
      auto r = task_.SetStateUnlessFinal(9);
      // Must succeed in each round: until this call the others set nothing but 7, which is not
      // final.
      EXPECT_TRUE(r && *r);
    });
    finisher.join();
    for (auto& t : runners) t.join();
    // Holds because SetStateUnlessFinal checks, changes and writes under one mutex. Otherwise a
    // runner could see 7, lose its turn while the finisher sets 9, and then put 7 back in memory
    // or in the store.
    EXPECT_EQ(task_.GetState(), 9);
    EXPECT_EQ(Stored("Task.State"), "9");
  }
}

// Compares the writers with the layout in both directions: a stored key that the layout lacks
// fails, and so does a layout entry that no writer here touches. A new stored field therefore
// needs a writer in this table.
TEST_F(TaskStoreTest, EveryKeyTheWritersStoreIsReadBackByLoadTask) {
  // Every writing operation of the record, each with a value of its own.
  const std::vector<std::pair<const char*, std::function<cx_common::Status()>>> writers = {
      {"SetName", [&] { return task_.SetName("name-1"); }},
      {"SetListerIp", [&] { return task_.SetListerIp("10.9.8.7"); }},
      {"SetSpeedLimit", [&] { return task_.SetSpeedLimit(131072 * 5); }},
      {"SetAgentSpeedLimit", [&] { return task_.SetAgentSpeedLimit(77); }},
      {"SetQpsLimit", [&] { return task_.SetQpsLimit(-3); }},
      {"SetSpeedLimitInfo", [&] { return task_.SetSpeedLimitInfo(R"({"p":[1,2]})"); }},
      {"SetPriority", [&] { return task_.SetPriority(4); }},
      {"SetChanLevel", [&] { return task_.SetChanLevel(6); }},
      {"SetIncrSrcInfo", [&] { return task_.SetIncrSrcInfo(R"({"topic":"t","pulsarAuthentication":"tok"})"); }},
      {"SetJobInfo",
       [&] {
         // MigrationRule is a text that itself holds a JSON list, which explains the escaped
         // quotes inside the description.
         auto job = JobInfo::FromJson(R"({"JobId":"job1","SrcSecretKey":"sk","MigrationRule":"[\"a/\"]"})");
         return job ? task_.SetJobInfo(std::make_shared<JobInfo>(*job)) : cx_common::Status(std::unexpected(job.error()));
       }},
      {"SetState", [&] { return task_.SetState(-7); }},
      {"SetRetry", [&] { return task_.SetRetry(true); }},
      {"SetExistFileSuccessNum", [&] { return task_.SetExistFileSuccessNum(11); }},
      {"SetExistFileSuccessSize", [&] { return task_.SetExistFileSuccessSize(1100); }},
      {"SetQuickListOver", [&] { return task_.SetQuickListOver(true); }},
      {"SetSlowListOver", [&] { return task_.SetSlowListOver(true); }},
      {"AddQuickListingStat", [&] { return task_.AddQuickListingStat(300, 3); }},
      {"AddSlowListingStat", [&] { return task_.AddSlowListingStat(200, 2); }},
      {"AddSkipped", [&] { return task_.AddSkipped(9); }},
      {"FlushAllListingStat", [&] { return task_.FlushAllListingStat(); }},
      {"StoreQuickListMarker", [&] { return task_.StoreQuickListMarker("a/", "a/k 1"); }},
      {"StoreSlowListMarker", [&] { return task_.StoreSlowListMarker("", "whole/bucket"); }},
      {"NextFragmentId",
       [&] {
         auto id = task_.NextFragmentId();
         return id ? cx_common::Ok() : cx_common::Fail(id.error());
       }},
      {"IncrFragmentCnt", [&] { return task_.IncrFragmentCnt(); }},
      {"AddFragResult",
       [&] {
         // AddFragResult answers with a bool, so it is turned into a Status for the table. The
         // result names both a URL and an address, because the worker and the agent family each
         // need one key written.
         return task_.AddFragResult(Result("job1", 1, 4, 40, 1, 10, "http://w:1", "10.0.0.1", 1))
                    ? cx_common::Ok()
                    : cx_common::Fail("not folded");
       }},
  };
  // Runs in table order. The three Add calls are too few to trigger a flush of their own, and the
  // FlushAllListingStat entry behind them is what writes their keys.
  for (const auto& [name, write] : writers) ASSERT_TRUE(write()) << name;

  const auto written = StoreContents(*db_);
  std::set<std::string_view> covered;
  for (const auto& [k, v] : written) {
    const StoredField* f = EntryOf(k);
    ASSERT_NE(f, nullptr) << "a writer stored " << k << ", which the layout does not hold";
    covered.insert(f->key);
  }
  // Catches the opposite gap: an entry of the layout that none of the writers above has stored.
  for (const auto& f : StoreLayout()) EXPECT_TRUE(covered.contains(f.key)) << f.key << " was never written";

  // What is stored is what the record holds ...
  auto held = task_.StoredForm();
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  const std::map<std::string, std::string> held_map(held->begin(), held->end());
  // A missing key is compared as "<absent>", so a failure shows which key is lacking. Enciphered
  // values can be compared byte by byte as well, because the same clear text and key give the same
  // ciphertext in ECB mode.
  for (const auto& [k, v] : written) EXPECT_EQ(held_map.count(k) ? held_map.at(k) : "<absent>", v) << k;

  // ... and a restarted lister's record holds it again, key for key.
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  auto loaded = t->StoredForm();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  const std::map<std::string, std::string> loaded_map(loaded->begin(), loaded->end());
  // Compares against what was written before the restart, so a field that loads but is written
  // differently fails too.
  for (const auto& [k, v] : written) EXPECT_EQ(loaded_map.count(k) ? loaded_map.at(k) : "<absent>", v) << k;
}

TEST_F(TaskStoreTest, AStoreOfTheEarlierLayoutLoads) {
  // Keys and encodings as earlier versions wrote them, put directly.
  auto sealed = EncipherStoreValue(R"({"JobId":"job1","SrcPrefix":"old/"})");
  ASSERT_TRUE(sealed.has_value());
  auto incr = EncipherStoreValue(R"({"topic":"t"})");
  ASSERT_TRUE(incr.has_value());
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"Task.Id", "job1"},
      {"Task.Name", "nm"},
      {"Task.ListerIp", "10.1.2.3"},
      {"Task.SpeedLimit", "262144"},
      {"Task.AgentSpeedLimit", "5"},
      {"Task.QpsLimit", "100"},
      {"Task.SpeedLimitInfo", "{}"},
      {"Task.Priority", "2"},
      {"Task.ChanLevel", "1"},
      {"Task.IncrSrcInfo", *incr},
      {"Task.JobInfo", *sealed},
      {"Task.State", "7"},
      {"Task.Retry", "true"},
      {"Task.ExistFileSuccessNum", "3"},
      {"Task.ExistFileSuccessSize", "30"},
      {"Task.QuickListOver", "true"},
      {"Task.SlowListOver", "false"},
      {"Task.QuickListSize", "900"},
      {"Task.QuickListFileNum", "9"},
      {"Task.SlowListSize", "800"},
      {"Task.SlowListFileNum", "8"},
      {"Task.QuickListSkipped", "4"},
      {"Task.FragId", "12"},
      {"Task.SlowListFragNum", "12"},
      {"Task.SuccessfulFragNum", "2"},
      {"Task.FragIdSet.3", "1"},
      {"Task.FragIdSet.5", "1"},
      {"Task.FailedFileNum", "1"},
      {"Task.FailedSize", "10"},
      {"Task.SuccessfulFileNum", "6"},
      {"Task.SuccessfulSize", "60"},
      {"Task.QuickCurMarker.p/", "p/x"},
      {"Task.SlowCurMarker.", "k9"},
      {"Task.WorkResult.http://w:2",
       R"({"BaseInfo":{"TaskId":"job1","FragNum":2,"SuccessfulFileNum":6,"FailedFileNum":1,"SuccessfulSize":60,"FailedSize":10},"WorkerIp":"10.0.0.2","WorkerPort":2})"},
      {"Task.AgentResult.10.0.0.2",
       R"({"AgentIp":"10.0.0.2","BaseInfo":{"TaskId":"job1","FragNum":2,"SuccessfulFileNum":6,"FailedFileNum":1,"SuccessfulSize":60,"FailedSize":10}})"},
  };
  // Put directly, so task_ knows none of these values; what the checks below see has been read
  // from the store.
  for (const auto& [k, v] : earlier) ASSERT_TRUE(db_->Put(k, v)) << k;
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Id(), "job1");
  EXPECT_EQ(t->Name(), "nm");
  EXPECT_EQ(t->ListerIp(), "10.1.2.3");
  EXPECT_EQ(t->SpeedLimit(), 262144);
  EXPECT_EQ(t->AgentSpeedLimit(), 5);
  EXPECT_EQ(t->QpsLimit(), 100);
  EXPECT_EQ(t->SpeedLimitInfo(), "{}");
  EXPECT_EQ(t->Priority(), 2);
  EXPECT_EQ(t->ChanLevel(), 1);
  EXPECT_EQ(t->IncrSrcInfo(), R"({"topic":"t"})");
  EXPECT_EQ(t->GetSrcPrefix(), "old/");
  EXPECT_EQ(t->GetState(), 7);
  EXPECT_TRUE(t->Retry());
  EXPECT_EQ(t->GetExistingStat(), (std::pair<int64_t, int64_t>{30, 3}));
  EXPECT_TRUE(t->QuickListOver());
  EXPECT_FALSE(t->SlowListOver());
  EXPECT_EQ(t->GetQuickListingStat(), (std::pair<int64_t, int64_t>{900, 9}));
  EXPECT_EQ(t->GetSlowListingStat(), (std::pair<int64_t, int64_t>{800, 8}));
  EXPECT_EQ(t->GetSkipped(), 4);
  EXPECT_EQ(t->FragId(), 12);
  EXPECT_EQ(t->SlowListFragNum(), 12);
  EXPECT_EQ(t->SuccessfulFragNum(), 2);
  // One key per folded id, with the id behind the last dot: "Task.FragIdSet.3" and
  // "Task.FragIdSet.5" make a set of two.
  EXPECT_EQ(t->FragIdSet.Size(), 2u);
  EXPECT_TRUE(t->FragIdSet.Load(3).has_value());
  EXPECT_TRUE(t->FragIdSet.Load(5).has_value());
  EXPECT_EQ(t->FailedFileNum(), 1);
  EXPECT_EQ(t->FailedSize(), 10);
  EXPECT_EQ(t->SuccessfulFileNum(), 6);
  EXPECT_EQ(t->SuccessfulSize(), 60);
  EXPECT_EQ(t->LoadQuickListMarker("p/"), "p/x");
  // The stored key "Task.SlowCurMarker." ends at its dot. The empty rest is the prefix "", which
  // stands for the whole bucket.
  EXPECT_EQ(t->LoadSlowListMarker(""), "k9");
  auto w = t->WorkUrlTaskResultMap.Load("http://w:2");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->WorkerPort, 2);
  EXPECT_EQ((*w)->BaseInfo->SuccessfulSize.load(), 60);
  auto a = t->AgentIpTaskResultMap.Load("10.0.0.2");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->BaseInfo->FragNum.load(), 2);
  // Written again, every key keeps its earlier bytes.
  auto again = t->StoredForm();
  ASSERT_TRUE(again.has_value());
  const std::map<std::string, std::string> again_map(again->begin(), again->end());
  // Makes sure that loading and writing lose nothing: a store once loaded keeps the same bytes for
  // the values it already had.
  for (const auto& [k, v] : earlier) EXPECT_EQ(again_map.count(k) ? again_map.at(k) : "<absent>", v) << k;
}

TEST_F(TaskStoreTest, MarkersPerPrefixAndWholeBucketLoadBack) {
  // An empty prefix marks the whole bucket. The two quick markers go to one prefix, so the second
  // must replace the first and not stand beside it.
  ASSERT_TRUE(task_.StoreSlowListMarker("", "k/999"));
  ASSERT_TRUE(task_.StoreQuickListMarker("a/", "a/5"));
  ASSERT_TRUE(task_.StoreQuickListMarker("a/", "a/7"));
  EXPECT_EQ(Stored("Task.SlowCurMarker."), "k/999");
  EXPECT_EQ(Stored("Task.QuickCurMarker.a/"), "a/7");
  // A prefix without a marker is nullopt, which a listing can tell from a marker that is an empty
  // text.
  EXPECT_EQ(task_.LoadSlowListMarker("b/"), std::nullopt);
  EXPECT_EQ(task_.Marshal_QuickCurMarkers(), R"({"a/":"a/7"})");

  SetJob(task_, "{}");
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->LoadSlowListMarker(""), "k/999");
  EXPECT_EQ(t->LoadQuickListMarker("a/"), "a/7");
  // Quick and slow markers are separate families: the slow marker of "" must not answer for the
  // quick listing, nor the quick marker of "a/" for the slow one.
  EXPECT_EQ(t->LoadQuickListMarker(""), std::nullopt);
  EXPECT_EQ(t->LoadSlowListMarker("a/"), std::nullopt);
}

// ---- description queries

TEST_F(TaskStoreTest, PrefixesAndRegexpsFromTheMigrationRule) {
  struct Case {
    const char* job;
    bool ok;
    std::vector<std::string> want;
  };
  // An absent, null or empty rule means no prefixes and is no error. The failing texts are one
  // that is not JSON, a list whose entry is not a text, and an object in place of a list.
  const std::vector<Case> cases = {
      {R"({})", true, {}},
      {R"({"MigrationRule":null})", true, {}},
      {R"({"MigrationRule":""})", true, {}},
      {R"({"MigrationRule":"[\"a/\",\"b/\"]"})", true, {"a/", "b/"}},
      {R"({"MigrationRule":"a/"})", false, {}},
      {R"({"MigrationRule":"[1]"})", false, {}},
      {R"({"MigrationRule":"{\"a\":\"b\"}"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    SetJob(task_, c.job);
    auto got = task_.GetPrefixes();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
    // Both calls read the same rule, so they must agree on what is malformed. The valid entries
    // here also compile as patterns, one for each prefix.
    auto res = task_.GetRegexps();
    ASSERT_EQ(res.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(res->size(), c.want.size());
    }
  }

  // The backslashes pass two JSON decodings: four in this raw text become two in the description's
  // value and one in the list's entry, so the first pattern is ^logs/\d{4}/ and the second
  // (?i)\.JPG$.
  SetJob(task_, R"({"MigrationRule":"[\"^logs/\\\\d{4}/\",\"(?i)\\\\.JPG$\"]"})");
  auto res = task_.GetRegexps();
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_EQ(res->size(), 2u);
  // Match looks for the pattern within the key and does not ask for the whole key: "a" follows the
  // matched part here, and only the ^ of the rule rejects "x/logs/2024/a" below.
  EXPECT_TRUE((*res)[0].Match("logs/2024/a"));
  EXPECT_FALSE((*res)[0].Match("x/logs/2024/a"));
  EXPECT_TRUE((*res)[1].Match("p/a.jpg"));
  EXPECT_FALSE((*res)[1].Match("p/a.png"));

  // The first entry that does not compile ends the call with its error.
  SetJob(task_, R"({"MigrationRule":"[\"ok\",\"(unclosed\"]"})");
  auto bad = task_.GetRegexps();
  ASSERT_FALSE(bad.has_value());
  // The error has to quote the pattern, because a rule list may hold many and the user must find
  // the bad one.
  EXPECT_NE(bad.error().Text().find("(unclosed"), std::string::npos);
}

TEST_F(TaskStoreTest, FilterFlagsAndTimeSpan) {
  struct Case {
    const char* job;
    bool regex, span, src;
  };
  // The last case shows how strict the reading is: the text "3" is not the number 3, and a time
  // filter of -1 is not switched on, as only 1 does that here.
  const std::vector<Case> cases = {
      {R"({})", false, false, false},
      {R"({"MigrationRuleType":2,"HasFileTimeFilter":0,"SrcPrefix":""})", false, false, false},
      {R"({"MigrationRuleType":3,"HasFileTimeFilter":1,"SrcPrefix":"p/"})", true, true, true},
      {R"({"MigrationRuleType":"3","HasFileTimeFilter":-1})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    SetJob(task_, c.job);
    EXPECT_EQ(task_.HasRegexFilter(), c.regex);
    EXPECT_EQ(task_.HasTimeSpanFilter(), c.span);
    EXPECT_EQ(task_.GetSrcPrefix(), c.src ? "p/" : "");
  }
  // Start and end are seconds since the Unix epoch, exactly one hour apart.
  SetJob(task_, R"({"HasFileTimeFilter":1,"FileStartTime":1700000000,"FileEndTime":1700003600})");
  auto span = task_.GetTimeSpan();
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(span->first), 1700000000);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(span->second), 1700003600);
  // With the filter on but no end time there is no usable span, and the call reports an error
  // instead of an open range.
  SetJob(task_, R"({"HasFileTimeFilter":1,"FileStartTime":1700000000})");
  EXPECT_FALSE(task_.GetTimeSpan().has_value());
}

// ---- enciphered values

std::string ReadDir(const fs::path& dir) {
  // Joins the raw bytes of all files below the directory, whatever their names, so that a search
  // covers logs and tables of the store alike.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST_F(TaskStoreTest, CredentialsNeverStandInTheStoreInClear) {
  // Long and unusual texts, so that a hit in the store's files could not be chance.
  const std::string secret = "Zq8-secret-value-4711";
  const std::string queue_token = "queue-token-0815-xyz";
  SetJob(task_, R"({"JobID":"job1","SrcSecretKey":")" + secret + R"(","DstSecretKey":"d"})");
  ASSERT_TRUE(task_.SetIncrSrcInfo(R"({"pulsarAuthentication":")" + queue_token + R"("})"));
  auto stored = Stored("Task.JobInfo");
  ASSERT_TRUE(stored.has_value());
  // The description in clear is a JSON object and would begin with a brace.
  EXPECT_NE(stored->front(), '{');
  auto clear = DecipherStoreValue(*stored);
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(*clear, task_.Marshal_JobInfo());

  ASSERT_TRUE(jobstore::DBClose(Path("job1")));  // everything on disk
  // Read after the close and from the files themselves, since Get would show only the current
  // value and not what a log might still hold.
  std::string files = ReadDir(Path("job1"));
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_EQ(files.find(queue_token), std::string::npos);
  EXPECT_NE(files.find(*stored), std::string::npos);  // the check above looked at the right bytes

  auto db = jobstore::DBOpen(Path("job1"));
  ASSERT_TRUE(db.has_value());
  db_ = *db;
  auto t = LoadTask(db_);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ((*t)->GetJobInfo()->Text("SrcSecretKey"), secret);
  EXPECT_NE((*t)->IncrSrcInfo().find(queue_token), std::string::npos);

  // A clear value (older stores) is read as it is.
  ASSERT_TRUE(db_->Put("Task.JobInfo", R"({"SrcPrefix":"clear/"})"));
  auto t2 = Reload();
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->GetSrcPrefix(), "clear/");

  // Without a key nothing is written at all.
  SetCredentialKey("");
  auto job = JobInfo::FromJson(R"({"SrcSecretKey":"other"})");
  // The set fails because there is no key to encipher with. The checks below pin down both sides:
  // the store keeps its former value, and no clear credential is written in place of the
  // enciphered one.
  EXPECT_FALSE(t2->SetJobInfo(std::make_shared<JobInfo>(*job)));
  EXPECT_EQ(Stored("Task.JobInfo"), R"({"SrcPrefix":"clear/"})");
  EXPECT_EQ(t2->GetJobInfo()->Text("SrcSecretKey"), "other");  // memory changed all the same
}

TEST(CipherTest, StoreValuesRoundTripAndMatchTheControlPlaneForm) {
  SetCredentialKey(kKey);
  // The 7 bytes fill one block of 16, which makes 24 characters of Base64. A fixed expected text
  // ties the format down, where a round trip alone would accept a change made to both directions.
  auto known = EncipherStoreValue(R"({"a":1})");
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, "7j2x2iOOFVMzh43VAd8UCH==");  // openssl enc -aes-128-ecb -nopad, key zero-padded

  // Lengths on both sides of the block size. The sealed sizes are 0, 16, 16, 16, 32 and 48 bytes:
  // a text of exactly 16 bytes gets no extra block.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 33u}) {
    std::string clear(n, 'x');
    for (size_t i = 0; i < n; ++i) clear[i] = static_cast<char>('a' + i % 26);
    auto sealed = EncipherStoreValue(clear);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(lister::tools::aesTool::DecodeBase64Lenient(*sealed).size(), (n + 15) / 16 * 16) << n;
    auto back = DecipherStoreValue(*sealed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, clear) << n;
  }
  // Lenient Base64: CR/LF skipped, a fault keeps the whole groups before it.
  EXPECT_EQ(lister::tools::aesTool::DecodeBase64Lenient("7j6v3lMD\r\nJHRtr34HDq3XEQ=="), lister::tools::aesTool::DecodeBase64Lenient(*known));
  // "QUJD" is a whole group and gives "ABC". The star falls into the second group, which is
  // dropped with all that follows.
  EXPECT_EQ(lister::tools::aesTool::DecodeBase64Lenient("QUJD*RA=="), "ABC");
  EXPECT_EQ(lister::tools::aesTool::DecodeBase64Lenient("QUJDRA=="), "ABCD");
  EXPECT_EQ(lister::tools::aesTool::DecodeBase64Lenient(""), "");
  auto three = EncipherStoreValue(std::string(40, 'q'));  // 48 bytes: 64 characters, no "="
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 64u);
  // The 64 characters are 16 whole groups, so the star begins a new group and what comes before it
  // is complete.
  auto trailing = DecipherStoreValue(*three + "*junk");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(*trailing, std::string(40, 'q'));
  // 44 characters give 33 bytes: not whole blocks.
  auto bad = DecipherStoreValue(three->substr(0, 44) + "*" + three->substr(45));
  // The star replaces the first character of the twelfth group, leaving 11 groups of 3 bytes. 33
  // is one more than two blocks, so the cipher refuses it instead of returning a shortened text.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "crypto/cipher: input not full blocks");
  // Nothing stored deciphers to nothing: no error, and not the fallback "x" either.
  EXPECT_EQ(DecipherStoreValue("").value_or("x"), "");
  // A key that pads to no AES key length is refused.
  SetCredentialKey(std::string(32, 'k'));
  // SetCredentialKey reports nothing; the length is noticed when the key is used. The next test
  // shows that 31 bytes are still accepted.
  EXPECT_FALSE(EncipherStoreValue("x").has_value());
  SetCredentialKey(kKey);
}

TEST(CipherTest, StoreValuesOpenWithTheSecretDecryptionForEveryKeyLength) {
  const std::string clear = R"({"SrcSecretKey":"s3cr3t","n":12345678901234567890})";
  // Lengths below, at and above the AES key sizes of 16 and 24 bytes, up to one byte short of 32.
  for (size_t len : {1u, 7u, 15u, 16u, 17u, 24u, 31u}) {
    SCOPED_TRACE("key of " + std::to_string(len) + " bytes");
    std::string key(len, 'k');
    // The bytes differ from one another, so a key that is cut short or shifted would give another
    // ciphertext.
    for (size_t i = 0; i < len; ++i) key[i] = static_cast<char>('A' + i);
    SetCredentialKey(key);
    auto sealed = EncipherStoreValue(clear);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(DecipherStoreValue(*sealed).value_or("<error>"), clear);
    // The second reader is a separate function, so sealing and opening cannot agree on a shared
    // mistake unnoticed.
    EXPECT_EQ(lister::tools::aesTool::DecryptSecret(*sealed).value_or("<error>"), clear);
  }
  SetCredentialKey(std::string(32, 'k'));
  // The ciphertext is well formed and opens with kKey; only the 32-byte key stands in the way.
  EXPECT_FALSE(lister::tools::aesTool::DecryptSecret("7j2x2iOOFVMzh43VAd8UCH==").has_value());
  EXPECT_FALSE(DecipherStoreValue("7j2x2iOOFVMzh43VAd8UCH==").has_value());
  SetCredentialKey(kKey);
}

TEST(CipherTest, TheKeyIsASetting) {
  const auto dir = fs::path(::testing::TempDir()) / ("task_cfg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* yaml;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"listerInfo:\n  CredentialKey: \"k7bytes\"\n", true},
      {"listerInfo:\n  Mode: 1\n", false},
  };
  for (const auto& c : cases) {
    // Drops the key of the case or test before, so that success can come only from the
    // configuration.
    SetCredentialKey("");
    // Every level "*": the layered file's values for any realm, domain, region and zone.
    std::string body = "applicationName: t\n" + std::string(c.yaml);
    std::string indented;
    // Indents the settings by eight spaces, to sit below the four "*" levels written further down.
    // body has to end with a newline: without one, find gives npos, nl + 1 wraps to 0 and the loop
    // would start over without end.
    for (size_t pos = 0; pos < body.size();) {
      size_t nl = body.find('\n', pos);
      indented += "        " + body.substr(pos, nl - pos + 1);
      pos = nl + 1;
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before New reads it.
    std::ofstream(dir / "cx_config.yaml") << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n" << indented;
    auto cfg = cx_config::CXConfig::New((dir / "cx_config.yaml").string(), {"*", "*", "*", "*"});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    cx_config::SetGlobalConfig(*cfg);
    EXPECT_EQ(LoadCredentialKeyFromConfig().has_value(), c.ok) << c.yaml;
    EXPECT_EQ(HasCredentialKey(), c.ok);
    if (c.ok) {
      // Compares with the text known for kKey, which shows that the right key was loaded and not
      // merely some key.
      EXPECT_EQ(EncipherStoreValue(R"({"a":1})").value_or(""), "7j2x2iOOFVMzh43VAd8UCH==");
    } else {
      EXPECT_FALSE(EncipherStoreValue("x").has_value());
    }
  }
  // The configuration is global to the process; it and the key are put back so that tests running
  // later do not depend on this one.
  cx_config::SetGlobalConfig(nullptr);
  fs::remove_all(dir);
  SetCredentialKey(kKey);
}

// ---- folding

struct Totals {
  // Follows the argument order of Result after the frag id. FragCounts orders its fields
  // otherwise, with both file counts before both sizes, so brace lists of the two must not be
  // exchanged.
  int64_t frags, ok_num, ok_size, bad_num, bad_size;
  bool operator==(const Totals&) const = default;
};
Totals TotalsOf(const Task& t) {
  return {t.SuccessfulFragNum(), t.SuccessfulFileNum(), t.SuccessfulSize(), t.FailedFileNum(),
          t.FailedSize()};
}

TEST_F(TaskStoreTest, FoldCountsEachFragOnceForTheRightJob) {
  // The record is job1, so a result for job2 has to leave no trace: no totals, no worker entry, no
  // stored key, and no mark on frag 1, which is folded for the right job next.
  EXPECT_FALSE(task_.AddFragResult(Result("job2", 1, 5, 50, 0, 0, "http://w1", "10.0.0.1")));
  EXPECT_EQ(TotalsOf(task_), (Totals{0, 0, 0, 0, 0}));
  EXPECT_EQ(task_.WorkUrlTaskResultMap.Size(), 0u);
  EXPECT_EQ(Stored("Task.SuccessfulFragNum"), std::nullopt);
  EXPECT_EQ(Stored("Task.FragIdSet.1"), std::nullopt);

  EXPECT_TRUE(task_.AddFragResult(Result("job1", 1, 5, 50, 1, 7)));
  EXPECT_FALSE(task_.AddFragResult(Result("job1", 1, 9, 90, 9, 90)));  // other counts, same frag
  // The repeated frag carries counts of 9 and 90. The totals stay at those of the first delivery,
  // so duplicates are told by their id and not by comparing contents.
  EXPECT_EQ(TotalsOf(task_), (Totals{1, 5, 50, 1, 7}));
  EXPECT_EQ(task_.WorkUrlTaskResultMap.Size(), 0u);  // no worker named
  EXPECT_EQ(task_.AgentIpTaskResultMap.Size(), 0u);
  const std::vector<std::pair<const char*, const char*>> keys = {
      {"Task.SuccessfulFragNum", "1"}, {"Task.FragIdSet.1", "1"}, {"Task.FailedFileNum", "1"},
      {"Task.FailedSize", "7"},        {"Task.SuccessfulFileNum", "5"}, {"Task.SuccessfulSize", "50"}};
  for (const auto& [k, v] : keys) EXPECT_EQ(Stored(k), v) << k;
  // The fold is one batch, so it needs no journal, and none may be left behind.
  EXPECT_EQ(Stored(std::string(kPendingFoldKey)), std::nullopt);

  // A frag whose files all failed is a finished frag all the same.
  EXPECT_TRUE(task_.AddFragResult(Result("job1", 2, 0, 0, 4, 40)));
  // The 4 failed files and 40 bytes add to the 1 and 7 of frag 1: 5 and 47. The number of finished
  // frags rises to 2 although nothing was migrated.
  EXPECT_EQ(TotalsOf(task_), (Totals{2, 5, 50, 5, 47}));

  // The duplicate check survives a restart.
  SetJob(task_, "{}");
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TotalsOf(*t), (Totals{2, 5, 50, 5, 47}));
  // Frag 2 was folded before the restart and is known from its stored key "Task.FragIdSet.2".
  // Without that key a result delivered again would be counted twice.
  EXPECT_FALSE(t->AddFragResult(Result("job1", 2, 1, 1, 0, 0)));
  EXPECT_FALSE(t->AddFragResult(Result("job1", 1, 1, 1, 0, 0)));
  EXPECT_TRUE(t->AddFragResult(Result("job1", 3, 1, 1, 0, 0)));
  EXPECT_EQ(TotalsOf(*t), (Totals{3, 6, 51, 5, 47}));
}

TEST(StoredWorkerTotalsTest, ReadOnlyIntegersOfTheInt64Range) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::string json;            // the members after the worker's own ("WorkerIp" or "AgentIp")
    std::optional<FragCounts> want;  // nullopt: the record does not read
  };
  // 18446744073709551615 is 2^64 - 1 and would turn into -1 in a plain conversion to int64_t;
  // 9223372036854775808 is one more than the largest value. Both must be refused, not wrapped. A
  // fraction is refused rather than cut to a whole number.
  const std::vector<Case> cases = {
      {"absent totals", R"("BaseInfo":{"TaskId":"j"})", FragCounts{}},
      {"the ends of the range",
       R"("BaseInfo":{"FragNum":9223372036854775807,"SuccessfulFileNum":0,"FailedFileNum":1,)"
       R"("SuccessfulSize":-9223372036854775808,"FailedSize":7})",
       FragCounts{kMax, 0, 1, kMin, 7}},
      {"past the top as an unsigned number", R"("BaseInfo":{"SuccessfulSize":18446744073709551615})", std::nullopt},
      {"just past the top", R"("BaseInfo":{"FragNum":9223372036854775808})", std::nullopt},
      {"past the range as a float", R"("BaseInfo":{"FailedSize":-1e19})", std::nullopt},
      {"far past the range", R"("BaseInfo":{"FragNum":1e300})", std::nullopt},
      {"a fraction", R"("BaseInfo":{"FailedFileNum":2.5})", std::nullopt},
      {"a text", R"("BaseInfo":{"FragNum":"3"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same members go to both types, each behind an address of its own, as both read BaseInfo
    // and have to follow the same rules.
    auto w = WorkTaskResult::FromJson(R"({"WorkerIp":"10.0.0.1",)" + c.json + "}");
    auto a = AgentTaskResult::FromJson(R"({"AgentIp":"10.0.0.1",)" + c.json + "}");
    ASSERT_EQ(w.has_value(), c.want.has_value());
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (!c.want) {
      // Both types report under the same name, "worker result".
      EXPECT_NE(w.error().Text().find("worker result"), std::string::npos) << w.error().Text();
      EXPECT_NE(a.error().Text().find("worker result"), std::string::npos) << a.error().Text();
      continue;
    }
    EXPECT_EQ((*w)->BaseInfo->Counts(), *c.want);
    EXPECT_EQ((*a)->BaseInfo->Counts(), *c.want);
  }
  // The worker's port is read the same way.
  EXPECT_FALSE(WorkTaskResult::FromJson(R"({"WorkerPort":1e19})").has_value());
  EXPECT_FALSE(WorkTaskResult::FromJson(R"({"WorkerPort":18446744073709551615})").has_value());
  // The range check is about int64_t, not about valid ports: a negative number reads back as it
  // is.
  EXPECT_EQ(WorkTaskResult::FromJson(R"({"WorkerPort":-1})").value()->WorkerPort, -1);
}

TEST(FragCountsTest, AddsWhatFitsAndNamesWhatDoesNot) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    FragCounts totals;
    FragResult r;
    std::optional<FragCounts> want;  // nullopt: refused
    const char* error;               // found in the refusal's text
  };
  // In "plain sums" frag 2 + 1 = 3, files 10 + 5 = 15, failed files 1 + 1 = 2, bytes 100 + 50 =
  // 150 and failed bytes 7 + 7 = 14. "Up to the top" reaches kMax exactly in three fields, which
  // is still allowed; the refused cases go past it or bring a negative amount.
  const std::vector<Case> cases = {
      {"zero result", {}, Result("j", 1, 0, 0, 0, 0), FragCounts{1, 0, 0, 0, 0}, ""},
      {"plain sums", {.FragNum = 2, .SuccessfulFileNum = 10, .FailedFileNum = 1, .SuccessfulSize = 100, .FailedSize = 7},
       Result("j", 1, 5, 50, 1, 7), FragCounts{3, 15, 2, 150, 14}, ""},
      {"up to the top", {.SuccessfulFileNum = kMax - 1, .FailedSize = 1}, Result("j", 1, 1, kMax, 0, kMax - 1),
       FragCounts{1, kMax, 0, kMax, kMax}, ""},
      {"frag count at the top", {.FragNum = kMax}, Result("j", 1, 0, 0, 0, 0), std::nullopt, "frag count"},
      {"files past the top", {.SuccessfulFileNum = kMax}, Result("j", 1, 1, 0, 0, 0), std::nullopt, "SuccessfulNum 1 does not fit"},
      {"failed bytes past the top", {.FailedSize = 2}, Result("j", 1, 0, 0, 0, kMax), std::nullopt, "FailedSize"},
      {"negative failed files", {}, Result("j", 1, 0, 0, -3, 0), std::nullopt, "FailedNum is negative: -3"},
      {"lowest size", {5, 5, 5, 5, 5}, Result("j", 1, 0, std::numeric_limits<int64_t>::min(), 0, 0), std::nullopt,
       "SuccessfulSize is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on plain values and returns the new totals, so a refusal cannot leave a sum half made.
    auto got = AddFragCounts(c.totals, *c.r.BaseInfo);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    // The kind is the one for bad input, and the text names the field at fault, so that a log line
    // shows which count a worker got wrong.
    EXPECT_EQ(got.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    // A worker's totals take nothing of a refused result.
    BaseInfo b;
    b.SetCounts(c.totals);
    // Add must be all or nothing: even where just the last field does not fit, the fields before
    // it keep their old values.
    EXPECT_FALSE(b.Add(*c.r.BaseInfo).has_value());
    EXPECT_EQ(b.Counts(), c.totals);
  }
}

TEST_F(TaskStoreTest, AResultWhoseCountsDoNotFitTheTotalsIsRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Totals near the top of the range: frag 1 brings them there.
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 1, kMax - 1, kMax - 2, kMax - 3, kMax - 4, "http://w1", "10.0.0.1")));
  // Room left after frag 1: 1 file, 2 bytes, 3 failed files and 4 failed bytes.
  const Totals before = TotalsOf(task_);
  const auto stored_before = Stored("Task.SuccessfulSize");
  const auto worker_before = Stored("Task.WorkResult.http://w1");
  struct Case {
    const char* name;
    FragResult r;
  };
  // The first three cases ask for one more than the room left, with 2, 3 and 4, and the fourth for
  // far more. The others are negative, which would lower the totals if it were added.
  const std::vector<Case> cases = {
      {"migrated files past the range", Result("job1", 2, 2, 0, 0, 0, "http://w1", "10.0.0.1")},
      {"migrated bytes past the range", Result("job1", 3, 0, 3, 0, 0)},
      {"failed files past the range", Result("job1", 4, 0, 0, 4, 0)},
      {"failed bytes past the range", Result("job1", 5, 0, 0, 0, kMax)},
      {"a negative count", Result("job1", 6, -1, 0, 0, 0)},
      {"a negative size", Result("job1", 7, 0, 0, 0, -5, "", "10.0.0.2")},
      {"the lowest count", Result("job1", 8, 0, std::numeric_limits<int64_t>::min(), 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(task_.AddFragResult(c.r));
    EXPECT_EQ(TotalsOf(task_), before);
    // A refused result must not mark its frag as folded, or a corrected delivery of the same frag
    // would be dropped as a duplicate.
    EXPECT_FALSE(task_.FragIdSet.Load(c.r.BaseInfo->fragid()).has_value());
    EXPECT_EQ(Stored("Task.FragIdSet." + std::to_string(c.r.BaseInfo->fragid())), std::nullopt);
  }
  EXPECT_EQ(Stored("Task.SuccessfulSize"), stored_before);
  EXPECT_EQ(Stored("Task.WorkResult.http://w1"), worker_before);
  EXPECT_EQ(task_.AgentIpTaskResultMap.Size(), 1u);  // 10.0.0.2 got no totals
  // What still fits is taken.
  EXPECT_TRUE(task_.AddFragResult(Result("job1", 9, 1, 2, 3, 4, "http://w1", "10.0.0.1")));
  // The four amounts are exactly the room left, so each total ends at kMax: the refusals before
  // have used up nothing.
  EXPECT_EQ(TotalsOf(task_), (Totals{2, kMax, kMax, kMax, kMax}));
}

TEST_F(TaskStoreTest, PerWorkerTotalsAndTheirStoredForms) {
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 1, 3, 300, 1, 10, "http://w1:9", "10.0.0.1", 9)));
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 2, 2, 200, 0, 0, "http://w1:9", "10.0.0.1", 9)));
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 3, 1, 1, 0, 0, "", "10.0.0.2")));
  auto w = task_.WorkUrlTaskResultMap.Load("http://w1:9");
  ASSERT_TRUE(w.has_value());
  // Two results came from this URL, and both went into one entry.
  EXPECT_EQ((*w)->BaseInfo->FragNum.load(), 2);
  const char* want_w =
      R"({"BaseInfo":{"TaskId":"job1","FragNum":2,"SuccessfulFileNum":5,"FailedFileNum":1,)"
      R"("SuccessfulSize":500,"FailedSize":10},"WorkerIp":"10.0.0.1","WorkerPort":9})";
  // Compared as text, so names, member order and compact form are all fixed. A worker's entry
  // begins with BaseInfo, an agent's with its address.
  EXPECT_EQ(Stored("Task.WorkResult.http://w1:9"), want_w);
  EXPECT_EQ(Stored("Task.AgentResult.10.0.0.1"),
            R"({"AgentIp":"10.0.0.1","BaseInfo":{"TaskId":"job1","FragNum":2,"SuccessfulFileNum":5,)"
            R"("FailedFileNum":1,"SuccessfulSize":500,"FailedSize":10}})");
  EXPECT_EQ(task_.WorkUrlTaskResultMap.Size(), 1u);  // the third result named no URL
  EXPECT_EQ(Stored("Task.AgentResult.10.0.0.2").value_or("").find(R"("FragNum":1)") != std::string::npos, true);
  // The map form embeds the entry as an object, in the same bytes as the entry's own key, and not
  // as a quoted text.
  EXPECT_EQ(task_.Marshal_WorkUrlTaskResultMap(), std::string(R"({"http://w1:9":)") + want_w + "}");
  auto snap = task_.StatSnapshot();
  EXPECT_EQ(snap.size(), 10u);
  // The snapshot covers the whole job: 3 + 2 + 1 files and 300 + 200 + 1 bytes, the result without
  // a URL included.
  EXPECT_EQ(snap["SuccessfulFileNum"], 6);
  EXPECT_EQ(snap["SuccessfulSize"], 501);
  EXPECT_EQ(snap["FailedFileNum"], 1);
  EXPECT_EQ(snap["FailedSize"], 10);

  // A worker address that is not UTF-8 is stored, not thrown on.
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 9, 1, 1, 0, 0, "http://w\xff", "10.0.0.3")));
  // The address is part of the key too, where its raw byte is kept as it came.
  EXPECT_NE(Stored("Task.WorkResult.http://w\xff"), std::nullopt);

  SetJob(task_, "{}");
  auto t = Reload();
  ASSERT_NE(t, nullptr);
  auto a = t->AgentIpTaskResultMap.Load("10.0.0.1");
  ASSERT_TRUE(a.has_value());
  // The loaded entry writes the text it was read from, so repeated restarts do not change it.
  EXPECT_EQ((*a)->Json(), *Stored("Task.AgentResult.10.0.0.1"));
  ASSERT_TRUE(t->AddFragResult(Result("job1", 4, 1, 1, 0, 0, "http://w1:9", "10.0.0.1", 9)));
  // Goes on from the 2 frags loaded; a new entry in place of the loaded one would give 1.
  EXPECT_EQ((*t->WorkUrlTaskResultMap.Load("http://w1:9"))->BaseInfo->FragNum.load(), 3);
}

// Keeps log output in memory so that tests can search it. Write takes the lock because loggers may
// be called from several threads; the tests read text without it, on the thread that made the
// calls.
class CaptureSink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return cx_common::Ok();
  }
  std::mutex mu;
  std::string text;
};

TEST_F(TaskStoreTest, IgnoredResultsAreLoggedWithTheirReason) {
  auto sink = std::make_shared<CaptureSink>();
  task_.SetLogger(cx_logger::NewConsoleLogger(sink));
  struct Case {
    FragResult r;
    bool folded;
    const char* message;
  };
  // The order matters: the second case folds frag 1, and only then is the third a duplicate. A
  // null message means that nothing may be reported as ignored.
  const std::vector<Case> cases = {
      {Result("job9", 1, 1, 1, 0, 0), false, "frag.TaskId and task.Id mismatch, ignore it"},
      {Result("job1", 1, 1, 1, 0, 0), true, nullptr},
      {Result("job1", 1, 1, 1, 0, 0), false, "duplicated fragId in result set, ignore it"},
  };
  for (const auto& c : cases) {
    sink->text.clear();
    EXPECT_EQ(task_.AddFragResult(c.r), c.folded);
    if (c.message != nullptr) {
      EXPECT_NE(sink->text.find(c.message), std::string::npos) << sink->text;
      // In the first case the result itself names job9, so the record's own id has to be in the
      // line as well.
      EXPECT_NE(sink->text.find("job1"), std::string::npos) << sink->text;  // the job's logging context
    } else {
      EXPECT_EQ(sink->text.find("ignore it"), std::string::npos) << sink->text;
    }
  }
  sink->text.clear();
  // Neither listing is over yet, so the job cannot have ended. The question itself writes a log
  // line, which is checked next.
  EXPECT_FALSE(task_.IsEnd());
  EXPECT_NE(sink->text.find("task is end or not"), std::string::npos);
}

TEST_F(TaskStoreTest, EndRule) {
  struct Case {
    bool quick, slow;
    int cut, folded;
    bool end;
  };
  // A job ends when both listings are over and as many frags are folded as were cut. 10 against 9
  // is not yet the end; 0 against 0 is, since an empty source has nothing to wait for. Equal
  // counts do not help while a listing still runs, because more frags may follow.
  const std::vector<Case> cases = {
      {true, true, 10, 9, false}, {true, true, 10, 10, true}, {true, true, 0, 0, true},
      {false, true, 0, 0, false}, {true, false, 0, 0, false}, {false, false, 3, 3, false},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    // A store per case, so that counts and folded ids of one case do not reach the next.
    const std::string job = "end" + std::to_string(n);
    Task t;
    Attach(t, job);
    ASSERT_TRUE(t.SetQuickListOver(c.quick));
    ASSERT_TRUE(t.SetSlowListOver(c.slow));
    for (int i = 0; i < c.cut; ++i) ASSERT_TRUE(t.IncrFragmentCnt());
    std::vector<bool> folded;
    for (int i = 1; i <= c.folded; ++i) folded.push_back(t.AddFragResult(Result(job, i, 1, 1, 0, 0)));
    EXPECT_EQ(std::count(folded.begin(), folded.end(), true), c.folded);
    EXPECT_EQ(t.IsEnd(), c.end) << c.quick << c.slow << c.cut << "/" << c.folded;
    // TearDown closes only job1, so the stores of these jobs are closed here before their files
    // are removed.
    ASSERT_TRUE(jobstore::DBClose(Path(job)));
  }
}

// A store whose batch writes fail while everything else works.
class RefusingBatches final : public jobstore::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  // Only the batch is refused. Single writes still go to the real store, so SetId works on it and
  // the failure falls on the fold alone.
  cx_common::Status Write(const jobstore::WriteBatch&) override { return cx_common::Fail("disk full"); }
};

struct Snapshot {
  std::map<std::string, int64_t> stats;
  int64_t frags;
  size_t folded_ids, by_url, by_ip;
  // -1 stands for an entry that does not exist, which keeps it apart from an entry whose counters
  // are 0.
  int64_t url_frags, ip_size;
  bool operator==(const Snapshot&) const = default;
};
Snapshot SnapshotOf(const Task& t) {
  auto w = t.WorkUrlTaskResultMap.Load("http://w1");
  auto a = t.AgentIpTaskResultMap.Load("10.0.0.1");
  // Filled by position, so the order has to be that of the struct.
  return {t.StatSnapshot(),
          t.SuccessfulFragNum(),
          t.FragIdSet.Size(),
          t.WorkUrlTaskResultMap.Size(),
          t.AgentIpTaskResultMap.Size(),
          w ? (*w)->BaseInfo->FragNum.load() : -1,
          a ? (*a)->BaseInfo->SuccessfulSize.load() : -1};
}

TEST_F(TaskStoreTest, AResultTheStoreDidNotTakeIsNotReportedTaken) {
  // One fold made it, so that the per-worker records exist and must stay as they are.
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 1, 2, 20, 0, 0, "http://w1", "10.0.0.1")));
  const Snapshot before = SnapshotOf(task_);

  // A closed store.
  ASSERT_TRUE(task_.CloseBackupDB());
  EXPECT_FALSE(task_.AddFragResult(Result("job1", 2, 3, 30, 1, 1, "http://w1", "10.0.0.1")));
  // The comparison covers the totals and the per-worker counters at once. A fold that changed
  // memory before the store agreed would show here.
  EXPECT_EQ(SnapshotOf(task_), before);
  // The id must stay free, or a second delivery would be turned away as a duplicate although
  // nothing was counted.
  EXPECT_FALSE(task_.FragIdSet.Load(2).has_value());
  // A worker never seen before gets no record either.
  EXPECT_FALSE(task_.AddFragResult(Result("job1", 3, 1, 1, 0, 0, "http://w9", "10.0.0.9")));
  // For a new worker the danger is an entry created before the write and left behind empty; the
  // map sizes would show it.
  EXPECT_EQ(SnapshotOf(task_), before);

  // A store that refuses the batch: the same, and the same result is taken once it works again.
  jobstore::DBRegistry reg([](const std::string& p) -> cx_common::Result<std::unique_ptr<jobstore::KvBackend>> {
    // Wraps the real LevelDB backend. The registry is a local one, so the failing backend does not
    // reach stores opened through jobstore::DBOpen.
    auto inner = jobstore::LevelDbOpener()(p);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<jobstore::KvBackend>(std::make_unique<RefusingBatches>(std::move(*inner)));
  });
  auto refusing = reg.DBOpen(Path("refusing"));
  ASSERT_TRUE(refusing.has_value());
  Task t;
  t.AttachBackupDB(*refusing);
  ASSERT_TRUE(t.SetId("job1"));
  const Snapshot empty = SnapshotOf(t);
  EXPECT_FALSE(t.AddFragResult(Result("job1", 1, 2, 20, 0, 0, "http://w1", "10.0.0.1")));
  EXPECT_EQ(SnapshotOf(t), empty);
  reg.CloseAllDB();
  // CloseBackupDB above removed the directory of job1, so this opens a new and empty store there.
  Attach(t, "job1");  // a working store again
  EXPECT_TRUE(t.AddFragResult(Result("job1", 7, 2, 20, 0, 0, "http://w1", "10.0.0.1")));
  // One frag and 20 bytes: the refused attempt with the same amounts was not counted in secret.
  EXPECT_EQ(t.SuccessfulFragNum(), 1);
  EXPECT_EQ(t.SuccessfulSize(), 20);
}

TEST_F(TaskStoreTest, TheEnginesKeysJoinTheFoldAndTheCommit) {
  const std::string frag_key = "FragSet.BaseInfo.1";
  jobstore::WriteBatch record;
  record.Put(frag_key, R"({"TaskId":"job1","FragId":1,"Files":[]})");
  // The caller's record, the frag count and the marker go in together. If the marker could be
  // stored without the record, a restart would list on behind files that no frag holds.
  ASSERT_TRUE(task_.CommitFrag(record, Task::ListMarker{"p/", "p/k9"}));
  EXPECT_EQ(Stored(frag_key), R"({"TaskId":"job1","FragId":1,"Files":[]})");
  EXPECT_EQ(Stored("Task.SlowListFragNum"), "1");
  EXPECT_EQ(Stored("Task.SlowCurMarker.p/"), "p/k9");
  EXPECT_EQ(task_.SlowListFragNum(), 1);
  EXPECT_EQ(task_.LoadSlowListMarker("p/"), "p/k9");
  ASSERT_TRUE(task_.CommitFrag({}));  // a frag that is not the last of its batch: no marker
  EXPECT_EQ(task_.SlowListFragNum(), 2);
  EXPECT_EQ(Stored("Task.SlowCurMarker.p/"), "p/k9");
  // 2 + 3 = 5: the last argument says how many frags the batch brings, while the marker is written
  // once for all of them.
  ASSERT_TRUE(task_.CommitFrag({}, Task::ListMarker{"p/", "p/k20"}, 3));  // a batch of three frags at once
  EXPECT_EQ(task_.SlowListFragNum(), 5);
  EXPECT_EQ(Stored("Task.SlowListFragNum"), "5");
  EXPECT_EQ(task_.LoadSlowListMarker("p/"), "p/k20");

  jobstore::WriteBatch done;
  done.Delete(frag_key);
  // The caller's deletion joins the fold's own batch. The record disappears and the id is marked
  // in one write, so a restart finds either an open frag or a finished one.
  ASSERT_TRUE(task_.AddFragResult(Result("job1", 1, 1, 1, 0, 0), done));
  EXPECT_EQ(Stored(frag_key), std::nullopt);
  EXPECT_EQ(Stored("Task.FragIdSet.1"), "1");

  // A commit the store did not take leaves the count and the marker as they were.
  ASSERT_TRUE(task_.CloseBackupDB());
  EXPECT_FALSE(task_.CommitFrag(record, Task::ListMarker{"p/", "p/zz"}).has_value());
  // The count and the marker in memory follow the store. Had they moved on alone, the listing
  // would go on past files that were never committed.
  EXPECT_EQ(task_.SlowListFragNum(), 5);
  EXPECT_EQ(task_.LoadSlowListMarker("p/"), "p/k20");
}

TEST_F(TaskStoreTest, ARuleThatGivesUpOnAKeyIsLoggedWithTheKey) {
  auto sink = std::make_shared<CaptureSink>();
  task_.SetLogger(cx_logger::NewConsoleLogger(sink));
  // Nested repetition: on a long run of "a" that fails at its end the backtracking passes
  // PCRE2's match limit long before it would end.
  SetJob(task_, R"({"MigrationRule":"[\"^(a+)+$\",\"^logs/\"]"})");
  auto rules = task_.GetRegexps();
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  ASSERT_EQ(rules->size(), 2u);
  // 40 letters can be split into groups in 2^39 ways, and the final "!" makes each of them fail.
  const std::string key = std::string(40, 'a') + "!";
  sink->text.clear();
  // Running into the limit counts as no match, so the key is left out by this rule; the log line
  // is the only trace of the difference.
  EXPECT_FALSE((*rules)[0].Match(key));
  EXPECT_NE(sink->text.find("regexp match failed, key not matched"), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find(key), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find("limit"), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find("job1"), std::string::npos) << sink->text;  // the job's logger
  // An ordinary miss is no failure and says nothing.
  sink->text.clear();
  EXPECT_FALSE((*rules)[1].Match("data/x"));
  EXPECT_TRUE((*rules)[1].Match("logs/x"));
  // The same rule still works on a key that it can decide quickly, so one failure does not switch
  // it off.
  EXPECT_TRUE((*rules)[0].Match("aaaa"));
  EXPECT_EQ(sink->text.find("regexp match failed"), std::string::npos) << sink->text;
}

TEST_F(TaskStoreTest, ClosingDeletesTheStoreAndLaterSettersChangeMemoryOnly) {
  ASSERT_TRUE(task_.SetState(7));
  ASSERT_TRUE(fs::exists(Path("job1")));
  ASSERT_TRUE(task_.CloseBackupDB());
  EXPECT_FALSE(fs::exists(Path("job1")));
  // A setter without a store reports the failure but changes memory all the same, unlike a fold,
  // which changes nothing.
  auto s = task_.SetState(3);
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(task_.GetState(), 3);
  EXPECT_FALSE(task_.NextFragmentId().has_value());
  EXPECT_EQ(task_.FragId(), 1);
  EXPECT_FALSE(task_.NextFragmentId().has_value());
  EXPECT_EQ(task_.FragId(), 2) << "an id whose write failed is taken anyway";
  EXPECT_FALSE(task_.AddFragResult(Result("job1", 1, 1, 1, 0, 0)));  // the store took nothing
  EXPECT_EQ(task_.SuccessfulFragNum(), 0);
  // None of the failed writes above may bring the deleted directory back, where a restart would
  // take it for a job.
  EXPECT_FALSE(fs::exists(Path("job1")));

  // A job id that is not a plain name is refused before anything is closed or removed.
  Task evil;
  (void)evil.SetId("../outside");
  // Joined to the backup directory, this id would name a directory outside of it, and closing also
  // deletes. The name is therefore checked before any path is used.
  EXPECT_FALSE(evil.CloseBackupDB().has_value());
  EXPECT_TRUE(fs::exists(base_));
}

TEST_F(TaskStoreTest, CloseFindsTheStoreHoweverItsBaseDirectoryIsSpelled) {
  // The engine opens BackupDir() + id as it stands; the close must reach that very store before
  // the directory goes, or an open store would lose its files under it.
  SetBackupDir(base_.string() + "//spelled/./");
  // The path holds a double slash and a "." step, so its text differs from the plain form of the
  // same directory.
  auto db = jobstore::DBOpen(BackupDir() + "job7");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  Task t;
  t.AttachBackupDB(*db);
  ASSERT_TRUE(t.SetId("job7"));
  ASSERT_TRUE(fs::exists(base_ / "spelled" / "job7"));
  ASSERT_TRUE(t.CloseBackupDB());
  // The handle held here must be the one that was closed. A lookup that missed it because of the
  // spelling would delete the files and leave the store open.
  EXPECT_TRUE((*db)->Closed());
  EXPECT_FALSE(fs::exists(base_ / "spelled" / "job7"));
  auto again = jobstore::DBOpen(BackupDir() + "job7");  // a new store, not the closed handle
  ASSERT_TRUE(again.has_value());
  // db still keeps the closed store alive, so its address cannot have been reused and different
  // pointers do mean different stores.
  EXPECT_NE(again->get(), db->get());
  EXPECT_TRUE(jobstore::DBClose(BackupDir() + "job7"));
  // TearDown builds its path from the backup directory and has to find job1 under base_ again.
  SetBackupDir(base_.string() + "/");
}

// ---- FragResult

TEST(FragResultTest, RetryExhaustedFragBooksEveryFileFailed) {
  // The last argument is the number of files still waiting: 3 here, which the loop takes down to
  // 0, and 2 in the second result, of which one stays.
  auto r = FragResult::ForFrag("job1", 8, 3, 3);
  EXPECT_FALSE(r.IsEnd());
  for (int64_t i = 0; i < 3; ++i) {
    api::File f;
    f.set_fullpath("k" + std::to_string(i));
    f.set_size(10 + i);
    f.set_failedreason("retry limit");
    (*r.BaseInfo->mutable_waitmigratefiles())[i] = f;
    EXPECT_TRUE(r.AddFile(i, f, false));
  }
  api::File again;
  again.set_size(1000);
  // File 1 is already booked as failed. The second booking is refused whole: its 1000 bytes are
  // not added, and its success does not replace the failure.
  EXPECT_FALSE(r.AddFile(1, again, true));  // booked once per result
  const auto& b = *r.BaseInfo;
  EXPECT_EQ(b.failednum(), 3);
  // 10 + 11 + 12 = 33.
  EXPECT_EQ(b.failedsize(), 33);
  EXPECT_EQ(b.successfulnum(), 0);
  EXPECT_EQ(b.waitmigratenum(), 0);
  // Booking moves a file: it leaves the waiting map and appears among the failed ones with its
  // path.
  EXPECT_EQ(b.waitmigratefiles_size(), 0);
  ASSERT_EQ(b.failedfiles_size(), 3);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.failedfiles().at(i).fullpath(), "k" + std::to_string(i));
    EXPECT_FALSE(b.fileidtoresult().at(i));
  }
  // Ended means that no file is waiting any more; that all of them failed makes no difference.
  EXPECT_TRUE(r.IsEnd());

  auto ok = FragResult::ForFrag("job1", 9, 0, 2);
  api::File f;
  f.set_size(5);
  EXPECT_TRUE(ok.AddFile(0, f, true));
  EXPECT_EQ(ok.BaseInfo->successfulsize(), 5);
  EXPECT_EQ(ok.BaseInfo->successfulnum(), 1);
  EXPECT_EQ(ok.BaseInfo->waitmigratenum(), 1);
  // One of the two files is still waiting.
  EXPECT_FALSE(ok.IsEnd());
}

// ---- crash in the middle of folding

using jobstore::KillingBackend;

// Three frags of two writes each make six writes, so the crash test has six places to kill at and
// one run that gets through.
constexpr int kFolds = 3;
// Per frag: its commit (record, count, marker) in one batch, then its fold (eight keys and the
// deletion of the record) in one batch.
constexpr int kWritesPerFold = 2;

std::string FragKey(int i) { return "FragSet.BaseInfo." + std::to_string(i); }

// Body of the child process. It leaves through _exit, so that no exit handlers or static
// destructors inherited from the test process run a second time. The codes tell the parent which
// step failed: 2 the open, 3 the load, 5 a commit, 4 a fold.
[[noreturn]] void FoldUntilKilled(const std::string& path, int kill_at) {
  auto opener = jobstore::LevelDbOpener();
  jobstore::DBRegistry reg([&](const std::string& p) -> cx_common::Result<std::unique_ptr<jobstore::KvBackend>> {
    auto inner = opener(p);
    if (!inner) return std::unexpected(inner.error());
    // The wrapped backend counts the writes and kills the process with SIGKILL at number kill_at,
    // so nothing gets a chance to clean up.
    return std::unique_ptr<jobstore::KvBackend>(std::make_unique<KillingBackend>(std::move(*inner), kill_at));
  });
  auto db = reg.DBOpen(path);
  if (!db) _exit(2);
  auto t = LoadTask(*db);
  if (!t) _exit(3);
  // The amounts depend on i, so the totals tell which frags are in them: after frags 1 and 2 there
  // are 3 files, 300 bytes, 2 failed files and 3 failed bytes.
  for (int i = 1; i <= kFolds; ++i) {
    jobstore::WriteBatch record;
    record.Put(FragKey(i), "frag " + std::to_string(i));
    if (!(*t)->CommitFrag(record, Task::ListMarker{"", "m" + std::to_string(i)})) _exit(5);
    jobstore::WriteBatch done;
    done.Delete(FragKey(i));
    if (!(*t)->AddFragResult(Result("job1", i, i, 100 * i, 1, i, "http://w", "10.0.0.9", 1), done)) _exit(4);
  }
  // Reached only when kill_at lies behind the last write.
  reg.CloseAllDB();
  _exit(0);
}

TEST_F(TaskStoreTest, CrashInTheMiddleOfCommitsAndFoldsLeavesEachWholeOrAbsent) {
  SetJob(task_, "{}");
  ASSERT_TRUE(jobstore::DBClose(Path("job1")));
  const std::string pristine = base_.string() + "/pristine";
  // Copied after the close, so the files are complete, and kept beside the job's directory, where
  // the rounds do not touch it.
  fs::copy(Path("job1"), pristine, fs::copy_options::recursive);

  // 1 to 6 kill at each write in turn; 7 is past the last one and lets the child finish.
  for (int kill_at = 1; kill_at <= kFolds * kWritesPerFold + 1; ++kill_at) {
    SCOPED_TRACE("killed at write " + std::to_string(kill_at));
    // Each round starts from the same files, otherwise the frags of the round before would count
    // as duplicates.
    fs::remove_all(Path("job1"));
    fs::copy(pristine, Path("job1"), fs::copy_options::recursive);
    // The store must be closed in the parent at this point: LevelDB lets one process at a time
    // open a database.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) FoldUntilKilled(Path("job1"), kill_at);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // True for round 7 alone. The exit status must match it, so a child that failed on its own
    // cannot pass for a killed one.
    const bool finished = kill_at > kFolds * kWritesPerFold;
    if (finished) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    auto db = jobstore::DBOpen(Path("job1"));
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    auto journal = db_->Get(kPendingFoldKey);
    ASSERT_TRUE(journal.has_value());
    EXPECT_FALSE(journal->has_value());  // folds leave no journal behind
    auto loaded = LoadTask(db_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const Task& t = **loaded;

    // The folds that made it are 1..k, each whole.
    int64_t k = t.SuccessfulFragNum();
    ASSERT_GE(k, 0);
    ASSERT_LE(k, kFolds);
    EXPECT_EQ(static_cast<int64_t>(t.FragIdSet.Size()), k);
    for (int i = 1; i <= k; ++i) EXPECT_TRUE(t.FragIdSet.Load(i).has_value()) << i;
    // The sums of i up to k: with k = 2 there are 2 frags, 3 files, 300 bytes, 2 failed files and
    // 3 failed bytes. A half-written fold would break at least one of them.
    EXPECT_EQ(TotalsOf(t), (Totals{k, k * (k + 1) / 2, 100 * k * (k + 1) / 2, k, k * (k + 1) / 2}));
    auto w = t.WorkUrlTaskResultMap.Load("http://w");
    auto a = t.AgentIpTaskResultMap.Load("10.0.0.9");
    EXPECT_EQ(w.has_value() ? (*w)->BaseInfo->FragNum.load() : 0, k);
    EXPECT_EQ(a.has_value() ? (*a)->BaseInfo->SuccessfulSize.load() : 0, 100 * k * (k + 1) / 2);
    if (finished) {
      EXPECT_EQ(k, kFolds);
    }
    // The commits that made it are 1..c, each whole: count, marker and record together; the
    // record of a folded frag went with its fold.
    const int64_t c = t.SlowListFragNum();
    // Killed at write 4, the child made three: commit 1, fold 1 and commit 2. That gives c = 2 and
    // k = 1, and 2 + 1 = 4 - 1.
    EXPECT_EQ(c + k, finished ? 2 * kFolds : kill_at - 1) << "every write before the kill whole, none after";
    // The child folds each frag before it commits the next, so at most one commit is ahead.
    EXPECT_TRUE(c == k || c == k + 1) << c << " committed, " << k << " folded";
    // The marker belongs to the last commit, "m2" for c = 2; before the first commit there is
    // none.
    const auto want_marker = c == 0 ? std::nullopt : std::optional<std::string>("m" + std::to_string(c));
    EXPECT_EQ(t.LoadSlowListMarker(""), want_marker);
    for (int i = 1; i <= kFolds; ++i) {
      auto record = db_->Get(FragKey(i));
      ASSERT_TRUE(record.has_value());
      // Just the frag that is committed but not folded still has its record: with c = 2 and k = 1
      // that is frag 2, the one a restart has to hand out again.
      EXPECT_EQ(record->has_value(), i > k && i <= c) << FragKey(i);
    }
    EXPECT_EQ(db_->Get(kPendingFoldKey).value(), std::nullopt);  // the replay finished it
    // Closed so that the next round can replace the files and its child can open the store.
    ASSERT_TRUE(jobstore::DBClose(Path("job1")));
  }
}

// A store in which an earlier version was cut off in the middle of a fold: the journal it wrote
// first is replayed on load, the keys it had not written yet included, and then removed.
TEST_F(TaskStoreTest, JournalOfAnEarlierVersionIsReplayedOnLoad) {
  SetJob(task_, "{}");
  auto entry = [](std::string_view k, std::string_view v) {
    // Length, colon, bytes, first for the key and then for the value, so either may hold any
    // character. The entry for frag 1 reads "16:Task.FragIdSet.11:1": 16 bytes of key, then 1 byte
    // of value.
    return std::to_string(k.size()) + ":" + std::string(k) + std::to_string(v.size()) + ":" + std::string(v);
  };
  const std::string journal = entry("Task.SuccessfulFragNum", "1") + entry("Task.FragIdSet.1", "1") +
                              entry("Task.SuccessfulFileNum", "5") + entry("Task.SuccessfulSize", "50") +
                              entry("Task.FailedFileNum", "0") + entry("Task.FailedSize", "0");
  ASSERT_TRUE(db_->Put(kPendingFoldKey, journal));
  ASSERT_TRUE(db_->Put("Task.SuccessfulFragNum", "1"));  // the crash came after the first key
  // The journal holds final values and not increments, so writing the key that was already there
  // once more does no harm.
  auto loaded = LoadTask(db_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // Five files and 50 bytes stand only in the journal; a load that trusted the single key written
  // would show 1 frag with nothing in it.
  EXPECT_EQ(TotalsOf(**loaded), (Totals{1, 5, 50, 0, 0}));
  EXPECT_TRUE((*loaded)->FragIdSet.Load(1).has_value());
  EXPECT_EQ(db_->Get(kPendingFoldKey).value(), std::nullopt);

  // A journal that does not decode is an error of the load, not a silent half fold, and of the
  // kind of a stored value that does not read back (the recovery sets such a store aside for an
  // operator instead of failing on it at every start).
  for (const std::string bad : {"12:short", "x:1", ":", "3:abc", "99999999999999999999:a"}) {
    // The texts fail in different ways: fewer bytes than announced, a length that is not a number,
    // no length at all, a key without a value, and a length too large for 64 bits.
    ASSERT_TRUE(db_->Put(kPendingFoldKey, bad));
    auto failed = LoadTask(db_);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(failed.error().Is(cx_common::ErrorKind::kInvalidArgument)) << bad << ": " << failed.error().Text();
    EXPECT_EQ(db_->Get(kPendingFoldKey).value(), bad);  // kept for the operator
  }
}

}  // namespace
}  // namespace lister::service::models::task
