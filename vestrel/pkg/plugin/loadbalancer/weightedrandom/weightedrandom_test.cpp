/*
 * Checks the weighted random balancer from both ends: scripted draws pin the exact member for a
 * given number, and a seeded source checks the proportions over many picks. The remaining tests
 * cover a set without any weight, the criteria's hash fields, the plugin's basic answers, and
 * choices made while the list is being rebuilt.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/common/lb_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/weightedrandom/weightedrandom.h"

namespace vestrel::plugin::loadbalancer::weightedrandom {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::Nodes;
using lbtest::PositionOf;

TEST(WeightedRandomTest, ScriptedDrawsLandOnTheRunningSums) {
  struct Case {
    const char* name;
    std::vector<int> weights;
    int64_t draw;
    int expected;  // position in the instance list
  };
  // Weights {0, 100, 0, 300} have running sums 0, 100, 100, 400, and a draw r picks the first sum
  // above r. So 99 stops at position 1, while 100 passes both sums of 100 and lands on position 3.
  // Draws run from 0 to 399.
  const std::vector<Case> cases = {
      {"r = 0: the first positive weight", {0, 100, 0, 300}, 0, 1},
      {"r = 99: still the first", {0, 100, 0, 300}, 99, 1},
      {"r = 100: the next positive weight", {0, 100, 0, 300}, 100, 3},
      {"r = T - 1: the last", {0, 100, 0, 300}, 399, 3},
      {"one member", {7}, 6, 0},
      {"equal weights, middle", {1, 1, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    auto list = MakeList(Nodes(c.weights));
    WRLoadBalancer lb;
    auto rand = std::make_unique<lbtest::ScriptedRand>(std::deque<int64_t>{c.draw});
    // The balancer takes ownership of the source, so a raw pointer is kept to read its records; it
    // is valid only while lb lives.
    auto* script = rand.get();
    lb.SetRandSource(std::move(rand));
    Criteria criteria = CriteriaOf(list);
    auto got = lb.ChooseInstance(criteria, list);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(PositionOf(list, *got), c.expected) << c.name;
    int64_t total = 0;
    for (int w : c.weights) total += w;
    EXPECT_EQ(script->lastN, total) << c.name << ": the draw is over the set's total weight";
    EXPECT_EQ(script->overruns, 0) << c.name;
  }
}

TEST(WeightedRandomTest, SeededPicksFollowTheWeights) {
  auto list = MakeList(Nodes({100, 0, 300}));
  WRLoadBalancer lb;
  // A fixed seed makes the counts repeatable from run to run.
  lb.SetRandSource(algorithm::NewScalableRand(42));
  std::map<int, int> counts;
  constexpr int kPicks = 100000;
  for (int i = 0; i < kPicks; ++i) {
    Criteria criteria = CriteriaOf(list);
    auto got = lb.ChooseInstance(criteria, list);
    ASSERT_TRUE(got);
    ++counts[PositionOf(list, *got)];
  }
  // Uses count() because operator[] would insert the missing key.
  EXPECT_EQ(counts.count(1), 0u) << "a member of weight 0 is never chosen";
  // 100 of 400 gives 0.25. The standard deviation over 100000 picks is about 0.0014, so the 0.01
  // margin is some seven deviations wide.
  EXPECT_NEAR(counts[0] / double(kPicks), 0.25, 0.01);
  EXPECT_NEAR(counts[2] / double(kPicks), 0.75, 0.01);
}

TEST(WeightedRandomTest, AnEmptyHashKeyLeavesTheHashValue) {
  auto list = MakeList(Nodes({1, 1}));
  WRLoadBalancer lb;
  Criteria criteria = CriteriaOf(list);
  criteria.HashValue = 12345;
  ASSERT_TRUE(lb.ChooseInstance(criteria, list));
  EXPECT_EQ(criteria.HashValue, 12345u);
  EXPECT_TRUE(criteria.HashKey.empty());
}

TEST(WeightedRandomTest, AllWeightZeroFails1010) {
  auto list = MakeList(Nodes({0, 0}));
  WRLoadBalancer lb;
  Criteria criteria = CriteriaOf(list);
  // The list has members but their total weight is 0, so there is nothing to draw from and the
  // choice must fail.
  auto got = lb.ChooseInstance(criteria, list);
  ASSERT_FALSE(got);
  EXPECT_EQ(model::GetErrorCodeFromError(&got.error()), model::ErrCodeAPIInstanceNotFound);
}

TEST(WeightedRandomTest, PluginAnswers) {
  WRLoadBalancer lb;
  InitContext ctx;
  ctx.PluginIndex = 17;
  ctx.SDKContextID = "sdk-1";
  ASSERT_TRUE(lb.Init(ctx));
  EXPECT_EQ(lb.Name(), "weightedRandom");
  EXPECT_EQ(lb.Type(), model::TypeLoadBalancer);
  EXPECT_EQ(lb.ID(), 17);
  EXPECT_EQ(lb.GetSDKContextID(), "sdk-1");
  EXPECT_TRUE(lb.Start());
  EXPECT_TRUE(lb.Destroy());
}

TEST(WeightedRandomTest, ConcurrentChoicesWhileTheListIsRebuilt) {
  WRLoadBalancer lb;
  ASSERT_TRUE(lb.Init(InitContext{}));
  lbtest::ChooseWhileRebuilt(lb);
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::weightedrandom
