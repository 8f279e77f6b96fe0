/*
 * Runs one SQL text through the ORM's own PostgreSQL dialect and prints the result, without
 * registering a database.
 */
#include "tools/yelt-cli/command/marks.h"

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/orm.h"

namespace tools::yelt_cli::command {

namespace yelt = tavesk::components::yelt;

int RunMarks(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: yelt-cli marks SQL\n";
    return 1;
  }
  // ReplaceMarks rewrites its argument in place, hence the copy.
  std::string query = args[0];
  yelt::dbBasers.at(yelt::DRPostgres)->ReplaceMarks(query);
  out << query << "\n";
  return 0;
}

}  // namespace tools::yelt_cli::command
