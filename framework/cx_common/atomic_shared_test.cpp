/*
 * Tests the slot first on one thread, for the values and references each operation hands back, and
 * then with two writers and three readers at once.
 */
#include "framework/cx_common/atomic_shared.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cx_common {
namespace {

TEST(AtomicSharedPtr, LoadStoreExchange) {
  AtomicSharedPtr<int> slot;
  EXPECT_EQ(slot.load(), nullptr);
  auto one = std::make_shared<int>(1);
  slot.store(one);
  EXPECT_EQ(slot.load(), one);
  auto two = std::make_shared<int>(2);
  EXPECT_EQ(slot.exchange(two), one);
  EXPECT_EQ(slot.load(), two);
  EXPECT_EQ(slot.store_if_empty(one), two);  // taken: the stored value stays
  slot.store(nullptr);
  EXPECT_EQ(slot.store_if_empty(one), one);
  EXPECT_EQ(one.use_count(), 2);  // this test's and the slot's
}

TEST(AtomicSharedPtr, ReadersGetWholeValuesWhileWritersReplaceThem) {
  AtomicSharedPtr<const std::vector<int>> slot(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        // All 64 elements of a vector are equal and the writers share no number (w = 0 stores 2,
        // 4, 6 and so on, w = 1 stores 3, 5, 7), so a mix of two vectors shows as an element
        // unlike the first.
        for (int i = 1; i <= 5'000; ++i) slot.store(std::make_shared<const std::vector<int>>(64, i * 2 + w));
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          auto v = slot.load();
          for (int x : *v) {
            if (x != v->front()) ++torn;
          }
        }
      });
    }
    threads[0].join();
    threads[1].join();
    // Readers loop until this is set, so it must come before the end of the block, which joins
    // them.
    stop = true;
  }
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace cx_common
