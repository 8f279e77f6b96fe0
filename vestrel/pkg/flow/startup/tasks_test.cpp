/*
 * Checks which health tasks a configuration switches on, how often they run, what happens when a
 * plugin is missing, and in which order routines stop. Configurations are assembled from YAML
 * fragments, and plugins that do nothing stand behind the names the configuration asks for. In
 * most tests ScheduleHealthTasks runs against a fresh TaskRoutines, and the test then looks at the
 * list of names, the returned handles and the subscribers. The last test uses TaskRoutines alone,
 * with callbacks that note their stop event.
 */
#include "vestrel/pkg/flow/startup/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::flow::startup {
namespace {

using namespace std::chrono_literals;
namespace ts = plugin::circuitbreaker::testsupport;

// Never breaks a circuit and never asks for a check; the tests need it only to be found by name
// when chains are built.
class NullBreaker final : public plugin::circuitbreaker::InstanceCircuitBreaker, public plugin::PluginBase {
 public:
  explicit NullBreaker(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  model::PluginType Type() const override { return model::TypeCircuitBreaker; }
  cx_common::Result<std::shared_ptr<plugin::circuitbreaker::Result>> CircuitBreak(
      const std::vector<model::InstancePtr>&) override {
    return std::shared_ptr<plugin::circuitbreaker::Result>();
  }
  cx_common::Result<bool> Stat(const model::InstanceGauge&) override { return false; }

 private:
  std::string name_;
};

// Detection tasks need a detector under the name "tcp"; this one returns an empty outcome and
// opens no connection.
class NullDetector final : public plugin::outlierdetection::OutlierDetector, public plugin::PluginBase {
 public:
  std::string Name() const override { return "tcp"; }
  model::PluginType Type() const override { return model::TypeOutlierDetector; }
  plugin::outlierdetection::DetectOutcome DetectInstance(const model::InstancePtr&) override { return {}; }
};

// The supplier is given the addresses of this object's own members, so a Plugins object must stay
// where it was built and outlive the routines that use it.
struct Plugins {
  explicit Plugins(const config::ConfigurationImpl& cfg) {
    for (auto* b : {&count, &rate, &check}) supplier.Put(model::TypeCircuitBreaker, b->Name(), b);
    supplier.Put(model::TypeOutlierDetector, "tcp", &tcp);
    // The registry is filed under the cache type named by the configuration, so the lookup that
    // starts from the same configuration finds it.
    supplier.Put(model::TypeLocalRegistry, cfg.GetConsumer()->GetLocalCache()->GetType(), &registry);
  }
  NullBreaker count{"errorCount"}, rate{"errorRate"}, check{"errorCheck"};
  NullDetector tcp;
  ts::MemoryRegistry registry;
  ts::MapSupplier supplier;
};

// The fragments are joined directly under a "consumer:" line, so the two-space indent and the
// final newline are part of their meaning.
constexpr const char* kBreakOff = "  circuitBreaker:\n    enable: false\n";
constexpr const char* kDetectAlways = "  healthCheck:\n    when: always\n    chain: [tcp]\n";

// The section passed in must be indented by six spaces to become part of the list entry; with
// fewer it would land elsewhere in the tree.
std::string Specific(const char* section) {
  return std::string("  servicesSpecific:\n    - namespace: Test\n      service: svc\n") + section;
}

// The built-in entries of the registry's own services break circuits; `off` switches every
// entry's breaker off, as a tree that breaks nowhere has it.
std::unique_ptr<config::ConfigurationImpl> Load(const std::string& consumer, bool entriesOff) {
  auto cfg = ts::LoadConfig("consumer:\n" + consumer);
  if (cfg && entriesOff) {
    for (auto* e : cfg->GetConsumer()->GetAllServiceSpecific()) {
      // The entry a case adds itself is in namespace Test and is skipped, so its own breaker
      // setting survives the switch-off.
      if (e->GetNamespace() == "Test") continue;
      if (auto* cb = e->GetServiceCircuitBreaker()) cb->SetEnable(false);
    }
  }
  // A configuration that failed to load is passed on as null, and the calling test reports it.
  return cfg;
}

TEST(ScheduleHealthTasks, EachTaskOnlyWhenSomeSectionTurnsItOn) {
  struct Case {
    const char* name;
    std::string consumer;
    std::vector<std::string> tasks;
    bool entriesOff = true;
  };
  // The first and third cases use the same text and differ only in entriesOff: with the built-in
  // entries off no task is expected, with them left on the breaker task appears. This shows that a
  // single enabled entry is enough even when the consumer's own section is off.
  const std::vector<Case> cases = {
      {"never and breaking off", kBreakOff, {}},
      {"defaults: breaking on", "", {"circuitBreakTask"}, false},
      {"breaking on only for the registry's own services", kBreakOff, {"circuitBreakTask"}, false},
      {"detection on, breaking off", std::string(kBreakOff) + kDetectAlways, {"outlierDetectTask"}},
      {"both on", kDetectAlways, {"outlierDetectTask", "circuitBreakTask"}},
      {"breaking on for one service",
       std::string(kBreakOff) + Specific("      circuitBreaker:\n        enable: true\n        chain: [errorCount]\n"),
       {"circuitBreakTask"}},
      {"detection on for one service",
       std::string(kBreakOff) + Specific("      healthCheck:\n        when: on-recover\n        chain: [tcp]\n"),
       {"outlierDetectTask"}},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.consumer, c.entriesOff);
    ASSERT_NE(cfg, nullptr) << c.name;
    Plugins plugins(*cfg);
    // Declared after the plugins and so destroyed before them: its destructor stops the runners
    // while the plugins still exist.
    TaskRoutines routines;
    auto tasks = ScheduleHealthTasks(*cfg, plugins.supplier, routines);
    ASSERT_TRUE(tasks.has_value()) << c.name << ": " << tasks.error().Text();
    EXPECT_EQ(routines.Names(), c.tasks) << c.name;
    const bool breaking = std::find(c.tasks.begin(), c.tasks.end(), "circuitBreakTask") != c.tasks.end();
    const bool detecting = std::find(c.tasks.begin(), c.tasks.end(), "outlierDetectTask") != c.tasks.end();
    // The handles must agree with the task list in both directions, so each is compared with a
    // flag and not merely tested for presence.
    EXPECT_EQ(tasks->rtCircuitBreakChan != nullptr, breaking) << c.name;
    EXPECT_EQ(tasks->circuitBreakTask != nullptr, breaking) << c.name;
    EXPECT_EQ(tasks->outlierDetectTask != nullptr, detecting) << c.name;
    if (!breaking) {
      EXPECT_TRUE(tasks->circuitBreakerChain.empty()) << c.name;
      EXPECT_TRUE(tasks->serviceSpecificCircuitBreakerChain.empty()) << c.name;
    }
    // Each scheduled task adds one subscriber per event type, so the case with both tasks on
    // expects two for added and two for deleted.
    const size_t handlers = plugins.supplier.GetEventSubscribers(model::OnServiceAdded).size();
    EXPECT_EQ(handlers, c.tasks.size()) << c.name;
    EXPECT_EQ(plugins.supplier.GetEventSubscribers(model::OnServiceDeleted).size(), c.tasks.size()) << c.name;
  }
}

TEST(ScheduleHealthTasks, TheOlderVersionChecksBreakersEveryHalfCheckPeriod) {
  struct Case {
    model::Version version;
    const char* checkPeriod;  // empty: the default 30 s
    cx_common::Duration breakPeriod;
  };
  // For the older version the default 30 s gives 15 s and "10s" gives 5 s; the current version
  // stays at 1 s whatever the check period is.
  const Case cases[] = {
      {model::Version::kCurrent, "", kHealthTaskPeriod},
      {model::Version::kCurrent, "10s", kHealthTaskPeriod},
      {model::Version::kOlder, "", std::chrono::seconds(15)},
      {model::Version::kOlder, "10s", std::chrono::seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(model::VersionText(c.version)) + " " + c.checkPeriod);
    std::string consumer = kDetectAlways;
    // With an empty check period no circuitBreaker section is written at all, which leaves the
    // default in force.
    if (*c.checkPeriod != 0) consumer += std::string("  circuitBreaker:\n    checkPeriod: ") + c.checkPeriod + "\n";
    auto cfg = ts::LoadConfig("consumer:\n" + consumer);
    ASSERT_NE(cfg, nullptr);
    cfg->SetVersion(c.version);
    cfg->SetDefault();
    Plugins plugins(*cfg);
    TaskRoutines routines;
    auto tasks = ScheduleHealthTasks(*cfg, plugins.supplier, routines);
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Text();
    // PeriodOf returns an optional, and an empty one never equals a duration, so a task that was
    // not scheduled fails here too.
    EXPECT_EQ(routines.PeriodOf(kCircuitBreakTask), c.breakPeriod);
    EXPECT_EQ(routines.PeriodOf(kOutlierDetectTask), kHealthTaskPeriod) << "detection keeps its beat";
    routines.Destroy();
  }
}

// Only the local registry is supplied, so both the detector and the breakers are absent. The
// detection callback is made first, which is why the error names "tcp".
TEST(ScheduleHealthTasks, AMissingPluginEndsItBeforeAnyTaskIsScheduled) {
  auto cfg = ts::LoadConfig(std::string("consumer:\n") + kDetectAlways);
  ASSERT_NE(cfg, nullptr);
  ts::MemoryRegistry registry;
  ts::MapSupplier supplier;
  supplier.Put(model::TypeLocalRegistry, cfg->GetConsumer()->GetLocalCache()->GetType(), &registry);
  TaskRoutines routines;
  auto tasks = ScheduleHealthTasks(*cfg, supplier, routines);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_NE(tasks.error().Text().find("tcp"), std::string::npos) << tasks.error().Text();
  EXPECT_TRUE(routines.Names().empty());
  EXPECT_TRUE(supplier.GetEventSubscribers(model::OnServiceAdded).empty());
}

TEST(ScheduleHealthTasks, AnAddedServiceBecomesAnItemOfBothTasks) {
  auto cfg = ts::LoadConfig(std::string("consumer:\n") + kDetectAlways);
  ASSERT_NE(cfg, nullptr);
  Plugins plugins(*cfg);
  TaskRoutines routines;
  auto tasks = ScheduleHealthTasks(*cfg, plugins.supplier, routines);
  ASSERT_TRUE(tasks.has_value());
  auto list = std::make_shared<model::testsupport::TestInstances>();
  list->ns = "Test";
  list->service = "svc";
  model::ServiceEventObject obj;
  obj.SvcEventKey = {{"Test", "svc"}, model::EventInstances};
  obj.NewValue = std::shared_ptr<const model::ServiceInstances>(list);
  const model::PluginEvent added{model::OnServiceAdded, obj};
  // The test plays the part of the cache and calls each subscriber itself, so the service reaches
  // both tasks before the loop ends.
  for (const auto& h : plugins.supplier.GetEventSubscribers(model::OnServiceAdded)) ASSERT_TRUE(h.Callback(added).has_value());
  EXPECT_TRUE(std::dynamic_pointer_cast<detect::OutlierDetectCallBack>(tasks->outlierDetectTask) != nullptr);
  // The detection task's workers exist once its routine started with the first item.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (tasks->outlierDetectTask->Workers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The wait above ends at the first non-zero count or after 10 s, so a routine that never starts
  // fails here with 0 and does not hang the test.
  EXPECT_EQ(tasks->outlierDetectTask->Workers(), 10u) << "always defaults to 10 workers";
  routines.Destroy();
  // Destroy waits for the runner to finish, so the count can be read at once without polling.
  EXPECT_EQ(tasks->outlierDetectTask->Workers(), 0u) << "the routine's end stops the workers";
}

// Records the order in which tasks see their stop event.
struct Recorder final : schedule::PeriodicCallBack {
  // Inside each initializer's parentheses the name means the parameter, not the member. The list
  // and mutex are borrowed and must outlive the routine that holds this callback.
  Recorder(std::string name, std::vector<std::string>* order, std::mutex* mu) : name(std::move(name)), order(order), mu(mu) {}
  void OnTaskEvent(schedule::TaskEvent e) override {
    if (e != schedule::EventStop) return;
    // The stop event may arrive on a routine's own thread, so the shared list is written under the
    // mutex.
    std::lock_guard lock(*mu);
    order->push_back(name);
  }
  schedule::TaskResult Process(const schedule::TaskKey&, const schedule::TaskValuePtr&,
                               std::optional<cx_common::TimePoint>) override {
    return schedule::CONTINUE;
  }
  std::string name;
  std::vector<std::string>* order;
  std::mutex* mu;
};

// Four routines share one list of stop events; since Destroy finishes with one routine before it
// takes the next, the list must match the scheduling order exactly.
TEST(TaskRoutines, DestroyStopsRoutinesInSchedulingOrder) {
  std::mutex mu;
  std::vector<std::string> order;
  TaskRoutines routines;
  const std::vector<std::string> names = {"outlierDetectTask", "circuitBreakTask", "clientReportTask",
                                          "sdkConfigReportTask"};
  for (const auto& n : names) {
    schedule::PeriodicTask task;
    task.Name = n;
    task.CallBack = std::make_shared<Recorder>(n, &order, &mu);
    task.LongRun = true;
    // A period of one hour keeps repeated runs out of the short test.
    task.Period = 1h;
    auto scheduled = routines.ScheduleTask(std::move(task));
    // A first item makes the routine start, so each of the four has a runner to be stopped.
    scheduled.values->AddValue(n, std::make_shared<schedule::AllEqualsComparable>());
  }
  EXPECT_EQ(routines.Names(), names);
  routines.Destroy();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, names);
  }
  // The mutex was released by the block above: a stop event arriving during this call would need
  // it, and Destroy would wait for that runner.
  routines.Destroy();
  std::lock_guard lock(mu);
  EXPECT_EQ(order.size(), names.size()) << "a second Destroy stops nothing again";
}

}  // namespace
}  // namespace vestrel::flow::startup
