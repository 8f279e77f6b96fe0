// Route-use and call-result reporting against the route agent's stand-in: the datagrams' bytes,
// the flush rule on a fake clock, the clean-up passes, the result reports' arguments, the exit
// step of a program, and threads reporting at once.
#include "ruvoapi/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report_testing.h"
#include "ruvoapi/ruvoapi_testing.h"
#include "testing/ruvoagent/ruvoagent_testing.h"
#include "testing/ruvoagent/standin.h"
#include "testing/ruvoagent/wire.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace {

namespace agent = testing_ruvoagent;

constexpr int64_t kStart = 1700000000;

// A client state on a fake clock at kStart (calendar seconds), with caller id 77, a transport
// over it, and the stand-in it reports to.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = SilentAgent();
    ASSERT_NE(agent_, nullptr);
    log_ = std::make_unique<SentLog>(*agent_);
    Options o;
    o.baseDir = dir_.path();
    o.clock = clock_;
    o.agentPort = agent_->BasePort();
    state_ = std::make_unique<ClientState>(o);
    state_->g_caller_modid = 77;
    transport_ = std::make_unique<Transport>(*state_);
  }
  void TearDown() override {
    if (state_) state_->ExitStep();
  }

  // What a lookup does before it hands a route out: the current second from the clock.
  void Lookup() { state_->s_now_tm = ClockSecond(*state_); }
  void At(int seconds) {
    const auto target = std::chrono::seconds(kStart + seconds);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch());
    ASSERT_GE(target, now);
    clock_->Advance(target - now);
  }

  // The thread's pending route uses, "M:C IP:PORT n=N; ...", and call results,
  // "ret=R M:C IP:PORT n=N sum=S; ...", in key order.
  std::string PendingUses(int32_t tid) {
    std::lock_guard lock(state_->s_route_mutex_);
    std::string out;
    auto it = state_->g_get_route.find(tid);
    if (it == state_->g_get_route.end()) return out;
    for (const auto& [k, e] : it->second) {
      std::string ip;
      ntop(e._ip, ip);
      out += (out.empty() ? "" : "; ") + std::to_string(e._modid) + ":" + std::to_string(e._cmd) + " " + ip + ":" +
             std::to_string(e._port) + " n=" + std::to_string(e._count);
    }
    return out;
  }
  std::string PendingResults(int32_t tid) {
    std::lock_guard lock(state_->s_route_mutex_);
    std::string out;
    auto it = state_->g_callerupdate_result.find(tid);
    if (it == state_->g_callerupdate_result.end()) return out;
    for (const auto& [k, e] : it->second) {
      out += (out.empty() ? "" : "; ") + std::string("ret=") + std::to_string(e._ret) + " " +
             std::to_string(e._modid) + ":" + std::to_string(e._cmd) + " " + e._host_ip + ":" +
             std::to_string(e._host_port) + " n=" + std::to_string(e._count) + " sum=" + std::to_string(e._usetime_sum);
    }
    return out;
  }

  // One step of a thread's life: at a second after kStart it uses a route (after a lookup set
  // the current second), reports a call result (the clock's second), or is told by the agent
  // until when it may keep statistics (`value` seconds ahead); then these datagrams went out and
  // these entries wait.
  struct ThreadStep {
    const char* what;
    int at;
    enum Op { kUse, kReport, kKeep } op;
    QOSREQUESTtag req;
    int32_t value = 0;  // kReport: the result code; kKeep: seconds ahead
    int32_t usetime = 0;
    std::vector<std::string> sent;
    std::string uses;
    std::string results;
  };
  void Run(const std::vector<ThreadStep>& steps) {
    const int32_t tid = gettid();
    for (const auto& s : steps) {
      At(s.at);
      std::string err = "untouched";
      switch (s.op) {
        case ThreadStep::kUse:
          Lookup();
          EXPECT_EQ(ApiQosRouteNty(*transport_, s.req), 0) << s.what;
          break;
        case ThreadStep::kReport:
          EXPECT_EQ(ApiRouteResultUpdate(*transport_, s.req, s.value, s.usetime, err, nullptr), 0) << s.what;
          EXPECT_EQ(err, "") << s.what;
          break;
        case ThreadStep::kKeep: {
          std::lock_guard lock(state_->s_route_mutex_);
          TaskOf(*state_, tid)._route_expire_tm = ClockSecond(*state_) + s.value;
          break;
        }
      }
      const auto sent = log_->Next();
      EXPECT_EQ(ShowAll(sent), s.sent) << s.what;
      for (const auto& d : sent) EXPECT_EQ(TidOf(d), tid) << s.what << ": " << Show(d);
      EXPECT_EQ(PendingUses(tid), s.uses) << s.what;
      EXPECT_EQ(PendingResults(tid), s.results) << s.what;
    }
  }

  testing_support::TempDir dir_{"ruvoapi"};
  std::shared_ptr<cx_common::FakeClock> clock_ =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(kStart)));
  std::unique_ptr<agent::Agent> agent_;
  std::unique_ptr<SentLog> log_;
  std::unique_ptr<ClientState> state_;
  std::unique_ptr<Transport> transport_;
};

QOSREQUESTtag Route(int32_t flow, int32_t modid, int32_t cmd, const char* ip, uint16_t port) {
  return {flow, modid, cmd, ip, port, 0};
}

const QOSREQUESTtag kA = Route(0, 1, 2, "10.0.0.1", 80);
const QOSREQUESTtag kB = Route(0, 1, 1, "10.0.0.2", 81);  // before kA in key order

TEST(ReportDatagramTest, GoldenBytesAndTheAgentsReading) {
  const int32_t tid = 0x0a0b0c0d;
  uint32_t ip = 0;
  pton("10.1.2.3", ip);
  // `_expire_tm` (the entry's making) and `_tm_ext` are never sent.
  const route_local entry{1, 2, ip, 80, 9, kStart, 4};
  const CALLERQOSREQUEST_stat stat{7, 11, 0, 3, 4, "10.1.2.3", 0xbeef, -2, 5, 0x0102030405060708, 9};
  const CALLERQOSREQUESTtag rec{7, 11, 0, 3, 4, "10.1.2.3", 0xbeef};
  struct Golden {
    const char* what;
    std::string bytes;
    std::string hex;
    std::string shown;
  };
  const Golden cases[] = {
      {"0x11: the flow at 16, count 1 at 36, tid at 40",
       RouteUseNotice(Route(7, 0x01020304, 5, "10.1.2.3", 0xbeef), tid),
       "11000000" "2c000000" "01000000" "00000000" "07000000" "04030201" "05000000" "0a010203" "efbe0000"
       "01000000" "0d0c0b0a",
       "11 flow=7 16909060:5 10.1.2.3:48879 n=1"},
      {"0x11: a text that is no dotted address is all ones", RouteUseNotice(Route(0, 1, 2, "10.1.2", 80), tid),
       "11000000" "2c000000" "01000000" "00000000" "00000000" "01000000" "02000000" "ffffffff" "50000000"
       "01000000" "0d0c0b0a",
       "11 flow=0 1:2 255.255.255.255:80 n=1"},
      {"0x12: 1 at 16, the count at 36", RouteUseStat(entry, tid),
       "12000000" "2c000000" "01000000" "00000000" "01000000" "01000000" "02000000" "0a010203" "50000000"
       "09000000" "0d0c0b0a",
       "12 flow=1 1:2 10.1.2.3:80 n=9"},
      {"0x1d statistics: 1 at 16, ret at 44, count at 48, the sum at 52, tid at 60", CallerResultStat(stat, tid),
       "1d000000" "40000000" "01000000" "00000000" "01000000" "0b000000" "00000000" "03000000" "04000000"
       "0a010203" "efbe0000" "feffffff" "05000000" "0807060504030201" "0d0c0b0a",
       "1d flow=1 caller=11/0 3:4 10.1.2.3:48879 ret=-2 n=5 sum=72623859790382856"},
      {"0x1d direct: the flow at 16, the result at 44, 1 at 48, the time sign-extended at 52",
       CallerResultDirect(rec, -1, -2, tid),
       "1d000000" "40000000" "01000000" "00000000" "07000000" "0b000000" "00000000" "03000000" "04000000"
       "0a010203" "efbe0000" "ffffffff" "01000000" "feffffffffffffff" "0d0c0b0a",
       "1d flow=7 caller=11/0 3:4 10.1.2.3:48879 ret=-1 n=1 sum=-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::Hex(c.bytes), c.hex) << c.what;
    EXPECT_EQ(Show(c.bytes), c.shown) << c.what;
    EXPECT_EQ(TidOf(c.bytes), tid) << c.what;
  }
}

TEST_F(ReportTest, RouteUsesFlushByThePeriodAndTheAgentsSecond) {
  const QOSREQUESTtag a9 = Route(9, 1, 2, "10.0.0.1", 80), a4 = Route(4, 1, 2, "10.0.0.1", 80);
  const std::string aStat1 = "12 flow=1 1:2 10.0.0.1:80 n=1", bStat1 = "12 flow=1 1:1 10.0.0.2:81 n=1";
  Run({
      {"the first use of a new thread is counted", 0, ThreadStep::kUse, kA, 0, 0, {}, "1:2 10.0.0.1:80 n=1", ""},
      {"a second use of the route", 1, ThreadStep::kUse, kA, 0, 0, {}, "1:2 10.0.0.1:80 n=2", ""},
      {"a use that differs only in the flow", 2, ThreadStep::kUse, a9, 0, 0, {}, "1:2 10.0.0.1:80 n=3", ""},
      {"4 s on, another route", 4, ThreadStep::kUse, kB, 0, 0, {}, "1:1 10.0.0.2:81 n=1; 1:2 10.0.0.1:80 n=3", ""},
      {"a call result", 4, ThreadStep::kReport, kA, 0, 7, {}, "1:1 10.0.0.2:81 n=1; 1:2 10.0.0.1:80 n=3",
       "ret=0 1:2 10.0.0.1:80 n=1 sum=7"},
      {"5 s after the last flush: entries in key order, the results, the use",
       5,
       ThreadStep::kUse,
       a4,
       0,
       0,
       {bStat1, "12 flow=1 1:2 10.0.0.1:80 n=3", "1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=7",
        "11 flow=4 1:2 10.0.0.1:80 n=1"},
       "",
       ""},
      {"the period restarted", 6, ThreadStep::kUse, kB, 0, 0, {}, "1:1 10.0.0.2:81 n=1", ""},
      {"the agent's second 2 s ahead", 6, ThreadStep::kKeep, {}, 2, 0, {}, "1:1 10.0.0.2:81 n=1", ""},
      {"still counted 2 s ahead", 6, ThreadStep::kUse, kA, 0, 0, {}, "1:1 10.0.0.2:81 n=1; 1:2 10.0.0.1:80 n=1", ""},
      {"1 s ahead, within the period: flushed as after it",
       7,
       ThreadStep::kUse,
       kB,
       0,
       0,
       {bStat1, aStat1, "11 flow=0 1:1 10.0.0.2:81 n=1"},
       "",
       ""},
      {"the agent gives time again", 7, ThreadStep::kKeep, {}, 60, 0, {}, "", ""},
      {"1 s after that flush, counted", 8, ThreadStep::kUse, kA, 0, 0, {}, "1:2 10.0.0.1:80 n=1", ""},
      {"4 s after it, still counted", 11, ThreadStep::kUse, kA, 0, 0, {}, "1:2 10.0.0.1:80 n=2", ""},
  });
}

TEST_F(ReportTest, CallResultsFlushByThePeriodAndAfterAFailure) {
  const QOSREQUESTtag s = Route(5, 3, 4, "10.0.0.9", 90);
  const std::string server = " caller=77/0 3:4 10.0.0.9:90 ";
  Run({
      {"the first result of a new thread is counted", 0, ThreadStep::kReport, s, 0, 10, {}, "",
       "ret=0 3:4 10.0.0.9:90 n=1 sum=10"},
      {"a route use beside it", 0, ThreadStep::kUse, kA, 0, 0, {}, "1:2 10.0.0.1:80 n=1",
       "ret=0 3:4 10.0.0.9:90 n=1 sum=10"},
      {"a second success to the server within 5 s", 4, ThreadStep::kReport, s, 0, 20, {}, "1:2 10.0.0.1:80 n=1",
       "ret=0 3:4 10.0.0.9:90 n=2 sum=30"},
      {"5 s on: the uses, the two results in one, then the result itself",
       5,
       ThreadStep::kReport,
       s,
       0,
       5,
       {"12 flow=1 1:2 10.0.0.1:80 n=1", "1d flow=1" + server + "ret=0 n=2 sum=30",
        "1d flow=5" + server + "ret=0 n=1 sum=5"},
       "",
       ""},
      {"-1 two seconds after the last flush goes at once", 7, ThreadStep::kReport, s, -1, 8,
       {"1d flow=5" + server + "ret=-1 n=1 sum=8"}, "", ""},
      {"a failure in the flush's second is counted; a time of 0 counts as 1", 7, ThreadStep::kReport, s, -2, 0, {},
       "", "ret=-2 3:4 10.0.0.9:90 n=1 sum=1"},
      {"code 0 is another entry; a negative time counts as 1", 7, ThreadStep::kReport, s, 0, -3, {}, "",
       "ret=-2 3:4 10.0.0.9:90 n=1 sum=1; ret=0 3:4 10.0.0.9:90 n=1 sum=1"},
      {"a success 1 s after the flush, with a failure pending, flushes",
       8,
       ThreadStep::kReport,
       s,
       0,
       4,
       {"1d flow=1" + server + "ret=-2 n=1 sum=1", "1d flow=1" + server + "ret=0 n=1 sum=1",
        "1d flow=5" + server + "ret=0 n=1 sum=4"},
       "",
       ""},
      {"that flush ended the short period", 9, ThreadStep::kReport, s, 0, 6, {}, "",
       "ret=0 3:4 10.0.0.9:90 n=1 sum=6"},
  });
}

TEST_F(ReportTest, ResultReportArguments) {
  struct Invalid {
    int32_t modid, cmd;
    const char* err;
  };
  const Invalid invalid[] = {
      {0, 12, "ApiRouteResultUpdate invalid sid[0 12]"},
      {5, 0, "ApiRouteResultUpdate invalid sid[5 0]"},
      {-1, 3, "ApiRouteResultUpdate invalid sid[-1 3]"},
  };
  for (const auto& c : invalid) {
    std::string err = "earlier text";
    EXPECT_EQ(ApiRouteResultUpdate(*transport_, Route(0, c.modid, c.cmd, "10.0.0.1", 80), 0, 5, err, nullptr), -9991);
    EXPECT_EQ(err, c.err);
    err.clear();
    EXPECT_EQ(ApiRouteResultUpdate(*transport_, Route(0, c.modid, c.cmd, "10.0.0.1", 80), 0, 2, 3, err, nullptr),
              -9991);
    EXPECT_EQ(err, c.err) << "the unit form";
  }
  EXPECT_TRUE(state_->g_callerupdate_result.empty());
  EXPECT_TRUE(state_->g_task_send_ctl.empty());
  EXPECT_EQ(state_->s_now_tm.load(), 0) << "nothing of an invalid report is kept";

  struct Unit {
    int32_t unit, time;
    const char* sent;
  };
  const Unit units[] = {
      {2, 3, "1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=3000000"},
      {1, 3, "1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=3000"},
      {0, 3, "1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=3"},
      {7, 3, "1d flow=1 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=3"},
  };
  for (const auto& c : units) {
    std::string err;
    ASSERT_EQ(ApiRouteResultUpdate(*transport_, kA, 0, c.unit, c.time, err, nullptr), 0) << c.unit;
    send_caller_update_result_stat(*transport_, gettid());
    EXPECT_EQ(ShowAll(log_->Next()), std::vector<std::string>{c.sent}) << c.unit;
  }

  // The caller's time is the current second, whatever the clock says.
  const timeval now{kStart - 1000, 500};
  std::string err;
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, kA, 0, 1, err, &now), 0);
  EXPECT_EQ(state_->s_now_tm.load(), kStart - 1000);
  EXPECT_EQ(ApiRouteResultUpdate(*transport_, kA, 0, 1, err, nullptr), 0);
  EXPECT_EQ(state_->s_now_tm.load(), kStart);
}

constexpr int32_t kFakeTids = 1000000000;  // above any kernel thread id

TEST_F(ReportTest, RouteUseCleanUpDropsOnlyThreadsWithOldEntries) {
  // 1,481 threads counted at the start, 10 a second later, 10 eleven seconds later (the lowest
  // ids): 1,501 threads hold statistics.
  Lookup();
  for (int32_t i = 20; i < 1501; ++i) ASSERT_TRUE(stat_get_route(*state_, kA, kFakeTids + i)) << i;
  At(1);
  Lookup();
  for (int32_t i = 10; i < 20; ++i) ASSERT_TRUE(stat_get_route(*state_, kA, kFakeTids + i)) << i;
  At(11);
  Lookup();
  for (int32_t i = 0; i < 10; ++i) ASSERT_TRUE(stat_get_route(*state_, kA, kFakeTids + i)) << i;
  ASSERT_EQ(state_->g_get_route.size(), 1501u);

  // The next use runs the clean-up, counts nothing and goes out as a notice.
  EXPECT_EQ(ApiQosRouteNty(*transport_, kB), 0);
  EXPECT_EQ(ShowAll(log_->Next()), std::vector<std::string>{"11 flow=0 1:1 10.0.0.2:81 n=1"});
  // Entries more than 10 s old went, with their threads' control records; 10 s old stayed.
  EXPECT_EQ(state_->g_get_route.size(), 20u);
  EXPECT_EQ(state_->g_task_send_ctl.size(), 20u);
  EXPECT_EQ(state_->g_get_route.begin()->first, kFakeTids);
  EXPECT_EQ(state_->g_get_route.rbegin()->first, kFakeTids + 19);

  // What was kept is flushed later, as its thread's own.
  for (int32_t i = 0; i < 20; ++i) send_get_stat(*transport_, kFakeTids + i);
  send_get_stat(*transport_, kFakeTids + 20);  // removed: nothing
  const auto sent = log_->Next();
  ASSERT_EQ(sent.size(), 20u);
  for (int32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(Show(sent[static_cast<size_t>(i)]), "12 flow=1 1:2 10.0.0.1:80 n=1");
    EXPECT_EQ(TidOf(sent[static_cast<size_t>(i)]), kFakeTids + i);
  }
  EXPECT_TRUE(state_->g_get_route.empty());
}

TEST_F(ReportTest, CallResultCleanUpDropsThreadsAfter70Seconds) {
  // 1,491 threads with results made at the start, 10 a second later (the lowest ids).
  const CALLERQOSREQUESTtag rec{0, 77, 0, 1, 2, "10.0.0.1", 80};
  state_->s_now_tm = ClockSecond(*state_);
  for (int32_t i = 10; i < 1501; ++i) ASSERT_TRUE(stat_caller_update_result(*state_, rec, 0, 5, kFakeTids + i));
  At(1);
  state_->s_now_tm = ClockSecond(*state_);
  for (int32_t i = 0; i < 10; ++i) ASSERT_TRUE(stat_caller_update_result(*state_, rec, 0, 5, kFakeTids + i));
  ASSERT_EQ(state_->g_callerupdate_result.size(), 1501u);

  // 71 s on: the first ones are more than 70 s old, the later ones exactly 70.
  At(71);
  std::string err;
  EXPECT_EQ(ApiCallerRouteResultUpdate(*transport_, rec, 0, 5, err, nullptr), 0);
  EXPECT_EQ(ShowAll(log_->Next()), std::vector<std::string>{"1d flow=0 caller=77/0 1:2 10.0.0.1:80 ret=0 n=1 sum=5"});
  EXPECT_EQ(state_->g_callerupdate_result.size(), 10u);
  EXPECT_EQ(state_->g_callerupdate_result.rbegin()->first, kFakeTids + 9);
  EXPECT_EQ(state_->g_task_send_ctl.size(), 1501u) << "the control records stay";
}

// A program that counted uses and results on three threads and returns from `main` sends them
// all from its exit step: per thread, in ascending id, its route uses, then its call results.
TEST(ExitFlushTest, ProgramSendsEveryPendingEntryBeforeItEnds) {
  auto a = SilentAgent();
  ASSERT_NE(a, nullptr);
  SentLog log(*a);
  testing_support::TempDir dir("ruvoapi");
  const auto child = RunOverBackupDir(cx_test_paths::Get("RUVOAPI_PROBE_BIN"),
                                      {"report", std::to_string(a->BasePort())}, dir.path());
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->Wait(), 0) << child->Output();
  std::istringstream out(child->Out());
  std::string word;
  out >> word;
  ASSERT_EQ(word.substr(0, 5), "tids=") << child->Out();
  std::vector<std::pair<int32_t, int>> tids;  // id, the thread's index (its usetime is 100 + index)
  tids.emplace_back(std::stoi(word.substr(5)), 0);
  for (int i = 1; i < 3; ++i) {
    int32_t t = 0;
    ASSERT_TRUE(out >> t) << child->Out();
    tids.emplace_back(t, i);
  }
  std::sort(tids.begin(), tids.end());

  std::vector<std::string> want;
  std::vector<int32_t> wantTids;
  for (const auto& [tid, index] : tids) {
    want.push_back("12 flow=1 1:2 10.0.0.1:80 n=2");
    // The directory's new caller table gave the program id 1.
    want.push_back("1d flow=1 caller=1/0 1:2 10.0.0.1:80 ret=0 n=1 sum=" + std::to_string(100 + index));
    wantTids.insert(wantTids.end(), {tid, tid});
  }
  const auto sent = log.Next();
  EXPECT_EQ(ShowAll(sent), want);
  std::vector<int32_t> sentTids;
  for (const auto& d : sent) sentTids.push_back(TidOf(d));
  EXPECT_EQ(sentTids, wantTids);
}

// Eight threads use routes and report results at once, with times that make their periods end
// while others count: every use and every result reaches the agent exactly once.
TEST_F(ReportTest, EightThreadsCountEveryUseAndResultOnce) {
  constexpr int kThreads = 8, kOps = 40;
  const QOSREQUESTtag routes[] = {kA, kB, Route(0, 2, 1, "10.0.0.3", 82)};
  int64_t wantTime = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const QOSREQUESTtag& r = routes[(i + t) % 3];
        if (i % 2 == 0) {
          ApiQosRouteNty(*transport_, r);
        } else {
          const timeval now{kStart + i / 10, 0};
          std::string err;
          ApiRouteResultUpdate(*transport_, r, i % 7 == 1 ? -1 : 0, i, err, &now);
        }
      }
    });
    for (int i = 1; i < kOps; i += 2) wantTime += i;
  }
  for (auto& th : threads) th.join();
  // Their order across threads means nothing here; their counts do.
  std::vector<std::string> sent = log_->Next();
  EXPECT_GT(sent.size(), 0u) << "periods ended while the threads counted";
  ExitStep(*transport_);
  const auto atExit = log_->Next();
  EXPECT_GT(atExit.size(), 0u);
  sent.insert(sent.end(), atExit.begin(), atExit.end());

  int64_t uses = 0, results = 0, time = 0;
  for (const auto& d : sent) {
    if (auto r = agent::DecodeRouteDatagram(d)) {
      uses += r->word36;
    } else if (auto c = agent::DecodeCallerResult(d)) {
      results += c->count;
      time += c->usetime;
    } else {
      ADD_FAILURE() << Show(d);
    }
  }
  EXPECT_EQ(uses, kThreads * kOps / 2);
  EXPECT_EQ(results, kThreads * kOps / 2);
  EXPECT_EQ(time, wantTime);
  EXPECT_TRUE(state_->g_get_route.empty());
  EXPECT_TRUE(state_->g_callerupdate_result.empty());
}

}  // namespace
}  // namespace ruvoapi
