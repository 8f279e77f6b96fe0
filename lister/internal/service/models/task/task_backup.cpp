/*
 * Copies a job record between its live form, with atomics and concurrent maps, and a form of plain
 * values, and decodes the JSON texts that hold a job description or a whole map of markers or
 * totals. BaseFrom and BaseLive translate the counters that worker and agent totals share; the
 * From functions and the Live overloads wrap them for each type. DecodeObject is the parser under
 * the map decoders, and Assign applies its outcome to a field for the Unmarshal functions. The two
 * conversions copy field by field, so a new field has to be added to both by hand.
 */
#include "lister/internal/service/models/task/task_backup.h"

#include <tuple>

#include "framework/cx_common/json.h"
#include "lister/internal/service/models/task/frag_result.h"
#include "lister/internal/service/models/task/task.h"

namespace lister::service::models::task {
namespace {

using cx_common::Fail;
using cx_common::Ok;
using cx_common::Result;
using cx_common::Status;

// The counters are loaded one after another, so while results are being folded they may come from
// different moments. The braces fill BaseInfoBackup by position: the order must stay that of its
// declaration, because two swapped int64_t values would still compile.
BaseInfoBackup BaseFrom(const BaseInfo& b) {
  return {b.TaskId, b.FragNum.load(), b.SuccessfulFileNum.load(), b.FailedFileNum.load(), b.SuccessfulSize.load(),
          b.FailedSize.load()};
}

// Fresh atomic counters holding the copy's totals.
std::shared_ptr<BaseInfo> BaseLive(const BaseInfoBackup& b) {
  auto out = std::make_shared<BaseInfo>();
  out->TaskId = b.TaskId;
  out->FragNum = b.FragNum;
  out->SuccessfulFileNum = b.SuccessfulFileNum;
  out->FailedFileNum = b.FailedFileNum;
  out->SuccessfulSize = b.SuccessfulSize;
  out->FailedSize = b.FailedSize;
  return out;
}

// Serves the restore loop and Json() alike. BaseLive makes a new BaseInfo on each call, so two
// records restored from one copy share no counters.
std::shared_ptr<WorkTaskResult> Live(const WorkTaskResultBackup& w) {
  auto out = std::make_shared<WorkTaskResult>();
  out->BaseInfo = BaseLive(w.BaseInfo);
  out->WorkerIp = w.WorkerIp;
  out->WorkerPort = w.WorkerPort;
  return out;
}

std::shared_ptr<AgentTaskResult> Live(const AgentTaskResultBackup& a) {
  auto out = std::make_shared<AgentTaskResult>();
  out->AgentIp = a.AgentIp;
  out->BaseInfo = BaseLive(a.BaseInfo);
  return out;
}

// A JSON object whose members each decode with `member` (the stored form of one entry).
template <typename V, typename F>
Result<std::map<std::string, V>> DecodeObject(std::string_view text, const char* what, F member) {
  try {
    auto j = nlohmann::json::parse(text);
    // Without this check an array would pass, since items() gives an array's indexes as keys:
    // ["x"] would decode to a map with "0" as its key.
    if (!j.is_object()) return Fail(cx_common::ErrorKind::kInvalidArgument, std::string(what) + " is not a JSON object");
    std::map<std::string, V> out;
    for (const auto& [k, v] : j.items()) {
      auto decoded = member(v);
      // The first member that does not decode ends the call and the entries gathered so far are
      // dropped: as a marker map, {"a":"x","b":3} is an error, not a map holding only "a".
      if (!decoded) return Fail(decoded.error());
      out.emplace(k, std::move(*decoded));
    }
    // Reached for {} too, which gives an empty map and no error.
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(cx_common::ErrorKind::kInvalidArgument, std::string(what) + ": " + e.what());
  }
}

// Dumps a decoded member back to text for the one-entry decoders of the record's types.
std::string DumpMember(const nlohmann::json& v) {
  // An indent of -1 keeps the text on one line. The replace handler substitutes U+FFFD for bytes
  // that are not UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An object of per-worker totals, each member in the record's own stored form.
template <typename LiveT, typename BackupT>
Result<std::map<std::string, BackupT>> DecodeTotals(std::string_view text) {
  return DecodeObject<BackupT>(text, "worker totals", [](const nlohmann::json& v) -> Result<BackupT> {
    // The member goes back to text so that the live type's own reader decodes it; the rules for a
    // stored entry then stand in one place. The price is a second parse for each entry.
    auto live = LiveT::FromJson(DumpMember(v));
    if (!live) return Fail(live.error());
    // Two dereferences: the first opens the Result, the second the shared pointer inside it.
    return BackupT::From(**live);
  });
}

// Takes the decoded value by value so that its map can be moved into the field. M needs a clear(),
// which is why JobInfo, an optional, is handled separately in Unmarshal_JobInfo.
template <typename M>
Status Assign(M& field, Result<M> decoded) {
  if (!decoded) {
    field.clear();
    return Fail(decoded.error());
  }
  field = std::move(*decoded);
  return Ok();
}

}  // namespace

// live.BaseInfo must be set, as it is dereferenced directly.
WorkTaskResultBackup WorkTaskResultBackup::From(const WorkTaskResult& live) {
  return {BaseFrom(*live.BaseInfo), live.WorkerIp, live.WorkerPort};
}
// Goes through a temporary live object, so the copy and the live record share one JSON writer and
// cannot drift apart in member order or names.
std::string WorkTaskResultBackup::Json() const { return Live(*this)->Json(); }

// The braces follow AgentTaskResultBackup's own order, address first and counters second, the
// reverse of the worker's type.
AgentTaskResultBackup AgentTaskResultBackup::From(const AgentTaskResult& live) {
  return {live.AgentIp, BaseFrom(*live.BaseInfo)};
}
std::string AgentTaskResultBackup::Json() const { return Live(*this)->Json(); }

Result<std::map<std::string, std::string>> DecodeMarkerMap(std::string_view text) {
  return DecodeObject<std::string>(text, "marker map", [](const nlohmann::json& v) -> Result<std::string> {
    // get() would throw on a number and DecodeObject would catch it; the check replaces the
    // library's message with one that says what is wrong. {"a/":7} ends here, {"a/":"a/7"} gives
    // one entry.
    if (!v.is_string()) return Fail(cx_common::ErrorKind::kInvalidArgument, "marker map: a marker is not a text");
    return v.get<std::string>();
  });
}

Result<std::map<std::string, WorkTaskResultBackup>> DecodeWorkResultMap(std::string_view text) {
  return DecodeTotals<WorkTaskResult, WorkTaskResultBackup>(text);
}

// Errors of the parse say "worker totals" here as well, because DecodeTotals passes that one name
// for both maps.
Result<std::map<std::string, AgentTaskResultBackup>> DecodeAgentResultMap(std::string_view text) {
  return DecodeTotals<AgentTaskResult, AgentTaskResultBackup>(text);
}

// The map sorts by name, so the log fields built from it come out alphabetically and not in the
// order written here.
std::map<std::string, int64_t> TaskBackup::StatSnapshot() const {
  return {{"ExistFileSuccessNum", ExistFileSuccessNum}, {"ExistFileSuccessSize", ExistFileSuccessSize},
          {"QuickListFileNum", QuickListFileNum},       {"QuickListSize", QuickListSize},
          {"SlowListFileNum", SlowListFileNum},         {"SlowListSize", SlowListSize},
          {"SuccessfulFileNum", SuccessfulFileNum},     {"SuccessfulSize", SuccessfulSize},
          {"FailedSize", FailedSize},                   {"FailedFileNum", FailedFileNum}};
}

Status TaskBackup::Unmarshal_JobInfo(std::string_view text) {
  if (text.empty()) return Ok();
  // The type is spelled task::JobInfo because inside this class the plain name means the field.
  auto info = task::JobInfo::FromJson(text);
  if (!info) {
    JobInfo.reset();
    return Fail(info.error());
  }
  JobInfo = std::move(*info);
  return Ok();
}
Status TaskBackup::Unmarshal_QuickCurMarkers(std::string_view text) {
  // The empty text is settled before the decoder sees it: an empty text is not valid JSON, so
  // decoding it would fail and clear the map.
  return text.empty() ? Ok() : Assign(QuickCurMarkers, DecodeMarkerMap(text));
}
Status TaskBackup::Unmarshal_SlowCurMarkers(std::string_view text) {
  return text.empty() ? Ok() : Assign(SlowCurMarkers, DecodeMarkerMap(text));
}
Status TaskBackup::Unmarshal_WorkUrlTaskResultMap(std::string_view text) {
  return text.empty() ? Ok() : Assign(WorkUrlTaskResultMap, DecodeWorkResultMap(text));
}
Status TaskBackup::Unmarshal_AgentIpTaskResultMap(std::string_view text) {
  return text.empty() ? Ok() : Assign(AgentIpTaskResultMap, DecodeAgentResultMap(text));
}

std::shared_ptr<Task> ConvertBackupToTask(const TaskBackup& b, const cx_logger::Logger& log) {
  auto t = std::make_shared<Task>();
  t->SetLogger(log);
  {
    // Covers the text fields and the job pointer; the block ends the lock before the limits,
    // counters and maps are filled.
    std::lock_guard lock(t->fields_mu_);
    t->Id_ = b.Id;
    t->Name_ = b.Name;
    t->ListerIp_ = b.ListerIp;
    t->SpeedLimitInfo_ = b.SpeedLimitInfo;
    t->IncrSrcInfo_ = b.IncrSrcInfo;
    // The description is copied into an object of its own, so the record does not depend on how
    // long the backup lives. Without one, JobInfo_ stays as the new Task has it.
    if (b.JobInfo) t->JobInfo_ = std::make_shared<const task::JobInfo>(*b.JobInfo);
  }
  t->limits_.SpeedLimit = b.SpeedLimit;
  t->limits_.AgentSpeedLimit = b.AgentSpeedLimit;
  t->limits_.QpsLimit = b.QpsLimit;
  t->limits_.Priority = b.Priority;
  t->limits_.Retry = b.Retry;
  t->limits_.ChanLevel = 0;  // a restored job starts on the default level whatever was stored

  auto& s = t->stats_;
  s.QuickListSize = b.QuickListSize;
  s.QuickListFileNum = b.QuickListFileNum;
  s.SlowListSize = b.SlowListSize;
  s.SlowListFileNum = b.SlowListFileNum;
  s.ExistFileSuccessNum = b.ExistFileSuccessNum;
  s.ExistFileSuccessSize = b.ExistFileSuccessSize;
  s.QuickListOver = b.QuickListOver;
  s.SlowListFragNum = b.SlowListFragNum;
  s.SlowListOver = b.SlowListOver;
  s.SuccessfulFragNum = b.SuccessfulFragNum;
  s.SuccessfulFileNum = b.SuccessfulFileNum;
  s.FailedFileNum = b.FailedFileNum;
  s.SuccessfulSize = b.SuccessfulSize;
  s.FailedSize = b.FailedSize;
  s.FragId = b.FragId;
  s.QuickListSkipped = b.QuickListSkipped;
  s.State = b.State;

  for (const auto& [addr, speed] : b.WorkerSpeedInfo) t->WorkSpeedInfo.Store(addr, speed);
  for (const auto& [id, v] : b.FragIdSet) {
    (void)v;  // the value is not read: membership is what counts
    t->FragIdSet.Store(id, 1);
  }
  for (const auto& [url, w] : b.WorkUrlTaskResultMap) t->WorkUrlTaskResultMap.Store(url, Live(w));
  for (const auto& [ip, a] : b.AgentIpTaskResultMap) t->AgentIpTaskResultMap.Store(ip, Live(a));
  for (const auto& [p, m] : b.SlowCurMarkers) t->SlowCurMarkers.Store(p, m);
  for (const auto& [p, m] : b.QuickCurMarkers) t->QuickCurMarkers.Store(p, m);
  return t;
}

TaskBackup ConvertTaskToBackup(const Task& t, const cx_logger::Logger& log) {
  TaskBackup b;
  b.Id = t.Id();
  b.Name = t.Name();
  b.ListerIp = t.ListerIp();
  b.SpeedLimit = t.SpeedLimit();
  b.AgentSpeedLimit = t.AgentSpeedLimit();
  b.QpsLimit = t.QpsLimit();
  b.Priority = t.Priority();
  // These getters return the size first and the count second. Both are int64_t, so a swapped tie
  // would compile and mix bytes with files.
  std::tie(b.ExistFileSuccessSize, b.ExistFileSuccessNum) = t.GetExistingStat();
  std::tie(b.QuickListSize, b.QuickListFileNum) = t.GetQuickListingStat();
  b.QuickListOver = t.QuickListOver();
  std::tie(b.SlowListSize, b.SlowListFileNum) = t.GetSlowListingStat();
  b.SlowListFragNum = t.SlowListFragNum();
  b.SlowListOver = t.SlowListOver();
  b.State = t.GetState();
  b.SuccessfulFragNum = t.SuccessfulFragNum();
  b.SuccessfulFileNum = t.SuccessfulFileNum();
  b.FailedFileNum = t.FailedFileNum();
  b.SuccessfulSize = t.SuccessfulSize();
  b.FailedSize = t.FailedSize();
  b.FragId = t.FragId();
  t.FragIdSet.Range([&](int64_t id, int) {
    b.FragIdSet.emplace(id, 1);
    return true;
  });
  t.WorkUrlTaskResultMap.Range([&](const std::string& url, const std::shared_ptr<WorkTaskResult>& w) {
    // An entry without a record is left out, since From dereferences what it is given.
    if (w) b.WorkUrlTaskResultMap.emplace(url, WorkTaskResultBackup::From(*w));
    return true;
  });
  t.AgentIpTaskResultMap.Range([&](const std::string& ip, const std::shared_ptr<AgentTaskResult>& a) {
    if (a) b.AgentIpTaskResultMap.emplace(ip, AgentTaskResultBackup::From(*a));
    return true;
  });
  t.SlowCurMarkers.Range([&](const std::string& p, const std::string& m) {
    b.SlowCurMarkers.emplace(p, m);
    return true;
  });
  t.QuickCurMarkers.Range([&](const std::string& p, const std::string& m) {
    b.QuickCurMarkers.emplace(p, m);
    return true;
  });
  b.JobInfo = *t.GetJobInfo();
  b.ChanLevel = 0;
  b.SpeedLimitInfo = t.SpeedLimitInfo();
  b.IncrSrcInfo = t.IncrSrcInfo();
  b.Retry = t.Retry();
  b.QuickListSkipped = t.GetSkipped();
  t.WorkSpeedInfo.Range([&](const std::string& addr, const WorkSpeedInfo& s) {
    b.WorkerSpeedInfo.emplace(addr, s);
    return true;
  });
  std::vector<cx_logger::Field> stat;
  for (const auto& [k, v] : b.StatSnapshot()) stat.push_back(cx_logger::Int(k, v));
  // Just the id, the name and the counters are passed on. The copy also holds the job description
  // with its credentials in clear, which has no place in a log line.
  log.Info("backup state snapshot", {cx_logger::String("jobId", b.Id), cx_logger::String("Name", b.Name),
                                     cx_logger::Object("backup_stat", stat)});
  return b;
}

}  // namespace lister::service::models::task
