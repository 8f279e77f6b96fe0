/*
 * Turns a text into the lower-case hex form of its SHA-256 or SHA-1 digest, using OpenSSL's
 * one-shot EVP_Digest.
 */
#include "testing/vestrel/digest.h"

#include <openssl/evp.h>

namespace testing_vestrel {

namespace {

std::string DigestHex(const std::string& text, const EVP_MD* type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string.
  if (EVP_Digest(text.data(), text.size(), md, &len, type, nullptr) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: byte 0x3a becomes '3', then 'a'.
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(const std::string& text) { return DigestHex(text, EVP_sha256()); }

std::string Sha1Hex(const std::string& text) { return DigestHex(text, EVP_sha1()); }

}  // namespace testing_vestrel
