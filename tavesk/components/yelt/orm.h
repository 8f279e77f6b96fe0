// The ORM's switches, defaults and query log, and the tables every other part of it reads.
//
// All of it is set up when the package starts. Switches and defaults are written by the program
// only at its start, before any task uses the ORM (the lister sets Debug so), and read without
// locks afterwards; the tables never change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// A logger of whole lines: each line is the prefix, the local date "YYYY/MM/DD", a blank, the
// local time "HH:MM:SS", a blank and the message, ended by one line end. Lines reach the writer
// one at a time and whole, so lines of concurrent callers never mix. Safe for concurrent use when
// its writer is.
class LineLogger {
 public:
  // Receives one whole line, its line end included.
  using Writer = std::function<void(std::string_view line)>;
  // A null writer writes to standard output; a null clock is the system clock.
  explicit LineLogger(std::string prefix, Writer writer = nullptr, cx_common::ClockPtr clock = nullptr);

  // Writes `message` as one line (a line end it ends with is not doubled).
  void Println(std::string_view message) const;

 private:
  std::string prefix_;
  Writer writer_;
  cx_common::ClockPtr clock_;
};

// The ORM's log.
struct Log {
  std::shared_ptr<const LineLogger> Logger;
};

// ---- switches and defaults ------------------------------------------------------------------

// When true, Ormers pointed at an alias log every statement, and prepared inserts every run.
// Read when a querier is built, not per statement.
extern bool Debug;
// The query log and the ORM's warnings: standard output, prefix "[ORM]".
extern Log DebugLog;
// The row limit of a query set that sets none.
extern int DefaultRowsLimit;
// The relation depth used when a caller asks for related records without a depth.
extern int DefaultRelsDepth;
// The zone the engine falls back to: the process's local zone.
extern sqldb::TimeZone DefaultTimeLoc;

// ---- drivers ----------------------------------------------------------------------------------

// The kind of database an alias speaks to; 0 is none.
enum DriverType : int {
  DRMySQL = 1,
  DRSqlite = 2,
  DROracle = 3,
  DRPostgres = 4,
  DRTiDB = 5,
};

// Driver names to their types: "mysql", "sqlite3", "oracle", "oci8", "ora", "postgres", "tidb".
extern const std::map<std::string, DriverType, std::less<>> drivers;

class dbBaser;
// One dialect object per driver type, shared by every alias of that type.
extern const std::map<DriverType, const dbBaser*> dbBasers;

}  // namespace tavesk::components::yelt
