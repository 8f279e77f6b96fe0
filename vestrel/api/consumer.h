// The consumer side of the registry client: finding the instances of a registered service and
// reporting how each call to one of them went, which feeds the client's statistics and circuit
// breakers. Callers (the internal storage client's endpoint lookup, the worker's route-service
// wrapper) hold a ConsumerAPI and never see how it reaches the registry, so that they and their
// tests work the same over the registry client and over a stand-in (testing/vestrel).
//
// A ConsumerAPI is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace vestrel::api {

// One registered instance of a service, as the registry lists it (the fields callers read).
struct Instance {
  std::string Id;
  std::string Host;  // the address text the instance registered ("10.0.0.7", "::1", or a name)
  uint32_t Port = 0;

  const std::string& GetId() const { return Id; }
  const std::string& GetHost() const { return Host; }
  uint32_t GetPort() const { return Port; }
  bool operator==(const Instance&) const = default;
};

// A lookup of one routed, load-balanced instance.
struct GetOneInstanceRequest {
  int64_t FlowID = 0;  // tells the lookups of one caller apart in the client's logs
  std::string Namespace;
  std::string Service;
  std::string LbPolicy;  // empty: the service's own
};

// A lookup of every routed instance.
struct GetInstancesRequest {
  int64_t FlowID = 0;
  std::string Namespace;
  std::string Service;
};

// The answer of a lookup; for GetOneInstance the chosen instance comes first.
struct InstancesResponse {
  int64_t FlowID = 0;
  std::vector<Instance> Instances;
};

// How a call ended, as the breakers count it.
inline constexpr int kRetSuccess = 1;
inline constexpr int kRetFail = 2;

struct ServiceCallResult {
  Instance CalledInstance;
  int RetStatus = 0;  // kRetSuccess or kRetFail
  int32_t RetCode = 0;
  std::chrono::nanoseconds Delay{0};
};

class ConsumerAPI {
 public:
  virtual ~ConsumerAPI() = default;
  virtual cx_common::Result<InstancesResponse> GetOneInstance(const GetOneInstanceRequest& request) = 0;
  virtual cx_common::Result<InstancesResponse> GetInstances(const GetInstancesRequest& request) = 0;
  // Fails when the consumer is no longer usable or the result is not one (no instance, say).
  virtual cx_common::Status UpdateServiceCallResult(const ServiceCallResult& result) = 0;
  // Ends the consumer's engine and plugins; calls after it fail.
  virtual void Destroy() = 0;
};
using ConsumerAPIPtr = std::shared_ptr<ConsumerAPI>;

// The level that switches the client's loggers off.
inline constexpr int kLoggerLevelOff = 6;

// Sets the level of the older client version's loggers (statistics report, base, detection,
// statistics, network, in this order); the collected refusals of the loggers that did not take it,
// each after "fail to set <kind> loglevel". The current version's loggers keep their levels.
cx_common::Status SetLoggersLevel(int level);
// The level set last (the client's loggers start at it).
int LoggersLevel();

// A consumer of the older client version ("0.10.3") on its default configuration and the
// built-in servers of the join point "default"; the start-up error when the client cannot start.
// Each call starts a client of its own.
cx_common::Result<ConsumerAPIPtr> NewConsumerAPI();

}  // namespace vestrel::api
