// Digit values of the hex and standard Base64 alphabets, for the decoders that need their own
// rules about padding and faults (a strict digest decoder, a lenient credential decoder).
// Pure functions, safe anywhere.
#pragma once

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

}  // namespace cx_common
