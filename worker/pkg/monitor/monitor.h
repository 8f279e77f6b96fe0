// The worker's reporter of per-job request counts and traffic into a time-series database.
//
// Only its entry points are live: the downloaders, the file pipeline and the uploader fetch the
// process's handler with GetMonitor and call Report once per source request ("download-qps") and
// once per destination upload request ("upload-qps"). Report and ScheduleReport do nothing, so
// nothing is collected and nothing is sent. The write path (DoReport, WriterData, DoPut,
// ExistMetrics, BuildMetrics) is complete for a reporter that would fill and flush the cache.
//
// The database's password goes out only over https: with the plain-http scheme the requests carry
// no credentials at all (and the handler says so once when it is made), since basic
// authentication over plain http hands the password to anyone on the path.
//
// GetMonitor is safe for concurrent first calls (the handler is made once); a Handler is safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"

namespace worker::monitor {

inline constexpr std::string_view kMetricName = "dravo_monitor";

// Counts of one cache entry, by name ("<kind>-<unix seconds>...").
struct MData {
  std::map<std::string, int64_t> Data;
  std::mutex DataLock;
  int64_t TimeValue = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual cx_common::Status BuildMetrics() = 0;
  virtual cx_common::Status DoPut(const std::string& body) = 0;
  virtual cx_common::Status DoReport(const std::string& key, MData* data) = 0;
  virtual cx_common::Result<bool> ExistMetrics(const std::string& jobId) = 0;
  virtual void Report(const std::string& jobId, int64_t value, const std::string& name) = 0;
  virtual void ScheduleReport() = 0;
  virtual cx_common::Result<bool> WriterData(const std::string& jobId, const std::string& content) = 0;
};

// The "globalConf" keys the monitor reads; none has a default.
struct MonitorConf {
  std::string TevrinUser;
  std::string TevrinPassword;  // never logged
  std::string Host;
  int Port = 0;
  int64_t HttpClientTimeOut = 0;  // milliseconds per request; 0: none
  int64_t HttpIdleConn = 0;       // idle connections kept
  int32_t RefreshInterval = 0;
  int32_t ExpireDay = 0;
  // "http" (no credentials are sent) or "https".
  std::string Scheme = "http";
  std::string CaFile;  // certificate authorities for https; empty: the system's
};

class Handler final : public Service {
 public:
  // `transport` null: a network client with the configured time-out and idle connections.
  Handler(MonitorConf conf, fennic::TransportPtr transport = nullptr, std::optional<cx_logger::Logger> logger = {});

  cx_common::Status BuildMetrics() override;
  cx_common::Status DoPut(const std::string& body) override;
  cx_common::Status DoReport(const std::string& key, MData* data) override;
  cx_common::Result<bool> ExistMetrics(const std::string& jobId) override;
  void Report(const std::string& jobId, int64_t value, const std::string& name) override;
  void ScheduleReport() override;
  cx_common::Result<bool> WriterData(const std::string& jobId, const std::string& content) override;

  // The cache DoReport empties; nothing fills it in this worker.
  void PutCache(const std::string& key, std::shared_ptr<MData> data);
  size_t CacheSize() const;

 private:
  std::string BaseUrl() const;
  fennic::Request NewRequest(std::string method, std::string url, std::string body) const;

  std::map<std::string, std::shared_ptr<MData>> Cache;
  mutable std::mutex Lock;
  fennic::TransportPtr Client;
  int32_t ExpireDay;
  int32_t RefreshInterval;
  std::string UserName;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string Scheme;
  std::chrono::milliseconds Timeout;
  cx_logger::Logger logger_;
};

// The configuration the process's handler is made with; set at start-up, before the first
// GetMonitor (a later call changes nothing for a handler made already).
void SetMonitorConf(MonitorConf conf);

// The process's handler, made on the first call (which also calls ScheduleReport and logs
// "GetMonitor init finish...").
std::shared_ptr<Service> GetMonitor();

}  // namespace worker::monitor
