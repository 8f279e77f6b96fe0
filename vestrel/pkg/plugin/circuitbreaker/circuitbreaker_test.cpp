/*
 * Drives one Result through its four kinds of change and compares the id sets and the exact log
 * lines, which a capturing logger collects from before the first change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::plugin::circuitbreaker {
namespace {

using ::testing::ElementsAre;

// The instance the lines name.
std::shared_ptr<testsupport::BreakerInstance> Endpoint(std::string id) {
  // The port stays at the default 8080 of BreakerInstance, which is why the expected lines end in
  // it.
  auto i = testsupport::NewInstance(std::move(id), "ns", "svc");
  i->host = "10.0.0.1";
  return i;
}

TEST(CircuitBreakResultTest, EachChangeIsLoggedAndRecordedOnce) {
  auto lines = testsupport::CaptureLogs();

  // Copies the instance out, because the shared pointer returned by Endpoint is gone at the end of
  // the statement and a reference would dangle.
  auto a = *Endpoint("i-1");
  auto b = *Endpoint("i-2");
  Result r;
  EXPECT_TRUE(r.IsEmpty());
  r.AddCloseToOpenInstance(a, "errorCount");
  // Repeated on purpose: the set still holds "i-1" once, while the log gets a second warning.
  r.AddCloseToOpenInstance(a, "errorCount");
  r.AddHalfOpenToOpenInstance(b, "errorRate");
  r.AddOpenToHalfOpenInstance(a, "errorCount");
  r.AddHalfOpenToCloseInstance(b, "errorRate");
  EXPECT_FALSE(r.IsEmpty());
  // A std::set iterates in sorted order, so the expected ids are in id order, whatever order they
  // were added in.
  EXPECT_THAT(r.InstancesToOpen, ElementsAre("i-1", "i-2"));
  EXPECT_THAT(r.InstancesToHalfOpen, ElementsAre("i-1"));
  EXPECT_THAT(r.InstancesToClose, ElementsAre("i-2"));
  // Lines puts the level number and a space before each message, so these prefixes also check the
  // level used.
  const std::string warn = std::to_string(log::WarnLog) + " ";
  const std::string info = std::to_string(log::InfoLog) + " ";
  EXPECT_THAT(lines->Take(),
              ElementsAre(warn + "errorCount circuitbreaker: close to open, instance: Id: i-1, Namespace: ns, Service: "
                                 "svc, Host: 10.0.0.1, Port: 8080",
                          warn + "errorCount circuitbreaker: close to open, instance: Id: i-1, Namespace: ns, Service: "
                                 "svc, Host: 10.0.0.1, Port: 8080",
                          warn + "errorRate circuitbreaker: halfopen to open, instance: Id: i-2, Namespace: ns, Service: "
                                 "svc, Host: 10.0.0.1, Port: 8080",
                          info + "errorCount circuitbreaker: open to halfopen, instance: Id: i-1, Namespace: ns, "
                                 "Service: svc, Host: 10.0.0.1, Port: 8080",
                          info + "errorRate circuitbreaker: halfopen to close, instance: Id: i-2, Namespace: ns, "
                                 "Service: svc, Host: 10.0.0.1, Port: 8080"));
}

}  // namespace
}  // namespace vestrel::plugin::circuitbreaker
