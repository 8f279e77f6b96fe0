/*
 * Translates event types, API operations, delay ranges and plugin types into text, and event text
 * back into its number. Each Tables instance is filled from the constant arrays according to its
 * client version, while delay ranges and plugin types are looked up in the arrays directly and
 * read the same for both versions.
 */
#include "vestrel/pkg/model/types.h"

#include <fmt/format.h>

namespace vestrel::model {

namespace {

// The text views point at string literals, so tables and callers can keep them without copying.
struct Named {
  uint32_t value;
  std::string_view text;
};

constexpr Named kEventTypes[] = {
    {EventInstances, "instance"},
    {EventRouting, "routing"},
    {EventRateLimiting, "rate_limiting"},
    {EventMeshConfig, "mesh_config"},
    {EventServices, "services"},
    {EventMesh, "mesh"},
    {EventDynamicWeightQuery, "dynamic_weight_query"},
    {EventDynamicWeightReport, "dynamic_weight_report"},
};

// The position is the operation number, for example index 7 for ApiGetAllInstances, so the order
// here must follow the constants.
constexpr std::string_view kApiOperations[] = {
    "Consumer::GetOneInstance",   "Consumer::GetInstances",         "Consumer::GetRouteRule",
    "Provider::Register",         "Provider::Deregister",           "Provider::Heartbeat",
    "Limit::GetQuota",            "Consumer::GetAllInstances",      "Consumer::UpdateServiceCallResult",
    "Consumer::GetMeshConfig",    "Consumer::InitCalleeServices",   "Consumer::GetMesh",
    "Provider::ReportDynamicWeight",
};

constexpr std::string_view kDelayRanges[] = {"[0ms,50ms)", "[50ms,100ms)", "[100ms,150ms)", "[150ms,200ms)",
                                             "[200ms,)"};

// Searched by value rather than indexed, as the plugin numbers jump from 4105 to 4112.
constexpr Named kPluginTypes[] = {
    {TypePluginBase, "TypePluginBase"},   {TypeServerConnector, "serverConnector"},
    {TypeLocalRegistry, "localRegistry"}, {TypeServiceRouter, "serviceRouter"},
    {TypeLoadBalancer, "loadBalancer"},   {TypeOutlierDetector, "outlierDetector"},
    {TypeCircuitBreaker, "circuitBreaker"}, {TypeWeightAdjuster, "weightAdjuster"},
    {TypeStatReporter, "statReporter"},   {TypeAlarmReporter, "alarmReporter"},
    {TypeRateLimiter, "rateLimiter"},     {TypeSubScribe, "subScribe"},
};

bool IsDynamicWeight(EventType t) { return t == EventDynamicWeightQuery || t == EventDynamicWeightReport; }

}  // namespace

Tables::Tables(Version version) : version_(version) {
  const bool older = version == Version::kOlder;
  // Added to the names only, so parsing the text "unknown" yields no event type.
  eventNames_[EventUnknown] = "unknown";
  for (const Named& e : kEventTypes) {
    // Skips both directions: the older version prints 0x2007 as "unknown" and does not parse
    // "dynamic_weight_query".
    if (older && IsDynamicWeight(e.value)) continue;
    eventNames_[e.value] = e.text;
    eventValues_[e.text] = e.value;
  }
  for (ApiOperation op = 0; op <= ApiReportDynamicWeight; ++op) {
    // Stopping is enough because this operation is the last one; the older version keeps 12 names,
    // the current one 13.
    if (older && op == ApiReportDynamicWeight) break;
    apiOperations_.push_back(kApiOperations[op]);
  }
}

const Tables& Tables::Of(Version version) {
  // Two instances, one per version, built on first use and never changed.
  static const Tables current(Version::kCurrent);
  static const Tables older(Version::kOlder);
  return version == Version::kOlder ? older : current;
}

std::string_view Tables::EventTypeString(EventType type) const {
  auto it = eventNames_.find(type);
  return it != eventNames_.end() ? it->second : "unknown";
}

std::optional<EventType> Tables::EventTypeFromString(std::string_view text) const {
  auto it = eventValues_.find(text);
  if (it == eventValues_.end()) return std::nullopt;
  return it->second;
}

std::string_view Tables::ApiOperationString(ApiOperation op) const {
  // The bound is this instance's own count, so operation 12 has a name in the current version and
  // an empty text in the older one.
  if (op < 0 || op >= ApiOperationMax()) return {};
  return apiOperations_[static_cast<size_t>(op)];
}

std::string_view ApiDelayRangeString(ApiDelayRange range) {
  if (range < 0 || range >= ApiDelayMax) return {};
  return kDelayRanges[range];
}

std::string_view PluginTypeString(PluginType type) {
  for (const Named& p : kPluginTypes)
    if (p.value == type) return p.text;
  return {};
}

std::string ServiceKey::String() const { return fmt::format("{{namespace: \"{}\", service: \"{}\"}}", Namespace, Service); }

std::string ServiceEventKey::String(Version version) const {
  // The version affects only the event part of the text.
  return fmt::format("{{namespace: \"{}\", service: \"{}\", event: {}}}", Key.Namespace, Key.Service,
                     Tables::Of(version).EventTypeString(Type));
}

std::string InstanceKey::String() const { return fmt::format("{{service: {}, host: {}, port: {}}}", Key.String(), Host, Port); }

}  // namespace vestrel::model
