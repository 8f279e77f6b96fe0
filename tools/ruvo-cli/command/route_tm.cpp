/*
 * Checks the four required arguments, makes one time-extended lookup and flushes this thread's
 * counts. It then prints the result, route, extension and text whether or not the lookup
 * succeeded, reading the route and the extension back from the request object.
 */
#include "tools/ruvo-cli/command/route_tm.h"

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/time_extended.h"
#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {

int RunRouteTm(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
               std::ostream& err) {
  constexpr long kMin = -2147483648L, kMax = 2147483647L;
  const auto modid = args.size() == 4 ? ParseNumber(args[0], kMin, kMax) : std::nullopt;
  const auto cmd = args.size() == 4 ? ParseNumber(args[1], kMin, kMax) : std::nullopt;
  // There is no default timeout: without the flag in third place the value stays empty and the
  // line is refused.
  const auto timeout = args.size() == 4 && args[2] == "--timeout" ? ParseSeconds(args[3]) : std::nullopt;
  if (!modid || !cmd || !timeout) {
    err << "ruvo-cli: route-tm takes MOD CMD --timeout T: two 32-bit integers and seconds of 0 or more\n";
    return 2;
  }
  ruvoapi::QOSREQUESTTMEXTtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  std::string text;
  const int32_t rc = ruvoapi::ApiGetRoute(transport, req, *timeout, text, nullptr);
  // A counted use would wait for this thread's next lookup: it goes now.
  ruvoapi::FlushThreadStatistics(transport, ruvoapi::gettid());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Newlines at the end of the text were trimmed above, so the output ends in exactly one.
  out << "code: " << rc << "\nroute: " << req._host_ip << " " << req._host_port << "\ntm_ext: " << req._tm_ext
      << "\ntext: " << text << "\n";
  // Results above 1 count as failures here, whereas `route` accepts any result of 0 or more.
  return rc == 0 || rc == 1 ? 0 : 1;
}

}  // namespace tools::ruvo_cli::command
