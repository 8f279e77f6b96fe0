// Digit values of the hex and standard Base64 alphabets, for the decoders that need their own
// rules about padding and faults (a strict digest decoder, a lenient credential decoder), and the
// standard Base64 encoding with "=" padding. Pure functions, safe anywhere.
#pragma once

#include <string>
#include <string_view>

namespace cx_common {

// 0..15 for "0"-"9", "a"-"f", "A"-"F"; -1 otherwise.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0..63 for the standard Base64 alphabet ("+" and "/"); -1 otherwise, "=" included.
constexpr int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 (RFC 4648 section 4) with "=" padding, no line breaks.
inline std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned n = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) | unsigned(static_cast<unsigned char>(in[i + 2]));
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    unsigned n = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) n |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace cx_common
