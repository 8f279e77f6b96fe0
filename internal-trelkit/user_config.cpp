#include "internal-trelkit/user_config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

namespace internal_trelkit {
namespace {

cx_common::Status Text(const YAML::Node& parent, const char* key, std::string& out) {
  const YAML::Node n = parent[key];
  if (!n || n.IsNull()) return cx_common::Ok();
  if (!n.IsScalar()) return cx_common::Fail(std::string("user config: \"") + key + "\" is not a text");
  out = n.Scalar();
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<UserConfig> ParseUserConfig(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    UserConfig c;
    if (!root || root.IsNull()) return c;
    if (!root.IsMap()) return cx_common::Fail("user config: the document is not a mapping");
    for (auto [key, field] : {std::pair{"host", &c.Host}, {"sid", &c.SID}, {"skey", &c.SKey}, {"url", &c.URL}}) {
      if (auto st = Text(root, key, *field); !st) return cx_common::Fail(st.error());
    }
    if (const YAML::Node n = root["use_vestrel"]; n && !n.IsNull()) {
      bool v = false;
      if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v))
        return cx_common::Fail("user config: \"use_vestrel\" is not a boolean");
      c.UseVestrel = v;
    }
    if (const YAML::Node v = root["vestrel"]; v && !v.IsNull()) {
      if (!v.IsMap()) return cx_common::Fail("user config: \"vestrel\" is not a mapping");
      if (auto st = Text(v, "namespace", c.Vestrel.Namespace); !st) return cx_common::Fail(st.error());
      if (auto st = Text(v, "service", c.Vestrel.Service); !st) return cx_common::Fail(st.error());
    }
    return c;
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("user config: ") + e.what());
  }
}

cx_common::Result<UserConfig> LoadUserConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return cx_common::Fail("user config: cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseUserConfig(text.str());
}

}  // namespace internal_trelkit
