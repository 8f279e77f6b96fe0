/*
 * Points the current version's five loggers to fixed file names below a directory the caller
 * chooses. ConfigLoggers walks a table of the per-kind functions; each passes its file name to
 * Configure, which fills in the rotation options, gets the path from LogFilePath and hands both to
 * the logger registry.
 */
#include "vestrel/api/loggers.h"

#include <filesystem>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::api {

namespace {

cx_common::Status Configure(log::LoggerKind kind, const std::string& dir, const char* file, int level) {
  log::Options options;
  options.RotateOutputPath = LogFilePath(dir, file);
  options.ErrorOutputPaths = {"stderr"};
  options.RotationMaxSize = log::DefaultRotationMaxSize;
  options.RotationMaxAge = log::DefaultRotationMaxAge;
  options.RotationMaxBackups = log::DefaultRotationMaxBackups;
  options.LogLevel = level;
  return log::Loggers(model::Version::kCurrent).ConfigLogger(kind, log::kDefaultLoggerCreator, options);
}

}  // namespace

// For "/tmp/x/" and "/base/vestrel.log" the join gives "/tmp/x///base/vestrel.log", which is
// cleaned to "/tmp/x/base/vestrel.log". An empty `dir` leaves `file` as it is, so the result is
// then an absolute path.
std::string LogFilePath(const std::string& dir, const std::string& file) {
  // A plain join: the file names start with "/", which std::filesystem would take for a root.
  const std::string joined = dir.empty() ? file : dir + "/" + file;
  // Works on the text alone: the path need not exist and links are not followed. A trailing slash
  // survives it, hence the loop below, which spares a lone "/".
  std::string cleaned = std::filesystem::path(joined).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) cleaned = ".";
  // Replaced after the cleaning, so the home directory goes in without being cleaned by this
  // function.
  return algorithm::ReplaceHomeVar(cleaned);
}

cx_common::Status ConfigBaseLogger(const std::string& dir, int level) {
  return Configure(log::BaseLogger, dir, "/base/vestrel.log", level);
}
cx_common::Status ConfigStatLogger(const std::string& dir, int level) {
  return Configure(log::StatLogger, dir, "/stat/vestrel-stat.log", level);
}
cx_common::Status ConfigDetectLogger(const std::string& dir, int level) {
  return Configure(log::DetectLogger, dir, "/detect/vestrel-detect.log", level);
}
cx_common::Status ConfigStatReportLogger(const std::string& dir, int level) {
  return Configure(log::StatReportLogger, dir, "/statReport/vestrel-statReport.log", level);
}
cx_common::Status ConfigNetworkLogger(const std::string& dir, int level) {
  return Configure(log::NetworkLogger, dir, "/network/vestrel-network.log", level);
}

cx_common::Status ConfigLoggers(const std::string& dir, int level) {
  struct Step {
    cx_common::Status (*configure)(const std::string&, int);
    const char* prefix;
  };
  static constexpr Step kSteps[] = {
      {ConfigBaseLogger, "fail to ConfigBaseLogger: "},
      {ConfigStatLogger, "fail to ConfigStatLogger: "},
      {ConfigDetectLogger, "fail to ConfigDetectLogger: "},
      {ConfigStatReportLogger, "fail to ConfigStatReportLogger: "},
      {ConfigNetworkLogger, "fail to ConfigNetworkLogger: "},
  };
  for (const Step& step : kSteps) {
    if (auto st = step.configure(dir, level); !st) {
      // The cause's kind is carried over, so a caller that tests the kind is not affected by the
      // added prefix.
      return cx_common::Fail(st.error().Kind(), step.prefix + st.error().Text());
    }
  }
  return cx_common::Ok();
}

}  // namespace vestrel::api
