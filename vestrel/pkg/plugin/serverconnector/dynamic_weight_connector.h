// The asynchronous dynamic-weight connector the server connector hands out: query handlers per
// service, whose answers come back as service events, and instance load reports, both sent by
// the connector's own tasks. Callers only file work, so every operation returns at once and may
// be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"

namespace vestrel::plugin::serverconnector {

// The registration of a handler for one service event key.
struct ServiceEventHandler {
  model::ServiceEventKey ServiceEventKey;
  std::string TargetCluster;  // "discover" or "builtin"; the dynamic-weight connector does not read it
  std::chrono::nanoseconds RefreshInterval{0};
  std::shared_ptr<localregistry::common::EventHandler> Handler;
};

class DynamicWeightConnector {
 public:
  virtual ~DynamicWeightConnector() = default;
  // Drops the key's handler, if any.
  virtual cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key) = 0;
  // Files a query task for the handler's key, replacing one of the same key.
  virtual cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) = 0;
  // Files a report of one instance's metrics.
  virtual cx_common::Status Report(const model::DynamicWeightReportRequest& request) = 0;
};

}  // namespace vestrel::plugin::serverconnector
