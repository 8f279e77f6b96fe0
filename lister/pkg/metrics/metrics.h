// The lister's own metric families, on the framework's registry (exposed as cx_service_<name>).
// Every family has the labels model ("lister"), action, Id (the job id; "all" for the job-list
// fetch, "All" for the running-job gauge) and Code.
//
// RegisterListerMetrics runs once at program start; a failed registration is not reported, and
// later updates of that family then do nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::metrics {

inline constexpr const char* kTaskQps = "task_qps";
inline constexpr const char* kTaskRunGauge = "task_run_gauge";
inline constexpr const char* kExceptionTaskCount = "exception_task_count";
inline constexpr const char* kTaskErrorCount = "task_error_count";
inline constexpr const char* kRpcPerformanceHistogram = "rpc_performance_histogram";

void RegisterListerMetrics();

// One observation of an outside call's duration, in whole microseconds.
void ObserveCall(std::string_view action, std::string_view jobId, std::chrono::nanoseconds elapsed);
// One failure of `action`; `code` is empty except where the action defines it.
void CountError(std::string_view action, std::string_view jobId, std::string_view code = "");
// The number of running jobs seen by the latest job-state pass.
void SetRunningJobs(int64_t n);
// A job for which the control plane reported the invalid state 0.
void CountExceptionTask(std::string_view jobId, int32_t state);

// Runs one outside call, observes its duration and, when `countFailure` and the call failed,
// counts the failure; the call's status comes back unchanged.
cx_common::Status TimedCall(std::string_view action, std::string_view jobId, bool countFailure,
                            const std::function<cx_common::Status()>& call);

}  // namespace lister::metrics
