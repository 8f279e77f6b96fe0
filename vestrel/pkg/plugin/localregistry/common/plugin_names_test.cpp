/*
 * Checks that the rate-limiter check follows the live registry and accepts only names registered
 * under the rate-limiter type. One check is created first, asked while the registry is empty,
 * asked again after three plugins are registered, and finally handed to rule validation.
 */
#include "vestrel/pkg/plugin/localregistry/common/plugin_names.h"

#include <gtest/gtest.h>

#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/plugin/registry.h"

namespace vestrel::plugin::localregistry::common {
namespace {

class Limiter : public virtual Plugin {};

// A stand-alone plugin whose name and type come from the test, so one class can serve as both
// limiter and load balancer.
class Named final : public Limiter, public PluginBase {
 public:
  explicit Named(std::string name, model::PluginType type) : name_(std::move(name)), type_(type) {}
  std::string Name() const override { return name_; }
  model::PluginType Type() const override { return type_; }

 private:
  std::string name_;
  model::PluginType type_;
};

TEST(RegisteredRateLimitersTest, ActionsOfRegisteredRateLimitersOnly) {
  config::PluginConfigRegistry kinds;
  Registry registry(&kinds);
  // Created before any registration on purpose: the answers below change only because it refers to
  // the registry and holds no copy of its names.
  auto check = RegisteredRateLimiters(registry);
  EXPECT_FALSE(check("reject")) << "no rate limiter registered yet";
  registry.RegisterPluginInterface<Limiter>(model::TypeRateLimiter, "RateLimiter");
  registry.RegisterPluginInterface<Limiter>(model::TypeLoadBalancer, "LoadBalancer");
  registry.RegisterConfigurablePlugin([] { return std::make_shared<Named>("reject", model::TypeRateLimiter); }, nullptr);
  registry.RegisterConfigurablePlugin([] { return std::make_shared<Named>("unirate", model::TypeRateLimiter); }, nullptr);
  registry.RegisterConfigurablePlugin([] { return std::make_shared<Named>("ringHash", model::TypeLoadBalancer); }, nullptr);
  // "ringHash" is registered, but as a load balancer, so it does not count. "Reject" shows that
  // names must match in case.
  const std::pair<const char*, bool> cases[] = {{"reject", true}, {"unirate", true}, {"ringHash", false}, {"Reject", false}, {"", false}};
  for (const auto& [action, want] : cases) EXPECT_EQ(check(action), want) << action;

  // Through rule validation: the action is lower-cased first, then looked up.
  auto resp = model::pb::testing::Answer(
      R"({"type":"RATE_LIMIT","service":{"name":"s","namespace":"n"},"rateLimit":{"rules":[{"id":"a","action":"UniRate"}]}})");
  // Asked directly, the check would refuse "UniRate" as it does "Reject", so success here depends
  // on validation passing the lower-case name.
  model::pb::ServiceRateLimitRuleInProto rules(resp, check);
  EXPECT_TRUE(rules.ValidateAndBuildCache().has_value());
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::common
