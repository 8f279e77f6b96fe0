#include "cmd/common/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"
#include "testing/support/poll.h"
#include "testing/support/silent_port.h"

namespace cmd::common {
namespace {

TEST(StartupTest, ProfilingOffOnlySaysSo) {
  auto sink = std::make_shared<testing_support::LogSink>();
  startPprof({.Port = "6060", .IsOpen = false}, cx_logger::NewConsoleLogger(sink));
  EXPECT_EQ(sink->Count("startPprof conf "), 1u);
  EXPECT_NE(sink->Text().find("6060"), std::string::npos);
}

// Stopping the profiling task stops its server and joins its thread, whether it already serves or
// is stopped at once, before it may listen; neither is taken for a server that failed.
TEST(StartupTest, TheProfilingTaskEndsWhenStopped) {
  using namespace std::chrono_literals;
  auto sink = std::make_shared<testing_support::LogSink>();
  auto log = cx_logger::NewConsoleLogger(sink);
  for (bool serveFirst : {true, false}) {
    int port = [] {
      testing_support::SilentPort probe;
      return probe.port();
    }();
    ASSERT_GT(port, 0);
    std::jthread pprof = PprofTask({.Port = std::to_string(port), .IsOpen = true}, log);
    if (serveFirst) {
      httplib::Client prof("127.0.0.1", port);
      EXPECT_TRUE(testing_support::PollUntil([&] {
        auto res = prof.Get("/debug/pprof/");
        return res && res->status == 200;
      })) << serveFirst;
    }
    pprof = {};  // returns once the server has stopped; the process goes on
    EXPECT_EQ(sink->Count("start pprof fail"), 0u) << serveFirst;
    httplib::Client after("127.0.0.1", port);
    EXPECT_FALSE(after.Get("/debug/pprof/")) << serveFirst;
  }
}

// The fatal end: the message reaches the log before the process ends with exit code 1, also when
// profiling cannot start.
TEST(StartupDeathTest, FatalEndsLogTheirMessageAndExitWithCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const cx_logger::Logger log = cx_logger::NewConsoleLogger(cx_logger::StderrWriter());
  EXPECT_EXIT(FatalExit(log, "recover error: store locked"), ::testing::ExitedWithCode(1),
              "recover error: store locked");
  EXPECT_EXIT(startPprof({.Port = "no-port", .IsOpen = true}, log), ::testing::ExitedWithCode(1),
              "start pprof fail, err:listen tcp: address 127.0.0.1:no-port: invalid port");
}

}  // namespace
}  // namespace cmd::common
