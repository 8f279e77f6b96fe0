// RunWithRecover: a failing task leaves one error record with its text and a stack, and the
// caller goes on; a task that ends normally leaves nothing.
#include "lister/pkg/utils/recover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"
#include "lister/pkg/utils/applog.h"

namespace lister::utils {
namespace {

// Keeps all output in one string under a lock, because a guard in a worker thread logs from that
// thread.
class MemorySink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  // Relies on one JSON object per line; a line that does not parse throws and fails the test.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    std::stringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class RunWithRecoverTest : public ::testing::Test {
 protected:
  // RunWithRecover takes its logger from AppLogger(), so installing one over sink_ there is what
  // lets the tests see its records.
  void SetUp() override {
    cx_logger::EncoderConfig keys;
    keys.messageKey = "msg";
    keys.levelKey = "level";
    SetAppLogger(cx_logger::Logger(
        cx_logger::NewIOCore(cx_logger::NewJSONEncoder(keys), sink_, cx_logger::AtLeast(cx_logger::AtomicLevel())), {}));
  }
  // The application logger outlives the fixture; without the reset, later tests could go on
  // writing to this sink.
  void TearDown() override { ResetAppLogger(); }

  // gtest builds a new fixture for each test, so every test starts with no records.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

struct ThrowCase {
  std::string name;
  std::function<void()> task;
  std::string err;
};

// All cases share one sink, so the count must grow by exactly one per case and the newest record
// is the last. An int matches none of the typed handlers and ends as "unknown exception"; the
// empty function throws std::bad_function_call when called, and that text comes from the standard
// library.
TEST_F(RunWithRecoverTest, EveryKindOfThrowIsLoggedOnceAndTheCallerGoesOn) {
  const ThrowCase cases[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"error value", [] { throw cx_common::Error::Wrap("outer", cx_common::Error("inner")); }, "outer: inner"},
      {"text", [] { throw std::string("plain text"); }, "plain text"},
      {"literal", [] { throw "literal"; }, "literal"},
      {"other type", [] { throw 42; }, "unknown exception"},
      {"empty function", std::function<void()>(), "bad_function_call"},
  };
  size_t n = 0;
  for (const ThrowCase& c : cases) {
    bool after = false;
    RunWithRecover(c.task);
    after = true;  // reached: the guard returned normally
    EXPECT_TRUE(after);
    auto records = sink_->Records();
    ASSERT_EQ(records.size(), ++n) << c.name;
    const nlohmann::json& r = records.back();
    EXPECT_EQ(r["level"], "error") << c.name;
    EXPECT_EQ(r["msg"], "RunWithRecover Panic Trigger") << c.name;
    EXPECT_EQ(r["err"], c.err) << c.name;
    ASSERT_TRUE(r["stack"].is_string()) << c.name;
    EXPECT_FALSE(r["stack"].get<std::string>().empty()) << c.name;
  }
}

TEST_F(RunWithRecoverTest, NormalTaskRunsOnceAndLogsNothing) {
  int runs = 0;
  RunWithRecover([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sink_->Records().empty());
}

// An exception leaving a thread's function would end the process, so done[1] being set shows that
// the guard held it in.
TEST_F(RunWithRecoverTest, GuardsTheTaskOfItsOwnThread) {
  // Sized up front and written one element per thread, so the threads need no lock.
  std::vector<int> done(3, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      RunWithRecover([i] {
        if (i == 1) throw std::logic_error("task 1 failed");
      });
      done[i] = 1;  // every thread, the failing one included, carries on
    });
  }
  // The joins must come before done is read: they order the threads' writes before the check.
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, (std::vector<int>{1, 1, 1}));
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["err"], "task 1 failed");
}

// gtest builds the test's name into the class whose body runs here, so the frame's symbol can be
// found by that name.
TEST_F(RunWithRecoverTest, StackNamesTheGuardedCaller) {
  RunWithRecover([] { throw std::runtime_error("x"); });
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  // The trace is taken inside the guard, so this test's own frame is on it.
  EXPECT_NE(records[0]["stack"].get<std::string>().find("StackNamesTheGuardedCaller"), std::string::npos)
      << records[0]["stack"];
}

}  // namespace
}  // namespace lister::utils
