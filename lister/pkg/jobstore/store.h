// The per-job local store: an embedded ordered key-value store living in one directory, handed
// out by the store registry (db.h) as one shared handle per path.
//
// A Store is safe for concurrent use: any number of tasks read and write through one handle at
// once. Closing is the registry's business (DBClose, CloseAllDB); it waits for operations in
// progress, and every operation after it returns an error instead of touching the closed store.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace lister::jobstore {

// Writes applied together: in order, and all or none, also when the process dies during the
// write (the engine logs the batch as one record).
struct WriteBatch {
  struct Op {
    std::string key;
    std::optional<std::string> value;  // none: delete the key
  };
  std::vector<Op> ops;

  void Put(std::string key, std::string value) { ops.push_back({std::move(key), std::move(value)}); }
  void Delete(std::string key) { ops.push_back({std::move(key), std::nullopt}); }
  bool empty() const { return ops.empty(); }
};

// What the registry needs of a store engine. Implementations need not be thread-safe for Close
// against other calls (Store serialises that) but must allow concurrent reads and writes.
class KvBackend {
 public:
  virtual ~KvBackend() = default;
  virtual cx_common::Status Put(std::string_view key, std::string_view value) = 0;
  // The value, or nullopt when the key is absent.
  virtual cx_common::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual cx_common::Status Delete(std::string_view key) = 0;
  // Applies the batch atomically (see WriteBatch).
  virtual cx_common::Status Write(const WriteBatch& batch) = 0;
  // Calls fn(key, value) in key order for the keys that start with `prefix`, until fn returns false.
  virtual cx_common::Status Scan(std::string_view prefix,
                                 const std::function<bool(std::string_view, std::string_view)>& fn) = 0;
  virtual cx_common::Status Close() = 0;
};

// Opens the store of a directory, creating the directory and an empty store when missing.
using KvOpener = std::function<cx_common::Result<std::unique_ptr<KvBackend>>(const std::string& path)>;

// Job stores hold job credentials: their directories are the lister user's alone and so is every
// file the engine writes in them, whatever the process's file-creation mask.
inline constexpr unsigned kStoreDirMode = 0700;
inline constexpr unsigned kStoreFileMode = 0600;
// At most this many files held open per store (the engine's least value): a lister holds a
// store per running job, and the engine's default of 1000 each would run a hundred jobs out of
// descriptors.
inline constexpr int kStoreMaxOpenFiles = 74;

// Creates `path` and every missing parent with kStoreDirMode; directories already there keep
// their mode. A path that exists but is no directory is an error.
cx_common::Status CreatePrivateDirs(const std::string& path);

enum class OpenMode {
  kCreate,    // a missing store is created (the intake's first open)
  kExisting,  // a directory without a store fails instead of being turned into an empty one
};

// The LevelDB engine with the settings above. LevelDB's lock file refuses a second open of one
// directory, also within one process.
KvOpener LevelDbOpener(OpenMode mode = OpenMode::kCreate);

// The engine's repair of a store that does not open: rebuilds its manifest from the table and
// log files found in the directory. The store is not opened.
cx_common::Status RepairLevelDb(const std::string& path);

class Store {
 public:
  Store(std::string path, std::unique_ptr<KvBackend> backend);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  bool Closed() const;

  cx_common::Status Put(std::string_view key, std::string_view value);
  cx_common::Result<std::optional<std::string>> Get(std::string_view key);
  cx_common::Status Delete(std::string_view key);
  cx_common::Status Write(const WriteBatch& batch);
  cx_common::Status Scan(std::string_view prefix, const std::function<bool(std::string_view, std::string_view)>& fn);

 private:
  friend class DBRegistry;
  // Closes once; later operations, and a second Close, report the store as closed.
  cx_common::Status Close();
  cx_common::Error ClosedError() const;

  const std::string path_;
  std::atomic<bool> closing_{false};
  mutable std::shared_mutex mu_;
  std::unique_ptr<KvBackend> backend_;  // null once closed
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace lister::jobstore
