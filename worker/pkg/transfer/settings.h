// The worker settings the transfer side reads, gathered so that a job's pipeline is built from
// one record (tests give it short pauses, a fake clock, a logger of their own and a pool table of
// their own). FromWorkerConfig reads them from the process's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/transfer/verify.h"

namespace worker::transfer {

class EndpointPoolManager;

inline constexpr int64_t kMinPartSize = 1 << 20;
// The largest file: 10,000 parts of 5 GiB.
inline constexpr int64_t kMaxFileSize = 53'687'091'200'000;
inline constexpr int64_t kMaxParts = 10'000;

struct TransferSettings {
  int FileMigrateTryTimes = 3;                            // attempts of a metadata read and of a chunk
  std::chrono::milliseconds FileMigrateRetryInterval{5000};  // pause after a failed attempt
  // One chunk attempt (download and upload together) may take this floor plus its size over
  // MinPartRate, so that a large part is not cut by a limit meant for small ones.
  std::chrono::milliseconds DownloadPartTimeout{300'000};
  int64_t MinPartRate = 1 << 20;  // bytes per second; 0 or less: the floor alone
  int PerHostMaxIdle = 100;       // part copiers of a job
  int64_t PartSize = kMinPartSize;  // bytes; below kMinPartSize: kMinPartSize
  int64_t TrafficLimit = 0;         // upload speed limit each chunk carries, bits per second
  std::chrono::milliseconds CompleteSlowDownPause{5000};  // between completions the service slowed down
  SampleConf sample;
  cx_common::ClockPtr clock;                // pauses, pacing and chunk times; null: the system clock
  cx_common::ClockPtr tickClock;            // the speed monitor's ticks; null: `clock`
  std::optional<cx_logger::Logger> logger;  // null: the application logger
  EndpointPoolManager* pools = nullptr;     // the part-pool table; null: EPManager

  // The attempt time-out of a chunk of `chunkSize` bytes.
  cx_common::Duration PartAttemptTimeout(int64_t chunkSize) const;
};

// The settings of the process's worker configuration ("globalConf").
TransferSettings FromWorkerConfig();

}  // namespace worker::transfer
