#include "lister/pkg/utils/basetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/local_zone.h"

namespace lister::utils {
namespace {

// Runs the cases under a given TZ and puts the process's zone back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* tz) { zone_.Use(tz); }
  testing_support::LocalZone zone_;
};

int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST_F(LocalZone, ValidTextsAreLocalWallClock) {
  struct Case {
    const char* tz;
    const char* text;
    int64_t unix_seconds;  // worked out by hand from the UTC offset
  };
  const std::vector<Case> cases = {
      // 2050-01-01T00:00Z is 29220 days (80 years, 20 leap days) = 2524608000; UTC+8 is 8 h earlier.
      {"XYZ-8", "2050-01-01 00:00:00", 2524608000 - 8 * 3600},
      // 2021-07-15T00:00Z = 1626307200.
      {"XYZ-8", "2021-07-15 08:30:00", 1626307200 + 30 * 60},
      // 2024-02-29T00:00Z = 1704067200 + 59 days.
      {"XYZ-8", "2024-02-29 23:59:59", 1704067200 + 59 * 86400 + 15 * 3600 + 59 * 60 + 59},
      // A zone with summer time: UTC-4 in July, UTC-5 in January.
      {"EST5EDT,M3.2.0,M11.1.0", "2021-07-15 08:30:00", 1626307200 + 12 * 3600 + 30 * 60},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-01-15 08:30:00", 1609459200 + 14 * 86400 + 13 * 3600 + 30 * 60},
      {"UTC0", "2050-01-01 00:00:00", 2524608000},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    auto t = ParseToBaseTime(c.text);
    ASSERT_TRUE(t) << c.tz << " " << c.text << ": " << t.error().Text();
    EXPECT_EQ(Seconds(*t), c.unix_seconds) << c.tz << " " << c.text;
  }
}

TEST_F(LocalZone, OtherFormsAndOutOfRangeValuesAreErrors) {
  Use("XYZ-8");
  const std::vector<const char*> bad = {
      "2050-01-01T00:00:00",   // T separator
      "2050-01-01",            // date only
      "2021-02-30 00:00:00",   // no such day
      "2023-02-29 00:00:00",   // not a leap year
      "2021-01-01 24:00:00",   // hour 24
      "2021-13-01 00:00:00",   // month 13
      "2021-00-10 00:00:00",   // month 0
      "2021-01-00 00:00:00",   // day 0
      "2021-01-01 00:60:00",   // minute 60
      "2021-01-01 00:00:60",   // second 60
      "2021-1-01 00:00:00",    // one-digit month
      "2021-01-01 0:00:00",    // one-digit hour
      "2021-01-01 00:00:00 ",  // trailing text
      "2021-01-01 00:00:00.5", // fraction
      "abcd-01-01 00:00:00",
      "+021-01-01 00:00:00",
      "",
  };
  for (const char* text : bad) {
    auto t = ParseToBaseTime(text);
    EXPECT_FALSE(t) << "accepted \"" << text << "\"";
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lister::utils
