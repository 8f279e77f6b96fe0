// Task: the lister's memory of one migration job. Every setter changes the field and writes its
// "Task.*" key to the job's store at once, so that a restarted lister rebuilds the record from the
// store alone (LoadTask); the listing statistics reach the store every 100th update per family.
//
// Concurrency: counters, flags, the state and the frag id are atomic and change from the listing
// passes, the frag dispatch and the result intake without a lock; the maps are concurrent maps;
// the plain fields replaced while the job runs are published whole under a small lock. `Mutex` is
// the job lock: the caller holds it across AddFragResult and the finalization.
//
// Store writes: a write that fails (a closed or missing store among them) leaves memory changed
// and is reported by the setter's Status; callers that only need the in-memory value may drop it.
// A frag result is folded into the store in one atomic write (WriteAtomically), so that a crash
// never leaves a job half-counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/task/regexp.h"
#include "lister/pkg/utils/store.h"

namespace lister::service::models::task {

// Process-wide store locations, each ending in "/": the job store of job J is BackupDir() + J and
// the event store of an incremental job IncrMsgDir() + J. Set by the job engine at start.
void SetBackupDir(std::string dir);
void SetIncrMsgDir(std::string dir);
std::string BackupDir();
std::string IncrMsgDir();

// The journal key of a fold, as earlier versions wrote it before the keys of a fold and removed it
// after them; a store that still holds one was cut off in the middle of a fold.
inline constexpr std::string_view kPendingFoldKey = "Task.PendingFold";

// Writes every pair in one batch: a reader sees all of them or none, also after a crash.
cx_common::Status WriteAtomically(utils::Store& store, const std::vector<std::pair<std::string, std::string>>& kvs);
// Finishes a fold an earlier version was cut off in (its journal's values are absolute, so a
// replay does no harm); to be called before a store's keys are read.
cx_common::Status ReplayPendingWrites(utils::Store& store);

class Task {
 public:
  Task() = default;  // NewTask
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // ---- identity, limits and description
  std::string Id() const;
  std::string Name() const;
  std::string ListerIp() const;
  int64_t SpeedLimit() const { return SpeedLimit_.load(); }
  int64_t AgentSpeedLimit() const { return AgentSpeedLimit_.load(); }
  int64_t QpsLimit() const { return QpsLimit_.load(); }
  std::string SpeedLimitInfo() const;
  int64_t Priority() const { return Priority_.load(); }
  int64_t ChanLevel() const { return ChanLevel_.load(); }
  std::string IncrSrcInfo() const;
  std::shared_ptr<const JobInfo> GetJobInfo() const;
  bool Retry() const { return Retry_.load(); }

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
  std::pair<int64_t, int64_t> GetQuickListingStat() const { return {QuickListSize.load(), QuickListFileNum.load()}; }
  std::pair<int64_t, int64_t> GetSlowListingStat() const { return {SlowListSize.load(), SlowListFileNum.load()}; }
  std::pair<int64_t, int64_t> GetExistingStat() const {
    return {ExistFileSuccessSize.load(), ExistFileSuccessNum.load()};
  }
  int64_t GetSkipped() const { return QuickListSkipped.load(); }
  int32_t GetState() const { return static_cast<int32_t>(State.load()); }

  // ---- resume markers
  cx_common::Status StoreQuickListMarker(const std::string& prefix, const std::string& marker);
  cx_common::Status StoreSlowListMarker(const std::string& prefix, const std::string& marker);
  std::pair<std::string, bool> LoadQuickListMarker(const std::string& prefix) const;
  std::pair<std::string, bool> LoadSlowListMarker(const std::string& prefix) const;

  // ---- frag ids and count. A failed store write is returned with the id taken anyway, so that
  // ids are never handed out twice. The stored value never goes back under concurrent callers.
  std::pair<int64_t, cx_common::Status> NextFragmentId();
  cx_common::Status IncrFragmentCnt();

  // ---- queries on the description
  cx_common::Result<std::vector<std::string>> GetPrefixes() const;
  std::string GetSrcPrefix() const;
  cx_common::Result<std::vector<Regexp>> GetRegexps() const;
  bool HasRegexFilter() const;
  bool HasTimeSpanFilter() const;
  // FileStartTime and FileEndTime; an absent one is an error rather than a silent epoch.
  cx_common::Result<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
  GetTimeSpan() const;

  // ---- frag results (Mutex held by the caller)
  bool AddFragResult(const FragResult& fragResult);
  bool IsEnd() const;

  // ---- snapshots and whole-map forms
  std::map<std::string, int64_t> StatSnapshot() const;
  std::string Marshal_JobInfo() const;
  std::string Marshal_QuickCurMarkers() const;
  std::string Marshal_SlowCurMarkers() const;
  std::string Marshal_WorkUrlTaskResultMap() const;
  std::string Marshal_AgentIpTaskResultMap() const;

  // ---- stores
  void AttachBackupDB(utils::StorePtr db);
  void AttachIncrMsgDB(utils::StorePtr db);
  utils::StorePtr BackupDB() const;
  utils::StorePtr IncrMsgDB() const;
  // Closes the store through the registry and then deletes its directory; the first error is
  // returned, and a failed close leaves the directory in place.
  cx_common::Status CloseBackupDB();
  cx_common::Status CloseIncrDB();

  void SetLogger(cx_logger::Logger log);

  // ---- counters read by other tasks without the job lock
  std::atomic<int64_t> ExistFileSuccessNum{0};
  std::atomic<int64_t> ExistFileSuccessSize{0};
  std::atomic<int64_t> QuickListFileNum{0};
  std::atomic<int64_t> QuickListSize{0};
  std::atomic<bool> QuickListOver{false};
  std::atomic<int64_t> QuickListSkipped{0};
  std::atomic<int64_t> SlowListFileNum{0};
  std::atomic<int64_t> SlowListSize{0};
  std::atomic<int64_t> SlowListFragNum{0};
  std::atomic<bool> SlowListOver{false};
  std::atomic<int64_t> State{0};
  cx_common::ConcurrentMap<std::string, std::string> QuickCurMarkers;
  cx_common::ConcurrentMap<std::string, std::string> SlowCurMarkers;
  std::atomic<int64_t> FragId{0};
  cx_common::ConcurrentMap<int64_t, int> FragIdSet;
  std::atomic<int64_t> SuccessfulFragNum{0};
  std::atomic<int64_t> SuccessfulFileNum{0};
  std::atomic<int64_t> FailedFileNum{0};
  std::atomic<int64_t> SuccessfulSize{0};
  std::atomic<int64_t> FailedSize{0};
  cx_common::ConcurrentMap<std::string, std::shared_ptr<WorkTaskResult>> WorkUrlTaskResultMap;
  cx_common::ConcurrentMap<std::string, std::shared_ptr<AgentTaskResult>> AgentIpTaskResultMap;
  std::mutex Mutex;

 private:
  friend cx_common::Result<std::shared_ptr<Task>> LoadTask(const utils::StorePtr& store);

  cx_common::Status Put(const std::string& key, const std::string& value);
  cx_common::Status PutEnciphered(const std::string& key, const std::string& clear);
  cx_common::Status CloseStore(const std::string& base_dir);
  cx_logger::Logger Log() const;

  std::mutex frag_id_mu_, frag_cnt_mu_;  // keep the stored id and count monotone
  mutable std::mutex fields_mu_;         // guards the plain fields below
  std::string Id_, Name_, ListerIp_, SpeedLimitInfo_, IncrSrcInfo_;
  std::shared_ptr<const JobInfo> JobInfo_ = std::make_shared<JobInfo>();
  utils::StorePtr backup_db_, incr_db_;
  cx_logger::Logger log_;

  std::atomic<int64_t> SpeedLimit_{0}, AgentSpeedLimit_{0}, QpsLimit_{0}, Priority_{0}, ChanLevel_{0};
  std::atomic<bool> Retry_{false};
  std::atomic<int64_t> quickStatWriteCount{0}, slowStatWriteCount{0}, skippedWriteCount{0};
};

using TaskPtr = std::shared_ptr<Task>;

// Rebuilds a record from a job store, after finishing a fold the process was cut off in: every
// flat "Task.*" key, the per-prefix markers, the folded frag ids and the per-worker totals, the
// enciphered description and queue source deciphered. Nothing is written back except by the
// replay. The store is attached to the record.
cx_common::Result<TaskPtr> LoadTask(const utils::StorePtr& store);

}  // namespace lister::service::models::task
