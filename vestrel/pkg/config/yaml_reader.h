// Reading a section of the configuration tree from YAML, through the framework's typing layer.
//
// Each section reads the keys it knows from one map of the parsed tree; keys it does not know are
// left alone, and a key holding null stays unset. A value of the wrong type (a text where a
// number belongs, a duration without a unit) is not turned into a zero: it is reported with its
// path, and the caller refuses the whole input.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"

namespace vestrel::config {

// A duration text as the YAML form writes it: a sequence of decimal numbers with units (ns, us,
// µs, ms, s, m, h), optionally signed, "1h30m", "1.5s", or "0" alone.
cx_common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class YamlReader {
 public:
  // `map` may be null or no map at all (then nothing is read); `errors` collects what failed.
  YamlReader(cx_config::ValuePtr map, std::string path, std::vector<std::string>* errors);

  bool Has(std::string_view key) const;
  // The member as it was parsed (null when absent).
  cx_config::ValuePtr Raw(std::string_view key) const;
  // A reader of the member map `key` (reads nothing when absent); a member that is no map is an error.
  YamlReader Sub(std::string_view key) const;
  // A reader of the map at position `index` of the member list `key`.
  YamlReader Item(std::string_view key, size_t index) const;
  bool IsMap() const { return map_ != nullptr; }
  // The members of the map, or null.
  const cx_config::Value::Map* Members() const { return map_ ? &map_->AsMap() : nullptr; }
  const std::string& Path() const { return path_; }

  void Text(std::string_view key, std::string& out) const;
  void Int(std::string_view key, int64_t& out) const;
  void Int(std::string_view key, int32_t& out) const;
  void Int(std::string_view key, std::optional<int64_t>& out) const;
  void Int(std::string_view key, std::optional<int32_t>& out) const;
  void Float(std::string_view key, std::optional<double>& out) const;
  void Float(std::string_view key, double& out) const;
  void Bool(std::string_view key, std::optional<bool>& out) const;
  void Bool(std::string_view key, bool& out) const;
  void Duration(std::string_view key, std::optional<std::chrono::nanoseconds>& out) const;
  void Duration(std::string_view key, std::chrono::nanoseconds& out) const;
  void TextList(std::string_view key, std::vector<std::string>& out) const;
  void TextMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) const;

  void Fail(std::string_view key, std::string_view what) const;

 private:
  cx_config::ValuePtr Present(std::string_view key) const;  // null for absent or null members
  std::string KeyPath(std::string_view key) const;

  cx_config::ValuePtr map_;
  std::string path_;
  std::vector<std::string>* errors_;
};

}  // namespace vestrel::config
