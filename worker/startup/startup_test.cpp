/*
 * Tests the worker's start-up both as a child process run on a generated configuration and by
 * direct calls inside the test program. For the process tests, Ports supplies listening ports,
 * WriteConfig turns them and a case's extra settings into a YAML file, and StartWorker launches
 * the binary on it; exit code, output and network answers are then judged from outside. The direct
 * tests run the memory release loop on a fake clock, so that minutes pass without waiting, and ask
 * the metric registry for families with fitting and unfitting label values.
 */
#include "worker/startup/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "framework/cx_logger/writer.h"
#include "framework/cx_prom/cx_prom.h"
#include "testing/support/child_process.h"
#include "testing/support/log_sink.h"
#include "testing/support/poll.h"
#include "testing/support/promtool.h"
#include "testing/support/held_port.h"
#include "testing/support/ports.h"
#include "testing/support/silent_port.h"
#include "testing/support/temp_dir.h"
#include "testing/support/build_paths_testing.h"

namespace worker::startup {
namespace {

using namespace std::chrono_literals;

// A loopback port for a child's configuration, held until the test program ends.
using testing_support::HeldPort;

// The initializers run for each object, so every Ports made gets its own pair of ports.
struct Ports {
  int grpc = HeldPort(), prom = HeldPort();
};

// A configuration of trulmet with registration off; `extra` joins the settings.
std::string WriteConfig(const testing_support::TempDir& dir, const Ports& p, const std::string& extra,
                        const std::string& grpcPort = "") {
  // A non-empty `grpcPort` replaces the number from `p` as raw text, which lets a case write a
  // port that is no integer. The stream closes on return, so the file is complete when the caller
  // gets its path.
  std::string path = dir.Path("cx_config.yaml");
  std::ofstream out(path);
  out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
      << "        applicationName: trulmet\n"
      << "        gRPCPort: \"" << (grpcPort.empty() ? std::to_string(p.grpc) : grpcPort) << "\"\n"
      << "        promPort: \"" << p.prom << "\"\n"
      << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
      << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n";
  // Each line is pushed in by eight spaces to sit beside applicationName under the innermost "*";
  // its own indentation is kept. "globalConf:\n  PartSize: large\n" thus becomes a key at column 8
  // with its child at column 10.
  std::istringstream lines(extra);
  for (std::string l; std::getline(lines, l);) out << "        " << l << "\n";
  return path;
}

// Returns null after recording the failure, so callers must check the pointer before using it.
// `env` holds extra NAME=value entries for the child.
std::unique_ptr<testing_support::ChildProcess> StartWorker(const std::string& config,
                                                          std::vector<std::string> env = {}) {
  auto c = testing_support::ChildProcess::Start({CX_TRULMET_BIN, {"-config", config}, std::move(env)});
  if (!c) ADD_FAILURE() << c.error();
  return c ? std::move(*c) : nullptr;
}

// Each case breaks one thing in an otherwise valid configuration and expects the process to end by
// itself, with its reason in the output.
TEST(TrulmetProcessTest, StartUpFailuresEndWithTheirMessageAndExitCode1) {
  testing_support::SilentPort taken;
  ASSERT_GT(taken.port(), 0);
  // `want` is searched for as a substring, so it may be just the fixed start of a message whose
  // end varies. `env` has a default so that rows which need no environment can leave it out.
  struct Case {
    const char* name;
    std::string extra;
    std::string grpcPort;
    std::string want;
    std::vector<std::string> env = {};
  };
  // The last row takes the port held by `taken`, which therefore has to be made before the table
  // and outlive the loop.
  const Case cases[] = {
      {"undecodable globalConf", "globalConf:\n  PartSize: large\n", "", "init global config error'PartSize'"},
      {"undecodable pprofConf", "pprofConf:\n  IsOpen: perhaps\n", "", "init pprof config error"},
      {"undecodable regions", "regions: [a]\n", "", "init regions config error"},
      {"gRPCPort not an integer", "", "19x50", "err: gRPCPort must be an integer"},
      {"route addressing without a rate", "ruvoConf:\n  Open: true\n  Qps: 0\n", "",
       "ruvoConf: Qps must be at least 1 when Open is set, got 0"},
      // The registry client's built-in server table cannot be read, so its client cannot start.
      {"route addressing whose registry client cannot start", "ruvoConf:\n  Open: true\n  Qps: 50\n", "",
       "GetVaboClientFromRuvoException:vestrel-cpp version: 0.10.3, Vestrel-1002(ErrCodeAPIInvalidConfig): "
       "fail to verify input config",
       {"VESTREL_BUILTIN_SERVERS=/nonexistent/builtin_servers.yaml"}},
      {"profiling port taken", "pprofConf:\n  IsOpen: true\n  Port: \"" + std::to_string(taken.port()) + "\"\n", "",
       "start pprof fail, err:"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir("trulmet");
    Ports p;
    auto child = StartWorker(WriteConfig(dir, p, c.extra, c.grpcPort), c.env);
    ASSERT_TRUE(child);
    // A child that wrongly starts up does not exit, so the wait runs out without a code and the
    // assertion below reports the case.
    auto code = child->Wait(20s);
    ASSERT_TRUE(code) << c.name << child->Output();
    EXPECT_EQ(*code, 1) << c.name << child->Output();
    EXPECT_NE(child->Output().find(c.want), std::string::npos) << c.name << ": " << child->Output();
    if (std::string(c.name) == "gRPCPort not an integer") {
      EXPECT_NE(child->Output().find(". stack: "), std::string::npos) << child->Output();
    }
  }
}

// One child serves all the checks, and the signal comes last because it ends the servers the
// earlier steps talk to.
TEST(TrulmetProcessTest, ServesGrpcMetricsAndProfilingAndStopsAboutTwoSecondsAfterSigterm) {
  testing_support::TempDir dir("trulmet");
  Ports p;
  // The profiling server binds without port sharing, so its port is one just freed.
  int pprof = [] {
    testing_support::SilentPort probe;
    return probe.port();
  }();
  // Picked the same way as the profiling port: the number is read while the probe holds it, and
  // the probe is gone once the lambda returns.
  int rest = [] {
    testing_support::SilentPort probe;
    return probe.port();
  }();
  // The password is there to be looked for in the output further down. The interval of 0 keeps the
  // periodic memory release from running.
  std::string config = WriteConfig(dir, p,
                                   "globalConf:\n  TevrinPassword: not-for-logs-77\n  MemGCInterval: 0\n"
                                   "pprofConf:\n  IsOpen: true\n  Port: \"" + std::to_string(pprof) + "\"\n");
  {
    // The REST server on, for "/candelete".
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string off = "restfulAPIEnabled: false";
    // WriteConfig writes this setting in every file, so find has a match; with none, replace would
    // throw. The added line repeats the eight spaces to make restfulAPIPort a key of the same
    // level.
    text.replace(text.find(off), off.size(), "restfulAPIEnabled: true\n        restfulAPIPort: \"" + std::to_string(rest) + "\"");
    // The temporary stream closes at the end of the statement, before the child is started on the
    // file.
    std::ofstream(config) << text;
  }
  auto child = StartWorker(config);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("trulmet started")) << child->Output();
  EXPECT_NE(child->Output().find("initConfigSuccess"), std::string::npos) << child->Output();
  EXPECT_EQ(child->Output().find("not-for-logs-77"), std::string::npos) << "the password reached the log";

  // gRPC: the framework's server is up on the configured port.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p.grpc));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An accepted TCP connection is enough here; no RPC is made.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "nothing serves gRPC";
    ::close(fd);
  }

  // Metrics: the worker's families in a well-formed exposition.
  httplib::Client prom("127.0.0.1", p.prom);
  std::string body;
  // The server may not answer at the first try, so the request is repeated until it gives a 200.
  // The predicate can return only a bool and leaves the page in `body`.
  ASSERT_TRUE(testing_support::PollUntil([&] {
    auto res = prom.Get("/metrics");
    if (!res || res->status != 200) return false;
    body = res->body;
    return true;
  }));
  EXPECT_NE(body.find("cx_process_"), std::string::npos) << body;
  if (auto lint = testing_support::PromtoolAccepts(body); !lint) ADD_FAILURE() << lint.error().Text() << body;

  // Profiling on loopback.
  httplib::Client prof("127.0.0.1", pprof);
  std::string heap;
  ASSERT_TRUE(testing_support::PollUntil([&] {
    auto res = prof.Get("/debug/pprof/heap");
    if (!res || res->status != 200) return false;
    heap = res->body;
    return true;
  })) << child->Output();
  // The text matches the root element of the XML that glibc's malloc_info writes.
  EXPECT_NE(heap.find("<malloc"), std::string::npos) << heap;

  // "/candelete" on the REST port: an idle worker may go, by GET and by POST.
  httplib::Client restClient("127.0.0.1", rest);
  for (bool post : {false, true}) {
    std::string answer;
    ASSERT_TRUE(testing_support::PollUntil([&] {
      auto res = post ? restClient.Post("/candelete") : restClient.Get("/candelete");
      if (!res || res->status != 200) return false;
      answer = res->body;
      return true;
    })) << (post ? "POST" : "GET") << child->Output();
    EXPECT_EQ(answer, "yes") << (post ? "POST" : "GET");
  }

  // A signal sent before the handler is in place would kill the child at once, failing both the
  // exit code and the lower time bound.
  ASSERT_TRUE(child->WaitUntilCatching(SIGTERM));
  auto sent = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  auto code = child->Wait(20s);
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << child->Output();
  // The bound stays half a second under the drain time to allow for timing differences, yet still
  // fails a process that quits without draining.
  EXPECT_GE(took, 1500ms);  // the quitter drains for 2 s
  EXPECT_LT(took, 12s);
}

TEST(StartupTest, MemoryReleaseRunsOnlyWithAPositiveInterval) {
  auto sink = std::make_shared<testing_support::LogSink>();
  auto log = cx_logger::NewConsoleLogger(sink);
  auto clock = std::make_shared<cx_common::FakeClock>();
  // Both values must return before touching the clock. The background context does not end, so a
  // call that went into the loop would hang the test here.
  for (int64_t minutes : {0, -1}) {
    startMemGC(minutes, log, cx_common::Background(), clock);  // returns at once
    EXPECT_EQ(clock->Sleepers(), 0u);
  }
  EXPECT_EQ(sink->Count("memGC"), 0u);

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  // `ctx` is a structured binding, so the thread gets its own copy through an init capture rather
  // than by the default reference capture.
  std::thread loop([&, c = ctx] { startMemGC(2, log, c, clock); });
  // The loop must already be asleep before time moves; otherwise its two minutes would be counted
  // from a later moment and the steps below would not line up.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::minutes(1));
  // Taken before the second advance. The loop logs before it sleeps again, so one more entry
  // proves that the line has been written: after 1 minute there are 0 lines, after 2 there is 1.
  uint64_t entries = clock->SleepEntries();
  EXPECT_EQ(sink->Count("memGC"), 0u);  // not before its interval
  clock->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  EXPECT_EQ(sink->Count("memGC"), 1u);
  // Cancelling makes the sleep return false, which ends the loop; without it join would wait
  // forever.
  cancel();
  loop.join();
}

// Looking a family up with values succeeds if it is registered and the number of values fits its
// labels, so the lookups test both.
TEST(StartupTest, WorkerFamiliesAreRegisteredWithTheirLabels) {
  RegisterWorkerMetrics();
  for (const char* gauge : {"DownloadQPS", "UploadQPS", "CurrentFileNum", "CPU", "Memory", "NetPort", "WorkerFragNum"})
    EXPECT_TRUE(cx_prom::GetGaugeWithValues(gauge, {})) << gauge;
  struct Case {
    const char* name;
    std::vector<std::string> values;
  };
  const Case counters[] = {
      {"RuvoIpQpsCount", {"1.2.3.4", "200"}}, {"WorkerPanic", {"job", "boom"}},  {"DownloadError", {"job", "e"}},
      {"UploadError", {"job", "e"}},          {"GcNum", {}},                      {"WorkerMigrateFragNum", {}},
      {"ReportFragResult", {"job", "frag", "0"}}, {"WorkerReport", {"0"}},
  };
  for (const Case& c : counters) {
    EXPECT_TRUE(cx_prom::GetCounterWithValues(c.name, c.values)) << c.name;
    // One value too many must be refused: RuvoIpQpsCount has the labels Ip and Code, so two values
    // pass and three fail; GcNum has none, so even one fails.
    auto wrong = c.values;
    wrong.push_back("extra");
    EXPECT_FALSE(cx_prom::GetCounterWithValues(c.name, wrong)) << c.name << " takes other labels";
  }
}

}  // namespace
}  // namespace worker::startup
