// The layered configuration file.
//
// One YAML file serves every deployment: below four levels naming the realm, the domain, the
// region and the availability zone it holds the settings of each combination, "*" standing for
// any value. The process's own level values come from REALM, DOMAIN, REGION and AZ. Get walks
// the branches depth-first, most specific first, and falls back to the wildcard key by key.
// Keys are matched without regard to case; "a.b" names the key b of the section a.
//
// The file is reloaded when it changes; each reload builds a new immutable tree and swaps it in
// as a whole, so a reader never sees a mix of two files. CXConfig is safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"
#include "framework/cx_config/watcher.h"

namespace cx_config {

// Realm, domain, region and availability zone, in that order.
using LevelValues = std::array<std::string, 4>;

// The process's level values: each variable lower-cased, "*" when unset, "" when set but empty.
LevelValues LevelValuesFromEnv();

// Reads one configuration file and keeps its values, with every key lower-cased, reloading them
// when the file changes. A reload that fails keeps the values it had.
class ConfigReader {
 public:
  static cx_common::Result<std::shared_ptr<ConfigReader>> Read(const std::string& path);
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;
  ~ConfigReader();

  const std::string& Path() const { return path_; }
  // The whole file (a map), nulls included.
  ValuePtr AllSettings() const { return tree_.load(); }

  // Starts watching; `onChange` runs on the watcher's thread after every reload attempt.
  cx_common::Status Watch(std::function<void(const ChangeEvent&)> onChange);
  // Ends the watch and waits for a reload in progress.
  void StopWatching();
  bool Watching() const;

 private:
  explicit ConfigReader(std::string path) : path_(std::move(path)) {}
  static cx_common::Result<ValuePtr> Load(const std::string& path);

  const std::string path_;
  std::atomic<ValuePtr> tree_;
  mutable std::mutex watchMu_;
  std::unique_ptr<FileWatcher> watcher_;
};

// One consistent view of the configuration: a tree and the level values to search it with.
class ConfigView {
 public:
  ConfigView(ValuePtr root, LevelValues levels) : root_(std::move(root)), levels_(std::move(levels)) {}
  // The value of `key`, or null when no branch the process reaches holds it.
  ValuePtr Get(std::string_view key) const;

 private:
  ValuePtr root_;
  LevelValues levels_;
};

class CXConfig {
 public:
  // Loads the file at `fullPath` with the level values of the environment.
  static cx_common::Result<std::shared_ptr<CXConfig>> New(const std::string& fullPath);
  static cx_common::Result<std::shared_ptr<CXConfig>> New(const std::string& fullPath, LevelValues levels);
  CXConfig(const CXConfig&) = delete;
  CXConfig& operator=(const CXConfig&) = delete;
  ~CXConfig();

  ValuePtr Get(std::string_view key) const;
  // A view that stays on the tree in force now, whatever reloads follow.
  ConfigView Snapshot() const;
  const LevelValues& Env() const { return env_; }
  const std::shared_ptr<ConfigReader>& Reader() const { return vp_; }

  // Called after every reload with its event; none is installed by default.
  void SetChangeCallback(std::function<void(const ChangeEvent&)> callback);

 private:
  CXConfig(LevelValues env, std::shared_ptr<ConfigReader> reader);
  void ChangeHandler(const ChangeEvent& event);

  const LevelValues env_;
  std::atomic<ValuePtr> configValues_;
  std::mutex callbackMu_;
  std::function<void(const ChangeEvent&)> configChangeCallback_;
  std::shared_ptr<ConfigReader> vp_;  // last: its watcher stops before the rest goes away
};

// Drops null members from every map of the tree (a key written with null counts as absent).
ValuePtr PruneNulls(const ValuePtr& v);

// ---- the process configuration ----------------------------------------------------------------

// Loads <rootPath>/configs/cx_config.yaml as the process configuration.
cx_common::Status InitConfigCX(const std::string& rootPath);
// Loads the file as the process configuration (none when it fails).
cx_common::Status InitConfigCXWithFullPath(const std::string& fullPath);
// Replaces the process configuration; tests and tools only.
void SetGlobalConfig(std::shared_ptr<CXConfig> config);
std::shared_ptr<CXConfig> GlobalConfig();

// The process configuration's value of `key`, or null without a process configuration.
ValuePtr Get(std::string_view key);
// The process configuration's reader, or null.
std::shared_ptr<ConfigReader> GetViper();

}  // namespace cx_config
