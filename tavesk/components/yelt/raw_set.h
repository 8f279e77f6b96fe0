// Raw SQL: a text of the program's own (yelt::Sql) with its arguments, run on an Ormer's querier.
// The dialect rewrites the "?" marks; the arguments always go as parameters, never into the text.
//
//   rawSet rs(yelt::Sql("UPDATE job SET n = n + 1 WHERE id = ?"), {7}, &ormer);
//   auto r = rs.Exec();                 // rows affected, last insert id
//   auto again = rs.SetArgs({8});       // the same text, other arguments
//   auto p = rs.Prepare();              // a prepared statement: Exec(args), Close()
//
// A rawSet never changes and may be shared; a rawPrepare is used by one task at a time.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/db_write.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/querier.h"
#include "tavesk/components/yelt/sql.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"

namespace tavesk::components::yelt {

class rawPrepare;

class rawSet {
 public:
  // Run by `o`, which outlives it.
  rawSet(Sql query, std::vector<FlatArg> args, orm* o) : query_(std::move(query)), args_(std::move(args)), orm_(o) {}

  // Runs the text as a command with the arguments flattened (lists become several arguments,
  // times text in the alias's zone).
  cx_common::Result<sqldb::Result> Exec() const;
  // A new raw query with the same text and these arguments in place of the old ones.
  rawSet SetArgs(std::vector<FlatArg> args) const { return rawSet(query_, std::move(args), orm_); }
  // The text prepared on the Ormer's querier (under the query log when Debug is on).
  cx_common::Result<std::unique_ptr<rawPrepare>> Prepare() const;

 private:
  // The text with the dialect's marks.
  std::string text() const;

  Sql query_;
  std::vector<FlatArg> args_;
  orm* orm_;
};

// A prepared raw query.
class rawPrepare {
 public:
  explicit rawPrepare(std::unique_ptr<stmtQuerier> stmt) : stmt_(std::move(stmt)) {}

  // Runs the statement with `args` as given; ErrStmtClosed after Close.
  cx_common::Result<sqldb::Result> Exec(const Args& args);
  // Closes the statement; its result, on every call.
  cx_common::Status Close();

 private:
  std::unique_ptr<stmtQuerier> stmt_;
  bool closed_ = false;
};

}  // namespace tavesk::components::yelt
