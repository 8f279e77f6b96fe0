/*
 * Runs one yelt-cli command line and returns its exit code. The commands dsn, tag, snake, marks
 * and e2e are recognised by the first word and handed over before the drivers are registered or
 * the global flags parsed. The orm, exec and query commands come after those flags, since they
 * work on a driver and a source. For exec and query the source becomes a registered alias, a raw
 * statement runs on it through an Ormer, and Cell turns each column of a query's rows into text.
 */
#include "tools/yelt-cli/command/command.h"

#include <cstddef>
#include <memory>
#include <optional>

#include "framework/cx_boot/flags.h"

#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/raw_set.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tools/yelt-cli/command/dsn.h"
#include "tools/yelt-cli/command/e2e.h"
#include "tools/yelt-cli/command/marks.h"
#include "tools/yelt-cli/command/orm.h"
#include "tools/yelt-cli/command/tag.h"

namespace tools::yelt_cli::command {
namespace {

namespace sqldb = tavesk::components::yelt::sqldb;
namespace yelt = tavesk::components::yelt;

constexpr const char* kSynopsis =
    "usage: yelt-cli [-debug] -driver DRIVER -source SOURCE exec|query SQL [ARG...]\n"
    "       yelt-cli dsn -host HOST -user USER -password PASSWORD -db DATABASE [-args ARGS] [-dnstype ip|ruvo]\n"
    "       yelt-cli tag TEXT\n"
    "       yelt-cli snake NAME...\n"
    "       yelt-cli marks SQL\n"
    "       yelt-cli -driver DRIVER -source SOURCE orm syncdb|sqlall [FLAGS]\n"
    "       yelt-cli e2e -peers FILE [-debug] [-keep]\n\n";

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Takes the switch "-debug" (or "--debug") out of the flags before the command.
bool takeDebug(std::vector<std::string>& args) {
  bool debug = false;
  // The loop header has no increment because erasing moves the next argument into position i. For
  // "-driver sqlite3 -debug query" i goes from 0 to 2, "-debug" is erased there, and "query" then
  // ends the loop.
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "-debug" || a == "--debug") {
      debug = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Scanning ends at the command word, so a "-debug" among the statement's own arguments stays
    // there as data.
    if (a == "--" || a.empty() || a[0] != '-') break;
    // A flag written "-name value" takes the next argument with it.
    i += a.find('=') == std::string::npos ? 2 : 1;
  }
  return debug;
}

}  // namespace

std::string Cell(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "NULL";
    case sqldb::Kind::kText: return v.AsText();
    case sqldb::Kind::kTime: return sqldb::FormatDateTime(v.AsTime());
    // Numbers and bytes end up here, for example -3 or x'01'.
    default: return v.DebugString();
  }
}

int Run(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err) {
  if (!commandLine.empty()) {
    const std::vector<std::string> rest(commandLine.begin() + 1, commandLine.end());
    // These words count only in first place. "-driver sqlite3 dsn x" passes this block and is
    // refused further down as an unknown command.
    if (commandLine[0] == "dsn") return RunDsn(rest, out, err);
    if (commandLine[0] == "tag") return RunTag(rest, out, err);
    if (commandLine[0] == "snake") return RunSnake(rest, out, err);
    if (commandLine[0] == "marks") return RunMarks(rest, out, err);
    if (commandLine[0] == "e2e") return RunE2e(rest, out, err);
  }
  std::vector<std::string> args = commandLine;
  // The switch must be gone before Parse, because the flag set below does not declare it and would
  // report an unknown flag.
  const bool debug = takeDebug(args);
  sqldb::sqlite::Register();
  sqldb::mysql::Register();
  sqldb::postgres::Register();
  cx_boot::FlagSet flags("yelt-cli");
  // Drivers() is read while the help text is built, so the Register calls have to come before this
  // line.
  flags.AddText("driver", "", "the registered driver (" + Joined(sqldb::Drivers()) + ")");
  flags.AddText("source", "", "the driver's data source (for sqlite3 a file path or :memory:)");
  flags.SetHeader(kSynopsis);
  switch (flags.Parse(args)) {
    case cx_boot::FlagSet::Outcome::Help:
      out << flags.Usage();
      return 0;
    case cx_boot::FlagSet::Outcome::Error:
      err << "yelt-cli: " << flags.Message() << "\n" << flags.Usage();
      return 2;
    case cx_boot::FlagSet::Outcome::Ok:
      break;
  }
  // This branch comes before the check for a missing -driver, so RunOrm receives the driver and
  // source as given, even when empty.
  if (!flags.Rest().empty() && flags.Rest()[0] == "orm") {
    return RunOrm(flags.Get("driver"), flags.Get("source"), {flags.Rest().begin() + 1, flags.Rest().end()}, out, err);
  }
  // Used for command lines that parse but make no sense: they show the usage as a parse error
  // does, yet return 1 instead of 2.
  auto fail = [&](const std::string& problem) {
    err << "yelt-cli: " << problem << "\n" << flags.Usage();
    return 1;
  };
  const std::string& driverName = flags.Get("driver");
  const std::vector<std::string>& rest = flags.Rest();
  if (driverName.empty()) return fail("missing -driver");
  // The size check guards the reads of rest[0] and rest[1] below, and the iterator rest.begin() +
  // 2 as well.
  if (rest.size() < 2) return fail("missing the command (exec or query) and its SQL");
  const std::string& verb = rest[0];
  const std::string& sql = rest[1];
  if (verb != "exec" && verb != "query") return fail("unknown command \"" + verb + "\" (exec or query)");
  // The source is registered as the alias "default" and the statement runs through an Ormer's
  // raw query on it: the dialect's marks, the read/write split, and the query log with -debug.
  if (auto st = yelt::RegisterDataBase("default", driverName, flags.Get("source"), 2, 0); !st) {
    err << "yelt-cli: " << st.error().Text() << " (registered: " << Joined(sqldb::Drivers()) << ")\n";
    return 1;
  }
  // The lookup is dereferenced directly because the registration just above succeeded under this
  // name. The handle is kept so that it can be closed after the output is written.
  std::optional<sqldb::DB> db = *yelt::dataBaseCache.get("default")->DB;
  // This is a setting of the ORM as a whole, not of one Ormer, and it has to be in place before
  // the statement runs.
  yelt::Debug = debug;
  std::unique_ptr<yelt::orm> ormer = yelt::NewOrm();
  // Bound as text: the database converts them where the statement wants a number. The text is
  // the operator's own statement, run as given.
  const std::vector<yelt::FlatArg> bound(rest.begin() + 2, rest.end());
  // The raw set gets a plain pointer while ormer keeps ownership, so ormer has to live until the
  // statement is done.
  const yelt::rawSet raw(yelt::Sql::Trusted(sql), bound, ormer.get());
  int code = 0;
  if (verb == "exec") {
    auto r = raw.Exec();
    if (!r) {
      err << "yelt-cli: " << r.error().Text() << "\n";
      code = 1;
    } else {
      auto affected = r->RowsAffected();
      auto id = r->LastInsertId();
      // The statement has already succeeded here. If the driver cannot supply one of the two
      // numbers, its error text is printed in that place and the exit code stays 0.
      out << "rows affected: " << (affected ? std::to_string(*affected) : affected.error().Text()) << "\n";
      out << "last insert id: " << (id ? std::to_string(*id) : id.error().Text()) << "\n";
    }
  } else {
    std::vector<yelt::ParamsList> rows;
    auto n = raw.ValuesList(rows);
    if (!n) {
      err << "yelt-cli: " << n.error().Text() << "\n";
      code = 1;
    }
    for (const yelt::ParamsList& row : rows) {
      std::string text;
      // The separator goes before every column except the first, so a row of 42 and x prints as
      // "42 | x".
      for (size_t c = 0; c < row.size(); ++c) text += (c == 0 ? "" : " | ") + Cell(row[c]);
      out << text << "\n";
    }
  }
  (void)db->Close();
  // The result of Close is dropped, so the exit code speaks for the statement alone.
  return code;
}

}  // namespace tools::yelt_cli::command
