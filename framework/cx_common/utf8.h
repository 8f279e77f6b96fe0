// Whether bytes are well-formed UTF-8 text. JSON texts must be: keys, paths and secrets that come
// from outside are checked with this before they go into one, so that an encoder never meets them.
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace cx_common {

// True for well-formed UTF-8: no stray continuation bytes, no truncated or overlong sequences, no
// surrogates (U+D800..U+DFFF) and nothing above U+10FFFF. The empty text is well-formed.
bool IsUtf8(std::string_view text);

}  // namespace cx_common
