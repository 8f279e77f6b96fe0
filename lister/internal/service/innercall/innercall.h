// The job list fetch: asks the control plane for the jobs meant for this lister and turns each
// description into a job record with its four credentials decrypted. A job that is not ready,
// whose description does not decode or that cannot be taken is skipped with a log record, so
// that one bad job never blocks the others; the job-intake cron decides what to do with the
// records.
//
// An InnerApiCall is safe for concurrent use; each fetched description and new record belong to
// the pass that made them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/dravo/dravo.h"
#include "lister/internal/service/models/task/task.h"

namespace lister::service::innercall {

namespace dravo = ::lister::service::models::dravo;
using models::task::Task;
using models::task::TaskPtr;

// The totals already achieved, as the description's "JobProgress" carries them.
struct JobProgress {
  int64_t FileFailNumTotal = 0, FileFailSizeTotal = 0, FileSuccessNumTotal = 0, FileSuccessSizeTotal = 0;
  std::string FileTotal, FileSizeTotal;
};
cx_common::Result<JobProgress> DecodeJobProgress(std::string_view json);

class InnerApiCall {
 public:
  struct Options {
    cx_logger::Logger logger;  // the application logger
    cx_common::ClockPtr clock = nullptr;  // times the calls; null: the system clock
  };

  InnerApiCall(std::shared_ptr<dravo::Client> client, Options options);

  // The records built from the listed jobs, in reply order; an error only when the call failed.
  // A job whose JobStatus is no decimal state is left out of the pass: its state is unknown.
  cx_common::Result<std::vector<TaskPtr>> GetTasks(const std::string& diversionId, const cx_logger::Logger& logger);
  // Fills `task` from `job`, replacing the job's four credentials by their clear text; on an
  // error the job keeps what it had and the record is not to be used.
  cx_common::Status ConstructAllTaskInfo(Task& task, dravo::JobInfo& job);
  cx_common::Result<std::vector<dravo::ChannelIp>> GetWorkerIpChannel();

 private:
  std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) const;
  std::shared_ptr<dravo::Client> client_;
  Options opts_;
};

// Sets the logger of the process-wide calls; to be called before the first GetInnerApiCall.
void SetProcessLogger(cx_logger::Logger logger);
// The process-wide InnerApiCall, built once from the configuration (quenlor_cloud section).
std::shared_ptr<InnerApiCall> GetInnerApiCall();

}  // namespace lister::service::innercall
