/*
 * Compares both hexadecimal forms of MD5 with known digests, for inputs that include the empty
 * string and raw bytes.
 */
#include "framework/cx_common/md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace cx_common {
namespace {

// The input holding a zero byte is built with its length, since a plain C string would end there.
// The upper-case form is derived from the lower-case one; toupper leaves digits alone.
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
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Md5ToHexUpper(c.in), upper);
  }
}

}  // namespace
}  // namespace cx_common
