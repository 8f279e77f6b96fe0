/*
 * Keeps one job's record in memory and in its key-value store. A table of bindings ties each
 * stored field to its key, its codec and the way to reach it in the record; setters, StoredForm
 * and LoadTask all work from it. Plain setters change memory first and then write, while frag
 * results and listing batches write one batch first and change memory after the store took it,
 * with a lock held so that their computed totals stay current. LoadTask finishes a pending
 * journal, rebuilds the record from the store and attaches the store last.
 */
#include "lister/internal/service/models/task/task.h"

#include <cassert>
#include <charconv>
#include <filesystem>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/saturate.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/jobstore/jobpath.h"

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
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer decides: "12x" gives 0, not 12. A number past the int64 range reports an error and
  // gives 0 too.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

Status FirstError(Status a, const Status& b) { return a ? b : a; }

// A stored value that does not read back: the store's contents are at fault, not the store.
cx_common::Error DataFault(std::string what, const cx_common::Error& cause) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(what), cause);
}

// Journal form (written by earlier versions before the keys of a fold): for each pair,
// "<key length>:<key><value length>:<value>". Length-prefixed so that keys and values may hold
// any bytes.
Result<std::vector<std::pair<std::string, std::string>>> DecodeJournal(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  // Takes one "<length>:<bytes>" item off the front of `s`. From "2:ab3:xyz" the first call reads
  // length 2, returns "ab" and leaves "3:xyz"; the second returns "xyz" and leaves nothing, which
  // makes one pair.
  auto take = [&s]() -> std::optional<std::string> {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + colon, n);
    // The length must be digits up to the colon and no larger than what follows it; without the
    // last test substr would quietly return a shorter item and remove_prefix would run past the
    // end.
    if (ec != std::errc() || p != s.data() + colon || n > s.size() - colon - 1) return std::nullopt;
    std::string item(s.substr(colon + 1, n));
    s.remove_prefix(colon + 1 + n);
    return item;
  };
  while (!s.empty()) {
    auto k = take();
    // A key without its value fails the whole journal, so no part of a damaged one is replayed.
    auto v = k ? take() : std::nullopt;
    // A stored value that does not read back, as any other (DataFault): not the store's failure.
    if (!v) return Fail(cx_common::ErrorKind::kInvalidArgument, "malformed fold journal");
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Goes through a std::map because ordered_json keeps insertion order: the text then lists the
// markers by key, whatever order Range visits them in.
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

using Emit = std::function<void(std::string, std::string)>;

void EmitAll(const cx_common::ConcurrentMap<std::string, std::string>& m, const Emit& emit) {
  m.Range([&](const std::string& k, const std::string& v) {
    emit(k, v);
    return true;
  });
}

template <typename R>
void EmitAll(const cx_common::ConcurrentMap<std::string, std::shared_ptr<R>>& m, const Emit& emit) {
  m.Range([&](const std::string& k, const std::shared_ptr<R>& v) {
    if (v) emit(k, v->Json());
    return true;
  });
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

// Finishes a fold that was journaled but not carried out: the journal's pairs are put under their
// own keys and the journal is deleted in the same batch. Without a journal nothing is written; a
// malformed one is an error and stays in the store.
Status ReplayPendingWrites(jobstore::Store& store) {
  auto journal = store.Get(kPendingFoldKey);
  if (!journal) return Fail(journal.error());
  if (!*journal) return Ok();
  auto kvs = DecodeJournal(**journal);
  if (!kvs) return Fail(kvs.error());
  jobstore::WriteBatch batch;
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
  // Hands out shared ownership, so a caller goes on reading the description it got even when
  // SetJobInfo swaps in another.
  std::lock_guard lock(fields_mu_);
  return JobInfo_;
}

void Task::AttachBackupDB(jobstore::StorePtr db) {
  std::lock_guard lock(fields_mu_);
  backup_db_ = std::move(db);
}
void Task::AttachIncrMsgDB(jobstore::StorePtr db) {
  std::lock_guard lock(fields_mu_);
  incr_db_ = std::move(db);
}
jobstore::StorePtr Task::BackupDB() const {
  std::lock_guard lock(fields_mu_);
  return backup_db_;
}
jobstore::StorePtr Task::IncrMsgDB() const {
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

// Fails when no store is attached. The plain setters have changed memory by then, so their error
// means "not stored", not "not set".
Status Task::Put(const std::string& key, const std::string& value) {
  auto db = BackupDB();
  if (!db) return Fail("job store not attached: " + key);
  return db->Put(key, value);
}

// ---- the store layout

// One stored field: its entry of the layout and how the record's field is reached. Flat numbers
// and flags are atomics of the record; flat texts are plain fields under fields_mu_ or have their
// own conversion (get/set); a family enumerates its map's members and restores one at a time.
struct Task::Binding {
  Field field;
  StoredField desc;
  // The codec and the family flag decide which accessors an entry must fill in: num for decimals,
  // flag for booleans, text or the get/set pair for texts, members and restore for families.
  // Encoded, StoredForm and LoadTask rely on this when they call them, so an incomplete entry
  // would crash there.
  std::atomic<int64_t>& (*num)(Task&) = nullptr;
  std::atomic<bool>& (*flag)(Task&) = nullptr;
  std::string Task::*text = nullptr;
  std::string (*get)(const Task&) = nullptr;
  Status (*set)(Task&, std::string clear) = nullptr;
  void (*members)(const Task&, const std::function<void(std::string name, std::string value)>&) = nullptr;
  Status (*restore)(Task&, std::string_view name, std::string_view value) = nullptr;
  bool required = false;                 // a store without the key does not load
  const char* member_error = nullptr;    // logged for a member that does not load, which is skipped
  const char* member_field = nullptr;    // the log field naming that member
};

// Built once on first use and shared by all records. An entry's position must equal its Field
// value, as Bind indexes the table with it; LoadTask also reads fields in this order, and needs
// the id first for its error texts.
std::span<const Task::Binding> Task::Bindings() {
  using F = Field;
  using C = StoreCodec;
  using Emit = std::function<void(std::string, std::string)>;
  static const Binding kTable[] = {
      {.field = F::kId, .desc = {"Task.Id", C::kText}, .text = &Task::Id_},
      {.field = F::kName, .desc = {"Task.Name", C::kText}, .text = &Task::Name_},
      {.field = F::kListerIp, .desc = {"Task.ListerIp", C::kText}, .text = &Task::ListerIp_},
      {.field = F::kSpeedLimit, .desc = {"Task.SpeedLimit", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.limits_.SpeedLimit; }},
      {.field = F::kAgentSpeedLimit, .desc = {"Task.AgentSpeedLimit", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.limits_.AgentSpeedLimit; }},
      {.field = F::kQpsLimit, .desc = {"Task.QpsLimit", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.limits_.QpsLimit; }},
      {.field = F::kSpeedLimitInfo, .desc = {"Task.SpeedLimitInfo", C::kText}, .text = &Task::SpeedLimitInfo_},
      {.field = F::kPriority, .desc = {"Task.Priority", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.limits_.Priority; }},
      {.field = F::kChanLevel, .desc = {"Task.ChanLevel", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.limits_.ChanLevel; }},
      {.field = F::kIncrSrcInfo, .desc = {"Task.IncrSrcInfo", C::kEnciphered}, .text = &Task::IncrSrcInfo_},
      {.field = F::kJobInfo,
       .desc = {"Task.JobInfo", C::kEnciphered},
       .get = [](const Task& t) { return t.GetJobInfo()->Json(); },
       .set = [](Task& t, std::string clear) -> Status {
         // Parsed before the lock is taken; text that is not a JSON object leaves the old
         // description in place and fails the load.
         auto info = JobInfo::FromJson(clear);
         if (!info) return Fail(info.error());
         std::lock_guard lock(t.fields_mu_);
         t.JobInfo_ = std::make_shared<JobInfo>(std::move(*info));
         return Ok();
       },
       .required = true},
      {.field = F::kState, .desc = {"Task.State", C::kDecimal}, .num = [](Task& t) -> auto& { return t.stats_.State; }},
      {.field = F::kRetry, .desc = {"Task.Retry", C::kBool}, .flag = [](Task& t) -> auto& { return t.limits_.Retry; }},
      {.field = F::kExistFileSuccessNum, .desc = {"Task.ExistFileSuccessNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.ExistFileSuccessNum; }},
      {.field = F::kExistFileSuccessSize, .desc = {"Task.ExistFileSuccessSize", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.ExistFileSuccessSize; }},
      {.field = F::kQuickListOver, .desc = {"Task.QuickListOver", C::kBool},
       .flag = [](Task& t) -> auto& { return t.stats_.QuickListOver; }},
      {.field = F::kSlowListOver, .desc = {"Task.SlowListOver", C::kBool},
       .flag = [](Task& t) -> auto& { return t.stats_.SlowListOver; }},
      {.field = F::kQuickListSize, .desc = {"Task.QuickListSize", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.QuickListSize; }},
      {.field = F::kQuickListFileNum, .desc = {"Task.QuickListFileNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.QuickListFileNum; }},
      {.field = F::kSlowListSize, .desc = {"Task.SlowListSize", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SlowListSize; }},
      {.field = F::kSlowListFileNum, .desc = {"Task.SlowListFileNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SlowListFileNum; }},
      {.field = F::kQuickListSkipped, .desc = {"Task.QuickListSkipped", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.QuickListSkipped; }},
      {.field = F::kFragId, .desc = {"Task.FragId", C::kDecimal}, .num = [](Task& t) -> auto& { return t.stats_.FragId; }},
      {.field = F::kSlowListFragNum, .desc = {"Task.SlowListFragNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SlowListFragNum; }},
      {.field = F::kSuccessfulFragNum, .desc = {"Task.SuccessfulFragNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SuccessfulFragNum; }},
      {.field = F::kFragIdSet,
       .desc = {"Task.FragIdSet.", C::kDecimal, true},
       .members =
           [](const Task& t, const Emit& emit) {
             t.FragIdSet.Range([&](int64_t id, int v) {
               emit(Dec(id), Dec(v));
               return true;
             });
           },
       // A member whose name is not a frag id is no frag of this job: left out, as before.
       .restore = [](Task& t, std::string_view name, std::string_view) -> Status {
         int64_t frag = 0;
         auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), frag);
         // The id comes from the key alone; the stored value is not read, and 1 is what the fold
         // stores too.
         if (ec == std::errc() && p == name.data() + name.size()) t.FragIdSet.Store(frag, 1);
         return Ok();
       }},
      {.field = F::kFailedFileNum, .desc = {"Task.FailedFileNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.FailedFileNum; }},
      {.field = F::kFailedSize, .desc = {"Task.FailedSize", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.FailedSize; }},
      {.field = F::kSuccessfulFileNum, .desc = {"Task.SuccessfulFileNum", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SuccessfulFileNum; }},
      {.field = F::kSuccessfulSize, .desc = {"Task.SuccessfulSize", C::kDecimal},
       .num = [](Task& t) -> auto& { return t.stats_.SuccessfulSize; }},
      {.field = F::kQuickCurMarker,
       .desc = {"Task.QuickCurMarker.", C::kText, true},
       .members = [](const Task& t, const Emit& emit) { EmitAll(t.QuickCurMarkers, emit); },
       .restore = [](Task& t, std::string_view name, std::string_view value) -> Status {
         t.QuickCurMarkers.Store(std::string(name), std::string(value));
         return Ok();
       }},
      {.field = F::kSlowCurMarker,
       .desc = {"Task.SlowCurMarker.", C::kText, true},
       .members = [](const Task& t, const Emit& emit) { EmitAll(t.SlowCurMarkers, emit); },
       .restore = [](Task& t, std::string_view name, std::string_view value) -> Status {
         t.SlowCurMarkers.Store(std::string(name), std::string(value));
         return Ok();
       }},
      {.field = F::kWorkResult,
       .desc = {"Task.WorkResult.", C::kText, true},
       .members = [](const Task& t, const Emit& emit) { EmitAll(t.WorkUrlTaskResultMap, emit); },
       .restore = [](Task& t, std::string_view name, std::string_view value) -> Status {
         auto w = WorkTaskResult::FromJson(value);
         if (!w) return Fail(w.error());
         t.WorkUrlTaskResultMap.Store(std::string(name), *w);
         return Ok();
       },
       .member_error = "load new WorkResult schema: unmarshal failed",
       .member_field = "workerUrl"},
      {.field = F::kAgentResult,
       .desc = {"Task.AgentResult.", C::kText, true},
       .members = [](const Task& t, const Emit& emit) { EmitAll(t.AgentIpTaskResultMap, emit); },
       .restore = [](Task& t, std::string_view name, std::string_view value) -> Status {
         auto a = AgentTaskResult::FromJson(value);
         if (!a) return Fail(a.error());
         t.AgentIpTaskResultMap.Store(std::string(name), *a);
         return Ok();
       },
       .member_error = "load new AgentResult schema: unmarshal failed",
       .member_field = "workerIp"},
  };
  // Proves the number of entries, not their order; that is left to the assert in Bind.
  static_assert(std::size(kTable) == static_cast<size_t>(Field::kCount), "one binding per stored field");
  return kTable;
}

const Task::Binding& Task::Bind(Field f) {
  const Binding& b = Bindings()[static_cast<size_t>(f)];
  assert(b.field == f && "the layout table follows the order of Task::Field");
  return b;
}

// A family's key ends in a dot and the member name follows unchanged: frag 17 is stored under
// "Task.FragIdSet.17".
std::string Task::MemberKey(Field family, std::string_view name) {
  return std::string(Bind(family).desc.key) + std::string(name);
}

std::span<const StoredField> StoreLayout() {
  static const std::vector<StoredField> layout = [] {
    std::vector<StoredField> out;
    for (const auto& b : Task::Bindings()) out.push_back(b.desc);
    return out;
  }();
  return layout;
}

// Reads one flat field and returns its key with the stored text. Not for families: their bindings
// have members instead of num, text or get, and MemberKey builds their keys.
Result<std::pair<std::string, std::string>> Task::Encoded(Field f) const {
  const Binding& b = Bind(f);
  // Loads of the atomics only; the accessors are shared with the loader, which stores.
  Task& self = const_cast<Task&>(*this);
  std::string key(b.desc.key);
  switch (b.desc.codec) {
    case StoreCodec::kDecimal:
      return std::pair{std::move(key), Dec(b.num(self).load())};
    case StoreCodec::kBool:
      return std::pair{std::move(key), BoolText(b.flag(self).load())};
    case StoreCodec::kText:
    case StoreCodec::kEnciphered:
      break;
  }
  std::string clear;
  if (b.text != nullptr) {
    // Held just for the copy. The get accessor in the other branch takes fields_mu_ itself through
    // GetJobInfo, so it must be called without the lock.
    std::lock_guard lock(fields_mu_);
    clear = this->*b.text;
  } else {
    clear = b.get(*this);
  }
  if (b.desc.codec == StoreCodec::kText) return std::pair{std::move(key), std::move(clear)};
  auto sealed = EncipherStoreValue(clear);
  if (!sealed) return Fail(cx_common::Error::Wrap("encipher " + key, sealed.error()));
  return std::pair{std::move(key), std::move(*sealed)};
}

// Encodes the field as the record holds it now, so setters must store the new value in memory
// before calling this.
Status Task::Write(Field f) {
  auto kv = Encoded(f);
  if (!kv) return Fail(kv.error());
  return Put(kv->first, kv->second);
}

// Gives the record as the key and value pairs a store would hold, in table order, with a family's
// members in place of a single pair. One field that does not encode fails the whole.
Result<std::vector<std::pair<std::string, std::string>>> Task::StoredForm() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : Bindings()) {
    if (b.desc.family) {
      b.members(*this, [&](std::string name, std::string value) {
        out.emplace_back(std::string(b.desc.key) + name, std::move(value));
      });
      continue;
    }
    auto kv = Encoded(b.field);
    if (!kv) return Fail(kv.error());
    out.push_back(std::move(*kv));
  }
  return out;
}

// ---- setters

Status Task::SetText(std::string& member, std::string value, Field f) {
  {
    // Released before Write, because Encoded locks fields_mu_ again to read the same member.
    std::lock_guard lock(fields_mu_);
    member = std::move(value);
  }
  return Write(f);
}

Status Task::SetId(std::string id) { return SetText(Id_, std::move(id), Field::kId); }
Status Task::SetName(std::string name) { return SetText(Name_, std::move(name), Field::kName); }
Status Task::SetListerIp(std::string ip) { return SetText(ListerIp_, std::move(ip), Field::kListerIp); }
Status Task::SetSpeedLimitInfo(std::string info) { return SetText(SpeedLimitInfo_, std::move(info), Field::kSpeedLimitInfo); }
Status Task::SetIncrSrcInfo(std::string info) { return SetText(IncrSrcInfo_, std::move(info), Field::kIncrSrcInfo); }
Status Task::SetJobInfo(std::shared_ptr<const JobInfo> job) {
  // Keeps the pointer non-null, since GetJobInfo's users dereference it without a test.
  if (!job) job = std::make_shared<JobInfo>();
  {
    std::lock_guard lock(fields_mu_);
    JobInfo_ = std::move(job);
  }
  return Write(Field::kJobInfo);
}

// Like the setters after it, changes memory first and then the store: when the write fails, the
// error is returned and the new value stays in memory.
Status Task::SetSpeedLimit(int64_t v) {
  limits_.SpeedLimit.store(v);
  return Write(Field::kSpeedLimit);
}
Status Task::SetAgentSpeedLimit(int64_t v) {
  limits_.AgentSpeedLimit.store(v);
  return Write(Field::kAgentSpeedLimit);
}
Status Task::SetQpsLimit(int64_t v) {
  limits_.QpsLimit.store(v);
  return Write(Field::kQpsLimit);
}
Status Task::SetPriority(int64_t v) {
  limits_.Priority.store(v);
  return Write(Field::kPriority);
}
Status Task::SetChanLevel(int64_t v) {
  limits_.ChanLevel.store(v);
  return Write(Field::kChanLevel);
}
Status Task::SetRetry(bool retry) {
  limits_.Retry.store(retry);
  return Write(Field::kRetry);
}
Status Task::SetExistFileSuccessNum(int64_t v) {
  stats_.ExistFileSuccessNum.store(v);
  return Write(Field::kExistFileSuccessNum);
}
Status Task::SetExistFileSuccessSize(int64_t v) {
  stats_.ExistFileSuccessSize.store(v);
  return Write(Field::kExistFileSuccessSize);
}
Status Task::SetState(int32_t state) {
  // Spans both the change and the write, so with concurrent calls the state stored last is also
  // the one left in memory.
  std::lock_guard lock(state_mu_);
  stats_.State.store(static_cast<int64_t>(state));
  return Write(Field::kState);
}
// The over-flags write the flag as read back after the store.
Status Task::SetQuickListOver(bool over) {
  stats_.QuickListOver.store(over);
  return Write(Field::kQuickListOver);
}
Status Task::SetSlowListOver(bool over) {
  stats_.SlowListOver.store(over);
  return Write(Field::kSlowListOver);
}

// ---- listing statistics

Status Task::AddQuickListingStat(int64_t size, int64_t cnt) {
  cx_common::SaturatingAdd(stats_.QuickListSize, size);
  stats_.QuickListFileNum.fetch_add(cnt);
  // fetch_add returns the count before the call, hence the + 1: calls 100, 200 and so on write the
  // totals. Calls in between change memory alone, so whoever ends a listing has to flush, or up to
  // 99 calls' worth would be missing after a restart.
  if ((stats_.quickStatWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushQuickListStat();
  return Ok();
}

Status Task::AddSlowListingStat(int64_t size, int64_t cnt) {
  cx_common::SaturatingAdd(stats_.SlowListSize, size);
  stats_.SlowListFileNum.fetch_add(cnt);
  if ((stats_.slowStatWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushSlowListStat();
  return Ok();
}

Status Task::AddSkipped(int64_t cnt) {
  stats_.QuickListSkipped.fetch_add(cnt);
  if ((stats_.skippedWriteCount.fetch_add(1) + 1) % 100 == 0) return FlushSkipped();
  return Ok();
}

Status Task::FlushQuickListStat() {
  // Kept in a variable so that the size is written before the count; the order in which function
  // arguments are evaluated is not fixed.
  auto a = Write(Field::kQuickListSize);
  return FirstError(std::move(a), Write(Field::kQuickListFileNum));
}

Status Task::FlushSlowListStat() {
  auto a = Write(Field::kSlowListSize);
  return FirstError(std::move(a), Write(Field::kSlowListFileNum));
}

Status Task::FlushSkipped() { return Write(Field::kQuickListSkipped); }

Status Task::FlushAllListingStat() {
  auto a = FlushQuickListStat();
  auto b = FlushSlowListStat();
  auto c = FlushSkipped();
  return FirstError(FirstError(std::move(a), b), c);
}

// ---- markers

Status Task::StoreQuickListMarker(const std::string& prefix, const std::string& marker) {
  // Memory is updated even if the put then fails. StoreQuickListBatch works the other way round
  // and also carries the counters with the marker.
  QuickCurMarkers.Store(prefix, marker);
  return Put(MemberKey(Field::kQuickCurMarker, prefix), marker);
}

Status Task::StoreSlowListMarker(const std::string& prefix, const std::string& marker) {
  SlowCurMarkers.Store(prefix, marker);
  return Put(MemberKey(Field::kSlowCurMarker, prefix), marker);
}

std::optional<std::string> Task::LoadQuickListMarker(const std::string& prefix) const {
  return QuickCurMarkers.Load(prefix);
}

std::optional<std::string> Task::LoadSlowListMarker(const std::string& prefix) const {
  return SlowCurMarkers.Load(prefix);
}

// ---- frag ids

// Concurrent passes take ids at once. Taking and writing under one lock keeps the stored value
// the highest id handed out: were a smaller id's put to land last, a restarted lister would
// hand out ids again that frags already carry (and, for the count, never see the job end).
Result<int64_t> Task::NextFragmentId() {
  std::lock_guard lock(frag_id_mu_);
  // fetch_add returns the old value, so a counter at 0 hands out 1 first.
  int64_t id = stats_.FragId.fetch_add(1) + 1;
  // A failed write leaves the counter raised: the id is not handed out and the next call takes the
  // one after it, which leaves a gap rather than a repeat.
  if (auto s = Write(Field::kFragId); !s) return Fail(std::move(s.error()));
  return id;
}

Status Task::IncrFragmentCnt() {
  // The lock CommitFrag and StoreSlowListBatch also use. CommitFrag stores a count it computed
  // before its write, and an increment slipping in between would be overwritten.
  std::lock_guard lock(frag_cnt_mu_);
  stats_.SlowListFragNum.fetch_add(1);
  return Write(Field::kSlowListFragNum);
}

// ---- description queries

Result<std::vector<std::string>> Task::GetPrefixes() const {
  // MigrationRule is a text that itself holds a JSON array, so it is parsed a second time here:
  // the text ["a/","b/"] gives two entries. An absent or empty rule gives an empty list, not an
  // error.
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

// Reads the same MigrationRule list as GetPrefixes, taking each entry as a pattern. The first that
// does not compile fails the call.
Result<std::vector<Regexp>> Task::GetRegexps() const {
  auto prefixes = GetPrefixes();
  if (!prefixes) return Fail(prefixes.error());
  std::vector<Regexp> out;
  auto log = Log();
  for (const auto& p : *prefixes) {
    log.Info("GetRegexps", {String("prefix", p)});
    // Compile keeps this logger in the Regexp, so a match that cannot be finished is logged later
    // with the job id.
    auto re = Regexp::Compile(p, log.With({String("jobId", Id())}));
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

bool Task::HasRegexFilter() const {
  // Int does not convert, so an absent field or a "3" sent as text means no regex filter.
  auto t = GetJobInfo()->Int("MigrationRuleType");
  return t && *t == 3;
}

bool Task::HasTimeSpanFilter() const {
  auto f = GetJobInfo()->Int("HasFileTimeFilter");
  return f && *f > 0;
}

Result<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>> Task::GetTimeSpan()
    const {
  // Held once so that both bounds come from the same description, even if SetJobInfo runs in
  // between.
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

bool Task::AddFragResult(const FragResult& fragResult) { return AddFragResult(fragResult, jobstore::WriteBatch{}); }

namespace {

// A detached copy of per-worker totals, to be folded and written before the record changes.
template <typename R>
std::shared_ptr<R> Detached(const std::shared_ptr<R>& cur) {
  // Copying R copies its shared_ptr, so until the next line the copy points at the live totals. It
  // needs a BaseInfo of its own, or folding into it would change the record before the write. The
  // counters go over by Counts and SetCounts because atomics cannot be copied.
  auto next = std::make_shared<R>(*cur);
  next->BaseInfo = std::make_shared<struct BaseInfo>();
  next->BaseInfo->TaskId = cur->BaseInfo->TaskId;
  next->BaseInfo->SetCounts(cur->BaseInfo->Counts());
  return next;
}

}  // namespace

// Encodes a number that is not in the record yet, for batches written before memory changes;
// Encoded would read the old value.
std::pair<std::string, std::string> Task::EncodedNumber(Field f, int64_t v) {
  const Binding& b = Bind(f);
  assert(b.desc.codec == StoreCodec::kDecimal);
  return {std::string(b.desc.key), Dec(v)};
}

// Folds one worker result into the job's totals and the worker's, together with the operations in
// `with`. It checks job and frag id, computes the new sums aside, writes one batch and then
// updates the record. True means stored and counted; false covers a foreign job, a repeated frag,
// counts that do not fit and a failed write, and in those cases the record is unchanged.
bool Task::AddFragResult(const FragResult& fragResult, const jobstore::WriteBatch& with) {
  const api::FragResult& r = *fragResult.BaseInfo;
  const std::string id = Id();
  auto log = Log().With({String("jobId", id), Int("fragId", r.fragid())});
  if (r.taskid() != id) {
    log.Warn("frag.TaskId and task.Id mismatch, ignore it", {String("frag.TaskId", r.taskid())});
    return false;
  }
  // LoadTask fills this set from the store, so a result sent again after a restart is recognised
  // too.
  if (FragIdSet.Load(r.fragid())) {
    log.Warn("duplicated fragId in result set, ignore it");
    return false;
  }

  // The fold is written first and applied to the record only once the store has taken it all: a
  // result the store did not take is not reported taken, and the worker sends it again. The
  // caller holds the job lock and only the fold changes these totals, so what is computed here
  // is what the record will hold.
  // A worker's counts that are negative or would carry a total past the int64 range are refused
  // whole: the result is not taken, the frag stays unfinished.
  auto refuse = [&log](const cx_common::Error& e) {
    log.Error("frag result refused: its counts do not fit the totals", {cx_logger::ErrorField(e)});
    return false;
  };
  // The braces fill FragCounts by position, so the order must follow its declaration: frags, then
  // migrated and failed files, then migrated and failed sizes.
  auto totals = AddFragCounts({stats_.SuccessfulFragNum.load(), stats_.SuccessfulFileNum.load(),
                               stats_.FailedFileNum.load(), stats_.SuccessfulSize.load(), stats_.FailedSize.load()},
                              r);
  if (!totals) return refuse(totals.error());

  jobstore::WriteBatch batch;
  std::shared_ptr<WorkTaskResult> worker_by_url;
  std::shared_ptr<AgentTaskResult> worker_by_ip;
  // A result naming a URL and an IP is added to both maps; one naming neither counts in the job
  // totals alone.
  if (!r.workerurl().empty()) {
    if (auto cur = WorkUrlTaskResultMap.Load(r.workerurl()); cur && *cur) {
      worker_by_url = Detached(*cur);
    } else {
      worker_by_url = std::make_shared<WorkTaskResult>();
      worker_by_url->BaseInfo->TaskId = r.taskid();
      // Address and port are set when the worker is first seen; later results under the same URL
      // do not change them.
      worker_by_url->WorkerIp = r.workerip();
      worker_by_url->WorkerPort = r.workerport();
    }
    if (auto st = worker_by_url->AddFragResult(r); !st) return refuse(st.error());
    batch.Put(MemberKey(Field::kWorkResult, r.workerurl()), worker_by_url->Json());
  }
  if (!r.workerip().empty()) {
    if (auto cur = AgentIpTaskResultMap.Load(r.workerip()); cur && *cur) {
      worker_by_ip = Detached(*cur);
    } else {
      worker_by_ip = std::make_shared<AgentTaskResult>();
      worker_by_ip->BaseInfo->TaskId = r.taskid();
      worker_by_ip->AgentIp = r.workerip();
    }
    if (auto st = worker_by_ip->AddFragResult(r); !st) return refuse(st.error());
    batch.Put(MemberKey(Field::kAgentResult, r.workerip()), worker_by_ip->Json());
  }
  auto put = [&batch](std::pair<std::string, std::string> kv) { batch.Put(std::move(kv.first), std::move(kv.second)); };
  put(EncodedNumber(Field::kSuccessfulFragNum, totals->FragNum));
  // Goes in the same batch as the totals, so a reloaded job that counts this frag also knows its
  // id as taken, and the duplicate test above holds.
  batch.Put(MemberKey(Field::kFragIdSet, Dec(r.fragid())), "1");
  put(EncodedNumber(Field::kFailedFileNum, totals->FailedFileNum));
  put(EncodedNumber(Field::kFailedSize, totals->FailedSize));
  put(EncodedNumber(Field::kSuccessfulFileNum, totals->SuccessfulFileNum));
  put(EncodedNumber(Field::kSuccessfulSize, totals->SuccessfulSize));
  for (const auto& op : with.ops) batch.ops.push_back(op);

  auto db = BackupDB();
  Status s = db ? db->Write(batch) : Fail("job store not attached");
  // Nothing in the record has changed up to this point, so returning is enough to drop the fold.
  if (!s) {
    log.Error("store frag result failed", {cx_logger::ErrorField(s.error())});
    return false;
  }

  stats_.SuccessfulFragNum.store(totals->FragNum);
  FragIdSet.Store(r.fragid(), 1);
  stats_.FailedFileNum.store(totals->FailedFileNum);
  stats_.FailedSize.store(totals->FailedSize);
  stats_.SuccessfulFileNum.store(totals->SuccessfulFileNum);
  stats_.SuccessfulSize.store(totals->SuccessfulSize);
  // A worker's entry found here is the one its detached copy was made of (only the fold changes
  // them): the same sums, which fit.
  if (worker_by_url) {
    // A worker seen for the first time gets the folded copy as its entry. For a known one the live
    // object is kept and given the same result, so whoever holds a pointer to it sees the new
    // totals.
    auto [w, found] = WorkUrlTaskResultMap.LoadOrStore(r.workerurl(), worker_by_url);
    if (found) (void)w->AddFragResult(r);
  }
  if (worker_by_ip) {
    auto [a, found] = AgentIpTaskResultMap.LoadOrStore(r.workerip(), worker_by_ip);
    if (found) (void)a->AddFragResult(r);
  }
  return true;
}

// Stores the operations of `with`, the raised frag count and, if given, a slow-listing marker with
// its counters in one batch, so that position and count move together. Memory follows once the
// store has accepted it.
Status Task::CommitFrag(const jobstore::WriteBatch& with, const std::optional<ListMarker>& slow_marker, int64_t frags) {
  std::lock_guard lock(frag_cnt_mu_);
  // Computed from memory under the lock: with 7 counted and `frags` 2, the batch writes 9 and
  // memory is set to 9 afterwards. Another change to the count in between would make the two
  // disagree.
  const int64_t n = stats_.SlowListFragNum.load() + frags;
  jobstore::WriteBatch batch = with;
  auto [count_key, count] = EncodedNumber(Field::kSlowListFragNum, n);
  batch.Put(std::move(count_key), std::move(count));
  if (slow_marker) AddSlowBatchOps(batch, *slow_marker);
  auto db = BackupDB();
  if (!db) return Fail("job store not attached");
  if (auto s = db->Write(batch); !s) return s;
  stats_.SlowListFragNum.store(n);
  if (slow_marker) ApplySlowBatch(*slow_marker);
  return Ok();
}

// Called with frag_cnt_mu_ held: that lock also orders the slow counters' writes.
void Task::AddSlowBatchOps(jobstore::WriteBatch& batch, const ListMarker& b) const {
  // Writes what the totals will be, not the increment, so ApplySlowBatch must add the same `b`
  // before the lock is released; otherwise the next batch would start from old totals.
  auto [size_key, size] = EncodedNumber(Field::kSlowListSize, cx_common::SaturatingAdd(stats_.SlowListSize.load(), b.size));
  auto [num_key, num] = EncodedNumber(Field::kSlowListFileNum, stats_.SlowListFileNum.load() + b.num);
  batch.Put(std::move(size_key), std::move(size));
  batch.Put(std::move(num_key), std::move(num));
  batch.Put(MemberKey(Field::kSlowCurMarker, b.prefix), b.marker);
}

void Task::ApplySlowBatch(const ListMarker& b) {
  cx_common::SaturatingAdd(stats_.SlowListSize, b.size);
  stats_.SlowListFileNum.fetch_add(b.num);
  SlowCurMarkers.Store(b.prefix, b.marker);
}

Status Task::StoreSlowListBatch(const ListMarker& b) {
  std::lock_guard lock(frag_cnt_mu_);
  jobstore::WriteBatch batch;
  AddSlowBatchOps(batch, b);
  auto db = BackupDB();
  if (!db) return Fail("job store not attached");
  if (auto s = db->Write(batch); !s) return s;
  // Reached after the store took the batch; on the error returns above, the marker and counters
  // stay put, so a retry with the same batch does not count twice in memory.
  ApplySlowBatch(b);
  return Ok();
}

Status Task::StoreQuickListBatch(const ListMarker& b, int64_t skipped) {
  // Without this lock two calls could compute from the same totals, and the later write would drop
  // the other's share. The slow counters have a different lock, so the two passes do not wait for
  // each other here.
  std::lock_guard lock(quick_batch_mu_);
  jobstore::WriteBatch batch;
  auto put = [&](std::pair<std::string, std::string> kv) { batch.Put(std::move(kv.first), std::move(kv.second)); };
  put(EncodedNumber(Field::kQuickListSize, cx_common::SaturatingAdd(stats_.QuickListSize.load(), b.size)));
  put(EncodedNumber(Field::kQuickListFileNum, stats_.QuickListFileNum.load() + b.num));
  put(EncodedNumber(Field::kQuickListSkipped, stats_.QuickListSkipped.load() + skipped));
  batch.Put(MemberKey(Field::kQuickCurMarker, b.prefix), b.marker);
  auto db = BackupDB();
  if (!db) return Fail("job store not attached");
  if (auto s = db->Write(batch); !s) return s;
  cx_common::SaturatingAdd(stats_.QuickListSize, b.size);
  // Added instead of stored, so an AddQuickListingStat call made meanwhile, which does not take
  // this lock, keeps its share in memory.
  stats_.QuickListFileNum.fetch_add(b.num);
  stats_.QuickListSkipped.fetch_add(skipped);
  QuickCurMarkers.Store(b.prefix, b.marker);
  return Ok();
}

bool Task::IsEnd() const {
  // Equal counts are not enough while a pass is running: 5 of 5 frags may be done before the sixth
  // is cut. With both passes over and no frag cut, 0 == 0 ends the job.
  bool quick = QuickListOver(), slow = SlowListOver();
  int64_t done = SuccessfulFragNum(), cut = SlowListFragNum();
  Log().Info("task is end or not", {Bool("QuickListOver", quick), Bool("SlowListOver", slow),
                                    Int("SuccessfulFragNum", done), Int("SlowListFragNum", cut)});
  return quick && slow && done == cut;
}

// ---- snapshots

std::map<std::string, int64_t> Task::StatSnapshot() const {
  // The values are loaded one after another, so a fold running at the same time may show in some
  // and not in others.
  return {{"ExistFileSuccessNum", stats_.ExistFileSuccessNum.load()},
          {"ExistFileSuccessSize", stats_.ExistFileSuccessSize.load()},
          {"QuickListFileNum", stats_.QuickListFileNum.load()},
          {"QuickListSize", stats_.QuickListSize.load()},
          {"SlowListFileNum", stats_.SlowListFileNum.load()},
          {"SlowListSize", stats_.SlowListSize.load()},
          {"SuccessfulFileNum", stats_.SuccessfulFileNum.load()},
          {"SuccessfulSize", stats_.SuccessfulSize.load()},
          {"FailedSize", stats_.FailedSize.load()},
          {"FailedFileNum", stats_.FailedFileNum.load()}};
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
  // Parsed back so that the totals nest as an object; assigning the text would give a quoted
  // string. The text is valid UTF-8 by then, as Json has already replaced bytes that are not.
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
  auto path = jobstore::JobStorePath(base_dir, Id());
  if (!path) return Fail(path.error());
  // The database is closed before its directory goes, and when closing fails the files are left in
  // place.
  if (auto s = jobstore::DBClose(*path); !s) return s;
  std::error_code ec;
  // With an error_code the call reports file system failures instead of throwing; a directory that
  // does not exist is not one.
  std::filesystem::remove_all(*path, ec);
  if (ec) return Fail("remove store " + *path + ": " + ec.message());
  return Ok();
}

// The base directory is the process-wide one at the time of the call, so it has to be the one the
// store was opened under.
Status Task::CloseBackupDB() { return CloseStore(BackupDir()); }
Status Task::CloseIncrDB() { return CloseStore(IncrMsgDir()); }

// ---- loading

Result<TaskPtr> LoadTask(const jobstore::StorePtr& store) {
  // Rebuilds a record by walking the binding table: families are scanned by key prefix, flat
  // fields are read by key. Failing reads, a missing id or job description, and values that do not
  // decipher fail the load; malformed numbers load as 0, and a family member that does not load is
  // logged and passed over.
  if (!store) return Fail("no job store");
  // Done before any field is read, so that the values a pending journal carries are the ones
  // loaded.
  if (auto s = ReplayPendingWrites(*store); !s) return Fail(cx_common::Error::Wrap("finish pending fold", s.error()));
  using Field = Task::Field;
  auto t = std::make_shared<Task>();
  auto log = t->Log();
  std::string id;
  for (const auto& b : Task::Bindings()) {
    const std::string key(b.desc.key);
    if (b.desc.family) {
      Status member = Ok();
      auto scanned = store->Scan(key, [&](std::string_view k, std::string_view v) {
        std::string_view name = k.substr(key.size());
        if (auto st = b.restore(*t, name, v); !st) {
          log.Error(b.member_error != nullptr ? b.member_error : "stored member does not load",
                    {String(b.member_field != nullptr ? b.member_field : "key", std::string(name)),
                     cx_logger::ErrorField(st.error())});
        }
        return true;
      });
      if (!scanned) return Fail(cx_common::Error::Wrap("load job " + id, scanned.error()));
      continue;
    }
    auto stored = store->Get(key);
    if (!stored) return Fail("load job " + id + ": " + stored.error().Text());
    if (b.field == Field::kId) {
      // The id is the table's first entry, so the errors for later fields can name the job. No id
      // means there is no job here, which is reported as not found and thus distinct from damaged
      // contents.
      id = stored->value_or(std::string());
      if (id.empty()) return Fail(cx_common::ErrorKind::kNotFound, "nil task, loak task  backup failed");
    }
    // An absent field keeps the default of a new Task; of the table's entries just the job
    // description is required.
    if (!*stored) {
      if (b.required) return Fail(cx_common::ErrorKind::kInvalidArgument, "job " + id + ": no " + key);
      continue;
    }
    const std::string& v = **stored;
    Status st = Ok();
    switch (b.desc.codec) {
      case StoreCodec::kDecimal:
        b.num(*t).store(ParseInt(v));
        break;
      case StoreCodec::kBool:
        b.flag(*t).store(ParseBool(v));
        break;
      case StoreCodec::kText:
      case StoreCodec::kEnciphered: {
        std::string clear = v;
        if (b.desc.codec == StoreCodec::kEnciphered) {
          auto opened = DecipherStoreValue(v);
          if (!opened) return Fail(DataFault("job " + id + ": " + key, opened.error()));
          clear = std::move(*opened);
        }
        if (b.text != nullptr) {
          // Taken in this branch alone, since the set accessor locks fields_mu_ itself.
          std::lock_guard lock(t->fields_mu_);
          (*t).*b.text = std::move(clear);
        } else {
          st = b.set(*t, std::move(clear));
        }
        break;
      }
    }
    if (!st) return Fail(DataFault("job " + id + ": " + key, st.error()));
  }
  // Attached last, after direct stores into the fields, so filling them writes nothing back; from
  // here on the setters reach this store.
  t->AttachBackupDB(store);
  return t;
}

}  // namespace lister::service::models::task
