#include "lister/internal/service/models/task/task.h"

#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/pkg/utils/db.h"
#include "lister/pkg/utils/jobpath.h"

namespace lister::service::models::task {
namespace {

using cx_common::Fail;
using cx_common::Ok;
using cx_common::Result;
using cx_common::Status;
using cx_logger::Bool;
using cx_logger::Int;
using cx_logger::String;

std::mutex g_dir_mu;
std::string g_backup_dir;
std::string g_incr_dir;

std::string Dec(int64_t v) { return std::to_string(v); }
std::string BoolText(bool b) { return b ? "true" : "false"; }

// The store's readers take empty or malformed numbers as 0 and only the usual spellings of true
// as true.
int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

Status FirstError(Status a, const Status& b) { return a ? b : a; }

// Journal form (written by earlier versions before the keys of a fold): for each pair,
// "<key length>:<key><value length>:<value>". Length-prefixed so that keys and values may hold
// any bytes.
Result<std::vector<std::pair<std::string, std::string>>> DecodeJournal(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  auto take = [&s]() -> std::optional<std::string> {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + colon, n);
    if (ec != std::errc() || p != s.data() + colon || n > s.size() - colon - 1) return std::nullopt;
    std::string item(s.substr(colon + 1, n));
    s.remove_prefix(colon + 1 + n);
    return item;
  };
  while (!s.empty()) {
    auto k = take();
    auto v = k ? take() : std::nullopt;
    if (!v) return Fail("malformed fold journal");
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

nlohmann::ordered_json MarkerJson(const cx_common::ConcurrentMap<std::string, std::string>& m) {
  std::map<std::string, std::string> sorted;
  m.Range([&](const std::string& k, const std::string& v) {
    sorted.emplace(k, v);
    return true;
  });
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : sorted) j[k] = v;
  return j;
}

std::string DumpSafe(const nlohmann::ordered_json& j) {
  // Keys and markers come from listings and may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void SetBackupDir(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_backup_dir = std::move(dir);
}
void SetIncrMsgDir(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_incr_dir = std::move(dir);
}
std::string BackupDir() {
  std::lock_guard lock(g_dir_mu);
  return g_backup_dir;
}
std::string IncrMsgDir() {
  std::lock_guard lock(g_dir_mu);
  return g_incr_dir;
}

Status WriteAtomically(utils::Store& store, const std::vector<std::pair<std::string, std::string>>& kvs) {
  utils::WriteBatch batch;
  for (const auto& [k, v] : kvs) batch.Put(k, v);
  return store.Write(batch);
}

Status ReplayPendingWrites(utils::Store& store) {
  auto journal = store.Get(kPendingFoldKey);
  if (!journal) return Fail(journal.error());
  if (!*journal) return Ok();
  auto kvs = DecodeJournal(**journal);
  if (!kvs) return Fail(kvs.error());
  utils::WriteBatch batch;
  for (auto& [k, v] : *kvs) batch.Put(std::move(k), std::move(v));
  batch.Delete(std::string(kPendingFoldKey));
  return store.Write(batch);
}

// ---- plain fields

std::string Task::Id() const {
  std::lock_guard lock(fields_mu_);
  return Id_;
}
std::string Task::Name() const {
  std::lock_guard lock(fields_mu_);
  return Name_;
}
std::string Task::ListerIp() const {
  std::lock_guard lock(fields_mu_);
  return ListerIp_;
}
std::string Task::SpeedLimitInfo() const {
  std::lock_guard lock(fields_mu_);
  return SpeedLimitInfo_;
}
std::string Task::IncrSrcInfo() const {
  std::lock_guard lock(fields_mu_);
  return IncrSrcInfo_;
}
std::shared_ptr<const JobInfo> Task::GetJobInfo() const {
  std::lock_guard lock(fields_mu_);
  return JobInfo_;
}

void Task::AttachBackupDB(utils::StorePtr db) {
  std::lock_guard lock(fields_mu_);
  backup_db_ = std::move(db);
}
void Task::AttachIncrMsgDB(utils::StorePtr db) {
  std::lock_guard lock(fields_mu_);
  incr_db_ = std::move(db);
}
utils::StorePtr Task::BackupDB() const {
  std::lock_guard lock(fields_mu_);
  return backup_db_;
}
utils::StorePtr Task::IncrMsgDB() const {
  std::lock_guard lock(fields_mu_);
  return incr_db_;
}
void Task::SetLogger(cx_logger::Logger log) {
  std::lock_guard lock(fields_mu_);
  log_ = std::move(log);
}
cx_logger::Logger Task::Log() const {
  std::lock_guard lock(fields_mu_);
  return log_;
}

Status Task::Put(const std::string& key, const std::string& value) {
  auto db = BackupDB();
  if (!db) return Fail("job store not attached: " + key);
  return db->Put(key, value);
}

Status Task::PutEnciphered(const std::string& key, const std::string& clear) {
  auto sealed = EncipherStoreValue(clear);
  if (!sealed) return Fail(cx_common::Error::Wrap("encipher " + key, sealed.error()));
  return Put(key, *sealed);
}

#define CX_TEXT_SETTER(Method, Field, Key)     \
  Status Task::Method(std::string v) {         \
    {                                          \
      std::lock_guard lock(fields_mu_);        \
      Field = v;                               \
    }                                          \
    return Put(Key, v);                        \
  }
CX_TEXT_SETTER(SetId, Id_, "Task.Id")
CX_TEXT_SETTER(SetName, Name_, "Task.Name")
CX_TEXT_SETTER(SetListerIp, ListerIp_, "Task.ListerIp")
CX_TEXT_SETTER(SetSpeedLimitInfo, SpeedLimitInfo_, "Task.SpeedLimitInfo")
#undef CX_TEXT_SETTER

#define CX_INT_SETTER(Method, Field, Key) \
  Status Task::Method(int64_t v) {        \
    Field.store(v);                       \
    return Put(Key, Dec(v));              \
  }
CX_INT_SETTER(SetSpeedLimit, SpeedLimit_, "Task.SpeedLimit")
CX_INT_SETTER(SetAgentSpeedLimit, AgentSpeedLimit_, "Task.AgentSpeedLimit")
CX_INT_SETTER(SetQpsLimit, QpsLimit_, "Task.QpsLimit")
CX_INT_SETTER(SetPriority, Priority_, "Task.Priority")
CX_INT_SETTER(SetChanLevel, ChanLevel_, "Task.ChanLevel")
CX_INT_SETTER(SetExistFileSuccessNum, ExistFileSuccessNum, "Task.ExistFileSuccessNum")
CX_INT_SETTER(SetExistFileSuccessSize, ExistFileSuccessSize, "Task.ExistFileSuccessSize")
#undef CX_INT_SETTER

Status Task::SetIncrSrcInfo(std::string info) {
  {
    std::lock_guard lock(fields_mu_);
    IncrSrcInfo_ = info;
  }
  return PutEnciphered("Task.IncrSrcInfo", info);
}

Status Task::SetJobInfo(std::shared_ptr<const JobInfo> job) {
  if (!job) job = std::make_shared<JobInfo>();
  {
    std::lock_guard lock(fields_mu_);
    JobInfo_ = job;
  }
  return PutEnciphered("Task.JobInfo", job->Json());
}

Status Task::SetState(int32_t state) {
  State.store(static_cast<int64_t>(state));
  return Put("Task.State", Dec(state));
}

Status Task::SetRetry(bool retry) {
  Retry_.store(retry);
  return Put("Task.Retry", BoolText(retry));
}

Status Task::SetQuickListOver(bool over) {
  QuickListOver.store(over);
  return Put("Task.QuickListOver", BoolText(QuickListOver.load()));
}

Status Task::SetSlowListOver(bool over) {
  SlowListOver.store(over);
  return Put("Task.SlowListOver", BoolText(SlowListOver.load()));
}

// ---- listing statistics

Status Task::AddQuickListingStat(int64_t size, int64_t cnt) {
  QuickListSize.fetch_add(size);
  QuickListFileNum.fetch_add(cnt);
  if ((quickStatWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushQuickListStat();
  return Ok();
}

Status Task::AddSlowListingStat(int64_t size, int64_t cnt) {
  SlowListSize.fetch_add(size);
  SlowListFileNum.fetch_add(cnt);
  if ((slowStatWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushSlowListStat();
  return Ok();
}

Status Task::AddSkipped(int64_t cnt) {
  QuickListSkipped.fetch_add(cnt);
  if ((skippedWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushSkipped();
  return Ok();
}

Status Task::FlushQuickListStat() {
  auto a = Put("Task.QuickListSize", Dec(QuickListSize.load()));
  return FirstError(std::move(a), Put("Task.QuickListFileNum", Dec(QuickListFileNum.load())));
}

Status Task::FlushSlowListStat() {
  auto a = Put("Task.SlowListSize", Dec(SlowListSize.load()));
  return FirstError(std::move(a), Put("Task.SlowListFileNum", Dec(SlowListFileNum.load())));
}

Status Task::FlushSkipped() { return Put("Task.QuickListSkipped", Dec(QuickListSkipped.load())); }

Status Task::FlushAllListingStat() {
  auto a = FlushQuickListStat();
  auto b = FlushSlowListStat();
  auto c = FlushSkipped();
  return FirstError(FirstError(std::move(a), b), c);
}

// ---- markers

Status Task::StoreQuickListMarker(const std::string& prefix, const std::string& marker) {
  QuickCurMarkers.Store(prefix, marker);
  return Put("Task.QuickCurMarker." + prefix, marker);
}

Status Task::StoreSlowListMarker(const std::string& prefix, const std::string& marker) {
  SlowCurMarkers.Store(prefix, marker);
  return Put("Task.SlowCurMarker." + prefix, marker);
}

std::pair<std::string, bool> Task::LoadQuickListMarker(const std::string& prefix) const {
  auto v = QuickCurMarkers.Load(prefix);
  return v ? std::pair{*v, true} : std::pair{std::string(), false};
}

std::pair<std::string, bool> Task::LoadSlowListMarker(const std::string& prefix) const {
  auto v = SlowCurMarkers.Load(prefix);
  return v ? std::pair{*v, true} : std::pair{std::string(), false};
}

// ---- frag ids

// Concurrent passes take ids at once. Taking and writing under one lock keeps the stored value
// the highest id handed out: were a smaller id's put to land last, a restarted lister would
// hand out ids again that frags already carry (and, for the count, never see the job end).
std::pair<int64_t, Status> Task::NextFragmentId() {
  std::lock_guard lock(frag_id_mu_);
  int64_t id = FragId.fetch_add(1) + 1;
  return {id, Put("Task.FragId", Dec(id))};
}

Status Task::IncrFragmentCnt() {
  std::lock_guard lock(frag_cnt_mu_);
  int64_t n = SlowListFragNum.fetch_add(1) + 1;
  return Put("Task.SlowListFragNum", Dec(n));
}

// ---- description queries

Result<std::vector<std::string>> Task::GetPrefixes() const {
  auto rule = GetJobInfo()->Text("MigrationRule");
  std::vector<std::string> out;
  if (!rule || rule->empty()) return out;
  try {
    auto j = nlohmann::json::parse(*rule);
    if (!j.is_array()) return Fail("MigrationRule is not a JSON array of texts");
    for (const auto& e : j) {
      if (!e.is_string()) return Fail("MigrationRule is not a JSON array of texts");
      out.push_back(e.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("MigrationRule: ") + e.what());
  }
  Log().Info("get prefixes", {cx_logger::Strings("prefix", out)});
  return out;
}

std::string Task::GetSrcPrefix() const {
  auto p = GetJobInfo()->Text("SrcPrefix");
  if (!p || p->empty()) return std::string();
  Log().Info("get src prefix", {String("prefix", *p)});
  return *p;
}

Result<std::vector<Regexp>> Task::GetRegexps() const {
  auto prefixes = GetPrefixes();
  if (!prefixes) return Fail(prefixes.error());
  std::vector<Regexp> out;
  auto log = Log();
  for (const auto& p : *prefixes) {
    log.Info("GetRegexps", {String("prefix", p)});
    auto re = Regexp::Compile(p);
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

bool Task::HasRegexFilter() const {
  auto t = GetJobInfo()->Int("MigrationRuleType");
  return t && *t == 3;
}

bool Task::HasTimeSpanFilter() const {
  auto f = GetJobInfo()->Int("HasFileTimeFilter");
  return f && *f > 0;
}

Result<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>> Task::GetTimeSpan()
    const {
  auto job = GetJobInfo();
  auto start = job->Int("FileStartTime");
  auto end = job->Int("FileEndTime");
  if (!start) return Fail("time filter without FileStartTime");
  if (!end) return Fail("time filter without FileEndTime");
  using std::chrono::seconds;
  using std::chrono::system_clock;
  return std::pair{system_clock::time_point(seconds(*start)), system_clock::time_point(seconds(*end))};
}

// ---- frag results

bool Task::AddFragResult(const FragResult& fragResult) {
  const api::FragResult& r = *fragResult.BaseInfo;
  const std::string id = Id();
  auto log = Log().With({String("jobId", id), Int("fragId", r.fragid())});
  if (r.taskid() != id) {
    log.Warn("frag.TaskId and task.Id mismatch, ignore it", {String("frag.TaskId", r.taskid())});
    return false;
  }
  if (FragIdSet.Load(r.fragid())) {
    log.Warn("duplicated fragId in result set, ignore it");
    return false;
  }
  int64_t frags = SuccessfulFragNum.fetch_add(1) + 1;
  FragIdSet.Store(r.fragid(), 1);
  int64_t failed_num = FailedFileNum.fetch_add(r.failednum()) + r.failednum();
  int64_t failed_size = FailedSize.fetch_add(r.failedsize()) + r.failedsize();
  int64_t ok_num = SuccessfulFileNum.fetch_add(r.successfulnum()) + r.successfulnum();
  int64_t ok_size = SuccessfulSize.fetch_add(r.successfulsize()) + r.successfulsize();

  std::vector<std::pair<std::string, std::string>> kvs;
  if (!r.workerurl().empty()) {
    auto [w, found] = WorkUrlTaskResultMap.LoadOrCompute(r.workerurl(), [&] {
      auto n = std::make_shared<WorkTaskResult>();
      n->BaseInfo->TaskId = r.taskid();
      n->WorkerIp = r.workerip();
      n->WorkerPort = r.workerport();
      return n;
    });
    (void)found;
    w->AddFragResult(r);
    kvs.emplace_back("Task.WorkResult." + r.workerurl(), w->Json());
  }
  if (!r.workerip().empty()) {
    auto [a, found] = AgentIpTaskResultMap.LoadOrCompute(r.workerip(), [&] {
      auto n = std::make_shared<AgentTaskResult>();
      n->BaseInfo->TaskId = r.taskid();
      n->AgentIp = r.workerip();
      return n;
    });
    (void)found;
    a->AddFragResult(r);
    kvs.emplace_back("Task.AgentResult." + r.workerip(), a->Json());
  }
  kvs.emplace_back("Task.SuccessfulFragNum", Dec(frags));
  kvs.emplace_back("Task.FragIdSet." + Dec(r.fragid()), "1");
  kvs.emplace_back("Task.FailedFileNum", Dec(failed_num));
  kvs.emplace_back("Task.FailedSize", Dec(failed_size));
  kvs.emplace_back("Task.SuccessfulFileNum", Dec(ok_num));
  kvs.emplace_back("Task.SuccessfulSize", Dec(ok_size));

  auto db = BackupDB();
  Status s = db ? WriteAtomically(*db, kvs) : Fail("job store not attached");
  if (!s) log.Error("store frag result failed", {cx_logger::ErrorField(s.error())});
  return true;
}

bool Task::IsEnd() const {
  bool quick = QuickListOver.load(), slow = SlowListOver.load();
  int64_t done = SuccessfulFragNum.load(), cut = SlowListFragNum.load();
  Log().Info("task is end or not", {Bool("QuickListOver", quick), Bool("SlowListOver", slow),
                                    Int("SuccessfulFragNum", done), Int("SlowListFragNum", cut)});
  return quick && slow && done == cut;
}

// ---- snapshots

std::map<std::string, int64_t> Task::StatSnapshot() const {
  return {{"ExistFileSuccessNum", ExistFileSuccessNum.load()},
          {"ExistFileSuccessSize", ExistFileSuccessSize.load()},
          {"QuickListFileNum", QuickListFileNum.load()},
          {"QuickListSize", QuickListSize.load()},
          {"SlowListFileNum", SlowListFileNum.load()},
          {"SlowListSize", SlowListSize.load()},
          {"SuccessfulFileNum", SuccessfulFileNum.load()},
          {"SuccessfulSize", SuccessfulSize.load()},
          {"FailedSize", FailedSize.load()},
          {"FailedFileNum", FailedFileNum.load()}};
}

std::string Task::Marshal_JobInfo() const { return GetJobInfo()->Json(); }
std::string Task::Marshal_QuickCurMarkers() const { return DumpSafe(MarkerJson(QuickCurMarkers)); }
std::string Task::Marshal_SlowCurMarkers() const { return DumpSafe(MarkerJson(SlowCurMarkers)); }

std::string Task::Marshal_WorkUrlTaskResultMap() const {
  std::map<std::string, std::shared_ptr<WorkTaskResult>> sorted;
  WorkUrlTaskResultMap.Range([&](const std::string& k, const std::shared_ptr<WorkTaskResult>& v) {
    sorted.emplace(k, v);
    return true;
  });
  auto j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : sorted) j[k] = nlohmann::ordered_json::parse(v->Json());
  return DumpSafe(j);
}

std::string Task::Marshal_AgentIpTaskResultMap() const {
  std::map<std::string, std::shared_ptr<AgentTaskResult>> sorted;
  AgentIpTaskResultMap.Range([&](const std::string& k, const std::shared_ptr<AgentTaskResult>& v) {
    sorted.emplace(k, v);
    return true;
  });
  auto j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : sorted) j[k] = nlohmann::ordered_json::parse(v->Json());
  return DumpSafe(j);
}

// ---- closing

Status Task::CloseStore(const std::string& base_dir) {
  // The job id becomes a path: checked before anything is closed or removed.
  auto path = utils::JobStorePath(base_dir, Id());
  if (!path) return Fail(path.error());
  if (auto s = utils::DBClose(*path); !s) return s;
  std::error_code ec;
  std::filesystem::remove_all(*path, ec);
  if (ec) return Fail("remove store " + *path + ": " + ec.message());
  return Ok();
}

Status Task::CloseBackupDB() { return CloseStore(BackupDir()); }
Status Task::CloseIncrDB() { return CloseStore(IncrMsgDir()); }

// ---- loading

Result<TaskPtr> LoadTask(const utils::StorePtr& store) {
  if (!store) return Fail("no job store");
  if (auto s = ReplayPendingWrites(*store); !s) return Fail(cx_common::Error::Wrap("finish pending fold", s.error()));
  auto text = [&](const char* key) -> Result<std::string> {
    auto v = store->Get(key);
    if (!v) return Fail(v.error());
    return v->value_or(std::string());
  };
  auto t = std::make_shared<Task>();
  std::string failure;
  auto get = [&](const char* key) {
    auto v = text(key);
    if (!v && failure.empty()) failure = v.error().Text();
    return v.value_or(std::string());
  };
  {
    std::lock_guard lock(t->fields_mu_);
    t->Id_ = get("Task.Id");
    t->Name_ = get("Task.Name");
    t->ListerIp_ = get("Task.ListerIp");
    t->SpeedLimitInfo_ = get("Task.SpeedLimitInfo");
  }
  t->SpeedLimit_ = ParseInt(get("Task.SpeedLimit"));
  t->AgentSpeedLimit_ = ParseInt(get("Task.AgentSpeedLimit"));
  t->QpsLimit_ = ParseInt(get("Task.QpsLimit"));
  t->Priority_ = ParseInt(get("Task.Priority"));
  t->ChanLevel_ = ParseInt(get("Task.ChanLevel"));
  t->Retry_ = ParseBool(get("Task.Retry"));
  t->ExistFileSuccessNum = ParseInt(get("Task.ExistFileSuccessNum"));
  t->ExistFileSuccessSize = ParseInt(get("Task.ExistFileSuccessSize"));
  t->QuickListFileNum = ParseInt(get("Task.QuickListFileNum"));
  t->QuickListSize = ParseInt(get("Task.QuickListSize"));
  t->QuickListOver = ParseBool(get("Task.QuickListOver"));
  t->QuickListSkipped = ParseInt(get("Task.QuickListSkipped"));
  t->SlowListFileNum = ParseInt(get("Task.SlowListFileNum"));
  t->SlowListSize = ParseInt(get("Task.SlowListSize"));
  t->SlowListFragNum = ParseInt(get("Task.SlowListFragNum"));
  t->SlowListOver = ParseBool(get("Task.SlowListOver"));
  t->State = static_cast<int32_t>(ParseInt(get("Task.State")));
  t->SuccessfulFragNum = ParseInt(get("Task.SuccessfulFragNum"));
  t->SuccessfulFileNum = ParseInt(get("Task.SuccessfulFileNum"));
  t->SuccessfulSize = ParseInt(get("Task.SuccessfulSize"));
  t->FailedFileNum = ParseInt(get("Task.FailedFileNum"));
  t->FailedSize = ParseInt(get("Task.FailedSize"));
  t->FragId = ParseInt(get("Task.FragId"));
  std::string id = t->Id();
  if (!failure.empty()) return Fail("load job " + id + ": " + failure);
  if (id.empty()) return Fail("nil task, loak task  backup failed");

  std::string incr = get("Task.IncrSrcInfo");
  if (!incr.empty()) {
    auto clear = DecipherStoreValue(incr);
    if (!clear) return Fail(cx_common::Error::Wrap("job " + id + ": Task.IncrSrcInfo", clear.error()));
    std::lock_guard lock(t->fields_mu_);
    t->IncrSrcInfo_ = *clear;
  }
  std::string job = get("Task.JobInfo");
  if (job.empty()) return Fail("job " + id + ": no Task.JobInfo");
  auto clear = DecipherStoreValue(job);
  if (!clear) return Fail(cx_common::Error::Wrap("job " + id + ": Task.JobInfo", clear.error()));
  auto info = JobInfo::FromJson(*clear);
  if (!info) return Fail(cx_common::Error::Wrap("job " + id + ": Task.JobInfo", info.error()));
  {
    std::lock_guard lock(t->fields_mu_);
    t->JobInfo_ = std::make_shared<JobInfo>(std::move(*info));
  }

  Status scan = Ok();
  auto scan_into = [&](const char* prefix, const std::function<void(std::string_view, std::string_view)>& fn) {
    size_t n = std::string_view(prefix).size();
    auto s = store->Scan(prefix, [&](std::string_view k, std::string_view v) {
      fn(k.substr(n), v);
      return true;
    });
    if (!s && scan) scan = s;
  };
  scan_into("Task.QuickCurMarker.", [&](auto k, auto v) { t->QuickCurMarkers.Store(std::string(k), std::string(v)); });
  scan_into("Task.SlowCurMarker.", [&](auto k, auto v) { t->SlowCurMarkers.Store(std::string(k), std::string(v)); });
  scan_into("Task.FragIdSet.", [&](auto k, auto) {
    int64_t frag = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), frag);
    if (ec == std::errc() && p == k.data() + k.size()) t->FragIdSet.Store(frag, 1);
  });
  auto log = t->Log();
  scan_into("Task.WorkResult.", [&](auto k, auto v) {
    auto w = WorkTaskResult::FromJson(v);
    if (!w) {
      log.Error("load new WorkResult schema: unmarshal failed",
                {String("workerUrl", std::string(k)), cx_logger::ErrorField(w.error())});
      return;
    }
    t->WorkUrlTaskResultMap.Store(std::string(k), *w);
  });
  scan_into("Task.AgentResult.", [&](auto k, auto v) {
    auto a = AgentTaskResult::FromJson(v);
    if (!a) {
      log.Error("load new AgentResult schema: unmarshal failed",
                {String("workerIp", std::string(k)), cx_logger::ErrorField(a.error())});
      return;
    }
    t->AgentIpTaskResultMap.Store(std::string(k), *a);
  });
  if (!scan) return Fail(cx_common::Error::Wrap("load job " + id, scan.error()));
  t->AttachBackupDB(store);
  return t;
}

}  // namespace lister::service::models::task
