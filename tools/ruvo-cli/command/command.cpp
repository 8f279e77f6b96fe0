#include "tools/ruvo-cli/command/command.h"

#include "ruvoapi/helpers.h"

namespace tools::ruvo_cli::command {
namespace {

constexpr const char* kUsage =
    "usage: ruvo-cli <command>\n"
    "  version   the route client's version\n"
    "  state     base directory, route-update stamp and caller id\n";

}  // namespace

int Run(const std::vector<std::string>& args, ruvoapi::ClientState& state, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "version" && args.size() == 1) {
    out << ruvoapi::GetVersion() << "\n";
    return 0;
  }
  if (cmd == "state" && args.size() == 1) {
    const auto stamp = state.RouteUpdateStamp();
    out << "base directory: " << state.baseDir() << "\n"
        << "stamp: " << (stamp ? std::to_string(*stamp) : std::string("none")) << "\n"
        << "caller id: " << state.g_caller_modid.load() << "\n";
    return 0;
  }
  err << "ruvo-cli: unknown command or extra arguments: " << cmd << "\n" << kUsage;
  return 2;
}

}  // namespace tools::ruvo_cli::command
