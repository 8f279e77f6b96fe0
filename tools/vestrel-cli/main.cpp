/*
 * Hands the arguments after the program's name, the standard streams and the client function to
 * the command runner, whose result becomes the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/vestrel-cli/client/client.h"
#include "tools/vestrel-cli/command/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tools::vestrel_cli::command::Run(args, std::cout, std::cerr, tools::vestrel_cli::client::RunClient);
}
