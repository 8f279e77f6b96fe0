/*
 * Turns command-line words into a database alias and switches, then generates the registered
 * models' SQL and either runs it against the alias's database or prints it. Parse has to succeed
 * before Run: it stores the alias, and Run refuses to start without one. Both commands take their
 * statements from getDbCreateSQL, whose models and tables match by position while its indexes are
 * found by table name. The command objects live in one registry map and keep their state between
 * calls, so each Parse first clears what the last one left.
 */
#include "tavesk/components/yelt/commands.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_boot/flags.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/ddl.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/querier.h"

namespace tavesk::components::yelt {

namespace command_flags {

// Built anew for each call, so a Parse starts from the defaults and Usage works without any
// earlier Parse.
cx_boot::FlagSet syncDb() {
  cx_boot::FlagSet flags("orm command: syncdb");
  flags.AddText("db", "default", "DataBase alias name");
  flags.AddSwitch("force", "drop tables before create");
  flags.AddSwitch("v", "verbose info");
  return flags;
}

cx_boot::FlagSet sqlAll() {
  cx_boot::FlagSet flags("orm command: sqlall");
  flags.AddText("db", "default", "DataBase alias name");
  return flags;
}

// Parses `args` with `flags` and looks the named alias up into `al`; false on a help request.
cx_common::Result<bool> parse(cx_boot::FlagSet& flags, const std::vector<std::string>& args,
                              std::shared_ptr<const alias>& al) {
  switch (flags.Parse(args)) {
    // Help returns before the alias lookup, so it works even when no alias is registered.
    case cx_boot::FlagSet::Outcome::Help: return false;
    case cx_boot::FlagSet::Outcome::Error:
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, flags.Message());
    case cx_boot::FlagSet::Outcome::Ok: break;
  }
  try {
    // Every dialect looks aliases up alike: the engine's own lookup.
    al = dbBasers.at(DRMySQL)->getDbAlias(flags.Get("db"));
  } catch (const Panic& p) {
    // The lookup reports an unknown alias by throwing; it becomes an ordinary error here because
    // commands hand failures back to their caller.
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, p.Error().Message());
  }
  return true;
}

// `text` with four blanks before each of its lines.
std::string indented(const std::string& text) { return "    " + absl::StrReplaceAll(text, {{"\n", "\n    "}}); }

}  // namespace command_flags

// The stream is borrowed, not owned: one given to SetOutput must outlive the runs that write to
// it.
commander::commander() : out_(&std::cout) {}

// ---- syncdb -----------------------------------------------------------------------------------

cx_common::Result<bool> commandSyncDb::Parse(const std::vector<std::string>& args) {
  // Cleared before parsing, so after a failed Parse or a help request Run finds no alias instead
  // of the previous one. noInfo and rtOnError are not flags and keep their values.
  force = verbose = false;
  al.reset();
  cx_boot::FlagSet flags = command_flags::syncDb();
  auto ok = command_flags::parse(flags, args, al);
  if (!ok || !*ok) return ok;
  force = flags.GetSwitch("force");
  verbose = flags.GetSwitch("v");
  return true;
}

std::string commandSyncDb::Usage() const { return command_flags::syncDb().Usage(); }

cx_common::Status commandSyncDb::Run() {
  // This command needs an open database as well as an alias; sqlall only prints and checks the
  // alias alone.
  if (!al || !al->DB) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "syncdb: no database alias");
  std::ostream& out = *out_;
  // Everything is generated before the first statement runs: a model set that cannot be made
  // leaves the database as it is, its tables undropped.
  std::vector<std::string> drops;
  // drops[i] is later run for made->models[i], so both generators must yield the same models in
  // the same order.
  if (force) {
    auto made = getDbDropSQL(*al);
    if (!made) return cx_common::Fail(made.error());
    drops = std::move(*made);
  }
  auto made = getDbCreateSQL(*al);
  if (!made) return cx_common::Fail(made.error());

  dbWrapper db(*al->DB);
  const dbBaser* dialect = al->DbBaser;
  // A failed step: returned at once with rtOnError, else printed, and the next step runs.
  auto failed = [&](const cx_common::Error& e) -> cx_common::Status {
    // An error returned from here means stop; an OK means the failure was printed and the run goes
    // on. Callers therefore only pass a failed status up.
    if (rtOnError) return cx_common::Fail(e);
    out << "    " << e.Text() << "\n";
    return {};
  };
  // Runs one statement; `shown` is how -v prints it.
  auto exec = [&](const std::string& sql, const std::string& shown) -> cx_common::Status {
    auto r = db.Exec(sql, Args());
    // The statement is printed after it ran but before its error, so in the output a failure
    // stands below the SQL that caused it.
    if (verbose) out << shown;
    return r ? cx_common::Status() : failed(r.error());
  };

  if (force) {
    for (size_t i = 0; i < made->models.size(); ++i) {
      if (!noInfo) out << "drop table `" << made->models[i]->table << "`\n";
      if (auto st = exec(drops[i], "    " + drops[i] + "\n\n"); !st) return st;
    }
  }

  // Read after the drops, so dropped tables count as missing and are created again. A table whose
  // drop failed is still listed and is treated as existing.
  tableSet tables;
  if (auto st = dialect->GetTables(&db, tables); !st) {
    if (auto handled = failed(st.error()); !handled) return handled;
  }

  // Static, so that the reference taken in the loop can bind to it for a table without indexes.
  static const std::vector<dbIndex> kNoIndexes;
  for (size_t i = 0; i < made->models.size(); ++i) {
    const modelInfo* mi = made->models[i];
    auto found = made->indexes.find(mi->table);
    const std::vector<dbIndex>& indexes = found == made->indexes.end() ? kNoIndexes : found->second;

    if (tables.contains(mi->table)) {
      if (!noInfo) out << "table `" << mi->table << "` already exists, skip\n";
      // Without the table's columns nothing is added: every column would look missing.
      if (auto cols = dialect->GetColumns(&db, mi->table); !cols) {
        if (auto st = failed(cols.error()); !st) return st;
      } else {
        for (const fieldInfo* fi : mi->fields.fieldsDB) {
          // Only the name is compared: an existing column of another type stays as it is, and
          // columns unknown to the model are left alone.
          if (cols->contains(fi->column)) continue;
          if (!noInfo) out << "add column `" << fi->fullName << "` for table `" << mi->table << "`\n";
          const std::string sql = getColumnAddQuery(*al, *fi);
          if (auto st = exec(sql, "    " + sql + "\n"); !st) return st;
        }
      }
      // Indexes come after the columns, since an index may cover a column that was added just
      // above.
      for (const dbIndex& idx : indexes) {
        // Empty means the check itself failed and was printed; the index is then skipped, as it is
        // when it exists.
        std::optional<bool> exists;
        try {
          exists = dialect->IndexExists(&db, idx.Table, idx.Name);
        } catch (const Panic& p) {
          if (auto st = failed(p.Error()); !st) return st;
        }
        if (!exists || *exists) continue;
        if (!noInfo) out << "create index `" << idx.Name << "` for table `" << idx.Table << "`\n";
        if (auto st = exec(idx.SQL, "    " + idx.SQL + "\n"); !st) return st;
      }
      continue;
    }

    if (!noInfo) out << "create table `" << mi->table << "` \n";
    // The table comes before its indexes, which need it to exist. Without rtOnError the indexes
    // are tried even when the CREATE TABLE failed.
    std::vector<std::string> statements = {made->tables[i]};
    for (const dbIndex& idx : indexes) statements.push_back(idx.SQL);
    for (const std::string& sql : statements) {
      if (auto st = exec(sql, command_flags::indented(sql) + "\n"); !st) return st;
    }
    if (verbose) out << "\n";
  }
  // Without rtOnError this is OK even if statements failed; the failures are then only in the
  // output.
  return {};
}

// ---- sqlall -----------------------------------------------------------------------------------

cx_common::Result<bool> commandSQLAll::Parse(const std::vector<std::string>& args) {
  al.reset();
  cx_boot::FlagSet flags = command_flags::sqlAll();
  return command_flags::parse(flags, args, al);
}

std::string commandSQLAll::Usage() const { return command_flags::sqlAll().Usage(); }

cx_common::Status commandSQLAll::Run() {
  if (!al) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "sqlall: no database alias");
  auto made = getDbCreateSQL(*al);
  if (!made) return cx_common::Fail(made.error());
  std::vector<std::string> texts;
  for (size_t i = 0; i < made->models.size(); ++i) {
    std::string text = made->tables[i];
    if (auto found = made->indexes.find(made->models[i]->table); found != made->indexes.end()) {
      // A model's statements are separated by a line break and models by an empty line: a first
      // table with one index and a second without give "T0\nI0\n\nT1\n".
      for (const dbIndex& idx : found->second) text += "\n" + idx.SQL;
    }
    texts.push_back(std::move(text));
  }
  *out_ << absl::StrJoin(texts, "\n\n") << "\n";
  return {};
}

// ---- the registry -----------------------------------------------------------------------------

std::map<std::string, std::unique_ptr<commander>, std::less<>>& commands = *[] {
  // Allocated and not deleted, so the commands stay usable while other static objects are
  // destroyed at exit. The reference is bound during static initialisation, so initialisers in
  // other source files must not rely on it.
  auto* m = new std::map<std::string, std::unique_ptr<commander>, std::less<>>;
  m->emplace("syncdb", std::make_unique<commandSyncDb>());
  m->emplace("sqlall", std::make_unique<commandSQLAll>());
  return m;
}();

}  // namespace tavesk::components::yelt
