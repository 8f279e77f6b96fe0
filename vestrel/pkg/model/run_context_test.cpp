/*
 * Exercises RunContext and Notifier from several threads at once: waiters block on the context
 * while others destroy or notify it. Results land in atomics or in locals that are read only after
 * the threads are joined, so the joins must stay ahead of the final checks.
 */
#include "vestrel/pkg/model/run_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vestrel/pkg/model/error.h"

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;

TEST(RunContext, DestroyEndsTheContextOnceForAll) {
  RunContext rc;
  EXPECT_FALSE(rc.IsDestroyed());
  EXPECT_FALSE(rc.GetContext()->Done());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    rc.Done()->Wait();
    woken.fetch_add(1);
  });
  std::vector<std::thread> destroyers;
  // Each of the four racing calls must report success, not just the one that ends the context.
  for (int i = 0; i < 4; ++i) destroyers.emplace_back([&] { EXPECT_TRUE(rc.Destroy().has_value()); });
  for (auto& t : destroyers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(rc.IsDestroyed());
  // Destroying ends the context without leaving an error in it.
  EXPECT_FALSE(rc.GetContext()->Err().has_value());
}

TEST(Notifier, NotifyWithoutErrorWakesAllThenErrorIsKept) {
  Notifier n;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    n.GetContext()->Wait();
    woken.fetch_add(1);
  });
  n.Notify(std::nullopt);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(n.GetError(), std::nullopt);

  // The context has already ended here, yet a later Notify must still store its error.
  n.Notify(NewSDKError(ErrCodeAPITimeoutError, std::nullopt, "load of {} timed out", "svc"));
  std::optional<cx_common::Error> stored = n.GetError();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(GetErrorCodeFromError(&*stored), ErrCodeAPITimeoutError);
}

TEST(Notifier, WokenWaiterSeesTheError) {
  // The waiter may reach Wait before or after Notify runs; repeating the race gives both orders a
  // chance. The error has to be stored before the context ends, or a woken waiter could read none.
  for (int round = 0; round < 20; ++round) {
    Notifier n;
    std::optional<cx_common::Error> seen;
    std::thread waiter([&] {
      n.GetContext()->Wait();
      seen = n.GetError();
    });
    std::thread notifier([&] { n.Notify(NewSDKError(ErrCodeNetworkError, std::nullopt, "down")); });
    notifier.join();
    waiter.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(GetErrorCodeFromError(&*seen), ErrCodeNetworkError);
  }
}

TEST(Notifier, ConcurrentNotifyAndGet) {
  Notifier n;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::optional<cx_common::Error> e = n.GetError();
      if (e) {
        EXPECT_NE(AsSDKError(*e), nullptr);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) writers.emplace_back([&, i] {
    for (int k = 0; k < 200; ++k) n.Notify(NewSDKError(ErrCodeNetworkError, std::nullopt, "w{} {}", i, k));
  });
  for (auto& t : writers) t.join();
  // Stopping only after the writers are joined keeps the reader overlapping them; without this
  // store its loop would not end.
  stop.store(true);
  reader.join();
  EXPECT_TRUE(n.GetContext()->Done());
}

}  // namespace
}  // namespace vestrel::model
