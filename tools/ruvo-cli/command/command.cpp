/*
 * Dispatches one command line: an optional leading `--port P` is stored in the shared client state
 * and removed, then the first remaining word picks the branch. The small commands are answered
 * here from the state and the caller table, while the others get the words after their name and do
 * their own argument checks. Their return value becomes the exit status, with 2 for a command line
 * that cannot be used.
 */
#include "tools/ruvo-cli/command/command.h"

#include <cerrno>
#include <cstdlib>

#include "ruvoapi/caller_table.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/transport.h"
#include "tools/ruvo-cli/command/admin.h"
#include "tools/ruvo-cli/command/exchange.h"
#include "tools/ruvo-cli/command/fallback.h"
#include "tools/ruvo-cli/command/key_range.h"
#include "tools/ruvo-cli/command/report.h"
#include "tools/ruvo-cli/command/route.h"
#include "tools/ruvo-cli/command/route_tm.h"

namespace tools::ruvo_cli::command {
namespace {

// Goes to `out` with status 0 when help is asked for, and to `err` with status 2 otherwise. The
// text is separate from the dispatch in Run, so a new command needs an entry in both.
constexpr const char* kUsage =
    "usage: ruvo-cli [--port P] <command>\n"
    "  --port P      the agent's base port (it listens on P, P+1 and P+2)\n"
    "  version       the route client's version\n"
    "  state         base directory, route-update stamp and caller id\n"
    "  caller-id     register this process in the caller table, print its id\n"
    "  caller-table  the caller table's next id and every slot in use\n"
    "  exchange CMD --timeout T\n"
    "                one datagram of command CMD to the agent: the code, the text, the reply in hex\n"
    "  static-route MOD CMD\n"
    "                a server of the service id from the agent's static route files\n"
    "  sid NAME      the service id of a service name (the agent, else its name files)\n"
    "  report MOD CMD IP PORT RET USETIME\n"
    "                the result of one call to IP:PORT of service MOD CMD, sent to the agent\n"
    "  route-tm MOD CMD --timeout T\n"
    "                a time-extended lookup of service MOD CMD: the result, the route, its tm_ext\n"
    "  route MOD CMD [--timeout T]\n"
    "                the server for the next call of service MOD CMD: IP:PORT, or the code and text\n"
    "  route-name NAME\n"
    "                the same for the service named NAME\n"
    "  route-key MOD CMD KEY\n"
    "                the node of KEY for service MOD CMD from the weight route map: the result, the route\n"
    "  route-key-range MOD KEY FUNID\n"
    "                the command id of KEY and FUNID by module MOD's key-range rules, and its route\n"
    "  route-table MOD CMD\n"
    "                every server of service MOD CMD in the weight route map, IP:PORT a line\n"
    "  node add|del MOD CMD IP PORT [WEIGHT]\n"
    "                add (with WEIGHT: weighted) or delete a server node at the agent\n";

// A base port whose three ports all lie in 1..65535.
bool ParsePort(const std::string& s, int32_t& port) {
  // strtol sets errno on overflow but does not clear it, so a value left by an earlier call would
  // reject a good port.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The agent uses P, P+1 and P+2, so 65533 is the highest base that fits, ending at 65535. `port`
  // is written only after this check passes.
  if (s.empty() || errno != 0 || *end != '\0' || v < 1 || v > 65533) return false;
  port = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int Run(const std::vector<std::string>& allArgs, ruvoapi::ClientState& state, std::ostream& out,
        std::ostream& err) {
  // A copy, because the `--port` pair is erased from it below.
  std::vector<std::string> args = allArgs;
  if (!args.empty() && args[0] == "--port") {
    int32_t port = 0;
    // The size test comes first so that a lone `--port` does not read past the end.
    if (args.size() < 2 || !ParsePort(args[1], port)) {
      err << "ruvo-cli: --port takes a port from 1 to 65533\n" << kUsage;
      return 2;
    }
    // The port has to be in the state before a branch below builds a Transport from it. Only a
    // leading `--port` is recognised; a later one is passed on as an argument of the command.
    state.SetRuvoPort(port);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  // A reference into `args`, valid because the vector is not changed from here on.
  const std::string& cmd = args[0];
  if ((cmd == "-h" || cmd == "--help") && args.size() == 1) {
    out << kUsage;
    return 0;
  }
  // The commands without arguments match only when they stand alone: `version x` falls through to
  // the last message, which is why that one mentions extra arguments.
  if (cmd == "version" && args.size() == 1) {
    out << ruvoapi::GetVersion() << "\n";
    return 0;
  }
  if (cmd == "state" && args.size() == 1) {
    const auto stamp = state.RouteUpdateStamp();
    // The stamp is optional and shows as "none" when there is none.
    out << "base directory: " << state.baseDir() << "\n"
        << "stamp: " << (stamp ? std::to_string(*stamp) : std::string("none")) << "\n"
        << "caller id: " << state.g_caller_modid.load() << "\n";
    return 0;
  }
  if (cmd == "caller-id" && args.size() == 1) {
    const int32_t id = ruvoapi::initCallerModid(state.baseDir(), state.clock());
    // The id is printed even when it is negative, which means failure; the exit status and `err`
    // tell the two apart.
    out << id << "\n";
    if (id >= 0) return 0;
    err << "ruvo-cli: no caller id in " << state.baseDir() << " (code " << id << ")\n";
    return 1;
  }
  if (cmd == "caller-table" && args.size() == 1) {
    ruvoapi::CNameIdMap table(state.baseDir(), state.clock());
    int32_t rc = table.init();
    int32_t next = 0;
    std::vector<ruvoapi::CallerEntry> slots;
    // The slots are listed only after a successful init, and `rc` carries the code of whichever
    // step failed into the message below.
    if (rc == 0) rc = table.listSlots(next, slots);
    if (rc != 0) {
      err << "ruvo-cli: cannot read the caller table in " << state.baseDir() << " (code " << rc << ")\n";
      return 1;
    }
    out << "next id: " << next << "\n";
    for (const auto& s : slots) out << "slot " << s.slot << ": id " << s.id << "\t" << s.path << "\t" << s.cmdline << "\n";
    return 0;
  }
  if (cmd == "exchange") {
    // A Transport is built inside the branches that use one, so `version` or `state` runs without
    // it.
    ruvoapi::Transport transport(state);
    return RunExchange({args.begin() + 1, args.end()}, transport, out, err);
  }
  // This command takes the state itself instead of a Transport.
  if (cmd == "static-route") return RunStaticRoute({args.begin() + 1, args.end()}, state, out, err);
  if (cmd == "sid") {
    ruvoapi::Transport transport(state);
    return RunSid({args.begin() + 1, args.end()}, transport, out, err);
  }
  if (cmd == "report") {
    ruvoapi::Transport transport(state);
    return RunReport({args.begin() + 1, args.end()}, transport, out, err);
  }
  if (cmd == "route" || cmd == "route-name") {
    ruvoapi::Transport transport(state);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return cmd == "route" ? RunRoute(rest, transport, out, err) : RunRouteName(rest, transport, out, err);
  }
  if (cmd == "route-tm") {
    ruvoapi::Transport transport(state);
    return RunRouteTm({args.begin() + 1, args.end()}, transport, out, err);
  }
  if (cmd == "route-key-range") {
    ruvoapi::Transport transport(state);
    return RunRouteKeyRange({args.begin() + 1, args.end()}, transport, out, err);
  }
  // The three commands implemented in admin.cpp share one Transport and one argument list without
  // the command's name, so `node add ...` arrives there with `add` as its first word.
  if (cmd == "route-key" || cmd == "route-table" || cmd == "node") {
    ruvoapi::Transport transport(state);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "node") return RunNode(rest, transport, out, err);
    return cmd == "route-key" ? RunRouteKey(rest, transport, out, err) : RunRouteTable(rest, transport, out, err);
  }
  // Reached by unknown words and by the argument-free commands when something follows them.
  err << "ruvo-cli: unknown command or extra arguments: " << cmd << "\n" << kUsage;
  return 2;
}

}  // namespace tools::ruvo_cli::command
