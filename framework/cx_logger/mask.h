// The log-side masking of secrets. Every logger call passes its message and its fields through
// here before anything is encoded, so that no record carries a secret in the clear:
//  - a text, list or object field whose key is a secret name (cx_common::IsSecretName:
//    ...SecretKey, ...Token, Password, Authorization and the like) has its value replaced by
//    cx_common::kSecretMask; a number, boolean or time under such a key stays as it is; object
//    fields are masked member by member;
//  - a text (a message, or a text field holding a rendered configuration or payload) is masked
//    by cx_common::MaskSecretsInText.
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/secret.h"
#include "framework/cx_logger/field.h"

namespace cx_logger {

using cx_common::MaskSecretsInText;
Field MaskField(const Field& field);
// Whether MaskField would change `field`: most fields need no copy.
bool NeedsMask(const Field& field);
std::vector<Field> MaskFields(Fields fields);

}  // namespace cx_logger
