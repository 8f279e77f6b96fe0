/*
 * Registers the lister's metric families and updates them by name: an update looks up the series
 * for its label values and changes it. When the lookup yields nothing, the update does nothing and
 * the caller gets no error. TimedCall wraps an outside call and feeds the duration histogram and,
 * on request, the error counter.
 */
#include "lister/pkg/metrics/metrics.h"

#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_prom/cx_prom.h"

namespace lister::metrics {
namespace {

const std::vector<std::string> kLabels = {"model", "action", "Id", "Code"};

// The values pair with kLabels by position, so both lists must change together; an action without
// a code still passes "" to keep four values.
std::vector<std::string> Values(std::string_view action, std::string_view id, std::string_view code) {
  return {"lister", std::string(action), std::string(id), std::string(code)};
}

}  // namespace

void RegisterListerMetrics() {
  (void)cx_prom::RegisterCounter(kTaskQps, kLabels);
  (void)cx_prom::RegisterGauge(kTaskRunGauge, kLabels);
  (void)cx_prom::RegisterCounter(kExceptionTaskCount, kLabels);
  (void)cx_prom::RegisterCounter(kTaskErrorCount, kLabels);
  // These bounds sit below one microsecond on purpose: the dashboards read sum and count only.
  (void)cx_prom::RegisterHistogram(kRpcPerformanceHistogram, std::vector<double>{0.9, 0.95, 0.99, 0.999}, kLabels);
}

void ObserveCall(std::string_view action, std::string_view jobId, std::chrono::nanoseconds elapsed) {
  if (auto h = cx_prom::GetHistogramWithValues(kRpcPerformanceHistogram, Values(action, jobId, ""))) {
    // The integer division comes before the cast, so 2'500'999 ns is observed as 2500.
    h->Observe(static_cast<double>(elapsed.count() / 1000));
  }
}

void CountError(std::string_view action, std::string_view jobId, std::string_view code) {
  if (auto c = cx_prom::GetCounterWithValues(kTaskErrorCount, Values(action, jobId, code))) c->Inc();
}

void SetRunningJobs(int64_t n) {
  if (auto g = cx_prom::GetGaugeWithValues(kTaskRunGauge, Values("GetState", "All", ""))) g->Set(static_cast<double>(n));
}

void CountExceptionTask(std::string_view jobId, int32_t state) {
  if (auto c = cx_prom::GetCounterWithValues(kExceptionTaskCount, Values("GetState", jobId, std::to_string(state)))) {
    c->Inc();
  }
}

cx_common::Status TimedCall(std::string_view action, std::string_view jobId, bool countFailure,
                            const std::function<cx_common::Status()>& call) {
  auto start = cx_common::SystemClock()->Now();
  cx_common::Status st = call();
  ObserveCall(action, jobId, cx_common::SystemClock()->Now() - start);
  // The failure is counted under an empty Code, whatever error the call returned.
  if (!st && countFailure) CountError(action, jobId);
  return st;
}

}  // namespace lister::metrics
