/*
 * Tests the choice of the target with plain numbers, then the raise itself against the real limits
 * of the test process. The limit is shared by the whole process, so both raising tests save it
 * first and put it back before they check the outcome.
 */
#include "framework/cx_common/fdlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace cx_common {
namespace {

// The ceiling matters only when the hard limit is unlimited: in the first row 524288 is chosen
// although the ceiling is 1048576.
TEST(OpenFileLimitTest, TargetIsTheHardLimitOrTheKernelCeiling) {
  struct Case {
    std::string name;
    OpenFileLimit now;
    std::optional<uint64_t> ceiling;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"soft below hard", {1024, 524288}, 1048576, 524288},
      {"soft at hard", {4096, 4096}, 1048576, 4096},
      {"hard unlimited: the kernel's ceiling", {1024, kUnlimitedFiles}, 1048576, 1048576},
      {"hard unlimited, ceiling unknown: soft kept", {1024, kUnlimitedFiles}, std::nullopt, 1024},
      {"ceiling below the present soft limit: soft kept", {2048, kUnlimitedFiles}, 1000, 2048},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFileTarget(c.now, c.ceiling), c.want) << c.name;
  }
}

// Lowers this process's soft limit and raises it again; the limit is restored at the end.
TEST(OpenFileLimitTest, RaiseLiftsALoweredSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // An unlimited hard limit would make the kernel's ceiling the target, and the comparisons with
  // rlim_max below would not hold. From 128 up, the lowered value of 64 is clearly under the hard
  // limit.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "needs a finite hard limit of 128 or more";
  // Only the soft limit is lowered, so that raising it again needs no privilege.
  rlimit low{64, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // Restored before the result is asserted, because a failed ASSERT leaves the test at once and
  // later tests would run with the changed limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised->soft, static_cast<uint64_t>(before.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<uint64_t>(before.rlim_max));
}

// With soft equal to hard the target equals the present soft limit, so RaiseOpenFileLimit returns
// the limits it read without setting anything.
TEST(OpenFileLimitTest, RaiseAtTheHardLimitChangesNothing) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "needs a finite hard limit";
  rlimit top{before.rlim_max, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &top), 0);
  auto raised = RaiseOpenFileLimit();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_EQ(raised->soft, static_cast<uint64_t>(before.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace cx_common
