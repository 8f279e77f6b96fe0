// The local date and time forms read and written in named zones.
#include "framework/cx_common/datezone/datezone.h"

#include <gtest/gtest.h>

#include "framework/cx_common/date.h"

namespace cx_common {
namespace {

// Needs the host's time-zone database. A failed load marks the test as failed, yet a zone is still
// returned: ASSERT cannot be used in a function that returns a value.
absl::TimeZone zoneNamed(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// Shanghai is UTC+8, so 05:06:07 there is 21:06:07 UTC on the day before; the date form in UTC
// must therefore show 3 March, not 4 March.
TEST(DateZone, ReadsAndWritesTheThreeFormsInAZone) {
  const absl::TimeZone shanghai = zoneNamed("Asia/Shanghai");
  const absl::TimeZone utc = absl::UTCTimeZone();
  auto t = ParseInZone("2021-03-04 05:06:07", LocalForm::kDateTime, shanghai);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(FormatInZone(*t, LocalForm::kDateTime, utc), "2021-03-03 21:06:07");
  EXPECT_EQ(FormatInZone(*t, LocalForm::kDate, utc), "2021-03-03");
  EXPECT_EQ(FormatInZone(*t, LocalForm::kClock, utc), "21:06:07");
  EXPECT_EQ(FormatInZone(*t, LocalForm::kDateTime, shanghai), "2021-03-04 05:06:07");

  auto d = ParseInZone("2021-03-04", LocalForm::kDate, shanghai);
  ASSERT_TRUE(d);
  EXPECT_EQ(FormatInZone(*d, LocalForm::kDateTime, shanghai), "2021-03-04 00:00:00");
  auto c = ParseInZone("05:06:07", LocalForm::kClock, utc);
  ASSERT_TRUE(c);
  EXPECT_EQ(FormatInZone(*c, LocalForm::kDateTime, utc), "1970-01-01 05:06:07");

  // A skipped wall-clock reading (New York, 2021-03-14 02:30) takes the earlier offset.
  auto gap = ParseInZone("2021-03-14 02:30:00", LocalForm::kDateTime, zoneNamed("America/New_York"));
  ASSERT_TRUE(gap);
  // 02:30 at UTC-5 is 07:30Z; the later offset, UTC-4, would give 06:30Z.
  EXPECT_EQ(FormatInZone(*gap, LocalForm::kDateTime, utc), "2021-03-14 07:30:00");
}

TEST(DateZone, RefusesWhatIsNotTheForm) {
  struct Case {
    const char* text;
    LocalForm form;
    // A part of the expected message, so that a row fails if its text is refused for another
    // reason.
    const char* why;
  };
  const Case cases[] = {
      {"2021-03-04 05:06:07.5", LocalForm::kDateTime, "wrong length"},
      {"2021-03-04T05:06:07", LocalForm::kDateTime, "wrong separators"},
      {"2021-02-30", LocalForm::kDate, "day out of range"},
      {"2021-13-01", LocalForm::kDate, "month out of range"},
      {"24:00:00", LocalForm::kClock, "hour out of range"},
      {"05:6:07", LocalForm::kClock, "wrong length"},
      {"0a:06:07", LocalForm::kClock, "not a number"},
  };
  for (const Case& k : cases) {
    auto t = ParseInZone(k.text, k.form, absl::UTCTimeZone());
    ASSERT_FALSE(t) << k.text;
    // The quotation marks are part of the search, so the message has to hold the whole text
    // exactly as given.
    EXPECT_NE(t.error().Text().find(std::string("\"") + k.text + "\""), std::string::npos) << t.error().Text();
    EXPECT_NE(t.error().Text().find(k.why), std::string::npos) << t.error().Text();
  }
  // The base form keeps its checks and its messages.
  auto b = ParseToBaseTime("2021-03-04 25:06:07");
  ASSERT_FALSE(b);
  // Compares the full message, so any change to its wording, the quoted form or the reason shows
  // up here.
  EXPECT_EQ(b.error().Text(), "parsing time \"2021-03-04 25:06:07\" as \"YYYY-MM-DD hh:mm:ss\": hour out of range");
}

}  // namespace
}  // namespace cx_common
