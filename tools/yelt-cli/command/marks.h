// yelt-cli's "marks" command: the placeholders PostgreSQL is sent.
//
//   yelt-cli marks SQL   prints SQL with its "?" marks numbered $1, $2, ... as the PostgreSQL
//                        dialect rewrites them (marks in literals, quoted names and comments stay)
//
// Exit code 0; a missing or extra argument gives 1 with the usage on `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::yelt_cli::command {

// Runs the words after "marks".
int RunMarks(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::yelt_cli::command
