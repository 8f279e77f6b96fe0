/*
 * Runs SQL through SQLite's C library and turns its result codes and column values into the access
 * layer's errors and Values. Control passes down a chain of handles: the registered driver opens a
 * connection, the connection prepares a statement, and the statement binds its arguments, then
 * either runs to its end or lends itself to a row reader. The connection owns the database handle
 * and the statement owns the prepared one, while row readers and transactions only borrow them. A
 * row reader must therefore be done before its statement runs again or closes.
 */
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt::sqldb::sqlite {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Status;

// Extended codes keep the primary code in their low byte, so the mask lets one case cover a
// family: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
ErrorKind KindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR:       // syntax errors, missing tables and columns
    case SQLITE_CONSTRAINT:  // a unique key, NOT NULL, a CHECK
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorKind::kInvalidArgument;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      return ErrorKind::kUnavailable;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kInternal;
  }
}

// The handle's message describes its latest failed call, so this must run before anything else
// uses the connection. Without a handle, only the general text for the code is left.
Error Failure(sqlite3* db, int rc) {
  return Error(KindOf(rc), db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Whether the declared type of a column (as written in its table's DDL) names `word`.
bool DeclaredAs(const char* decltype_, std::initializer_list<std::string_view> words) {
  // SQLite gives no declared type for an expression such as "b + 1", so its result keeps its
  // stored kind.
  if (decltype_ == nullptr) return false;
  std::string upper;
  for (const char* p = decltype_; *p != '\0'; ++p) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  for (std::string_view w : words) {
    // The whole type must match, ignoring case: "boolean" does, "BOOL(1)" does not.
    if (upper == w) return true;
  }
  return false;
}

class SqliteResult final : public driver::Result {
 public:
  SqliteResult(int64_t lastId, int64_t changes) : lastId_(lastId), changes_(changes) {}
  cx_common::Result<int64_t> LastInsertId() override { return lastId_; }
  cx_common::Result<int64_t> RowsAffected() override { return changes_; }

 private:
  int64_t lastId_;
  int64_t changes_;
};

enum class ColumnForm { kStored, kBool };

// Steps the borrowed statement one row per Next. The column names and forms are worked out once,
// in the constructor, and share their indexes.
class SqliteRows final : public driver::Rows {
 public:
  SqliteRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      columns_.emplace_back(name != nullptr ? name : "");
      forms_.push_back(DeclaredAs(sqlite3_column_decltype(stmt, i), {"BOOLEAN", "BOOL"}) ? ColumnForm::kBool
                                                                                      : ColumnForm::kStored);
    }
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  cx_common::Result<bool> Next(std::span<Value> dest) override {
    // Another sqlite3_step after the end or an error could start the statement afresh, so done_
    // keeps the end final.
    if (done_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return Fail(Failure(db_, rc));
    }
    // Fills as many values as both sides have; surplus elements of `dest` keep what they held.
    for (size_t i = 0; i < dest.size() && i < columns_.size(); ++i) dest[i] = Column(static_cast<int>(i));
    return true;
  }

  // The result of the reset is dropped because it only repeats the error of the last step, which
  // Next has already returned.
  Status Close() override {
    // The statement belongs to its Stmt, which may run it again.
    sqlite3_reset(stmt_);
    // A reset keeps the bound values, so they are cleared separately.
    sqlite3_clear_bindings(stmt_);
    return cx_common::Ok();
  }

 private:
  // SQLite types the value, not the column, so the kind is asked for in every row, and before any
  // read that could convert the value.
  Value Column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return Value();
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt_, i);
        // Only stored integers become booleans, with any nonzero one true; text in a BOOLEAN
        // column still comes back as text.
        if (forms_[static_cast<size_t>(i)] == ColumnForm::kBool) return Value(v != 0);
        return Value(v);
      }
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt_, i));
      case SQLITE_BLOB: {
        // An empty blob comes back as a null pointer, hence the check below. The bytes are copied
        // because SQLite's buffer lasts only until the next step, reset or conversion.
        const void* p = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        return Value(Bytes{p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string()});
      }
      default: {  // text; DATE, DATETIME and TIMESTAMP columns too, as they store it
        const unsigned char* p = sqlite3_column_text(stmt_, i);
        // Asked after sqlite3_column_text, so it counts the bytes of the UTF-8 form. Using the
        // length keeps text with embedded zero bytes whole.
        const int n = sqlite3_column_bytes(stmt_, i);
        return Value(p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<std::string> columns_;
  std::vector<ColumnForm> forms_;
  bool done_ = false;
};

class SqliteStmt final : public driver::Stmt {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStmt() override { (void)Close(); }

  // This is the highest parameter index, not a count of the marks: "?5" alone gives 5.
  int NumInput() const override { return sqlite3_bind_parameter_count(stmt_); }

  cx_common::Result<std::unique_ptr<driver::Result>> Exec(std::span<const Value> args) override {
    if (auto st = Bind(args); !st) return Fail(st.error());
    int rc;
    // Rows are discarded, but stepping must go on to the end for the statement to complete.
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // The error is built before the reset, while the connection still describes this failure.
      Error e = Failure(db_, rc);
      sqlite3_reset(stmt_);
      return Fail(std::move(e));
    }
    // Both numbers belong to the connection rather than the statement, so they are read before
    // anything else runs on it.
    auto r = std::make_unique<SqliteResult>(sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_));
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return r;
  }

  // Nothing is stepped here: errors of the run itself come out of the first Next, not out of
  // Query.
  cx_common::Result<std::unique_ptr<driver::Rows>> Query(std::span<const Value> args) override {
    if (auto st = Bind(args); !st) return Fail(st.error());
    return std::make_unique<SqliteRows>(db_, stmt_);
  }

  Status Close() override {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      // Nulling the pointer lets the destructor call Close again after an explicit one.
      stmt_ = nullptr;
    }
    return cx_common::Ok();
  }

 private:
  // Starts with a reset because SQLite refuses to bind to a statement in mid-run; this also ends a
  // row reader still open on it. After a failure some parameters may stay bound, and the next Bind
  // clears them.
  Status Bind(std::span<const Value> args) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    const int want = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<size_t>(want) != args.size()) {
      return Fail(ErrorKind::kInvalidArgument, "sql: expected " + std::to_string(want) + " arguments, got " +
                                                   std::to_string(args.size()));
    }
    for (int i = 1; i <= want; ++i) {
      // SQLite numbers parameters from 1, the span from 0.
      const Value& v = args[static_cast<size_t>(i - 1)];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Kind::kNull: rc = sqlite3_bind_null(stmt_, i); break;
        case Kind::kBool: rc = sqlite3_bind_int64(stmt_, i, v.AsBool() ? 1 : 0); break;
        case Kind::kInt64: rc = sqlite3_bind_int64(stmt_, i, v.AsInt64()); break;
        case Kind::kUint64:
          // 9223372036854775807 still fits; one more would turn negative in the cast below.
          if (v.AsUint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return Fail(ErrorKind::kInvalidArgument, "sqlite3: argument " + std::to_string(i) + ": unsigned value " +
                                                         std::to_string(v.AsUint64()) +
                                                         " is above the largest integer SQLite stores");
          }
          rc = sqlite3_bind_int64(stmt_, i, static_cast<int64_t>(v.AsUint64()));
          break;
        case Kind::kDouble: rc = sqlite3_bind_double(stmt_, i, v.AsDouble()); break;
        case Kind::kText:
          // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because Query returns
          // before its rows are stepped and the arguments may be gone by then.
          rc = sqlite3_bind_text64(stmt_, i, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case Kind::kBytes:
          // data() is never null, so an empty value binds as an empty blob, not as NULL.
          rc = sqlite3_bind_blob64(stmt_, i, v.AsBytes().data.data(), v.AsBytes().data.size(), SQLITE_TRANSIENT);
          break;
        case Kind::kTime: {
          // `text` ends with this case, so here too SQLite must take its own copy.
          const std::string text = FormatDateTime(v.AsTime());
          rc = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return Fail(Failure(db_, rc));
    }
    return cx_common::Ok();
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status ExecPlain(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(db, rc));
  return cx_common::Ok();
}

// Holds no state of its own: whether a transaction is open is known by the connection, through its
// autocommit flag.
class SqliteTx final : public driver::Tx {
 public:
  explicit SqliteTx(sqlite3* db) : db_(db) {}
  Status Commit() override {
    Status st = ExecPlain(db_, "COMMIT");
    // A COMMIT that failed (a lock held too long) leaves the transaction open; the connection
    // goes back to the pool, so the transaction must not stay open on it.
    if (!st && sqlite3_get_autocommit(db_) == 0) (void)ExecPlain(db_, "ROLLBACK");
    // The caller gets the error of the COMMIT, whatever the ROLLBACK gave.
    return st;
  }
  Status Rollback() override { return ExecPlain(db_, "ROLLBACK"); }

 private:
  sqlite3* db_;
};

// Lets "SELECT 1; ;" through as one statement; an SQL comment after the semicolon counts as more
// text.
bool OnlySpaceOrSemicolons(const char* p) {
  for (; *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

class SqliteConn final : public driver::Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { (void)Close(); }

  cx_common::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The text is copied so that `tail` can be checked against its end.
    const std::string text(query);
    // Counting the terminating zero in the length spares SQLite a copy of the text. `tail` points
    // into `text`, so it is valid only inside this method.
    const int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(Failure(db_, rc));
    // SQLite reports success with a null statement for text that is empty, blank or only a
    // comment.
    if (stmt == nullptr) return Fail(ErrorKind::kInvalidArgument, "sqlite3: the text holds no statement");
    if (tail != nullptr && !OnlySpaceOrSemicolons(tail)) {
      // Only the first statement would run: refused rather than half done.
      sqlite3_finalize(stmt);
      return Fail(ErrorKind::kInvalidArgument, "sqlite3: the text holds more than one statement");
    }
    return std::make_unique<SqliteStmt>(db_, stmt);
  }

  // A plain BEGIN is deferred and takes no lock yet, so waiting for another connection happens at
  // a later statement.
  cx_common::Result<std::unique_ptr<driver::Tx>> Begin() override {
    if (auto st = ExecPlain(db_, "BEGIN"); !st) return Fail(st.error());
    return std::make_unique<SqliteTx>(db_);
  }

  Status Close() override {
    if (db_ != nullptr) {
      // With statements still unfinalized, this call puts off freeing the handle until the last of
      // them is finalized.
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    return cx_common::Ok();
  }

 private:
  sqlite3* db_;
};

class SqliteDriver final : public driver::Driver {
 public:
  cx_common::Result<std::unique_ptr<driver::Conn>> Open(std::string_view dataSource) override {
    const std::string path(dataSource);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and must be closed;
      // closing a null one does nothing.
      Error e(KindOf(rc), std::string("sqlite3: cannot open ") + path + ": " +
                              (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
      sqlite3_close_v2(db);
      return Fail(std::move(e));
    }
    // Makes calls return extended codes, which KindOf cuts back to primary ones.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::make_unique<SqliteConn>(db);
  }
};

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqldb::Register(std::string(kDriverName), std::make_shared<SqliteDriver>()); });
}

}  // namespace tavesk::components::yelt::sqldb::sqlite
