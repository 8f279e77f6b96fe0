#include "tools/ruvo-cli/command/command.h"

#include <cerrno>
#include <cstdlib>

#include "ruvoapi/helpers.h"
#include "ruvoapi/transport.h"
#include "tools/ruvo-cli/command/exchange.h"

namespace tools::ruvo_cli::command {
namespace {

constexpr const char* kUsage =
    "usage: ruvo-cli [--port P] <command>\n"
    "  --port P  the agent's base port (it listens on P, P+1 and P+2)\n"
    "  version   the route client's version\n"
    "  state     base directory, route-update stamp and caller id\n"
    "  exchange CMD --timeout T\n"
    "            one datagram of command CMD to the agent: the code, the text, the reply in hex\n";

// A base port whose three ports all lie in 1..65535.
bool ParsePort(const std::string& s, int32_t& port) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || errno != 0 || *end != '\0' || v < 1 || v > 65533) return false;
  port = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int Run(const std::vector<std::string>& allArgs, ruvoapi::ClientState& state, std::ostream& out,
        std::ostream& err) {
  std::vector<std::string> args = allArgs;
  if (!args.empty() && args[0] == "--port") {
    int32_t port = 0;
    if (args.size() < 2 || !ParsePort(args[1], port)) {
      err << "ruvo-cli: --port takes a port from 1 to 65533\n" << kUsage;
      return 2;
    }
    state.SetRuvoPort(port);
    args.erase(args.begin(), args.begin() + 2);
  }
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
  if (cmd == "exchange") {
    ruvoapi::Transport transport(state);
    return RunExchange({args.begin() + 1, args.end()}, transport, out, err);
  }
  err << "ruvo-cli: unknown command or extra arguments: " << cmd << "\n" << kUsage;
  return 2;
}

}  // namespace tools::ruvo_cli::command
