// The worker's record of its own load: host samples (memory, load per processor, connection
// count, transmit speed) taken every 5 s, the frags and files in flight overall and per job, and
// the one decision OverLoad, which stops frag intake for a job. The host samples feed only the
// slow rule (every 60 s) that may raise the worker's file allowance; the reports to the lister
// read CpuLoad, Mem and TxSpeed.
//
// The host is read through HostSampler so that tests inject figures; the system's sampler reads
// /proc (meminfo, loadavg, net/tcp, net/tcp6, net/dev) and runs no command.
//
// OverLoad, the counters and TxSpeed do no input or output and are safe from any task; each host
// sample is one atomic value with one writer (the 5 s loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"
#include "framework/cx_logger/logger.h"

namespace worker::loadmanager {

// The counters of one network interface (only the bytes sent are used).
struct NetCounter {
  std::string name;
  uint64_t bytesSent = 0;
};

class HostSampler {
 public:
  virtual ~HostSampler() = default;
  // Used memory of the host in percent (0 to 100); empty when it cannot be read.
  virtual std::optional<double> MemUsedPercent() = 0;
  // The 1-minute load average; empty when it cannot be read.
  virtual std::optional<double> LoadAverage1() = 0;
  // Logical processors available to the process (at least 1).
  virtual int Processors() = 0;
  // Network connections of the host.
  virtual cx_common::Result<int64_t> Connections() = 0;
  virtual cx_common::Result<std::vector<NetCounter>> NetCounters() = 0;
  // Hands freed heap memory back to the operating system.
  virtual void ReleaseMemory() = 0;
};

// The system's sampler over /proc.
std::shared_ptr<HostSampler> SystemSampler();

// ---- readers of the /proc texts (pure, for tests) ---------------------------------------------

// Connection entries of a /proc/net/tcp or /proc/net/tcp6 text: its lines after the header that
// hold an entry ("  0: 0100007F:0016 ...").
int64_t CountSocketEntries(std::string_view text);
// The entries of every file; a file that cannot be read is skipped (tcp6 is absent on hosts
// without IPv6), and an error only when none could be read.
cx_common::Result<int64_t> CountConnections(const std::vector<std::string>& paths);
// The per-interface bytes sent of a /proc/net/dev text.
cx_common::Result<std::vector<NetCounter>> ParseNetDev(std::string_view text);
// Used memory in percent from a /proc/meminfo text: (MemTotal - MemAvailable) / MemTotal.
std::optional<double> ParseMemUsedPercent(std::string_view text);
// The first field of a /proc/loadavg text.
std::optional<double> ParseLoadAverage1(std::string_view text);

// ---- the load manager -------------------------------------------------------------------------

struct Limits {
  int64_t BaseWorkerMaxConcurrentFileNum = 5000;  // files in flight on the worker, before the factor
  int64_t TaskMaxFileNum = 1000;                  // files in flight per job
  int64_t MaxValidFileLoad = 1;                   // ceiling for the factor's growth
  std::string NetIfName;                          // interface whose transmit speed is sampled
};

class LoadStatistic {
 public:
  virtual ~LoadStatistic() = default;
  virtual double CpuLoad(const cx_common::ContextPtr& ctx) = 0;
  virtual void FileDec(int64_t num) = 0;
  virtual void FileDecWithTaskId(const std::string& jobId, int64_t num) = 0;
  virtual void FileInc(int64_t num) = 0;
  virtual void FileIncWithTaskId(const std::string& jobId, int64_t num) = 0;
  virtual void FragDec() = 0;
  virtual void FragInc() = 0;
  virtual int64_t GetFileNum(const cx_common::ContextPtr& ctx) = 0;
  virtual double Mem(const cx_common::ContextPtr& ctx) = 0;
  virtual bool OverLoad(const cx_common::ContextPtr& ctx, const std::string& jobId) = 0;
  virtual int64_t TxSpeed(const cx_common::ContextPtr& ctx) = 0;
  virtual int64_t TxSpeedStat(const cx_common::ContextPtr& ctx) = 0;
};

inline constexpr double kMemOverLoadPercent = 85;
inline constexpr double kCpuOverLoadPerProcessor = 2;
inline constexpr double kNetOverLoadConnections = 40000;
inline constexpr double kMemReleasePercent = 80;
inline constexpr double kFactorGrowth = 1.1;

class loadManager final : public LoadStatistic {
 public:
  loadManager(Limits limits, std::shared_ptr<HostSampler> sampler, cx_common::ClockPtr clock, cx_logger::Logger log);
  ~loadManager() override;  // ends the loops started by Start and waits for them
  loadManager(const loadManager&) = delete;
  loadManager& operator=(const loadManager&) = delete;

  double CpuLoad(const cx_common::ContextPtr& ctx) override;
  void FileDec(int64_t num) override;
  void FileDecWithTaskId(const std::string& jobId, int64_t num) override;
  void FileInc(int64_t num) override;
  void FileIncWithTaskId(const std::string& jobId, int64_t num) override;
  void FragDec() override;
  void FragInc() override;
  int64_t GetFileNum(const cx_common::ContextPtr& ctx) override;
  double Mem(const cx_common::ContextPtr& ctx) override;
  bool OverLoad(const cx_common::ContextPtr& ctx, const std::string& jobId) override;
  int64_t TxSpeed(const cx_common::ContextPtr& ctx) override;
  int64_t TxSpeedStat(const cx_common::ContextPtr& ctx) override;

  // The host rule that gates the factor's growth; each comparison strict.
  bool BaseOverLoad(const cx_common::ContextPtr& ctx);

  // One pass of the 5 s loop and of the 60 s loop, without their sleep.
  void SamplePass();
  void GrowPass();
  // Starts both loops, each on a ticker of its own that runs once at once, until `ctx` ends or the
  // manager goes away.
  void Start(const cx_common::ContextPtr& ctx);

  double ValidFileLoad() const { return validFileLoad_.load(); }
  int64_t FragNum() const { return fragNum_.load(); }
  std::optional<int64_t> JobFileNum(const std::string& jobId) const;

 private:
  // One pass of a loop; a throw out of it is logged with `crashMessage` and the loop goes on.
  void RunPass(const char* crashMessage, void (loadManager::*pass)());
  std::vector<cx_logger::Field> InfoFields() const;

  const Limits limits_;
  const std::shared_ptr<HostSampler> sampler_;
  const cx_common::ClockPtr clock_;
  const cx_logger::Logger log_;

  std::atomic<double> net_{0};
  std::atomic<double> cpuLoad_{0};
  std::atomic<double> memUsed_{0};
  std::atomic<int64_t> txSpeed_{0};
  cx_common::TimePoint lastTime_{};  // of the 5 s loop alone
  NetCounter lastNetIOStat_;
  std::atomic<int64_t> fragNum_{0};
  std::atomic<int64_t> fileNum_{0};
  std::atomic<double> validFileLoad_{1.0};
  cx_common::ConcurrentMap<std::string, int64_t> fileWithTaskIds_;
  std::mutex mu_;  // serialises changes of fileWithTaskIds_

  cx_common::ContextPtr loopCtx_;
  cx_common::CancelFunc stopLoops_;
  std::vector<std::unique_ptr<cx_common::Ticker>> loops_;
};

// The process's manager, set once by InitLoadManager; null before.
std::shared_ptr<LoadStatistic> LoadManager();
// Makes the manager with the system's sampler and starts its loops; later calls do nothing.
void InitLoadManager(const Limits& limits, cx_logger::Logger log);

}  // namespace worker::loadmanager
