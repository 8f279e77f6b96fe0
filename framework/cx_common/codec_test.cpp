/*
 * Checks the Base64 encoder against known pairs and both digit functions against their alphabets,
 * including characters just outside them.
 */
#include "framework/cx_common/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cx_common {
namespace {

TEST(Codec, EncodeBase64GivesTheTestVectorsOfRfc4648) {
  // The lengths cover each remainder by 3: one byte left over gives two padding signs, two give
  // one, none gives none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},  // the top of the alphabet and a zero byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeBase64(in), want) << "input of " << in.size() << " bytes";
}

TEST(Codec, DigitValuesInvertTheAlphabets) {
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) EXPECT_EQ(Base64DigitValue(b64[i]), i) << b64[i];
  for (char c : std::string("=-_ \n\0", 6)) EXPECT_EQ(Base64DigitValue(c), -1) << int(c);
  const std::string hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigitValue(hex[i]), i);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(hex[i]))), i);
  }
  // Each of these borders a valid range: / and : enclose the digits, @ and G the capitals, the
  // backtick and g the small letters.
  for (char c : std::string("gG/:@`")) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace cx_common
