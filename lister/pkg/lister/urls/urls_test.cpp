/*
 * Checks ToListerObject from a table of lines in both modes, comparing the resulting key or the
 * exact error text.
 */
#include "lister/pkg/lister/urls/urls.h"

#include <gtest/gtest.h>

#include "lister/pkg/lister/text_lister.h"

using lister::lister::urls::ToListerObject;

TEST(UrlListTest, LineRulesByMode) {
  struct Case {
    std::string line;
    bool inner;
    std::string key;    // when it passes
    std::string error;  // when it fails
  };
  const std::string long4096 = "https://h.example/" + std::string(4096 - 18, 'a');
  const Case cases[] = {
      {"  https://h.example/a b?x=1\t", true, "https%3A%2F%2Fh.example%2Fa+b%3Fx%3D1", ""},
      {long4096, true, lister::lister::QueryEscape(long4096), ""},
      {long4096 + "a", true, "", "invalid URL, line(>4KB) too long"},
      {"https://h.example/%zz", true, "", "invalid URL character found in: https://h.example/%zz"},
      {"https://h.example:8x/", true, "", "invalid URL character found in: https://h.example:8x/"},
      {"ftp://h.example/a", true, "", "invalid URL, http(s) must specified in each line"},
      {"   ", true, "", "invalid URL, http(s) must specified in each line"},
      {"h.example/a", false, "h.example%2Fa", ""},
      {"   ", false, "", ""},
      {"", true, "", "invalid URL, empty line"},
  };
  for (const auto& c : cases) {
    auto r = ToListerObject(c.line, c.inner);
    // An empty error text marks a line that must pass, which leaves an empty key free to be an
    // expected result.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
      EXPECT_EQ((*r)->Key, c.key);
      EXPECT_EQ((*r)->Size, 0);
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The empty line is refused outside inner mode too, with an error that compares equal to the
  // shared value.
  EXPECT_TRUE(ToListerObject("", false).error() == lister::lister::ErrInvalidURLEmptyLine());
}
