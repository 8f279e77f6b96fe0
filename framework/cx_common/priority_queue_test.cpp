// PriorityQueue: pop orders from the sift rules, value identity, priority changes, and the queue
// shared by filling and draining threads.
#include "framework/cx_common/priority_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cx_common {
namespace {

using Queue = PriorityQueue<std::string>;

std::vector<std::string> DrainAll(Queue& q) {
  std::vector<std::string> out;
  while (q.Len() > 0) {
    auto v = q.Pop();
    EXPECT_TRUE(v.has_value());
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

struct OrderCase {
  std::string name;
  std::vector<std::pair<std::string, double>> inserts;
  std::vector<std::string> dump;  // heap order after the inserts
  std::vector<std::string> pops;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PopOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PopOrder, FollowsTheSiftRules) {
  const OrderCase& c = GetParam();
  Queue q;
  for (const auto& [v, p] : c.inserts) q.Insert(v, p);
  EXPECT_EQ(q.Len(), c.inserts.size());
  EXPECT_EQ(q.DumpItems(), c.dump);
  EXPECT_EQ(q.Len(), c.inserts.size()) << "DumpItems must not remove values";
  EXPECT_EQ(DrainAll(q), c.pops);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopOrder,
    ::testing::Values(
        // Equal priorities: the root leaves first, then the most recently appended value.
        OrderCase{"FourEqual", {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}}, {"A", "B", "C", "D"}, {"A", "D", "C", "B"}},
        OrderCase{"SevenEqual",
                  {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}, {"F", 1}, {"G", 1}},
                  {"A", "B", "C", "D", "E", "F", "G"},
                  {"A", "G", "F", "E", "D", "C", "B"}},
        OrderCase{"Unequal", {{"A", 3}, {"B", 1}, {"C", 2}}, {"B", "A", "C"}, {"B", "C", "A"}},
        // A tie below the root: the right child wins only when strictly smaller.
        OrderCase{"TieAmongChildren", {{"A", 0}, {"B", 5}, {"C", 5}, {"D", 9}}, {"A", "B", "C", "D"}, {"A", "B", "C", "D"}},
        OrderCase{"Descending", {{"A", 4}, {"B", 3}, {"C", 2}, {"D", 1}}, {"D", "C", "B", "A"}, {"D", "C", "B", "A"}},
        OrderCase{"NegativeAndFractional", {{"A", 0.5}, {"B", -1}, {"C", 0.25}}, {"B", "A", "C"}, {"B", "C", "A"}}),
    [](const auto& info) { return info.param.name; });

TEST(PriorityQueue, EmptyPopFailsAndLeavesTheQueueEmpty) {
  Queue q;
  auto v = q.Pop();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "empty queue");
  EXPECT_EQ(q.Len(), 0u);
  q.Insert("A", 1);
  ASSERT_TRUE(q.Pop().has_value());
  EXPECT_EQ(q.Pop().error().Text(), "empty queue");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(PriorityQueue, DuplicateInsertKeepsPriorityAndLength) {
  Queue q;
  q.Insert("A", 5);
  q.Insert("B", 3);
  q.Insert("A", 1);  // already queued: ignored, so B stays first
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(DrainAll(q), (std::vector<std::string>{"B", "A"}));
}

TEST(PriorityQueue, PoppedValueCanBeQueuedAgain) {
  Queue q;
  q.Insert("A", 1);
  ASSERT_EQ(q.Pop().value(), "A");
  q.Insert("A", 2);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Pop().value(), "A");
}

TEST(PriorityQueue, UpdatePriority) {
  Queue q;
  for (auto [v, p] : std::vector<std::pair<std::string, double>>{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}) q.Insert(v, p);

  q.UpdatePriority("X", 0);  // not queued: nothing changes
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.DumpItems(), (std::vector<std::string>{"A", "B", "C", "D"}));

  q.UpdatePriority("D", 0.5);  // below all others: next out
  EXPECT_EQ(q.Pop().value(), "D");
  q.UpdatePriority("A", 10);  // raised above all others: last out
  EXPECT_EQ(DrainAll(q), (std::vector<std::string>{"B", "C", "A"}));
}

TEST(PriorityQueue, ClearDropsEverythingAndTheQueueStaysUsable) {
  Queue q;
  q.Insert("A", 1);
  q.Insert("B", 2);
  q.Clear();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.DumpItems().empty());
  EXPECT_FALSE(q.Pop().has_value());
  q.Insert("A", 3);  // the lookup was emptied too, so A is new again
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Pop().value(), "A");
}

// Values are compared by identity: two frags with equal contents are still two frags.
TEST(PriorityQueue, SharedPointersAreDistinctByObject) {
  struct Rec {
    int id;
  };
  PriorityQueue<std::shared_ptr<Rec>> q;
  auto a = std::make_shared<Rec>(Rec{1});
  auto b = std::make_shared<Rec>(Rec{1});
  q.Insert(a, 1);
  q.Insert(b, 1);
  q.Insert(a, 0);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Pop().value(), a);
  EXPECT_EQ(q.Pop().value(), b);
}

// Random operations against a plain model: every Pop yields a value of the lowest priority
// queued, which fails as soon as an index goes stale after a swap or a priority change.
TEST(PriorityQueue, RandomOperationsMatchAModel) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> op(0, 9), val(0, 40), prio(0, 15);
  PriorityQueue<int> q;
  std::map<int, double> model;
  for (int step = 0; step < 20000; ++step) {
    const int o = op(rng);
    if (o < 4) {
      const int v = val(rng);
      const double p = prio(rng);
      q.Insert(v, p);
      model.try_emplace(v, p);
    } else if (o < 7) {
      const int v = val(rng);
      const double p = prio(rng);
      q.UpdatePriority(v, p);
      if (auto it = model.find(v); it != model.end()) it->second = p;
    } else {
      auto got = q.Pop();
      if (model.empty()) {
        ASSERT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      double lowest = model.begin()->second;
      for (const auto& [v, p] : model) lowest = std::min(lowest, p);
      ASSERT_TRUE(model.contains(*got)) << "popped a value that is not queued: " << *got;
      ASSERT_EQ(model[*got], lowest) << "step " << step;
      model.erase(*got);
    }
    ASSERT_EQ(q.Len(), model.size());
  }
}

TEST(PriorityQueue, ConcurrentFillAndDrainHandsOutEveryValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  PriorityQueue<int> q;
  std::latch start(kProducers + kConsumers);
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) q.Insert(p * kPerProducer + i, static_cast<double>(i % 7));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      // Every value is inserted eventually, so the loop ends once all have been taken.
      while (taken.load() < kTotal) {
        if (auto v = q.Pop()) {
          got[c].push_back(*v);
          taken.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<int> all;
  size_t count = 0;
  for (const auto& g : got) {
    count += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(count, static_cast<size_t>(kTotal));
  EXPECT_EQ(all.size(), static_cast<size_t>(kTotal));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kTotal - 1);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(PriorityQueue, ConcurrentFillThenDrainComesOutInPriorityOrder) {
  constexpr int kProducers = 4, kPerProducer = 1000;
  PriorityQueue<int> q;
  std::latch start(kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      std::mt19937 rng(p);
      for (int i = 0; i < kPerProducer; ++i) q.Insert(p * kPerProducer + i, static_cast<double>(rng() % 100));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(q.Len(), static_cast<size_t>(kProducers * kPerProducer));
  // Priorities are recomputed from the seeds to check the order of the drain.
  std::vector<double> prio(kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p) {
    std::mt19937 rng(p);
    for (int i = 0; i < kPerProducer; ++i) prio[p * kPerProducer + i] = static_cast<double>(rng() % 100);
  }
  double last = -1;
  while (auto v = q.Pop()) {
    ASSERT_GE(prio[*v], last);
    last = prio[*v];
  }
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace cx_common
