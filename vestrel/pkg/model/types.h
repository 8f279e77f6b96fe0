// The registry client's shared vocabulary: event types of cached registry data, the keys that
// name a service, a cached service event and an instance, the notify trigger of cache queries,
// plugin types with the order in which a client loads them, plugin events, and the statistics
// names of API operations and delay ranges.
//
// The text tables differ between the two client versions of a process (the older one lacks the
// dynamic-weight entries), so each version has its own Tables instance; both are built once and
// read-only afterwards, so any thread reads them without locking.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::model {

// Event types of cached registry data.
using EventType = uint32_t;
inline constexpr EventType EventUnknown = 0;
inline constexpr EventType EventInstances = 0x2001;  // 8193
inline constexpr EventType EventRouting = 0x2002;
inline constexpr EventType EventRateLimiting = 0x2003;
inline constexpr EventType EventMeshConfig = 0x2004;
inline constexpr EventType EventServices = 0x2005;
inline constexpr EventType EventMesh = 0x2006;
inline constexpr EventType EventDynamicWeightQuery = 0x2007;
inline constexpr EventType EventDynamicWeightReport = 0x2008;  // 8200

// Statistics names of the public API's operations.
using ApiOperation = int;
inline constexpr ApiOperation ApiGetOneInstance = 0;
inline constexpr ApiOperation ApiGetInstances = 1;
inline constexpr ApiOperation ApiGetRouteRule = 2;
inline constexpr ApiOperation ApiRegister = 3;
inline constexpr ApiOperation ApiDeregister = 4;
inline constexpr ApiOperation ApiHeartbeat = 5;
inline constexpr ApiOperation ApiGetQuota = 6;
inline constexpr ApiOperation ApiGetAllInstances = 7;
inline constexpr ApiOperation ApiUpdateServiceCallResult = 8;
inline constexpr ApiOperation ApiGetMeshConfig = 9;
inline constexpr ApiOperation ApiInitCalleeServices = 10;
inline constexpr ApiOperation ApiGetMesh = 11;
inline constexpr ApiOperation ApiReportDynamicWeight = 12;

// Delay ranges of API statistics, 50 ms wide up to 200 ms.
using ApiDelayRange = int;
inline constexpr ApiDelayRange ApiDelayMax = 5;
std::string_view ApiDelayRangeString(ApiDelayRange range);

// One client version's text tables.
class Tables {
 public:
  static const Tables& Of(Version version);

  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  Version ClientVersion() const { return version_; }
  std::string_view VersionText() const { return model::VersionText(version_); }
  // "unknown" for a type this version does not know.
  std::string_view EventTypeString(EventType type) const;
  std::optional<EventType> EventTypeFromString(std::string_view text) const;
  // The name of an operation, "" outside this version's operations.
  std::string_view ApiOperationString(ApiOperation op) const;
  int ApiOperationMax() const { return static_cast<int>(apiOperations_.size()); }

 private:
  explicit Tables(Version version);

  Version version_;
  std::map<EventType, std::string_view> eventNames_;
  std::map<std::string_view, EventType, std::less<>> eventValues_;
  std::vector<std::string_view> apiOperations_;
};

// The current client's event-type text.
inline std::string_view EventTypeString(EventType type) { return Tables::Of(Version::kCurrent).EventTypeString(type); }

struct ServiceKey {
  std::string Namespace;
  std::string Service;

  // {namespace: "<ns>", service: "<svc>"}
  std::string String() const;
  auto operator<=>(const ServiceKey&) const = default;
};

struct ServiceEventKey {
  ServiceKey Key;
  EventType Type = EventUnknown;

  // {namespace: "<ns>", service: "<svc>", event: <event text of the version>}
  std::string String(Version version = Version::kCurrent) const;
  auto operator<=>(const ServiceEventKey&) const = default;
};

struct InstanceKey {
  ServiceKey Key;
  std::string Host;
  int Port = 0;

  // {service: <service key text>, host: <host>, port: <port>}
  std::string String() const;
  auto operator<=>(const InstanceKey&) const = default;
};

// Which kinds of data a cache query waits for.
struct NotifyTrigger {
  bool EnableDstInstances = false;
  bool EnableDstRoute = false;
  bool EnableSrcRoute = false;
  bool EnableDstRateLimit = false;
  bool EnableMeshConfig = false;
  bool EnableServices = false;
  bool EnableMesh = false;

  void Clear() { *this = NotifyTrigger{}; }
  bool operator==(const NotifyTrigger&) const = default;
};

// Plugin types. 4106 to 4111 are not used.
using PluginType = uint32_t;
inline constexpr PluginType TypePluginBase = 0x1000;  // 4096
inline constexpr PluginType TypeServerConnector = 0x1001;
inline constexpr PluginType TypeLocalRegistry = 0x1002;
inline constexpr PluginType TypeServiceRouter = 0x1003;
inline constexpr PluginType TypeLoadBalancer = 0x1004;
inline constexpr PluginType TypeOutlierDetector = 0x1005;
inline constexpr PluginType TypeCircuitBreaker = 0x1006;
inline constexpr PluginType TypeWeightAdjuster = 0x1007;
inline constexpr PluginType TypeStatReporter = 0x1008;
inline constexpr PluginType TypeAlarmReporter = 0x1009;  // 4105
inline constexpr PluginType TypeRateLimiter = 0x1010;    // 4112
inline constexpr PluginType TypeSubScribe = 0x1011;      // 4113

// The text of a plugin type, "" for an unlisted value.
std::string_view PluginTypeString(PluginType type);

// The plugin types a client creates at start-up, in this order: the local registry comes after
// the reporters, and the base type is not among them.
inline constexpr std::array<PluginType, 11> LoadedPluginTypes{
    TypeServerConnector, TypeServiceRouter, TypeLoadBalancer, TypeOutlierDetector, TypeCircuitBreaker,
    TypeWeightAdjuster,  TypeStatReporter,  TypeAlarmReporter, TypeLocalRegistry,  TypeRateLimiter,
    TypeSubScribe};

// Plugin event types.
using PluginEventType = int;
inline constexpr PluginEventType OnInstanceLocalValueCreated = 0x8001;  // 32769
inline constexpr PluginEventType OnContextStarted = 0x8002;
inline constexpr PluginEventType OnServiceAdded = 0x8003;
inline constexpr PluginEventType OnServiceUpdated = 0x8004;
inline constexpr PluginEventType OnServiceDeleted = 0x8005;
inline constexpr PluginEventType OnRoutedClusterReturned = 0x8006;
inline constexpr PluginEventType OnServiceLocalValueCreated = 0x8007;
inline constexpr PluginEventType OnRateLimitWindowCreated = 0x8008;
inline constexpr PluginEventType OnRateLimitWindowDeleted = 0x8009;  // 32777

struct PluginEvent {
  PluginEventType EventType = 0;
  // The started client for OnContextStarted, a ServiceEventObject for the three service events.
  std::any EventObject;
};

struct PluginEventHandler {
  std::function<cx_common::Status(const PluginEvent&)> Callback;
};

struct ServiceEventObject {
  ServiceEventKey SvcEventKey;
  std::any OldValue;
  std::any NewValue;
  std::any DiffInfo;
};

struct RevisionChange {
  std::string OldRevision;
  std::string NewRevision;
  bool operator==(const RevisionChange&) const = default;
};

struct RateLimitDiffInfo {
  std::map<std::string, RevisionChange> UpdatedRules;
  std::map<std::string, std::string> DeletedRules;  // rule id → old revision
};

struct MeshResourceDiffInfo {
  std::string MeshID;
  std::string ResourceType;  // the wire schema's resource type name
  std::map<std::string, RevisionChange> UpdatedResources;
  std::map<std::string, std::string> DeletedResources;  // name → old revision
};

}  // namespace vestrel::model
