// TaskBackup: the flat copy of a job record as its store holds it, plain values without atomics
// or locks, between the store and the live record. The restart recovery reads a store into one
// and builds the job's record from it (ConvertBackupToTask); ConvertTaskToBackup goes the other
// way.
//
// A TaskBackup is a plain value, owned by one task at a time. The conversions are safe to call
// from any task: they read the live record through its atomics and concurrent maps only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/worker.h"

namespace lister::service::models::task {

class Task;
struct WorkTaskResult;
struct AgentTaskResult;

struct BaseInfoBackup {
  std::string TaskId;
  int64_t FragNum = 0, SuccessfulFileNum = 0, FailedFileNum = 0, SuccessfulSize = 0, FailedSize = 0;
  bool operator==(const BaseInfoBackup&) const = default;
};

struct WorkTaskResultBackup {
  BaseInfoBackup BaseInfo;
  std::string WorkerIp;
  int64_t WorkerPort = 0;
  bool operator==(const WorkTaskResultBackup&) const = default;

  static WorkTaskResultBackup From(const WorkTaskResult& live);
  // The stored form, the one WorkTaskResult writes.
  std::string Json() const;
};

struct AgentTaskResultBackup {
  std::string AgentIp;
  BaseInfoBackup BaseInfo;
  bool operator==(const AgentTaskResultBackup&) const = default;

  static AgentTaskResultBackup From(const AgentTaskResult& live);
  std::string Json() const;
};

using WorkSpeedInfo = models::WorkerSpeedInfo;

struct TaskBackup {
  std::string Id, Name, ListerIp;
  int64_t SpeedLimit = 0, AgentSpeedLimit = 0;
  int64_t QpsLimit = 0;
  int64_t Priority = 0;
  int64_t ExistFileSuccessNum = 0, ExistFileSuccessSize = 0, QuickListFileNum = 0, QuickListSize = 0;
  bool QuickListOver = false;
  int64_t SlowListFileNum = 0, SlowListSize = 0, SlowListFragNum = 0;
  bool SlowListOver = false;
  int32_t State = 0;
  int64_t SuccessfulFragNum = 0, SuccessfulFileNum = 0, FailedFileNum = 0, SuccessfulSize = 0, FailedSize = 0,
          FragId = 0;
  std::map<int64_t, int> FragIdSet;
  std::map<std::string, WorkTaskResultBackup> WorkUrlTaskResultMap;
  std::map<std::string, AgentTaskResultBackup> AgentIpTaskResultMap;
  std::map<std::string, std::string> SlowCurMarkers, QuickCurMarkers;
  // The job description with its credentials in clear; none when the store's could not be read.
  std::optional<task::JobInfo> JobInfo;
  int64_t ChanLevel = 0;
  std::string SpeedLimitInfo, IncrSrcInfo;
  bool Retry = false;
  int64_t QuickListSkipped = 0;
  // Worker address to its speed record; the store does not hold them, so a loaded copy has none.
  std::map<std::string, WorkSpeedInfo> WorkerSpeedInfo;

  // The ten counters of the progress snapshot, by name.
  std::map<std::string, int64_t> StatSnapshot() const;

  // Decoders of the whole-map forms earlier versions stored under one key each. An empty text
  // leaves the field as it is; a text that does not decode empties it and is the error.
  cx_common::Status Unmarshal_JobInfo(std::string_view text);
  cx_common::Status Unmarshal_QuickCurMarkers(std::string_view text);
  cx_common::Status Unmarshal_SlowCurMarkers(std::string_view text);
  cx_common::Status Unmarshal_WorkUrlTaskResultMap(std::string_view text);
  cx_common::Status Unmarshal_AgentIpTaskResultMap(std::string_view text);
};

// A JSON object of texts (prefix to marker), as "Task.QuickCurMarkers" held it.
cx_common::Result<std::map<std::string, std::string>> DecodeMarkerMap(std::string_view text);
// A JSON object of per-worker totals, as "Task.WorkUrlTaskResultMap" and
// "Task.AgentIpTaskResultMap" held them.
cx_common::Result<std::map<std::string, WorkTaskResultBackup>> DecodeWorkResultMap(std::string_view text);
cx_common::Result<std::map<std::string, AgentTaskResultBackup>> DecodeAgentResultMap(std::string_view text);

// A new record filled from the copy, nothing written to any store: the counters, flags, maps and
// limits as the copy holds them, ChanLevel 0, fresh per-worker counters. The record has no store
// attached and logs through `log`.
std::shared_ptr<Task> ConvertBackupToTask(const TaskBackup& backup, const cx_logger::Logger& log = {});
// The copy of a live record (ChanLevel 0); logs "backup state snapshot" with the ten counters.
TaskBackup ConvertTaskToBackup(const Task& task, const cx_logger::Logger& log = {});

}  // namespace lister::service::models::task
