// The registry client's one logger kind, registered as "zaplog": a leveled logger that writes
// plain text lines to a size-rotated file (and to further sinks when asked) and reports its own
// write failures on its error output.
//
// A line is "<time>\t<level>\t<logger name>\t<caller>\t<message>\n": the time in local time as
// "2006-01-02 15:04:05.000000Z" (the "Z" whatever the zone), the level in lower case (trace
// entries read "debug"), the caller as the last directory, the file name and the line of the
// code that called the logger.
//
// Safe for concurrent use; the level is an atomic value, so SetLogLevel takes effect for the
// next call on any thread. Writes after Close are dropped.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/rotating_file.h"
#include "framework/cx_logger/writer.h"
#include "vestrel/pkg/log/log.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::log {

class FileLogger final : public CloseableLogger {
 public:
  // The creator of a client version (its errors carry that version). `clock` null: the system
  // clock, for the time of each line.
  static LoggerCreator Creator(model::Version version, cx_common::ClockPtr clock = nullptr);

  bool IsLevelEnabled(int level) const override;
  cx_common::Status SetLogLevel(int level) override;
  void Write(int level, const std::source_location& caller, std::string_view message) override;
  std::string GetLogDir() const override { return logDir_; }
  cx_common::Status Close() override;

  // "2024-03-05 14:07:09.123456Z" for a time in local time.
  static std::string LineTime(cx_common::WallTime t);
  // "log/file_logger.cpp:42": the last directory and the file name of a source path, and the line.
  static std::string Caller(const std::source_location& loc);

  struct Sinks {
    std::vector<cx_logger::WriteSyncerPtr> outputs;  // the output sinks first, then the rotating file
    cx_logger::WriteSyncerPtr errorOut;
  };
  FileLogger(model::Version version, std::string name, int level, std::string logDir, std::shared_ptr<Sinks> sinks,
             cx_common::ClockPtr clock);

 private:
  const model::Version version_;
  const std::string name_;
  std::atomic<int32_t> outputLevel_;
  const std::string logDir_;
  // Writers share the lock; Close takes it alone, so the file closes after the writes in flight.
  mutable std::shared_mutex sinksMu_;
  std::shared_ptr<Sinks> sinks_;
  const cx_common::ClockPtr clock_;
};

}  // namespace vestrel::log
