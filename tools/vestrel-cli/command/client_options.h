// The flags of vestrel-cli's subcommands that work through a registry client started from a
// configuration file:
//
//   one | instances   -config FILE -ns NS -svc SVC [-metadata k=v]...
//   all               -config FILE -ns NS -svc SVC
//   watch             -config FILE -ns NS -svc SVC [-events N] [-wait DURATION]
//   register          -config FILE -ns NS -svc SVC -host H -port P [-ttl S] [-weight W]
//   heartbeat         -config FILE -ns NS -svc SVC (-id ID | -host H -port P)
//   deregister        -config FILE -ns NS -svc SVC (-id ID | -host H -port P)
//   result            -config FILE -ns NS -svc SVC (-id ID | -host H -port P)
//                     [-status success|fail] [-code N] [-delay DURATION]
//   quota             -config FILE -ns NS -svc SVC [-label k=v]... [-amount N] [-count N]
//
// and -timeout DURATION on every one of them. The service token of the provider calls is read
// from the environment (VESTREL_SERVICE_TOKEN) so that it stays out of the process list.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::vestrel_cli::command {

enum class ClientCommand { One, All, Instances, Watch, Register, Heartbeat, Deregister, Result, Quota };

// The subcommand of that name; none for a name that is not one of them.
std::optional<ClientCommand> ClientCommandNamed(std::string_view name);
const char* ClientCommandName(ClientCommand command);

inline constexpr const char* kServiceTokenEnv = "VESTREL_SERVICE_TOKEN";

struct ClientOptions {
  ClientCommand command = ClientCommand::One;
  std::string configPath;
  std::string ns;
  std::string svc;
  // The time-out of each call to the client; none: the configured one.
  std::optional<std::chrono::nanoseconds> timeout;
  // one, instances: the metadata routing matches.
  std::map<std::string, std::string> metadata;
  // The instance of the provider calls and of a call result: by id, or by host and port.
  std::string id;
  std::string host;
  int port = 0;
  std::optional<int> ttl;
  std::optional<int> weight;
  std::string token;
  // result
  bool failed = false;
  int32_t code = 0;
  std::chrono::nanoseconds delay{0};
  // watch: end after this many events (0: at the end of the wait), or when the wait is over.
  int events = 0;
  std::chrono::nanoseconds wait = std::chrono::seconds(10);
  // quota
  std::map<std::string, std::string> labels;
  uint32_t amount = 1;
  int count = 1;
};

struct ParsedClientCommand {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  ClientOptions options;
  // Error: what was wrong, one line.
  std::string message;
  // The subcommand's usage text.
  std::string usage;
};

// The subcommand's flags (the arguments after its name); `token` is the value of
// VESTREL_SERVICE_TOKEN, or none.
ParsedClientCommand ParseClientCommand(ClientCommand command, const std::vector<std::string>& args,
                                       std::optional<std::string> token);

}  // namespace tools::vestrel_cli::command
