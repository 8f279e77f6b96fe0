// Restart recovery: at start-up every job store found under BackupDir is opened (or repaired),
// read into one BackupBundle with the keys of older versions moved into the current layout, and
// its job handed to the job engine exactly as the intake hands a new one: the record to
// TasksAdmin::AddTask with a fresh cancellable context, the stored unfinished frags back into the
// job's unfinished-frag set (those never handed out queued again at once, the others sent again
// when no worker names them within one report period),
// the result-file upload state to the two upload tables, and the job's four tasks started.
//
// What is never done to a store: a directory whose name is not a plain job id (or whose path
// leaves BackupDir) is logged and left alone; a store whose description does not read back, that
// holds another job's id, or that holds keys (frags, upload state, rows) but no job id, is moved
// aside under BackupDir + ".quarantine/" for an operator, never deleted. Only a store that holds
// no key at all, in a directory of the engine's own files, is closed and removed.
//
// Recover runs once on the start-up path, one store after another, before the intake and state
// crons start and before the gRPC server serves; it takes no lock of its own. The jobs restored
// first already run while later stores are read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/backup/dirs.h"
#include "lister/internal/service/models/frag.h"
#include "lister/internal/service/models/task/task_backup.h"
#include "lister/internal/service/taskupload/taskupload.h"
#include "lister/pkg/jobstore/store.h"

namespace lister::service::scheduler {
class TaskAdminInterface;
class FragCycle;
}  // namespace lister::service::scheduler
namespace lister::service::listing {
class ListingPasses;
}
namespace lister::jobstore {
class DBRegistry;
}

namespace lister::service::backup {

// The engine entries a job is handed to; the intake uses the same ones. The objects must outlive
// every job's tasks (in the lister they live for the whole process).
struct JobEngine {
  std::shared_ptr<scheduler::TaskAdminInterface> admin;  // required: AddTask, GetTask, AddUnfinishedFragSet
  std::shared_ptr<listing::ListingPasses> passes;        // required: QuickList, SlowList
  std::shared_ptr<scheduler::FragCycle> cycle;           // required: FragHBCron, RedistributeTimeoutFrags
  // The failed-file list's and the report form's upload tables. Null: the process's.
  taskupload::TaskUploadService* failUploads = nullptr;
  taskupload::TaskUploadService* reportUploads = nullptr;
  // Fetches the job's temporary credentials for the default vabo client. Null:
  // defaultVaboClient::UpdateVabo.
  std::function<void(const std::string& jobId)> updateVabo;
  // Starts a restored job's four tasks on its context, as the intake starts a new job's, so that
  // whoever waits for the intake's jobs at shutdown waits for these too. Null: StartJobTasks.
  std::function<void(const cx_common::ContextPtr& ctx, const std::string& jobId)> startTasks;
  // Runs one task of a job for StartJobTasks, not awaited, on a thread its owner joins. Required
  // when startTasks is null: without either, RecoverFrom fails before it opens a store, and
  // StartJobTasks logs and starts nothing.
  std::function<void(std::function<void()>)> spawn;
  // The store registry. Null: the process's.
  jobstore::DBRegistry* registry = nullptr;
  // The restored frags' first and last heart times are its now. Null: the system clock.
  cx_common::ClockPtr clock;
  // The application logger. Nop: cx_logger::AppLogger().
  cx_logger::Logger logger;
};

// Starts the job's four tasks on `ctx`, each given the job id, in this order and none awaited:
// QuickList, SlowList, FragHBCron, RedistributeTimeoutFrags.
void StartJobTasks(const JobEngine& engine, const cx_common::ContextPtr& ctx, const std::string& jobId);

// Sets BackupDir and IncrMsgDir from `mode` (listerInfo.Mode of the lister's configuration) and
// `storeDir` (listerInfo.StoreDir, empty: the mode's place; StoreDirsFor), creates BackupDir when
// missing and recovers every store in it. The error only when BackupDir cannot be created, or it
// holds entries and the engine has neither startTasks nor spawn (start-up ends with it); a store
// that cannot be restored is logged and start-up goes on.
cx_common::Status Recover(const JobEngine& engine, int8_t mode, const std::string& storeDir = {});
// The same on the given directories.
cx_common::Status RecoverFrom(const JobEngine& engine, const StoreDirs& dirs);

// Creates `dir` with its missing parents, mode 0700, when it does not exist.
cx_common::Status EnsureBackupDir(const std::string& dir);

// Closes the store of `path` through the registry and, only when that succeeded, deletes the
// directory with everything in it.
cx_common::Status CloseBackupDB(const std::string& path, jobstore::DBRegistry* registry = nullptr);

// Closes the store of `path` and moves its directory to BackupDir + ".quarantine/" + its name +
// "." + a time stamp, so an operator finds it whole. The new path, or the error (the directory
// stays where it was).
cx_common::Result<std::string> QuarantineStore(const std::string& backupDir, const std::string& name,
                                               jobstore::DBRegistry* registry = nullptr);
inline constexpr std::string_view kQuarantineDir = ".quarantine";

// Everything read from one job store.
struct BackupBundle {
  models::task::TaskBackup Task;
  // job id -> frag id -> stored frag; at most the store's own job.
  std::map<std::string, std::map<int64_t, models::FragBaseInfo>> FragSet;
  // The frags whose queued mark is stored: no worker had pulled them.
  std::set<int64_t> QueuedFrags;
  // frag id -> the stored retry count of its latest copy; frags never re-sent are not in it.
  std::map<int64_t, int64_t> FragRetries;
  taskupload::UploadBackup UploadFailBreakPoint, UploadReportBreakPoint;

  // Fills the bundle from the store, moving older keys into the current layout on the way (each
  // kind in one atomic batch). Errors as LoadTask gives them: kNotFound when the store holds no
  // job id, kInvalidArgument when the description is missing or does not read back, anything
  // else is the store's own failure. A stored value of the current layout that does not decode
  // is logged and skipped.
  cx_common::Status LoadFromDB(const jobstore::StorePtr& store, const cx_logger::Logger& logger);
};

// Rebuilds the job from an open store, registers it and starts its tasks. `dirName` is the
// store's directory name, which must be the stored job id (kInvalidArgument otherwise: the store
// is another job's). Error kinds as LoadFromDB gives them.
cx_common::Status RecoverTask(const JobEngine& engine, const jobstore::StorePtr& store, const std::string& dirName);

// Puts the stored unfinished frags back into the job's unfinished-frag set: heart times now,
// the retry count of `retries` (0 for a frag not in it). A frag in `queued` was never handed out:
// the re-sender's first round queues it again. Any other may still be at a worker, which has
// kRestoredFragHeartGrace to name it before it is sent again. Frags whose result is folded in
// already are left out.
void LoadFragSetBackup(const JobEngine& engine,
                       const std::map<std::string, std::map<int64_t, models::FragBaseInfo>>& fragSet,
                       const models::task::Task& task, const cx_logger::Logger& logger,
                       const std::set<int64_t>& queued = {}, const std::map<int64_t, int64_t>& retries = {});

// The conversion between the job record and its flat copy.
class IBackupState {
 public:
  virtual ~IBackupState() = default;
  virtual std::shared_ptr<models::task::Task> ConvertBackupToTask(const models::task::TaskBackup& backup) = 0;
  virtual models::task::TaskBackup ConvertTaskToBackup(const models::task::Task& task) = 0;
};
// The process's instance, made on first use.
IBackupState& GetBackupStateService();

}  // namespace lister::service::backup
