/*
 * Turns loosely formatted text and system data into plain strings, with the parsing kept in
 * file-local helpers and the public functions built on top. The header-value parser works by
 * consumption: helpers take a string_view by reference and move it past what they accepted, so the
 * caller goes on from there. NormalizeRegion relies on CheckDomainFormat having accepted the text
 * before it splits it into labels, and GetLocalIp feeds the system's address list to PickLocalIp,
 * which can therefore run on made-up lists. Malformed input comes back as a failed Result, as
 * nullopt or, for the rewriting functions, as the unchanged text.
 */
#include "worker/tools/tools.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "framework/cx_common/codec.h"
#include "framework/fennic/escape.h"

namespace worker::tools {
namespace {

using cx_common::HexDigitValue;

// Standard Base64 as RFC 4648 section 4 has it: whole groups of four, "=" only where the last
// group needs it, nothing after the padding. CR and LF may stand anywhere and are skipped.
cx_common::Result<std::string> DecodeBase64Strict(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Checked after the line breaks are gone, so the loop below can read four characters at a time
  // without running past the end.
  if (clean.size() % 4 != 0) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "illegal base64 data: length " +
                                                                       std::to_string(clean.size()) +
                                                                       " is not a multiple of 4");
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t at = 0; at < clean.size(); at += 4) {
    const bool last = at + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = clean[at + i];
      // Padding counts only in the third or fourth place of the last group; an "=" elsewhere goes
      // to the digit lookup below.
      if (c == '=' && last && i >= 2) {
        v[i] = 0;
        ++pad;
        continue;
      }
      // Once an "=" was seen, any other character in the group is refused, which is what rejects
      // "QQ=A".
      v[i] = pad > 0 ? -1 : cx_common::Base64DigitValue(c);
      if (v[i] < 0) {
        return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                               "illegal base64 data at input byte " + std::to_string(at + i));
      }
    }
    // Four 6-bit digits make 24 bits, or three bytes; padding contributes zero bits whose bytes
    // are then not written. "QUI=" gives 16, 20, 8 and 0, so n is 0x414200 and, with one pad, only
    // 0x41 and 0x42 come out.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strchr also matches the terminating zero of its list, so a NUL byte has to be ruled out
// separately.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool IsTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative; as unsigned values they fall above 0x7f
  // and are refused, along with blanks and control characters.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Splits a token off the front of `v`.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string off the front of `v`; nullopt (and `v` untouched) when neither is
// there. Inside quotes a backslash escapes only a special character: a backslash before anything
// else is kept, as browsers send unescaped Windows paths.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      // The view moves only once the closing quote is found, so an unterminated string leaves the
      // caller's position where it was.
      v.remove_prefix(i + 1);
      return out;
    }
    // In "a\"b" the backslash is dropped and the quote kept as text, while in "C:\dir" the
    // backslash stays because "d" is not a special character.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    // A raw line break inside quotes makes the whole value invalid.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

cx_common::Result<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" does not.
    if (i + 2 >= s.size()) return cx_common::Fail("bad percent escape");
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return cx_common::Fail("bad percent escape");
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded text, for the charsets every reader knows.
std::optional<std::string> Decode2231(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  // The language between the two quotes is ignored. For "UTF-8''a%20b" the quotes are at 5 and 6,
  // so "a%20b" is unescaped to "a b".
  auto text = PercentHexUnescape(v.substr(q2 + 1));
  if (!text) return std::nullopt;
  return *text;
}

// The parameters of a media type or disposition value (RFC 2045, with RFC 2231 extended and
// continued parameters put together); nullopt when the value does not parse.
std::optional<std::map<std::string, std::string>> ParseMediaParams(std::string_view value) {
  const size_t semi = value.find(';');
  const std::string_view base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  {
    std::string_view t = TrimSpace(base);
    // The leading part must be a single token ("attachment") or two joined by one "/"; anything
    // left over after that fails the whole value.
    if (ConsumeToken(t).empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  std::map<std::string, std::string> params;
  // Keys containing "*" are held here by the name before the star until all parameters are read,
  // since the pieces may come in any order. "filename*1" is stored under "filename" with its full
  // key.
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    // Parsing runs on a copy, so that v still points at the ";" when the parameter turns out to be
    // incomplete and the trailing ";" has to be recognised.
    std::string_view rest = v;
    std::string key;
    std::optional<std::string> val;
    if (rest.front() == ';') {
      rest = TrimLeftSpace(rest.substr(1));
      key = Lower(ConsumeToken(rest));
      rest = TrimLeftSpace(rest);
      if (!key.empty() && !rest.empty() && rest.front() == '=') {
        rest = TrimLeftSpace(rest.substr(1));
        val = ConsumeValue(rest);
      }
    }
    if (key.empty() || !val) {
      if (TrimSpace(v) == ";") break;  // a trailing ";" is allowed
      return std::nullopt;
    }
    auto* target = &params;
    if (const size_t star = key.find('*'); star != std::string::npos) target = &continued[key.substr(0, star)];
    // Repeating a parameter with the same value is accepted; two different values make the value
    // ambiguous and fail the parse.
    if (auto it = target->find(key); it != target->end() && it->second != *val) return std::nullopt;
    (*target)[key] = *val;
    v = rest;
  }
  for (const auto& [name, pieces] : continued) {
    // The single extended form "name*" takes precedence over numbered pieces. If it cannot be
    // decoded, a plain parameter of the same name keeps its value.
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (auto decoded = Decode2231(it->second)) params[name] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined from 0 upwards and the first missing number ends the run, so "name*0" and
    // "name*2" without "name*1" give only the first.
    for (int n = 0;; ++n) {
      const std::string plain = name + "*" + std::to_string(n);
      if (auto it = pieces.find(plain); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(plain + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later ones are bare percent-encoded
      // text. A piece that fails to decode adds nothing, but the joining goes on.
      if (n == 0) {
        if (auto decoded = Decode2231(it->second)) joined += *decoded;
      } else if (auto decoded = PercentHexUnescape(it->second)) {
        joined += *decoded;
      }
    }
    // A joined value replaces a plain parameter of the same name; without a piece 0 nothing is
    // set.
    if (valid) params[name] = joined;
  }
  return params;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and "-", beginning and ending with a letter or digit, of `min` characters or more.
bool IsLabel(std::string_view label, size_t min, size_t max) {
  // The size test comes first because front() and back() need a non-empty label; callers pass a
  // minimum of at least 1.
  if (label.size() < min || label.size() > max) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

cx_common::Result<std::string> DecodeHexOrBase64(std::string_view text) {
  // Empty text counts as not hex and goes to the Base64 decoder, where no group is read and an
  // empty string results.
  bool allHex = !text.empty();
  for (char c : text) allHex = allHex && HexDigitValue(c) >= 0;
  if (allHex && text.size() % 2 == 0) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) out.push_back(char(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
    return out;
  }
  return DecodeBase64Strict(text);
}

std::string UrlEncodeContentDispositionFilename(std::string_view value) {
  if (value.empty()) return {};
  const auto params = ParseMediaParams(value);
  if (!params) return std::string(value);
  const auto it = params->find("filename");
  // An empty name must stop here: find would match it at the same position again and again, and
  // the loop below would not advance.
  if (it == params->end() || it->second.empty()) return std::string(value);
  const std::string& name = it->second;
  const std::string escaped = fennic::QueryEscape(name);
  std::string out;
  size_t from = 0;
  // The decoded name is searched for in the raw value, so a name written there with escapes may
  // not be found. The search continues behind each match in the original text, so inserted escapes
  // such as "%26" are never escaped again.
  for (size_t at; (at = value.find(name, from)) != std::string_view::npos; from = at + name.size()) {
    out.append(value.substr(from, at - from));
    out.append(escaped);
  }
  out.append(value.substr(from));
  return out;
}

bool CheckDomainFormat(std::string_view text) {
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  const size_t lastDot = text.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  // The last label is checked apart from the others because it has a higher minimum and no maximum
  // length.
  if (!IsLabel(text.substr(lastDot + 1), 2, std::string_view::npos)) return false;
  std::string_view head = text.substr(0, lastDot);
  for (;;) {
    const size_t dot = head.find('.');
    // When no dot is left, substr takes the whole remainder, so the final label is checked before
    // the loop returns true. A leading or doubled dot yields an empty label and fails.
    if (!IsLabel(head.substr(0, dot), 1, 63)) return false;
    if (dot == std::string_view::npos) return true;
    head.remove_prefix(dot + 1);
  }
}

std::string FillEndpointTemplate(std::string tmpl, std::string_view bucket, std::string_view region) {
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"{bucket}", bucket}, {"{region}", region}}) {
    // A placeholder may occur several times in the template or not at all; the bucket is filled in
    // before the region.
    for (size_t at; (at = tmpl.find(name)) != std::string::npos;) tmpl.replace(at, name.size(), value);
  }
  return tmpl;
}

std::string UrlHostName(std::string_view url) {
  std::string_view rest = url;
  if (auto s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  // The path, query and fragment are cut before the "@" is looked for, so an "@" in a path is not
  // taken for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Bracketed addresses are handled before the port is cut, since they contain colons themselves.
  // In "[fd00::1]:9000" the "]" is at 8, so 7 characters from position 1 give "fd00::1".
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string NormalizeRegion(std::string_view text) {
  if (!CheckDomainFormat(text)) return std::string(text);
  std::string_view host = text;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  std::vector<std::string_view> labels;
  for (size_t from = 0;;) {
    const size_t dot = host.find('.', from);
    // The labels are views into the caller's text, so no characters are copied until one is
    // returned.
    labels.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (labels.size() >= 5) return std::string(labels[2]);
  // With fewer than five labels the original text is returned, scheme included, not the stripped
  // host.
  return std::string(text);
}

cx_common::Result<std::vector<InterfaceAddress>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Saved at once, because building the message may itself change errno.
    const int err = errno;
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, std::string("listing interface addresses: ") +
                                                                   std::strerror(err));
  }
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress a;
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read. Such entries, like those of other families, stay in the result as kOther.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      a.family = InterfaceAddress::Family::kIPv4;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The address is in network byte order, so bytes[0] is the first number of the dotted quad.
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) {
      a.family = InterfaceAddress::Family::kIPv6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    }
    out.push_back(a);
  }
  // The entries hold copies of the address bytes, so the system's list can be released before
  // returning.
  freeifaddrs(list);
  return out;
}

cx_common::Result<std::string> PickLocalIp(const std::vector<InterfaceAddress>& addresses) {
  // IPv4-mapped IPv6 addresses begin with ten zero bytes and two 0xff bytes; the IPv4 address is
  // in the last four, which is why v4 points at offset 12.
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const InterfaceAddress& a : addresses) {
    const uint8_t* v4 = nullptr;
    if (a.family == InterfaceAddress::Family::kIPv4) {
      v4 = a.bytes.data();
    } else if (a.family == InterfaceAddress::Family::kIPv6 &&
               std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin())) {
      v4 = a.bytes.data() + 12;
    }
    // The whole 127.x.x.x block is loopback, so the first byte decides, for mapped addresses too.
    // IPv6 loopback has no mapped prefix and is already skipped as not IPv4.
    if (v4 == nullptr || v4[0] == 127) continue;  // not IPv4, or loopback
    // The first match in list order wins; private and public ranges are not told apart.
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  return cx_common::Fail(cx_common::ErrorKind::kNotFound, std::string(kNoLocalIpError));
}

cx_common::Result<std::string> GetLocalIp() {
  // The interfaces are listed anew on each call, so an address change shows up in the next result.
  auto addresses = SystemInterfaceAddresses();
  if (!addresses) return cx_common::Fail(addresses.error());
  return PickLocalIp(*addresses);
}

}  // namespace worker::tools
