/*
 * Feeds hand-made plugin events to a ServiceEventHandler and reads from a log which items it added
 * or deleted. Value plays the registry's data, Event wraps it, and Items takes the place of the
 * routine, so no runner thread is involved. The handlers must answer Ok even for an event they
 * ignore, so ignoring shows only as an empty log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vestrel/pkg/flow/schedule/service_event.h"

namespace vestrel::flow::schedule {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes down the adds and deletes it is given.
class Items final : public TaskValues {
 public:
  // Kept in call order, so a test can check that the add came before the delete.
  std::vector<std::string> log;
  void AddValue(const TaskKey& key, TaskValuePtr) override { log.push_back("add " + KeyText(key)); }
  void DeleteValue(const TaskKey& key, const TaskValuePtr&) override { log.push_back("delete " + KeyText(key)); }
  void Start() override {}
  bool Started() const override { return false; }
};

// A registry value of any type; an instance list when its type says so.
class Value final : public model::ServiceInstances {
 public:
  // The class is a ServiceInstances whatever `type` says, so only GetType() tells a rule set made
  // here from an instance list.
  Value(model::EventType type, bool initialized) : type_(type), initialized_(initialized) {}
  const std::string& GetRevision() const override { return empty_; }
  model::EventType GetType() const override { return type_; }
  bool IsInitialized() const override { return initialized_; }
  bool CheckDynamicWeightExpired() const override { return false; }
  int64_t GetDynamicWeightVersion() const override { return 0; }
  model::InstancePtr GetInstance(const std::string&) const override { return nullptr; }
  const std::vector<model::InstancePtr>& GetInstances() const override { return none_; }
  const model::StringMap& GetMetadata() const override { return meta_; }
  const std::string& GetNamespace() const override { return ns_; }
  const std::string& GetService() const override { return svc_; }
  std::shared_ptr<model::ServiceClusters> GetServiceClusters() const override { return nullptr; }
  int64_t GetTotalWeight() const override { return 0; }
  bool IsCacheLoaded() const override { return false; }
  void ReloadServiceClusters() const override {}

 private:
  model::EventType type_;
  bool initialized_;
  // Held as members because the getters return references, which must outlive the call.
  std::string empty_, ns_ = "ns", svc_ = "svc";
  std::vector<model::InstancePtr> none_;
  model::StringMap meta_;
};

// One value fills both slots, so the same builder serves the add, which reads NewValue, and the
// delete, which reads OldValue.
model::PluginEvent Event(model::PluginEventType type, std::shared_ptr<const model::RegistryValue> value) {
  model::ServiceEventObject obj;
  obj.SvcEventKey = {{"ns", "svc"}, model::EventInstances};
  obj.NewValue = value;
  obj.OldValue = value;
  return model::PluginEvent{type, obj};
}

TEST(ServiceEventHandlerTest, OnlyInitialisedInstanceListsBecomeItems) {
  struct Case {
    const char* name;
    model::EventType type;
    bool initialized;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"an instance list", model::EventInstances, true, true},
      {"a list not initialised", model::EventInstances, false, false},
      {"a rule set", model::EventRouting, true, false},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so the log holds that case's calls only.
    Items items;
    ServiceEventHandler handler(&items);
    auto value = std::make_shared<const Value>(c.type, c.initialized);
    ASSERT_TRUE(handler.OnServiceAdded(Event(model::OnServiceAdded, value))) << c.name;
    ASSERT_TRUE(handler.OnServiceDeleted(Event(model::OnServiceDeleted, value))) << c.name;
    // Matches the namespace and service that Value reports.
    const std::string key = model::ServiceKey{"ns", "svc"}.String();
    if (c.taken) {
      EXPECT_THAT(items.log, ElementsAre("add " + key, "delete " + key)) << c.name;
    } else {
      EXPECT_THAT(items.log, IsEmpty()) << c.name;
    }
  }
}

TEST(ServiceEventHandlerTest, OtherEventObjectsAreIgnored) {
  Items items;
  ServiceEventHandler handler(&items);
  // Three events without a usable list: an object of another type, no object at all, and an event
  // object whose NewValue was never set. The last one passes the handler's null check and is
  // stopped in InstancesServiceOf.
  ASSERT_TRUE(handler.OnServiceAdded(model::PluginEvent{model::OnServiceAdded, std::string("not an event")}));
  ASSERT_TRUE(handler.OnServiceAdded(model::PluginEvent{model::OnServiceAdded, {}}));
  model::ServiceEventObject noValue;
  ASSERT_TRUE(handler.OnServiceAdded(model::PluginEvent{model::OnServiceAdded, noValue}));
  EXPECT_THAT(items.log, IsEmpty());
}

}  // namespace
}  // namespace vestrel::flow::schedule
