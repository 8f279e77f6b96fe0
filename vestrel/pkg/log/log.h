// The registry client's loggers: levels, the options of one logger, and the Logger interface
// that every part of the client writes through (the five slots that hold them are in
// registry.h).
//
// Formats are compile-time fmt strings and outside text (ids, hosts, set names with "%") is only
// ever an argument, so a peer's text cannot act as a format. Nothing is formatted below the
// logger's level. Each call records where it was made (std::source_location), which the line
// shows as the caller.
//
// Loggers are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::log {

inline constexpr int TraceLog = 0;
inline constexpr int DebugLog = 1;
inline constexpr int InfoLog = 2;
inline constexpr int WarnLog = 3;
inline constexpr int ErrorLog = 4;
inline constexpr int FatalLog = 5;
inline constexpr int NoneLog = 6;  // nothing is written

inline constexpr int DefaultBaseLogLevel = InfoLog;
inline constexpr int DefaultStatLogLevel = InfoLog;
inline constexpr int DefaultStatReportLogLevel = InfoLog;
inline constexpr int DefaultDetectLogLevel = InfoLog;
inline constexpr int DefaultNetworkLogLevel = InfoLog;

inline constexpr int DefaultRotationMaxSize = 50;     // MB of 1,048,576 bytes
inline constexpr int DefaultRotationMaxAge = 30;      // days
inline constexpr int DefaultRotationMaxBackups = 5;

// The message of a level outside 0..6, for Options.Verify and SetLogLevel.
std::string LevelRangeMessage(int level);

struct Options {
  std::vector<std::string> OutputPaths;       // targets besides the rotating file
  std::vector<std::string> ErrorOutputPaths;  // where the logger reports its own failures
  std::string RotateOutputPath;
  int RotationMaxSize = 0;
  int RotationMaxAge = 0;
  int RotationMaxBackups = 0;
  int LogLevel = 0;

  // Every failed check, in order, as one collected error; none when all pass.
  std::optional<cx_common::Error> Verify() const;
  // The record with its field names: {OutputPaths:[] ErrorOutputPaths:[stderr] ...}.
  std::string String() const;
  bool operator==(const Options&) const = default;
};

// A format checked at compile time for the values that follow it, with the place of the call.
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Debugf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(DebugLog, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(ErrorLog, f, std::forward<Args>(args)...);
  }
  // Ends the process with exit status 1 once the entry is written (nothing, and no exit, below
  // the logger's level).
  template <typename... Args>
  void Fatalf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!IsLevelEnabled(FatalLog)) return;
    Emit(FatalLog, f, std::forward<Args>(args)...);
    Exit();
  }
  template <typename... Args>
  void Infof(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(InfoLog, f, std::forward<Args>(args)...);
  }
  // True when entries of `level` are written: the level is at or above the logger's.
  virtual bool IsLevelEnabled(int level) const = 0;
  // Refuses a level outside 0..6 with code 1002 and keeps the old one.
  virtual cx_common::Status SetLogLevel(int level) = 0;
  template <typename... Args>
  void Tracef(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(TraceLog, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(WarnLog, f, std::forward<Args>(args)...);
  }

  // Writes one formatted entry; callers have checked the level.
  virtual void Write(int level, const std::source_location& caller, std::string_view message) = 0;

 protected:
  virtual void Exit();

 private:
  template <typename... Args>
  void Emit(int level, const LogFormat<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!IsLevelEnabled(level)) return;
    Write(level, f.location, fmt::format(f.format, std::forward<Args>(args)...));
  }
};

// A logger that writes below a directory.
class DirLogger : public Logger {
 public:
  virtual std::string GetLogDir() const = 0;
};

// A logger that holds files it can close. Writes after Close are dropped, not an error: a
// replaced logger may still be written once by a task that held it.
class CloseableLogger : public DirLogger {
 public:
  virtual cx_common::Status Close() = 0;
};

}  // namespace vestrel::log
