/*
 * Runs real profiles in temporary folders and checks the files they leave, the kinds reported as
 * started and the error texts. The CPU sampler is shared by the whole process, so a test that
 * starts "cpu" has to call FinishProfile before another one can start it. TempDir removes the
 * files at the end of its scope, and Slurp reads them back for the content checks.
 */
#include "framework/cx_common/pprof/pprof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <vector>

namespace cx_common::pprof {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so it shows up as a failed content check.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/cx-pprof-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are restored first so that the removal can enter the folder; the error-code
    // forms keep the destructor from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// Enough work on this thread for the CPU sampler (100 samples a second) to catch some.
double Burn(std::chrono::milliseconds d) {
  // The sum is returned and checked by the caller, so the square roots cannot be optimized away.
  double x = 0;
  auto end = std::chrono::steady_clock::now() + d;
  std::vector<std::unique_ptr<std::string>> keep;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 1; i < 10000; ++i) x += std::sqrt(static_cast<double>(i));
    keep.push_back(std::make_unique<std::string>(1000, 'x'));
    // At most 100 strings stay alive while older ones are released, so the heap sees both
    // allocations and releases during the run.
    if (keep.size() > 100) keep.erase(keep.begin());
  }
  return x;
}

TEST(FileProfiles, AllKindsWrittenAfterARun) {
  TempDir t;
  const fs::path folder = t.dir / "work" / "profile";  // neither folder exists yet
  {
    PerformanceProfile p(folder);
    ASSERT_TRUE(p.InitProfile({}).has_value());
    EXPECT_EQ(p.Started().size(), 8u);
    for (const char* f : {cpuProfile, memProfile, goroutineProfile, blockProfile, mutexProfile, threadcreateProfile,
                          allocsProfile, traceProfile}) {
      EXPECT_TRUE(fs::exists(folder / f)) << f << " is there from the start";
    }
    EXPECT_GT(Burn(std::chrono::milliseconds(400)), 0);
    p.FinishProfile();
    EXPECT_TRUE(p.Started().empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Folders are made with 0755, and the process's mask can only take bits away, so the write bits
  // for group and others must be clear.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "no world- or group-writable profile folder";

  std::string cpu = Slurp(folder / cpuProfile);
  // Five words are the length of the header, so the reads of words[0] to words[3] below stay
  // inside the buffer.
  ASSERT_GE(cpu.size(), 5 * sizeof(uintptr_t)) << "a CPU profile with its header";
  // The sampler's binary header: 0, 3 header words, version 0, the period in microseconds.
  const auto* words = reinterpret_cast<const uintptr_t*>(cpu.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);

  std::string heap = Slurp(folder / memProfile);
  ASSERT_TRUE(heap.starts_with("heap profile: ")) << heap.substr(0, 200);
  EXPECT_NE(heap.find("@ heapprofile"), std::string::npos);
  EXPECT_NE(heap.find("MAPPED_LIBRARIES:"), std::string::npos);
  // The allocated totals cover at least the strings made while profiling.
  long long inUse = 0, inUseBytes = 0, objects = 0, bytes = 0;
  // A result of 4 means every number of the header line was read: objects and bytes in use, then
  // objects and bytes allocated.
  ASSERT_EQ(std::sscanf(heap.c_str(), "heap profile: %lld: %lld [%lld: %lld]", &inUse, &inUseBytes, &objects, &bytes), 4)
      << heap.substr(0, 200);
  EXPECT_GT(bytes, 100 * 1000) << heap.substr(0, 200);
  // OwnHeapProfile either subtracts the releases from the allocated bytes or uses one figure for
  // both, so in-use cannot be the larger.
  EXPECT_LE(inUseBytes, bytes);

  // These six kinds share the last branch of FinishProfile, which writes a single line.
  for (const char* f : {goroutineProfile, blockProfile, mutexProfile, threadcreateProfile, allocsProfile, traceProfile}) {
    std::string text = Slurp(folder / f);
    EXPECT_NE(text.find("this runtime has no recorder of this kind"), std::string::npos) << f << ": " << text;
  }
}

TEST(FileProfiles, ASecondRunReplacesTheFiles) {
  TempDir t;
  const fs::path folder = t.dir / "profile";
  fs::create_directories(folder);
  { std::ofstream(folder / goroutineProfile) << std::string(10000, 'o'); }
  PerformanceProfile p(folder);
  ASSERT_TRUE(p.InitProfile({"goroutine"}).has_value());
  // Measured before FinishProfile, when Start has emptied the file and nothing has been written to
  // it yet.
  EXPECT_EQ(fs::file_size(folder / goroutineProfile), 0u) << "emptied at start";
  p.FinishProfile();
  // The line written for "goroutine" is 66 bytes long, far below both the limit and the old 10000.
  EXPECT_LT(fs::file_size(folder / goroutineProfile), 1000u);
}

// The doubled "cpu" must be started once, as a second start would be refused with "already in
// use". An unknown name must neither fail the call nor hide the known one beside it.
TEST(FileProfiles, KindListsStartWhatTheyName) {
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> started;
  } cases[] = {
      {{"goroutine"}, {"goroutine"}},
      {{"cpu", "cpu"}, {"cpu"}},
      {{"nope", "block"}, {"block"}},
      {{"nope"}, {}},
  };
  for (const auto& c : cases) {
    TempDir t;
    PerformanceProfile p(t.dir / "profile");
    ASSERT_TRUE(p.InitProfile(c.kinds).has_value());
    EXPECT_EQ(p.Started(), c.started);
    std::vector<std::string> files;
    // With only "nope" no file is opened, so the folder is not made either and cannot be listed.
    if (fs::exists(t.dir / "profile")) {
      for (const auto& e : fs::directory_iterator(t.dir / "profile")) files.push_back(e.path().filename().string());
    }
    EXPECT_EQ(files.size(), c.started.size());
    p.FinishProfile();
  }
}

// Each kind fails at its open, before any recording starts, so no FinishProfile is needed here.
// Creating the folder passes, because mkdir reports EEXIST for the plain file; opening a path
// below that file is what fails.
TEST(FileProfiles, OpenErrorsNameTheirKind) {
  struct Case {
    std::string kind, error;
  } cases[] = {
      {"cpu", "CPU profile Open error: "},         {"memory", "Memory profile Open error: "},
      {"block", "Block profile Open error: "},     {"mutex", "Mutex profile Open error: "},
      {"goroutine", "gorountine profile Open error: "}, {"thread", "threadcreate profile Open error: "},
      {"allocs", "allocs profile Open error: "},   {"trace", "trace File Open error: "},
  };
  TempDir t;
  // A file where the folder should be fails every open, also for root (who writes anywhere).
  { std::ofstream(t.dir / "profile") << "a file, not a folder"; }
  for (const auto& c : cases) {
    PerformanceProfile p(t.dir / "profile");
    auto st = p.InitProfile({c.kind});
    ASSERT_FALSE(st.has_value()) << c.kind;
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    // Start ends its error texts with a newline of its own.
    EXPECT_TRUE(st.error().Text().ends_with("\n")) << st.error().Text();
    EXPECT_TRUE(p.Started().empty());
  }
  // The empty list stops at the first kind, cpu.
  PerformanceProfile all(t.dir / "profile");
  auto st = all.InitProfile();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("CPU profile Open error: ")) << st.error().Text();
}

// The second object opens its own file without trouble and fails only at the sampler, hence "start
// error" instead of "Open error". The refused kind must not appear in Started().
TEST(FileProfiles, ASecondCpuProfileIsRefused) {
  TempDir t;
  PerformanceProfile first(t.dir / "a");
  ASSERT_TRUE(first.InitProfile({"cpu"}).has_value());
  PerformanceProfile second(t.dir / "b");
  auto st = second.InitProfile({"cpu"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("CPU profile start error: ")) << st.error().Text();
  EXPECT_TRUE(second.Started().empty());
  // Stops the shared sampler, so that it can be started again later in this process.
  first.FinishProfile();
}

}  // namespace
}  // namespace cx_common::pprof
