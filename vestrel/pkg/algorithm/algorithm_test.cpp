/*
 * Covers the algorithms with fixed inputs where the result is exact, and with bounds where it
 * depends on chance or the clock. Weighted choice is tested twice: with a scripted source that
 * goes through each possible draw once, so the counts are exact, and with the real source shared
 * by several threads. The file tests work in a temporary directory. The HomeDir test changes HOME
 * for the whole process and puts back a value that was set before.
 */
#include "vestrel/pkg/algorithm/algorithm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"

namespace vestrel::algorithm {
namespace {

namespace fs = std::filesystem;

TEST(SelectLoop, FirstIndexReachingTheSelector) {
  CumulativeWeights w({10, 0, 20});  // cumulative 10, 10, 30
  for (uint64_t s = 1; s <= 10; ++s) EXPECT_EQ(selectLoop(w, s), 0) << s;
  // Index 1 has weight 0 and shares the value 10 with index 0, so selector 11 must skip it and
  // land on 2.
  for (uint64_t s = 11; s <= 30; ++s) EXPECT_EQ(selectLoop(w, s), 2) << s;
  EXPECT_EQ(selectLoop(w, 31), 0) << "a selector above every value";
  EXPECT_EQ(selectLoop(w, 0), 0) << "the search runs below index 0 and must stop there";
  EXPECT_EQ(selectLoop(w, 1u << 31), 0);

  CumulativeWeights empty({});
  // With a count of 0 the first midpoint already equals the count, so no value is read.
  EXPECT_EQ(selectLoop(empty, 1), 0);
  EXPECT_EQ(selectLoop(empty, 0), 0);

  CumulativeWeights many({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // Seventeen weights of 1 give the cumulative values 1 to 17, so selector s belongs to index s -
  // 1; this walks the search to each position, both ends included.
  for (uint64_t s = 1; s <= 17; ++s) EXPECT_EQ(selectLoop(many, s), static_cast<int>(s) - 1) << s;
}

// Hands out the draws it was given, in turn.
class ScriptedRand final : public RandSource {
 public:
  explicit ScriptedRand(std::vector<int64_t> draws) : draws_(std::move(draws)) {}
  int64_t Intn(int64_t n) override {
    asked.push_back(n);
    // The modulo starts the script over once it is used up; an empty script would divide by zero,
    // so give at least one draw.
    return draws_[next_++ % draws_.size()];
  }
  // Records the bound of each call, so a test can check that the total weight was passed.
  std::vector<int64_t> asked;

 private:
  std::vector<int64_t> draws_;
  size_t next_ = 0;
};

TEST(SelectWeightedRandItem, EveryDrawOfAScriptNeverPicksWeightZero) {
  CumulativeWeights w({10, 0, 20});
  std::vector<int64_t> all;
  // One draw for each value below the total weight of 30, so each entry must be picked exactly as
  // often as its weight.
  for (int64_t d = 0; d < 30; ++d) all.push_back(d);
  ScriptedRand rand(all);
  std::vector<int> counts(3);
  for (int i = 0; i < 30; ++i) {
    std::optional<int> idx = SelectWeightedRandItem(rand, w);
    ASSERT_TRUE(idx.has_value());
    counts[static_cast<size_t>(*idx)]++;
  }
  EXPECT_EQ(counts, (std::vector<int>{10, 0, 20})) << "draw d picks selector d + 1";
  for (int64_t n : rand.asked) EXPECT_EQ(n, 30);

  CumulativeWeights zero({0, 0});
  // A total of 0 returns before the source is asked for a draw.
  EXPECT_EQ(SelectWeightedRandItem(rand, zero), std::nullopt) << "no choice without weight";
  CumulativeWeights none({});
  EXPECT_EQ(SelectWeightedRandItem(rand, none), std::nullopt);
}

TEST(ScalableRand, DrawsStayInRangeAndCoverIt) {
  auto r = NewScalableRand();
  std::vector<int> seen(7);
  for (int i = 0; i < 7000; ++i) {
    int64_t v = r->Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen[static_cast<size_t>(v)]++;
  }
  // Each of the 7 values is expected about 1000 times in 7000 draws; 700 leaves ample room for
  // chance.
  for (int c : seen) EXPECT_GT(c, 700) << "roughly uniform";
  EXPECT_EQ(r->Intn(1), 0);
  EXPECT_EQ(r->Intn(0), 0);
  EXPECT_EQ(r->Intn(-5), 0);
}

TEST(ScalableRand, SeededSourcesReplay) {
  auto a = NewScalableRand(42);
  auto b = NewScalableRand(42);
  // Base 43 shifts the seeds by one, so a given slot starts from another seed than in the first
  // two sources. All three are drawn from this one thread, which begins at the same slot in each.
  auto c = NewScalableRand(43);
  std::vector<int64_t> da, db, dc;
  for (int i = 0; i < 50; ++i) {
    da.push_back(a->Intn(1000000));
    db.push_back(b->Intn(1000000));
    dc.push_back(c->Intn(1000000));
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
}

TEST(ScalableRand, ManyThreadsAtOnce) {
  auto r = NewScalableRand();
  // Cumulative 5, 5, 10, 10: the zero weights sit in the middle and at the end, so both positions
  // are tried.
  CumulativeWeights w({5, 0, 5, 0});
  std::atomic<int> zeroPicked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      std::optional<int> idx = SelectWeightedRandItem(*r, w);
      // Also counts a missing choice, which can't be right with a total of 10. The result goes
      // into an atomic that the main thread checks after joining.
      if (!idx || *idx == 1 || *idx == 3) zeroPicked.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(zeroPicked.load(), 0);
}

TEST(CurrentMillisecond, MatchesTheSystemClock) {
  // Readings before and after enclose the call, so the test needs no tolerance for elapsed time.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t ms = CurrentMillisecond();
  const int64_t after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(HashSet, AddDeleteContainsCopy) {
  HashSet<std::string> s;
  s.Add("a");
  s.Add("b");
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_FALSE(s.Delete("zz"));
  EXPECT_EQ(s.Size(), 2u) << "deleting a non-member changes nothing";
  HashSet<std::string> c = s.Copy();
  EXPECT_TRUE(s.Delete("a"));
  EXPECT_FALSE(s.Contains("a"));
  EXPECT_TRUE(c.Contains("a")) << "the copy is its own set";

  SyncHashSet<int> sync;
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run. Each thread adds its
  // own block of 100 numbers, so together they cover 0 to 399.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] {
    for (int i = 0; i < 100; ++i) {
      sync.Add(t * 100 + i);
      EXPECT_TRUE(sync.Contains(t * 100 + i));
    }
  });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 400; ++i) EXPECT_TRUE(sync.Contains(i));
}

TEST(HashStr, Fnv1Vectors) {
  // With no bytes to mix in, the hash is its starting value.
  EXPECT_EQ(HashStr(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(HashStr("a"), 0xaf63bd4c8601b7beULL);
  EXPECT_EQ(HashStr("foobar"), 0x340d8765a4dda9c2ULL);
  EXPECT_NE(HashStr("a"), 0xaf63dc4c8601ec8cULL) << "that is FNV-1a, which XORs before multiplying";
}

using cx_common::Result;

TEST(GetIP, LoopbackAndUnknownNames) {
  Result<std::string> lo = GetIP("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().Text();
  EXPECT_EQ(*lo, "127.0.0.1");
  // Names are compared whole, so neither an empty name nor "lo" with a trailing space matches the
  // loopback interface.
  for (const char* name : {"no-such-if0", "", "lo "}) {
    Result<std::string> r = GetIP(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), "net interfaces is empty");
  }
}

TEST(ReplaceHomeVar, Table) {
  const std::optional<std::string> home = "/home/u";
  EXPECT_EQ(ReplaceHomeVar("$HOME", home), "/home/u");
  // Only the prefix is compared, with no check for a slash after it, so the rest of the name stays
  // attached to the home directory.
  EXPECT_EQ(ReplaceHomeVar("$HOMEX/y", home), "/home/uX/y");
  EXPECT_EQ(ReplaceHomeVar("$HOME/log", home), "/home/u/log");
  // The variable is replaced at the start of the path and nowhere else.
  EXPECT_EQ(ReplaceHomeVar("a/$HOME", home), "a/$HOME");
  EXPECT_EQ(ReplaceHomeVar("$HOM", home), "$HOM");
  EXPECT_EQ(ReplaceHomeVar("", home), "");
  // Without a home directory the path becomes relative to the working directory.
  EXPECT_EQ(ReplaceHomeVar("$HOME/x", std::nullopt), "./x");
  // The real lookup gives some home on this machine.
  std::optional<std::string> real = HomeDir();
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(ReplaceHomeVar("$HOME/x"), *real + "/x");
}

TEST(HomeDir, HomeWhenSetElseTheAccountsDirectory) {
  const char* was = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(HomeDir(), std::optional<std::string>("/tmp/some-home"));
  EXPECT_EQ(ReplaceHomeVar("$HOME/vestrel/backup"), "/tmp/some-home/vestrel/backup");
  // An empty HOME and an unset one must both fall through to the account's entry.
  for (bool empty : {true, false}) {
    if (empty) setenv("HOME", "", 1);
    else unsetenv("HOME");
    const std::optional<std::string> account = HomeDir();
    ASSERT_TRUE(account.has_value()) << "empty HOME: " << empty;
    EXPECT_NE(*account, "/tmp/some-home");
    EXPECT_FALSE(account->empty());
  }
  // The last pass leaves HOME unset, so there is something to put back only if it was set before.
  if (saved) setenv("HOME", saved->c_str(), 1);
}

TEST(EnsureAndVerifyDir, DirectoryFileAndMissingLevels) {
  testing_support::TempDir tmp("vestrel-algo");
  const fs::path base_ = tmp.path();
  EXPECT_TRUE(EnsureAndVerifyDir(base_.string()).has_value());
  EXPECT_TRUE(PathExist(base_.string()));

  const fs::path file = base_ / "f";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next call looks at it.
  std::ofstream(file) << "x";
  cx_common::Status s = EnsureAndVerifyDir(file.string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(s), model::ErrCodeDiskError);
  EXPECT_EQ(model::AsSDKError(s.error())->ErrorDetail(), "path " + file.string() + " is a file path");
  // No system call failed here: the path exists but is a file, so the error carries no cause.
  EXPECT_EQ(model::AsSDKError(s.error())->Cause(), nullptr);

  const fs::path nested = base_ / "a" / "b" / "c";
  ASSERT_TRUE(EnsureAndVerifyDir(nested.string()).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  struct stat st{};
  ASSERT_EQ(::stat((base_ / "a").c_str(), &st), 0);
  // Checks the owner's bits alone, since the umask may clear those of group and others.
  EXPECT_EQ(st.st_mode & 0700, 0700);

  // The file is a parent here: mkdir on it says EEXIST and is passed over, then mkdir on "sub"
  // fails. That failure is wrapped as the cause, unlike the plain file case above.
  cx_common::Status under = EnsureAndVerifyDir((file / "sub").string(), model::Version::kOlder);
  ASSERT_FALSE(under.has_value());
  const model::SDKError* sdk = model::AsSDKError(under.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), 3001);
  EXPECT_EQ(sdk->ErrorDetail(), "unable to create dir " + (file / "sub").string());
  EXPECT_NE(sdk->Cause(), nullptr);
  // The version argument does not affect the directory work; it shows up in the error's message.
  EXPECT_NE(under.error().Message().find("version: 0.10.3"), std::string::npos);
  EXPECT_FALSE(PathExist((base_ / "missing").string()));
}

}  // namespace
}  // namespace vestrel::algorithm
