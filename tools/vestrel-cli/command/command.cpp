/*
 * Picks the command named by the first argument, runs it and answers the exit status. The client
 * subcommands have their flags parsed first and then go to the runner the caller passed in, while
 * hash and config are handled without it. Output goes to the streams given, so the commands can be
 * run inside a test as well as from a program. An empty or unknown command line ends in the
 * general usage text and status 2.
 */
#include "tools/vestrel-cli/command/command.h"

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/algorithm/hash/hash.h"
#include "vestrel/pkg/config/cli.h"

namespace tools::vestrel_cli::command {

namespace {

constexpr const char* kUsage =
    "usage: vestrel-cli hash <murmur3|fnv1> <text> [seed]\n"
    "       vestrel-cli config <file>\n"
    "       vestrel-cli one|all|instances|watch -config FILE -ns NS -svc SVC [flags]\n"
    "       vestrel-cli register|heartbeat|deregister|result -config FILE -ns NS -svc SVC [flags]\n"
    "       vestrel-cli quota -config FILE -ns NS -svc SVC [-label k=v]... [-amount N] [-count N]\n"
    "       vestrel-cli <command> -h   prints the flags of a command\n";

// Takes a plain decimal from 0 to 4294967295. A sign, trailing characters, an empty text or
// 4294967296 all give none.
std::optional<uint32_t> ParseSeed(const std::string& s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int Hash(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // args[0] is the word "hash" itself, so three entries mean no seed and four mean one.
  if (args.size() < 3 || args.size() > 4) {
    err << kUsage;
    return 2;
  }
  const std::string& kind = args[1];
  const std::string& text = args[2];
  if (kind == "fnv1") {
    // A seed is refused, not ignored, so that nobody takes the result for a seeded hash.
    if (args.size() == 4) {
      err << "vestrel-cli: fnv1 takes no seed\n" << kUsage;
      return 2;
    }
    // The width of 18 counts the "0x", which leaves 16 digits padded with zeros: 0 prints as
    // 0x0000000000000000.
    out << fmt::format("{:#018x}\n", vestrel::algorithm::HashStr(text));
    return 0;
  }
  if (kind != vestrel::algorithm::hash::kMurmur3) {
    err << "vestrel-cli: unknown hash " << kind << "\n" << kUsage;
    return 2;
  }
  uint32_t seed = 0;
  if (args.size() == 4) {
    std::optional<uint32_t> s = ParseSeed(args[3]);
    if (!s) {
      err << "vestrel-cli: seed " << args[3] << " is not a number in [0, 4294967295]\n";
      return 2;
    }
    seed = *s;
  }
  // From here on the command line was good, so a failure is status 1 and prints no usage.
  cx_common::Result<vestrel::algorithm::hash::HashFunc> fn = vestrel::algorithm::hash::GetHashFunc(kind);
  if (!fn) {
    err << "vestrel-cli: " << fn.error().Text() << "\n";
    return 1;
  }
  cx_common::Result<uint64_t> h = (*fn)(text, seed);
  if (!h) {
    err << "vestrel-cli: " << h.error().Text() << "\n";
    return 1;
  }
  out << fmt::format("{:#018x}\n", *h);
  return 0;
}

int RunClientCommand(ClientCommand command, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err, const ClientRunner& client) {
  const char* token = std::getenv(kServiceTokenEnv);
  // args[0] is the subcommand's name and is skipped; the caller has matched it, so the range is
  // valid. An unset variable is passed as none.
  ParsedClientCommand parsed = ParseClientCommand(command, {args.begin() + 1, args.end()},
                                                  token ? std::optional<std::string>(token) : std::nullopt);
  switch (parsed.outcome) {
    case ParsedClientCommand::Outcome::Help:
      out << parsed.usage;
      return 0;
    case ParsedClientCommand::Outcome::Error:
      err << "vestrel-cli " << ClientCommandName(command) << ": " << parsed.message << "\n\n" << parsed.usage;
      return 2;
    case ParsedClientCommand::Outcome::Ok:
      break;
  }
  // Checked only after the parse, so help and usage errors work the same with no runner given.
  if (!client) {
    err << "vestrel-cli: " << ClientCommandName(command) << " needs a registry client, which this build lacks\n";
    return 1;
  }
  return client(parsed.options, out, err);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ClientRunner& client) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    out << kUsage;
    return 0;
  }
  if (!args.empty()) {
    // A name that is not a client subcommand falls through to the commands below.
    if (auto command = ClientCommandNamed(args[0])) return RunClientCommand(*command, args, out, err, client);
  }
  if (!args.empty() && args[0] == "hash") return Hash(args, out, err);
  if (!args.empty() && args[0] == "config") {
    if (args.size() != 2) {
      err << kUsage;
      return 2;
    }
    return vestrel::config::RunConfigCommand(args[1], out, err);
  }
  err << kUsage;
  return 2;
}

}  // namespace tools::vestrel_cli::command
