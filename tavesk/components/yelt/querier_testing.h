// A recording querier for tests of the SQL the ORM writes: it keeps every statement's operation,
// query text and arguments, and answers from a script (rows with their columns, rows affected
// and last insert id, or an error). Test-only.
//
//   auto rec = std::make_shared<yelt_testing::RecordingQuerier>();
//   rec->Answer({.columns = {"id", "name"}, .rows = {{1, "a"}}});
//   ... the code under test runs its statements on rec ...
//   EXPECT_EQ(rec->Calls()[0].query, "SELECT ...");
//
// Its results, rows and rows of one are the SQL access layer's own, made by a scripted driver
// of the layer that the querier registers under a name of its own. A statement with no answer
// scripted gets no rows, 0 rows affected and last insert id 0. Begin, Commit and Rollback are
// recorded too, and answer with the next scripted transaction error or success. Used by one
// thread at a time.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sqldb/driver.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace yelt_testing {

namespace yelt = tavesk::components::yelt;
namespace sqldb = tavesk::components::yelt::sqldb;

// The answer to one statement.
struct Answer {
  std::vector<std::string> columns;
  std::vector<std::vector<sqldb::Value>> rows;
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
  // When set, the statement fails with it.
  std::optional<cx_common::Error> error;
};

// An answer of rows: the column names and the rows' values.
inline Answer RowsOf(std::vector<std::string> columns, std::vector<std::vector<sqldb::Value>> rows) {
  Answer a;
  a.columns = std::move(columns);
  a.rows = std::move(rows);
  return a;
}

// The text of the Panic that `f` throws, or "<no panic>".
inline std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const yelt::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// One statement (or transaction step) as the querier saw it.
struct Call {
  std::string operation;  // "db.Exec", "db.Query", "db.QueryRow", "db.Prepare", "st.Exec", ...,
                          // "db.Begin", "tx.Commit", "tx.Rollback"
  std::string query;
  sqldb::Args args;
  std::vector<bool> secret;  // per argument: marked secret
};

namespace recording_detail {

struct Script {
  std::deque<Answer> answers;
  // Runs while each statement runs (a test moves its fake clock here).
  std::function<void()> during;

  Answer next() {
    if (during) during();
    if (answers.empty()) return Answer{};
    Answer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

class ResultOf final : public sqldb::driver::Result {
 public:
  ResultOf(int64_t id, int64_t n) : id_(id), n_(n) {}
  cx_common::Result<int64_t> LastInsertId() override { return id_; }
  cx_common::Result<int64_t> RowsAffected() override { return n_; }

 private:
  int64_t id_, n_;
};

class RowsOf final : public sqldb::driver::Rows {
 public:
  explicit RowsOf(Answer a) : a_(std::move(a)) {}
  const std::vector<std::string>& Columns() const override { return a_.columns; }
  cx_common::Result<bool> Next(std::span<sqldb::Value> dest) override {
    if (next_ >= a_.rows.size()) return false;
    const auto& row = a_.rows[next_++];
    for (size_t i = 0; i < dest.size() && i < row.size(); ++i) dest[i] = row[i];
    return true;
  }
  cx_common::Status Close() override { return cx_common::Ok(); }

 private:
  Answer a_;
  size_t next_ = 0;
};

class StmtOf final : public sqldb::driver::Stmt {
 public:
  explicit StmtOf(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  int NumInput() const override { return -1; }
  cx_common::Result<std::unique_ptr<sqldb::driver::Result>> Exec(std::span<const sqldb::Value>) override {
    Answer a = s_->next();
    if (a.error) return cx_common::Fail(*a.error);
    return std::unique_ptr<sqldb::driver::Result>(std::make_unique<ResultOf>(a.lastInsertId, a.rowsAffected));
  }
  cx_common::Result<std::unique_ptr<sqldb::driver::Rows>> Query(std::span<const sqldb::Value>) override {
    Answer a = s_->next();
    if (a.error) return cx_common::Fail(*a.error);
    return std::unique_ptr<sqldb::driver::Rows>(std::make_unique<RowsOf>(std::move(a)));
  }
  cx_common::Status Close() override { return cx_common::Ok(); }

 private:
  std::shared_ptr<Script> s_;
};

class TxOf final : public sqldb::driver::Tx {
 public:
  cx_common::Status Commit() override { return cx_common::Ok(); }
  cx_common::Status Rollback() override { return cx_common::Ok(); }
};

class ConnOf final : public sqldb::driver::Conn {
 public:
  explicit ConnOf(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  cx_common::Result<std::unique_ptr<sqldb::driver::Stmt>> Prepare(std::string_view) override {
    return std::unique_ptr<sqldb::driver::Stmt>(std::make_unique<StmtOf>(s_));
  }
  cx_common::Result<std::unique_ptr<sqldb::driver::Tx>> Begin() override {
    return std::unique_ptr<sqldb::driver::Tx>(std::make_unique<TxOf>());
  }
  cx_common::Status Close() override { return cx_common::Ok(); }

 private:
  std::shared_ptr<Script> s_;
};

class DriverOf final : public sqldb::driver::Driver {
 public:
  explicit DriverOf(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  cx_common::Result<std::unique_ptr<sqldb::driver::Conn>> Open(std::string_view) override {
    return std::unique_ptr<sqldb::driver::Conn>(std::make_unique<ConnOf>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

inline Call callOf(std::string_view operation, std::string_view query, const yelt::Args& args) {
  Call c{std::string(operation), std::string(query), args.values(), {}};
  for (size_t i = 0; i < args.size(); ++i) c.secret.push_back(args.secret(i));
  return c;
}

}  // namespace recording_detail

class RecordingQuerier final : public yelt::dbQuerier, public yelt::txer, public yelt::txEnder {
 public:
  RecordingQuerier() : script_(std::make_shared<recording_detail::Script>()) {
    static std::atomic<int> made{0};
    const std::string name = "yelt-recording-" + std::to_string(++made);
    auto st = sqldb::Register(name, std::make_shared<recording_detail::DriverOf>(script_));
    if (st) {
      auto db = sqldb::Open(name, "");
      if (db) db_.emplace(std::move(*db));
    }
  }

  // The answer to the next statement that has none yet.
  void Answer(yelt_testing::Answer a) { script_->answers.push_back(std::move(a)); }
  // The error of the next Begin, Commit or Rollback.
  void FailNextTx(cx_common::Error err) { txErrors_.push_back(std::move(err)); }
  // Runs while each statement runs.
  void During(std::function<void()> f) { script_->during = std::move(f); }

  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  cx_common::Result<sqldb::Result> Exec(std::string_view query, const yelt::Args& args) override {
    calls_.push_back(recording_detail::callOf("db.Exec", query, args));
    return db_->Exec(query, args.values());
  }
  cx_common::Result<std::unique_ptr<yelt::stmtQuerier>> Prepare(std::string_view query) override {
    calls_.push_back(recording_detail::callOf("db.Prepare", query, {}));
    auto st = db_->Prepare(query);
    if (!st) return cx_common::Fail(st.error());
    return std::unique_ptr<yelt::stmtQuerier>(std::make_unique<Stmt>(this, std::string(query), std::move(*st)));
  }
  cx_common::Result<sqldb::Rows> Query(std::string_view query, const yelt::Args& args) override {
    calls_.push_back(recording_detail::callOf("db.Query", query, args));
    return db_->Query(query, args.values());
  }
  sqldb::Row QueryRow(std::string_view query, const yelt::Args& args) override {
    calls_.push_back(recording_detail::callOf("db.QueryRow", query, args));
    return db_->QueryRow(query, args.values());
  }
  std::string Sharding(std::string_view table) override { return std::string(table); }

  cx_common::Status Begin() override { return tx("db.Begin", "START TRANSACTION"); }
  cx_common::Status Commit() override { return tx("tx.Commit", "COMMIT"); }
  cx_common::Status Rollback() override { return tx("tx.Rollback", "ROLLBACK"); }

 private:
  // A prepared statement whose runs are recorded as "st.Exec", "st.Query", "st.QueryRow".
  class Stmt final : public yelt::stmtQuerier {
   public:
    Stmt(RecordingQuerier* q, std::string query, sqldb::Stmt st) : q_(q), query_(std::move(query)), st_(std::move(st)) {}
    cx_common::Status Close() override {
      q_->calls_.push_back(recording_detail::callOf("st.Close", query_, {}));
      return st_.Close();
    }
    cx_common::Result<sqldb::Result> Exec(const yelt::Args& args) override {
      q_->calls_.push_back(recording_detail::callOf("st.Exec", query_, args));
      return st_.Exec(args.values());
    }
    cx_common::Result<sqldb::Rows> Query(const yelt::Args& args) override {
      q_->calls_.push_back(recording_detail::callOf("st.Query", query_, args));
      return st_.Query(args.values());
    }
    sqldb::Row QueryRow(const yelt::Args& args) override {
      q_->calls_.push_back(recording_detail::callOf("st.QueryRow", query_, args));
      return st_.QueryRow(args.values());
    }

   private:
    RecordingQuerier* q_;
    std::string query_;
    sqldb::Stmt st_;
  };

  cx_common::Status tx(std::string_view operation, std::string_view query) {
    calls_.push_back(recording_detail::callOf(operation, query, {}));
    if (script_->during) script_->during();
    if (txErrors_.empty()) return cx_common::Ok();
    cx_common::Error err = std::move(txErrors_.front());
    txErrors_.pop_front();
    return cx_common::Fail(std::move(err));
  }

  std::shared_ptr<recording_detail::Script> script_;
  std::optional<sqldb::DB> db_;
  std::deque<cx_common::Error> txErrors_;
  std::vector<Call> calls_;
};

// The query log (DebugLog) kept as lines, and Debug switched on, while this lives; both are put
// back after. Lines may come from several threads.
class CapturedDebugLog {
 public:
  CapturedDebugLog() : lines_(std::make_shared<Kept>()), saved_(yelt::DebugLog), debug_(yelt::Debug) {
    yelt::DebugLog = yelt::Log{std::make_shared<const yelt::LineLogger>("[ORM]", [l = lines_](std::string_view line) {
      std::lock_guard lock(l->mu);
      l->all.emplace_back(line);
    })};
    yelt::Debug = true;
  }
  ~CapturedDebugLog() {
    yelt::DebugLog = saved_;
    yelt::Debug = debug_;
  }
  CapturedDebugLog(const CapturedDebugLog&) = delete;
  CapturedDebugLog& operator=(const CapturedDebugLog&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }

 private:
  struct Kept {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Kept> lines_;
  yelt::Log saved_;
  bool debug_;
};

}  // namespace yelt_testing
