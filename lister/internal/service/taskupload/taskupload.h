// The upload state of a job's two result files (the failed-file list and the report form): one
// multipart upload per job and file kind, kept in two process-wide tables and mirrored into the
// job's local store, so that an upload goes on after a restart with the same upload id, the next
// part number, the same object name and every row that was taken but not yet uploaded.
//
// Store records of a table with marker M ("Fail" or "Report"), all in the job's own store:
//   "Upload"+M+"BreakPoint.UploadMeta."+job   the record without its buffer (JSON, MetaJson)
//   "Upload"+M+"BreakPoint.FilePath."+job     the object name
//   "Upload"+M+"BreakPoint.Accumulate."+job   buffered rows in one piece (as older versions left
//                                             them; read, then deleted when a part goes up)
//   "Upload"+M+"BreakPoint.Rows."+job+"."+seq  buffered rows, one record per batch taken, so that
//                                             taking a batch writes only that batch, not the
//                                             whole buffer (seq: 20 decimal digits, in order)
//   "Upload"+M+"BreakPoint.Frag."+job+"."+id   "1": the rows of frag `id` are in the file
// The buffer is the Accumulate record followed by the Rows records in seq order.
//
// Concurrency: the tables are concurrent maps, safe from any task. A TaskUploadInfo is changed
// only with its job's lock held (the job record's mutex), which serialises every result-file
// step of one job; its atomic cells may be read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/pkg/jobstore/store.h"

namespace lister::service::taskupload {

// "Part" -> the parts uploaded so far in upload order, each {"PartNumber": decimal, "ETag": hex}.
using PartsMap = std::map<std::string, std::vector<std::map<std::string, std::string>>>;
inline constexpr std::string_view kPartsKey = "Part";

class TaskUploadInfo {
 public:
  TaskUploadInfo() = default;
  TaskUploadInfo(const TaskUploadInfo&) = delete;
  TaskUploadInfo& operator=(const TaskUploadInfo&) = delete;

  std::string UploadId;
  std::atomic<int32_t> PartNum{1};
  PartsMap PartsUpload;
  std::string AccumulatePart;  // the buffer (job lock)
  std::atomic<bool> Over{false};
  std::atomic<bool> ChildUploadOver{false};

  // Where the buffer stands in the store: whether the one-piece Accumulate record holds a part of
  // it, and the seq numbers of the Rows records that hold the rest.
  bool AccumulateStored = false;
  std::vector<uint64_t> RowsStored;
  uint64_t NextRowsSeq = 0;
  // The store is behind this record: a write of its upload state (a fresh upload id with the
  // header, or the meta after a part) was refused. It is written again before the upload goes on.
  bool StoreBehind = false;
  // Frags whose rows this file holds (uploaded or buffered): a frag result sent again after a
  // partial failure adds nothing twice.
  std::set<int64_t> FragIds;

  // Copies UploadId, PartNum, PartsUpload, the buffer and Over from `src`; ChildUploadOver stays.
  void Update(const TaskUploadInfo& src);
  // Sets Over, then pauses 5 ms before returning.
  void SetOver(bool v);
  // The stored form without the buffer: {"UploadId","PartNum","PartsUpload","Over","ChildUploadOver"}.
  std::string MetaJson() const;
};
using TaskUploadInfoPtr = std::shared_ptr<TaskUploadInfo>;

// What recovery reads back for one job and file kind.
struct TaskUploadInfoBackup {
  std::string UploadId;
  int32_t PartNum = 1;
  PartsMap PartsUpload;
  std::string AccumulatePart;
  bool Over = false;
  bool ChildUploadOver = false;
  // Beyond the older stored form: where the buffer came from, and the frags already taken.
  bool AccumulateStored = false;
  std::vector<uint64_t> RowsStored;
  std::set<int64_t> FragIds;
};

struct UploadBackup {
  std::map<std::string, std::string> FilePathMap;                 // job id -> object name
  std::map<std::string, TaskUploadInfoBackup> UploadInfoMap;      // job id -> state
};

// The stored meta record of a state read back (the form TaskUploadInfo::MetaJson writes).
std::string MetaJson(const TaskUploadInfoBackup& b);

// Parses the stored meta record into `out` (all but the buffer and what follows it).
cx_common::Status ParseMetaJson(std::string_view json, TaskUploadInfoBackup& out);

// The store keys of one table.
struct StoreKeys {
  std::string marker;
  std::string Meta(std::string_view job) const;
  std::string FilePath(std::string_view job) const;
  std::string Accumulate(std::string_view job) const;
  std::string Rows(std::string_view job, uint64_t seq) const;
  std::string RowsPrefix(std::string_view job) const;
  std::string Frag(std::string_view job, int64_t fragId) const;
  std::string FragPrefix(std::string_view job) const;
};

// Reads every record of one job of the table with `marker` from its store. nullopt when the
// store holds no meta record for the job (no upload state).
cx_common::Result<UploadBackup> LoadUploadBackupFromStore(jobstore::Store& store, std::string_view marker,
                                                          const std::string& jobId);

// The store of a job, as every write finds it; the default is the store the process's registry
// holds open under BackupDir() + job id, and never opens one (kNotFound when none is open).
using StoreSource = std::function<cx_common::Result<jobstore::StorePtr>(const std::string& jobId)>;
StoreSource DefaultStoreSource();

class TaskUploadService {
 public:
  virtual ~TaskUploadService() = default;
  virtual UploadBackup CreateUploadBackup(const std::string& jobId) = 0;
  virtual std::shared_ptr<std::mutex> GetTaskLockByTaskId(const std::string& jobId) = 0;
  virtual std::optional<std::string> GetTaskToFilePathById(const std::string& jobId) = 0;
  virtual TaskUploadInfoPtr GetTaskUploadInfoById(const std::string& jobId) = 0;
  virtual TaskUploadInfoPtr InitTaskUploadInfo() = 0;
  virtual void LoadUploadBackup(const UploadBackup& backup) = 0;
  virtual void PutTaskIdFilePathMap(const std::string& jobId, const std::string& name) = 0;
  virtual TaskUploadInfoPtr PutTaskUploadAndGet(const std::string& jobId, TaskUploadInfoPtr info) = 0;
  virtual void PutTaskUploadInfo(const std::string& jobId, TaskUploadInfoPtr info) = 0;
  virtual void RemoveTaskFilePathById(const std::string& jobId) = 0;
  virtual void RemoveTaskInfoById(const std::string& jobId) = 0;
  virtual void RemoveUploadCache(const std::string& jobId) = 0;
  virtual void RemoveUploadLock(const std::string& jobId) = 0;
  virtual void SyncAccumulatePart(const std::string& jobId, const std::string& text) = 0;
};

class taskUploadServiceImpl final : public TaskUploadService {
 public:
  taskUploadServiceImpl(std::string marker, StoreSource store = nullptr, cx_logger::Logger log = {});

  UploadBackup CreateUploadBackup(const std::string& jobId) override;
  std::shared_ptr<std::mutex> GetTaskLockByTaskId(const std::string& jobId) override;
  std::optional<std::string> GetTaskToFilePathById(const std::string& jobId) override;
  TaskUploadInfoPtr GetTaskUploadInfoById(const std::string& jobId) override;
  TaskUploadInfoPtr InitTaskUploadInfo() override;
  void LoadUploadBackup(const UploadBackup& backup) override;
  void PutTaskIdFilePathMap(const std::string& jobId, const std::string& name) override;
  TaskUploadInfoPtr PutTaskUploadAndGet(const std::string& jobId, TaskUploadInfoPtr info) override;
  // Stores the record and writes its meta record; the buffer is written by the row steps, in
  // the batch of the rows they take (see Write).
  void PutTaskUploadInfo(const std::string& jobId, TaskUploadInfoPtr info) override;
  void RemoveTaskFilePathById(const std::string& jobId) override;
  void RemoveTaskInfoById(const std::string& jobId) override;
  // Forgets the job and deletes every record of it from the store.
  void RemoveUploadCache(const std::string& jobId) override;
  void RemoveUploadLock(const std::string& jobId) override;
  void SyncAccumulatePart(const std::string& jobId, const std::string& text) override;

  const std::string& Marker() const { return keys_.marker; }
  const StoreKeys& Keys() const { return keys_; }
  // Applies a batch to the job's store; the error when the store cannot be opened or refuses it.
  cx_common::Status Write(const std::string& jobId, const jobstore::WriteBatch& batch);
  void SetStoreSource(StoreSource store);
  void SetLogger(cx_logger::Logger log);
  // Forgets every job (tests start each case from empty tables).
  void Reset();

  cx_common::ConcurrentMap<std::string, TaskUploadInfoPtr> TaskIdToTaskUploadInfo;
  cx_common::ConcurrentMap<std::string, std::string> TaskIdToFilePath;
  cx_common::ConcurrentMap<std::string, std::shared_ptr<std::mutex>> TaskUploadLockMap;

 private:
  cx_logger::Logger Log() const;

  StoreKeys keys_;
  mutable std::mutex cfg_mu_;
  StoreSource store_;
  cx_logger::Logger log_;
  bool log_set_ = false;
};

// The two tables of the process.
taskUploadServiceImpl& GetUploadFailService();
taskUploadServiceImpl& GetUploadReportService();

}  // namespace lister::service::taskupload
