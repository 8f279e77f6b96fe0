/*
 * Runs DurationText over spans on both sides of each unit change, negative spans and the two ends
 * of the 64-bit range, then checks the bytes of the micro sign.
 */
#include "vestrel/pkg/model/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The last two rows differ in their final digit, 8 against 7, because int64_t reaches one
  // further below zero than above.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {100ms, "100ms"},
      {1500us, "1.5ms"},
      {1ms + 1ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3601s, "1h0m1s"},
      {24h, "24h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
  EXPECT_EQ(DurationText(1us), "1\xc2\xb5s") << "the micro sign is U+00B5 in UTF-8";
}

}  // namespace
}  // namespace vestrel::model
