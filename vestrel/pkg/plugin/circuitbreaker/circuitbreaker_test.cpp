#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"

namespace vestrel::plugin::circuitbreaker {
namespace {

using ::testing::ElementsAre;

// Keeps every line written to it, with its level.
class Lines final : public log::Logger {
 public:
  bool IsLevelEnabled(int) const override { return true; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::to_string(level) + " " + std::string(message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class Endpoint final : public model::Instance {
 public:
  const std::string& GetCampus() const override { return empty; }
  model::CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return nullptr; }
  int GetDynamicWeight() const override { return 0; }
  const std::string& GetHost() const override { return host; }
  const std::string& GetIDC() const override { return empty; }
  const std::string& GetId() const override { return id; }
  model::InstanceKey GetInstanceKey() const override { return {{ns, svc}, host, 8080}; }
  const std::string& GetLogicSet() const override { return empty; }
  const model::StringMap& GetMetadata() const override { return meta; }
  const std::string& GetNamespace() const override { return ns; }
  model::OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return nullptr; }
  uint32_t GetPort() const override { return 8080; }
  uint32_t GetPriority() const override { return 0; }
  const std::string& GetProtocol() const override { return empty; }
  const std::string& GetRegion() const override { return empty; }
  const std::string& GetRevision() const override { return empty; }
  const std::string& GetService() const override { return svc; }
  int GetStaticWeight() const override { return 100; }
  const std::string& GetVersion() const override { return empty; }
  const std::string& GetVpcId() const override { return empty; }
  int GetWeight() const override { return 100; }
  const std::string& GetZone() const override { return empty; }
  bool IsEnableHealthCheck() const override { return false; }
  bool IsHealthy() const override { return true; }
  bool IsIsolated() const override { return false; }

  std::string id = "i-1", host = "10.0.0.1", ns = "ns", svc = "svc", empty;
  model::StringMap meta;
};

TEST(CircuitBreakResultTest, EachChangeIsLoggedAndRecordedOnce) {
  auto lines = std::make_shared<Lines>();
  auto& loggers = log::Loggers(model::Version::kCurrent);
  loggers.RegisterLoggerCreator("capture-for-test", [lines](const std::string&, const log::Options&, int) {
    return cx_common::Result<std::shared_ptr<log::Logger>>(lines);
  });
  ASSERT_TRUE(loggers.ConfigDetectLogger("capture-for-test", log::DefaultOptions(log::DetectLogger)));

  Endpoint a;
  Endpoint b;
  b.id = "i-2";
  Result r;
  EXPECT_TRUE(r.IsEmpty());
  r.AddCloseToOpenInstance(a, "errorCount");
  r.AddCloseToOpenInstance(a, "errorCount");
  r.AddHalfOpenToOpenInstance(b, "errorRate");
  r.AddOpenToHalfOpenInstance(a, "errorCount");
  r.AddHalfOpenToCloseInstance(b, "errorRate");
  EXPECT_FALSE(r.IsEmpty());
  EXPECT_THAT(r.InstancesToOpen, ElementsAre("i-1", "i-2"));
  EXPECT_THAT(r.InstancesToHalfOpen, ElementsAre("i-1"));
  EXPECT_THAT(r.InstancesToClose, ElementsAre("i-2"));
  const std::string warn = std::to_string(log::WarnLog) + " ";
  const std::string info = std::to_string(log::InfoLog) + " ";
  EXPECT_THAT(lines->lines,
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
