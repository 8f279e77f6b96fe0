/*
 * Records the outcome of an API call, sorts its duration into a bucket and validates watch
 * requests. SetSuccess and SetFail both finish through SetDelay, so the stored delay and its
 * bucket change together.
 */
#include "vestrel/pkg/model/statistics.h"

#include <algorithm>
#include <chrono>

#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::model {

const std::set<MetricType>& MetricTypes() {
  static const std::set<MetricType> kinds{SDKAPIStat,       ServiceStat,   InstanceStat,  SDKCfgStat, CircuitBreakStat,
                                          PluginAPIStat,    LoadBalanceStat, RateLimitStat, RouteStat};
  return kinds;
}

ApiDelayRange GetApiDelayRange(cx_common::Duration delay) {
  using std::chrono::nanoseconds;
  constexpr int64_t kCap = 200'000'000;   // 200 ms: every longer call is in the last bucket
  constexpr int64_t kWidth = 50'000'000;  // 50 ms
  // Clamping first keeps the quotient within 0 to 4: 120 ms gives 120,000,000 / 50,000,000 = 2, 24
  // h is cut to 200 ms and gives 4, and -3 ms becomes 0.
  const int64_t ns = std::clamp<int64_t>(std::chrono::duration_cast<nanoseconds>(delay).count(), 0, kCap);
  return static_cast<ApiDelayRange>(ns / kWidth);
}

void APICallResult::SetSuccess(cx_common::Duration delay) {
  RetStatus = RetSuccess;
  // Resetting the code matters when a record that failed earlier is reused.
  RetCode = ErrCodeSuccess;
  SetDelay(delay);
}

void APICallResult::SetFail(ErrCode code, cx_common::Duration delay) {
  RetStatus = RetFail;
  RetCode = code;
  SetDelay(delay);
}

void APICallResult::SetDelay(cx_common::Duration delay) {
  delay_ = delay;
  DelayRange = GetApiDelayRange(delay);
}

cx_common::Status Validate(const WatchServiceRequest* request, Version version) {
  // Returns at once, since the checks below dereference the request.
  if (request == nullptr)
    return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "WatchServiceRequest can not be nil"));
  // Gathers the problems instead of stopping at the first, so a key with both parts empty reports
  // both.
  CollectedError errs;
  // These two messages carry no type name, unlike the other requests' messages.
  if (request->Key.Namespace.empty()) errs.Append("namespace is empty");
  if (request->Key.Service.empty()) errs.Append("service is empty");
  if (errs.Empty()) return cx_common::Ok();
  return cx_common::Fail(
      NewSDKError(version, ErrCodeAPIInvalidArgument, errs.ToError(), "fail to validate WatchServiceRequest"));
}

}  // namespace vestrel::model
