// What OSS is as a source: its header signature's scheme and its bucket-name rule.
#pragma once

#include <string_view>

#include "framework/cx_common/error.h"
#include "sources/common/sign.h"

namespace sources::oss {

// "OSS" over the x-oss-* headers, the key signed as it stands.
common::HeaderScheme OSSScheme();

// The service's bucket-name rule: 3 to 63 lower-case letters, digits and "-", beginning and
// ending with a letter or a digit.
bool ValidBucketName(std::string_view bucket);
// The rule as a status: an invalid argument "bucket name \"<bucket>\" is invalid: " and the rule.
cx_common::Status CheckBucketName(std::string_view bucket);

}  // namespace sources::oss
