// The agent's file writer: stamp words rewritten in place (a reader's open file sees them), the
// text formats of the route, name and rule files, and the heartbeat thread.
#include "testing/ruvoagent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/cx_common/clock.h"
#include "testing/support/poll.h"
#include "testing/ruvoagent/ruvoagent_testing.h"
#include "testing/support/temp_dir.h"

namespace testing_ruvoagent {
namespace {

// The 64-bit word at the start of an open file.
int64_t Word64(int fd) {
  int64_t v = 0;
  // pread does not move the file offset, so the same descriptor can be read again after the next
  // write.
  EXPECT_EQ(::pread(fd, &v, sizeof v, 0), static_cast<ssize_t>(sizeof v));
  return v;
}

// Gives each test a directory of its own. files_ takes its path from dir_, so dir_ has to be
// declared first.
class FilesTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"ruvoagent-files"};
  AgentFiles files_{dir_.path()};
};

// Holds one descriptor open across two writes. Had the writer replaced the file by a rename, the
// descriptor would still show the first value.
TEST_F(FilesTest, StampWordsAreRewrittenInPlace) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    cx_common::Status (*write)(const AgentFiles&, int64_t);
  } cases[] = {
      {kHeartbeatFile, [](const AgentFiles& f, int64_t v) { return f.WriteHeartbeat(v); }},
      {kRouteStampFile, [](const AgentFiles& f, int64_t v) { return f.WriteRouteStamp(v); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.write(files_, 1700000000));
    // A reader that holds the file open (as a mapping does) sees the next stamp.
    int fd = ::open(files_.Path(c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(Word64(fd), 1700000000) << c.name;
    // A negative value shows that the word is written and read as signed.
    ASSERT_TRUE(c.write(files_, -5));
    EXPECT_EQ(Word64(fd), -5) << c.name;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Still 8 bytes after two writes: the second one overwrote the word and did not append to it.
    EXPECT_EQ(st.st_size, 8) << c.name;
    ::close(fd);
  }
  // The same check for the pair, with one negative word, so that a swap or a loss of sign would
  // show.
  ASSERT_TRUE(files_.WriteRuleStamps(5, 6));
  int fd = ::open(files_.Path(kRuleStampFile).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(files_.WriteRuleStamps(7, -8));
  int32_t words[2] = {};
  ASSERT_EQ(::pread(fd, words, sizeof words, 0), 8);
  EXPECT_EQ(words[0], 7);
  EXPECT_EQ(words[1], -8);
  ::close(fd);
}

TEST_F(FilesTest, TextFilesHoldOneEntryALine) {
  // The second entry has a negative weight, which the weighted formats print as it is and format 1
  // leaves out.
  const std::vector<RouteLine> routes = {{1, 2, "10.0.0.1", 80, 5}, {1, 2, "10.0.0.2", 8080, -1}};
  struct Case {
    std::string_view name;
    // The writers run while this array is being initialised, so every file exists before the loop
    // starts, and the loop checks the stored status first.
    cx_common::Status status;
    std::string want;
  } cases[] = {
      {kStaticRoutesV2File, files_.WriteStaticRoutes(2, routes), "1 2 10.0.0.1 80 5\n1 2 10.0.0.2 8080 -1\n"},
      {kStaticRoutesV1File, files_.WriteStaticRoutes(1, routes), "1 2 10.0.0.1 80\n1 2 10.0.0.2 8080\n"},
      {kWeightMapFile, files_.WriteWeightMap(routes), "1 2 10.0.0.1 80 5\n1 2 10.0.0.2 8080 -1\n"},
      {kNameCacheFile, files_.WriteNames(true, {{"svc.a", 12, 34}}), "svc.a 12 34\n"},
      {kNameBackupFile, files_.WriteNames(false, {{"b", 1, 2}, {"c", 3, 4}}), "b 1 2\nc 3 4\n"},
      {kPolicyFile, files_.WritePolicies({{100, 0, 0, 0, 10, 100, 0, 4294967295u}}), "100 0 0 0 10 100 0 4294967295\n"},
      {kSubRuleFile, files_.WriteSubRules({{100, 0, 49, 1}, {100, 50, 99, 2}}), "100 0 49 1\n100 50 99 2\n"},
      {"odd.txt", files_.WriteText("odd.txt", "1\t2 x\r\n"), "1\t2 x\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.status) << c.name << ": " << c.status.error().Text();
    EXPECT_EQ(ReadWhole(files_.Path(c.name)), c.want) << c.name;
    // A leftover temporary file would mean that the rename did not take place.
    EXPECT_FALSE(std::filesystem::exists(files_.Path(c.name) + ".tmp")) << c.name;
  }
  // 3 is neither of the two formats, so the call is refused before it writes.
  EXPECT_FALSE(files_.WriteStaticRoutes(3, routes));
}

TEST_F(FilesTest, ModificationSecondAndRemoval) {
  ASSERT_TRUE(files_.WriteNames(true, {{"a", 1, 1}}));
  ASSERT_TRUE(files_.SetModified(kNameCacheFile, 1600000000));
  struct stat st {};
  ASSERT_EQ(::stat(files_.Path(kNameCacheFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_TRUE(files_.Remove(kNameCacheFile));
  EXPECT_FALSE(std::filesystem::exists(files_.Path(kNameCacheFile)));
  EXPECT_TRUE(files_.Remove(kNameCacheFile)) << "removing a missing file is no failure";
  // The file is gone by now, and utimensat does not create one.
  EXPECT_FALSE(files_.SetModified(kNameCacheFile, 1));
  // Neither writer creates missing directories: the in-place one fails at open and the text one at
  // its temporary file.
  AgentFiles nowhere(dir_.Path("missing/dir"));
  EXPECT_FALSE(nowhere.WriteHeartbeat(1));
  EXPECT_FALSE(nowhere.WriteText("x", "y"));
}

// Runs all ten keys in one script and then compares each file, which also shows that no key is
// mapped to another key's file.
TEST_F(FilesTest, ScriptFilesAreWrittenAndUnknownOnesRefused) {
  ASSERT_TRUE(WriteScriptFiles(R"({"files":{"static_routes_v2":[[1,2,"10.0.0.1",80,7]],"static_routes":[[1,2,"10.0.0.1",80]],
      "weight_map":[[3,4,"10.0.0.2",81,1]],"names_cache":[["n",5,6]],"names_backup":[["m",7,8]],
      "route_stamp":42,"heartbeat":43,"rule_stamps":[9,9],"policies":[[1,0,0,0,1,100,0,0]],"subrules":[[1,0,99,3]]}})",
                               files_));
  EXPECT_EQ(ReadWhole(files_.Path(kStaticRoutesV2File)), "1 2 10.0.0.1 80 7\n");
  EXPECT_EQ(ReadWhole(files_.Path(kStaticRoutesV1File)), "1 2 10.0.0.1 80\n");
  EXPECT_EQ(ReadWhole(files_.Path(kWeightMapFile)), "3 4 10.0.0.2 81 1\n");
  EXPECT_EQ(ReadWhole(files_.Path(kNameCacheFile)), "n 5 6\n");
  EXPECT_EQ(ReadWhole(files_.Path(kNameBackupFile)), "m 7 8\n");
  EXPECT_EQ(ReadWhole(files_.Path(kPolicyFile)), "1 0 0 0 1 100 0 0\n");
  EXPECT_EQ(ReadWhole(files_.Path(kSubRuleFile)), "1 0 99 3\n");
  // The stamp files hold raw words in host byte order, so the expected bytes are taken from
  // variables of the same type and not spelled out.
  const int64_t stamp = 42, beat = 43;
  EXPECT_EQ(ReadWhole(files_.Path(kRouteStampFile)), std::string(reinterpret_cast<const char*>(&stamp), 8));
  EXPECT_EQ(ReadWhole(files_.Path(kHeartbeatFile)), std::string(reinterpret_cast<const char*>(&beat), 8));
  const int32_t rule[2] = {9, 9};
  EXPECT_EQ(ReadWhole(files_.Path(kRuleStampFile)), std::string(reinterpret_cast<const char*>(rule), 8));

  EXPECT_TRUE(WriteScriptFiles(R"({"commands":{}})", files_)) << "a script without files writes none";
  // One refusal of each kind: a key outside the list, a weighted row with four elements where
  // index 4 is read, and a string where a number is needed. The last two are exceptions turned
  // into a Status, hence the common prefix.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"files":{"routes":[]}})", "unknown files key \"routes\""},
      {R"({"files":{"static_routes_v2":[[1,2,"10.0.0.1",80]]}})", "script files:"},
      {R"({"files":{"route_stamp":"x"}})", "script files:"},
  };
  for (const auto& [text, why] : refusals) {
    auto st = WriteScriptFiles(text, files_);
    ASSERT_FALSE(st) << text;
    EXPECT_NE(st.error().Text().find(why), std::string::npos) << st.error().Text();
  }
}

// Cuts to whole seconds just as the heartbeat does, so that the two values can be compared for
// equality.
int64_t WallSecond(const cx_common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

// Runs the heartbeat on a fake clock, so time moves only by Advance and no real waiting decides
// the result.
TEST_F(FilesTest, TheHeartbeatIsRefreshedOnlyWhileAlive) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  const std::string path = files_.Path(kHeartbeatFile);
  auto read = [&] { return StampWord(path); };
  Heartbeat beat(files_, true, clock, std::chrono::seconds(1));
  ASSERT_TRUE(beat.LastWrite());
  EXPECT_EQ(read(), WallSecond(*clock)) << "stamped at start";
  // The thread must be asleep before the clock moves. If it began its sleep after Advance, the
  // sleep would count from the new time and the thread would not wake.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const uint64_t entries = clock->SleepEntries();
  clock->Advance(std::chrono::seconds(5));
  // The loop stamps before it sleeps again, so one more sleep entry proves that the refresh is
  // finished and the file can be read.
  ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(read(), WallSecond(*clock)) << "refreshed by the thread";

  beat.SetAlive(false);
  EXPECT_FALSE(beat.Alive());
  const int64_t dead = read();
  // The old stamp is there as soon as SetAlive returns, with no move of the clock.
  EXPECT_EQ(dead, WallSecond(*clock) - 3600);
  const uint64_t entries2 = clock->SleepEntries();
  clock->Advance(std::chrono::seconds(5));
  // The new entry shows that the thread did wake while dead, so an unchanged word means it chose
  // not to write, not that it had yet to run.
  ASSERT_TRUE(clock->WaitForSleepEntries(entries2 + 1));
  EXPECT_EQ(read(), dead) << "not refreshed while dead";

  // Switching on stamps at once as well, without waiting for the thread.
  beat.SetAlive(true);
  EXPECT_EQ(read(), WallSecond(*clock));
}

}  // namespace
}  // namespace testing_ruvoagent
