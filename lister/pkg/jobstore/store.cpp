/*
 * Puts LevelDB behind the engine interface and guards it with a handle that can be closed while
 * other threads use it. An opener builds the options, creates the directory if asked, opens the
 * database and wraps it in a backend, which a Store then owns. Each Store operation checks the
 * closing flag, takes the shared lock, checks the backend pointer and forwards the call. Close
 * sets the flag first, then takes the lock exclusively and drops the backend, so no operation
 * meets a half-closed engine.
 */
#include "lister/pkg/jobstore/store.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace lister::jobstore {
namespace {

using cx_common::Fail;
using cx_common::Result;
using cx_common::Status;

cx_common::Error FromLevelDb(const leveldb::Status& s) { return cx_common::Error(s.ToString()); }

// The slice borrows the caller's bytes, so they must stay alive until the LevelDB call returns.
leveldb::Slice AsSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// The engine creates its files with mode 0644 less the mask; each is narrowed to kStoreFileMode
// as soon as it exists (the directory, kStoreDirMode, already keeps others out meanwhile).
class PrivateEnv final : public leveldb::EnvWrapper {
 public:
  // Calls not overridden below go to the platform's default environment.
  PrivateEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Narrow(f, target()->NewWritableFile(f, r));
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Narrow(f, target()->NewAppendableFile(f, r));
  }
  leveldb::Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    return Narrow(f, target()->NewLogger(f, r));
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override {
    return Narrow(f, target()->LockFile(f, l));
  }
  // The mode is given to mkdir itself, so the directory is at no moment open to others. One that
  // already exists comes back as an IOError.
  leveldb::Status CreateDir(const std::string& d) override {
    if (::mkdir(d.c_str(), kStoreDirMode) != 0) return leveldb::Status::IOError(d, std::strerror(errno));
    return leveldb::Status::OK();
  }

 private:
  // The wrapped call is an argument, so it has run and the file exists before chmod. A failed
  // status passes through with the file left alone.
  static leveldb::Status Narrow(const std::string& f, leveldb::Status s) {
    if (s.ok()) (void)::chmod(f.c_str(), kStoreFileMode);  // best effort: the directory is private
    return s;
  }
};

leveldb::Env* StoreEnv() {
  static PrivateEnv* env = new PrivateEnv();  // never destroyed: stores may close after main's statics
  return env;
}

// Shared by open and repair, so files that a repair writes get the narrow mode too.
leveldb::Options StoreOptions() {
  leveldb::Options options;
  options.env = StoreEnv();
  options.max_open_files = kStoreMaxOpenFiles;
  return options;
}

class LevelDbBackend final : public KvBackend {
 public:
  explicit LevelDbBackend(leveldb::DB* db) : db_(db) {}
  ~LevelDbBackend() override { delete db_; }

  Status Put(std::string_view key, std::string_view value) override {
    // Default write options do not sync: a finished write survives the death of the process, but a
    // crash of the machine can lose the latest ones.
    auto s = db_->Put(leveldb::WriteOptions(), AsSlice(key), AsSlice(value));
    if (!s.ok()) return Fail(FromLevelDb(s));
    return cx_common::Ok();
  }
  Result<std::optional<std::string>> Get(std::string_view key) override {
    std::string value;
    auto s = db_->Get(leveldb::ReadOptions(), AsSlice(key), &value);
    // An absent key is a normal answer, kept apart from a read error.
    if (s.IsNotFound()) return std::optional<std::string>();
    if (!s.ok()) return Fail(FromLevelDb(s));
    return std::optional<std::string>(std::move(value));
  }
  Status Delete(std::string_view key) override {
    auto s = db_->Delete(leveldb::WriteOptions(), AsSlice(key));
    if (!s.ok()) return Fail(FromLevelDb(s));
    return cx_common::Ok();
  }
  Status Write(const WriteBatch& batch) override {
    leveldb::WriteBatch b;
    for (const auto& op : batch.ops) {
      if (op.value) {
        b.Put(AsSlice(op.key), AsSlice(*op.value));
      } else {
        b.Delete(AsSlice(op.key));
      }
    }
    auto s = db_->Write(leveldb::WriteOptions(), &b);
    if (!s.ok()) return Fail(FromLevelDb(s));
    return cx_common::Ok();
  }
  Status Scan(std::string_view prefix, const std::function<bool(std::string_view, std::string_view)>& fn) override {
    // The iterator sees the store as it was when created, so writes made during the scan do not
    // show up. It must be gone before the database is deleted.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    // Keys are sorted, so those sharing a prefix lie together: with "a/1", "b/1", "b/2" and "c",
    // the prefix "b/" seeks to "b/1" and stops at "c".
    for (it->Seek(AsSlice(prefix)); it->Valid() && it->key().starts_with(AsSlice(prefix)); it->Next()) {
      // Both views point into the iterator and hold only during this call; fn must copy what it
      // keeps.
      if (!fn(std::string_view(it->key().data(), it->key().size()),
              std::string_view(it->value().data(), it->value().size()))) {
        break;
      }
    }
    // A read error also makes the iterator invalid and ends the loop, so only the status tells it
    // from the end of the keys.
    if (!it->status().ok()) return Fail(FromLevelDb(it->status()));
    return cx_common::Ok();
  }
  // LevelDB's close reports nothing: it writes what it holds and releases its lock.
  Status Close() override {
    delete db_;
    // Cleared so that the destructor's delete does nothing after a close.
    db_ = nullptr;
    return cx_common::Ok();
  }

 private:
  leveldb::DB* db_;
};

}  // namespace

Status CreatePrivateDirs(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return Fail(cx_common::ErrorKind::kInvalidArgument, "create directory: empty path");
  // Resolved as text, without asking the file system: "/data/x/../job/" becomes "/data/job/", so
  // "x" is not created. The trailing slash yields an empty last part, skipped below.
  fs::path whole = fs::path(path).lexically_normal();
  fs::path sofar;
  for (const auto& part : whole) {
    sofar /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    // Creating first and looking at the error afterwards lets two processes build the same path at
    // once: the loser gets EEXIST and goes on.
    if (::mkdir(sofar.c_str(), kStoreDirMode) == 0) continue;
    // Saved at once, because the directory check below may overwrite errno.
    int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(sofar, ec)) continue;
    if (err == EEXIST) return Fail("create directory " + sofar.string() + ": not a directory");
    return Fail("create directory " + sofar.string() + ": " + std::strerror(err));
  }
  return cx_common::Ok();
}

KvOpener LevelDbOpener(OpenMode mode) {
  return [mode](const std::string& path) -> Result<std::unique_ptr<KvBackend>> {
    leveldb::Options options = StoreOptions();
    // With kExisting, create_if_missing keeps its default of false, and a missing store makes the
    // open fail.
    if (mode == OpenMode::kCreate) {
      if (auto st = CreatePrivateDirs(path); !st) return Fail(st.error());
      options.create_if_missing = true;
    }
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(options, path, &db);
    if (!s.ok()) return Fail(FromLevelDb(s));
    return std::unique_ptr<KvBackend>(std::make_unique<LevelDbBackend>(db));
  };
}

Status RepairLevelDb(const std::string& path) {
  auto s = leveldb::RepairDB(path, StoreOptions());
  if (!s.ok()) return Fail(FromLevelDb(s));
  return cx_common::Ok();
}

Store::Store(std::string path, std::unique_ptr<KvBackend> backend)
    : path_(std::move(path)), backend_(std::move(backend)) {}

// A handle dropped by its last holder releases its store even if nobody closed it.
Store::~Store() { (void)Close(); }

// Turns true only once Close has dropped the backend. While Close still waits for running
// operations, new ones are already refused though this can answer false.
bool Store::Closed() const {
  std::shared_lock lock(mu_);
  return backend_ == nullptr;
}

cx_common::Error Store::ClosedError() const { return cx_common::Error("store is closed: " + path_); }

Status Store::Put(std::string_view key, std::string_view value) {
  if (closing_.load(std::memory_order_acquire)) return Fail(ClosedError());
  std::shared_lock lock(mu_);
  // Checked again under the lock, since a Close may have run to its end after the flag was read.
  // Holding the shared lock then keeps the backend alive for the call.
  if (!backend_) return Fail(ClosedError());
  return backend_->Put(key, value);
}

Result<std::optional<std::string>> Store::Get(std::string_view key) {
  if (closing_.load(std::memory_order_acquire)) return Fail(ClosedError());
  std::shared_lock lock(mu_);
  if (!backend_) return Fail(ClosedError());
  return backend_->Get(key);
}

Status Store::Delete(std::string_view key) {
  if (closing_.load(std::memory_order_acquire)) return Fail(ClosedError());
  std::shared_lock lock(mu_);
  if (!backend_) return Fail(ClosedError());
  return backend_->Delete(key);
}

Status Store::Write(const WriteBatch& batch) {
  if (closing_.load(std::memory_order_acquire)) return Fail(ClosedError());
  std::shared_lock lock(mu_);
  if (!backend_) return Fail(ClosedError());
  // Comes after the closed checks, so even an empty batch reports a closed store.
  if (batch.empty()) return cx_common::Ok();
  return backend_->Write(batch);
}

Status Store::Scan(std::string_view prefix, const std::function<bool(std::string_view, std::string_view)>& fn) {
  if (closing_.load(std::memory_order_acquire)) return Fail(ClosedError());
  std::shared_lock lock(mu_);
  if (!backend_) return Fail(ClosedError());
  // The shared lock is held for the whole walk, so a slow fn delays Close.
  return backend_->Scan(prefix, fn);
}

Status Store::Close() {
  // New operations stop here, so a steady stream of writers cannot starve the exclusive lock.
  closing_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_);  // waits for operations in progress
  // A second Close ends here, as does the destructor's after an explicit one.
  if (!backend_) return Fail(ClosedError());
  Status s = backend_->Close();
  backend_.reset();  // closed even when the engine reported a failure: it is not used again
  return s;
}

}  // namespace lister::jobstore
