/*
 * Turns a YAML settings text into a UserConfig. ParseUserConfig and LoadUserConfig build a new
 * value from the defaults, while UserConfig::Load lays a file over a record the caller already
 * has, and the two Init forms wrap it for programs that cannot go on without settings. Both routes
 * meet in Decode, which checks the tree for repeated keys before it copies fields out. Exceptions
 * from the YAML reader are caught at the entry points and turned into error results.
 */
#include "internal-trelkit/user_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace internal_trelkit {
namespace {

constexpr char kFileName[] = "user_config.yaml";

// A missing key and an explicit null both succeed and leave `out` as it was. The scalar's text is
// taken without regard to its type, so `sid: 42` gives "42". The parent is const, so looking up an
// absent key adds nothing to the tree.
cx_common::Status Text(const YAML::Node& parent, const char* key, std::string& out) {
  const YAML::Node n = parent[key];
  if (!n || n.IsNull()) return cx_common::Ok();
  if (!n.IsScalar()) return cx_common::Fail(std::string("user config: \"") + key + "\" is not a text");
  out = n.Scalar();
  return cx_common::Ok();
}

// The YAML reader keeps every entry of a mapping whose key is given twice (and answers lookups
// with the first), so the refusal is ours, at every level. Only key names reach the text.
cx_common::Status RefuseDuplicateKeys(const YAML::Node& node) {
  if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (entry.first.IsScalar()) {
        const std::string& key = entry.first.Scalar();
        if (!seen.insert(key).second) {
          return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                                 "user config: line " + std::to_string(entry.first.Mark().line + 1) + ": key \"" +
                                     key + "\" already set in map");
        }
      }
      if (auto st = RefuseDuplicateKeys(entry.second); !st) return st;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (auto st = RefuseDuplicateKeys(item); !st) return st;
  }
  return cx_common::Ok();
}

// Fills the fields whose keys the document gives.
cx_common::Status Decode(const YAML::Node& root, UserConfig& c) {
  if (!root || root.IsNull()) return cx_common::Ok();
  if (!root.IsMap()) return cx_common::Fail("user config: the document is not a mapping");
  if (auto st = RefuseDuplicateKeys(root); !st) return st;
  for (auto [key, field] : {std::pair{"host", &c.Host}, {"sid", &c.SID}, {"skey", &c.SKey}, {"url", &c.URL}}) {
    if (auto st = Text(root, key, *field); !st) return st;
  }
  if (const YAML::Node n = root["use_vestrel"]; n && !n.IsNull()) {
    bool v = false;
    // Calling decode directly gives false for a word that is no boolean, where as<bool>() would
    // throw; the error can then name the key.
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v))
      return cx_common::Fail("user config: \"use_vestrel\" is not a boolean");
    c.UseVestrel = v;
  }
  if (const YAML::Node v = root["vestrel"]; v && !v.IsNull()) {
    if (!v.IsMap()) return cx_common::Fail("user config: \"vestrel\" is not a mapping");
    if (auto st = Text(v, "namespace", c.Vestrel.Namespace); !st) return st;
    if (auto st = Text(v, "service", c.Vestrel.Service); !st) return st;
  }
  return cx_common::Ok();
}

// A parser's message names the place, never the text found there.
cx_common::Error ParserError(const std::exception& e) { return cx_common::Error(std::string("user config: ") + e.what()); }

}  // namespace

cx_common::Result<UserConfig> ParseUserConfig(std::string_view yaml) {
  try {
    UserConfig c;
    // Load reads just the first document and gives a null node for an empty text, which Decode
    // accepts, so the result is then all defaults.
    if (auto st = Decode(YAML::Load(std::string(yaml)), c); !st) return cx_common::Fail(st.error());
    return c;
  } catch (const std::exception& e) {
    return cx_common::Fail(ParserError(e));
  }
}

cx_common::Result<UserConfig> LoadUserConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return cx_common::Fail("user config: cannot open " + path);
  std::ostringstream text;
  // Inserting an empty file sets the fail bit on `text`, which does no harm here: str() is still
  // empty and parses to the defaults.
  text << in.rdbuf();
  return ParseUserConfig(text.str());
}

cx_common::Status UserConfig::Load(const std::string& path, UserConfig& record) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart,
  // and it must be asked before fclose ends the stream's life.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return cx_common::Fail("read " + path + ": input/output error");
  try {
    // Only the first document counts; a file without any is the reader's end of input.
    const std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "EOF");
    // Decoded into a copy: a refused file changes nothing of the record.
    UserConfig filled = record;
    if (auto st = Decode(docs.front(), filled); !st) return st;
    record = std::move(filled);
    return cx_common::Ok();
  } catch (const std::exception& e) {
    return cx_common::Fail(ParserError(e));
  }
}

UserConfig& UserConfig::Init(UserConfig& record) {
  if (auto st = Load(kFileName, record); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return record;
}

UserConfig UserConfig::Init() {
  UserConfig record;
  Init(record);
  return record;
}

}  // namespace internal_trelkit
