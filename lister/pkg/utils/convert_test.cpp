// Conversions, the line-break escape, MD5 texts and the job-store key builders.
#include "lister/pkg/utils/convert.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "lister/pkg/utils/keys.h"
#include "lister/pkg/utils/md5.h"

namespace lister::utils {
namespace {

// want32 stands apart from want64 because StrConInt32 cuts a large value down instead of rejecting
// it.
struct IntCase {
  std::string text;
  int64_t want64;
  int32_t want32;
};

class Conversions : public ::testing::TestWithParam<IntCase> {};

// StrConInt and StrconInt64 are held to the same column, so they must agree on every row.
TEST_P(Conversions, ReadDecimalOrZero) {
  const IntCase& c = GetParam();
  EXPECT_EQ(StrConInt(c.text), c.want64) << '"' << c.text << '"';
  EXPECT_EQ(StrconInt64(c.text), c.want64) << '"' << c.text << '"';
  EXPECT_EQ(StrConInt32(c.text), c.want32) << '"' << c.text << '"';
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 2147483648 is 0x80000000, so its low 32 bits read as -2147483648; -2147483649 ends in 0x7FFFFFFF
// and gives 2147483647; kMax ends in 32 ones and gives -1. A text beyond 64 bits is treated
// differently: it gives 0, not the nearest limit. Full-width digits count as garbage too.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversions,
    ::testing::Values(IntCase{"", 0, 0}, IntCase{"0", 0, 0}, IntCase{"42", 42, 42}, IntCase{"-7", -7, -7},
                      IntCase{"+7", 7, 7}, IntCase{"-0", 0, 0}, IntCase{"007", 7, 7},
                      // trailing garbage, blanks and lone or doubled signs
                      IntCase{"12a", 0, 0}, IntCase{" 12", 0, 0}, IntCase{"12 ", 0, 0}, IntCase{"+", 0, 0},
                      IntCase{"-", 0, 0}, IntCase{"+-5", 0, 0}, IntCase{"--5", 0, 0}, IntCase{"1_000", 0, 0},
                      IntCase{"0x10", 0, 0}, IntCase{"1.5", 0, 0}, IntCase{"１２", 0, 0},
                      // range of 64 bits
                      IntCase{"9223372036854775807", kMax, -1}, IntCase{"-9223372036854775808", kMin, 0},
                      IntCase{"9223372036854775808", 0, 0}, IntCase{"-9223372036854775809", 0, 0},
                      IntCase{"99999999999999999999999", 0, 0},
                      // 32-bit results keep the low 32 bits
                      IntCase{"4294967297", 4294967297, 1}, IntCase{"2147483648", 2147483648, -2147483648},
                      IntCase{"4294967295", 4294967295, -1}, IntCase{"-2147483649", -2147483649, 2147483647}));

// Each CR or LF becomes two characters, a backslash and a letter, so the 4 characters a, CR, LF, b
// come out as 6. Quotes, backslashes and tabs pass unchanged.
TEST(Escape, LineBreaksOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain, \"quoted\" and \\ back", "plain, \"quoted\" and \\ back"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n\n", "\\n\\n"},
      {"\rx", "\\rx"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

// The last input needs its explicit length of 2: it starts with a zero byte, where a plain C
// string would end.
TEST(Md5, KnownDigestsInBothCases) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5ToHex(c.in), c.lower);
    std::string upper = c.lower;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Md5ToHexUpper(c.in), upper);
  }
}

// Names go in as they are, slashes, blanks and colons included, and an empty name leaves the bare
// prefix with its dot.
TEST(Keys, BuildersJoinPrefixAndName) {
  EXPECT_EQ(BuildTaskFragIdSetKey(17), "Task.FragIdSet.17");
  EXPECT_EQ(BuildTaskFragIdSetKey(-3), "Task.FragIdSet.-3");
  EXPECT_EQ(BuildTaskQuickCurMarkerKey("dir/a b"), "Task.QuickCurMarker.dir/a b");
  EXPECT_EQ(BuildTaskQuickCurMarkerKey(""), "Task.QuickCurMarker.");
  EXPECT_EQ(BuildTaskSlowCurMarkerKey("p/"), "Task.SlowCurMarker.p/");
  EXPECT_EQ(BuildTaskWorkResultKey("http://10.0.0.5:9000"), "Task.WorkResult.http://10.0.0.5:9000");
  EXPECT_EQ(BuildTaskAgentResultKey("10.0.0.5"), "Task.AgentResult.10.0.0.5");
}

// Reading the time back through localtime_r makes the check hold in whatever zone the process
// runs.
TEST(Keys, FutureDateIsNewYear2050LocalTime) {
  const std::time_t t = std::chrono::system_clock::to_time_t(FUTURE_DATE());
  std::tm tm{};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  // tm_year counts from 1900 and tm_mon from 0, so January is 0.
  EXPECT_EQ(tm.tm_year + 1900, 2050);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 0);
  EXPECT_EQ(tm.tm_sec, 0);
  EXPECT_EQ(FUTURE_DATE(), FUTURE_DATE());
}

}  // namespace
}  // namespace lister::utils
