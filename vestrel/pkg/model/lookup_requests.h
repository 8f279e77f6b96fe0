// The consumer side's lookup requests: one instance, the routed instances, all instances,
// services of a business, callee initialisation. Each is checked by its Validate before the
// engine acts on it; a failure is a client error with code 1001 (ErrCodeAPIInvalidArgument)
// whose cause lists every failed rule, in the rule order (collected error).
//
// A request and its answer belong to one task during the call; the engine builds the answer in
// the request's own slot, so a second call with the same request overwrites it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/request_options.h"

namespace vestrel::model {

// What metadata routing falls back to when no instance matches.
using FailOverHandler = int;
inline constexpr FailOverHandler GetOneHealth = 1;       // the cluster without the metadata condition
inline constexpr FailOverHandler NotContainMetaKey = 2;  // instances with none of the requested keys
inline constexpr FailOverHandler CustomMeta = 3;         // instances that match Meta

struct FailOverDefaultMetaConfig {
  FailOverHandler Type = 0;
  StringMap Meta;
};

// The looked-up service of a sliced lookup: "<service>.<slice>", the service alone without one.
std::string SlicedServiceName(std::string_view service, std::string_view slice);

// What the three instance lookups share: the destination service, its slice, and the slot in
// which the engine builds the answer.
struct InstanceLookupRequest : ServiceMetadata, CallOptions {
  uint64_t FlowID = 0;
  std::string Service;
  std::string Namespace;
  // When set, the looked-up service is "<Service>.<Slice>".
  std::string Slice;

  const std::string& GetService() const override { return Service; }
  const std::string& GetNamespace() const override { return Namespace; }
  InstancesResponse& GetResponse() { return response_; }
  const InstancesResponse& GetResponse() const { return response_; }
  void SetSlice(std::string slice) { Slice = std::move(slice); }
  // The service the engine looks up and names in the answer.
  std::string LookupService() const { return SlicedServiceName(Service, Slice); }

 private:
  InstancesResponse response_;
};

// The routed lookups: metadata to match, the calling service, a canary label.
struct RoutedLookupRequest : InstanceLookupRequest {
  StringMap Metadata;
  // The calling service; its routing rule is loaded too when its namespace and service are set.
  std::optional<ServiceInfo> SourceService;
  std::string Canary;

  const StringMap& GetMetadata() const override { return Metadata; }
  const std::string& GetCanary() const { return Canary; }
  void SetCanary(std::string canary) { Canary = std::move(canary); }
};

struct GetOneInstanceRequest : RoutedLookupRequest {
  bool EnableFailOverDefaultMeta = false;
  FailOverDefaultMetaConfig FailOverDefaultMeta;
  std::string HashKey;  // bytes
  uint64_t HashValue = 0;
  // Replicas a hash-based balancer returns besides the chosen instance.
  int ReplicateCount = 0;
  // Empty: the configured default balancer.
  std::string LbPolicy;
};

struct GetInstancesRequest : RoutedLookupRequest {
  // Not consulted by this engine.
  bool IncludeCircuitBreakInstances = false;
  bool IncludeUnhealthyInstances = false;
  // Return the instances without routing.
  bool SkipRouteFilter = false;
};

// Every instance of the service, without routing.
struct GetAllInstancesRequest : InstanceLookupRequest {
  // Always none, so the metadata rule never fails for it.
  const StringMap& GetMetadata() const override;
};

// The service list of a business; the engine keys it by Namespace and Business, and
// EnableBusiness and Metadata take part only in the validation.
struct GetServicesRequest : CallOptions {
  uint64_t FlowID = 0;
  bool EnableBusiness = false;
  std::string Business;
  std::string Namespace;
  StringMap Metadata;
};

// Loads a callee service ahead of its first use.
struct InitCalleeServiceRequest {
  std::string Namespace;
  std::string Service;
  std::optional<cx_common::Duration> Timeout;
};

// The service-and-metadata rules with `prefix` before each message: an empty service, an empty
// namespace, an empty metadata key; the collected error of the failed ones, or none.
std::optional<cx_common::Error> ValidateServiceMetadata(std::string_view prefix, const ServiceMetadata& svc);

// The checks of each request; an absent request fails with "<type> can not be nil".
cx_common::Status Validate(const GetOneInstanceRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const GetInstancesRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const GetAllInstancesRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const GetServicesRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const InitCalleeServiceRequest* request, Version version = Version::kCurrent);

// The lookup rules shared with the rule request: absent, then the service-and-metadata check
// under the type name.
cx_common::Status ValidateLookup(std::string_view typeName, const ServiceMetadata* request, Version version);

}  // namespace vestrel::model
