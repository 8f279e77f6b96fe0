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
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { winners += v->ToDetecting() ? 1 : 0; });
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(InstanceLocalValue, WindowsAndDataPerPlugin) {
  auto v = NewInstanceLocalValue();
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto w1 = metric::NewSliceWindow("errorCount", 10, std::chrono::seconds(1), 3, clock);
  auto w2 = metric::NewSliceWindow("errorRate", 10, std::chrono::seconds(1), 2, clock);
  v->SetSliceWindows(3, {w1, w2});
  ASSERT_EQ(v->GetSliceWindows(3).size(), 2u);
  EXPECT_EQ(v->GetSliceWindows(3)[0], w1);
  EXPECT_EQ(v->GetSliceWindows(3)[1], w2);
  EXPECT_TRUE(v->GetSliceWindows(4).empty());
  v->SetSliceWindows(3, {w2});
  ASSERT_EQ(v->GetSliceWindows(3).size(), 1u);
  EXPECT_EQ(v->GetSliceWindows(3)[0], w2);

  v->SetExtendedData(2, std::string("first"));
  v->SetExtendedData(2, std::string("second"));
  v->SetExtendedData(5, 42);
  EXPECT_EQ(std::any_cast<std::string>(v->GetExtendedData(2)), "second");
  EXPECT_EQ(std::any_cast<int>(v->GetExtendedData(5)), 42);
  EXPECT_FALSE(v->GetExtendedData(3).has_value());

  v->SetDynamicWeight(70);
  EXPECT_EQ(v->GetDynamicWeight(), 70);
  v->SetDynamicWeight(0);
  EXPECT_EQ(v->GetDynamicWeight(), 0);
}

TEST(ServiceLocalValue, IdAndTypeAreDifferentKeys) {
  auto v = NewServiceLocalValue();
  EXPECT_FALSE(v->GetServiceDataByPluginId(5).has_value());
  EXPECT_FALSE(v->GetServiceDataByPluginType(5).has_value());
  v->SetServiceDataByPluginId(5, std::string("by id"));
  EXPECT_FALSE(v->GetServiceDataByPluginType(5).has_value());
  v->SetServiceDataByPluginType(5, std::string("by type"));
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginId(5)), "by id");
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginType(5)), "by type");
  v->SetServiceDataByPluginId(5, std::string("again"));
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginId(5)), "again");
  EXPECT_EQ(std::any_cast<std::string>(v->GetServiceDataByPluginType(5)), "by type");
}

}  // namespace
}  // namespace vestrel::model::local
