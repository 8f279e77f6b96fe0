/*
 * Feeds IsUtf8 a table of byte strings, the well-formed ones first, then malformed ones for its
 * different ways to reject.
 */
#include "framework/cx_common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace cx_common {
namespace {

TEST(Utf8Test, WellFormedAndMalformedSequences) {
  struct Case {
    // Keeps its own length, so that the NUL case, built with an explicit 3, reaches IsUtf8 whole.
    std::string text;
    bool ok;
    const char* what;
  };
  // The two F4 rows straddle the upper bound: F4 8F BF BF is U+10FFFF, F4 90 80 80 would be
  // 0x110000.
  const Case cases[] = {
      {"", true, "empty"},
      {"plain/key.txt", true, "ASCII"},
      {"caf\xc3\xa9", true, "two bytes"},
      {"\xe2\x82\xac", true, "three bytes"},
      {"\xf0\x9f\x98\x80", true, "four bytes"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"\xff", false, "0xFF"},
      {"\x80", false, "lone continuation"},
      {"\xc3", false, "truncated at the end"},
      {"\xc3(", false, "bad continuation"},
      {"\xe2\x82", false, "truncated three"},
      {"\xc0\xaf", false, "overlong slash"},
      {"\xe0\x80\xaf", false, "overlong three"},
      {"\xf0\x80\x80\xaf", false, "overlong four"},
      {"\xed\xa0\x80", false, "surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xf8\x88\x80\x80\x80", false, "five-byte form"},
      {"ok\xe9t\xe9", false, "Latin-1 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.ok) << c.what;
}

}  // namespace
}  // namespace cx_common
