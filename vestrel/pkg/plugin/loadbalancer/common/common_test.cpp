/*
 * Checks the shared balancer helpers one by one against small instance lists built in memory. The
 * set selection is tested by comparing list positions, so a wrong choice shows which instances
 * were let in or left out. Hashing and selector building use fakes that count their calls, because
 * whether they run at all matters as much as their result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/common/common.h"
#include "vestrel/pkg/plugin/loadbalancer/common/lb_testing.h"

namespace vestrel::plugin::loadbalancer::common {
namespace {

using lbtest::CriteriaOf;
using lbtest::MakeList;
using lbtest::MakeNode;
using model::testsupport::FixedBreakerStatus;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Collects each entry's index into the service's list, in the order of the set, which the
// comparison with ElementsAreArray also checks.
std::vector<int64_t> Positions(const model::InstanceSet& set) {
  std::vector<int64_t> out;
  for (const auto& e : set.GetInstances().Entries) out.push_back(e.Index);
  return out;
}

// a: healthy and closed; b: half-open; c: unhealthy; d: breaker open.
lbtest::List FourStates(bool allUnhealthy = false) {
  auto a = MakeNode("a");
  auto b = MakeNode("b");
  b->breaker = std::make_shared<FixedBreakerStatus>(model::Status::HalfOpen);
  auto c = MakeNode("c");
  c->healthy = false;
  auto d = MakeNode("d");
  d->breaker = std::make_shared<FixedBreakerStatus>(model::Status::Open);
  // c is already unhealthy, so the chain names only the other three; the breaker states stay as
  // they were.
  if (allUnhealthy) a->healthy = b->healthy = d->healthy = false;
  return MakeList({a, b, c, d});
}

TEST(SelectAvailableInstanceSetTest, TheClusterFlagsNameTheSet) {
  struct Case {
    const char* name;
    bool recover, limited, halfOpen, allUnhealthy;
    std::vector<int64_t> positions;
  };
  // Positions 0 to 3 stand for a, b, c and d of FourStates. The limited rows come with and without
  // half-open because that flag must not change their result. Position 3, the instance with the
  // open breaker, belongs to the selectable sets but not to the available or healthy ones.
  const std::vector<Case> cases = {
      {"recover, limited: selectable", true, true, true, false, {0, 1, 2, 3}},
      {"recover, limited, no half-open: selectable", true, true, false, false, {0, 1, 2, 3}},
      {"recover, half-open: available", true, false, true, false, {0, 1}},
      {"recover, no half-open: healthy", true, false, false, false, {0}},
      {"limited: selectable without unhealthy", false, true, true, false, {0, 1, 3}},
      {"limited, no half-open: selectable without unhealthy", false, true, false, false, {0, 1, 3}},
      {"limited, every instance unhealthy: selectable", false, true, true, true, {0, 1, 2, 3}},
      {"half-open: available", false, false, true, false, {0, 1}},
      {"no half-open: healthy", false, false, false, false, {0}},
  };
  for (const Case& c : cases) {
    auto list = FourStates(c.allUnhealthy);
    Criteria criteria = CriteriaOf(list, c.halfOpen);
    // CriteriaOf sets only the half-open flag, so the other two are set here, before the selection
    // reads them.
    criteria.Cluster->RecoverWithUnhealthy = c.recover;
    criteria.Cluster->HasLimitedInstances = c.limited;
    auto set = SelectAvailableInstanceSetFromCriteria(criteria);
    ASSERT_TRUE(set) << c.name << ": " << set.error().Message();
    EXPECT_THAT(Positions(**set), ElementsAreArray(c.positions)) << c.name;
  }
}

TEST(SelectAvailableInstanceSetTest, AnEmptyOrWeightlessSetFailsWithTheCount) {
  // With every instance unhealthy and no flag set, the selection takes the healthy set, which is
  // empty; hence the count of 0 in the message although the list holds four instances.
  auto list = FourStates(true);
  Criteria criteria = CriteriaOf(list, false);
  auto set = SelectAvailableInstanceSetFromCriteria(criteria);
  ASSERT_FALSE(set);
  const auto* sdk = model::AsSDKError(set.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInstanceNotFound);
  // Only the text around the cluster is compared, so the test does not depend on how a cluster
  // prints its contents.
  EXPECT_THAT(sdk->ErrorDetail(), HasSubstr("instances of " + model::ServiceKey{"ns", "svc"}.String() + " in cluster {"));
  EXPECT_THAT(sdk->ErrorDetail(), HasSubstr("} all weight 0 (instance count 0) in load balance"));
  // Without the weight check the same set is handed out.
  auto any = SelectInstanceSetFromCriteria(criteria);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->Count(), 0);
}

TEST(SelectAvailableInstanceSetTest, ACriteriaWithoutClusterValueFails) {
  // A default criteria has no cluster at all, so this also shows that the null pointer is tested
  // before it is used.
  Criteria criteria;
  auto set = SelectAvailableInstanceSetFromCriteria(criteria);
  ASSERT_FALSE(set);
  EXPECT_EQ(model::GetErrorCodeFromError(&set.error()), model::ErrCodeAPIInstanceNotFound);
}

std::atomic<int> hashCalls{0};
// The result encodes both arguments: "abcd" with seed 16 gives 4 * 1000 + 16 = 4016, so a lost key
// or seed would show in the number. The key "fail" stands for a hash function that reports an
// error.
cx_common::Result<uint64_t> RecordingHash(std::string_view data, uint32_t seed) {
  ++hashCalls;
  if (data == "fail") return cx_common::Fail(cx_common::ErrorKind::kInternal, "hash broke");
  return data.size() * 1000 + seed;
}

TEST(CalcHashValueWithSeedTest, KeyOrValue) {
  struct Case {
    const char* name;
    std::string key;
    uint64_t value;
    uint32_t seed;
    std::optional<uint64_t> expected;  // none: the hash error
    int calls;
  };
  // The largest 64-bit value shows that nothing is cut off on the way, and the 0 that an unset
  // value is not treated as an error. In the rows with a key the value is 5, which must not appear
  // in the result.
  const std::vector<Case> cases = {
      {"empty key: the value unchanged, no hash", "", 0xFFFFFFFFFFFFFFFFull, 7, 0xFFFFFFFFFFFFFFFFull, 0},
      {"empty key and value 0", "", 0, 0, 0, 0},
      {"a key is hashed with the seed", "abcd", 5, 16, 4016, 1},
      {"the hash error is answered", "fail", 5, 0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // The counter is shared by all rows, so it starts from 0 for each one.
    hashCalls = 0;
    Criteria criteria;
    criteria.HashKey = c.key;
    criteria.HashValue = c.value;
    auto got = CalcHashValueWithSeed(criteria, &RecordingHash, c.seed);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The hash function's message must arrive unwrapped, without an SDK error around it.
      EXPECT_EQ(got.error().Message(), "hash broke") << c.name;
    }
    EXPECT_EQ(hashCalls.load(), c.calls) << c.name;
  }
}

TEST(InstanceAtTest, PositionsOutsideTheListFail) {
  auto list = MakeList(lbtest::Nodes({1, 1}));
  // The list holds two instances, so 2 is the first position past the end and -1 the last one
  // before the start.
  for (int64_t i : {-1, 2, 100}) {
    auto got = InstanceAt(*list, i);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(model::GetErrorCodeFromError(&got.error()), model::ErrCodeInternalError) << i;
  }
  auto got = InstanceAt(*list, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, list->instances[1]);
}

TEST(LookUpHashFuncTest, UnknownNamesFailWithTheirName) {
  auto fn = LookUpHashFunc("x");
  ASSERT_FALSE(fn);
  lbtest::ExpectSDKError(fn.error(), model::ErrCodeAPIInvalidArgument, "fail to init hashFunc", "hashFunc x not found");
  auto murmur = LookUpHashFunc("murmur3");
  ASSERT_TRUE(murmur);
  // Comparing addresses proves that the name leads to this very function, without hashing
  // anything.
  EXPECT_EQ(*murmur, &algorithm::hash::Murmur3);
}

// A selector with the least behaviour that can be stored: the inherited constructor takes the id
// under which the set keeps it, and the tests compare only pointers.
class CountSelector final : public model::SelectorBase {
 public:
  using SelectorBase::SelectorBase;
  cx_common::Result<model::SelectResult> Select(const std::any&) const override { return model::SelectResult{}; }
};

TEST(GetOrBuildSelectorTest, OnlyASuccessfulBuildIsKept) {
  auto list = MakeList(lbtest::Nodes({1}));
  // The criteria is a temporary, so the cluster value is held here; the reference to its healthy
  // set would dangle otherwise.
  auto value = CriteriaOf(list).Cluster->GetClusterValue();
  const model::InstanceSet& set = value->healthyInstances;
  int builds = 0;
  auto failing = [&]() -> cx_common::Result<std::shared_ptr<model::ExtendedSelector>> {
    ++builds;
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "no");
  };
  EXPECT_FALSE(GetOrBuildSelector(set, 7, failing));
  EXPECT_FALSE(GetOrBuildSelector(set, 7, failing));
  // A failed build leaves nothing in the cache, so the second call has to build again.
  EXPECT_EQ(builds, 2);
  auto good = [&]() -> cx_common::Result<std::shared_ptr<model::ExtendedSelector>> {
    ++builds;
    return std::make_shared<CountSelector>(7);
  };
  auto first = GetOrBuildSelector(set, 7, good);
  auto second = GetOrBuildSelector(set, 7, good);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Two failed builds and one good one make 3: the second call with good finds the stored selector
  // and does not build.
  EXPECT_EQ(builds, 3);
  // Another balancer's id gets a selector of its own.
  auto other = GetOrBuildSelector(set, 8, [&]() -> cx_common::Result<std::shared_ptr<model::ExtendedSelector>> {
    return std::make_shared<CountSelector>(8);
  });
  ASSERT_TRUE(other);
  // The set still holds the selector of id 7, so a different pointer shows that the cache is
  // looked up by id and not just by set.
  EXPECT_NE(*other, *first);
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer::common
