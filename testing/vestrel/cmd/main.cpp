// vestrel-standin: the registry stand-in as a program, for tests and runs in other processes.
// Serves until SIGINT or SIGTERM; SIGHUP restarts it on the same port with the same table.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/program_args.h"
#include "testing/support/signal_pipe.h"
#include "testing/vestrel/standin.h"

namespace {

// Usage prints this text after its error line, so messages may refer to "the rules below". The
// option names here are matched by hand in main, ParseFault and Allow; a change in one place needs
// the same change in the other.
constexpr const char* kUsage = R"(Usage: vestrel-standin [flags]

A local stand-in of the service registry's gRPC services (v1.VestrelGRPC, v1.DynamicWeightGRPC,
api.v2.grpc.VestrelGRPC) and of its monitor (v1.GrpcAPI), with refusals and fault injection, over
plain text on loopback.

Flags:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free port)
  --port-file FILE       write the bound port to FILE once listening
  --seed FILE            fill the service table from FILE (YAML, "services:" list)
  --record FILE          append one JSON line per call to FILE
  --log-instances        print a line for every registration, heartbeat and deregistration
                         accepted: "instance register|heartbeat|deregister NAMESPACE/SERVICE
                         HOST:PORT ttl=S at=UNIX-MS"
  --app-id ID            check request signatures made for this app id; the token is read from
                         VESTREL_STANDIN_APP_TOKEN so that it stays out of the process list
  --advertise-watch      the stand-in's own instances carry metadata discover: v2
  --advertise-increment  ... and increment: true
  --beat-interval-ms N   shortest interval between two beats of one instance (default 1000)
  --allow RULE           switch a refusal off; repeatable. RULE: service-token, signature,
                         request-id, existing-instance, unknown-instance, health-check,
                         beat-rate, unknown-service
  --fault FAULT          inject a fault; repeatable. FAULT: METHOD[@NAMESPACE/SERVICE]:KIND with
                         KIND one of delay=MS, code=N, no-answer, other-key,
                         malformed=class500|unknown-type|no-service|wrong-revision,
                         end-stream=STATUS, drop; METHOD "*" matches every method
  -h, --help             print this text
)";

// Returns the exit status 2 for main to pass on, which sets a bad command line apart from failures
// while starting or running, which exit with 1.
int Usage(const std::string& error) {
  std::fprintf(stderr, "vestrel-standin: %s\n\n%s", error.c_str(), kUsage);
  return 2;
}

// Splits at the last colon, so a host that itself contains colons keeps them. `host`, and at times
// `port`, is already written when the function returns false, so callers must not use them after a
// failure.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  // Five digits at most keep std::stoi from throwing; a value such as 70000 gets through here and
  // is refused by the range check at the end.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(p);
  return *port <= 65535;
}

// Takes unsigned decimal digits only. With at most 12 of them the value always fits a long long,
// so std::stoll cannot throw; callers apply their own upper limits.
bool ParseNumber(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoll(text);
  return true;
}

// Reads METHOD[@NAMESPACE/SERVICE]:KIND[=VALUE]. "*@ns/svc:delay=50" gives method "*", key
// "ns/svc" and a delay of 50 ms. On failure the fault may be partly filled, so the caller has to
// discard it.
bool ParseFault(const std::string& text, testing_vestrel::Fault* f) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string target = text.substr(0, colon);
  std::string kind = text.substr(colon + 1);
  // The key is copied out before the resize cuts it from target. Without an "@" the key keeps its
  // default.
  if (size_t at = target.find('@'); at != std::string::npos) {
    f->key = target.substr(at + 1);
    target.resize(at);
  }
  f->method = target;
  std::string value;
  if (size_t eq = kind.find('='); eq != std::string::npos) {
    value = kind.substr(eq + 1);
    kind.resize(eq);
  }
  long long n = 0;
  using testing_vestrel::FaultKind;
  // A known kind with a bad value matches no later branch either and ends in the final else, so
  // "delay=abc" is refused just like an unknown kind.
  if (kind == "delay" && ParseNumber(value, &n)) {
    f->kind = FaultKind::kDelay;
    f->delay = std::chrono::milliseconds(n);
  } else if (kind == "code" && ParseNumber(value, &n) && n <= 0xFFFFFFFFll) {
    f->kind = FaultKind::kCode;
    // Kinds that take no value insist on an empty one, so "no-answer=5" is an error instead of
    // being silently accepted.
    f->code = static_cast<uint32_t>(n);
  } else if (kind == "no-answer" && value.empty()) {
    f->kind = FaultKind::kNoAnswer;
  } else if (kind == "other-key" && value.empty()) {
    f->kind = FaultKind::kOtherKey;
  } else if (kind == "malformed") {
    f->kind = FaultKind::kMalformed;
    if (value == "class500") {
      f->malformed = testing_vestrel::MalformedKind::kClass500;
    } else if (value == "unknown-type") {
      f->malformed = testing_vestrel::MalformedKind::kUnknownType;
    } else if (value == "no-service") {
      f->malformed = testing_vestrel::MalformedKind::kNoService;
    } else if (value == "wrong-revision") {
      f->malformed = testing_vestrel::MalformedKind::kWrongRevision;
    } else {
      return false;
    }
  } else if (kind == "end-stream" && ParseNumber(value, &n) && n <= 16) {
    f->kind = FaultKind::kEndStream;
    f->status = static_cast<int>(n);
  } else if (kind == "drop" && value.empty()) {
    f->kind = FaultKind::kDrop;
  } else {
    return false;
  }
  return true;
}

// Clears the one flag that belongs to the rule and leaves the others, so repeated --allow flags
// add up. An unknown name changes nothing and returns false.
bool Allow(const std::string& rule, testing_vestrel::Refusals* r) {
  // The table holds addresses inside the caller's object, so it is built anew on each call and
  // cannot be static.
  const std::pair<const char*, bool*> rules[] = {
      {"service-token", &r->serviceToken},         {"signature", &r->signature},
      {"request-id", &r->requestId},               {"existing-instance", &r->existingInstance},
      {"unknown-instance", &r->unknownInstance},   {"health-check", &r->healthCheck},
      {"beat-rate", &r->beatRate},                 {"unknown-service", &r->unknownService},
  };
  for (const auto& [name, flag] : rules) {
    if (rule == name) {
      *flag = false;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  testing_vestrel::StandinOptions options;
  std::string portFile, seedFile;
  std::vector<testing_vestrel::Fault> faults;
  testing_support::ProgramArgs args(argc, argv);
  std::string value;
  // Fetches the argument of the current flag into `value`. Each branch calls it first in its
  // condition, because short-circuit evaluation then keeps a stale value from an earlier flag from
  // being read.
  auto next = [&] { return args.Value(&value); };
  while (args.Next()) {
    const std::string& a = args.flag();
    long long n = 0;
    if (a == "-h" || a == "--help") {
      // Help that was asked for goes to stdout with status 0, whereas Usage writes to stderr.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      if (!next() || !ParseListen(value, &options.host, &options.port)) return Usage("--listen needs HOST:PORT");
    } else if (a == "--port-file") {
      if (!next() || value.empty()) return Usage("--port-file needs a file name");
      portFile = value;
    } else if (a == "--seed") {
      if (!next() || value.empty()) return Usage("--seed needs a file name");
      seedFile = value;
    } else if (a == "--record") {
      if (!next() || value.empty()) return Usage("--record needs a file name");
      options.recordPath = value;
    } else if (a == "--app-id") {
      if (!next() || value.empty()) return Usage("--app-id needs an id");
      options.appId = value;
    } else if (a == "--log-instances") {
      options.instanceLog = [](const std::string& line) {
        std::printf("instance %s\n", line.c_str());
        // A pipe or file makes stdout fully buffered; without the flush a process reading the
        // output would see these lines late.
        std::fflush(stdout);
      };
    } else if (a == "--advertise-watch") {
      options.advertiseWatch = true;
    } else if (a == "--advertise-increment") {
      options.advertiseIncrement = true;
    } else if (a == "--beat-interval-ms") {
      if (!next() || !ParseNumber(value, &n)) return Usage("--beat-interval-ms needs a number");
      options.beatInterval = std::chrono::milliseconds(n);
    } else if (a == "--allow") {
      if (!next() || !Allow(value, &options.refuse)) return Usage("--allow needs one of the rules below");
    } else if (a == "--fault") {
      // A fresh Fault for each flag, so that nothing set by one --fault carries over into the
      // next.
      testing_vestrel::Fault f;
      if (!next() || !ParseFault(value, &f)) return Usage("--fault \"" + value + "\" is not a fault");
      faults.push_back(std::move(f));
    } else {
      return Usage("unknown argument \"" + a + "\"");
    }
  }
  // Read whether or not --app-id was given; an unset variable leaves the default token in place.
  if (const char* token = std::getenv("VESTREL_STANDIN_APP_TOKEN")) options.appToken = token;

  std::vector<testing_vestrel::SeedService> seed;
  if (!seedFile.empty()) {
    std::ifstream in(seedFile);
    // An unreadable file counts as a usage error and exits with 2, while a file that opens but
    // does not parse exits with 1 and the parser's message.
    if (!in) return Usage("cannot read the seed file " + seedFile);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = testing_vestrel::ParseSeed(text.str());
    if (!parsed) {
      std::fprintf(stderr, "vestrel-standin: %s\n", parsed.error().Message().c_str());
      return 1;
    }
    seed = std::move(*parsed);
  }

  // SIGHUP, SIGINT and SIGTERM reach the loop below whatever thread they are delivered to.
  testing_support::SignalPipe signals;
  // Comes before Start so that a signal arriving during startup does not meet the default action,
  // which for all three would end the process at once.
  if (!signals.Install({SIGINT, SIGTERM, SIGHUP})) {
    std::perror("vestrel-standin: pipe");
    return 1;
  }

  auto standin = testing_vestrel::Standin::Start(options, std::move(seed));
  if (!standin) {
    std::fprintf(stderr, "vestrel-standin: %s\n", standin.error().Message().c_str());
    return 1;
  }
  // Faults go in before the port file and the "listening" line are written, so a client that waits
  // for either finds them already active.
  for (auto& f : faults) (*standin)->AddFault(std::move(f));
  // With port 0 the real port is known only once Start has succeeded, so the file cannot be
  // written any earlier.
  if (!portFile.empty() && !testing_support::WritePortFile(portFile, (*standin)->Port())) {
    std::fprintf(stderr, "vestrel-standin: cannot write the port file %s\n", portFile.c_str());
    return 1;
  }
  std::printf("vestrel-standin listening on %s\n", (*standin)->Address().c_str());
  std::fflush(stdout);
  for (;;) {
    // Any result other than SIGHUP leaves the loop and leads to the orderly Stop below.
    if (signals.Next() != SIGHUP) break;
    // The same object is restarted, so the pointer stays in use across any number of SIGHUPs. A
    // failed restart ends the program with 1.
    if (auto st = (*standin)->Restart(); !st) {
      std::fprintf(stderr, "vestrel-standin: restart failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    std::printf("vestrel-standin restarted on %s\n", (*standin)->Address().c_str());
    // Flushed so that a parent process can wait for this line before it connects again.
    std::fflush(stdout);
  }
  (*standin)->Stop();
  return 0;
}
