// The YAML form of the registry client's configuration tree: an ordered node tree that sections
// fill in their own key order, and its block rendering.
//
// The configuration's own YAML form is what start-up writes into the client's log and what the
// monitor report carries, so the text values under secret names (appToken, any token or password)
// are written as a fixed mask here, once, rather than by every caller. The writer is a plain
// value; it is not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vestrel::config {

class YamlNode {
 public:
  enum class Kind { Null, Scalar, Text, Map, List };

  YamlNode() = default;
  static YamlNode Null() { return YamlNode(); }
  static YamlNode Text(std::string_view s);
  static YamlNode Int(int64_t v);
  static YamlNode Float(double v);
  static YamlNode Bool(bool v);
  // A time span as a duration text (0s, 500ms, 1m0s).
  static YamlNode Duration(std::chrono::nanoseconds d);
  static YamlNode Map() { return YamlNode(Kind::Map); }
  static YamlNode List() { return YamlNode(Kind::List); }
  static YamlNode TextList(const std::vector<std::string>& items);

  Kind kind() const { return kind_; }

  // Adds `key` to a map node in the order of the calls; returns this node for chaining. A text
  // value under a secret name is replaced by the mask.
  YamlNode& Add(std::string_view key, YamlNode value);
  // Adds an item to a list node.
  YamlNode& Push(YamlNode value);

  // Block YAML, two blanks per level, ending in a new line (for a map or list at the top).
  std::string Render() const;
  // The same tree as compact JSON with every map's keys in ascending order: numbers and booleans
  // as such, durations and other texts as strings, null as null. Values under secret names are
  // empty strings, so the JSON form carries not even the mask.
  std::string ToJsonText() const;

 private:
  explicit YamlNode(Kind k) : kind_(k) {}
  void RenderInto(std::string& out, int indent) const;
  std::string InlineForm() const;  // scalars, null, {} and []
  nlohmann::json ToJson() const;

  Kind kind_ = Kind::Null;
  std::string scalar_;  // Scalar: written as it stands; Text: quoted when needed
  std::vector<std::pair<std::string, YamlNode>> members_;
  std::vector<YamlNode> items_;
};

}  // namespace vestrel::config
