// The stand-in's own digest: it judges the client's signatures, so it shares no code with it.
#pragma once

#include <string>

namespace testing_vestrel {

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& text);
// SHA-1 of `text` as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const std::string& text);

}  // namespace testing_vestrel
