// Conversions and the line-break escape.
#include "framework/cx_common/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace cx_common {
namespace {

// The two expected values differ once a number leaves the 32-bit range, as the narrow result keeps
// only the low bits.
struct IntCase {
  std::string text;
  int64_t want64;
  int32_t want32;
};

class Conversions : public ::testing::TestWithParam<IntCase> {};

// Runs each row through all three conversions; the quotes in the failure message make blanks and
// empty text visible.
TEST_P(Conversions, ReadDecimalOrZero) {
  const IntCase& c = GetParam();
  EXPECT_EQ(StrConInt(c.text), c.want64) << '"' << c.text << '"';
  EXPECT_EQ(StrconInt64(c.text), c.want64) << '"' << c.text << '"';
  EXPECT_EQ(StrConInt32(c.text), c.want32) << '"' << c.text << '"';
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Values beyond 64 bits give 0 and are not clamped to the nearest limit. In the narrow column,
// kMax has its low 32 bits all set, hence -1, while kMin has them all clear, hence 0; 2147483648
// sets just the sign bit and turns into -2147483648. The full-width digits are refused because
// their encoded bytes lie outside '0' to '9'.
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

// Each break character is replaced on its own, so "\r\n" becomes four characters and the
// four-character input "a\r\nb" grows to six. Quotes, backslashes and tabs must come through
// untouched.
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

}  // namespace
}  // namespace cx_common
