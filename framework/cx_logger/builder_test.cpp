// Logger files from testdata/ built under a temporary root directory, checking the files and
// streams they write; the builder's error texts; the development fallback.
#include "framework/cx_common/json.h"
#include "framework/cx_logger/builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cx_common/diagnostics.h"
#include "testing/support/build_paths_testing.h"

namespace cx_logger {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return std::string(CX_TESTDATA_DIR) + "/" + name; }

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check for the file first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, which lets tests compare line
// counts with record counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh root directory for relative log paths, for the life of one test.
class RootDir {
 public:
  // mkdtemp fills in the XXXXXX in place and so needs a writable buffer. The root set here is
  // process-wide, so two RootDir objects must not be alive at the same time.
  RootDir() {
    std::string tmpl = (fs::temp_directory_path() / "cxlog-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    SetRootPath(path_);
  }
  // Clears the override before deleting the directory, so later code does not resolve paths under
  // a root that is gone. The error_code overload reports failure without throwing, as a destructor
  // must not throw.
  ~RootDir() {
    SetRootPath(std::nullopt);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Listed in the order WriteEveryLevel writes them; the names are distinct, so a plain substring
// search tells the levels apart.
const std::vector<std::string> kAll = {"rec-debug", "rec-info", "rec-warn", "rec-error"};

// Writes one record per level, returning what reached the standard output.
std::string WriteEveryLevel(const Logger& log) {
  // Capturing has to start before the first record and end after Sync, or output would escape the
  // returned string.
  testing::internal::CaptureStdout();
  log.Debug("rec-debug", {String("k", "v")});
  log.Info("rec-info", {String("k", "v")});
  log.Warn("rec-warn", {String("k", "v")});
  log.Error("rec-error", {String("k", "v")});
  (void)log.Sync();
  return testing::internal::GetCapturedStdout();
}

// What one destination must hold. `has` is a list of substrings looked for anywhere in the text;
// `check` receives the text split into lines and may be null.
struct Output {
  std::string path;  // relative to the root; "<stdout>" for the standard output
  std::vector<std::string> has;
  std::function<void(const std::vector<std::string>& lines)> check;
};

struct FileCase {
  std::string fixture;
  std::vector<Output> outputs;
  std::vector<std::string> absent;  // paths under the root that must not exist
};

// ASSERT_FALSE leaves only this helper, not the calling test, so the remaining outputs of the case
// are still checked.
void ExpectJsonLines(const std::vector<std::string>& lines) {
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
  }
}

// Keeps the order of the lines. A record without the key shows up as "?" instead of being dropped,
// so the comparison fails visibly; a line that is not JSON makes parse throw.
std::vector<std::string> Messages(const std::vector<std::string>& lines, const char* key = "msg") {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(nlohmann::json::parse(l).value(key, std::string("?")));
  return out;
}

TEST(LoggerFiles, FixturesWriteTheExpectedFiles) {
  // The builder asks for the host name separately, so the expected path matches only where the
  // system reports a name; the random fallback would differ between the two calls.
  const std::string host = HostnameForPaths();
  const std::vector<FileCase> cases = {
      {"stdout_and_file.yaml",
       {{"<stdout>", kAll, ExpectJsonLines}, {"logs/" + host + "/app.log", kAll, ExpectJsonLines}},
       {}},
      {"label_stdout.yaml",
       {{"stdout", {"rec-info", "rec-warn", "rec-error"}, ExpectJsonLines},
        {"stderr", {"rec-info", "rec-error"}, ExpectJsonLines}},
       {}},
      {"both_labels.yaml",
       {{"logs/query.log", {"rec-info"}, ExpectJsonLines}, {"logs/query-err.log", {}, nullptr}},
       {"lumberjack-query:logs", "lumberjack-app:lumberjack-query:logs"}},
      {"empty_outputs_window.yaml",
       {{"logs/window.log", {"rec-debug", "rec-info", "rec-warn"},
         [](const std::vector<std::string>& lines) {
           // Comparing the whole list also proves that rec-error stays out of the window, which
           // the substring checks cannot show.
           EXPECT_EQ(Messages(lines), (std::vector<std::string>{"rec-debug", "rec-info", "rec-warn"}));
         }}},
       {}},
      {"windows_under_error.yaml",
       {{"logs/main.log", {"rec-error"},
         [](const std::vector<std::string>& lines) {
           // The main file gets one record while the two window files below receive lower levels,
           // so a window does not depend on the main level.
           EXPECT_EQ(Messages(lines), (std::vector<std::string>{"rec-error"}));
         }},
        {"logs/warn-fatal.log", {},
         [](const std::vector<std::string>& lines) {
           EXPECT_EQ(Messages(lines), (std::vector<std::string>{"rec-warn", "rec-error"}));
         }},
        {"logs/info-only.log", {},
         [](const std::vector<std::string>& lines) {
           EXPECT_EQ(Messages(lines), (std::vector<std::string>{"rec-info"}));
         }}},
       {}},
      {"console.yaml",
       {{"logs/console.log", kAll,
         [](const std::vector<std::string>& lines) {
           // Warn and error records carry a stack trace on the lines after them.
           size_t records = 0;
           // A record line contains tabs and a stack trace line is expected not to, so counting
           // lines with a tab gives four, one per level written.
           for (const auto& l : lines) records += l.find('\t') != std::string::npos ? 1 : 0;
           ASSERT_EQ(records, 4u);
           std::vector<std::string> parts;
           std::stringstream in(lines[0]);
           for (std::string p; std::getline(in, p, '\t');) parts.push_back(p);
           // time, level, caller, message, fields
           ASSERT_EQ(parts.size(), 5u) << lines[0];
           EXPECT_EQ(parts[1], "DEBUG");
           // Only the prefix is compared, because the line number after the colon moves whenever
           // this file is edited.
           EXPECT_TRUE(parts[2].starts_with("cx_logger/builder_test.cpp:")) << parts[2];
           EXPECT_EQ(parts[3], "rec-debug");
           EXPECT_EQ(parts[4], "{\"k\":\"v\"}");
         }}},
       {}},
      {"disable_caller.yaml",
       {{"logs/nocaller.log", kAll,
         [](const std::vector<std::string>& lines) {
           for (const auto& l : lines) {
             // The test passes AddCaller() as an option for this case too; the caller is still
             // absent because GenerateEncoder clears the encoder's caller key when the config
             // disables it.
             EXPECT_FALSE(nlohmann::json::parse(l).contains("caller")) << l;
           }
         }}},
       {}},
      {"with_caller.yaml",
       {{"logs/caller.log", kAll,
         [](const std::vector<std::string>& lines) {
           for (const auto& l : lines) {
             auto j = nlohmann::json::parse(l);
             EXPECT_TRUE(j.value("caller", std::string()).starts_with("cx_logger/builder_test.cpp:")) << l;
             // WriteEveryLevel adds no such fields; they come from the config's initial fields,
             // which the builder attaches with With().
             EXPECT_EQ(j["application"], "demo");
             EXPECT_EQ(j["replicas"], 3);
           }
         }}},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    // Made anew for each case, so the checks for absent paths cannot be upset by files from an
    // earlier fixture.
    RootDir root;
    auto built = NewZapLoggerWithConfPath(Fixture(tc.fixture), 1, {AddCaller()});
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    std::string out = WriteEveryLevel(built->logger);
    for (const auto& o : tc.outputs) {
      SCOPED_TRACE(o.path);
      std::string text;
      // "<stdout>" is the stream, whereas "stdout" without brackets is a file of that name under
      // the root, which is what the label_stdout.yaml case expects.
      if (o.path == "<stdout>") {
        text = out;
      } else {
        // Checked before reading, because a missing file would read as empty and an output with no
        // `has` entries and no check would then pass.
        ASSERT_TRUE(fs::is_regular_file(root / o.path));
        text = ReadFile(root / o.path);
      }
      for (const auto& want : o.has) {
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in " << text;
      }
      if (o.check) o.check(Lines(text));
    }
    for (const auto& a : tc.absent) {
      EXPECT_FALSE(fs::exists(root / a)) << a;
    }
    if (tc.fixture != "stdout_and_file.yaml") {
      EXPECT_EQ(out, "") << "nothing else writes to the standard output";
    }
  }
}

// Plants one marker, S3CRET, in each place a secret can enter here: a field bound by With, message
// text, a plain field, a nested object and a JSON document held in a string. One search for the
// marker then covers them all.
TEST(LoggerFiles, SecretValuesNeverReachTheFiles) {
  RootDir root;
  auto built = NewZapLoggerWithConfPath(Fixture("secrets.yaml"), 1, {AddCaller()});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Logger log = built->logger.With({String("SessionToken", "S3CRET-with")});
  log.Info("connecting with password=S3CRET-message",
           {String("SrcSecretKey", "S3CRET-field"), String("DstSecretKey", "S3CRET-field2"),
            Object("jobConfig", {String("srcSecretKey", "S3CRET-nested"), String("bucket", "b1")}),
            String("config", "{\"quenlor_cloud\":{\"SecretKey\":\"S3CRET-dump\",\"SecretId\":\"AKID1\"}}")});
  log.Error("token: S3CRET-error");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string text = ReadFile(e.path().string());
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << e.path() << ": " << text;
    // The mask must be present as well, so a file that merely lost the records does not pass.
    EXPECT_NE(text.find("******"), std::string::npos) << e.path();
    EXPECT_NE(text.find("AKID1"), std::string::npos) << "public ids stay readable";
  }
  // Guards the loop above: with no files its checks would not run and the test would prove
  // nothing.
  EXPECT_EQ(files, 2u);
}

TEST(LoggerFiles, ErrorOutputIsAppendedAndNeverRotated) {
  RootDir root;
  // The output path names this directory, so opening it as a log file fails and each record turns
  // into a write error for the error output.
  fs::create_directories(root / "logs/adir");
  std::string errPath = root / "logs/err.log";
  // 1536 * 1024 is 1.5 MB, already beyond the maxsize of 1 set below, so a rotating writer would
  // have moved this file aside.
  std::string before(1536 * 1024, 'e');
  before += "\n";
  std::ofstream(errPath) << before;
  const std::string yaml =
      "level: info\nencoding: json\noutputPaths: [\"logs/adir\"]\n"
      "errorOutputPaths: [\"lumberjack-query-err:logs/err.log\"]\nlumberjackConfig: {maxsize: 1}\n";
  auto built = NewZapLoggerWithRawConfig(std::string_view(yaml), 1, {});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  for (int i = 0; i < 20; ++i) built->logger.Info("cannot land");
  std::string after = ReadFile(errPath);
  // The old content must still be in front, which rules out both truncation and rotation. It has
  // to hold before the substr below, which skips exactly that many bytes.
  ASSERT_TRUE(after.starts_with(before));
  auto lines = Lines(after.substr(before.size()));
  // Twenty records that could not be written give twenty lines, so failures are neither merged nor
  // dropped.
  EXPECT_EQ(lines.size(), 20u);
  EXPECT_NE(lines.at(0).find("write error"), std::string::npos) << lines.at(0);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root / "logs")) {
    (void)e;
    ++entries;
  }
  // The two are adir and err.log; a rotated copy would be a third.
  EXPECT_EQ(entries, 2u) << "no backup of the error output";
}

TEST(LoggerFiles, RotationSettingsOfTheFileReachTheWriters) {
  struct Case {
    std::string lumberjack;
    size_t wantGz;
    size_t wantPlain;
  };
  // About 3.3 MB through a 1 MB limit: three backups before the count limit applies.
  const std::vector<Case> cases = {
      {"lumberjackConfig: {maxsize: 1, maxbackups: 2, compress: true}\n", 2, 0},
      {"lumberjackConfig: {maxsize: 1, maxbackups: 0, compress: true}\n", 3, 0},
      {"lumberjackConfig: {maxsize: 1, maxbackups: 5}\n", 0, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lumberjack);
    RootDir root;
    std::string yaml = "level: info\nencoding: json\noutputPaths: [\"lumberjack-app:logs/app.log\"]\n" + tc.lumberjack;
    auto built = NewZapLoggerWithRawConfig(std::string_view(yaml), 1, {});
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    std::string pad(1000, 'p');
    // Each record carries 1000 bytes of padding, so 3300 of them pass 3.3 million bytes whatever
    // the other fields add.
    for (int i = 0; i < 3300; ++i) built->logger.Info("line", {Int("i", i), String("pad", pad)});
    // Compression and deletion may still be pending after the last record, and listing the
    // directory now could count files that are about to change. `built` is still alive here, so
    // the table can still reach its writer.
    WaitForRotatingFiles();
    size_t gz = 0, plain = 0;
    for (const auto& e : fs::directory_iterator(root / "logs")) {
      std::string name = e.path().filename().string();
      // The file being written to is not a backup.
      if (name == "app.log") continue;
      EXPECT_TRUE(name.starts_with("app-")) << name;
      (name.ends_with(".gz") ? gz : plain) += 1;
    }
    EXPECT_EQ(gz, tc.wantGz);
    EXPECT_EQ(plain, tc.wantPlain);
  }
}

TEST(LoggerFiles, PathsGetHostnameRootAndSafeModes) {
  RootDir root;
  const std::string host = HostnameForPaths();
  struct Case {
    std::string in;
    std::string want;
  };
  // In order: a placeholder in a relative path, two placeholders in an absolute one, "stdout" as
  // an ordinary file name because the stream is recognised by the builder and not by
  // MakePathAvailable, and a ".." folded away.
  const std::vector<Case> cases = {
      {"logs/{%hostname}/a.log", root / ("logs/" + host + "/a.log")},
      {root / "abs/{%hostname}-{%hostname}.log", root / ("abs/" + host + "-" + host + ".log")},
      {"stdout", root / "stdout"},
      {"x/../y/b.log", root / "y/b.log"},
  };
  for (const auto& tc : cases) {
    auto got = MakePathAvailable(tc.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
    fs::path dir = fs::path(*got).parent_path();
    // mkdtemp creates the root with mode 0700, so the check below would fail for the "stdout"
    // case, whose parent is the root itself.
    if (dir == fs::path(root.path())) continue;  // made by the test, not by us
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits. 0755 is the mode before the umask, so this holds under a
    // umask such as 022 but not under 077.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << tc.in;
  }
}

TEST(Builder, RootIsTheParentOfTheExecutablesDirectory) {
  SetRootPath(std::nullopt);
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(GetRootPath(), exe.parent_path().parent_path().string());
  SetRootPath("/somewhere/else");
  EXPECT_EQ(GetRootPath(), "/somewhere/else");
  // The override outlives the test unless it is cleared, and no RootDir does that here.
  SetRootPath(std::nullopt);
}

TEST(Builder, ErrorTextsAreExact) {
  RootDir root;
  // A regular file in the place of a directory makes stat fail with something other than "not
  // found" and makes creating directories below it fail, and this does not depend on permissions.
  std::ofstream(root / "blocker") << "a file where a directory should be\n";
  // outputPaths is empty so that the failure can come only from the window's path.
  const std::string windowUnderFile =
      "level: info\noutputPaths: []\nlogFilterConfig: [{filepath: blocker/w.log}]\n";
  const std::string outputUnderFile = "level: info\noutputPaths: [\"blocker/x/app.log\"]\n";
  struct Case {
    std::string name;
    std::function<cx_common::Status()> run;
    std::string want;  // exact, or a prefix when it ends with "*"
  };
  // Takes either result type, for BuiltLogger or for a bare Logger, and keeps just the error, so
  // one table can hold calls to all three builders.
  auto status = [](auto result) -> cx_common::Status {
    if (result) return cx_common::Ok();
    return cx_common::Fail(result.error());
  };
  const std::vector<Case> cases = {
      {"empty path", [&] { return status(NewZapLoggerWithConfPath("", 1, {})); }, "Config file path is empty!"},
      {"missing file", [&] { return status(NewZapLoggerWithConfPath(root / "none.yaml", 1, {})); },
       "Config file does not exists! filePath:" + (root / "none.yaml")},
      {"stat fails otherwise", [&] { return status(NewZapLoggerWithConfPath(root / "blocker/x.yaml", 1, {})); },
       "Unexpected error thrown while read config file! filePath:" + (root / "blocker/x.yaml")},
      {"no bytes", [&] { return status(NewZapLoggerWithRawConfig(std::nullopt, 1, {})); }, "Raw config bytes are nil!"},
      {"zero bytes", [&] { return status(NewZapLoggerWithRawConfig(std::string_view(), 1, {})); },
       "Raw config bytes length is zero!"},
      {"file type 2", [&] { return status(NewZapLoggerWithRawConfig(std::string_view("level: info"), 2, {})); },
       "Unsupported config file types!"},
      {"file type -1", [&] { return status(NewZapLoggerWithRawConfig(std::string_view("level: info"), -1, {})); },
       "Unsupported config file types!"},
      {"no configuration", [&] { return status(NewZapLoggerWithConf(nullptr, nullptr, {}, {})); },
       "zap config is nil!"},
      {"bad level", [&] { return status(NewZapLoggerWithConfPath(Fixture("bad_level.yaml"), 1, {})); },
       "unrecognized level: \"verbose\""},
      {"window directory", [&] { return status(NewZapLoggerWithRawConfig(std::string_view(windowUnderFile), 1, {})); },
       "mkdir " + (root / "blocker") + "*"},
      {"output directory", [&] { return status(NewZapLoggerWithRawConfig(std::string_view(outputUnderFile), 1, {})); },
       "mkdir " + (root / "blocker") + "*"},
  };
  for (const auto& tc : cases) {
    auto st = tc.run();
    ASSERT_FALSE(st.has_value()) << tc.name;
    // The "*" marks texts whose ending is left open; it is cut off before the prefix is compared.
    if (tc.want.ends_with("*")) {
      EXPECT_TRUE(st.error().Text().starts_with(tc.want.substr(0, tc.want.size() - 1))) << tc.name << ": "
                                                                                        << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(Builder, BadFileFallsBackToDevelopmentLoggerWithWarning) {
  RootDir root;
  struct Case {
    LoggerRole role;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {LoggerRole::Application, Fixture("bad_level.yaml"),
       "Failed to init application logger with config, fall back to default development logging. "
       "unrecognized level: \"verbose\""},
      {LoggerRole::Query, Fixture("bad_level.yaml"),
       "Failed to init query logger with config, fall back to default development logging. "
       "unrecognized level: \"verbose\""},
      {LoggerRole::Query, root / "missing.yaml",
       "Failed to init query logger with config, fall back to default development logging. "
       "Config file does not exists! filePath:" + (root / "missing.yaml")},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> lines;
    // The sink refers to the local `lines`, so it must be removed again before `lines` goes out of
    // scope at the end of the iteration.
    cx_common::SetDiagnostics([&](std::string_view l) { lines.emplace_back(l); }, true);
    LoggerSetup setup = NewLoggerOrDevelopment(tc.role, tc.path, {});
    cx_common::SetDiagnostics(nullptr, false);
    EXPECT_TRUE(setup.fellBack);
    // Payload and metadata are filled in only after a successful build, so their absence tells the
    // caller that the file's settings are not in force.
    EXPECT_FALSE(setup.payload.has_value());
    EXPECT_FALSE(setup.metadata.has_value());
    EXPECT_EQ(setup.config.level.Get(), Level::Debug);
    EXPECT_TRUE(setup.logger.Enabled(Level::Debug));
    // The warning goes out once, although it is also kept in setup.fallbackWarning.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(tc.want), std::string::npos) << lines[0];
    // The preset writes console records to the standard error.
    testing::internal::CaptureStderr();
    // Debug is the lowest level written in these tests, so its arrival shows that the preset is
    // open down to there.
    setup.logger.Debug("dev record");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\tDEBUG\t"), std::string::npos) << err;
    EXPECT_NE(err.find("dev record"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(root / "logs/never.log"));
  }
  // No path: the preset without a warning.
  std::vector<std::string> lines;
  cx_common::SetDiagnostics([&](std::string_view l) { lines.emplace_back(l); }, true);
  LoggerSetup setup = NewLoggerOrDevelopment(LoggerRole::Application, "", {});
  cx_common::SetDiagnostics(nullptr, false);
  EXPECT_FALSE(setup.fellBack);
  // Starting without a path is a normal choice, so nothing is reported.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(setup.logger.Enabled(Level::Debug));
}

TEST(Builder, GoodFileKeepsPayloadMetadataAndLiveLevel) {
  RootDir root;
  LoggerSetup setup = NewLoggerOrDevelopment(LoggerRole::Query, Fixture("full.yaml"), {});
  ASSERT_FALSE(setup.fellBack);
  ASSERT_TRUE(setup.payload.has_value());
  EXPECT_TRUE(setup.payload->Truncate);
  EXPECT_EQ(setup.payload->MaxLength, 4096);
  ASSERT_TRUE(setup.metadata.has_value());
  EXPECT_EQ(setup.metadata->NeedLogMetadata, (std::vector<std::string>{"x-user", "x-trace"}));
  // The level in the file is above info, which gives the change below something to show.
  EXPECT_FALSE(setup.logger.Enabled(Level::Info));
  // Raising or lowering the level through the returned config reaches the running logger. This
  // would break if the level were copied instead of shared while the config is moved from the
  // builder into setup.
  setup.config.level.Set(Level::Info);
  EXPECT_TRUE(setup.logger.Enabled(Level::Info));
}

TEST(Builder, EffectiveRotationSettings) {
  struct Case {
    std::string name;
    // std::nullopt stands for a file without the section and is passed on as a null pointer.
    std::optional<LumberjackConfig> in;
    RotationSettings want;
  };
  // Left at its defaults: size 0 and age 0 become 1024 and 3, while the backup count and both
  // flags stay at zero and false, unlike the "absent" case.
  LumberjackConfig sizeZero;
  LumberjackConfig custom{"f", 50, 7, 5, true, true};
  // -5 becomes 1024 and -1 becomes 3, but -2 backups become 0 and not the default of 3. The flags
  // differ from each other, so swapping them in the code would be noticed.
  LumberjackConfig negative{"", -5, -1, -2, false, true};
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {1024, 3, 3, true, true}},
      {"only maxsize 0", sizeZero, {1024, 3, 0, false, false}},
      {"custom", custom, {50, 7, 5, true, true}},
      {"negative", negative, {1024, 3, 0, false, true}},
  };
  for (const auto& tc : cases) {
    RotationSettings got = EffectiveRotation(tc.in ? &*tc.in : nullptr);
    EXPECT_EQ(got.maxSizeMB, tc.want.maxSizeMB) << tc.name;
    EXPECT_EQ(got.maxAgeDays, tc.want.maxAgeDays) << tc.name;
    EXPECT_EQ(got.maxBackups, tc.want.maxBackups) << tc.name;
    EXPECT_EQ(got.localTime, tc.want.localTime) << tc.name;
    EXPECT_EQ(got.compress, tc.want.compress) << tc.name;
  }
}

}  // namespace
}  // namespace cx_logger
