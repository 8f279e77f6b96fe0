/*
 * Drives one ORM schema command from its name to an exit code. The command is looked up first,
 * then the models are entered and the source is registered as an alias. Only then are the flags
 * parsed, since Parse already rejects an alias that is not registered. The command object belongs
 * to the shared yelt::commands table, and Run follows Parse on that same object.
 */
#include "tools/yelt-cli/command/orm.h"

#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/ddl.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tools/yelt-cli/command/demo_models.h"

namespace tools::yelt_cli::command {

namespace yelt = tavesk::components::yelt;

int RunOrm(const std::string& driver, const std::string& source, const std::vector<std::string>& words,
           std::ostream& out, std::ostream& err, const std::function<cx_common::Status()>& registerModels) {
  // An empty `words` ends like an unknown name, so past this check words.begin() + 1 below is
  // valid.
  auto found = words.empty() ? yelt::commands.end() : yelt::commands.find(words[0]);
  if (found == yelt::commands.end()) {
    err << "yelt-cli: orm needs a command: ";
    for (auto it = yelt::commands.begin(); it != yelt::commands.end(); ++it) {
      err << (it == yelt::commands.begin() ? "" : " or ") << it->first;
    }
    err << "\n";
    return 2;
  }
  yelt::commander& cmd = *found->second;

  if (auto st = registerModels ? registerModels() : demo::RegisterDemoModels(); !st) {
    err << "yelt-cli: " << st.error().Text() << "\n";
    return 1;
  }
  if (!driver.empty()) {
    yelt::sqldb::sqlite::Register();
    yelt::sqldb::mysql::Register();
    yelt::sqldb::postgres::Register();
    if (auto st = yelt::RegisterDataBase("default", driver, source, 2, 0); !st) {
      err << "yelt-cli: " << st.error().Text() << "\n";
      return 1;
    }
  }

  auto parsed = cmd.Parse(std::vector<std::string>(words.begin() + 1, words.end()));
  if (!parsed) {
    err << "yelt-cli: " << parsed.error().Text() << "\n";
    if (parsed.error().Is(cx_common::ErrorKind::kInvalidArgument)) err << cmd.Usage();
    return 2;
  }
  // A successful Parse that holds false is a request for help, not a failure.
  if (!*parsed) {
    out << cmd.Usage();
    return 0;
  }
  cmd.SetOutput(out);
  if (auto st = cmd.Run(); !st) {
    // Tested before the general case, which would answer 1 on `err`.
    if (yelt::Is(st.error(), yelt::ErrNoModel)) {
      out << st.error().Text() << "\n";
      return 2;
    }
    err << "yelt-cli: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tools::yelt_cli::command
