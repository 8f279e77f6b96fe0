// CRC-64 of the storage service's integrity header: the ECMA-182 polynomial in reflected form
// (0xC96C5795D7870F42), initial value and final exclusive-or all ones (CRC-64/XZ). The service
// reports this value for every upload, and the worker compares it with what it sent, so every
// uploaded byte passes through Update: it must keep up with the network.
//
// Update picks, once per process, a carry-less-multiply folding path when the CPU has
// PCLMULQDQ (on 512-bit registers where VPCLMULQDQ and AVX-512 are there too), and a
// slice-by-16 table path otherwise; all give the same value. Combine joins the
// checksums of two consecutive pieces without reading them again (multipart parts).
//
// All functions are pure and safe for concurrent use. A Digest is a value owned by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelkit::crc64 {

inline constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ULL;

// Continues `crc` (the checksum of the bytes before, 0 for none) over `n` more bytes.
uint64_t Update(uint64_t crc, const void* data, size_t n);
inline uint64_t Checksum(std::string_view data) { return Update(0, data.data(), data.size()); }

// The checksum of A followed by B, from crc(A), crc(B) and the length of B in bytes.
uint64_t Combine(uint64_t crc_a, uint64_t crc_b, uint64_t len_b);

// The paths behind Update, for tests and benchmarks. UpdateFast is what Update runs: the widest
// folding the CPU offers. UpdateFold128 keeps to 128-bit PCLMULQDQ folding. Each falls back to
// the table path when the CPU lacks its instructions.
uint64_t UpdateTable(uint64_t crc, const void* data, size_t n);
uint64_t UpdateFast(uint64_t crc, const void* data, size_t n);
uint64_t UpdateFold128(uint64_t crc, const void* data, size_t n);
bool HasFastPath();  // PCLMULQDQ
bool HasWidePath();  // VPCLMULQDQ with AVX-512

// Streaming form, fed as bytes go out.
class Digest {
 public:
  void Write(const void* data, size_t n) {
    crc_ = Update(crc_, data, n);
    size_ += n;
  }
  void Write(std::string_view data) { Write(data.data(), data.size()); }
  uint64_t Sum64() const { return crc_; }
  // The checksum as 8 bytes, most significant first.
  std::string Sum() const;
  uint64_t Size() const { return size_; }
  void Reset() {
    crc_ = 0;
    size_ = 0;
  }

 private:
  uint64_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace trelkit::crc64
