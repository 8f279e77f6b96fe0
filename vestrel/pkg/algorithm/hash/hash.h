// The table of named hash functions that the hash-based load balancers choose from by their
// configured name: "murmur3" (MurmurHash3 x64_128 with both halves seeded, first half), the one
// function the client registers. The table is filled before first use and read-only afterwards,
// so any thread may look up and call its functions; the functions are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/cx_common/error.h"

namespace vestrel::algorithm::hash {

// (bytes, seed) → 64-bit hash.
using HashFunc = cx_common::Result<uint64_t> (*)(std::string_view data, uint32_t seed);

inline constexpr std::string_view kMurmur3 = "murmur3";

// The first 64-bit half of MurmurHash3 x64_128 of `data`, both halves starting from `seed`.
// Fails for more than 4 GiB - 1 bytes, which the library cannot take in one call.
cx_common::Result<uint64_t> Murmur3(std::string_view data, uint32_t seed);

// MurmurHash3 x86_32 of `data` with `seed` (the 32-bit rings of the route-service balancers).
// Fails for more than 4 GiB - 1 bytes, as Murmur3 does.
cx_common::Result<uint32_t> Murmur3x86_32(std::string_view data, uint32_t seed);

// Adds a function. A name registered twice is a programming error and stops the process.
void RegisterHashFunc(std::string_view name, HashFunc fn);
// The function registered under `name`; kNotFound for an unknown name.
cx_common::Result<HashFunc> GetHashFunc(std::string_view name);

}  // namespace vestrel::algorithm::hash
