// The structured logger of both services.
//
// A Logger is a cheap, immutable handle (copy it freely, share it between threads): a core
// (where records go), the fields attached with With, a name and options. Every call masks
// secrets in its message and fields before anything is encoded (mask.h). Levels: Debug, Info,
// Warn, Error, DPanic and Panic write their record and return; Fatal writes, syncs and then runs
// the fatal hook (by default std::exit(1)). A default-constructed Logger discards everything and
// never ends the process.
//
//   logger.Info("job started", {cx_logger::String("jobId", id), cx_logger::Int("frags", n)});
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_logger/core.h"
#include "framework/cx_logger/field.h"
#include "framework/cx_logger/level.h"

namespace cx_logger {

class Logger;

// Logger::WithFields copies every member but `context` one by one: a new member is copied there too.
struct LoggerState {
  CorePtr core;
  std::vector<Field> context;
  std::string name;
  bool addCaller = false;
  // Records at or above this level carry a stack trace; above Fatal means never.
  int stackLevel = static_cast<int>(Level::Fatal) + 1;
  WriteSyncerPtr errorOutput;
  std::function<void()> fatalHook;
};

using Option = std::function<void(LoggerState&)>;

// Caller reporting on or off.
Option WithCaller(bool enabled);
inline Option AddCaller() { return WithCaller(true); }
// Stack traces on records at `level` and above.
Option AddStacktrace(Level level);
// Where the logger's own failures (write errors) are reported.
Option ErrorOutput(WriteSyncerPtr sink);
// Fields of every record.
Option WithFields(std::vector<Field> fields);
// Replaces what Fatal does after writing its record.
Option OnFatal(std::function<void()> hook);

class Logger {
 public:
  using Loc = std::source_location;

  Logger();
  Logger(CorePtr core, const std::vector<Option>& options);

  // A logger that discards everything.
  static Logger Nop() { return Logger(); }

  // A logger whose records also carry `fields` (masked now, once).
  Logger With(Fields fields) const;
  // The same, taking the fields over instead of copying them (a record built for one call).
  Logger WithFields(std::vector<Field>&& fields) const;
  // Appends `name` to the logger's name, joined by ".".
  Logger Named(std::string_view name) const;
  Logger WithOptions(const std::vector<Option>& options) const;

  bool Enabled(Level level) const;
  bool IsNop() const { return state_->core == nullptr; }

  void Log(Level level, std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const;
  void Debug(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Debug, message, fields, loc);
  }
  void Info(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Info, message, fields, loc);
  }
  void Warn(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Warn, message, fields, loc);
  }
  void Error(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Error, message, fields, loc);
  }
  void DPanic(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::DPanic, message, fields, loc);
  }
  void Panic(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Panic, message, fields, loc);
  }
  void Fatal(std::string_view message, Fields fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Fatal, message, fields, loc);
  }

  cx_common::Status Sync() const;

  const std::vector<Field>& ContextFields() const { return state_->context; }
  const std::string& Name() const { return state_->name; }

 private:
  explicit Logger(std::shared_ptr<const LoggerState> state) : state_(std::move(state)) {}
  std::shared_ptr<const LoggerState> state_;
};

// A logger writing console records at `level` and above to `sink` (tests, tools).
Logger NewConsoleLogger(WriteSyncerPtr sink, Level level = Level::Debug);

}  // namespace cx_logger
