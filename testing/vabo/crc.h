// The stand-in's own CRC-64 of the integrity header (reflected ECMA-182 polynomial, all-ones
// initial value and final exclusive-or), written apart from any client code so that a client's
// checksum is judged by an independent one. Slice-by-8 tables: short, and fast enough that the
// stand-in does not dominate upload benchmarks.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace testing_vabo {

// Continues `crc` (the value of the bytes before, 0 for none) over `n` more bytes.
uint64_t Crc64(uint64_t crc, const void* data, size_t n);
inline uint64_t Crc64(std::string_view data) { return Crc64(0, data.data(), data.size()); }

// The value of A followed by B, from the values of A and B and the length of B.
uint64_t Crc64Join(uint64_t crc_a, uint64_t crc_b, uint64_t len_b);

}  // namespace testing_vabo
