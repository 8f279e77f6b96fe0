// What a database driver implements for the SQL access layer (sqldb.h), which registers its
// driver under a name with sqldb::Register.
//
// A driver opens connections; a connection prepares statements and begins transactions; a
// statement runs with bound arguments and gives a result or rows. The layer owns every object a
// driver hands it and calls Close on it exactly once before destroying it, in this order: rows
// before their statement, statements before their connection. A connection is used by one thread
// at a time (the layer's pool sees to that), and so are the objects it made; a driver needs no
// locking of its own beyond what its library needs between connections.
//
// Errors are cx_common::Error values with a kind: a statement the database refuses is
// kInvalidArgument (a syntax error, a constraint) or kInternal; a connection that broke is
// kUnavailable, and the connection then says so through IsValid. No exception may leave a driver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt::sqldb::driver {

// The outcome of a statement that returns no rows. It outlives its statement and connection (a
// driver reads the figures when the statement runs), and may be read from another thread.
class Result {
 public:
  virtual ~Result() = default;
  // The id the database gave the last inserted row (an error where the database has none).
  virtual cx_common::Result<int64_t> LastInsertId() = 0;
  // The number of rows the statement changed.
  virtual cx_common::Result<int64_t> RowsAffected() = 0;
};

// The rows of a query, read forwards once.
class Rows {
 public:
  virtual ~Rows() = default;
  // The names of the result's columns, in order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Reads the next row into `dest` (sized to the columns already): true with a row, false at
  // the end; an error when reading failed.
  virtual cx_common::Result<bool> Next(std::span<Value> dest) = 0;
  virtual cx_common::Status Close() = 0;
};

// A prepared statement of one connection.
class Stmt {
 public:
  virtual ~Stmt() = default;
  // The number of parameters, or -1 when the driver does not know it (the layer then leaves the
  // count to the database).
  virtual int NumInput() const = 0;
  virtual cx_common::Result<std::unique_ptr<Result>> Exec(std::span<const Value> args) = 0;
  // The rows stay valid until they are closed; the statement is not run again before that.
  virtual cx_common::Result<std::unique_ptr<Rows>> Query(std::span<const Value> args) = 0;
  virtual cx_common::Status Close() = 0;
};

// A transaction on its connection: the connection runs the statements of the transaction until
// Commit or Rollback, whichever comes, is called once.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual cx_common::Status Commit() = 0;
  virtual cx_common::Status Rollback() = 0;
};

// A connection to the database.
class Conn {
 public:
  virtual ~Conn() = default;
  // Prepares `query` with the driver's own placeholders.
  virtual cx_common::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
  virtual cx_common::Result<std::unique_ptr<Tx>> Begin() = 0;
  // False once the connection is known to be broken; the layer then closes it instead of
  // handing it out again.
  virtual bool IsValid() const { return true; }
  virtual cx_common::Status Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // A new connection for `dataSource` (the driver's own form: a path, a URL, key=value pairs).
  virtual cx_common::Result<std::unique_ptr<Conn>> Open(std::string_view dataSource) = 0;
};

}  // namespace tavesk::components::yelt::sqldb::driver
