/*
 * Exercises the metrics package through its public interface: registration and lookup results with
 * their exact log lines, concurrent updates, number formatting, and real HTTP scrapes over the
 * loopback address. The tests of one process share the default registry and nothing is ever
 * unregistered, so each test needs metric names of its own. Log lines are captured by installing a
 * logger for the length of a test. The scrape test also pipes the exposition into promtool, which
 * must therefore be installed.
 */
#include "framework/cx_prom/cx_prom.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

using cx_prom::LogLevel;
using namespace std::chrono_literals;

namespace {

// Collects what the package logs during one test.
class LogCapture {
 public:
  // The logger holds a pointer to this object. A server must therefore be declared after the
  // capture, so that it is destroyed, and its thread joined, first.
  LogCapture() {
    cx_prom::SetLogger([this](LogLevel level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level == LogLevel::Info ? "info " : level == LogLevel::Warn ? "warn " : "error ") +
                      std::string(msg));
    });
  }
  // An empty function makes the package discard messages again, so nothing reaches the dead object
  // from later tests.
  ~LogCapture() { cx_prom::SetLogger(nullptr); }
  // Empties the list as it returns it, so each check sees only the lines logged since the previous
  // one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Needed because the server logs from its own thread while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
};

// A program that could not be started also has status -1, with the reason in `output`.
struct Ran {
  int status = -1;  // -1: it did not end
  std::string output;
};

// Runs `program` with `args` on `input`; its exit status and what it printed.
Ran RunCommand(const std::string& program, std::vector<std::string> args, const std::string& input) {
  // Lives until the function returns, so the input file exists for as long as the child may read
  // it.
  testing_support::TempDir dir("cx_prom_input");
  // The temporary stream closes at the end of this statement, which flushes the file before the
  // child starts.
  std::ofstream(dir.Path("input")) << input;
  testing_support::Command command(program, std::move(args));
  command.stdinPath = dir.Path("input");
  auto child = testing_support::ChildProcess::Start(command);
  if (!child) return {-1, child.error()};
  Ran ran;
  // The output is read only after the child has ended, so it is complete.
  ran.status = (*child)->Wait().value_or(-1);
  ran.output = (*child)->Output();
  return ran;
}

// The lines of the exposition whose family starts with one of the prefixes.
std::string Families(const std::string& text, const std::vector<std::string>& prefixes) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    std::string name = line;
    // Both markers are seven characters long, so what remains starts with the family name, as a
    // sample line does.
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) name = line.substr(7);
    for (const auto& p : prefixes) {
      if (name.starts_with(p)) {
        out += line + "\n";
        // A line matching two prefixes is still copied once.
        break;
      }
    }
  }
  return out;
}

}  // namespace

// The cases run in order against one registry and build on each other: "Memory" must be registered
// before its duplicates are tried, and "Panics" serves the lookups that follow the table.
TEST(CxPromTest, RegistrationTable) {
  LogCapture log;
  const std::string name128(128, 'n');
  // `logged` is the complete list of lines expected from the call. It is empty for names the
  // client refuses, since those errors are returned but not logged.
  struct Case {
    std::string what;
    std::function<cx_common::Status()> reg;
    std::string error;  // "" = succeeds
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"first registration", [] { return cx_prom::RegisterGauge("Memory", {"Host"}); }, "", {}},
      {"same name with blanks around it",
       [] { return cx_prom::RegisterGauge("  Memory\t", {"Host"}); },
       "duplicate metrics:cx::service::Memory",
       {"warn duplicate metrics:cx::service::Memory"}},
      {"another kind under a taken name",
       [] { return cx_prom::RegisterCounter("Memory", {}); },
       "duplicate metrics:cx::service::Memory",
       {"warn duplicate metrics:cx::service::Memory"}},
      {"128 bytes pass", [&] { return cx_prom::RegisterCounter(name128, {}); }, "", {}},
      {"129 bytes fail",
       [&] { return cx_prom::RegisterCounter(name128 + "x", {}); },
       "exceed max name length:128",
       {"warn exceed max name length:128"}},
      {"empty name", [] { return cx_prom::RegisterHistogram("  ", {}, {}); }, "empty counter name", {"warn empty counter name"}},
      {"a name the client refuses", [] { return cx_prom::RegisterCounter("bad-name", {}); },
       "\"cx_service_bad-name\" is not a valid metric name", {}},
      {"refused name is not stored, so the same error comes again",
       [] { return cx_prom::RegisterCounter("bad-name", {}); }, "\"cx_service_bad-name\" is not a valid metric name", {}},
      {"bad label name", [] { return cx_prom::RegisterCounter("LabelCheck", {"task-id"}); },
       "\"task-id\" is not a valid label name for metric \"cx_service_LabelCheck\"", {}},
      {"histogram without bucket list", [] { return cx_prom::RegisterHistogram("NoBuckets", std::nullopt, {}); }, "",
       {"warn no bucket provided, using empty bucket"}},
      {"summary without objectives", [] { return cx_prom::RegisterSummary("NoObjectives", std::nullopt, {}); }, "",
       {"warn no objectives provided, using default cxSummaryObjectives:map[0.5:0.05 0.9:0.01 0.99:0.001 0.999:0.0001]"}},
      {"counter with two labels", [] { return cx_prom::RegisterCounter("Panics", {"TaskId", "PanicMessage"}); }, "", {}},
  };
  for (const auto& c : cases) {
    auto st = c.reg();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
    } else {
      // Stops the test here, because error() is read next and needs a failed status.
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Text(), c.error) << c.what;
    }
    // Compared for successes too, so an unexpected warning fails the case.
    EXPECT_EQ(log.Take(), c.logged) << c.what;
  }

  // Lookups that give nothing warn and hand back an empty pointer.
  EXPECT_EQ(cx_prom::GetGaugeWithValues("Panics", {"a", "b"}), nullptr);
  // "Panics" exists, but as a counter, and the gauge lookup does not see it.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn please register gauge first."});
  // Two labels were registered and one value is given.
  EXPECT_EQ(cx_prom::GetCounterWithValues("Panics", {"job-1"}), nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn values did not match with labels err:inconsistent label "
                                                 "cardinality: expected 2 label values but got 1"});
  // The map has the right size but the wrong key: "Message" is not a registered label, and the
  // error names the one that is absent.
  EXPECT_EQ(cx_prom::GetCounterWithLabels("Panics", {{"TaskId", "1"}, {"Message", "x"}}), nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn values did not match with labels err:label name "
                                                 "\"PanicMessage\" missing in label map"});
  EXPECT_EQ(cx_prom::GetSummaryWithValues("Missing", {}), nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn please register summary first."});
  EXPECT_EQ(cx_prom::GetCounterWithValues("", {}), nullptr);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn empty counter name"});

  // One child per label combination, shared by every lookup with the same values.
  auto a = cx_prom::GetCounterWithValues(" Panics ", {"job-1", "boom"});
  // The labels are listed in the opposite order and the other lookup pads the name with blanks;
  // both must still reach the same object.
  auto b = cx_prom::GetCounterWithLabels("Panics", {{"PanicMessage", "boom"}, {"TaskId", "job-1"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  a->Inc();
  b->Add(2);
  b->Add(-5);  // ignored: counters never go down
  // 1 + 2, with the -5 dropped, read through the other pointer to the same counter.
  EXPECT_EQ(a->Value(), 3);
  EXPECT_NE(cx_prom::GetCounterWithValues("Panics", {"job-2", "boom"}), a);
  // The help text lists the labels in registration order and uses the name without prefix.
  EXPECT_NE(cx_prom::DefaultRegistry().Gather().find(
                "# HELP cx_service_Panics This is counter for name:Panics and labels:[TaskId PanicMessage]\n"),
            std::string::npos);
}

TEST(CxPromTest, ConcurrentUpdatesAreExact) {
  ASSERT_TRUE(cx_prom::RegisterCounter("ConcurrentCalls", {"Method"}));
  ASSERT_TRUE(cx_prom::RegisterHistogram("ConcurrentLatency", std::vector<double>{1, 2}, {}));
  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([] {
      // Looked up inside each thread, so the creation of the child on first use is raced as well
      // as the updates.
      auto c = cx_prom::GetCounterWithValues("ConcurrentCalls", {"Get"});
      auto h = cx_prom::GetHistogramWithValues("ConcurrentLatency", {});
      for (int i = 0; i < kPer; ++i) {
        c->Inc();
        h->Observe(i % 3);  // 0, 1 and 2 land in le=1, le=1 and le=2
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 20000 make 160000. Doubles hold whole numbers of this size exactly, so
  // equality is the right test and one lost increment shows.
  EXPECT_EQ(cx_prom::GetCounterWithValues("ConcurrentCalls", {"Get"})->Value(), kThreads * kPer);
  std::string text = cx_prom::DefaultRegistry().Gather();
  EXPECT_NE(text.find("cx_service_ConcurrentLatency_count " + std::to_string(kThreads * kPer) + "\n"), std::string::npos);
  // The +Inf bucket is cumulative over all the others, so it must equal the count.
  EXPECT_NE(text.find("cx_service_ConcurrentLatency_bucket{le=\"+Inf\"} " + std::to_string(kThreads * kPer) + "\n"),
            std::string::npos);
}

TEST(CxPromServerTest, ScrapeShowsHelpBucketsObjectivesAndProcessMetrics) {
  LogCapture log;
  ASSERT_TRUE(cx_prom::RegisterCounter("scrape_calls_total", {"task_id", "code"}));
  ASSERT_TRUE(cx_prom::RegisterGauge("scrape_queue_depth", {}));
  ASSERT_TRUE(cx_prom::RegisterHistogram("scrape_latency_seconds", std::vector<double>{}, {"Method"}));
  ASSERT_TRUE(cx_prom::RegisterSummary("scrape_size_bytes", std::nullopt, {}));
  // The quotes in the value test the escaping: the exposition must show job\"1\".
  cx_prom::GetCounterWithValues("scrape_calls_total", {"job\"1\"", "0"})->Add(2);
  cx_prom::GetGaugeWithValues("scrape_queue_depth", {})->Set(1.5);
  cx_prom::GetHistogramWithValues("scrape_latency_seconds", {"Get"})->Observe(0.3);
  auto summary = cx_prom::GetSummaryWithValues("scrape_size_bytes", {});
  for (int i = 1; i <= 1000; ++i) summary->Observe(i);
  // Drops the warning about the missing objectives, so that the next check sees only what
  // StartProm logs.
  log.Take();

  auto server = cx_prom::StartProm(" 0 ", "metrics");  // a path without "/" is replaced, not repaired
  // Expecting this single line relies on this being the first StartProm of the process; a later
  // one would also log the refused process collector.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"info invalid path, using default path:/metrics"});
  // Port 0 let the system choose, so the real port is known only from here.
  int port = server->WaitReady(10s);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& body = res->body;
  // Entries ending in a line break check the value too; those ending in a space check only that
  // the series exists, because quantile estimates and process figures vary. The one observation,
  // 0.3, lies between 0.25 and 0.5, so the cumulative buckets read 0 up to 0.25 and 1 from 0.5 on.
  for (const std::string want : {
           "# HELP cx_service_scrape_calls_total This is counter for name:scrape_calls_total and labels:[task_id code]\n"
           "# TYPE cx_service_scrape_calls_total counter\n"
           "cx_service_scrape_calls_total{task_id=\"job\\\"1\\\"\",code=\"0\"} 2\n",
           "# HELP cx_service_scrape_queue_depth This is gauge for name:scrape_queue_depth and labels:[]\n",
           "cx_service_scrape_queue_depth 1.5\n",
           "# HELP cx_service_scrape_latency_seconds This is histogram for name:scrape_latency_seconds and labels:[Method]\n",
           "cx_service_scrape_latency_seconds_bucket{Method=\"Get\",le=\"0.005\"} 0\n",
           "cx_service_scrape_latency_seconds_bucket{Method=\"Get\",le=\"0.25\"} 0\n",
           "cx_service_scrape_latency_seconds_bucket{Method=\"Get\",le=\"0.5\"} 1\n",
           "cx_service_scrape_latency_seconds_bucket{Method=\"Get\",le=\"10\"} 1\n",
           "cx_service_scrape_latency_seconds_bucket{Method=\"Get\",le=\"+Inf\"} 1\n",
           "cx_service_scrape_latency_seconds_sum{Method=\"Get\"} 0.3\n",
           "# HELP cx_service_scrape_size_bytes This is summary for name:scrape_size_bytes and labels:[]\n",
           "cx_service_scrape_size_bytes{quantile=\"0.5\"} ",
           "cx_service_scrape_size_bytes{quantile=\"0.9\"} ",
           "cx_service_scrape_size_bytes{quantile=\"0.99\"} ",
           "cx_service_scrape_size_bytes{quantile=\"0.999\"} ",
           "cx_service_scrape_size_bytes_count 1000\n",
           "# TYPE cx_process_cpu_seconds_total counter\n",
           "cx_process_open_fds ",
           "cx_process_max_fds ",
           "cx_process_resident_memory_bytes ",
           "cx_process_virtual_memory_bytes ",
           "cx_process_start_time_seconds ",
       }) {
    EXPECT_NE(body.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << body;
  }
  // Eleven default buckets plus +Inf.
  size_t buckets = 0;
  // Stepping one character past each match lets find move on to the next line.
  for (size_t at = 0; (at = body.find("cx_service_scrape_latency_seconds_bucket{", at)) != std::string::npos; ++at) ++buckets;
  EXPECT_EQ(buckets, 12u);

  // The families chosen here must pass the style lint as well as the parser, hence status 0.
  auto lint = RunCommand("promtool", {"check", "metrics"}, Families(body, {"cx_service_scrape_", "cx_process_"}));
  EXPECT_EQ(lint.status, 0) << lint.output;
  // Names chosen by other tests may fail the style lint (3), never parsing (1).
  auto all = RunCommand("promtool", {"check", "metrics"}, body);
  EXPECT_NE(all.status, 1) << all.output;
  EXPECT_NE(all.status, -1) << all.output;

  auto other = client.Get("/other");
  ASSERT_TRUE(other);
  // The path handler passes this on to a router without routes.
  EXPECT_EQ(other->status, 404);

  // The normal stop: its line is no error.
  server->Shutdown();
  // No waiting is needed: Shutdown returns only after the serving thread has logged its last line.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"info failed to serving, http: Server closed"});
}

// Occupies a port with a plain socket and expects the server to report it without throwing or
// ending the process.
TEST(CxPromServerTest, TakenPortIsLoggedAndProcessGoesOn) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in addr is still 0, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket keeps the port taken even against a server that sets SO_REUSEADDR.
  ASSERT_EQ(listen(sock, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  LogCapture log;
  auto server = cx_prom::StartProm(port, "/metrics");
  // The 0 comes from the failed bind and not from the timeout: the log line checked below is
  // written before the failure is published.
  EXPECT_EQ(server->WaitReady(10s), 0);
  auto lines = log.Take();
  // The process collector is registered once per process; a second StartProm says so.
  std::erase(lines, "error failed to register collector, duplicate metrics collector registration attempted");
  EXPECT_EQ(lines, std::vector<std::string>{"error failed to serving, listen tcp 0.0.0.0:" + port +
                                            ": bind: Address already in use"});
  // Serving has already ended, so this must return at once instead of waiting for a server that
  // never listened.
  server->Shutdown();
  close(sock);
}

TEST(CxPromTest, FloatForms) {
  // Each case is a value, the power of ten from which exponent form starts, and the expected text.
  // 1e6 with limit 6 is already in exponent form, while 1e20 with limit 21 is still written out.
  // On the small side 0.0001 is plain and 0.00001 is not.
  const std::tuple<double, int, std::string> cases[] = {
      {1.5, 6, "1.5"},         {123456, 6, "123456"},  {1e6, 6, "1e+06"},       {1234567, 6, "1.234567e+06"},
      {0.0001, 21, "0.0001"},  {0.00001, 21, "1e-05"}, {1e20, 21, "100000000000000000000"}, {1e21, 21, "1e+21"},
      {-2.5e-7, 6, "-2.5e-07"}, {0, 6, "0"},
  };
  for (const auto& [v, limit, want] : cases) EXPECT_EQ(cx_prom::FormatFloat(v, limit), want) << v;
  EXPECT_EQ(cx_prom::FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(cx_prom::FormatValue(std::nan("")), "NaN");
}

// Most of these paths contain characters special to regular expressions. Each must answer for
// itself and not for what it would match as a pattern, so "/met.ics" must not serve "/metXics".
TEST(CxPromServerTest, PathIsServedLiterally) {
  LogCapture log;  // the shutdown line of each server
  struct Case {
    std::string promPath;
    std::vector<std::pair<std::string, int>> requests;  // path asked for, status wanted
  };
  // "/metrics%28x" is the escaped spelling of "/metrics(x" and must be served; a query string is
  // ignored, while a trailing slash or another letter case makes a different path.
  const Case cases[] = {
      {"/metrics(x", {{"/metrics(x", 200}, {"/metrics%28x", 200}, {"/metrics", 404}, {"/metricsx", 404}}},
      {"/met.ics", {{"/met.ics", 200}, {"/metXics", 404}, {"/metrics", 404}}},
      {"/m[", {{"/m[", 200}, {"/m", 404}}},
      {"/a+b", {{"/a+b", 200}, {"/aab", 404}, {"/ab", 404}}},
      {"/metrics.*", {{"/metrics.*", 200}, {"/metrics", 404}, {"/metricsfoo", 404}}},
      {"/metrics", {{"/metrics", 200}, {"/metrics?x=1", 200}, {"/metrics/", 404}, {"/Metrics", 404}, {"/", 404}}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server on a free port. The registry carries over, so the process
    // metrics are present in every round.
    auto server = cx_prom::StartProm("0", c.promPath);
    int port = server->WaitReady(10s);
    ASSERT_GT(port, 0) << c.promPath;
    httplib::Client client("127.0.0.1", port);
    for (const auto& [path, want] : c.requests) {
      auto res = client.Get(path);
      ASSERT_TRUE(res) << c.promPath << " " << path;
      EXPECT_EQ(res->status, want) << "promPath " << c.promPath << ", asked " << path;
      if (want == 200) {
        // Shows that the 200 came with the metrics text and not with some other page.
        EXPECT_NE(res->body.find("# TYPE cx_process_open_fds gauge\n"), std::string::npos) << path;
      }
    }
    // Only GET and HEAD read the metrics.
    auto post = client.Post(c.requests.front().first, "", "text/plain");
    ASSERT_TRUE(post);
    // The path is right but the method is not, so the request falls through and gets 404, not 405.
    EXPECT_EQ(post->status, 404) << c.promPath;
    server->Shutdown();
  }
}
