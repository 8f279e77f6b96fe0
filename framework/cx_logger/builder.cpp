/*
 * Turns a logger configuration into a working logger, whether it arrives as a path, as raw bytes
 * or as decoded records. The path entry reads bytes, the bytes entry decodes them, and both end in
 * NewZapLoggerWithConf, which joins a main core, one core per level window and an error output.
 * File names pass through MakePathAvailable first, so their directories exist before a file is
 * opened. Rotating files come from a process-wide table of weak references, and the root override
 * is process-wide too; each has its own mutex. NewLoggerOrDevelopment wraps the path entry and
 * swaps a failure for the development preset.
 */
#include "framework/cx_logger/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "framework/cx_common/diagnostics.h"
#include "framework/cx_logger/rotating_file.h"

namespace cx_logger {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppLabel = "lumberjack-app:";
constexpr std::string_view kQueryLabel = "lumberjack-query:";
constexpr std::string_view kAppErrLabel = "lumberjack-app-err:";
constexpr std::string_view kQueryErrLabel = "lumberjack-query-err:";
constexpr std::string_view kHostnamePlaceholder = "{%hostname}";

// Removes each label at most once and in this order. "lumberjack-app:lumberjack-query:logs/q.log"
// becomes "logs/q.log", but with the two labels swapped only the query label goes and
// "lumberjack-app:logs/q.log" remains.
std::string StripLabels(std::string path, std::string_view first, std::string_view second) {
  if (path.starts_with(first)) path.erase(0, first.size());
  if (path.starts_with(second)) path.erase(0, second.size());
  return path;
}

// Allocated once and not deleted, so the mutex can still be locked by code that runs during static
// destruction at exit.
std::mutex& RootMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Hold RootMutex while using the returned reference. std::nullopt means "no override", which
// differs from an override holding an empty string: GetRootPath returns the latter as it is.
std::optional<std::string>& RootOverride() {
  static auto* root = new std::optional<std::string>();
  return *root;
}

// Cuts the last two components off the executable's path: "/opt/app/bin/server" gives "/opt/app".
// For "/bin/server" the result is empty, which MakePathAvailable treats as having no root to
// prepend.
std::string RootFromExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  std::string dir = exe.substr(0, slash);
  slash = dir.rfind('/');
  if (slash == std::string::npos) return "";
  return dir.substr(0, slash);
}

// One writer per file for the whole process, so that two outputs naming one file (a main
// output and a level window, or both loggers) never rotate it behind each other's back. The
// first logger to name a file chooses its rotation settings.
std::mutex& FilesMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Keyed by the path as resolved by MakePathAvailable. The references are weak, so the table does
// not keep a file open once the loggers using it are gone. Hold FilesMutex while using the map.
std::map<std::string, std::weak_ptr<RotatingFile>>& Files() {
  static auto* files = new std::map<std::string, std::weak_ptr<RotatingFile>>();
  return *files;
}

std::shared_ptr<RotatingFile> SharedRotatingFile(const std::string& path, const RotationSettings& settings) {
  // Held across lookup and creation; otherwise two threads could both miss the path and create two
  // writers for one file.
  std::lock_guard lock(FilesMutex());
  auto& files = Files();
  for (auto it = files.begin(); it != files.end();) {
    // Drops entries whose writer is gone, so the table does not grow with paths no longer in use.
    // erase returns the next iterator, which keeps the loop valid.
    it = it->second.expired() ? files.erase(it) : std::next(it);
  }
  auto& slot = files[path];
  // A path not seen before gets an empty weak reference, whose lock() is null, so it falls through
  // to creation. When a live writer exists, `settings` is ignored.
  if (auto existing = slot.lock()) return existing;
  auto file = std::make_shared<RotatingFile>(path, settings);
  slot = file;
  return file;
}

// Changes the caller's config as well as building from it: a disabled key is cleared and an empty
// enabled one gets its default. Running it again for a window gives the same keys. An encoding
// other than "json" selects the console encoder.
std::shared_ptr<const Encoder> GenerateEncoder(LoggerConfig& config) {
  EncoderConfig& ec = config.encoderConfig;
  if (config.disableCaller) {
    ec.callerKey.clear();
  } else if (ec.callerKey.empty()) {
    ec.callerKey = "caller";
  }
  if (config.disableStacktrace) {
    ec.stacktraceKey.clear();
  } else if (ec.stacktraceKey.empty()) {
    ec.stacktraceKey = "stacktrace";
  }
  if (config.encoding == "json") return NewJSONEncoder(ec);
  return NewConsoleEncoder(ec);
}

// Appends one core per filter with its own level window, independent of the main level. Labels are
// not stripped from these paths, unlike those of outputPaths.
cx_common::Status AddLogFilterCore(std::vector<CorePtr>& cores, LoggerConfig& config, const RotationSettings& rotation,
                                   const std::vector<LogFilterConfig>& filters) {
  for (const auto& f : filters) {
    std::string path = f.filepath;
    size_t b = path.find_first_not_of(" \t\r\n\v\f");
    // A path of nothing but whitespace adds no core and is not an error.
    if (b == std::string::npos) continue;
    size_t e = path.find_last_not_of(" \t\r\n\v\f");
    // For "  logs/w.log", b is 2 and e is 11, so 10 characters are kept.
    path = path.substr(b, e - b + 1);
    auto resolved = MakePathAvailable(path);
    if (!resolved) return cx_common::Fail(resolved.error());
    auto sink = NewLockedWriter(SharedRotatingFile(*resolved, rotation));
    cores.push_back(NewIOCore(GenerateEncoder(config), sink, Window(f.lowlevel, f.highlevel)));
  }
  return cx_common::Ok();
}

cx_common::Result<BuiltLogger> BuildFromFile(LoggerFile file, const std::vector<Option>& options) {
  // Must run before the config is moved out below, because it writes the encoder defaults into
  // file.config.
  auto logger = NewZapLoggerWithConf(&file.config, file.lumberjack ? &*file.lumberjack : nullptr, file.filters, options);
  if (!logger) return cx_common::Fail(logger.error());
  BuiltLogger out;
  out.logger = std::move(*logger);
  out.config = std::move(file.config);
  out.payload = file.payload;
  out.metadata = std::move(file.metadata);
  return out;
}

}  // namespace

void WaitForRotatingFiles() {
  // Strong references are collected under the lock and waited on after it is released, so a slow
  // cleanup does not block other threads that are building loggers.
  std::vector<std::shared_ptr<RotatingFile>> live;
  {
    std::lock_guard lock(FilesMutex());
    for (auto& [path, weak] : Files()) {
      if (auto f = weak.lock()) live.push_back(std::move(f));
    }
  }
  for (auto& f : live) f->WaitForCleanup();
}

std::string GetRootPath() {
  std::lock_guard lock(RootMutex());
  if (RootOverride()) return *RootOverride();
  // Worked out on the first call made without an override, then kept for the life of the process.
  static const std::string* fromExe = new std::string(RootFromExecutable());
  return *fromExe;
}

void SetRootPath(std::optional<std::string> root) {
  std::lock_guard lock(RootMutex());
  RootOverride() = std::move(root);
}

std::string HostnameForPaths() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the text is
  // terminated even if the name was cut short.
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, INT_MAX);
  return "host-" + std::to_string(dist(rd));
}

cx_common::Result<std::string> MakePathAvailable(const std::string& input) {
  std::string path = input;
  if (path.find(kHostnamePlaceholder) != std::string::npos) {
    // Asked once per path, so that several placeholders in one path agree even when the name is a
    // random fallback.
    std::string host = HostnameForPaths();
    // Moves past the inserted name, so text that came from the host name is not searched again.
    for (size_t at = 0; (at = path.find(kHostnamePlaceholder, at)) != std::string::npos; at += host.size()) {
      path.replace(at, kHostnamePlaceholder.size(), host);
    }
  }
  if (path.empty() || path[0] != '/') {
    std::string root = GetRootPath();
    // With root "/srv/app", "x/../y/b.log" becomes "/srv/app/y/b.log". Absolute paths skip this
    // step and are not normalised.
    path = (root.empty() ? fs::path(path) : fs::path(root) / path).lexically_normal().string();
  }
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir.string()); !st) return cx_common::Fail(st.error());
  }
  return path;
}

// A missing section and an empty one differ: null keeps three backups, while a present section
// with maxbackups 0 keeps 0. Sizes and ages below 1 fall back to 1024 and 3, and larger 64-bit
// ages and counts are capped at INT_MAX before narrowing.
RotationSettings EffectiveRotation(const LumberjackConfig* rotation) {
  RotationSettings s;
  if (rotation == nullptr) return s;  // 1024 MB, 3 days, 3 backups, local time, compressed
  s.maxSizeMB = rotation->maxsize < 1 ? 1024 : rotation->maxsize;
  s.maxAgeDays = rotation->maxage < 1 ? 3 : static_cast<int>(std::min<int64_t>(rotation->maxage, INT_MAX));
  s.maxBackups = rotation->maxbackups < 0 ? 0 : static_cast<int>(std::min<int64_t>(rotation->maxbackups, INT_MAX));
  s.localTime = rotation->localtime;
  s.compress = rotation->compress;
  return s;
}

cx_common::Result<Logger> NewZapLoggerWithConf(LoggerConfig* config, const LumberjackConfig* rotation,
                                               const std::vector<LogFilterConfig>& filters,
                                               const std::vector<Option>& options) {
  if (config == nullptr) return cx_common::Fail("zap config is nil!");
  RotationSettings settings = EffectiveRotation(rotation);

  std::vector<WriteSyncerPtr> outputs;
  for (const auto& entry : config->outputPaths) {
    // Compared before labels are stripped, so "lumberjack-app:stdout" names a file called "stdout"
    // under the root, and so does "stderr" name a file here.
    if (entry == "stdout") {
      outputs.push_back(StdoutWriter());
      continue;
    }
    auto resolved = MakePathAvailable(StripLabels(entry, kAppLabel, kQueryLabel));
    if (!resolved) return cx_common::Fail(resolved.error());
    outputs.push_back(SharedRotatingFile(*resolved, settings));
  }
  // With no outputs the main core discards its records, while the level windows still write
  // theirs.
  WriteSyncerPtr combined = outputs.empty()       ? DiscardWriter()
                            : outputs.size() == 1 ? outputs.front()
                                                  : NewMultiWriter(std::move(outputs));
  combined = NewLockedWriter(std::move(combined));

  std::vector<CorePtr> cores;
  cores.push_back(NewIOCore(GenerateEncoder(*config), combined, AtLeast(config->level)));
  if (auto st = AddLogFilterCore(cores, *config, settings, filters); !st) return cx_common::Fail(st.error());

  std::vector<WriteSyncerPtr> errSinks;
  for (const auto& entry : config->errorOutputPaths) {
    std::string path = StripLabels(entry, kAppErrLabel, kQueryErrLabel);
    // Compared after stripping, the reverse of outputPaths: "lumberjack-app-err:stdout" means the
    // stream.
    if (path == "stdout") {
      errSinks.push_back(StdoutWriter());
      continue;
    }
    if (path == "stderr") {
      errSinks.push_back(StderrWriter());
      continue;
    }
    auto resolved = MakePathAvailable(path);
    if (!resolved) return cx_common::Fail(resolved.error());
    auto file = OpenAppendFile(*resolved);
    if (!file) return cx_common::Fail(file.error());
    errSinks.push_back(*file);
  }
  WriteSyncerPtr errOut = errSinks.empty()       ? DiscardWriter()
                          : errSinks.size() == 1 ? errSinks.front()
                                                 : NewMultiWriter(std::move(errSinks));

  std::vector<Option> all = options;
  all.push_back(ErrorOutput(NewLockedWriter(errOut)));
  if (!config->disableCaller) all.push_back(AddCaller());
  if (!config->disableStacktrace) all.push_back(AddStacktrace(config->development ? Level::Warn : Level::Error));

  Logger logger(cores.size() == 1 ? cores.front() : NewTee(std::move(cores)), all);
  return logger.With(config->initialFields);
}

cx_common::Result<BuiltLogger> NewZapLoggerWithRawConfig(std::optional<std::string_view> raw, int fileType,
                                                         const std::vector<Option>& options) {
  if (!raw) return cx_common::Fail("Raw config bytes are nil!");
  if (raw->empty()) return cx_common::Fail("Raw config bytes length is zero!");
  // Checked as an int before the cast, so the decoder receives only the two known enum values.
  if (fileType != static_cast<int>(FileType::JSON) && fileType != static_cast<int>(FileType::YAML)) {
    return cx_common::Fail("Unsupported config file types!");
  }
  auto file = DecodeLoggerFile(*raw, static_cast<FileType>(fileType));
  if (!file) return cx_common::Fail(file.error());
  return BuildFromFile(std::move(*file), options);
}

cx_common::Result<BuiltLogger> NewZapLoggerWithConfPath(const std::string& path, int fileType,
                                                        const std::vector<Option>& options) {
  if (path.empty()) return cx_common::Fail("Config file path is empty!");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Other stat failures, such as a path that runs through a regular file, get the second text.
    if (errno == ENOENT) return cx_common::Fail("Config file does not exists! filePath:" + path);
    return cx_common::Fail("Unexpected error thrown while read config file! filePath:" + path);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it passes the check below and is
  // reported as zero-length bytes.
  if (in) buf << in.rdbuf();
  if (!in || in.bad() || S_ISDIR(st.st_mode)) {
    return cx_common::Fail("read " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno)));
  }
  std::string bytes = buf.str();
  return NewZapLoggerWithRawConfig(std::string_view(bytes), fileType, options);
}

LoggerConfig NewDevelopmentConfig() {
  LoggerConfig c;
  c.level.Set(Level::Debug);
  c.development = true;
  c.encoding = "console";
  EncoderConfig& e = c.encoderConfig;
  e.timeKey = "T";
  e.levelKey = "L";
  e.nameKey = "N";
  e.callerKey = "C";
  e.messageKey = "M";
  e.stacktraceKey = "S";
  e.levelEncoder = "capital";
  e.timeEncoder = "iso8601";
  e.durationEncoder = "string";
  // The development loggers are wired to StderrWriter directly and do not read these two lists.
  c.outputPaths = {"stderr"};
  c.errorOutputPaths = {"stderr"};
  return c;
}

Logger NewDevelopment(const std::vector<Option>& options) {
  LoggerConfig c = NewDevelopmentConfig();
  std::vector<Option> all = options;
  all.push_back(ErrorOutput(StderrWriter()));
  all.push_back(AddCaller());
  all.push_back(AddStacktrace(Level::Warn));
  return Logger(NewIOCore(NewConsoleEncoder(c.encoderConfig), NewLockedWriter(StderrWriter()), AtLeast(c.level)), all);
}

LoggerSetup NewLoggerOrDevelopment(LoggerRole role, const std::string& path, const std::vector<Option>& options) {
  LoggerSetup setup;
  if (!path.empty()) {
    auto built = NewZapLoggerWithConfPath(path, static_cast<int>(FileType::YAML), options);
    if (built) {
      setup.logger = std::move(built->logger);
      setup.config = std::move(built->config);
      setup.payload = built->payload;
      setup.metadata = std::move(built->metadata);
      return setup;
    }
    std::string which = role == LoggerRole::Application ? "application" : "query";
    setup.fallbackWarning =
        "Failed to init " + which + " logger with config, fall back to default development logging. " + built.error().Text();
    cx_common::DiagWarn(setup.fallbackWarning);
  }
  setup.config = NewDevelopmentConfig();
  // The preset's level object is the one the returned config holds, so level changes apply.
  std::vector<Option> all = options;
  all.push_back(ErrorOutput(StderrWriter()));
  all.push_back(AddCaller());
  all.push_back(AddStacktrace(Level::Warn));
  setup.logger = Logger(NewIOCore(NewConsoleEncoder(setup.config.encoderConfig), NewLockedWriter(StderrWriter()),
                                  AtLeast(setup.config.level)),
                        all);
  // With an empty path the preset was asked for, so it does not count as a fallback.
  setup.fellBack = !path.empty();
  return setup;
}

}  // namespace cx_logger
