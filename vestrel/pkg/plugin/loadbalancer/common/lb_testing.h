// Test records of the load-balancer tests: instances whose id, address, VPC, weight, health and
// breaker state a test sets, an instance list with its cluster cache, the criteria of a choice
// over the whole service, and a random source that answers a script.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/atomic_shared.h"

#include <gtest/gtest.h>

#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"

namespace vestrel::plugin::loadbalancer::lbtest {

struct Node final : model::Instance {
  std::string id, host = "127.0.0.1", vpc, empty;
  uint32_t port = 8080;
  int weight = 100;
  int dynamicWeight = 0;
  bool healthy = true;
  bool isolated = false;
  model::CircuitBreakerStatusPtr breaker;
  model::StringMap metadata;

  const std::string& GetCampus() const override { return empty; }
  model::CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return breaker; }
  int GetDynamicWeight() const override { return dynamicWeight; }
  const std::string& GetHost() const override { return host; }
  const std::string& GetIDC() const override { return empty; }
  const std::string& GetId() const override { return id; }
  model::InstanceKey GetInstanceKey() const override { return model::InstanceKey{{"ns", "svc"}, host, static_cast<int>(port)}; }
  const std::string& GetLogicSet() const override { return empty; }
  const model::StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return empty; }
  model::OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return nullptr; }
  uint32_t GetPort() const override { return port; }
  uint32_t GetPriority() const override { return 0; }
  const std::string& GetProtocol() const override { return empty; }
  const std::string& GetRegion() const override { return empty; }
  const std::string& GetRevision() const override { return empty; }
  const std::string& GetService() const override { return empty; }
  int GetStaticWeight() const override { return weight; }
  const std::string& GetVersion() const override { return empty; }
  const std::string& GetVpcId() const override { return vpc; }
  int GetWeight() const override { return weight; }
  const std::string& GetZone() const override { return empty; }
  bool IsEnableHealthCheck() const override { return false; }
  bool IsHealthy() const override { return healthy; }
  bool IsIsolated() const override { return isolated; }
};

inline std::shared_ptr<Node> MakeNode(std::string id, int weight = 100, std::string host = "127.0.0.1",
                                      uint32_t port = 8080) {
  auto n = std::make_shared<Node>();
  n->id = std::move(id);
  n->weight = weight;
  n->host = std::move(host);
  n->port = port;
  return n;
}

// Nodes "i0", "i1", ... with these weights, on ports 8000, 8001, ...
inline std::vector<model::InstancePtr> Nodes(const std::vector<int>& weights) {
  std::vector<model::InstancePtr> out;
  for (size_t i = 0; i < weights.size(); ++i) {
    out.push_back(MakeNode("i" + std::to_string(i), weights[i], "127.0.0.1", static_cast<uint32_t>(8000 + i)));
  }
  return out;
}

using List = std::shared_ptr<model::testsupport::TestInstances>;
inline List MakeList(std::vector<model::InstancePtr> instances, model::StringMap metadata = {}) {
  return model::testsupport::MakeList(std::move(instances), std::move(metadata));
}

// Criteria over the whole service, with half-open instances allowed as the proxy's first call
// allows them.
inline Criteria CriteriaOf(const List& list, bool includeHalfOpen = true) {
  Criteria c;
  c.Cluster = model::NewCluster(list->clusters);
  c.Cluster->IncludeHalfOpen.store(includeHalfOpen);
  return c;
}

// The position of the instance in the list, -1 for none.
inline int PositionOf(const List& list, const model::InstancePtr& instance) {
  for (size_t i = 0; i < list->instances.size(); ++i) {
    if (list->instances[i] == instance) return static_cast<int>(i);
  }
  return -1;
}

// Answers the scripted draws in turn (each below n, or the test is wrong), then fails the test
// by answering n - 1 and counting the overrun.
class ScriptedRand final : public algorithm::RandSource {
 public:
  explicit ScriptedRand(std::deque<int64_t> draws) : draws_(std::move(draws)) {}
  int64_t Intn(int64_t n) override {
    lastN = n;
    if (draws_.empty()) {
      ++overruns;
      return n - 1;
    }
    const int64_t r = draws_.front();
    draws_.pop_front();
    return r;
  }
  int64_t lastN = 0;
  int overruns = 0;

 private:
  std::deque<int64_t> draws_;
};

// Checks that `error` is a client error with this code, detail and (when given) cause text.
inline void ExpectSDKError(const cx_common::Error& error, model::ErrCode code, const std::string& detail,
                           const std::string& cause = {}) {
  const auto* sdk = model::AsSDKError(error);
  ASSERT_NE(sdk, nullptr) << error.Message();
  EXPECT_EQ(sdk->ErrorCode(), code);
  EXPECT_EQ(sdk->ErrorDetail(), detail);
  if (cause.empty()) return;
  ASSERT_NE(sdk->Cause(), nullptr);
  EXPECT_EQ(sdk->Cause()->Message(), cause);
}

// A configuration whose load-balancer section holds `settings` (YAML lines indented for the
// plugin's map) under plugin `name`, after the defaults and the section's own checks. The
// settings kind must be registered with the process's table first.
inline cx_common::Result<std::unique_ptr<config::ConfigurationImpl>> ConfigureBalancer(const std::string& name,
                                                                                       const std::string& settings) {
  auto cfg = config::LoadConfiguration("consumer:\n  loadbalancer:\n    plugin:\n      " + name + ":\n" + settings);
  if (!cfg) return cfg;
  (*cfg)->SetDefault();
  if (auto st = (*cfg)->GetConsumer()->GetLoadbalancer()->Verify(); !st) return std::unexpected(st.error());
  return cfg;
}

// A balancer of type B initialised from `cfg` under plugin id `id`; null (and a failed test)
// when Init fails.
template <typename B>
std::unique_ptr<B> InitBalancer(const cx_common::Result<std::unique_ptr<config::ConfigurationImpl>>& cfg, int32_t id) {
  EXPECT_TRUE(cfg) << cfg.error().Message();
  if (!cfg) return nullptr;
  InitContext ctx;
  ctx.Config = cfg->get();
  ctx.PluginIndex = id;
  auto lb = std::make_unique<B>();
  auto st = lb->Init(ctx);
  EXPECT_TRUE(st) << st.error().Message();
  return st ? std::move(lb) : nullptr;
}

// `threads` threads choose with `lb` while one more keeps replacing the service's list by a new
// one (a fresh cluster cache, so first choices on each new set race to build its selector).
// Every choice must answer an instance of the list it was made on.
inline void ChooseWhileRebuilt(LoadBalancer& lb, int threads = 32, int rebuilds = 40) {
  auto build = [](int round) {
    std::vector<model::InstancePtr> nodes;
    for (int i = 0; i < 12 + round % 5; ++i) {
      nodes.push_back(MakeNode("n" + std::to_string(i), 50 + 10 * (i % 4), "10.1.0." + std::to_string(i), 9000));
    }
    return MakeList(std::move(nodes));
  };
  cx_common::AtomicSharedPtr<model::testsupport::TestInstances> current(build(0));
  std::atomic<bool> done{false};
  std::atomic<int> choices{0}, failures{0}, foreign{0};
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        uint64_t n = static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ull;
        while (!done.load(std::memory_order_acquire)) {
          List list = current.load();
          Criteria criteria = CriteriaOf(list);
          criteria.HashValue = n += 0x9E3779B97F4A7C15ull;
          if (t % 2 == 1) criteria.HashKey = "key-" + std::to_string(n % 1000);
          auto got = lb.ChooseInstance(criteria, list);
          ++choices;
          if (!got) {
            ++failures;
          } else if (PositionOf(list, *got) < 0) {
            ++foreign;
          }
        }
      });
    }
    for (int r = 1; r <= rebuilds; ++r) {
      current.store(build(r));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done.store(true, std::memory_order_release);
  }
  EXPECT_GT(choices.load(), threads);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
}

}  // namespace vestrel::plugin::loadbalancer::lbtest
