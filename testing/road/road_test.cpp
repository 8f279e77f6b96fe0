// The driver's own parts that need no process: the sample tree and the configurations derived
// from the local default files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "framework/cx_common/recover.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_logger/builder.h"
#include "testing/road/config.h"
#include "testing/road/road.h"
#include "testing/road/tree.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/fault_peer_testing.h"
#include "testing/support/temp_dir.h"

namespace testing_road {
namespace {

// With 64 KiB parts the multipart objects stay small: 65537 bytes for the first and 3 * 65536 +
// 21845 = 218453 for the second. The other options keep their defaults, and their 24 small files
// are enough to use all 16 of the awkward names.
TEST(SampleTree, MixedSizesAwkwardKeysAndBytesOfTheirOwn) {
  SampleOptions o;
  o.partSize = 64 << 10;
  const auto tree = SampleTree(o);
  ASSERT_EQ(tree.size(), static_cast<size_t>(o.smallFiles + o.multipartFiles));
  std::set<std::string> keys, bodies;
  int empty = 0, multipart = 0;
  bool blank = false, plus = false, percent = false, nonAscii = false, deep = false;
  for (const auto& obj : tree) {
    keys.insert(obj.key);
    EXPECT_EQ(obj.body.size(), obj.size) << obj.key;
    EXPECT_TRUE(obj.path.empty());
    // The comparison adds 0 or 1. SampleTree gives size 0 to its first small file alone; the
    // others end in "+ 1", so they hold at least one byte.
    empty += obj.size == 0;
    // Small sizes are a remainder modulo partSize - 1, plus 1, so they reach partSize - 1 at most.
    // Only the multipart objects can pass this test.
    multipart += obj.size > o.partSize;
    // Sixteen leading bytes are enough to tell the seeded sequences apart. The empty object is
    // left out here and subtracted again where the set's size is checked.
    if (obj.size > 0) bodies.insert(obj.body.substr(0, 16));
    blank = blank || obj.key.find(' ') != std::string::npos;
    plus = plus || obj.key.find('+') != std::string::npos;
    percent = percent || obj.key.find('%') != std::string::npos;
    // "deep/1/2/3/4/5/6/7/8/leaf.dat" has nine slashes and passes; "deep/1/2/3/sibling.dat" has
    // four and does not.
    deep = deep || std::count(obj.key.begin(), obj.key.end(), '/') >= 8;
    // The bytes are taken as unsigned char because, where plain char is signed, a byte such as
    // 0xc3 is negative and would never compare as 0x80 or more.
    for (unsigned char c : obj.key) nonAscii = nonAscii || c >= 0x80;
  }
  EXPECT_EQ(keys.size(), tree.size()) << "a key given twice";
  EXPECT_EQ(bodies.size(), tree.size() - static_cast<size_t>(empty)) << "two objects begin alike";
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(multipart, o.multipartFiles);
  EXPECT_TRUE(blank && plus && percent && nonAscii && deep);
  EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
  // The same options, the same tree.
  const auto again = SampleTree(o);
  // The sizes must agree before the loop, which indexes both trees with the same i.
  ASSERT_EQ(again.size(), tree.size());
  for (size_t i = 0; i < tree.size(); ++i) EXPECT_EQ(again[i].body, tree[i].body) << tree[i].key;
}

TEST(DirectoryTree, RegularFilesByRelativeKeyWithoutLinks) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.Path("a/b c"));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so its two bytes are on disk before the tree is read.
  std::ofstream(dir.Path("a/b c/x+y.txt")) << "xy";
  std::ofstream(dir.Path("top")) << "";
  // The link points to a regular file, and is_regular_file follows links, so it is the separate
  // is_symlink check in DirectoryTree that keeps "link" out.
  std::filesystem::create_symlink(dir.Path("top"), dir.Path("link"));
  auto tree = DirectoryTree(dir.path());
  ASSERT_TRUE(tree) << tree.error().Text();
  // Two entries: the directories "a" and "a/b c" are walked through but get no object of their
  // own. The ASSERT also guards the indexing below.
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].key, "a/b c/x+y.txt");
  EXPECT_EQ((*tree)[0].size, 2u);
  // These objects have a path and no body, so Bytes reads the file here instead of returning
  // memory.
  EXPECT_EQ((*tree)[0].Bytes(), "xy");
  EXPECT_EQ((*tree)[1].key, "top");
  EXPECT_EQ(TotalBytes(*tree), 2u);
  EXPECT_FALSE(DirectoryTree(dir.Path("missing")));
}

// "+" becomes a blank and "%" with two hex digits becomes one byte. An escape that is not hex
// ("%zz") or is cut short ("%4") stays as it was written.
TEST(QueryUnescape, TheListersEscapesUndone) {
  const std::pair<const char*, const char*> cases[] = {
      {"docs%2Fa+b.txt", "docs/a b.txt"},
      {"plus%2Bsign", "plus+sign"},
      {"na%C3%AFve", "na\xc3\xafve"},
      {"100%25+sure", "100% sure"},
      {"bad%zz%4", "bad%zz%4"},
      {"", ""},
  };
  for (const auto& [escaped, clear] : cases) EXPECT_EQ(QueryUnescape(escaped), clear) << escaped;
}

// The settings sit under four nested "*" keys, which puts them at eight blanks and the entries of
// a section at ten. The expectations below include that indentation, so changing it here breaks
// them.
constexpr const char* kBase = R"(# comment
"*":
  "*":
    "*":
      "*":
        applicationName: kevrane
        gRPCPort: "1949"
        rpc_conf:
          Token: "tok"
        global_conf:
          GetTaskInterval: 60
          Flag: true
)";

// Setting names match without regard to case, and a replaced key keeps the file's own spelling.
// Values are put in as given, so a setting that must be quoted in the file carries its quotes, as
// "\"4001\"" does.
TEST(DeriveConfig, SettingsReplaceAddAndKeepTheirQuoting) {
  auto text = DeriveConfig(kBase, {{"grpcport", "\"4001\""},
                                   {"Global_Conf.FragMaxNum", "3"},
                                   {"global_conf.GetTaskInterval", "61"},
                                   {"defaultVabo.Endpoint", "\"http://127.0.0.1:9\""}});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("        gRPCPort: \"4001\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          FragMaxNum: 3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          GetTaskInterval: 61\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          Flag: true\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          Token: \"tok\"\n"), std::string::npos) << *text;
  // The second search starts one past the first hit, so npos means that the added FragMaxNum
  // joined the existing section instead of opening another.
  EXPECT_EQ(text->find("global_conf", text->find("global_conf") + 1), std::string::npos) << "a section twice\n" << *text;
  EXPECT_EQ(ConfigValue(*text, "defaultVabo.Endpoint"), "http://127.0.0.1:9");
  EXPECT_EQ(ConfigValue(*text, "rpc_conf.token"), "tok");
  // A section is no scalar, so asking for it gives no value, just as a key that is absent does.
  EXPECT_FALSE(ConfigValue(*text, "rpc_conf"));
  EXPECT_FALSE(ConfigValue(*text, "missing.key"));
}

// Three refusals: a document without the "*" levels, YAML that does not parse because its list is
// never closed, and a setting placed beneath applicationName, which holds a plain value and cannot
// be a section.
TEST(DeriveConfig, RefusesWhatIsNoConfigurationOfThatShape) {
  EXPECT_FALSE(DeriveConfig("a: 1\n", {}));
  EXPECT_FALSE(DeriveConfig("\"*\": [1", {}));
  EXPECT_FALSE(DeriveConfig(kBase, {{"applicationName.sub", "1"}}));
}

// What `write` sends to the standard output and the standard error, where the local loggers write.
std::string Written(const std::function<void()>& write) {
  testing_support::TempDir dir;
  const std::string path = dir.Path("streams");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Copies of the real streams, kept to put them back afterwards. Redirecting the descriptors
  // themselves catches output whichever stream object wrote it, and as 1 and 2 then share one open
  // file and its offset, their records follow each other instead of overwriting.
  const int out = ::dup(1), err = ::dup(2);
  ::dup2(file, 1);
  ::dup2(file, 2);
  // The callback has to return normally: the streams are restored by the plain calls after it,
  // which an exception would skip.
  write();
  ::dup2(out, 1);
  ::dup2(err, 2);
  for (int fd : {file, out, err}) ::close(fd);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loggers of a local run, built from the logger files that the run's configurations name (or
// the built-in development logger, when they name none): records at info and above, a warning
// and an error each on one line without a stack trace, and a crash report that carries its stack.
TEST(LocalLoggers, InfoAndUpAndNoStackTraceButACrashReportsOwn) {
  for (const char* program : {"kevrane", "trulmet"}) {
    const std::string config = std::string(CX_SOURCE_DIR) + "/configs/" + program + "/cx_config.yaml";
    std::ifstream in(config);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string base((std::istreambuf_iterator<char>(in)), {});
    auto derived = DeriveConfig(base, LoggerFileSettings(config, base));
    ASSERT_TRUE(derived) << config << ": " << derived.error().Text();
    for (const auto& [key, role] : {std::pair{"appLoggerConfigPath", cx_logger::LoggerRole::Application},
                                    std::pair{"queryLoggerConfigPath", cx_logger::LoggerRole::Query}}) {
      SCOPED_TRACE(std::string(program) + " " + key);
      // A key that the configuration lacks gives an empty file name, which selects the built-in
      // development logger.
      const std::string file = ConfigValue(*derived, key).value_or("");
      auto setup = cx_logger::NewLoggerOrDevelopment(role, file, {});
      EXPECT_FALSE(setup.fellBack) << setup.fallbackWarning;
      const std::string text = Written([&] {
        setup.logger.Debug("a debug line");
        setup.logger.Info("an info line");
        setup.logger.Warn("a warning", {cx_logger::String("file", "a/b")});
        setup.logger.Error("an error", {cx_logger::String("file", "a/b")});
      });
      EXPECT_EQ(text.find("a debug line"), std::string::npos) << text;
      EXPECT_NE(text.find("an info line"), std::string::npos) << text;
      const size_t warning = text.find("a warning"), error = text.find("an error");
      // Both positions must be real before the line arithmetic below, which would mean nothing
      // with npos.
      ASSERT_NE(warning, std::string::npos) << text;
      ASSERT_NE(error, std::string::npos) << text;
      // Left is the start of the line after the warning, right the start of the error's own line.
      // For "W\nE\n" both are 2; with a stack line between, as in "W\ns\nE\n", they are 2 and 4.
      EXPECT_EQ(text.find('\n', warning) + 1, text.rfind('\n', error) + 1) << "a warning with more than its line:\n" << text;
      // The first newline after the error must be the last character of the text, so nothing
      // follows its line.
      EXPECT_EQ(text.find('\n', error), text.size() - 1) << "an error with more than its line:\n" << text;
    }
    // Crash reports go through the application logger, at error level, with the guarded task's stack.
    auto app = cx_logger::NewLoggerOrDevelopment(cx_logger::LoggerRole::Application,
                                                 ConfigValue(*derived, "appLoggerConfigPath").value_or(""), {});
    // RunWithRecover is given no logger and reports through the application logger, so this one
    // must be installed before the crash and reset after it, before `app` goes out of scope.
    cx_logger::SetAppLogger(app.logger);
    const std::string crash = Written([] { cx_common::RunWithRecover([] { throw std::runtime_error("boom"); }); });
    cx_logger::ResetAppLogger();
    EXPECT_NE(crash.find("RunWithRecover Panic Trigger"), std::string::npos) << crash;
    EXPECT_NE(crash.find("boom"), std::string::npos) << crash;
    EXPECT_NE(crash.find("\"stack\":\""), std::string::npos) << crash;
    // The previous check finds the field; this one rules out that it is there with nothing in it.
    EXPECT_EQ(crash.find("\"stack\":\"\""), std::string::npos) << "an empty stack:\n" << crash;
  }
}

// The seeding PUT: a request that got no answer (the peer reset the connection, as s3rver's
// server does to a kept-alive connection it closes as the request sets out) goes again on a new
// connection, up to the tries given; an answer, even a refusal, is final.
TEST(PutWithRetry, SendsAgainOnlyWhatGotNoAnswer) {
  struct Case {
    const char* what;
    std::string answer;  // empty: every connection reset
    int tries, wantRequests;
    bool ok;
    const char* inError;
  } cases[] = {
      {"reset every time", "", 3, 3, false, "no answer"},
      {"one try only", "", 1, 1, false, "no answer"},
      {"refused", testing_support::FaultPeer::Status(503, "Slow Down"), 3, 1, false, "503"},
      {"stored", testing_support::FaultPeer::Status(200, "OK"), 3, 1, true, ""},
  };
  for (const Case& c : cases) {
    // A new peer for each case, so its request count starts from zero.
    testing_support::FaultPeer peer(c.answer);
    ASSERT_GT(peer.port(), 0);
    // The client starts out null, so PutWithRetry has to make the connection itself.
    std::unique_ptr<httplib::Client> client;
    const cx_common::Status st = PutWithRetry(client, peer.port(), "/b/k", std::string(1000, 'x'), c.tries);
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (!st) {
      EXPECT_NE(st.error().Text().find(c.inError), std::string::npos) << c.what << ": " << st.error().Text();
    }
    // The count is what shows the retries: with three tries allowed, resets lead to three requests
    // but a 503 to one.
    EXPECT_EQ(peer.requests(), c.wantRequests) << c.what;
  }
}

TEST(CountDisagreement, AFinishedJobsFiguresDisagreeingIsToldWithBothNumbers) {
  struct Case {
    const char* name;
    int64_t copied, failed, inSource;
    // An absent count is kept apart from a count of 0, and is itself told as a disagreement.
    std::optional<int64_t> lister;
    std::vector<std::string> told;  // empty: they agree
  } cases[] = {
      {"all copied and counted", 40, 0, 40, 40, {}},
      {"one failed, counted apart", 39, 1, 40, 39, {}},
      {"the lister counted a file twice", 40, 0, 40, 41, {"the lister counted 41 files copied, but 40 were copied"}},
      {"the lister counted one short", 40, 0, 40, 39, {"the lister counted 39 files copied, but 40 were copied"}},
      {"a file neither copied nor failed", 39, 0, 40, 39, {"39 files copied and 0 failed, but the source holds 40"}},
      {"more copied than the source holds", 41, 0, 40, 41, {"41 files copied and 0 failed, but the source holds 40"}},
      {"no count from the lister", 40, 0, 40, std::nullopt, {"the lister reported no count of files copied (40 copied)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two comparisons are made: copied plus failed against the source, and the lister's count
    // against copied alone. So 39 copied, 1 failed and a lister count of 39 agree for a source of
    // 40.
    const std::string text = CountDisagreement(c.copied, c.failed, c.inSource, c.lister);
    EXPECT_EQ(text.empty(), c.told.empty()) << text;
    for (const auto& part : c.told) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

TEST(ProgressLine, OnceEverythingLandedItWaitsForTheJobInsteadOfARate) {
  Progress p;
  p.filesTotal = 4;
  p.bytesTotal = 4'000'000;
  p.filesLanded = 3;
  p.bytesLanded = 3'000'000;
  // 3,000,000 bytes in 2 s make 1.5 MB/s, with a megabyte of 1,000,000 bytes.
  EXPECT_NE(ProgressLine(p, 2.0, 2.0).find("1.5 MB/s"), std::string::npos) << ProgressLine(p, 2.0, 2.0);
  p.filesLanded = 4;
  p.bytesLanded = 4'000'000;
  // The last object landed after 2 s; 30 s later the line still tells the rate while they landed.
  const std::string line = ProgressLine(p, 32.0, 2.0);
  EXPECT_NE(line.find("files 4/4"), std::string::npos) << line;
  EXPECT_NE(line.find("all landed after 2.0 s (2.0 MB/s); waiting for the job's end"), std::string::npos) << line;
  // 4 MB over the whole 32 s would be 0.125, printed as 0.1 MB/s; the rate has to stop at the 2 s
  // when the last object landed.
  EXPECT_EQ(line.find("0.1 MB/s"), std::string::npos) << line;
}

TEST(LogProblems, ErrorsAndWarningsAboutAFileAreWhatACleanRunDoesNotWrite) {
  const std::string log =
      "2026-12-17T10:00:00.000Z\tINFO\tx.cpp:1\tfailed to serving, http: Server closed\t{\"application\":\"kevrane\"}\n"
      "2026-12-17T10:00:00.001Z\tERROR\tx.cpp:2\tReceiveFragError\t{\"error\":\"refused\"}\n"
      "2026-12-17T10:00:00.002Z\tWARN\tx.cpp:3\ttime limit not set, default applied\t{\"key\":\"T\"}\n"
      "2026-12-17T10:00:00.003Z\tWARN\tx.cpp:4\tMigrationHeaderTypeUnknown\t{\"file\":\"a b.txt\"}\n"
      "2026-12-17T10:00:00.004Z\tWARN\tx.cpp:5\tMigrationHeaderTypeUnknown\t{\"filePath\":\"c\",\"chunkNum\":1}\n"
      "2026-12-17T10:00:00.005Z\tDEBUG\tx.cpp:6\tERROR in a message\t{\"key\":\"k\"}\n"
      "2026-12-17T10:00:00.006Z\tFATAL\tx.cpp:7\tend\t{}\n"
      "2026-12-17T10:00:00.007Z\tERROR\tsync.cpp:8\tReceiveJobNextSpeedError\t{\"error\":\"no running task\"}\n"
      "a line of its own\n";
  const auto found = LogProblems(log);
  // Four of the nine lines count. Left out are the INFO line despite its "failed", the warning
  // that names no file, the DEBUG line with ERROR in its message, the ReceiveJobNextSpeedError
  // about no running task, and the line without fields.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_NE(found[0].find("x.cpp:2"), std::string::npos);
  EXPECT_NE(found[1].find("x.cpp:4"), std::string::npos);
  EXPECT_NE(found[2].find("x.cpp:5"), std::string::npos);
  EXPECT_NE(found[3].find("x.cpp:7"), std::string::npos);
  EXPECT_TRUE(LogProblems("2026-12-17T10:00:00.000Z\tINFO\tx.cpp:1\tstarted\t{}\n").empty());
}

}  // namespace
}  // namespace testing_road
