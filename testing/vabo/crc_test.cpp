// The stand-in's own CRC-64 against the published check value and against a bit-at-a-time
// reference written here, so that the judge of every upload is itself checked.
#include "testing/vabo/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace testing_vabo {
namespace {

// One bit at a time, straight from the definition (reflected polynomial, all-ones register and
// final exclusive-or): slow, and too plain to share a mistake with the table form.
uint64_t BitwiseCrc(const std::string& data) {
  uint64_t v = ~0ULL;
  for (unsigned char c : data) {
    v ^= c;
    for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ 0xC96C5795D7870F42ULL : v >> 1;
  }
  return ~v;
}

TEST(StandinCrc64, PublishedCheckValueAndEmptyInput) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64(0, nullptr, 0), 0u);
}

TEST(StandinCrc64, TableFormPiecewiseAndJoinedAgreeWithTheDefinition) {
  std::mt19937_64 rng(7);
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const uint64_t want = BitwiseCrc(data);
    EXPECT_EQ(Crc64(data), want) << len;
    for (size_t cut : {size_t{0}, size_t{1}, len / 3, len - 1, len}) {
      std::string a = data.substr(0, cut), b = data.substr(cut);
      EXPECT_EQ(Crc64(Crc64(a), b.data(), b.size()), want) << len << "/" << cut;
      EXPECT_EQ(Crc64Join(Crc64(a), Crc64(b), b.size()), want) << len << "/" << cut;
    }
  }
}

}  // namespace
}  // namespace testing_vabo
