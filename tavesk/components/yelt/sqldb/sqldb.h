// The SQL access layer: a database handle with a pool of connections, prepared statements, rows,
// one-row reads, results and transactions over drivers registered by name (driver.h). No driver
// header is included here; a driver's library stays in its driver's source.
//
//   auto db = sqldb::Open("sqlite3", "/tmp/x.db");
//   auto res = db->Exec("insert into t(a, b) values(?, ?)", {1, "x"});
//   auto rows = db->Query("select a, b from t");
//   while (rows->Next()) { std::vector<sqldb::Value> row; if (!rows->Scan(row)) ...; }
//   if (auto st = rows->Err(); !st) ...;
//
// Placeholders are the driver's own ("?" or "$1"); arguments are always bound, never pasted
// into the text.
//
// DB is a handle that copies share; it is safe for concurrent use, and so are Stmt and Result
// that come from a DB. Rows, Row and Tx (and the statements a Tx prepares) are used by one thread
// at a time. Rows, Stmt and Tx release what they hold when they go: rows close, a statement
// closes, a transaction that was neither committed nor rolled back rolls back.
//
// Errors are cx_common::Error values. The layer's own errors carry a LayerError detail so that
// callers test them with IsNoRows / IsTxDone / ErrorCodeOf, never by their text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/sqldb/driver.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt::sqldb {

// The arguments bound to a statement's parameters, in order.
using Args = std::vector<Value>;

// ---- the layer's errors ---------------------------------------------------------------------

enum class ErrorCode : uint8_t {
  kNoRows,   // QueryRow found no row: kind kNotFound, "sql: no rows in result set"
  kTxDone,   // the transaction has ended: kind kInvalidArgument,
             // "transaction has already been committed or rolled back"
  kClosed,   // the database, statement or rows were closed: kind kInvalidArgument
  kNoDriver, // Open named a driver nobody registered: kind kNotFound
};

struct LayerError final : cx_common::ErrorDetail {
  explicit LayerError(ErrorCode c) : code(c) {}
  ErrorCode code;
};

cx_common::Error ErrNoRows();
cx_common::Error ErrTxDone();
// The layer's code of `error` (not of its causes), or nothing for any other error.
std::optional<ErrorCode> ErrorCodeOf(const cx_common::Error& error);
bool IsNoRows(const cx_common::Error& error);
bool IsTxDone(const cx_common::Error& error);

// ---- drivers --------------------------------------------------------------------------------

// Makes `driver` available to Open under `name`. A second registration of one name is an
// invalid-argument error and keeps the first. Safe for concurrent use.
cx_common::Status Register(std::string name, std::shared_ptr<driver::Driver> driver);
// The registered driver names, sorted.
std::vector<std::string> Drivers();

// Objects that drivers handed to the layer and that the layer has not closed yet, over the whole
// process. Tests read it to see that every path closes what it opened.
struct DriverObjects {
  int64_t conns = 0, stmts = 0, rows = 0, txs = 0;
  bool operator==(const DriverObjects&) const = default;
};
DriverObjects OpenDriverObjects();

// ---- results, rows and rows of one ----------------------------------------------------------

// The outcome of a statement that returns no rows.
class Result {
 public:
  // The database's id of the last inserted row; an error where the driver has none.
  cx_common::Result<int64_t> LastInsertId() const;
  // The number of rows the statement changed.
  cx_common::Result<int64_t> RowsAffected() const;

  struct State;
  explicit Result(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A query's rows, read forwards once. Next moves to the next row; Scan copies it out. When Next
// returns false the rows are closed already and Err tells whether the end was the end of the
// result or a failure.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // The result's column names; an error once the rows are closed.
  cx_common::Result<std::vector<std::string>> Columns() const;
  // Moves to the next row: false at the end, on a failure (see Err) and once closed.
  bool Next();
  // The failure that ended Next, or Ok.
  cx_common::Status Err() const;
  // The current row's values, one per column; an error without a current row.
  cx_common::Status Scan(std::vector<Value>& dest) const;
  // The current row into as many destinations as it has columns (a destination may be null to
  // skip its column); another count is an error.
  cx_common::Status Scan(std::initializer_list<Value*> dest) const;
  // Closes the rows and releases the connection; later calls do nothing.
  cx_common::Status Close();

  struct State;
  explicit Rows(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The first row of a query, or the error that prevented it. The error (a failed query, or
// ErrNoRows when there was no row) shows at Scan; the rows are closed by then.
class Row {
 public:
  cx_common::Status Scan(std::vector<Value>& dest);
  cx_common::Status Scan(std::initializer_list<Value*> dest);
  // The query's failure, if it failed (ErrNoRows does not show here, only at Scan).
  cx_common::Status Err() const;

  explicit Row(cx_common::Error error) : error_(std::move(error)) {}
  explicit Row(Rows rows) : rows_(std::make_unique<Rows>(std::move(rows))) {}

 private:
  std::optional<cx_common::Error> error_;
  std::unique_ptr<Rows> rows_;
};

// ---- statements and transactions ------------------------------------------------------------

// A prepared statement. One from a DB is prepared on each connection it runs on, as it comes to
// it; one from a Tx runs on the transaction's connection, runs again only once the rows of its
// last query are closed, and closes when the transaction ends.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  cx_common::Result<Result> Exec(const Args& args = {});
  cx_common::Result<Rows> Query(const Args& args = {});
  Row QueryRow(const Args& args = {});
  // With a context that bounds the wait for a connection. The arguments have no default here,
  // so that Exec({1}) cannot be read as a context.
  cx_common::Result<Result> Exec(const cx_common::ContextPtr& ctx, const Args& args);
  cx_common::Result<Rows> Query(const cx_common::ContextPtr& ctx, const Args& args);
  Row QueryRow(const cx_common::ContextPtr& ctx, const Args& args);

  // The statement's text.
  const std::string& Text() const;
  // Closes the statement on every connection; later calls do nothing.
  cx_common::Status Close();

  struct State;
  explicit Stmt(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// A transaction, holding one connection from Begin to Commit or Rollback. Ending it closes its
// rows and statements that are still open. After the end every call returns ErrTxDone.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  // Rolls back when neither Commit nor Rollback was called.
  ~Tx();

  cx_common::Result<Result> Exec(std::string_view query, const Args& args = {});
  cx_common::Result<Rows> Query(std::string_view query, const Args& args = {});
  Row QueryRow(std::string_view query, const Args& args = {});
  cx_common::Result<Stmt> Prepare(std::string_view query);

  cx_common::Status Commit();
  cx_common::Status Rollback();

  struct State;
  explicit Tx(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// ---- the database handle --------------------------------------------------------------------

// The pool's figures.
struct DBStats {
  int maxOpenConnections = 0;  // 0: no limit
  int openConnections = 0;     // in use and idle
  int inUse = 0;
  int idle = 0;
  int64_t waitCount = 0;      // how many times a caller had to wait for a connection
  int64_t maxIdleClosed = 0;  // connections closed because of the idle limit
};

class DB {
 public:
  // At most `n` connections open at once; 0 or less: no limit (the default). A caller that
  // finds none free waits for the next one released. Lowers the idle limit to `n` when above.
  void SetMaxOpenConns(int n);
  // At most `n` idle connections kept (default 2; less than 0 counts as 0); a connection
  // released above the limit is closed, and so are idle ones above a lowered limit.
  void SetMaxIdleConns(int n);

  cx_common::Result<Result> Exec(std::string_view query, const Args& args = {});
  cx_common::Result<Rows> Query(std::string_view query, const Args& args = {});
  Row QueryRow(std::string_view query, const Args& args = {});
  cx_common::Result<Stmt> Prepare(std::string_view query);
  cx_common::Result<Tx> Begin();
  // Opens a connection if none is idle, to see that the data source works.
  cx_common::Status Ping();

  // With a context that bounds the wait for a connection.
  cx_common::Result<Result> Exec(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args = {});
  cx_common::Result<Rows> Query(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args = {});
  Row QueryRow(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args = {});
  cx_common::Result<Stmt> Prepare(const cx_common::ContextPtr& ctx, std::string_view query);
  cx_common::Result<Tx> Begin(const cx_common::ContextPtr& ctx);
  cx_common::Status Ping(const cx_common::ContextPtr& ctx);

  DBStats Stats() const;
  const std::string& DriverName() const;
  // Closes the idle connections now and every other one when it is released; afterwards every
  // call fails with a kClosed error. Later calls do nothing.
  cx_common::Status Close();

  struct State;
  explicit DB(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A handle for the driver registered as `driverName` on `dataSource`. Nothing is opened yet (see
// Ping); an unknown driver is a kNoDriver error that names it.
cx_common::Result<DB> Open(std::string_view driverName, std::string_view dataSource);

}  // namespace tavesk::components::yelt::sqldb
