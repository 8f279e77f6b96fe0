#include "tavesk/components/yelt/sqldb/postgres/postgres.h"

#include <libpq-fe.h>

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
#include "tavesk/components/yelt/sqldb/server_error.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt::sqldb::postgres {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Status;

// Type OIDs of the catalogue (pg_type.dat); fixed since the types were made.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kFloat4Oid = 700,
              kFloat8Oid = 701, kTimestampTzOid = 1184;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages end with a line break and may run over several lines.
std::string OneLine(const char* message) {
  std::string s = message != nullptr ? message : "";
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What kind of failure a SQLSTATE names, by its class (the first two characters).
ErrorKind KindOfState(std::string_view state) {
  if (state == "42501") return ErrorKind::kPermission;  // insufficient privilege
  const std::string_view cls = state.substr(0, 2);
  if (cls == "08" || cls == "53" || cls == "57" || cls == "40") return ErrorKind::kUnavailable;
  if (cls == "28") return ErrorKind::kPermission;
  if (cls == "22" || cls == "23" || cls == "42" || cls == "0A" || cls == "25" || cls == "26" || cls == "34" ||
      cls == "3D" || cls == "3F" || cls == "44") {
    return ErrorKind::kInvalidArgument;
  }
  return ErrorKind::kInternal;
}

// The failure of a statement: the server's refusal ("pq: " and its primary message) or a
// connection that broke.
Error StatementFailure(PGconn* conn, const PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state != nullptr && primary != nullptr) {
    return Error(KindOfState(state), std::string("pq: ") + primary)
        .WithDetail(std::make_shared<const ServerError>(state, 0));
  }
  std::string message = OneLine(res != nullptr ? PQresultErrorMessage(res) : nullptr);
  if (message.empty()) message = OneLine(PQerrorMessage(conn));
  const ErrorKind kind = PQstatus(conn) == CONNECTION_BAD ? ErrorKind::kUnavailable : ErrorKind::kInternal;
  return Error(kind, "pq: " + message);
}

// Runs `res` through the check every statement's answer gets.
cx_common::Result<ResultPtr> Checked(PGconn* conn, PGresult* raw) {
  ResultPtr res(raw);
  const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return res;
  return Fail(StatementFailure(conn, res.get()));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea's hex output "\x00ff".
std::optional<std::string> DecodeBytea(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// timestamptz in the ISO output style: "2021-03-04 05:06:07.123456+08" (the offset may carry
// minutes and seconds). Infinity and years before the common era are left to the caller.
std::optional<Time> ParseTimestampTz(std::string_view text) {
  const size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 19) return std::nullopt;
  std::string_view offset = text.substr(sign + 1);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !offset.empty(); ++i) {
    const auto [p, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), parts[i]);
    if (ec != std::errc()) return std::nullopt;
    offset.remove_prefix(static_cast<size_t>(p - offset.data()));
    if (!offset.empty()) {
      if (offset[0] != ':') return std::nullopt;
      offset.remove_prefix(1);
    }
  }
  if (!offset.empty()) return std::nullopt;
  const int seconds = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (text[sign] == '-' ? -1 : 1);
  auto wall = ParseDateTime(text.substr(0, sign), TimeZone::UTC());
  if (!wall) return std::nullopt;
  return Time{wall->instant - std::chrono::seconds(seconds), TimeZone::UTC()};
}

Value ColumnValue(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const std::string_view text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int64_t v = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double v = 0;
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
      break;
    }
    case kBoolOid:
      return Value(text == "t");
    case kByteaOid:
      if (auto b = DecodeBytea(text)) return Value(Bytes{std::move(*b)});
      break;
    case kTimestampTzOid:
      if (auto t = ParseTimestampTz(text)) return Value(std::move(*t));
      break;
    default:
      break;
  }
  return Value(std::string(text));
}

// An argument as libpq sends it: text for the server to type from the statement, bytes as
// binary, NULL as no value.
struct Param {
  std::optional<std::string> data;
  bool binary = false;
};

cx_common::Result<Param> ToParam(const Value& v, size_t index) {
  switch (v.kind()) {
    case Kind::kNull:
      return Param{};
    case Kind::kBool:
      return Param{std::string(v.AsBool() ? "true" : "false")};
    case Kind::kInt64:
      return Param{std::to_string(v.AsInt64())};
    case Kind::kUint64:
      return Param{std::to_string(v.AsUint64())};
    case Kind::kDouble: {
      const double d = v.AsDouble();
      if (std::isnan(d)) return Param{std::string("NaN")};
      if (std::isinf(d)) return Param{std::string(d > 0 ? "Infinity" : "-Infinity")};
      char buf[64];
      const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return Param{std::string(buf, p)};
    }
    case Kind::kText:
      // A text argument travels NUL-terminated: a NUL inside would silently cut it short.
      if (v.AsText().find('\0') != std::string::npos) {
        return Fail(ErrorKind::kInvalidArgument,
                    "pq: argument " + std::to_string(index + 1) + " is text holding a NUL byte (bind it as bytes)");
      }
      return Param{v.AsText()};
    case Kind::kBytes:
      return Param{v.AsBytes().data, true};
    case Kind::kTime: {
      const Time& t = v.AsTime();
      int off = t.zone.OffsetAt(t.instant);
      std::string s = FormatDateTime(t);
      s += off < 0 ? '-' : '+';
      off = std::abs(off);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", off / 3600, off / 60 % 60, off % 60);
      return Param{s + buf};
    }
  }
  return Fail(ErrorKind::kInvalidArgument, "pq: argument of an unknown kind");
}

class PgResult final : public driver::Result {
 public:
  explicit PgResult(int64_t affected) : affected_(affected) {}
  cx_common::Result<int64_t> LastInsertId() override {
    return Fail(ErrorKind::kInvalidArgument, "LastInsertId is not supported by this driver");
  }
  cx_common::Result<int64_t> RowsAffected() override { return affected_; }

 private:
  int64_t affected_;
};

int64_t Affected(const PGresult* res) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

class PgRows final : public driver::Rows {
 public:
  explicit PgRows(ResultPtr res) : res_(std::move(res)), count_(PQntuples(res_.get())) {
    const int n = PQnfields(res_.get());
    for (int i = 0; i < n; ++i) columns_.emplace_back(PQfname(res_.get(), i));
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  cx_common::Result<bool> Next(std::span<Value> dest) override {
    if (!res_ || row_ >= count_) return false;
    for (size_t i = 0; i < dest.size() && i < columns_.size(); ++i) {
      dest[i] = ColumnValue(res_.get(), row_, static_cast<int>(i));
    }
    ++row_;
    return true;
  }
  Status Close() override {
    res_.reset();
    return cx_common::Ok();
  }

 private:
  ResultPtr res_;
  int count_;
  int row_ = 0;
  std::vector<std::string> columns_;
};

class PgConn;

class PgStmt final : public driver::Stmt {
 public:
  // `name` is the prepared statement's, or empty for a text of several statements, which runs
  // as it stands.
  PgStmt(PgConn* conn, std::string query, std::string name)
      : conn_(conn), query_(std::move(query)), name_(std::move(name)) {}
  int NumInput() const override { return -1; }
  cx_common::Result<std::unique_ptr<driver::Result>> Exec(std::span<const Value> args) override;
  cx_common::Result<std::unique_ptr<driver::Rows>> Query(std::span<const Value> args) override;
  Status Close() override;

 private:
  cx_common::Result<ResultPtr> Run(std::span<const Value> args);

  PgConn* conn_;
  std::string query_;
  std::string name_;
};

class PgTx final : public driver::Tx {
 public:
  explicit PgTx(PgConn* conn) : conn_(conn) {}
  Status Commit() override;
  Status Rollback() override;

 private:
  PgConn* conn_;
};

class PgConn final : public driver::Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { (void)Close(); }

  PGconn* raw() const { return c_; }

  cx_common::Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
    if (c_ == nullptr) return Fail(ErrorKind::kUnavailable, "pq: connection is closed");
    FlushDeallocations();
    std::string text(query);
    std::string name = NextStatementName();
    auto r = Guarded([&] { return Checked(c_, PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr)); });
    if (!r) {
      // Several statements cannot be prepared; without arguments they run as they stand.
      const std::string_view severalCommands = "pq: cannot insert multiple commands into a prepared statement";
      if (r.error().Message() == severalCommands) return std::make_unique<PgStmt>(this, std::move(text), "");
      return Fail(r.error());
    }
    return std::make_unique<PgStmt>(this, std::move(text), std::move(name));
  }
  cx_common::Result<std::unique_ptr<driver::Tx>> Begin() override {
    if (auto r = Simple("BEGIN"); !r) return Fail(r.error());
    inTx_ = true;
    return std::make_unique<PgTx>(this);
  }
  void Ended() { inTx_ = false; }

  // Runs one statement. In a transaction it runs behind a savepoint that its failure rolls back
  // to: the server would otherwise refuse every later statement of the transaction, and the
  // layer's transactions go on after a refused statement (as SQLite's and MySQL's do).
  template <typename Run>
  cx_common::Result<ResultPtr> Guarded(Run&& run) {
    if (!inTx_) return run();
    if (auto sp = Checked(c_, PQexec(c_, "SAVEPOINT yelt_statement")); !sp) return Fail(sp.error());
    auto r = run();
    ResultPtr(PQexec(c_, r ? "RELEASE SAVEPOINT yelt_statement"
                           : "ROLLBACK TO SAVEPOINT yelt_statement; RELEASE SAVEPOINT yelt_statement"));
    return r;
  }
  bool IsValid() const override { return c_ != nullptr && PQstatus(c_) == CONNECTION_OK; }
  Status Close() override {
    if (c_ != nullptr) PQfinish(c_);
    c_ = nullptr;
    return cx_common::Ok();
  }

  cx_common::Result<ResultPtr> Simple(const std::string& sql) {
    FlushDeallocations();
    return Checked(c_, PQexec(c_, sql.c_str()));
  }

  std::string NextStatementName() { return "yelt_" + std::to_string(++statements_); }

  // A prepared statement is dropped at once, or (in a failed transaction, which refuses every
  // command) as soon as the transaction has ended.
  void Deallocate(std::string name) {
    pending_.push_back(std::move(name));
    FlushDeallocations();
  }

 private:
  void FlushDeallocations() {
    if (c_ == nullptr || PQstatus(c_) != CONNECTION_OK) return;
    const PGTransactionStatusType ts = PQtransactionStatus(c_);
    if (ts != PQTRANS_IDLE && ts != PQTRANS_INTRANS) return;
    while (!pending_.empty()) {
      ResultPtr(PQexec(c_, ("DEALLOCATE " + pending_.back()).c_str()));
      pending_.pop_back();
    }
  }

  PGconn* c_;
  bool inTx_ = false;
  int64_t statements_ = 0;
  std::vector<std::string> pending_;
};

cx_common::Result<ResultPtr> PgStmt::Run(std::span<const Value> args) {
  PGconn* c = conn_->raw();
  if (c == nullptr) return Fail(ErrorKind::kUnavailable, "pq: connection is closed");
  if (name_.empty()) {
    if (!args.empty()) return Fail(ErrorKind::kInvalidArgument, "pq: a text of several statements takes no arguments");
    return conn_->Guarded([&] { return conn_->Simple(query_); });
  }
  std::vector<Param> params;
  params.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto p = ToParam(args[i], i);
    if (!p) return Fail(p.error());
    params.push_back(std::move(*p));
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.data ? p.data->data() : nullptr);
    lengths.push_back(p.data ? static_cast<int>(p.data->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  return conn_->Guarded([&] {
    return Checked(c, PQexecPrepared(c, name_.c_str(), static_cast<int>(params.size()), values.data(),
                                     lengths.data(), formats.data(), 0));
  });
}

cx_common::Result<std::unique_ptr<driver::Result>> PgStmt::Exec(std::span<const Value> args) {
  auto res = Run(args);
  if (!res) return Fail(res.error());
  return std::make_unique<PgResult>(Affected(res->get()));
}

cx_common::Result<std::unique_ptr<driver::Rows>> PgStmt::Query(std::span<const Value> args) {
  auto res = Run(args);
  if (!res) return Fail(res.error());
  return std::make_unique<PgRows>(std::move(*res));
}

Status PgStmt::Close() {
  if (!name_.empty()) conn_->Deallocate(std::move(name_));
  name_.clear();
  return cx_common::Ok();
}

Status PgTx::Commit() {
  conn_->Ended();
  auto res = conn_->Simple("COMMIT");
  if (!res) return Fail(res.error());
  // The server answers COMMIT of a failed transaction with a rollback, not with an error.
  if (std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") {
    return Fail(ErrorKind::kInvalidArgument,
                "pq: Could not complete operation in a failed transaction (the server rolled it back)");
  }
  return cx_common::Ok();
}

Status PgTx::Rollback() {
  conn_->Ended();
  auto res = conn_->Simple("ROLLBACK");
  if (!res) return Fail(res.error());
  return cx_common::Ok();
}

class PgDriver final : public driver::Driver {
 public:
  cx_common::Result<std::unique_ptr<driver::Conn>> Open(std::string_view dataSource) override {
    const std::string source(dataSource);
    const std::string timeout = std::to_string(kDefaultConnectTimeoutSeconds);
    // The data source comes last, so that what it sets wins over these defaults.
    const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "UTF8", source.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (c == nullptr) return Fail(ErrorKind::kInternal, "pq: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string message = OneLine(PQerrorMessage(c));
      // The server's refusal of the login reaches libpq only as text; no answer at all (refused,
      // unreachable, timed out) means the server is not there.
      ErrorKind kind = ErrorKind::kUnavailable;
      if (message.find("FATAL:") != std::string::npos) {
        kind = message.find("authentication failed") != std::string::npos ||
                       message.find("pg_hba.conf") != std::string::npos ||
                       message.find("permission denied") != std::string::npos
                   ? ErrorKind::kPermission
                   : ErrorKind::kInvalidArgument;
      }
      PQfinish(c);
      return Fail(kind, "pq: cannot connect to " + MaskDataSource(kDriverName, dataSource) + ": " + message);
    }
    // The server's notices ("table does not exist, skipping") are no concern of a caller.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    auto conn = std::make_unique<PgConn>(c);
    // The text forms the conversions of values read: ISO dates, hex bytea.
    if (auto r = conn->Simple("SET DateStyle TO 'ISO'; SET bytea_output TO 'hex'"); !r) return Fail(r.error());
    return conn;
  }
};

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqldb::Register(std::string(kDriverName), std::make_shared<PgDriver>()); });
}

}  // namespace tavesk::components::yelt::sqldb::postgres
