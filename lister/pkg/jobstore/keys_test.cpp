/*
 * Pins the exact text of the job-store keys and the calendar fields of the far-future moment, so a
 * change to either fails here.
 */
#include "lister/pkg/jobstore/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace lister::jobstore {
namespace {

TEST(Keys, BuildersJoinPrefixAndName) {
  EXPECT_EQ(BuildTaskFragIdSetKey(17), "Task.FragIdSet.17");
  EXPECT_EQ(BuildTaskFragIdSetKey(-3), "Task.FragIdSet.-3");
  // Slashes and blanks go into the key as they are, with no escaping.
  EXPECT_EQ(BuildTaskQuickCurMarkerKey("dir/a b"), "Task.QuickCurMarker.dir/a b");
  EXPECT_EQ(BuildTaskQuickCurMarkerKey(""), "Task.QuickCurMarker.");
  EXPECT_EQ(BuildTaskSlowCurMarkerKey("p/"), "Task.SlowCurMarker.p/");
  EXPECT_EQ(BuildTaskWorkResultKey("http://10.0.0.5:9000"), "Task.WorkResult.http://10.0.0.5:9000");
  EXPECT_EQ(BuildTaskAgentResultKey("10.0.0.5"), "Task.AgentResult.10.0.0.5");
}

TEST(Keys, FutureDateIsNewYear2050LocalTime) {
  const std::time_t t = std::chrono::system_clock::to_time_t(FUTURE_DATE());
  std::tm tm{};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  // tm_year counts from 1900 and tm_mon from 0, so 2050 arrives as 150 and January as 0.
  EXPECT_EQ(tm.tm_year + 1900, 2050);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
  EXPECT_EQ(FUTURE_DATE(), FUTURE_DATE());
}

}  // namespace
}  // namespace lister::jobstore
