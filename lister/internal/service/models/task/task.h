// Task: the lister's memory of one migration job. Every setter changes the field and writes its
// "Task.*" key to the job's store at once, so that a restarted lister rebuilds the record from the
// store alone (LoadTask); the listing statistics reach the store every 100th update per family.
//
// Every stored field is named once, in the record's store layout (StoreLayout): the setters, the
// fold and LoadTask all go through it, and the stored forms are those of earlier versions.
//
// Concurrency: counters, flags, the state and the frag id are atomic and change from the listing
// passes, the frag dispatch and the result intake without a lock; the maps are concurrent maps;
// the plain fields replaced while the job runs are published whole under a small lock. JobLock()
// is the job lock: the caller holds it across AddFragResult and the finalization.
//
// Store writes: a setter's write that fails (a closed or missing store among them) leaves memory
// changed and is reported by its Status; callers that only need the in-memory value may drop it.
// A frag result is folded and a cut frag committed in one atomic write each, so that a crash never
// leaves a job half-counted; those two change memory only after their write succeeded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/task/regexp.h"
#include "lister/internal/service/models/worker.h"
#include "lister/pkg/jobstore/store.h"

namespace lister::service::models::task {

using models::WorkerSpeedInfo;
struct TaskBackup;

// Process-wide store locations, each ending in "/": the job store of job J is BackupDir() + J and
// the event store of an incremental job IncrMsgDir() + J. Set by the job engine at start.
void SetBackupDir(std::string dir);
void SetIncrMsgDir(std::string dir);
std::string BackupDir();
std::string IncrMsgDir();

// The journal key of a fold, as earlier versions wrote it before the keys of a fold and removed it
// after them; a store that still holds one was cut off in the middle of a fold.
inline constexpr std::string_view kPendingFoldKey = "Task.PendingFold";

// Finishes a fold an earlier version was cut off in (its journal's values are absolute, so a
// replay does no harm); to be called before a store's keys are read.
cx_common::Status ReplayPendingWrites(jobstore::Store& store);

// How a stored field's value is written as its store value.
enum class StoreCodec {
  kText,        // the text as is
  kDecimal,     // base-10 digits, "-" for a negative value; unreadable text loads as 0
  kBool,        // "true" or "false"; only the usual spellings of true load as true
  kEnciphered,  // the clear text enciphered (cipher.h); a value starting with "{" is clear JSON
};

// One entry of the record's store layout. A flat entry is one key; a family entry is one key per
// member of one of the record's maps, the member's name following the prefix `key`.
struct StoredField {
  std::string_view key;
  StoreCodec codec;
  bool family = false;
};

class Task {
 public:
  Task() = default;  // NewTask
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // ---- identity, limits and description
  std::string Id() const;
  std::string Name() const;
  std::string ListerIp() const;
  int64_t SpeedLimit() const { return limits_.SpeedLimit.load(); }
  int64_t AgentSpeedLimit() const { return limits_.AgentSpeedLimit.load(); }
  int64_t QpsLimit() const { return limits_.QpsLimit.load(); }
  std::string SpeedLimitInfo() const;
  int64_t Priority() const { return limits_.Priority.load(); }
  int64_t ChanLevel() const { return limits_.ChanLevel.load(); }
  std::string IncrSrcInfo() const;
  std::shared_ptr<const JobInfo> GetJobInfo() const;
  bool Retry() const { return limits_.Retry.load(); }

  cx_common::Status SetId(std::string id);
  cx_common::Status SetName(std::string name);
  cx_common::Status SetListerIp(std::string ip);
  cx_common::Status SetSpeedLimit(int64_t limit);
  cx_common::Status SetAgentSpeedLimit(int64_t limit);
  cx_common::Status SetQpsLimit(int64_t limit);
  cx_common::Status SetSpeedLimitInfo(std::string info);
  cx_common::Status SetPriority(int64_t prio);
  cx_common::Status SetChanLevel(int64_t level);
  // Enciphered in the store; with no credential key configured nothing is written (never clear).
  cx_common::Status SetIncrSrcInfo(std::string info);
  cx_common::Status SetJobInfo(std::shared_ptr<const JobInfo> job);
  cx_common::Status SetState(int32_t state);
  // The same unless the record holds a final state already, which is never overwritten: true
  // when the state was set, false when the record was final. The test, the change and the store
  // write are one step against every other state change of the record, so a final state set
  // meanwhile by another task is neither replaced in memory nor in the store. A failed write is
  // returned with memory changed, as SetState does.
  cx_common::Result<bool> SetStateUnlessFinal(int32_t state);
  cx_common::Status SetRetry(bool retry);
  cx_common::Status SetExistFileSuccessNum(int64_t num);
  cx_common::Status SetExistFileSuccessSize(int64_t size);
  cx_common::Status SetQuickListOver(bool over);
  cx_common::Status SetSlowListOver(bool over);

  // ---- listing statistics (written every 100th call per family, and by the flushes)
  cx_common::Status AddQuickListingStat(int64_t size, int64_t cnt);
  cx_common::Status AddSlowListingStat(int64_t size, int64_t cnt);
  cx_common::Status AddSkipped(int64_t cnt);
  cx_common::Status FlushQuickListStat();
  cx_common::Status FlushSlowListStat();
  cx_common::Status FlushSkipped();
  // The three flushes in that order; the first error is returned, every flush is tried.
  cx_common::Status FlushAllListingStat();
  std::pair<int64_t, int64_t> GetQuickListingStat() const {
    return {stats_.QuickListSize.load(), stats_.QuickListFileNum.load()};
  }
  std::pair<int64_t, int64_t> GetSlowListingStat() const {
    return {stats_.SlowListSize.load(), stats_.SlowListFileNum.load()};
  }
  std::pair<int64_t, int64_t> GetExistingStat() const {
    return {stats_.ExistFileSuccessSize.load(), stats_.ExistFileSuccessNum.load()};
  }
  int64_t GetSkipped() const { return stats_.QuickListSkipped.load(); }
  int32_t GetState() const { return static_cast<int32_t>(stats_.State.load()); }

  // ---- progress, read by other tasks without the job lock
  bool QuickListOver() const { return stats_.QuickListOver.load(); }
  bool SlowListOver() const { return stats_.SlowListOver.load(); }
  int64_t FragId() const { return stats_.FragId.load(); }  // the last id handed out
  int64_t SlowListFragNum() const { return stats_.SlowListFragNum.load(); }
  int64_t SuccessfulFragNum() const { return stats_.SuccessfulFragNum.load(); }
  int64_t SuccessfulFileNum() const { return stats_.SuccessfulFileNum.load(); }
  int64_t SuccessfulSize() const { return stats_.SuccessfulSize.load(); }
  int64_t FailedFileNum() const { return stats_.FailedFileNum.load(); }
  int64_t FailedSize() const { return stats_.FailedSize.load(); }

  // ---- resume markers
  cx_common::Status StoreQuickListMarker(const std::string& prefix, const std::string& marker);
  cx_common::Status StoreSlowListMarker(const std::string& prefix, const std::string& marker);
  // The marker a pass stopped at under `prefix`; nothing when the pass has not stored one.
  std::optional<std::string> LoadQuickListMarker(const std::string& prefix) const;
  std::optional<std::string> LoadSlowListMarker(const std::string& prefix) const;

  // ---- frag ids and count. An id whose store write failed is taken anyway (the error is
  // returned in its place), so that ids are never handed out twice. The stored value never goes
  // back under concurrent callers.
  cx_common::Result<int64_t> NextFragmentId();
  cx_common::Status IncrFragmentCnt();
  // Cut frags' commit in one write: the engine's keys in `with` (the frags' records), the frag
  // count raised by `frags`, and for a listed batch the slow pass's marker. The count and the
  // marker change in memory only once the store has taken it all.
  //
  // `size` and `num` are the listed batch's bytes and objects: they join the slow pass's counters
  // in the same write as the marker, so that a store holds no marker whose batch it has not
  // counted, nor counts for a batch whose marker it lacks.
  struct ListMarker {
    std::string prefix, marker;
    int64_t size = 0, num = 0;
  };
  cx_common::Status CommitFrag(const jobstore::WriteBatch& with, const std::optional<ListMarker>& slow_marker = std::nullopt,
                               int64_t frags = 1);
  // A listed batch that left no frag to commit (all of it turned away, or the quick pass's):
  // its counters and its marker in one write, changed in memory once the store took it. The
  // quick pass adds `skipped` to its skip count.
  cx_common::Status StoreSlowListBatch(const ListMarker& batch);
  cx_common::Status StoreQuickListBatch(const ListMarker& batch, int64_t skipped);

  // ---- queries on the description
  cx_common::Result<std::vector<std::string>> GetPrefixes() const;
  std::string GetSrcPrefix() const;
  cx_common::Result<std::vector<Regexp>> GetRegexps() const;
  bool HasRegexFilter() const;
  bool HasTimeSpanFilter() const;
  // FileStartTime and FileEndTime; an absent one is an error rather than a silent epoch.
  cx_common::Result<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
  GetTimeSpan() const;

  // ---- frag results (JobLock held by the caller)
  // Folds a result in once, in one write to the job store; the engine's own keys in `with` (the
  // deletion of the frag's record) join that write. False when the result is ignored or the store
  // did not take it; then the record is unchanged.
  bool AddFragResult(const FragResult& fragResult);
  bool AddFragResult(const FragResult& fragResult, const jobstore::WriteBatch& with);
  bool IsEnd() const;

  // The job lock: the job engine holds it across AddFragResult and the steps of the finalization,
  // so that no result is folded into a job being closed and no two results of one frag meet. It
  // is never held across a call that retries until a peer answers; a caller that must answer
  // in time waits for it until its deadline only (hence a timed mutex).
  std::timed_mutex& JobLock() { return job_mu_; }
  // Serializes the job's state reports to the control plane, which retry until answered: taken
  // without the job lock, so that a slow control plane holds up no frag result.
  std::mutex& ReportLock() { return report_mu_; }
  // Set under the job lock once the job's conclusion has begun: no frag result is folded after.
  void MarkConcluding() { concluding_.store(true); }
  bool Concluding() const { return concluding_.load(); }

  // ---- snapshots and whole-map forms
  std::map<std::string, int64_t> StatSnapshot() const;
  std::string Marshal_JobInfo() const;
  std::string Marshal_QuickCurMarkers() const;
  std::string Marshal_SlowCurMarkers() const;
  std::string Marshal_WorkUrlTaskResultMap() const;
  std::string Marshal_AgentIpTaskResultMap() const;
  // Every key of the store layout with the value the record would write for it now (a family
  // gives one key per member), enciphered values included; fails when one cannot be enciphered.
  cx_common::Result<std::vector<std::pair<std::string, std::string>>> StoredForm() const;

  // ---- stores
  void AttachBackupDB(jobstore::StorePtr db);
  void AttachIncrMsgDB(jobstore::StorePtr db);
  jobstore::StorePtr BackupDB() const;
  jobstore::StorePtr IncrMsgDB() const;
  // Closes the store through the registry and then deletes its directory; the first error is
  // returned, and a failed close leaves the directory in place.
  cx_common::Status CloseBackupDB();
  cx_common::Status CloseIncrDB();

  void SetLogger(cx_logger::Logger log);

  // ---- maps shared with the listing passes, the dispatch and the progress report
  cx_common::ConcurrentMap<std::string, std::string> QuickCurMarkers;
  cx_common::ConcurrentMap<std::string, std::string> SlowCurMarkers;
  cx_common::ConcurrentMap<int64_t, int> FragIdSet;
  cx_common::ConcurrentMap<std::string, std::shared_ptr<WorkTaskResult>> WorkUrlTaskResultMap;
  cx_common::ConcurrentMap<std::string, std::shared_ptr<AgentTaskResult>> AgentIpTaskResultMap;
  // Worker address to its speed record; only the engine's bandwidth allocator fills it, and the
  // progress report reads each worker's grant from it.
  cx_common::ConcurrentMap<std::string, WorkerSpeedInfo> WorkSpeedInfo;

 private:
  friend cx_common::Result<std::shared_ptr<Task>> LoadTask(const jobstore::StorePtr& store);
  friend std::shared_ptr<Task> ConvertBackupToTask(const TaskBackup& backup, const cx_logger::Logger& log);
  friend std::span<const StoredField> StoreLayout();

  // The stored fields, in the order of the layout table (task.cpp).
  enum class Field : uint8_t {
    kId, kName, kListerIp, kSpeedLimit, kAgentSpeedLimit, kQpsLimit, kSpeedLimitInfo, kPriority, kChanLevel,
    kIncrSrcInfo, kJobInfo, kState, kRetry, kExistFileSuccessNum, kExistFileSuccessSize, kQuickListOver,
    kSlowListOver, kQuickListSize, kQuickListFileNum, kSlowListSize, kSlowListFileNum, kQuickListSkipped,
    kFragId, kSlowListFragNum, kSuccessfulFragNum, kFragIdSet, kFailedFileNum, kFailedSize, kSuccessfulFileNum,
    kSuccessfulSize, kQuickCurMarker, kSlowCurMarker, kWorkResult, kAgentResult,
    kCount,
  };
  struct Binding;
  static const Binding& Bind(Field f);
  static std::span<const Binding> Bindings();
  // The key of one member of a family: its prefix and the member's name.
  static std::string MemberKey(Field family, std::string_view name);
  // The key of a decimal field and the value `v` is written as.
  static std::pair<std::string, std::string> EncodedNumber(Field f, int64_t v);

  // The limits the intake refreshes while the job runs.
  struct Limits {
    std::atomic<int64_t> SpeedLimit{0}, AgentSpeedLimit{0}, QpsLimit{0}, Priority{0}, ChanLevel{0};
    std::atomic<bool> Retry{false};
  };
  // The job's statistics: counters, flags, state and frag id, changed by the listing passes, the
  // dispatch and the result intake without a lock.
  struct Statistics {
    std::atomic<int64_t> ExistFileSuccessNum{0}, ExistFileSuccessSize{0};
    std::atomic<int64_t> QuickListFileNum{0}, QuickListSize{0}, QuickListSkipped{0};
    std::atomic<bool> QuickListOver{false};
    std::atomic<int64_t> SlowListFileNum{0}, SlowListSize{0}, SlowListFragNum{0};
    std::atomic<bool> SlowListOver{false};
    std::atomic<int64_t> State{0};
    std::atomic<int64_t> FragId{0};
    std::atomic<int64_t> SuccessfulFragNum{0}, SuccessfulFileNum{0}, FailedFileNum{0}, SuccessfulSize{0},
        FailedSize{0};
    // Calls of the three statistics adders, for their write-every-100th rule.
    std::atomic<int64_t> quickStatWriteCount{0}, slowStatWriteCount{0}, skippedWriteCount{0};
  };

  // The key of a flat field and the value it would be written with now.
  cx_common::Result<std::pair<std::string, std::string>> Encoded(Field f) const;
  cx_common::Status Write(Field f);
  // Sets a text field under the field lock, then stores it.
  cx_common::Status SetText(std::string& member, std::string value, Field f);
  cx_common::Status Put(const std::string& key, const std::string& value);
  cx_common::Status CloseStore(const std::string& base_dir);
  void AddSlowBatchOps(jobstore::WriteBatch& batch, const ListMarker& b) const;
  void ApplySlowBatch(const ListMarker& b);
  cx_logger::Logger Log() const;

  std::timed_mutex job_mu_;
  std::mutex report_mu_;
  std::atomic<bool> concluding_{false};
  std::mutex frag_id_mu_, frag_cnt_mu_;  // keep the stored id and count monotone
  std::mutex quick_batch_mu_;           // keeps the quick pass's stored counters monotone
  std::mutex state_mu_;                  // orders each state change with its store write
  mutable std::mutex fields_mu_;         // guards the plain fields below
  std::string Id_, Name_, ListerIp_, SpeedLimitInfo_, IncrSrcInfo_;
  std::shared_ptr<const JobInfo> JobInfo_ = std::make_shared<JobInfo>();
  jobstore::StorePtr backup_db_, incr_db_;
  cx_logger::Logger log_;

  Limits limits_;
  Statistics stats_;
};

// The record's store layout: the table from which the setters write their keys and LoadTask reads
// them back, so that each key is named once.
std::span<const StoredField> StoreLayout();

using TaskPtr = std::shared_ptr<Task>;

// Rebuilds a record from a job store, after finishing a fold the process was cut off in: every
// flat "Task.*" key, the per-prefix markers, the folded frag ids and the per-worker totals, the
// enciphered description and queue source deciphered. Nothing is written back except by the
// replay. The store is attached to the record.
//
// Error kinds: kNotFound when the store holds no "Task.Id" (no job in it); kInvalidArgument when
// a stored value does not read back (no description, or one that does not decipher or decode);
// anything else is the store's own failure.
cx_common::Result<TaskPtr> LoadTask(const jobstore::StorePtr& store);

}  // namespace lister::service::models::task
