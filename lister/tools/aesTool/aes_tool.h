// Decryption of the secrets the control plane hands out: job credentials and temporary
// credentials arrive as Base64 of AES-128-ECB ciphertext under a short shared key padded with
// zero bytes, the clear text itself zero-padded to whole blocks.
//
// The key is a deployment setting, read once at start-up (LoadDecryptKeyFromConfig) and held
// for the life of the process; nothing is built in. Every function is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::tools::aesTool {

// The configuration key of the shared key; the job record's store encipherment reads the same
// setting, so that stored descriptions and the control plane's texts open with one key.
inline constexpr std::string_view kDecryptKeySetting = "listerInfo.CredentialKey";

inline constexpr int kModeECB = 1;
inline constexpr int kModeCBC = 2;

// The block decryptor.
struct AesTool {
  std::string Key;
  int BlockSize = 16;
  int Mode = kModeECB;

  // Decrypts `data` in place and returns the clear bytes without their trailing zero bytes.
  cx_common::Result<std::string> Decrypt(std::string& data) const;
  // The inverse of an ECB Decrypt, under the same key derivation (`padding` of the key): whole
  // blocks of `data` enciphered in place. The job store enciphers its credential values with it,
  // so that they open with the same key as the control plane's texts, whatever its length.
  cx_common::Status Encrypt(std::string& data) const;
  // Zero bytes up to the next multiple of 16; 1 to 16 are always added (16 bytes grow to 32).
  static std::string padding(std::string_view src);
};

// Standard Base64 ("+", "/", "=" required), CR and LF skipped; decoding stops quietly at the
// first fault and keeps the bytes of the whole 4-character groups before it.
std::string DecodeBase64Lenient(std::string_view text);

// Sets the shared key (tests and start-up); an empty key clears it.
void SetDecryptKey(std::string key);
bool HasDecryptKey();
// The shared key as set; the job store enciphers its credential values under it too.
std::string DecryptKey();
// Reads the key from the process configuration; absent or empty is an error.
cx_common::Status LoadDecryptKeyFromConfig();

// The clear text of an encoded secret. The empty text is the empty secret; any other text
// needs the key to be set.
cx_common::Result<std::string> DecryptSecret(std::string_view encoded);

}  // namespace lister::tools::aesTool
