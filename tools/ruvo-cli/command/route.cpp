/*
 * Turns the arguments of the two route commands into one lookup request and prints its outcome.
 * RunRoute fills in the two ids and passes an empty name; RunRouteName passes a name and leaves
 * the ids as the request was built. Both end in Lookup, which makes the call, flushes this
 * thread's counts and picks the exit status.
 */
#include "tools/ruvo-cli/command/route.h"

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_lookup.h"
#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {
namespace {

int Lookup(ruvoapi::Transport& transport, ruvoapi::QOSREQUESTtag& req, const std::string& sname, float timeout,
           std::ostream& out) {
  std::string text;
  const int32_t rc = ruvoapi::ApiGetRoute(transport, req, sname, timeout, text, nullptr);
  // A counted use would wait for this thread's next lookup: it goes now.
  ruvoapi::FlushThreadStatistics(transport, ruvoapi::gettid());
  // A positive result also means that a server was chosen, so the test is on the sign and not on
  // 0.
  if (rc >= 0) {
    out << req._host_ip << ":" << req._host_port << "\n";
    return 0;
  }
  out << "code: " << rc << "\ntext: " << Shown(text) << "\n";
  return 1;
}

}  // namespace

int RunRoute(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
             std::ostream& err) {
  constexpr long kMin = -2147483648L, kMax = 2147483647L;
  const bool shapeOk = args.size() == 2 || (args.size() == 4 && args[2] == "--timeout");
  const auto modid = shapeOk ? ParseNumber(args[0], kMin, kMax) : std::nullopt;
  const auto cmd = shapeOk ? ParseNumber(args[1], kMin, kMax) : std::nullopt;
  // With `3 4 --wait 1` the seconds parse, but shapeOk is false and leaves both ids empty, so the
  // check below still refuses the line.
  const auto timeout = args.size() == 4 ? ParseSeconds(args[3]) : std::optional<float>(0.0f);
  if (!modid || !cmd || !timeout) {
    err << "ruvo-cli: route takes MOD CMD [--timeout T]: two 32-bit integers and seconds of 0 or more\n";
    return 2;
  }
  ruvoapi::QOSREQUESTtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  return Lookup(transport, req, std::string(), *timeout, out);
}

int RunRouteName(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                 std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) {
    err << "ruvo-cli: route-name takes NAME, a service name\n";
    return 2;
  }
  ruvoapi::QOSREQUESTtag req;
  return Lookup(transport, req, args[0], 0.0f, out);
}

}  // namespace tools::ruvo_cli::command
