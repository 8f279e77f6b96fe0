// yelt-cli: runs one SQL statement through the SQL access layer and prints what it gives back.
#include <iostream>
#include <string>
#include <vector>

#include "tools/yelt-cli/command/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::yelt_cli::command::Run(args, std::cout, std::cerr);
}
