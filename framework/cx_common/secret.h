// The one rule for what counts as a secret in logs, error texts and configuration dumps: a
// field, key or header whose name says it holds a secret key, password, token or credential.
// Everything that renders records (loggers, payload logging, configuration dumps, error texts
// that embed a peer's answer) masks the values of such names with kSecretMask.
#pragma once

#include <string>
#include <string_view>

namespace cx_common {

inline constexpr std::string_view kSecretMask = "******";

// True for names such as SrcSecretKey, dst_secret_key, TmpSecretKey, SessionToken, Token,
// X-HVN-Token, Authorization, password, passwd, pwd, credential, accessKeySecret, sk and
// privateKey, matched without regard to case, "_" or "-". SecretId and AccessKeyId (the public
// halves of key pairs) are not secrets.
bool IsSecretName(std::string_view name);

// The value to show for `name`: the mask for secrets (also when the value is empty, so that the
// log does not tell whether one was set), the value itself otherwise.
std::string MaskIfSecret(std::string_view name, std::string_view value);

}  // namespace cx_common
