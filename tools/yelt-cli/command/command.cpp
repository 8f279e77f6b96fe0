#include "tools/yelt-cli/command/command.h"

#include <optional>

#include "framework/cx_boot/flags.h"

#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tools/yelt-cli/command/dsn.h"
#include "tools/yelt-cli/command/tag.h"

namespace tools::yelt_cli::command {
namespace {

namespace sqldb = tavesk::components::yelt::sqldb;

constexpr const char* kSynopsis =
    "usage: yelt-cli -driver DRIVER -source SOURCE exec|query SQL [ARG...]\n"
    "       yelt-cli dsn -host HOST -user USER -password PASSWORD -db DATABASE [-args ARGS] [-dnstype ip|ruvo]\n"
    "       yelt-cli tag TEXT\n"
    "       yelt-cli snake NAME...\n\n";

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::string Cell(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "NULL";
    case sqldb::Kind::kText: return v.AsText();
    case sqldb::Kind::kTime: return sqldb::FormatDateTime(v.AsTime());
    default: return v.DebugString();
  }
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "dsn") return RunDsn({args.begin() + 1, args.end()}, out, err);
  if (!args.empty() && args[0] == "tag") return RunTag({args.begin() + 1, args.end()}, out, err);
  if (!args.empty() && args[0] == "snake") return RunSnake({args.begin() + 1, args.end()}, out, err);
  sqldb::sqlite::Register();
  cx_boot::FlagSet flags("yelt-cli");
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
  auto fail = [&](const std::string& problem) {
    err << "yelt-cli: " << problem << "\n" << flags.Usage();
    return 1;
  };
  const std::string& driverName = flags.Get("driver");
  const std::vector<std::string>& rest = flags.Rest();
  if (driverName.empty()) return fail("missing -driver");
  if (rest.size() < 2) return fail("missing the command (exec or query) and its SQL");
  const std::string& verb = rest[0];
  const std::string& sql = rest[1];
  if (verb != "exec" && verb != "query") return fail("unknown command \"" + verb + "\" (exec or query)");
  auto db = sqldb::Open(driverName, flags.Get("source"));
  if (!db) {
    err << "yelt-cli: " << db.error().Text() << " (registered: " << Joined(sqldb::Drivers()) << ")\n";
    return 1;
  }
  // Bound as text: the database converts them where the statement wants a number.
  const sqldb::Args bound(rest.begin() + 2, rest.end());
  int code = 0;
  if (verb == "exec") {
    auto r = db->Exec(sql, bound);
    if (!r) {
      err << "yelt-cli: " << r.error().Text() << "\n";
      code = 1;
    } else {
      auto affected = r->RowsAffected();
      auto id = r->LastInsertId();
      out << "rows affected: " << (affected ? std::to_string(*affected) : affected.error().Text()) << "\n";
      out << "last insert id: " << (id ? std::to_string(*id) : id.error().Text()) << "\n";
    }
  } else {
    auto rows = db->Query(sql, bound);
    if (!rows) {
      err << "yelt-cli: " << rows.error().Text() << "\n";
      code = 1;
    } else {
      std::vector<sqldb::Value> row;
      while (rows->Next()) {
        if (auto st = rows->Scan(row); !st) {
          err << "yelt-cli: " << st.error().Text() << "\n";
          code = 1;
          break;
        }
        std::string text;
        for (size_t c = 0; c < row.size(); ++c) text += (c == 0 ? "" : " | ") + Cell(row[c]);
        out << text << "\n";
      }
      if (auto st = rows->Err(); !st) {
        err << "yelt-cli: " << st.error().Text() << "\n";
        code = 1;
      }
    }
  }
  (void)db->Close();
  return code;
}

}  // namespace tools::yelt_cli::command
