#include "testing/vabo/crc.h"

#include <array>
#include <cstring>

namespace testing_vabo {
namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // x^64 + ... of ECMA-182, bits reflected

struct Tables {
  std::array<std::array<uint64_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t v = i;
      for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
      t[0][i] = v;
    }
    for (size_t k = 1; k < 8; ++k) {
      for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};
constexpr Tables kTables;

// Carry-less products modulo the polynomial, in the reflected bit order: the operator that
// advances a register by a run of zero bytes.
uint64_t MulMod(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  // Bit 63 of a reflected value is the coefficient of x^0.
  for (int i = 0; i < 64; ++i) {
    if (a & (1ULL << 63)) r ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return r;
}

// x^(8n) modulo the polynomial, reflected.
uint64_t PowBytes(uint64_t n) {
  uint64_t result = 1ULL << 63;  // 1
  uint64_t square = 1ULL << 55;  // x^8
  while (n) {
    if (n & 1) result = MulMod(result, square);
    square = MulMod(square, square);
    n >>= 1;
  }
  return result;
}

}  // namespace

uint64_t Crc64(uint64_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = kTables.t;
  uint64_t v = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian hosts only, as every machine the stand-in runs on
    v ^= w;
    v = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
        t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) v = (v >> 8) ^ t[0][(v ^ *p++) & 0xff];
  return ~v;
}

uint64_t Crc64Join(uint64_t crc_a, uint64_t crc_b, uint64_t len_b) {
  if (len_b == 0) return crc_a;
  // crc(A||B) = crc(A) * x^(8|B|) + crc(B) with the all-ones terms cancelling, as for any CRC
  // whose initial value equals its final exclusive-or.
  return MulMod(crc_a, PowBytes(len_b)) ^ crc_b;
}

}  // namespace testing_vabo
