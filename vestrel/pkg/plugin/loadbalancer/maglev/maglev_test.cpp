/*
 * Tests the maglev settings, the table build and the choices made through the balancer. Table
 * tests call NewTable directly with murmur3 and inspect the slots, while balancer tests load YAML
 * settings, initialise a balancer and choose from a list. Two extra hash functions, one counting
 * its calls and one that fails, are registered by name so the settings can select them. They make
 * the number of builds and the handling of a failed build observable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/common/lb_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/maglev/maglev.h"

namespace vestrel::plugin::loadbalancer::maglev {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::MakeNode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Atomic because sixteen threads may reach the counting hash at the same time in the build-once
// test.
std::atomic<int> countedCalls{0};
cx_common::Result<uint64_t> CountingMurmur(std::string_view data, uint32_t seed) {
  ++countedCalls;
  return algorithm::hash::Murmur3(data, seed);
}
cx_common::Result<uint64_t> FailingHash(std::string_view, uint32_t) {
  return cx_common::Fail(cx_common::ErrorKind::kInternal, "hash broke");
}

// A configuration whose "maglev" record has these settings (after defaults and checks).
cx_common::Result<std::unique_ptr<config::ConfigurationImpl>> Configured(const std::string& settings) {
  // A function-local static runs its initialiser once per process, so the registrations happen
  // before the first load and are not repeated by later tests.
  static const bool registered = [] {
    config::RegisterPluginConfigType(config::kTypeLoadBalancer, kName, [] { return std::make_shared<Config>(); });
    algorithm::hash::RegisterHashFunc("counting-murmur3", &CountingMurmur);
    algorithm::hash::RegisterHashFunc("failing-hash", &FailingHash);
    return true;
  }();
  (void)registered;
  return lbtest::ConfigureBalancer(kName, settings);
}

std::unique_ptr<MaglevLoadBalancer> Ready(const std::string& settings) {
  return lbtest::InitBalancer<MaglevLoadBalancer>(Configured(settings), 3);
}

TEST(MaglevConfigTest, TableSizeMustBePrime) {
  struct Case {
    int64_t size;
    bool passes;
  };
  // Size 0 passes because SetDefault turns it into 65537 before the check. Sizes 1 and -5 fail as
  // being below 2, 9 is 3 * 3, and 65536 is even.
  const std::vector<Case> cases = {{2, true},  {3, true},  {7, true},  {65537, true}, {0, true},
                                   {1, false}, {-5, false}, {4, false}, {9, false},   {65536, false}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.TableSize = c.size;
    cfg.SetDefault();
    auto st = cfg.Verify();
    EXPECT_EQ(st.has_value(), c.passes) << c.size;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "maglev.tableSize must be prime") << c.size;
    }
    if (c.size == 0) {
      EXPECT_EQ(cfg.TableSize, 65537);
    }
  }
  // The configuration's own check gathers it.
  auto refused = Configured("        tableSize: 9\n");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("maglev.tableSize must be prime"));
}

TEST(MaglevConfigTest, UnknownHashFunctionFailsInit) {
  auto cfg = Configured("        hashFunction: x\n");
  // Loading succeeds because Verify looks only at the table size; the unknown name surfaces in
  // Init.
  ASSERT_TRUE(cfg);
  InitContext ctx;
  ctx.Config = cfg->get();
  MaglevLoadBalancer lb;
  auto st = lb.Init(ctx);
  ASSERT_FALSE(st);
  lbtest::ExpectSDKError(st.error(), model::ErrCodeAPIInvalidArgument, "fail to init hashFunc", "hashFunc x not found");
}

std::shared_ptr<TableSelector> Table(const lbtest::List& list, uint64_t size) {
  auto value = CriteriaOf(list).Cluster->GetClusterValue();
  auto t = NewTable(value->healthyInstances, size, &algorithm::hash::Murmur3, 1);
  EXPECT_TRUE(t);
  // Null after a failed build, so callers assert on the pointer before reading slots.
  return t ? *t : nullptr;
}

// Keys are list positions in ascending order. A member that owns no slot has no key, so the map's
// size counts the members that were placed.
std::map<uint32_t, int> SlotCounts(const TableSelector& t) {
  std::map<uint32_t, int> counts;
  for (uint32_t s : t.Slots()) ++counts[s];
  return counts;
}

TEST(MaglevTableTest, GoldenTableOfThreeEqualMembers) {
  // The permutations the table follows: offsets 6, 3, 0 and skips 3, 5, 1 for a, b, c.
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<uint64_t> offsets, skips;
  for (const auto& id : ids) {
    // Same arithmetic as the build for 7 slots: the offset is modulo 7, the skip modulo 6 plus 1.
    offsets.push_back(*algorithm::hash::Murmur3(id, 0) % 7);
    skips.push_back(*algorithm::hash::Murmur3(id, 1) % 6 + 1);
  }
  EXPECT_THAT(offsets, ElementsAre(6, 3, 0));
  EXPECT_THAT(skips, ElementsAre(3, 5, 1));
  // Pass 1 gives slot 6 to a, 3 to b and 0 to c. In pass 2 a moves to (6 + 3) mod 7 = 2 and b to
  // (3 + 5) mod 7 = 1, while c finds 1, 2 and 3 taken and gets 4. Pass 3 gives a the last slot, 5,
  // so a owns three slots and the others two.
  auto list = MakeList({MakeNode("a"), MakeNode("b"), MakeNode("c")});
  auto t = Table(list, 7);
  ASSERT_NE(t, nullptr);
  // [c, b, a, b, c, a, a] as positions in the list.
  EXPECT_THAT(t->Slots(), ElementsAre(2, 1, 0, 1, 2, 0, 0));
  EXPECT_EQ(t->MinEntriesPerHost(), 2.0);
  EXPECT_EQ(t->MaxEntriesPerHost(), 3.0);
}

TEST(MaglevTableTest, SlotsFollowTheWeights) {
  auto list = MakeList({MakeNode("a", 1), MakeNode("b", 3)});
  auto t = Table(list, 13);
  ASSERT_NE(t, nullptr);
  // The member of weight 3 claims on all nine passes, the one of weight 1 on passes 1, 3, 6 and 9,
  // which fills 9 + 4 = 13 slots.
  EXPECT_THAT(SlotCounts(*t), ElementsAre(std::pair<const uint32_t, int>(0, 4), std::pair<const uint32_t, int>(1, 9)));
}

TEST(MaglevTableTest, EqualWeightsDifferByAtMostOneEntry) {
  for (int n : {2, 3, 5, 10, 17}) {
    std::vector<model::InstancePtr> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(MakeNode("node-" + std::to_string(i)));
    auto t = Table(MakeList(nodes), 65537);
    ASSERT_NE(t, nullptr);
    // Equal members claim once per pass, so only the last, partial pass can separate them. With 10
    // nodes, 6553 full passes leave 7 slots, and seven nodes end with 6554.
    EXPECT_LE(t->MaxEntriesPerHost() - t->MinEntriesPerHost(), 1.0) << n;
    const auto counts = SlotCounts(*t);
    EXPECT_EQ(counts.size(), static_cast<size_t>(n));
  }
}

TEST(MaglevTableTest, RemovingOneOfFiveKeepsMostSlots) {
  std::vector<model::InstancePtr> five;
  for (int i = 0; i < 5; ++i) five.push_back(MakeNode("host-" + std::to_string(i)));
  auto before = MakeList(five);
  std::vector<model::InstancePtr> four = {five[0], five[1], five[3], five[4]};
  auto after = MakeList(four);
  auto t1 = Table(before, 65537);
  auto t2 = Table(after, 65537);
  ASSERT_TRUE(t1 && t2);
  int kept = 0;
  for (size_t s = 0; s < 65537; ++s) {
    // Compared by id because positions shift: host-3 is at position 3 in the first list and at 2
    // in the second.
    if (before->instances[t1->Slots()[s]]->GetId() == after->instances[t2->Slots()[s]]->GetId()) ++kept;
  }
  // The removed host held about a fifth of the slots, which must change owner, so roughly 80% is
  // the ceiling. The bound of 45875 slots leaves room for others that move as well.
  EXPECT_GE(kept, 65537 * 70 / 100);
}

TEST(MaglevBalancerTest, ChoicesFollowTheTable) {
  auto lb = Ready("        tableSize: 7\n");
  ASSERT_NE(lb, nullptr);
  auto list = MakeList({MakeNode("a"), MakeNode("b"), MakeNode("c")});
  const std::vector<int> golden = {2, 1, 0, 1, 2, 0, 0};
  // Three rounds over the 7 slots, so values beyond the table size are covered: 9 falls on slot 2,
  // which holds position 0.
  for (uint64_t v = 0; v < 21; ++v) {
    Criteria criteria = CriteriaOf(list);
    criteria.HashValue = v;
    auto got = lb->ChooseInstance(criteria, list);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(lbtest::PositionOf(list, *got), golden[v % 7]) << "hash value " << v;
  }
  // A key goes through murmur3 with seed 0.
  Criteria keyed = CriteriaOf(list);
  keyed.HashKey = "some-key";
  auto got = lb->ChooseInstance(keyed, list);
  ASSERT_TRUE(got);
  EXPECT_EQ(lbtest::PositionOf(list, *got), golden[*algorithm::hash::Murmur3("some-key", 0) % 7]);
}

TEST(MaglevBalancerTest, AFailedBuildIsReportedAndNotKept) {
  auto lb = Ready("        hashFunction: failing-hash\n");
  ASSERT_NE(lb, nullptr);
  auto list = MakeList({MakeNode("a"), MakeNode("b")});
  // The second round has to fail in the same way, which shows that a failed build leaves nothing
  // behind and is tried again.
  for (int i = 0; i < 2; ++i) {
    Criteria criteria = CriteriaOf(list);
    auto got = lb->ChooseInstance(criteria, list);
    ASSERT_FALSE(got);
    // Node a is hashed first and with seed 0, hence its id in the message.
    lbtest::ExpectSDKError(got.error(), model::ErrCodeInternalError, "fail to build maglev table", "fail to get seed0 hash value for a");
    EXPECT_EQ(CriteriaOf(list).Cluster->GetClusterValue()->availableInstances.GetSelector(lb->ID()), nullptr);
  }
}

TEST(MaglevBalancerTest, SixteenThreadsOnAFreshSetBuildOneTable) {
  auto lb = Ready("        hashFunction: counting-murmur3\n        tableSize: 65537\n");
  ASSERT_NE(lb, nullptr);
  std::vector<model::InstancePtr> nodes;
  for (int i = 0; i < 20; ++i) nodes.push_back(MakeNode("n" + std::to_string(i)));
  auto list = MakeList(nodes);
  auto value = CriteriaOf(list).Cluster->GetClusterValue();
  // Reset just before the threads start, so that only hashing done by this test is counted.
  countedCalls = 0;
  // Sized in advance so each thread writes only its own element and needs no lock.
  std::vector<std::shared_ptr<model::ExtendedSelector>> got(16);
  {
    // Declared before the threads, so it outlives them: the jthreads join when the block ends, and
    // only then are the results read.
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        auto table = lb->getOrBuildHashRing(value->availableInstances);
        // A failed call leaves its element null, which the comparison with got[0] below would
        // reveal.
        if (table) got[static_cast<size_t>(t)] = *table;
      });
    }
    go = true;
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // 20 ids times two seeds make 40. Fetching the table hashes no request, so a second build would
  // show up as a higher count.
  EXPECT_EQ(countedCalls.load(), 2 * 20) << "one build hashes each id with two seeds";
  EXPECT_EQ(value->availableInstances.GetSelector(lb->ID()), got[0]);
}

TEST(MaglevBalancerTest, ConcurrentChoicesWhileTheListIsRebuilt) {
  // 4099 is prime, as the settings check demands.
  auto lb = Ready("        tableSize: 4099\n");
  ASSERT_NE(lb, nullptr);
  lbtest::ChooseWhileRebuilt(*lb);
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::maglev
