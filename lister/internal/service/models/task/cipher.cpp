/*
 * Turns the clear text of a store value into Base64 ciphertext and back. Both directions build a
 * fresh cipher object from the process-wide key held by aesTool, so a key must have been set,
 * directly or from the configuration, before the first call. Without one they return an error,
 * except that clear JSON is handed back without needing a key.
 */
#include "lister/internal/service/models/task/cipher.h"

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

// One key and one key derivation serve the control plane's secrets and the store's values: the
// secret decryption's (aesTool), so that a value the store wrote opens with DecryptSecret too.
Result<lister::tools::aesTool::AesTool> Tool() {
  lister::tools::aesTool::AesTool tool;
  tool.Key = lister::tools::aesTool::DecryptKey();
  if (tool.Key.empty()) {
    return Fail(std::string("no credential key configured (") + std::string(kCredentialKeySetting) + ")");
  }
  return tool;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three before taking four characters for each: 16 bytes give 18 /
  // 3 * 4 = 24.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep a byte of 128 or more from being sign-extended over the other bytes
    // of the group.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two give three characters and "=".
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

bool HasCredentialKey() { return lister::tools::aesTool::HasDecryptKey(); }

Result<std::string> EncipherStoreValue(std::string_view clear) {
  auto tool = Tool();
  if (!tool) return Fail(tool.error());
  std::string padded(clear);
  // The outer % 16 adds nothing to a full block: 18 bytes get 14 zeros, 16 bytes get 0 instead of
  // 16.
  padded.append((16 - padded.size() % 16) % 16, '\0');
  if (auto st = tool->Encrypt(padded); !st) return Fail(st.error());
  return EncodeBase64(padded);
}

Result<std::string> DecipherStoreValue(std::string_view stored) {
  // "{" is not a Base64 character, so it cannot be the start of a value that EncipherStoreValue
  // wrote.
  if (!stored.empty() && stored.front() == '{') return std::string(stored);
  auto tool = Tool();
  if (!tool) return Fail(tool.error());
  std::string bytes = lister::tools::aesTool::DecodeBase64Lenient(stored);
  auto clear = tool->Decrypt(bytes);
  if (!clear) return Fail(clear.error());
  return *clear;
}

}  // namespace lister::service::models::task
