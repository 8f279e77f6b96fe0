// MD5 digests in hexadecimal: the lower-case form is what the lister records as the ETag of a
// result-file part and what the worker compares sampled ranges by; the storage answers with
// upper-case ETags for uploaded parts, hence the second form.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace cx_common {

// 32 lower-case hexadecimal digits of MD5(src).
std::string Md5ToHex(std::string_view src);
// 32 upper-case hexadecimal digits of MD5(src).
std::string Md5ToHexUpper(std::string_view src);

}  // namespace cx_common
