// yelt-cli's "tag" and "snake" commands: how the ORM reads a field's tag text, and the table
// names it makes of type names.
//
//   yelt-cli tag TEXT       prints "flag <name>" for each flag, then "<name>(<value>)" for each
//                           item with a value, both sorted by name; an item the ORM does not
//                           support prints the ORM's "unsupport orm tag" log line first
//   yelt-cli snake NAME...  prints the snake-case name of each NAME, one a line
//
// Exit code 0; a missing or extra argument gives 1 with the usage on `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::yelt_cli::command {

// Run the words after "tag" and after "snake".
int RunTag(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunSnake(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::yelt_cli::command
