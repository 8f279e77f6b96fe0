// Scripted peers of the quota assistant for its tests and benchmarks: an engine that keeps the
// rate-limit gauges and answers lookups of the rate-limit cluster with one address, a local
// registry holding each service's rate-limit rule value, a shaping plugin that answers what it
// is told, a plugin supplier with "reject" and that plugin, and rule values written as JSON.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "v1/model/ratelimit.pb.h"
#include "v1/model/response.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/flow/quota/gauge.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/model/run_context.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/ratelimiter/reject/reject.h"

namespace vestrel::flow::quota::testing {

namespace v1 = ::api::v1::model;

// Flat copy of one RateLimitGauge. It keeps the window's id instead of the pointer, so a test can
// still compare records once the window itself is gone.
struct SeenGauge {
  RateLimitType type;
  int64_t window;  // 0: none
  std::string ns, service;
  uint32_t amount;
  uint32_t duration;
  LimitMode mode;
};

// Keeps the gauges; answers lookups of the rate-limit cluster with the stand-in's address.
class Engine final : public model::Engine {
 public:
  // Runs on the reporting thread in a fixed order: check the kind, hand on to forward, then store.
  // A gauge of another metric type or class is refused before either happens, and with keep off it
  // is still forwarded.
  cx_common::Status SyncReportStat(model::MetricType type, const model::InstanceGauge& stat) override {
    // The pointer form of dynamic_cast yields null for a different gauge class, which the next
    // check turns into an error instead of an exception.
    const auto* g = dynamic_cast<const RateLimitGauge*>(&stat);
    if (type != model::RateLimitStat || g == nullptr) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "not a rate-limit gauge");
    }
    // Called before mu is taken, so the callback may itself use Gauges() or Clear(); under the
    // non-recursive lock that would deadlock.
    if (forward) forward(type, stat);
    if (!keep) return cx_common::Ok();
    std::lock_guard lock(mu);
    // Namespace and service are copied as they stand; by the gauge's contract they are filled only
    // for a request without a rule, so records with a window are told apart by its id.
    gauges.push_back(SeenGauge{g->Type, g->Window != nullptr ? g->Window->GetID() : 0, g->Namespace, g->Service,
                               g->Amount, g->Duration, g->LimitModeType});
    return cx_common::Ok();
  }
  // The lookup is counted before the port is examined, so failed lookups show up in Lookups() as
  // well.
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& req) override {
    std::lock_guard lock(mu);
    ++lookups;
    if (port == 0) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no rate-limit server");
    // The instance list is written into the request's own response and a pointer to that is
    // returned, so the result is usable only as long as the caller keeps the request.
    req.GetResponse().Instances = {std::make_shared<model::testutil::CountingInstance>("rl-1", "127.0.0.1", port)};
    return &req.GetResponse();
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult&) override { return cx_common::Ok(); }

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // reporting. Without a type it holds every gauge kept, in order of arrival.
  std::vector<SeenGauge> Gauges(std::optional<RateLimitType> type = std::nullopt) {
    std::lock_guard lock(mu);
    std::vector<SeenGauge> out;
    for (const auto& g : gauges)
      if (!type || g.type == *type) out.push_back(g);
    return out;
  }
  // Forgets the gauges only; the lookup count runs on.
  void Clear() {
    std::lock_guard lock(mu);
    gauges.clear();
  }
  int Lookups() {
    std::lock_guard lock(mu);
    return lookups;
  }

  // Guards gauges and lookups. keep and forward are read without it, so set them before other
  // threads start reporting.
  std::mutex mu;
  std::vector<SeenGauge> gauges;
  bool keep = true;  // false: counted nowhere (benchmarks)
  // Also hands every gauge on (to a reporter under test), on the reporting thread.
  std::function<void(model::MetricType, const model::InstanceGauge&)> forward;
  // 0 means there is no rate-limit server: lookups then fail with kNotFound.
  uint32_t port = 0;
  int lookups = 0;
};

// The rate-limit rules of each service, as the local cache would hold them.
class Registry final : public plugin::PluginBase, public plugin::localregistry::LocalRegistry {
 public:
  using RegistryValuePtr = plugin::localregistry::RegistryValuePtr;
  using NotifierPtr = plugin::localregistry::NotifierPtr;

  // Replaces the service's earlier value. Storing null looks to readers the same as having no
  // entry, since the getter answers null in both cases.
  void Set(const model::ServiceKey& key, RegistryValuePtr value) {
    std::lock_guard lock(mu);
    rules[key] = std::move(value);
  }
  RegistryValuePtr GetServiceRateLimitRule(const model::ServiceKey& key, bool) override {
    std::lock_guard lock(mu);
    auto it = rules.find(key);
    return it == rules.end() ? nullptr : it->second;
  }
  // The call itself succeeds and the failure travels in the notifier, which is already completed
  // when it is returned, so a waiter is not held up. The rules map is not consulted: a load
  // reports kNotFound even for a service given a rule through Set.
  cx_common::Result<NotifierPtr> LoadServiceRateLimitRule(const model::ServiceKey&) override {
    std::lock_guard lock(mu);
    ++loads;
    auto n = std::make_shared<model::Notifier>();
    n->Notify(cx_common::Error(cx_common::ErrorKind::kNotFound, "no rule in the scripted registry"));
    return n;
  }

  std::shared_ptr<model::local::InstanceLocalValue> GetInstanceLocalValue(const model::Instance&) override {
    return nullptr;
  }
  std::shared_ptr<const model::ServiceInstances> GetInstances(const model::ServiceKey&, bool, bool) override {
    return nullptr;
  }
  std::set<model::ServiceKey> GetServices() override { return {}; }
  cx_common::Result<NotifierPtr> LoadInstances(const model::ServiceKey&) override { return Unused(); }
  cx_common::Status LoadPersistedMessage(const std::string&, google::protobuf::Message*) override { return Unused(); }
  cx_common::Status PersistMessage(const std::string&, const google::protobuf::Message&) override { return Unused(); }
  cx_common::Status UpdateInstances(const plugin::localregistry::ServiceUpdateRequest&) override { return Unused(); }
  cx_common::Status WatchService(const model::ServiceEventKey&) override { return Unused(); }
  RegistryValuePtr GetMesh(const model::ServiceKey&, bool) override { return nullptr; }
  RegistryValuePtr GetMeshConfig(const model::ServiceKey&, bool) override { return nullptr; }
  RegistryValuePtr GetServiceRouteRule(const model::ServiceKey&, bool) override { return nullptr; }
  RegistryValuePtr GetServicesByMeta(const model::ServiceKey&, bool) override { return nullptr; }
  cx_common::Result<NotifierPtr> LoadMesh(const model::ServiceKey&) override { return Unused(); }
  cx_common::Result<NotifierPtr> LoadMeshConfig(const model::ServiceKey&) override { return Unused(); }
  cx_common::Result<NotifierPtr> LoadServiceRouteRule(const model::ServiceKey&) override { return Unused(); }
  cx_common::Result<NotifierPtr> LoadServices(const model::ServiceKey&) override { return Unused(); }

  std::mutex mu;
  std::map<model::ServiceKey, RegistryValuePtr> rules;
  int loads = 0;

 private:
  // Returns the bare unexpected because it converts both to a Status and to a Result of any value
  // type, so one helper serves all the overrides above.
  static std::unexpected<cx_common::Error> Unused() {
    return std::unexpected(cx_common::Error(cx_common::ErrorKind::kInternal, "not used by the rate limiter"));
  }
};

// A shaping plugin whose buckets answer what the test says and count what they are asked.
class ScriptedLimiter final : public plugin::PluginBase, public plugin::ratelimiter::ServiceRateLimiter {
 public:
  // Holds no state of its own: every bucket reads the owner's one answer and adds to the owner's
  // counters, so counts are totals over all buckets. The owner is a raw pointer and must outlive
  // the buckets it made.
  class Bucket final : public plugin::ratelimiter::QuotaBucket {
   public:
    explicit Bucket(ScriptedLimiter* owner) : owner_(owner) {}
    cx_common::Result<plugin::ratelimiter::QuotaResult> GetQuota(uint32_t) override {
      ++owner_->asked;
      return owner_->answer;
    }
    void OnInstancesChanged(uint32_t count) override { owner_->instanceChanges.push_back(count); }
    void Release() override {}

   private:
    ScriptedLimiter* owner_;
  };
  // The same word is the key in Supplier's plugin map and is accepted by the name check in Rules;
  // change all three together.
  std::string Name() const override { return "scripted"; }
  model::PluginType Type() const override { return model::TypeRateLimiter; }
  cx_common::Result<plugin::ratelimiter::QuotaBucketPtr> InitQuota(
      const plugin::ratelimiter::InitCriteria& criteria) override {
    criteria_.push_back(criteria);
    return std::make_shared<Bucket>(this);
  }

  // Read on each GetQuota, so a change applies to existing buckets too. Only asked is atomic; set
  // this while no other thread is asking.
  plugin::ratelimiter::QuotaResult answer;
  std::atomic<int> asked{0};
  std::vector<uint32_t> instanceChanges;
  std::vector<plugin::ratelimiter::InitCriteria> criteria_;
};

// The plugins a client would offer the assistant, and its event subscribers.
class Supplier final : public plugin::Supplier {
 public:
  // The map points at this object's own members, so a plugin obtained from it is valid only while
  // the Supplier lives.
  Supplier() { plugins["reject"] = &reject; plugins["scripted"] = &scripted; }
  const std::vector<model::PluginEventHandler>& GetEventSubscribers(model::PluginEventType event) const override {
    // The function returns a reference, so an event without subscribers needs an empty list that
    // outlives the call.
    static const std::vector<model::PluginEventHandler> kNone;
    auto it = subscribers.find(event);
    return it == subscribers.end() ? kNone : it->second;
  }
  cx_common::Result<plugin::Plugin*> GetPlugin(model::PluginType type, std::string_view name) const override {
    auto it = plugins.find(std::string(name));
    if (type != model::TypeRateLimiter || it == plugins.end()) {
      return std::unexpected(cx_common::Error(cx_common::ErrorKind::kNotFound, "plugin " + std::string(name) + " not found"));
    }
    return it->second;
  }
  cx_common::Result<plugin::Plugin*> GetPluginById(int32_t) const override {
    return std::unexpected(cx_common::Error(cx_common::ErrorKind::kNotFound, "by id"));
  }
  std::vector<std::string> GetPluginsByType(model::PluginType) const override { return {}; }
  void RegisterEventSubscriber(model::PluginEventType event, model::PluginEventHandler handler) override {
    subscribers[event].push_back(std::move(handler));
  }
  // Runs the handlers in order of subscription and does not stop at a failure. The status returned
  // is the last handler's, or Ok when there are none.
  cx_common::Status Raise(model::PluginEventType type, std::any object) {
    cx_common::Status last = cx_common::Ok();
    for (auto& h : GetEventSubscribers(type)) last = h.Callback(model::PluginEvent{type, object});
    return last;
  }

  plugin::ratelimiter::reject::RateLimiterReject reject;
  ScriptedLimiter scripted;
  std::map<std::string, plugin::Plugin*> plugins;
  std::map<model::PluginEventType, std::vector<model::PluginEventHandler>> subscribers;
};

// Rules and Rule spell the same namespace and service out in their JSON, so a change here must be
// made there too.
inline const model::ServiceKey kSvc{"ns", "svc"};

// A validated rule value of `kSvc` with the given rules (JSON list) under `revision`.
inline std::shared_ptr<const model::pb::ServiceRateLimitRuleInProto> Rules(const std::string& rules,
                                                                    const std::string& revision = "rl-1") {
  auto resp = std::make_shared<v1::DiscoverResponse>();
  const std::string json = R"({"type":"RATE_LIMIT","service":{"name":"svc","namespace":"ns"},"rateLimit":{"revision":")" +
                           revision + R"(","rules":)" + rules + "}}";
  // Text that does not parse gives null, which a Registry would then serve as if the service had
  // no rule.
  if (!vestrel_server_api::codec::FromJson(json, resp.get())) return nullptr;
  // The predicate tells the value which limiter names exist. It must match the keys of Supplier's
  // plugin map.
  auto value = std::make_shared<model::pb::ServiceRateLimitRuleInProto>(
      resp, [](std::string_view a) { return a == "reject" || a == "scripted"; });
  (void)value->ValidateAndBuildCache();
  return value;
}

// A rule of kSvc: the labels and amounts are JSON texts.
inline std::string Rule(const std::string& id, const std::string& labels, const std::string& extra = "",
                 const std::string& amounts = R"([{"maxAmount":2,"validDuration":"1s"}])") {
  // Rule("g", "{}") gives id "g", revision "g-r", type LOCAL and a limit of 2 a second. extra is
  // written without a leading comma and lands last in the object: the quota client passes
  // "type":"GLOBAL" there and counts on that later key replacing LOCAL.
  return R"({"id":")" + id + R"(","service":"svc","namespace":"ns","revision":")" + id + R"(-r","type":"LOCAL",)" +
         R"("labels":)" + labels + R"(,"amounts":)" + amounts + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace vestrel::flow::quota::testing
