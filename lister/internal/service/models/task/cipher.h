// Enciphering of the credential-bearing values of a job store ("Task.JobInfo", "Task.IncrSrcInfo").
// The control plane enciphers the secrets it hands out with AES-128 in ECB mode under a 7-byte
// key padded with zero bytes; the job store uses the same key, mode and key derivation (that of
// the secret decryption, aesTool) so that the values read back with the lister's one secret
// decryption, also for a key of another length (a 16-byte key pads to an AES-256 key in both).
//
// The key is a deployment setting ("listerInfo.CredentialKey"), never built in: without a key
// nothing is enciphered and the callers refuse to write the value at all, so that credentials
// never reach a store in clear. All functions are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::service::models::task {

// The configuration key of the credential key.
inline constexpr std::string_view kCredentialKeySetting = "listerInfo.CredentialKey";

// Sets the process's credential key, which is the secret decryption's key as well (held for the
// life of the process; tests may reset it). An empty key clears it.
void SetCredentialKey(std::string key);
// Reads the key from the process configuration; an absent or empty setting is an error.
cx_common::Status LoadCredentialKeyFromConfig();
bool HasCredentialKey();

// Zero bytes up to the next multiple of 16 (none when it is one already), AES-128-ECB under the
// padded key, standard Base64 with "=" filling.
cx_common::Result<std::string> EncipherStoreValue(std::string_view clear);

// A stored value as clear text: a value whose first character is "{" is clear JSON and is taken
// as it is; anything else is Base64 of ECB ciphertext, deciphered and cut of its trailing zero
// bytes. Base64 is read leniently, as the control plane's texts are: CR and LF are skipped and
// decoding stops at the first fault, keeping the whole groups before it.
cx_common::Result<std::string> DecipherStoreValue(std::string_view stored);

}  // namespace lister::service::models::task
