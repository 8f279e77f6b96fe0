#include <atomic>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

// An instance list that counts the reloads of its clusters.
struct ReloadCountingList final : ServiceInstances {
  std::string ns = "ns", service = "svc", revision = "r1";
  StringMap metadata;
  std::vector<InstancePtr> instances;
  std::shared_ptr<ServiceClusters> clusters;
  // Mutable because ReloadServiceClusters is const and still has to count.
  mutable std::atomic<int> reloads{0};

  const std::string& GetRevision() const override { return revision; }
  EventType GetType() const override { return EventInstances; }
  bool IsInitialized() const override { return true; }
  bool CheckDynamicWeightExpired() const override { return false; }
  int64_t GetDynamicWeightVersion() const override { return 0; }
  InstancePtr GetInstance(const std::string&) const override { return nullptr; }
  const std::vector<InstancePtr>& GetInstances() const override { return instances; }
  const StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return ns; }
  const std::string& GetService() const override { return service; }
  std::shared_ptr<ServiceClusters> GetServiceClusters() const override { return clusters; }
  int64_t GetTotalWeight() const override { return 0; }
  bool IsCacheLoaded() const override { return false; }
  void ReloadServiceClusters() const override { reloads.fetch_add(1); }
};

TEST(InstancesResponseClusters, ReachTheRoutedClustersCache) {
  auto list = std::make_shared<ReloadCountingList>();
  list->instances.push_back(std::make_shared<testutil::CountingInstance>("i1"));
  list->clusters = NewServiceClusters(list);
  for (const auto& i : list->instances) list->clusters->AddInstance(*i);

  InstancesResponse resp;
  resp.Cluster = NewCluster(list->clusters);
  EXPECT_EQ(resp.GetServiceClusters(), list->clusters);
  // Rules out the empty string that a missing cluster gives, so the comparison below can't pass on
  // two empty revisions.
  EXPECT_FALSE(resp.GetClusterRevision().empty());
  EXPECT_EQ(resp.GetClusterRevision(), list->clusters->GetRevision());
  resp.ReloadServiceClusters();
  EXPECT_EQ(list->reloads.load(), 1);

  // A list that is gone leaves nothing to reload, and no crash.
  std::shared_ptr<ServiceClusters> clusters = list->clusters;
  list->clusters.reset();
  std::weak_ptr<ReloadCountingList> weak = list;
  list.reset();
  // The test's own pointer was the last strong one; a strong reference in the cache would keep the
  // list alive and the next reload would not reach the case meant here.
  ASSERT_TRUE(weak.expired()) << "the cache holds its list only weakly";
  resp.ReloadServiceClusters();
  // Losing the list doesn't detach the cache, which the answer still reaches through its cluster.
  EXPECT_EQ(resp.GetServiceClusters(), clusters);
}

}  // namespace
}  // namespace vestrel::model
