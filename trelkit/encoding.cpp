/*
 * Escapes and unescapes text for the storage protocol and normalizes ASCII letter case in header
 * names and other text. The escaping functions differ only in the bytes they pass to fennic as
 * staying unescaped. Case changes touch ASCII letters alone and ignore the locale.
 */
#include "trelkit/encoding.h"

namespace trelkit {
namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters HTTP allows in a header name; one byte outside this set makes CanonicalHeaderKey
// return the name untouched.
bool IsTokenByte(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EncodeURIComponent(std::string_view s, std::string_view keep, HexCase hex) {
  // Beside the unreserved bytes, the marks that JavaScript's encodeURIComponent leaves alone.
  std::string stays = "!*'()";
  stays += keep;
  return fennic::PercentEncode(s, stays, false, hex);
}

std::string SafeURLEncode(std::string_view s, std::string_view keep, HexCase hex) {
  return fennic::PercentEncode(s, keep, false, hex);
}

DecodedText decodeURIComponent(std::string_view s) {
  auto r = QueryUnescape(s);
  // On failure the whole input comes back, never a partly decoded text, so callers must look at
  // the error.
  if (!r) return {std::string(s), r.error()};
  return {std::move(*r), std::nullopt};
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
    // Set after each byte: in "x-vabo" the "-" makes the following "v" upper case.
    upper = c == '-';
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace trelkit
