/*
 * Turns YAML text into a tree of typed values. ParseYaml lets yaml-cpp build its node tree, then
 * Convert walks it recursively, rebuilding sequences and maps and passing scalars to
 * ConvertScalar, which chooses by tag whether the text is kept or typed. Typing tries null,
 * boolean, integer and float in that order and falls back to text. A failure in a nested value
 * ends the walk and travels up unchanged; exceptions become failures at ParseYaml.
 */
#include "framework/cx_config/yaml_tree.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace cx_config {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty input is refused, so a lone sign or a bare 0x is not an integer and ends up as text.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
  }
  return true;
}

// Integer forms of plain scalars: decimal, 0x hexadecimal, 0o octal, 0b binary, and a leading 0
// for octal as configuration files written for YAML 1.1 readers expect; nullopt for none of them.
std::optional<ValuePtr> ResolveInt(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // A leading 0 means octal only if all the digits are octal: 010 becomes 10 in base 8, that is 8,
  // while 09 stays decimal 9. The size test leaves a lone 0 decimal.
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else if (IsDigits(body, 8)) base = 8, body.remove_prefix(1);
  }
  if (!IsDigits(body, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  // The characters were checked above, so what can still fail here is a magnitude beyond 64 bits.
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    if (!negative && magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value::Int(static_cast<int64_t>(magnitude));
    }
    // The negative side reaches one further, to 2^63. Subtracting from 0 in unsigned arithmetic
    // avoids signed overflow: for -7 it gives 2^64 - 7, which casts to -7.
    if (negative && magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Value::Int(static_cast<int64_t>(0 - magnitude));
    }
  }
  // An oversized 0x, 0o or 0b number becomes text, since ResolveFloat stops at the letter.
  if (base != 10) return std::nullopt;
  // Decimal integers past 64 bits are kept as floats rather than lost.
  return Value::Float(std::strtod(std::string(s).c_str(), nullptr));
}

// Returns the index of the first non-digit from i on; getting i back tells the caller that no
// digit stood there.
size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// The core schema's float forms: [-+]? (.digits | digits(.digits?)?) ([eE][-+]?digits)?,
// [-+]?.inf and .nan in three spellings each.
std::optional<ValuePtr> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value::Float(negative ? -inf : inf);
  }
  // Compared with the signed text, so -.nan is no float and stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Float(std::numeric_limits<double>::quiet_NaN());
  size_t i = 0;
  if (i < body.size() && body[i] == '.') {
    size_t j = SkipDigits(body, i + 1);
    // A leading dot needs a digit after it, whereas 5. with nothing behind the dot is accepted
    // below.
    if (j == i + 1) return std::nullopt;
    i = j;
  } else {
    size_t j = SkipDigits(body, i);
    if (j == i) return std::nullopt;
    i = j;
    if (i < body.size() && body[i] == '.') i = SkipDigits(body, i + 1);
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t k = SkipDigits(body, j);
    // An exponent without digits, as in 1e or 1e+, rules out a float.
    if (k == j) return std::nullopt;
    i = k;
  }
  // Leftover characters rule out a float: 1.2.3 stops at its second dot, index 3 of 5, and stays
  // text.
  if (i != body.size()) return std::nullopt;
  return Value::Float(std::strtod(std::string(s).c_str(), nullptr));
}

cx_common::Result<ValuePtr> Convert(const YAML::Node& node, const ParseOptions& options);

cx_common::Result<ValuePtr> ConvertScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp gives the tag "?" to plain scalars without a tag and "!" to quoted ones.
  if (tag == "?") return ResolvePlainScalar(text);
  if (!std::string_view(tag).starts_with(kTagPrefix)) return Value::Text(text);  // "!" and local tags
  std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
  // An explicit standard tag has replaced the mark of quoting, so !!int "5" is typed like a plain
  // 5.
  ValuePtr resolved = ResolvePlainScalar(text);
  auto want = [&](Value::Kind k) -> cx_common::Result<ValuePtr> {
    if (resolved->kind() == k) return resolved;
    // Widening goes one way: !!float 3 gives 3.0, but !!int 2.5 fails.
    if (k == Value::Kind::Float && resolved->kind() == Value::Kind::Int) {
      return Value::Float(static_cast<double>(resolved->AsInt()));
    }
    return cx_common::Fail("cannot decode !!" + std::string(kind) + " `" + text + "`");
  };
  if (kind == "str") return Value::Text(text);
  if (kind == "int") return want(Value::Kind::Int);
  if (kind == "float") return want(Value::Kind::Float);
  if (kind == "bool") return want(Value::Kind::Bool);
  if (kind == "null") return want(Value::Kind::Null);
  return Value::Text(text);
}

cx_common::Result<ValuePtr> Convert(const YAML::Node& node, const ParseOptions& options) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value::Null();
    case YAML::NodeType::Scalar:
      return ConvertScalar(node);
    case YAML::NodeType::Sequence: {
      Value::List list;
      list.reserve(node.size());
      for (const auto& item : node) {
        auto v = Convert(item, options);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value::MakeList(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return cx_common::Fail("yaml: map keys must be scalars (line " + std::to_string(kv.first.Mark().line + 1) + ")");
        }
        // A null key is stored under the empty string.
        std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
        // Lowered before insertion, so keys differing only in case collide and the later value
        // replaces the earlier.
        if (options.lowerCaseKeys) key = AsciiLower(key);
        auto v = Convert(kv.second, options);
        if (!v) return v;
        map.insert_or_assign(std::move(key), std::move(*v));
      }
      return Value::MakeMap(std::move(map));
    }
  }
  return Value::Null();
}

}  // namespace

// Changes only the bytes A to Z, so multibyte UTF-8 characters pass through unaltered.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ValuePtr ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  char c = s[0];
  // Integers are tried first because ResolveFloat would accept 42 as well.
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    if (auto i = ResolveInt(s)) return *i;
    if (auto f = ResolveFloat(s)) return *f;
  }
  return Value::Text(std::string(s));
}

cx_common::Result<ValuePtr> ParseYaml(std::string_view text, ParseOptions options) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Convert(root, options);
  } catch (const YAML::Exception& e) {
    // Marks count from zero, hence the + 1 below; a null mark has no position to report.
    if (e.mark.is_null()) return cx_common::Fail("yaml: " + e.msg);
    return cx_common::Fail("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                           std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace cx_config
