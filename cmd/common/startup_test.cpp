#include "cmd/common/startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"

namespace cmd::common {
namespace {

TEST(StartupTest, ProfilingOffOnlySaysSo) {
  auto sink = std::make_shared<testing_support::LogSink>();
  startPprof({.Port = "6060", .IsOpen = false}, cx_logger::NewConsoleLogger(sink));
  EXPECT_EQ(sink->Count("startPprof conf "), 1u);
  EXPECT_NE(sink->Text().find("6060"), std::string::npos);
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
