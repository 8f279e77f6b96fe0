// The registry client's flow engine as its plugins and the value context see it. The engine
// itself (its assembly, lookups and provider calls) implements this; the operations are added
// here as the parts that call them are built.
#pragma once

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::model {

struct GetOneInstanceRequest;
struct InstancesResponse;
class ServiceCallResult;

class Engine {
 public:
  virtual ~Engine() = default;

  // Hands a statistics record to every reporter of the configured chain, in order, on the
  // caller's thread; a kind outside the valid set fails with 1001 "invalid report metric type".
  virtual cx_common::Status SyncReportStat(MetricType type, const InstanceGauge& stat) = 0;

  // Looks up one instance and builds the answer in the request's own slot, which the result
  // points to; the chosen instance comes first. The registry client's connection manager finds
  // the servers of the registry's own services this way.
  virtual cx_common::Result<const InstancesResponse*> SyncGetOneInstance(GetOneInstanceRequest& request) = 0;
  // Records how a call to an instance went (breakers and detectors count it).
  virtual cx_common::Status SyncUpdateServiceCallResult(const ServiceCallResult& result) = 0;
};

}  // namespace vestrel::model
