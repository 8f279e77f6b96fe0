// The records of a logger file. One document is decoded five times, once into each record,
// so all their keys stand side by side at its top level:
//
//   level: info                       # LoggerConfig
//   encoding: json
//   outputPaths: ["stdout", "lumberjack-app:logs/{%hostname}/app.log"]
//   lumberjackConfig: {maxsize: 100}  # LumberjackConfig
//   logFilterConfig:                  # LogFilterConfig list
//     - {filepath: logs/warn.log, lowlevel: warn, highlevel: fatal}
//   payload: {truncate: true, maxLength: 4096}   # Payload
//   needLogMetadata: ["x-user"]                  # MetadataConfig
//
// YAML scalars are typed as YAML reads them (a quoted "12" is text, not a number); JSON keys
// match without regard to case, as JSON decoders commonly do. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/field.h"
#include "framework/cx_logger/level.h"

namespace cx_logger {

enum class FileType : int { JSON = 0, YAML = 1 };

struct SamplingConfig {
  int64_t initial = 0;
  int64_t thereafter = 0;
};

// The structured logger's configuration. `level` is the live main level: the built core reads
// this same value, so a later Set applies at once.
struct LoggerConfig {
  AtomicLevel level{Level::Info};  // info when the file names none
  bool development = false;        // only chooses the stack-trace threshold
  bool disableCaller = false;
  bool disableStacktrace = false;
  std::optional<SamplingConfig> sampling;  // accepted, not applied
  std::string encoding;                    // "json", otherwise console
  EncoderConfig encoderConfig;
  std::vector<std::string> outputPaths;
  std::vector<std::string> errorOutputPaths;
  std::vector<Field> initialFields;
};

// Rotation settings of every file output of one logger ("lumberjackConfig").
struct LumberjackConfig {
  std::string filename;  // ignored: each output names its own file
  int64_t maxsize = 0;   // MB
  int64_t maxage = 0;    // days
  int64_t maxbackups = 0;
  bool localtime = false;
  bool compress = false;
};

// One level-window output ("logFilterConfig" entries).
struct LogFilterConfig {
  std::string filepath;
  Level lowlevel = Level::Info;
  Level highlevel = Level::Info;
};

// Request-payload logging settings ("payload": truncate, maxLength).
struct Payload {
  bool Truncate = false;
  int64_t MaxLength = 0;
};

// Incoming metadata keys written into each query record ("needLogMetadata").
struct MetadataConfig {
  std::vector<std::string> NeedLogMetadata;
};

struct LoggerFile {
  LoggerConfig config;
  std::optional<LumberjackConfig> lumberjack;  // none when the key is absent
  std::vector<LogFilterConfig> filters;
  Payload payload;
  MetadataConfig metadata;
};

// Decodes the five records in order; the first failure is returned and nothing else is used.
cx_common::Result<LoggerFile> DecodeLoggerFile(std::string_view bytes, FileType type);

}  // namespace cx_logger
