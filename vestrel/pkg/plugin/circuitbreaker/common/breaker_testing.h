// Test records for the breakers and the circuit-break checks: an instance with settable fields,
// a local registry over instance lists kept in memory that applies breaker and detector states
// as the client's cache does and records every update, and a plugin supplier over a map.
// Tests only; nothing here is linked into a program.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/plugin.h"

namespace vestrel::plugin::circuitbreaker::testsupport {

// Fields are public so that a test can set up a case directly. The breaker and detector states are
// null here whatever happens to the instance: the test registry keeps them in the local value
// filed under the id, and they have to be read there.
struct BreakerInstance final : model::Instance {
  // The getters return references, so `empty` gives those without a value of their own a string
  // that lives as long as the instance.
  std::string id, host = "127.0.0.1", ns = "Test", service = "svc", empty;
  uint32_t port = 8080;
  model::StringMap metadata;
  bool healthy = true;
  bool isolated = false;

  const std::string& GetCampus() const override { return empty; }
  model::CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return nullptr; }
  int GetDynamicWeight() const override { return 0; }
  const std::string& GetHost() const override { return host; }
  const std::string& GetIDC() const override { return empty; }
  const std::string& GetId() const override { return id; }
  model::InstanceKey GetInstanceKey() const override { return {{ns, service}, host, static_cast<int>(port)}; }
  const std::string& GetLogicSet() const override { return empty; }
  const model::StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return ns; }
  model::OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return nullptr; }
  uint32_t GetPort() const override { return port; }
  uint32_t GetPriority() const override { return 0; }
  const std::string& GetProtocol() const override { return empty; }
  const std::string& GetRegion() const override { return empty; }
  const std::string& GetRevision() const override { return empty; }
  const std::string& GetService() const override { return service; }
  int GetStaticWeight() const override { return 100; }
  const std::string& GetVersion() const override { return empty; }
  const std::string& GetVpcId() const override { return empty; }
  int GetWeight() const override { return 100; }
  const std::string& GetZone() const override { return empty; }
  bool IsEnableHealthCheck() const override { return false; }
  bool IsHealthy() const override { return healthy; }
  bool IsIsolated() const override { return isolated; }
};

// Returns the concrete type, not the interface, so the caller can go on to change host, port,
// health or isolation.
inline std::shared_ptr<BreakerInstance> NewInstance(std::string id, std::string ns = "Test", std::string service = "svc") {
  auto i = std::make_shared<BreakerInstance>();
  i->id = std::move(id);
  i->ns = std::move(ns);
  i->service = std::move(service);
  return i;
}

// The list of one service as the test registry hands it out. Weights, clusters and cache state are
// fixed neutral answers, so the total weight stays 0 even with instances of weight 100 in the
// list.
struct InstanceList final : model::ServiceInstances {
  std::string ns, service, revision = "r1";
  model::StringMap metadata;
  std::vector<model::InstancePtr> instances;
  bool initialized = true;

  const std::string& GetRevision() const override { return revision; }
  model::EventType GetType() const override { return model::EventInstances; }
  bool IsInitialized() const override { return initialized; }
  bool CheckDynamicWeightExpired() const override { return false; }
  int64_t GetDynamicWeightVersion() const override { return 0; }
  // Searches in insertion order: with a duplicate id the first one added is returned, and an
  // unknown id gives null.
  model::InstancePtr GetInstance(const std::string& id) const override {
    for (const auto& i : instances) {
      if (i->GetId() == id) return i;
    }
    return nullptr;
  }
  const std::vector<model::InstancePtr>& GetInstances() const override { return instances; }
  const model::StringMap& GetMetadata() const override { return metadata; }
  const std::string& GetNamespace() const override { return ns; }
  const std::string& GetService() const override { return service; }
  std::shared_ptr<model::ServiceClusters> GetServiceClusters() const override { return nullptr; }
  int64_t GetTotalWeight() const override { return 0; }
  bool IsCacheLoaded() const override { return false; }
  void ReloadServiceClusters() const override {}
};

// Keeps one local value per instance id, made on first sight and announced to `onCreated`
// (what the cache does with event 32769), and applies update requests to them.
class MemoryRegistry final : public localregistry::LocalRegistry, public PluginBase {
 public:
  using Created = std::function<void(model::local::DefaultInstanceLocalValue&)>;

  // Set this before the first Add: values made earlier are not announced afterwards.
  void SetOnCreated(Created f) { onCreated_ = std::move(f); }
  // Adds the instance to its service's list and gives it a local value.
  std::shared_ptr<model::local::DefaultInstanceLocalValue> Add(const model::InstancePtr& instance,
                                                              bool withLocalValue = true) {
    std::lock_guard lock(mu_);
    // The index operator creates an empty entry for a service seen for the first time; the block
    // below then fills it, so later instances of that service join the same list.
    auto& list = lists_[{instance->GetNamespace(), instance->GetService()}];
    if (!list) {
      list = std::make_shared<InstanceList>();
      list->ns = instance->GetNamespace();
      list->service = instance->GetService();
    }
    list->instances.push_back(instance);
    // The instance is then listed without a local value, which lets a test cover lookups that give
    // null and updates that find nothing to change.
    if (!withLocalValue) return nullptr;
    auto lv = model::local::NewInstanceLocalValue();
    // Runs with the registry's mutex held, so the callback must not call methods that lock it,
    // such as ValueOf or GetInstances; std::mutex is not recursive. The value is announced before
    // it is stored, so whoever finds it by id sees what the subscribers put into it.
    if (onCreated_) onCreated_(*lv);
    // Adding an id a second time replaces its value, and with it the states set so far, while the
    // list then holds both instances.
    values_[instance->GetId()] = lv;
    return lv;
  }
  // The lock covers only the lookup. The caller gets shared ownership and works on the value after
  // the lock is released.
  std::shared_ptr<model::local::DefaultInstanceLocalValue> ValueOf(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : it->second;
  }
  // An id without a local value is passed over silently, so a misspelt id in a test shows only as
  // a state that never changes.
  void SetBreaker(const std::string& id, model::CircuitBreakerStatusPtr status) {
    if (auto lv = ValueOf(id)) lv->SetCircuitBreakerStatus(std::move(status));
  }
  void SetDetector(const std::string& id, model::OutlierDetectorStatusPtr status) {
    if (auto lv = ValueOf(id)) lv->SetOutlierDetectorStatus(std::move(status));
  }
  // Returns a copy, so the test can examine it while another thread goes on updating.
  std::vector<localregistry::ServiceUpdateRequest> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  // While set, updates fail with kNotFound and change no state, yet they still appear in
  // Updates().
  void FailUpdates(bool fail) { failUpdates_ = fail; }

  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance& instance) override {
    return ValueOf(instance.GetId());
  }
  // Both flags are ignored. The caller gets the registry's own list, not a copy, so instances
  // added later show up in it; finish adding before another thread walks it. A service with no
  // instance added gives null, not an empty list.
  std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey& key, bool, bool) override {
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    return it == lists_.end() ? nullptr : it->second;
  }
  std::set<model::ServiceKey> GetServices() override {
    std::lock_guard lock(mu_);
    std::set<model::ServiceKey> out;
    for (const auto& [key, list] : lists_) out.insert(key);
    return out;
  }
  // Success with a null notifier: the lists are already in memory, so there is nothing to wait
  // for, and a caller must not use the notifier untested.
  cx_common::Result<localregistry::NotifierPtr> LoadInstances(const model::ServiceKey&) override { return nullptr; }
  // Message files go through these when set; without them every load and save succeeds unseen.
  using LoadFn = std::function<cx_common::Status(const std::string&, google::protobuf::Message*)>;
  using SaveFn = std::function<cx_common::Status(const std::string&, const google::protobuf::Message&)>;
  // Either function may be empty and then counts as unset. A load without one succeeds and leaves
  // the message as the caller passed it.
  void SetPersistence(LoadFn load, SaveFn save) {
    load_ = std::move(load);
    save_ = std::move(save);
  }
  cx_common::Status LoadPersistedMessage(const std::string& file, google::protobuf::Message* message) override {
    return load_ ? load_(file, message) : cx_common::Ok();
  }
  cx_common::Status PersistMessage(const std::string& file, const google::protobuf::Message& message) override {
    return save_ ? save_(file, message) : cx_common::Ok();
  }
  // The request is recorded once it has taken effect, so that a test that waits for the record
  // also sees the statuses it set.
  cx_common::Status UpdateInstances(const localregistry::ServiceUpdateRequest& request) override {
    // The destructor does the recording, so it happens on each return, the failing one included.
    // It takes the mutex only at the end because ValueOf locks the same mutex inside the loop, and
    // holding it throughout would deadlock.
    struct Record {
      MemoryRegistry* r;
      const localregistry::ServiceUpdateRequest& request;
      ~Record() {
        std::lock_guard lock(r->mu_);
        r->updates_.push_back(request);
      }
    } record{this, request};
    if (failUpdates_) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "service not cached");
    for (const auto& p : request.Properties) {
      auto lv = ValueOf(p.ID);
      // Ids without a local value are skipped and the call still succeeds, so Ok does not mean
      // that each id in the request was found.
      if (!lv) continue;
      for (const auto& [name, value] : p.Properties) {
        // The property name decides which type is taken out of the std::any. The cast needs
        // exactly that pointer type: a std::shared_ptr<ProbeStatus> stored without conversion to
        // OutlierDetectorStatusPtr would throw std::bad_any_cast. Properties with other names are
        // ignored.
        if (name == localregistry::PropertyCircuitBreakerStatus) {
          lv->SetCircuitBreakerStatus(std::any_cast<model::CircuitBreakerStatusPtr>(value));
        } else if (name == localregistry::PropertyOutlierDetectorStatus) {
          lv->SetOutlierDetectorStatus(std::any_cast<model::OutlierDetectorStatusPtr>(value));
        }
      }
    }
    return cx_common::Ok();
  }
  cx_common::Status WatchService(const model::ServiceEventKey&) override { return cx_common::Ok(); }
  localregistry::RegistryValuePtr GetMesh(const model::ServiceKey&, bool) override { return nullptr; }
  localregistry::RegistryValuePtr GetMeshConfig(const model::ServiceKey&, bool) override { return nullptr; }
  localregistry::RegistryValuePtr GetServiceRateLimitRule(const model::ServiceKey&, bool) override { return nullptr; }
  localregistry::RegistryValuePtr GetServiceRouteRule(const model::ServiceKey&, bool) override { return nullptr; }
  localregistry::RegistryValuePtr GetServicesByMeta(const model::ServiceKey&, bool) override { return nullptr; }
  cx_common::Result<localregistry::NotifierPtr> LoadMesh(const model::ServiceKey&) override { return nullptr; }
  cx_common::Result<localregistry::NotifierPtr> LoadMeshConfig(const model::ServiceKey&) override { return nullptr; }
  cx_common::Result<localregistry::NotifierPtr> LoadServiceRateLimitRule(const model::ServiceKey&) override {
    return nullptr;
  }
  cx_common::Result<localregistry::NotifierPtr> LoadServiceRouteRule(const model::ServiceKey&) override { return nullptr; }
  cx_common::Result<localregistry::NotifierPtr> LoadServices(const model::ServiceKey&) override { return nullptr; }
  std::string Name() const override { return "inmemory"; }
  model::PluginType Type() const override { return model::TypeLocalRegistry; }

 private:
  // Guards the lists, the values and the recorded updates, and is mutable so that const readers
  // can lock it. The callbacks and the failure flag are set without it, so set them before other
  // threads use the registry.
  mutable std::mutex mu_;
  Created onCreated_;
  std::map<model::ServiceKey, std::shared_ptr<InstanceList>> lists_;
  std::map<std::string, std::shared_ptr<model::local::DefaultInstanceLocalValue>> values_;
  std::vector<localregistry::ServiceUpdateRequest> updates_;
  bool failUpdates_ = false;
  LoadFn load_;
  SaveFn save_;
};

// A detector state as the detection task writes it.
struct ProbeStatus final : model::OutlierDetectorStatus {
  ProbeStatus(model::DetectorStatus s, std::chrono::system_clock::time_point t) : status(s), start(t) {}
  model::DetectorStatus status;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point GetStartTime() const override { return start; }
  model::DetectorStatus GetStatus() const override { return status; }
};

// Plugins by (type, name), and the event subscribers registered with it.
class MapSupplier final : public Supplier {
 public:
  // Keeps the bare pointer without owning it, so the plugin has to outlive its use through the
  // supplier. A second Put for the same type and name replaces the first.
  void Put(model::PluginType type, const std::string& name, Plugin* plugin) { plugins_[{type, name}] = plugin; }
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    // The method returns a reference, so an event nobody subscribed to needs a vector that
    // outlives the call.
    static const std::vector<model::PluginEventHandler> none;
    auto it = subscribers_.find(event);
    return it == subscribers_.end() ? none : it->second;
  }
  cx_common::Result<Plugin*> GetPlugin(model::PluginType type, std::string_view name) const override {
    // The name given to Put is what counts here; the plugin's own Name() is not consulted.
    auto it = plugins_.find({type, std::string(name)});
    if (it == plugins_.end()) {
      return cx_common::Fail(cx_common::ErrorKind::kNotFound, "GetPlugin: plugin name " + std::string(name) + " not registered");
    }
    return it->second;
  }
  // Fails for each id, since Put stores none; code under test has to look plugins up by type and
  // name.
  cx_common::Result<Plugin*> GetPluginById(int32_t) const override {
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no ids here");
  }
  std::vector<std::string> GetPluginsByType(model::PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override {
    // Handlers are kept in the order they subscribed and are called in that order.
    subscribers_[event].push_back(std::move(handler));
  }
  // Hands a new local value to every subscriber of event 32769, as the cache does.
  void AnnounceLocalValue(model::local::DefaultInstanceLocalValue& lv) const {
    model::PluginEvent event;
    event.EventType = model::OnInstanceLocalValueCreated;
    // Passes the address of the caller's value, so what subscribers change is changed in the value
    // itself.
    event.EventObject = &lv;
    // Results are dropped, so a handler that reports an error does not stop the ones after it. A
    // handler must not subscribe to this same event from here, as that could move the vector being
    // walked.
    for (const auto& h : GetEventSubscribers(model::OnInstanceLocalValueCreated)) (void)h.Callback(event);
  }

 private:
  std::map<std::pair<model::PluginType, std::string>, Plugin*> plugins_;
  std::map<model::PluginEventType, std::vector<model::PluginEventHandler>> subscribers_;
};

// Keeps every line written to it, with its level.
class Lines final : public log::Logger {
 public:
  // Enabled at each level, so code that asks before formatting still produces its line for the
  // test.
  bool IsLevelEnabled(int) const override { return true; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    // Stored as the level number, a space and the message; the source location is left out, so
    // expected lines do not depend on where the call stands.
    lines_.push_back(std::to_string(level) + " " + std::string(message));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands over the kept lines and leaves an empty list, so a second Take returns only what was
    // written in between.
    return std::exchange(lines_, {});
  }
  // Whether any line kept so far contains `part`.
  bool Has(std::string_view part) {
    // Looks without removing, so it can be asked repeatedly while waiting for a line; lines
    // already taken are no longer found.
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Puts a fresh capturing logger into the detect and base slots of the current client version.
inline std::shared_ptr<Lines> CaptureLogs() {
  // Shared by the creator and the test, and used for both slots, so detect and base lines arrive
  // in one list in the order they were written.
  auto lines = std::make_shared<Lines>();
  auto& loggers = log::Loggers(model::Version::kCurrent);
  loggers.RegisterLoggerCreator("breaker-test-capture", [lines](const std::string&, const log::Options&, int) {
    // The result type is spelled out so that the lambda returns a pointer to the Logger interface
    // and not to Lines.
    return cx_common::Result<std::shared_ptr<log::Logger>>(lines);
  });
  (void)loggers.ConfigDetectLogger("breaker-test-capture", log::DefaultOptions(log::DetectLogger));
  (void)loggers.ConfigBaseLogger("breaker-test-capture", log::DefaultOptions(log::BaseLogger));
  return lines;
}

// A verified tree from YAML (empty: the defaults), with the breakers' settings kinds registered.
inline std::unique_ptr<config::ConfigurationImpl> LoadConfig(std::string_view yaml = "") {
  // A static local is initialised once, even with several threads, so the kinds are registered a
  // single time however many configurations a process loads.
  static const bool registered = [] {
    config::RegisterPluginConfigKinds();
    return true;
  }();
  (void)registered;
  // An empty text is replaced by a minimal document with an empty global section, which leaves the
  // values to SetDefault.
  auto loaded = config::LoadConfiguration(yaml.empty() ? std::string_view("global: {}\n") : yaml);
  // Null stands for a text that does not load as well as for one that fails verification below, so
  // callers test the pointer before using it.
  if (!loaded) return nullptr;
  auto cfg = std::move(*loaded);
  // Defaults go in before the check, so that Verify sees the complete tree and not the gaps the
  // YAML left.
  cfg->SetDefault();
  if (!cfg->Verify()) return nullptr;
  return cfg;
}

}  // namespace vestrel::plugin::circuitbreaker::testsupport
