// The registry client's flow engine as its plugins and the value context see it. The engine
// itself (its assembly, lookups and provider calls) implements this; the operations are added
// here as the parts that call them are built.
#pragma once

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/statistics.h"

namespace vestrel::model {

class Engine {
 public:
  virtual ~Engine() = default;

  // Hands a statistics record to every reporter of the configured chain, in order, on the
  // caller's thread; a kind outside the valid set fails with 1001 "invalid report metric type".
  virtual cx_common::Status SyncReportStat(MetricType type, const InstanceGauge& stat) = 0;
};

}  // namespace vestrel::model
