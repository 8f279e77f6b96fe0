/*
 * Passes the arguments after the program name to Run and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/vabo-cli/command/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::vabo_cli::command::Run(args, std::cout, std::cerr);
}
