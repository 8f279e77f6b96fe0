/*
 * Turns one command line into one datagram and prints what came of it. The code is looked up in
 * the command table, and the entry found decides the request, its key, the size of the reply
 * buffer and whether a reply is awaited. All arguments are checked before the request is built, so
 * a rejected command line sends nothing.
 */
#include "tools/ruvo-cli/command/exchange.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tools/ruvo-cli/command/args.h"

namespace tools::ruvo_cli::command {
namespace {

// Base 0 lets strtol read 24, 0x18 and 030 as the same code. The empty string is turned away
// first, since strtol would stop at its end with 0 and it would pass as command 0.
std::optional<int32_t> ParseCode(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::string Hex(const char* bytes, int32_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < len; ++i) {
    // As unsigned char the byte 0xf0 stays 240; a signed char would shift to a negative index.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

int RunExchange(const std::vector<std::string>& args, ruvoapi::Transport& transport, std::ostream& out,
                std::ostream& err) {
  if (args.size() != 3 || args[1] != "--timeout") {
    err << "ruvo-cli: exchange takes CMD --timeout T\n";
    return 2;
  }
  const auto code = ParseCode(args[0]);
  const ruvoapi::CommandInfo* info = code ? ruvoapi::FindCommand(*code) : nullptr;
  if (info == nullptr) {
    err << "ruvo-cli: no command " << args[0] << " in the client's command table\n";
    return 2;
  }
  const auto timeout = ParseSeconds(args[2]);
  if (!timeout) {
    err << "ruvo-cli: the time-out is no number of seconds of 0 or more: " << args[2] << "\n";
    return 2;
  }
  const std::string req = ruvoapi::BuildRequest(*info, transport.KeyFor(*info));
  std::string text;
  std::string reply(static_cast<size_t>(info->replyBytes), '\0');
  int32_t got = 0;
  // A command with no reply bytes leaves `got` at 0, so its reply line is empty even on success.
  const int32_t rc = info->replyBytes == 0
                         ? transport.Send(req.data(), req.size(), text)
                         : transport.Send2RecvMatched(req.data(), req.size(), reply.data(), reply.size(), got,
                                                      *timeout, text);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  out << "code: " << rc << "\ntext: " << text << "\nreply: " << (rc == 0 ? Hex(reply.data(), got) : "") << "\n";
  return rc == 0 ? 0 : 1;
}

}  // namespace tools::ruvo_cli::command
