/*
 * Reads the routes of one service id from the agent's route table file and sends administrative
 * requests to the route agent. A table query tries the file, runs an ordinary route lookup if that
 * fails, and then tries the file once more. The requests to add or delete a node share one path:
 * NodeRequest() builds the bytes, NodeExchange() sends them, returns the answer's word at offset
 * 12 and puts the word at 16 into the request's flow. An exchange that fails becomes kNoRoute. The
 * overloads without a Transport use the global one.
 */
#include "ruvoapi/route_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "ruvoapi/agent_file.h"
#include "ruvoapi/anti_parallel.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "ruvoapi/route_lookup.h"

namespace ruvoapi {
namespace {

constexpr const char* kAdminSource = "qos_client";
// In seconds, for the two calls whose callers cannot pass a time-out: the lookup inside
// ApiGetRouteTable() and ApiRouteCofCycTm().
constexpr float kAdminTimeout = 0.2f;
// Each of these commands must be known to FindCommand(), whose result is dereferenced without a
// check.
constexpr int32_t kAddWeightedNode = 0x19;
constexpr int32_t kAddNode = 0x0c;
constexpr int32_t kDeleteNode = 0x0d;
constexpr int32_t kOutRouteTable = 0x0e;
constexpr int32_t kCycleTimes = 0x14;

std::string ParseFailedText() {
  // Saved first, because formatting the text may itself change errno.
  const int e = errno;
  return FormatCut(511, "FILE[%s] LINE[%d]:Parse Static Route Table Failed Or Cannot Find Route,errno:%d,%s\n",
                   kAdminSource, 3109, e, std::strerror(e));
}

// The request of a node operation: the header, the service id, the address word and the port.
std::string NodeRequest(Transport& transport, int32_t command, const QOSREQUESTtag& req, int32_t& key) {
  const CommandInfo& info = *FindCommand(command);
  key = transport.KeyFor(info);
  std::string buf = BuildRequest(info, key);
  WriteNodeWords(buf, req._modid, req._cmd, req._host_ip, req._host_port);
  return buf;
}

// On failure req._flow keeps its old value. The buffer starts zeroed, so a word beyond the end of
// a short answer reads as 0.
int32_t NodeExchange(Transport& transport, const std::string& request, QOSREQUESTtag& req, float timeout,
                     std::string& err, int32_t line) {
  char rsp[kShortAnswerBytes] = {};
  int32_t rspLen = 0;
  if (transport.Send2RecvMatched(request.data(), request.size(), rsp, sizeof rsp, rspLen, timeout, err, line) != 0) {
    return kNoRoute;
  }
  req._flow = LoadAt<int32_t>(rsp, 16);
  return LoadAt<int32_t>(rsp, 12);
}

}  // namespace

bool getRouteTb(ClientState& state, int32_t modid, int32_t cmd, std::vector<ROUTEtag>& routes, std::string& err) {
  struct stat st{};
  FileProblem why;
  const int fd = OpenAgentFile(state.FilePath(kWeightRouteMapFile), st, why);
  if (fd < 0) {
    // A refused file has no errno of its own, so EACCES stands in, printed with the text of the
    // refusal.
    const int e = why.refusal != nullptr ? EACCES : why.err;
    err = FormatCut(511, "FILE[%s] LINE[%d]:open static route table errno:%d,%s\n", kAdminSource, 3061, e,
                    why.refusal != nullptr ? why.refusal : std::strerror(e));
    return false;
  }
  // Emptied only once the file is open; if opening fails, the caller's routes stay as they were.
  routes.clear();
  LineReader lines(fd, kRouteTableLineBuffer);
  bool parsed = true;
  std::string_view line;
  while (parsed && lines.Next(line)) {
    int32_t v = 0;
    // The newline is a separator too, so a line end cannot become part of the port.
    const std::string_view seps = " \n";
    std::string_view field = NextField(line, seps);
    if (field.empty() || IO_BASE::safe_atoi(field, v) != 0) {
      parsed = false;
      break;
    }
    if (v != modid) continue;
    field = NextField(line, seps);
    if (field.empty() || IO_BASE::safe_atoi(field, v) != 0) {
      parsed = false;
      break;
    }
    if (v != cmd) continue;
    const std::string_view address = NextField(line, seps);
    field = NextField(line, seps);
    // The range is checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (address.empty() || field.empty() || IO_BASE::safe_atoi(field, v) != 0 || v < 0 || v > 65535) {
      parsed = false;
      break;
    }
    routes.push_back({std::string(address), static_cast<uint16_t>(v)});
  }
  ::close(fd);
  // Finding no row counts as a failure, and this is what makes ApiGetRouteTable() ask the agent.
  if (!parsed || lines.failed() || routes.empty()) {
    err = ParseFailedText();
    return false;
  }
  return true;
}

int32_t ApiGetRouteTable(Transport& transport, QOSREQUESTROUTETABLEtag& req, std::string& err) {
  if (req._modid < 1 || req._cmd < 1) {
    err = FormatPadded("[%s][%d]param error modid:%d or cmdid:%d <=0\n", kAdminSource, 3121, req._modid, req._cmd);
    return kInvalidSid;
  }
  ClientState& s = transport.state();
  if (getRouteTb(s, req._modid, req._cmd, req._route_table, err)) return 0;
  QOSREQUESTtag lookup;
  lookup._modid = req._modid;
  lookup._cmd = req._cmd;
  // The result is ignored, because only the file can supply the table: the second read below
  // decides.
  ApiGetRoute(transport, lookup, kAdminTimeout, err, nullptr);
  return getRouteTb(s, req._modid, req._cmd, req._route_table, err) ? 0 : kNoRoute;
}

int32_t ApiGetRouteTable(QOSREQUESTROUTETABLEtag& req, std::string& err) {
  return ApiGetRouteTable(Transport::Global(), req, err);
}

int32_t ApiAddRouteNode(Transport& transport, QOSREQUESTtag& req, int32_t weight, float timeout, std::string& err) {
  err.clear();
  int32_t key = 0;
  std::string request = NodeRequest(transport, kAddWeightedNode, req, key);
  // The weight follows the words that NodeRequest() writes, so it has to be stored before sending;
  // the overload without a weight uses another command.
  StoreAt(request, 36, weight);
  return NodeExchange(transport, request, req, timeout, err, 3288);
}

int32_t ApiAddRouteNode(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err) {
  err.clear();
  int32_t key = 0;
  const std::string request = NodeRequest(transport, kAddNode, req, key);
  return NodeExchange(transport, request, req, timeout, err, 3228);
}

int32_t ApiRouteNodeDel(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err) {
  err.clear();
  int32_t key = 0;
  const std::string request = NodeRequest(transport, kDeleteNode, req, key);
  return NodeExchange(transport, request, req, timeout, err, 3344);
}

int32_t ApiAddRouteNode(QOSREQUESTtag& req, int32_t weight, float timeout, std::string& err) {
  return ApiAddRouteNode(Transport::Global(), req, weight, timeout, err);
}

int32_t ApiAddRouteNode(QOSREQUESTtag& req, float timeout, std::string& err) {
  return ApiAddRouteNode(Transport::Global(), req, timeout, err);
}

int32_t ApiRouteNodeDel(QOSREQUESTtag& req, float timeout, std::string& err) {
  return ApiRouteNodeDel(Transport::Global(), req, timeout, err);
}

int32_t ApiOutRoutTable(Transport& transport, float timeout, std::string& err) {
  err.clear();
  QOSREQUESTtag all;
  all._host_ip = "127.0.0.1";
  int32_t key = 0;
  const std::string request = NodeRequest(transport, kOutRouteTable, all, key);
  char rsp[kShortAnswerBytes] = {};
  int32_t rspLen = 0;
  // Uses the plain exchange, not the matching one, so it has to check for itself that the answer
  // belongs to the request. A foreign answer gives kNoRoute and a text that quotes the key.
  if (transport.Send2Recv(request.data(), request.size(), rsp, sizeof rsp, rspLen, timeout, err) != 0) return kNoRoute;
  const auto header = ReadHeader(request.data(), request.size());
  if (!ReplyBelongs(*header, rsp, static_cast<size_t>(rspLen))) {
    err = InvalidReplyText(3398, key, rsp, rspLen, true);
    return kNoRoute;
  }
  return LoadAt<int32_t>(rsp, 12);
}

int32_t ApiOutRoutTable(float timeout, std::string& err) { return ApiOutRoutTable(Transport::Global(), timeout, err); }

int32_t ApiRouteCofCycTm(Transport& transport, const Route_CycTm& tm) {
  const CommandInfo& info = *FindCommand(kCycleTimes);
  std::string request = BuildRequest(info, transport.KeyFor(info));
  StoreAt(request, 16, int32_t{1});
  // Seven values follow the word at 16, at offsets 20, 24 and so on up to 44.
  for (size_t i = 0; i < 7; ++i) StoreAt(request, 20 + 4 * i, tm._cyc_tm[i]);
  char rsp[128] = {};
  int32_t rspLen = 0;
  // The caller gets no error text and learns only whether a matching answer came; what that answer
  // says is not looked at.
  std::string dropped;
  if (transport.Send2Recv(request.data(), request.size(), rsp, sizeof rsp, rspLen, kAdminTimeout, dropped) != 0) {
    return kNoRoute;
  }
  const auto header = ReadHeader(request.data(), request.size());
  return ReplyBelongs(*header, rsp, static_cast<size_t>(rspLen)) ? 0 : kNoRoute;
}

int32_t ApiRouteCofCycTm(const Route_CycTm& tm) { return ApiRouteCofCycTm(Transport::Global(), tm); }

}  // namespace ruvoapi
