/*
 * Checks the load manager's rules, the /proc parsers and the per-job metrics. Most tests build a
 * fresh fixture with a fake sampler and clock, set host figures, call SamplePass or GrowPass by
 * hand and compare the outcome with values on both sides of a limit. One test starts the real
 * loops and steps them through the fake clock. The parsers get literal texts and temporary files,
 * and one test reads the /proc of the machine it runs on.
 */
#include "worker/pkg/loadmanager/loadmanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "framework/cx_logger/writer.h"
#include "framework/cx_prom/cx_prom.h"
#include "testing/support/log_sink.h"
#include "worker/pkg/loadmanager/metrics.h"

namespace worker::loadmanager {
namespace {

// Host figures that a test sets as plain fields. Once Start has run, the loops call these methods
// from outside the test body, so a test that reads a field then has to hold `mu`.
class FakeSampler final : public HostSampler {
 public:
  std::optional<double> MemUsedPercent() override {
    std::lock_guard lock(mu);
    // Counts down the reads that still have to throw. A throwing read is not added to memReads, so
    // that field proves that a later pass got through.
    if (throwOnMem > 0) {
      --throwOnMem;
      throw std::runtime_error("meminfo exploded");
    }
    ++memReads;
    return mem;
  }
  std::optional<double> LoadAverage1() override {
    std::lock_guard lock(mu);
    return load;
  }
  // Read without the lock, so it must not be changed while the loops run.
  int Processors() override { return processors; }
  cx_common::Result<int64_t> Connections() override {
    std::lock_guard lock(mu);
    return conns;
  }
  cx_common::Result<std::vector<NetCounter>> NetCounters() override {
    std::lock_guard lock(mu);
    return counters;
  }
  void ReleaseMemory() override {
    std::lock_guard lock(mu);
    ++releases;
  }

  std::mutex mu;
  std::optional<double> mem = 10;
  std::optional<double> load = 0.5;
  int processors = 4;
  // A plain number, so the fake's Connections always succeeds.
  int64_t conns = 100;
  std::vector<NetCounter> counters;
  int releases = 0;
  int memReads = 0;
  int throwOnMem = 0;
};

// Only the growth cap differs from the defaults; 5000 files per worker and 1000 per job still
// apply.
Limits CapOf(int64_t cap) {
  Limits l;
  l.MaxValidFileLoad = cap;
  return l;
}

// Members are initialised in declaration order and the manager's initialiser uses the three
// pointers, so `manager` must stay below them. The loops are not started here; tests call the
// passes themselves.
struct Fixture {
  explicit Fixture(Limits limits = {})
      : sampler(std::make_shared<FakeSampler>()),
        clock(std::make_shared<cx_common::FakeClock>()),
        sink(std::make_shared<testing_support::LogSink>()),
        manager(std::move(limits), sampler, clock, cx_logger::NewConsoleLogger(sink)) {}
  std::shared_ptr<FakeSampler> sampler;
  std::shared_ptr<cx_common::FakeClock> clock;
  std::shared_ptr<testing_support::LogSink> sink;
  loadManager manager;
  cx_common::ContextPtr ctx = cx_common::Background();
};

TEST(LoadManagerTest, WorkerFileAllowanceOverloadsEveryJob) {
  struct Case {
    int64_t files;
    bool over;
  };
  // 4999 and 5000 sit on either side of the inclusive limit. Counts persist in a manager, so each
  // case gets its own fixture.
  for (const Case& c : {Case{0, false}, Case{4999, false}, Case{5000, true}, Case{6000, true}}) {
    Fixture f;
    f.manager.FileInc(c.files);
    // Ten files are far below the job limit, so only the worker rule can stop job-a; job-b has no
    // entry and must be stopped all the same.
    f.manager.FileIncWithTaskId("job-a", 10);
    for (const char* job : {"job-a", "job-b"})
      EXPECT_EQ(f.manager.OverLoad(f.ctx, job), c.over) << c.files << " files, " << job;
  }
}

TEST(LoadManagerTest, JobFileAllowanceOverloadsThatJobOnly) {
  // Both totals are far below 5000, which leaves the per-job rule as the only one that can fire.
  for (int64_t files : {1000, 1001}) {
    Fixture f;
    f.manager.FileInc(files);
    // Added in two steps, 999 + 1 or 1000 + 1, to show that increments for a job accumulate.
    f.manager.FileIncWithTaskId("job-a", files - 1);
    f.manager.FileIncWithTaskId("job-a", 1);
    EXPECT_EQ(f.manager.OverLoad(f.ctx, "job-a"), files > 1000) << files;
    EXPECT_FALSE(f.manager.OverLoad(f.ctx, "job-b"));
  }
}

TEST(LoadManagerTest, CountersNeverGoBelowZeroAndJobEntriesGoAway) {
  Fixture f;
  f.manager.FileInc(3);
  f.manager.FileDec(5);
  EXPECT_EQ(f.manager.GetFileNum(f.ctx), 0);
  // Proves the clamp: had the count gone to -2, adding 2 would give 0 instead of 2.
  f.manager.FileInc(2);
  EXPECT_EQ(f.manager.GetFileNum(f.ctx), 2);

  // Covers the ways a job's entry can end: 4 - 1 - 3 reaches exactly zero, job-none never had an
  // entry, and job-b is lowered by more than it holds. In each case the entry is absent rather
  // than 0 or negative.
  f.manager.FileIncWithTaskId("job-a", 4);
  f.manager.FileDecWithTaskId("job-a", 1);
  EXPECT_EQ(f.manager.JobFileNum("job-a"), 3);
  f.manager.FileDecWithTaskId("job-a", 3);
  EXPECT_EQ(f.manager.JobFileNum("job-a"), std::nullopt);
  f.manager.FileDecWithTaskId("job-none", 3);
  EXPECT_EQ(f.manager.JobFileNum("job-none"), std::nullopt);
  f.manager.FileIncWithTaskId("job-b", 2);
  f.manager.FileDecWithTaskId("job-b", 9);
  EXPECT_EQ(f.manager.JobFileNum("job-b"), std::nullopt);

  f.manager.FragInc();
  f.manager.FragInc();
  f.manager.FragDec();
  EXPECT_EQ(f.manager.FragNum(), 1);
}

TEST(LoadManagerTest, FactorGrowsByATenthUntilItReachesItsCap) {
  Fixture f(CapOf(3));
  f.manager.FileInc(1);
  // Stores the fake's default figures (10 percent memory, 0.5 / 4 load, 100 connections), all
  // below the host limits, so that growth is allowed.
  f.manager.SamplePass();
  std::vector<double> seen;
  for (int i = 0; i < 20; ++i) {
    // Recorded before the pass, so seen[0] is the starting factor of 1.0.
    seen.push_back(f.manager.ValidFileLoad());
    f.manager.GrowPass();
  }
  double want = 1.0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NEAR(seen[i], want, 1e-9) << "pass " << i;
    // Mirrors the cap test made before each multiplication. After 11 passes the factor is about
    // 2.85, still under 3; the twelfth gives about 3.14, and the remaining passes leave it there.
    if (want < 3) want *= 1.1;
  }
  EXPECT_GE(seen.back(), 3.0);
  // One step from just below 3 cannot reach 3 * 1.1 = 3.3.
  EXPECT_LT(seen.back(), 3.3);
  // The larger allowance is what OverLoad compares with.
  f.manager.FileInc(5000 * 3 - 1);
  // 15,000 files are now in flight against an allowance of about 5000 * 3.14, or 15,692. With the
  // initial factor the answer would be true.
  EXPECT_FALSE(f.manager.OverLoad(f.ctx, "job"));
}

TEST(LoadManagerTest, FactorStaysWithoutFilesUnderHostLoadOrAtTheDefaultCap) {
  struct Case {
    const char* name;
    int64_t files;
    double mem;
    int64_t cap;
  };
  // Each case breaks exactly one condition for growth: no files in flight, 90 percent memory
  // against a limit of 85, and a cap equal to the starting factor. As nothing is multiplied, the
  // factor can be compared exactly.
  for (const Case& c : {Case{"no files", 0, 10, 3}, Case{"memory overload", 5, 90, 3}, Case{"default cap", 5, 10, 1}}) {
    Fixture f(CapOf(c.cap));
    f.sampler->mem = c.mem;
    f.manager.FileInc(c.files);
    f.manager.SamplePass();
    for (int i = 0; i < 3; ++i) f.manager.GrowPass();
    EXPECT_EQ(f.manager.ValidFileLoad(), 1.0) << c.name;
  }
}

TEST(LoadManagerTest, HostThresholdsAreStrict) {
  struct Case {
    const char* name;
    double mem, load;
    int64_t conns;
    bool over;
    // The message BaseOverLoad must log, or null when no rule fires.
    const char* log;
  };
  // The first case puts every figure on its limit; each of the others lifts one figure just above
  // it and sets the rest to 0, so only the named rule can answer.
  const Case cases[] = {
      {"all at their limit", 85, 8, 40000, false, nullptr},
      {"memory above", 85.01, 0, 0, true, "MemOverLoad"},
      {"load above", 0, 8.01, 0, true, "CpuOverLoad"},
      {"connections above", 0, 0, 40001, true, "NetOverLoad"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.sampler->mem = c.mem;
    f.sampler->load = c.load;  // four processors: 8 is 2 per processor
    f.sampler->conns = c.conns;
    // Needed before BaseOverLoad, which looks at stored figures and would otherwise see zeros.
    f.manager.SamplePass();
    EXPECT_EQ(f.manager.BaseOverLoad(f.ctx), c.over) << c.name;
    if (c.log) {
      EXPECT_EQ(f.sink->Count(c.log), 1u) << c.name;
    }
    // The host takes no part in the overload answer.
    EXPECT_FALSE(f.manager.OverLoad(f.ctx, "job")) << c.name;
  }
}

// No pass runs here: CpuLoad and Mem ask the sampler on each call, so a changed field shows at
// once. A load of 3 on four processors is 0.75.
TEST(LoadManagerTest, HostFiguresForReports) {
  Fixture f;
  f.sampler->load = 3;
  EXPECT_DOUBLE_EQ(f.manager.CpuLoad(f.ctx), 0.75);
  f.sampler->load = std::nullopt;
  EXPECT_EQ(f.manager.CpuLoad(f.ctx), 0);
  f.sampler->mem = 42.5;
  EXPECT_EQ(f.manager.Mem(f.ctx), 42.5);
  f.sampler->mem = 43.5;
  EXPECT_EQ(f.manager.Mem(f.ctx), 43.5);  // read afresh
}

// The limit is strict, so 80.0 releases nothing. No file is in flight, which shows that the
// release does not depend on the growth rule.
TEST(LoadManagerTest, MemoryIsReleasedAboveEightyPercent) {
  for (double mem : {80.0, 80.5}) {
    Fixture f;
    f.sampler->mem = mem;
    f.manager.SamplePass();
    f.manager.GrowPass();
    EXPECT_EQ(f.sampler->releases, mem > 80 ? 1 : 0) << mem;
  }
}

TEST(LoadManagerTest, TransmitSpeedOfTheNamedInterface) {
  Fixture f(Limits{.NetIfName = "eth0"});
  // "lo" comes first so that an implementation taking the first interface instead of the named one
  // would fail.
  f.sampler->counters = {{"lo", 5}, {"eth0", 1000}};
  (void)f.manager.TxSpeedStat(f.ctx);  // against a zero start: near 0, not asserted
  f.clock->Advance(std::chrono::seconds(5));
  // 625,000 bytes more than the baseline, over 5 s: 625,000 * 8 / 5 = 1,000,000.
  f.sampler->counters = {{"lo", 9}, {"eth0", 1000 + 5 * 125000}};
  EXPECT_EQ(f.manager.TxSpeedStat(f.ctx), 1000000);  // 125,000 bytes a second is 1 Mbit/s
  // Less than a whole second since the last sample: no figure.
  f.clock->Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(f.manager.TxSpeedStat(f.ctx), 0);

  // No configured name matches "eth0", so both the direct call and the figure stored by SamplePass
  // are 0.
  Fixture unnamed;
  unnamed.sampler->counters = {{"eth0", 1000}};
  unnamed.clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(unnamed.manager.TxSpeedStat(unnamed.ctx), 0);
  unnamed.manager.SamplePass();
  EXPECT_EQ(unnamed.manager.TxSpeed(unnamed.ctx), 0);
}

TEST(LoadManagerTest, LoopsSampleGrowAndSurviveACrash) {
  Fixture f(CapOf(3));
  f.manager.FileInc(1);
  // The throw hits the first figure of the pass, so nothing is stored and the growth rule sees
  // zeros, which allow growth.
  f.sampler->throwOnMem = 1;  // the first pass of the 5 s loop crashes
  f.manager.Start(f.ctx);
  // With both loops asleep their first passes are over, so the checks below do not race with them.
  ASSERT_TRUE(f.clock->WaitForSleepers(2));
  EXPECT_NEAR(f.manager.ValidFileLoad(), 1.1, 1e-9);  // the 60 s loop's first pass runs at once
  EXPECT_EQ(f.sink->Count("loadManager CronUpdate panic"), 1u);
  // Taken before the clock moves, so a loop that wakes and sleeps again quickly is still counted.
  // After 5 s only the shorter loop is due, hence one new entry.
  uint64_t entries = f.clock->SleepEntries();
  f.clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.clock->WaitForSleepEntries(entries + 1));
  {
    std::lock_guard lock(f.sampler->mu);
    EXPECT_GE(f.sampler->memReads, 1);  // the restarted loop samples again
  }
  entries = f.clock->SleepEntries();
  // 5 + 55 s reaches the minute, where both loops are due, hence two entries. The second growth
  // gives 1.1 * 1.1 = 1.21.
  f.clock->Advance(std::chrono::seconds(55));
  ASSERT_TRUE(f.clock->WaitForSleepEntries(entries + 2));
  EXPECT_NEAR(f.manager.ValidFileLoad(), 1.21, 1e-9);
}

class ProcFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of tests running at the same time apart.
    dir = std::filesystem::temp_directory_path() /
          ("loadmanager-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a reader gets the path.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir;
};

// A header and three entries whose padded slot numbers have one or two digits.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:A1B2 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
    "  12: 0100007F:0CEA 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000\n";

TEST_F(ProcFiles, ConnectionCountFromTcpTables) {
  EXPECT_EQ(CountSocketEntries(kTcp), 3);
  EXPECT_EQ(CountSocketEntries(kTcp6), 1);
  EXPECT_EQ(CountSocketEntries(""), 0);
  EXPECT_EQ(CountSocketEntries(std::string(kTcp).substr(0, std::string(kTcp).find('\n') + 1)), 0);  // header only
  // The first line is dropped as the header, the empty and the garbage line have no colon, and "
  // 7: x" is the one that counts.
  EXPECT_EQ(CountSocketEntries("header\n\n garbage line\n 7: x\n"), 1);

  std::string tcp = Write("tcp", kTcp), tcp6 = Write("tcp6", kTcp6);
  EXPECT_EQ(CountConnections({tcp, tcp6}), 4);
  EXPECT_EQ(CountConnections({tcp, (dir / "absent").string()}), 3);  // no IPv6 on the host
  // With no readable table the result is an error, not a count of 0.
  EXPECT_FALSE(CountConnections({(dir / "absent").string()}));
}

TEST(ProcTextTest, NetDevMeminfoAndLoadavg) {
  // The two rows differ in padding, and received and sent bytes differ within each, so reading the
  // wrong column would show: lo must give 654321, not 123456.
  auto dev = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  123456     100    0    0    0     0          0         0   654321     100    0    0    0     0       0          0\n"
      "  eth0: 999 9 0 0 0 0 0 0 4242 7 0 0 0 0 0 0\n");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 2u);
  EXPECT_EQ((*dev)[0].name, "lo");
  EXPECT_EQ((*dev)[0].bytesSent, 654321u);
  EXPECT_EQ((*dev)[1].name, "eth0");
  EXPECT_EQ((*dev)[1].bytesSent, 4242u);
  EXPECT_FALSE(ParseNetDev("nothing here\n"));

  // MemFree is there as a decoy: (1000 - 250) / 1000 is 75 percent, while using the free figure
  // would give 90.
  auto mem = ParseMemUsedPercent("MemTotal:       1000 kB\nMemFree:   100 kB\nMemAvailable:    250 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_DOUBLE_EQ(*mem, 75.0);
  EXPECT_FALSE(ParseMemUsedPercent("MemTotal: 1000 kB\n"));
  // A total of zero must give no figure instead of a division by zero.
  EXPECT_FALSE(ParseMemUsedPercent("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));

  EXPECT_EQ(ParseLoadAverage1("1.25 0.80 0.50 2/345 6789\n"), 1.25);
  EXPECT_FALSE(ParseLoadAverage1("abc 1 2\n"));
}

// Needs a mounted /proc. The figures vary by machine, so only ranges and the presence of the
// loopback interface are checked.
TEST(ProcTextTest, SystemSamplerReadsThisHost) {
  auto s = SystemSampler();
  auto mem = s->MemUsedPercent();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);
  EXPECT_TRUE(s->LoadAverage1());
  EXPECT_GE(s->Processors(), 1);
  auto conns = s->Connections();
  ASSERT_TRUE(conns);
  EXPECT_GE(*conns, 0);
  auto dev = s->NetCounters();
  ASSERT_TRUE(dev);
  bool lo = false;
  for (const auto& c : *dev) lo = lo || c.name == "lo";
  EXPECT_TRUE(lo);
}

TEST(JobMetricsTest, UpdatesAddToTheJobsCounter) {
  InitMetric();
  InitMetric();  // a second registration changes nothing
  struct Case {
    const char* family;
    std::function<void(const std::string&)> update;
    // What one update adds to the counter: 1 for event counts, the byte argument for sizes.
    double per;
  };
  const Case cases[] = {
      {"JobSrcHeadTimes", [](const std::string& j) { UpdateJobSrcHeadTimes(j); }, 1},
      {"JobUploadTimes", [](const std::string& j) { UpdateJobUploadTimes(j); }, 1},
      {"JobDstHeadTimes", [](const std::string& j) { UpdateJobDstHeadTimes(j); }, 1},
      {"JobUploadSize", [](const std::string& j) { UpdateJobUploadSize(j, 4096); }, 4096},
      {"JobDownTimes", [](const std::string& j) { UpdateJobDownTimes(j); }, 1},
      {"JobDownloadSize", [](const std::string& j) { UpdateJobDownloadSize(j, 512); }, 512},
  };
  for (const Case& c : cases) {
    // Two updates for one job and one for the other: a counter shared between labels would show 3
    // times `per` for both. The totals are compared from zero, so other tests in the process must
    // not update these jobs.
    c.update("job-1");
    c.update("job-1");
    c.update("job-2");
    auto one = cx_prom::GetCounterWithLabels(c.family, {{"JobId", "job-1"}});
    auto two = cx_prom::GetCounterWithLabels(c.family, {{"JobId", "job-2"}});
    ASSERT_TRUE(one && two) << c.family;
    EXPECT_EQ(one->Value(), 2 * c.per) << c.family;
    EXPECT_EQ(two->Value(), c.per) << c.family;
  }
  for (const char* gauge : {"JobBandWidth", "JobRunningThread", "JobTotalThread"})
    EXPECT_TRUE(cx_prom::GetGaugeWithValues(gauge, {"job-1"})) << gauge;
  // The status code is a label of its own, so 503 and 500 are counted apart for the same job.
  UpdateJobServerError("job-1", 503);
  UpdateJobServerError("job-1", 503);
  UpdateJobServerError("job-1", 500);
  EXPECT_EQ(cx_prom::GetCounterWithValues("JobServerError", {"job-1", "503"})->Value(), 2);
  EXPECT_EQ(cx_prom::GetCounterWithValues("JobServerError", {"job-1", "500"})->Value(), 1);
  EXPECT_TRUE(cx_prom::GetHistogramWithValues("JobAvgDelay", {"job-1"}));
}

}  // namespace
}  // namespace worker::loadmanager
