/*
 * Pins the calendar-time parsers and formatters with tables of texts and the instants they stand
 * for. Where a row carries a TZ rule, the loop installs it through the fixture before the call
 * under test, because the local forms depend on the process's zone. Expected instants are built
 * from Unix seconds and never come from the code being tested. One test joins the two halves by
 * feeding formatted text back to the parsers. The epoch-count template has a test outside the
 * fixture, as it consults no zone.
 */
#include "framework/cx_common/date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support/local_zone.h"

namespace cx_common {
namespace {

using namespace std::chrono_literals;

// 2020-09-13T12:26:40Z.
constexpr int64_t kBase = 1600000000;

// The fraction is added to the seconds, also before 1970: At(-1, 500ms) is half a second before
// the epoch, 1969-12-31T23:59:59.5Z. The sum is formed in nanoseconds, so the seconds have to stay
// within about 9223372036 either side of zero.
WallTime At(int64_t unixSeconds, std::chrono::nanoseconds frac = 0ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(unixSeconds) + frac));
}

// Runs each case under its own TZ; the process's zone is put back afterwards.
class DateTest : public ::testing::Test {
 protected:
  // Has to run before the parse or format it is meant for; a later call in the same test replaces
  // the zone.
  void Use(const char* tz) { zone_.Use(tz); }
  // GoogleTest builds a new fixture object for each test, so this holder lives for one test and no
  // zone choice is shared through it.
  testing_support::LocalZone zone_;
};

// POSIX TZ rules count hours west of Greenwich, so EST5 is UTC-5. M3.2.0 is the second Sunday of
// March and M11.1.0 the first Sunday of November. Written out like this, the rule needs no zone
// database on the host.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kPacific = "PST8PDT,M3.2.0,M11.1.0";
// A minus sign means east: CET-1 is UTC+1. Week 5 stands for the last Sunday of the month, and
// "/3" moves the autumn change to 03:00 from the default 02:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUTC = "UTC0";

// Failure traces print the enumerator's number, so the order matters when reading them: 0 is RFC
// 3339 and 4 is the HTTP date.
enum class Form { kRFC3339, kISO8601, kRFC1123, kRFC1123Z, kHTTP };

Result<WallTime> Parse(Form f, std::string_view text) {
  switch (f) {
    case Form::kRFC3339: return ParseRFC3339(text);
    case Form::kISO8601: return ParseISO8601(text);
    case Form::kRFC1123: return ParseRFC1123(text);
    case Form::kRFC1123Z: return ParseRFC1123Z(text);
    case Form::kHTTP: return ParseHTTPDate(text);
  }
  // Reached only by a value that is no enumerator; it keeps control from running off the end of a
  // function that must return a result.
  return Fail("no such form");
}

// Rows that share one instant show how the zone is applied: under the Eastern rule 08:26:40 EDT
// (UTC-4) and 07:26:40 EST (UTC-5) both give 12:26:40Z, whichever of the two is in force on that
// date.
TEST_F(DateTest, ParsesEveryFormAndRefusesWhatIsNotIt) {
  struct Case {
    Form form;
    const char* tz;
    const char* text;
    std::optional<WallTime> want;  // nullopt: refused
  };
  // An empty optional under a name, so that a refused row reads as such in the table.
  const std::optional<WallTime> kRefused;
  // The winter rows use kBase + 91 days: 17 days left in September, 31 in October, 30 in November
  // and 13 in December lead to 13 December at the same UTC time. The row for 2262 is 9214646400 s,
  // still below the 9223372036 s that 64-bit nanoseconds can hold, while 2263 is beyond it.
  const Case cases[] = {
      // RFC 3339: zones, fractions.
      {Form::kRFC3339, kEastern, "2020-09-13T12:26:40Z", At(kBase)},
      {Form::kRFC3339, kEastern, "2020-09-13T12:26:40.250Z", At(kBase, 250ms)},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40,5Z", At(kBase, 500ms)},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40.123456789Z", At(kBase, 123456789ns)},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40.1234567891Z", At(kBase, 123456789ns)},  // past ns: dropped
      {Form::kRFC3339, kUTC, "2020-09-13T20:26:40+08:00", At(kBase)},
      {Form::kRFC3339, kUTC, "2020-09-13T10:56:40.5-01:30", At(kBase, 500ms)},
      {Form::kRFC3339, kUTC, "2020-09-14T00:26:40+12:00", At(kBase)},  // the offset crosses the date
      {Form::kRFC3339, kUTC, "1969-12-31T23:59:59.5Z", At(-1, 500ms)},
      {Form::kRFC3339, kUTC, "2262-01-01T00:00:00Z", At(9214646400)},
      {Form::kRFC3339, kUTC, "", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13 12:26:40Z", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13t12:26:40z", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40", kRefused},  // no zone
      {Form::kRFC3339, kUTC, "2020-9-13T12:26:40Z", kRefused},
      {Form::kRFC3339, kUTC, "2020-02-30T00:00:00Z", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T24:00:00Z", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:60:00Z", kRefused},
      {Form::kRFC3339, kUTC, "2016-12-31T23:59:60Z", kRefused},  // leap second
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40.Z", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40Zjunk", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40+0800", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40+24:00", kRefused},
      {Form::kRFC3339, kUTC, "2020-09-13T12:26:40 GMT", kRefused},
      {Form::kRFC3339, kUTC, "Sun, 13 Sep 2020 12:26:40 GMT", kRefused},
      // Outside what a time holds: refused, never wrapped round.
      {Form::kRFC3339, kUTC, "9999-12-31T23:59:59Z", kRefused},
      {Form::kRFC3339, kUTC, "1600-01-01T00:00:00Z", kRefused},
      {Form::kRFC3339, kUTC, "2263-01-01T00:00:00Z", kRefused},

      // The looser ISO 8601 reading: as RFC 3339, and no zone means UTC.
      {Form::kISO8601, kEastern, "2020-09-13T12:26:40.500", At(kBase, 500ms)},
      {Form::kISO8601, kEastern, "2020-09-13T12:26:40.000Z", At(kBase)},
      {Form::kISO8601, kEastern, "2020-09-13T20:26:40+08:00", At(kBase)},
      {Form::kISO8601, kUTC, "2020-09-13", kRefused},
      {Form::kISO8601, kUTC, "2020-09-13T12:26:40Q", kRefused},

      // RFC 1123 with zone abbreviations.
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 12:26:40 GMT", At(kBase)},
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 12:26:40 UTC", At(kBase)},
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 12:26:40.250 GMT", At(kBase, 250ms)},
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 08:26:40 EDT", At(kBase)},  // the local zone's, in force
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 07:26:40 EST", At(kBase)},  // the local zone's, in winter
      {Form::kRFC1123, kPacific, "Sun, 13 Sep 2020 05:26:40 PDT", At(kBase)},
      {Form::kRFC1123, kPacific, "Sun, 13 Dec 2020 04:26:40 PST", At(kBase + 91 * 86400)},
      {Form::kRFC1123, kCentralEurope, "Sun, 13 Sep 2020 14:26:40 CEST", At(kBase)},
      {Form::kRFC1123, kEastern, "Sun, 13 Sep 2020 12:26:40 PST", At(kBase)},  // not the local zone's: zero
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40 EST", At(kBase)},
      {Form::kRFC1123, kUTC, "", kRefused},
      {Form::kRFC1123, kUTC, "2020-09-13T12:26:40.000Z", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40", kRefused},
      {Form::kRFC1123, kUTC, "Sun 13 Sep 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 3 Sep 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 31 Sep 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sept 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Xyz, 13 Sep 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 24:26:40 GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40. GMT", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40 +0800", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40 gmt", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 2020 12:26:40 EASTERN", kRefused},
      {Form::kRFC1123, kUTC, "Sun, 13 Sep 9999 12:26:40 GMT", kRefused},

      // RFC 1123 with numeric offsets.
      {Form::kRFC1123Z, kEastern, "Sun, 13 Sep 2020 20:26:40 +0800", At(kBase)},
      {Form::kRFC1123Z, kEastern, "Sun, 13 Sep 2020 10:56:40 -0130", At(kBase)},
      {Form::kRFC1123Z, kEastern, "Sun, 13 Sep 2020 12:26:40 +0000", At(kBase)},
      {Form::kRFC1123Z, kUTC, "Sun, 13 Sep 2020 12:26:40 GMT", kRefused},
      {Form::kRFC1123Z, kUTC, "Sun, 13 Sep 2020 12:26:40 +08:00", kRefused},
      {Form::kRFC1123Z, kUTC, "Sun, 13 Sep 2020 12:26:40 +2400", kRefused},

      // HTTP dates, the three forms (RFC 9110's own example is 784111777).
      {Form::kHTTP, kEastern, "Sun, 06 Nov 1994 08:49:37 GMT", At(784111777)},
      {Form::kHTTP, kEastern, "Sunday, 06-Nov-94 08:49:37 GMT", At(784111777)},
      {Form::kHTTP, kEastern, "Sun Nov  6 08:49:37 1994", At(784111777)},
      {Form::kHTTP, kEastern, "Sun Nov 06 08:49:37 1994", At(784111777)},
      {Form::kHTTP, kEastern, "Sunday, 13-Sep-20 12:26:40 GMT", At(kBase)},  // 20: in the 2000s
      {Form::kHTTP, kUTC, "Sun, 13 Sep 2020 12:26:40 EST", kRefused},        // the fixed form says GMT
      {Form::kHTTP, kUTC, "Sunday, 13-Sep-2020 12:26:40 GMT", kRefused},
      {Form::kHTTP, kUTC, "Sunday, 06-Nov-94 08:49:37 UTC", kRefused},
      {Form::kHTTP, kUTC, "Sun Nov  6 08:49:37 1994 GMT", kRefused},
      {Form::kHTTP, kUTC, "Sun Nov 31 08:49:37 1994", kRefused},
      {Form::kHTTP, kUTC, "yesterday", kRefused},
      {Form::kHTTP, kUTC, "Tue, 14 Nov 2023 22:13:20 GMT trailing", kRefused},
  };
  for (const auto& c : cases) {
    // The zone goes in before the parse because RFC 1123 abbreviations are looked up in it: EST is
    // UTC-5 under the Eastern rule but offset zero under UTC0.
    Use(c.tz);
    auto t = Parse(c.form, c.text);
    // The rows share the same assertion lines, so only this trace tells which one failed.
    SCOPED_TRACE(std::string(c.text) + " under " + c.tz + " as form " + std::to_string(static_cast<int>(c.form)));
    if (!c.want) {
      // ASSERT leaves the test here if the text was accepted; error() on a result that holds a
      // value would be undefined.
      ASSERT_FALSE(t) << "read as " << t->time_since_epoch().count();
      // A refusal also has to quote the text it refused.
      EXPECT_NE(t.error().Text().find(c.text), std::string::npos) << t.error().Text();
      continue;
    }
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, *c.want);
  }
}

// Fractions are cut, not rounded, and the zone and fraction settings are varied both apart and
// together.
TEST_F(DateTest, FormatsInEachStyle) {
  using F = RFC3339Style::Fraction;
  // Fields left out of a row's style keep their defaults, so {Zone::kLocal} means whole seconds
  // and a colon in the zone. In the "XYZ-5:30" row the zone lies 5 h 30 min east: 12:26:40Z
  // becomes 17:56:40, written +0530 because zoneColon is false. Local time under UTC0 ends in "Z",
  // as its offset is zero.
  struct Case {
    const char* tz;
    WallTime t;
    RFC3339Style style;
    const char* want;
  } cases[] = {
      {kEastern, At(kBase, 123456789ns), {}, "2020-09-13T12:26:40Z"},
      {kEastern, At(kBase, 123456789ns), {Zone::kLocal}, "2020-09-13T08:26:40-04:00"},
      {kEastern, At(kBase + 91 * 86400), {Zone::kLocal}, "2020-12-13T07:26:40-05:00"},
      {kCentralEurope, At(kBase), {Zone::kLocal}, "2020-09-13T14:26:40+02:00"},
      {kUTC, At(kBase), {Zone::kLocal}, "2020-09-13T12:26:40Z"},
      {kUTC, At(kBase, 120ms), {.fraction = F::kNanos}, "2020-09-13T12:26:40.12Z"},
      {kUTC, At(kBase, 1ns), {.fraction = F::kNanos}, "2020-09-13T12:26:40.000000001Z"},
      {kUTC, At(kBase), {.fraction = F::kNanos}, "2020-09-13T12:26:40Z"},
      {kUTC, At(kBase, 5ms), {.fraction = F::kMillis}, "2020-09-13T12:26:40.005Z"},
      {kUTC, At(kBase), {.fraction = F::kMillis}, "2020-09-13T12:26:40.000Z"},
      {"XYZ-5:30", At(kBase, 5ms), {Zone::kLocal, F::kMillis, false}, "2020-09-13T17:56:40.005+0530"},
      {kUTC, At(-1, 500ms), {.fraction = F::kMillis}, "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t, c.style), c.want) << c.tz;
  }
  // A zone away from UTC shows that HTTP dates ignore it: a local reading would give 08:26:40
  // here.
  Use(kEastern);
  // With 999 ms past the second, rounding would show up as 12:26:41.
  EXPECT_EQ(FormatHTTPDate(At(kBase, 999ms)), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(FormatHTTPDate(At(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(At(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The final Z of this layout is a plain letter and not a conversion, so it is true only because
  // the zone passed is UTC.
  EXPECT_EQ(FormatLayout(At(kBase, 999ms), "%Y%m%dT%H%M%SZ", Zone::kUTC), "20200913T122640Z");
  // %Z prints the abbreviation in force at that instant, EDT in September.
  EXPECT_EQ(FormatLayout(At(kBase), "%Y/%m/%d %H:%M:%S %Z", Zone::kLocal), "2020/09/13 08:26:40 EDT");
}

// Formatting and then parsing must return the same instant, whatever zone the text was written in.
TEST_F(DateTest, WhatIsWrittenReadsBack) {
  // The third zone is 5 h 45 min east, so the minutes of an offset have to survive as well as its
  // hours.
  for (const char* tz : {kEastern, kCentralEurope, "XYZ-5:45"}) {
    Use(tz);
    // The instants fall on both sides of the epoch and in both halves of the year, so the
    // summer-time zones use both their offsets. -86399 is 1969-12-31T00:00:01Z and 4102444799 is
    // 2099-12-31T23:59:59Z.
    for (int64_t s : {int64_t{0}, kBase, kBase + 91 * 86400, int64_t{-86399}, int64_t{4102444799}}) {
      // The last of the nine digits is not zero, so a lost digit would break the equality below.
      const WallTime t = At(s, 123456789ns);
      for (Zone z : {Zone::kUTC, Zone::kLocal}) {
        auto back = ParseRFC3339(FormatRFC3339(t, {z, RFC3339Style::Fraction::kNanos}));
        ASSERT_TRUE(back) << back.error().Text();
        EXPECT_EQ(*back, t) << tz << " " << s;
      }
      auto http = ParseHTTPDate(FormatHTTPDate(t));
      ASSERT_TRUE(http) << http.error().Text();
      // An HTTP date has no fraction, so the second that contains t comes back. For s = -86399
      // that is s itself; cutting towards zero would give -86398.
      EXPECT_EQ(*http, At(s)) << tz << " " << s;
    }
  }
}

// The local date-and-time texts of configuration.
TEST_F(DateTest, BaseTimeTextsAreLocalWallClock) {
  struct Case {
    const char* tz;
    const char* text;
    int64_t unix_seconds;  // worked out by hand from the UTC offset
  };
  // Each sum is the UTC midnight plus the local time less the offset. 08:30 at UTC+8 is 00:30Z,
  // hence 30 * 60; 08:30 at UTC-4 is 12:30Z and at UTC-5 is 13:30Z. For 23:59:59 at UTC+8 it is
  // 15:59:59Z on the same day.
  const std::vector<Case> cases = {
      // 2050-01-01T00:00Z is 29220 days (80 years, 20 leap days) = 2524608000; UTC+8 is 8 h earlier.
      {"XYZ-8", "2050-01-01 00:00:00", 2524608000 - 8 * 3600},
      // 2021-07-15T00:00Z = 1626307200.
      {"XYZ-8", "2021-07-15 08:30:00", 1626307200 + 30 * 60},
      // 2024-02-29T00:00Z = 1704067200 + 59 days.
      {"XYZ-8", "2024-02-29 23:59:59", 1704067200 + 59 * 86400 + 15 * 3600 + 59 * 60 + 59},
      // A zone with summer time: UTC-4 in July, UTC-5 in January.
      {kEastern, "2021-07-15 08:30:00", 1626307200 + 12 * 3600 + 30 * 60},
      {kEastern, "2021-01-15 08:30:00", 1609459200 + 14 * 86400 + 13 * 3600 + 30 * 60},
      {kUTC, "2050-01-01 00:00:00", 2524608000},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    auto t = ParseToBaseTime(c.text);
    ASSERT_TRUE(t) << c.tz << " " << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, At(c.unix_seconds)) << c.tz << " " << c.text;
  }
}

TEST_F(DateTest, BaseTimeRefusesOtherFormsAndValuesOutOfRange) {
  // This zone has one fixed offset, so no reading is skipped by a clock change and a refusal can
  // only come from the text.
  Use("XYZ-8");
  // The "+021" row has the right length and separators, and a number reader that takes a sign
  // would accept it as year 21.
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
    // EXPECT lets the loop go on after an accepted text, so the error is read only when there is
    // one.
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

// Counts since 1970 in seconds and in 100-ns ticks: what a WallTime holds reads, to the last
// count either side; beyond that is an error that names the count.
TEST(SinceUnixEpoch, ReadsWhatAWallTimeHoldsAndRefusesTheRest) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  // Integer division gives the last whole unit that fits in 64-bit nanoseconds: 9223372036 s, as
  // one second more would exceed INT64_MAX. The rows test that count and the next one, on both
  // sides of zero.
  constexpr int64_t kLastSecond = INT64_MAX / 1000000000, kLastTick = INT64_MAX / 100;
  struct Case {
    int64_t count;
    bool ticks;  // else seconds
    std::optional<WallTime> want;
  } cases[] = {
      {kBase, false, At(kBase)},
      {-1, false, At(-1)},
      {kLastSecond, false, At(kLastSecond)},
      {-kLastSecond, false, At(-kLastSecond)},
      {kLastSecond + 1, false, std::nullopt},
      {-kLastSecond - 1, false, std::nullopt},
      {INT64_MAX, false, std::nullopt},
      {INT64_MIN, false, std::nullopt},
      {kBase * 10000000, true, At(kBase)},
      {kLastTick, true, WallTime(WallTime::duration(kLastTick * 100))},
      {-kLastTick, true, WallTime(WallTime::duration(-kLastTick * 100))},
      {kLastTick + 1, true, std::nullopt},
      {-kLastTick - 1, true, std::nullopt},
      {INT64_MIN, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.ticks ? " ticks" : " s"));
    // The argument's period selects the template instance; both arms yield the same Result type,
    // so one variable can hold either.
    auto got = c.ticks ? SinceUnixEpoch(Ticks(c.count)) : SinceUnixEpoch(std::chrono::seconds(c.count));
    // Comparing presence first and stopping on a mismatch makes both dereferences below valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_NE(got.error().Text().find(std::to_string(c.count)), std::string::npos) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace cx_common
