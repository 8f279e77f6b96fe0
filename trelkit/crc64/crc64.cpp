#include "trelkit/crc64/crc64.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

namespace trelkit::crc64 {
namespace {

static_assert(std::endian::native == std::endian::little, "the folding and table paths load words little-endian");

// Polynomials below use the reflected form of the checksum itself: bit i of a 64-bit word is the
// coefficient of x^(63-i), so shifting right by one multiplies by x.
constexpr uint64_t MulX(uint64_t a) { return (a >> 1) ^ ((a & 1) ? kPolynomial : 0); }

// x^n mod P.
constexpr uint64_t XPow(unsigned n) {
  uint64_t r = 1ULL << 63;  // x^0
  for (unsigned i = 0; i < n; ++i) r = MulX(r);
  return r;
}

// a * b mod P, Horner over the coefficients of a from the highest degree down.
constexpr uint64_t MulMod(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    r = MulX(r);
    if ((a >> i) & 1) r ^= b;
  }
  return r;
}

using Tables = std::array<std::array<uint64_t, 256>, 16>;

// tables[k][v]: the register after byte v followed by k zero bytes, from a zero register.
constexpr Tables MakeTables() {
  Tables t{};
  for (unsigned v = 0; v < 256; ++v) {
    uint64_t r = v;
    for (int b = 0; b < 8; ++b) r = (r >> 1) ^ ((r & 1) ? kPolynomial : 0);
    t[0][v] = r;
  }
  for (unsigned k = 1; k < 16; ++k)
    for (unsigned v = 0; v < 256; ++v) t[k][v] = (t[k - 1][v] >> 8) ^ t[0][t[k - 1][v] & 0xff];
  return t;
}
constexpr Tables kTables = MakeTables();

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Slice-by-16 over the raw register (no initial or final inversion).
uint64_t TableRegister(uint64_t reg, const unsigned char* p, size_t n) {
  const auto& t = kTables;
  while (n >= 16) {
    const uint64_t a = Load64(p) ^ reg;
    const uint64_t b = Load64(p + 8);
    reg = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][(a >> 24) & 0xff] ^
          t[11][(a >> 32) & 0xff] ^ t[10][(a >> 40) & 0xff] ^ t[9][(a >> 48) & 0xff] ^ t[8][a >> 56] ^ t[7][b & 0xff] ^
          t[6][(b >> 8) & 0xff] ^ t[5][(b >> 16) & 0xff] ^ t[4][(b >> 24) & 0xff] ^ t[3][(b >> 32) & 0xff] ^
          t[2][(b >> 40) & 0xff] ^ t[1][(b >> 48) & 0xff] ^ t[0][b >> 56];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xff];
  return reg;
}

// Folding constants. A 128-bit lane loaded little-endian holds 128 message bits, its low word the
// higher-degree half H and its high word the lower half L. Moving the lane D bits further along
// the message multiplies it by x^D, and H*x^(64+D) + L*x^D is reduced by multiplying each half by
// a 64-bit constant. The reflected carry-less product carries one extra factor x, which the
// constants take off: x^(D+63) for H and x^(D-1) for L.
struct FoldConstants {
  uint64_t high_half;
  uint64_t low_half;
};
constexpr FoldConstants FoldBy(unsigned bits) { return {XPow(bits + 63), XPow(bits - 1)}; }
constexpr FoldConstants kFold128 = FoldBy(128);    // one lane to the next
constexpr FoldConstants kFold1024 = FoldBy(1024);  // eight lanes, 128 bytes, per step
constexpr FoldConstants kFold512 = FoldBy(512);    // one 64-byte register to the next
constexpr FoldConstants kFold2048 = FoldBy(2048);  // four 64-byte registers, 256 bytes, per step

constexpr size_t kFastMinimum = 256;
constexpr size_t kWideMinimum = 1024;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) uint64_t FoldRegister(uint64_t reg, const unsigned char* p, size_t n) {
  const __m128i k1024 =
      _mm_set_epi64x(static_cast<long long>(kFold1024.low_half), static_cast<long long>(kFold1024.high_half));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.low_half), static_cast<long long>(kFold128.high_half));
  auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };

  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128(static_cast<long long>(reg)));
  p += 128;
  n -= 128;
  while (n >= 128) {
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(Fold(x[i], k1024), load(p + 16 * i));
    p += 128;
    n -= 128;
  }
  __m128i acc = x[0];
  for (int i = 1; i < 8; ++i) acc = _mm_xor_si128(Fold(acc, k128), x[i]);
  while (n >= 16) {
    acc = _mm_xor_si128(Fold(acc, k128), load(p));
    p += 16;
    n -= 16;
  }
  // What is left is a 128-bit polynomial congruent to the message so far; the register is that
  // polynomial times x^64 mod P, which is what the table path yields for its 16 bytes from a
  // zero register. Sixteen table bytes per call cost nothing next to the folding.
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
  reg = TableRegister(0, rest, sizeof rest);
  return TableRegister(reg, p, n);
}

#define CRC64_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

CRC64_WIDE_TARGET inline __m512i WideConstants(FoldConstants f) {
  const auto hi = static_cast<long long>(f.high_half), lo = static_cast<long long>(f.low_half);
  return _mm512_set_epi64(lo, hi, lo, hi, lo, hi, lo, hi);
}

// lanes * k (per 128-bit lane) ^ next.
CRC64_WIDE_TARGET inline __m512i WideFold(__m512i lanes, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00), _mm512_clmulepi64_epi128(lanes, k, 0x11),
                                   next, 0x96);  // a ^ b ^ c
}

// The same folding four lanes per instruction (VPCLMULQDQ on 512-bit registers): sixteen lanes,
// 256 bytes, per step, then the lanes are folded down to one and the 128-bit path finishes.
CRC64_WIDE_TARGET uint64_t WideFoldRegister(uint64_t reg, const unsigned char* p, size_t n) {
  const __m512i k2048 = WideConstants(kFold2048);
  const __m512i k512 = WideConstants(kFold512);
  __m512i z[4];
  for (int i = 0; i < 4; ++i) z[i] = _mm512_loadu_si512(p + 64 * i);
  z[0] = _mm512_xor_si512(z[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(reg)));
  p += 256;
  n -= 256;
  while (n >= 256) {
    for (int i = 0; i < 4; ++i) z[i] = WideFold(z[i], k2048, _mm512_loadu_si512(p + 64 * i));
    p += 256;
    n -= 256;
  }
  z[1] = WideFold(z[0], k512, z[1]);
  z[2] = WideFold(z[1], k512, z[2]);
  z[3] = WideFold(z[2], k512, z[3]);
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.low_half), static_cast<long long>(kFold128.high_half));
  alignas(64) unsigned char last[64];
  _mm512_store_si512(last, z[3]);
  auto lane = [&last](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(last + 16 * i)); };
  __m128i acc = lane(0);
  for (int i = 1; i < 4; ++i) acc = _mm_xor_si128(Fold(acc, k128), lane(i));
  while (n >= 16) {
    acc = _mm_xor_si128(Fold(acc, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
  reg = TableRegister(0, rest, sizeof rest);
  return TableRegister(reg, p, n);
}

bool DetectWidePath() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
}

bool DetectFastPath() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// x^(8 * 2^j) mod P for j = 0..63: the shift of a checksum by 2^j zero bytes.
const std::array<uint64_t, 64>& ByteShiftPowers() {
  static const std::array<uint64_t, 64> powers = [] {
    std::array<uint64_t, 64> p{};
    p[0] = XPow(8);
    for (size_t j = 1; j < p.size(); ++j) p[j] = MulMod(p[j - 1], p[j - 1]);
    return p;
  }();
  return powers;
}

}  // namespace

bool HasFastPath() {
  static const bool fast = DetectFastPath();
  return fast;
}

bool HasWidePath() {
  static const bool wide = HasFastPath() && DetectWidePath();
  return wide;
}

uint64_t UpdateTable(uint64_t crc, const void* data, size_t n) {
  if (n == 0) return crc;
  return ~TableRegister(~crc, static_cast<const unsigned char*>(data), n);
}

uint64_t UpdateFast(uint64_t crc, const void* data, size_t n) {
  if (n >= kWideMinimum && HasWidePath()) return ~WideFoldRegister(~crc, static_cast<const unsigned char*>(data), n);
  return UpdateFold128(crc, data, n);
}

uint64_t UpdateFold128(uint64_t crc, const void* data, size_t n) {
  if (n < kFastMinimum || !HasFastPath()) return UpdateTable(crc, data, n);
  return ~FoldRegister(~crc, static_cast<const unsigned char*>(data), n);
}

uint64_t Update(uint64_t crc, const void* data, size_t n) { return UpdateFast(crc, data, n); }

// With equal initial value and final exclusive-or, crc(AB) = crc(A) * x^(8|B|) + crc(B): the
// inversions of A's end and B's start cancel.
uint64_t Combine(uint64_t crc_a, uint64_t crc_b, uint64_t len_b) {
  const auto& powers = ByteShiftPowers();
  uint64_t shifted = crc_a;
  for (size_t j = 0; len_b != 0; ++j, len_b >>= 1)
    if (len_b & 1) shifted = MulMod(shifted, powers[j]);
  return shifted ^ crc_b;
}

std::string Digest::Sum() const {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(crc_ >> (56 - 8 * i));
  return out;
}

}  // namespace trelkit::crc64
