// ruvo-agent-standin: the route agent's stand-in as a program, for black-box runs of route
// clients in other processes. Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ruvoagent/files.h"
#include "testing/ruvoagent/standin.h"
#include "testing/support/program_args.h"

namespace {

constexpr const char* kUsage = R"(Usage: ruvo-agent-standin [flags]

A stand-in of the local route agent: three consecutive UDP ports on 127.0.0.1 that answer the
route client's datagrams from a script (echo when the script has no step for a command), record
every datagram, and keep the agent's shared files in a directory.

Flags:
  --base-port P        serve on P, P+1 and P+2 (default: the first free triple)
  --port-file FILE     write the base port to FILE once serving
  --dir DIR            the agent's file directory: the script's "files" are written there, and
                       the heartbeat file hb_map.bin is kept there
  --script FILE        JSON script of answers (and files); see testing/ruvoagent/README.md
  --record FILE        append every datagram received as a JSON line
  --strict             leave datagrams that are no well-formed request unanswered
  --heartbeat on|off   on: refresh the heartbeat while serving (the default); off: stamp it an
                       hour old, so clients judge the agent dead (needs --dir)
  -h, --help           print this text
)";

// Returns the exit status, so that main can write `return Usage(...)`. Status 2 marks a bad
// command line or script, 1 a failure while setting up; --help prints the same text to the
// standard output and returns 0.
int Usage(const std::string& error) {
  std::fprintf(stderr, "ruvo-agent-standin: %s\n\n%s", error.c_str(), kUsage);
  return 2;
}

// Gives nullopt when the file cannot be opened. An empty file gives an empty string, which main
// then treats like no script at all.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  testing_ruvoagent::Options options;
  std::string port_file, dir, script_text;
  bool heartbeat = true;
  testing_support::ProgramArgs args(argc, argv);
  std::string value;
  // All flags read into the one `value`, so each branch copies it out before the next flag
  // overwrites it.
  auto next = [&] { return args.Value(&value); };
  while (args.Next()) {
    const std::string& a = args.flag();
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--base-port") {
      int p = 0;
      size_t used = 0;
      try {
        if (next()) p = std::stoi(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // `used` stays 0 when the value is missing or stoi throws, and falls short of the length
      // when text follows the digits: "80x" gives 2 of 3. The limit is 65533 because the agent
      // also takes P+1 and P+2, and 65533 + 2 = 65535 is the last port.
      if (used == 0 || used != value.size() || p < 1 || p > 65533) return Usage("--base-port needs a port from 1 to 65533");
      options.base_port = p;
    } else if (a == "--port-file") {
      if (!next() || value.empty()) return Usage("--port-file needs a file name");
      port_file = value;
    } else if (a == "--dir") {
      if (!next() || value.empty()) return Usage("--dir needs a directory");
      dir = value;
    } else if (a == "--script") {
      if (!next() || value.empty()) return Usage("--script needs a file name");
      auto text = ReadFile(value);
      if (!text) return Usage("cannot read the script " + value);
      script_text = *text;
    } else if (a == "--record") {
      if (!next() || value.empty()) return Usage("--record needs a file name");
      options.record_path = value;
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a == "--heartbeat") {
      if (!next() || (value != "on" && value != "off")) return Usage("--heartbeat needs on or off");
      heartbeat = value == "on";
    } else {
      return Usage("unknown argument \"" + a + "\"");
    }
  }
  // The script is parsed before any file is written or port opened, so a bad one ends the program
  // without leaving anything behind.
  if (!script_text.empty()) {
    auto script = testing_ruvoagent::ParseScript(script_text);
    if (!script) return Usage(script.error().Text());
    options.script = std::move(*script);
  }

  // Block the stop signals before any thread starts, so that only sigwait receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask from the one that creates them. A signal that comes during the start
  // stays pending until sigwait takes it, instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared outside the block so that the heartbeat lives until main returns, after the agent has
  // stopped.
  std::unique_ptr<testing_ruvoagent::Heartbeat> beat;
  if (!dir.empty()) {
    testing_ruvoagent::AgentFiles files(dir);
    // The files are in place before the agent starts, so a client that gets an answer can already
    // read them. Without a script an empty JSON object stands in, as the text is parsed as JSON.
    if (auto st = testing_ruvoagent::WriteScriptFiles(script_text.empty() ? "{}" : script_text, files); !st) {
      std::fprintf(stderr, "ruvo-agent-standin: %s\n", st.error().Text().c_str());
      return 1;
    }
    beat = std::make_unique<testing_ruvoagent::Heartbeat>(files, heartbeat);
    if (auto st = beat->LastWrite(); !st) {
      std::fprintf(stderr, "ruvo-agent-standin: heartbeat: %s\n", st.error().Text().c_str());
      return 1;
    }
  } else if (!heartbeat) {
    // The hour-old stamp goes into a file in the directory, so without one there is nothing to
    // stamp.
    return Usage("--heartbeat off needs --dir");
  }

  // The options are moved from here on; the port actually taken, which may have been chosen by the
  // agent, comes from BasePort.
  auto agent = testing_ruvoagent::Agent::Start(std::move(options));
  if (!agent) {
    std::fprintf(stderr, "ruvo-agent-standin: %s\n", agent.error().Text().c_str());
    return 1;
  }
  std::printf("ruvo-agent-standin serving on 127.0.0.1:%d-%d, files %s, heartbeat %s\n", (*agent)->BasePort(),
              (*agent)->BasePort() + 2, dir.empty() ? "none" : dir.c_str(), heartbeat ? "on" : "off");
  // A standard output that is a pipe is buffered in full, so without the flush a waiting parent
  // would not see this line while the program serves.
  std::fflush(stdout);
  // Written only after Start has succeeded, so whoever finds the port in the file can send to it
  // at once.
  if (!port_file.empty() && !testing_support::WritePortFile(port_file, (*agent)->BasePort())) {
    std::fprintf(stderr, "ruvo-agent-standin: cannot write %s\n", port_file.c_str());
    return 1;
  }
  int sig = 0;
  // The main thread rests here until SIGINT or SIGTERM arrives, and then stops the agent in
  // ordinary code, not in a signal handler.
  sigwait(&stop_signals, &sig);
  (*agent)->Stop();
  return 0;
}
