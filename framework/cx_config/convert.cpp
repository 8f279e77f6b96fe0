/*
 * Turns configuration values into texts, flags, integers and lists by switching on the value's
 * kind, with a zero result for null and for kinds that do not fit. The Is functions tell a real
 * zero from a failed conversion, so a change to what a To function accepts needs the same change
 * in its partner; ParsePrefixedInt serves both sides for integers. Describe renders a value for
 * messages through the recursive DescribeInto, which masks secret map members and stops early past
 * the limit.
 */
#include "framework/cx_config/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "framework/cx_common/secret.h"

namespace cx_config {
namespace {

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need 309 digits before the point or some 324 after it, so 400 bytes hold
  // any double.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// An integer with an optional sign and base prefix; nullopt when the whole text is not one.
std::optional<int64_t> ParsePrefixedInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // "0" alone stays decimal; "0x1F" gives 31, "010" gives 8, and "08" fails because 8 is no octal
  // digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Nothing is left after the sign or prefix, as in "-" or "0x".
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Trailing characters fail the whole text, so "12k" is no number rather than 12; a second sign
  // fails too.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && magnitude > kMax) return std::nullopt;
  // The negative range reaches one further: 2^63 is allowed here, and the unsigned subtraction
  // below avoids the overflow that negating it as int64_t would be.
  if (negative && magnitude > kMax + 1) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string ToText(const ValuePtr& v) {
  if (!v) return {};
  switch (v->kind()) {
    case Value::Kind::Text: return v->AsText();
    case Value::Kind::Int: return std::to_string(v->AsInt());
    case Value::Kind::Float: return FloatText(v->AsFloat());
    case Value::Kind::Bool: return v->AsBool() ? "true" : "false";
    default: return {};
  }
}

bool ToBool(const ValuePtr& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::Bool: return v->AsBool();
    case Value::Kind::Int: return v->AsInt() != 0;
    case Value::Kind::Text: {
      const std::string& t = v->AsText();
      return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
    }
    default: return false;
  }
}

int64_t ToInt(const ValuePtr& v) {
  if (!v) return 0;
  switch (v->kind()) {
    case Value::Kind::Int: return v->AsInt();
    case Value::Kind::Float: {
      double d = std::trunc(v->AsFloat());
      // Casting a double outside the range of int64_t is undefined; 9.2e18 lies just under 2^63,
      // and the negated test also catches NaN.
      if (!(std::fabs(d) < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::Bool: return v->AsBool() ? 1 : 0;
    case Value::Kind::Text: return ParsePrefixedInt(v->AsText()).value_or(0);
    default: return 0;
  }
}

std::chrono::seconds ToSeconds(const ValuePtr& v) { return std::chrono::seconds(ToInt(v)); }

std::vector<std::string> ToTextList(const ValuePtr& v) {
  std::vector<std::string> out;
  if (!v) return out;
  switch (v->kind()) {
    case Value::Kind::List:
      // A nested list or map gives an empty text, not a gap, so positions match the list's.
      for (const auto& item : v->AsList()) out.push_back(ToText(item));
      return out;
    case Value::Kind::Text: {
      std::string_view t = v->AsText();
      size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && IsSpace(t[i])) ++i;
        size_t start = i;
        while (i < t.size() && !IsSpace(t[i])) ++i;
        // Trailing space ends the scan with an empty word, which is dropped: " a  b " gives a and
        // b.
        if (i > start) out.emplace_back(t.substr(start, i - start));
      }
      return out;
    }
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Bool:
      out.push_back(ToText(v));
      return out;
    default: return out;
  }
}

bool IsText(const ValuePtr& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::Text:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Bool: return true;
    default: return false;
  }
}

bool IsBool(const ValuePtr& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int: return true;
    case Value::Kind::Text: {
      // The first six must match the texts ToBool takes as true; the rest mean false, unlike
      // "maybe", which merely ends up false.
      static constexpr std::string_view kAccepted[] = {"1", "t", "T", "TRUE", "true", "True",
                                                       "0", "f", "F", "FALSE", "false", "False"};
      return std::find(std::begin(kAccepted), std::end(kAccepted), v->AsText()) != std::end(kAccepted);
    }
    default: return false;
  }
}

bool IsWholeNumber(const ValuePtr& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::Int:
    case Value::Kind::Bool: return true;
    // Same bound as ToInt: 2.5 passes, as it is cut to 2, while NaN and the infinities fail the
    // comparison.
    case Value::Kind::Float: return std::fabs(std::trunc(v->AsFloat())) < 9.2e18;
    case Value::Kind::Text: return ParsePrefixedInt(v->AsText()).has_value();
    default: return false;
  }
}

bool IsTextList(const ValuePtr& v) {
  if (!v) return false;
  if (v->IsList()) {
    // all_of is true for an empty list, so that counts as a list of texts.
    return std::all_of(v->AsList().begin(), v->AsList().end(), [](const ValuePtr& item) { return IsText(item); });
  }
  return IsText(v);
}

namespace {

void DescribeInto(const ValuePtr& v, std::string& out, size_t limit) {
  // The limit is tested between pieces, not inside a text, so out may run past it; Describe cuts
  // the rest.
  if (out.size() > limit) return;
  if (!v) {
    out += "null";
    return;
  }
  switch (v->kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Text: {
      out += '"';
      for (char c : v->AsText()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
      }
      out += '"';
      return;
    }
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v->AsList()) {
        if (!first) out += ", ";
        first = false;
        DescribeInto(item, out, limit);
        if (out.size() > limit) return;
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v->AsMap()) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        // A section shown in a message must not show a secret it holds.
        if (cx_common::IsSecretName(k)) out += cx_common::kSecretMask;
        else DescribeInto(item, out, limit);
        if (out.size() > limit) return;
      }
      out += '}';
      return;
    }
    default: out += ToText(v); return;
  }
}

}  // namespace

std::string Describe(const ValuePtr& v, size_t limit) {
  std::string out;
  DescribeInto(v, out, limit);
  // With limit 5, the text maybe, 7 bytes with its quotes, keeps the opening quote and mayb, then
  // gets the dots: 8 bytes in all.
  if (out.size() > limit) {
    out.resize(limit);
    out += "...";
  }
  return out;
}

}  // namespace cx_config
