/*
 * Hashes a list of text parts through OpenSSL's EVP interface and spells the result in
 * hexadecimal.
 */
#include "vestrel/pkg/model/pb/digest.h"

#include <memory>

#include <openssl/evp.h>

namespace vestrel::model::pb {

std::string HexDigest(DigestKind kind, const std::vector<std::string_view>& parts) {
  // The deleter frees the context on the early returns too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), kind == DigestKind::kMd5 ? EVP_md5() : EVP_sha1(), nullptr) != 1) return {};
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x3f becomes "3", then "f", so a digest has two
    // digits per byte.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vestrel::model::pb
