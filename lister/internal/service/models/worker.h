// The lister's records of its workers: WorkerInfo is the lister's view of one worker as its
// reports describe it (one per worker in the engine's worker registry), WorkerTaskInfo the
// worker's latest per-job figures, WorkerSpeedInfo the bandwidth allocator's per-worker record in
// a job. Not to be confused with the control plane's per-worker entry of the same name, which
// lives in the agent schema's namespace.
//
// Concurrency: a WorkerInfo is changed only under the worker registry's lock; its TaskInfo map is
// safe for concurrent use, and the copy operations never hand out the stored records themselves.
// WorkerTaskInfo and WorkerSpeedInfo are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"

namespace lister::service::models {

struct WorkerBaseInfo {
  double Cpu = 0;
  double Memory = 0;
  int64_t LastHeart = 0;  // the worker's own time stamp of its latest report
  int64_t StartTime = 0;  // the worker process's start, Unix milliseconds; 0: not known

  bool operator==(const WorkerBaseInfo&) const = default;
};

struct WorkerTaskInfo {
  int64_t SpeedInUse = 0;
  int64_t SpeedAllocated = 0;
  double FailRate = 0;
  double TimeoutRate = 0;
  int64_t ConcurrentFileNum = 0;
  int64_t ConcurrentFileSize = 0;
  std::vector<int64_t> FragSet;  // frag ids the worker holds for the job
  int64_t LastHeart = 0;         // Unix seconds on the lister's clock when the report arrived

  bool operator==(const WorkerTaskInfo&) const = default;
};

struct WorkerSpeedInfo {
  int64_t SpeedInUse = 0;
  int64_t SpeedLimit = 0;

  bool operator==(const WorkerSpeedInfo&) const = default;
};

class WorkerInfo {
 public:
  WorkerInfo() = default;
  WorkerInfo(const WorkerInfo&) = delete;
  WorkerInfo& operator=(const WorkerInfo&) = delete;

  // "http://" + Ip + ":" + Port.
  std::string Url() const;
  // Ip + ":" + Port: the key of the worker registry.
  std::string Addr() const;

  // A copy of the job's figures; nothing when the worker reported nothing for that job.
  std::optional<WorkerTaskInfo> GetWorkerTaskInfoByTaskId(const std::string& taskId) const;
  // A new map, job id to a copy of each job's figures.
  std::map<std::string, WorkerTaskInfo> GetTaskInfo() const;

  std::string Ip;
  int64_t Port = 0;
  WorkerBaseInfo BaseInfo;
  cx_common::ConcurrentMap<std::string, WorkerTaskInfo> TaskInfo;
  bool Available = false;
  bool IsQuarl = false;  // the worker runs on the quarl container engine
  std::string Region;
};

// JSON forms with the field names as keys (the job store's backup form of the speed records).
// Reading ignores unknown keys and takes a missing key as its zero value.
std::string WorkerTaskInfoToJson(const WorkerTaskInfo& info);
cx_common::Result<WorkerTaskInfo> WorkerTaskInfoFromJson(std::string_view json);
std::string WorkerSpeedInfoToJson(const WorkerSpeedInfo& info);
cx_common::Result<WorkerSpeedInfo> WorkerSpeedInfoFromJson(std::string_view json);

}  // namespace lister::service::models
