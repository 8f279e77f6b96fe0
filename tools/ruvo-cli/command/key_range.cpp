#include "tools/ruvo-cli/command/key_range.h"

#include "ruvoapi/client_state.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/mdolv_ext.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_lookup.h"
#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {

int RunRouteKeyRange(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                     std::ostream& err) {
  constexpr long kMin = -2147483648L, kMax = 2147483647L;
  const auto modid = args.size() == 3 ? ParseNumber(args[0], kMin, kMax) : std::nullopt;
  const auto key = args.size() == 3 ? ParseKey(args[1]) : std::nullopt;
  const auto funid = args.size() == 3 ? ParseNumber(args[2], kMin, kMax) : std::nullopt;
  if (!modid || !key || !funid) {
    err << "ruvo-cli: route-key-range takes MOD KEY FUNID: a 32-bit integer, a 64-bit one and a 32-bit one\n";
    return 2;
  }
  // The command id is shown on its own first; the lookup then computes it again from the same
  // rules, as a program's call does.
  int32_t cmdid = 0;
  std::string text;
  if (transport.state().g_mdolv_ext.CalcCmdid(*modid, *key, *funid, cmdid, text) != 0) {
    out << "code: " << ruvoapi::kNoRoute << "\ntext: " << Shown(text) << "\n";
    return 1;
  }
  out << "cmdid: " << cmdid << "\n";
  ruvoapi::QOSREQUESTMDOLVEXTtag req;
  req._modid = *modid;
  req._key = *key;
  req._funid = *funid;
  constexpr float kTimeout = 0.2f;
  const int32_t rc = ruvoapi::ApiGetRoute(transport, req, kTimeout, text, nullptr);
  // A counted use would wait for this thread's next lookup: it goes now.
  ruvoapi::FlushThreadStatistics(transport, ruvoapi::gettid());
  if (rc >= 0) {
    out << "route: " << req._host_ip << ":" << req._host_port << "\n";
    return 0;
  }
  out << "code: " << rc << "\ntext: " << Shown(text) << "\n";
  return 1;
}

}  // namespace tools::ruvo_cli::command
