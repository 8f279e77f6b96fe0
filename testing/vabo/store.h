// The stand-in's buckets, objects and unfinished multipart uploads, kept in memory or under a
// data directory.
//
// In directory mode every stored byte lives in a file: "<dir>/buckets/<bucket>/blobs/<id>" holds
// the bytes of one object or part, "<dir>/buckets/<bucket>/objects/<sha256 of key>.json" the
// metadata of one object, "<dir>/buckets/<bucket>/uploads/<upload id>.json" the record of one
// unfinished multipart upload. Keys never become path names (they are hashed), bucket names and
// upload ids are checked, and every joined path is checked to stay under the data directory
// before it is used. Objects and unfinished uploads survive a restart; data files that no record
// names are swept at start.
//
// A Store is safe for concurrent use: one reader/writer lock guards the index; bodies are read
// and written outside it (files are opened under it, so a reader keeps the bytes it found even
// when the object is replaced meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"

namespace testing_vabo {

// An answer of the service other than success: HTTP status, error code and message.
struct ServiceError {
  int status = 500;
  std::string code;
  std::string message;
};
template <typename T>
using ServiceResult = std::expected<T, ServiceError>;
inline std::unexpected<ServiceError> Refuse(int status, std::string code, std::string message) {
  return std::unexpected<ServiceError>(ServiceError{status, std::move(code), std::move(message)});
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  std::string etag;  // quoted, as sent in the ETag field
  uint64_t crc64 = 0;
  std::string md5;   // raw digest of the whole object; empty for one assembled from parts
  std::chrono::system_clock::time_point modified;
  HeaderList headers;  // fields given at upload time and answered on reads (Content-Type, x-vabo-meta-*, ...)
};

struct PartMeta {
  int number = 0;
  uint64_t size = 0;
  std::string etag;
  uint64_t crc64 = 0;
  std::chrono::system_clock::time_point modified;
};

// Readable bytes of one stored object; they stay readable while the handle lives.
class Content {
 public:
  virtual ~Content() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; false on an I/O failure.
  virtual bool ReadAt(uint64_t offset, char* buf, size_t n) const = 0;
  // Hands exactly n bytes at offset to `write`, in pieces, without an extra copy where the
  // bytes are in memory; false on an I/O failure or when `write` fails.
  virtual bool WriteTo(uint64_t offset, uint64_t n, const std::function<bool(const char*, size_t)>& write) const;
  // Where the n bytes at offset begin in the synthetic sequence (below), when they are one run of
  // it; nullopt for stored bytes (or none at all).
  virtual std::optional<uint64_t> SyntheticStart(uint64_t offset, uint64_t n) const;
};

// Synthetic objects: sources of any size whose bytes are not stored but generated, byte i of the
// sequence a function of i alone, so that copying gigabytes server-side costs no memory and a
// copy can be checked range by range. The sequence repeats every kSyntheticPeriod bytes, a prime,
// so that no shift by whole KiB or MiB maps it onto itself. A run of it is kept as its start
// (modulo the period) and its length; its CRC-64 is joined from the period's, and its ETag is the
// MD5 of that pair rather than of the bytes (equal bytes, equal ETag).
inline constexpr uint64_t kSyntheticPeriod = 65521;
char SyntheticByte(uint64_t at);

struct Blob;

// Bytes of a new object or part, streamed in. Computes size, MD5 and CRC-64 on the way.
// Owned by one request; dropping it unfinished removes what it wrote.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Append(const char* data, size_t n) = 0;
  virtual uint64_t Size() const = 0;
};

struct ListPage {
  std::vector<ObjectMeta> contents;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_marker;
};

struct PartsPage {
  std::string key;
  std::vector<PartMeta> parts;
  bool truncated = false;
  int next_marker = 0;
  std::chrono::system_clock::time_point initiated;
};

// One unfinished multipart upload as a listing of them names it.
struct UploadEntry {
  std::string key;
  std::string upload_id;
  std::chrono::system_clock::time_point initiated;
};

// One page of a bucket's unfinished uploads, ordered by key and, within a key, by upload id.
struct UploadsPage {
  std::vector<UploadEntry> uploads;
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};

struct StoreOptions {
  std::string data_dir;  // empty: memory only
  bool auto_create_buckets = true;
  uint64_t min_part_size = 0;  // smallest allowed part but the last one, at completion
  cx_common::ClockPtr clock = nullptr;  // modification times; null: the system clock
};

// Bucket names the stand-in accepts: 1 to 63 of "a-z", "0-9", "-", not starting with "-".
bool ValidBucketName(const std::string& name);

class Store {
 public:
  static cx_common::Result<std::unique_ptr<Store>> Open(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool DirectoryMode() const { return !dir_.empty(); }

  ServiceResult<void> CreateBucket(const std::string& bucket);
  ServiceResult<void> HeadBucket(const std::string& bucket);
  ServiceResult<void> DeleteBucket(const std::string& bucket);
  // The buckets there are, in name order.
  std::vector<std::string> BucketNames() const;

  // A writer for a new object or part of `bucket` (created when auto-creation is on).
  // `size_hint`, the announced length, lets a memory writer allocate once.
  ServiceResult<std::unique_ptr<Writer>> NewWriter(const std::string& bucket, uint64_t size_hint = 0);
  // A writer that already holds `size` bytes of the synthetic sequence from `start` and takes no
  // more; what it stores is never written to memory or disk.
  ServiceResult<std::unique_ptr<Writer>> NewSyntheticWriter(const std::string& bucket, uint64_t start, uint64_t size);

  // Stores the writer's bytes under `key`, replacing any object there. `content_md5` (raw
  // digest bytes) when given must match the bytes received.
  ServiceResult<ObjectMeta> PutObject(const std::string& bucket, const std::string& key, std::unique_ptr<Writer> w,
                                      HeaderList headers, const std::optional<std::string>& content_md5);
  ServiceResult<std::pair<ObjectMeta, std::shared_ptr<const Content>>> GetObject(const std::string& bucket,
                                                                                 const std::string& key);
  // Deleting a missing key succeeds, as the service does.
  ServiceResult<void> DeleteObject(const std::string& bucket, const std::string& key);
  ServiceResult<ListPage> List(const std::string& bucket, const std::string& prefix, const std::string& marker,
                               const std::string& delimiter, int max_keys);

  ServiceResult<std::string> InitiateUpload(const std::string& bucket, const std::string& key, HeaderList headers);
  ServiceResult<PartMeta> PutPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                  int number, std::unique_ptr<Writer> w, const std::optional<std::string>& content_md5);
  ServiceResult<PartsPage> ListParts(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                     int marker, int max_parts);
  // `parts`: (part number, ETag) in the order the request lists them.
  ServiceResult<ObjectMeta> CompleteUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id, const std::vector<std::pair<int, std::string>>& parts);
  // The checks of CompleteUpload without completing: whether it would be refused, and why.
  ServiceResult<void> CheckCompletion(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                      const std::vector<std::pair<int, std::string>>& parts) const;
  ServiceResult<void> AbortUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);

  // Unfinished uploads of a bucket (0 for a missing bucket).
  size_t UploadCount(const std::string& bucket) const;
  // The unfinished uploads whose key begins with `prefix`, after (`key_marker`,
  // `upload_id_marker`): with an upload-id marker the uploads of the marker key with a greater id
  // come first, without one the marker key is passed over whole. At most `max_uploads` of them.
  ServiceResult<UploadsPage> ListUploads(const std::string& bucket, const std::string& prefix,
                                         const std::string& key_marker, const std::string& upload_id_marker,
                                         int max_uploads) const;

 private:
  struct Object;
  struct Upload;
  struct Bucket;
  explicit Store(StoreOptions options);
  cx_common::Status Load();
  // The upload that `parts` would complete, or why the completion is refused; under the lock.
  ServiceResult<Upload*> CheckCompletionLocked(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id,
                                               const std::vector<std::pair<int, std::string>>& parts) const;
  ServiceResult<Bucket*> FindBucket(const std::string& name, bool create);  // under the write lock when create
  ServiceResult<std::shared_ptr<Blob>> Finish(const std::string& bucket, std::unique_ptr<Writer> w);
  void DropBlob(const std::string& bucket, const Blob& blob);
  std::shared_ptr<const Content> ContentOf(const std::string& bucket, const Blob& blob) const;
  ServiceResult<void> WriteMeta(const std::string& bucket, const ObjectMeta& meta,
                                const std::vector<std::shared_ptr<Blob>>& blobs);
  // The record of an unfinished upload in directory mode, rewritten on every change.
  void WriteUpload(const std::string& bucket, const std::string& id, const Upload& up);
  void RemoveUpload(const std::string& bucket, const std::string& id);
  void RemoveMeta(const std::string& bucket, const std::string& key);
  std::chrono::system_clock::time_point Now() const;

  StoreOptions options_;
  std::string dir_;  // absolute data directory, or empty
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Bucket>> buckets_;
};

}  // namespace testing_vabo
