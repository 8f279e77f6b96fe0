#include "trelkit/encoding.h"

#include <array>

namespace trelkit {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool blank_as_plus, HexCase hex = HexCase::Upper) {
  const char* digits = hex == HexCase::Lower ? kLowerHex : kUpperHex;
  size_t escapes = 0;
  for (unsigned char c : s)
    if (!keep(c) && !(blank_as_plus && c == ' ')) ++escapes;
  if (escapes == 0 && !(blank_as_plus && s.find(' ') != std::string_view::npos)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2 * escapes);
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (blank_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

cx_common::Result<std::string> Unescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return cx_common::Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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
  return Escape(
      s,
      [keep](unsigned char c) {
        if (IsAlnum(c)) return true;
        switch (c) {
          case '-':
          case '_':
          case '.':
          case '!':
          case '~':
          case '*':
          case '\'':
          case '(':
          case ')':
            return true;
          default:
            return keep.find(static_cast<char>(c)) != std::string_view::npos;
        }
      },
      false, hex);
}

std::string SafeURLEncode(std::string_view s, std::string_view keep, HexCase hex) {
  return Escape(
      s,
      [keep](unsigned char c) {
        return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
               keep.find(static_cast<char>(c)) != std::string_view::npos;
      },
      false, hex);
}

std::string QueryEscape(std::string_view s) {
  return Escape(
      s, [](unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }, true);
}

cx_common::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
cx_common::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

DecodedText decodeURIComponent(std::string_view s) {
  auto r = QueryUnescape(s);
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
