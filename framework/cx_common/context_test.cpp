/*
 * Checks the context tree from outside: cancellation, deadlines, stored values, end callbacks and
 * interruptible sleeping, plus how wrapped errors join their texts. Contexts are built below
 * Background(), ended through a cancel function or a short timeout, and then questioned through
 * Done, Err, Value or a wait. Tests with threads give a waiter a limit far longer than the delay
 * before the cancel, so a lost wake-up shows as a wrong result instead of a hang.
 */
#include "framework/cx_common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using cx_common::Background;
using cx_common::WithCancel;
using cx_common::WithTimeout;
using cx_common::WithValue;

// The middle wrapper has an empty message and must add neither text nor a second ": " to the
// joined result.
TEST(ErrorTest, TextJoinsCauses) {
  cx_common::Error inner("connection refused");
  auto outer = cx_common::Error::Wrap("list bucket b1", cx_common::Error::Wrap("", inner));
  EXPECT_EQ(outer.Text(), "list bucket b1: connection refused");
  EXPECT_EQ(outer.Message(), "list bucket b1");
  ASSERT_NE(outer.Cause(), nullptr);
}

TEST(ContextTest, CancelWakesEveryWaiterAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  constexpr int kWaiters = 16;
  std::latch started(kWaiters);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, c = ctx] {
      started.count_down();
      // A waiter that is not woken by the cancel would sit out the whole minute and report false.
      if (c->WaitFor(60s)) woken.fetch_add(1);
    });
  }
  // The latch opens before the threads enter WaitFor, so the short sleep gives them time to block.
  // A cancel that came first would still yield true, but would not exercise the wake-up.
  started.wait();
  std::this_thread::sleep_for(20ms);
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  // A Status tests false when it holds an error, so this must pass before error() may be read.
  ASSERT_FALSE(ctx->Err());
  EXPECT_EQ(ctx->Err().error().Text(), "context canceled");
  EXPECT_EQ(ctx->Err().error().Kind(), cx_common::ErrorKind::kCancelled);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The value context in between makes the cancel travel through a node that has no cancel
  // function of its own.
  auto [grandchild, cancelGrandchild] = WithCancel(WithValue(child, "k", 1));
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancelParent();
  EXPECT_TRUE(sibling->Done());
  // A context made below an ended one is born ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late->Done());
  EXPECT_FALSE(Background()->Done());
}

TEST(ContextTest, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  auto [child, cancelChild] = WithTimeout(ctx, 1h);  // cannot outlive its parent's deadline
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().error().Text(), "context deadline exceeded");
  EXPECT_EQ(child->Err().error().Kind(), cx_common::ErrorKind::kDeadline);

  // A negative timeout puts the deadline in the past, so the context has ended without any wait.
  auto [past, cancelPast] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(past->Done());
}

TEST(ContextTest, ValuesAreFoundThroughAncestors) {
  auto a = WithValue(Background(), "jobId", std::string("job-1"));
  auto [b, cancel] = WithCancel(a);
  auto c = WithValue(b, "fragId", 7);
  auto d = WithValue(c, "jobId", std::string("job-2"));
  ASSERT_NE(c->ValueAs<std::string>("jobId"), nullptr);
  EXPECT_EQ(*c->ValueAs<std::string>("jobId"), "job-1");
  EXPECT_EQ(*d->ValueAs<std::string>("jobId"), "job-2");
  EXPECT_EQ(*d->ValueAs<int>("fragId"), 7);
  // Lookup only climbs: b is the parent of c and cannot see what c stores.
  EXPECT_EQ(b->Value("fragId"), nullptr);
  EXPECT_EQ(c->ValueAs<std::string>("fragId"), nullptr);  // wrong type
  // A value context ends with the context it was made from.
  cancel();
  EXPECT_TRUE(d->Done());
}

TEST(ContextTest, AfterDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0, withdrawn = 0;
  ctx->AfterDone([&] { ++ran; });
  uint64_t id = ctx->AfterDone([&] { ++withdrawn; });
  EXPECT_TRUE(ctx->StopAfterDone(id));
  cancel();
  // The repeated cancel must change nothing, so ran stays at 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  EXPECT_EQ(ctx->AfterDone([&] { ++ran; }), 0u);  // ended already: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  // The thread holds its own copies of the context and the cancel function.
  std::thread t([c = ctx, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(cx_common::SleepFor(ctx, 60s));
  t.join();
  EXPECT_TRUE(cx_common::SleepFor(Background(), 1ms));
}
