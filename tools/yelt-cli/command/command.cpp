#include "tools/yelt-cli/command/command.h"

#include <charconv>
#include <optional>

#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tools/yelt-cli/command/dsn.h"

namespace tools::yelt_cli::command {
namespace {

namespace sqldb = tavesk::components::yelt::sqldb;

constexpr const char* kUsage =
    "usage: yelt-cli -driver DRIVER -source SOURCE exec|query SQL [ARG...]\n"
    "       yelt-cli dsn -host HOST -user USER -password PASSWORD -db DATABASE [-args ARGS] [-dnstype ip|ruvo]";

struct Line {
  std::string driver, source, verb, sql;
  std::vector<std::string> params;
};

// The command line read, or the message of what is wrong with it.
std::optional<Line> Parse(const std::vector<std::string>& args, std::string& problem) {
  Line line;
  bool haveDriver = false, haveSource = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.empty() || a[0] != '-' || a == "-") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "driver" && name != "source") {
      problem = "flag provided but not defined: -" + name;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        problem = "flag needs an argument: -" + name;
        return std::nullopt;
      }
      value = args[++i];
    }
    (name == "driver" ? line.driver : line.source) = *value;
    (name == "driver" ? haveDriver : haveSource) = true;
  }
  if (!haveDriver || line.driver.empty()) {
    problem = "missing -driver (one of the registered drivers)";
    return std::nullopt;
  }
  if (!haveSource) {
    problem = "missing -source";
    return std::nullopt;
  }
  if (i + 2 > args.size()) {
    problem = "missing the command and its SQL";
    return std::nullopt;
  }
  line.verb = args[i];
  line.sql = args[i + 1];
  if (line.verb != "exec" && line.verb != "query") {
    problem = "unknown command \"" + line.verb + "\" (exec or query)";
    return std::nullopt;
  }
  line.params.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
  return line;
}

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
  sqldb::sqlite::Register();
  std::string problem;
  std::optional<Line> line = Parse(args, problem);
  if (!line) {
    err << "yelt-cli: " << problem << "\n" << kUsage << "\n";
    return 1;
  }
  auto db = sqldb::Open(line->driver, line->source);
  if (!db) {
    err << "yelt-cli: " << db.error().Text() << " (registered: " << Joined(sqldb::Drivers()) << ")\n";
    return 1;
  }
  sqldb::Args bound(line->params.begin(), line->params.end());
  int code = 0;
  if (line->verb == "exec") {
    auto r = db->Exec(line->sql, bound);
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
    auto rows = db->Query(line->sql, bound);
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
