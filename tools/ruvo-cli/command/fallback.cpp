/*
 * Answers two lookups by checking the arguments, asking the library and printing either the pair
 * found on `out` or the library's message on `err`. The static route comes from the client state
 * alone, while the name lookup goes through the transport, which may ask the agent.
 */
#include "tools/ruvo-cli/command/fallback.h"

#include "ruvoapi/agent_file.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/service_names.h"

namespace tools::ruvo_cli::command {
namespace {

// The client's message as one line.
void Message(std::ostream& err, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  err << text << "\n";
}

}  // namespace

int RunStaticRoute(const std::vector<std::string>& args, ruvoapi::ClientState& state, std::ostream& out,
                   std::ostream& err) {
  int32_t modid = 0;
  int32_t cmd = 0;
  // The count is tested first, so the short circuit keeps args[0] and args[1] from being read in a
  // shorter list. The strict parse refuses 007.
  if (args.size() != 2 || ruvoapi::IO_BASE::safe_atoi(args[0], modid) != 0 ||
      ruvoapi::IO_BASE::safe_atoi(args[1], cmd) != 0) {
    err << "ruvo-cli: static-route takes MOD CMD, two numbers\n";
    return 2;
  }
  std::string ip;
  uint16_t port = 0;
  std::string text;
  if (!state.g_static_route_mgr.GetRoute(modid, cmd, ip, port, text)) {
    Message(err, text);
    return 1;
  }
  out << ip << " " << port << "\n";
  return 0;
}

int RunSid(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "ruvo-cli: sid takes NAME\n";
    return 2;
  }
  int32_t modid = 0;
  int32_t cmd = 0;
  std::string text;
  bool switched = false;
  // The name lookup is given the time of the state's own clock.
  const auto now = static_cast<int32_t>(ruvoapi::WallSeconds(*transport.state().clock()));
  if (ruvoapi::ResolveSnameSid(transport, args[0], modid, cmd, 0.5f, now, text, switched) != 0) {
    Message(err, text);
    return 1;
  }
  out << modid << " " << cmd << "\n";
  return 0;
}

}  // namespace tools::ruvo_cli::command
