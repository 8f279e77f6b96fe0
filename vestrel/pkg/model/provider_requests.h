// The provider side's records: registering an instance, keeping it alive and taking it away,
// reporting how a call to an instance went, reporting an instance's load for dynamic weighting,
// and the client's report of itself; each with its Validate and a text form that never shows
// an access token.
//
// A failed Validate is a client error with code 1001 (ErrCodeAPIInvalidArgument), the detail
// "fail to validate <type>: " and, as cause, every failed rule's message in rule order.
//
// A record belongs to one task during the call; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/request_options.h"
#include "vestrel/pkg/model/statistics.h"

namespace google::protobuf {
class Message;
}

namespace vestrel::model {

inline constexpr int MinWeight = 0;
inline constexpr int MaxWeight = 10000;
inline constexpr int MinPriority = 0;
inline constexpr int MaxPriority = 9;

struct InstanceLocation {
  std::string Region;
  std::string Zone;
  std::string Campus;
};

// Absent optional fields are left out of the registration, so the registry applies its own
// defaults; a TTL asks for a heartbeat health check with that time to live (seconds).
struct InstanceRegisterRequest : CallOptions {
  std::string Service;
  std::string ServiceToken;
  std::string Namespace;
  std::string Host;
  int Port = 0;
  std::optional<std::string> Protocol;
  std::optional<int> Weight;
  std::optional<int> Priority;
  std::optional<std::string> Version;
  std::optional<StringMap> Metadata;
  std::optional<bool> Healthy;
  std::optional<bool> Isolate;
  std::optional<int> TTL;
  std::optional<InstanceLocation> Location;

  void SetHealthy(bool healthy) { Healthy = healthy; }
  void SetIsolate(bool isolate) { Isolate = isolate; }
  void SetTTL(int ttl) { TTL = ttl; }
  // "{service=s, namespace=n, host=h, port=p}"
  std::string String() const;
};

struct InstanceRegisterResponse {
  std::string InstanceID;
  // The instance was registered already.
  bool Existed = false;
};

// An instance is named by InstanceID or by service, namespace, host and port.
struct InstanceIdentityRequest : CallOptions {
  std::string Service;
  std::string ServiceToken;
  std::string Namespace;
  std::string InstanceID;
  std::string Host;
  int Port = 0;

  // "{service=s, namespace=n, host=h, port=p, instanceID=i}"
  std::string String() const;
};
struct InstanceHeartbeatRequest : InstanceIdentityRequest {};
struct InstanceDeRegisterRequest : InstanceIdentityRequest {};

// One call made to an instance.
class ServiceCallResult : public EmptyInstanceGauge {
 public:
  InstancePtr CalledInstance;
  model::RetStatus RetStatus = static_cast<model::RetStatus>(0);
  std::optional<int32_t> RetCode;
  std::optional<cx_common::Duration> Delay;
  // How many requests the record stands for; absent means one.
  std::optional<int> Requests;

  ServiceCallResult& SetCalledInstance(InstancePtr instance) {
    CalledInstance = std::move(instance);
    return *this;
  }
  ServiceCallResult& SetRetStatus(model::RetStatus status) {
    RetStatus = status;
    return *this;
  }
  ServiceCallResult& SetRetCode(int32_t code) {
    RetCode = code;
    return *this;
  }
  ServiceCallResult& SetDelay(cx_common::Duration delay) {
    Delay = delay;
    return *this;
  }
  void SetRequestCount(int count) { Requests = count; }

  const std::optional<int32_t>& GetRetCode() const { return RetCode; }
  InstancePtr GetCalledInstance() const override { return CalledInstance; }
  model::RetStatus GetRetStatus() const override { return RetStatus; }
  std::optional<cx_common::Duration> GetDelay() const override { return Delay; }
  int32_t GetRetCodeValue() const override { return RetCode.value_or(0); }
  int GetRequestCount() const override { return Requests.value_or(1); }
  // The called instance's; empty (port -1) without one.
  std::string GetService() const override;
  std::string GetNamespace() const override;
  std::string GetHost() const override;
  int GetPort() const override;
  std::string GetID() const;
  cx_common::Status Validate() const override;
};

struct DynamicWeightReportRequest : CallOptions {
  std::string InstanceID;
  std::string Service;
  std::string Namespace;
  std::string Host;
  uint32_t Port = 0;
  std::string VpcId;
  std::string Token;
  std::optional<StringMap> Metrics;

  // Creates the map when it is absent.
  void SetMetric(std::string name, std::string value) {
    if (!Metrics) Metrics.emplace();
    (*Metrics)[std::move(name)] = std::move(value);
  }
  void SetMetrics(StringMap metrics) { Metrics = std::move(metrics); }
  // "{service=s, namespace=n, host=h, port=p, VpcId=v}"
  std::string String() const;
};

struct InstanceWeight {
  std::string InstanceID;
  uint32_t DynamicWeight = 0;
};

struct ReportClientRequest {
  // Empty unless the configuration binds one.
  std::string Host;
  std::string Version;
  // The configured API time-out.
  cx_common::Duration Timeout{0};
  // Stores the registry's answer (a wire message) in the cache directory.
  std::function<cx_common::Status(const google::protobuf::Message&)> PersistHandler;

  // {"Host":"h", "Version":"v"}
  std::string String() const;
};

using RunMode = int;
inline constexpr RunMode ModeNoAgent = 0;
inline constexpr RunMode ModeWithAgent = 1;

struct ReportClientResponse {
  RunMode Mode = ModeNoAgent;
  std::string Host;
  std::string Version;
  std::string Region;
  std::string Zone;
  std::string Campus;
};

// An absent record fails with "<type> can not be nil".
cx_common::Status Validate(const InstanceRegisterRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const InstanceHeartbeatRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const InstanceDeRegisterRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const ServiceCallResult* result, Version version = Version::kCurrent);
cx_common::Status Validate(const DynamicWeightReportRequest* request, Version version = Version::kCurrent);
cx_common::Status Validate(const ReportClientRequest* request, Version version = Version::kCurrent);

}  // namespace vestrel::model
