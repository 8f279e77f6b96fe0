// The system routine against three stand-ins: the built-in list, the backup list, and the
// discover server the engine hands out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover_testing.h"

namespace vestrel::plugin::serverconnector::grpc::discover {
namespace {

using namespace testing;
using testing_vestrel::FaultKind;

const model::ServiceEventKey kDiscoverInstances{{"Vestrel", "vestrel.discover"}, model::EventInstances};
const model::ServiceEventKey kDiscoverRouting{{"Vestrel", "vestrel.discover"}, model::EventRouting};
constexpr const char* kSystemKey = "Vestrel/vestrel.discover";

struct System {
  explicit System(HarnessOptions o) : h(std::move(o)) {}
  // `prepare` runs once the stand-ins serve, before the system tasks exist.
  void Start(const std::function<void(Harness&)>& prepare = {}) {
    h.Start();
    if (prepare) prepare(h);
    ASSERT_TRUE(h.Register(kDiscoverInstances, instances, 1s, "builtin"));
    ASSERT_TRUE(h.Register(kDiscoverRouting, routing, 1s, "builtin"));
  }
  bool Answered() { return instances->Count() >= 1 && routing->Count() >= 1; }
  size_t Calls(const testing_vestrel::Standin& s, const char* type = "INSTANCE") {
    return Harness::DiscoverCalls(s, "vestrel.discover", type);
  }
  Harness h;
  std::shared_ptr<RecordingHandler> instances = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> routing = std::make_shared<RecordingHandler>();
};

HarnessOptions ThreeServers(std::chrono::milliseconds refresh = 2s, bool configureBackup = true) {
  HarnessOptions o;
  o.ready = false;
  o.withBackup = true;
  o.configureBackup = configureBackup;
  o.separateDiscover = true;
  o.discoverRefresh = refresh;
  o.engineKnowsDiscover = false;
  return o;
}

testing_vestrel::Fault EndSystemStreams() {
  return Fault("Discover", FaultKind::kEndStream, -1, kSystemKey);
}

TEST(SystemDiscoveryTest, FirstPassGoesToBuiltinAndMakesTheManagerReady) {
  auto logs = CaptureLogs();
  System s(ThreeServers());
  s.Start();
  // The engine cannot address the discover cluster: only the routine's announcements count.
  ASSERT_TRUE(Eventually([&] { return s.h.mgr->IsReady(); }));
  ASSERT_TRUE(Eventually([&] { return s.Answered(); }));
  EXPECT_TRUE(s.instances->Last().HandleValue);
  EXPECT_TRUE(s.routing->Last().HandleValue);
  EXPECT_GE(s.Calls(*s.h.standin), 1u);
  EXPECT_GE(s.Calls(*s.h.standin, "ROUTING"), 1u);
  EXPECT_EQ(s.Calls(*s.h.discoverServer), 0u) << "the first pass asks the built-in servers";
  EXPECT_EQ(s.Calls(*s.h.backup), 0u);
  EXPECT_EQ((*s.h.dc().Task(kDiscoverInstances))->initialized.load(), 1u);
  EXPECT_TRUE(Eventually([&] { return logs->Saw("LazyClose"); })) << "the built-in connection is closed once ready";
  s.h.engine->Recall("vestrel.discover");
  // The next pass, after the refresh interval, starts at the discover cluster.
  EXPECT_TRUE(Eventually([&] { return s.Calls(*s.h.discoverServer) >= 1 && s.Calls(*s.h.discoverServer, "ROUTING") >= 1; }));
}

TEST(SystemDiscoveryTest, AFailingDiscoverGetsExactlyTwentyAttemptsThenBuiltin) {
  System s(ThreeServers(1s));
  s.Start([](Harness& h) {
    h.discoverServer->AddFault(EndSystemStreams());
    h.engine->Recall("vestrel.discover");
  });
  ASSERT_TRUE(Eventually([&] { return s.Answered(); }));
  ASSERT_EQ(s.Calls(*s.h.discoverServer), 0u) << "the first pass asks the built-in servers";
  const size_t builtinBefore = s.Calls(*s.h.standin, "ROUTING");
  // The second pass degrades per task: 20 attempts on the discover server, then the built-in one.
  ASSERT_TRUE(Eventually([&] { return s.Calls(*s.h.standin, "ROUTING") > builtinBefore; }));
  EXPECT_EQ(s.Calls(*s.h.discoverServer), 20u);
  EXPECT_EQ(s.Calls(*s.h.discoverServer, "ROUTING"), 20u);
  EXPECT_EQ(s.Calls(*s.h.backup), 0u);
}

TEST(SystemDiscoveryTest, BackupServersOnlyWhenConfiguredAndAfterTwentyBuiltinFailures) {
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "with backup" : "without backup");
    auto logs = CaptureLogs();
    System s(ThreeServers(2s, configured));
    s.Start([](Harness& h) { h.standin->AddFault(EndSystemStreams()); });
    if (configured) {
      ASSERT_TRUE(Eventually([&] { return s.Answered(); }));
      EXPECT_TRUE(s.h.mgr->IsReady());
      // The pass asks for the instances first: their first answer comes after exactly 20 failed
      // attempts on the built-in list. A later pass (an addressing failure runs one at once) may
      // ask that list again, so the stand-in's count is only a floor.
      size_t failedFirst = 0;
      bool answered = false;
      {
        std::lock_guard lock(logs->mu);
        for (const std::string& line : logs->lines) {
          if (line.find("receives first response of system task") != std::string::npos) {
            answered = true;
            break;
          }
          // Only the built-in list fails: the backup has no fault and the discover cluster is not
          // asked before the manager is ready.
          if (line.find("fail to update discover") != std::string::npos) ++failedFirst;
        }
      }
      EXPECT_TRUE(answered);
      EXPECT_EQ(failedFirst, 20u) << "the built-in list fails 20 times first";
      EXPECT_GE(s.Calls(*s.h.standin), 20u);
      EXPECT_GE(s.Calls(*s.h.backup), 1u);
      EXPECT_GE(s.Calls(*s.h.backup, "ROUTING"), 1u);
      EXPECT_TRUE(s.instances->Last().HandleValue);
    } else {
      ASSERT_TRUE(Eventually([&] { return s.Calls(*s.h.standin) >= 60; }));
      EXPECT_EQ(s.Calls(*s.h.backup), 0u) << "no backup list: nothing tried there";
      EXPECT_FALSE(s.h.mgr->IsReady());
      EXPECT_EQ(s.instances->Count(), 0u);
    }
  }
}

TEST(SystemDiscoveryTest, AnAddressingFailureRunsABuiltinPassAtOnce) {
  System s(ThreeServers(10min));
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.h.mgr->IsReady() && s.Answered(); }));
  const size_t before = s.Calls(*s.h.standin);
  s.h.engine->Forget("vestrel.discover");
  std::thread asker([&] { (void)s.h.mgr->GetConnection("Probe", "discover", true); });
  EXPECT_TRUE(Eventually([&] { return s.Calls(*s.h.standin) > before; }, 5s))
      << "a pass against the built-in servers long before the 10 min refresh";
  asker.join();
}

// An answer with an error is no success: nothing is announced, nothing handed over, and the
// passes go on, further apart each time.
TEST(SystemDiscoveryTest, ServerErrorAnswersDoNotMakeTheManagerReady) {
  struct Case {
    const char* name;
    testing_vestrel::MalformedKind kind;
  };
  for (const Case& c : {Case{"class 500", testing_vestrel::MalformedKind::kClass500},
                        Case{"no service", testing_vestrel::MalformedKind::kNoService}}) {
    SCOPED_TRACE(c.name);
    HarnessOptions o;
    o.ready = false;
    o.engineKnowsDiscover = false;
    System s(o);
    testing_vestrel::Fault bad = Fault("Discover", FaultKind::kMalformed, -1, kSystemKey);
    bad.malformed = c.kind;
    const auto started = std::chrono::steady_clock::now();
    s.Start([&](Harness& h) { h.standin->AddFault(bad); });
    // A first pass makes its 20 attempts (a loaded machine may take a while).
    ASSERT_TRUE(Eventually([&] { return s.Calls(*s.h.standin) >= 20u; }, 30s)) << "a first pass of 20 attempts";
    // Then 1.5 s from the start: without a back-off the 10 ms retry would make hundreds of passes
    // of 20 attempts by then.
    std::this_thread::sleep_until(started + 1500ms);
    EXPECT_FALSE(s.h.mgr->IsReady());
    EXPECT_EQ(s.instances->Count(), 0u);
    const size_t early = s.Calls(*s.h.standin);
    EXPECT_LE(early, 400u);
    EXPECT_TRUE(Eventually([&] { return s.Calls(*s.h.standin) > early; }, 3s)) << "the retries go on";
    // Once the server answers well, the next pass succeeds.
    s.h.standin->ClearFaults();
    EXPECT_TRUE(Eventually([&] { return s.h.mgr->IsReady(); }, 5s));
  }
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc::discover
