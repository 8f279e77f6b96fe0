/*
 * Checks the path building of LogFilePath on its own, then ConfigLoggers on real temporary
 * directories. The loggers configured here belong to the process-wide registry and stay in place
 * after a test, so each ConfigLoggers test first configures the state it relies on.
 */
#include "vestrel/api/loggers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::api {
namespace {

namespace fs = std::filesystem;

// Without a leading slash, since `dir / f` with an absolute `f` would drop `dir`.
const std::array<const char*, 5> kFiles = {"base/vestrel.log", "stat/vestrel-stat.log", "detect/vestrel-detect.log",
                                           "statReport/vestrel-statReport.log", "network/vestrel-network.log"};

// The process id keeps parallel runs apart, and the removal clears what an earlier run with the
// same id may have left.
fs::path TempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vestrel-loggers-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

log::Logger* Slot(int kind) { return log::Loggers(model::Version::kCurrent).GetLogger(static_cast<log::LoggerKind>(kind)); }

// Writes at info level, so the loggers must be configured at info or lower for the lines to count.
void WriteEach() {
  for (int k = 0; k < log::MaxLogger; ++k) Slot(k)->Infof("written by {}", k);
}

TEST(LogFilePath, JoinsAndCleans) {
  struct Case {
    std::string dir, file, want;
  };
  // In the third case "y" and ".." cancel out and the double slash and "." vanish, leaving
  // "/tmp/x".
  const std::vector<Case> cases = {
      {"/tmp/x", "/base/vestrel.log", "/tmp/x/base/vestrel.log"},
      {"/tmp/x/", "/base/vestrel.log", "/tmp/x/base/vestrel.log"},
      {"/tmp//x/./y/..", "/base/vestrel.log", "/tmp/x/base/vestrel.log"},
      {"logs", "/stat/vestrel-stat.log", "logs/stat/vestrel-stat.log"},
      {"./logs", "/stat/vestrel-stat.log", "logs/stat/vestrel-stat.log"},
      {"", "/stat/vestrel-stat.log", "/stat/vestrel-stat.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFilePath(c.dir, c.file), c.want) << c.dir;
}

TEST(ConfigLoggers, MakesTheFiveFilesUnderTheDirectory) {
  const fs::path dir = TempDir("plain");
  // Level 2 lets info through and holds debug back, as the two level checks below show.
  ASSERT_TRUE(ConfigLoggers(dir.string(), 2).has_value());
  WriteEach();
  for (const char* f : kFiles) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(Slot(log::BaseLogger)->IsLevelEnabled(log::DebugLog));
  EXPECT_TRUE(Slot(log::BaseLogger)->IsLevelEnabled(log::InfoLog));
  fs::remove_all(dir);
}

TEST(LogFilePath, LeadingHomeIsTheHomeDirectory) {
  const std::string home = algorithm::HomeDir().value_or(".");
  EXPECT_EQ(LogFilePath("$HOME/logs", "/base/vestrel.log"), home + "/logs/base/vestrel.log");
  EXPECT_EQ(LogFilePath("$HOME//logs/", "/network/vestrel-network.log"), home + "/logs/network/vestrel-network.log");
  EXPECT_EQ(LogFilePath("x/$HOME", "/base/vestrel.log"), "x/$HOME/base/vestrel.log") << "only a leading one";
}

TEST(ConfigLoggers, RefusedLevelFailsAtTheBaseLoggerAndChangesNothing) {
  const fs::path dir = TempDir("refused");
  ASSERT_TRUE(ConfigLoggers(dir.string(), 3).has_value());
  // The addresses are kept to show later that the refused call did not put new loggers in the
  // registry.
  std::vector<log::Logger*> before;
  for (int k = 0; k < log::MaxLogger; ++k) before.push_back(Slot(k));

  const fs::path other = TempDir("refused-other");
  // Base is the first logger in the table, so an invalid level fails there and the other four are
  // not tried.
  auto st = ConfigLoggers(other.string(), 7);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("fail to ConfigBaseLogger: ", 0), 0u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("logLevel must be in [0, 6], now is 7"), std::string::npos) << st.error().Text();
  for (int k = 0; k < log::MaxLogger; ++k) EXPECT_EQ(Slot(k), before[k]) << "logger " << k << " kept";
  // Level 3 from the first call is still in force: warn passes, info does not.
  EXPECT_TRUE(Slot(log::BaseLogger)->IsLevelEnabled(log::WarnLog));
  EXPECT_FALSE(Slot(log::BaseLogger)->IsLevelEnabled(log::InfoLog));
  EXPECT_FALSE(fs::exists(other / "base")) << "nothing was made for the refused directory";
  fs::remove_all(dir);
  fs::remove_all(other);
}

}  // namespace
}  // namespace vestrel::api
