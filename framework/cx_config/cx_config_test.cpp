/*
 * Exercises the layered configuration against real files: lookup across the four levels, error
 * texts, the process-wide instance and live reloads. Lookup tests set the level variables through
 * LevelEnv and build a CXConfig for each case, while reload tests pass the level values in and
 * rewrite, rename or remove the file under a running watcher. Reloads arrive on another thread, so
 * those tests poll for their outcome. LevelEnv and DiagCapture change process-wide state and undo
 * or clear it when they go out of scope.
 */
#include "framework/cx_config/cx_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/diagnostics.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "framework/cx_config/convert.h"
#include "testing/support/build_paths_testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cx_config::CXConfig;

namespace {

const std::string kFixture = std::string(CX_TESTDATA_DIR) + "/layered.yaml";

// Sets REALM, DOMAIN, REGION and AZ for one test (nullopt: unset) and restores them after.
class LevelEnv {
 public:
  LevelEnv(std::optional<std::string> realm, std::optional<std::string> domain, std::optional<std::string> region,
           std::optional<std::string> az) {
    // One loop pairs each parameter with its variable, so the order here must match kNames.
    const std::optional<std::string>* values[4] = {&realm, &domain, &region, &az};
    for (int i = 0; i < 4; ++i) {
      const char* old = std::getenv(kNames[i]);
      // Copied into a string before Set runs, because setenv may invalidate the pointer that
      // getenv returned.
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(kNames[i], *values[i]);
    }
  }
  ~LevelEnv() {
    for (int i = 0; i < 4; ++i) Set(kNames[i], saved_[i]);
  }

 private:
  static void Set(const char* name, const std::optional<std::string>& v) {
    // An empty string sets the variable to empty and nullopt removes it; LevelValuesFromEnv tells
    // the two apart as "" and "*".
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  }
  static constexpr const char* kNames[4] = {"REALM", "DOMAIN", "REGION", "AZ"};
  std::optional<std::string> saved_[4];
};

using TempDir = testing_support::TempDir;

// Truncates and writes in place, so a watcher can catch the file empty or half-written. The stream
// is flushed and closed by the time this returns.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Writes beside the target and renames over it, as configuration deployers do.
void ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory because a rename does not work across
  // filesystems. A reader opens either the old file or the new one, whole.
  std::string tmp = path + ".tmp";
  WriteFile(tmp, text);
  fs::rename(tmp, path);
}

// Puts the settings below four "*" levels by indenting each line eight spaces, two deeper than the
// last "*", which stands at six. Relative indentation within the settings is kept, so nested
// sections work.
std::string Layered(const std::string& settings) {
  std::string out = "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n";
  size_t start = 0;
  while (start < settings.size()) {
    size_t end = settings.find('\n', start);
    if (end == std::string::npos) end = settings.size();
    out += "        " + settings.substr(start, end - start) + "\n";
    // Steps over the newline. When the last line has none, as in the ten characters "value: one",
    // end is 10 and start becomes 11, which ends the loop.
    start = end + 1;
  }
  return out;
}

// The marker keeps a missing value apart from one whose text is empty.
std::string Text(const cx_config::ValuePtr& v) { return v ? cx_config::ToText(v) : "<absent>"; }

// Polls until `pred` holds; a reload is seen within milliseconds, the bound only ends a hang.
template <typename F>
bool Eventually(F pred) {
  return testing_support::PollUntil(pred, 10s, 1ms);
}

// Captures the start-up diagnostics for one test.
class DiagCapture {
 public:
  DiagCapture() {
    // The sink holds `this`, so the destructor has to remove it before `lines` goes away.
    cx_common::SetDiagnostics([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~DiagCapture() { cx_common::SetDiagnostics(nullptr); }
  // The message of the only line, after the level word and the date and time.
  std::string Only() const {
    // With no line or several, the returned marker fails the caller's comparison and shows the
    // count.
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    const std::string& l = lines[0];
    EXPECT_TRUE(l.starts_with("ERROR ")) << l;
    // The prefix is 26 characters long: 6 for the level word and its space, 10 for the date, 1
    // space, 8 for the time and 1 more space.
    return l.size() > 26 ? l.substr(26) : l;  // "ERROR YYYY-MM-DD hh:mm:ss "
  }
  std::vector<std::string> lines;
};

}  // namespace

// One row of the lookup table. A level of nullopt leaves its variable unset, and `want` is
// compared with the output of Text, so "<absent>" means that Get returned null.
struct LookupCase {
  std::optional<std::string> realm, domain, region, az;
  std::string key;
  std::string want;
};

// With REALM=prod and REGION=CN-NORTH the level values are prod, *, cn-north, *. The specific
// branch answers section.a with prod-north-a, while section.b is not found there, so the search
// backs out and ends at base-b.
TEST(CXConfigTest, LayeredLookupTable) {
  const std::optional<std::string> unset;
  const LookupCase cases[] = {
      // no level set: only "*" branches
      {unset, unset, unset, unset, "applicationName", "base"},
      {unset, unset, unset, unset, "section.a", "base-a"},
      // level values match whatever the case on either side
      {"Prod", unset, unset, unset, "applicationName", "prod-any"},
      {"prod", unset, unset, unset, "applicationName", "prod-any"},
      {"PROD", unset, "cn-north", unset, "applicationName", "prod-north"},
      // the specific branch wins key by key; a key missing there is found under "*"
      {"prod", unset, "CN-NORTH", unset, "section.a", "prod-north-a"},
      {"prod", unset, "cn-north", unset, "section.b", "base-b"},
      {"prod", unset, "cn-north", unset, "onlyProdAny", "yes"},
      {"prod", unset, "cn-north", unset, "onlyBase", "base-only"},
      {"prod", "dom1", unset, unset, "section.a", "prod-dom1-a"},
      {"prod", "dom1", unset, unset, "applicationName", "prod-any"},
      // a scalar at a level position is passed over for its "*" sibling
      {"prod", unset, "cn-north", "az1", "applicationName", "prod-north"},
      {"staging", unset, unset, unset, "applicationName", "base"},
      // a null value counts as absent in its branch
      {"prod", "dom1", unset, unset, "nullKey", "base-null-fallback"},
      // a level variable set but empty is the level value "", not "*"
      {"", unset, unset, unset, "applicationName", "empty-realm"},
      {"", unset, unset, unset, "section.a", "base-a"},
      // keys: any case, dotted paths, sections that are not maps
      {"prod", "dom1", unset, unset, "DEEP.inner.KEY", "prod-dom1-deep"},
      {unset, unset, unset, unset, "SECTION.B", "base-b"},
      {unset, unset, unset, unset, "tracerConfig.enable", "<absent>"},
      {unset, unset, unset, unset, "section.a.deeper", "<absent>"},
      {unset, unset, unset, unset, "missing", "<absent>"},
      {unset, unset, unset, unset, "", "<absent>"},
  };
  for (const auto& c : cases) {
    // The variables must be set before New, which reads them once; the configuration then keeps
    // its own copy.
    LevelEnv env(c.realm, c.domain, c.region, c.az);
    auto cfg = CXConfig::New(kFixture);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(Text((*cfg)->Get(c.key)), c.want)
        << "REALM=" << c.realm.value_or("<unset>") << " DOMAIN=" << c.domain.value_or("<unset>")
        << " REGION=" << c.region.value_or("<unset>") << " AZ=" << c.az.value_or("<unset>") << " key=" << c.key;
  }
}

TEST(CXConfigTest, LevelValuesFromEnvironment) {
  {
    // This scope closes before the second LevelEnv is built, so the second one saves the real
    // environment and not these values.
    LevelEnv env("Prod", "", std::nullopt, "AZ-1");
    cx_config::LevelValues want = {"prod", "", "*", "az-1"};
    EXPECT_EQ(cx_config::LevelValuesFromEnv(), want);
  }
  LevelEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  cx_config::LevelValues all = {"*", "*", "*", "*"};
  EXPECT_EQ(cx_config::LevelValuesFromEnv(), all);
}

// Asking for a section returns the map of the first branch that holds it. A caller that then looks
// inside that map gets no fallback, unlike Get("section.b"), which falls back branch by branch.
TEST(CXConfigTest, SectionIsTheFirstBranchMap) {
  LevelEnv env("prod", "dom1", std::nullopt, std::nullopt);
  auto cfg = CXConfig::New(kFixture);
  ASSERT_TRUE(cfg);
  auto section = (*cfg)->Get("Section");
  ASSERT_TRUE(section && section->IsMap());
  EXPECT_EQ(Text(section->Find("a")), "prod-dom1-a");
  EXPECT_EQ(section->Find("b"), nullptr);  // whole sections are not merged across branches
}

// Each failure shows up twice: as one diagnostic line and as a returned error that can carry the
// cause. New checks for an empty path first, then loads the file, then looks for the application
// name, and the first check that fails decides both texts.
TEST(CXConfigTest, LoadErrorsCarryTheirTexts) {
  TempDir dir;
  WriteFile(dir.Path("bad.yaml"), "a: [1, 2\nb: {\n");
  // The extension alone rejects this file: Load checks it before opening anything, so the content
  // does not matter.
  WriteFile(dir.Path("cx_config.json"), "{\"applicationName\": \"x\"}");
  WriteFile(dir.Path("noname.yaml"), Layered("gRPCPort: 1949"));
  WriteFile(dir.Path("elsewhere.yaml"), "prod:\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: p\n");
  // All four levels are "*", so the prod branch of elsewhere.yaml is out of reach although its
  // name sits at the right depth.
  LevelEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  struct Case {
    // The diagnostic must match in full, but the error only by its beginning, since the parser's
    // line number and the rest of the system's message are not pinned down here.
    std::string path, diag, errorPrefix;
  };
  const std::string missing = dir.Path("missing.yaml");
  const Case cases[] = {
      {"", "Service root path is empty.", "Service root path is empty."},
      {missing, "Failed to load cx_conf from path: " + missing + ".", "open " + missing + ": No such file"},
      {dir.Path("bad.yaml"), "Failed to load cx_conf from path: " + dir.Path("bad.yaml") + ".",
       "While parsing config: yaml: line "},
      {dir.Path("cx_config.json"), "Failed to load cx_conf from path: " + dir.Path("cx_config.json") + ".",
       "Unsupported Config Type \"json\""},
      {dir.Path("noname.yaml"), "Failed to initialize cx_conf with path:" + dir.Path("noname.yaml") + ".",
       "Failed to initialize cx_conf with path:" + dir.Path("noname.yaml") + "."},
      // applicationName only in a branch this process does not reach
      {dir.Path("elsewhere.yaml"), "Failed to initialize cx_conf with path:" + dir.Path("elsewhere.yaml") + ".",
       "Failed to initialize cx_conf with path:"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, because Only() demands exactly one line and would count those
    // of earlier cases.
    DiagCapture diag;
    auto cfg = CXConfig::New(c.path);
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_EQ(diag.Only(), c.diag);
    EXPECT_TRUE(cfg.error().Text().starts_with(c.errorPrefix)) << cfg.error().Text();
  }

  DiagCapture diag;
  // InitConfigCX refuses the empty root itself, before it builds a path or calls New, so there is
  // still just one diagnostic line.
  auto st = cx_config::InitConfigCX("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Service root path is empty.");
  EXPECT_EQ(diag.Only(), "Service root path is empty.");
}

// The cases cover the outcomes of the depth search: the name is found at depth 0, at depth 2, not
// at all (-1), and at depth 4 but only under a realm that this process does not use.
TEST(CXConfigTest, MissingApplicationNameIsExplained) {
  TempDir dir;
  // The capital letter is deliberate: the last case expects "prod" in its message, since level
  // values are lower-cased, and "*" for the unset domain.
  LevelEnv env("Prod", std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    std::string name, content, says;
  };
  const Case cases[] = {
      // Plain settings, as a new user writes them first.
      {"flat.yaml", "applicationName: demo\ngRPCPort: 1949\n",
       "applicationName is 0 levels down in the file, but settings sit below four levels naming the realm, the domain, "
       "the region and the zone"},
      {"two.yaml", "\"*\":\n  \"*\":\n    applicationName: demo\n", "applicationName is 2 levels down in the file"},
      {"none.yaml", Layered("gRPCPort: 1949"), "The file names no applicationName; settings sit below four levels"},
      {"other-realm.yaml", "dev:\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: d\n",
       "No branch this process reaches holds applicationName: it looks for realm \"prod\", domain \"*\""},
  };
  for (const auto& c : cases) {
    WriteFile(dir.Path(c.name), c.content);
    DiagCapture diag;
    auto cfg = CXConfig::New(dir.Path(c.name));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(diag.Only(), "Failed to initialize cx_conf with path:" + dir.Path(c.name) + ".") << "the diagnostic line stays";
    EXPECT_NE(cfg.error().Text().find(c.says), std::string::npos) << c.name << ": " << cfg.error().Text();
  }
}

TEST(CXConfigTest, ProcessConfiguration) {
  TempDir dir;
  fs::create_directories(dir.Path("configs"));
  WriteFile(dir.Path("configs/cx_config.yaml"), Layered("applicationName: from-root"));
  LevelEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cx_config::InitConfigCX(dir.Path("")));
  EXPECT_EQ(Text(cx_config::Get("applicationName")), "from-root");
  ASSERT_NE(cx_config::GetViper(), nullptr);
  // AllSettings returns the raw tree, so the four "*" levels are walked by hand, and the name is
  // in lower case because the reader lowers the keys on load.
  EXPECT_EQ(Text(cx_config::GetViper()->AllSettings()->Find("*")->Find("*")->Find("*")->Find("*")->Find("applicationname")),
            "from-root");

  // Takes the diagnostic line that the failing load below reports.
  DiagCapture quiet;
  EXPECT_FALSE(cx_config::InitConfigCXWithFullPath(dir.Path("none.yaml")));
  EXPECT_EQ(cx_config::GlobalConfig(), nullptr);  // a failed load leaves no process configuration
  EXPECT_EQ(cx_config::Get("applicationName"), nullptr);
  EXPECT_EQ(cx_config::GetViper(), nullptr);
}

// Common ground for tests that change the file under a live watcher. The callback installed by
// Load holds the fixture's `this`, so a test must let go of its CXConfig before the fixture is
// destroyed; a local `cfg` does that. `reloads_` counts failed reloads too, because the callback
// runs after each attempt.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Path("cx_config.yaml"); }

  std::shared_ptr<CXConfig> Load() {
    // The level values are given outright, so the environment of the test run has no influence on
    // which branch is found.
    auto cfg = CXConfig::New(path_, {"*", "*", "*", "*"});
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (!cfg) return nullptr;
    (*cfg)->SetChangeCallback([this](const cx_config::ChangeEvent&) { reloads_.fetch_add(1); });
    return *cfg;
  }

  TempDir dir_;
  std::string path_;
  std::atomic<int> reloads_{0};
};

TEST_F(ReloadTest, RewrittenFileIsSeen) {
  WriteFile(path_, Layered("applicationName: app\nvalue: one"));
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Text(cfg->Get("value")), "one");
  // The truncation can trigger a reload of an empty file. Load refuses that one, the old value
  // stays, and the poll goes on until the full text has been read.
  WriteFile(path_, Layered("applicationName: app\nvalue: two"));  // in place
  EXPECT_TRUE(Eventually([&] { return Text(cfg->Get("value")) == "two"; }));
  ReplaceFile(path_, Layered("value: three"));  // by rename; a reload needs no applicationName
  EXPECT_TRUE(Eventually([&] { return Text(cfg->Get("value")) == "three"; }));
  EXPECT_EQ(cfg->Get("applicationName"), nullptr);
}

TEST_F(ReloadTest, InvalidFileKeepsOldValuesUntilFixed) {
  WriteFile(path_, Layered("applicationName: app\nvalue: good"));
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  for (const std::string bad : {"value: [unclosed\n  other: {", "", "just a scalar"}) {
    // The counter is read before the write, so a reload that follows at once is not missed.
    // Polling the value would prove nothing here, because it is meant to stay the same; the
    // counter shows that the bad file was really tried.
    int before = reloads_.load();
    WriteFile(path_, bad);
    ASSERT_TRUE(Eventually([&] { return reloads_.load() > before; }));
    EXPECT_EQ(Text(cfg->Get("value")), "good") << "after writing: " << bad;
  }
  WriteFile(path_, Layered("applicationName: app\nvalue: fixed"));
  EXPECT_TRUE(Eventually([&] { return Text(cfg->Get("value")) == "fixed"; }));
}

TEST_F(ReloadTest, ReplacedSymlinkTargetIsPickedUp) {
  // The layout of a mounted configuration: the file is a link through "..data", and an update
  // points "..data" at a new directory in one rename.
  fs::create_directories(dir_.Path("v1"));
  // Both versions are complete before the first load, so from then on only links change and no
  // settings file is written.
  fs::create_directories(dir_.Path("v2"));
  WriteFile(dir_.Path("v1/cx_config.yaml"), Layered("applicationName: app\nvalue: v1"));
  WriteFile(dir_.Path("v2/cx_config.yaml"), Layered("applicationName: app\nvalue: v2"));
  // The link targets are relative and resolve from the directory that holds the link, not from the
  // working directory.
  fs::create_directory_symlink("v1", dir_.Path("..data"));
  fs::create_symlink("..data/cx_config.yaml", path_);
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Text(cfg->Get("value")), "v1");
  // The new link is made under another name and renamed over the old one, so "..data" exists at
  // every moment. The link at path_ is not touched; only what it leads to changes.
  fs::create_directory_symlink("v2", dir_.Path("..data_tmp"));
  fs::rename(dir_.Path("..data_tmp"), dir_.Path("..data"));
  EXPECT_TRUE(Eventually([&] { return Text(cfg->Get("value")) == "v2"; }));

  // A link of its own, re-pointed the same way.
  fs::create_symlink("v1/cx_config.yaml", path_ + ".new");
  fs::rename(path_ + ".new", path_);
  EXPECT_TRUE(Eventually([&] { return Text(cfg->Get("value")) == "v1"; }));
}

TEST_F(ReloadTest, RemovedFileEndsWatchingAndKeepsValues) {
  WriteFile(path_, Layered("applicationName: app\nvalue: kept"));
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Reader()->Watching());
  fs::remove(path_);
  // The watch must have ended before the file is written again, or the new content could still be
  // picked up.
  EXPECT_TRUE(Eventually([&] { return !cfg->Reader()->Watching(); }));
  WriteFile(path_, Layered("applicationName: app\nvalue: unseen"));
  // That nothing happens cannot be polled for, so the pause gives an unwanted reload time to show
  // itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Text(cfg->Get("value")), "kept");
}

TEST_F(ReloadTest, ConcurrentReadersNeverSeeAMixedTree) {
  // Every number in one file is the same: file(7) holds 7 for gen, section.a, section.b and other.
  // Two different numbers from one view would therefore mean that two trees were mixed.
  auto file = [](int n) {
    std::string g = std::to_string(n);
    return Layered("applicationName: app\ngen: " + g + "\nsection:\n  a: " + g + "\n  b: " + g + "\nother: " + g);
  };
  WriteFile(path_, file(0));
  auto cfg = Load();
  ASSERT_TRUE(cfg);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        // The view pins one tree for gen, section.a and other. The separate Get below may already
        // see a later tree, so its two members are compared only with each other.
        cx_config::ConfigView view = cfg->Snapshot();
        int64_t gen = view.Get("gen")->AsInt();
        auto section = cfg->Get("section");  // one Get hands out one tree's section
        // Besides mixed values, gen < last catches a reader that is handed an older tree after a
        // newer one.
        if (view.Get("section.a")->AsInt() != gen || view.Get("other")->AsInt() != gen || gen < last ||
            section->Find("a")->AsInt() != section->Find("b")->AsInt()) {
          mixed.fetch_add(1);
        }
        last = gen;
        reads.fetch_add(1);
      }
    });
  }
  // Odd generations arrive by rename and even ones by writing in place, so both kinds of change
  // run against the readers. Each generation must be seen before the next is written.
  for (int n = 1; n <= 100; ++n) {
    if (n % 2) ReplaceFile(path_, file(n));
    else WriteFile(path_, file(n));
    ASSERT_TRUE(Eventually([&] { return cfg->Get("gen")->AsInt() == n; })) << "reload " << n << " not seen";
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  // Guards against a run in which the readers hardly got going, where zero mixed reads would say
  // little.
  EXPECT_GT(reads.load(), 100);
}
