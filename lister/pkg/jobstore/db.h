// The registry of open local stores: one open store per path text for the whole process, shared
// by every task. A store directory may be opened only once per process (the engine's lock file
// refuses a second open), yet many tasks write into one job's store knowing only its path.
//
// DBOpen opens a store the first time its path is asked for and hands the same handle to every
// later caller; DBClose removes the path and closes its store (job teardown); CloseAllDB closes
// every store at shutdown and leaves the paths registered. Handles held by tasks after a close
// stay valid objects whose operations fail with an error.
//
// All operations are safe for concurrent use. Look-ups of open stores are one read of a sharded
// concurrent map; first opens are serialised, so two first opens of one path never meet.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "lister/pkg/jobstore/store.h"

namespace lister::jobstore {

// One log record of the registry. The process wires the sink to its application logger; until
// then records go to standard error.
struct LogRecord {
  std::string level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
using LogSink = std::function<void(const LogRecord&)>;

class DBRegistry {
 public:
  explicit DBRegistry(KvOpener opener = LevelDbOpener(), LogSink log = {});
  DBRegistry(const DBRegistry&) = delete;
  DBRegistry& operator=(const DBRegistry&) = delete;

  // The open store of `path`, known by its normal form (NormalStorePath, jobpath.h), so that the
  // spellings of one directory share one handle and a close by any of them closes it. A failed
  // open returns the engine's error and registers nothing; the next call tries again.
  cx_common::Result<StorePtr> DBOpen(const std::string& path);
  // The same with another opener for a path not yet registered: the recovery opens existing
  // stores only, and enters a store it has repaired.
  cx_common::Result<StorePtr> DBOpenWith(const std::string& path, const KvOpener& opener);
  // The store registered under `path`, never opening one: an error of kind kNotFound when none
  // is. Writers that follow a job's life use it, so that a late write after the job's store was
  // closed and deleted cannot create a new, nearly empty store in its place.
  cx_common::Result<StorePtr> DBGet(const std::string& path);
  // Removes `path` (in its normal form) and closes its store; no error when nothing is open under
  // it. The path stays removed when closing fails.
  cx_common::Status DBClose(const std::string& path);
  // Closes every store, logging "failed to close db" for each failure; the paths stay registered.
  void CloseAllDB();

  // The store of a job under `base_dir`, after checking the job id (see jobpath.h) and before
  // anything touches the file system.
  cx_common::Result<StorePtr> DBOpenJob(std::string_view base_dir, std::string_view job_id);
  cx_common::Status DBCloseJob(std::string_view base_dir, std::string_view job_id);
  cx_common::Result<StorePtr> DBGetJob(std::string_view base_dir, std::string_view job_id);

  void SetLogSink(LogSink log);
  size_t Size() const { return set_.Size(); }

 private:
  void Log(const LogRecord& record);

  KvOpener opener_;
  std::mutex log_mu_;
  LogSink log_;
  std::mutex open_mu_;  // serialises first opens only
  cx_common::ConcurrentMap<std::string, StorePtr> set_;
};

// The process's registry.
DBRegistry& DefaultDBRegistry();

cx_common::Result<StorePtr> DBOpen(const std::string& path);
cx_common::Status DBClose(const std::string& path);
void CloseAllDB();

}  // namespace lister::jobstore
