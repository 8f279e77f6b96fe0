/*
 * Checks how a service's instances are sorted into weighted sets, and how the results are cached
 * and shared between clusters. Most tests build an instance list, create a Cluster over the list's
 * ServiceClusters, add any match conditions, and then resolve the cluster to a ClusterValue. The
 * resolved value is stored in the ServiceClusters under the cluster's key, so clusters over one
 * list share state, while a new list starts with an empty cache. A condition has to be followed by
 * its Reload call before the cluster is resolved. The later tests cover weighted picks among
 * candidate clusters and the caches keyed by location.
 */
#include "vestrel/pkg/model/cluster_cache.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/cluster_testing.h"

namespace vestrel::model {
namespace {

using testsupport::FixedBreakerStatus;
using testsupport::MakeInstance;
using testsupport::MakeList;
using testsupport::TestInstance;

// Returns positions into the service's instance list, read from the static weight table. The
// entries hold running weight sums too, which are dropped here.
std::vector<int64_t> Positions(const InstanceSet& set) {
  std::vector<int64_t> out;
  for (const auto& e : set.GetInstances().Entries) out.push_back(e.Index);
  return out;
}

// Which of the five sets hold position 0.
std::vector<int> SetsHolding(ClusterValue& v) {
  std::vector<int> out;
  // The order of this array defines the numbers 1 to 5 used in the test tables: all, selectable,
  // selectable without unhealthy, healthy, available.
  const InstanceSet* sets[] = {&v.allInstances, &v.selectableInstances, &v.selectableInstancesWithoutUnhealthy,
                               &v.healthyInstances, &v.availableInstances};
  for (int i = 0; i < 5; ++i) {
    // Any entry counts as a hit, so the result speaks for position 0 when the list has a single
    // instance. With a longer list, an empty result still means that all five sets are empty.
    if (!Positions(*sets[i]).empty()) out.push_back(i + 1);
  }
  return out;
}

TEST(ClusterValue, SetMembership) {
  struct Case {
    const char* name;
    std::function<void(TestInstance&)> shape;
    std::vector<int> sets;
  };
  // Isolation or a weight of 0 or less leaves an instance in set 1 alone. An open breaker removes
  // it from sets 4 and 5, while a half-open one removes it from set 4 but keeps it in set 5.
  const std::vector<Case> cases = {
      {"isolated", [](TestInstance& i) { i.isolated = true; }, {1}},
      {"weight 0", [](TestInstance& i) { i.weight = 0; }, {1}},
      {"negative weight", [](TestInstance& i) { i.weight = -5; }, {1}},
      {"unhealthy", [](TestInstance& i) { i.healthy = false; }, {1, 2}},
      {"open", [](TestInstance& i) { i.breaker = std::make_shared<FixedBreakerStatus>(Status::Open); }, {1, 2, 3}},
      {"half open", [](TestInstance& i) { i.breaker = std::make_shared<FixedBreakerStatus>(Status::HalfOpen); }, {1, 2, 3, 5}},
      {"closed", [](TestInstance& i) { i.breaker = std::make_shared<FixedBreakerStatus>(Status::Close); }, {1, 2, 3, 4, 5}},
      {"no breaker state", [](TestInstance&) {}, {1, 2, 3, 4, 5}},
      {"unhealthy and open", [](TestInstance& i) {
         // Bad health outranks the breaker state: the result is the same {1, 2} as for an
         // unhealthy instance without a breaker.
         i.healthy = false;
         i.breaker = std::make_shared<FixedBreakerStatus>(Status::Open);
       }, {1, 2}},
  };
  for (const auto& c : cases) {
    auto inst = MakeInstance("1");
    // Shape the instance before anything is resolved, and use a new list per case. A resolved
    // value stays in its list's cache, so sharing a list would return the sets of an earlier case.
    c.shape(*inst);
    auto list = MakeList({inst});
    auto cluster = NewCluster(list->clusters);
    auto v = cluster->GetClusterValue();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(SetsHolding(*v), c.sets) << c.name;
  }
}

TEST(ClusterValue, WeightedIndexes) {
  auto list = MakeList({MakeInstance("a", 100), MakeInstance("b", 0), MakeInstance("c", 50)});
  auto v = NewCluster(list->clusters)->GetClusterValue();
  // An entry is a position and the running weight sum up to and including it. Here a ends at 100,
  // b is left out, and c at position 2 ends at 100 + 50 = 150.
  EXPECT_EQ(v->selectableInstances.GetInstances().Entries, (std::vector<WeightedIndex>{{0, 100}, {2, 150}}));
  EXPECT_EQ(v->selectableInstances.TotalWeight(), 150);
  // The largest single weight, not the last running sum.
  EXPECT_EQ(v->selectableInstances.MaxWeight(), 100);
  // The full set keeps b, but its sum stays at 100, so b spans no draw values.
  EXPECT_EQ(v->allInstances.GetInstances().Entries, (std::vector<WeightedIndex>{{0, 100}, {1, 100}, {2, 150}}));
  // The value's count is 2 although the full set has three entries, so the weight-0 instance is
  // not counted.
  EXPECT_EQ(v->Count(), 2);
  EXPECT_EQ(v->selectableInstances.String(), "{count: 2, AllWeight: 150, weightedIndexes: [{0 100} {2 150}]}");
  const auto real = v->selectableInstances.GetRealInstances();
  ASSERT_EQ(real->size(), 2u);
  EXPECT_EQ((*real)[0]->GetId(), "a");
  EXPECT_EQ((*real)[1]->GetId(), "c");
  EXPECT_EQ(v->selectableInstances.GetRealInstances(), real);  // kept after the first request
  // A weighted draw over the set never lands on the weight-0 instance.
  for (int r : {0, 99, 100, 149}) {
    struct Fixed : algorithm::RandSource {
      int64_t v;
      // Ignores the bound, so the draw is exactly the value under test.
      int64_t Intn(int64_t) override { return v; }
    } rand;
    rand.v = r;
    auto pick = algorithm::SelectWeightedRandItem(rand, v->selectableInstances);
    ASSERT_TRUE(pick.has_value());
    // The pick is an index into the entries, not into the service list, so it must go through
    // Entries to reach a position. The draws sit on the edges: 0 and 99 belong to a, 100 and 149
    // to c, whose position is 2 although it is the second entry.
    EXPECT_EQ(v->selectableInstances.GetInstances().Entries[static_cast<size_t>(*pick)].Index, r < 100 ? 0 : 2) << r;
  }
}

TEST(ClusterValue, ChoosingASet) {
  auto healthy = MakeInstance("h", 10);
  auto half = MakeInstance("half", 10);
  half->breaker = std::make_shared<FixedBreakerStatus>(Status::HalfOpen);
  auto sick = MakeInstance("sick", 10);
  sick->healthy = false;
  auto list = MakeList({healthy, half, sick});
  auto v = NewCluster(list->clusters)->GetClusterValue();
  // With the first flag true the second is not what picks the set here. With it false, the second
  // flag chooses between the available set, which includes half-open instances, and the healthy
  // set, which does not.
  EXPECT_EQ(&v->GetInstancesSet(true, false), &v->selectableInstancesWithoutUnhealthy);
  EXPECT_EQ(&v->GetInstancesSet(false, true), &v->availableInstances);
  EXPECT_EQ(&v->GetInstancesSet(false, false), &v->healthyInstances);
  // Skipping the route filter widens the limited case to the full selectable set, unhealthy
  // instances included. The two calls with the first flag false give the same sets as
  // GetInstancesSet.
  EXPECT_EQ(&v->GetInstancesSetWhenSkipRouteFilter(true, true), &v->selectableInstances);
  EXPECT_EQ(&v->GetInstancesSetWhenSkipRouteFilter(false, true), &v->availableInstances);
  EXPECT_EQ(&v->GetInstancesSetWhenSkipRouteFilter(false, false), &v->healthyInstances);

  struct Case {
    bool limited, recover;
    std::vector<std::string> ids;
  };
  // Recovery takes effect only together with the limited flag: sick appears when both are true,
  // and recovery alone still yields h and half.
  const Case cases[] = {
      {false, false, {"h", "half"}},
      {true, false, {"h", "half"}},
      {true, true, {"h", "half", "sick"}},
      {false, true, {"h", "half"}},
  };
  for (const auto& c : cases) {
    auto cluster = NewCluster(list->clusters);
    cluster->HasLimitedInstances = c.limited;
    cluster->RecoverWithUnhealthy = c.recover;
    auto got = cluster->GetInstances();
    std::vector<std::string> ids;
    for (const auto& i : *got.instances) ids.push_back(i->GetId());
    EXPECT_EQ(ids, c.ids) << c.limited << c.recover;
    // Each instance weighs 10, so the total must follow the chosen set: 20 for two instances and
    // 30 when sick is included.
    EXPECT_EQ(got.totalWeight, static_cast<int64_t>(10 * c.ids.size()));
  }
  auto all = NewCluster(list->clusters)->GetAllInstances();
  EXPECT_EQ(all.instances->size(), 3u);
}

TEST(ClusterValue, LimitedClusterFallsBackWhenHealthySetWeighsNothing) {
  // Every selectable instance is unhealthy: the healthy selectable set is empty.
  auto a = MakeInstance("a", 10);
  a->healthy = false;
  auto list = MakeList({a, MakeInstance("b", 0)});
  auto v = NewCluster(list->clusters)->GetClusterValue();
  // The limited choice would normally be the set without unhealthy instances, but that set weighs
  // 0 here, so the selection falls back to the full selectable set.
  EXPECT_EQ(&v->GetInstancesSet(true, false), &v->selectableInstances);
  auto limited = NewCluster(list->clusters);
  limited->HasLimitedInstances = true;
  // RecoverWithUnhealthy keeps its default of false, yet a is returned, because the fallback
  // depends on the weight of the set and not on that flag. The weight-0 instance b stays out even
  // so.
  auto got = limited->GetInstances();
  ASSERT_EQ(got.instances->size(), 1u);
  EXPECT_EQ((*got.instances)[0]->GetId(), "a");

  // Nothing selectable at all: the (empty) selectable set, not a crash.
  auto none = MakeList({MakeInstance("z", 0)});
  auto nv = NewCluster(none->clusters)->GetClusterValue();
  EXPECT_EQ(&nv->GetInstancesSet(true, false), &nv->selectableInstances);
  auto empty = NewCluster(none->clusters);
  empty->HasLimitedInstances = true;
  // Callers get a list object that is empty, not a null pointer, and a total weight of 0.
  EXPECT_TRUE(empty->GetInstances().instances->empty());
  EXPECT_EQ(empty->GetInstances().totalWeight, 0);
}

TEST(ClusterValue, DynamicWeights) {
  struct Case {
    const char* name;
    bool switchOn;
    int64_t version;
    bool expired;
    bool built;
  };
  const Case cases[] = {
      {"switch on, weights received", true, 3, false, false},
      {"switch off, no weights yet", false, 0, false, false},
      {"switch off, weights received", false, 3, false, true},
      {"switch off, weights expired", false, 3, true, false},
  };
  for (const auto& c : cases) {
    auto a = MakeInstance("a", 10);
    a->dynamicWeight = 30;
    auto b = MakeInstance("b", 10);
    b->dynamicWeight = 0;
    auto list = std::make_shared<testsupport::TestInstances>();
    // The list is put together by hand so that the metadata switch, version and expiry are filled
    // in before ServiceClusters is created over it.
    list->instances = {a, b};
    if (c.switchOn) list->metadata["internal-enable-dynamic-weight"] = "true";
    list->dynamicWeightVersion = c.version;
    list->dynamicWeightExpired = c.expired;
    list->clusters = NewServiceClusters(list);
    auto v = NewCluster(list->clusters)->GetClusterValue();
    EXPECT_EQ(list->clusters->IsDynamicWeightEnabled(), c.switchOn) << c.name;
    if (!c.built) {
      // A table that was not built reads as empty; the static weights are not put in its place.
      EXPECT_TRUE(v->allInstances.GetWeightIndex(true).Entries.empty()) << c.name;
      EXPECT_TRUE(v->selectableInstances.GetWeightIndex(true).Entries.empty()) << c.name;
      continue;
    }
    // Set 1 takes a dynamic entry for every instance; the others only for dynamic weight above 0.
    EXPECT_EQ(v->allInstances.GetWeightIndex(true).Entries, (std::vector<WeightedIndex>{{0, 30}, {1, 30}})) << c.name;
    // Instance b has static weight 10 and is therefore selectable, but its dynamic weight of 0
    // keeps it out of this table. In the full set above it repeats the sum: 30 + 0 = 30.
    EXPECT_EQ(v->selectableInstances.GetWeightIndex(true).Entries, (std::vector<WeightedIndex>{{0, 30}})) << c.name;
    EXPECT_EQ(v->selectableInstances.TotalDynamicWeight(), 30);
    // The static total is 10 + 10 = 20, so having a dynamic table does not change what the plain
    // weight calls return.
    EXPECT_EQ(v->selectableInstances.TotalWeight(), 20);  // the sets still read the static list
  }
}

TEST(ClusterValue, ExplicitListOutsideTheServiceGivesEmptySets) {
  auto list = MakeList({MakeInstance("a"), MakeInstance("b")});
  auto cluster = NewCluster(list->clusters);
  cluster->Instances = std::make_shared<const InstanceList>(InstanceList{MakeInstance("x"), MakeInstance("y")});
  // Cached values are looked up by key, so a PluginKey of its own keeps this cluster's value apart
  // from those of other clusters over the same list, such as the known cluster below.
  cluster->Key.PluginKey = "explicit";
  auto v = cluster->GetClusterValue();
  // Explicit instances are matched to the service list by id. Neither x nor y is in it, so no
  // position can be given and every set is empty.
  EXPECT_TRUE(SetsHolding(*v).empty());
  EXPECT_TRUE(v->allInstances.GetRealInstances()->empty());

  // Ids in the service list take their positions there.
  auto known = NewCluster(list->clusters);
  known->Instances = std::make_shared<const InstanceList>(InstanceList{MakeInstance("b"), MakeInstance("x")});
  known->Key.PluginKey = "known";
  // Position 1 is where b stands in the service list, although it comes first in the explicit
  // list. The unknown x is dropped.
  EXPECT_EQ(Positions(known->GetClusterValue()->allInstances), (std::vector<int64_t>{1}));

  // With an empty service list, the explicit list's own positions, into that list.
  auto emptyList = MakeList({});
  auto own = NewCluster(emptyList->clusters);
  own->Instances = std::make_shared<const InstanceList>(InstanceList{MakeInstance("p"), MakeInstance("q")});
  auto ov = own->GetClusterValue();
  EXPECT_EQ(Positions(ov->allInstances), (std::vector<int64_t>{0, 1}));
  // Positions now refer to the explicit list, so the real instances must be read from that list
  // too: position 1 is q.
  EXPECT_EQ((*ov->allInstances.GetRealInstances())[1]->GetId(), "q");
}

TEST(ClusterValue, SetClusterValueUsesExactlyTheGivenInstances) {
  auto a = MakeInstance("a", 10, {{"k", "x"}});
  auto b = MakeInstance("b", 10, {{"k", "y"}});
  auto list = MakeList({a, b});
  auto cluster = NewCluster(list->clusters);
  (void)cluster->AddMetadataNeedToMatchWithCheck("k", "x");
  cluster->ReloadComposeMetaValueNeedToMatch();
  cluster->Key.PluginKey = "mine";
  cluster->SetClusterValue({b, MakeInstance("gone")});  // no constraint check; unknown ids skipped
  // Instance b carries k=y and would fail the k=x condition, yet it is taken, which shows that the
  // given list is not filtered.
  EXPECT_EQ(Positions(cluster->GetClusterValue()->allInstances), (std::vector<int64_t>{1}));
  EXPECT_EQ(list->clusters->GetClusterInstances(cluster->GetClusterKey()), cluster->GetClusterValue());
  cluster->SetClusterValue({a});  // replaces
  // Read through the shared cache and not through the cluster, to show that the replacement
  // reached the stored value as well.
  EXPECT_EQ(Positions(list->clusters->GetClusterInstances(cluster->GetClusterKey())->allInstances), (std::vector<int64_t>{0}));
}

TEST(ClusterCache, Switches) {
  struct Case {
    std::string value;
    bool on;
  };
  // The accepted spellings are an exact list and not a case-insensitive match: TRUE turns a switch
  // on but tRUE does not. Words such as yes and on count as off.
  const Case cases[] = {{"True", true}, {"true", true}, {"TRUE", true}, {"1", true}, {"t", true}, {"T", true},
                        {"yes", false}, {"on", false},  {"", false},    {"0", false}, {"tRUE", false}};
  for (const auto& c : cases) {
    auto list = MakeList({}, {{"internal-enable-nearby", c.value}, {"internal-canary", c.value},
                              {"internal-service-slice-enable", c.value}, {"internal-enable-dynamic-weight", c.value}});
    EXPECT_EQ(list->clusters->IsNearbyEnabled(), c.on) << c.value;
    EXPECT_EQ(list->clusters->IsCanaryEnabled(), c.on) << c.value;
    EXPECT_EQ(list->clusters->IsServiceSliceEnabled(), c.on) << c.value;
    EXPECT_EQ(list->clusters->IsDynamicWeightEnabled(), c.on) << c.value;
  }
  auto plain = MakeList({});
  EXPECT_FALSE(plain->clusters->IsNearbyEnabled());
  EXPECT_EQ(plain->clusters->GetServiceKey(), (ServiceKey{"ns", "svc"}));
  EXPECT_EQ(plain->clusters->GetServiceInstances(), plain);
}

TEST(ClusterCache, RevisionIsAnUpperCaseVersion4Uuid) {
  // 8-4-4-4-12 upper-case hex digits, version digit 4, variant digit 8, 9, A or B.
  auto uuid4 = [](const std::string& r) {
    if (r.size() != 36) return false;
    for (size_t i = 0; i < r.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a dash in a digit position and a digit in a dash position.
      if (dash != (r[i] == '-')) return false;
      if (!dash && !((r[i] >= '0' && r[i] <= '9') || (r[i] >= 'A' && r[i] <= 'F'))) return false;
    }
    // With dashes at 8, 13, 18 and 23, index 14 opens the third group and holds the version, and
    // index 19 opens the fourth and holds the variant.
    return r[14] == '4' && std::string_view("89AB").find(r[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto list = MakeList({});
    const std::string& r = list->clusters->GetRevision();
    EXPECT_TRUE(uuid4(r)) << r;
    seen.insert(r);
  }
  // Twenty separately built lists with the same content give twenty revisions, so a revision
  // identifies one built ServiceClusters and not its content.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ClusterCache, LocationsOfSelectableInstances) {
  auto a = MakeInstance("a");
  a->region = "r1", a->zone = "z1", a->campus = "c1";
  auto b = MakeInstance("b", 0);
  b->region = "r2";
  auto c = MakeInstance("c");
  c->isolated = true;
  c->region = "r3";
  auto d = MakeInstance("d");
  d->region = "r1", d->zone = "z1", d->campus = "c1", d->host = "other";
  auto list = MakeList({a, b, c, d});
  // One location remains of four instances. b has weight 0 and c is isolated, so neither counts,
  // and d differs from a only by host, which is left blank in the result, so the two collapse into
  // one entry.
  EXPECT_EQ(list->clusters->GetAllLocations(), (LocationSet{{"r1", "z1", "c1", ""}}));
}

TEST(ClusterCache, MetaValuesSkipUnselectableAndKeylessInstances) {
  auto a = MakeInstance("a", 10, {{"env", "blue"}});
  auto b = MakeInstance("b", 0, {{"env", "zero"}});
  auto c = MakeInstance("c", 10, {{"env", "iso"}});
  c->isolated = true;
  auto d = MakeInstance("d", 10, {{"other", "x"}});
  auto e = MakeInstance("e", 10, {{"env", "green"}});
  e->healthy = false;  // unhealthy instances still count
  auto list = MakeList({a, b, c, d, e});
  auto cluster = NewCluster(list->clusters);
  // Each metadata value maps to the key and value joined by a colon. d has no env key and adds
  // nothing.
  const std::map<std::string, std::string> want{{"blue", "env:blue"}, {"green", "env:green"}};
  EXPECT_EQ(cluster->GetInstanceMetaValues("env"), want);
  // The call on the cluster has also stored its result, so the cache can answer directly now.
  auto stored = list->clusters->GetClusterInstancesMetaValues(*cluster, "env");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, want);
  // The first stored map stays.
  list->clusters->SetClusterInstancesMetaValues(*cluster, "env", {{"x", "env:x"}});
  EXPECT_EQ(NewCluster(list->clusters)->GetInstanceMetaValues("env"), want);
  // Instance d does carry this key, but nobody has asked for it yet. The maps are filled per key
  // on request.
  EXPECT_FALSE(list->clusters->GetClusterInstancesMetaValues(*cluster, "other").has_value());
}

// Callers that meet a cluster's instance list before it is cached each build it and store theirs;
// a list one of them still reads must outlive the others' stores.
TEST(ClusterCache, MetaValuesWhileOtherCallersFillTheListCache) {
  constexpr int kInstances = 64;
  constexpr int kCallers = 8;
  for (int round = 0; round < 100; ++round) {
    std::vector<InstancePtr> instances;
    for (int i = 0; i < kInstances; ++i) {
      instances.push_back(MakeInstance(std::to_string(i), 10, {{"env", "v" + std::to_string(i)}}));
    }
    // A new list in each round gives an empty cache again; on a list that is already cached the
    // callers would have nothing left to build.
    auto list = MakeList(instances);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        auto cluster = NewCluster(list->clusters);
        // Each caller creates its cluster first, then checks in and spins until all eight have
        // arrived, so that the first lookups overlap as much as possible.
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        // The 64 instances have 64 different env values, so a map of any other size means that the
        // caller read an incomplete or damaged list.
        if (cluster->GetInstanceMetaValues("env").size() != kInstances) wrong.fetch_add(1);
      });
    }
    // Join before reading the counter and before the list goes out of scope, because the threads
    // use both by reference.
    for (auto& t : callers) t.join();
    ASSERT_EQ(wrong.load(), 0) << "round " << round;
  }
}

TEST(ClusterCache, EqualKeysShareOneValue) {
  auto list = MakeList({MakeInstance("a", 10, {{"k", "x"}}), MakeInstance("b", 10, {{"k", "y"}})});
  auto one = NewCluster(list->clusters);
  auto two = NewCluster(list->clusters);
  for (auto* c : {one.get(), two.get()}) {
    (void)c->AddMetadataNeedToMatchWithCheck("k", "x");
    c->ReloadComposeMetaValueNeedToMatch();
  }
  // Compares pointers: two separate clusters with the same conditions get the very same value
  // object, not two equal ones.
  EXPECT_EQ(one->GetClusterValue(), two->GetClusterValue());
  // A cluster without conditions has a different key and so a value of its own.
  EXPECT_NE(one->GetClusterValue(), NewCluster(list->clusters)->GetClusterValue());
  EXPECT_EQ(Positions(one->GetClusterValue()->allInstances), (std::vector<int64_t>{0}));
  // A reload forgets the resolved value, so the next resolution reads the new key.
  (void)one->AddMetaKeyNeedWithCheck("k");
  one->ReloadMetaKeyNeed();
  EXPECT_EQ(one->ResolvedValue(), nullptr);
  // The extra meta key changes only the key of the first cluster, so the two no longer share a
  // value.
  EXPECT_NE(one->GetClusterValue(), two->GetClusterValue());
}

TEST(ClusterCache, ConcurrentBuildersOfOneKeyGetOneValue) {
  std::vector<InstancePtr> instances;
  // Odd numbers get x and even ones y, so exactly 100 of the 200 instances match k=x below.
  for (int i = 0; i < 200; ++i) instances.push_back(MakeInstance(std::to_string(i), 10, {{"k", i % 2 ? "x" : "y"}}));
  auto list = MakeList(instances);
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<ClusterValue>> got(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the block, so every write to
    // got is finished before the comparisons start.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto c = NewCluster(list->clusters);
        (void)c->AddMetadataNeedToMatchWithCheck("k", "x");
        c->ReloadComposeMetaValueNeedToMatch();
        // Each thread writes only its own slot of a vector that is never resized, so got needs no
        // lock. The request for real instances that follows makes the threads race on that list as
        // well, since it is built on first use.
        got[static_cast<size_t>(t)] = c->GetClusterValue();
        (void)got[static_cast<size_t>(t)]->selectableInstances.GetRealInstances();
      });
    }
  }
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
  EXPECT_EQ(got[0]->selectableInstances.Count(), 100);
}

TEST(ClusterCache, ReplicateNodesWithoutPositionsStayEmpty) {
  auto all = std::make_shared<const InstanceList>(InstanceList{MakeInstance("a"), MakeInstance("b")});
  ReplicateNodes none(all, 2, {});
  auto first = none.GetInstances();
  EXPECT_TRUE(first->empty());
  // The first list is still held here, so its address cannot be reused, and differing pointers do
  // prove that a new list was made.
  EXPECT_NE(none.GetInstances(), first);  // not kept
  // Results follow the order of the positions, so b comes first. Position 7 lies past the end of
  // the two-instance list and adds nothing.
  ReplicateNodes some(all, 2, {1, 0, 7});
  auto got = some.GetInstances();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->GetId(), "b");
  EXPECT_EQ(some.GetInstances(), got);  // kept
}

TEST(ClusterCache, Selectors) {
  struct Sel : SelectorBase {
    using SelectorBase::SelectorBase;
    // Returns its own id as the index, so the result shows which selector answered.
    cx_common::Result<SelectResult> Select(const std::any&) const override { return SelectResult{static_cast<int64_t>(Id), nullptr}; }
  };
  auto list = MakeList({MakeInstance("a")});
  auto v = NewCluster(list->clusters)->GetClusterValue();
  InstanceSet& set = v->healthyInstances;
  EXPECT_EQ(set.GetSelector(4), nullptr);
  {
    // SetSelector runs with the set's lock held by its caller. The block releases the lock before
    // the selector is read back.
    std::lock_guard lock(set.GetLock());
    set.SetSelector(std::make_shared<Sel>(4));
  }
  auto s = set.GetSelector(4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ID(), 4);
  EXPECT_EQ(s->Select({})->Index, 4);
  // A selector belongs to one set: storing it on the healthy set leaves the available set of the
  // same value without one.
  EXPECT_EQ(v->availableInstances.GetSelector(4), nullptr);
}

TEST(ClusterCache, PluginDataUnfilledTablesAndTexts) {
  auto half = MakeInstance("b", 5);
  half->breaker = std::make_shared<FixedBreakerStatus>(Status::HalfOpen);
  auto list = MakeList({MakeInstance("a", 10), half});
  auto& cache = *list->clusters;
  EXPECT_FALSE(cache.GetExtendedCacheValue(3).has_value());
  cache.SetExtendedCacheValue(3, std::string("ring"));
  // A second store replaces the first here, unlike the metadata value maps, where the first one
  // stays.
  cache.SetExtendedCacheValue(3, std::string("table"));
  EXPECT_EQ(std::any_cast<std::string>(cache.GetExtendedCacheValue(3)), "table");

  auto cluster = NewCluster(list->clusters);
  auto v = cluster->GetClusterValue();
  const ClusterKey& key = cluster->GetClusterKey();
  EXPECT_EQ(cache.GetClusterInstances(key), v);
  // Resolving a plain cluster fills only the main table. The other three tables return null for
  // the same key.
  EXPECT_EQ(cache.GetContainMetaKeyClusterInstances(key), nullptr);
  EXPECT_EQ(cache.GetContainNotMatchMetaKeyClusterInstances(key), nullptr);
  EXPECT_EQ(cache.GetNotContainMetaKeyClusterInstances(key), nullptr);

  // The half-open b counts as available but not healthy, so the sums differ: 10 + 5 = 15 against
  // 10. The two selectable sets do not appear in the text.
  EXPECT_EQ(v->String(),
            "{all: {count: 2, AllWeight: 15, weightedIndexes: [{0 10} {1 15}]}, "
            "healthy: {count: 1, AllWeight: 10, weightedIndexes: [{0 10}]}, "
            "available: {count: 2, AllWeight: 15, weightedIndexes: [{0 10} {1 15}]}}");
  EXPECT_EQ(cluster->String(),
            "{metadataNeedToMatch: , metadataNeedToDisMatch: , metaKeyNeed: , metaKeyNoNeed:  location: , "
            "hasLimitedInstances: false,recoverWithUnhealthy: false, value: " + v->String() + "}");
}

// ---- subsets and nearby caches -------------------------------------------------------------

struct FixedRand : algorithm::RandSource {
  int64_t value = 0;
  int calls = 0;
  // Stays at -1 until a draw happens, so it cannot be mistaken for a real bound.
  int64_t lastN = -1;
  // Records the bound and the number of calls but does not apply the bound, so a test must set a
  // value below n itself.
  int64_t Intn(int64_t n) override {
    ++calls;
    lastN = n;
    return value;
  }
};

ClusterSubsets MakeSubsets(std::shared_ptr<ServiceClusters> clusters, const std::vector<uint32_t>& weights) {
  ClusterSubsets s;
  for (uint32_t w : weights) {
    s.Subsets.push_back(WeightedCluster{NewCluster(clusters), w});
    s.AllWeight += w;
  }
  // Has to come after the loop, because the running sums are worked out from the subsets added so
  // far.
  s.SetWeightIndex();
  return s;
}

TEST(ClusterSubsets, WeightedPick) {
  auto list = MakeList({MakeInstance("a")});
  auto s = MakeSubsets(list->clusters, {30, 0, 70});
  EXPECT_EQ(s.Weights, (std::vector<uint64_t>{30, 30, 100}));
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.TotalWeight(), 100);
  // Gives the running sum at index 1 and not that subset's own weight, which is 0.
  EXPECT_EQ(s.GetValue(1), 30u);
  FixedRand rand;
  for (int r = 0; r < 100; ++r) {
    rand.value = r;
    // Draws 0 to 29 fall to the first subset and 30 to 99 to the third. The middle one has the
    // same sum as its predecessor, so no draw can reach it.
    EXPECT_EQ(s.SelectCluster(rand), s.Subsets[r < 30 ? 0 : 2].Cluster) << r;
  }
  EXPECT_EQ(rand.lastN, 100);
}

TEST(ClusterSubsets, SingleSubsetNeedsNoDraw) {
  auto list = MakeList({MakeInstance("a")});
  ClusterSubsets s;
  s.SingleSubset = WeightedCluster{NewCluster(list->clusters), 5};
  FixedRand rand;
  EXPECT_EQ(s.SelectCluster(rand), s.SingleSubset->Cluster);
  EXPECT_EQ(rand.calls, 0);
  ClusterSubsets empty;
  // With neither a single subset nor a list there is nothing to pick, and callers must expect
  // null.
  EXPECT_EQ(empty.SelectCluster(rand), nullptr);
}

TEST(ClusterSubsets, DegenerateWeights) {
  auto list = MakeList({MakeInstance("a")});
  FixedRand rand;
  auto zero = MakeSubsets(list->clusters, {0, 0});
  // A total of 0 leaves no range to draw from, so the first subset is taken without asking the
  // random source.
  EXPECT_EQ(zero.SelectCluster(rand), zero.Subsets[0].Cluster);
  EXPECT_EQ(rand.calls, 0);

  // Two weights of 3e9: AllWeight wraps in 32 bits, the draw still covers both.
  auto big = MakeSubsets(list->clusters, {3'000'000'000u, 3'000'000'000u});
  // The running sums are 64-bit. AllWeight wraps to 6,000,000,000 - 4,294,967,296 = 1,705,032,704,
  // and a draw bounded by that could never reach the second subset, which starts at 3,000,000,000.
  EXPECT_EQ(big.Weights.back(), 6'000'000'000u);
  rand.value = 5'999'999'999;
  EXPECT_EQ(big.SelectCluster(rand), big.Subsets[1].Cluster);
  EXPECT_EQ(rand.lastN, 6'000'000'000);
  rand.value = 0;
  EXPECT_EQ(big.SelectCluster(rand), big.Subsets[0].Cluster);

  // Running sums never set by the builder are worked out for the draw.
  ClusterSubsets unset;
  unset.Subsets.push_back(WeightedCluster{NewCluster(list->clusters), 1});
  unset.Subsets.push_back(WeightedCluster{NewCluster(list->clusters), 1});
  rand.value = 1;
  // The sums come out as 1 and 2, so a draw of 1 belongs to the second subset.
  EXPECT_EQ(unset.SelectCluster(rand), unset.Subsets[1].Cluster);
}

TEST(NearbyCaches, SubsetsCacheKeysAndMisses) {
  auto list = MakeList({MakeInstance("a")});
  auto& cache = *list->clusters;
  auto input = NewCluster(list->clusters);
  const ServiceKey dst{"ns", "svc"}, src{"ns", "caller"};
  const Location z1{"r", "z1", "c", "h1"};
  auto subsets = std::make_shared<const ClusterSubsets>(MakeSubsets(list->clusters, {1, 2}));
  cache.SetNearbyClusterSubsets(*input, z1, dst, src, "rev1", subsets);

  EXPECT_EQ(cache.GetNearbyClusterSubsets(*input, z1, dst, src, "rev1"), subsets);
  // The host is not part of this lookup, so callers on different hosts of one campus share an
  // entry. Zone, revision and calling service do count, as the misses below show.
  EXPECT_EQ(cache.GetNearbyClusterSubsets(*input, Location{"r", "z1", "c", "other host"}, dst, src, "rev1"), subsets);
  EXPECT_EQ(cache.GetNearbyClusterSubsets(*input, Location{"r", "z2", "c", "h1"}, dst, src, "rev1"), nullptr);
  EXPECT_EQ(cache.GetNearbyClusterSubsets(*input, z1, dst, src, "rev2"), nullptr);
  EXPECT_EQ(cache.GetNearbyClusterSubsets(*input, z1, dst, ServiceKey{}, "rev1"), nullptr);
  auto limited = NewCluster(list->clusters);
  limited->HasLimitedInstances = true;
  // The limited flag takes part in the lookup too: this cluster differs from the input in nothing
  // else and still misses.
  EXPECT_EQ(cache.GetNearbyClusterSubsets(*limited, z1, dst, src, "rev1"), nullptr);

  // Cached candidates are never pooled again, and already hold their values.
  for (const auto& s : subsets->Subsets) {
    EXPECT_FALSE(s.Cluster->IsReusable());
    // The test never resolves these candidates itself, so storing the subsets is what gave them
    // their values.
    EXPECT_NE(s.Cluster->ResolvedValue(), nullptr);
    ClusterPtr sole = s.Cluster;
    std::weak_ptr<Cluster> watch = sole;
    PoolPut(sole);
    EXPECT_FALSE(watch.expired());
    // The pool must hand out another object. Reusing a cached candidate would change it under
    // everyone who reads the cached subsets.
    EXPECT_NE(PoolGetCluster(list->clusters).get(), s.Cluster.get());
  }
}

TEST(NearbyCaches, LastNearbyCluster) {
  auto list = MakeList({MakeInstance("a"), MakeInstance("b", 10, {{"k", "x"}})});
  auto& cache = *list->clusters;
  const Location here{"r", "z", "c", "h"};
  EXPECT_EQ(cache.GetNearbyCluster(here).cluster, nullptr);
  EXPECT_EQ(cache.GetNearbyCluster(here).matchLevel, 0);

  auto cluster = NewCluster(list->clusters);
  (void)cluster->AddMetadataNeedToMatchWithCheck("k", "x");
  cluster->ReloadComposeMetaValueNeedToMatch();
  cluster->HasLimitedInstances = true;
  cluster->MissLocationInstances = true;
  cluster->LocationMatchInfo = "zone";
  // The cache takes a copy, so the conditions, flags and match text have to be set before this
  // call.
  cache.SetNearbyCluster(here, *cluster, 2);

  auto hit = cache.GetNearbyCluster(here);
  ASSERT_NE(hit.cluster, nullptr);
  EXPECT_NE(hit.cluster, cluster);  // a copy
  EXPECT_EQ(hit.matchLevel, 2);
  // The copy shares the resolved value with the original; only the cluster object around it is
  // new.
  EXPECT_EQ(hit.cluster->ResolvedValue(), cluster->GetClusterValue());
  EXPECT_TRUE(hit.cluster->HasLimitedInstances);
  EXPECT_TRUE(hit.cluster->MissLocationInstances);
  EXPECT_EQ(hit.cluster->LocationMatchInfo, "zone");
  EXPECT_FALSE(hit.cluster->IsReusable());
  // The host matters here.
  EXPECT_EQ(cache.GetNearbyCluster(Location{"r", "z", "c", "h2"}).cluster, nullptr);
  // A miss reports level 0 and not the level 2 stored for the other host.
  EXPECT_EQ(cache.GetNearbyCluster(Location{"r", "z", "c", "h2"}).matchLevel, 0);
}

TEST(NearbyCaches, KeptClustersDoNotKeepTheCacheAlive) {
  auto list = MakeList({MakeInstance("a")});
  std::weak_ptr<ServiceClusters> watch = list->clusters;
  {
    // The local cluster and subsets must be gone before the check, so that only what the cache
    // itself holds could still keep it alive.
    auto cluster = NewCluster(list->clusters);
    list->clusters->SetNearbyCluster(Location{"r", "z", "c", "h"}, *cluster, 1);
    auto subsets = std::make_shared<const ClusterSubsets>(MakeSubsets(list->clusters, {1}));
    list->clusters->SetNearbyClusterSubsets(*cluster, Location{}, ServiceKey{}, ServiceKey{}, "r", subsets);
  }
  list->clusters.reset();
  // If the stored clusters owned the ServiceClusters that holds them, the two would form a cycle,
  // and dropping the list's pointer would not free it.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vestrel::model
