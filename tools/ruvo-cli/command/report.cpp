/*
 * Reports one call result given as six strings: they are parsed, copied into a request, handed to
 * the library and, when it returns 0, flushed to the agent from the same thread. No request is
 * made until all the numbers parse.
 */
#include "tools/ruvo-cli/command/report.h"

#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {

int RunReport(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 6) {
    err << "ruvo-cli: report takes MOD CMD IP PORT RET USETIME\n";
    return 2;
  }
  constexpr long kMin = -2147483648L, kMax = 2147483647L;
  const auto modid = ParseNumber(args[0], kMin, kMax);
  const auto cmd = ParseNumber(args[1], kMin, kMax);
  // This range makes the later cast to uint16_t exact; 65536 would otherwise wrap to port 0.
  const auto port = ParseNumber(args[3], 0, 65535);
  const auto ret = ParseNumber(args[4], kMin, kMax);
  const auto usetime = ParseNumber(args[5], kMin, kMax);
  if (!modid || !cmd || !port || !ret || !usetime) {
    err << "ruvo-cli: report: MOD, CMD, RET and USETIME are 32-bit integers and PORT is 0 to 65535\n";
    return 2;
  }
  ruvoapi::QOSREQUESTtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  req._host_ip = args[2];
  req._host_port = static_cast<uint16_t>(*port);
  std::string text;
  const int32_t rc = ruvoapi::ApiRouteResultUpdate(transport, req, *ret, *usetime, text, nullptr);
  // A counted result would wait for this thread's next report: it goes now.
  if (rc == 0) ruvoapi::FlushThreadStatistics(transport, ruvoapi::gettid());
  // The text can end in a newline of its own, which would leave a blank line after it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  out << "code: " << rc << "\ntext: " << text << "\n";
  return rc == 0 ? 0 : 1;
}

}  // namespace tools::ruvo_cli::command
