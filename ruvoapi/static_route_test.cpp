// The static fallback routes over a test directory of agent files and a fake clock: the
// heartbeat test, the route file format, the reload timing and the weighted pick.
#include "ruvoapi/static_route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/records.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/ruvoagent/files.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

using testing_ruvoagent::kHeartbeatFile;
using testing_ruvoagent::kStaticRoutesV1File;
using testing_ruvoagent::kStaticRoutesV2File;

// A table as text: "modid/cmd: ip:port wW ... [index@total ...]; " per service id.
std::string ShowRoutes(const StaticRouteTable& table) {
  // Feeds the expected strings below, so the spaces count: a space follows each node's total and
  // "; " each service id. Weights 5 and 7 show as "[0@5 1@12 ]", and a service id without a
  // positive weight shows "[]". An empty table gives an empty string.
  std::string s;
  for (const auto& [key, entry] : table) {
    // The key holds modid in its upper 32 bits and cmd in its lower 32. Narrowing both halves to
    // int32_t brings negative ids back, which the "-1/-2" case relies on.
    s += std::to_string(static_cast<int32_t>(key >> 32)) + "/" + std::to_string(static_cast<int32_t>(key)) + ":";
    for (const auto& n : entry._nodes) {
      std::string ip;
      ntop(n._ip, ip);
      s += " " + ip + ":" + std::to_string(n._port) + " w" + std::to_string(n._weight);
    }
    s += " [";
    for (const auto& w : entry._rand_weight._index_weights) {
      // The index is a position in `_nodes`, not in this list: with weights -5, 0 and 3 the single
      // element reads "2@3".
      s += std::to_string(w._index) + "@" + std::to_string(w._total) + " ";
    }
    s += "]; ";
  }
  return s;
}

// `err` with the number after "LINE[" replaced by "n": the static route unit's lines are its own.
std::string LineAsN(const std::string& err) {
  // Lets the tests compare whole messages without being tied to source lines: "LINE[42]:x" becomes
  // "LINE[n]:x". The first "LINE[" is the one rewritten, and a text without it comes back as it
  // is.
  const size_t at = err.find("LINE[");
  if (at == std::string::npos) return err;
  const size_t digits = at + 5;
  const size_t end = err.find_first_not_of("0123456789", digits);
  // With no digit after the bracket, or nothing after the digits, the text stays unchanged, so a
  // malformed message fails its comparison instead of being made to look right.
  if (end == digits || end == std::string::npos) return err;
  return err.substr(0, digits) + "n" + err.substr(end);
}

// Gives every test its own directory, agent files and clock, and builds client states over them. A
// test writes files, moves the clock and asks the state's manager; no real waiting is needed. The
// modification seconds set on route files are separate from the clock: the manager compares them
// with that of its last good load, not with the current time.
class StaticRouteTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000;

  // A new state starts with an empty table, no heartbeat open and no reload behind it, while it
  // shares directory and clock with the states made before. Tests make a second one to get a first
  // lookup again without waiting out the 4 s.
  std::unique_ptr<ClientState> NewState() {
    Options o;
    o.baseDir = dir_.path();
    o.clock = clock_;
    return std::make_unique<ClientState>(o);
  }
  int64_t Now() const { return WallSeconds(*clock_); }
  void Advance(int seconds) { clock_->Advance(std::chrono::seconds(seconds)); }
  // Writes a route file whole and gives it the modification second `mtime`.
  void Routes(std::string_view name, const std::string& text, int64_t mtime) {
    // The text goes first and the time second, since writing the file would change its
    // modification time again. A failed ASSERT leaves this helper but not the test that called it;
    // the test is still marked as failed.
    ASSERT_TRUE(files_.WriteText(name, text));
    ASSERT_TRUE(files_.SetModified(name, mtime));
  }
  // The server GetRoute picks, "ip:port", or "error: " and the message.
  static std::string Pick(StaticRouteMgr& mgr, int32_t modid, int32_t cmd) {
    // The starting values are markers: a pick that returned true without setting the address would
    // show "unset", and one that wrote to the error text would fail the check below.
    std::string ip = "unset";
    uint16_t port = 0;
    std::string err = "untouched";
    if (!mgr.GetRoute(modid, cmd, ip, port, err)) return "error: " + LineAsN(err);
    EXPECT_EQ(err, "untouched") << "a pick leaves the error text alone";
    return ip + ":" + std::to_string(port);
  }

  // Members are built in the order they are declared, so the directory has to come before
  // `files_`, which takes its path.
  testing_support::TempDir dir_{"ruvoapi"};
  testing_ruvoagent::AgentFiles files_{dir_.path()};
  // The 123456 microseconds leave the second at kStart and give the default draw a seed other than
  // 0.
  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>(
      cx_common::WallTime(std::chrono::seconds(kStart) + std::chrono::microseconds(123456)));
};

// Covers both sides of the 1 s limit. A beat at now - 1 differs by 1, which is not more than 1, so
// the agent is alive; now - 2 differs by 2 and is dead. For now + 1 the unsigned difference wraps
// to a huge number, hence dead.
TEST_F(StaticRouteTest, HeartbeatTable) {
  struct Case {
    const char* name;
    int64_t offset;  // of the heartbeat from the test's second
    bool dead;
  };
  const Case cases[] = {
      {"now", 0, false},    {"now - 1", -1, false},       {"now - 2", -2, true},
      {"now + 1", 1, true}, {"an hour old", -3600, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files_.WriteHeartbeat(Now() + c.offset));
    // A new state per case opens the heartbeat within the call itself: `_last_map_tm` starts at 0,
    // so the 30 s wait is long over and no OpenHeartbeat is needed.
    auto state = NewState();
    EXPECT_EQ(state->g_static_route_mgr.IsSwitchToStatic(Now()), c.dead) << c.name;
  }
}

TEST_F(StaticRouteTest, HeartbeatRewrittenInPlaceIsFollowed) {
  ASSERT_TRUE(files_.WriteHeartbeat(Now()));
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  EXPECT_FALSE(mgr.IsSwitchToStatic(Now()));
  EXPECT_TRUE(mgr.IsSwitchToStatic(Now() + 2)) << "no new beat for 2 s";
  ASSERT_TRUE(files_.WriteHeartbeat(Now() + 2));
  EXPECT_FALSE(mgr.IsSwitchToStatic(Now() + 2));
  // Cut short while held: absent, so alive, and no fault (a mapping of it would fault).
  std::filesystem::resize_file(files_.Path(kHeartbeatFile), 4);
  // The last full beat is 100 s old here and would mean dead; the 4 bytes left are a short read,
  // which counts as alive.
  EXPECT_FALSE(mgr.IsSwitchToStatic(Now() + 100));
  std::filesystem::resize_file(files_.Path(kHeartbeatFile), 0);
  EXPECT_FALSE(mgr.IsSwitchToStatic(Now() + 100));
  // At the same `now` as the short reads the answer turns to dead once the file holds a full, old
  // beat again, so a short read leaves no lasting verdict.
  ASSERT_TRUE(files_.WriteHeartbeat(Now()));
  EXPECT_TRUE(mgr.IsSwitchToStatic(Now() + 100));
}

TEST_F(StaticRouteTest, HeartbeatNotThereIsTriedAgainAfter30Seconds) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // files are handed in as the argument.
    void (*make)(const testing_ruvoagent::AgentFiles& files);  // what stands at the path first
    std::string why;                                           // the reason of the first failed try, after the path
  };
  const Case cases[] = {
      {"missing", [](const testing_ruvoagent::AgentFiles&) {}, ",errno=2,No such file or directory\n"},
      {"4 bytes",
       [](const testing_ruvoagent::AgentFiles& f) { PutFile(f.Path(kHeartbeatFile), std::string("\1\2\3\4", 4)); },
       ",errno=61,No data available\n"},
      {"empty", [](const testing_ruvoagent::AgentFiles& f) { PutFile(f.Path(kHeartbeatFile), ""); },
       ",errno=61,No data available\n"},
      {"writable by others",
       [](const testing_ruvoagent::AgentFiles& f) {
         // A complete stamp, so the file's mode is the one thing left that can get it refused.
         PutFile(f.Path(kHeartbeatFile), StampBytes(1));
         ::chmod(f.Path(kHeartbeatFile).c_str(), 0666);
       },
       ",writable by others\n"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, its mode included.
    std::filesystem::remove(files_.Path(kHeartbeatFile));
    c.make(files_);
    auto state = NewState();
    StaticRouteMgr& mgr = state->g_static_route_mgr;
    mgr.OpenHeartbeat();  // the start-up's try
    const int64_t t = Now();
    std::string why;
    // The failed try of OpenHeartbeat does not start the 30 s wait: this call, in the same second,
    // tries again and reports its reason. Its own failure at `t` is what the 29 s and 30 s below
    // are counted from.
    EXPECT_FALSE(mgr.IsSwitchToStatic(t, &why)) << c.name;
    // A file that opens but is turned down for its mode gets another wording than one that cannot
    // be opened or is too short.
    const bool refused = c.why == ",writable by others\n";
    EXPECT_EQ(LineAsN(why), std::string("FILE[static_route] LINE[n]:") +
                                (refused ? "refused heartbeat file=" : "fail to open heartbeat file=") +
                                files_.Path(kHeartbeatFile) + c.why)
        << c.name;
    // The agent's file as it should be, an hour old: dead once it is read.
    std::filesystem::remove(files_.Path(kHeartbeatFile));
    // From here on a successful open would show as dead, so "alive" at t + 29 proves that the file
    // was not tried, as does `why` keeping its text.
    ASSERT_TRUE(files_.WriteHeartbeat(t - 3600));
    why = "no try";
    EXPECT_FALSE(mgr.IsSwitchToStatic(t + 29, &why)) << c.name << ": 29 s after the failed try";
    EXPECT_EQ(why, "no try") << c.name;
    EXPECT_TRUE(mgr.IsSwitchToStatic(t + 30)) << c.name << ": 30 s after it";
  }
}

TEST_F(StaticRouteTest, StartUpOpensTheHeartbeat) {
  ASSERT_TRUE(files_.WriteHeartbeat(Now() - 3600));
  auto state = NewState();
  ASSERT_TRUE(state->StartUp());
  // Held from the start: the file's name no longer matters.
  std::filesystem::remove(files_.Path(kHeartbeatFile));
  // A missing heartbeat counts as alive, so "dead" can come only from the file that StartUp opened
  // before the name was removed.
  EXPECT_TRUE(state->g_static_route_mgr.IsSwitchToStatic(Now()));
}

TEST_F(StaticRouteTest, RouteFileTable) {
  const std::string base = "1 2 10.0.0.1 80 5\n1 2 10.0.0.2 81 7\n3 4 10.0.0.3 82 0\n";
  // Weights 5 and 7 give the running totals 5 and 12. Service id 3/4 is kept although its one
  // weight is 0, with no totals to pick from.
  const std::string baseShown = "1/2: 10.0.0.1:80 w5 10.0.0.2:81 w7 [0@5 1@12 ]; 3/4: 10.0.0.3:82 w0 []; ";
  struct Case {
    const char* name;
    int version;  // 1: format 2, 0: format 1
    std::string text;
    std::optional<std::string> shown;  // the table after the load; none: rejected, the base stays
  };
  const std::nullopt_t rejected = std::nullopt;
  // The NUL case passes its length of 20, because a plain literal would end at the NUL and look
  // like a line with too few fields. The two cases around 2147483647 differ by one: 2147483646 + 1
  // just fits, 2147483647 + 1 does not.
  const Case cases[] = {
      {"base", 1, base, baseShown},
      {"a tab between fields", 1, "1\t2 10.0.0.1 80 5\n", rejected},
      {"a CRLF line end", 1, "1 2 10.0.0.1 80 5\r\n", rejected},
      {"a CRLF line end, format 1", 0, "1 2 10.0.0.1 80\r\n", rejected},
      {"three octets", 1, "1 2 1.2.3 80 5\n", rejected},
      {"an octet above 255", 1, "1 2 1.2.3.256 80 5\n", rejected},
      {"a NUL inside the address", 1, std::string("1 2 10.0.0.1\0x 80 5\n", 20), rejected},
      {"port 65536", 1, "1 2 10.0.0.1 65536 5\n", rejected},
      {"port -1", 1, "1 2 10.0.0.1 -1 5\n", rejected},
      {"ports 0 and 65535", 1, "1 2 10.0.0.1 0 5\n1 2 10.0.0.1 65535 5\n",
       "1/2: 10.0.0.1:0 w5 10.0.0.1:65535 w5 [0@5 1@10 ]; "},
      {"modid 007", 1, "007 2 10.0.0.1 80 5\n", rejected},
      {"format 2 without a weight", 1, "1 2 10.0.0.1 80\n", rejected},
      {"a weight 0x10", 1, "1 2 10.0.0.1 80 0x10\n", rejected},
      {"too few fields, format 1", 0, "1 2 10.0.0.1\n", rejected},
      {"an empty line", 1, "1 2 10.0.0.1 80 5\n\n1 2 10.0.0.2 80 5\n", rejected},
      {"only a line end", 1, "\n", rejected},
      {"only spaces", 1, "   \n", rejected},
      {"an empty file", 1, "", ""},
      {"a repeated address and port keeps the first weight", 1,
       "1 2 10.0.0.1 80 5\n1 2 10.0.0.1 80 9\n1 2 10.0.0.1 81 1\n5 6 10.0.0.1 80 2\n",
       "1/2: 10.0.0.1:80 w5 10.0.0.1:81 w1 [0@5 1@6 ]; 5/6: 10.0.0.1:80 w2 [0@2 ]; "},
      {"runs of spaces, later tokens, no last line end", 1, "  1   2  10.0.0.1 80 5 and more\n1 2 10.0.0.2 80 6",
       "1/2: 10.0.0.1:80 w5 10.0.0.2:80 w6 [0@5 1@11 ]; "},
      {"weights 0 and below are kept but never counted", 1,
       "1 2 10.0.0.1 80 -5\n1 2 10.0.0.2 80 0\n1 2 10.0.0.3 80 3\n",
       "1/2: 10.0.0.1:80 w-5 10.0.0.2:80 w0 10.0.0.3:80 w3 [2@3 ]; "},
      {"totals up to 2147483647", 1, "1 2 10.0.0.1 80 2147483646\n1 2 10.0.0.2 80 1\n",
       "1/2: 10.0.0.1:80 w2147483646 10.0.0.2:80 w1 [0@2147483646 1@2147483647 ]; "},
      {"totals above 2147483647", 1, "1 2 10.0.0.1 80 2147483647\n1 2 10.0.0.2 80 1\n", rejected},
      {"format 1: weight 100 each, a fifth token ignored", 0, "1 2 10.0.0.1 80\n1 2 10.0.0.2 81 7\n",
       "1/2: 10.0.0.1:80 w100 10.0.0.2:81 w100 [0@100 1@200 ]; "},
      {"negative ids", 1, "-1 -2 10.0.0.1 80 5\n", "-1/-2: 10.0.0.1:80 w5 [0@5 ]; "},
      // 98 characters and the line end fill the 100-byte buffer; one more splits the line and
      // leaves a piece of spaces.
      {"a line of 99 bytes", 1, "1 2 10.0.0.1 80 5" + std::string(81, ' ') + "\n", "1/2: 10.0.0.1:80 w5 [0@5 ]; "},
      {"a line of 100 bytes", 1, "1 2 10.0.0.1 80 5" + std::string(82, ' ') + "\n", rejected},
  };
  const std::string path = dir_.Path("routes");
  for (const auto& c : cases) {
    StaticRouteTable table;
    int64_t mtime = 0;
    std::string err;
    PutFile(path, base);
    // Each case starts from a loaded base table, so a rejected load has something to preserve and
    // a good one has to replace it entirely, not add to it.
    ASSERT_TRUE(LoadStaticRoutes(path, 1, table, mtime, err)) << err;
    ASSERT_TRUE(files_.WriteText("routes", c.text));
    // A marker second: a good load must report it, while a rejected one must leave the base file's
    // second, which comes from the system clock, in `mtime`.
    ASSERT_TRUE(files_.SetModified("routes", kStart - 50));
    err.clear();
    const bool loaded = LoadStaticRoutes(path, c.version, table, mtime, err);
    EXPECT_EQ(loaded, c.shown.has_value()) << c.name;
    if (c.shown) {
      EXPECT_EQ(ShowRoutes(table), *c.shown) << c.name;
      EXPECT_EQ(mtime, kStart - 50) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(ShowRoutes(table), baseShown) << c.name << ": the table in force stays";
      EXPECT_NE(mtime, kStart - 50) << c.name;
      EXPECT_EQ(LineAsN(err), "FILE[static_route] LINE[n] invalid format file=" + path + "\n") << c.name;
    }
  }
}

TEST_F(StaticRouteTest, RouteFileNotReadable) {
  StaticRouteTable table;
  int64_t mtime = 7;
  std::string err;
  const std::string missing = dir_.Path("none");
  EXPECT_FALSE(LoadStaticRoutes(missing, 1, table, mtime, err));
  EXPECT_EQ(LineAsN(err), "FILE[static_route] LINE[n]:fail to open static route file=" + missing +
                              ",errno=2,No such file or directory\n");
  const std::string open = dir_.Path("open");
  PutFile(open, "1 2 10.0.0.1 80 5\n");
  ::chmod(open.c_str(), 0646);
  EXPECT_FALSE(LoadStaticRoutes(open, 1, table, mtime, err));
  // `err` still held the message of the missing file, so the exact match also shows that a failing
  // load replaces the text rather than adding to it.
  EXPECT_EQ(LineAsN(err), "FILE[static_route] LINE[n]:refused static route file=" + open + ",writable by others\n");
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(mtime, 7);
  // Messages are cut to 511 characters.
  const std::string longPath = dir_.Path(std::string(600, 'x'));
  EXPECT_FALSE(LoadStaticRoutes(longPath, 1, table, mtime, err));
  // The 600-character name alone is longer than the limit, so the message is cut inside the path
  // and its reason is lost; the prefix survives.
  EXPECT_EQ(err.size(), 511u);
  EXPECT_EQ(err.rfind("FILE[static_route] LINE[", 0), 0u);
}

TEST_F(StaticRouteTest, FormatTwoPreferredFormatOneWhenItGoes) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 1\n1 2 10.0.0.2 80 3\n", kStart - 100);
  Routes(kStaticRoutesV1File, "1 2 10.0.0.7 80\n1 2 10.0.0.8 80\n", kStart - 90);
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  std::vector<uint32_t> draws;
  // Each pick takes one number off the front, so `draws` must hold at least as many numbers as
  // picks follow; front() on an empty vector is undefined.
  mgr.SetDraw([&draws] {
    const uint32_t n = draws.front();
    draws.erase(draws.begin());
    return n;
  });
  // The total is 1 + 3 = 4. Draw 0 gives 0 mod 4 + 1 = 1, reached by the first total, 1; draw 1
  // gives 2, first reached by the second total, 4.
  draws = {0, 1};
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80");
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.2:80");
  EXPECT_EQ(ShowRoutes(mgr.Table()), "1/2: 10.0.0.1:80 w1 10.0.0.2:80 w3 [0@1 1@4 ]; ");
  ASSERT_TRUE(files_.Remove(kStaticRoutesV2File));
  // Five seconds pass the 4 s limit. The reload also needs the two files to differ in modification
  // second, as the check compares seconds and not file names.
  Advance(5);
  // Now the total is 200: draw 99 gives 100, which the first total just reaches, and draw 100
  // gives 101, which falls to the second server.
  draws = {99, 100};
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.7:80");
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.8:80");
  EXPECT_EQ(ShowRoutes(mgr.Table()), "1/2: 10.0.0.7:80 w100 10.0.0.8:80 w100 [0@100 1@200 ]; ");
}

TEST_F(StaticRouteTest, RefusedFormatTwoFileCountsAsMissing) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 1\n", kStart - 100);
  Routes(kStaticRoutesV1File, "1 2 10.0.0.7 80\n", kStart - 90);
  ::chmod(files_.Path(kStaticRoutesV2File).c_str(), 0646);
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  std::string err;
  EXPECT_TRUE(mgr.IsNeedReload(static_cast<uint64_t>(Now()), &err)) << "format 1 is chosen";
  EXPECT_EQ(LineAsN(err), "FILE[static_route] LINE[n]:refused static route file=" + files_.Path(kStaticRoutesV2File) +
                              ",writable by others\n");
  // IsNeedReload loaded nothing; the lookup repeats the check and then loads the format 1 file.
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.7:80");
  ::chmod(files_.Path(kStaticRoutesV1File).c_str(), 0646);
  // The first state has a table by now and is within 4 s of its reload, so it could not show the
  // case where both files are refused.
  auto other = NewState();
  EXPECT_FALSE(other->g_static_route_mgr.IsNeedReload(static_cast<uint64_t>(Now())));
  EXPECT_EQ(Pick(other->g_static_route_mgr, 1, 2),
            "error: FILE[static_route] LINE[n][GetRoute],sid_map is empty,mod[1] cmd[2]\n");
}

TEST_F(StaticRouteTest, ReloadTiming) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 5\n", kStart - 100);
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80") << "the first lookup loads the table";

  Advance(1);
  Routes(kStaticRoutesV2File, "1 2 10.0.0.2 80 5\n", kStart - 50);
  Advance(3);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80") << "4 s after the reload: the file is not looked at";
  EXPECT_FALSE(mgr.IsNeedReload(static_cast<uint64_t>(Now())));
  Advance(1);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.2:80") << "5 s after: a new second, reloaded";

  // A new text under the same modification second is not read...
  Routes(kStaticRoutesV2File, "1 2 10.0.0.3 80 5\n", kStart - 50);
  // The check runs, but the second equals that of the last good load, so the new text goes
  // unnoticed.
  Advance(5);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.2:80");
  Advance(5);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.2:80") << "an unchanged second is looked at again, still no reload";
  // ... until the second changes.
  ASSERT_TRUE(files_.SetModified(kStaticRoutesV2File, kStart - 40));
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.3:80") << "no reload since the last one: looked at on each lookup";
}

TEST_F(StaticRouteTest, TornFileIsReadAgainAtTheNextCheck) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 5\n", kStart - 100);
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80");
  // Caught half-written: rejected, the table stays.
  Routes(kStaticRoutesV2File, "1 2 10.0.0.2 80 5\n1 2 10.0.", kStart - 50);
  Advance(5);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80");
  std::string err;
  // Called directly because GetRoute drops the messages of its reload. This skips the 4 s check
  // and fails on the same half-written file.
  EXPECT_FALSE(mgr.ReloadRouteTb(err));
  EXPECT_EQ(LineAsN(err), "FILE[static_route] LINE[n] invalid format file=" + files_.Path(kStaticRoutesV2File) + "\n");
  // The agent's finished file lands in the same second.
  Routes(kStaticRoutesV2File, "1 2 10.0.0.2 80 5\n1 2 10.0.0.3 80 5\n", kStart - 50);
  // A rejected reload starts the 4 s wait as well: exactly 4 s later the finished file is not
  // looked at yet.
  Advance(4);
  EXPECT_EQ(Pick(mgr, 1, 2), "10.0.0.1:80") << "still at most one check per 4 s";
  Advance(1);
  // The comma operator runs the pick first, for its reload, and throws its text away; then the
  // table is copied. Either server could be picked here, so the table is compared and not the
  // server.
  EXPECT_EQ(ShowRoutes((Pick(mgr, 1, 2), mgr.Table())), "1/2: 10.0.0.2:80 w5 10.0.0.3:80 w5 [0@5 1@10 ]; ")
      << "the rejected file is read again at the next check";
}

TEST_F(StaticRouteTest, WeightedPick) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 1\n1 2 10.0.0.2 81 3\n5 6 10.0.0.5 80 0\n5 6 10.0.0.6 80 -1\n",
         kStart - 100);
  auto state = NewState();
  StaticRouteMgr& mgr = state->g_static_route_mgr;
  uint32_t n = 0;
  mgr.SetDraw([&n] { return n; });
  struct Case {
    uint32_t draw;  // r = draw mod 4 + 1
    const char* server;
  };
  // Draw 4294967295 checks that the remainder is taken before 1 is added: 4294967295 mod 4 + 1 = 4
  // picks the second server, whereas adding first would wrap to 0.
  const Case cases[] = {{0, "10.0.0.1:80"}, {1, "10.0.0.2:81"}, {2, "10.0.0.2:81"},
                        {3, "10.0.0.2:81"}, {4, "10.0.0.1:80"}, {4294967295u, "10.0.0.2:81"}};
  for (const auto& c : cases) {
    n = c.draw;
    EXPECT_EQ(Pick(mgr, 1, 2), c.server) << "draw " << c.draw;
  }
  // The weights 0 and -1 give no running total, so the service id is found but has no server to
  // pick, unlike 9/9 below, which is not in the table.
  EXPECT_EQ(Pick(mgr, 5, 6), "error: FILE[static_route] LINE[n][GetRoute],fail to get rand node,mod[5] cmd[6]\n");
  EXPECT_EQ(Pick(mgr, 9, 9), "error: FILE[static_route] LINE[n][GetRoute],NOT FOUND,invalid mod[9] cmd[9]\n");

  // An empty file is a valid, empty table.
  Routes(kStaticRoutesV2File, "", kStart - 90);
  Advance(5);
  // An empty table has its own message, so the lookup of 1/2 no longer ends in "NOT FOUND".
  EXPECT_EQ(Pick(mgr, 1, 2), "error: FILE[static_route] LINE[n][GetRoute],sid_map is empty,mod[1] cmd[2]\n");
  auto bare = NewState();
  ASSERT_TRUE(files_.Remove(kStaticRoutesV2File));
  EXPECT_EQ(Pick(bare->g_static_route_mgr, 1, 2),
            "error: FILE[static_route] LINE[n][GetRoute],sid_map is empty,mod[1] cmd[2]\n")
      << "no file at all";
}

TEST_F(StaticRouteTest, DefaultDrawIsTheProcessGeneratorReseededFromTheClock) {
  Routes(kStaticRoutesV2File, "1 2 10.0.0.1 80 1\n1 2 10.0.0.2 81 1\n1 2 10.0.0.3 82 1\n1 2 10.0.0.4 83 1\n",
         kStart - 100);
  auto state = NewState();
  const char* const servers[] = {"10.0.0.1:80", "10.0.0.2:81", "10.0.0.3:82", "10.0.0.4:83"};
  // Four weights of 1 give the totals 1 to 4, so the remainder itself is the server's index. The
  // six steps run from 123456 to 813011 microseconds and stay within one second, so the table is
  // loaded once and just the seed changes.
  for (int step = 0; step < 6; ++step) {
    const int32_t micros = WallMicros(*clock_);
    // Repeats what the pick should do: seed with the clock's microseconds and take the first
    // number. The generator is shared by the whole process, so another rand() in between would
    // spoil the expected value.
    std::srand(static_cast<unsigned>(micros));
    const int want = std::rand() % 4;
    std::srand(1);  // whatever came before, the pick reseeds
    EXPECT_EQ(Pick(state->g_static_route_mgr, 1, 2), servers[want]) << "microseconds " << micros;
    clock_->Advance(std::chrono::microseconds(137911));
  }
}

}  // namespace
}  // namespace ruvoapi
