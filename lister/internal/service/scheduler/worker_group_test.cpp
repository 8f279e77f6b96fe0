// The worker registry with an injected clock: reports, the availability pass, cached clients.
#include "lister/internal/service/scheduler/worker_group.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/migrate_rpc_lister.pb.h"
#include "api/worker/worker_client.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;

// The start time stays unset and reads as 0, so these reports never look like a restart unless a
// test sets it.
api::WorkerBaseInfo Base(int64_t ts, float cpu = 0, float mem = 0) {
  api::WorkerBaseInfo b;
  b.set_timestamp(ts);
  b.set_cpu(cpu);
  b.set_memory(mem);
  return b;
}

// Figures not set here, such as the allocated speed and the rates, stay zero.
api::WorkerTaskInfo Job(const std::string& id, int64_t inUse, std::initializer_list<int64_t> frags = {}) {
  api::WorkerTaskInfo t;
  t.set_taskid(id);
  t.set_speedinuse(inUse);
  for (int64_t f : frags) t.add_fragidset(f);
  return t;
}

// Works out the expected seconds without calling UnixSeconds, so a mistake there would not cancel
// itself out.
int64_t Unix(cx_common::WallTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// clock_ must stay declared before wa_, whose initializer copies it. Each test gets a fresh
// fixture, and reports age only when the test advances the clock.
class WorkGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  WorkGroup wa_{{.clock = clock_, .SpeedInterval = 60}};
};

TEST_F(WorkGroupTest, ALateReportNeverMovesTheHeartbeatBack) {
  auto b1 = Base(1000, 0.5f, 0.25f);
  wa_.UpdateWorker("10.0.0.1", 9000, &b1, nullptr, false, "r1");
  // Clears the flag so that the late report below has something to restore.
  wa_.SetWorkerNotAvailable("10.0.0.1", 9000);
  ASSERT_FALSE(wa_.Available("10.0.0.1:9000"));

  // 900 is behind 1000, so the time stamp and both load figures must stay while the flag comes
  // back.
  auto b2 = Base(900, 0.9f, 0.75f);
  wa_.UpdateWorker("10.0.0.1", 9000, &b2, nullptr, false, "r1");
  auto w = wa_.GetWorkerByAddr("10.0.0.1:9000");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->BaseInfo.LastHeart, 1000);
  EXPECT_FLOAT_EQ(w->BaseInfo.Cpu, 0.5f);
  EXPECT_FLOAT_EQ(w->BaseInfo.Memory, 0.25f);
  EXPECT_TRUE(w->Available);  // any report marks it available, whatever its time stamp

  // An equal time stamp leaves the figures too; a later one takes them over.
  auto same = Base(1000, 0.1f);
  // The comparison is strict: 1000 against 1000 changes nothing, 1001 does.
  wa_.UpdateWorker("10.0.0.1", 9000, &same, nullptr, false, "r1");
  EXPECT_FLOAT_EQ(wa_.GetWorkerByAddr("10.0.0.1:9000")->BaseInfo.Cpu, 0.5f);
  auto later = Base(1001, 0.1f);
  wa_.UpdateWorker("10.0.0.1", 9000, &later, nullptr, false, "r1");
  EXPECT_EQ(wa_.GetWorkerByAddr("10.0.0.1:9000")->BaseInfo.LastHeart, 1001);
  EXPECT_FLOAT_EQ(wa_.GetWorkerByAddr("10.0.0.1:9000")->BaseInfo.Cpu, 0.1f);
}

TEST_F(WorkGroupTest, AvailabilityBoundaryAtThreeSpeedIntervals) {
  struct Case {
    std::chrono::seconds since;
    // The limit is 3 × 60 = 180 s and reaching it is still allowed, so 180 passes and 181 is the
    // first to fail.
    bool available;
  } cases[] = {{0s, true}, {179s, true}, {180s, true}, {181s, false}, {240s, false}};
  for (const auto& c : cases) {
    // A clock and registry of its own for every case, otherwise the advances would add up.
    auto clock = std::make_shared<cx_common::FakeClock>();
    WorkGroup wa({.clock = clock, .SpeedInterval = 60});
    auto b = Base(Unix(clock->WallNow()));
    wa.UpdateWorker("w", 1, &b, nullptr, false, "");
    clock->Advance(c.since);
    wa.CheckHeartsOnce();
    EXPECT_EQ(wa.Available("w:1"), c.available) << c.since.count() << " s";
    EXPECT_EQ(wa.GetWorkerByAddr("w:1").has_value(), true) << "the record stays";
  }
}

TEST_F(WorkGroupTest, AvailabilityFollowsOurClockNotTheWorkersTimeStamp) {
  // The worker's clock runs an hour behind ours; it reports every minute.
  const int64_t lag = 3600;
  for (int i = 0; i < 5; ++i) {
    // Judged by this stamp the worker would be 3660 s old at the first pass, far over the limit of
    // 180; by arrival it is 60 s old.
    auto b = Base(Unix(clock_->WallNow()) - lag + i);
    wa_.UpdateWorker("slow", 2, &b, nullptr, false, "");
    clock_->Advance(60s);
    wa_.CheckHeartsOnce();
    EXPECT_TRUE(wa_.Available("slow:2")) << "pass " << i;
  }
  // Silence is still noticed: four minutes without a report.
  clock_->Advance(180s);
  // The last report came 60 s before the loop ended, so the silence is now 60 + 180 = 240 s.
  wa_.CheckHeartsOnce();
  EXPECT_FALSE(wa_.Available("slow:2"));
  // Even a stamp of 1 revives the worker, because the flag does not depend on it.
  auto b = Base(1);
  wa_.UpdateWorker("slow", 2, &b, nullptr, false, "");
  EXPECT_TRUE(wa_.Available("slow:2"));
}

TEST_F(WorkGroupTest, RegionAndQuarlFlagStayFromTheFirstReport) {
  auto b = Base(1);
  wa_.UpdateWorker("q", 3, &b, nullptr, true, "r1|r2");
  // Contradicts both values of the first report; neither may reach the record.
  wa_.UpdateWorker("q", 3, &b, nullptr, false, "r9");
  auto w = wa_.GetWorkerByAddr("q:3");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->IsQuarl);
  EXPECT_EQ(w->Region, "r1|r2");
  EXPECT_EQ(w->Ip, "q");
  EXPECT_EQ(w->Port, 3);
  EXPECT_EQ(w->Addr(), "q:3");
}

TEST_F(WorkGroupTest, UnknownAddressesAreNotAvailable) {
  auto b = Base(1);
  wa_.UpdateWorker("10.0.0.1", 9000, &b, nullptr, false, "");
  // Near misses of the registered key: empty, no port, wrong port, wrong host, no host. Lookup is
  // by the exact string, so none may match.
  for (const char* addr : {"", "10.0.0.1", "10.0.0.1:9001", "10.0.0.2:9000", ":9000"}) {
    EXPECT_FALSE(wa_.Available(addr)) << addr;
    EXPECT_FALSE(wa_.GetWorkerByAddr(addr).has_value()) << addr;
  }
  EXPECT_TRUE(wa_.Available("10.0.0.1:9000"));
  wa_.SetWorkerNotAvailable("10.0.0.9", 1);  // ignored
  EXPECT_EQ(wa_.AvailableWorkers().size(), 1u);
}

TEST_F(WorkGroupTest, PerJobEntries) {
  auto b = Base(1);
  auto j1 = Job("j1", 100, {1, 2});
  wa_.UpdateWorker("w", 1, &b, &j1, false, "");
  // Same job id, so this takes the place of the first entry, frags included.
  auto j1b = Job("j1", 200, {3});
  wa_.UpdateWorker("w", 1, &b, &j1b, false, "");
  auto j2 = Job("j2", 5);
  wa_.UpdateWorker("w", 1, &b, &j2, false, "");
  // With no job id, the 999 and frag 7 are stored nowhere and the count below stays at two.
  auto wide = Job("", 999, {7});
  wa_.UpdateWorker("w", 1, &b, &wide, false, "");
  // Missing messages count as empty ones: a new worker with zeros, nothing per job.
  wa_.UpdateWorker("bare", 2, nullptr, nullptr, false, "");

  auto w = wa_.GetWorkerByAddr("w:1");
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->TaskInfo.size(), 2u);
  EXPECT_EQ(w->TaskInfo.at("j1").SpeedInUse, 200);
  EXPECT_EQ(w->TaskInfo.at("j1").FragSet, std::vector<int64_t>{3});
  // A job entry is stamped with the lister's wall clock, not with the worker's stamp of 1.
  EXPECT_EQ(w->TaskInfo.at("j1").LastHeart, Unix(clock_->WallNow()));
  EXPECT_EQ(w->TaskInfo.at("j2").SpeedInUse, 5);
  auto bare = wa_.GetWorkerByAddr("bare:2");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->TaskInfo.empty());
  EXPECT_EQ(bare->BaseInfo, models::WorkerBaseInfo{});
  EXPECT_TRUE(bare->Available);
}

// A report with a later start than the one recorded for its address is a restart: the gone hook
// gets the address once, before the call returns, and the figures of the process before are
// dropped. A late report of the process before, a report that names no start and a record that
// never had one are no restart.
TEST_F(WorkGroupTest, ALaterStartAtTheSameAddressIsARestart) {
  const struct {
    const char* name;
    int64_t recorded, reported;
    bool restart;
  } cases[] = {
      {"later start", 1000, 2000, true},     {"same start", 1000, 1000, false},
      {"earlier start (a late report)", 2000, 1000, false}, {"no start in the report", 1000, 0, false},
      {"no start recorded", 0, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkGroup wa{{.clock = clock_, .SpeedInterval = 60}};
    std::vector<std::string> gone;
    // The hook runs on the calling thread inside UpdateWorker, so the vector needs no lock and is
    // complete once the call returns.
    wa.SetWorkerGone([&](const std::string& addr) { gone.push_back(addr); });
    auto first = Base(1);
    first.set_starttime(c.recorded);
    auto j1 = Job("j1", 100, {1, 2});
    wa.UpdateWorker("10.0.0.1", 9000, &first, &j1, false, "");
    // Another address with the same job id: a restart must clear figures by worker, not by job.
    auto other = Base(1);
    other.set_starttime(1000);
    wa.UpdateWorker("10.0.0.2", 9000, &other, &j1, false, "");
    auto again = Base(2);
    again.set_starttime(c.reported);
    // Carries no job, so an entry found afterwards can only come from the first report.
    wa.UpdateWorker("10.0.0.1", 9000, &again, nullptr, false, "");

    EXPECT_EQ(gone, c.restart ? std::vector<std::string>{"10.0.0.1:9000"} : std::vector<std::string>{});
    auto w = wa.GetWorkerByAddr("10.0.0.1:9000");
    ASSERT_TRUE(w.has_value());
    // The recorded start only rises: 2000 then 1000 keeps 2000, 0 then 2000 takes 2000.
    EXPECT_EQ(w->BaseInfo.StartTime, std::max(c.recorded, c.reported));
    EXPECT_EQ(w->TaskInfo.size(), c.restart ? 0u : 1u);
    EXPECT_TRUE(w->Available);
    EXPECT_EQ(wa.GetWorkerByAddr("10.0.0.2:9000")->TaskInfo.size(), 1u);
  }
}

TEST_F(WorkGroupTest, AvailableAndNotAvailableWorkersPartitionTheRegistry) {
  auto b = Base(1);
  wa_.UpdateWorker("a", 1, &b, nullptr, false, "");
  // Ages only the first worker, to 200 s against a limit of 180. Both send the stamp 1, so arrival
  // alone tells them apart.
  clock_->Advance(200s);
  wa_.UpdateWorker("b", 1, &b, nullptr, false, "");
  wa_.CheckHeartsOnce();
  auto on = wa_.AvailableWorkers();
  auto off = wa_.NotAvailableWorkers();
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(on[0].Addr(), "b:1");
  EXPECT_EQ(off[0].Addr(), "a:1");
}

TEST_F(WorkGroupTest, TheCheckLoopRunsEveryPeriodUntilItsContextEnds) {
  auto b = Base(1);
  wa_.UpdateWorker("a", 1, &b, nullptr, false, "");
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  std::thread loop([&, c = ctx] { wa_.WorkerHeartCheck(c); });
  // Waits until the loop has done its first pass and is asleep. Advancing earlier could let that
  // first pass see the silence, and the check below would fail.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  const uint64_t entries = clock_->SleepEntries();
  EXPECT_TRUE(wa_.Available("a:1"));
  clock_->Advance(181s);  // one check period and more: the next pass sees the silence
  // One more sleep entered means that the second pass has finished, so the flag can be read
  // without a race.
  ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
  EXPECT_FALSE(wa_.Available("a:1"));
  // Must come before the join, which would otherwise wait for a loop that goes on sleeping.
  cancel();
  loop.join();
}

TEST(DialWorkerTest, RefusesAddressesThatAreNotHostAndPort) {
  // The first three fail the split into host and port; "h:0" and "h:70000" parse but are out of
  // range; "h:8x" leaves an x unread; "h:" has no digits.
  for (const char* bad : {"", "host", ":80", "h:0", "h:70000", "h:8x", "h:"}) {
    auto r = DialWorker(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kInvalidArgument)) << bad;
  }
  // Nothing has to listen on that port, as the channel is made without waiting for a connection.
  EXPECT_TRUE(DialWorker("127.0.0.1:1").has_value());
}

TEST(WorkGroupClients, AFailedDialIsNotCached) {
  int dials = 0;
  bool fail = true;
  // The lambda holds references to dials and fail, so both are declared before the registry that
  // keeps it.
  WorkGroup wa({.dialer = [&](const std::string& addr) -> cx_common::Result<std::shared_ptr<grpc::Channel>> {
    ++dials;
    if (fail) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "refused");
    return DialWorker(addr);
  }});
  EXPECT_EQ(wa.GetWorkerClientByAddr("127.0.0.1:7"), nullptr);
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(wa.GetWorkerClientByAddr("127.0.0.1:7"), nullptr);
  EXPECT_EQ(dials, 2) << "a failure leaves nothing cached, so the next request dials again";
  fail = false;
  auto c1 = wa.GetWorkerClientByAddr("127.0.0.1:7");
  ASSERT_NE(c1, nullptr);
  auto c2 = wa.GetWorkerClientByAddr("127.0.0.1:7");
  EXPECT_EQ(c1, c2);
  // Two failures and one success; the second client came from the cache.
  EXPECT_EQ(dials, 3);
  EXPECT_EQ(wa.GetWorkerClientByAddr(""), nullptr);
  EXPECT_EQ(dials, 3) << "an empty address is never dialled";
}

}  // namespace
}  // namespace lister::service::scheduler
