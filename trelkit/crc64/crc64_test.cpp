#include "trelkit/crc64/crc64.h"

#include "testing/vabo/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace trelkit::crc64 {
namespace {

// Bit-at-a-time reference, written straight from the parameters: reflected input and output,
// initial value and final exclusive-or all ones.
uint64_t Reference(std::string_view data) {
  uint64_t reg = ~0ULL;
  for (unsigned char c : data) {
    reg ^= c;
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? (reg >> 1) ^ kPolynomial : reg >> 1;
  }
  return ~reg;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Crc64Test, CheckValueAndEmpty) {
  EXPECT_EQ(Checksum("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(UpdateTable(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Checksum(""), 0u);
  EXPECT_EQ(UpdateFast(0, nullptr, 0), 0u);
  EXPECT_EQ(Reference("123456789"), 0x995DC9BBDF1939FAULL);
}

// Every length around the path thresholds and the 16- and 128-byte block edges, at odd offsets,
// continuing from a non-zero checksum: both paths must agree with the reference.
TEST(Crc64Test, PathsAgreeWithReferenceAtEveryLength) {
  std::mt19937_64 rng(7);
  const std::string buf = RandomBytes(rng, 5000);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  // Around the 512-bit path's minimum and its 256-byte steps.
  for (size_t n = 1000; n <= 1600; ++n) lengths.push_back(n);
  for (size_t n : {2047, 2048, 2049, 4095, 4096, 4097, 4999 - 3}) lengths.push_back(n);
  const uint64_t seed_crc = Reference("prefix");
  for (size_t offset : {0, 1, 3, 8}) {
    for (size_t n : lengths) {
      if (offset + n > buf.size()) continue;
      const std::string_view piece(buf.data() + offset, n);
      const uint64_t want = Reference("prefix" + std::string(piece));
      EXPECT_EQ(UpdateTable(seed_crc, piece.data(), n), want) << "table n=" << n << " offset=" << offset;
      EXPECT_EQ(UpdateFast(seed_crc, piece.data(), n), want) << "fast n=" << n << " offset=" << offset;
      EXPECT_EQ(UpdateFold128(seed_crc, piece.data(), n), want) << "fold128 n=" << n << " offset=" << offset;
    }
  }
}

TEST(Crc64Test, LargeBufferPathsAgree) {
  std::mt19937_64 rng(11);
  const std::string big = RandomBytes(rng, (1 << 20) + 77);
  EXPECT_EQ(UpdateFast(0, big.data(), big.size()), UpdateTable(0, big.data(), big.size()));
  EXPECT_EQ(UpdateFold128(0, big.data(), big.size()), UpdateTable(0, big.data(), big.size()));
  EXPECT_EQ(Checksum(big), Reference(big));
}

TEST(Crc64Test, CombineMatchesWholeOverRandomSplits) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 3000;
    const std::string data = RandomBytes(rng, n);
    const size_t cut = n == 0 ? 0 : rng() % (n + 1);
    const std::string_view a(data.data(), cut), b(data.data() + cut, n - cut);
    EXPECT_EQ(Combine(Checksum(a), Checksum(b), b.size()), Checksum(data)) << "n=" << n << " cut=" << cut;
  }
  // Three parts folded left to right, as multipart parts are.
  const std::string whole = RandomBytes(rng, 10000);
  const std::string_view p1(whole.data(), 4096), p2(whole.data() + 4096, 5000), p3(whole.data() + 9096, 904);
  uint64_t acc = Combine(Checksum(p1), Checksum(p2), p2.size());
  acc = Combine(acc, Checksum(p3), p3.size());
  EXPECT_EQ(acc, Checksum(whole));
  EXPECT_EQ(Combine(Checksum("abc"), 0, 0), Checksum("abc"));
  EXPECT_EQ(Combine(0, Checksum("abc"), 3), Checksum("abc"));
}

// Zero runs built by doubling with Combine must equal the directly computed checksum, and a
// 4 GiB run (never materialised) must come out the same whichever way it is split.
TEST(Crc64Test, CombineWithHugeLengthsIsConsistent) {
  const uint64_t z64k = Checksum(std::string(1 << 16, '\0'));
  uint64_t z = z64k;
  for (int i = 0; i < 4; ++i) z = Combine(z, z, 65536ULL << i);
  EXPECT_EQ(z, Checksum(std::string(1 << 20, '\0')));

  uint64_t half = z64k;  // 2 GiB of zeros
  for (int i = 0; i < 15; ++i) half = Combine(half, half, 65536ULL << i);
  const uint64_t four_gib = 1ULL << 32;
  const uint64_t whole = Combine(half, half, four_gib / 2);
  const uint64_t head = Checksum("head");
  EXPECT_EQ(Combine(head, whole, four_gib), Combine(Combine(head, half, four_gib / 2), half, four_gib / 2));
  EXPECT_NE(Combine(head, whole, four_gib), Combine(head, half, four_gib / 2));
}

TEST(Crc64Test, DigestStreamsInAnyChunking) {
  std::mt19937_64 rng(5);
  const std::string data = RandomBytes(rng, 100000);
  Digest d;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t step = std::min<size_t>(data.size() - pos, 1 + rng() % 700);
    d.Write(data.data() + pos, step);
    pos += step;
  }
  EXPECT_EQ(d.Sum64(), Checksum(data));
  EXPECT_EQ(d.Size(), data.size());
  Digest small;
  small.Write("123456789");
  EXPECT_EQ(small.Sum(), std::string("\x99\x5D\xC9\xBB\xDF\x19\x39\xFA", 8));
  small.Reset();
  EXPECT_EQ(small.Sum64(), 0u);
  EXPECT_EQ(small.Size(), 0u);
}

// The stand-in's CRC-64 is written apart from this one; each judges the other on random buffers
// of random lengths, whole and joined from two pieces.
TEST(Crc64Test, AgreesWithTheStandInsIndependentCrc) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    const std::string data = RandomBytes(rng, rng() % 5000);
    ASSERT_EQ(Checksum(data), testing_vabo::Crc64(data)) << "buffer " << i << " of " << data.size() << " bytes";
    const size_t cut = data.empty() ? 0 : rng() % data.size();
    const std::string a = data.substr(0, cut), b = data.substr(cut);
    ASSERT_EQ(Combine(Checksum(a), Checksum(b), b.size()),
              testing_vabo::Crc64Join(testing_vabo::Crc64(a), testing_vabo::Crc64(b), b.size()))
        << "buffer " << i;
  }
}

}  // namespace
}  // namespace trelkit::crc64
