// The log-side masking of secrets. Every logger call passes its message and its fields through
// here before anything is encoded, so that no record carries a secret in the clear:
//  - a field whose key is a secret name (cx_common::IsSecretName: ...SecretKey, ...Token,
//    Password, Authorization and the like) has its value replaced by cx_common::kSecretMask,
//    whatever its type; object fields are masked member by member;
//  - a text (a message, or a text field holding a rendered configuration or payload) has the
//    value of every `name=value`, `name: value` or `"name":"value"` pair with a secret name
//    replaced by the mask.
// Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_logger/field.h"

namespace cx_logger {

std::string MaskSecretsInText(std::string_view text);
Field MaskField(const Field& field);
std::vector<Field> MaskFields(Fields fields);

}  // namespace cx_logger
