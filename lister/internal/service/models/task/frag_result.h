// Frag results as the job record keeps them: the per-worker totals (by worker URL and by worker
// IP) with their stored JSON forms, and the lister's wrapper of a frag result message, through
// which the job engine books the files of a frag it gives up on.
//
// BaseInfo's counters are atomic: the fold adds to them under the job lock while progress reports
// read them without it. A FragResult belongs to one task at a time and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"

namespace api {
class FragResult;
class File;
}  // namespace api

namespace lister::service::models::task {

// What the frag results taken so far add up to: a job's totals or one worker's.
struct FragCounts {
  int64_t FragNum = 0;
  int64_t SuccessfulFileNum = 0;
  int64_t FailedFileNum = 0;
  int64_t SuccessfulSize = 0;
  int64_t FailedSize = 0;
  bool operator==(const FragCounts&) const = default;
};

// `totals` with one more frag and the counts of `r` added. The counts come from a worker: one
// below zero, or a sum past the int64 range, is an invalid-argument error naming the count, and
// the totals take nothing of the result.
cx_common::Result<FragCounts> AddFragCounts(const FragCounts& totals, const api::FragResult& r);

// Totals of one worker over the results it sent for one job.
struct BaseInfo {
  std::string TaskId;
  std::atomic<int64_t> FragNum{0};
  std::atomic<int64_t> SuccessfulFileNum{0};
  std::atomic<int64_t> FailedFileNum{0};
  std::atomic<int64_t> SuccessfulSize{0};
  std::atomic<int64_t> FailedSize{0};

  FragCounts Counts() const;
  void SetCounts(const FragCounts& c);
  // Adds the result as AddFragCounts does; an error leaves the totals as they were.
  cx_common::Status Add(const api::FragResult& r);
};

// Totals of a worker found by its URL. Stored as
// {"BaseInfo":{"TaskId","FragNum","SuccessfulFileNum","FailedFileNum","SuccessfulSize","FailedSize"},
//  "WorkerIp","WorkerPort"}.
struct WorkTaskResult {
  std::shared_ptr<struct BaseInfo> BaseInfo = std::make_shared<struct BaseInfo>();
  std::string WorkerIp;
  int64_t WorkerPort = 0;

  cx_common::Status AddFragResult(const api::FragResult& r) { return BaseInfo->Add(r); }
  std::string Json() const;
  static cx_common::Result<std::shared_ptr<WorkTaskResult>> FromJson(std::string_view json);
};

// Totals of a worker found by its IP. Stored as {"AgentIp","BaseInfo":{...}}.
struct AgentTaskResult {
  std::string AgentIp;
  std::shared_ptr<struct BaseInfo> BaseInfo = std::make_shared<struct BaseInfo>();

  cx_common::Status AddFragResult(const api::FragResult& r) { return BaseInfo->Add(r); }
  std::string Json() const;
  static cx_common::Result<std::shared_ptr<AgentTaskResult>> FromJson(std::string_view json);
};

// The lister's wrapper of one frag result message.
class FragResult {
 public:
  // A fresh result for a frag of `file_num` files, every file waiting.
  static FragResult ForFrag(std::string task_id, int64_t frag_id, int64_t retry_num, int64_t file_num);
  explicit FragResult(std::shared_ptr<api::FragResult> base);

  std::shared_ptr<api::FragResult> BaseInfo;

  // Books one file: status true means migrated. A file id already booked is left as it was and
  // false is returned.
  bool AddFile(int64_t file_id, const api::File& file, bool status,
               const cx_logger::Logger& log = cx_logger::Logger::Nop());
  // True when no file of the result is still waiting.
  bool IsEnd() const;
};

}  // namespace lister::service::models::task
