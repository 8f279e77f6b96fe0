/*
 * Keeps the state of each job's result upload in memory and mirrors it into the job's store, from
 * which it can be rebuilt. A service holds concurrent maps keyed by job id for the upload record,
 * the result file name and the upload lock. Its put methods change the map first and then write
 * the store, and a failed store write does not fail the upload. LoadUploadBackupFromStore reads
 * the records back into a backup, which LoadUploadBackup installs in the maps. The two
 * process-wide services put their own marker into every key, so both can use one job's store.
 */
#include "lister/internal/service/taskupload/taskupload.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "framework/cx_common/json.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"

namespace lister::service::taskupload {
namespace {

using cx_logger::Bool;
using cx_logger::Int;
using cx_logger::String;

// Accepts a value only when the entire text is decimal digits that fit: "00000000000000000042"
// gives 42, while "", "42x", "-1" and an overflowing number give nothing. Comparing p with the end
// is what rejects trailing characters.
std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// As ParseU64, but a leading minus is accepted because fragment ids are signed.
std::optional<int64_t> ParseI64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Starting from an explicit object and explicit arrays makes an empty map "{}" and an empty list
// "[]"; a default JSON value would be written as null.
nlohmann::json PartsJson(const PartsMap& parts) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, list] : parts) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& m : list) arr.push_back(m);
    j[k] = std::move(arr);
  }
  return j;
}

}  // namespace

// Copies member by member, passing the atomics through load and store. ChildUploadOver and the
// bookkeeping of what the store holds are not taken from src; this record keeps its own.
void TaskUploadInfo::Update(const TaskUploadInfo& src) {
  UploadId = src.UploadId;
  PartNum.store(src.PartNum.load());
  PartsUpload = src.PartsUpload;
  AccumulatePart = src.AccumulatePart;
  Over.store(src.Over.load());
}

// The flag is visible to other threads before the pause starts. The caller is blocked for at least
// 5 milliseconds, so avoid calling this under a lock that others need.
void TaskUploadInfo::SetOver(bool v) {
  Over.store(v);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

namespace {

// The live record and the backup share this one writer, so both produce the field names that
// ParseMetaJson reads. The accumulated text is not part of it and is stored under its own key.
std::string MetaJsonOf(const std::string& uploadId, int32_t partNum, const PartsMap& parts, bool over,
                       bool childOver) {
  nlohmann::json j;
  j["UploadId"] = uploadId;
  j["PartNum"] = partNum;
  j["PartsUpload"] = PartsJson(parts);
  j["Over"] = over;
  j["ChildUploadOver"] = childOver;
  // Keys and ETags are plain ASCII from this process, so the dump cannot meet invalid UTF-8;
  // the replacing handler keeps that an assumption that cannot throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// UploadId and PartsUpload are read without a lock, so no other thread may be changing them during
// the call.
std::string TaskUploadInfo::MetaJson() const {
  return MetaJsonOf(UploadId, PartNum.load(), PartsUpload, Over.load(), ChildUploadOver.load());
}

std::string MetaJson(const TaskUploadInfoBackup& b) {
  return MetaJsonOf(b.UploadId, b.PartNum, b.PartsUpload, b.Over, b.ChildUploadOver);
}

namespace {

// The stored part number: 1 when absent; a number within int32 as it is (one written as floating
// point cut to its whole part, as it always read); any other value is an error, since converting
// a number beyond int32 wraps it or, held as floating point, is undefined.
cx_common::Result<int32_t> ReadPartNum(const nlohmann::json& j) {
  auto it = j.find("PartNum");
  if (it == j.end()) return int32_t{1};
  constexpr auto kLeast = std::numeric_limits<int32_t>::min();
  constexpr auto kMost = std::numeric_limits<int32_t>::max();
  // The parser holds non-negative whole numbers as unsigned, and is_number_integer is true for
  // them as well, so this test must come first. Comparing as uint64 keeps a huge value from
  // turning negative: 3000000000 exceeds 2147483647 and falls through to the range error.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(kMost)) return static_cast<int32_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    // In parsed text, negative whole numbers arrive here: -2147483648 is returned, -2147483649 is
    // out of range.
    const int64_t v = it->get<int64_t>();
    if (v >= kLeast && v <= kMost) return static_cast<int32_t>(v);
  } else if (it->is_number_float()) {
    const double v = it->get<double>();
    // The open bounds lie one beyond the int32 range because the cast drops the fraction:
    // 2147483647.9 becomes 2147483647, while 2147483648.0 is refused. A double holds these bounds
    // exactly.
    if (v > static_cast<double>(kLeast) - 1 && v < static_cast<double>(kMost) + 1) return static_cast<int32_t>(v);
  } else {
    return cx_common::Fail("upload meta does not decode: PartNum is not a number");
  }
  return cx_common::Fail("upload meta does not decode: PartNum " + it->dump() + " is out of range");
}

}  // namespace

// Decodes what MetaJsonOf wrote. The part number is checked before out is touched, but an
// exception later on can leave out partly filled, so discard it on failure. The accumulated text,
// rows and fragment ids are not set here.
cx_common::Status ParseMetaJson(std::string_view json, TaskUploadInfoBackup& out) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return cx_common::Fail("upload meta is not a JSON object");
    auto partNum = ReadPartNum(j);
    if (!partNum) return cx_common::Fail(partNum.error());
    // A missing key gives the default, whereas a key holding the wrong type throws and ends in the
    // handler below as a decode error.
    out.UploadId = j.value("UploadId", std::string());
    out.PartNum = *partNum;
    out.Over = j.value("Over", false);
    out.ChildUploadOver = j.value("ChildUploadOver", false);
    out.PartsUpload.clear();
    if (auto it = j.find("PartsUpload"); it != j.end() && it->is_object()) {
      for (const auto& [k, arr] : it->items()) {
        // The entry is created before the array check, so a key whose value is not an array is
        // kept with an empty list.
        auto& list = out.PartsUpload[k];
        if (!arr.is_array()) continue;
        // A part whose fields are not all strings throws here and fails the whole decode.
        for (const auto& m : arr) list.push_back(m.get<std::map<std::string, std::string>>());
      }
    }
    return cx_common::Ok();
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("upload meta does not decode: ") + e.what());
  }
}

// With marker "Fail" and job "j1" the key is "UploadFailBreakPoint.UploadMeta.j1".
std::string StoreKeys::Meta(std::string_view job) const {
  return "Upload" + marker + "BreakPoint.UploadMeta." + std::string(job);
}
std::string StoreKeys::FilePath(std::string_view job) const {
  return "Upload" + marker + "BreakPoint.FilePath." + std::string(job);
}
std::string StoreKeys::Accumulate(std::string_view job) const {
  return "Upload" + marker + "BreakPoint.Accumulate." + std::string(job);
}
// The closing dot bounds the job id: without it, a scan for job "j1" would also return the rows of
// "j10".
std::string StoreKeys::RowsPrefix(std::string_view job) const {
  return "Upload" + marker + "BreakPoint.Rows." + std::string(job) + ".";
}
// Zero padding makes byte order equal numeric order, so record 9 sorts before record 10. Twenty
// digits hold the largest uint64, and the buffer of 24 leaves room for the terminator.
std::string StoreKeys::Rows(std::string_view job, uint64_t seq) const {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
  return RowsPrefix(job) + digits;
}
std::string StoreKeys::FragPrefix(std::string_view job) const {
  return "Upload" + marker + "BreakPoint.Frag." + std::string(job) + ".";
}
// The id is not padded, so these keys do not sort by number; the loader just collects the ids and
// does not rely on their order.
std::string StoreKeys::Frag(std::string_view job, int64_t fragId) const {
  return FragPrefix(job) + std::to_string(fragId);
}

// Collects what the store holds about one job. Reading stops after the file name when there is no
// meta record, since the text, rows and fragments belong to an upload record. The first store or
// decode error is returned instead of a partial backup.
cx_common::Result<UploadBackup> LoadUploadBackupFromStore(jobstore::Store& store, std::string_view marker,
                                                          const std::string& jobId) {
  const StoreKeys keys{std::string(marker)};
  UploadBackup out;
  auto name = store.Get(keys.FilePath(jobId));
  if (!name) return cx_common::Fail(name.error());
  // Two levels are checked: the result says whether the read worked, the inner value whether the
  // key exists.
  if (*name) out.FilePathMap[jobId] = **name;

  auto meta = store.Get(keys.Meta(jobId));
  if (!meta) return cx_common::Fail(meta.error());
  if (!*meta) return out;
  TaskUploadInfoBackup b;
  if (auto s = ParseMetaJson(**meta, b); !s) return cx_common::Fail(s.error());

  auto acc = store.Get(keys.Accumulate(jobId));
  if (!acc) return cx_common::Fail(acc.error());
  // An empty stored text counts as not stored, in line with SyncAccumulatePart, which deletes the
  // key for empty text.
  if (*acc && !(*acc)->empty()) {
    b.AccumulatePart = **acc;
    b.AccumulateStored = true;
  }
  const std::string rowsPrefix = keys.RowsPrefix(jobId);
  // The callback can only ask the scan to stop, so a malformed key is carried out through this
  // variable and checked after the scan's own status.
  cx_common::Status bad = cx_common::Ok();
  auto scanned = store.Scan(rowsPrefix, [&](std::string_view k, std::string_view v) {
    auto seq = ParseU64(k.substr(rowsPrefix.size()));
    if (!seq) {
      bad = cx_common::Fail("malformed rows record " + std::string(k));
      return false;
    }
    b.RowsStored.push_back(*seq);
    // Rows are appended after the accumulated text in the order scanned: text "a" followed by rows
    // "b" and "c" gives "abc". With the padded keys, key order is the order of their sequence
    // numbers.
    b.AccumulatePart.append(v);
    return true;
  });
  if (!scanned) return cx_common::Fail(scanned.error());
  if (!bad) return cx_common::Fail(bad.error());
  const std::string fragPrefix = keys.FragPrefix(jobId);
  scanned = store.Scan(fragPrefix, [&](std::string_view k, std::string_view) {
    // A key whose ending is not a number is skipped here, unlike a row key, where it is an error.
    // The record's value is not needed.
    if (auto id = ParseI64(k.substr(fragPrefix.size()))) b.FragIds.insert(*id);
    return true;
  });
  if (!scanned) return cx_common::Fail(scanned.error());
  // The record enters the result only now, after every read has succeeded.
  out.UploadInfoMap[jobId] = std::move(b);
  return out;
}

StoreSource DefaultStoreSource() {
  return [](const std::string& jobId) {
    // Only a store the intake or the recovery opened: a late write after the finalizer removed
    // the job's store must fail rather than create an empty one in its place.
    return jobstore::DefaultDBRegistry().DBGetJob(models::task::BackupDir(), jobId);
  };
}

// An empty store source selects the default one. The logger goes through SetLogger so that
// log_set_ is settled together with it.
taskUploadServiceImpl::taskUploadServiceImpl(std::string marker, StoreSource store, cx_logger::Logger log)
    : keys_{std::move(marker)}, store_(store ? std::move(store) : DefaultStoreSource()) {
  SetLogger(std::move(log));
}

void taskUploadServiceImpl::SetStoreSource(StoreSource store) {
  std::lock_guard lock(cfg_mu_);
  store_ = store ? std::move(store) : DefaultStoreSource();
}

void taskUploadServiceImpl::SetLogger(cx_logger::Logger log) {
  std::lock_guard lock(cfg_mu_);
  // Asked before the move, because a moved-from logger can no longer be relied on to answer.
  log_set_ = !log.IsNop();
  log_ = std::move(log);
}

// Returns a copy, so the lock is not held while logging. Without a logger of its own, the service
// asks for the application logger on each call.
cx_logger::Logger taskUploadServiceImpl::Log() const {
  std::lock_guard lock(cfg_mu_);
  return log_set_ ? log_ : cx_logger::AppLogger();
}

// An empty batch succeeds without asking for the store. Otherwise a source that fails and one that
// returns a null store are reported as separate errors.
cx_common::Status taskUploadServiceImpl::Write(const std::string& jobId, const jobstore::WriteBatch& batch) {
  if (batch.empty()) return cx_common::Ok();
  StoreSource source;
  {
    // The source is copied under the lock and called outside it, so a slow store does not block
    // those who set or read the configuration.
    std::lock_guard lock(cfg_mu_);
    source = store_;
  }
  auto db = source(jobId);
  if (!db) return cx_common::Fail(db.error());
  if (!*db) return cx_common::Fail("job store not open");
  return (*db)->Write(batch);
}

// Copies the job's entries so that the backup no longer depends on the live record. NextRowsSeq is
// left out because LoadUploadBackup derives it from RowsStored, and ChildUploadOver is written as
// false. Plain members are read without a lock here, so the record must not be changing meanwhile.
UploadBackup taskUploadServiceImpl::CreateUploadBackup(const std::string& jobId) {
  UploadBackup b;
  if (auto name = TaskIdToFilePath.Load(jobId)) b.FilePathMap[jobId] = *name;
  if (auto info = TaskIdToTaskUploadInfo.Load(jobId); info && *info) {
    const TaskUploadInfo& r = **info;
    TaskUploadInfoBackup t;
    t.UploadId = r.UploadId;
    t.PartNum = r.PartNum.load();
    t.PartsUpload = r.PartsUpload;
    t.AccumulatePart = r.AccumulatePart;
    t.Over = r.Over.load();
    t.ChildUploadOver = false;
    t.AccumulateStored = r.AccumulateStored;
    t.RowsStored = r.RowsStored;
    t.FragIds = r.FragIds;
    b.UploadInfoMap[jobId] = std::move(t);
  }
  return b;
}

// Concurrent first callers all receive the mutex that was stored first; the spare one is dropped.
// The shared pointer keeps a mutex alive for its holder after the map entry is removed, but a
// later caller then gets a different mutex.
std::shared_ptr<std::mutex> taskUploadServiceImpl::GetTaskLockByTaskId(const std::string& jobId) {
  return TaskUploadLockMap.LoadOrStore(jobId, std::make_shared<std::mutex>()).first;
}

std::optional<std::string> taskUploadServiceImpl::GetTaskToFilePathById(const std::string& jobId) {
  auto v = TaskIdToFilePath.Load(jobId);
  if (!v) Log().Info("GetTaskToFilePathById fail", {String("taskId", jobId)});
  return v;
}

TaskUploadInfoPtr taskUploadServiceImpl::GetTaskUploadInfoById(const std::string& jobId) {
  auto v = TaskIdToTaskUploadInfo.Load(jobId);
  if (!v || !*v) {
    Log().Info("GetTaskUploadInfoById fail", {String("taskId", jobId)});
    return nullptr;
  }
  return *v;
}

TaskUploadInfoPtr taskUploadServiceImpl::InitTaskUploadInfo() { return std::make_shared<TaskUploadInfo>(); }

// Builds fresh records and replaces those of the jobs in the backup; pointers obtained earlier
// keep referring to the old records.
void taskUploadServiceImpl::LoadUploadBackup(const UploadBackup& backup) {
  for (const auto& [jobId, b] : backup.UploadInfoMap) {
    auto r = std::make_shared<TaskUploadInfo>();
    r->UploadId = b.UploadId;
    r->PartNum.store(b.PartNum);
    r->PartsUpload = b.PartsUpload;
    r->AccumulatePart = b.AccumulatePart;
    r->Over.store(b.Over);
    r->ChildUploadOver.store(false);
    r->AccumulateStored = b.AccumulateStored;
    r->RowsStored = b.RowsStored;
    // New rows continue after the last stored one: 3, 4, 7 gives 8, and no rows gives 0. This
    // needs RowsStored in ascending order, as the scan delivers it.
    r->NextRowsSeq = b.RowsStored.empty() ? 0 : b.RowsStored.back() + 1;
    r->FragIds = b.FragIds;
    TaskIdToTaskUploadInfo.Store(jobId, std::move(r));
  }
  for (const auto& [jobId, name] : backup.FilePathMap) TaskIdToFilePath.Store(jobId, name);
  std::vector<std::string> locks;
  // The keys are gathered first, so the map is not changed while it is being walked. Locks of all
  // jobs go, not just those in the backup, so no upload should be holding one during a load.
  TaskUploadLockMap.Range([&](const std::string& k, const auto&) {
    locks.push_back(k);
    return true;
  });
  for (const auto& k : locks) TaskUploadLockMap.Delete(k);
}

void taskUploadServiceImpl::PutTaskIdFilePathMap(const std::string& jobId, const std::string& name) {
  TaskIdToFilePath.Store(jobId, name);
  jobstore::WriteBatch b;
  b.Put(keys_.FilePath(jobId), name);
  if (auto s = Write(jobId, b); !s) {
    Log().Warn("store result file name failed", {String("jobId", jobId), cx_logger::ErrorField(s.error())});
  }
}

// Reads the record back from the map, so the caller shares the object that other threads see. A
// null info stores nothing, and the result is then whatever record the job already had.
TaskUploadInfoPtr taskUploadServiceImpl::PutTaskUploadAndGet(const std::string& jobId, TaskUploadInfoPtr info) {
  PutTaskUploadInfo(jobId, std::move(info));
  auto got = TaskIdToTaskUploadInfo.Load(jobId);
  if (!got || !*got) {
    Log().Info("PutTaskUploadAndGet fail", {String("taskId", jobId)});
    return nullptr;
  }
  // The record's meta without its upload id: the id lets anyone holding the bucket's credentials
  // add to or complete the upload, so it stays out of the log.
  Log().Info("PutTaskUploadAndGet params",
             {String("jobId", jobId), Int("info.PartNum", (*got)->PartNum.load()),
              Bool("info.Over", (*got)->Over.load()), Bool("info.UploadId set", !(*got)->UploadId.empty())});
  return *got;
}

void taskUploadServiceImpl::PutTaskUploadInfo(const std::string& jobId, TaskUploadInfoPtr info) {
  if (!info) return;
  jobstore::WriteBatch b;
  // The text must be taken before info is moved into the map; afterwards the pointer is empty.
  b.Put(keys_.Meta(jobId), info->MetaJson());
  TaskIdToTaskUploadInfo.Store(jobId, std::move(info));
  if (auto s = Write(jobId, b); !s) {
    Log().Warn("store upload meta failed", {String("jobId", jobId), cx_logger::ErrorField(s.error())});
  }
}

// These three removals touch memory only; the store's records stay until RemoveUploadCache.
void taskUploadServiceImpl::RemoveTaskFilePathById(const std::string& jobId) { TaskIdToFilePath.Delete(jobId); }
void taskUploadServiceImpl::RemoveTaskInfoById(const std::string& jobId) { TaskIdToTaskUploadInfo.Delete(jobId); }
void taskUploadServiceImpl::RemoveUploadLock(const std::string& jobId) { TaskUploadLockMap.Delete(jobId); }

// Takes the record out of the map and keeps it, because its row and fragment lists name the
// numbered keys to delete. Without a record, just the three fixed keys can be removed. Everything
// goes into one batch.
void taskUploadServiceImpl::RemoveUploadCache(const std::string& jobId) {
  Log().Info("RemoveUploadCache params", {String("jobId", jobId)});
  auto info = TaskIdToTaskUploadInfo.LoadAndDelete(jobId);
  TaskIdToFilePath.Delete(jobId);
  TaskUploadLockMap.Delete(jobId);

  jobstore::WriteBatch b;
  b.Delete(keys_.FilePath(jobId));
  b.Delete(keys_.Meta(jobId));
  b.Delete(keys_.Accumulate(jobId));
  if (info && *info) {
    for (uint64_t seq : (*info)->RowsStored) b.Delete(keys_.Rows(jobId, seq));
    for (int64_t id : (*info)->FragIds) b.Delete(keys_.Frag(jobId, id));
  }
  if (auto s = Write(jobId, b); !s) {
    Log().Warn("remove upload records failed", {String("jobId", jobId), cx_logger::ErrorField(s.error())});
  }
}

// Replaces the whole stored text each time. Empty text deletes the key, so nothing stale is read
// back.
void taskUploadServiceImpl::SyncAccumulatePart(const std::string& jobId, const std::string& text) {
  jobstore::WriteBatch b;
  if (text.empty()) b.Delete(keys_.Accumulate(jobId));
  else b.Put(keys_.Accumulate(jobId), text);
  (void)Write(jobId, b);  // a mirror write: the upload goes on without it, as every store write here
}

// Clears memory and leaves the store alone. Job ids are gathered from the records and the file
// names before anything is deleted, so a job in both maps is listed twice.
void taskUploadServiceImpl::Reset() {
  std::vector<std::string> jobs;
  TaskIdToTaskUploadInfo.Range([&](const std::string& k, const auto&) {
    jobs.push_back(k);
    return true;
  });
  TaskIdToFilePath.Range([&](const std::string& k, const auto&) {
    jobs.push_back(k);
    return true;
  });
  for (const auto& j : jobs) {
    TaskIdToTaskUploadInfo.Delete(j);
    TaskIdToFilePath.Delete(j);
    TaskUploadLockMap.Delete(j);
  }
}

taskUploadServiceImpl& GetUploadFailService() {
  static auto* t = new taskUploadServiceImpl("Fail");  // never destroyed: tasks may outlive statics
  return *t;
}

// Separate from the "Fail" service in its maps and locks as well as its keys, so one job can have
// both uploads running: their meta keys begin with "UploadReport" and "UploadFail".
taskUploadServiceImpl& GetUploadReportService() {
  static auto* t = new taskUploadServiceImpl("Report");
  return *t;
}

}  // namespace lister::service::taskupload
