/*
 * Turns HTTP text into values and values back into text, and decides from request headers whether
 * a read may go ahead and which bytes it covers. Query strings are split first and percent-decoded
 * afterwards, and dates pass through UTC calendar fields in both directions. The precondition
 * check relies on the tag list scanner and the date parser, the range resolver on a digit parser
 * that cannot overflow. No mutable state is shared, so calls need no particular order.
 */
#include "testing/vabo/wire.h"

#include <algorithm>
#include <ctime>

namespace testing_vabo {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes are read as unsigned char so that c >> 4 stays within 0 to 15; a signed 0xE4 would index
// the table with a negative number. 0xE4 comes out as "%E4".
std::string Encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

// Digits only: an empty string, a sign or a blank fails. The limit of 19 digits replaces an
// overflow check, since 9999999999999999999 still fits in 64 bits. `out` is written only on
// success.
bool ParseU64(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::tm UtcParts(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so a "%4" at the very end falls through and is copied
    // as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not scanned again, so "%2541"
        // becomes "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string SafeEncode(std::string_view text) { return Encode(text, false); }
std::string ListingEncode(std::string_view text) { return Encode(text, true); }

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  size_t pos = 0;
  // With <= the loop also takes the empty item after a trailing "&", or of an empty query. The
  // last item sets pos to size + 1, which ends the loop.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(PercentDecode(item, true), "");
      } else {
        // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or
        // value. Only the first "=" separates: "a=b=c" yields the value "b=c".
        out.emplace_back(PercentDecode(item.substr(0, eq), true), PercentDecode(item.substr(eq + 1), true));
      }
    }
    pos = amp + 1;
  }
  return out;
}

// The first of several equal names wins. The pointer refers into `params` and is valid only while
// that vector lives unchanged.
const std::string* FindParam(const QueryParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  std::tm tm = UtcParts(t);
  // std::tm holds no fraction, so the milliseconds come from the time point itself: 1700000000123
  // leaves 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::tm tm = UtcParts(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHttpDate(const std::string& text, std::chrono::system_clock::time_point* out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where the format ends, so text left over after "GMT" has to be refused here.
  if (end == nullptr || *end != '\0') return false;
  *out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

namespace {

// True when one of the entity tags of an If-Match list is `etag` by strong comparison.
bool AnyTagMatches(std::string_view list, std::string_view etag) {
  const bool weak_etag = etag.substr(0, 2) == "W/";
  size_t i = 0;
  while (i < list.size()) {
    if (list[i] == ' ' || list[i] == '\t' || list[i] == ',') {
      ++i;
      continue;
    }
    const size_t start = i;
    const bool weak = list.substr(i, 2) == "W/";
    if (weak) i += 2;
    if (i < list.size() && list[i] == '"') {
      // A quoted tag may hold commas: it ends at the next quote.
      const size_t close = list.find('"', i + 1);
      // An unclosed quote takes the rest of the list as one tag. Either branch moves i past start,
      // which is what keeps the outer loop finite.
      i = close == std::string_view::npos ? list.size() : close + 1;
    } else {
      i = std::min(list.find(',', i), list.size());
    }
    std::string_view tag = list.substr(start, i - start);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (!weak && !weak_etag && !etag.empty() && tag == etag) return true;
  }
  return false;
}

}  // namespace

bool PreconditionsHold(const std::string* if_match, const std::string* if_unmodified_since, std::string_view etag,
                       std::optional<std::chrono::system_clock::time_point> modified) {
  if (if_match != nullptr) {
    std::string_view v(*if_match);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // When If-Match is present its result is final, and the date is not looked at.
    return v == "*" || AnyTagMatches(v, etag);
  }
  if (if_unmodified_since == nullptr) return true;
  std::chrono::system_clock::time_point since;
  if (!ParseHttpDate(*if_unmodified_since, &since)) return true;
  // The header has no fraction of a second. Without the floor, an object modified at 22:13:20.123
  // would count as later than its own date of 22:13:20.
  return modified && std::chrono::floor<std::chrono::seconds>(*modified) <= since;
}

// `out` is written only for Partial; the other outcomes leave the caller's value alone.
RangeOutcome ResolveRange(std::string_view header, uint64_t size, ByteRange* out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeOutcome::Whole;
  std::string_view ranges = header.substr(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  std::string_view a = ranges.substr(0, dash);
  std::string_view b = ranges.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix form: the last n bytes.
    uint64_t n = 0;
    if (!ParseU64(b, &n)) return RangeOutcome::Whole;
    if (n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    // For 10 bytes, "-3" gives first = 7 and last = 9; "-30" asks for more than there is and
    // starts at 0. The zero size was refused above, so size - 1 cannot wrap.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!ParseU64(a, &first)) return RangeOutcome::Whole;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!ParseU64(b, &last) || last < first) return RangeOutcome::Whole;
      if (size > 0 && last >= size) last = size - 1;
    }
    // Also catches every "a-" or "a-b" form on an empty object, where no first byte exists.
    if (first >= size) return RangeOutcome::Unsatisfiable;
  }
  out->first = first;
  out->last = last;
  return RangeOutcome::Partial;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return true;
  // Iterative matcher with one backtrack point: linear in practice, no recursion on input.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star swallows one more byte and matching resumes behind it. For
      // "/a*c" on "/abcbc" the first "c" matches too early, and mark moves on until the last "c"
      // fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain ASCII arithmetic keeps the result independent of the locale and leaves bytes above
    // 0x7F alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace testing_vabo
