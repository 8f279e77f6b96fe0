/*
 * Checks how the instance answer finds an instance by id, and the fixed values and texts that the
 * answers and status helpers give back. The lookup tests can't see the cache, so they count id
 * reads instead: a higher total means the list was walked, an unchanged one means a cache hit.
 * Those totals add up within a test, so the order of its lookups matters.
 */
#include "vestrel/pkg/model/instance.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using testutil::CountingInstance;

// Keeps the counting instances under their concrete type beside the response, which holds the same
// objects as InstancePtr. Both lists have the same order, so insts[2] is "c".
struct Listed {
  InstancesResponse resp;
  std::vector<std::shared_ptr<CountingInstance>> insts;
};

Listed ThreeInstances() {
  Listed l;
  for (const char* id : {"a", "b", "c"}) {
    auto inst = std::make_shared<CountingInstance>(id);
    l.insts.push_back(inst);
    l.resp.Instances.push_back(inst);
  }
  return l;
}

int TotalIdReads(const Listed& l) {
  int n = 0;
  for (const auto& i : l.insts) n += i->IdReads();
  return n;
}

TEST(InstancesResponse, GetInstanceWalksOnceThenServesFromTheCache) {
  Listed l = ThreeInstances();
  InstancePtr first = l.resp.GetInstance("c");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), l.insts[2].get());
  EXPECT_EQ(TotalIdReads(l), 3) << "the first lookup walks the list up to the third instance";

  InstancePtr again = l.resp.GetInstance("c");
  EXPECT_EQ(again.get(), l.insts[2].get());
  EXPECT_EQ(TotalIdReads(l), 3) << "the second lookup is a cache hit and reads no id";

  // An id nobody has walks the whole list each time: misses are not remembered.
  EXPECT_EQ(l.resp.GetInstance("zz"), nullptr);
  // Three reads from the first lookup plus three for this full walk make 6; the repeated miss adds
  // three more.
  EXPECT_EQ(TotalIdReads(l), 6);
  EXPECT_EQ(l.resp.GetInstance("zz"), nullptr);
  EXPECT_EQ(TotalIdReads(l), 9);

  // The first equal id wins, and a hit on an earlier instance stops the walk there.
  EXPECT_EQ(l.resp.GetInstance("a").get(), l.insts[0].get());
  // Only "c" has been found before, so "a" still costs a walk of one read: 9 + 1 = 10.
  EXPECT_EQ(TotalIdReads(l), 10);
}

TEST(InstancesResponse, CopyStartsWithItsOwnCacheAndAssignmentForgetsTheOld) {
  Listed l = ThreeInstances();
  ASSERT_NE(l.resp.GetInstance("b"), nullptr);

  InstancesResponse copy = l.resp;
  // The copy shares the instances, so it returns the same object. This lookup also gives the copy
  // a cached "b" for the assignment below to forget.
  EXPECT_EQ(copy.GetInstance("b").get(), l.insts[1].get());

  // Assigning an answer with other instances must not keep serving the old cached "b".
  InstancesResponse other;
  auto only = std::make_shared<CountingInstance>("x");
  other.Instances.push_back(only);
  copy = other;
  EXPECT_EQ(copy.GetInstance("b"), nullptr);
  EXPECT_EQ(copy.GetInstance("x").get(), only.get());
}

TEST(InstancesResponse, ConcurrentLookupsAgree) {
  Listed l = ThreeInstances();
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const char* id = (i % 3 == 0) ? "a" : (i % 3 == 1) ? "b" : "c";
        InstancePtr got = l.resp.GetInstance(id);
        if (got == nullptr || got->GetId() != id) wrong.fetch_add(1);
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read. Without this, wrong,
  // declared after threads, would be destroyed first while workers might still write to it.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(InstancesResponse, FixedAnswersAndNoCluster) {
  InstancesResponse r;
  r.Service = "svc";
  r.Namespace = "ns";
  r.Metadata = {{"k", "v"}};
  r.Revision = "rev1";
  r.TotalWeight = 300;
  const ServiceInstances& list = r;
  EXPECT_EQ(list.GetType(), EventInstances);
  // Pins the number itself, so renumbering the constant fails here even though the check above
  // still passes.
  EXPECT_EQ(list.GetType(), 8193u);
  EXPECT_TRUE(list.IsInitialized());
  EXPECT_FALSE(list.IsCacheLoaded());
  EXPECT_EQ(list.GetService(), "svc");
  EXPECT_EQ(list.GetNamespace(), "ns");
  EXPECT_EQ(list.GetMetadata().at("k"), "v");
  EXPECT_EQ(list.GetRevision(), "rev1");
  EXPECT_EQ(list.GetTotalWeight(), 300);
  EXPECT_EQ(list.GetDynamicWeightVersion(), 0);
  EXPECT_FALSE(list.CheckDynamicWeightExpired());

  // With no cluster set, the calls below take the null branch of the cluster operations.
  ASSERT_EQ(r.Cluster, nullptr);
  EXPECT_EQ(list.GetServiceClusters(), nullptr);
  EXPECT_EQ(r.GetClusterRevision(), "");
  list.ReloadServiceClusters();  // nothing to reload: must neither crash nor change the answer
  EXPECT_EQ(r.GetRevision(), "rev1");

  // Revision and TotalWeight are set above, yet the text leaves them out.
  EXPECT_EQ(r.String(), "{service: svc, namespace: ns, metadata: map[k:v]}");
}

TEST(ToStringService, Forms) {
  // The metadata is given with y before x, while the expected text has x first: the output is
  // ordered by key.
  ServiceInfo info("a", "b", {{"y", "2"}, {"x", "1"}});
  ServiceInfo bare("a", "b");
  struct Case {
    const ServiceMetadata* svc;
    bool meta;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, true, "nil"},
      {nullptr, false, "nil"},
      {&info, true, "{service: a, namespace: b, metadata: map[x:1 y:2]}"},
      {&info, false, "{service: a, namespace: b}"},
      {&bare, true, "{service: a, namespace: b, metadata: map[]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToStringService(c.svc, c.meta), c.want);
  EXPECT_EQ(info.String(), "{service: a, namespace: b, metadata: map[x:1 y:2]}");
}

TEST(DetectorStatus, Texts) {
  struct Case {
    int value;
    const char* want;
  };
  const Case cases[] = {{1, "Healthy"}, {2, "Dead"}, {0, "Unknown"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const Case& c : cases) EXPECT_EQ(DetectorStatusText(static_cast<DetectorStatus>(c.value)), c.want) << c.value;
}

TEST(ServicesResponse, FieldsAndKeyParts) {
  ServicesResponse r;
  r.Type = EventServices;
  // The namespace comes first in this pair, the service name second.
  r.Service = {"ns", "svc"};
  r.Value = 42;
  r.Revision = "r";
  const Services& s = r;
  EXPECT_EQ(s.GetNamespace(), "ns");
  EXPECT_EQ(s.GetService(), "svc");
  EXPECT_EQ(s.GetType(), EventServices);
  // any_cast needs the exact stored type; 42 was stored as an int, and asking for another type
  // would throw.
  EXPECT_EQ(std::any_cast<int>(s.GetValue()), 42);
  EXPECT_TRUE(s.IsInitialized());
  EXPECT_FALSE(r.GetValidateError().has_value());
}

}  // namespace
}  // namespace vestrel::model
