/*
 * Drives a taskRoutine through a recording callback and checks when its runner starts and stops
 * and which items a pass sees. A Fixture puts a Recorder into the task and schedules the routine;
 * the test then adds items, the runner calls the Recorder, and the test reads back the calls and
 * events. What must happen is waited for through the Recorder, while a short sleep gives unwanted
 * calls time to show or a sender time to block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/flow/schedule/routine.h"

namespace vestrel::flow::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records what the routine did, and lets a test wait for it.
class Recorder : public PeriodicCallBack {
 public:
  // `value` serves to compare identity only: it does not keep the item alive and must not be
  // dereferenced.
  struct Call {
    std::string key;
    const TaskValue* value;
    std::optional<cx_common::TimePoint> last;
  };

  // Both hooks are read without `mu_`, so a test sets them before it adds the first item, which
  // starts the runner.
  std::function<TaskResult(const TaskKey&)> result = [](const TaskKey&) { return CONTINUE; };
  std::function<void(TaskEvent)> onEvent;

  void OnTaskEvent(TaskEvent event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    cv_.notify_all();
    // Called after the lock is released, so the hook may use this Recorder or the routine again;
    // `mu_` is not recursive.
    if (onEvent) onEvent(event);
  }
  // The call is recorded before `result` runs, so a waiter can wake while the callback is still at
  // work: a count of n means n calls begun, not ended.
  TaskResult Process(const TaskKey& key, const TaskValuePtr& value,
                     std::optional<cx_common::TimePoint> last) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{KeyText(key), value.get(), last});
    }
    cv_.notify_all();
    return result(key);
  }

  // Waits (at most 5 s) until `done` holds over the calls and events.
  bool WaitFor(const std::function<bool(const std::vector<Call>&, const std::vector<TaskEvent>&)>& done) {
    // `done` runs with `mu_` held and must look only at the vectors it is given; calling Calls()
    // or Events() from it would deadlock. A timeout gives false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return done(calls_, events_); });
  }
  bool WaitCalls(size_t n) {
    return WaitFor([n](const auto& calls, const auto&) { return calls.size() >= n; });
  }
  bool WaitEvents(size_t n) {
    return WaitFor([n](const auto&, const auto& events) { return events.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<TaskEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Puts a mark among the item calls, with a null value and no last time, so that one list shows
  // the order of both.
  void Note(std::string what) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::move(what), nullptr, std::nullopt});
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<TaskEvent> events_;
};

// A value that compares by its number and may refuse to go.
class Numbered final : public TaskValue {
 public:
  explicit Numbered(int n, bool deletable = true) : n_(n), deletable_(deletable) {}
  // The cast is unchecked, so a key that holds a Numbered may only be re-added with another
  // Numbered. Only zero or non-zero counts: 1 against 1 gives 0, 3 against 1 gives 2.
  int CompareTo(const TaskValue& other) const override {
    return n_ - static_cast<const Numbered&>(other).n_;
  }
  bool EnsureDeleted(const TaskValue&) const override { return deletable_; }

 private:
  int n_;
  bool deletable_;
};

// Members are destroyed in reverse order, so `routine` goes before the task and recorder its
// runner uses. `task` is the record handed to the routine, not a copy, which lets a test see what
// Schedule() changed in it.
struct Fixture {
  explicit Fixture(PeriodicTask t, cx_common::ClockPtr clock = nullptr) {
    recorder = std::make_shared<Recorder>();
    t.CallBack = recorder;
    task = std::make_shared<PeriodicTask>(std::move(t));
    routine = std::make_unique<taskRoutine>(task, std::move(clock));
    scheduled = routine->Schedule();
  }
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<PeriodicTask> task;
  std::unique_ptr<taskRoutine> routine;
  TaskRoutine::Scheduled scheduled;
};

PeriodicTask Plain(cx_common::Duration period) {
  PeriodicTask t;
  t.Name = "plain";
  t.Period = period;
  return t;
}

// Runs `fn` on a thread of its own and stops the whole test program if it has not returned
// within 10 s: a hang is the fault these tests look for, and it cannot be undone.
void WithinTenSeconds(const char* what, std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return (deadlock)\n", what);
    std::fflush(stderr);
    // A future from std::async waits for its thread in its destructor, so returning here would
    // hang too; _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  // Passes on an exception thrown by `fn`.
  done.get();
}

// The floor is kMinPeriod: 1 ms becomes 10 ms, while 30 ms lies above it and stays.
TEST(TaskRoutineTest, ScheduleRaisesAShortPeriodInTheTaskRecord) {
  Fixture f(Plain(1ms));
  EXPECT_EQ(f.task->Period, 10ms);
  EXPECT_EQ(f.scheduled.priority, nullptr);
  EXPECT_EQ(f.scheduled.values, f.routine.get());
  Fixture g(Plain(30ms));
  EXPECT_EQ(g.task->Period, 30ms);
}

TEST(TaskRoutineTest, NoRunnerWithoutItemsAndTheFirstItemRunsBeforeTheFirstTick) {
  // A long period: a call that comes at once cannot have waited for a tick.
  Fixture f(Plain(30s));
  // Time for a wrongly started runner to show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(f.routine->Started());
  EXPECT_TRUE(f.recorder->Calls().empty());
  const auto added = std::chrono::steady_clock::now();
  f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
  EXPECT_TRUE(f.routine->Started());
  ASSERT_TRUE(f.recorder->WaitCalls(1));
  EXPECT_LT(std::chrono::steady_clock::now() - added, 5s);
  EXPECT_EQ(f.recorder->Calls()[0].key, "a");
  EXPECT_FALSE(f.recorder->Calls()[0].last.has_value());
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart));
}

TEST(TaskRoutineTest, LastProcessTimeIsTheAddTimeUnderDelayStartThenTheRunTime) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  PeriodicTask t = Plain(10ms);
  t.DelayStart = true;
  Fixture f(t, clock);
  // Only the test moves this clock, so the add and the first run share this exact time.
  const auto addedAt = clock->Now();
  f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
  ASSERT_TRUE(f.recorder->WaitCalls(1));
  EXPECT_EQ(f.recorder->Calls()[0].last, addedAt);
  clock->Advance(5s);
  // The first run after the advance still reports the earlier stamp; the one after it reports
  // `ranAt`. Hence the wait below, instead of a check of the next call.
  const auto ranAt = clock->Now();
  // The next passes see the stamp of a run, on the routine's clock.
  ASSERT_TRUE(f.recorder->WaitFor([&](const auto& calls, const auto&) { return calls.back().last == ranAt; }));
}

TEST(TaskRoutineTest, TerminateStopsAPlainTaskAndALaterAddRestartsIt) {
  Fixture f(Plain(10ms));
  f.recorder->result = [](const TaskKey&) { return TERMINATE; };
  f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
  ASSERT_TRUE(f.recorder->WaitEvents(2));
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart, EventStop));
  // Read without a wait: by the time the stop event is recorded, the routine must already count as
  // stopped.
  EXPECT_FALSE(f.routine->Started());
  f.routine->AddValue(std::string("b"), std::make_shared<AllEqualsComparable>());
  ASSERT_TRUE(f.recorder->WaitEvents(4));
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart, EventStop, EventStart, EventStop));
  // Each key shows up once, since TERMINATE removed a before the restart and the new runner sees
  // only b.
  std::vector<std::string> keys;
  for (const auto& c : f.recorder->Calls()) keys.push_back(c.key);
  EXPECT_THAT(keys, ElementsAre("a", "b"));
}

TEST(TaskRoutineTest, RunnersStayWithoutItemsForLongRunningAndPriorityTasks) {
  struct Case {
    const char* name;
    bool longRun, priority;
  };
  // Either flag alone must keep the runner. TERMINATE removes the only item after one run; over
  // the next 40 ms, four periods, there may be neither a stop event nor a second call.
  for (const Case c : {Case{"long-running", true, false}, Case{"priority", false, true}}) {
    PeriodicTask t = Plain(10ms);
    t.LongRun = c.longRun;
    t.TakePriority = c.priority;
    Fixture f(t);
    f.recorder->result = [](const TaskKey&) { return TERMINATE; };
    f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
    ASSERT_TRUE(f.recorder->WaitCalls(1)) << c.name;
    std::this_thread::sleep_for(40ms);
    EXPECT_TRUE(f.routine->Started()) << c.name;
    EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart)) << c.name;
    EXPECT_EQ(f.recorder->Calls().size(), 1u) << c.name;
  }
}

TEST(TaskRoutineTest, AnEqualReAddKeepsTheOldItemInTheRunningSnapshotAChangedOneReplacesIt) {
  Fixture f(Plain(10ms));
  // These two compare as 0 but are different objects, so the recorded pointer tells which one a
  // pass used.
  auto first = std::make_shared<Numbered>(1);
  auto equal = std::make_shared<Numbered>(1);
  f.routine->AddValue(std::string("a"), first);
  ASSERT_TRUE(f.recorder->WaitCalls(1));
  f.routine->AddValue(std::string("a"), equal);
  // With one item, each call is a pass of its own. The first call after the re-add may still come
  // from a pass begun before it; the later ones cannot.
  const size_t mark = f.recorder->Calls().size();
  ASSERT_TRUE(f.recorder->WaitCalls(mark + 3));
  for (const auto& c : f.recorder->Calls()) EXPECT_EQ(c.value, first.get());
  // Any later publication brings the newer item in.
  f.routine->AddValue(std::string("b"), std::make_shared<Numbered>(2));
  // The last call alternates between a and b, so the wait asks for a moment when a is last.
  ASSERT_TRUE(f.recorder->WaitFor([&](const auto& calls, const auto&) {
    return !calls.empty() && calls.back().key == "a" && calls.back().value == equal.get();
  }));
  // A changed value is published with its own add.
  auto changed = std::make_shared<Numbered>(3);
  f.routine->AddValue(std::string("a"), changed);
  ASSERT_TRUE(f.recorder->WaitFor([&](const auto& calls, const auto&) {
    return !calls.empty() && calls.back().key == "a" && calls.back().value == changed.get();
  }));
}

TEST(TaskRoutineTest, APriorityTaskEndsAPassEarly) {
  PeriodicTask t = Plain(20ms);
  t.TakePriority = true;
  Fixture f(t);
  ASSERT_NE(f.scheduled.priority, nullptr);
  // What the routine's thread calls is held by value: that thread runs until `f` ends, after
  // this body's other locals are gone.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto recorder = f.recorder;
  // `r` is a plain pointer because the Recorder's `result` owns `prio`; a shared pointer back
  // would close a cycle and free neither.
  struct Prio : PriorityCallBack {
    Recorder* r;
    void Process() override { r->Note("priority"); }
  };
  auto prio = std::make_shared<Prio>();
  prio->r = recorder.get();
  auto sender = f.scheduled.priority;
  // The first item of the first pass queues a priority task; the pass must stop there.
  f.recorder->result = [sent, prio, sender](const TaskKey&) {
    // exchange gives false to the first call only, so one task is sent however many items run.
    if (!sent->exchange(true)) {
      PriorityTask p;
      p.Name = "rt";
      p.CallBack = prio;
      // Turns z into an item once the priority task ran, so z must appear among the later calls.
      p.AddPeriodicTask = true;
      p.PeriodicTaskKey = std::string("z");
      p.PeriodicTaskValue = std::make_shared<AllEqualsComparable>();
      EXPECT_TRUE(sender->Send(nullptr, std::move(p)));
    }
    return CONTINUE;
  };
  for (const char* k : {"a", "b", "c"}) f.routine->AddValue(std::string(k), std::make_shared<AllEqualsComparable>());
  // Items a, b, c and z all run at a later tick.
  ASSERT_TRUE(f.recorder->WaitFor([](const auto& calls, const auto&) {
    std::set<std::string> seen;
    for (const auto& c : calls) seen.insert(c.key);
    // Five names: the items a, b, c and z, and the note "priority".
    return seen.size() == 5;
  }));
  const auto calls = f.recorder->Calls();
  ASSERT_GE(calls.size(), 2u);
  // The item that queues the task is recorded at index 0 before it sends. Had the pass gone on,
  // index 1 would hold another item instead of the note.
  EXPECT_NE(calls[0].key, "priority");
  EXPECT_EQ(calls[1].key, "priority");
}

TEST(TaskRoutineTest, ARefusedDeleteKeepsItsItem) {
  Fixture f(Plain(10ms));
  // The value passed to the delete below would agree to go. If the routine asked that one, a would
  // leave and, as the last item, take the runner with it.
  auto stubborn = std::make_shared<Numbered>(1, /*deletable=*/false);
  f.routine->AddValue(std::string("a"), stubborn);
  ASSERT_TRUE(f.recorder->WaitCalls(1));
  // The stored value decides, whatever value the caller passes.
  f.routine->DeleteValue(std::string("a"), std::make_shared<Numbered>(1, true));
  // One more call could still come from a pass begun before the delete; the second shows that the
  // item stayed.
  const size_t mark = f.recorder->Calls().size();
  ASSERT_TRUE(f.recorder->WaitCalls(mark + 2));
  EXPECT_TRUE(f.routine->Started());
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart));
  // A key that is not there changes nothing.
  f.routine->DeleteValue(std::string("nope"), nullptr);
  EXPECT_TRUE(f.routine->Started());
}

TEST(TaskRoutineTest, AfterDestroyAddsStoreButNothingRuns) {
  Fixture f(Plain(10ms));
  f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
  ASSERT_TRUE(f.recorder->WaitCalls(1));
  f.routine->Destroy();
  // Needs no wait, since Destroy() returns only after the runner has ended.
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart, EventStop));
  const size_t mark = f.recorder->Calls().size();
  f.routine->AddValue(std::string("b"), std::make_shared<AllEqualsComparable>());
  // An explicit start must not revive the runner either; 50 ms is five periods.
  f.routine->Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.routine->Started());
  EXPECT_EQ(f.recorder->Calls().size(), mark);
  // The add was stored: deleting it is not a delete of a missing key, and stops nothing.
  f.routine->DeleteValue(std::string("b"), nullptr);
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart, EventStop));
}

TEST(TaskRoutineTest, DestroyMidPassReturnsWithinAPeriod) {
  Fixture f(Plain(50ms));
  // A pass of 100 items of 10 ms each would take a second.
  f.recorder->result = [](const TaskKey&) {
    std::this_thread::sleep_for(10ms);
    return CONTINUE;
  };
  for (int i = 0; i < 100; ++i) f.routine->AddValue(std::to_string(i), std::make_shared<AllEqualsComparable>());
  ASSERT_TRUE(f.recorder->WaitCalls(3));
  const auto begin = std::chrono::steady_clock::now();
  f.routine->Destroy();
  const auto took = std::chrono::steady_clock::now() - begin;
  // The bound leaves room for the item in hand and a 50 ms period on a slow machine, yet stays
  // well under the full second. The call count below shows that the pass was cut off.
  EXPECT_LT(took, 400ms);
  EXPECT_LT(f.recorder->Calls().size(), 60u);
}

// A callback that owns its routine, the way a connector owns its clean-up task, and lets go of
// it from inside a pass.
class SelfDropper final : public PeriodicCallBack {
 public:
  // Closes a cycle: the routine holds the task, the task this callback, and the callback the
  // routine. Only the reset in Process breaks it.
  std::shared_ptr<taskRoutine> owner;
  // Opened by the test once it holds no reference of its own, so the callback's is the last.
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> calls{0};
  void OnTaskEvent(TaskEvent) override {}
  TaskResult Process(const TaskKey&, const TaskValuePtr&, std::optional<cx_common::TimePoint>) override {
    // Only the first call lets go, and it does so on the runner's own thread, which therefore
    // cannot be waited for.
    if (calls.fetch_add(1) == 0) {
      while (!gate->load()) std::this_thread::sleep_for(1ms);
      owner.reset();
    }
    return CONTINUE;
  }
};

TEST(TaskRoutineTest, ARoutineReleasedByItsOwnCallbackFinishesItsPassAndIsFreed) {
  std::weak_ptr<SelfDropper> callback;
  std::weak_ptr<taskRoutine> routine;
  std::shared_ptr<std::atomic<bool>> gate;
  {
    auto dropper = std::make_shared<SelfDropper>();
    PeriodicTask t = Plain(10ms);
    t.CallBack = dropper;
    auto owned = std::make_shared<taskRoutine>(std::make_shared<PeriodicTask>(std::move(t)));
    (void)owned->Schedule();
    // Set before the first add, because that add starts the runner, whose callback uses `owner`.
    dropper->owner = owned;
    callback = dropper;
    routine = owned;
    // The test keeps its own reference to the gate, as it may no longer reach the callback once
    // this block ends.
    gate = dropper->gate;
    // Two items, so the pass goes on after the first one dropped the routine.
    owned->AddValue(std::string("first"), std::make_shared<Numbered>(1));
    owned->AddValue(std::string("second"), std::make_shared<Numbered>(2));
  }
  gate->store(true);
  // The runner finishes on the state it holds, then lets go of it: the routine and its callback
  // are gone (nothing is leaked by the cycle between them) and nothing ran on freed memory.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!callback.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(callback.expired());
  EXPECT_TRUE(routine.expired());
}

// The queue holds kPriorityQueueSize = 100 tasks, so the sends in the loop fit and the next one
// must block until Start() brings a runner that takes one out.
TEST(TaskRoutineTest, A101stSenderWaitsForATake) {
  PeriodicTask t = Plain(10ms);
  t.TakePriority = true;
  Fixture f(t);
  auto sender = f.scheduled.priority;
  // Not started: nobody serves the queue.
  for (size_t i = 0; i < kPriorityQueueSize; ++i) ASSERT_TRUE(sender->Send(nullptr, PriorityTask{}));
  std::atomic<bool> returned{false};
  // Written by the sending thread and read after its join, so it needs no atomic.
  cx_common::Status result = cx_common::Ok();
  WithinTenSeconds("the 101st sender", [&] {
    std::thread blocked([&] {
      result = sender->Send(nullptr, PriorityTask{});
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    // Had the sender found room, it would have returned during the 50 ms.
    EXPECT_FALSE(returned.load());
    f.routine->Start();
    blocked.join();
  });
  EXPECT_TRUE(result);
}

TEST(TaskRoutineTest, DestroyReleasesSendersWaitingOnAFullQueue) {
  PeriodicTask t = Plain(10ms);
  t.TakePriority = true;
  Fixture f(t);
  auto sender = f.scheduled.priority;
  for (size_t i = 0; i < kPriorityQueueSize; ++i) ASSERT_TRUE(sender->Send(nullptr, PriorityTask{}));
  // One slot for each thread, so they write without a lock; the joins come before the reads.
  std::vector<cx_common::Status> results(3, cx_common::Ok());
  WithinTenSeconds("a sender on the full queue of a destroyed routine", [&] {
    std::vector<std::thread> blocked;
    for (auto& r : results) blocked.emplace_back([&r, sender] { r = sender->Send(nullptr, PriorityTask{}); });
    // Gives the three senders time to block. One that arrives late fails too, so the expected
    // results do not depend on it.
    std::this_thread::sleep_for(30ms);
    f.routine->Destroy();
    for (auto& th : blocked) th.join();
  });
  for (const auto& r : results) EXPECT_FALSE(r);
  // Later sends fail at once.
  EXPECT_FALSE(sender->Send(nullptr, PriorityTask{}));
}

TEST(TaskRoutineTest, ATaskEventCallbackMayAddAndDeleteItems) {
  Fixture f(Plain(10ms));
  TaskValues* values = f.scheduled.values;
  // Calls the routine again from inside its own event. A lock held across OnTaskEvent and also
  // taken by AddValue or DeleteValue would hang here.
  f.recorder->onEvent = [values](TaskEvent event) {
    if (event == EventStart) {
      values->AddValue(std::string("from-start"), std::make_shared<AllEqualsComparable>());
    } else {
      values->DeleteValue(std::string("from-start"), nullptr);
    }
  };
  // The outer add raises EventStart, whose hook adds the second item; Destroy() raises EventStop,
  // whose hook deletes it.
  WithinTenSeconds("an add from the start event", [&] {
    f.routine->AddValue(std::string("a"), std::make_shared<AllEqualsComparable>());
    ASSERT_TRUE(f.recorder->WaitFor([](const auto& calls, const auto&) {
      for (const auto& c : calls) {
        if (c.key == "from-start") return true;
      }
      return false;
    }));
    f.routine->Destroy();
  });
  // The add made during EventStart must not raise a second start.
  EXPECT_THAT(f.recorder->Events(), ElementsAre(EventStart, EventStop));
}

TEST(TaskRoutineTest, StartTaskAddsEveryItem) {
  Fixture f(Plain(10ms));
  // One key of each kind a TaskKey can hold.
  StartTask("report", *f.scheduled.values,
            {{std::string("clientReportTask"), std::make_shared<AllEqualsComparable>()},
             {model::ServiceKey{"ns", "svc"}, std::make_shared<AllEqualsComparable>()}});
  ASSERT_TRUE(f.recorder->WaitFor([](const auto& calls, const auto&) {
    std::set<std::string> seen;
    for (const auto& c : calls) seen.insert(c.key);
    return seen.size() == 2;
  }));
  // The wait only counts the names; this checks which they are.
  std::set<std::string> seen;
  for (const auto& c : f.recorder->Calls()) seen.insert(c.key);
  EXPECT_EQ(seen, (std::set<std::string>{"clientReportTask", model::ServiceKey{"ns", "svc"}.String()}));
}

TEST(TaskRoutineTest, ManyThreadsAddAndDeleteWhileItRuns) {
  PeriodicTask t = Plain(10ms);
  t.TakePriority = true;
  Fixture f(t);
  std::atomic<int> processed{0};
  // Capturing `processed` by reference holds only because Destroy() below ends the runner first:
  // `f` is declared earlier and so outlives this local.
  f.recorder->result = [&](const TaskKey&) {
    processed.fetch_add(1);
    return SKIP;
  };
  auto sender = f.scheduled.priority;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Six workers share 20 keys with starts 7 apart, so adds and deletes collide: w = 0, i = 7
        // and w = 1, i = 0 both give svc7.
        const TaskKey key = model::ServiceKey{"ns", "svc" + std::to_string((w * 7 + i) % 20)};
        // Every third step deletes; the values 0 to 3 make some re-adds equal and others
        // different.
        if (i % 3 == 2) {
          f.routine->DeleteValue(key, nullptr);
        } else {
          f.routine->AddValue(key, std::make_shared<Numbered>(i % 4));
        }
        // True at i = 0, 50, 100 and 150: 24 sends in all, below the capacity of 100, so no worker
        // can block here.
        if (i % 50 == 0) (void)sender->Send(nullptr, PriorityTask{});
        (void)f.routine->Started();
      }
    });
  }
  for (auto& th : workers) th.join();
  ASSERT_TRUE(f.recorder->WaitFor([&](const auto&, const auto&) { return processed.load() > 0; }));
  f.routine->Destroy();
  EXPECT_FALSE(f.routine->Started());
}

}  // namespace
}  // namespace vestrel::flow::schedule
