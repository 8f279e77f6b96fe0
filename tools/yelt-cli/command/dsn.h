// yelt-cli's "dsn" command: the MySQL connection text the ORM makes of an address, shown with
// its password masked.
//
//   yelt-cli dsn -host H -user U -password P -db D [-args A] [-dnstype T]
//
// Prints the text and a line end, exit code 0; a usage error or an address the ORM refuses
// goes to `err` with exit code 1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::yelt_cli::command {

// Runs the words after "dsn".
int RunDsn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::yelt_cli::command
