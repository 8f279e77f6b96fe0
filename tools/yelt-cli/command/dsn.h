// yelt-cli's "dsn" command: the MySQL connection text the ORM makes of an address, shown with
// its password masked.
//
//   yelt-cli dsn -host H -user U -password P -db D [-args A] [-dnstype T]
//
// Prints the text and a line end, exit code 0. Flags are read as the other commands' are: a flag
// it does not know, or one without its value, gives exit code 2, "-h" the usage with 0; a stray
// argument or an address the ORM refuses gives 1. What went wrong is written to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::yelt_cli::command {

// Runs the words after "dsn".
int RunDsn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::yelt_cli::command
