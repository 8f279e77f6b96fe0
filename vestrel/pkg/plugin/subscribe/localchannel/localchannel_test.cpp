/*
 * Tests the subscription plugin at two levels. The Check functions are run over a table of old and
 * new lists, with results turned into short strings for comparison. The plugin itself is then
 * initialised through a fixture and fed hand-made events, and the tests look at its queues, its
 * log lines and the pauses recorded by a step clock. Reading those recorded pauses is how the
 * tests tell an event taken at once from one that was refused.
 */
#include "vestrel/pkg/plugin/subscribe/localchannel/localchannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/model/cluster_testing.h"
#include "vestrel/pkg/plugin/circuitbreaker/common/breaker_testing.h"

namespace vestrel::plugin::subscribe::localchannel {
namespace {

using namespace std::chrono_literals;
using model::testsupport::TestInstance;
using model::testsupport::TestInstances;

const model::ServiceKey kSvc{"ns", "svc"};

// "id@revision" entries.
std::shared_ptr<TestInstances> List(std::vector<std::string> entries) {
  auto list = std::make_shared<TestInstances>();
  for (const auto& e : entries) {
    auto i = std::make_shared<TestInstance>();
    const auto at = e.find('@');
    i->id = e.substr(0, at);
    // An entry without '@' gets the revision "r". Lists written as bare ids therefore never differ
    // by revision, only by which ids they hold.
    i->revision = at == std::string::npos ? "r" : e.substr(at + 1);
    list->instances.push_back(i);
  }
  return list;
}

model::ServiceEventObject Update(std::shared_ptr<TestInstances> old, std::shared_ptr<TestInstances> now,
                                 model::EventType type = model::EventInstances) {
  model::ServiceEventObject obj;
  obj.SvcEventKey = {kSvc, type};
  // A null list leaves the value unset, which the plugin treats as "no list". That differs from an
  // empty list, and the table below has cases for both.
  if (old) obj.OldValue = std::shared_ptr<const model::ServiceInstances>(old);
  if (now) obj.NewValue = std::shared_ptr<const model::ServiceInstances>(now);
  return obj;
}

model::PluginEvent Event(model::ServiceEventObject obj, model::PluginEventType type = model::OnServiceUpdated) {
  return model::PluginEvent{type, std::make_shared<const model::ServiceEventObject>(std::move(obj))};
}

// "none", or the ids of a part in order; updates as "before>after" revisions.
std::string Ids(const std::shared_ptr<model::InstanceAddEvent>& e) {
  if (!e) return "none";
  std::string out = "[";
  // The opening bracket already makes the size 1, so a space is put before every id but the first.
  // "[]" is an event without instances, while "none" is no event at all.
  for (const auto& i : e->Instances) out += (out.size() > 1 ? " " : "") + i->GetId();
  return out + "]";
}
std::string Ids(const std::shared_ptr<model::InstanceDeleteEvent>& e) {
  if (!e) return "none";
  return Ids(std::make_shared<model::InstanceAddEvent>(model::InstanceAddEvent{e->Instances}));
}
std::string Pairs(const std::shared_ptr<model::InstanceUpdateEvent>& e) {
  if (!e) return "none";
  std::string out = "[";
  for (const auto& u : e->UpdateList) {
    out += (out.size() > 1 ? " " : "") + u.Before->GetId() + ":" + u.Before->GetRevision() + ">" + u.After->GetRevision();
  }
  return out + "]";
}

TEST(LocalChannelDiff, AddUpdateDeleteByIdInListOrder) {
  struct Case {
    const char* name;
    std::shared_ptr<TestInstances> old, now;
    std::string add, update, del;
  };
  // In "add, change, delete" the new list d, c, a, e is compared with a, b, c. d and e are added
  // in the new list's order, c goes from revision 1 to 9, b is deleted, and a is unchanged
  // although it moved.
  const std::vector<Case> cases = {
      {"neither list", nullptr, nullptr, "none", "none", "none"},
      {"first list", nullptr, List({"b", "a"}), "[b a]", "none", "none"},
      {"first list empty", nullptr, List({}), "[]", "none", "none"},
      {"list gone", List({"a", "b"}), nullptr, "none", "none", "[a b]"},
      {"empty list gone", List({}), nullptr, "none", "none", "[]"},
      {"identical", List({"a@1", "b@1"}), List({"a@1", "b@1"}), "none", "none", "none"},
      {"revision change", List({"a@1", "b@1"}), List({"a@1", "b@2"}), "none", "[b:1>2]", "none"},
      {"reordered only", List({"a@1", "b@1"}), List({"b@1", "a@1"}), "none", "none", "none"},
      {"add, change, delete", List({"a@1", "b@1", "c@1"}), List({"d@1", "c@9", "a@1", "e@1"}), "[d e]", "[c:1>9]",
       "[b]"},
      {"all replaced", List({"a", "b"}), List({"c"}), "[c]", "none", "[a b]"},
  };
  for (const auto& c : cases) {
    const auto obj = Update(c.old, c.now);
    EXPECT_EQ(Ids(CheckAddInstances(obj)), c.add) << c.name;
    EXPECT_EQ(Pairs(CheckUpdateInstances(obj)), c.update) << c.name;
    EXPECT_EQ(Ids(CheckDeleteInstances(obj)), c.del) << c.name;
  }
}

// A plugin initialised on a tree whose subscribe section is `yaml`'s, paced by a step clock.
struct Fixture {
  explicit Fixture(std::string_view yaml = "") {
    // Runs once per process, on the first fixture. The settings kinds have to be registered before
    // LoadConfig below, so that the plugin's section is read as its own Config type.
    static const bool registered = [] {
      static Registry registry;
      subscribe::Register(registry);
      Register(registry);
      return true;
    }();
    (void)registered;
    cfg = circuitbreaker::testsupport::LoadConfig(yaml);
    InitContext ctx;
    ctx.Config = cfg.get();
    ctx.PluginIndex = 7;
    ctx.SDKContextID = "UID";
    status = plugin.Init(ctx);
  }
  std::unique_ptr<config::ConfigurationImpl> cfg;
  // Declared before `plugin`, whose initialiser takes the clock; members are initialised in the
  // order they are declared.
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  SubscribeLocalChannel plugin{clock};
  cx_common::Status status = cx_common::Ok();
};

TEST(SubscribeLocalChannel, InitTakesTheQueueSizeFromItsSettings) {
  struct Case {
    std::string yaml;
    uint32_t size;
  };
  // The first two cases reach 30 by different ways: no section at all, and an explicit 0 that the
  // defaults replace. Only the third shows a configured size getting through.
  const std::vector<Case> cases = {
      {"", 30},
      {"consumer:\n  subscribe:\n    plugin:\n      subscribeLocalChannel:\n        channelBufferSize: 0\n", 30},
      {"consumer:\n  subscribe:\n    plugin:\n      subscribeLocalChannel:\n        channelBufferSize: 2\n", 2},
  };
  for (const auto& c : cases) {
    Fixture f(c.yaml);
    ASSERT_NE(f.cfg, nullptr) << c.yaml;
    ASSERT_TRUE(f.status.has_value());
    EXPECT_EQ(f.plugin.BufferSize(), c.size) << c.yaml;
    EXPECT_EQ(f.plugin.ID(), 7);
    EXPECT_EQ(f.plugin.GetSDKContextID(), "UID");
    EXPECT_EQ(f.plugin.Name(), "subscribeLocalChannel");
    EXPECT_EQ(f.plugin.Type(), 4113u);
  }
}

TEST(SubscribeLocalChannel, ConcurrentWatchersShareOneQueuePerService) {
  Fixture f;
  std::vector<std::shared_ptr<model::SubScribeEventChannel>> got(8);
  {
    // Leaving this block joins the jthreads, so `got` is read only after all writes are done. Each
    // thread writes its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto any = f.plugin.WatchService(kSvc);
        ASSERT_TRUE(any.has_value());
        got[i] = std::any_cast<std::shared_ptr<model::SubScribeEventChannel>>(any->value());
      });
    }
  }
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  // The comparison above would also hold if every slot were still null, for example after failed
  // assertions in the threads.
  ASSERT_NE(got[0], nullptr);
  EXPECT_NE(f.plugin.Channel({"ns", "other"}), got[0]) << "each service has its own queue";
  EXPECT_EQ(f.plugin.Channel(kSvc), got[0]);
}

TEST(SubscribeLocalChannel, QueuesOneEventPerInstanceUpdate) {
  Fixture f;
  auto queue = f.plugin.Channel(kSvc);

  ASSERT_TRUE(f.plugin.DoSubScribe(Event(Update(List({"a@1"}), List({"a@1"})))).has_value());
  // Checked before Receive, so that the read below finds an event waiting.
  ASSERT_EQ(queue->Len(), 1u) << "identical lists still queue an event";
  auto first = std::dynamic_pointer_cast<const model::InstanceEvent>(*queue->Receive(nullptr));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSubScribeEventType(), model::EventInstance);
  EXPECT_EQ(first->AddEvent, nullptr);
  EXPECT_EQ(first->UpdateEvent, nullptr);
  EXPECT_EQ(first->DeleteEvent, nullptr);

  ASSERT_TRUE(f.plugin.DoSubScribe(Event(Update(List({"a@1", "b@1"}), List({"a@1", "b@2"})))).has_value());
  auto second = std::dynamic_pointer_cast<const model::InstanceEvent>(*queue->Receive(nullptr));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Ids(second->AddEvent), "none");
  EXPECT_EQ(Pairs(second->UpdateEvent), "[b:1>2]");
  EXPECT_EQ(Ids(second->DeleteEvent), "none");
}

TEST(SubscribeLocalChannel, OtherEventsNeverReachAQueue) {
  Fixture f;
  auto queue = f.plugin.Channel(kSvc);
  // Each entry breaks one condition of DoSubScribe: the kind of cached data, the plugin event
  // type, or the type of the payload. The lists differ on purpose, so an event that slipped
  // through would have something to report.
  const std::vector<model::PluginEvent> ignored = {
      Event(Update(List({"a"}), List({"b"}), model::EventRouting)),
      Event(Update(List({"a"}), List({"b"}), model::EventRateLimiting)),
      Event(Update(List({"a"}), List({"b"}), model::EventServices)),
      Event(Update(nullptr, List({"b"})), model::OnServiceAdded),
      Event(Update(List({"a"}), nullptr), model::OnServiceDeleted),
      model::PluginEvent{model::OnServiceUpdated, std::string("not an event object")},
  };
  for (const auto& e : ignored) EXPECT_TRUE(f.plugin.DoSubScribe(e).has_value());
  EXPECT_EQ(queue->Len(), 0u);
  // No recorded pause means that no offer to a queue was refused either.
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(SubscribeLocalChannel, UnwatchedServiceOnlyCostsADebugLine) {
  auto lines = circuitbreaker::testsupport::CaptureLogs();
  Fixture f;
  model::ServiceEventObject obj = Update(List({"a"}), List({"b"}));
  // Update fills in kSvc, so the key is changed here to a service for which no queue was made.
  obj.SvcEventKey.Key = {"ns", "unwatched"};
  EXPECT_TRUE(f.plugin.DoSubScribe(Event(obj)).has_value());
  EXPECT_TRUE(lines->Has("1 ns unwatched not watch"));
  EXPECT_EQ(f.plugin.Channel(kSvc)->Len(), 0u);
}

TEST(SubscribeLocalChannel, FullQueueLosesTheEventAfterTwoOffersTenMillisecondsApart) {
  auto lines = circuitbreaker::testsupport::CaptureLogs();
  Fixture f;
  auto queue = f.plugin.Channel(kSvc);
  // Thirty updates fill the default queue exactly. Update i takes the instance from revision i to
  // i + 1, so every event can be recognised later.
  for (int i = 0; i < 30; ++i) {
    auto now = List({"a@" + std::to_string(i + 1)});
    ASSERT_TRUE(f.plugin.DoSubScribe(Event(Update(List({"a@" + std::to_string(i)}), now))).has_value()) << i;
  }
  EXPECT_TRUE(f.clock->Sleeps().empty()) << "a queue with room takes the event at once";

  auto lost = f.plugin.DoSubScribe(Event(Update(List({"a@30"}), List({"a@31"}))));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Text(), "buffer full");
  // There are two pauses and not one, because the refusal of the last offer is followed by a pause
  // as well.
  EXPECT_EQ(f.clock->Sleeps(), (std::vector<cx_common::Duration>{10ms, 10ms}));
  EXPECT_TRUE(lines->Has("4 DoSubScribe ns svc pushToBufferChannel err:buffer full"));

  ASSERT_EQ(queue->Len(), 30u);
  for (int i = 0; i < 30; ++i) {
    auto e = std::dynamic_pointer_cast<const model::InstanceEvent>(*queue->Receive(nullptr));
    ASSERT_NE(e, nullptr);
    // The events come out in the order they went in, from 0>1 up to 29>30. The refused 30>31
    // neither pushed out an older event nor was added later.
    EXPECT_EQ(Pairs(e->UpdateEvent), "[a:" + std::to_string(i) + ">" + std::to_string(i + 1) + "]");
  }
  EXPECT_EQ(queue->Len(), 0u) << "the 31st update is gone";

  // Forgets the two pauses of the lost event, so that the last check sees only what this new event
  // caused.
  f.clock->ClearSleeps();
  EXPECT_TRUE(f.plugin.DoSubScribe(Event(Update(List({"a@31"}), List({"a@32"})))).has_value())
      << "a drained queue takes events again";
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

}  // namespace
}  // namespace vestrel::plugin::subscribe::localchannel
