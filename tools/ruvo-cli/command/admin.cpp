/*
 * Turns the words after `route-key`, `route-table` and `node` into library requests and prints
 * what the library hands back. The three functions share one path: parse the arguments, fill a
 * request struct, call the library through the caller's transport, then read the result out of
 * that same struct. Parsing comes before any use of the transport, so a bad argument returns 2
 * with one line on `err` and sends nothing.
 */
#include "tools/ruvo-cli/command/admin.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "ruvoapi/anti_parallel.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_table.h"
#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {
namespace {

// ParseNumber narrows its result to int32_t, and these bounds keep that narrowing from changing a
// value.
constexpr long kMin = -2147483648L, kMax = 2147483647L;
constexpr float kAdminTimeout = 0.2f;

}  // namespace

int RunRouteKey(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                std::ostream& err) {
  // The size test guards the indexing: with a wrong count all three optionals stay empty, so one
  // check below covers both a missing word and a malformed one.
  const auto modid = args.size() == 3 ? ParseNumber(args[0], kMin, kMax) : std::nullopt;
  const auto cmd = args.size() == 3 ? ParseNumber(args[1], kMin, kMax) : std::nullopt;
  const auto key = args.size() == 3 ? ParseKey(args[2]) : std::nullopt;
  if (!modid || !cmd || !key) {
    err << "ruvo-cli: route-key takes MOD CMD KEY: two 32-bit integers and a 64-bit one\n";
    return 2;
  }
  ruvoapi::QOSREQUESTMDOLVEXTtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  req._key = *key;
  std::string text;
  const int32_t rc = ruvoapi::ApiAntiParallelGetRoute(transport, req, kAdminTimeout, text, nullptr);
  // A counted use would wait for this thread's next lookup: it goes now.
  ruvoapi::FlushThreadStatistics(transport, ruvoapi::gettid());
  // The route is printed whatever the code is, so a run that ends with code 7 still shows the
  // address held in `req`.
  out << "code: " << rc << "\nroute: " << req._host_ip << " " << req._host_port << "\ntext: " << Shown(text) << "\n";
  return rc == 0 || rc == 1 ? 0 : 1;
}

int RunRouteTable(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                  std::ostream& err) {
  const auto modid = args.size() == 2 ? ParseNumber(args[0], kMin, kMax) : std::nullopt;
  const auto cmd = args.size() == 2 ? ParseNumber(args[1], kMin, kMax) : std::nullopt;
  if (!modid || !cmd) {
    err << "ruvo-cli: route-table takes MOD CMD: two 32-bit integers\n";
    return 2;
  }
  ruvoapi::QOSREQUESTROUTETABLEtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  std::string text;
  const int32_t rc = ruvoapi::ApiGetRouteTable(transport, req, text);
  // Success prints the rows alone, without a code line, so the output can be read as one server
  // per line.
  if (rc != 0) {
    out << "code: " << rc << "\ntext: " << Shown(text) << "\n";
    return 1;
  }
  for (const auto& r : req._route_table) out << r._host_ip << ":" << r._host_port << "\n";
  return 0;
}

int RunNode(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
            std::ostream& err) {
  const bool add = !args.empty() && args[0] == "add";
  // The sizes include the verb: `add MOD CMD IP PORT` is five words and WEIGHT makes six, which
  // `del` does not accept.
  const bool shape = (add && (args.size() == 5 || args.size() == 6)) || (!args.empty() && args[0] == "del" && args.size() == 5);
  const auto modid = shape ? ParseNumber(args[1], kMin, kMax) : std::nullopt;
  const auto cmd = shape ? ParseNumber(args[2], kMin, kMax) : std::nullopt;
  const auto port = shape ? ParseNumber(args[4], 0, 65535) : std::nullopt;
  const auto weight = shape && args.size() == 6 ? ParseNumber(args[5], kMin, kMax) : std::nullopt;
  // An empty `weight` is an error only when a sixth word was given; with five words it means the
  // unweighted form.
  if (!modid || !cmd || !port || (args.size() == 6 && !weight)) {
    err << "ruvo-cli: node takes add|del MOD CMD IP PORT [WEIGHT] (WEIGHT with add only): 32-bit integers and a "
           "port of 0 to 65535\n";
    return 2;
  }
  ruvoapi::QOSREQUESTtag req;
  req._modid = *modid;
  req._cmd = *cmd;
  req._host_ip = args[3];
  req._host_port = static_cast<uint16_t>(*port);
  std::string text;
  // The test is for the presence of a weight, not its value, so a WEIGHT of 0 still takes the
  // weighted call.
  const int32_t rc = !add     ? ruvoapi::ApiRouteNodeDel(transport, req, kAdminTimeout, text)
                     : weight ? ruvoapi::ApiAddRouteNode(transport, req, *weight, kAdminTimeout, text)
                              : ruvoapi::ApiAddRouteNode(transport, req, kAdminTimeout, text);
  out << "code: " << rc << "\nflow: " << req._flow << "\ntext: " << Shown(text) << "\n";
  // Any status other than -9998 exits 0, even a nonzero one such as 5, so a caller has to read the
  // code line for the agent's verdict.
  return rc == -9998 ? 1 : 0;
}

}  // namespace tools::ruvo_cli::command
