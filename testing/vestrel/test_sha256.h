// The tests' own SHA-256 and SHA-1 (through the library's one-shot digest, not the stand-in's code), so
// that the stand-in's signature checks are judged by something else.
#pragma once

#include <openssl/sha.h>

#include <sstream>
#include <string>

namespace testing_vestrel::test {

inline std::string HexOf(const unsigned char* md, size_t n) {
  std::ostringstream out;
  for (size_t i = 0; i < n; ++i) out << std::hex << (md[i] >> 4) << (md[i] & 15);
  return out.str();
}

inline std::string Sha256(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return HexOf(md, sizeof md);
}

inline std::string Sha1(const std::string& text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return HexOf(md, sizeof md);
}

}  // namespace testing_vestrel::test
