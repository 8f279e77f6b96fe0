/*
 * Tests the half-open retry of the proxy and the free function that chooses from a cluster and
 * releases it. A scripted balancer stands behind the proxy, returning queued answers and recording
 * what each call received. The fixture wires both to a list of three instances: half-open without
 * a probe call, half-open with one, and closed. Tests queue answers first, then call, then inspect
 * the records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/loadbalancer/loadbalancer.h"

namespace vestrel::plugin::loadbalancer {
namespace {

using model::testsupport::MakeInstance;
using model::testsupport::MakeList;
using ::testing::ElementsAre;

// A half-open breaker state with a number of probe calls left.
class HalfOpen final : public model::CircuitBreakerStatus {
 public:
  explicit HalfOpen(int slots) : slots_(slots) {}
  bool AcquireStatusLock() override { return false; }
  int32_t AddRequestCountAfterHalfOpen(int32_t, bool) override { return 0; }
  // Each call uses up a slot: built with 1 it answers true once and then false, built with 0 it
  // answers false at once.
  bool Allocate() override { return slots_-- > 0; }
  int32_t AllocatedRequestsAfterHalfOpen() const override { return 0; }
  std::string GetCircuitBreaker() const override { return "errorCount"; }
  int32_t GetFailRequestsAfterHalfOpen() const override { return 0; }
  int64_t GetFinalAllocateTimeInt64() const override { return 0; }
  int32_t GetRequestsAfterHalfOpen() const override { return 0; }
  std::chrono::nanoseconds GetSleepWindow() const override { return {}; }
  std::chrono::system_clock::time_point GetStartTime() const override { return {}; }
  model::Status GetStatus() const override { return model::Status::HalfOpen; }
  bool IsAvailable() const override { return slots_ > 0; }

 private:
  int slots_;
};

// Answers from a script and notes whether half-open instances were allowed at each call.
class ScriptedBalancer final : public LoadBalancer, public PluginBase {
 public:
  // One entry is consumed per call. front() on an empty deque is undefined, so a test must queue
  // at least as many answers as the calls it causes.
  std::deque<cx_common::Result<model::InstancePtr>> answers;
  std::vector<bool> includeHalfOpen;
  // Raw addresses kept only for comparison; they own nothing.
  std::vector<const model::ServiceInstances*> given;

  cx_common::Result<model::InstancePtr> ChooseInstance(
      Criteria& criteria, const std::shared_ptr<const model::ServiceInstances>& instances) override {
    // The flag is copied at call time because the proxy changes it between the first and second
    // choice.
    includeHalfOpen.push_back(criteria.Cluster && criteria.Cluster->IncludeHalfOpen.load());
    given.push_back(instances.get());
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

struct Fixture {
  Fixture() {
    auto half = MakeInstance("h");
    half->breaker = std::make_shared<HalfOpen>(0);
    halfOpenNoSlot = half;
    auto halfWithSlot = MakeInstance("s");
    halfWithSlot->breaker = std::make_shared<HalfOpen>(1);
    halfOpenWithSlot = halfWithSlot;
    closed = MakeInstance("c");
    list = MakeList({halfOpenNoSlot, halfOpenWithSlot, closed});
    auto real = std::make_shared<ScriptedBalancer>();
    // A borrowed pointer to the scripted balancer, used after the local shared pointer is gone, so
    // it relies on the proxy keeping the plugin alive.
    balancer = real.get();
    proxy.SetRealPlugin(real, nullptr);
    criteria.Cluster = model::NewCluster(list->clusters);
  }
  model::InstancePtr halfOpenNoSlot, halfOpenWithSlot, closed;
  std::shared_ptr<model::testsupport::TestInstances> list;
  ScriptedBalancer* balancer = nullptr;
  Proxy proxy;
  Criteria criteria;
};

TEST(LoadBalancerProxyTest, HalfOpenRetry) {
  const auto fail = [] {
    return cx_common::Result<model::InstancePtr>(
        std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt, "none left")));
  };
  struct Case {
    const char* name;
    // Values 0 to 2 index the picks vector built for each case. In the third case pick 0 has no
    // slot, so Allocate answers false, the flag drops to false, and the second answer, the closed
    // instance at index 2, is returned.
    int firstPick;  // 0 half-open without a slot, 1 half-open with a slot, 2 closed, -1 an error
    bool secondFails;
    int expected;  // the pick answered, -1 the error
    std::vector<bool> includeHalfOpen;
  };
  const std::vector<Case> cases = {
      {"a closed instance is kept", 2, false, 2, {true}},
      {"a half-open one with a probe slot is kept", 1, false, 1, {true}},
      {"no probe slot: the second choice", 0, false, 2, {true, false}},
      {"no probe slot and no second: the first, no error", 0, true, 0, {true, false}},
      {"an error is answered as it is", -1, false, -1, {true}},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since probe slots, queued answers and recorded calls all change
    // during a choice.
    Fixture f;
    const std::vector<model::InstancePtr> picks = {f.halfOpenNoSlot, f.halfOpenWithSlot, f.closed};
    f.balancer->answers.push_back(c.firstPick < 0 ? fail() : cx_common::Result<model::InstancePtr>(picks[c.firstPick]));
    // Queued even when no retry is due and then simply left over. The length of the recorded
    // includeHalfOpen vector shows whether the second call took place.
    f.balancer->answers.push_back(c.secondFails ? fail() : cx_common::Result<model::InstancePtr>(f.closed));
    auto got = f.proxy.ChooseInstance(f.criteria, f.list);
    if (c.expected < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, picks[c.expected]) << c.name;
    }
    EXPECT_EQ(f.balancer->includeHalfOpen, c.includeHalfOpen) << c.name;
  }
}

TEST(ChooseInstanceTest, ChoosesFromTheClustersInstancesAndReleasesTheCluster) {
  Fixture f;
  // A list different from the cluster's own, so the recorded address tells which of the two
  // reached the balancer.
  auto other = MakeList({MakeInstance("x")});
  f.balancer->answers.push_back(f.closed);
  auto got = ChooseInstance(f.proxy, f.criteria, *other);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, f.closed);
  EXPECT_THAT(f.balancer->given, ElementsAre(f.list.get()));
  // Releasing also clears the pointer in the criteria, so another choice needs a cluster set
  // again.
  EXPECT_EQ(f.criteria.Cluster, nullptr);
}

TEST(ChooseInstanceTest, WithoutAClusterFailsNamingTheService) {
  Fixture f;
  f.criteria.Cluster = nullptr;
  auto got = ChooseInstance(f.proxy, f.criteria, *f.list);
  ASSERT_FALSE(got);
  const auto* sdk = model::AsSDKError(got.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->ErrorCode(), model::ErrCodeAPIInvalidArgument);
  EXPECT_EQ(sdk->ErrorDetail(), "cluster is nil for loadBalance for {namespace: \"ns\", service: \"svc\"}");
  // The missing cluster is caught before the balancer is asked, which is also why no answer had to
  // be queued.
  EXPECT_TRUE(f.balancer->given.empty());
}

}  // namespace
}  // namespace vestrel::plugin::loadbalancer
