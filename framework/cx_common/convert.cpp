#include "framework/cx_common/convert.h"

#include <charconv>
#include <system_error>

namespace cx_common {

int64_t StrConInt(std::string_view str) {
  std::string_view digits = str;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars reads a leading "-" itself (so the most negative value parses) but not a "+".
  std::string_view text = str.front() == '+' ? digits : str;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

int32_t StrConInt32(std::string_view str) {
  // Conversion to a narrower signed type keeps the low bits (modular since C++20).
  return static_cast<int32_t>(StrConInt(str));
}

int64_t StrconInt64(std::string_view str) { return StrConInt(str); }

std::string Escape(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  for (char c : str) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cx_common
