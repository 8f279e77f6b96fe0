#include "testing/support/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

TEST(PollUntilTest, TrueOnceTheConditionHolds) {
  std::atomic<bool> set{false};
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    set = true;
  });
  int calls = 0;
  EXPECT_TRUE(PollUntil([&] { return ++calls, set.load(); }));
  EXPECT_GT(calls, 1);
  later.join();
}

TEST(PollUntilTest, FalseWhenTheLimitPassesFirst) {
  int calls = 0;
  EXPECT_FALSE(PollUntil([&] { return ++calls, false; }, 30ms, 1ms));
  EXPECT_GT(calls, 2);
}

TEST(PollUntilTest, ChecksOnceMoreWhenTheLimitHasPassed) {
  // With no time at all the condition is still checked, and checked again at the limit: a
  // condition that came true meanwhile is no time-out.
  int calls = 0;
  EXPECT_TRUE(PollUntil([&] { return ++calls == 2; }, 0ms));
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_FALSE(PollUntil([&] { return ++calls == 3; }, 0ms));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace testing_support
