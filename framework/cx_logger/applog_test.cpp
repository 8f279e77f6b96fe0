// The application logger and the crash guard's records written through it.
#include "framework/cx_common/json.h"
#include "framework/cx_logger/applog.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/cx_common/recover.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "testing/support/log_sink.h"

namespace cx_logger {
namespace {

// Every record the sink holds, one JSON object per line.
std::vector<nlohmann::json> Records(testing_support::LogSink& sink) {
  // A line that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> out;
  std::stringstream in(sink.Text());
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Points the process-wide logger at a sink that is new for each test, since gtest builds a fixture
// object per test. TearDown puts the standard-error logger back, so later tests do not write into
// this sink.
class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EncoderConfig keys;
    keys.messageKey = "msg";
    keys.levelKey = "level";
    SetAppLogger(Logger(NewIOCore(NewJSONEncoder(keys), sink_, AtLeast(AtomicLevel())), {}));
  }
  void TearDown() override { ResetAppLogger(); }

  std::shared_ptr<testing_support::LogSink> sink_ = std::make_shared<testing_support::LogSink>();
};

TEST_F(AppLoggerTest, CaughtCrashesAreErrorRecordsOfTheAppLogger) {
  // An empty task means that the record must have no "task" key at all, not an empty one.
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string msg;
    std::optional<std::string> task;
  };
  const Case cases[] = {
      {"unnamed", [] { cx_common::RunWithRecover([] { throw std::runtime_error("boom"); }); },
       "RunWithRecover Panic Trigger", std::nullopt},
      {"named", [] { (void)cx_common::RunWithRecover("ticker", [] { throw std::runtime_error("boom"); }); },
       "background task crashed", "ticker"},
  };
  // The sink is not cleared between cases, so the expected total grows by one each time and the
  // newest record is the last.
  size_t n = 0;
  for (const Case& c : cases) {
    c.run();
    auto records = Records(*sink_);
    ASSERT_EQ(records.size(), ++n) << c.name;
    const nlohmann::json& r = records.back();
    EXPECT_EQ(r["level"], "error") << c.name;
    EXPECT_EQ(r["msg"], c.msg) << c.name;
    EXPECT_EQ(r["err"], "boom") << c.name;
    if (c.task) {
      EXPECT_EQ(r["task"], *c.task) << c.name;
    } else {
      // Uses contains because operator[] on a const json object requires the key to exist.
      EXPECT_FALSE(r.contains("task")) << c.name;
    }
    ASSERT_TRUE(r["stack"].is_string()) << c.name;
    // The captured stack has to name the guard itself; a text that is merely not empty would not
    // do.
    EXPECT_NE(r["stack"].get<std::string>().find("RunWithRecover"), std::string::npos) << r["stack"];
  }
}

TEST_F(AppLoggerTest, ALaterLoggerTakesTheRecords) {
  auto second = std::make_shared<testing_support::LogSink>();
  EncoderConfig keys;
  keys.messageKey = "msg";
  SetAppLogger(Logger(NewIOCore(NewJSONEncoder(keys), second, AtLeast(AtomicLevel())), {}));
  AppLogger().Info("hello");
  // No reporter is set by hand: the crash has to reach the second sink through the replaced logger
  // alone.
  cx_common::RunWithRecover([] { throw std::runtime_error("late"); });
  // The first sink stays empty, so records move to the new logger and are not copied to both.
  EXPECT_TRUE(Records(*sink_).empty());
  auto records = Records(*second);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "hello");
  EXPECT_EQ(records[1]["err"], "late");
}

}  // namespace
}  // namespace cx_logger
