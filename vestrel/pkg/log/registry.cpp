/*
 * Checks logger options, turns them into loggers through named creators, and publishes each logger
 * in an atomic slot per kind. Control runs from RegisterLoggerCreator through ConfigDefaultLoggers
 * to ConfigLogger, which ends in SetLogger; GetLogger reads the slot back without a lock. A
 * creator has to be registered before a configuration call names it. Two separate mutexes guard
 * the creator table and the list of owned loggers, and neither is held while a creator runs or a
 * logger is closed.
 */
#include "vestrel/pkg/log/registry.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vestrel/pkg/log/file_logger.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::log {

namespace {

// Joins with single spaces inside brackets: {"a", "b"} gives "[a b]", an empty list "[]".
std::string ListText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

std::string LevelRangeMessage(int level) {
  return fmt::format("logLevel must be in [{}, {}], now is {}", TraceLog, NoneLog, level);
}

// Gathers every problem before returning, so one call reports all bad fields together. Zero counts
// as unset for the three rotation numbers, and both ends of the level range are accepted.
// ConfigLogger takes an empty result as valid.
std::optional<cx_common::Error> Options::Verify() const {
  model::CollectedError errs;
  if (RotateOutputPath.empty()) errs.Append(std::string("RotateOutputPath is required"));
  if (RotationMaxBackups == 0) errs.Append(std::string("RotationMaxBackups is required"));
  if (RotationMaxAge == 0) errs.Append(std::string("RotationMaxAge is required"));
  if (RotationMaxSize == 0) errs.Append(std::string("RotationMaxSize is required"));
  if (LogLevel < TraceLog || LogLevel > NoneLog) errs.Append(LevelRangeMessage(LogLevel));
  return errs.ToError();
}

std::string Options::String() const {
  return fmt::format(
      "{{OutputPaths:{} ErrorOutputPaths:{} RotateOutputPath:{} RotationMaxSize:{} RotationMaxAge:{} "
      "RotationMaxBackups:{} LogLevel:{}}}",
      ListText(OutputPaths), ListText(ErrorOutputPaths), RotateOutputPath, RotationMaxSize, RotationMaxAge,
      RotationMaxBackups, LogLevel);
}

std::string_view LoggerKindName(LoggerKind kind) {
  switch (kind) {
    case BaseLogger: return "base";
    case StatLogger: return "stat";
    case StatReportLogger: return "statReport";
    case DetectLogger: return "detect";
    case NetworkLogger: return "network";
    // Reached only by values outside the five kinds; ConfigLogger rejects those before it uses the
    // name.
    default: return "";
  }
}

// OutputPaths is not set here. A kind without a case gets no path from the switch.
Options DefaultOptions(LoggerKind kind) {
  Options o;
  o.ErrorOutputPaths = {"stderr"};
  o.RotationMaxSize = DefaultRotationMaxSize;
  o.RotationMaxAge = DefaultRotationMaxAge;
  o.RotationMaxBackups = DefaultRotationMaxBackups;
  o.LogLevel = InfoLog;
  switch (kind) {
    case BaseLogger: o.RotateOutputPath = "./vestrel/log/base/vestrel.log"; break;
    case StatLogger: o.RotateOutputPath = "./vestrel/log/stat/vestrel-stat.log"; break;
    case StatReportLogger: o.RotateOutputPath = "./vestrel/log/statReport/vestrel-statReport.log"; break;
    case DetectLogger: o.RotateOutputPath = "./vestrel/log/detect/vestrel-detect.log"; break;
    case NetworkLogger: o.RotateOutputPath = "./vestrel/log/network/vestrel-network.log"; break;
    default: break;
  }
  return o;
}

LoggerRegistry::LoggerRegistry(model::Version version) : version_(version) {}

void LoggerRegistry::RegisterLoggerCreator(std::string name, LoggerCreator creator) {
  {
    // The inner scope releases creatorsMu_ before the defaults are configured: ConfigLogger locks
    // the same mutex, which is not recursive.
    std::lock_guard lock(creatorsMu_);
    creators_[name] = std::move(creator);
  }
  if (name != kDefaultLoggerCreator) return;
  cx_common::Status st = ConfigDefaultLoggers(name);
  if (!st) {
    // There is no fallback logger: a client without its loggers would fail later, silently.
    std::fprintf(stderr, "RegisterLoggerCreator failed, errs is %s\n", st.error().Text().c_str());
    std::exit(1);
  }
}

cx_common::Status LoggerRegistry::ConfigDefaultLoggers(std::string_view creatorName) {
  model::CollectedError errs;
  // A failure does not end the loop, so the remaining kinds are still configured and slots already
  // filled keep their loggers.
  for (LoggerKind kind : {BaseLogger, StatLogger, DetectLogger, StatReportLogger, NetworkLogger}) {
    cx_common::Status st = ConfigLogger(kind, creatorName, DefaultOptions(kind));
    if (!st) {
      errs.Append(model::Prefix(st.error(),
                                fmt::format("fail to create default {} logger {}", LoggerKindName(kind), creatorName)));
    }
  }
  return errs.ToStatus();
}

cx_common::Status LoggerRegistry::ConfigLogger(LoggerKind kind, std::string_view creatorName, const Options& options) {
  // The enum can carry any int through a cast, so the range is checked before SetLogger uses the
  // kind as an array index; MaxLogger itself (5) is refused.
  if (kind < 0 || kind >= MaxLogger) {
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "configLogger: unknown logger kind {}", static_cast<int>(kind)));
  }
  if (std::optional<cx_common::Error> bad = options.Verify()) {
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodeAPIInvalidConfig, std::move(bad),
                                              "configLogger: fail to verify options {}", options.String()));
  }
  LoggerCreator creator;
  {
    // The creator is copied out so that it runs without the lock; it may take long or use the
    // creator table itself.
    std::lock_guard lock(creatorsMu_);
    auto it = creators_.find(creatorName);
    if (it != creators_.end()) creator = it->second;
  }
  if (!creator) {
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodePluginError, std::nullopt,
                                              "configLogger: plugin name {} not registered", creatorName));
  }
  // InfoLog is passed as the default level whatever options.LogLevel says; the creator receives
  // both.
  cx_common::Result<std::shared_ptr<Logger>> made = creator(std::string(LoggerKindName(kind)), options, InfoLog);
  if (!made) {
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodeAPIInvalidConfig, made.error(),
                                              "configLogger: fail to create logger for plugin {}, options {}",
                                              creatorName, options.String()));
  }
  SetLogger(kind, std::move(*made));
  return cx_common::Ok();
}

void LoggerRegistry::SetLogger(LoggerKind kind, std::shared_ptr<Logger> logger) {
  {
    // Ownership is recorded before the pointer is published, so a reader never gets a logger that
    // the registry does not yet keep alive.
    std::lock_guard lock(ownedMu_);
    owned_.push_back(logger);
  }
  // The release half pairs with the acquire load in GetLogger, making the new logger's
  // construction visible to readers; the acquire half does the same for the old logger before it
  // is closed. With concurrent replacements, each exchange returns the pointer it displaced.
  Logger* old = slots_[static_cast<size_t>(kind)].exchange(logger.get(), std::memory_order_acq_rel);
  // Closed after the swap, so later readers get the new logger; a task that still holds the old
  // one may write once more, which a closed logger drops. The older client version never
  // closes a replaced logger.
  if (version_ == model::Version::kCurrent && old) {
    // Loggers that do not implement CloseableLogger are left as they are. A failed close is only
    // printed, since the swap has already happened and ConfigLogger still reports success.
    if (auto* closeable = dynamic_cast<CloseableLogger*>(old)) {
      if (cx_common::Status st = closeable->Close(); !st) {
        std::fprintf(stderr, "close replaced %s logger: %s\n", std::string(LoggerKindName(kind)).c_str(),
                     st.error().Text().c_str());
      }
    }
  }
}

Logger* LoggerRegistry::GetLogger(LoggerKind kind) const {
  // An out-of-range kind yields null, just as an empty slot does.
  if (kind < 0 || kind >= MaxLogger) return nullptr;
  return slots_[static_cast<size_t>(kind)].load(std::memory_order_acquire);
}

LoggerRegistry& Loggers(model::Version version) {
  auto make = [](model::Version v) {
    auto* r = new LoggerRegistry(v);
    r->RegisterLoggerCreator(std::string(kDefaultLoggerCreator), FileLogger::Creator(v));
    return r;
  };
  // The first call, for either version, builds both registries; the language makes concurrent
  // first callers wait. A creator run from here must not call Loggers or BaseLog, because
  // re-entering a static's initialisation is undefined behaviour.
  static LoggerRegistry* const current = make(model::Version::kCurrent);
  static LoggerRegistry* const older = make(model::Version::kOlder);
  return version == model::Version::kOlder ? *older : *current;
}

namespace {
// Both versions' default loggers exist from process start, before any configuration is read.
[[maybe_unused]] const bool kDefaultLoggersRegistered = (Loggers(model::Version::kCurrent), true);
}  // namespace

// Ends the process at once with status 1, running neither static destructors nor atexit handlers.
void Logger::Exit() { std::_Exit(1); }

}  // namespace vestrel::log
