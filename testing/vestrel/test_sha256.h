// The tests' own SHA-256 (through the library's one-shot digest, not the stand-in's code), so
// that the stand-in's signature checks are judged by something else.
#pragma once

#include <openssl/sha.h>

#include <sstream>
#include <string>

namespace testing_vestrel::test {

inline std::string Sha256(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::ostringstream out;
  for (unsigned char c : md) out << std::hex << (c >> 4) << (c & 15);
  return out.str();
}

}  // namespace testing_vestrel::test
