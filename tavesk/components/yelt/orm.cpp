// The package's state, made at start in this order (one unit, so that the order holds): the
// first error value, the alias registry, the driver and dialect tables, the log, the default
// zone, then the remaining error values.
#include "tavesk/components/yelt/orm.h"

#include <cstdio>
#include <memory>

#include "framework/cx_common/date.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/errors.h"

namespace tavesk::components::yelt {
namespace {

// Builds the process-wide state the ORM reads, and formats its log lines. A driver name leads to
// its dialect in two lookups: "oci8" gives DROracle through drivers, then oracleDialect through
// dbBasers. Error values are told apart by the ErrorValue detail attached here, so an equal text
// without it does not match. A log line is assembled whole in Println and handed to the writer,
// which is writeStdout unless the logger was given another.
cx_common::Error errorValue(std::string_view name, cx_common::ErrorKind kind, std::string text) {
  return cx_common::Error(kind, std::move(text)).WithDetail(std::make_shared<const ErrorValue>(name));
}

void writeStdout(std::string_view line) {
  // One call per line: stdio locks the stream for it, so lines of concurrent callers never mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Without the flush a line would wait in stdio's buffer when output goes to a file or pipe, and
  // an abnormal exit would lose it.
  std::fflush(stdout);
}

dbBaseMysql mysqlDialect;
dbBaseSqlite sqliteDialect;
dbBaseOracle oracleDialect;
dbBasePostgres postgresDialect;
dbBaseTidb tidbDialect;

}  // namespace

using cx_common::ErrorKind;

const cx_common::Error ErrMissPK = errorValue("ErrMissPK", ErrorKind::kInvalidArgument, "missed pk value");

// Allocated and never deleted, so its destructor does not run at exit and code still running then
// finds a live registry.
_dbCache& dataBaseCache = *new _dbCache;

const std::map<std::string, DriverType, std::less<>> drivers = {
    {"mysql", DRMySQL},  {"sqlite3", DRSqlite},      {"oracle", DROracle}, {"oci8", DROracle},
    {"ora", DROracle},   {"postgres", DRPostgres},   {"tidb", DRTiDB},
};

// orm::Using looks a type up with at(), which throws when it is missing, so a type added to
// drivers needs an entry here too.
const std::map<DriverType, const dbBaser*> dbBasers = {
    {DRMySQL, &mysqlDialect},       {DRSqlite, &sqliteDialect}, {DROracle, &oracleDialect},
    {DRPostgres, &postgresDialect}, {DRTiDB, &tidbDialect},
};

Log DebugLog{std::make_shared<const LineLogger>("[ORM]")};

sqldb::TimeZone DefaultTimeLoc = sqldb::TimeZone::Local();

const cx_common::Error ErrTxHasBegan =
    errorValue("ErrTxHasBegan", ErrorKind::kInvalidArgument, "<Ormer.Begin> transaction already begin");
const cx_common::Error ErrTxDone =
    errorValue("ErrTxDone", ErrorKind::kInvalidArgument, "<Ormer.Commit/Rollback> transaction not begin");
const cx_common::Error ErrMultiRows =
    errorValue("ErrMultiRows", ErrorKind::kInvalidArgument, "<QuerySeter> return multi rows");
const cx_common::Error ErrNoRows = errorValue("ErrNoRows", ErrorKind::kNotFound, "<QuerySeter> no row found");
const cx_common::Error ErrStmtClosed =
    errorValue("ErrStmtClosed", ErrorKind::kInvalidArgument, "<QuerySeter> stmt already closed");
const cx_common::Error ErrArgs = errorValue("ErrArgs", ErrorKind::kInvalidArgument, "<Ormer> args error may be empty");
const cx_common::Error ErrNotImplement = errorValue("ErrNotImplement", ErrorKind::kInternal, "have not implement");

bool Debug = false;
int DefaultRowsLimit = 1000;
int DefaultRelsDepth = 2;

// ---- the line logger --------------------------------------------------------------------------

LineLogger::LineLogger(std::string prefix, Writer writer, cx_common::ClockPtr clock)
    : prefix_(std::move(prefix)),
      writer_(writer ? std::move(writer) : Writer(writeStdout)),
      clock_(cx_common::OrSystemClock(std::move(clock))) {}

void LineLogger::Println(std::string_view message) const {
  std::string line = prefix_;
  line += cx_common::FormatLayout(clock_->WallNow(), "%Y/%m/%d %H:%M:%S", cx_common::Zone::kLocal);
  line += ' ';
  line += message;
  // back() is valid even for an empty message, because the blank was appended just before.
  if (line.back() != '\n') line += '\n';
  writer_(line);
}

}  // namespace tavesk::components::yelt
