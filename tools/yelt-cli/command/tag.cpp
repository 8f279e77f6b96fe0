/*
 * Prints how the ORM itself parses a field tag and makes snake-case names, with no model or
 * database involved. The tag command swaps the ORM's global log while it parses, so the log line
 * and the parsed result reach the same stream.
 */
#include "tools/yelt-cli/command/tag.h"

#include <memory>

#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/orm.h"

namespace tools::yelt_cli::command {

namespace yelt = tavesk::components::yelt;

int RunTag(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "usage: yelt-cli tag TEXT\n";
    return 1;
  }
  // The ORM's log line for an unsupported item goes where the rest of the answer goes.
  const yelt::Log saved = yelt::DebugLog;
  // Only Logger changes. The lambda refers to `out`, so DebugLog must be restored before this
  // function returns.
  yelt::DebugLog.Logger =
      std::make_shared<const yelt::LineLogger>("[ORM]", [&](std::string_view line) { out << line; });
  const yelt::structTag tag = yelt::parseStructTag(args[0]);
  yelt::DebugLog = saved;
  for (const auto& flag : tag.attrs) out << "flag " << flag << "\n";
  for (const auto& [name, value] : tag.tags) out << name << "(" << value << ")\n";
  return 0;
}

int RunSnake(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: yelt-cli snake NAME...\n";
    return 1;
  }
  for (const auto& name : args) out << yelt::snakeString(name) << "\n";
  return 0;
}

}  // namespace tools::yelt_cli::command
