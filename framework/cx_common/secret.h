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
// X-HVN-Token, Authorization, password, passwd, pwd, credential, accessKeySecret, sk,
// privateKey, the signature parameters of signed URLs (Signature, X-Amz-Signature, sign, sig)
// and names ending in "auth" or "authentication" (pulsarAuthentication), matched without regard
// to case, "_" or "-". SecretId and AccessKeyId (the public halves of key pairs) are not secrets.
//
// The name is only half of the rule: a secret is a text. A number held under such a name (the
// request tokens of NeedQpsToken, a token bucket's size) is a count, never a credential, so the
// renderers that know a value's type show numbers, booleans and times as they are.
bool IsSecretName(std::string_view name);

// The value to show for the text `value` held under `name`: the mask for secrets (also when the
// value is empty, so that the log does not tell whether one was set), the value itself otherwise.
std::string MaskIfSecret(std::string_view name, std::string_view value);

// `text` with the value of every `name=value`, `name: value` or `"name":"value"` pair whose name
// is a secret name replaced by kSecretMask: messages, rendered configurations and payloads,
// signed URLs and query strings ("...?X-Amz-Signature=...&..."). The credential after an
// "Authorization: Bearer" scheme word is masked too. A number or boolean after ":" stays
// readable; after "=" every value is a text and is masked.
std::string MaskSecretsInText(std::string_view text);
// Whether MaskSecretsInText would change `text`; allocates nothing.
bool HoldsSecretPair(std::string_view text);

}  // namespace cx_common
