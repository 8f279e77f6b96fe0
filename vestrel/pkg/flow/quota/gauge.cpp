#include "vestrel/pkg/flow/quota/gauge.h"

#include "vestrel/pkg/model/engine.h"

namespace vestrel::flow::quota {

void ReportGauge(const RateLimitGauge& gauge, const RateLimitWindow* window) {
  model::Engine* engine = window != nullptr ? window->GetEngine() : nullptr;
  if (engine == nullptr) return;
  // The reporters log their own failures; a quota answer does not depend on its statistics.
  (void)engine->SyncReportStat(model::RateLimitStat, gauge);
}

}  // namespace vestrel::flow::quota
