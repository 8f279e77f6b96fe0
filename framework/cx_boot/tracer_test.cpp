/*
 * Covers the choice of agent address and the error for an agent whose host name does not resolve.
 */
#include "framework/cx_boot/tracer.h"

#include <gtest/gtest.h>

namespace cx_boot {
namespace {

// The strategy is matched by exact case: "daemonset" keeps the configured address.
TEST(TracerAddress, DaemonSetTakesTheAgentHostFromTheEnvironment) {
  struct Case {
    std::string strategy;
    const char* host;
    std::string want;
  } cases[] = {
      {"daemonSet", "10.1.2.3", "10.1.2.3:6831"},
      {"daemonSet", "", "jaeger-agent:6831"},
      {"daemonSet", nullptr, "jaeger-agent:6831"},
      {"agent", "10.1.2.3", "jaeger-agent:6831"},
      {"daemonset", "10.1.2.3", "jaeger-agent:6831"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TracerAgentAddress("jaeger-agent:6831", c.strategy, c.host), c.want) << c.strategy;
  }
}

TEST(TracerAddress, AnAgentThatCannotBeReachedIsAnError) {
  // The .invalid domain is reserved and never resolves, so this fails without depending on a real
  // host.
  auto t = NewTracer("demo", "no-such-agent.invalid:6831");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Text().starts_with("failed to init jaeger tracer:")) << t.error().Text();
}

}  // namespace
}  // namespace cx_boot
