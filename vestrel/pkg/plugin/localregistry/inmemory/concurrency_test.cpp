// Lookups racing answers, instance updates, expiry and reloads (also run in the thread-checker
// build): every lookup gets a whole list (the shared empty one or one answer's, never a mix),
// and a holder of an old list or cluster cache keeps using it while the registry moves on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "vestrel/pkg/model/cluster.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory.h"
#include "vestrel/pkg/plugin/localregistry/inmemory/inmemory_testing.h"

namespace vestrel::plugin::localregistry::inmemory {
namespace {

namespace fs = std::filesystem;
using testing::Deliver;
using testing::InstancesAnswer;

TEST(LocalCacheConcurrencyTest, LookupsRaceAnswersUpdatesAndExpiry) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  testing::Setup setup(clock);
  std::string tmpl = (fs::temp_directory_path() / "inmemory-race-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  setup.LocalCacheSection().SetPersistDir(dir);
  setup.LocalCacheSection().SetServiceExpireTime(std::chrono::seconds(5));
  ASSERT_TRUE(setup.Init());
  LocalCache& r = *setup.registry;
  const model::ServiceKey svc{"ns", "svc"};
  const model::ServiceEventKey key{svc, model::EventInstances};
  ASSERT_TRUE(r.LoadInstances(svc));
  Deliver(setup.connector, key, InstancesAnswer("svc", 8, "r0"));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::shared_ptr<model::ServiceClusters> held;
      std::shared_ptr<const model::ServiceInstances> heldList;
      while (!stop.load()) {
        auto list = r.GetInstances(svc, false, false);
        if (!list->IsInitialized()) continue;  // expired meanwhile: the shared empty value
        // An answer of n instances lists n, with its own revision.
        const size_t n = list->GetInstances().size();
        if (list->GetRevision() != "r" + std::to_string(n % 3) + "-" + std::to_string(n) && list->GetRevision() != "r0")
          ++wrong;
        for (const auto& inst : list->GetInstances()) {
          if (!inst || (inst->GetCircuitBreakerStatus() && inst->GetCircuitBreakerStatus()->GetStatus() == model::Status::Close))
            ++wrong;
          (void)r.GetInstanceLocalValue(*inst);
        }
        auto clusters = list->GetServiceClusters();
        if (!clusters) {
          ++wrong;
          continue;
        }
        // The old cache stays usable after the registry replaced it.
        if (held && heldList) {
          auto value = model::NewCluster(held)->GetClusterValue();
          if (!value || static_cast<size_t>(value->GetAllInstanceSet().Count()) != heldList->GetInstances().size()) ++wrong;
        }
        held = clusters;
        heldList = list;
        ++served;
      }
    });
  }
  threads.emplace_back([&] {  // answers with changing instance sets
    for (int i = 1; !stop.load(); ++i) {
      const int n = 4 + i % 7;
      Deliver(setup.connector, key, InstancesAnswer("svc", n, "r" + std::to_string(n % 3) + "-" + std::to_string(n)));
    }
  });
  threads.emplace_back([&] {  // breaker, detector and weight updates
    auto open = std::make_shared<model::testsupport::FixedBreakerStatus>(model::Status::Open);
    auto probe = std::make_shared<const model::testsupport::FixedDetectorStatus>(model::DetectorStatus::Dead);
    for (uint32_t i = 0; !stop.load(); ++i) {
      ServiceUpdateRequest req{svc, {}};
      for (int id = 0; id < 4; ++id) {
        InstanceProperties p;
        p.Service = std::make_shared<const model::ServiceKey>(svc);
        p.ID = "i" + std::to_string(id);
        p.Properties.emplace(std::string(PropertyCircuitBreakerStatus), model::CircuitBreakerStatusPtr(open));
        p.Properties.emplace(std::string(PropertyOutlierDetectorStatus), model::OutlierDetectorStatusPtr(probe));
        p.Properties.emplace(std::string(PropertyDynamicWeight), uint32_t{i % 50});
        req.Properties.push_back(std::move(p));
      }
      (void)r.UpdateInstances(req);  // 1010 while the service is expired
    }
  });
  threads.emplace_back([&] {  // expiry, then a fresh load of the expired service
    while (!stop.load()) {
      clock->Advance(std::chrono::seconds(6));
      r.eliminateExpiredCache();
      r.handlePersistenceTasks();
      // Answers keep coming from the one update thread, as the connector delivers a key's
      // answers in turn; they reach the newest entry's handler.
      if (!r.EntryOf(key)) (void)r.LoadInstances(svc);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (served.load() < 2000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GE(served.load(), 2000);
  EXPECT_EQ(wrong.load(), 0);
  (void)r.Destroy();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::inmemory
