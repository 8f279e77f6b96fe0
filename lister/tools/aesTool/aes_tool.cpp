/*
 * Turns Base64 texts into clear secrets under one process-wide key, and enciphers blocks in the
 * other direction. DecryptSecret decodes the text, copies the key under a shared lock and hands
 * both to AesTool, which pads the key, picks a cipher by the padded length and runs the blocks
 * through OpenSSL. SetDecryptKey or LoadDecryptKeyFromConfig has to come first for any text that
 * decodes to bytes. The stored key is reached only under key_mu, while AesTool works on its own
 * copy.
 */
#include "lister/tools/aesTool/aes_tool.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "framework/cx_common/codec.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"

namespace lister::tools::aesTool {
namespace {

std::shared_mutex key_mu;
// Callers must hold key_mu while they use the reference. As a function-local static the string is
// built on first use, so it does not depend on the order in which static objects are set up.
std::string& KeyStore() {
  static std::string key;
  return key;
}

// key_len is the length after padding: a 7-byte key arrives as 16 and gets AES-128, a 20-byte key
// arrives as 32 and gets AES-256, and a 32-byte key arrives as 48 and gets nullptr, which the
// callers turn into an error.
const EVP_CIPHER* CipherFor(size_t key_len, bool cbc) {
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// Deciphers (or, with `encrypt`, enciphers) whole blocks of `data` in place; `iv` is empty for ECB.
cx_common::Status CryptBlocks(const EVP_CIPHER* cipher, const std::string& key, std::string_view iv, char* data,
                              size_t len, bool encrypt = false) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return cx_common::Fail("crypto/aes: cannot make a cipher context");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  // OpenSSL pads by default and would hold back the last block when deciphering; these texts are
  // zero-padded, so its own padding is switched off.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return cx_common::Fail("crypto/aes: cannot set up the cipher");
  }
  auto* p = reinterpret_cast<unsigned char*>(data);
  int out = 0;
  // Input and output are the same buffer. With padding off and whole blocks, this one call yields
  // all the bytes, so no finishing call follows.
  if (len > 0 && EVP_CipherUpdate(ctx.get(), p, &out, p, static_cast<int>(len)) != 1) {
    return cx_common::Fail(encrypt ? "crypto/aes: encryption failed" : "crypto/aes: decryption failed");
  }
  return cx_common::Ok();
}

}  // namespace

std::string AesTool::padding(std::string_view src) {
  size_t pad = 16 - src.size() % 16;
  std::string out(src);
  out.append(pad, '\0');
  return out;
}

cx_common::Result<std::string> AesTool::Decrypt(std::string& data) const {
  const std::string key = padding(Key);
  const size_t bs = BlockSize > 0 ? static_cast<size_t>(BlockSize) : 16;
  std::string out;
  if (Mode == kModeECB) {
    const EVP_CIPHER* cipher = CipherFor(key.size(), false);
    if (cipher == nullptr) return cx_common::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
    if (data.size() % bs != 0) return cx_common::Fail("crypto/cipher: input not full blocks");
    if (auto st = CryptBlocks(cipher, key, "", data.data(), data.size()); !st) return std::unexpected(st.error());
    out = data;
  } else if (Mode == kModeCBC) {
    const EVP_CIPHER* cipher = CipherFor(key.size(), true);
    if (cipher == nullptr) return cx_common::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
    // Must come before the vector is cut off: with fewer than bs bytes, data.size() - bs further
    // down would wrap around.
    if (data.size() < bs) return cx_common::Fail("ciphertext is not a multiple of the block size");
    std::string iv = data.substr(0, bs);
    std::string hex;
    for (unsigned char c : iv) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    std::printf("decode iv :%s\n", hex.c_str());
    std::fflush(stdout);
    if (data.size() % bs != 0) return cx_common::Fail("ciphertext is not a multiple of the block size");
    // Only the part after the vector is deciphered; data keeps the vector in front, and the result
    // is copied from behind it.
    char* body = data.data() + bs;
    if (auto st = CryptBlocks(cipher, key, iv, body, data.size() - bs); !st) return std::unexpected(st.error());
    out = data.substr(bs);
  } else {
    out = data;
  }
  // "ab" and 14 zero bytes give end = 1 and a length of 2; a text of zero bytes alone, or an empty
  // one, finds nothing and becomes empty.
  size_t end = out.find_last_not_of('\0');
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

// Does not pad: the caller brings data to whole blocks first. The checks run before any byte is
// changed, so a refused call leaves data as it was.
cx_common::Status AesTool::Encrypt(std::string& data) const {
  const std::string key = padding(Key);
  const size_t bs = BlockSize > 0 ? static_cast<size_t>(BlockSize) : 16;
  if (Mode != kModeECB) return cx_common::Fail("crypto/aes: only ECB enciphers");
  const EVP_CIPHER* cipher = CipherFor(key.size(), false);
  if (cipher == nullptr) return cx_common::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (data.size() % bs != 0) return cx_common::Fail("crypto/cipher: input not full blocks");
  return CryptBlocks(cipher, key, "", data.data(), data.size(), true);
}

std::string DecodeBase64Lenient(std::string_view text) {
  std::string out;
  int group[4];
  int n = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // -2 marks "=" so that it can take a place in the group, while -1 is a character outside the
    // alphabet and ends the decoding.
    int v = c == '=' ? -2 : cx_common::Base64DigitValue(c);
    if (v == -1) break;
    group[n++] = v;
    if (n < 4) continue;
    n = 0;
    // "=" is allowed only as the last one or two characters of a group.
    if (group[0] < 0 || group[1] < 0) break;
    if (group[2] == -2 && group[3] != -2) break;
    // Four 6-bit values make three bytes: "aGVs" is 26, 6, 21, 44 and gives 104, 101, 108, which
    // is "hel".
    out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    if (group[2] == -2) break;  // "xx==": one byte, and the text ends here
    out.push_back(static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
    if (group[3] == -2) break;  // "xxx=": two bytes
    out.push_back(static_cast<char>(((group[2] & 0x3) << 6) | group[3]));
  }
  return out;
}

void SetDecryptKey(std::string key) {
  std::unique_lock lock(key_mu);
  KeyStore() = std::move(key);
}

std::string DecryptKey() {
  std::shared_lock lock(key_mu);
  return KeyStore();
}

bool HasDecryptKey() {
  std::shared_lock lock(key_mu);
  return !KeyStore().empty();
}

// The stored key is replaced only once a non-empty one has been read, so a failed load leaves an
// earlier key in force.
cx_common::Status LoadDecryptKeyFromConfig() {
  std::string key = cx_config::ToText(cx_config::Get(kDecryptKeySetting));
  if (key.empty()) return cx_common::Fail("secret decryption key not configured (" + std::string(kDecryptKeySetting) + ")");
  SetDecryptKey(std::move(key));
  return cx_common::Ok();
}

cx_common::Result<std::string> DecryptSecret(std::string_view encoded) {
  std::string bytes = DecodeBase64Lenient(encoded);
  AesTool tool;
  {
    std::shared_lock lock(key_mu);
    tool.Key = KeyStore();
  }
  // Padding would turn an empty key into 16 bytes that pass the size check, so a missing key has
  // to be caught here.
  if (tool.Key.empty() && !bytes.empty()) return cx_common::Fail("secret decryption key not configured");
  return tool.Decrypt(bytes);
}

}  // namespace lister::tools::aesTool
