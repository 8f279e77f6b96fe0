/*
 * Derives a test's configuration from a base text and reads single settings out of one. Both
 * directions go through Level, which steps down the four nested "*" maps, and then follow a dotted
 * path with KeyFor, which ignores letter case. DeriveConfig changes the parsed tree and writes it
 * out again with Emit; LoggerFileSettings yields settings in the form DeriveConfig takes. YAML
 * errors are caught and returned as kInvalidArgument.
 */
#include "testing/road/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace testing_road {

namespace {

using cx_common::ErrorKind;

bool SameKey(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(a);
  lower(b);
  return a == b;
}

// "globalConf.PartSize" gives two parts; an empty path gives none, which DeriveConfig refuses.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '.')) parts.push_back(part);
  return parts;
}

// The key of `map` that names `name` (letter case aside); `name` itself when there is none.
std::string KeyFor(const YAML::Node& map, const std::string& name) {
  // The first match in the map's order wins. Returning the map's own spelling lets a setting
  // replace the existing entry instead of adding a second one that differs only in case.
  for (const auto& kv : map) {
    const std::string k = kv.first.as<std::string>();
    if (SameKey(k, name)) return k;
  }
  return name;
}

cx_common::Result<YAML::Node> Level(YAML::Node root) {
  YAML::Node n = root;
  for (int i = 0; i < 4; ++i) {
    if (!n.IsMap() || !n["*"]) {
      return cx_common::Fail(ErrorKind::kInvalidArgument, "not a configuration with one \"*\" level per layer");
    }
    n = n["*"];
  }
  if (!n.IsMap()) return cx_common::Fail(ErrorKind::kInvalidArgument, "the wildcard level holds no settings");
  return n;
}

// YAML text of `n`, block style; a quoted scalar of the source (tag "!") stays quoted.
void Emit(std::ostream& out, const YAML::Node& n, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& kv : n) {
    YAML::Emitter key;
    key << kv.first.as<std::string>();
    out << pad << key.c_str() << ":";
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      // Written as {} because a key with nothing after it would be read back as null, not as a
      // map.
      if (v.size() == 0) {
        out << " {}\n";
      } else {
        out << "\n";
        Emit(out, v, indent + 2);
      }
    } else if (v.IsSequence()) {
      // Flow style puts the whole list on one line, so no indentation has to be carried into it.
      YAML::Emitter seq;
      seq << YAML::Flow << v;
      out << " " << seq.c_str() << "\n";
    } else if (v.IsNull()) {
      out << "\n";
    } else {
      YAML::Emitter scalar;
      // Without the quotes a text such as "10" would come out as a plain scalar, which a reader
      // may take for a number.
      if (v.Tag() == "!") scalar << YAML::DoubleQuoted;
      scalar << v.as<std::string>();
      out << " " << scalar.c_str() << "\n";
    }
  }
}

}  // namespace

cx_common::Result<std::string> DeriveConfig(const std::string& base, const std::vector<Setting>& settings) {
  try {
    YAML::Node root = YAML::Load(base);
    auto level = Level(root);
    if (!level) return cx_common::Fail(level.error());
    for (const auto& [path, text] : settings) {
      const std::vector<std::string> parts = Split(path);
      if (parts.empty()) return cx_common::Fail(ErrorKind::kInvalidArgument, "empty setting path");
      YAML::Node at = *level;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string key = KeyFor(at, parts[i]);
        YAML::Node next = at[key];
        // A section that is absent or empty is made here, so a path may name sections the base
        // does not have.
        if (!next || next.IsNull()) {
          at[key] = YAML::Node(YAML::NodeType::Map);
          next = at[key];
        }
        if (!next.IsMap()) {
          return cx_common::Fail(ErrorKind::kInvalidArgument, "\"" + parts[i] + "\" of " + path + " is not a section");
        }
        // reset points `at` to the next node; a plain assignment would overwrite the node it
        // stands for in the tree.
        at.reset(next);
      }
      // The value is itself parsed as YAML, so it may be a number, a quoted text, a list or a map.
      // Settings apply in order, and the last one for a path wins.
      at[KeyFor(at, parts.back())] = YAML::Load(text);
    }
    std::ostringstream out;
    // Emit gets only the innermost map, so the four wildcard levels are written here and its 8
    // spaces are their 4 times 2. Whatever the base holds outside that map is not carried over.
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n";
    Emit(out, *level, 8);
    return out.str();
  } catch (const YAML::Exception& e) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, std::string("configuration: ") + e.what());
  }
}

cx_common::Result<std::string> ConfigValue(const std::string& yaml, const std::string& path) {
  try {
    auto level = Level(YAML::Load(yaml));
    if (!level) return cx_common::Fail(level.error());
    YAML::Node at = *level;
    for (const std::string& part : Split(path)) {
      if (!at.IsMap()) return cx_common::Fail(ErrorKind::kNotFound, path + " is not in the configuration");
      YAML::Node next = at[KeyFor(at, part)];
      if (!next) return cx_common::Fail(ErrorKind::kNotFound, path + " is not in the configuration");
      at.reset(next);
    }
    // A path that ends at a section or a list is reported as not found, like a missing one.
    if (!at.IsScalar()) return cx_common::Fail(ErrorKind::kNotFound, path + " is not a single setting");
    return at.as<std::string>();
  } catch (const YAML::Exception& e) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, std::string("configuration: ") + e.what());
  }
}

std::vector<Setting> LoggerFileSettings(const std::string& configPath, const std::string& base) {
  // Three levels up from the file: /r/configs/kevrane/cx_config.yaml gives /r, to which the
  // relative logger paths are joined.
  const std::filesystem::path root = std::filesystem::absolute(configPath).parent_path().parent_path().parent_path();
  std::vector<Setting> out;
  for (const char* key : {"appLoggerConfigPath", "queryLoggerConfigPath"}) {
    auto path = ConfigValue(base, key);
    // Absent, empty and absolute paths yield no setting, so the base's own entry stays as it is.
    if (!path || path->empty() || path->front() == '/') continue;
    // Quoted because DeriveConfig parses the value as YAML, where a path containing " #" would
    // otherwise be cut at the comment sign.
    YAML::Emitter quoted;
    quoted << YAML::DoubleQuoted << (root / *path).lexically_normal().string();
    out.emplace_back(key, quoted.c_str());
  }
  return out;
}

}  // namespace testing_road
