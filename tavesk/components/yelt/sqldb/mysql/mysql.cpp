/*
 * Implements the driver interface on the MySQL client library. MyDriver opens a MyConn, which
 * makes MyStmt and MyTx objects that point back at it and need it while they are used. A statement
 * run without arguments goes as text through MyConn::Run and yields TextRows; with arguments it
 * goes through MyStmt::Execute and yields StmtRows. Both kinds of rows hold the complete result on
 * the client and turn column text into values through FromText. Library failures become Errors in
 * ServerFailure, and those passed through MyConn::Note can mark the connection as broken, which
 * IsValid reports.
 */
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"

#include <mysql.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavesk/components/yelt/sqldb/datasource.h"
#include "tavesk/components/yelt/sqldb/mysql/dsn.h"
#include "tavesk/components/yelt/sqldb/server_error.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt::sqldb::mysql {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Status;

constexpr unsigned kBinaryCharset = 63;  // the "binary" collation: a byte string, not text

// The error number decides first, and the SQLSTATE class only when the number is not listed. The
// order matters: 1142 comes with state 42000, whose class "42" would make it kInvalidArgument
// instead of kPermission.
ErrorKind KindOf(unsigned number, std::string_view state) {
  switch (number) {
    case 1044:  // access denied to the database
    case 1045:  // access denied (user or password)
    case 1142:  // command denied on a table
    case 1143:  // column access denied
    case 1227:  // a privilege is missing
    case 1698:  // access denied without a password
      return ErrorKind::kPermission;
    case 1205:  // lock wait time-out
    case 1213:  // deadlock
    case 2002:  // cannot connect through the socket
    case 2003:  // cannot connect to the host (refused, unreachable)
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2013:  // lost connection
    case 2026:  // TLS failure (a certificate that does not verify among them)
      return ErrorKind::kUnavailable;
    default:
      break;
  }
  // Example: a duplicate key, 1062 with state 23000, has class "23" and becomes kInvalidArgument.
  // An empty or unlisted state ends as kInternal.
  const std::string_view cls = state.substr(0, 2);
  if (cls == "42" || cls == "23" || cls == "22" || cls == "21" || cls == "3D" || cls == "25") {
    return ErrorKind::kInvalidArgument;
  }
  if (cls == "08" || cls == "40") return ErrorKind::kUnavailable;
  if (cls == "28") return ErrorKind::kPermission;
  return ErrorKind::kInternal;
}

// Null strings are taken as empty. The ServerError detail keeps the number with the error, where
// Prepare and Note read it later.
Error ServerFailure(unsigned number, const char* state, const char* message) {
  const std::string st = state != nullptr ? state : "";
  return Error(KindOf(number, st), "Error " + std::to_string(number) + " (" + st + "): " + (message ? message : ""))
      .WithDetail(std::make_shared<const ServerError>(st, static_cast<int>(number)));
}

// The library keeps the last error in the handle, so this has to run before another call on the
// handle or its closing.
Error Failure(MYSQL* m) { return ServerFailure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error Failure(MYSQL_STMT* s) { return ServerFailure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }

// DECIMAL is in none of these groups, so it reaches the caller as text with its digits intact.
bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
// TIME is left out because it is a span and not a date: with parseTime it still comes back as
// text.
bool IsDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}
bool IsTemporalType(enum_field_types t) { return IsDateTimeType(t) || t == MYSQL_TYPE_TIME; }
// TEXT columns are reported with the BLOB types as well, so the type alone does not tell text from
// bytes; Column::binary does.
bool IsStringType(enum_field_types t) {
  return t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_VAR_STRING || t == MYSQL_TYPE_VARCHAR || t == MYSQL_TYPE_BLOB ||
         t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB || t == MYSQL_TYPE_LONG_BLOB;
}

// What a column holds, for turning its text (or bytes) into a value.
struct Column {
  std::string name;
  enum_field_types type = MYSQL_TYPE_NULL;
  bool isUnsigned = false;
  bool binary = false;
};

// Copies what is needed out of the library's field array, so the columns stay usable after the
// result that owns the array is freed.
std::vector<Column> ColumnsOf(MYSQL_FIELD* fields, unsigned n) {
  std::vector<Column> out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(Column{fields[i].name != nullptr ? fields[i].name : "", fields[i].type,
                         (fields[i].flags & UNSIGNED_FLAG) != 0, fields[i].charsetnr == kBinaryCharset});
  }
  return out;
}

struct Options {
  TimeZone loc;
  bool parseTime = false;
};

// A column value from its text form (the text protocol's, and the prepared one's for columns
// fetched as text).
Value FromText(const Column& c, std::string_view text, const Options& o) {
  if (IsIntegerType(c.type)) {
    // Only BIGINT UNSIGNED can pass the int64_t range; the largest INT UNSIGNED, 4294967295, fits
    // in it.
    if (c.isUnsigned && c.type == MYSQL_TYPE_LONGLONG) {
      uint64_t v = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
    } else {
      int64_t v = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
    }
    return Value(std::string(text));
  }
  if (IsFloatType(c.type)) {
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
    return Value(std::string(text));
  }
  if (IsDateTimeType(c.type) && o.parseTime) {
    // A zero date ("0000-00-00") is no instant: it stays text.
    if (auto t = ParseDateTime(text, o.loc)) return Value(std::move(*t));
    return Value(std::string(text));
  }
  // BIT values arrive as raw bytes, and GEOMETRY as binary data, so both go out as Bytes whatever
  // their character set.
  if (c.type == MYSQL_TYPE_BIT || (IsStringType(c.type) && c.binary) || c.type == MYSQL_TYPE_GEOMETRY) {
    return Value(Bytes{std::string(text)});
  }
  return Value(std::string(text));
}

class MyResult final : public driver::Result {
 public:
  MyResult(int64_t lastId, int64_t affected) : lastId_(lastId), affected_(affected) {}
  cx_common::Result<int64_t> LastInsertId() override { return lastId_; }
  cx_common::Result<int64_t> RowsAffected() override { return affected_; }

 private:
  int64_t lastId_, affected_;
};

// Rows of the text protocol: the whole result, read from the server at once.
class TextRows final : public driver::Rows {
 public:
  TextRows(MYSQL_RES* res, Options o) : res_(res), options_(std::move(o)) {
    columns_ = ColumnsOf(mysql_fetch_fields(res), mysql_num_fields(res));
    for (const Column& c : columns_) names_.push_back(c.name);
  }
  ~TextRows() override { (void)Close(); }
  const std::vector<std::string>& Columns() const override { return names_; }
  cx_common::Result<bool> Next(std::span<Value> dest) override {
    if (res_ == nullptr) return false;
    MYSQL_ROW row = mysql_fetch_row(res_);
    // The result is already complete on the client, so null can only mean the end.
    if (row == nullptr) return false;
    // The lengths are needed because a value may contain zero bytes; they belong to the row just
    // fetched.
    const unsigned long* lengths = mysql_fetch_lengths(res_);
    for (size_t i = 0; i < dest.size() && i < columns_.size(); ++i) {
      // A null pointer is SQL NULL; an empty string has a pointer and length 0.
      dest[i] = row[i] == nullptr ? Value() : FromText(columns_[i], std::string_view(row[i], lengths[i]), options_);
    }
    return true;
  }
  Status Close() override {
    if (res_ != nullptr) mysql_free_result(res_);
    res_ = nullptr;
    return cx_common::Ok();
  }

 private:
  MYSQL_RES* res_;
  Options options_;
  std::vector<Column> columns_;
  std::vector<std::string> names_;
};

// Rows of a prepared statement: integers and doubles fetched as such, everything else as its
// bytes (grown to the value's length when it does not fit).
class StmtRows final : public driver::Rows {
 public:
  // Works on a statement that has just been executed: reads the column layout, points one bind per
  // column at its cell, then binds and stores the result. The statement is borrowed and has to
  // stay open while the rows are in use.
  static cx_common::Result<std::unique_ptr<StmtRows>> Make(MYSQL_STMT* stmt, Options o) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) return Fail(Failure(stmt));
    auto rows = std::unique_ptr<StmtRows>(new StmtRows(stmt, std::move(o)));
    rows->columns_ = ColumnsOf(mysql_fetch_fields(meta), mysql_num_fields(meta));
    mysql_free_result(meta);
    const size_t n = rows->columns_.size();
    // Both vectors get their full size before any address is taken: the binds point into the
    // cells, and a later resize would leave them pointing at freed memory.
    rows->binds_.assign(n, MYSQL_BIND{});
    rows->cells_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Column& c = rows->columns_[i];
      Cell& cell = rows->cells_[i];
      MYSQL_BIND& b = rows->binds_[i];
      rows->names_.push_back(c.name);
      b.is_null = &cell.isNull;
      b.length = &cell.length;
      b.error = &cell.truncated;
      if (IsIntegerType(c.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &cell.integer;
        b.is_unsigned = c.isUnsigned;
      } else if (IsFloatType(c.type)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &cell.real;
      } else {
        // Starting sizes only. Next fetches a longer value again, so 256 is no limit.
        cell.bytes.resize(IsTemporalType(c.type) ? 64 : 256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = cell.bytes.data();
        b.buffer_length = cell.bytes.size();
      }
    }
    if (mysql_stmt_bind_result(stmt, rows->binds_.data()) != 0) return Fail(Failure(stmt));
    // Brings the complete result to the client, which frees the connection for other statements
    // while these rows are read.
    if (mysql_stmt_store_result(stmt) != 0) return Fail(Failure(stmt));
    rows->stored_ = true;
    return rows;
  }
  ~StmtRows() override { (void)Close(); }

  const std::vector<std::string>& Columns() const override { return names_; }

  cx_common::Result<bool> Next(std::span<Value> dest) override {
    if (stmt_ == nullptr) return false;
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    // The library's code for truncated data is neither of these two and goes on: the lengths below
    // find the values that were cut.
    if (rc == 1) return Fail(Failure(stmt_));
    for (size_t i = 0; i < columns_.size(); ++i) {
      Cell& cell = cells_[i];
      if (cell.isNull) continue;
      // The length is that of the full value, not of the part copied: 300 bytes against a buffer
      // of 256 means the last 44 are missing.
      if (binds_[i].buffer_type == MYSQL_TYPE_STRING && cell.length > binds_[i].buffer_length) {
        // Too long for the buffer: fetched again whole.
        cell.bytes.resize(cell.length);
        // A copy, so that binds_[i] keeps the old address and the loop at the end can see that the
        // buffer moved.
        MYSQL_BIND b = binds_[i];
        b.buffer = cell.bytes.data();
        b.buffer_length = cell.bytes.size();
        if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) return Fail(Failure(stmt_));
      }
    }
    for (size_t i = 0; i < dest.size() && i < columns_.size(); ++i) {
      const Cell& cell = cells_[i];
      const Column& c = columns_[i];
      if (cell.isNull) {
        dest[i] = Value();
      } else if (binds_[i].buffer_type == MYSQL_TYPE_LONGLONG) {
        if (c.isUnsigned && c.type == MYSQL_TYPE_LONGLONG) {
          // The bits were fetched into a signed field; the cast gives the unsigned value back, so
          // a stored -1 reads as 18446744073709551615.
          dest[i] = Value(static_cast<uint64_t>(cell.integer));
        } else {
          dest[i] = Value(cell.integer);
        }
      } else if (binds_[i].buffer_type == MYSQL_TYPE_DOUBLE) {
        dest[i] = Value(cell.real);
      } else {
        // The buffer may be larger than the value and still hold the rest of an earlier row, so
        // cell.length marks the end.
        dest[i] = FromText(c, std::string_view(cell.bytes.data(), std::min<size_t>(cell.length, cell.bytes.size())),
                           options_);
      }
    }
    // The buffers may have moved when a long value grew one.
    for (size_t i = 0; i < columns_.size(); ++i) {
      // The library still holds the old address, so a moved buffer has to be bound before the next
      // fetch writes to it. When the vector grew within its capacity the address is unchanged; the
      // shorter bound length then stays, and longer values are fetched a second time as before.
      if (binds_[i].buffer_type == MYSQL_TYPE_STRING && binds_[i].buffer != cells_[i].bytes.data()) {
        binds_[i].buffer = cells_[i].bytes.data();
        binds_[i].buffer_length = cells_[i].bytes.size();
        if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Fail(Failure(stmt_));
      }
    }
    return true;
  }

  // Frees the stored rows but leaves the statement open, since MyStmt owns it and may run it
  // again.
  Status Close() override {
    if (stmt_ != nullptr && stored_) mysql_stmt_free_result(stmt_);
    stmt_ = nullptr;
    return cx_common::Ok();
  }

 private:
  // One column's landing place, reused for each row; the binds point at its members, so a cell
  // must not move.
  struct Cell {
    my_bool isNull = 0, truncated = 0;
    unsigned long length = 0;
    int64_t integer = 0;
    double real = 0;
    std::vector<char> bytes;
  };
  StmtRows(MYSQL_STMT* stmt, Options o) : stmt_(stmt), options_(std::move(o)) {}

  MYSQL_STMT* stmt_;
  Options options_;
  bool stored_ = false;
  std::vector<Column> columns_;
  std::vector<std::string> names_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Cell> cells_;
};

// An argument's storage while its statement runs.
struct Arg {
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

class MyConn;

// Keeps both the prepared handle and the text, because a run without arguments sends the text and
// a run with arguments uses the handle. The handle is owned, the connection is not.
class MyStmt final : public driver::Stmt {
 public:
  // `stmt` is the prepared statement, or null for one that the server cannot prepare (it then
  // runs through the text protocol only).
  MyStmt(MyConn* conn, std::string query, MYSQL_STMT* stmt) : conn_(conn), query_(std::move(query)), stmt_(stmt) {}
  ~MyStmt() override { (void)Close(); }
  int NumInput() const override { return stmt_ != nullptr ? static_cast<int>(mysql_stmt_param_count(stmt_)) : -1; }
  cx_common::Result<std::unique_ptr<driver::Result>> Exec(std::span<const Value> args) override;
  cx_common::Result<std::unique_ptr<driver::Rows>> Query(std::span<const Value> args) override;
  Status Close() override {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
    stmt_ = nullptr;
    return cx_common::Ok();
  }

 private:
  // Runs the prepared statement with `args`.
  Status Execute(std::span<const Value> args);
  // Without arguments the text goes as it stands: not when it has parameters.
  Status TextRunnable() const {
    // Both 0 and the -1 of a statement without a handle pass; only a known parameter count above 0
    // is refused.
    const int want = NumInput();
    if (want > 0) {
      return Fail(ErrorKind::kInvalidArgument,
                  "mysql: the statement has " + std::to_string(want) + " parameters, 0 arguments were given");
    }
    return cx_common::Ok();
  }

  MyConn* conn_;
  std::string query_;
  MYSQL_STMT* stmt_ = nullptr;
};

class MyTx final : public driver::Tx {
 public:
  explicit MyTx(MyConn* conn) : conn_(conn) {}
  Status Commit() override;
  Status Rollback() override;

 private:
  MyConn* conn_;
};

class MyConn final : public driver::Conn {
 public:
  MyConn(MYSQL* m, Options o) : m_(m), options_(std::move(o)) {}
  ~MyConn() override { (void)Close(); }

  MYSQL* raw() const { return m_; }
  const Options& options() const { return options_; }

  cx_common::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    if (m_ == nullptr) return Fail(ErrorKind::kUnavailable, "mysql: connection is closed");
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (s == nullptr) return Fail(Note(Failure(m_)));
    if (mysql_stmt_prepare(s, query.data(), query.size()) != 0) {
      Error e = Note(Failure(s));
      mysql_stmt_close(s);
      constexpr int kUnsupportedInPrepared = 1295;
      const auto* d = e.Detail<ServerError>();
      if (d != nullptr && d->number == kUnsupportedInPrepared) {
        // The text alone is kept; NumInput then gives -1 and Execute refuses arguments.
        return std::make_unique<MyStmt>(this, std::string(query), nullptr);
      }
      return Fail(std::move(e));
    }
    return std::make_unique<MyStmt>(this, std::string(query), s);
  }
  cx_common::Result<std::unique_ptr<driver::Tx>> Begin() override {
    if (auto st = Run("START TRANSACTION"); !st) return Fail(st.error());
    return std::make_unique<MyTx>(this);
  }
  bool IsValid() const override { return m_ != nullptr && !broken_; }
  Status Close() override {
    if (m_ != nullptr) mysql_close(m_);
    // A null handle is how Run, Prepare and Execute recognise a closed connection.
    m_ = nullptr;
    return cx_common::Ok();
  }

  // Runs `sql` through the text protocol; its result, if any, is left for the caller.
  Status Run(std::string_view sql) {
    if (m_ == nullptr) return Fail(ErrorKind::kUnavailable, "mysql: connection is closed");
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Fail(Note(Failure(m_)));
    return cx_common::Ok();
  }

  // A failure that leaves the connection unusable marks it so.
  Error Note(Error e) {
    if (e.Is(ErrorKind::kUnavailable)) {
      const auto* d = e.Detail<ServerError>();
      // The client library's own errors start at 2000. A deadlock, 1213, is kUnavailable as well
      // but comes from the server over a working connection, which stays in use; 2013, a lost
      // connection, marks it as broken.
      if (d != nullptr && d->number >= 2000) broken_ = true;
    }
    return e;
  }

 private:
  MYSQL* m_;
  Options options_;
  bool broken_ = false;
};

Status MyStmt::Execute(std::span<const Value> args) {
  if (conn_->raw() == nullptr) return Fail(ErrorKind::kUnavailable, "mysql: connection is closed");
  if (stmt_ == nullptr) return Fail(ErrorKind::kInvalidArgument, "mysql: the server cannot prepare this statement, so it takes no arguments");
  const unsigned long want = mysql_stmt_param_count(stmt_);
  // The library reads as many binds as the statement has parameters, so a shorter array would be
  // read past its end.
  if (want != args.size()) {
    return Fail(ErrorKind::kInvalidArgument, "mysql: the statement has " + std::to_string(want) + " parameters, " +
                                                 std::to_string(args.size()) + " arguments were given");
  }
  // Sized once and never grown: the binds point into store until mysql_stmt_execute has sent the
  // values.
  std::vector<Arg> store(args.size());
  std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    Arg& a = store[i];
    MYSQL_BIND& b = binds[i];
    switch (v.kind()) {
      case Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Kind::kBool:
        a.integer = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &a.integer;
        break;
      case Kind::kInt64:
        a.integer = v.AsInt64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &a.integer;
        break;
      case Kind::kUint64:
        // The same 64 bits in the signed field; is_unsigned makes the server read them as
        // unsigned, so a value above the int64_t range survives.
        a.integer = static_cast<int64_t>(v.AsUint64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &a.integer;
        b.is_unsigned = 1;
        break;
      case Kind::kDouble:
        a.real = v.AsDouble();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &a.real;
        break;
      case Kind::kText:
      case Kind::kBytes:
      case Kind::kTime:
        // A time is written as its wall-clock reading in loc, the zone DATETIME values are read
        // back in, so that the instant survives the round trip.
        a.text = v.kind() == Kind::kTime ? FormatDateTime(Time{v.AsTime().instant, conn_->options().loc}) : v.AsText();
        // Sent as BLOB, bytes are not treated as text in the connection's character set.
        b.buffer_type = v.kind() == Kind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = a.text.data();
        b.buffer_length = a.text.size();
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return Fail(conn_->Note(Failure(stmt_)));
  if (mysql_stmt_execute(stmt_) != 0) return Fail(conn_->Note(Failure(stmt_)));
  return cx_common::Ok();
}

cx_common::Result<std::unique_ptr<driver::Result>> MyStmt::Exec(std::span<const Value> args) {
  MYSQL* m = conn_->raw();
  if (args.empty()) {
    if (auto st = TextRunnable(); !st) return Fail(st.error());
    if (auto st = conn_->Run(query_); !st) return Fail(st.error());
    // A statement that returns rows (run through Exec) leaves them to be read: they are thrown away.
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    return std::make_unique<MyResult>(static_cast<int64_t>(mysql_insert_id(m)),
                                      static_cast<int64_t>(mysql_affected_rows(m)));
  }
  if (auto st = Execute(args); !st) return Fail(st.error());
  auto result = std::make_unique<MyResult>(static_cast<int64_t>(mysql_stmt_insert_id(stmt_)),
                                           static_cast<int64_t>(mysql_stmt_affected_rows(stmt_)));
  // Zero for statements such as INSERT; otherwise the rows must be taken off the connection, or
  // the next command would fail as out of sync.
  if (mysql_stmt_field_count(stmt_) > 0) {
    // Rows of a statement run through Exec are read and thrown away.
    mysql_stmt_store_result(stmt_);
    mysql_stmt_free_result(stmt_);
  }
  return result;
}

cx_common::Result<std::unique_ptr<driver::Rows>> MyStmt::Query(std::span<const Value> args) {
  MYSQL* m = conn_->raw();
  if (args.empty()) {
    if (auto st = TextRunnable(); !st) return Fail(st.error());
    if (auto st = conn_->Run(query_); !st) return Fail(st.error());
    MYSQL_RES* res = mysql_store_result(m);
    // A null result has two meanings: with an error number set the transfer failed, without one
    // the statement had no result set.
    if (res == nullptr) {
      if (mysql_errno(m) != 0) return Fail(conn_->Note(Failure(m)));
      return Fail(ErrorKind::kInvalidArgument, "mysql: the statement returns no rows");
    }
    return std::make_unique<TextRows>(res, conn_->options());
  }
  if (auto st = Execute(args); !st) return Fail(st.error());
  if (mysql_stmt_field_count(stmt_) == 0) return Fail(ErrorKind::kInvalidArgument, "mysql: the statement returns no rows");
  auto rows = StmtRows::Make(stmt_, conn_->options());
  // Make knows no connection, so the failure is passed to Note here.
  if (!rows) return Fail(conn_->Note(rows.error()));
  return std::unique_ptr<driver::Rows>(std::move(*rows));
}

Status MyTx::Commit() { return conn_->Run("COMMIT"); }
Status MyTx::Rollback() { return conn_->Run("ROLLBACK"); }

class MyDriver final : public driver::Driver {
 public:
  cx_common::Result<std::unique_ptr<driver::Conn>> Open(std::string_view dataSource) override {
    auto parsed = ParseDataSource(dataSource);
    if (!parsed) return Fail(parsed.error());
    const DataSource& ds = *parsed;
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return Fail(ErrorKind::kInternal, "mysql: out of memory");
    // "localhost" would mean the local socket to the library: the data source says TCP.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    // The options have to be set between mysql_init and mysql_real_connect, which reads them.
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (ds.timeout.count() > 0) {
      // The library takes whole seconds; rounding up turns 500 ms into (500 + 999) / 1000 = 1,
      // where plain division would give 0.
      const unsigned seconds = static_cast<unsigned>((ds.timeout.count() + 999) / 1000);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    }
    if (!ds.charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, ds.charset.c_str());
    if (ds.tls) {
      const my_bool on = 1;
      // Enforcing makes the connect fail where TLS cannot be had; verifying checks the server's
      // certificate.
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      if (!ds.tlsCAFile.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, ds.tlsCAFile.c_str());
    }
    // CLIENT_FOUND_ROWS makes an UPDATE count the rows it matched: one that sets a value already
    // there counts 1 and not 0. A null database name selects none.
    if (mysql_real_connect(m, ds.host.c_str(), ds.user.c_str(), ds.password.c_str(),
                           ds.database.empty() ? nullptr : ds.database.c_str(), static_cast<unsigned>(ds.port),
                           nullptr, CLIENT_FOUND_ROWS) == nullptr) {
      Error cause = Failure(m);
      mysql_close(m);
      // The cause's kind is kept: a wrong password, 1045, stays kPermission, and a refused
      // connection, 2003, stays kUnavailable.
      return Fail(Error(cause.Kind(), "mysql: cannot connect to " + MaskDataSource(kDriverName, dataSource), cause));
    }
    return std::make_unique<MyConn>(m, Options{ds.loc, ds.parseTime});
  }
};

}  // namespace

void Register() {
  // Later calls, from other threads too, do nothing; concurrent ones wait until the first has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's global set-up, once before any thread opens a connection.
    mysql_library_init(0, nullptr, nullptr);
    auto d = std::make_shared<MyDriver>();
    (void)sqldb::Register(std::string(kDriverName), d);
    (void)sqldb::Register(std::string(kTidbDriverName), d);
  });
}

}  // namespace tavesk::components::yelt::sqldb::mysql
