/*
 * Checks which instance the hash balancer picks for a given hash value or key, and how its
 * settings behave. Most tests take an initialised balancer from one helper, build a list of
 * weighted nodes and compare the position or identity of the pick. The remaining ones cover the
 * hash function name, both its default and an unknown one, and choices made while the list is
 * being rebuilt.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/common/lb_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/hash/hash.h"

namespace vestrel::plugin::loadbalancer::hash {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::Nodes;
using lbtest::PositionOf;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. The empty context carries no configuration, so Init runs on defaults.
LoadBalancer Ready() {
  LoadBalancer lb;
  EXPECT_TRUE(lb.Init(InitContext{}));
  return lb;
}

TEST(HashBalancerTest, HashValuesWalkTheRunningSums) {
  struct Case {
    const char* name;
    std::vector<int> weights;
    uint64_t hashValue;
    int expected;
  };
  // The value is reduced modulo the total weight and matched to the first running sum above it.
  // With weights 2,1 the sums are 2 and 3, so 0 and 1 give the first node and 2 the second. With
  // 1,0,1 the total is 2, and value 1 passes the sums 1 and 1 to reach position 2.
  const std::vector<Case> cases = {
      {"1,1,1: 0 -> first", {1, 1, 1}, 0, 0},   {"1,1,1: 1 -> second", {1, 1, 1}, 1, 1},
      {"1,1,1: 2 -> third", {1, 1, 1}, 2, 2},   {"1,1,1: 3 -> first", {1, 1, 1}, 3, 0},
      {"1,1,1: 4 -> second", {1, 1, 1}, 4, 1},  {"1,1,1: 5 -> third", {1, 1, 1}, 5, 2},
      {"2,1: 0 -> first", {2, 1}, 0, 0},        {"2,1: 1 -> first", {2, 1}, 1, 0},
      {"2,1: 2 -> second", {2, 1}, 2, 1},       {"2,1: max value", {2, 1}, UINT64_MAX, 0},  // 2^64-1 mod 3 = 0
      {"weight-0 member skipped", {1, 0, 1}, 1, 2},
  };
  LoadBalancer lb = Ready();
  for (const Case& c : cases) {
    auto list = MakeList(Nodes(c.weights));
    Criteria criteria = CriteriaOf(list);
    criteria.HashValue = c.hashValue;
    auto got = lb.ChooseInstance(criteria, list);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(PositionOf(list, *got), c.expected) << c.name;
  }
}

TEST(HashBalancerTest, OneKeyKeepsItsInstanceAndKeysUseTheConfiguredHash) {
  auto list = MakeList(Nodes({1, 1, 1, 1, 1, 1, 1}));
  LoadBalancer lb = Ready();
  for (const std::string key : {"alpha", "beta", "gamma", "delta"}) {
    Criteria criteria = CriteriaOf(list);
    criteria.HashKey = key;
    auto first = lb.ChooseInstance(criteria, list);
    ASSERT_TRUE(first);
    for (int i = 0; i < 5; ++i) {
      Criteria again = CriteriaOf(list);
      again.HashKey = key;
      auto got = lb.ChooseInstance(again, list);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *first) << key;
    }
    // The key is hashed with murmur3 and seed 0, then placed as a value would be.
    Criteria byValue = CriteriaOf(list);
    byValue.HashValue = *algorithm::hash::Murmur3(key, 0);
    auto same = lb.ChooseInstance(byValue, list);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *first) << key;
  }
}

TEST(HashBalancerTest, UnknownHashFunctionFailsInit) {
  // Registered before loading, so that the hash section of the YAML is read into this Config type.
  config::RegisterPluginConfigType(config::kTypeLoadBalancer, kName, [] { return std::make_shared<Config>(); });
  auto cfg = config::LoadConfiguration("consumer:\n  loadbalancer:\n    plugin:\n      hash:\n        hashFunction: x\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  (*cfg)->SetDefault();
  InitContext ctx;
  // A borrowed pointer: cfg keeps ownership and has to outlive Init.
  ctx.Config = cfg->get();
  LoadBalancer lb;
  auto st = lb.Init(ctx);
  ASSERT_FALSE(st);
  lbtest::ExpectSDKError(st.error(), model::ErrCodeAPIInvalidArgument, "fail to init hashFunc", "hashFunc x not found");
}

TEST(HashBalancerTest, ConfigDefaultsToMurmur3) {
  Config c;
  c.SetDefault();
  EXPECT_EQ(c.HashFunction, "murmur3");
  Config named;
  named.HashFunction = "other";
  named.SetDefault();
  EXPECT_EQ(named.HashFunction, "other");
}

TEST(HashBalancerTest, ConcurrentChoicesWhileTheListIsRebuilt) {
  LoadBalancer lb = Ready();
  lbtest::ChooseWhileRebuilt(lb);
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::hash
