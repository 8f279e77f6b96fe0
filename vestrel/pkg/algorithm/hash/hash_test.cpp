/*
 * Checks both MurmurHash3 wrappers against fixed vectors, the refusal of oversized input, and the
 * named function table. The table belongs to the whole process, so a name one test registers stays
 * there for the tests that follow.
 */
#include "vestrel/pkg/algorithm/hash/hash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace vestrel::algorithm::hash {
namespace {

TEST(Murmur3, KnownVectors) {
  struct Case {
    const char* data;
    uint32_t seed;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"hello", 0, 0xcbd8a7b341bd9b02ULL},
      {"hello", 42, 0xc4b8b3c960af6f08ULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0xe34bbc7bbc071b6cULL},
  };
  for (const Case& c : cases) {
    cx_common::Result<uint64_t> h = Murmur3(c.data, c.seed);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.want) << c.data << " seed " << c.seed;
  }
  // With seed 0 the empty input hashes to 0, as the first case shows, so only a nonzero seed can
  // show that the seed is used when there are no bytes.
  EXPECT_NE(*Murmur3("", 1), 0u) << "the seed reaches an empty input";
  EXPECT_EQ(*Murmur3("hello", 42), *Murmur3("hello", 42));
}

TEST(Murmur3x86_32, KnownVectors) {
  struct Case {
    const char* data;
    uint32_t seed;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"hello", 0, 0x248bfa47u},
      {"Hello, world!", 1234, 0xfaf6cdb3u},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723u},
      // The first ring points of 10.0.0.1:8080 in the two route-service key layouts.
      {"10.0.0.1:0:8080", 16, 0xd189a399u},
      {"10.0.0.1:8080-0", 0, 0xb0059454u},
  };
  for (const Case& c : cases) {
    cx_common::Result<uint32_t> h = Murmur3x86_32(c.data, c.seed);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.want) << c.data << " seed " << c.seed;
  }
}

TEST(Murmur3, InputTooLongForOneCallIsRefusedNotHashedShort) {
  // Address space for 4 GiB + 1 bytes that is never touched: the length is refused before any read.
  const size_t len = (size_t{1} << 32) + 1;
  // MAP_NORESERVE asks for no swap to back the range, so mapping over 4 GiB needs address space
  // but not that much memory.
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  cx_common::Result<uint64_t> h = Murmur3(std::string_view(static_cast<const char*>(p), len), 0);
  munmap(p, len);
  ASSERT_FALSE(h.has_value()) << "a 32-bit length would hash 1 byte of it";
  EXPECT_TRUE(h.error().Is(cx_common::ErrorKind::kInvalidArgument));
}

TEST(HashTable, Murmur3IsRegisteredAndUnknownNamesFail) {
  cx_common::Result<HashFunc> fn = GetHashFunc("murmur3");
  ASSERT_TRUE(fn.has_value());
  EXPECT_EQ(*(*fn)("hello", 0), 0xcbd8a7b341bd9b02ULL);
  cx_common::Result<HashFunc> none = GetHashFunc("md5");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(cx_common::ErrorKind::kNotFound));
}

cx_common::Result<uint64_t> Constant(std::string_view, uint32_t) { return 7; }

TEST(HashTable, OtherNamesRegisterOnce) {
  // The name must be used by no other registration in this process, since a second one aborts.
  RegisterHashFunc("constant-for-test", &Constant);
  EXPECT_EQ(*(*GetHashFunc("constant-for-test"))("x", 0), 7u);
}

// The death test runs the statement in a child process, so the abort leaves this process and its
// table as they were.
TEST(HashTableDeathTest, RegisteringANameTwiceStopsTheProcess) {
  EXPECT_DEATH(RegisterHashFunc("murmur3", &Constant), "murmur3 is registered twice");
}

}  // namespace
}  // namespace vestrel::algorithm::hash
