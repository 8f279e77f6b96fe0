/*
 * Checks which kind each C++ type becomes as a Value, how DebugString renders it, and how
 * date-time text is read in a zone and written back. The time cases send text through
 * ParseDateTime to an instant paired with its zone, and FormatDateTime turns that pair into
 * wall-clock text again. Text that is no date and zones that do not exist must come back as
 * invalid-argument errors.
 */
#include "tavesk/components/yelt/sqldb/value.h"

#include <gtest/gtest.h>

namespace tavesk::components::yelt::sqldb {
namespace {

TEST(SqldbValue, KindsFollowTheirCppTypes) {
  struct Case {
    Value v;
    Kind kind;
  };
  // Integers keep their signedness but not their width: int8_t and int both become kInt64, while
  // 42u becomes kUint64. A float widens to kDouble.
  const std::vector<Case> cases = {
      {Value(), Kind::kNull},          {Value(nullptr), Kind::kNull},
      {Value(true), Kind::kBool},      {Value(int8_t{-1}), Kind::kInt64},
      {Value(42), Kind::kInt64},       {Value(42u), Kind::kUint64},
      {Value(uint64_t{1}), Kind::kUint64}, {Value(1.5f), Kind::kDouble},
      {Value("x"), Kind::kText},       {Value(std::string("x")), Kind::kText},
      {Value(Bytes{"x"}), Kind::kBytes}, {Value(Time{}), Kind::kTime},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << c.v.DebugString();
  // Equality looks at the kind as well as the content, so text never equals a number or bytes that
  // look the same. AsText still reads a kBytes value.
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value("x"), Value(Bytes{"x"}));
  EXPECT_EQ(Value(Bytes{"x"}).AsText(), "x");
}

TEST(SqldbValue, DebugStringQuotesTextAndShowsBytesInHex) {
  EXPECT_EQ(Value().DebugString(), "NULL");
  EXPECT_EQ(Value("it's").DebugString(), "'it''s'");
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  EXPECT_EQ(Value(Bytes{std::string("\x00\xff", 2)}).DebugString(), "x'00ff'");
  EXPECT_EQ(Value(0.1).DebugString(), "0.1");
  EXPECT_EQ(Value(false).DebugString(), "false");
}

TEST(SqldbTime, FormatsInTheZoneItCarries) {
  auto shanghai = TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(shanghai) << shanghai.error().Text();
  auto t = ParseDateTime("2006-01-02 15:04:05", *shanghai);
  ASSERT_TRUE(t) << t.error().Text();
  // Shanghai is eight hours ahead of UTC, so 15:04:05 there is the instant 07:04:05 UTC.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->instant.time_since_epoch()).count(), 1136185445);
  EXPECT_EQ(FormatDateTime(*t), "2006-01-02 15:04:05");
  EXPECT_EQ(FormatDateTime(Time{t->instant, TimeZone::UTC()}), "2006-01-02 07:04:05");
  EXPECT_EQ(FormatDateTime(Time{t->instant, TimeZone::Fixed("X", -3600)}), "2006-01-02 06:04:05");
  EXPECT_EQ(shanghai->OffsetAt(t->instant), 8 * 3600);
}

TEST(SqldbTime, FractionsAreWrittenOnlyWhenThereIsOne) {
  const TimeZone utc;
  struct Case {
    const char* in;
    const char* out;
  };
  // Precision stops at nanoseconds, so a tenth fractional digit is dropped, and a date alone means
  // midnight. The 1969 row lies 0.75 s before the epoch: its seconds must round down to -1,
  // leaving .25, where rounding toward zero would give the wrong second.
  for (const Case& c : std::vector<Case>{{"2024-02-29 23:59:59.5", "2024-02-29 23:59:59.5"},
                                         {"2024-02-29T00:00:00.000000001", "2024-02-29 00:00:00.000000001"},
                                         {"2024-02-29 00:00:00.1234567891", "2024-02-29 00:00:00.123456789"},
                                         {"2024-02-29", "2024-02-29 00:00:00"},
                                         {"1969-12-31 23:59:59.25", "1969-12-31 23:59:59.25"}}) {
    auto t = ParseDateTime(c.in, utc);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(FormatDateTime(*t), c.out) << c.in;
  }
}

TEST(SqldbTime, RefusesWhatIsNoDateOrTime) {
  // A time needs its seconds, fields have a fixed width, and nothing may follow the last digit,
  // not even a zone letter or a bare point.
  for (const char* bad : {"", "2024-02-30", "2023-02-29 00:00:00", "2024-1-01", "2024-01-01 24:00:00",
                          "2024-01-01 00:60:00", "2024-01-01 00:00:00Z", "2024-01-01 00:00:00.", "2024-01-01x",
                          "2024-01-01 00:00", "99999-01-01"}) {
    auto t = ParseDateTime(bad, TimeZone::UTC());
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Kind(), cx_common::ErrorKind::kInvalidArgument) << bad;
  }
}

TEST(SqldbTime, ZonesLoadByNameAndCompare) {
  auto a = TimeZone::Load("Europe/Berlin");
  auto b = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Name(), "Europe/Berlin");
  EXPECT_NE(*a, TimeZone::UTC());
  EXPECT_EQ(TimeZone::Load("UTC").value_or(TimeZone::Local()), TimeZone::UTC());
  auto bad = TimeZone::Load("Nowhere/Special");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  EXPECT_NE(bad.error().Text().find("Nowhere/Special"), std::string::npos);
  // A reading that the change to summer time skips takes the offset before it.
  auto skipped = ParseDateTime("2024-03-31 02:30:00", *a);
  // Berlin's clocks jump from 02:00 to 03:00 that night. Read at the earlier offset of one hour,
  // 02:30 is 01:30 UTC.
  ASSERT_TRUE(skipped);
  EXPECT_EQ(FormatDateTime(Time{skipped->instant, TimeZone::UTC()}), "2024-03-31 01:30:00");
}

}  // namespace
}  // namespace tavesk::components::yelt::sqldb
