#include "framework/cx_common/md5.h"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace cx_common {
namespace {

std::string Hex(std::string_view src, const char* digits) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate its context: reported the way any
  // other allocation failure is, never as a wrong digest.
  if (EVP_Digest(src.data(), src.size(), md.data(), &len, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string Md5ToHex(std::string_view src) { return Hex(src, "0123456789abcdef"); }

std::string Md5ToHexUpper(std::string_view src) { return Hex(src, "0123456789ABCDEF"); }

}  // namespace cx_common
