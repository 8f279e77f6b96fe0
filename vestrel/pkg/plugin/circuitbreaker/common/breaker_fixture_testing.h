// A breaker under test on a manual clock: its configuration, a registry whose new local values
// get the breaker's windows through the event the breaker subscribed to, call reports, checks,
// and the circuit-break check that writes the decisions into the instances' records. Tests only;
// the tests that include it link the check package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "vestrel/pkg/flow/cbcheck/check.h"
#include "vestrel/pkg/flow/cbcheck/status.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::plugin::circuitbreaker::testsupport {

// 2027-01-15T08:00:00Z: a whole multiple of every bucket interval the tests use.
inline const cx_common::WallTime kT0 = cx_common::WallTime(std::chrono::seconds(1'800'000'000));

template <typename Breaker>
struct BreakerFixture {
  // The call-counting breakers take the cached and the wall clock, the others one clock.
  static Breaker Make(const cx_common::ClockPtr& c) {
    if constexpr (std::is_constructible_v<Breaker, cx_common::ClockPtr, cx_common::ClockPtr>) return Breaker(c, c);
    else return Breaker(c);
  }

  explicit BreakerFixture(std::string_view yaml = "", int32_t pluginIndex = 7) : cfg(LoadConfig(yaml)) {
    if (!cfg) return;
    supplier.Put(model::TypeLocalRegistry, "inmemory", &registry);
    registry.SetOnCreated([this](model::local::DefaultInstanceLocalValue& lv) { supplier.AnnounceLocalValue(lv); });
    InitContext ctx;
    ctx.Config = cfg.get();
    ctx.Plugins = &supplier;
    ctx.PluginIndex = pluginIndex;
    initialised = static_cast<bool>(breaker.Init(ctx));
    check = std::make_shared<flow::cbcheck::CircuitBreakCallBack>(
        flow::cbcheck::BreakerChain{&breaker}, std::map<model::ServiceKey, flow::cbcheck::BreakerChain>{}, &registry,
        flow::cbcheck::ServiceConfigOf(*cfg->GetConsumer()->GetCircuitBreaker()),
        flow::cbcheck::GetServiceSpecificCircuitBreakConfig(*cfg), clock);
  }

  std::shared_ptr<BreakerInstance> Add(std::string id, std::string ns = "Test", std::string service = "svc",
                                       bool withLocalValue = true) {
    auto i = NewInstance(std::move(id), std::move(ns), std::move(service));
    registry.Add(i, withLocalValue);
    return i;
  }
  cx_common::Result<bool> Report(const model::InstancePtr& instance, model::RetStatus status, int count = 1) {
    model::ServiceCallResult call;
    call.SetCalledInstance(instance).SetRetStatus(status);
    call.SetRequestCount(count);
    return breaker.Stat(call);
  }
  // Reports `n` calls one by one; the answer of the last.
  bool ReportMany(const model::InstancePtr& instance, model::RetStatus status, int n) {
    bool last = false;
    for (int i = 0; i < n; ++i) {
      auto r = Report(instance, status);
      last = r && *r;
    }
    return last;
  }
  // One check of the instances' service, applied to their records.
  flow::cbcheck::CheckOutcome Check(const std::string& ns = "Test", const std::string& service = "svc") {
    const model::ServiceKey key{ns, service};
    auto list = registry.GetInstances(key, false, true);
    return check->doCircuitBreakForService(key, list.get(), nullptr, {&breaker});
  }
  model::Status StatusOf(const std::string& id) const {
    auto lv = registry.ValueOf(id);
    auto record = lv ? lv->GetCircuitBreakerStatus() : nullptr;
    return record ? record->GetStatus() : model::Status::Close;
  }

  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(kT0);
  std::unique_ptr<config::ConfigurationImpl> cfg;
  MemoryRegistry registry;
  MapSupplier supplier;
  Breaker breaker = Make(clock);
  bool initialised = false;
  std::shared_ptr<flow::cbcheck::CircuitBreakCallBack> check;
};

}  // namespace vestrel::plugin::circuitbreaker::testsupport
