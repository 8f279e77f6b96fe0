/*
 * Parses and checks the built-in server tables, keeps one result for the whole process, and
 * answers lookups by join point from it. Builtins reads the override file or the compiled-in text
 * on first use; FindJoinPoint goes through it, and the public getters copy their answers out of
 * what it finds. If parsing failed, the getters answer as for an unknown join point, and only the
 * kept Result tells the reason. The fixed balancer and router tables and the environment switch
 * stand apart from this.
 */
#include "vestrel/pkg/config/builtin.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/cx_config/convert.h"
#include "framework/cx_config/yaml_tree.h"

namespace vestrel::config {

extern const std::string_view kBuiltinServersData;

namespace {

using cx_common::ErrorKind;

cx_common::Error Bad(std::string what) {
  return cx_common::Error(ErrorKind::kInvalidArgument, "built-in server table: " + std::move(what));
}

}  // namespace

// A name such as "a..b" is refused too, because ".." counts anywhere in it. An embedded null byte
// is refused since a C path would end there.
bool IsPlainJoinPointName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

const std::map<ClusterType, std::string>& DefaultServerServiceToLoadBalancer() {
  static const std::map<ClusterType, std::string> table = {{kDiscoverCluster, "weightedRandom"},
                                                           {kHealthCheckCluster, "maglev"},
                                                           {kMonitorCluster, "maglev"},
                                                           {kDynamicWeightCluster, "weightedRandom"}};
  return table;
}

const std::map<ClusterType, bool>& DefaultServerServiceToUseDefault() {
  static const std::map<ClusterType, bool> table = {{kDiscoverCluster, true}};
  return table;
}

const std::vector<std::string>& DefaultServerServiceRouterChain() {
  static const std::vector<std::string> chain = {"dstMetaRouter", "nearbyBasedRouter"};
  return chain;
}

const std::vector<std::string>& DefaultVestrelServicesRouterChain() { return DefaultServerServiceRouterChain(); }

std::string IPv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

cx_common::Result<BuiltinServers> ParseBuiltinServers(std::string_view yaml) {
  auto root = cx_config::ParseYaml(yaml);
  if (!root) return cx_common::Fail(Bad(root.error().Text()));
  if (!(*root)->IsMap()) return cx_common::Fail(Bad("not a map"));
  BuiltinServers out;
  // The kind is tested before AsInt reads the number, and the range before the cast to 16 bits,
  // which would turn 70000 into 4464. Without a port entry the default 8081 stays.
  if (auto port = (*root)->Find("port")) {
    if (port->kind() != cx_config::Value::Kind::Int || port->AsInt() < 1 || port->AsInt() > 65535) {
      return cx_common::Fail(Bad("port " + cx_config::Describe(port) + " is not in 1..65535"));
    }
    out.port = static_cast<uint16_t>(port->AsInt());
  }
  auto points = (*root)->Find("joinPoints");
  if (!points || !points->IsMap()) return cx_common::Fail(Bad("joinPoints is not a map"));
  for (const auto& [name, jp] : points->AsMap()) {
    // A join point names the client's cache directory too: a plain name only.
    if (!IsPlainJoinPointName(name)) return cx_common::Fail(Bad("join point \"" + name + "\" is not a plain name"));
    if (!jp || !jp->IsMap()) return cx_common::Fail(Bad("join point " + name + " is not a map"));
    JoinPoint point;
    auto servers = jp->Find("servers");
    if (!servers || !servers->IsList()) return cx_common::Fail(Bad(name + ".servers is not a list"));
    for (const auto& s : servers->AsList()) {
      in_addr addr{};
      if (!cx_config::IsText(s) || inet_pton(AF_INET, cx_config::ToText(s).c_str(), &addr) != 1) {
        return cx_common::Fail(Bad(name + ".servers: " + cx_config::Describe(s) + " is not an IPv4 address"));
      }
      point.servers.push_back(ntohl(addr.s_addr));
    }
    auto backup = jp->Find("backup");
    if (backup && !backup->IsNull()) {
      if (!cx_config::IsTextList(backup) || !backup->IsList()) {
        return cx_common::Fail(Bad(name + ".backup is not a list of host:port texts"));
      }
      point.backup = cx_config::ToTextList(backup);
    }
    auto services = jp->Find("services");
    // If the whole services map is absent, the first type tested, discover, is the one reported
    // missing.
    for (const auto& type : {kDiscoverCluster, kHealthCheckCluster, kMonitorCluster, kDynamicWeightCluster}) {
      auto svc = services ? services->Find(type) : nullptr;
      if (!svc || !cx_config::IsText(svc) || cx_config::ToText(svc).empty()) {
        return cx_common::Fail(Bad(name + ".services." + type + " is missing"));
      }
      point.services[type] = cx_config::ToText(svc);
    }
    out.joinPoints.emplace(name, std::move(point));
  }
  if (!out.joinPoints.contains("default")) return cx_common::Fail(Bad("join point default is missing"));
  return out;
}

const cx_common::Result<BuiltinServers>& Builtins() {
  // The static keeps a failed result as well as a good one, so a later change of the variable or
  // the file has no effect. Concurrent first callers wait for one read.
  static const cx_common::Result<BuiltinServers> tables = []() -> cx_common::Result<BuiltinServers> {
    const char* override = std::getenv(kBuiltinServersEnv);
    // A variable set to the empty string counts as not set.
    if (override == nullptr || *override == '\0') return ParseBuiltinServers(kBuiltinServersData);
    std::ifstream in(override);
    if (!in) {
      return cx_common::Fail(Bad(std::string("cannot read ") + kBuiltinServersEnv + " file " + override));
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseBuiltinServers(text.str());
  }();
  return tables;
}

namespace {
// Null means either an unknown name or tables that failed to load. The pointer stays valid for the
// process, since the tables are never changed after they are built.
const JoinPoint* FindJoinPoint(std::string_view joinPoint) {
  const auto& tables = Builtins();
  if (!tables) return nullptr;
  auto it = tables->joinPoints.find(joinPoint);
  return it == tables->joinPoints.end() ? nullptr : &it->second;
}
}  // namespace

bool IsBuiltinJoinPoint(std::string_view joinPoint) { return FindJoinPoint(joinPoint) != nullptr; }

std::vector<std::string> getDefaultBuiltinServers(std::string_view joinPoint) {
  std::vector<std::string> out;
  const auto* jp = FindJoinPoint(joinPoint);
  if (!jp) return out;
  // A found join point means Builtins holds a value, so its port can be read without another
  // check.
  for (uint32_t a : jp->servers) out.push_back(IPv4Text(a) + ":" + std::to_string(Builtins()->port));
  return out;
}

std::vector<std::string> getDefaultBackupBuiltinServers(std::string_view joinPoint) {
  const auto* jp = FindJoinPoint(joinPoint);
  return jp ? jp->backup : std::vector<std::string>{};
}

std::optional<std::string> JoinPointServiceName(std::string_view joinPoint, const ClusterType& type) {
  const auto* jp = FindJoinPoint(joinPoint);
  if (!jp) return std::nullopt;
  // Parsing made sure of the four known types, so this search fails only for another type name.
  auto it = jp->services.find(type);
  if (it == jp->services.end()) return std::nullopt;
  return it->second;
}

// An unset variable and one of white space alone both give an empty text; " true " gives "TRUE".
std::string ReadDisableRouteSourceContinueEnv(const EnvReader& getenv) {
  auto raw = getenv("DISABLE_ROUTE_SOURCE_CONTINUE");
  if (!raw) return "";
  std::string_view s = *raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const std::string& disableRouteSourceContinueEnv() {
  static const std::string value = ReadDisableRouteSourceContinueEnv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return value;
}

}  // namespace vestrel::config
