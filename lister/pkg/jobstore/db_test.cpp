/*
 * Exercises the registry, the path rules and the behaviour of handles after a close. The fixture
 * tests mostly run the default engine in a scratch directory of their own, with a counting opener
 * where it matters how often the engine is reached. The log test swaps in an in-memory engine
 * whose close can fail, since a real one would be hard to make fail on demand. Path tests at both
 * ends of the registry tests need no directory, because those functions work on text alone.
 */
#include "lister/pkg/jobstore/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "lister/pkg/jobstore/jobpath.h"

namespace lister::jobstore {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory whose name joins the process id and a running number, so
// neither tests in one process nor test processes running side by side share a store.
class StoreRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::path(::testing::TempDir()) /
           ("lister_jobstore_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // A directory left behind under a reused process id would bring old keys into the test, so it
    // is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

// Counts the opens that reach the engine.
struct CountingOpener {
  // Shared with the function that Fn returns: the registry keeps its own copy of that function,
  // yet the test still reads the same counter. The count goes up before the inner opener runs, so
  // failed opens count too.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  KvOpener inner = LevelDbOpener();
  KvOpener Fn() const {
    return [c = calls, in = inner](const std::string& path) {
      ++*c;
      return in(path);
    };
  }
};

size_t CountKeys(Store& s) {
  size_t n = 0;
  // The comma expression counts the key and then yields true, which asks the scan for the next
  // one.
  EXPECT_TRUE(s.Scan("", [&](std::string_view, std::string_view) { return ++n, true; }));
  return n;
}

TEST_F(StoreRegistry, SamePathGivesOneHandleOpenedOnce) {
  CountingOpener opener;
  DBRegistry reg(opener.Fn());
  auto a = reg.DBOpen(P("job-1"));
  auto b = reg.DBOpen(P("job-1"));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(*opener.calls, 1);
  EXPECT_EQ(reg.Size(), 1u);
  ASSERT_TRUE((*a)->Put("k", "v"));
  // Two layers come back: the result says whether the read worked, the optional inside whether the
  // key exists. Both are checked before the value counts as found.
  auto got = (*b)->Get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value_or(""), "v");
  EXPECT_TRUE(reg.DBClose(P("job-1")));
}

TEST_F(StoreRegistry, SpellingsOfOnePathShareOneStoreAndCloseIt) {
  CountingOpener opener;
  DBRegistry reg(opener.Fn());
  const std::string plain = P("x/job-2");
  // All five reduce to the first by text alone; "x/y/../job-2" folds to "x/job-2" although no
  // directory x/y exists.
  const std::vector<std::string> spellings = {plain, plain + "/", P("x//job-2"), P("./x/./job-2//"), P("x/y/../job-2")};
  auto first = reg.DBOpen(spellings[0]);
  ASSERT_TRUE(first) << first.error().Text();
  for (const auto& s : spellings) {
    auto again = reg.DBOpen(s);
    ASSERT_TRUE(again) << s << ": " << again.error().Text();
    EXPECT_EQ(again->get(), first->get()) << s;
  }
  EXPECT_EQ(*opener.calls, 1);
  EXPECT_EQ((*first)->Path(), plain);
  for (const auto& s : spellings) {
    // Finds the handle opened at the end of the previous round, so the close below acts on the
    // store that first points to.
    ASSERT_TRUE(reg.DBOpen(s)) << s;
    EXPECT_TRUE(reg.DBClose(s)) << s;
    EXPECT_TRUE((*first)->Closed()) << "closing by " << s;
    EXPECT_EQ(reg.Size(), 0u) << s;
    // Replaces first with a new handle; otherwise the next round's Closed() check would look at a
    // store closed long ago and pass for nothing. The last round leaves one store open, closed
    // after the loop.
    first = reg.DBOpen(plain);
    ASSERT_TRUE(first);
  }
  EXPECT_TRUE(reg.DBClose(plain));
}

TEST(NormalStorePath, OneFormPerDirectory) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"backup/j1", "backup/j1"}, {"backup/j1/", "backup/j1"},   {"backup//j1", "backup/j1"},
      {"./backup/j1", "backup/j1"}, {"backup/./j1", "backup/j1"}, {"backup/x/../j1", "backup/j1"},
      {"/var//lib/", "/var/lib"},  {"/", "/"},                   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalStorePath(in), want) << in;
}

TEST_F(StoreRegistry, BatchAppliesItsWritesInOrderAndSurvivesReopen) {
  DBRegistry reg;
  const std::string path = P("job-b");
  auto db = reg.DBOpen(path);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Put("gone", "x"));
  // Traced in order: "a" becomes "1", "b" goes from "first" to "second", "gone" disappears, and
  // deleting the absent key must not fail the batch. Two keys remain, which the count after the
  // reopen confirms.
  WriteBatch b;
  b.Put("a", "1");
  b.Put("b", "first");
  b.Delete("gone");
  b.Put("b", "second");  // the later write of a key wins
  b.Delete("never-there");
  ASSERT_TRUE((*db)->Write(b));
  ASSERT_TRUE((*db)->Write(WriteBatch{}));  // nothing to do
  ASSERT_TRUE(reg.DBClose(path));

  auto again = reg.DBOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get("a")->value_or(""), "1");
  EXPECT_EQ((*again)->Get("b")->value_or(""), "second");
  EXPECT_EQ((*again)->Get("gone").value(), std::nullopt);
  EXPECT_EQ(CountKeys(**again), 2u);
  EXPECT_TRUE(reg.DBClose(path));
}

TEST_F(StoreRegistry, MissingDirectoryIsCreatedEmpty) {
  DBRegistry reg;
  // The parents "deep" and "deep/er" are missing as well, so the open has to create the whole
  // chain.
  const std::string path = P("deep/er/job-2");
  ASSERT_FALSE(fs::exists(path));
  auto s = reg.DBOpen(path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(CountKeys(**s), 0u);
  // An absent key is a successful read with an empty optional, not an error.
  auto missing = (*s)->Get("nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_TRUE(reg.DBClose(path));
}

TEST_F(StoreRegistry, FailedOpenRegistersNothingAndARetryWorks) {
  {  // the path names a file
    DBRegistry reg;
    const std::string path = P("plain-file");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the open tries the path.
    std::ofstream(path) << "x";
    auto s = reg.DBOpen(path);
    EXPECT_FALSE(s);
    EXPECT_EQ(reg.Size(), 0u);
    fs::remove(path);
    // The failure left no entry in the map, so this call reaches the opener again, now with the
    // path free to become a directory.
    s = reg.DBOpen(path);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(reg.Size(), 1u);
    EXPECT_TRUE(reg.DBClose(path));
  }
  {  // the directory is locked by an open elsewhere in this process
    // Two registries share no map, so the second cannot find the first one's handle and has to ask
    // the engine, which refuses until the first registry closes the store.
    DBRegistry first, second;
    const std::string path = P("locked");
    ASSERT_TRUE(first.DBOpen(path));
    auto s = second.DBOpen(path);
    EXPECT_FALSE(s);
    EXPECT_EQ(second.Size(), 0u);
    ASSERT_TRUE(first.DBClose(path));
    s = second.DBOpen(path);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(second.DBClose(path));
  }
}

TEST_F(StoreRegistry, CloseOfUnknownPathIsNoError) {
  DBRegistry reg;
  EXPECT_TRUE(reg.DBClose(P("never-opened")));
  // Closing consults the map without running the opener, so no directory appears.
  EXPECT_FALSE(fs::exists(P("never-opened")));
}

TEST_F(StoreRegistry, CloseThenReopenOpensAnew) {
  DBRegistry reg;
  const std::string path = P("job-3");
  auto first = reg.DBOpen(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Put("frag/1", "a"));
  ASSERT_TRUE(reg.DBClose(path));
  EXPECT_EQ(reg.Size(), 0u);

  auto again = reg.DBOpen(path);  // same directory: the data is still there
  ASSERT_TRUE(again) << again.error().Text();
  // The pointers can be compared because first still owns the closed store: its address cannot be
  // reused for the new one.
  EXPECT_NE(again->get(), first->get());
  EXPECT_EQ((*again)->Get("frag/1")->value_or(""), "a");
  ASSERT_TRUE(reg.DBClose(path));

  fs::remove_all(path);  // job teardown deletes the directory
  // The path was unregistered by the close above, so this open builds a new store instead of
  // returning a handle to deleted files.
  auto fresh = reg.DBOpen(path);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(CountKeys(**fresh), 0u);
  EXPECT_TRUE(reg.DBClose(path));
}

// An engine whose close can be made to fail.
class FakeBackend final : public KvBackend {
 public:
  explicit FakeBackend(bool fail_close) : fail_close_(fail_close) {}
  cx_common::Status Put(std::string_view k, std::string_view v) override {
    data_[std::string(k)] = std::string(v);
    return cx_common::Ok();
  }
  cx_common::Result<std::optional<std::string>> Get(std::string_view k) override {
    auto it = data_.find(std::string(k));
    if (it == data_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  cx_common::Status Delete(std::string_view k) override {
    data_.erase(std::string(k));
    return cx_common::Ok();
  }
  cx_common::Status Write(const WriteBatch& b) override {
    for (const auto& op : b.ops) {
      // An operation without a value is a delete. Applying them in sequence lets the later write
      // of a key win.
      if (op.value) data_[op.key] = *op.value;
      else data_.erase(op.key);
    }
    return cx_common::Ok();
  }
  // Reports success without calling the callback, so a key count over this engine would be zero
  // whatever it holds.
  cx_common::Status Scan(std::string_view, const std::function<bool(std::string_view, std::string_view)>&) override {
    return cx_common::Ok();
  }
  cx_common::Status Close() override {
    if (fail_close_) return cx_common::Fail("disk refused the flush");
    return cx_common::Ok();
  }

 private:
  bool fail_close_;
  std::map<std::string, std::string> data_;
};

TEST(DBRegistryLog, CloseAllLogsOneRecordPerFailedClose) {
  // Declared before the registry whose sink writes into it, so it is destroyed after that
  // registry.
  std::vector<LogRecord> records;
  DBRegistry reg(
      [](const std::string& path) -> cx_common::Result<std::unique_ptr<KvBackend>> {
        // The path picks the outcome: closing fails for "/stores/bad" and works for the rest.
        // Nothing is created on disk.
        return std::make_unique<FakeBackend>(path == "/stores/bad");
      },
      [&](const LogRecord& r) { records.push_back(r); });

  reg.CloseAllDB();  // nothing open: nothing logged
  EXPECT_TRUE(records.empty());

  auto good = reg.DBOpen("/stores/good");
  auto bad = reg.DBOpen("/stores/bad");
  ASSERT_TRUE(good && bad);
  reg.CloseAllDB();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  EXPECT_EQ(records[0].message, "failed to close db");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"path", "/stores/bad"}));
  EXPECT_EQ(records[0].fields[1], (std::pair<std::string, std::string>{"error", "disk refused the flush"}));
  EXPECT_TRUE((*good)->Closed());
  // Closed even though its engine returned an error: a failed close does not make the handle
  // usable again.
  EXPECT_TRUE((*bad)->Closed());
  EXPECT_EQ(reg.Size(), 2u);  // the paths stay registered

  // DBClose hands back the engine's failure and still forgets the path.
  DBRegistry reg2([](const std::string&) -> cx_common::Result<std::unique_ptr<KvBackend>> {
    return std::make_unique<FakeBackend>(true);
  });
  ASSERT_TRUE(reg2.DBOpen("/stores/x"));
  auto st = reg2.DBClose("/stores/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk refused the flush");
  EXPECT_EQ(reg2.Size(), 0u);
}

TEST_F(StoreRegistry, UseAfterCloseIsAnErrorNotACrash) {
  DBRegistry reg;
  const std::string path = P("job-4");
  auto held = reg.DBOpen(path);
  ASSERT_TRUE(held);
  // This reference keeps the object alive once DBClose has dropped the registry's own, as for a
  // task still holding a handle.
  StorePtr store = *held;
  ASSERT_TRUE(reg.DBClose(path));
  auto put = store->Put("k", "v");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Text().find("store is closed"), std::string::npos);
  EXPECT_FALSE(store->Get("k"));
  EXPECT_FALSE(store->Delete("k"));
  WriteBatch late;
  late.Put("k", "v");
  EXPECT_FALSE(store->Write(late));
  EXPECT_FALSE(store->Scan("", [](std::string_view, std::string_view) { return true; }));

  // After the shutdown close the path stays registered; its handle refuses writes.
  auto again = reg.DBOpen(path);
  ASSERT_TRUE(again);
  reg.CloseAllDB();
  // Answered from the map, so this is the handle closed just above and not a newly opened store.
  auto same = reg.DBOpen(path);
  ASSERT_TRUE(same);
  EXPECT_FALSE((*same)->Put("k", "v"));
}

// Four threads write without pause while the main thread closes the store; each must see a refused
// write and stop.
TEST_F(StoreRegistry, WritersRacingAClose) {
  DBRegistry reg;
  const std::string path = P("job-5");
  auto held = reg.DBOpen(path);
  ASSERT_TRUE(held);
  constexpr int kWriters = 4;
  std::latch started(kWriters);
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w, store = *held] {
      bool counted = false;
      // No upper bound: the loop ends on a failed Put, so if writes still succeeded after the
      // close, the joins below would never return.
      for (int i = 0;; ++i) {
        auto st = store->Put("w" + std::to_string(w) + "/" + std::to_string(i), "v");
        // Counts down once per writer, after its first Put, so the close begins when all four are
        // already writing.
        if (!counted) {
          started.count_down();
          counted = true;
        }
        if (!st) break;  // closed under us: stop
      }
      // Counts writers that stopped, not writes, hence the expected total of 4.
      ++refused;
    });
  }
  started.wait();
  ASSERT_TRUE(reg.DBClose(path));
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), kWriters);
}

TEST_F(StoreRegistry, JobIdsAreCheckedBeforeAnyFileSystemCall) {
  struct Case {
    const char* job_id;
    bool ok;
  };
  // The order matters: an accepted id creates the base directory and nothing removes it between
  // cases, so refused ids, which check that the base is absent, must come first.
  const std::vector<Case> cases = {
      {"../x", false}, {"a/b", false}, {"", false},  {"..", false},      {".", false},
      {"x/..", false}, {"/abs", false}, {"a..b", false}, {"mj-12345", true}, {"job.1", true},
  };
  for (const auto& c : cases) {
    CountingOpener opener;
    DBRegistry reg(opener.Fn());
    const fs::path base = dir_ / "backup";
    auto s = reg.DBOpenJob(base.string(), c.job_id);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.job_id;
    // One engine call for an accepted id, none for a refused one: the id is rejected before the
    // opener runs.
    EXPECT_EQ(*opener.calls, c.ok ? 1 : 0) << c.job_id;
    if (c.ok) {
      EXPECT_EQ((*s)->Path(), (base / c.job_id).string());
      EXPECT_TRUE(fs::is_directory(base / c.job_id));
      EXPECT_TRUE(reg.DBCloseJob(base.string(), c.job_id));
    } else {
      EXPECT_FALSE(reg.DBCloseJob(base.string(), c.job_id)) << c.job_id;
      EXPECT_FALSE(fs::exists(base)) << c.job_id;  // nothing created, not even the base
      // Where "../x" would have landed if joined to the base unchecked.
      EXPECT_FALSE(fs::exists(dir_ / "x")) << c.job_id;
    }
  }
}

TEST(JobStorePath, JoinsUnderTheBase) {
  struct Case {
    const char* base;
    const char* job_id;
    const char* want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"backup/", "j1", "backup/j1"},
      {"backup", "j1", "backup/j1"},
      {"/var/lib/lister/backup", "mj-1", "/var/lib/lister/backup/mj-1"},
      {"./incr/", "j2", "incr/j2"},
      {"/", "j3", "/j3"},
      {"", "j1", ""},
      {"backup", "../etc", ""},
      {"backup", "a/b", ""},
  };
  for (const auto& c : cases) {
    auto p = JobStorePath(c.base, c.job_id);
    if (*c.want == '\0') {
      EXPECT_FALSE(p) << c.base << " + " << c.job_id;
    } else {
      ASSERT_TRUE(p) << c.base << " + " << c.job_id << ": " << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
  // The explicit length carries the NUL byte into the check; a view made from the bare literal
  // would end after "a" and be accepted.
  EXPECT_FALSE(CheckJobId(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace lister::jobstore
