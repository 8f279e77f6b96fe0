// Test support for the registry client's start-up: a registry stand-in with one seeded service,
// a configuration pointing at it with its own cache directory, a capture of the base logger, and
// the process's thread and connection counts a test compares before and after a client.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_logger/rotating_file.h"
#include "testing/vestrel/standin.h"
#include "vestrel/api/consumer_api.h"
#include "vestrel/api/sdk_context.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"

namespace vestrel::api::testing {

using namespace std::chrono_literals;

inline constexpr char kNamespace[] = "Test";
inline constexpr char kService[] = "svc";

// The names of this process's threads.
inline std::vector<std::string> ThreadNameList() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  return names;
}

// gRPC's own threads (its timers, executors, event engine and the stand-in's server pool) come
// and go with the load of the whole process, and the stand-in's own threads ("standin-…") with
// the streams it serves, and the log files' cleaners ("log-cleanup") with the logs; every other
// thread carries the program's name.
inline bool IsGrpcOrStandinThread(const std::string& name) {
  for (const char* prefix :
       {"grpc", "event_engine", "default-executo", "resolver-execut", "timer_manager", "standin-",
        // the process-wide log files' cleaners: started at a log's first write, whichever client
        // wrote it, and ended with the log registry
        cx_logger::kCleanupThreadName}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The threads of this process other than gRPC's own.
inline int Threads() {
  int n = 0;
  for (const std::string& name : ThreadNameList()) n += IsGrpcOrStandinThread(name) ? 0 : 1;
  return n;
}

inline std::string ThreadNames() {
  std::string out;
  for (const std::string& name : ThreadNameList()) out += name + " ";
  return out;
}

// Established TCP connections of this host whose far end is `port` on loopback: the client's
// side of its connections to a stand-in listening there.
inline int ConnectionsTo(int port) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// Polls `done` until it holds or `within` passed.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Keeps every base-logger line at debug level or above while installed.
class CaptureLogger final : public log::Logger {
 public:
  bool IsLevelEnabled(int level) const override { return level >= log::DebugLog; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The index of the first line holding `part`, or -1.
  int Find(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The capture as the current version's base logger, cleared (installed once per process).
inline std::shared_ptr<CaptureLogger> CaptureBaseLog() {
  static std::shared_ptr<CaptureLogger> capture = [] {
    auto c = std::make_shared<CaptureLogger>();
    log::LoggerRegistry& loggers = log::Loggers(model::Version::kCurrent);
    loggers.RegisterLoggerCreator("startup-capture", [c](const std::string&, const log::Options&, int) {
      return cx_common::Result<std::shared_ptr<log::Logger>>(std::shared_ptr<log::Logger>(c));
    });
    log::Options o = log::DefaultOptions(log::BaseLogger);
    o.LogLevel = log::DebugLog;
    EXPECT_TRUE(loggers.ConfigLogger(log::BaseLogger, "startup-capture", o));
    return c;
  }();
  capture->Clear();
  return capture;
}

// A request of kNamespace/kService.
template <typename Request>
Request Of() {
  Request r;
  r.Namespace = kNamespace;
  r.Service = kService;
  return r;
}

// A stand-in serving kNamespace/kService with one instance, and configurations of clients of it.
class StandinClients {
 public:
  StandinClients() {
    RegisterVestrel();
    testing_vestrel::SeedService svc;
    svc.ns = kNamespace;
    svc.name = kService;
    svc.token = "svc-token";
    testing_vestrel::SeedInstance instance;
    instance.host = "127.0.0.1";
    instance.port = 8080;
    svc.instances.push_back(instance);
    auto started = testing_vestrel::Standin::Start({}, {svc});
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    if (started) standin = std::move(*started);
    dir = std::filesystem::temp_directory_path() /
          ("vestrel-api-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~StandinClients() {
    if (standin) standin->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The default tree of the client version over the stand-in, with its cache under this
  // fixture's directory.
  std::shared_ptr<config::ConfigurationImpl> Config(const std::string& cacheDir = "cache",
                                                    model::Version version = model::Version::kCurrent) const {
    std::shared_ptr<config::ConfigurationImpl> cfg =
        config::NewDefaultConfigurationWithDomain(version, {standin->Address()});
    cfg->GetConsumer()->GetLocalCache()->SetPersistDir((dir / cacheDir).string());
    // The call statistics alone: a test of the whole default chain sets it up itself.
    cfg->GetGlobal()->GetStatReporter()->SetChain({"stat2Monitor"});
    return cfg;
  }

  std::unique_ptr<testing_vestrel::Standin> standin;
  std::filesystem::path dir;

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
};

// The process's threads once gRPC's own process-wide threads exist: one client started against
// the stand-in and destroyed, then the count settled.
inline int SettledThreads(StandinClients& clients) {
  static bool warmed = false;
  if (!warmed) {
    warmed = true;
    auto warm = InitContextByConfig(clients.Config("warm-up"));
    EXPECT_TRUE(warm) << (warm ? "" : warm.error().Text());
    if (warm) (*warm)->Destroy();
  }
  int last = Threads();
  // gRPC's pollers end a moment after their last call.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = Threads();
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace vestrel::api::testing
