/*
 * Folds the counts of worker results into totals and converts those totals to and from their
 * stored JSON. Add takes plain copies of the atomic counters, lets AddFragCounts check and sum
 * them, and stores the sums only when the whole set fits; the Json and FromJson pairs share one
 * encoding of the counters. Separately, the FragResult wrapper books single files into a result
 * message and counts down those still waiting, until IsEnd reports none.
 */
#include "lister/internal/service/models/task/frag_result.h"

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/json.h"
#include "lister/internal/service/models/json_int.h"

namespace lister::service::models::task {
namespace {

using cx_common::Fail;
using nlohmann::ordered_json;

// Worker addresses and job ids come from peers: bytes that are not UTF-8 are replaced rather than
// let the encoder throw in the middle of a fold.
std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Loads the counters one at a time, so a fold running meanwhile may show in some of them and not
// in others.
ordered_json BaseJson(const BaseInfo& b) {
  ordered_json j;
  j["TaskId"] = b.TaskId;
  j["FragNum"] = b.FragNum.load();
  j["SuccessfulFileNum"] = b.SuccessfulFileNum.load();
  j["FailedFileNum"] = b.FailedFileNum.load();
  j["SuccessfulSize"] = b.SuccessfulSize.load();
  j["FailedSize"] = b.FailedSize.load();
  return j;
}

// Absent members read as zero values, as the stored records were written by other versions too;
// a number that is there must be an integer of the int64 range.
cx_common::Status ReadMember(const ordered_json& j, const char* name, int64_t& out) {
  auto it = j.find(name);
  // Leaves `out` untouched, so an absent member keeps the default its field was given.
  if (it == j.end()) return cx_common::Ok();
  auto n = ReadJsonInt64(*it, std::string("worker result: ") + name);
  if (!n) return Fail(n.error());
  out = *n;
  return cx_common::Ok();
}

cx_common::Result<std::shared_ptr<BaseInfo>> BaseFromJson(const ordered_json& j) {
  auto b = std::make_shared<BaseInfo>();
  if (!j.is_object()) return b;
  // value() throws when TaskId is there but is not a text; the FromJson callers catch it.
  b->TaskId = j.value("TaskId", std::string());
  // Collected in plain counts first, as ReadMember needs an int64_t to write to and the fields are
  // atomics.
  FragCounts c;
  for (auto [name, count] : {std::pair{"FragNum", &c.FragNum}, std::pair{"SuccessfulFileNum", &c.SuccessfulFileNum},
                             std::pair{"FailedFileNum", &c.FailedFileNum}, std::pair{"SuccessfulSize", &c.SuccessfulSize},
                             std::pair{"FailedSize", &c.FailedSize}}) {
    if (auto st = ReadMember(j, name, *count); !st) return Fail(st.error());
  }
  b->SetCounts(c);
  return b;
}

}  // namespace

// Runs one check and one sum over a table that pairs each total with its increment and its target
// field. With totals of 4 frags and 10 migrated files, a result with 3 migrated and 1 failed gives
// 5 frags, 13 migrated and the failed count plus 1.
cx_common::Result<FragCounts> AddFragCounts(const FragCounts& totals, const api::FragResult& r) {
  const struct {
    const char* name;
    int64_t total, n;
    int64_t FragCounts::*sum;
  } counts[] = {
      {"frag count", totals.FragNum, 1, &FragCounts::FragNum},
      {"SuccessfulNum", totals.SuccessfulFileNum, r.successfulnum(), &FragCounts::SuccessfulFileNum},
      {"FailedNum", totals.FailedFileNum, r.failednum(), &FragCounts::FailedFileNum},
      {"SuccessfulSize", totals.SuccessfulSize, r.successfulsize(), &FragCounts::SuccessfulSize},
      {"FailedSize", totals.FailedSize, r.failedsize(), &FragCounts::FailedSize},
  };
  FragCounts out;
  for (const auto& c : counts) {
    // Tested before the sum, since a negative count could add without overflow and lower a total.
    if (c.n < 0) {
      return Fail(cx_common::ErrorKind::kInvalidArgument,
                  std::string("frag result ") + c.name + " is negative: " + std::to_string(c.n));
    }
    // `out` is a local, so sums already made for earlier rows are dropped with the error. A total
    // at the int64 maximum still takes 0 but not 1.
    if (__builtin_add_overflow(c.total, c.n, &(out.*c.sum))) {
      return Fail(cx_common::ErrorKind::kInvalidArgument, std::string("frag result ") + c.name + " " +
                                                              std::to_string(c.n) + " does not fit the total " +
                                                              std::to_string(c.total));
    }
  }
  return out;
}

FragCounts BaseInfo::Counts() const {
  return {FragNum.load(), SuccessfulFileNum.load(), FailedFileNum.load(), SuccessfulSize.load(), FailedSize.load()};
}

// Load, sum and store are separate steps, so two concurrent calls on one object could lose a
// result; callers have to serialize them.
cx_common::Status BaseInfo::Add(const api::FragResult& r) {
  auto sum = AddFragCounts(Counts(), r);
  if (!sum) return Fail(sum.error());
  SetCounts(*sum);
  return cx_common::Ok();
}

void BaseInfo::SetCounts(const FragCounts& c) {
  FragNum = c.FragNum;
  SuccessfulFileNum = c.SuccessfulFileNum;
  FailedFileNum = c.FailedFileNum;
  SuccessfulSize = c.SuccessfulSize;
  FailedSize = c.FailedSize;
}

std::string WorkTaskResult::Json() const {
  ordered_json j;
  // BaseInfo is dereferenced unchecked and must not be null; the default member value and FromJson
  // both supply one.
  j["BaseInfo"] = BaseJson(*BaseInfo);
  j["WorkerIp"] = WorkerIp;
  j["WorkerPort"] = WorkerPort;
  return Dump(j);
}

cx_common::Result<std::shared_ptr<WorkTaskResult>> WorkTaskResult::FromJson(std::string_view json) {
  try {
    auto j = ordered_json::parse(json);
    if (!j.is_object()) return Fail("worker result is not a JSON object");
    auto w = std::make_shared<WorkTaskResult>();
    // A record without BaseInfo reads as zero totals.
    auto base = BaseFromJson(j.value("BaseInfo", ordered_json::object()));
    if (!base) return Fail(base.error());
    w->BaseInfo = std::move(*base);
    w->WorkerIp = j.value("WorkerIp", std::string());
    if (auto st = ReadMember(j, "WorkerPort", w->WorkerPort); !st) return Fail(st.error());
    return w;
  } catch (const nlohmann::json::exception& e) {
    // Covers malformed text as well as a member of the wrong type, such as a WorkerIp given as a
    // number; the JSON library reports both by throwing.
    return Fail(std::string("worker result: ") + e.what());
  }
}

std::string AgentTaskResult::Json() const {
  ordered_json j;
  j["AgentIp"] = AgentIp;
  j["BaseInfo"] = BaseJson(*BaseInfo);
  return Dump(j);
}

cx_common::Result<std::shared_ptr<AgentTaskResult>> AgentTaskResult::FromJson(std::string_view json) {
  try {
    auto j = ordered_json::parse(json);
    if (!j.is_object()) return Fail("worker result is not a JSON object");
    auto a = std::make_shared<AgentTaskResult>();
    a->AgentIp = j.value("AgentIp", std::string());
    auto base = BaseFromJson(j.value("BaseInfo", ordered_json::object()));
    if (!base) return Fail(base.error());
    a->BaseInfo = std::move(*base);
    return a;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("worker result: ") + e.what());
  }
}

FragResult::FragResult(std::shared_ptr<api::FragResult> base) : BaseInfo(std::move(base)) {
  // Gives AddFile and IsEnd a message to work on even when the caller passed null.
  if (!BaseInfo) BaseInfo = std::make_shared<api::FragResult>();
}

FragResult FragResult::ForFrag(std::string task_id, int64_t frag_id, int64_t retry_num, int64_t file_num) {
  auto r = std::make_shared<api::FragResult>();
  r->set_taskid(std::move(task_id));
  r->set_fragid(frag_id);
  r->set_retrynum(retry_num);
  r->set_filenum(file_num);
  // AddFile counts this down, so it has to start at the full number of files.
  r->set_waitmigratenum(file_num);
  return FragResult(std::move(r));
}

bool FragResult::AddFile(int64_t file_id, const api::File& file, bool status, const cx_logger::Logger& log) {
  auto& r = *BaseInfo;
  auto found = r.fileidtoresult().find(file_id);
  // Keeps a second booking of the same id from being counted twice or taking the waiting count
  // down again.
  if (found != r.fileidtoresult().end()) return false;
  if (status) {
    r.set_successfulsize(r.successfulsize() + file.size());
    (*r.mutable_successfiles())[file_id] = file;
    r.set_successfulnum(r.successfulnum() + 1);
  } else {
    r.set_failedsize(r.failedsize() + file.size());
    (*r.mutable_failedfiles())[file_id] = file;
    r.set_failednum(r.failednum() + 1);
  }
  // Erasing an id that is not listed does nothing; ForFrag, for one, sets the waiting count
  // without listing files here.
  r.mutable_waitmigratefiles()->erase(file_id);
  r.set_waitmigratenum(r.waitmigratenum() - 1);
  (*r.mutable_fileidtoresult())[file_id] = status;
  log.Info("FragResult.AddFile ", {cx_logger::String("taskId", r.taskid()), cx_logger::Int("fragId", r.fragid()),
                                   cx_logger::Int("fileId", file_id),
                                   cx_logger::Int("suc len", static_cast<int64_t>(r.successfiles_size())),
                                   cx_logger::Int("fail len", static_cast<int64_t>(r.failedfiles_size())),
                                   cx_logger::Bool("status", status), cx_logger::Bool("value", false)});
  return true;
}

// After ForFrag with 3 files it takes three bookings under distinct ids; with 0 files it is true
// at once.
bool FragResult::IsEnd() const { return BaseInfo->waitmigratenum() == 0; }

}  // namespace lister::service::models::task
