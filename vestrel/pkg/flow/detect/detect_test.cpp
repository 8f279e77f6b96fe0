/*
 * Drives the detection callback on real worker threads against an in-memory registry, scripted
 * detectors and a fake clock. Fixture loads a YAML config, builds the callback and stops it on
 * destruction; a test adds instances, sends EventStart and calls Process for one beat, which
 * queues due instances for the workers. A worker probes, pushes an update to the registry and then
 * clears the instance's detecting mark, so tests poll for an effect before they check it. Due
 * checks follow the fake clock, while polling uses the real one.
 */
#include "vestrel/pkg/flow/detect/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/date.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::flow::detect {
namespace {

using namespace std::chrono_literals;
namespace ts = plugin::circuitbreaker::testsupport;
namespace od = plugin::outlierdetection;
using model::testsupport::TestInstance;

const model::ServiceKey kSvc{"Test", "svc"};

// A detector that answers what its script says and records whom it probed.
class ScriptedDetector final : public od::OutlierDetector, public plugin::PluginBase {
 public:
  using Script = std::function<od::DetectOutcome(const model::InstancePtr&)>;
  ScriptedDetector(std::string name, Script script) : name_(std::move(name)), script_(std::move(script)) {}
  std::string Name() const override { return name_; }
  model::PluginType Type() const override { return model::TypeOutlierDetector; }
  // Copies the script under the lock and runs it after the lock is released. A script may block
  // for a long time, and Probed or another worker's call would otherwise wait for it.
  od::DetectOutcome DetectInstance(const model::InstancePtr& instance) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      // Recorded before the script runs, so a probe that is still blocked or that ends in an error
      // is counted too.
      probed_.push_back(instance ? instance->GetId() : "nil");
      script = script_;
    }
    return script(instance);
  }
  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<std::string> Probed() const {
    std::lock_guard lock(mu_);
    return probed_;
  }

 private:
  const std::string name_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> probed_;
};

// 54 times 365 days, or 19710 days, after the clock's epoch. It falls on a whole second, so
// formatted times lose no fraction.
const auto kT0 = cx_common::WallTime{} + std::chrono::hours(24 * 365 * 54);

// The detect time defaults to kT0, not to the fake clock's current time, so an answer given after
// Advance still carries kT0 unless the script says otherwise.
od::DetectOutcome Answer(model::RetStatus status, cx_common::WallTime at = kT0) {
  auto r = std::make_shared<od::DetectResultImp>();
  r->RetStatus = status;
  r->DetectTime = at;
  return {r, std::nullopt};
}
// With beside set, the outcome carries a result stamped kT0 as well as the error; without it there
// is only the error. The chain test tells these two apart.
od::DetectOutcome Error(std::optional<model::RetStatus> beside = std::nullopt) {
  od::DetectOutcome o;
  if (beside) o = Answer(*beside);
  o.Error = cx_common::Error(cx_common::ErrorKind::kUnavailable, "probe refused");
  return o;
}

std::shared_ptr<TestInstance> Inst(std::string id, std::function<void(TestInstance&)> set = nullptr) {
  auto i = std::make_shared<TestInstance>();
  i->id = std::move(id);
  i->host = "127.0.0.1";
  i->port = 1;
  i->ns = kSvc.Namespace;
  i->service = kSvc.Service;
  if (set) set(*i);
  return i;
}

// The detector state the registry holds for the instance, as text.
std::string StateOf(ts::MemoryRegistry& registry, const std::string& id) {
  auto lv = registry.ValueOf(id);
  return lv ? model::OutlierDetectorStatusText(lv->GetOutlierDetectorStatus().get()) : "no local value";
}

// Waits on the real steady clock, because the workers are real threads and the fake clock doesn't
// move by itself. done runs at least once, and a condition that already holds returns without
// sleeping.
template <typename F>
bool PollUntil(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Detectors "first" and "second", the registry and a callback on `yaml`'s tree, on a fake clock
// standing at kT0.
struct Fixture {
  // A config that doesn't load, or a callback that can't be made, leaves callback null, which is
  // why tests assert it before use. The zone is pinned to UTC because the state text is compared
  // with times formatted in UTC.
  explicit Fixture(std::string_view yaml) {
    setenv("TZ", "UTC", 1);
    cx_common::ResetLocalZone();
    cfg = ts::LoadConfig(yaml);
    if (!cfg) return;
    supplier.Put(model::TypeOutlierDetector, "first", &first);
    supplier.Put(model::TypeOutlierDetector, "second", &second);
    supplier.Put(model::TypeLocalRegistry, cfg->GetConsumer()->GetLocalCache()->GetType(), &registry);
    auto made = NewOutlierDetectCallBack(*cfg, supplier, clock);
    if (made) callback = *made;
  }
  ~Fixture() {
    // Stops the workers before the members are destroyed, since they use the detectors and the
    // registry. A test that has sent EventStop itself sends it a second time here.
    if (callback) callback->OnTaskEvent(schedule::EventStop);
  }
  // One beat of the task over the service, then a wait until `updates` updates reached the
  // registry.
  void Beat(size_t updates) {
    // updates is the total since the registry was made, not the number this beat adds. After one
    // update, Beat(1) passes again without a new probe, while Beat(2) waits for a second one.
    EXPECT_EQ(callback->Process(kSvc, nullptr, std::nullopt), schedule::CONTINUE);
    EXPECT_TRUE(PollUntil([&] { return registry.Updates().size() >= updates; })) << registry.Updates().size();
    // The mark is cleared after the update; wait for the worker to finish with it.
    EXPECT_TRUE(PollUntil([&] {
      for (const auto& id : ids) {
        auto lv = registry.ValueOf(id);
        // ToDetecting takes the mark and returns true only if it was free, so a successful try is
        // undone at once. A false answer means the mark is still held, and the poll goes on.
        if (lv && lv->ToDetecting()) {
          lv->UnDetecting();
        } else if (lv) {
          return false;
        }
      }
      return true;
    }));
  }
  void Add(const std::shared_ptr<TestInstance>& i, bool withLocalValue = true) {
    registry.Add(i, withLocalValue);
    ids.push_back(i->id);
  }
  std::vector<std::string> Probed() const {
    auto p = first.Probed();
    std::sort(p.begin(), p.end());
    return p;
  }

  // Members are destroyed in reverse order, so callback goes before the supplier, registry,
  // detectors, clock and cfg it was built from. Keep it declared after them.
  std::unique_ptr<config::ConfigurationImpl> cfg;
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>(kT0);
  ScriptedDetector first{"first", [](const model::InstancePtr&) { return Answer(model::RetSuccess); }};
  ScriptedDetector second{"second", [](const model::InstancePtr&) { return Answer(model::RetSuccess); }};
  ts::MemoryRegistry registry;
  ts::MapSupplier supplier;
  std::shared_ptr<OutlierDetectCallBack> callback;
  std::vector<std::string> ids;
};

constexpr const char* kAlways = R"(consumer:
  healthCheck:
    when: always
    interval: 10s
    chain: [first]
    concurrency: 2
)";
constexpr const char* kOnRecover = R"(consumer:
  healthCheck:
    when: on-recover
    interval: 10s
    chain: [first]
    concurrency: 1
)";

TEST(OutlierDetectorStatus, TextIsOneLineOfJson) {
  setenv("TZ", "UTC", 1);
  cx_common::ResetLocalZone();
  auto at = cx_common::ParseRFC3339("2024-03-05T14:07:09.750Z");
  ASSERT_TRUE(at.has_value());
  struct Case {
    model::DetectorStatus status;
    std::string want;
  };
  // The fraction is cut, not rounded: 14:07:09.750 prints as 14:07:09. The value 3 lies outside
  // the named statuses used above it and prints as Unknown.
  const std::vector<Case> cases = {
      {model::DetectorStatus::Healthy, R"({"status":"Healthy","startTime":"2024-03-05 14:07:09"})"},
      {model::DetectorStatus::Dead, R"({"status":"Dead","startTime":"2024-03-05 14:07:09"})"},
      {static_cast<model::DetectorStatus>(3), R"({"status":"Unknown","startTime":"2024-03-05 14:07:09"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outlierDetectorStatus(c.status, *at).String(), c.want);
  EXPECT_EQ(model::OutlierDetectorStatusText(nullptr), "nil");
}

TEST(OutlierDetectCallBack, NeverMakesNoWorkersAndLetsEveryServiceLeave) {
  auto lines = ts::CaptureLogs();
  Fixture f("");
  // An empty config still loads and gives a callback; with detection off it asks for 0 workers,
  // and Process answers TERMINATE so the service leaves the task.
  ASSERT_NE(f.callback, nullptr);
  EXPECT_EQ(f.callback->getConcurrency(), 0);
  f.callback->OnTaskEvent(schedule::EventStart);
  EXPECT_EQ(f.callback->Workers(), 0u);
  f.Add(Inst("a"));
  EXPECT_EQ(f.callback->Process(kSvc, nullptr, std::nullopt), schedule::TERMINATE);
  EXPECT_TRUE(lines->Has(R"(2 service {namespace: "Test", service: "svc"} detection dose not enable)"));
  EXPECT_TRUE(f.first.Probed().empty());
  EXPECT_EQ(f.callback->Process(std::string("not a service"), nullptr, std::nullopt), schedule::TERMINATE);
}

TEST(OutlierDetectCallBack, WorkersFollowTheLargestEnabledConcurrency) {
  struct Case {
    std::string yaml;
    int want;
  };
  const std::string specific = R"(
  servicesSpecific:
    - namespace: Test
      service: other
      healthCheck:
        when: %s
        interval: 10s
        chain: [second]
        concurrency: %d
)";
  auto with = [&](const char* consumer, const char* when, int n) {
    std::string s = specific;
    s.replace(s.find("%s"), 2, when);
    s.replace(s.find("%d"), 2, std::to_string(n));
    return std::string(consumer) + s;
  };
  // The count is the maximum over the enabled policies, not their sum. A consumer at 2 with a
  // service at 6 gives 6; if that service says never, its 6 is ignored and 2 remains. Without a
  // consumer healthCheck the service's 3 stands alone.
  const std::vector<Case> cases = {
      {kAlways, 2},
      {with(kAlways, "always", 6), 6},
      {with(kAlways, "never", 6), 2},
      {with("consumer:\n", "on-recover", 3), 3},
      {with(kOnRecover, "always", 1), 1},
  };
  for (const auto& c : cases) {
    Fixture f(c.yaml);
    ASSERT_NE(f.callback, nullptr) << c.yaml;
    EXPECT_EQ(f.callback->getConcurrency(), c.want) << c.yaml;
    f.callback->OnTaskEvent(schedule::EventStart);
    EXPECT_EQ(f.callback->Workers(), static_cast<size_t>(c.want)) << c.yaml;
    f.callback->OnTaskEvent(schedule::EventStop);
    EXPECT_EQ(f.callback->Workers(), 0u);
  }
}

TEST(OutlierDetectCallBack, ChainStopsAtTheFirstSuccessAndAnswersTheLastDetectorAsked) {
  const auto t1 = kT0 + 1s, t2 = kT0 + 2s;
  struct Case {
    const char* name;
    std::vector<od::DetectOutcome> answers;
    std::optional<model::RetStatus> status;  // none: no result
    cx_common::WallTime at;
    size_t asked;
  };
  // When both fail, the result carries t2, not t1; after a success at t1 the second detector is
  // not asked, so asked is 1. Two bare errors give a null result, but an error that brings a
  // result along, as in the last row, still hands that result over, stamped kT0.
  const std::vector<Case> cases = {
      {"empty chain", {}, std::nullopt, {}, 0},
      {"error then answer", {Error(), Answer(model::RetSuccess, t2)}, model::RetSuccess, t2, 2},
      {"failure then answer", {Answer(model::RetFail, t1), Answer(model::RetSuccess, t2)}, model::RetSuccess, t2, 2},
      {"first answers", {Answer(model::RetSuccess, t1), Answer(model::RetFail, t2)}, model::RetSuccess, t1, 1},
      {"both fail", {Answer(model::RetFail, t1), Answer(model::RetFail, t2)}, model::RetFail, t2, 2},
      {"both error", {Error(), Error()}, std::nullopt, {}, 2},
      {"error beside a failure last", {Answer(model::RetFail, t1), Error(model::RetFail)}, model::RetFail, kT0, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScriptedDetector>> detectors;
    DetectorChain chain;
    for (const auto& a : c.answers) {
      detectors.push_back(std::make_unique<ScriptedDetector>("d", [a](const model::InstancePtr&) { return a; }));
      chain.push_back(detectors.back().get());
    }
    auto result = doOutlierDetectionInstance(Inst("a"), chain);
    size_t asked = 0;
    for (const auto& d : detectors) asked += d->Probed().size();
    EXPECT_EQ(asked, c.asked) << c.name;
    if (!c.status) {
      EXPECT_EQ(result, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(result, nullptr) << c.name;
    EXPECT_EQ(result->GetRetStatus(), *c.status) << c.name;
    EXPECT_EQ(result->GetDetectTime(), c.at) << c.name;
  }
}

TEST(OutlierDetectCallBack, AlwaysProbesOnlyDueInstances) {
  auto lines = ts::CaptureLogs();
  Fixture f(kAlways);
  ASSERT_NE(f.callback, nullptr);
  f.callback->OnTaskEvent(schedule::EventStart);
  ASSERT_EQ(f.callback->Workers(), 2u);
  // Of the eight, two are due: a has no state yet, and g-old's state is 10 s old, where the limit
  // itself already counts as due. The others drop out for being unhealthy, isolated, of weight 0,
  // without a local value, probed 3 s ago or already marked.
  f.Add(Inst("a"));
  f.Add(Inst("b-unhealthy", [](TestInstance& i) { i.healthy = false; }));
  f.Add(Inst("c-isolated", [](TestInstance& i) { i.isolated = true; }));
  f.Add(Inst("d-weight0", [](TestInstance& i) { i.weight = 0; }));
  f.Add(Inst("e-no-local-value"), false);
  f.Add(Inst("f-fresh"));
  f.Add(Inst("g-old"));
  f.Add(Inst("h-marked"));
  f.registry.SetDetector("f-fresh", std::make_shared<outlierDetectorStatus>(model::DetectorStatus::Dead, kT0 - 3s));
  f.registry.SetDetector("g-old", std::make_shared<outlierDetectorStatus>(model::DetectorStatus::Dead, kT0 - 10s));
  ASSERT_TRUE(f.registry.ValueOf("h-marked")->ToDetecting());

  // Called directly because nothing clears the mark taken by hand on h-marked; Beat would wait for
  // that mark until its time limit and fail.
  EXPECT_EQ(f.callback->Process(kSvc, nullptr, std::nullopt), schedule::CONTINUE);
  ASSERT_TRUE(PollUntil([&] { return f.registry.Updates().size() >= 2; }));
  EXPECT_EQ(f.Probed(), (std::vector<std::string>{"a", "g-old"}));
  EXPECT_EQ(StateOf(f.registry, "a"), R"({"status":"Healthy","startTime":")" + cx_common::FormatLayout(kT0, "%Y-%m-%d %H:%M:%S", cx_common::Zone::kUTC) + R"("})");
  EXPECT_TRUE(lines->Has("[OutlierDetection] detect UpdateRequest, request is {Service: svc, Namespace: Test, "
                         "Properties: {ID: a, Properties: OutlierDetectorStatus:{\"status\":\"Healthy\""));
  EXPECT_TRUE(lines->Has("[outlierDetectionLoop] detect task starts"));
  ASSERT_TRUE(PollUntil([&] { return f.registry.ValueOf("a")->ToDetecting(); })) << "the worker clears the mark";
  f.callback->OnTaskEvent(schedule::EventStop);
  EXPECT_TRUE(lines->Has("[OutlierDetection] detect task stops"));
}

TEST(OutlierDetectCallBack, OnRecoverProbesOpenInstancesOncePerInterval) {
  Fixture f(kOnRecover);
  ASSERT_NE(f.callback, nullptr);
  f.callback->OnTaskEvent(schedule::EventStart);
  f.Add(Inst("closed"));
  f.Add(Inst("open"));
  f.Add(Inst("none"));
  f.registry.SetBreaker("closed", std::make_shared<model::testsupport::FixedBreakerStatus>(model::Status::Close));
  f.registry.SetBreaker("open", std::make_shared<model::testsupport::FixedBreakerStatus>(model::Status::Open));

  f.Beat(1);
  EXPECT_EQ(f.Probed(), (std::vector<std::string>{"open"}));
  f.Beat(1);
  f.clock->Advance(3s);
  f.Beat(1);
  EXPECT_EQ(f.first.Probed().size(), 1u) << "a 3 s old state with a 10 s period is not due";
  // 3 s and 7 s make the state 10 s old, which is the interval, so the next beat probes again and
  // the total becomes 2.
  f.clock->Advance(7s);
  f.Beat(2);
  EXPECT_EQ(f.first.Probed(), (std::vector<std::string>{"open", "open"})) << "at 10 s it is";
}

TEST(OutlierDetectCallBack, ErrorsEverywhereMakeTheInstanceDeadAtTheProbeTime) {
  auto lines = ts::CaptureLogs();
  Fixture f(R"(consumer:
  healthCheck:
    when: always
    interval: 10s
    chain: [second, first]
    concurrency: 1
)");
  ASSERT_NE(f.callback, nullptr);
  f.first.SetScript([](const model::InstancePtr&) { return Error(); });
  f.second.SetScript([](const model::InstancePtr&) { return Error(); });
  f.callback->OnTaskEvent(schedule::EventStart);
  f.Add(Inst("a"));
  // Moved away from kT0 so that the expected time can only come from the clock at the probe.
  // Neither script supplies a result, so no detect time comes from a detector.
  f.clock->Advance(5s);
  f.Beat(1);
  EXPECT_EQ(StateOf(f.registry, "a"), R"({"status":"Dead","startTime":")" +
                                          cx_common::FormatLayout(kT0 + 5s, "%Y-%m-%d %H:%M:%S", cx_common::Zone::kUTC) +
                                          R"("})");
  EXPECT_TRUE(lines->Has("timing_flow OutlierDetection Err:probe refused"));
}

TEST(OutlierDetectCallBack, ServiceSpecificChainAndPolicyApplyToTheirService) {
  Fixture f(R"(consumer:
  healthCheck:
    when: on-recover
    interval: 10s
    chain: [first]
    concurrency: 1
  servicesSpecific:
    - namespace: Test
      service: svc
      healthCheck:
        when: always
        interval: 10s
        chain: [second]
        concurrency: 1
)");
  ASSERT_NE(f.callback, nullptr);
  f.callback->OnTaskEvent(schedule::EventStart);
  // This instance has no breaker status, so the consumer's on-recover policy would pass it over.
  // Being probed, and by second, shows that both the service's policy and its chain are in force.
  f.Add(Inst("a"));
  f.Beat(1);
  EXPECT_TRUE(f.first.Probed().empty());
  EXPECT_EQ(f.second.Probed(), (std::vector<std::string>{"a"})) << "closed, but the service's policy is always";
}

TEST(OutlierDetectCallBack, FullQueuesDropTheInstanceAndClearItsMark) {
  auto lines = ts::CaptureLogs();
  Fixture f(R"(consumer:
  healthCheck:
    when: always
    interval: 10s
    chain: [first]
    concurrency: 1
)");
  ASSERT_NE(f.callback, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  // Holds the only worker until release is set. entered tells the test that the worker has taken
  // its instance off the queue, so the whole queue is free for those that follow.
  f.first.SetScript([&](const model::InstancePtr&) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Answer(model::RetSuccess);
  });
  f.callback->OnTaskEvent(schedule::EventStart);
  f.Add(Inst("held"));
  EXPECT_EQ(f.callback->Process(kSvc, nullptr, std::nullopt), schedule::CONTINUE);
  ASSERT_TRUE(PollUntil([&] { return entered.load() == 1; })) << "the one worker is busy with the first instance";
  // Ids run from q1000 to q1100, all with four digits, so the order they are added in is also
  // their text order and q1100 comes last either way.
  for (int i = 0; i < 101; ++i) f.Add(Inst("q" + std::to_string(1000 + i)));
  EXPECT_EQ(f.callback->Process(kSvc, nullptr, std::nullopt), schedule::CONTINUE);
  // 100 fit the worker's queue; the last one was dropped and may be handed out again.
  EXPECT_TRUE(f.registry.ValueOf("q1100")->ToDetecting()) << "the dropped instance's mark was cleared";
  f.registry.ValueOf("q1100")->UnDetecting();
  EXPECT_FALSE(f.registry.ValueOf("q1099")->ToDetecting()) << "a queued instance stays marked";
  {
    // Set under mu, so the worker can't check release, miss the change and then sleep through the
    // notify.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // 1 held plus 100 queued. The held instance was still marked in the second beat and so was not
  // handed out twice, and the dropped one gets no update.
  ASSERT_TRUE(PollUntil([&] { return f.registry.Updates().size() == 101; }));
  f.callback->OnTaskEvent(schedule::EventStop);
  EXPECT_EQ(f.first.Probed().size(), 101u);
}

TEST(OutlierDetectCallBack, AFailedUpdateIsLoggedAndTheInstanceIsDueAgain) {
  auto lines = ts::CaptureLogs();
  Fixture f(kAlways);
  ASSERT_NE(f.callback, nullptr);
  f.callback->OnTaskEvent(schedule::EventStart);
  f.Add(Inst("a"));
  f.registry.FailUpdates(true);
  // The registry counts an update it refuses as well, so Beat can wait for it while failures are
  // on.
  f.Beat(1);
  EXPECT_TRUE(PollUntil([&] { return lines->Has("[outlierDetectionLoop] fail to do outlier detection, err is service not cached"); }));
  EXPECT_EQ(StateOf(f.registry, "a"), "nil");
  // The clock hasn't moved since the first beat. The refused update left no state, so there is no
  // age to hold the instance back.
  f.Beat(2);
  EXPECT_EQ(f.first.Probed().size(), 2u) << "without a state the instance is due at once";
}

TEST(OutlierDetectCallBack, CreationFailsOnAnUnknownDetector) {
  ts::MemoryRegistry registry;
  ts::MapSupplier supplier;
  auto cfg = ts::LoadConfig(kAlways);
  ASSERT_NE(cfg, nullptr);
  supplier.Put(model::TypeLocalRegistry, cfg->GetConsumer()->GetLocalCache()->GetType(), &registry);
  auto made = NewOutlierDetectCallBack(*cfg, supplier);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("first"), std::string::npos) << made.error().Text();
}

}  // namespace
}  // namespace vestrel::flow::detect
