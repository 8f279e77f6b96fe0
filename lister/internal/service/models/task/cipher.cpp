#include "lister/internal/service/models/task/cipher.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "lister/tools/aesTool/aes_tool.h"

namespace lister::service::models::task {
namespace {

using cx_common::Fail;
using cx_common::Result;

// One key serves the control plane's secrets and the store's values: the secret decryption's.
std::string Key() { return lister::tools::aesTool::DecryptKey(); }

// AES-128 takes the key padded with zero bytes to 16; a longer key is refused rather than cut,
// since a cut key would encipher under a key that the control plane does not hold.
Result<std::array<unsigned char, 16>> AesKey() {
  std::string key = Key();
  if (key.empty()) return Fail(std::string("no credential key configured (") + std::string(kCredentialKeySetting) + ")");
  if (key.size() > 16) return Fail("credential key longer than 16 bytes");
  std::array<unsigned char, 16> out{};
  for (size_t i = 0; i < key.size(); ++i) out[i] = static_cast<unsigned char>(key[i]);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::string> RunEcb(std::string_view in, bool encrypt) {
  auto key = AesKey();
  if (!key) return Fail(key.error());
  if (in.size() % 16 != 0) return Fail("crypto/cipher: input not full blocks");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key->data(), nullptr, encrypt ? 1 : 0) != 1) {
    return Fail("aes: cannot set up the cipher");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // the zero padding is ours
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return Fail("aes: cipher failed");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    return Fail("aes: cipher failed");
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

void SetCredentialKey(std::string key) { lister::tools::aesTool::SetDecryptKey(std::move(key)); }

cx_common::Status LoadCredentialKeyFromConfig() {
  std::string key = cx_config::ToText(cx_config::Get(kCredentialKeySetting));
  if (key.empty()) return Fail(std::string("setting ") + std::string(kCredentialKeySetting) + " is not set");
  SetCredentialKey(std::move(key));
  return cx_common::Ok();
}

bool HasCredentialKey() { return !Key().empty(); }

Result<std::string> EncipherStoreValue(std::string_view clear) {
  std::string padded(clear);
  padded.append((16 - padded.size() % 16) % 16, '\0');
  auto sealed = RunEcb(padded, true);
  if (!sealed) return Fail(sealed.error());
  return EncodeBase64(*sealed);
}

Result<std::string> DecipherStoreValue(std::string_view stored) {
  if (!stored.empty() && stored.front() == '{') return std::string(stored);
  auto clear = RunEcb(lister::tools::aesTool::DecodeBase64Lenient(stored), false);
  if (!clear) return Fail(clear.error());
  while (!clear->empty() && clear->back() == '\0') clear->pop_back();
  return *clear;
}

}  // namespace lister::service::models::task
