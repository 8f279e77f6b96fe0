/*
 * Tests the logging options, the file logger and the registry that holds one logger per kind. File
 * tests write through real loggers into a temporary directory and read the text back, covering
 * layout, levels, rotation, closing and concurrent writers. Registry tests mostly use a recording
 * logger instead, which shows what was created, in what order, and whether a replaced logger was
 * closed after its successor took the slot. A formatter that counts its calls shows that
 * suppressed entries cost no formatting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "vestrel/pkg/log/file_logger.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::Version;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// text comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether `text` has the shape of `pattern`, where '#' stands for any digit.
bool HasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // '#' demands a digit, every other pattern character must match itself. The cast matters
    // because isdigit is undefined for negative char values.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Gives each test its own directory and helpers that build a file logger writing into it.
class LogDirTest : public ::testing::Test {
 protected:

  // Starts from the base logger's defaults so that the options pass as complete, then redirects
  // the file into the test directory and sets the level.
  Options FileOptions(const std::string& file, int level = InfoLog) const {
    Options o = DefaultOptions(BaseLogger);
    o.RotateOutputPath = (dir_ / file).string();
    o.LogLevel = level;
    return o;
  }
  // Calls the creator directly, without a registry. A failure is recorded here and yields null,
  // which is why most callers assert the pointer before using it.
  std::shared_ptr<Logger> Make(const Options& o, cx_common::ClockPtr clock = nullptr, Version v = Version::kCurrent) {
    // InfoLog is the default level that the creator falls back to when the options carry a
    // negative one.
    cx_common::Result<std::shared_ptr<Logger>> l = FileLogger::Creator(v, std::move(clock))("base", o, InfoLog);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  // Must stay before dir_, which is initialized from it: members are built in declaration order.
  testing_support::TempDir tmp_{"vestrel-log"};
  const fs::path dir_{tmp_.path()};
};

// An otherwise untouched Options fails the path check and the three rotation checks. Its level 0
// would be valid (trace), so 7 is set to make the fifth check fail too.
TEST(Options, VerifyCollectsEveryFailureInOrder) {
  Options o;
  o.LogLevel = 7;
  std::optional<cx_common::Error> e = o.Verify();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message(),
            "5 errors occurred:\n\t* RotateOutputPath is required\n\t* RotationMaxBackups is required\n\t* "
            "RotationMaxAge is required\n\t* RotationMaxSize is required\n\t* logLevel must be in [0, 6], now is 7\n\n");
  // The list must also survive as a typed error, not just as text, so that callers can count the
  // failures.
  ASSERT_NE(model::CollectedError::Of(*e), nullptr);
  EXPECT_EQ(model::CollectedError::Of(*e)->Size(), 5u);

  // With the other defaults valid, only the level can fail, which also checks the singular "1
  // error occurred".
  Options neg = DefaultOptions(StatLogger);
  neg.LogLevel = -1;
  ASSERT_TRUE(neg.Verify().has_value());
  EXPECT_EQ(neg.Verify()->Message(), "1 error occurred:\n\t* logLevel must be in [0, 6], now is -1\n\n");
  // 6 is the upper bound and still allowed: it means that nothing is written.
  Options six = DefaultOptions(StatLogger);
  six.LogLevel = 6;
  EXPECT_EQ(six.Verify(), std::nullopt);
  EXPECT_EQ(DefaultOptions(NetworkLogger).Verify(), std::nullopt);
}

TEST(Options, DefaultsAndText) {
  // Indexed by the LoggerKind value, so the order here must follow that enumeration.
  const char* files[] = {"./vestrel/log/base/vestrel.log", "./vestrel/log/stat/vestrel-stat.log",
                         "./vestrel/log/statReport/vestrel-statReport.log", "./vestrel/log/detect/vestrel-detect.log",
                         "./vestrel/log/network/vestrel-network.log"};
  for (int k = 0; k < MaxLogger; ++k) {
    Options o = DefaultOptions(static_cast<LoggerKind>(k));
    EXPECT_EQ(o.RotateOutputPath, files[k]);
    EXPECT_EQ(o.ErrorOutputPaths, std::vector<std::string>{"stderr"});
    EXPECT_TRUE(o.OutputPaths.empty());
    EXPECT_EQ(o.RotationMaxSize, 50);
    EXPECT_EQ(o.RotationMaxAge, 30);
    EXPECT_EQ(o.RotationMaxBackups, 5);
    EXPECT_EQ(o.LogLevel, 2);
  }
  Options o = DefaultOptions(BaseLogger);
  // The entry with a space shows that the list is printed unquoted, with single spaces between
  // entries.
  o.OutputPaths = {"stdout", "a b"};
  EXPECT_EQ(o.String(),
            "{OutputPaths:[stdout a b] ErrorOutputPaths:[stderr] RotateOutputPath:./vestrel/log/base/vestrel.log "
            "RotationMaxSize:50 RotationMaxAge:30 RotationMaxBackups:5 LogLevel:2}");
}

// Compares the complete file with the expected text, one line per logging method. Fatalf is left
// out because it would end the process.
TEST_F(LogDirTest, LinesFollowTheLayout) {
  // A fixed time, so the whole line can be checked.
  const auto wall = std::chrono::system_clock::from_time_t(1709647629) + 123456us;
  // The fake clock stands still, so all five lines carry the same time stamp.
  auto clock = std::make_shared<cx_common::FakeClock>(wall);
  auto l = Make(FileOptions("a/vestrel.log", TraceLog), clock);
  ASSERT_TRUE(l);
  // The number of the first logging call. The five calls must directly follow this statement on
  // consecutive lines, since the expected callers are computed as line, line + 1 up to line + 4;
  // anything inserted between them breaks the test.
  const unsigned line = std::source_location::current().line() + 1;
  l->Infof("get connection of {} for {}", "10.0.0.1:8081", "svc%s");
  l->Tracef("100% done, no values");
  l->Warnf("w");
  l->Errorf("e{}", 1);
  l->Debugf("d");

  std::time_t secs = 1709647629;
  std::tm tm{};
  // The expected stamp is built in the machine's own zone, as the logger does, so the test does
  // not depend on where it runs.
  localtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string t = std::string(stamp) + ".123456Z";
  const std::string caller = "log/log_test.cpp:";
  // "svc%s" and "100% done" must come out unchanged, as percent signs mean nothing to fmt. The
  // trace entry on the second line reads "debug".
  const std::string want = t + "\tinfo\tbase\t" + caller + std::to_string(line) + "\tget connection of 10.0.0.1:8081 for svc%s\n" +
                           t + "\tdebug\tbase\t" + caller + std::to_string(line + 1) + "\t100% done, no values\n" +
                           t + "\twarn\tbase\t" + caller + std::to_string(line + 2) + "\tw\n" +
                           t + "\terror\tbase\t" + caller + std::to_string(line + 3) + "\te1\n" +
                           t + "\tdebug\tbase\t" + caller + std::to_string(line + 4) + "\td\n";
  // Read while the logger is still open, so the lines must be visible without a Close.
  EXPECT_EQ(ReadAll(dir_ / "a/vestrel.log"), want);
  EXPECT_EQ(std::dynamic_pointer_cast<DirLogger>(l)->GetLogDir(), (dir_ / "a").string());
}

// Goes through a normal threshold, the level that silences everything, and the two out-of-range
// values that the creator adjusts instead of refusing.
TEST_F(LogDirTest, LevelsDecideWhatIsWritten) {
  auto l = Make(FileOptions("lv.log", WarnLog));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->IsLevelEnabled(InfoLog));
  EXPECT_TRUE(l->IsLevelEnabled(WarnLog));
  l->Infof("dropped");
  l->Warnf("kept");
  EXPECT_THAT(ReadAll(dir_ / "lv.log"), ::testing::HasSubstr("\tkept\n"));
  EXPECT_THAT(ReadAll(dir_ / "lv.log"), ::testing::Not(::testing::HasSubstr("dropped")));

  auto none = Make(FileOptions("none.log", NoneLog));
  none->Errorf("x");
  // Would end the test process if Fatalf did not check the level before calling Exit.
  none->Fatalf("no exit and no line at level 6");
  // The check is a plain comparison, 6 >= 6, so the silent level itself counts as enabled even
  // though no logging method uses it.
  EXPECT_TRUE(none->IsLevelEnabled(NoneLog));
  // The rotating file is not created until something is written to it.
  EXPECT_FALSE(fs::exists(dir_ / "none.log")) << "nothing written, so no file";

  // The creator caps 9 at level 6, so even fatal entries (5) are below the threshold.
  Options above = FileOptions("above.log", 9);
  auto capped = Make(above);
  EXPECT_FALSE(capped->IsLevelEnabled(FatalLog)) << "9 means none";
  Options neg = FileOptions("neg.log", -1);
  auto dflt = Make(neg);
  EXPECT_TRUE(dflt->IsLevelEnabled(InfoLog)) << "a negative level takes the default, info";
  EXPECT_FALSE(dflt->IsLevelEnabled(DebugLog));
}

// Tries one value on each side of the valid range. The refusal carries the error code, the detail
// and the range message as its cause, and the threshold must still lie between info and warn
// afterwards.
TEST_F(LogDirTest, SetLogLevelRefusesOutOfRangeAndKeepsTheOld) {
  auto l = Make(FileOptions("s.log", WarnLog));
  for (int bad : {7, -1}) {
    cx_common::Status st = l->SetLogLevel(bad);
    ASSERT_FALSE(st.has_value());
    const model::SDKError* sdk = model::AsSDKError(st.error());
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidConfig);
    EXPECT_EQ(sdk->ErrorDetail(), "fail to verify log level");
    ASSERT_NE(sdk->Cause(), nullptr);
    EXPECT_EQ(sdk->Cause()->Text(), "logLevel must be in [0, 6], now is " + std::to_string(bad));
    EXPECT_FALSE(l->IsLevelEnabled(InfoLog));
    EXPECT_TRUE(l->IsLevelEnabled(WarnLog)) << "old level kept";
  }
  // 0 is the lower bound and accepted, in contrast to -1 above.
  ASSERT_TRUE(l->SetLogLevel(TraceLog).has_value());
  EXPECT_TRUE(l->IsLevelEnabled(TraceLog));
  // The logger keeps the version given to its creator and stamps it into its errors.
  auto older = Make(FileOptions("o.log"), nullptr, Version::kOlder);
  cx_common::Status st = older->SetLogLevel(7);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("version: 0.10.3"));
}

// An argument whose formatting can be observed through the counter below.
struct Counted {
  int value;
};
std::atomic<int> formatted{0};

}  // namespace
}  // namespace vestrel::log

// A specialization of fmt's template cannot be declared inside vestrel::log, so that namespace is
// closed around it. It must also come before the first logging call that takes a Counted.
template <>
struct fmt::formatter<vestrel::log::Counted> : fmt::formatter<int> {
  auto format(const vestrel::log::Counted& c, format_context& ctx) const {
    // Counts formatting runs, then leaves the output to the int formatter.
    vestrel::log::formatted.fetch_add(1);
    return fmt::formatter<int>::format(c.value, ctx);
  }
};

namespace vestrel::log {
namespace {

// Two entries below the threshold must leave the counter at 0. The info entry then raises it to 1,
// which proves that the counter works and that the value is formatted once.
TEST_F(LogDirTest, NothingIsFormattedBelowTheLevel) {
  auto l = Make(FileOptions("f.log", InfoLog));
  formatted.store(0);
  l->Debugf("value {}", Counted{1});
  l->Tracef("value {}", Counted{2});
  EXPECT_EQ(formatted.load(), 0);
  l->Infof("value {}", Counted{3});
  EXPECT_EQ(formatted.load(), 1);
}

TEST_F(LogDirTest, RotationPastOneMebibyteKeepsTheBackupCount) {
  Options o = FileOptions("vestrel.log", InfoLog);
  // The smallest size in whole megabytes, which keeps the amount of text needed for several
  // rotations low.
  o.RotationMaxSize = 1;
  o.RotationMaxBackups = 2;
  auto l = Make(o);
  const std::string chunk(1000, 'x');
  // About 4.3 MiB in four bursts: each burst passes 1,048,576 bytes once; the pauses keep the
  // millisecond stamps of the backups apart.
  for (int burst = 0; burst < 4; ++burst) {
    // The messages alone make 1,100,000 bytes a burst, more than one file may hold, so each burst
    // forces a rotation.
    for (int i = 0; i < 1100; ++i) l->Infof("{}", chunk);
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> backups;
  // The cleanup runs on the rotating file's own task.
  const bool trimmed = testing_support::PollUntil([&] {
    // Cleared on each attempt, since the predicate runs repeatedly and would otherwise add up old
    // listings.
    backups.clear();
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // Everything in the directory other than the live file counts as a backup.
      if (name != "vestrel.log") backups.push_back(name);
    }
    return backups.size() <= 2;
  });
  ASSERT_TRUE(trimmed) << backups.size() << " backups";
  // Polling stops at two or fewer; this also rules out that the cleanup removed too many.
  ASSERT_EQ(backups.size(), 2u);
  for (const std::string& b : backups) {
    // The backup's time stamp goes between the file's stem and its extension.
    EXPECT_TRUE(HasShape(b, "vestrel-####-##-##T##-##-##.###.log")) << b;
    EXPECT_LE(fs::file_size(dir_ / b), 1048576u);
    // With lines of roughly one kilobyte, a file is nearly full when it is rotated, so a clearly
    // smaller backup would mean a rotation that came too early.
    EXPECT_GT(fs::file_size(dir_ / b), 1000000u);
  }
  EXPECT_LE(fs::file_size(dir_ / "vestrel.log"), 1048576u);
}

// The rotating file's options are fine here; the failure comes from the extra output, whose parent
// directory does not exist.
TEST_F(LogDirTest, CreatorFailsForASinkItCannotOpen) {
  Options o = FileOptions("x.log");
  o.OutputPaths = {(dir_ / "missing-dir" / "out.log").string()};
  cx_common::Result<std::shared_ptr<Logger>> l = FileLogger::Creator(Version::kCurrent)("base", o, InfoLog);
  ASSERT_FALSE(l.has_value());
}

// A logger that records its lines and whether it was closed, and checks that its slot holds
// another logger by the time it is closed.
class RecordingLogger final : public CloseableLogger {
 public:
  RecordingLogger(LoggerRegistry* reg, LoggerKind kind) : reg_(reg), kind_(kind) {}
  bool IsLevelEnabled(int level) const override { return level >= InfoLog; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  // Copies the text, because the view is only good for the duration of the call.
  void Write(int, const std::source_location&, std::string_view m) override { lines.emplace_back(m); }
  std::string GetLogDir() const override { return "rec"; }
  cx_common::Status Close() override {
    closed = true;
    // Asks the registry from inside Close: true only if the slot already holds a different logger
    // at this moment.
    replacedBeforeClose = reg_->GetLogger(kind_) != this;
    return cx_common::Ok();
  }
  std::vector<std::string> lines;
  bool closed = false;
  bool replacedBeforeClose = false;

 private:
  // Not owned; the registry has to be alive whenever Close runs.
  LoggerRegistry* reg_;
  LoggerKind kind_;
};

// Hands out creators that make recording loggers and remembers each logger and name in order of
// creation.
struct Recorder {
  // Shared ownership keeps a logger inspectable after the registry has let go of it.
  std::vector<std::shared_ptr<RecordingLogger>> made;
  std::vector<std::string> names;
  LoggerCreator Creator(LoggerRegistry* reg) {
    // Captures the recorder by address, so the recorder must stay in place for as long as the
    // creator may be called.
    return [this, reg](const std::string& name, const Options&, int defaultLevel) -> cx_common::Result<std::shared_ptr<Logger>> {
      EXPECT_EQ(defaultLevel, InfoLog);
      names.push_back(name);
      // Finds the slot from the logger's name, as the creator is not told the kind; an unknown
      // name stays at base.
      LoggerKind kind = BaseLogger;
      for (int k = 0; k < MaxLogger; ++k)
        if (LoggerKindName(static_cast<LoggerKind>(k)) == name) kind = static_cast<LoggerKind>(k);
      made.push_back(std::make_shared<RecordingLogger>(reg, kind));
      return std::shared_ptr<Logger>(made.back());
    };
  }
};

// Configures the same slot twice and checks what happens to the first logger, once for each
// version.
TEST(LoggerRegistry, AReplacedLoggerIsClosedInTheCurrentVersionOnly) {
  for (Version v : {Version::kCurrent, Version::kOlder}) {
    LoggerRegistry reg(v);
    Recorder rec;
    reg.RegisterLoggerCreator("rec", rec.Creator(&reg));
    EXPECT_EQ(reg.GetBaseLogger(), nullptr) << "only the default creator fills the slots";
    ASSERT_TRUE(reg.ConfigBaseLogger("rec", DefaultOptions(BaseLogger)).has_value());
    // Same name and options again: this still creates a new logger and replaces the first, as the
    // two entries in rec.made confirm.
    ASSERT_TRUE(reg.ConfigBaseLogger("rec", DefaultOptions(BaseLogger)).has_value());
    ASSERT_EQ(rec.made.size(), 2u);
    EXPECT_EQ(reg.GetBaseLogger(), rec.made[1].get());
    EXPECT_FALSE(rec.made[1]->closed);
    if (v == Version::kCurrent) {
      EXPECT_TRUE(rec.made[0]->closed);
      EXPECT_TRUE(rec.made[0]->replacedBeforeClose) << "closed after the new logger is in the slot";
    } else {
      EXPECT_FALSE(rec.made[0]->closed) << "the older version leaves the replaced logger open";
    }
  }
}

// Goes through three ways a configuration can fail: unknown creator, invalid options, and a
// creator that returns an error. After each one the slot must hold the very same logger as before.
TEST(LoggerRegistry, RefusalsKeepTheSlotsLogger) {
  LoggerRegistry reg(Version::kCurrent);
  Recorder rec;
  reg.RegisterLoggerCreator("rec", rec.Creator(&reg));
  ASSERT_TRUE(reg.ConfigDetectLogger("rec", DefaultOptions(DetectLogger)).has_value());
  Logger* const before = reg.GetDetectLogger();

  cx_common::Status unknown = reg.ConfigDetectLogger("nosuch", DefaultOptions(DetectLogger));
  ASSERT_FALSE(unknown.has_value());
  const model::SDKError* sdk = model::AsSDKError(unknown.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodePluginError);
  EXPECT_EQ(sdk->ErrorDetail(), "configLogger: plugin name nosuch not registered");
  // Nothing lies beneath an unknown name, so there is no cause, unlike in the two cases below.
  EXPECT_EQ(sdk->Cause(), nullptr);
  EXPECT_EQ(reg.GetDetectLogger(), before);

  Options bad = DefaultOptions(DetectLogger);
  // Breaks exactly one check, so the cause lists a single error.
  bad.RotateOutputPath.clear();
  cx_common::Status invalid = reg.ConfigDetectLogger("rec", bad);
  ASSERT_FALSE(invalid.has_value());
  sdk = model::AsSDKError(invalid.error());
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidConfig);
  EXPECT_EQ(sdk->ErrorDetail(), "configLogger: fail to verify options " + bad.String());
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Text(), "1 error occurred:\n\t* RotateOutputPath is required\n\n");
  EXPECT_EQ(reg.GetDetectLogger(), before);
  // Still open: a refused configuration must not close the logger that stays in use.
  EXPECT_FALSE(rec.made[0]->closed);

  reg.RegisterLoggerCreator("failing", [](const std::string&, const Options&, int) -> cx_common::Result<std::shared_ptr<Logger>> {
    return cx_common::Fail("open /x: permission denied");
  });
  cx_common::Status failed = reg.ConfigDetectLogger("failing", DefaultOptions(DetectLogger));
  ASSERT_FALSE(failed.has_value());
  sdk = model::AsSDKError(failed.error());
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidConfig);
  EXPECT_EQ(sdk->ErrorDetail(),
            "configLogger: fail to create logger for plugin failing, options " + DefaultOptions(DetectLogger).String());
  // The creator's own error is kept unchanged as the cause, beneath the registry's description.
  EXPECT_EQ(sdk->Cause()->Text(), "open /x: permission denied");
  EXPECT_EQ(reg.GetDetectLogger(), before);
}

// Registering under the default name is enough to create all the loggers, with no separate
// configuration call.
TEST(LoggerRegistry, DefaultCreatorFillsTheSlotsInOrder) {
  LoggerRegistry reg(Version::kCurrent);
  Recorder rec;
  reg.RegisterLoggerCreator(std::string(kDefaultLoggerCreator), rec.Creator(&reg));
  // The creation order, which is not the enumeration's order: detect comes before statReport here.
  EXPECT_EQ(rec.names, (std::vector<std::string>{"base", "stat", "detect", "statReport", "network"}));
  for (int k = 0; k < MaxLogger; ++k) EXPECT_NE(reg.GetLogger(static_cast<LoggerKind>(k)), nullptr);
}

// Registering a default creator that fails must end the process with status 1 after reporting all
// five failures together.
TEST(LoggerRegistryDeathTest, FailingDefaultsEndTheProcess) {
  // Runs the block in a child process and matches its error output against a regular expression,
  // hence the escaped asterisk and parentheses.
  EXPECT_EXIT(
      {
        LoggerRegistry reg(Version::kCurrent);
        reg.RegisterLoggerCreator(std::string(kDefaultLoggerCreator),
                                  [](const std::string&, const Options&, int) -> cx_common::Result<std::shared_ptr<Logger>> {
                                    return cx_common::Fail("no disk");
                                  });
      },
      ::testing::ExitedWithCode(1),
      "RegisterLoggerCreator failed, errs is 5 errors occurred:\n\t\\* fail to create default base logger zaplog "
      "vestrel-cpp version: 2.5.12, Vestrel-1002\\(ErrCodeAPIInvalidConfig\\): configLogger: fail to create logger "
      "for plugin zaplog");
}

// The default paths are relative, so the test moves into its temporary directory to keep the files
// out of the real working directory.
TEST_F(LogDirTest, DefaultFilesAppearBelowTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  {
    // Scoped so that the registry is gone before the working directory changes back, because its
    // loggers were opened with relative paths.
    LoggerRegistry reg(Version::kCurrent);
    reg.RegisterLoggerCreator(std::string(kDefaultLoggerCreator), FileLogger::Creator(Version::kCurrent));
    const char* dirs[] = {"./vestrel/log/base", "./vestrel/log/stat", "./vestrel/log/statReport",
                          "./vestrel/log/detect", "./vestrel/log/network"};
    for (int k = 0; k < MaxLogger; ++k) {
      auto* l = dynamic_cast<DirLogger*>(reg.GetLogger(static_cast<LoggerKind>(k)));
      ASSERT_NE(l, nullptr);
      // The directory is reported as configured, with its leading "./", not as an absolute path.
      EXPECT_EQ(l->GetLogDir(), dirs[k]);
      l->Infof("hello from {}", LoggerKindName(static_cast<LoggerKind>(k)));
      l->Debugf("below the default level");
    }
  }
  fs::current_path(old);
  const char* files[] = {"vestrel/log/base/vestrel.log", "vestrel/log/stat/vestrel-stat.log",
                         "vestrel/log/statReport/vestrel-statReport.log", "vestrel/log/detect/vestrel-detect.log",
                         "vestrel/log/network/vestrel-network.log"};
  for (int k = 0; k < MaxLogger; ++k) {
    const std::string text = ReadAll(dir_ / files[k]);
    // Each file must hold the line of its own kind, which shows that no two slots share a file or
    // a name.
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("\tinfo\t") + std::string(LoggerKindName(static_cast<LoggerKind>(k))) +
                                          "\tlog/log_test.cpp:"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("below the default level")));
  }
}

// The test keeps its pointer across Close, like a task still holding a replaced logger. The late
// call must return normally and leave no trace in the file.
TEST_F(LogDirTest, ClosedLoggerDropsLaterWrites) {
  auto l = Make(FileOptions("c.log"));
  l->Infof("before");
  ASSERT_TRUE(std::dynamic_pointer_cast<CloseableLogger>(l)->Close().has_value());
  l->Infof("after");
  EXPECT_THAT(ReadAll(dir_ / "c.log"), ::testing::HasSubstr("before"));
  EXPECT_THAT(ReadAll(dir_ / "c.log"), ::testing::Not(::testing::HasSubstr("after")));
}

// Each version has a registry of its own, filled without any setup by the caller, and a level
// changed in one must not show in the other.
TEST(Loggers, VersionsHaveTheirOwnDefaults) {
  LoggerRegistry& cur = Loggers(Version::kCurrent);
  LoggerRegistry& old = Loggers(Version::kOlder);
  EXPECT_NE(&cur, &old);
  for (int k = 0; k < MaxLogger; ++k) {
    auto a = cur.GetLogger(static_cast<LoggerKind>(k));
    auto b = old.GetLogger(static_cast<LoggerKind>(k));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
  }
  ASSERT_TRUE(old.GetBaseLogger()->SetLogLevel(NoneLog).has_value());
  EXPECT_FALSE(old.GetBaseLogger()->IsLevelEnabled(ErrorLog));
  EXPECT_TRUE(cur.GetBaseLogger()->IsLevelEnabled(ErrorLog)) << "the current version keeps its level";
  // Put back because the registry outlives this test.
  ASSERT_TRUE(old.GetBaseLogger()->SetLogLevel(InfoLog).has_value());
}

// Four threads log through the slot while the main thread replaces its logger twenty times, with
// every logger writing to the same file. The test makes no claim about how many lines survive,
// only that those present are complete.
TEST_F(LogDirTest, ManyThreadsLogWhileTheSlotIsReplaced) {
  LoggerRegistry reg(Version::kCurrent);
  reg.RegisterLoggerCreator("file", FileLogger::Creator(Version::kCurrent));
  ASSERT_TRUE(reg.ConfigBaseLogger("file", FileOptions("m.log")).has_value());
  std::vector<std::thread> writers;
  // `t` is captured by value because the loop variable changes while the thread runs.
  for (int t = 0; t < 4; ++t) writers.emplace_back([&, t] {
    for (int i = 0; i < 500; ++i) reg.GetBaseLogger()->Infof("t{} i{}", t, i);
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(reg.ConfigBaseLogger("file", FileOptions("m.log")).has_value());
  // The file may only be judged once no writer is left.
  for (auto& w : writers) w.join();
  // Lines written to a replaced logger after its close are dropped; the one in the slot writes.
  reg.GetBaseLogger()->Infof("t9 i0");
  // Every line that reached the file is whole.
  std::istringstream lines(ReadAll(dir_ / "m.log"));
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // time, level, name, caller, then "t<thread> i<index>"
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    // The message contains no tab, so a whole line splits into exactly five fields; a torn or
    // merged line would normally give another count or fail the shape checks below.
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_TRUE(HasShape(fields[0], "####-##-## ##:##:##.######Z")) << line;
    EXPECT_EQ(fields[1], "info");
    EXPECT_EQ(fields[2], "base");
    EXPECT_TRUE(fields[3].starts_with("log/log_test.cpp:")) << line;
    EXPECT_TRUE(fields[4].starts_with("t") && fields[4].find(" i") != std::string::npos) << line;
  }
  // Without this, an empty file would pass, as the loop above would check nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace vestrel::log
