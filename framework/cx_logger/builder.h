// Building the application and query loggers from their logger files (config.h), and the
// development logger both fall back to.
//
// A built logger writes its main records to the outputs of "outputPaths" ("stdout", or a
// rotating file, after removing a leading "lumberjack-app:" and then "lumberjack-query:"), its
// level windows to their own rotating files, and its own write failures to the append-only
// files or streams of "errorOutputPaths". Relative paths live under the root directory (the
// parent of the directory holding the executable); "{%hostname}" in a path becomes the host
// name. Directories are created with mode 0755 and files with 0644, before the umask: log files
// are never world-writable.
//
// The builders are safe to call from any thread; the loggers they return are too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/config.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/rotating_file.h"

namespace cx_logger {

struct BuiltLogger {
  Logger logger;
  LoggerConfig config;  // with the encoder defaults written back, and the live level
  Payload payload;
  MetadataConfig metadata;
};

// Reads the logger file at `path` (fileType 0 JSON, 1 YAML) and builds its logger.
cx_common::Result<BuiltLogger> NewZapLoggerWithConfPath(const std::string& path, int fileType,
                                                        const std::vector<Option>& options);
// Decodes `raw` (std::nullopt: no bytes at all) and builds its logger.
cx_common::Result<BuiltLogger> NewZapLoggerWithRawConfig(std::optional<std::string_view> raw, int fileType,
                                                         const std::vector<Option>& options);
// Builds a logger from decoded records; `config` (required) receives the encoder defaults,
// `rotation` is null when the file had no "lumberjackConfig".
cx_common::Result<Logger> NewZapLoggerWithConf(LoggerConfig* config, const LumberjackConfig* rotation,
                                               const std::vector<LogFilterConfig>& filters,
                                               const std::vector<Option>& options);

// The rotation settings a logger uses for `rotation` (null: the defaults).
RotationSettings EffectiveRotation(const LumberjackConfig* rotation);

// Replaces "{%hostname}", puts a relative path under the root directory and creates the
// directory of the result; the result is the path to open.
cx_common::Result<std::string> MakePathAvailable(const std::string& path);

// The root directory ("" when it cannot be worked out). SetRootPath replaces it for the whole
// process (tests, tools); std::nullopt goes back to the executable's.
std::string GetRootPath();
void SetRootPath(std::optional<std::string> root);

// Blocks until the pending cleanup and compression of every rotating log file of the process
// is done (tests; an orderly shutdown that wants its backups complete).
void WaitForRotatingFiles();

// The host name used for "{%hostname}": "host-<n>" with a random n when it cannot be read.
std::string HostnameForPaths();

// The development preset: debug level, console records with caller to standard error, stack
// traces from warn up.
Logger NewDevelopment(const std::vector<Option>& options = {});
LoggerConfig NewDevelopmentConfig();

enum class LoggerRole { Application, Query };

// What the process start-up keeps of one logger. Payload and metadata settings are absent when
// the logger fell back to the development preset.
struct LoggerSetup {
  Logger logger;
  LoggerConfig config;
  std::optional<Payload> payload;
  std::optional<MetadataConfig> metadata;
  bool fellBack = false;
  // When it fell back: the start-up warning, for the caller to log where it will be seen.
  std::string fallbackWarning;
};

// Builds the logger of `role` from the YAML file at `path`; an empty path gives the development
// preset, and so does a file that cannot be used, after the start-up warning
// "Failed to init application logger with config, fall back to default development logging. <error>"
// (query: "Failed to init query logger ...").
LoggerSetup NewLoggerOrDevelopment(LoggerRole role, const std::string& path, const std::vector<Option>& options);

}  // namespace cx_logger
