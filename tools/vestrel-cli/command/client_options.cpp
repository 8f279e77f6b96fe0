/*
 * Turns the words after a client subcommand's name into a checked set of options, or into one line
 * telling what is wrong. A table ties each subcommand to its name and synopsis, and both the name
 * lookup and the usage text draw on it. Parsing adds the flags the subcommand takes, lets the flag
 * set split the words, then reads the texts back, converts them and checks ranges and
 * combinations. The first check that fails ends the parse, and the result still carries the usage
 * text. The token comes in as a parameter, so the environment is not read here.
 */
#include "tools/vestrel-cli/command/client_options.h"

#include <charconv>
#include <limits>

#include "framework/cx_boot/flags.h"
#include "vestrel/pkg/config/yaml_reader.h"

namespace tools::vestrel_cli::command {

namespace {

// One row of the subcommand table: the name is both what the user types and what error lines
// print, and the synopsis follows it in the usage header.
struct Named {
  ClientCommand command;
  const char* name;
  const char* synopsis;
};

// A new ClientCommand value needs a row here before it can be typed by name or shown with its own
// usage. The synopses spell the flags out by hand, so they have to be kept in step with the flags
// ParseClientCommand adds.
constexpr Named kCommands[] = {
    {ClientCommand::One, "one", "-config FILE -ns NS -svc SVC [-metadata k=v]...\n"
                                "prints the one instance that routing and load balancing choose"},
    {ClientCommand::All, "all", "-config FILE -ns NS -svc SVC\nprints every instance of the service"},
    {ClientCommand::Instances, "instances", "-config FILE -ns NS -svc SVC [-metadata k=v]...\n"
                                            "prints the instances that routing leaves"},
    {ClientCommand::Watch, "watch", "-config FILE -ns NS -svc SVC [-events N] [-wait DURATION]\n"
                                    "prints the instances, then every change until N events came or the wait is over"},
    {ClientCommand::Register, "register", "-config FILE -ns NS -svc SVC -host H -port P [-ttl S] [-weight W]\n"
                                          "registers an instance and prints its id"},
    {ClientCommand::Heartbeat, "heartbeat", "-config FILE -ns NS -svc SVC (-id ID | -host H -port P)\n"
                                            "sends one heartbeat of an instance"},
    {ClientCommand::Deregister, "deregister", "-config FILE -ns NS -svc SVC (-id ID | -host H -port P)\n"
                                              "takes an instance out of the registry"},
    {ClientCommand::Result, "result", "-config FILE -ns NS -svc SVC (-id ID | -host H -port P) "
                                      "[-status success|fail] [-code N] [-delay DURATION]\n"
                                      "reports how one call to an instance of the service went"},
    {ClientCommand::Quota, "quota", "-config FILE -ns NS -svc SVC [-label k=v]... [-amount N] [-count N]\n"
                                    "asks COUNT times for AMOUNT of the service's quota and prints each answer"},
};

const Named& Of(ClientCommand c) {
  for (const Named& n : kCommands) {
    if (n.command == c) return n;
  }
  // A value without a row gets the first one, so that there is a reference to return on every
  // path.
  return kCommands[0];
}

bool Uses(ClientCommand c, std::initializer_list<ClientCommand> set) {
  for (ClientCommand s : set) {
    if (s == c) return true;
  }
  return false;
}

// Reads a whole decimal text into Int and answers none unless it lies in [min, max], both ends
// included.
template <typename Int>
std::optional<Int> ParseInt(const std::string& s, Int min, Int max) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so "12ab" is caught by the end pointer
  // and not by ec. A number too big for Int sets ec, and a minus sign is refused for unsigned
  // types instead of wrapping round.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Fills `into` from "k=v" texts; the first one without "=" or with an empty key is the error.
std::optional<std::string> ParsePairs(const std::vector<std::string>& texts, const char* flag,
                                      std::map<std::string, std::string>& into) {
  for (const std::string& t : texts) {
    const size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return std::string("-") + flag + " " + t + ": want key=value";
    // Only the first "=" splits, so "zone=a=b" gives the key zone and the value "a=b", and "k="
    // gives an empty value. A key given twice keeps its last value.
    into[t.substr(0, eq)] = t.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

// The whole name has to match, case included: "one" is found, "One" and "on" are not.
std::optional<ClientCommand> ClientCommandNamed(std::string_view name) {
  for (const Named& n : kCommands) {
    if (name == n.name) return n.command;
  }
  return std::nullopt;
}

const char* ClientCommandName(ClientCommand command) { return Of(command).name; }

// Every return hands back the usage text, so the caller can print it for help and for errors
// alike. On an error the options may be half filled and are not meant to be used.
ParsedClientCommand ParseClientCommand(ClientCommand command, const std::vector<std::string>& args,
                                       std::optional<std::string> token) {
  using C = ClientCommand;
  const Named& named = Of(command);
  // These sets steer both which flags are added and which are read back below. Changing one moves
  // both ends together, so a flag is read only for a subcommand that has it.
  const bool routed = Uses(command, {C::One, C::Instances});
  const bool instance = Uses(command, {C::Register, C::Heartbeat, C::Deregister, C::Result});
  const bool byId = Uses(command, {C::Heartbeat, C::Deregister, C::Result});

  cx_boot::FlagSet flags(std::string("vestrel-cli ") + named.name);
  // Flags are taken as text and converted further down, where the range errors are worded. An
  // empty default stands for "not given", which keeps "-weight 0" apart from no -weight at all.
  flags.AddText("config", "", "the registry client's configuration file (YAML)");
  flags.AddText("ns", "", "namespace of the service");
  flags.AddText("svc", "", "name of the service");
  flags.AddText("timeout", "", "time-out of each call, as 500ms or 2s (default: the configured one)");
  if (routed) flags.AddList("metadata", "metadata key=value that routing matches");
  if (instance) {
    flags.AddText("host", "", "address of the instance");
    flags.AddText("port", "", "port of the instance");
  }
  // Register is not in this set: it has no -id flag, and giving one is an undefined-flag error.
  if (byId) flags.AddText("id", "", "id of the instance (instead of host and port)");
  if (command == C::Register) {
    flags.AddText("ttl", "", "seconds of a heartbeat health check (default: none)");
    flags.AddText("weight", "", "weight of the instance, 0 to 10000 (default: the registry's)");
  }
  if (command == C::Result) {
    flags.AddText("status", "success", "how the call went: success or fail");
    flags.AddText("code", "0", "return code of the call");
    flags.AddText("delay", "0s", "how long the call took");
  }
  if (command == C::Watch) {
    flags.AddText("events", "0", "end after this many events (0: at the end of the wait)");
    flags.AddText("wait", "10s", "the longest wait for events");
  }
  if (command == C::Quota) {
    flags.AddList("label", "label key=value of the request");
    flags.AddText("amount", "1", "tokens asked for by each call");
    flags.AddText("count", "1", "how many calls");
  }
  flags.SetHeader(std::string("usage: vestrel-cli ") + named.name + " " + named.synopsis + "\n\n");

  ParsedClientCommand out;
  // Taken after the last flag is added and the header is set, so that it shows both, and before
  // the first return, so that each result has it.
  out.usage = flags.Usage();
  // Marks the result as an error and returns a copy of it, so a check can end the parse in a
  // single statement.
  auto fail = [&](std::string message) {
    out.outcome = ParsedClientCommand::Outcome::Error;
    out.message = std::move(message);
    return out;
  };
  switch (flags.Parse(args)) {
    // Help leaves before the required flags are checked, so "one -h" works without -config.
    case cx_boot::FlagSet::Outcome::Help:
      out.outcome = ParsedClientCommand::Outcome::Help;
      return out;
    case cx_boot::FlagSet::Outcome::Error:
      return fail(flags.Message());
    case cx_boot::FlagSet::Outcome::Ok:
      break;
  }
  // No client subcommand takes plain arguments; the first one left over is named.
  if (!flags.Rest().empty()) return fail("unexpected argument " + flags.Rest().front());

  ClientOptions& o = out.options;
  o.command = command;
  o.configPath = flags.Get("config");
  o.ns = flags.Get("ns");
  o.svc = flags.Get("svc");
  if (o.configPath.empty()) return fail("-config is required");
  if (o.ns.empty()) return fail("-ns is required");
  if (o.svc.empty()) return fail("-svc is required");
  // Reads the named flag as a duration of 0 or more. The target is written only on success, and
  // the answer is the error text or none.
  auto duration = [&](const char* name, std::chrono::nanoseconds& into) -> std::optional<std::string> {
    auto d = vestrel::config::ParseDuration(flags.Get(name));
    if (!d || d->count() < 0) return std::string("-") + name + " " + flags.Get(name) + ": want a duration such as 500ms or 2s";
    into = *d;
    return std::nullopt;
  };
  if (!flags.Get("timeout").empty()) {
    std::chrono::nanoseconds t{0};
    if (auto e = duration("timeout", t)) return fail(*e);
    // The shared duration check lets 0 through, as -delay and -wait accept it, so the time-out has
    // to refuse it by itself.
    if (t.count() == 0) return fail("-timeout must be more than 0");
    o.timeout = t;
  }
  if (routed) {
    if (auto e = ParsePairs(flags.GetList("metadata"), "metadata", o.metadata)) return fail(*e);
  }
  if (instance) {
    o.host = flags.Get("host");
    // The lowest port taken is 1, so a port still at 0 means that none was given; the checks below
    // rely on this.
    if (!flags.Get("port").empty()) {
      auto p = ParseInt<int>(flags.Get("port"), 1, 65535);
      if (!p) return fail("-port " + flags.Get("port") + ": want a number from 1 to 65535");
      o.port = *p;
    }
    if (byId) o.id = flags.Get("id");
    const bool address = !o.host.empty() && o.port != 0;
    // Half an address doesn't count: -host without -port fails here just as no instance at all
    // does.
    if (o.id.empty() && !address) {
      return fail(byId ? "name the instance: -id, or -host and -port" : "-host and -port are required");
    }
    // Either half of an address next to an id is refused, so "-id i -host h" fails even without a
    // port.
    if (!o.id.empty() && (!o.host.empty() || o.port != 0)) return fail("name the instance by -id or by -host and -port, not both");
    // A call result carries no token. For the other three, a missing token becomes an empty
    // string.
    if (command != C::Result) o.token = token.value_or("");
  }
  if (command == C::Register) {
    if (!flags.Get("ttl").empty()) {
      auto t = ParseInt<int>(flags.Get("ttl"), 1, std::numeric_limits<int>::max());
      if (!t) return fail("-ttl " + flags.Get("ttl") + ": want a number of seconds above 0");
      o.ttl = *t;
    }
    if (!flags.Get("weight").empty()) {
      auto w = ParseInt<int>(flags.Get("weight"), 0, 10000);
      if (!w) return fail("-weight " + flags.Get("weight") + ": want a number from 0 to 10000");
      o.weight = *w;
    }
  }
  if (command == C::Result) {
    const std::string& status = flags.Get("status");
    if (status != "success" && status != "fail") return fail("-status " + status + ": want success or fail");
    o.failed = status == "fail";
    // The bounds are those of the type itself, so -7 passes and 2147483648 fails by overflow in
    // from_chars.
    auto code = ParseInt<int32_t>(flags.Get("code"), std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
    if (!code) return fail("-code " + flags.Get("code") + ": want a 32-bit number");
    o.code = *code;
    if (auto e = duration("delay", o.delay)) return fail(*e);
  }
  if (command == C::Watch) {
    // The default "0" takes the same path as a typed value; 0 is allowed and leaves the wait as
    // the only end.
    auto n = ParseInt<int>(flags.Get("events"), 0, 1000000);
    if (!n) return fail("-events " + flags.Get("events") + ": want a number from 0 to 1000000");
    o.events = *n;
    if (auto e = duration("wait", o.wait)) return fail(*e);
  }
  if (command == C::Quota) {
    if (auto e = ParsePairs(flags.GetList("label"), "label", o.labels)) return fail(*e);
    // Parsed as unsigned, so "-1" is refused and doesn't turn into a huge amount; "0" falls below
    // the minimum of 1.
    auto amount = ParseInt<uint32_t>(flags.Get("amount"), 1, std::numeric_limits<uint32_t>::max());
    if (!amount) return fail("-amount " + flags.Get("amount") + ": want a number above 0");
    o.amount = *amount;
    auto count = ParseInt<int>(flags.Get("count"), 1, 1000000);
    if (!count) return fail("-count " + flags.Get("count") + ": want a number from 1 to 1000000");
    o.count = *count;
  }
  // The outcome is still the Ok it started with.
  return out;
}

}  // namespace tools::vestrel_cli::command
