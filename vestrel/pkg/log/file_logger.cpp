/*
 * Builds leveled text loggers from options and writes each entry as one tab-separated line to a
 * set of sinks. The creator opens the sinks, settles the level and hands both to a FileLogger,
 * which from then on owns them. Callers check the level first, then Write formats the line and
 * passes it to each output in turn, reporting failures on the error output. A shared lock guards
 * the sinks: writers hold it together, while Close takes it alone to remove them.
 */
#include "vestrel/pkg/log/file_logger.h"

#include <ctime>
#include <filesystem>

#include "vestrel/pkg/model/error.h"

namespace vestrel::log {

namespace {

// Trace shares the text "debug"; whatever is not listed reads "fatal".
std::string_view LevelName(int level) {
  switch (level) {
    case TraceLog:
    case DebugLog: return "debug";
    case InfoLog: return "info";
    case WarnLog: return "warn";
    case ErrorLog: return "error";
    default: return "fatal";
  }
}

// Only the exact names "stderr" and "stdout" are special; any other text is a path opened for
// appending.
cx_common::Result<cx_logger::WriteSyncerPtr> OpenSink(const std::string& name) {
  if (name == "stderr") return cx_logger::StderrWriter();
  if (name == "stdout") return cx_logger::StdoutWriter();
  return cx_logger::OpenAppendFile(name);
}

cx_common::Result<std::vector<cx_logger::WriteSyncerPtr>> OpenSinks(const std::vector<std::string>& names) {
  std::vector<cx_logger::WriteSyncerPtr> sinks;
  for (const std::string& n : names) {
    cx_common::Result<cx_logger::WriteSyncerPtr> s = OpenSink(n);
    // The first failure ends the whole list, and the sinks opened so far are released with the
    // vector.
    if (!s) return cx_common::Fail(s.error());
    sinks.push_back(*s);
  }
  return sinks;
}

}  // namespace

FileLogger::FileLogger(model::Version version, std::string name, int level, std::string logDir,
                       std::shared_ptr<Sinks> sinks, cx_common::ClockPtr clock)
    : version_(version),
      name_(std::move(name)),
      outputLevel_(level),
      logDir_(std::move(logDir)),
      sinks_(std::move(sinks)),
      clock_(cx_common::OrSystemClock(std::move(clock))) {}

LoggerCreator FileLogger::Creator(model::Version version, cx_common::ClockPtr clock) {
  // Captures by value, so the creator can outlive this call and make several loggers.
  return [version, clock](const std::string& name, const Options& options,
                          int defaultLevel) -> cx_common::Result<std::shared_ptr<Logger>> {
    auto sinks = std::make_shared<Sinks>();
    // Error sinks first: a failure to open the outputs drops them again with `sinks`.
    cx_common::Result<std::vector<cx_logger::WriteSyncerPtr>> errs = OpenSinks(options.ErrorOutputPaths);
    if (!errs) return cx_common::Fail(errs.error());
    cx_common::Result<std::vector<cx_logger::WriteSyncerPtr>> outs = OpenSinks(options.OutputPaths);
    if (!outs) return cx_common::Fail(outs.error());
    // No error path discards, one is used directly, several are joined, so errorOut is assigned in
    // each case and Write uses it without a null check.
    sinks->errorOut = errs->empty() ? cx_logger::DiscardWriter()
                      : errs->size() == 1 ? errs->front()
                                          : cx_logger::NewMultiWriter(std::move(*errs));
    sinks->outputs = std::move(*outs);
    if (!options.RotateOutputPath.empty()) {
      cx_logger::RotationSettings rs;
      rs.maxSizeMB = options.RotationMaxSize;
      rs.maxAgeDays = options.RotationMaxAge;
      rs.maxBackups = options.RotationMaxBackups;
      rs.localTime = true;
      rs.compress = false;
      sinks->outputs.push_back(std::make_shared<cx_logger::RotatingFile>(options.RotateOutputPath, rs));
    }
    // 9 is capped to 6 (none), -1 takes defaultLevel, and 3 stays 3. SetLogLevel, by contrast,
    // refuses values outside the range.
    int level = options.LogLevel >= NoneLog ? NoneLog : options.LogLevel < 0 ? defaultLevel : options.LogLevel;
    std::string dir = std::filesystem::path(options.RotateOutputPath).parent_path().string();
    // A bare file name such as "vestrel.log", or an empty path, has no parent and means the
    // working directory.
    if (dir.empty()) dir = ".";
    return std::shared_ptr<Logger>(std::make_shared<FileLogger>(version, name, level, std::move(dir), std::move(sinks), clock));
  };
}

// Relaxed order is enough because the level guards no other data.
bool FileLogger::IsLevelEnabled(int level) const { return level >= outputLevel_.load(std::memory_order_relaxed); }

cx_common::Status FileLogger::SetLogLevel(int level) {
  if (level < TraceLog || level > NoneLog) {
    return cx_common::Fail(model::NewSDKError(version_, model::ErrCodeAPIInvalidConfig,
                                              cx_common::Error(cx_common::ErrorKind::kInvalidArgument, LevelRangeMessage(level)),
                                              "fail to verify log level"));
  }
  outputLevel_.store(level, std::memory_order_relaxed);
  return cx_common::Ok();
}

std::string FileLogger::LineTime(cx_common::WallTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  int64_t frac = us % 1000000;
  // Times before 1970 leave a negative remainder. For -1 microsecond, secs 0 and frac -1 become
  // secs -1 and frac 999999, keeping six digits.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form fills a local tm, so concurrent writers share no buffer.
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string FileLogger::Caller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  // "/src/pkg/log/a.cpp" becomes "log/a.cpp"; "log/a.cpp", "a.cpp" and "/a.cpp" are kept whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

void FileLogger::Write(int level, const std::source_location& caller, std::string_view message) {
  // Held until the last output is written, which keeps the raw pointer below valid while Close
  // waits.
  std::shared_lock lock(sinksMu_);
  const Sinks* sinks = sinks_.get();
  // Null after Close: the entry is dropped.
  if (sinks == nullptr) return;
  const std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\n", LineTime(clock_->WallNow()), LevelName(level), name_,
                                       Caller(caller), message);
  for (const cx_logger::WriteSyncerPtr& out : sinks->outputs) {
    cx_common::Status st = out->Write(line);
    // A failing output does not keep the line from the remaining ones.
    if (!st) {
      // The logger's own failure goes to its error output; what that output does with a
      // failure of its own is nothing the caller could act on.
      (void)sinks->errorOut->Write(fmt::format("{} write error: {}\n", LineTime(clock_->WallNow()), st.error().Text()));
    }
  }
}

cx_common::Status FileLogger::Close() {
  std::shared_ptr<Sinks> sinks;
  {
    std::unique_lock lock(sinksMu_);
    // Leaves sinks_ null for later writes. A second Close moves a null pointer and also succeeds.
    sinks = std::move(sinks_);
  }
  // Dropped outside the lock: closing the rotating file waits for its cleanup task.
  sinks.reset();
  return cx_common::Ok();
}

}  // namespace vestrel::log
