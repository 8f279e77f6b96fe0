// The registry lookup of the internal storage client: the part of the registry client's consumer
// API that it uses, and the process-wide registry service over it.
//
// The registry client itself lives elsewhere; it plugs in through SetNewConsumerAPIByConfig (tests
// plug in a double the same way). Until one is set, creating the registry service fails with a
// clear error and every registry-backed request fails with it.
//
// Every function here is safe for concurrent use. The registry service is created at most once
// per process: callers that arrive during the creation wait for it and share the result. A failed
// creation leaves it absent, so that a later request tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/api/consumer.h"

namespace internal_trelkit {

// The registry client's consumer interface, shared with every other caller of the registry.
using vestrel::api::ConsumerAPI;
using vestrel::api::ConsumerAPIPtr;
using vestrel::api::GetOneInstanceRequest;
using vestrel::api::Instance;
using vestrel::api::InstancesResponse;
using vestrel::api::kRetFail;
using vestrel::api::kRetSuccess;
using vestrel::api::ServiceCallResult;

// Creates the consumer API from the registry client's default configuration. Replacing it affects
// only a registry service created afterwards. Returns the previous factory.
using ConsumerAPIFactory = std::function<cx_common::Result<ConsumerAPIPtr>()>;
ConsumerAPIFactory SetNewConsumerAPIByConfig(ConsumerAPIFactory factory);

// The registry client's own loggers go below this directory (relative to the working directory).
inline constexpr char kVestrelLogDir[] = "vestrel";
inline constexpr int kVestrelLogLevel = 2;  // info

// The process-wide registry service.
class VestrelService {
 public:
  virtual ~VestrelService() = default;
  virtual void Destroy() = 0;
  // The first instance the registry chooses for (namespace, service).
  virtual cx_common::Result<Instance> GetOneInstance(const std::string& ns, const std::string& service) = 0;
  // Reports one successful call to `instance` that took `delay`.
  virtual cx_common::Status UpdateServiceCallResult(const Instance& instance, std::chrono::nanoseconds delay) = 0;
};

// The registry service, created on the first call. Its errors are the caller's to handle: a
// registry that cannot be reached fails the request, not the process.
cx_common::Result<VestrelService*> GetVestrelService();
// How many times the registry service was created in this process (for start-up checks and
// tests).
int VestrelServiceCreations();
// Shutdown: destroys the registry service's client (its threads joined) and keeps the service, so
// that a request still running or coming later fails with the client's error instead of reaching
// a freed service or starting a new client. Safe while lookups run; a second call does nothing.
void CloseVestrelService();
// Destroys the process-wide registry service so that the next call creates it anew. For tests and
// orderly shut-down only: no lookup may be running.
void ResetVestrelService();

// The plain standard-error log of the registry lookups, each line prefixed with the local date
// and time. The sink (default: standard error) receives whole lines without the prefix.
using RegistryLogSink = std::function<void(const std::string& line)>;
RegistryLogSink SetRegistryLogSink(RegistryLogSink sink);

// "1.5ms", "2s", "750ns": a duration as a number with its unit.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace internal_trelkit
