#include "tavesk/components/yelt/sqldb/datasource.h"

#include <cctype>

namespace tavesk::components::yelt::sqldb {

namespace {

std::string MaskMySQL(std::string_view s) {
  // Without "@tcp(" nothing tells where a password pasted as it stands ends: all of the rest goes.
  const size_t end = s.rfind("@tcp(");
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || (end != std::string_view::npos && colon > end)) return std::string(s);
  std::string out(s.substr(0, colon + 1));
  out += kMaskedPassword;
  if (end != std::string_view::npos) out += s.substr(end);
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// libpq's "keyword = value" pairs: every password's value, quoted ('...' with backslash
// escapes) or up to the next blank.
std::string MaskKeywords(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (IsSpace(s[i])) {
      out += s[i++];
      continue;
    }
    // A key, then "=" with optional blanks around it.
    size_t k = i;
    while (k < s.size() && !IsSpace(s[k]) && s[k] != '=') ++k;
    const std::string_view key = s.substr(i, k - i);
    size_t e = k;
    while (e < s.size() && IsSpace(s[e])) ++e;
    if (e >= s.size() || s[e] != '=') {  // not a pair: copied up to the next blank
      out += s.substr(i, k - i);
      i = k;
      continue;
    }
    ++e;
    while (e < s.size() && IsSpace(s[e])) ++e;
    size_t v = e;
    if (v < s.size() && s[v] == '\'') {
      ++v;
      while (v < s.size() && s[v] != '\'') v += (s[v] == '\\' && v + 1 < s.size()) ? 2 : 1;
      if (v < s.size()) ++v;
    } else {
      while (v < s.size() && !IsSpace(s[v])) ++v;
    }
    out += s.substr(i, e - i);
    out += key == "password" ? std::string(kMaskedPassword) : std::string(s.substr(e, v - e));
    i = v;
  }
  return out;
}

// "scheme://user:password@host..." and "?...&password=p&...".
std::string MaskURI(std::string_view s) {
  const size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, scheme + 3));
  std::string_view rest = s.substr(scheme + 3);
  // The user part ends at the last "@": a password pasted without escapes may hold "/" or "?".
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < at) {
      out += rest.substr(0, colon + 1);
      out += kMaskedPassword;
      rest = rest.substr(at);
    }
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return out += rest;
  out += rest.substr(0, q + 1);
  rest = rest.substr(q + 1);
  for (size_t start = 0;;) {
    const size_t amp = rest.find('&', start);
    const std::string_view param = rest.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (param.starts_with("password=")) {
      // A password pasted without escapes may hold "&": the rest of the text goes with it.
      out += "password=";
      out += kMaskedPassword;
      break;
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string MaskDataSource(std::string_view driverName, std::string_view dataSource) {
  if (driverName == "mysql" || driverName == "tidb") return MaskMySQL(dataSource);
  if (dataSource.find("://") != std::string_view::npos) return MaskURI(dataSource);
  return MaskKeywords(dataSource);
}

}  // namespace tavesk::components::yelt::sqldb
