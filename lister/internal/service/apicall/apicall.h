// The lister's calls to the control plane: reports of a job's progress, state, scan and slice
// counts, stop reason and result-file upload state, and the queries of a job's state, its
// temporary credentials and the account area. ApiCall implements them over one control-plane
// Client, with the tries, log records and metrics each call has; no call pauses between tries.
//
// One ApiCall serves the whole process and is safe for concurrent use: it shares only the
// client, which keeps no per-request state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/dravo/dravo.h"

namespace lister::service::models::task {
class Task;
}

namespace lister::service::apicall {

namespace dravo = ::lister::service::models::dravo;

class ApiCallIf {
 public:
  virtual ~ApiCallIf() = default;
  virtual cx_common::Result<std::shared_ptr<dravo::DescribeAccountInfoResp>> DescribeAccountInfo() = 0;
  virtual cx_common::Result<std::shared_ptr<dravo::DescribeTmpSecretResp>> DescribeTmpSecret(const std::string& jobId) = 0;
  // The job's state as a TaskState value. An answer without job information or whose status is
  // not a number is the error "job state unknown: ..." of kind not found (the job may be asked about
  // again later); a failed call has the call's error.
  virtual cx_common::Result<int32_t> GetStatus(const std::string& jobId) = 0;
  // The listed description whose "JobId" is `jobId`, or nullopt; an error also when the job is
  // listed but its description does not decode.
  virtual cx_common::Result<std::optional<dravo::JobInfo>> GetTask(const std::string& jobId) = 0;
  virtual cx_common::Status ReportJobScanInfo(const std::string& jobId, int64_t fitNum, int64_t scanNum) = 0;
  virtual cx_common::Status ReportJobSliceInfo(const std::string& jobId, const std::string& jobName, int64_t pidNum,
                                               int64_t fileNum, int64_t size) = 0;
  virtual cx_common::Status ReportJobStopReason(const std::string& jobId, const std::string& stopReason) = 0;
  virtual bool ReportTaskProgress(models::task::Task& task, const cx_logger::Logger& logger) = 0;
  virtual bool ReportTaskResultUploadState(const std::string& jobId, const std::string& state) = 0;
  // Whether the control plane accepted the state (its answer's result code), or the error.
  virtual cx_common::Result<bool> ReportTaskState(const std::string& jobId, const std::string& state) = 0;
};

// What the calls take from outside; every member has a default for the running lister.
struct Options {
  cx_logger::Logger logger;  // the application logger
  // Times the calls; the progress report's pause before its first try sleeps on it. Null: the
  // system clock.
  cx_common::ClockPtr clock = nullptr;
  // listerInfo.Mode (1: outer mode), read at each report.
  std::function<int()> mode;
  // global_conf.SpeedPodUnit, read at each report.
  std::function<int64_t()> speedPodUnit;
};

// Fills the members left empty with the lister's defaults (configuration, real time).
Options WithDefaults(Options options);

class ApiCall final : public ApiCallIf {
 public:
  ApiCall(std::shared_ptr<dravo::Client> client, Options options);

  cx_common::Result<std::shared_ptr<dravo::DescribeAccountInfoResp>> DescribeAccountInfo() override;
  cx_common::Result<std::shared_ptr<dravo::DescribeTmpSecretResp>> DescribeTmpSecret(const std::string& jobId) override;
  cx_common::Result<int32_t> GetStatus(const std::string& jobId) override;
  cx_common::Result<std::optional<dravo::JobInfo>> GetTask(const std::string& jobId) override;
  cx_common::Status ReportJobScanInfo(const std::string& jobId, int64_t fitNum, int64_t scanNum) override;
  cx_common::Status ReportJobSliceInfo(const std::string& jobId, const std::string& jobName, int64_t pidNum,
                                       int64_t fileNum, int64_t size) override;
  cx_common::Status ReportJobStopReason(const std::string& jobId, const std::string& stopReason) override;
  bool ReportTaskProgress(models::task::Task& task, const cx_logger::Logger& logger) override;
  bool ReportTaskResultUploadState(const std::string& jobId, const std::string& state) override;
  cx_common::Result<bool> ReportTaskState(const std::string& jobId, const std::string& state) override;

  const std::shared_ptr<dravo::Client>& Client() const { return client_; }

 private:
  std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) const;

  std::shared_ptr<dravo::Client> client_;
  Options opts_;
};

// The quenlor_cloud section as the client needs it.
struct CloudSettings {
  std::string SecretId, SecretKey, Host;
  // "HTTPS"; "HTTP" only where the section asks for it (Scheme) and Host is a loopback address,
  // as for a control plane stand-in on the same host: signed calls never cross a network in clear.
  std::string Scheme = "HTTPS";
};
CloudSettings CloudSettingsFromConfig();
// Whether `host` ("name" or "name:port") names this host's loopback interface.
bool IsLoopbackHost(std::string_view host);
// The section for a log line, its secret key masked.
cx_logger::Field CloudSettingsField(const CloudSettings& s);

// The lister's control-plane client: the section's credential and endpoint, POST over HTTPS,
// 60 s, HALVERN-HMAC-SHA256, "zh-CN", no region breaker, no retries. `transport` and `scheme`
// are for tests (a private CA, the plain-HTTP stand-in).
std::shared_ptr<dravo::Client> BuildClient(const CloudSettings& s, fennic::TransportPtr transport = nullptr,
                                           const std::string& scheme = "HTTPS");

// Sets the logger of the process-wide calls; to be called before the first GetApiCall.
void SetProcessLogger(cx_logger::Logger logger);

// The process-wide calls, built on the first use from the configuration. A replaceable
// function value: tests install their own.
extern std::function<std::shared_ptr<ApiCallIf>()> GetApiCall;

}  // namespace lister::service::apicall
