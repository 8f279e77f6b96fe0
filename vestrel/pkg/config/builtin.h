// The tables the configuration package fills once when the process starts and only reads
// afterwards: the built-in registry servers and system-service names per join point (deployment
// data from builtin_servers.yaml, or the file VESTREL_BUILTIN_SERVERS names), the load balancer
// and use-default mark per system service, the system services' router chain, and the
// environment switch of the service-router section.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"

namespace vestrel::config {

using ClusterType = std::string;
inline const ClusterType kDiscoverCluster = "discover";
inline const ClusterType kHealthCheckCluster = "healthCheck";
inline const ClusterType kMonitorCluster = "monitor";
inline const ClusterType kDynamicWeightCluster = "dynamicWeight";

inline constexpr std::string_view kServerNamespace = "Vestrel";
inline constexpr std::string_view SvcKeyDiscoverService = "vestrel.discover";
inline constexpr std::string_view SvcKeyHeartBeatService = "vestrel.healthcheck";
inline constexpr std::string_view SvcKeyMonitorService = "vestrel.monitor";
inline constexpr std::string_view SvcKeyDynamicWeightService = "vestrel.dynamic.weight";
inline constexpr uint16_t defaultBuiltinServerPort = 8081;

// The override of the built-in server tables: a file of builtin_servers.yaml's shape.
inline constexpr const char* kBuiltinServersEnv = "VESTREL_BUILTIN_SERVERS";

const std::map<ClusterType, std::string>& DefaultServerServiceToLoadBalancer();
const std::map<ClusterType, bool>& DefaultServerServiceToUseDefault();
const std::vector<std::string>& DefaultServerServiceRouterChain();
const std::vector<std::string>& DefaultVestrelServicesRouterChain();

struct JoinPoint {
  std::vector<uint32_t> servers;       // IPv4 addresses, most significant byte first
  std::vector<std::string> backup;     // "host:port"
  std::map<ClusterType, std::string> services;
};

struct BuiltinServers {
  uint16_t port = defaultBuiltinServerPort;
  std::map<std::string, JoinPoint, std::less<>> joinPoints;
};

// Reads a table file; refuses one without "default", a join point without all four system
// services, an address that is no dotted IPv4 address, or a port outside 1..65535.
cx_common::Result<BuiltinServers> ParseBuiltinServers(std::string_view yaml);

// The process's tables: the library's data, or the override file when its variable is set. Read
// on first use; a failure (an override that does not read) is kept and reported by the server
// connector's check, so a client with broken tables never starts.
const cx_common::Result<BuiltinServers>& Builtins();

// A name without "/" or "..": it becomes part of the cache directory's path.
bool IsPlainJoinPointName(std::string_view name);
bool IsBuiltinJoinPoint(std::string_view joinPoint);
// The built-in servers of a join point as "a.b.c.d:port" texts in table order; empty for a join
// point outside the tables (which a verified configuration cannot name).
std::vector<std::string> getDefaultBuiltinServers(std::string_view joinPoint);
// A copy of the join point's backup servers.
std::vector<std::string> getDefaultBackupBuiltinServers(std::string_view joinPoint);
// The name of a system service under a join point, or none.
std::optional<std::string> JoinPointServiceName(std::string_view joinPoint, const ClusterType& type);

std::string IPv4Text(uint32_t address);

// The environment switch DISABLE_ROUTE_SOURCE_CONTINUE: its value without surrounding white space,
// in upper case. `getenv` answers a variable's value or none.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::string ReadDisableRouteSourceContinueEnv(const EnvReader& getenv);
// The process's value, read once.
const std::string& disableRouteSourceContinueEnv();

}  // namespace vestrel::config
