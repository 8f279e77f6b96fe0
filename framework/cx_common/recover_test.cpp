// RunWithRecover: a failing task leaves one report with its text and a stack, and the caller goes
// on; a task that ends normally leaves nothing.
#include "framework/cx_common/recover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_common {
namespace {

struct Seen {
  std::string message;
  std::optional<std::string> task;
  std::string err;
  std::string stack;
};

// Installs a reporter that keeps every report; the standard-error one comes back afterwards.
class RunWithRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCrashReporter([this](const CrashReport& r) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(r.message), r.task ? std::optional<std::string>(*r.task) : std::nullopt,
                       std::string(r.err), std::string(r.stack)});
    });
  }
  void TearDown() override { SetCrashReporter(nullptr); }

  std::vector<Seen> Reports() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct ThrowCase {
  std::string name;
  std::function<void()> task;
  std::string err;
};

// Both forms of the guard, the unnamed one of background loops and the named one of the
// framework's tickers, pools and quitters, take every kind of throw alike.
TEST_F(RunWithRecoverTest, EveryKindOfThrowIsReportedOnceAndTheCallerGoesOn) {
  const ThrowCase cases[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"error value", [] { throw Error::Wrap("outer", Error("inner")); }, "outer: inner"},
      {"text", [] { throw std::string("plain text"); }, "plain text"},
      {"literal", [] { throw "literal"; }, "literal"},
      {"other type", [] { throw 42; }, "unknown exception"},
      {"empty function", std::function<void()>(), "bad_function_call"},
  };
  size_t n = 0;
  for (const ThrowCase& c : cases) {
    RunWithRecover(c.task);  // returns: the guard ended normally
    auto reports = Reports();
    ASSERT_EQ(reports.size(), ++n) << c.name;
    EXPECT_EQ(reports.back().message, "RunWithRecover Panic Trigger") << c.name;
    EXPECT_EQ(reports.back().task, std::nullopt) << c.name;
    EXPECT_EQ(reports.back().err, c.err) << c.name;
    EXPECT_FALSE(reports.back().stack.empty()) << c.name;

    EXPECT_FALSE(RunWithRecover("round " + c.name, c.task)) << c.name;
    reports = Reports();
    ASSERT_EQ(reports.size(), ++n) << c.name;
    EXPECT_EQ(reports.back().message, "background task crashed") << c.name;
    EXPECT_EQ(reports.back().task, "round " + c.name) << c.name;
    EXPECT_EQ(reports.back().err, c.err) << c.name;
    EXPECT_FALSE(reports.back().stack.empty()) << c.name;
  }
}

TEST_F(RunWithRecoverTest, NormalTaskRunsOnceAndReportsNothing) {
  int runs = 0;
  RunWithRecover([&] { ++runs; });
  EXPECT_TRUE(RunWithRecover("named", [&] { ++runs; }));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(RunWithRecoverTest, GuardsTheTaskOfItsOwnThread) {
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
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, (std::vector<int>{1, 1, 1}));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, "task 1 failed");
}

TEST_F(RunWithRecoverTest, StackNamesTheGuardedCaller) {
  RunWithRecover([] { throw std::runtime_error("x"); });
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The trace is taken inside the guard, so this test's own frame is on it.
  EXPECT_NE(reports[0].stack.find("StackNamesTheGuardedCaller"), std::string::npos) << reports[0].stack;
}

TEST_F(RunWithRecoverTest, AThrowingReporterLosesItsReportOnly) {
  SetCrashReporter([](const CrashReport&) { throw std::runtime_error("reporter down"); });
  EXPECT_NO_THROW(RunWithRecover([] { throw std::runtime_error("x"); }));
  bool ok = true;
  EXPECT_NO_THROW(ok = RunWithRecover("named", [] { throw std::runtime_error("y"); }));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace cx_common
