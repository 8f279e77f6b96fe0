/*
 * Covers the local values of instances and services: what a fresh value returns, how later stores
 * replace earlier ones, and which pieces of state stay apart. Two tests use threads, one to race
 * for the detecting mark and one to replace a status while others read it. Both end their threads
 * by closing an inner scope, because a jthread joins when destroyed, and check the counters only
 * after that. The status classes are minimal stubs, told apart mainly by pointer.
 */
#include "vestrel/pkg/model/local/local_value.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::model::local {
namespace {

TEST(InstanceLocalValue, FreshValueIsEmpty) {
  auto v = NewInstanceLocalValue();
  EXPECT_EQ(v->GetCircuitBreakerStatus(), nullptr);
  EXPECT_EQ(v->GetOutlierDetectorStatus(), nullptr);
  EXPECT_EQ(v->GetDynamicWeight(), 0);
  // No index has been stored yet, and -1 is looked up like the others: a missing key, not an
  // error.
  for (int32_t index : {0, 1, 7, -1}) {
    EXPECT_TRUE(v->GetSliceWindows(index).empty()) << index;
    EXPECT_FALSE(v->GetExtendedData(index).has_value()) << index;
  }
}

TEST(InstanceLocalValue, DetectingMarkChangesOnceEachWay) {
  auto v = NewInstanceLocalValue();
  EXPECT_FALSE(v->UnDetecting());  // not being detected: nothing to clear
  EXPECT_TRUE(v->ToDetecting());   // and the failed clear did not set it
  EXPECT_FALSE(v->ToDetecting());
  EXPECT_TRUE(v->UnDetecting());
  EXPECT_FALSE(v->UnDetecting());
  EXPECT_TRUE(v->ToDetecting());
}

TEST(InstanceLocalValue, OneOfManyConcurrentCallersGetsTheMark) {
  auto v = NewInstanceLocalValue();
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    // Nobody clears the mark during the race, so 16 calls must yield exactly one true.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { winners += v->ToDetecting() ? 1 : 0; });
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(InstanceLocalValue, WindowsAndDataPerPlugin) {
  auto v = NewInstanceLocalValue();
  // The windows need a clock to be built, but time plays no part here: the test only checks which
  // window objects come back.
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto w1 = metric::NewSliceWindow("errorCount", 10, std::chrono::seconds(1), 3, clock);
  auto w2 = metric::NewSliceWindow("errorRate", 10, std::chrono::seconds(1), 2, clock);
  v->SetSliceWindows(3, {w1, w2});
  ASSERT_EQ(v->GetSliceWindows(3).size(), 2u);
  EXPECT_EQ(v->GetSliceWindows(3)[0], w1);
  EXPECT_EQ(v->GetSliceWindows(3)[1], w2);
  EXPECT_TRUE(v->GetSliceWindows(4).empty());
  // Storing again under index 3 replaces the whole list: {w1, w2} becomes {w2}, not three entries.
  v->SetSliceWindows(3, {w2});
  ASSERT_EQ(v->GetSliceWindows(3).size(), 1u);
  EXPECT_EQ(v->GetSliceWindows(3)[0], w2);

  // Wrapped in std::string because a bare literal would be stored as const char*, and the any_cast
  // to std::string below would throw.
  v->SetExtendedData(2, std::string("first"));
  v->SetExtendedData(2, std::string("second"));
  v->SetExtendedData(5, 42);
  EXPECT_EQ(std::any_cast<std::string>(v->GetExtendedData(2)), "second");
  EXPECT_EQ(std::any_cast<int>(v->GetExtendedData(5)), 42);
  // Index 3 has windows but no data; the two tables share index numbers and nothing else.
  EXPECT_FALSE(v->GetExtendedData(3).has_value());

  v->SetDynamicWeight(70);
  EXPECT_EQ(v->GetDynamicWeight(), 70);
  // Zero can be stored like any other weight, and then reads the same as a weight that was never
  // set.
  v->SetDynamicWeight(0);
  EXPECT_EQ(v->GetDynamicWeight(), 0);
}

// Only GetStatus carries information; the other overrides return fixed values so that the class
// can be instantiated.
class TestBreakerStatus final : public CircuitBreakerStatus {
 public:
  explicit TestBreakerStatus(Status s) : status_(s) {}
  bool AcquireStatusLock() override { return false; }
  int32_t AddRequestCountAfterHalfOpen(int32_t, bool) override { return 0; }
  bool Allocate() override { return false; }
  int32_t AllocatedRequestsAfterHalfOpen() const override { return 0; }
  std::string GetCircuitBreaker() const override { return "test"; }
  int32_t GetFailRequestsAfterHalfOpen() const override { return 0; }
  int64_t GetFinalAllocateTimeInt64() const override { return 0; }
  int32_t GetRequestsAfterHalfOpen() const override { return 0; }
  std::chrono::nanoseconds GetSleepWindow() const override { return {}; }
  std::chrono::system_clock::time_point GetStartTime() const override { return {}; }
  Status GetStatus() const override { return status_; }
  bool IsAvailable() const override { return false; }

 private:
  Status status_;
};

class TestDetectorStatus final : public OutlierDetectorStatus {
 public:
  explicit TestDetectorStatus(DetectorStatus s) : status_(s) {}
  std::chrono::system_clock::time_point GetStartTime() const override { return {}; }
  DetectorStatus GetStatus() const override { return status_; }

 private:
  DetectorStatus status_;
};

TEST(InstanceLocalValue, StatusesAreReplacedWhole) {
  auto v = NewInstanceLocalValue();
  auto open = std::make_shared<TestBreakerStatus>(Status::Open);
  auto closed = std::make_shared<TestBreakerStatus>(Status::Close);
  v->SetCircuitBreakerStatus(open);
  EXPECT_EQ(v->GetCircuitBreakerStatus(), open);
  v->SetCircuitBreakerStatus(closed);
  EXPECT_EQ(v->GetCircuitBreakerStatus(), closed);
  EXPECT_EQ(v->GetCircuitBreakerStatus()->GetStatus(), Status::Close);

  auto dead = std::make_shared<const TestDetectorStatus>(DetectorStatus::Dead);
  // The detector status is held as pointer to const, so a change of state means storing a new
  // object.
  v->SetOutlierDetectorStatus(dead);
  EXPECT_EQ(v->GetOutlierDetectorStatus(), dead);
  EXPECT_EQ(v->GetCircuitBreakerStatus(), closed);  // the two states are kept apart
}

TEST(InstanceLocalValue, ReadersSeeOneWholeStatusWhileWritersReplaceIt) {
  auto v = NewInstanceLocalValue();
  const CircuitBreakerStatusPtr states[] = {std::make_shared<TestBreakerStatus>(Status::Open),
                                            std::make_shared<TestBreakerStatus>(Status::HalfOpen)};
  // Set before any thread starts, since a reader that met the initial null would count it as bad.
  v->SetCircuitBreakerStatus(states[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  {
    // The writer alternates between the two states 20,000 times, then sets stop, which is what
    // ends the readers' loops. At the closing brace the readers are joined first, being declared
    // later; that can't hang, because the writer runs to its end without waiting for them.
    std::jthread writer([&] {
      for (int i = 0; i < 20'000; ++i) v->SetCircuitBreakerStatus(states[i % 2]);
      stop = true;
    });
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!stop) {
          auto s = v->GetCircuitBreakerStatus();
          // Compares pointers, so anything other than one of the two published objects counts as a
          // failure.
          if (s != states[0] && s != states[1]) ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

// Uses the number 5 as both id and type throughout, so a table shared by the two would show up as
// a value under the wrong key.
TEST(ServiceLocalValue, IdAndTypeAreDifferentKeys) {
  auto v = NewServiceLocalValue();
  EXPECT_FALSE(v->GetServiceDataByPluginId(5).has_value());
  EXPECT_FALSE(v->GetServiceDataByPluginType(5).has_value());
  v->SetServiceDataByPluginId(5, std::string("by id"));
  EXPECT_FALSE(v->GetServiceDataByPluginType(5).has_value());
  v->SetServiceDataByPluginType(5, std::string("by type"));
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginId(5)), "by id");
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginType(5)), "by type");
  // Overwriting the id entry must leave the type entry as it was.
  v->SetServiceDataByPluginId(5, std::string("again"));
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginId(5)), "again");
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginType(5)), "by type");
}

}  // namespace
}  // namespace vestrel::model::local
