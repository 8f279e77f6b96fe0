// Record encoders: JSON (one object per record) and console (plain elements joined by a
// separator, the fields as one JSON object at the end).
//
// Elements are written in this order: level, time, logger name, caller, function, message,
// then the logger's own fields and the call's fields in the order they were added (a key
// written twice stays twice), then the stack trace. An element whose key is empty is left
// out. Encoders hold no mutable state and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/cx_logger/field.h"
#include "framework/cx_logger/level.h"

namespace cx_logger {

// Names and renderings of the record elements, as a logger file spells them.
struct EncoderConfig {
  std::string messageKey;
  std::string levelKey;
  std::string timeKey;
  std::string nameKey;
  std::string callerKey;
  std::string functionKey;
  std::string stacktraceKey;
  bool skipLineEnding = false;
  std::string lineEnding;        // "\n" when empty
  std::string consoleSeparator;  // "\t" when empty
  std::string levelEncoder;      // "capital", "capitalColor", "color"; otherwise lower case
  std::string timeEncoder;       // "rfc3339nano", "rfc3339", "iso8601", "millis", "nanos"; otherwise epoch seconds
  std::string durationEncoder;   // "string", "nanos", "ms"; otherwise seconds
  std::string callerEncoder;     // "full"; otherwise the short form
  std::string nameEncoder;       // "full" (the only rendering)
};

struct Caller {
  bool defined = false;
  std::string file;
  int line = 0;
  std::string function;
};

struct Entry {
  Level level = Level::Info;
  WallTime time;
  std::string loggerName;
  std::string message;
  Caller caller;
  std::string stack;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the encoded record, line ending included, to `out`.
  virtual void EncodeEntry(const Entry& entry, Fields context, Fields fields, std::string& out) const = 0;
};

std::shared_ptr<const Encoder> NewJSONEncoder(EncoderConfig config);
std::shared_ptr<const Encoder> NewConsoleEncoder(EncoderConfig config);

// The renderings, shared with the console encoder and tests.
std::string FormatTime(const std::string& timeEncoder, WallTime t, bool quoted);
// The same text appended to `out`.
void AppendTime(std::string& out, const std::string& timeEncoder, WallTime t, bool quoted);
std::string FormatGoDuration(std::chrono::nanoseconds d);
std::string ShortCaller(const std::string& file, int line);
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace cx_logger
