// Queriers: what runs every statement of the ORM. The engine and everything above it see only
// the querier interfaces; behind them a querier decides which database handle, transaction or
// prepared statement runs a statement, splits reads from writes, logs, and calls the SQL hook.
//
//   dbWrapper       a database handle as a querier
//   dbQueryRWSplit  the read/write split every Ormer runs on: writes (Exec, Prepare) on the
//                   primary alias, reads (Query, QueryRow) on its replica "<name>-slave" when one
//                   is registered, everything on the open transaction while there is one
//   dbQueryLog      writes a query-log line for each statement of the querier it wraps
//   stmtQueryLog    the same for a prepared statement
//
// A querier belongs to one task at a time and has no lock. The query log writes whole lines
// through DebugLog; lines of different tasks do not mix. Errors of the SQL access layer come
// back unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt {

// ---- arguments ----------------------------------------------------------------------------------

// One argument of a statement: its value and whether the query log shows it as "******".
struct Arg {
  template <typename T>
    requires std::is_constructible_v<sqldb::Value, T>
  Arg(T&& v) : value(std::forward<T>(v)) {}
  Arg(sqldb::Value v, bool isSecret) : value(std::move(v)), secret(isSecret) {}

  sqldb::Value value;
  bool secret = false;
};

// `v` as an argument that the query log hides (a password, a token).
inline Arg Secret(sqldb::Value v) { return Arg(std::move(v), true); }

// The arguments of a statement, bound to its parameters in order.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> args);
  // Values none of which is secret.
  Args(sqldb::Args values) : values_(std::move(values)) {}

  void push_back(Arg a);
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // The values, as the SQL access layer binds them.
  const sqldb::Args& values() const { return values_; }
  const sqldb::Value& operator[](size_t i) const { return values_[i]; }
  bool secret(size_t i) const { return i < secret_.size() && secret_[i]; }

 private:
  sqldb::Args values_;
  std::vector<bool> secret_;  // empty while no argument is secret
};

// ---- the interfaces -----------------------------------------------------------------------------

// A prepared statement.
class stmtQuerier {
 public:
  virtual ~stmtQuerier() = default;
  virtual cx_common::Status Close() = 0;
  virtual cx_common::Result<sqldb::Result> Exec(const Args& args) = 0;
  virtual cx_common::Result<sqldb::Rows> Query(const Args& args) = 0;
  // The error of a failed query shows at the row's Scan.
  virtual sqldb::Row QueryRow(const Args& args) = 0;
};

class dbQuerier {
 public:
  virtual ~dbQuerier() = default;
  virtual cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) = 0;
  virtual cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) = 0;
  virtual cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) = 0;
  // The error of a failed query shows at the row's Scan.
  virtual sqldb::Row QueryRow(std::string_view query, const Args& args) = 0;
  // The name of the table to use for `table`.
  virtual std::string Sharding(std::string_view table) = 0;
};

// A querier that starts transactions. The transaction stays inside the querier, which runs the
// following statements on it until it ends.
class txer {
 public:
  virtual ~txer() = default;
  virtual cx_common::Status Begin() = 0;
};

// A querier that ends the transaction it started.
class txEnder {
 public:
  virtual ~txEnder() = default;
  virtual cx_common::Status Commit() = 0;
  virtual cx_common::Status Rollback() = 0;
};

// A statement of the SQL access layer as a stmtQuerier.
class stmtWrapper final : public stmtQuerier {
 public:
  explicit stmtWrapper(sqldb::Stmt stmt) : stmt_(std::move(stmt)) {}
  cx_common::Status Close() override { return stmt_.Close(); }
  cx_common::Result<sqldb::Result> Exec(const Args& args) override { return stmt_.Exec(args.values()); }
  cx_common::Result<sqldb::Rows> Query(const Args& args) override { return stmt_.Query(args.values()); }
  sqldb::Row QueryRow(const Args& args) override { return stmt_.QueryRow(args.values()); }

 private:
  sqldb::Stmt stmt_;
};

// ---- the plain wrapper ------------------------------------------------------------------------

// A database handle as a querier: every statement on the handle, table names unchanged.
class dbWrapper final : public dbQuerier {
 public:
  explicit dbWrapper(sqldb::DB db) : ins(std::move(db)) {}
  cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) override;
  cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) override;
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) override;
  sqldb::Row QueryRow(std::string_view query, const Args& args) override;
  std::string Sharding(std::string_view table) override { return std::string(table); }

 private:
  sqldb::DB ins;
};

// ---- the SQL hook -------------------------------------------------------------------------------

// What the SQL hook is told of the database a statement ran on, copied from its alias at the
// time of the call. DataSource shows the password as "******", and Conf carries none.
struct ConnInfo {
  std::string Name;
  DriverType Driver = DriverType{0};
  std::string DriverName;
  std::string DataSource;
  std::shared_ptr<const DbConfig> Conf;
};

// The hook: (database, operation text, query text, time the statement took, its error or null,
// its arguments). Operation texts: "db.Exec", "db.Prepare", "db.Query", "db.QueryRow",
// "db.Begin" (query "START TRANSACTION"), "tx.Commit" ("COMMIT"), "tx.Rollback" ("ROLLBACK").
using SqlCallBack = std::function<void(const ConnInfo& conn, std::string_view operation, std::string_view query,
                                       cx_common::Duration elapsed, const cx_common::Error* err, const Args& args)>;

// Sets the hook that the read/write split querier calls after each statement, on the task that
// ran it; null removes it. Set at start only, like the switches: it is read without a lock.
void SetSqlCallback(SqlCallBack callback);

// ---- the logging querier and statement --------------------------------------------------------

// Runs each statement on the querier `db` and then, once an alias is set, writes its query-log
// line under that alias's name. Begin, Commit and Rollback need a `db` that answers txer and
// txEnder (an internal error otherwise). The time is read from `clock` (null: the system clock).
class dbQueryLog final : public dbQuerier, public txer, public txEnder {
 public:
  dbQueryLog(std::shared_ptr<const alias> al, std::shared_ptr<dbQuerier> db, cx_common::ClockPtr clock = nullptr);

  cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) override;
  cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) override;
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) override;
  sqldb::Row QueryRow(std::string_view query, const Args& args) override;
  std::string Sharding(std::string_view table) override { return db_->Sharding(table); }
  cx_common::Status Begin() override;
  cx_common::Status Commit() override;
  cx_common::Status Rollback() override;

  void SetDB(std::shared_ptr<dbQuerier> db) { db_ = std::move(db); }
  void SetAlias(std::shared_ptr<const alias> al) { alias_ = std::move(al); }

 private:
  std::shared_ptr<const alias> alias_;
  std::shared_ptr<dbQuerier> db_;
  cx_common::ClockPtr clock_;
};

// Runs each call on the statement `stmt` and writes its query-log line under the name of `al` (not null)
// ("st.Close", "st.Exec", "st.Query", "st.QueryRow", with the statement's text `query`).
class stmtQueryLog final : public stmtQuerier {
 public:
  stmtQueryLog(std::shared_ptr<const alias> al, std::string query, std::unique_ptr<stmtQuerier> stmt,
               cx_common::ClockPtr clock = nullptr);

  cx_common::Status Close() override;
  cx_common::Result<sqldb::Result> Exec(const Args& args) override;
  cx_common::Result<sqldb::Rows> Query(const Args& args) override;
  sqldb::Row QueryRow(const Args& args) override;

 private:
  std::shared_ptr<const alias> alias_;
  std::string query_;
  std::unique_ptr<stmtQuerier> stmt_;
  cx_common::ClockPtr clock_;
};

// Writes the query-log line of a statement through DebugLog:
//   " -[Queries/<alias>] - [  OK / <operation, 11 wide> / <ms, 7.1>ms] - [<query>]"
// followed by " - `a`, `b`" when there are arguments (a secret one as "******") and by
// " - <error>" after a failure ("FAIL" in place of "  OK"). The milliseconds are the elapsed time
// truncated to tenths.
void debugLogQueies(const alias* al, std::string_view operation, std::string_view query, cx_common::Duration elapsed,
                    const cx_common::Error* err, const Args* args);

// ---- the read/write split -----------------------------------------------------------------------

// The querier of an Ormer: the alias `name` is the primary, "<name>-slave" its replica. Without a
// transaction, Exec and Prepare run on the primary, Query and QueryRow on the replica when it is
// registered and on the primary otherwise; while a transaction is open every statement runs on
// it. An alias that is not registered fails the statement with "DataBase alias name `<name>` not
// registered" before anything runs (QueryRow: at the row's Scan). After each statement the SQL
// hook, when set, is told of it; only then is the time read from `clock`.
class dbQueryRWSplit final : public dbQuerier, public txer, public txEnder {
 public:
  using Callback = std::function<void(std::shared_ptr<const alias> chosen)>;
  using ShardingFunc = std::function<std::string(std::string_view table)>;

  // `sharding` null: table names unchanged.
  dbQueryRWSplit(std::string name, ShardingFunc sharding, cx_common::ClockPtr clock = nullptr);

  cx_common::Result<sqldb::Result> Exec(std::string_view query, const Args& args) override;
  cx_common::Result<std::unique_ptr<stmtQuerier>> Prepare(std::string_view query) override;
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const Args& args) override;
  sqldb::Row QueryRow(std::string_view query, const Args& args) override;
  std::string Sharding(std::string_view table) override;
  // "A nother transation is running" while one is open (which stays open).
  cx_common::Status Begin() override;
  // "None transation is running" without one. The transaction ends here whatever the outcome.
  cx_common::Status Commit() override;
  cx_common::Status Rollback() override;

  // The primary of the statements that follow (a running transaction keeps its own).
  void SetDbName(std::string name) { name_ = std::move(name); }
  const std::string& DbName() const { return name_; }
  // Called with the alias chosen for each statement and for Begin, before it runs.
  void SetCallback(Callback callback) { callback_ = std::move(callback); }
  bool InTransaction() const { return tx_.has_value(); }

 private:
  enum class Role { kWrite, kRead };
  // The alias for a statement of `role` (announced through the callback), or the error.
  cx_common::Result<std::shared_ptr<const alias>> choose(Role role) const;
  // Runs `run` on the open transaction or on the handle of the alias chosen for `role`, then
  // tells the hook.
  template <typename T, typename Run>
  T route(Role role, std::string_view operation, std::string_view query, const Args& args, Run&& run);
  void report(const alias& al, std::string_view operation, std::string_view query, std::optional<cx_common::TimePoint> start,
              const cx_common::Error* err, const Args& args) const;
  std::optional<cx_common::TimePoint> startTime() const;
  cx_common::Status end(bool commit);

  std::string name_;
  std::optional<sqldb::Tx> tx_;
  std::shared_ptr<const alias> txAlias_;
  Callback callback_;
  ShardingFunc sharding_;
  cx_common::ClockPtr clock_;
};

// The error of a statement on an alias that is not registered.
cx_common::Error aliasNotRegistered(std::string_view name);

}  // namespace tavesk::components::yelt
