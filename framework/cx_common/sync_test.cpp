/*
 * Tests the concurrent map, the worker pool, the clocks and the ticker, mostly with real threads.
 * Latches and the fake clock's counters of sleepers put those threads into a known state before
 * anything is checked, so the tests rarely depend on real time. The usual pattern with a FakeClock
 * is to wait until the other thread sleeps, advance the time, then wait for its next sleep. Tasks
 * that throw on purpose run under a CrashCounter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_common/worker_pool.h"

using namespace std::chrono_literals;

namespace {

// Silences crash reports of tasks that throw on purpose, and counts them.
class CrashCounter {
 public:
  CrashCounter() {
    cx_common::SetCrashReporter([this](const cx_common::CrashReport&) { crashes.fetch_add(1); });
  }
  // The reporter holds a pointer to this object, so it is removed before the object goes. Tests
  // declare the counter ahead of the pool or ticker, which is therefore destroyed first.
  ~CrashCounter() { cx_common::SetCrashReporter(nullptr); }
  std::atomic<int> crashes{0};
};

}  // namespace

TEST(ConcurrentMapTest, LoadOrStoreKeepsTheFirstValue) {
  cx_common::ConcurrentMap<std::string, int> m;
  // The pair holds the value now in the map and whether it was there before the call; the second
  // call thus gets 1 back, not its own 2.
  auto [v1, loaded1] = m.LoadOrStore("a", 1);
  auto [v2, loaded2] = m.LoadOrStore("a", 2);
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(loaded1);
  EXPECT_EQ(v2, 1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(m.Load("a"), 1);
  EXPECT_EQ(m.Load("b"), std::nullopt);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  // Counts how often a value was computed: the second LoadOrCompute finds the key and must not run
  // its function.
  int made = 0;
  EXPECT_EQ(m.LoadOrCompute("c", [&] { ++made; return 3; }).first, 3);
  EXPECT_EQ(m.LoadOrCompute("c", [&] { ++made; return 4; }).first, 3);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(m.LoadAndDelete("c"), 3);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMapTest, ConcurrentLoadOrStoreHasOneWinnerPerKey) {
  cx_common::ConcurrentMap<int, int> m;
  constexpr int kThreads = 8, kKeys = 1000;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // All threads try to store their own number under the same keys. Of the 8000 calls,
        // exactly one per key may report that it stored.
        auto [v, loaded] = m.LoadOrStore(k, t);
        if (!loaded) stored.fetch_add(1);
        // Nothing overwrites or deletes here, so the value handed back must be the one that stays.
        EXPECT_EQ(m.Load(k), v);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), kKeys);
  EXPECT_EQ(m.Size(), static_cast<size_t>(kKeys));
}

TEST(ConcurrentMapTest, RangeToleratesDeletesAndStoresDuringIteration) {
  cx_common::ConcurrentMap<int, int> m;
  for (int i = 0; i < 500; ++i) m.Store(i, i);
  std::set<int> seen;
  // The callback changes the map it is walking, so Range must not hold a lock over the callback
  // that these calls need.
  m.Range([&](const int& k, const int& v) {
    EXPECT_TRUE(seen.insert(k).second) << "key visited twice: " << k;
    if (k >= 1000) {  // stored during the walk: may or may not be seen
      EXPECT_EQ(v, k - 1000);
      return true;
    }
    EXPECT_EQ(k, v);
    m.Delete(k);
    m.Delete((k + 250) % 500);  // also entries not reached yet
    m.Store(k + 1000, k);
    return true;
  });
  // Keys k and k + 250 form a pair, and a visit to either deletes both: visiting 10 may hide 260,
  // or the reverse. At least one of each of the 250 pairs is seen.
  EXPECT_GE(seen.size(), 250u);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(m.Load(i).has_value());

  int visits = 0;
  // Returning false ends the walk; the third visit does so, since 3 < 3 is false.
  m.Range([&](const int&, const int&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
}

TEST(WorkerPoolTest, NeverRunsMoreThanItsSize) {
  constexpr int kSize = 3, kTasks = 40;
  cx_common::WorkerPool pool(kSize);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::latch full(kSize);  // the first kSize tasks hold on until all of them run together
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit(cx_common::Background(), [&, i] {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the test
      // is repeated against the newer value.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Makes the peak reach exactly kSize instead of depending on timing. A pool that ran fewer
      // tasks at once would hang here.
      if (i < kSize) full.arrive_and_wait();
      std::this_thread::sleep_for(1ms);
      running.fetch_sub(1);
      done.fetch_add(1);
    }));
  }
  pool.Wait();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(peak.load(), kSize);
}

TEST(WorkerPoolTest, RefusesWhenBusyAndSubmitEndsWithItsContext) {
  cx_common::WorkerPool pool(2);
  std::latch release(1);
  std::latch inside(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      inside.count_down();
      release.wait();
    }));
  }
  // Both tasks must have started, so that the pool is certainly full for the checks that follow.
  inside.wait();
  EXPECT_EQ(pool.Running(), 2u);
  EXPECT_FALSE(pool.TrySubmit([] {}));

  auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 30ms);
  // Both workers are still held by the latch, so Submit can only wait until the 30 ms run out.
  auto st = pool.Submit(ctx, [] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // Has to come before Wait, which would otherwise wait for tasks that cannot finish.
  release.count_down();
  pool.Wait();
  EXPECT_TRUE(pool.Submit(cx_common::Background(), [] {}));
  pool.Close();
  EXPECT_FALSE(pool.Submit(cx_common::Background(), [] {}));
}

TEST(WorkerPoolTest, ThrowingTaskIsReportedAndWorkerGoesOn) {
  CrashCounter counter;
  // With a size of one, the second task can run only if the throw did not cost the pool its
  // worker.
  cx_common::WorkerPool pool(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit(nullptr, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit(nullptr, [&] { ran.fetch_add(1); }));
  pool.Wait();
  EXPECT_EQ(counter.crashes.load(), 1);
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, DestructorFinishesAcceptedTasks) {
  std::atomic<int> ran{0};
  {
    // The inner scope destroys the pool without a Wait, so the count afterwards shows what the
    // destructor did.
    cx_common::WorkerPool pool(2);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit(nullptr, [&] { ran.fetch_add(1); }));
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(FakeClockTest, SleepersWakeOnAdvanceOrCancel) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  // -1 while asleep, 1 after a full sleep, 0 after one cut short by its context.
  std::atomic<int> reached{-1};
  std::thread t([&, c = ctx] { reached = clock->SleepFor(c, 10s) ? 1 : 0; });
  // Time may move only once the thread sleeps; if it moved before, the 10 s would be counted from
  // the later time and the thread would not wake.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(9s);
  // A short real pause gives a thread woken too early the time to show it. 9 s of 10 must not wake
  // it; the 1 s after that must.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reached.load(), -1);
  clock->Advance(1s);
  t.join();
  EXPECT_EQ(reached.load(), 1);

  std::thread t2([&, c = ctx] { reached = clock->SleepFor(c, 10s) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_EQ(reached.load(), 0);
}

TEST(ClockTest, NullIsTheSystemClockAndFakesStartWhereTold) {
  EXPECT_EQ(cx_common::OrSystemClock(nullptr), cx_common::SystemClock());
  auto fake = std::make_shared<cx_common::FakeClock>(cx_common::WallTime{} + 1700000000s);
  EXPECT_EQ(cx_common::OrSystemClock(fake), fake);
  EXPECT_EQ(fake->WallNow(), cx_common::WallTime{} + 1700000000s);
  fake->Advance(90s);
  EXPECT_EQ(fake->WallNow(), cx_common::WallTime{} + 1700000090s);

  // A step clock's sleeps return at once, move its time and are kept; on an ended context a
  // sleep is refused and moves nothing.
  cx_common::StepClock step(cx_common::WallTime{} + 1000s);
  const auto start = step.Now();
  EXPECT_TRUE(step.SleepFor(nullptr, 2s));
  EXPECT_TRUE(step.SleepUntil(nullptr, start));  // already past: a sleep of nothing
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cancel();
  EXPECT_FALSE(step.SleepFor(ctx, 5s));
  EXPECT_EQ(step.Now(), start + 2s);
  EXPECT_EQ(step.WallNow(), cx_common::WallTime{} + 1002s);
  // The sleep to a past time is kept as zero, while the refused 5 s is not kept.
  EXPECT_EQ(step.Sleeps(), (std::vector<cx_common::Duration>{2s, 0s}));
  step.ClearSleeps();
  EXPECT_TRUE(step.Sleeps().empty());
}

TEST(TickerTest, RunsOncePerPeriodAndSkipsMissedTicks) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  std::atomic<int> runs{0};
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  cx_common::Ticker ticker(ctx, 5s, [&] { runs.fetch_add(1); }, {.runAtStart = true, .clock = clock});
  // The ticker sleeps only after its start run, so a sleeper here means that run is over.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(runs.load(), 1);  // the start run
  // Advances time and waits until the woken ticker has run and sleeps again.
  auto tick = [&](cx_common::Duration d) {
    // Read before the advance: afterwards the ticker might already have run and slept again, and
    // the wait below would ask for one sleep too many.
    uint64_t entries = clock->SleepEntries();
    clock->Advance(d);
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  };
  // No wait for a new sleep here, since the ticker is not due and stays in the one it has.
  clock->Advance(4s);  // not yet: the first period ends at 5 s
  tick(1s);
  EXPECT_EQ(runs.load(), 2);
  tick(17s);  // 22 s: the ticks at 10, 15 and 20 s collapse into one run
  EXPECT_EQ(runs.load(), 3);
  clock->Advance(2s);  // 24 s: the next tick is at 25 s, on the grid
  tick(1s);
  EXPECT_EQ(runs.load(), 4);
  cancel();
  ticker.Stop();
  clock->Advance(1h);
  EXPECT_EQ(runs.load(), 4);
}

// A period read for each tick: a change made by a run takes effect from that run's tick on, and
// an overrun skips ticks of the period then in force.
TEST(TickerTest, APeriodReadForEachTickSpacesTheTicksAsItChanges) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  const cx_common::TimePoint start = clock->Now();
  // Atomic because the ticker's thread reads it for each tick and the run changes it.
  std::atomic<int64_t> periodSeconds{5};
  std::mutex mu;
  std::vector<cx_common::Duration> ranAt;
  cx_common::Ticker ticker(
      cx_common::Background(), [&] { return std::chrono::seconds(periodSeconds.load()); },
      [&] {
        std::lock_guard lock(mu);
        ranAt.push_back(clock->Now() - start);
        // The second run is the one at 10 s.
        if (ranAt.size() == 2) periodSeconds.store(2);
      },
      {.clock = clock});
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto advance = [&](cx_common::Duration d, bool wakes) {
    uint64_t entries = clock->SleepEntries();
    clock->Advance(d);
    // Waited for only when a tick is due. A run that came when none was due would still show as an
    // extra entry in ranAt.
    if (wakes) ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  };
  advance(4s, false);
  advance(1s, true);   // 5 s
  advance(4s, false);  // 9 s: still on the 5 s period
  advance(1s, true);   // 10 s; the period is 2 s from here
  advance(1s, false);  // 11 s
  advance(1s, true);   // 12 s
  advance(5s, true);   // 17 s: the ticks at 14 and 16 s collapse into one run; next at 18 s
  advance(1s, true);   // 18 s
  ticker.Stop();
  std::lock_guard lock(mu);
  // The grid goes on from the run that changed the period: 10 s, then 12, 14, 16 and 18 s. The
  // late run at 17 s does not shift it, so the next comes 1 s later.
  EXPECT_EQ(ranAt, (std::vector<cx_common::Duration>{5s, 10s, 12s, 17s, 18s}));
}

TEST(TickerTest, AtEndRunsOnceOnTheTickerThreadAfterTheLastRun) {
  struct Case {
    const char* name;
    bool byContext;  // the context ends it, or Stop does
  };
  for (const Case& c : {Case{"context ends", true}, Case{"stopped", false}}) {
    auto clock = std::make_shared<cx_common::FakeClock>();
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    std::mutex mu;
    std::vector<std::string> events;
    std::thread::id runThread, endThread;
    auto note = [&](const char* what, std::thread::id* id) {
      std::lock_guard lock(mu);
      events.emplace_back(what);
      *id = std::this_thread::get_id();
    };
    cx_common::Ticker ticker(ctx, 1s, [&] { note("run", &runThread); },
                             {.clock = clock, .atEnd = [&] { note("end", &endThread); }});
    ASSERT_TRUE(clock->WaitForSleepers(1)) << c.name;
    clock->Advance(1s);
    // The first sleep was entered at the start and the second follows the run, so "run" is noted
    // before the ticker is ended.
    ASSERT_TRUE(clock->WaitForSleepEntries(2)) << c.name;
    if (c.byContext) cancel();
    ticker.Stop();  // joins: the end has run
    // A second Stop must do nothing; if it ran the end again, events would hold another "end".
    ticker.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"run", "end"})) << c.name;
    EXPECT_EQ(endThread, runThread) << c.name;
    EXPECT_NE(endThread, std::this_thread::get_id()) << c.name;
  }
}

TEST(TickerTest, ThrowingRunDoesNotStopTheTicker) {
  CrashCounter counter;
  auto clock = std::make_shared<cx_common::FakeClock>();
  std::atomic<int> runs{0};
  cx_common::Ticker ticker(cx_common::Background(), 1s, [&] {
    runs.fetch_add(1);
    throw std::runtime_error("tick failed");
  }, {.clock = clock});
  ASSERT_TRUE(clock->WaitForSleepers(1));
  for (int i = 0; i < 3; ++i) {
    uint64_t entries = clock->SleepEntries();
    clock->Advance(1s);
    // Sleeping again after each throw shows that the ticker's loop went on.
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  }
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(counter.crashes.load(), 3);
}
