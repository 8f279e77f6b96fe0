/*
 * Checks how a Cluster collects metadata and location constraints, answers each add, renders them
 * into its key texts and matches instances against them. The table tests describe constraints as
 * Op values, which Apply turns into calls on a fresh cluster. Key texts are read after the
 * matching Reload calls, while instance matching is tested straight after the adds. The later
 * tests cover the record pool, where a returned record comes back cleared, and cluster copies,
 * which start from the source's constraints and then change independently.
 */
#include "vestrel/pkg/model/cluster.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/cluster_testing.h"

namespace vestrel::model {
namespace {

using testsupport::MakeInstance;
using testsupport::MakeList;

// One constraint add and what it must answer.
struct Op {
  // Match and DisMatch read values[0] alone, MatchList takes the whole list, and the two key kinds
  // ignore values.
  enum Kind { Match, MatchList, DisMatch, KeyNeed, KeyNoNeed } kind;
  std::string key;
  std::vector<std::string> values;
  // Compared in AddWithCheckTable only; the other tests leave it {} and check the returned answer
  // themselves.
  AddResult want;
};

// Runs one Op as the matching Cluster call and hands back its answer unchecked. A Match or
// DisMatch with no value throws from at(0), so a badly written table row fails loudly instead of
// reading past the vector.
AddResult Apply(Cluster& c, const Op& op) {
  switch (op.kind) {
    case Op::Match: return c.AddMetadataNeedToMatchWithCheck(op.key, op.values.at(0));
    case Op::MatchList: {
      std::vector<std::string> composed;
      // Keeps composed parallel to values: entry i is the "key:value" text of value i, so {x, y}
      // under k gives k:x and k:y.
      for (const auto& v : op.values) composed.push_back(BuildComposedValue(op.key, v));
      return c.RuleAddMetadataNeedToMatch(op.key, op.values, composed);
    }
    case Op::DisMatch: return c.AddMetadataNeedToDisMatchWithCheck(op.key, op.values.at(0));
    case Op::KeyNeed: return c.AddMetaKeyNeedWithCheck(op.key);
    case Op::KeyNoNeed: return c.AddMetaKeyNoNeedWithCheck(op.key);
  }
  // Each enumerator returns inside the switch; this covers the path on which kind holds some other
  // number.
  return {};
}

// Brings every text of the cluster key in line with the constraints. Call it after the last add
// and before reading GetClusterKey or String, since a later add is not covered by an earlier
// reload.
void ReloadAll(Cluster& c) {
  c.ReloadMetaKeyNeed();
  c.ReloadMetaKeyNoNeed();
  c.ReloadComposeMetaValueNeedToMatch();
  c.ReloadComposeMetaValueNeedToDisMatch();
  c.ReloadComposedLocationValue();
}

// The four metadata texts of a key, compared as one value so that a failure shows all of them
// together. The location text is left out; the Locations test checks it.
struct Texts {
  std::string keysNeed, keyNoNeed, match, disMatch;
  bool operator==(const Texts&) const = default;
};
Texts TextsOf(const Cluster& c) {
  const auto& k = c.GetClusterKey();
  // Filled by position, so this order has to follow the member order of Texts: need, noNeed,
  // match, disMatch.
  return {k.ComposeMetaKeysNeed, k.ComposeMetaKeyNoNeed, k.ComposeMetaNeedToMatch, k.ComposeMetaNeedToDisMatch};
}
// gtest finds this operator through the namespace of Texts and prints the readable form when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Texts& t) {
  return os << "{need " << t.keysNeed << " | noNeed " << t.keyNoNeed << " | match " << t.match << " | disMatch " << t.disMatch
            << "}";
}

TEST(Cluster, AddWithCheckTable) {
  // The first flag is whether the add was allowed, the second whether it changed the constraints.
  // TT tightened something, TF was already covered by what the cluster holds, and FF was refused
  // and left the earlier constraints standing.
  const AddResult TT{true, true}, TF{true, false}, FF{false, false};
  struct Case {
    const char* name;
    // Applied in order to one cluster, so each answer depends on the ops before it.
    std::vector<Op> ops;
    // Expected after the last op, refused ones included: {x, y} narrowed to z still reads k:x,k:y.
    Texts texts;
  };
  // Required values for one key intersect. In the "common values" row {x, y, z} meets {y, z, w}
  // and leaves {y, z}; {z, y} then changes nothing, whatever its order, and {w, v} shares no value
  // and is refused, so the text stays k:y,k:z. Exclusions add up instead: x and then y give
  // k:x,k:y.
  const std::vector<Case> cases = {
      {"same required value twice", {{Op::Match, "k", {"x"}, TT}, {Op::Match, "k", {"x"}, TF}}, {"", "", "k:x", ""}},
      {"second value for a single-valued key", {{Op::Match, "k", {"x"}, TT}, {Op::Match, "k", {"y"}, FF}}, {"", "", "k:x", ""}},
      {"narrow {x, y} to x", {{Op::MatchList, "k", {"x", "y"}, TT}, {Op::Match, "k", {"x"}, TT}}, {"", "", "k:x", ""}},
      {"narrow {x, y} to z", {{Op::MatchList, "k", {"x", "y"}, TT}, {Op::Match, "k", {"z"}, FF}}, {"", "", "k:x,k:y", ""}},
      {"two keys", {{Op::Match, "b", {"2"}, TT}, {Op::Match, "a", {"1"}, TT}, {Op::Match, "b", {"2"}, TF}}, {"", "", "a:1,b:2", ""}},
      {"exclude the only required value", {{Op::Match, "k", {"x"}, TT}, {Op::DisMatch, "k", {"x"}, FF}}, {"", "", "k:x", ""}},
      {"exclude one of two required values",
       {{Op::MatchList, "k", {"x", "y"}, TT}, {Op::DisMatch, "k", {"y"}, TT}},
       {"", "", "k:x", "k:y"}},
      {"exclusions", {{Op::DisMatch, "k", {"x"}, TT}, {Op::DisMatch, "k", {"x"}, TF}, {Op::DisMatch, "k", {"y"}, TT}},
       {"", "", "", "k:x,k:y"}},
      {"needed key cannot become not allowed", {{Op::KeyNeed, "a", {}, TT}, {Op::KeyNoNeed, "a", {}, FF}}, {"a", "", "", ""}},
      {"not-allowed key cannot become needed", {{Op::KeyNoNeed, "a", {}, TT}, {Op::KeyNeed, "a", {}, FF}}, {"", "a", "", ""}},
      {"key with a required value cannot become not allowed",
       {{Op::Match, "k", {"x"}, TT}, {Op::KeyNoNeed, "k", {}, FF}},
       {"", "", "k:x", ""}},
      {"key among required values cannot become not allowed",
       {{Op::Match, "a", {"1"}, TT}, {Op::Match, "b", {"2"}, TT}, {Op::KeyNoNeed, "b", {}, FF}},
       {"", "", "a:1,b:2", ""}},
      {"not-allowed key refuses a value", {{Op::KeyNoNeed, "k", {}, TT}, {Op::Match, "k", {"x"}, FF}}, {"", "k", "", ""}},
      {"two not-allowed keys, sorted",
       {{Op::KeyNoNeed, "b", {}, TT}, {Op::KeyNoNeed, "a", {}, TT}, {Op::KeyNoNeed, "a", {}, TF}, {Op::KeyNoNeed, "c", {}, TT}},
       {"", "a,b,c", "", ""}},
      {"needed keys", {{Op::KeyNeed, "z", {}, TT}, {Op::KeyNeed, "y", {}, TT}, {Op::KeyNeed, "z", {}, TF}}, {"y,z", "", "", ""}},
      {"list cut to the common values",
       {{Op::MatchList, "k", {"x", "y", "z"}, TT},
        {Op::MatchList, "k", {"y", "z", "w"}, TT},
        {Op::MatchList, "k", {"z", "y"}, TF},
        {Op::MatchList, "k", {"w", "v"}, FF}},
       {"", "", "k:y,k:z", ""}},
      {"list cut to one value becomes the single entry",
       {{Op::MatchList, "k", {"x", "y"}, TT}, {Op::MatchList, "k", {"y", "w"}, TT}, {Op::Match, "k", {"y"}, TF}},
       {"", "", "k:y", ""}},
      {"list against a single entry",
       {{Op::Match, "k", {"x"}, TT}, {Op::MatchList, "k", {"x", "y"}, TF}, {Op::MatchList, "k", {"y", "z"}, FF}},
       {"", "", "k:x", ""}},
      {"list for a second key", {{Op::Match, "a", {"1"}, TT}, {Op::MatchList, "k", {"x", "y"}, TT}}, {"", "", "a:1,k:x,k:y", ""}},
      {"empty list adds nothing", {{Op::MatchList, "k", {}, TF}}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    // No service clusters are needed, because these rows look only at answers and texts and not at
    // an instance list.
    auto cluster = NewCluster(nullptr);
    for (size_t i = 0; i < c.ops.size(); ++i) {
      // EXPECT rather than ASSERT, so a wrong answer still lets the remaining ops and the final
      // texts be reported.
      EXPECT_EQ(Apply(*cluster, c.ops[i]), c.ops[i].want) << c.name << ", op " << i;
    }
    ReloadAll(*cluster);
    EXPECT_EQ(TextsOf(*cluster), c.texts) << c.name;
  }
}

// Starts from k in {x, y} and excludes y. The value leaves the required map, which keeps x alone,
// and is recorded as an exclusion as well, so both sides of the constraint have to be checked.
TEST(Cluster, ExcludingOneOfTwoMovesItToTheExclusions) {
  auto c = NewCluster(nullptr);
  // The want field is left empty here; the answer is compared directly, and the test stops if the
  // starting list was not accepted.
  ASSERT_EQ(Apply(*c, {Op::MatchList, "k", {"x", "y"}, {}}), (AddResult{true, true}));
  ASSERT_EQ(c->AddMetadataNeedToDisMatchWithCheck("k", "y"), (AddResult{true, true}));
  const auto& m = c->GetMetaData();
  EXPECT_EQ(m.MetaNeedToMatch.at("k").size(), 1u);
  EXPECT_TRUE(m.MetaNeedToMatch.at("k").contains("x"));
  // The single exclusion entry already carries its composed text, with no reload in between.
  EXPECT_EQ(m.ComposeMetaNeedToDisMatch.composedValue, "k:y");
  auto x = MakeInstance("1", 100, {{"k", "x"}});
  auto y = MakeInstance("2", 100, {{"k", "y"}});
  EXPECT_TRUE(c->IsMatchMetaData(*x));
  EXPECT_FALSE(c->IsMatchMetaData(*y));
}

// Equal constraints have to give equal key texts, or the same cluster would be known under
// different keys. None of these ops conflicts with another, so each is allowed in whatever order
// the shuffle puts them.
TEST(Cluster, KeyTextsDoNotDependOnInsertionOrder) {
  std::vector<Op> ops = {
      {Op::Match, "a", {"1"}, {}},   {Op::Match, "b", {"2"}, {}},   {Op::Match, "c", {"3"}, {}},
      {Op::DisMatch, "d", {"4"}, {}}, {Op::DisMatch, "e", {"5"}, {}}, {Op::DisMatch, "d", {"6"}, {}},
      {Op::KeyNeed, "f", {}, {}},     {Op::KeyNeed, "g", {}, {}},     {Op::KeyNoNeed, "h", {}, {}},
      {Op::KeyNoNeed, "i", {}, {}},
  };
  // Sorted by key and then by value: d:4, e:5 and d:6 are listed in that order above but read
  // d:4,d:6,e:5.
  const Texts want{"f,g", "h,i", "a:1,b:2,c:3", "d:4,d:6,e:5"};
  // A fixed seed makes the rounds repeat from run to run, so the round number in a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    auto c = NewCluster(nullptr);
    for (const auto& op : ops) EXPECT_TRUE(Apply(*c, op).allowed);
    ReloadAll(*c);
    EXPECT_EQ(TextsOf(*c), want) << "round " << round;
    // Shuffling last lets round 0 use the order as written; each later round reshuffles the order
    // of the one before.
    std::shuffle(ops.begin(), ops.end(), rng);
  }
}

// Runs each constraint set against the same four instances. No key text is reloaded, so matching
// has to work from the collected metadata alone.
TEST(Cluster, Matching) {
  auto none = MakeInstance("0");
  auto kx = MakeInstance("1", 100, {{"k", "x"}});
  auto ky = MakeInstance("2", 100, {{"k", "y"}});
  auto kxa = MakeInstance("3", 100, {{"k", "x"}, {"a", "1"}});
  // Borrowed pointers; the shared_ptrs above own the instances and outlive the loop. The order
  // here is the order of the want flags.
  const std::vector<const testsupport::TestInstance*> instances = {none.get(), kx.get(), ky.get(), kxa.get()};
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> want;  // per instance: none, {k:x}, {k:y}, {k:x, a:1}
  };
  // A missing key counts differently by kind. The instance without k fails "must match k:x" but
  // passes "must not match k:x". A needed key accepts any value, and with two needed keys both
  // must be present, while one key that is not allowed is enough to reject.
  const std::vector<Case> cases = {
      {"unconstrained", {}, {true, true, true, true}},
      {"must match k:x", {{Op::Match, "k", {"x"}, {}}}, {false, true, false, true}},
      {"must match k in {x, y}", {{Op::MatchList, "k", {"x", "y"}, {}}}, {false, true, true, true}},
      {"must match k:x and a:1", {{Op::Match, "k", {"x"}, {}}, {Op::Match, "a", {"1"}, {}}}, {false, false, false, true}},
      {"must not match k:x", {{Op::DisMatch, "k", {"x"}, {}}}, {true, false, true, false}},
      {"must not match k:x or k:y", {{Op::DisMatch, "k", {"x"}, {}}, {Op::DisMatch, "k", {"y"}, {}}}, {true, false, false, false}},
      {"key a not allowed", {{Op::KeyNoNeed, "a", {}, {}}}, {true, true, true, false}},
      {"keys a and k not allowed", {{Op::KeyNoNeed, "a", {}, {}}, {Op::KeyNoNeed, "k", {}, {}}}, {true, false, false, false}},
      {"key a needed", {{Op::KeyNeed, "a", {}, {}}}, {false, false, false, true}},
      {"keys a and k needed", {{Op::KeyNeed, "a", {}, {}}, {Op::KeyNeed, "k", {}, {}}}, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    auto cluster = NewCluster(nullptr);
    // A refused op would leave a different constraint set than the row describes, so the test
    // stops here instead of comparing flags that no longer apply.
    for (const auto& op : c.ops) ASSERT_TRUE(Apply(*cluster, op).allowed) << c.name;
    for (size_t i = 0; i < instances.size(); ++i) {
      EXPECT_EQ(cluster->IsMatchMetaData(*instances[i]), c.want[i]) << c.name << ", instance " << i;
    }
  }
}

TEST(Cluster, RouterFilledMapsAreReadWhenTheSingleEntryIsUnnamed) {
  // A router may write the maps and counts itself: count 1 with an empty single entry reads the
  // map; a stale single entry beside a larger count is not read.
  auto c = NewCluster(nullptr);
  // Maps a key to its required values, each with its composed text. The count has to be written
  // along with the map, because the adds that normally keep the two together are bypassed.
  c->MetaData.MetaNeedToMatch = {{"k", {{"x", "k:x"}}}};
  c->MetaData.MetaNeedToMatchCount = 1;
  c->MetaData.MetaKeyNoNeed = {{"a", true}};
  c->MetaData.MetaKeyNoNeedCount = 1;
  auto kx = MakeInstance("1", 100, {{"k", "x"}});
  auto ky = MakeInstance("2", 100, {{"k", "y"}});
  auto kxa = MakeInstance("3", 100, {{"k", "x"}, {"a", "1"}});
  EXPECT_TRUE(c->IsMatchMetaData(*kx));
  EXPECT_FALSE(c->IsMatchMetaData(*ky));
  // Has the required k:x but also carries a, which is not allowed.
  EXPECT_FALSE(c->IsMatchMetaData(*kxa));
  // The reload too has to read the map, since the single entry is still unnamed.
  c->ReloadComposeMetaValueNeedToMatch();
  EXPECT_EQ(c->GetClusterKey().ComposeMetaNeedToMatch, "k:x");

  // This entry names k:y while the map asks for k:x and b:2. With the count at 2 the map decides,
  // so the k:y instance is rejected although it fits the entry.
  c->MetaData.ComposeMetaNeedToMatch = MetaComposedValue{"k", "y", "k:y"};
  c->MetaData.MetaNeedToMatch = {{"k", {{"x", "k:x"}}}, {"b", {{"2", "b:2"}}}};
  c->MetaData.MetaNeedToMatchCount = 2;
  EXPECT_FALSE(c->IsMatchMetaData(*ky));
  EXPECT_FALSE(c->IsMatchMetaData(*kx));  // lacks b
}

// Follows one location tree as it widens. An add returns false when a wider entry already covers
// it, and the text nests as [region[zone[campus]]].
TEST(Cluster, Locations) {
  auto c = NewCluster(nullptr);
  EXPECT_TRUE(c->RuleAddLocation("r1", "z1", ""));
  EXPECT_TRUE(c->RuleAddLocation("r1", "z2", "c1"));
  c->ReloadComposedLocationValue();
  EXPECT_EQ(c->GetClusterKey().ComposeLocationValue, "[r1[z1,z2[c1]]]");
  // A campus inside an admitted zone is refused.
  EXPECT_FALSE(c->RuleAddLocation("r1", "z1", "c9"));
  // The region after its zones admits every zone and drops them.
  EXPECT_TRUE(c->RuleAddLocation("r1", "", ""));
  c->ReloadComposedLocationValue();
  EXPECT_EQ(c->GetClusterKey().ComposeLocationValue, "[r1]");
  // Region r1 now admits all its zones, so z3 has nothing to add.
  EXPECT_FALSE(c->RuleAddLocation("r1", "z3", ""));

  auto in = MakeInstance("1");
  in->region = "r1";
  // Zone z7 was not added by name; it passes because the whole region is admitted.
  in->zone = "z7";
  auto out = MakeInstance("2");
  out->region = "r2";
  EXPECT_TRUE(c->IsMatchLocation(*in));
  EXPECT_FALSE(c->IsMatchLocation(*out));
  // A cluster without location rules accepts an instance from any region.
  EXPECT_TRUE(NewCluster(nullptr)->IsMatchLocation(*out));

  auto two = NewCluster(nullptr);
  EXPECT_TRUE(two->RuleAddLocation("r", "z2", ""));
  EXPECT_TRUE(two->RuleAddLocation("r", "z1", ""));
  two->ReloadComposedLocationValue();
  // Zones are rendered sorted, although z2 was added first.
  EXPECT_EQ(two->GetClusterKey().ComposeLocationValue, "[r[z1,z2]]");
}

TEST(Location, IsEmptyAndText) {
  struct Case {
    Location l;
    bool empty;
  };
  // One blank among region, zone and campus makes the location empty. The fourth field plays no
  // part: {r, z, c} with it blank is not empty, and the text form leaves it out too.
  const Case cases[] = {
      {{"r", "z", "", ""}, true}, {{"r", "", "c", ""}, true}, {{"", "z", "c", ""}, true}, {{"r", "z", "c", ""}, false},
      {{"r", "z", "c", "h"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEmpty(c.l), c.empty) << LocationString(c.l);
  EXPECT_EQ(LocationString(Location{"r", "z", "c", "h"}), "{region: r, zone: z, campus: c}");
}

TEST(Cluster, TextForms) {
  auto c = NewCluster(nullptr);
  (void)c->AddMetadataNeedToMatchWithCheck("k", "x");
  (void)c->AddMetaKeyNeedWithCheck("n");
  (void)c->RuleAddLocation("r", "", "");
  ReloadAll(*c);
  // Written straight into the key; none of the reloads called above fills it.
  c->Key.PluginKey = "p";
  EXPECT_EQ(c->GetClusterKey().String(),
            "{ComposeMetaKeysNeed: n, ComposeMetaKeyNoNeed: , ComposeMetaNeedToMatch: k:x, ComposeMetaNeedToDisMatch: , "
            "Location: [r], PluginKey: p}");
  c->HasLimitedInstances = true;
  // Blank parts keep their labels, which is why two spaces follow metaKeyNoNeed: its text is empty
  // and the separator still comes after it.
  EXPECT_EQ(c->String(),
            "{metadataNeedToMatch: k:x, metadataNeedToDisMatch: , metaKeyNeed: n, metaKeyNoNeed:  location: [r], "
            "hasLimitedInstances: true, recoverWithUnhealthy: false, value: nil}");
}

TEST(ClusterPool, TakesBackOnlyReusableRecordsNobodyHolds) {
  auto list = MakeList({MakeInstance("1")});
  ClusterPtr a = PoolGetCluster(list->clusters);
  // Kept only to compare addresses once the pool has taken the owning pointer.
  Cluster* raw = a.get();
  (void)a->AddMetadataNeedToMatchWithCheck("k", "x");
  a->ReloadComposeMetaValueNeedToMatch();
  // PoolPut also resets the caller's pointer, so the record cannot be used through it after it
  // went back.
  PoolPut(a);
  EXPECT_EQ(a, nullptr);
  ClusterPtr again = PoolGetCluster(list->clusters);
  EXPECT_EQ(again.get(), raw);
  // Same record, but the k:x constraint and its text are gone; a leftover would leak into the next
  // user's key.
  EXPECT_EQ(again->GetClusterKey(), ClusterKey{});
  EXPECT_EQ(again->GetMetaData().MetaNeedToMatchCount, 0);
  EXPECT_EQ(again->GetClusters(), list->clusters);
  EXPECT_TRUE(again->IsReusable());

  // Not reusable: dropped, not pooled.
  again->SetReuse(false);
  // A weak pointer does not count as a holder, so it can show that the record was destroyed and
  // not kept by the pool.
  std::weak_ptr<Cluster> watch = again;
  PoolPut(again);
  EXPECT_TRUE(watch.expired());

  ClusterPtr held = PoolGetCluster(list->clusters);
  ClusterPtr other = held;
  Cluster* heldRaw = held.get();
  PoolPut(held);
  // While other keeps the record alive its address cannot be given to a new one, so a different
  // address proves that it was not pooled.
  EXPECT_NE(PoolGetCluster(list->clusters).get(), heldRaw);
  EXPECT_EQ(other->GetClusters(), list->clusters);  // still whole for its holder

  // A record handed on read-only comes back the same way.
  ClusterConstPtr readOnly = PoolGetCluster(list->clusters);
  const Cluster* readOnlyRaw = readOnly.get();
  PoolPut(readOnly);
  EXPECT_EQ(readOnly, nullptr);
  EXPECT_EQ(PoolGetCluster(list->clusters).get(), readOnlyRaw);
}

// A copy made from a source cluster takes over its key, its flag and the instances that pass its
// constraints. Of i1 (k:x), i2 (k:y) and i3 (k:x), the source admits i1 and i3, and the copy holds
// just these two in list order.
TEST(Cluster, CopyTakesTheSourceInstancesAndTrie) {
  auto i1 = MakeInstance("1", 100, {{"k", "x"}});
  auto i2 = MakeInstance("2", 100, {{"k", "y"}});
  auto i3 = MakeInstance("3", 100, {{"k", "x"}});
  auto list = MakeList({i1, i2, i3});
  auto source = NewCluster(list->clusters);
  (void)source->AddMetadataNeedToMatchWithCheck("k", "x");
  source->ReloadComposeMetaValueNeedToMatch();
  (void)source->RuleAddLocation("", "", "");  // the root admits everything
  source->HasLimitedInstances = true;

  auto copy = NewCluster(list->clusters, source.get());
  EXPECT_EQ(copy->GetClusterKey(), source->GetClusterKey());
  EXPECT_TRUE(copy->HasLimitedInstances);
  // ASSERT, because the lines below dereference Instances and index into it.
  ASSERT_NE(copy->Instances, nullptr);
  ASSERT_EQ(copy->Instances->size(), 2u);
  EXPECT_EQ((*copy->Instances)[0], i1);
  EXPECT_EQ((*copy->Instances)[1], i3);
  // The copy has its instances, but no resolved value comes with them.
  EXPECT_EQ(copy->ResolvedValue(), nullptr);

  // Narrowing the copy leaves the source alone.
  (void)copy->AddMetaKeyNoNeedWithCheck("z");
  copy->ReloadMetaKeyNoNeed();
  EXPECT_EQ(source->GetClusterKey().ComposeMetaKeyNoNeed, "");

  auto located = NewCluster(list->clusters);
  (void)located->RuleAddLocation("r", "z", "");
  auto locatedCopy = NewCluster(list->clusters, located.get());
  (void)locatedCopy->RuleAddLocation("r2", "", "");
  // The trees are separate after the copy: r2 shows up in the copy's text and not in the source's.
  EXPECT_EQ(located->Tree.String(), "[r[z]]");
  EXPECT_EQ(locatedCopy->Tree.String(), "[r[z],r2]");
}

}  // namespace
}  // namespace vestrel::model
