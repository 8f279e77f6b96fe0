/*
 * Checks the rings at two levels: built directly from an instance set, where the points can be
 * inspected, and through the balancers, where the chosen instance and replicas are compared with a
 * plain scan over the same points. Fake hash functions with known results force the collisions and
 * failures that a real hash would hardly produce. They are registered by name so that balancer
 * settings can refer to them. Three of them share one call counter, so a test that reads it must
 * set it to 0 first.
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
#include "vestrel/pkg/plugin/loadbalancer/ringhash/ringhash.h"

namespace vestrel::plugin::loadbalancer::ringhash {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::MakeNode;
using lbtest::PositionOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The test's own reading of 8 little-endian bytes.
uint64_t ReadLittleEndian(std::string_view b) {
  uint64_t v = 0;
  // The step through unsigned char stops sign extension: a byte of 0xFE held in a signed char
  // would otherwise set all the higher bits of the result. The input must have at least 8 bytes.
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// Counts calls of Colliding, AlwaysSeven and CountingMurmur over the whole run; Broken does not
// count.
std::atomic<int> hashCalls{0};
// Every text key lands on 2^64 - 2; an 8-byte rehash of v answers v + 1.
cx_common::Result<uint64_t> Colliding(std::string_view data, uint32_t) {
  ++hashCalls;
  // Eight bytes are taken as a rehash unless they start with "node", which keeps a text key of
  // that length out of this branch. The sum wraps, so a rehash of 2^64 - 1 gives 0.
  if (data.size() == 8 && data.substr(0, 4) != "node") return ReadLittleEndian(data) + 1;
  return 0xFFFFFFFFFFFFFFFEull;
}
// Every input, rehashes included, lands on 7.
cx_common::Result<uint64_t> AlwaysSeven(std::string_view, uint32_t) {
  // Since a rehash gives 7 again, only the first virtual node can ever be placed.
  ++hashCalls;
  return 7;
}
// The real hash with a counter, for tests that ask whether hashing took place at all.
cx_common::Result<uint64_t> CountingMurmur(std::string_view data, uint32_t seed) {
  ++hashCalls;
  return algorithm::hash::Murmur3(data, seed);
}
// The message is looked for again in the balancer's wrapped error.
cx_common::Result<uint64_t> Broken(std::string_view, uint32_t) {
  return cx_common::Fail(cx_common::ErrorKind::kInternal, "hash broke");
}

cx_common::Result<std::unique_ptr<config::ConfigurationImpl>> Configured(const std::string& settings) {
  // A static initializer runs once, however many tests call this function, and finishes before the
  // settings are read, so these can name the fake hashes.
  static const bool registered = [] {
    config::RegisterPluginConfigType(config::kTypeLoadBalancer, kRingHashName, [] { return std::make_shared<Config>(); });
    algorithm::hash::RegisterHashFunc("ring-colliding", &Colliding);
    algorithm::hash::RegisterHashFunc("ring-seven", &AlwaysSeven);
    algorithm::hash::RegisterHashFunc("ring-counting", &CountingMurmur);
    algorithm::hash::RegisterHashFunc("ring-broken", &Broken);
    return true;
  }();
  (void)registered;
  return lbtest::ConfigureBalancer(kRingHashName, settings);
}

std::unique_ptr<KetamaLoadBalancer> Ketama(const std::string& settings) {
  return lbtest::InitBalancer<KetamaLoadBalancer>(Configured(settings), 5);
}

// Builds straight from the healthy instances, without a balancer or its settings, so that vnode
// count and hash function can be set freely.
std::shared_ptr<ContinuumSelector> Ring(const lbtest::List& list, int64_t vnodes,
                                        algorithm::hash::HashFunc fn = &algorithm::hash::Murmur3) {
  auto value = CriteriaOf(list).Cluster->GetClusterValue();
  auto ring = NewContinuum(value->healthyInstances, vnodes, fn, 1);
  // This expectation does not stop the test, so a failed build comes back as null and the callers
  // assert on it.
  EXPECT_TRUE(ring) << ring.error().Message();
  return ring ? *ring : nullptr;
}

// Keys come in ring order, that is by ascending hash value and not by instance or virtual node
// number.
std::vector<std::string> Keys(const ContinuumSelector& ring) {
  std::vector<std::string> keys;
  for (const auto& p : ring.Points()) keys.push_back(p.hashKey);
  return keys;
}

TEST(RingHashConfigTest, VnodeCountMustBePositive) {
  struct Case {
    int64_t vnodes;
    std::optional<int64_t> after;  // none: refused
  };
  // SetDefault runs first, so 0 turns into 10 and passes, while negative counts reach Verify
  // unchanged and are refused.
  for (const Case& c : std::vector<Case>{{0, 10}, {1, 1}, {40, 40}, {-1, std::nullopt}, {-20, std::nullopt}}) {
    Config cfg;
    cfg.VnodeCount = c.vnodes;
    cfg.SetDefault();
    auto st = cfg.Verify();
    EXPECT_EQ(st.has_value(), c.after.has_value()) << c.vnodes;
    if (c.after) {
      EXPECT_EQ(cfg.VnodeCount, *c.after);
    } else {
      EXPECT_EQ(st.error().Message(), "ringhash.vnodeCount must be greater than 0");
    }
  }
  // The same refusal has to come through when the count is read from settings text.
  auto refused = Configured("        vnodeCount: -3\n");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("ringhash.vnodeCount must be greater than 0"));
  // Verify looks at the vnode count only. A hash function name that is not registered therefore
  // passes configuration and is refused when the balancer is initialized.
  auto unknown = Configured("        hashFunction: x\n");
  ASSERT_TRUE(unknown);
  InitContext ctx;
  ctx.Config = unknown->get();
  KetamaLoadBalancer lb;
  auto st = lb.Init(ctx);
  ASSERT_FALSE(st);
  lbtest::ExpectSDKError(st.error(), model::ErrCodeAPIInvalidArgument, "fail to init hashFunc", "hashFunc x not found");
}

TEST(KetamaRingTest, VirtualNodesFollowTheHeaviestWeight) {
  // With 10 virtual nodes for the heaviest, weight 100 gets 10 points, 50 gets 5, and 4 gets
  // floor(0.4) = 0. Index 2 is thus missing from the map below.
  auto list = MakeList({MakeNode("x", 100), MakeNode("y", 50), MakeNode("z", 4)});
  auto ring = Ring(list, 10);
  ASSERT_NE(ring, nullptr);
  std::map<int64_t, int> perInstance;
  for (const auto& p : ring->Points()) ++perInstance[p.index];
  EXPECT_THAT(perInstance, ElementsAre(std::pair<const int64_t, int>(0, 10), std::pair<const int64_t, int>(1, 5)));
  // Strictly ascending, so this covers both the sort and the absence of duplicate values.
  for (size_t i = 1; i < ring->Points().size(); ++i) {
    EXPECT_LT(ring->Points()[i - 1].hashValue, ring->Points()[i].hashValue);
  }
}

TEST(KetamaRingTest, GoldenRing) {
  auto list = MakeList({MakeNode("node-a", 100), MakeNode("node-b", 50)});
  auto ring = Ring(list, 4);
  ASSERT_NE(ring, nullptr);
  // Weights 100 and 50 with 4 virtual nodes give four points for node-a and two for node-b. The
  // fixed order catches a change in key text, seed or hash, any of which would move keys to other
  // instances.
  EXPECT_THAT(Keys(*ring), ElementsAre("node-a3", "node-a1", "node-a2", "node-b1", "node-a0", "node-b0"));
  EXPECT_EQ(ring->Points()[0].hashValue, 0x316139fdb1bb4e89ull);
  for (const auto& p : ring->Points()) {
    // Holds only for points placed at the first try; a rehashed point carries the decimal text of
    // its rehash input as key instead.
    EXPECT_EQ(p.hashValue, *algorithm::hash::Murmur3(p.hashKey, 0)) << p.hashKey;
  }
}

TEST(KetamaRingTest, CollisionsRehashLittleEndianWithTheSignedDecimalAsKey) {
  auto list = MakeList({MakeNode("node", 100)});
  auto ring = Ring(list, 3, &Colliding);
  ASSERT_NE(ring, nullptr);
  // node0 takes 2^64-2; node1 rehashes 2^64-2 to 2^64-1 (key "-2"); node2 finds 2^64-1 taken
  // too and rehashes on to 0 (key "-1").
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& p : ring->Points()) got.emplace_back(p.hashKey, p.hashValue);
  // The last virtual node to be placed comes first here, because its value wrapped to 0 and the
  // ring is sorted after the build.
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, uint64_t>("-1", 0),
                               std::pair<std::string, uint64_t>("node0", 0xFFFFFFFFFFFFFFFEull),
                               std::pair<std::string, uint64_t>("-2", 0xFFFFFFFFFFFFFFFFull)));
}

TEST(KetamaRingTest, ANodeStillCollidingAfterFiveRehashesIsLeftOut) {
  auto list = MakeList({MakeNode("node", 100)});
  // Set to 0 right before the build, as other tests may have moved the counter.
  hashCalls = 0;
  auto ring = Ring(list, 2, &AlwaysSeven);
  ASSERT_NE(ring, nullptr);
  EXPECT_THAT(Keys(*ring), ElementsAre("node0"));
  // node0 takes value 7 with one call. node1 needs one call to collide and five more to use up its
  // attempts, which makes 7 calls in total.
  EXPECT_EQ(hashCalls.load(), 2 + 5) << "two keys, then five rehash attempts for the second";
}

TEST(KetamaRingTest, HashFailureFailsTheBuild) {
  auto value = CriteriaOf(MakeList({MakeNode("node", 100)})).Cluster->GetClusterValue();
  // The very first key fails to hash, and the builder returns that error instead of a ring with
  // fewer points.
  EXPECT_FALSE(NewContinuum(value->healthyInstances, 2, &Broken, 1));
}

TEST(KetamaBalancerTest, ReplicasFollowTheRing) {
  auto lb = Ketama("        vnodeCount: 10\n");
  ASSERT_NE(lb, nullptr);
  auto list = MakeList({MakeNode("r0"), MakeNode("r1"), MakeNode("r2")});
  struct Case {
    int count;
    size_t replicas;
  };
  // Three instances leave two besides the chosen one, so a count of 5 still yields 2 replicas. A
  // count of 0 leaves the node list empty.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 2}, {5, 2}}) {
    for (const std::string key : {"k1", "k2", "k3", "another"}) {
      // A new Criteria for each choice, because ChooseInstance writes the replicas into it.
      Criteria criteria = CriteriaOf(list);
      criteria.HashKey = key;
      criteria.ReplicateInfo.Count = c.count;
      auto got = lb->ChooseInstance(criteria, list);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(criteria.ReplicateInfo.Nodes.size(), c.replicas) << key << " count " << c.count;
      // The replicas are the other instances, in ring order from the chosen point.
      auto ring = std::dynamic_pointer_cast<ContinuumSelector>(
          *lb->getOrBuildHashRing(CriteriaOf(list).Cluster->GetClusterValue()->availableInstances));
      ASSERT_NE(ring, nullptr);
      const uint64_t h = *algorithm::hash::Murmur3(key, 0);
      // A linear scan stands in for the binary search, so the expected point does not come from
      // the code under test.
      size_t pos = 0;
      while (pos < ring->Points().size() && ring->Points()[pos].hashValue < h) ++pos;
      if (pos == ring->Points().size()) pos = 0;
      EXPECT_EQ(PositionOf(list, *got), ring->Points()[pos].index) << key;
      std::vector<int> expected;
      // Walks clockwise from the chosen point and keeps the first sight of each other instance,
      // stopping at the expected number.
      for (size_t s = 1; s < ring->Points().size() && expected.size() < c.replicas; ++s) {
        const int idx = static_cast<int>(ring->Points()[(pos + s) % ring->Points().size()].index);
        if (idx != PositionOf(list, *got) && std::find(expected.begin(), expected.end(), idx) == expected.end()) {
          expected.push_back(idx);
        }
      }
      std::vector<int> replicas;
      for (const auto& n : criteria.ReplicateInfo.Nodes) replicas.push_back(PositionOf(list, n));
      EXPECT_THAT(replicas, ElementsAreArray(expected)) << key;
    }
  }
}

TEST(KetamaBalancerTest, AReplicaSetIsKeptPerPointUntilAnotherCountIsAsked) {
  auto list = MakeList({MakeNode("r0"), MakeNode("r1"), MakeNode("r2")});
  auto ring = Ring(list, 10);
  ASSERT_NE(ring, nullptr);
  // SelectFor reads only the hash inputs and the replica count, so this Criteria needs no cluster.
  Criteria criteria;
  criteria.HashKey = "sticky";
  criteria.ReplicateInfo.Count = 2;
  auto first = ring->SelectFor(criteria);
  auto second = ring->SelectFor(criteria);
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->Replicates, nullptr);
  // Compares pointers, not contents: the second call must return the very set that the first one
  // stored at the point.
  EXPECT_EQ(first->Replicates, second->Replicates) << "the stored set is reused";
  criteria.ReplicateInfo.Count = 1;
  auto other = ring->SelectFor(criteria);
  ASSERT_TRUE(other);
  ASSERT_NE(other->Replicates, nullptr);
  // `first` still holds the old set, so its address cannot be reused and differing pointers do
  // mean a new set.
  EXPECT_NE(other->Replicates, first->Replicates);
  EXPECT_EQ(other->Replicates->Count, 1);
  EXPECT_EQ(other->Replicates->Indexes.size(), 1u);
}

TEST(KetamaBalancerTest, AOnePointRingAnswersWithoutHashing) {
  auto lb = Ketama("        hashFunction: ring-counting\n        vnodeCount: 1\n");
  ASSERT_NE(lb, nullptr);
  // One instance with one virtual node is the smallest ring that is not empty, and it takes the
  // early return in SelectFor.
  auto list = MakeList({MakeNode("only")});
  Criteria criteria = CriteriaOf(list);
  criteria.HashKey = "anything";
  criteria.ReplicateInfo.Count = 3;
  hashCalls = 0;
  auto got = lb->ChooseInstance(criteria, list);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, list->instances[0]);
  EXPECT_EQ(hashCalls.load(), 1) << "the build hashes the one virtual node, the choice nothing";
  // Three replicas were asked for, but the early return comes before the replica walk.
  EXPECT_TRUE(criteria.ReplicateInfo.Nodes.empty());
}

TEST(KetamaBalancerTest, ValuesAboveEveryPointAndZeroReachTheFirstPoint) {
  auto lb = Ketama("        vnodeCount: 10\n");
  ASSERT_NE(lb, nullptr);
  auto list = MakeList({MakeNode("r0"), MakeNode("r1"), MakeNode("r2")});
  auto ring = std::dynamic_pointer_cast<ContinuumSelector>(
      *lb->getOrBuildHashRing(CriteriaOf(list).Cluster->GetClusterValue()->availableInstances));
  ASSERT_NE(ring, nullptr);
  // If the last point sat on 2^64 - 1, adding 1 would wrap to 0, which reaches the first point as
  // well. The third value checks that a point owns its own hash value.
  for (uint64_t v : {uint64_t{0}, ring->Points().back().hashValue + 1, ring->Points()[0].hashValue}) {
    Criteria criteria = CriteriaOf(list);
    criteria.HashValue = v;
    auto got = lb->ChooseInstance(criteria, list);
    ASSERT_TRUE(got);
    EXPECT_EQ(PositionOf(list, *got), ring->Points()[0].index) << v;
  }
  Criteria next = CriteriaOf(list);
  // One past the first point belongs to the second, whatever the gap, because the ring's values
  // are unique.
  next.HashValue = ring->Points()[0].hashValue + 1;
  auto got = lb->ChooseInstance(next, list);
  ASSERT_TRUE(got);
  EXPECT_EQ(PositionOf(list, *got), ring->Points()[1].index);
}

TEST(KetamaBalancerTest, BuildFailureIs1014AndNothingIsKept) {
  auto lb = Ketama("        hashFunction: ring-broken\n");
  ASSERT_NE(lb, nullptr);
  auto list = MakeList({MakeNode("a"), MakeNode("b")});
  Criteria criteria = CriteriaOf(list);
  auto got = lb->ChooseInstance(criteria, list);
  ASSERT_FALSE(got);
  // The outer message repeats the cause's text, and the cause itself stays attached.
  lbtest::ExpectSDKError(got.error(), model::ErrCodeInternalError, "fail to build ring, err is hash broke", "hash broke");
  // Nothing may be stored under the balancer's id after a failed build, or later choices would
  // find a selector that was never finished.
  EXPECT_EQ(CriteriaOf(list).Cluster->GetClusterValue()->availableInstances.GetSelector(lb->ID()), nullptr);
}

// ---- route-service rings ----

TEST(RuvoRingTest, PointKeysAndSeedsOfBothLayouts) {
  // Weight 2 gives two points in each layout, with i = 0 and i = 1.
  auto list = MakeList({MakeNode("a", 2, "10.0.0.1", 8080)});
  auto value = CriteriaOf(list).Cluster->GetClusterValue();
  struct Case {
    bool brpc;
    std::vector<std::pair<std::string, uint32_t>> points;  // by key, in key order
  };
  // One hash per layout is a fixed number, which pins the seed and key text independently of the
  // hash function called for the other.
  for (const Case& c : std::vector<Case>{
           {false, {{"10.0.0.1:0:8080", 0xd189a399u}, {"10.0.0.1:1:8080", *algorithm::hash::Murmur3x86_32("10.0.0.1:1:8080", 16)}}},
           {true, {{"10.0.0.1:8080-0", 0xb0059454u}, {"10.0.0.1:8080-1", *algorithm::hash::Murmur3x86_32("10.0.0.1:8080-1", 0)}}}}) {
    auto ring = NewRuvoContinuum(value->healthyInstances, 1, c.brpc);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& p : ring->Points()) got.emplace_back(p.hashKey, p.hashValue);
    // The ring is ordered by hash, so the points are sorted by key to match the table.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.points) << (c.brpc ? "cMurmurHash" : "ruvocst");
  }
}

TEST(RuvoRingTest, CollisionRule) {
  struct Case {
    const char* name;
    int wa, wb;
    std::string ha, hb;
    uint32_t pa, pb;
    bool aWins;  // a takes the point from b
  };
  const std::vector<Case> cases = {
      {"heavier wins", 20, 10, "10.0.0.9", "10.0.0.1", 9, 1, true},
      {"lighter loses", 10, 20, "10.0.0.1", "10.0.0.9", 1, 9, false},
      {"equal weight: lower address", 10, 10, "10.0.0.1", "10.0.0.2", 9, 1, true},
      {"address compared as a number, not text", 10, 10, "9.0.0.1", "10.0.0.1", 9, 1, true},
      {"equal address: lower port", 10, 10, "10.0.0.1", "10.0.0.1", 80, 81, true},
      {"equal address, higher port", 10, 10, "10.0.0.1", "10.0.0.1", 81, 80, false},
      {"host names tie on the number, then by text", 10, 10, "alpha.example", "beta.example", 80, 80, true},
      {"IPv6 by text", 10, 10, "::2", "::1", 80, 80, false},
  };
  for (const Case& c : cases) {
    auto a = MakeNode("a", c.wa, c.ha, c.pa);
    auto b = MakeNode("b", c.wb, c.hb, c.pb);
    EXPECT_EQ(compare(*a, *b), c.aWins) << c.name;
    // Exactly one side may win, otherwise the owner of a contested point would depend on the order
    // in which members are added.
    EXPECT_EQ(compare(*b, *a), !c.aWins) << c.name << " (the order is total)";
  }
  auto self = MakeNode("s");
  EXPECT_FALSE(compare(*self, *self));
}

TEST(RuvoRingTest, IPToUInt32) {
  struct Case {
    const char* host;
    uint32_t want;
  };
  // "::1" has no dot, so the whole text is one part that is not a number. In "1.2.3.4.5" the fifth
  // part is not read, and in "1.2.x.4" only the third part becomes 0.
  for (const Case& c : std::vector<Case>{{"10.0.0.1", 0x0A000001u},
                                         {"255.255.255.255", 0xFFFFFFFFu},
                                         {"1.2.x.4", 0x01020004u},
                                         {"1.2", 0x01020000u},
                                         {"host.name", 0},
                                         {"::1", 0},
                                         {"", 0},
                                         {"1.2.3.4.5", 0x01020304u},
                                         {"256.0.0.1", 0x00000001u}}) {  // kept to 32 bits
    EXPECT_EQ(IPToUInt32(c.host), c.want) << c.host;
  }
}

TEST(RuvoBalancerTest, LargeHashValuesSpreadOverTheRing) {
  auto list = MakeList({MakeNode("a", 5, "10.0.0.1", 80), MakeNode("b", 5, "10.0.0.2", 80), MakeNode("c", 5, "10.0.0.3", 80)});
  for (bool brpc : {false, true}) {
    std::unique_ptr<RuvoCSTLoadBalancer> lb = brpc ? std::make_unique<BrpcMurmurLoadBalancer>() : std::make_unique<RuvoCSTLoadBalancer>();
    InitContext ctx;
    ctx.PluginIndex = brpc ? 12 : 11;  // each plugin keeps its ring under its own id
    ASSERT_TRUE(lb->Init(ctx));
    auto ring = std::dynamic_pointer_cast<RuvoContinuumSelector>(
        *lb->getOrBuildHashRing(CriteriaOf(list).Cluster->GetClusterValue()->availableInstances));
    ASSERT_NE(ring, nullptr);
    ASSERT_GT(ring->Points().size(), 2u);
    // A point whose instance differs from the first point's.
    size_t other = 1;
    while (other < ring->Points().size() && ring->Points()[other].index == ring->Points()[0].index) ++other;
    // Needed for the check below to mean anything: if all points had one owner, a value wrongly
    // sent to the first point would still give the expected instance.
    ASSERT_LT(other, ring->Points().size());
    // These have no bit among the low 32, so combining one with a point's hash leaves that hash as
    // the low half.
    for (uint64_t high : std::vector<uint64_t>{uint64_t{1} << 32, uint64_t{7} << 40, 0xFFFFFFFF00000000ull}) {
      Criteria criteria = CriteriaOf(list);
      criteria.HashValue = high | ring->Points()[other].hashValue;
      auto got = lb->ChooseInstance(criteria, list);
      ASSERT_TRUE(got);
      EXPECT_EQ(PositionOf(list, *got), ring->Points()[other].index)
          << lb->Name() << ": the low 32 bits of " << criteria.HashValue << " place it";
    }
    // A key is hashed with the layout's seed.
    Criteria keyed = CriteriaOf(list);
    // With HashKey set, its hash places the request and HashValue is not used.
    keyed.HashKey = "user-42";
    const uint32_t h = *algorithm::hash::Murmur3x86_32("user-42", brpc ? 0 : 16);
    // The same scan as for the Ketama ring, including the wrap to the first point when the hash
    // lies past the last.
    size_t pos = 0;
    while (pos < ring->Points().size() && ring->Points()[pos].hashValue < h) ++pos;
    if (pos == ring->Points().size()) pos = 0;
    auto got = lb->ChooseInstance(keyed, list);
    ASSERT_TRUE(got);
    EXPECT_EQ(PositionOf(list, *got), ring->Points()[pos].index) << lb->Name();
  }
}

TEST(RuvoBalancerTest, TheTwoLayoutsKeepRingsApart) {
  // The registry is given this object's address, so it is declared first and destroyed last.
  config::PluginConfigRegistry kinds;
  Registry registry(&kinds);
  // The qualified call goes to the enclosing namespace's Register; the next one is this plugin's
  // own and adds the three balancers.
  loadbalancer::Register(registry);
  Register(registry);
  const auto* plugins = registry.PluginsOf(model::TypeLoadBalancer);
  ASSERT_NE(plugins, nullptr);
  ASSERT_EQ(plugins->size(), 3u);
  // Rings are stored in an instance set by balancer id, so equal ids would let one layout pick up
  // the other's ring.
  EXPECT_NE(plugins->at("ruvocst").pluginId, plugins->at("cMurmurHash").pluginId);
  EXPECT_NE(kinds.Find(model::TypeLoadBalancer, "ringHash"), nullptr);
  // Both names come from one class and depend on the flag that the default constructor passes, so
  // this also checks which constructor the factory used.
  EXPECT_EQ(plugins->at("cMurmurHash").make()->Name(), "cMurmurHash");
  EXPECT_EQ(plugins->at("ruvocst").make()->Name(), "ruvocst");
}

TEST(RingBalancersTest, ConcurrentChoicesWhileTheListIsRebuilt) {
  auto ketama = Ketama("        vnodeCount: 10\n");
  ASSERT_NE(ketama, nullptr);
  lbtest::ChooseWhileRebuilt(*ketama);
  // The balancers run through the helper one after the other, each with its own plugin index, and
  // do not compete with one another.
  for (bool brpc : {false, true}) {
    std::unique_ptr<RuvoCSTLoadBalancer> lb =
        brpc ? std::make_unique<BrpcMurmurLoadBalancer>() : std::make_unique<RuvoCSTLoadBalancer>();
    InitContext ctx;
    ctx.PluginIndex = brpc ? 22 : 21;
    ASSERT_TRUE(lb->Init(ctx));
    lbtest::ChooseWhileRebuilt(*lb);
  }
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::ringhash
