/*
 * Runs ORM statements on a database handle, a transaction or a prepared statement, timing them for
 * the query log and the SQL hook. In the read/write split, Exec, Prepare, Query and QueryRow share
 * one routing template: it takes the open transaction or looks up an alias, runs the call, then
 * reports to the hook. Begin and end() set and clear the transaction together with its alias,
 * which that template relies on. The logging classes wrap another querier or statement and write
 * their line after the call returns, if an alias is set by then. The hook is one unlocked
 * process-wide function.
 */
#include "tavesk/components/yelt/querier.h"

#include <chrono>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "framework/cx_common/secret.h"
#include "tavesk/components/yelt/sqldb/datasource.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {
namespace {

SqlCallBack& sqlCallback() {
  // Allocated once and never freed, so the hook can still be called while static objects are being
  // destroyed at exit.
  static SqlCallBack* hook = new SqlCallBack;
  return *hook;
}

// A value as the query log shows it: numbers in decimal, text as it is, NULL as "<nil>", bytes
// as their decimal values in brackets, a time as its wall-clock text in its zone and the zone.
std::string argumentText(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "<nil>";
    case sqldb::Kind::kBool: return ToStr(v.AsBool());
    case sqldb::Kind::kInt64: return ToStr(v.AsInt64());
    case sqldb::Kind::kUint64: return ToStr(v.AsUint64());
    case sqldb::Kind::kDouble: return ToStr(v.AsDouble());
    case sqldb::Kind::kText: return v.AsText();
    case sqldb::Kind::kBytes: {
      std::string out = "[";
      // The size test is false only while out is just "[", so spaces go between numbers: bytes 1
      // and 255 give "[1 255]", no bytes give "[]". Reading them as unsigned char keeps values
      // above 127 from turning negative.
      for (unsigned char c : v.AsBytes().data) out += (out.size() > 1 ? " " : "") + std::to_string(c);
      return out + "]";
    }
    case sqldb::Kind::kTime: return sqldb::FormatDateTime(v.AsTime()) + " " + v.AsTime().zone.Name();
  }
  return v.DebugString();
}

// The errorOf overloads return a pointer into the result they are given, so it is valid only while
// that result lives; null means success.
const cx_common::Error* errorOf(const cx_common::Status& st) { return st ? nullptr : &st.error(); }
template <typename T>
const cx_common::Error* errorOf(const cx_common::Result<T>& r) {
  return r ? nullptr : &r.error();
}
// A row's error shows only at its Scan: none is reported for it.
const cx_common::Error* errorOf(const sqldb::Row&) { return nullptr; }

cx_common::Error notTx(std::string_view what) {
  return cx_common::Error(cx_common::ErrorKind::kInternal, std::string(what));
}

}  // namespace

// ---- arguments ----------------------------------------------------------------------------------

Args::Args(std::initializer_list<Arg> args) {
  values_.reserve(args.size());
  for (const Arg& a : args) push_back(a);
}

// The flags start only with the first secret and are then kept for each value that follows.
// Pushing a, secret b, c leaves no flags after a, then {false, true}, then {false, true, false}.
// The resize fills in the earlier values as not secret, so it has to run before the new value is
// added to values_.
void Args::push_back(Arg a) {
  if (a.secret || !secret_.empty()) {
    secret_.resize(values_.size(), false);
    secret_.push_back(a.secret);
  }
  values_.push_back(std::move(a.value));
}

cx_common::Error aliasNotRegistered(std::string_view name) {
  return cx_common::Error(cx_common::ErrorKind::kNotFound,
                          "DataBase alias name `" + std::string(name) + "` not registered");
}

void SetSqlCallback(SqlCallBack callback) { sqlCallback() = std::move(callback); }

// ---- the plain wrapper ------------------------------------------------------------------------

cx_common::Result<sqldb::Result> dbWrapper::Exec(std::string_view query, const Args& args) {
  return ins.Exec(query, args.values());
}

cx_common::Result<std::unique_ptr<stmtQuerier>> dbWrapper::Prepare(std::string_view query) {
  auto st = ins.Prepare(query);
  if (!st) return cx_common::Fail(st.error());
  return std::unique_ptr<stmtQuerier>(std::make_unique<stmtWrapper>(std::move(*st)));
}

cx_common::Result<sqldb::Rows> dbWrapper::Query(std::string_view query, const Args& args) {
  return ins.Query(query, args.values());
}

sqldb::Row dbWrapper::QueryRow(std::string_view query, const Args& args) { return ins.QueryRow(query, args.values()); }

// ---- the query log ----------------------------------------------------------------------------

void debugLogQueies(const alias* al, std::string_view operation, std::string_view query, cx_common::Duration elapsed,
                    const cx_common::Error* err, const Args* args) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // The integer division does the truncating: 1,234,567 ns becomes 12 tenths and prints as 1.2,
  // and anything under 100,000 ns prints as 0.0.
  const double ms = static_cast<double>(ns / 100000) / 10;
  const std::string op(operation);
  // The operation names used here have at most 11 characters, so the text fits well within the
  // buffer; snprintf would cut a longer name short. The query has no length limit and is therefore
  // appended to the string instead.
  char head[64];
  std::snprintf(head, sizeof head, " / %11s / %7.1fms] - [", op.c_str(), ms);
  std::string line = " -[Queries/" + (al ? al->Name : std::string()) + "] - [" + (err ? "FAIL" : "  OK") + head;
  line += query;
  line += ']';
  if (args != nullptr && !args->empty()) {
    line += " - `";
    // The separator closes one backquote and opens the next, so values x and y come out as `x`,
    // `y` together with the outer pair. A secret value is never turned into text, only its mask is
    // written.
    for (size_t i = 0; i < args->size(); ++i) {
      if (i > 0) line += "`, `";
      line += args->secret(i) ? std::string(cx_common::kSecretMask) : argumentText((*args)[i]);
    }
    line += '`';
  }
  if (err != nullptr) {
    line += " - ";
    line += err->Text();
  }
  DebugLog.Logger->Println(line);
}

namespace {

// Runs `f` and then, when `al` is set (it may be set while `f` runs), writes its query-log line;
// returns what `f` returned.
template <typename F>
auto logged(const std::shared_ptr<const alias>& al, const cx_common::Clock& clock, std::string_view operation,
            std::string_view query, const Args* args, F&& f) {
  const auto start = clock.Now();
  auto r = f();
  // `al` is a reference read after f(), so an alias set by a callback during the call names this
  // line; a copy taken beforehand would still hold the earlier one. The error pointer refers to r,
  // which is returned only after the line is written.
  if (al) debugLogQueies(al.get(), operation, query, clock.Now() - start, errorOf(r), args);
  return r;
}

}  // namespace

dbQueryLog::dbQueryLog(std::shared_ptr<const alias> al, std::shared_ptr<dbQuerier> db, cx_common::ClockPtr clock)
    : alias_(std::move(al)), db_(std::move(db)), clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Result<sqldb::Result> dbQueryLog::Exec(std::string_view query, const Args& args) {
  return logged(alias_, *clock_, "db.Exec", query, &args, [&] { return db_->Exec(query, args); });
}

cx_common::Result<std::unique_ptr<stmtQuerier>> dbQueryLog::Prepare(std::string_view query) {
  // The statement comes back as db_ made it, with no stmtQueryLog around it; this line covers the
  // preparing only.
  return logged(alias_, *clock_, "db.Prepare", query, nullptr, [&] { return db_->Prepare(query); });
}

cx_common::Result<sqldb::Rows> dbQueryLog::Query(std::string_view query, const Args& args) {
  return logged(alias_, *clock_, "db.Query", query, &args, [&] { return db_->Query(query, args); });
}

sqldb::Row dbQueryLog::QueryRow(std::string_view query, const Args& args) {
  return logged(alias_, *clock_, "db.QueryRow", query, &args, [&] { return db_->QueryRow(query, args); });
}

cx_common::Status dbQueryLog::Begin() {
  // Asked on each call because SetDB can replace the wrapped querier at any time. A querier
  // without transactions fails here, before anything runs, and leaves no log line.
  auto* t = dynamic_cast<txer*>(db_.get());
  if (t == nullptr) return cx_common::Fail(notTx("the querier under the query log starts no transactions"));
  return logged(alias_, *clock_, "db.Begin", "START TRANSACTION", nullptr, [&] { return t->Begin(); });
}

cx_common::Status dbQueryLog::Commit() {
  auto* t = dynamic_cast<txEnder*>(db_.get());
  if (t == nullptr) return cx_common::Fail(notTx("the querier under the query log ends no transactions"));
  return logged(alias_, *clock_, "tx.Commit", "COMMIT", nullptr, [&] { return t->Commit(); });
}

cx_common::Status dbQueryLog::Rollback() {
  auto* t = dynamic_cast<txEnder*>(db_.get());
  if (t == nullptr) return cx_common::Fail(notTx("the querier under the query log ends no transactions"));
  return logged(alias_, *clock_, "tx.Rollback", "ROLLBACK", nullptr, [&] { return t->Rollback(); });
}

stmtQueryLog::stmtQueryLog(std::shared_ptr<const alias> al, std::string query, std::unique_ptr<stmtQuerier> stmt,
                           cx_common::ClockPtr clock)
    : alias_(std::move(al)),
      query_(std::move(query)),
      stmt_(std::move(stmt)),
      clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Status stmtQueryLog::Close() {
  return logged(alias_, *clock_, "st.Close", query_, nullptr, [&] { return stmt_->Close(); });
}

cx_common::Result<sqldb::Result> stmtQueryLog::Exec(const Args& args) {
  return logged(alias_, *clock_, "st.Exec", query_, &args, [&] { return stmt_->Exec(args); });
}

cx_common::Result<sqldb::Rows> stmtQueryLog::Query(const Args& args) {
  return logged(alias_, *clock_, "st.Query", query_, &args, [&] { return stmt_->Query(args); });
}

sqldb::Row stmtQueryLog::QueryRow(const Args& args) {
  return logged(alias_, *clock_, "st.QueryRow", query_, &args, [&] { return stmt_->QueryRow(args); });
}

// ---- the read/write split -----------------------------------------------------------------------

dbQueryRWSplit::dbQueryRWSplit(std::string name, ShardingFunc sharding, cx_common::ClockPtr clock)
    : name_(std::move(name)), sharding_(std::move(sharding)), clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Result<std::shared_ptr<const alias>> dbQueryRWSplit::choose(Role role) const {
  // A read on "main" looks up "main-slave" first and falls back to "main"; a write goes to "main"
  // directly. The error names the primary even for a read.
  std::shared_ptr<const alias> al;
  if (role == Role::kRead) al = dataBaseCache.get(name_ + "-slave");
  if (!al) al = dataBaseCache.get(name_);
  if (!al || !al->DB) return cx_common::Fail(aliasNotRegistered(name_));
  // Called only once the alias is known to have a handle, so the listener never hears of an alias
  // on which nothing could run.
  if (callback_) callback_(al);
  return al;
}

std::optional<cx_common::TimePoint> dbQueryRWSplit::startTime() const {
  // Without a hook the clock is left alone, and the empty result tells report() that there is
  // nothing to measure.
  if (!sqlCallback()) return std::nullopt;
  return clock_->Now();
}

void dbQueryRWSplit::report(const alias& al, std::string_view operation, std::string_view query,
                            std::optional<cx_common::TimePoint> start, const cx_common::Error* err,
                            const Args& args) const {
  const SqlCallBack& hook = sqlCallback();
  // Both are checked because a hook set while the statement ran has no start time to go with it;
  // that statement goes unreported.
  if (!hook || !start) return;
  ConnInfo conn;
  conn.Name = al.Name;
  conn.Driver = al.Driver;
  conn.DriverName = al.DriverName;
  conn.DataSource = sqldb::MaskDataSource(al.DriverName, al.DataSource);
  if (al.Conf) {
    // The password is cleared in a copy, since the alias shares its own configuration with others
    // and must keep it unchanged.
    auto conf = std::make_shared<DbConfig>(*al.Conf);
    conf->Password.clear();
    conn.Conf = std::move(conf);
  }
  hook(conn, operation, query, clock_->Now() - *start, err, args);
}

template <typename T, typename Run>
T dbQueryRWSplit::route(Role role, std::string_view operation, std::string_view query, const Args& args, Run&& run) {
  // During a transaction this stays the alias that Begin chose, so a SetDbName in between changes
  // neither where statements run nor the name reported. choose() is skipped then, and with it the
  // callback.
  const alias* on = txAlias_.get();
  std::shared_ptr<const alias> chosen;
  std::optional<sqldb::DB> db;
  if (!tx_) {
    auto al = choose(role);
    if (!al) {
      // A Row carries its error until Scan, while the other result types return it at once. Either
      // way the hook is not called, as nothing ran.
      if constexpr (std::is_same_v<T, sqldb::Row>) {
        return sqldb::Row(al.error());
      } else {
        return cx_common::Fail(al.error());
      }
    }
    // Holding the alias here keeps `on` valid until the report, even if the callback or the
    // statement makes others let go of it.
    chosen = std::move(*al);
    on = chosen.get();
    db = *chosen->DB;
  }
  const auto start = startTime();
  T r = tx_ ? run(*tx_) : run(*db);
  report(*on, operation, query, start, errorOf(r), args);
  return r;
}

cx_common::Result<sqldb::Result> dbQueryRWSplit::Exec(std::string_view query, const Args& args) {
  return route<cx_common::Result<sqldb::Result>>(Role::kWrite, "db.Exec", query, args,
                                                 [&](auto& on) { return on.Exec(query, args.values()); });
}

cx_common::Result<std::unique_ptr<stmtQuerier>> dbQueryRWSplit::Prepare(std::string_view query) {
  // Preparing counts as a write whatever the text says, so a prepared SELECT also runs on the
  // primary, or on the transaction when one is open.
  auto st = route<cx_common::Result<sqldb::Stmt>>(Role::kWrite, "db.Prepare", query, Args(),
                                                  [&](auto& on) { return on.Prepare(query); });
  if (!st) return cx_common::Fail(st.error());
  return std::unique_ptr<stmtQuerier>(std::make_unique<stmtWrapper>(std::move(*st)));
}

cx_common::Result<sqldb::Rows> dbQueryRWSplit::Query(std::string_view query, const Args& args) {
  return route<cx_common::Result<sqldb::Rows>>(Role::kRead, "db.Query", query, args,
                                               [&](auto& on) { return on.Query(query, args.values()); });
}

sqldb::Row dbQueryRWSplit::QueryRow(std::string_view query, const Args& args) {
  // The error pointer for a Row is null, so the hook sees no error here even when the later Scan
  // fails.
  return route<sqldb::Row>(Role::kRead, "db.QueryRow", query, args,
                           [&](auto& on) { return on.QueryRow(query, args.values()); });
}

std::string dbQueryRWSplit::Sharding(std::string_view table) {
  return sharding_ ? sharding_(table) : std::string(table);
}

cx_common::Status dbQueryRWSplit::Begin() {
  // Refused before choose(), so a second Begin neither calls the callback nor touches the alias of
  // the running transaction.
  if (tx_) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "A nother transation is running");
  auto al = choose(Role::kWrite);
  if (!al) return cx_common::Fail(al.error());
  txAlias_ = *al;
  const auto start = startTime();
  auto tx = sqldb::DB(*(*al)->DB).Begin();
  // tx_ is filled only on success, since its presence is what sends later statements to the
  // transaction. It is set before the report, so the hook already finds the querier inside the
  // transaction.
  if (tx) tx_.emplace(std::move(*tx));
  report(**al, "db.Begin", "START TRANSACTION", start, errorOf(tx), Args());
  if (!tx) {
    txAlias_.reset();
    return cx_common::Fail(tx.error());
  }
  return cx_common::Ok();
}

cx_common::Status dbQueryRWSplit::end(bool commit) {
  if (!tx_) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "None transation is running");
  const auto start = startTime();
  auto st = commit ? tx_->Commit() : tx_->Rollback();
  // Moved to a local so that the alias outlives the member and can still be reported. Both members
  // are cleared whatever st says: after a failed COMMIT the next statement goes back to an alias's
  // handle, and Begin is allowed again. The hook, called last, finds no transaction open.
  std::shared_ptr<const alias> al = std::move(txAlias_);
  tx_.reset();
  txAlias_.reset();
  if (al) report(*al, commit ? "tx.Commit" : "tx.Rollback", commit ? "COMMIT" : "ROLLBACK", start, errorOf(st), Args());
  return st;
}

cx_common::Status dbQueryRWSplit::Commit() { return end(true); }
cx_common::Status dbQueryRWSplit::Rollback() { return end(false); }

}  // namespace tavesk::components::yelt
