// The five logger slots of one client version (base, stat, statReport, detect, network) and the
// table of named logger creators that fill them.
//
// Each client version of the process has its own registry (Loggers): while the process starts,
// the file-logger kind registers itself under its creator name ("zaplog") in both, which fills
// all five slots with their default loggers, writing below "./vestrel/log/". Explicit
// configuration replaces a slot's logger later; the current version then closes the logger it
// replaced, the older one leaves it open.
//
// Slots are atomic: any thread reads a slot without a lock and sees a replacement at once. A
// replaced logger is closed (current version) but stays allocated as long as the registry, so a
// task that read the slot just before the swap still holds a valid logger; replacements come from
// configuration only, so few are ever kept. The creator table is guarded by a mutex (it is written
// at start-up only, so the lock is never contended).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::log {

enum LoggerKind : int {
  BaseLogger = 0,
  StatLogger = 1,
  StatReportLogger = 2,
  DetectLogger = 3,
  NetworkLogger = 4,
  MaxLogger = 5,
};

// "base", "stat", "statReport", "detect", "network".
std::string_view LoggerKindName(LoggerKind kind);

// The creator name of the file-logger kind, whose registration configures the default loggers.
inline constexpr std::string_view kDefaultLoggerCreator = "zaplog";

// (logger name, options, default level) → logger.
using LoggerCreator =
    std::function<cx_common::Result<std::shared_ptr<Logger>>(const std::string& name, const Options& options, int defaultLevel)>;

// The default options of a kind: its file below "./vestrel/log/", 50 MB, 30 days, 5 backups,
// level 2, errors to "stderr".
Options DefaultOptions(LoggerKind kind);

class LoggerRegistry {
 public:
  explicit LoggerRegistry(model::Version version);
  LoggerRegistry(const LoggerRegistry&) = delete;
  LoggerRegistry& operator=(const LoggerRegistry&) = delete;

  model::Version ClientVersion() const { return version_; }

  // Stores the creator (replacing one of the same name). Under the default creator's name it then
  // configures the five default loggers; when one of them fails the process writes
  // "RegisterLoggerCreator failed, errs is <errors>" to standard error and ends with status 1.
  void RegisterLoggerCreator(std::string name, LoggerCreator creator);

  // Makes a logger for the kind with the named creator and puts it into the kind's slot. Invalid
  // options fail with code 1002, an unknown creator with 1003; the slot then keeps its logger.
  cx_common::Status ConfigLogger(LoggerKind kind, std::string_view creatorName, const Options& options);
  cx_common::Status ConfigBaseLogger(std::string_view creatorName, const Options& options) {
    return ConfigLogger(BaseLogger, creatorName, options);
  }
  cx_common::Status ConfigStatLogger(std::string_view creatorName, const Options& options) {
    return ConfigLogger(StatLogger, creatorName, options);
  }
  cx_common::Status ConfigStatReportLogger(std::string_view creatorName, const Options& options) {
    return ConfigLogger(StatReportLogger, creatorName, options);
  }
  cx_common::Status ConfigDetectLogger(std::string_view creatorName, const Options& options) {
    return ConfigLogger(DetectLogger, creatorName, options);
  }
  cx_common::Status ConfigNetworkLogger(std::string_view creatorName, const Options& options) {
    return ConfigLogger(NetworkLogger, creatorName, options);
  }
  cx_common::Status ConfigDefaultBaseLogger(std::string_view creatorName) {
    return ConfigLogger(BaseLogger, creatorName, DefaultOptions(BaseLogger));
  }
  cx_common::Status ConfigDefaultStatLogger(std::string_view creatorName) {
    return ConfigLogger(StatLogger, creatorName, DefaultOptions(StatLogger));
  }
  cx_common::Status ConfigDefaultStatReportLogger(std::string_view creatorName) {
    return ConfigLogger(StatReportLogger, creatorName, DefaultOptions(StatReportLogger));
  }
  cx_common::Status ConfigDefaultDetectLogger(std::string_view creatorName) {
    return ConfigLogger(DetectLogger, creatorName, DefaultOptions(DetectLogger));
  }
  cx_common::Status ConfigDefaultNetworkLogger(std::string_view creatorName) {
    return ConfigLogger(NetworkLogger, creatorName, DefaultOptions(NetworkLogger));
  }
  // The five defaults in registration order (base, stat, detect, statReport, network); every
  // failure is collected under "fail to create default <kind> logger <creator>".
  cx_common::Status ConfigDefaultLoggers(std::string_view creatorName);

  // The logger in the slot, null while the slot is empty; valid as long as the registry.
  Logger* GetLogger(LoggerKind kind) const;
  Logger* GetBaseLogger() const { return GetLogger(BaseLogger); }
  Logger* GetStatLogger() const { return GetLogger(StatLogger); }
  Logger* GetStatReportLogger() const { return GetLogger(StatReportLogger); }
  Logger* GetDetectLogger() const { return GetLogger(DetectLogger); }
  Logger* GetNetworkLogger() const { return GetLogger(NetworkLogger); }

 private:
  void SetLogger(LoggerKind kind, std::shared_ptr<Logger> logger);

  const model::Version version_;
  std::array<std::atomic<Logger*>, MaxLogger> slots_{};
  std::mutex ownedMu_;
  std::vector<std::shared_ptr<Logger>> owned_;  // every logger ever put into a slot
  mutable std::mutex creatorsMu_;
  std::map<std::string, LoggerCreator, std::less<>> creators_;
};

// The registry of a client version, with its default loggers in place (never destroyed:
// tasks may log while statics are torn down at exit).
LoggerRegistry& Loggers(model::Version version);

// The current version's base logger, where most of the client logs.
inline Logger* BaseLog() { return Loggers(model::Version::kCurrent).GetBaseLogger(); }

}  // namespace vestrel::log
