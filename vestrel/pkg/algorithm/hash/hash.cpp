/*
 * Wraps the MurmurHash3 library calls in length checks and keeps a process-wide map from name to
 * hash function. Registration and lookup both go through TheTable, which enters kMurmur3 on first
 * use, and both hold the table's mutex. A lookup hands back a plain function pointer, so hashing
 * itself takes no lock.
 */
#include "vestrel/pkg/algorithm/hash/hash.h"

#include <murmurhash.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace vestrel::algorithm::hash {

namespace {

struct Table {
  std::mutex mu;  // registrations only happen at start, but a lookup may race a late one
  std::map<std::string, HashFunc, std::less<>> funcs;
};

void RegisterLocked(Table& t, std::string_view name, HashFunc fn) {
  if (!t.funcs.emplace(std::string(name), fn).second) {
    // A string_view need not end in a null byte, so the length goes in with the text.
    std::fprintf(stderr, "hash function %.*s is registered twice\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

Table& TheTable() {
  // The table is never freed, so it stays usable while other statics are destroyed. The entry goes
  // in through RegisterLocked because RegisterHashFunc would call TheTable again during its own
  // initialisation.
  static Table* const t = [] {
    auto* table = new Table;
    RegisterLocked(*table, kMurmur3, &Murmur3);
    return table;
  }();
  return *t;
}

}  // namespace

cx_common::Result<uint64_t> Murmur3(std::string_view data, uint32_t seed) {
  // The library takes a 32-bit length; without this test 4294967297 bytes would be hashed as 1.
  if (data.size() > std::numeric_limits<unsigned int>::max()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "murmur3: input longer than 4 GiB - 1 bytes");
  }
  uint64_t out[2] = {0, 0};
  lmmh_x64_128(data.data(), static_cast<unsigned int>(data.size()), seed, out);
  return out[0];
}

cx_common::Result<uint32_t> Murmur3x86_32(std::string_view data, uint32_t seed) {
  if (data.size() > std::numeric_limits<unsigned int>::max()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "murmur3: input longer than 4 GiB - 1 bytes");
  }
  uint32_t out = 0;
  lmmh_x86_32(data.data(), static_cast<unsigned int>(data.size()), seed, &out);
  return out;
}

void RegisterHashFunc(std::string_view name, HashFunc fn) {
  Table& t = TheTable();
  std::lock_guard lock(t.mu);
  RegisterLocked(t, name, fn);
}

cx_common::Result<HashFunc> GetHashFunc(std::string_view name) {
  Table& t = TheTable();
  std::lock_guard lock(t.mu);
  auto it = t.funcs.find(name);
  if (it == t.funcs.end()) {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "hash function " + std::string(name) + " not registered");
  }
  return it->second;
}

}  // namespace vestrel::algorithm::hash
