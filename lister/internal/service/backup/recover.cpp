#include "lister/internal/service/backup/recover.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/frag_cycle.h"
#include "lister/internal/service/scheduler/task_admin.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/jobstore/jobpath.h"

namespace lister::service::backup {
namespace {

namespace fs = std::filesystem;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Ok;
using cx_common::Result;
using cx_common::Status;
using cx_logger::ErrorField;
using cx_logger::Int;
using cx_logger::Logger;
using cx_logger::String;
using models::task::TaskBackup;

jobstore::DBRegistry& Registry(jobstore::DBRegistry* r) { return r != nullptr ? *r : jobstore::DefaultDBRegistry(); }

Logger AppLog(const JobEngine& e) { return e.logger.IsNop() ? cx_logger::AppLogger() : e.logger; }

// Empty or malformed text reads as 0, as every number of a job store does.
int64_t StrconInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Every key that begins with `prefix`, the prefix cut off, to its value.
Result<std::map<std::string, std::string>> scanPrefixToStringMap(jobstore::Store& store, std::string_view prefix) {
  std::map<std::string, std::string> out;
  auto st = store.Scan(prefix, [&](std::string_view k, std::string_view v) {
    out.emplace(std::string(k.substr(prefix.size())), std::string(v));
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

// One kind of state that earlier versions kept under one key and this one keeps under one key
// per entry.
struct OldKeyKind {
  const char* name;         // in the log texts: "SlowCurMarkers"
  std::string_view prefix;  // the current layout: "Task.SlowCurMarker."
  std::string_view oldKey;  // the older key: "Task.SlowCurMarkers"
  const char* schema;       // "per-prefix" or "per-worker"
  const char* countField;   // "prefixCount" or "workerCount"
};

// The entries of the older key, moved into the current layout in one batch, when the current
// layout holds none that reads back; nullopt when it does (the record read those). A batch that
// cannot be written leaves the older key for the next start, and the decoded entries serve this
// run.
template <typename V>
std::optional<std::map<std::string, V>> MigrateOldKey(
    jobstore::Store& store, const Logger& log, const OldKeyKind& kind,
    const std::function<bool(std::string_view)>& currentReads,
    const std::function<Result<std::map<std::string, V>>(std::string_view)>& decode,
    const std::function<std::string(const V&)>& encode) {
  const std::string what = std::string("migrate ") + kind.name;
  auto current = scanPrefixToStringMap(store, kind.prefix);
  if (!current) {
    log.Error(what + ": failed to read the current schema, skip migration", {ErrorField(current.error())});
    return std::nullopt;
  }
  for (const auto& [k, v] : *current) {
    (void)k;
    if (currentReads(v)) return std::nullopt;
  }
  auto old = store.Get(kind.oldKey);
  if (!old || !*old || (*old)->empty()) return std::map<std::string, V>();
  auto decoded = decode(**old);
  if (!decoded) {
    log.Error(what + ": failed to unmarshal old schema, skip migration", {ErrorField(decoded.error())});
    return std::map<std::string, V>();
  }
  jobstore::WriteBatch batch;
  for (const auto& [k, v] : *decoded) batch.Put(std::string(kind.prefix) + k, encode(v));
  batch.Delete(std::string(kind.oldKey));
  if (auto st = store.Write(batch); !st) {
    log.Error(what + ": batch write failed, will retry next startup", {ErrorField(st.error())});
  } else {
    log.Info(what + " to " + kind.schema + " schema success",
             {Int(kind.countField, static_cast<int64_t>(decoded->size()))});
  }
  return std::move(*decoded);
}

const OldKeyKind kQuickMarkers{"QuickCurMarkers", "Task.QuickCurMarker.", "Task.QuickCurMarkers", "per-prefix",
                               "prefixCount"};
const OldKeyKind kSlowMarkers{"SlowCurMarkers", "Task.SlowCurMarker.", "Task.SlowCurMarkers", "per-prefix",
                              "prefixCount"};
const OldKeyKind kWorkResults{"WorkUrlTaskResultMap", "Task.WorkResult.", "Task.WorkUrlTaskResultMap", "per-worker",
                              "workerCount"};
const OldKeyKind kAgentResults{"AgentIpTaskResultMap", "Task.AgentResult.", "Task.AgentIpTaskResultMap",
                               "per-worker", "workerCount"};

std::optional<std::map<std::string, std::string>> loadMarkersWithMigration(jobstore::Store& store, const Logger& log,
                                                                           const OldKeyKind& kind) {
  return MigrateOldKey<std::string>(
      store, log, kind, [](std::string_view) { return true; }, models::task::DecodeMarkerMap,
      [](const std::string& marker) { return marker; });
}

std::optional<std::map<std::string, models::task::WorkTaskResultBackup>> loadWorkResultMapWithMigration(
    jobstore::Store& store, const Logger& log) {
  return MigrateOldKey<models::task::WorkTaskResultBackup>(
      store, log, kWorkResults, [](std::string_view v) { return models::task::WorkTaskResult::FromJson(v).has_value(); },
      models::task::DecodeWorkResultMap, [](const models::task::WorkTaskResultBackup& w) { return w.Json(); });
}

std::optional<std::map<std::string, models::task::AgentTaskResultBackup>> loadAgentResultMapWithMigration(
    jobstore::Store& store, const Logger& log) {
  return MigrateOldKey<models::task::AgentTaskResultBackup>(
      store, log, kAgentResults,
      [](std::string_view v) { return models::task::AgentTaskResult::FromJson(v).has_value(); },
      models::task::DecodeAgentResultMap, [](const models::task::AgentTaskResultBackup& a) { return a.Json(); });
}

// The upload state of one result file: the current layout as the upload tables write it, or
// else the older one-record form ("Upload"+M+"BreakPoint.UploadInfoMap."+job, the buffer inside
// it) moved into meta and buffer records in one batch.
taskupload::UploadBackup loadUploadInfoWithMigration(jobstore::Store& store, const std::string& marker,
                                                     const std::string& jobId, const Logger& logger) {
  const Logger log = logger.With({String("marker", marker)});
  const taskupload::StoreKeys keys{marker};
  const std::string oldPrefix = "Upload" + marker + "BreakPoint.UploadInfoMap.";
  auto meta = store.Get(keys.Meta(jobId));
  const bool hasCurrent = meta && *meta;
  if (!hasCurrent) {
    auto old = scanPrefixToStringMap(store, oldPrefix);
    std::map<std::string, taskupload::TaskUploadInfoBackup> decoded;
    if (old) {
      for (const auto& [job, text] : *old) {
        taskupload::TaskUploadInfoBackup b;
        Status st = taskupload::ParseMetaJson(text, b);
        if (st) {
          try {
            auto j = nlohmann::json::parse(text);
            if (auto it = j.find("AccumulatePart"); it != j.end() && it->is_string()) b.AccumulatePart = *it;
          } catch (const nlohmann::json::exception& e) {
            st = Fail(e.what());
          }
        }
        if (!st) {
          log.Error("migrate UploadInfoMap: failed to unmarshal old schema, skip",
                    {String("taskId", job), ErrorField(st.error())});
          continue;
        }
        decoded.emplace(job, std::move(b));
      }
    }
    if (!decoded.empty()) {
      jobstore::WriteBatch batch;
      for (const auto& [job, b] : decoded) {
        batch.Put(keys.Meta(job), taskupload::MetaJson(b));
        if (!b.AccumulatePart.empty()) batch.Put(keys.Accumulate(job), b.AccumulatePart);
        batch.Delete(oldPrefix + job);
      }
      if (auto st = store.Write(batch); !st) {
        log.Error("migrate UploadInfoMap: batch write failed, will retry next startup", {ErrorField(st.error())});
        // This run goes on from the older form; its records stay for the next start.
        taskupload::UploadBackup out;
        if (auto name = store.Get(keys.FilePath(jobId)); name && *name) out.FilePathMap[jobId] = **name;
        if (auto it = decoded.find(jobId); it != decoded.end()) out.UploadInfoMap.emplace(jobId, it->second);
        return out;
      }
      log.Info("migrate UploadInfoMap to Meta+Accumulate schema success",
               {Int("taskCount", static_cast<int64_t>(decoded.size()))});
    }
  }
  auto loaded = taskupload::LoadUploadBackupFromStore(store, marker, jobId);
  if (!loaded) {
    log.Error("load new UploadMeta schema: unmarshal failed", {String("taskId", jobId), ErrorField(loaded.error())});
    taskupload::UploadBackup out;
    if (auto name = store.Get(keys.FilePath(jobId)); name && *name) out.FilePathMap[jobId] = **name;
    return out;
  }
  return std::move(*loaded);
}

bool IsEngineFile(std::string_view name) {
  if (name == "CURRENT" || name == "LOCK" || name == "LOG" || name == "LOG.old" || name == "lost") return true;
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (name.starts_with("MANIFEST-")) return digits(name.substr(9));
  auto dot = name.find('.');
  if (dot == std::string_view::npos || !digits(name.substr(0, dot))) return false;
  auto ext = name.substr(dot + 1);
  return ext == "log" || ext == "ldb" || ext == "sst" || ext == "dbtmp";
}

// Whether every entry of the directory is one the store engine writes; anything else in it
// belongs to someone else.
bool OnlyEngineFiles(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsEngineFile(it->path().filename().string())) return false;
  }
  return !ec;
}

// Whether the store holds no key at all. A store that cannot be read counts as holding some.
bool HoldsNoKeys(jobstore::Store& store) {
  bool any = false;
  auto st = store.Scan("", [&](std::string_view, std::string_view) {
    any = true;
    return false;
  });
  return st && !any;
}

// A store without a job is deleted only when nothing in it could be lost: the engine's own files
// and not one key. Frag records, upload ids or buffered rows without "Task.Id" are still a job's
// state, which an operator can bring back.
bool EmptyEngineStore(jobstore::Store& store, const std::string& path) {
  return OnlyEngineFiles(path) && HoldsNoKeys(store);
}

// The store of `path` opened as it is, or repaired first; nullopt when neither works (logged).
std::optional<jobstore::StorePtr> OpenOrRepair(jobstore::DBRegistry& registry, const std::string& path, const Logger& log) {
  auto opened = registry.DBOpenWith(path, jobstore::LevelDbOpener(jobstore::OpenMode::kExisting));
  if (opened && *opened) return *opened;
  log.Error("failed to open backup db, try to repair",
            {ErrorField(opened ? cx_common::Error("no store") : opened.error())});
  if (auto st = jobstore::RepairLevelDb(path); !st) {
    log.Error("failed to repair backup db, skip this task", {ErrorField(st.error())});
    return std::nullopt;
  }
  auto repaired = registry.DBOpenWith(path, jobstore::LevelDbOpener(jobstore::OpenMode::kExisting));
  if (!repaired || !*repaired) {
    log.Error("failed to repair backup db, skip this task",
              {ErrorField(repaired ? cx_common::Error("no store") : repaired.error())});
    return std::nullopt;
  }
  log.Info("success to repair backup db");
  return *repaired;
}

}  // namespace

void StartJobTasks(const JobEngine& engine, const cx_common::ContextPtr& ctx, const std::string& jobId) {
  if (!engine.spawn) {
    // Nothing would own the job's threads: the job stays restored, and unstarted, in its store.
    AppLog(engine).Error("no task spawner, job tasks not started", {String("jobId", jobId)});
    return;
  }
  const auto& spawn = engine.spawn;
  auto passes = engine.passes;
  auto cycle = engine.cycle;
  spawn([passes, ctx, jobId] { passes->QuickList(ctx, jobId); });
  spawn([passes, ctx, jobId] { passes->SlowList(ctx, jobId); });
  // The crons log how they ended; their status has no one else to go to.
  spawn([cycle, ctx, jobId] { (void)cycle->FragHBCron(ctx, jobId); });
  spawn([cycle, ctx, jobId] { (void)cycle->RedistributeTimeoutFrags(ctx, jobId); });
}

Status EnsureBackupDir(const std::string& dir) { return jobstore::CreatePrivateDirs(dir); }

Status CloseBackupDB(const std::string& path, jobstore::DBRegistry* registry) {
  if (auto st = Registry(registry).DBClose(path); !st) return st;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail("remove store " + path + ": " + ec.message());
  return Ok();
}

Result<std::string> QuarantineStore(const std::string& backupDir, const std::string& name,
                                    jobstore::DBRegistry* registry) {
  auto path = jobstore::JobStorePath(backupDir, name);
  if (!path) return Fail(path.error());
  if (auto st = Registry(registry).DBClose(*path); !st) return Fail(st.error());
  const std::string qdir = jobstore::NormalStorePath(backupDir) + "/" + std::string(kQuarantineDir);
  if (auto st = jobstore::CreatePrivateDirs(qdir); !st) return Fail(st.error());
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         cx_common::SystemClock()->WallNow().time_since_epoch())
                         .count();
  const std::string to = qdir + "/" + name + "." + std::to_string(stamp);
  std::error_code ec;
  fs::rename(*path, to, ec);
  if (ec) return Fail("move " + *path + " to " + to + ": " + ec.message());
  return to;
}

Status BackupBundle::LoadFromDB(const jobstore::StorePtr& store, const Logger& logger) {
  // The record's own loader reads every current key once, so that the store layout is named in
  // one place; the older keys are moved afterwards, and only into a store that holds a job.
  auto task = models::task::LoadTask(store);
  if (!task) return Fail(task.error());
  Task = models::task::ConvertTaskToBackup(**task);
  const Logger log = logger.With({String("jobId", Task.Id)});
  if (auto m = loadMarkersWithMigration(*store, log, kQuickMarkers)) Task.QuickCurMarkers = std::move(*m);
  if (auto m = loadMarkersWithMigration(*store, log, kSlowMarkers)) Task.SlowCurMarkers = std::move(*m);
  if (auto m = loadWorkResultMapWithMigration(*store, log)) Task.WorkUrlTaskResultMap = std::move(*m);
  if (auto m = loadAgentResultMapWithMigration(*store, log)) Task.AgentIpTaskResultMap = std::move(*m);

  FragSet.clear();
  const std::string_view prefix = models::kFragBaseInfoKeyPrefix;
  auto scanned = store->Scan(prefix, [&](std::string_view k, std::string_view v) {
    // A suffix that is no number enters the frag under id 0, as earlier versions read it.
    const int64_t fragId = StrconInt64(k.substr(prefix.size()));
    auto base = models::FragBaseInfoFromJson(v);
    if (!base) {
      log.Error("LoadFromDB failed to marshal FragSet.BaseInfo",
                {String("taskId", Task.Id), Int("fragId", fragId), ErrorField(base.error())});
      return true;
    }
    FragSet[Task.Id][fragId] = std::move(*base);
    return true;
  });
  if (!scanned) return Fail(scanned.error());
  QueuedFrags.clear();
  const std::string_view queuedPrefix = models::kFragQueuedKeyPrefix;
  scanned = store->Scan(queuedPrefix, [&](std::string_view k, std::string_view) {
    QueuedFrags.insert(StrconInt64(k.substr(queuedPrefix.size())));
    return true;
  });
  if (!scanned) return Fail(scanned.error());
  FragRetries.clear();
  const std::string_view retryPrefix = models::kFragRetryKeyPrefix;
  scanned = store->Scan(retryPrefix, [&](std::string_view k, std::string_view v) {
    // A count that does not read is left out: the frag then starts again at 0, as before.
    int64_t retry = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), retry);
    if (ec == std::errc() && end == v.data() + v.size() && retry >= 0) {
      FragRetries[StrconInt64(k.substr(retryPrefix.size()))] = retry;
    } else {
      log.Warn("stored retry count does not read", {String("taskId", Task.Id), String("key", std::string(k))});
    }
    return true;
  });
  if (!scanned) return Fail(scanned.error());

  UploadFailBreakPoint = loadUploadInfoWithMigration(*store, "Fail", Task.Id, log);
  UploadReportBreakPoint = loadUploadInfoWithMigration(*store, "Report", Task.Id, log);
  return Ok();
}

void LoadFragSetBackup(const JobEngine& engine,
                       const std::map<std::string, std::map<int64_t, models::FragBaseInfo>>& fragSet,
                       const models::task::Task& task, const Logger& logger, const std::set<int64_t>& queued,
                       const std::map<int64_t, int64_t>& retries) {
  if (fragSet.empty()) {
    logger.Warn("task has no unfinished frags");
    return;
  }
  for (const auto& [jobId, frags] : fragSet) {
    auto set = std::make_shared<scheduler::FragSet>();
    for (const auto& [fragId, base] : frags) {
      if (task.FragIdSet.Load(fragId)) {
        logger.Info("unfinished frag has been processed", {Int("fragId", fragId)});
        continue;
      }
      auto frag = std::make_shared<models::Frag>(std::make_shared<models::FragBaseInfo>(base));
      if (auto r = retries.find(fragId); r != retries.end()) frag->RuntimeInfo.Retry.store(r->second);
      // The restart counts as the frag's first and last heartbeat.
      frag->UpdateFirstHeart(engine.clock);
      frag->UpdateLastHeart(engine.clock);
      const auto now = cx_common::OrSystemClock(engine.clock)->WallNow();
      const bool handedOut = !queued.contains(fragId);
      if (handedOut) {
        // Its holder, if it lives, names it in its next report; if none does, it is sent again.
        frag->RuntimeInfo.HeartDeadline.Store(now + scheduler::kRestoredFragHeartGrace);
      } else {
        // The queue it waited in is gone with the restart, and no worker has it.
        frag->RuntimeInfo.Unsent.store(true);
        frag->RuntimeInfo.HeartDeadline.Store(now);
      }
      set->Store(fragId, frag);
      logger.Info("add unfinished frag", {Int("fragId", fragId), cx_logger::Bool("handedOut", handedOut)});
    }
    engine.admin->AddUnfinishedFragSet(jobId, set);
  }
}

Status RecoverTask(const JobEngine& engine, const jobstore::StorePtr& store, const std::string& dirName) {
  const Logger app = AppLog(engine);
  BackupBundle bundle;
  if (auto st = bundle.LoadFromDB(store, app); !st) return st;
  const std::string id = bundle.Task.Id;
  // A store under another job's name would run that job twice, or write into a store that is
  // not the one recovered: it goes to an operator instead.
  if (id != dirName) {
    return Fail(ErrorKind::kInvalidArgument, "store " + dirName + " holds job " + id);
  }
  if (!bundle.Task.JobInfo) return Fail(ErrorKind::kInvalidArgument, "job " + id + ": no job description");
  const Logger log = app.With({String("jobId", id)});

  // An incremental job's slow pass reads its message-queue store: the job does not start without
  // it, and its own store stays for the next start.
  jobstore::StorePtr incr;
  if (bundle.Task.JobInfo->Int("IsIncrease").value_or(0) == 1) {
    const std::string qid = bundle.Task.JobInfo->Text("JobId").value_or(std::string());
    auto opened = Registry(engine.registry).DBOpenJob(models::task::IncrMsgDir(), qid);
    if (!opened) {
      log.Error("openLevelDbError", {ErrorField(opened.error())});
      return Fail(ErrorKind::kUnavailable, "job " + id + ": message-queue store: " + opened.error().Text());
    }
    incr = *opened;
  }

  auto* fail = engine.failUploads != nullptr ? engine.failUploads : &taskupload::GetUploadFailService();
  auto* report = engine.reportUploads != nullptr ? engine.reportUploads : &taskupload::GetUploadReportService();
  fail->LoadUploadBackup(bundle.UploadFailBreakPoint);
  report->LoadUploadBackup(bundle.UploadReportBreakPoint);

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto task = models::task::ConvertBackupToTask(bundle.Task, app);
  task->AttachBackupDB(store);
  if (incr) task->AttachIncrMsgDB(incr);
  if (!engine.admin->AddTask(task, ctx, cancel)) {
    cancel();
    return Fail(ErrorKind::kInternal, "job " + id + " is running already");
  }
  auto registered = engine.admin->GetTask(id);
  if (!registered) {
    cancel();
    return Fail(ErrorKind::kNotFound, "nil task, loak task " + id + " backup failed");
  }
  LoadFragSetBackup(engine, bundle.FragSet, *registered, log, bundle.QueuedFrags, bundle.FragRetries);

  log.Info("update defaultVaboClient");
  if (engine.updateVabo) {
    engine.updateVabo(id);
  } else {
    defaultVaboClient::UpdateVabo(id);
  }
  if (engine.startTasks) {
    engine.startTasks(ctx, id);
  } else {
    StartJobTasks(engine, ctx, id);
  }
  log.Info("recover from state success");
  return Ok();
}

Status Recover(const JobEngine& engine, int8_t mode, const std::string& storeDir) {
  return RecoverFrom(engine, StoreDirsFor(mode, storeDir));
}

Status RecoverFrom(const JobEngine& engine, const StoreDirs& dirs) {
  const Logger app = AppLog(engine);
  models::task::SetBackupDir(dirs.BackupDir);
  models::task::SetIncrMsgDir(dirs.IncrMsgDir);
  if (auto st = EnsureBackupDir(dirs.BackupDir); !st) return st;

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.BackupDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    app.Error("ReadDir Error", {String("dir", dirs.BackupDir), String("error", ec.message())});
    return Ok();
  }
  std::sort(names.begin(), names.end());
  // Refused before any store is opened: the restored jobs would have no one to own their tasks.
  if (!names.empty() && !engine.startTasks && !engine.spawn) return Fail("recover: no job task starter nor spawner");

  auto& registry = Registry(engine.registry);
  for (const auto& name : names) {
    if (name == kQuarantineDir) continue;
    auto path = jobstore::JobStorePath(dirs.BackupDir, name);
    const Logger log = app.With({String("jobId", name), String("dbPath", path ? *path : dirs.BackupDir + name)});
    if (!path) {
      log.Error("backup entry is not a job store, left alone", {ErrorField(path.error())});
      continue;
    }
    // A link could lead a store's writes, or its deletion, out of BackupDir.
    if (fs::is_symlink(fs::symlink_status(*path, ec))) {
      log.Error("backup entry is a symbolic link, left alone");
      continue;
    }
    auto store = OpenOrRepair(registry, *path, log);
    if (!store) continue;

    Status st = RecoverTask(engine, *store, name);
    if (st) continue;
    log.Error("failed to recover task", {ErrorField(st.error())});
    const bool noJob = st.error().Is(ErrorKind::kNotFound);
    if (noJob && EmptyEngineStore(**store, *path)) {
      if (auto closed = CloseBackupDB(*path, &registry); !closed) {
        log.Error("failed to close task db", {ErrorField(closed.error())});
      }
    } else if (noJob || st.error().Is(ErrorKind::kInvalidArgument)) {
      auto moved = QuarantineStore(dirs.BackupDir, name, &registry);
      if (moved) {
        log.Error("backup db quarantined, left for an operator", {String("to", *moved)});
      } else {
        log.Error("failed to quarantine backup db, left in place", {ErrorField(moved.error())});
      }
    }
    // Any other failure (the store could not be read, a message-queue store did not open) leaves
    // the store where it is, to be tried again at the next start.
  }
  return Ok();
}

namespace {

class backupStateImpl final : public IBackupState {
 public:
  std::shared_ptr<models::task::Task> ConvertBackupToTask(const TaskBackup& backup) override {
    return models::task::ConvertBackupToTask(backup, cx_logger::AppLogger());
  }
  TaskBackup ConvertTaskToBackup(const models::task::Task& task) override {
    return models::task::ConvertTaskToBackup(task, cx_logger::AppLogger());
  }
};

}  // namespace

IBackupState& GetBackupStateService() {
  static backupStateImpl* service = new backupStateImpl();  // never destroyed: used from job tasks
  return *service;
}

}  // namespace lister::service::backup
