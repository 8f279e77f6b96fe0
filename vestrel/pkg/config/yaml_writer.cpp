/*
 * Builds an ordered tree of nodes and writes it out as block YAML or compact JSON. The scalar
 * factories fix a value's text when the node is made, so rendering only decides on layout and
 * quoting, while the JSON side parses that text again to tell numbers and booleans from strings.
 * Add masks a secret text before storing it, so neither output can reach the original. RenderInto
 * walks the tree and leaves to InlineForm whatever fits behind a key or dash.
 */
#include "vestrel/pkg/config/yaml_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "framework/cx_common/secret.h"

#include "framework/cx_common/json.h"
#include "framework/cx_config/yaml_tree.h"
#include "vestrel/pkg/model/duration.h"

namespace vestrel::config {
namespace {

// Whether `s` can stand unquoted and read back as this very text.
bool PlainSafe(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character. A closing
  // colon would make the text read as a map key.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // Only the pairs with a blank are special: "a: b" and "a #b" get quoted, "a:b" and "a#b" do not.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  // The parser's own resolver has the last word, so any text it would turn into another kind of
  // value is quoted.
  auto v = cx_config::ResolvePlainScalar(s);
  return v->kind() == cx_config::Value::Kind::Text && v->AsText() == s;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of this branch, so
        // UTF-8 such as "µs" passes unchanged. Byte 1 becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool Collection(const YamlNode& n) {
  return n.kind() == YamlNode::Kind::Map || n.kind() == YamlNode::Kind::List;
}

}  // namespace

YamlNode YamlNode::Text(std::string_view s) {
  YamlNode n(Kind::Text);
  n.scalar_ = s;
  return n;
}

YamlNode YamlNode::Int(int64_t v) {
  YamlNode n(Kind::Scalar);
  n.scalar_ = std::to_string(v);
  return n;
}

YamlNode YamlNode::Float(double v) {
  YamlNode n(Kind::Scalar);
  if (std::isnan(v)) {
    n.scalar_ = ".nan";
  } else if (std::isinf(v)) {
    n.scalar_ = v > 0 ? ".inf" : "-.inf";
  } else {
    // to_chars gives the shortest text that reads back as the same double, at most 24 characters:
    // 0.25 stays "0.25", 2.0 becomes "2".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    n.scalar_.assign(buf, r.ptr);
  }
  return n;
}

YamlNode YamlNode::Bool(bool v) {
  YamlNode n(Kind::Scalar);
  n.scalar_ = v ? "true" : "false";
  return n;
}

YamlNode YamlNode::Duration(std::chrono::nanoseconds d) {
  YamlNode n(Kind::Scalar);
  n.scalar_ = model::DurationText(d);
  return n;
}

YamlNode YamlNode::TextList(const std::vector<std::string>& items) {
  YamlNode n = List();
  for (const auto& i : items) n.Push(Text(i));
  return n;
}

// Only Text nodes are masked, an empty one too, so the output does not show whether a secret was
// set. Keys should be distinct: a repeated key is appended again, and Render writes both while
// ToJson keeps the later.
YamlNode& YamlNode::Add(std::string_view key, YamlNode value) {
  if (value.kind_ == Kind::Text && cx_common::IsSecretName(key)) {
    value.scalar_ = cx_common::kSecretMask;
  }
  members_.emplace_back(std::string(key), std::move(value));
  return *this;
}

YamlNode& YamlNode::Push(YamlNode value) {
  items_.push_back(std::move(value));
  return *this;
}

std::string YamlNode::InlineForm() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Scalar: return scalar_;
    case Kind::Text: return PlainSafe(scalar_) ? scalar_ : Quoted(scalar_);
    case Kind::Map: return "{}";
    case Kind::List: return "[]";
  }
  return "null";
}

void YamlNode::RenderInto(std::string& out, int indent) const {
  const std::string pad(indent, ' ');
  if (kind_ == Kind::Map) {
    for (const auto& [key, value] : members_) {
      out += pad;
      out += PlainSafe(key) ? key : Quoted(key);
      out += ':';
      // An empty collection goes inline as {} or [], since a key with nothing behind it would read
      // back as null.
      if (Collection(value) && !(value.members_.empty() && value.items_.empty())) {
        out += '\n';
        value.RenderInto(out, indent + 2);
      } else {
        out += ' ';
        out += value.InlineForm();
        out += '\n';
      }
    }
  } else if (kind_ == Kind::List) {
    for (const auto& item : items_) {
      if (Collection(item) && !(item.members_.empty() && item.items_.empty())) {
        // The first line of a nested collection goes after the dash, the rest below it.
        std::string nested;
        // The nested text is rendered two blanks deeper, then its first indent + 2 blanks give way
        // to the pad and "- ", which are just as wide. At indent 2, "    a: 1" becomes "  - a: 1"
        // and the following lines already align with it.
        item.RenderInto(nested, indent + 2);
        out += pad + "- ";
        out += nested.substr(indent + 2);
      } else {
        out += pad + "- " + item.InlineForm() + "\n";
      }
    }
  } else {
    out += pad + InlineForm() + "\n";
  }
}

std::string YamlNode::Render() const {
  std::string out;
  RenderInto(out, 0);
  return out;
}

namespace {

nlohmann::json JsonOf(const std::string& scalar, YamlNode::Kind kind) {
  switch (kind) {
    case YamlNode::Kind::Null: return nullptr;
    case YamlNode::Kind::Text: return scalar;
    case YamlNode::Kind::Scalar: {
      // With exceptions off, a failed parse gives a discarded value that is neither number nor
      // boolean, so "1.5s" or ".nan" falls through to a string.
      nlohmann::json parsed = nlohmann::json::parse(scalar, nullptr, false);
      if (parsed.is_number() || parsed.is_boolean()) return parsed;
      return scalar;
    }
    default: return nullptr;
  }
}

}  // namespace

nlohmann::json YamlNode::ToJson() const {
  switch (kind_) {
    case Kind::Map: {
      nlohmann::json out = nlohmann::json::object();  // keys kept in ascending order
      for (const auto& [key, value] : members_) {
        out[key] = value.kind_ == Kind::Text && cx_common::IsSecretName(key) ? nlohmann::json("") : value.ToJson();
      }
      return out;
    }
    case Kind::List: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : items_) out.push_back(item.ToJson());
      return out;
    }
    default: return JsonOf(scalar_, kind_);
  }
}

// Texts must be valid UTF-8, because dump() with its default settings throws on anything else.
std::string YamlNode::ToJsonText() const { return ToJson().dump(); }

}  // namespace vestrel::config

