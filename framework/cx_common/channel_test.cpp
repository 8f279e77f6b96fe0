/*
 * Runs Channel and Waiters against real threads. To show that a send blocks, a test starts it in a
 * task, pauses, checks that it has not finished, and then makes the one Receive that should free
 * it. Checks that something has not happened yet rest on that pause; checks that it did happen
 * follow a join and need no timing.
 */
#include "framework/cx_common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/waiters.h"

namespace cx_common {
namespace {

using namespace std::chrono_literals;

// Short enough to keep the suite quick, long enough that a task that should block has had
// every chance to run on a loaded machine.
constexpr auto kSettle = 50ms;

TEST(Channel, BufferedSendWaitsOnlyWhenFull) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(nullptr, 1).has_value());
  ASSERT_TRUE(ch.Send(nullptr, 2).has_value());
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_TRUE(ch.Send(nullptr, 3).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent.load());
  // Taking 1 leaves one of the two places free, so the blocked sender can queue 3 behind 2.
  EXPECT_EQ(ch.Receive(nullptr), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Receive(nullptr), 2);
  EXPECT_EQ(ch.Receive(nullptr), 3);
}

TEST(Channel, UnbufferedSendReturnsOnlyOnceTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_TRUE(ch.Send(nullptr, 7).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(nullptr), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, EndedContextEndsABlockedSendOrReceiveAndWithdrawsTheValue) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread sender([&, c = ctx] {
    const auto st = ch.Send(c, 1);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled)) << st.error().Text();
  });
  std::this_thread::sleep_for(kSettle);
  cancel();
  // Joined before Len is read, because the sender removes its value on its own way out of Send.
  sender.join();
  EXPECT_EQ(ch.Len(), 0u);  // nobody will receive a value whose sender gave up

  const auto start = std::chrono::steady_clock::now();
  auto [rctx, rcancel] = WithTimeout(Background(), 30ms);
  EXPECT_EQ(ch.Receive(rctx), std::nullopt);  // waited for its deadline, found nothing
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Channel, CloseLetsReceiversDrainAndFailsSenders) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(nullptr, 1).has_value());
  std::jthread blockedReceiver;
  Channel<int> empty;
  std::atomic<bool> woke{false};
  blockedReceiver = std::jthread([&] {
    EXPECT_EQ(empty.Receive(nullptr), std::nullopt);
    woke = true;
  });
  // The receiver may reach Receive before or after its channel is closed; both ways end in
  // nullopt, so no pause is needed here.
  ch.Close();
  empty.Close();
  EXPECT_EQ(ch.Receive(nullptr), 1);
  EXPECT_EQ(ch.Receive(nullptr), std::nullopt);
  EXPECT_FALSE(ch.Send(nullptr, 2).has_value());
  blockedReceiver.join();
  EXPECT_TRUE(woke.load());
}

TEST(Channel, ManySendersAndReceiversLoseNothing) {
  Channel<int> ch;
  constexpr int kPer = 500;
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> tasks;
    for (int s = 0; s < 4; ++s) {
      tasks.emplace_back([&] {
        for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(nullptr, i).has_value());
      });
    }
    for (int r = 0; r < 4; ++r) {
      tasks.emplace_back([&] {
        // The 2000 receives match the 2000 sends, so all tasks finish without a Close. A Receive
        // that gave nothing would pull the sum far below the expected 501000, which is four times
        // 1 + ... + 500 = 125250.
        for (int i = 0; i < kPer; ++i) sum += ch.Receive(nullptr).value_or(-1000000);
      });
    }
  }
  EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
}

TEST(Waiters, WakeAllEndsASleepOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  std::mutex mu;
  Waiters waiters;
  // Starts true so that the final false can only come from SleepUntil.
  std::atomic<bool> reached{true};
  std::jthread t([&] {
    std::unique_lock lock(mu);
    // Entered under mu, but slept on without it: the waking task needs mu to call WakeAll.
    auto ticket = waiters.Enter(Background());
    lock.unlock();
    reached = clock->SleepUntil(ticket.ctx, clock->Now() + std::chrono::hours(1));
    lock.lock();
    waiters.Leave(ticket);
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waiters.Size(), 1u);
    waiters.WakeAll();
  }
  t.join();
  EXPECT_FALSE(reached.load());  // woken, not timed out
  EXPECT_EQ(waiters.Size(), 0u);
}

}  // namespace
}  // namespace cx_common
