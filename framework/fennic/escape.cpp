/*
 * Encodes bytes for URLs in two passes, the first counting what must change and the second writing
 * it, and decodes in a single pass that stops at the first bad escape. Both directions work on
 * bytes, so a multi-byte UTF-8 character becomes several escapes. No state is kept between calls.
 */
#include "framework/fennic/escape.h"

namespace fennic {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

cx_common::Result<std::string> Unescape(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The bounds test comes first so that neither digit is read past the end: "%41" passes, "%4"
      // fails.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return cx_common::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep, bool blankAsPlus, HexCase hex) {
  const char* digits = hex == HexCase::Lower ? kLowerHex : kUpperHex;
  // Tested before the blank rule in both loops, so a space in `keep` stays a space even with
  // `blankAsPlus`.
  auto stays = [keep](unsigned char c) { return Unreserved(c) || keep.find(static_cast<char>(c)) != keep.npos; };
  size_t escapes = 0;
  bool changed = false;
  for (unsigned char c : s) {
    if (stays(c)) continue;
    changed = true;
    if (!(blankAsPlus && c == ' ')) ++escapes;
  }
  if (!changed) return std::string(s);
  std::string out;
  // An escape turns one byte into three, while "+" adds nothing: "a b/" with `blankAsPlus` needs 4
  // + 2 = 6 bytes, "a+b%2F".
  out.reserve(s.size() + 2 * escapes);
  for (unsigned char c : s) {
    if (stays(c)) {
      out.push_back(static_cast<char>(c));
    } else if (blankAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // `c` is unsigned, so bytes from 0x80 up still give an index of 0 to 15.
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return PercentEncode(s, {}, true); }
cx_common::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
cx_common::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

}  // namespace fennic
