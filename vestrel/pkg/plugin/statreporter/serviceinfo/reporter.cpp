/*
 * Records changes of cached services, rules, mesh resources, breakers and recover-all states in
 * change lists, which a ticker turns into monitor records. Cache events go through onCacheChanged
 * into histories this reporter owns, while breaker and recover-all lists hang on the cache's local
 * values under this plugin's id. ReportCycle connects, drains the lists, writes each record to the
 * statistics log, then sends it and reads its reply on one of three streams. Init has to succeed
 * before Start, since handlers and cycles use the registry, clock and configuration it sets. Event
 * handlers and tickers meet in the shared histories and lists.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/reporter.h"

#include <any>

#include <fmt/format.h>

#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel/pkg/model/cluster_cache.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/service_event.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/localregistry/local_values.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records.h"

namespace vestrel::plugin::statreporter::serviceinfo {

using basereporter::MonitorStream;
using network::logs::Write;
using std::chrono::nanoseconds;

namespace {

log::Logger* StatLog() { return log::Loggers(model::Version::kCurrent).GetStatLogger(); }
log::Logger* ReportLog() { return log::Loggers(model::Version::kCurrent).GetStatReportLogger(); }
using log::BaseLog;

// std::any_cast matches only the exact stored type, so a shared pointer to a derived or non-const
// value is not found by asking for the base one; each form needs its own try. The result is
// borrowed from the any and valid only while that any holds it. Null means another type or an
// empty pointer.
const model::RegistryValue* RegistryValueOf(const std::any& value) {
  if (const auto* p = std::any_cast<std::shared_ptr<const model::RegistryValue>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<model::RegistryValue>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::ServiceInstances>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const model::Services>>(&value)) return p->get();
  return nullptr;
}

// Service lists and instance lists name their own service; for other values, such as rules, the
// caller's key is used.
model::ServiceKey KeyOf(const model::RegistryValue& value, const model::ServiceKey& fallback) {
  if (const auto* s = dynamic_cast<const model::Services*>(&value)) return {s->GetNamespace(), s->GetService()};
  if (const auto* s = dynamic_cast<const model::ServiceInstances*>(&value)) return {s->GetNamespace(), s->GetService()};
  return fallback;
}

// Hands out a shared pointer of its own, so the list stays alive for the caller even if the local
// value drops it meanwhile.
statusListPtr ListIn(const std::any& data) {
  if (const auto* p = std::any_cast<statusListPtr>(&data)) return *p;
  return nullptr;
}

// Loads first so that the usual case allocates nothing. When two threads miss the same key
// together, LoadOrStore settles on one list and both go on with that one, so no change lands in a
// list nobody drains.
template <class Map>
statusListPtr ListOf(Map& map, const std::string& key) {
  if (auto found = map.Load(key)) return *found;
  return map.LoadOrStore(key, std::make_shared<statusList>()).first;
}

// The outcome of one record on a lock-step stream: the send, then one reply read whatever the
// send did.
struct Exchange {
  // Independent of the reply: both a send error and a reply error can be present, and the callers
  // log them separately.
  std::optional<cx_common::Error> sendError;
  cx_common::Result<v1::StatResponse> reply = cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no reply");
  bool accepted = false;
};

// Reading exactly one reply per record keeps the stream in step; a reply left unread would be
// taken for the answer to the next record. The record counts as accepted only if a reply came and
// Accepted agrees for this record's id.
template <class Req>
Exchange SendAndReceive(MonitorStream<Req>& stream, Req& record) {
  Exchange x;
  if (auto st = stream.Send(record); !st) x.sendError = st.error();
  x.reply = stream.Receive();
  x.accepted = x.reply && vestrel_server_api::monitor::Accepted(*x.reply, record.id());
  return x;
}

// Exactly one of these two texts is "<nil>". A reply that came but was not accepted is therefore
// logged with its own text and the error "<nil>"; a failed read gives "<nil>" and the error text.
std::string ReplyOrNil(const Exchange& x) { return x.reply ? ReplyText(*x.reply) : std::string("<nil>"); }
std::string ErrOrNil(const Exchange& x) { return x.reply ? std::string("<nil>") : x.reply.error().Text(); }

std::string NewRecordID() { return basereporter::NewRecordID(); }

}  // namespace

// Nanoseconds since the epoch of the wall clock, the unit of the stored update and check times, so
// that expiry is plain integer arithmetic.
int64_t UnixNanos(cx_common::WallTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// ---- the reporter ---------------------------------------------------------------

// What one report cycle holds; touched by the upload task only.
struct Reporter::Cycle {
  // When false, the cycle still drains the histories and logs their records, but sends nothing.
  bool uploadToMonitor = false;
  nanoseconds timeout{0};
  // Members are destroyed in reverse order of declaration: streams first, then the stub, then the
  // connection they run on. closeConnection lets go of them in the same order, so keep the
  // declarations this way round.
  network::ConnectionPtr connection;
  std::unique_ptr<v1::GrpcAPI::Stub> client;
  std::shared_ptr<MonitorStream<v1::ServiceInfo>> cacheClient;
  std::shared_ptr<MonitorStream<v1::ServiceCircuitbreak>> circuitBreakClient;
  std::shared_ptr<MonitorStream<v1::MeshResourceInfo>> meshClient;
  // Built once per cycle and copied into each record.
  v1::SDKToken token;
  // Empty without a connection, so log lines can use it at any point of the cycle.
  std::string Server() const { return connection ? connection->String() : std::string(); }
};

// The ticker callbacks capture this, so the tickers have to be stopped before the members they use
// are destroyed.
Reporter::~Reporter() { (void)Destroy(); }

// Takes what it needs from the context, checks the configuration and only then subscribes to
// events, so an Init that fails on its configuration leaves no handler behind. The run context is
// made first because Start does nothing without it.
cx_common::Status Reporter::Init(const InitContext& ctx) {
  run_ = std::make_unique<model::RunContext>();
  if (auto st = PluginBase::Init(ctx); !st) return st;
  globalCtx_ = ctx.ValueCtx;
  connectionManager_ = ctx.ConnManager;
  plugins_ = ctx.Plugins;
  // A missing value context or clock falls back to the system clock. The signer gets the same
  // clock, so signatures and change times agree, also under a test clock.
  clock_ = cx_common::OrSystemClock(globalCtx_ != nullptr ? globalCtx_->GetClock() : nullptr);
  signer_.clock = clock_;
  // A failed registry lookup does not fail Init: registry_ stays null, and the breaker report and
  // the recover-all clean-up check for that and skip their work.
  if (ctx.Config != nullptr && plugins_ != nullptr) {
    auto registry = localregistry::GetRegistry(*ctx.Config, *plugins_);
    registry_ = registry ? *registry : nullptr;
    registryPlugName_ = ctx.Config->GetConsumer()->GetLocalCache()->GetType();
  }
  std::shared_ptr<config::PluginConfig> record;
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr && ctx.Config->GetGlobal()->GetStatReporter()) {
    record = ctx.Config->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
  }
  // A dynamic_cast of a null pointer gives null, so a missing section and a section of another
  // type end in the same error. Past this check ctx.Config and its global part are known to be
  // set, which is why the lines below use them unchecked.
  const auto* own = dynamic_cast<const Config*>(record.get());
  if (own == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt, "config of statReporter serviceCache must be provided"));
  }
  // Works on a copy, so filling in defaults does not change the shared configuration.
  cfg_ = *own;
  cfg_.SetDefault();
  if (auto st = cfg_.Verify(); !st) return st;
  if (const auto* auth = ctx.Config->GetGlobal()->GetAuthority()) signer_.key = {auth->GetAppId(), auth->GetAppToken()};
  if (plugins_ != nullptr) {
    // Wraps a member function as an event handler. The handlers capture this by plain pointer, so
    // the reporter has to outlive the last event delivered to them.
    auto sub = [this](model::PluginEventType type, cx_common::Status (Reporter::*fn)(const model::PluginEvent&)) {
      plugins_->RegisterEventSubscriber(type, model::PluginEventHandler{[this, fn](const model::PluginEvent& e) {
                                          return (this->*fn)(e);
                                        }});
    };
    sub(model::OnServiceAdded, &Reporter::onCacheChanged);
    sub(model::OnServiceUpdated, &Reporter::onCacheChanged);
    sub(model::OnServiceDeleted, &Reporter::onCacheChanged);
    sub(model::OnRoutedClusterReturned, &Reporter::onRecoverAllChanged);
    sub(model::OnInstanceLocalValueCreated, &Reporter::insertCircuitBreakStatus);
    sub(model::OnServiceLocalValueCreated, &Reporter::createSvcLocalValue);
  }
  // The threshold does not change after Init, so both reason texts are made once. With a threshold
  // of 0.5 the first reads "available instances ratio less than or equal to 0.50".
  const double percent = ctx.Config->GetConsumer()->GetServiceRouter()->GetPercentOfMinInstances();
  recoverAllStartReason_ = fmt::format("available instances ratio less than or equal to {:.2f}", percent);
  recoverAllEndReason_ = fmt::format("available instances ratio greater than {:.2f}", percent);
  return cx_common::Ok();
}

cx_common::Status Reporter::Start() {
  // Nothing starts before Init, and an existing uploader_ makes a second call do nothing, so there
  // is never a second pair of tickers draining the same lists.
  if (!run_ || uploader_) return cx_common::Ok();
  // Two tickers on the one run context: the report every interval, the clean-up of idle
  // recover-all records every kKeyExpireDuration, each from its own start.
  const cx_common::ContextPtr ctx = run_->GetContext();
  cleaner_ = std::make_unique<cx_common::Ticker>(
      ctx, kKeyExpireDuration, [this] { runGuarded([this] { cleanExpiredClusterRecoverAllRecord(); }); },
      cx_common::Ticker::Options{.clock = clock_, .name = "cleanExpiredClusterRecoverAllRecord of serviceInfo stat_monitor"});
  uploader_ = std::make_unique<cx_common::Ticker>(
      ctx, cfg_.ReportInterval.value_or(kDefaultReportInterval), [this] { runGuarded([this] { ReportCycle(); }); },
      cx_common::Ticker::Options{.clock = clock_, .name = "uploadStatusHistory of serviceInfo stat_monitor", .atEnd = [] {
        Write(BaseLog(), log::InfoLog, "uploadStatusHistory of serviceInfo stat_monitor has been terminated");
      }});
  return cx_common::Ok();
}

// Ends the shared run context first, so both tickers are told to finish, then stops each one. The
// null checks let it run on a reporter that was never initialised or started, as the destructor
// may do.
cx_common::Status Reporter::Destroy() {
  if (run_) (void)run_->Destroy();
  if (cleaner_) cleaner_->Stop();
  if (uploader_) uploader_->Stop();
  return cx_common::Ok();
}

// A standard exception ends only the pass it came from: it is logged here and does not reach the
// ticker, so later ticks still run.
void Reporter::runGuarded(const std::function<void()>& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    Write(BaseLog(), log::ErrorLog, "uploadStatusHistory of serviceInfo stat_monitor failed: {}", e.what());
  }
}

// ---- recording cache changes ------------------------------------------------------

std::shared_ptr<statusHistory> Reporter::historyOf(const model::ServiceKey& key, cx_common::WallTime now) {
  // The time matters only when the key has no history yet; an existing history is returned
  // unchanged. LoadOrStore resolves two events racing to create it.
  if (auto found = statusMap_.Load(key)) return *found;
  return statusMap_.LoadOrStore(key, std::make_shared<statusHistory>(now)).first;
}

std::shared_ptr<meshStatusHistory> Reporter::meshHistoryOf(const meshKey& key, cx_common::WallTime now) {
  // Same scheme as historyOf, keyed by mesh id and resource type instead of service.
  if (auto found = meshStatusMap_.Load(key)) return *found;
  return meshStatusMap_.LoadOrStore(key, std::make_shared<meshStatusHistory>(now)).first;
}

// A deletion is described by its old value, other events by their new one; a value that is absent
// or not initialised is ignored. The type of the value selects the recorder. The clock is read
// once, so all lists touched by one event carry the same time. Every path returns Ok, so recording
// never refuses a cache event.
cx_common::Status Reporter::onCacheChanged(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = model::ServiceEventObjectOf(event);
  if (obj == nullptr) return cx_common::Ok();
  const bool deleted = event.EventType == model::OnServiceDeleted;
  const model::RegistryValue* value = RegistryValueOf(deleted ? obj->OldValue : obj->NewValue);
  if (value == nullptr || !value->IsInitialized()) return cx_common::Ok();
  const cx_common::WallTime now = clock_->WallNow();
  switch (value->GetType()) {
    case model::EventInstances:
      recordInstances(event, *obj, now);
      break;
    case model::EventRouting:
      recordRule(event, *obj, routingStatus, now);
      break;
    case model::EventRateLimiting:
      recordRule(event, *obj, rateLimitStatus, now);
      break;
    case model::EventMeshConfig:
      recordMesh(event, *obj, now);
      break;
    default:
      break;
  }
  return cx_common::Ok();
}

void Reporter::recordInstances(const model::PluginEvent& event, const model::ServiceEventObject& obj,
                               cx_common::WallTime now) {
  const model::ServiceInstances* before = model::ServiceInstancesOf(obj.OldValue);
  const model::ServiceInstances* after = model::ServiceInstancesOf(obj.NewValue);
  // A deletion may come without a new list, so the service name is then taken from the old one.
  const model::ServiceInstances* named = after != nullptr ? after : before;
  if (named == nullptr) return;
  const model::ServiceKey key{named->GetNamespace(), named->GetService()};
  InstancesDifference d = calculateInstancesChange(event.EventType, before, after);
  // The level is checked once up front, so that the loops over all changed instances cost nothing
  // when info logging is off.
  if (log::Logger* l = BaseLog(); l != nullptr && l->IsLevelEnabled(log::InfoLog)) {
    const std::string svc = key.String();
    l->Infof("service instances of {} change, oldRevision {}, newRevision {}, oldCount {}, newCount {}", svc,
             d.oldRevision, d.newRevision, d.change.old_count(), d.change.new_count());
    for (const auto& i : d.change.added_instances())
      l->Infof("add instance of {}: {}:{}, status: {}", svc, i.host(), i.port(), i.info());
    for (const auto& i : d.change.modified_instances())
      l->Infof("modify instance of {}: {}:{}, status: {}", svc, i.host(), i.port(), i.info());
    for (const auto& i : d.change.deleted_instances())
      l->Infof("delete instance of {}: {}:{}, status: {}", svc, i.host(), i.port(), i.info());
  }
  // The change is moved into the list node, so the log lines above have to come before this. A
  // deletion is stored with an empty revision through AppendDeletion, which marks the history as
  // ended for the report.
  std::shared_ptr<statusHistory> history = historyOf(key, now);
  statusList& list = history->histories[serviceStatus];
  if (event.EventType == model::OnServiceDeleted) {
    list.AppendDeletion(instancesChangeData{std::string(), std::move(d.change)}, now);
  } else {
    list.Append(instancesChangeData{d.newRevision, std::move(d.change)}, now);
  }
  // Stored after the append with release order and read with acquire order in sendStatusToMonitor,
  // which measures the age of a finished history from it.
  history->lastUpdateTime.store(UnixNanos(now), std::memory_order_release);
}

// Records a routing or rate limit change under the given history index. It relies on
// onCacheChanged having found a value for this event: the pointer is dereferenced without another
// check.
void Reporter::recordRule(const model::PluginEvent& event, const model::ServiceEventObject& obj, size_t index,
                          cx_common::WallTime now) {
  const bool deleted = event.EventType == model::OnServiceDeleted;
  const model::RegistryValue* value = RegistryValueOf(deleted ? obj.OldValue : obj.NewValue);
  const model::ServiceKey key = KeyOf(*value, obj.SvcEventKey.Key);
  std::shared_ptr<statusHistory> history = historyOf(key, now);
  statusList& list = history->histories[index];
  if (deleted) {
    list.AppendDeletion(std::string(), now);
  } else {
    list.Append(value->GetRevision(), now);
  }
  if (index == routingStatus) {
    history->lastUpdateTime.store(UnixNanos(now), std::memory_order_release);
    return;
  }
  // The event's difference, when there is one, names the individual rules that changed. Without it
  // only the revision of the whole rule set is recorded.
  const auto* diff = std::any_cast<model::RateLimitDiffInfo>(&obj.DiffInfo);
  if (diff == nullptr) return;
  // Each rule has its own list under its id, created at its first change. A deletion is appended
  // rather than removing the list, so that it can still be reported; sendStatusToMonitor drops the
  // list afterwards.
  for (const auto& [id, change] : diff->UpdatedRules) ListOf(history->rateLimitRules, id)->Append(change.NewRevision, now);
  for (const auto& [id, old] : diff->DeletedRules) ListOf(history->rateLimitRules, id)->AppendDeletion(std::string(), now);
}

// Needs the difference as well as the value, because the mesh id and resource type come from the
// difference and not from the event's service key. As in recordRule, the value was checked by
// onCacheChanged.
void Reporter::recordMesh(const model::PluginEvent& event, const model::ServiceEventObject& obj, cx_common::WallTime now) {
  const auto* diff = std::any_cast<model::MeshResourceDiffInfo>(&obj.DiffInfo);
  // The cache's expiry deletes a mesh configuration without a difference: nothing names the
  // history it would belong to.
  if (diff == nullptr) {
    Write(BaseLog(), log::DebugLog, "mesh config event of {} without resource difference, not recorded",
          obj.SvcEventKey.Key.String());
    return;
  }
  const bool deleted = event.EventType == model::OnServiceDeleted;
  const model::RegistryValue* value = RegistryValueOf(deleted ? obj.OldValue : obj.NewValue);
  // One history per mesh and resource type, so two types of the same mesh are recorded and expire
  // apart.
  std::shared_ptr<meshStatusHistory> history = meshHistoryOf(meshKey{diff->MeshID, diff->ResourceType}, now);
  if (deleted) {
    history->history.AppendDeletion(std::string(), now);
  } else {
    history->history.Append(value->GetRevision(), now);
  }
  // Besides the revision of the whole configuration, each named resource keeps its own list of
  // changes, with deletions appended as in recordRule.
  for (const auto& [name, change] : diff->UpdatedResources) ListOf(history->meshResources, name)->Append(change.NewRevision, now);
  for (const auto& [name, old] : diff->DeletedResources) ListOf(history->meshResources, name)->AppendDeletion(std::string(), now);
}

// ---- breakers and recover-all -----------------------------------------------------

cx_common::Status Reporter::insertCircuitBreakStatus(const model::PluginEvent& event) {
  // The event may carry the local value as a raw or a shared pointer, to the default class or to
  // its interface. any_cast needs the exact type, so each form is tried; an unknown one leaves lv
  // null and the event is ignored.
  model::local::InstanceLocalValue* lv = nullptr;
  if (const auto* p = std::any_cast<model::local::DefaultInstanceLocalValue*>(&event.EventObject)) lv = *p;
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::DefaultInstanceLocalValue>>(&event.EventObject)) lv = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::InstanceLocalValue>>(&event.EventObject)) lv = p->get();
  // Gives the new instance an empty breaker list under this plugin's id. ReportStat and
  // sendCircuitBreakHistory look it up by the same id; an instance without it has its breaker
  // changes left out.
  if (lv != nullptr) lv->SetExtendedData(ID(), std::make_shared<statusList>());
  return cx_common::Ok();
}

// The counterpart for services: attaches the map that holds the per-cluster recover-all checks and
// the service's list of recover-all changes. recoverAllMapOf finds it again by the plugin id.
cx_common::Status Reporter::createSvcLocalValue(const model::PluginEvent& event) {
  model::local::ServiceLocalValue* lv = nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::DefaultServiceLocalValue>>(&event.EventObject)) lv = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::ServiceLocalValue>>(&event.EventObject)) lv = p->get();
  if (const auto* p = std::any_cast<model::local::DefaultServiceLocalValue*>(&event.EventObject)) lv = *p;
  if (lv != nullptr) lv->SetServiceDataByPluginId(ID(), std::make_shared<serviceRecoverAllMap>());
  return cx_common::Ok();
}

// Only the cache's own protobuf-backed list leads to a service local value; any other kind of list
// gives null, and callers then skip the service. The shared pointer returned keeps the map alive
// for the caller.
std::shared_ptr<serviceRecoverAllMap> Reporter::recoverAllMapOf(const model::ServiceInstances& instances) const {
  const auto* cached = dynamic_cast<const model::pb::ServiceInstancesInProto*>(&instances);
  if (cached == nullptr || !cached->GetServiceLocalValue()) return nullptr;
  std::any data = cached->GetServiceLocalValue()->GetServiceDataByPluginId(ID());
  if (auto* p = std::any_cast<std::shared_ptr<serviceRecoverAllMap>>(&data)) return *p;
  return nullptr;
}

// Handles breaker statistics only; other metric types pass with Ok. The call happens after the
// breaker has changed: the new status is read from the instance's local value and the previous one
// from the gauge. A missing local value or current status means there is nothing to record and is
// not an error.
cx_common::Status Reporter::ReportStat(model::MetricType type, const model::InstanceGauge& gauge) {
  if (type != model::CircuitBreakStat) return cx_common::Ok();
  if (auto st = gauge.Validate(); !st) return st;
  model::InstancePtr instance = gauge.GetCalledInstance();
  auto lv = localregistry::GetInstanceLocalValue(registry_, *instance);
  if (!lv) return cx_common::Ok();
  model::CircuitBreakerStatusPtr current = lv->GetCircuitBreakerStatus();
  if (!current) return cx_common::Ok();
  // No status in the gauge means this is the instance's first. So none followed by 1 gives
  // CloseToOpen, and 1 followed by 2 gives OpenToHalfOpen.
  std::optional<int> previous;
  if (model::CircuitBreakerStatusPtr pre = gauge.GetCircuitBreakerStatus()) previous = static_cast<int>(pre->GetStatus());
  auto change = createCircuitBreakNode(static_cast<int>(current->GetStatus()), previous);
  // A pair that cannot follow each other goes back to the caller as an invalid argument, and
  // nothing is appended.
  if (!change) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeAPIInvalidArgument, change.error(), "invalid circuitbreak status change"));
  }
  if (statusListPtr list = ListIn(lv->GetExtendedData(ID()))) {
    list->Append(circuitBreakNode{*change, current->GetCircuitBreaker()}, clock_->WallNow());
  }
  return cx_common::Ok();
}

// Runs for each routed cluster that is returned and keeps a two-state switch per cluster: limited
// instances turn recover-all on, enough instances turn it off. Only a flip of the switch is
// recorded, so the list holds starts and ends rather than one entry per lookup. Events without a
// cluster, instance list or attached map are ignored.
cx_common::Status Reporter::onRecoverAllChanged(const model::PluginEvent& event) {
  const model::Cluster* cluster = nullptr;
  if (const auto* p = std::any_cast<model::ClusterPtr>(&event.EventObject)) cluster = p->get();
  if (const auto* p = std::any_cast<model::ClusterConstPtr>(&event.EventObject)) cluster = p->get();
  if (cluster == nullptr) return cx_common::Ok();
  std::shared_ptr<model::ServiceClusters> clusters = cluster->GetClusters();
  std::shared_ptr<const model::ServiceInstances> instances = clusters ? clusters->GetServiceInstances() : nullptr;
  if (!instances) return cx_common::Ok();
  std::shared_ptr<serviceRecoverAllMap> records = recoverAllMapOf(*instances);
  if (!records) return cx_common::Ok();
  const model::ClusterKey& key = cluster->GetClusterKey();
  const cx_common::WallTime wallNow = clock_->WallNow();
  const int64_t now = UnixNanos(wallNow);
  // The check is found or created per cluster key. Its text joins the metadata and location parts
  // with "-", so a cluster with neither is shown as just "-".
  std::shared_ptr<clusterRecoverAllCheck> check;
  if (auto found = records->clusterRecords.Load(key)) {
    check = *found;
  } else {
    check = records->clusterRecords
                .LoadOrStore(key, std::make_shared<clusterRecoverAllCheck>(
                                      key.ComposeMetaNeedToMatch + "-" + key.ComposeLocationValue, now))
                .first;
  }
  auto printRecoverAllCluster = [&](std::string_view what) {
    log::Logger* l = BaseLog();
    if (l == nullptr || !l->IsLevelEnabled(log::InfoLog)) return;
    // A missing cluster value leaves the four texts empty; the line is still written.
    std::shared_ptr<model::ClusterValue> value = cluster->GetClusterValue();
    std::string all, selectable, available, healthy;
    if (value) {
      all = value->allInstances.String();
      // Shows the selectable set without unhealthy instances if it has any weight, otherwise the
      // full selectable set.
      selectable = value->selectableInstancesWithoutUnhealthy.TotalWeight() > 0
                       ? value->selectableInstancesWithoutUnhealthy.String()
                       : value->selectableInstances.String();
      available = value->availableInstances.String();
      healthy = value->healthyInstances.String();
    }
    const model::ServiceKey svc{instances->GetNamespace(), instances->GetService()};
    l->Infof("cluster {} of service {} recover all {}, allInstances: {}, selectableInstances: {}, availableInstances: {}, "
             "healthyInstances: {}",
             key.String(), svc.String(), what, all, selectable, available, healthy);
  };
  // expected holds the state opposite to the wanted one, so the exchange succeeds only on a real
  // change. When several threads see the same limited cluster at once, one of them moves it from
  // NoRecoverAll to RecoverAll and appends the Start; the others fail the exchange and append
  // nothing.
  uint32_t expected = cluster->HasLimitedInstances ? NoRecoverAll : RecoverAll;
  if (cluster->HasLimitedInstances) {
    if (check->currentStatus.compare_exchange_strong(expected, RecoverAll, std::memory_order_acq_rel)) {
      records->changeList.Append(recoverAllChange{v1::Start, check->clusterInfo, recoverAllStartReason_}, wallNow);
      printRecoverAllCluster("starts");
    }
  } else if (check->currentStatus.compare_exchange_strong(expected, NoRecoverAll, std::memory_order_acq_rel)) {
    records->changeList.Append(recoverAllChange{v1::End, check->clusterInfo, recoverAllEndReason_}, wallNow);
    printRecoverAllCluster("stops");
  }
  // Refreshed on each event, flip or not, because the clean-up judges by this time whether the
  // cluster is still in use.
  check->lastCheckTime.store(now, std::memory_order_release);
  return cx_common::Ok();
}

// Walks the cached services and forgets the checks of clusters that have not been returned for
// longer than kKeyExpireDuration, so keys no longer in use do not pile up. Services without a
// usable, non-empty instance list are passed over.
void Reporter::cleanExpiredClusterRecoverAllRecord() {
  if (registry_ == nullptr) return;
  const int64_t now = UnixNanos(clock_->WallNow());
  const int64_t expire = std::chrono::duration_cast<nanoseconds>(kKeyExpireDuration).count();
  for (const model::ServiceKey& key : registry_->GetServices()) {
    auto instances = registry_->GetInstances(key, false, true);
    if (!instances || !instances->IsInitialized() || instances->GetInstances().empty()) continue;
    std::shared_ptr<serviceRecoverAllMap> records = recoverAllMapOf(*instances);
    if (!records) continue;
    records->clusterRecords.Range([&](const model::ClusterKey& cluster, const std::shared_ptr<clusterRecoverAllCheck>& check) {
      // Only the check goes; changes already recorded in changeList stay there until they are
      // reported. A cluster that is returned again gets a new check from onRecoverAllChanged.
      if (check->lastCheckTime.load(std::memory_order_acquire) + expire < now) {
        Write(BaseLog(), log::DebugLog, "clean expired clusterKey {} of {}\n", cluster.String(), key.String());
        records->clusterRecords.Delete(cluster);
      }
      return true;
    });
  }
}

// ---- the report cycle --------------------------------------------------------------

v1::SDKToken Reporter::sdkToken() const {
  // Without a value context an empty token is used. The address is taken from the connection
  // manager only if the token has none, so an address already set is kept.
  v1::SDKToken token = basereporter::ToMonitorToken(globalCtx_ != nullptr ? basereporter::TokenOf(*globalCtx_) : model::SDKToken{});
  if (token.ip().empty() && connectionManager_ != nullptr) token.set_ip(connectionManager_->GetClientInfo().GetIPString());
  return token;
}

// Fills the cycle with a connection, a stub and three open streams, or leaves it with none of
// them: a failure at a later step releases what the earlier ones obtained. ReportCycle can
// therefore go on after an error without cleaning up.
cx_common::Status Reporter::connectToMonitor(Cycle& cycle) {
  if (connectionManager_ == nullptr) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no connection manager");
  auto conn = connectionManager_->GetConnection(kReportStatusOp, config::kMonitorCluster, false);
  if (!conn) {
    Write(ReportLog(), log::ErrorLog, "fail to connect to monitor, err: {}", conn.error().Text());
    return std::unexpected(conn.error());
  }
  cycle.connection = *conn;
  // The error passed in belongs to a local result and not to the cycle, so it is still valid after
  // closeConnection has emptied the cycle.
  auto fail = [&](const cx_common::Error& e) {
    closeConnection(cycle);
    return cx_common::Status(std::unexpected(e));
  };
  auto client = basereporter::Reporter::NewMonitorClient(*cycle.connection);
  if (!client) {
    Write(ReportLog(), log::ErrorLog, "fail to create stream to report sdk cache, err: {}", client.error().Text());
    return fail(client.error());
  }
  cycle.client = std::move(*client);
  auto cache = MonitorStream<v1::ServiceInfo>::Open(*cycle.client, &v1::GrpcAPI::Stub::CollectSDKCache, "CollectSDKCache",
                                                    cycle.timeout, signer_);
  if (!cache) {
    Write(ReportLog(), log::ErrorLog, "fail to create stream to report sdk cache, err: {}", cache.error().Text());
    return fail(cache.error());
  }
  cycle.cacheClient = *cache;
  auto cb = MonitorStream<v1::ServiceCircuitbreak>::Open(*cycle.client, &v1::GrpcAPI::Stub::CollectCircuitBreak,
                                                         "CollectCircuitBreak", cycle.timeout, signer_);
  if (!cb) {
    Write(ReportLog(), log::ErrorLog, "fail to create stream to report circuitbreak status, err: {}, monitor server is {}",
          cb.error().Text(), cycle.Server());
    return fail(cb.error());
  }
  cycle.circuitBreakClient = *cb;
  auto mesh = MonitorStream<v1::MeshResourceInfo>::Open(*cycle.client, &v1::GrpcAPI::Stub::CollectMeshResource,
                                                        "CollectMeshResource", cycle.timeout, signer_);
  if (!mesh) {
    Write(ReportLog(), log::ErrorLog, "fail to create stream to report mesh config status, err: {}, monitor server is {}",
          mesh.error().Text(), cycle.Server());
    return fail(mesh.error());
  }
  cycle.meshClient = *mesh;
  return cx_common::Ok();
}

// Copes with a partly filled cycle, since connectToMonitor also calls it when only some of the
// streams exist. Each member is reset, so a second call would find nothing to do.
void Reporter::closeConnection(Cycle& cycle) {
  // Every record was answered already: the sending sides close, then the contexts end.
  if (cycle.cacheClient) cycle.cacheClient->CloseSend();
  if (cycle.circuitBreakClient) cycle.circuitBreakClient->CloseSend();
  if (cycle.meshClient) cycle.meshClient->CloseSend();
  if (cycle.cacheClient) cycle.cacheClient->Cancel();
  if (cycle.circuitBreakClient) cycle.circuitBreakClient->Cancel();
  if (cycle.meshClient) cycle.meshClient->Cancel();
  cycle.cacheClient.reset();
  cycle.circuitBreakClient.reset();
  cycle.meshClient.reset();
  // The stub goes after its streams and the connection last. Release takes the same operation name
  // that GetConnection was given.
  cycle.client.reset();
  if (cycle.connection) {
    cycle.connection->Release(kReportStatusOp);
    cycle.connection.reset();
  }
}

// One pass of the uploader: connect, report services, then breakers and recover-all, then mesh
// resources, and close. The cycle lives on the stack, so no connection or stream is carried over
// to the next pass.
void Reporter::ReportCycle() {
  Cycle cycle;
  // The report interval also serves as the timeout handed to the streams.
  cycle.timeout = cfg_.ReportInterval.value_or(kDefaultReportInterval);
  cycle.uploadToMonitor = true;
  // A failed connection does not end the pass. The histories are still drained and written to the
  // statistics log, with sending switched off.
  if (auto st = connectToMonitor(cycle); !st) {
    Write(ReportLog(), log::ErrorLog, "fail to connect to monitor to report service info, error {}", st.error().Text());
    cycle.uploadToMonitor = false;
  }
  cycle.token = sdkToken();
  statusMap_.Range([&](const model::ServiceKey& key, const std::shared_ptr<statusHistory>& history) {
    // The send function decides by its return value whether the history may leave the map.
    // Returning true from the callback keeps Range going to the next key.
    if (sendStatusToMonitor(cycle, key, *history)) statusMap_.Delete(key);
    return true;
  });
  sendCircuitBreakHistory(cycle);
  meshStatusMap_.Range([&](const meshKey& key, const std::shared_ptr<meshStatusHistory>& history) {
    if (sendMeshStatusToMonitor(cycle, key, *history)) meshStatusMap_.Delete(key);
    return true;
  });
  // After a failed connect nothing is held any more, because connectToMonitor has already released
  // it.
  if (cycle.uploadToMonitor) closeConnection(cycle);
}

// Builds and sends one record for a service and returns true when its history can be dropped. The
// three lists are drained first, since both the record and that decision depend on their counts
// and sequence numbers.
bool Reporter::sendStatusToMonitor(Cycle& cycle, const model::ServiceKey& key, statusHistory& history) {
  DrainedNodes instances = history.histories[serviceStatus].Drain();
  DrainedNodes routing = history.histories[routingStatus].Drain();
  DrainedNodes rateLimit = history.histories[rateLimitStatus].Drain();
  const int64_t now = UnixNanos(clock_->WallNow());
  const int64_t expire = std::chrono::duration_cast<nanoseconds>(kKeyExpireDuration).count();
  // A finished history goes once it is old enough, also in a cycle with nothing to send: the
  // last report of a deleted service may come before its entry is old enough to go.
  const bool removable = instances.Seq() == 0 && routing.Seq() == 0 && rateLimit.Seq() == 0 &&
                         history.lastUpdateTime.load(std::memory_order_acquire) + expire <= now;
  if (instances.Count() == 0 && routing.Count() == 0 && rateLimit.Count() == 0) return removable;
  v1::ServiceInfo info;
  info.set_id(NewRecordID());
  *info.mutable_sdk_token() = cycle.token;
  info.set_namespace_(key.Namespace);
  info.set_service(key.Service);
  info.set_instance_eliminated(instances.Seq() == 0);
  info.set_routing_eliminated(routing.Seq() == 0);
  info.set_rate_limit_eliminated(rateLimit.Seq() == 0);
  // A mutable_ accessor creates the submessage it returns, so each history is touched only when it
  // has entries; otherwise the record would carry empty ones.
  if (instances.Count() > 0) fillInstancesChange(instances, info.mutable_instances_history());
  if (routing.Count() > 0) fillRevisions(routing, info.mutable_routing_history()->mutable_revision());
  // recordRule appends to the overall rate limit list before it appends to the lists of single
  // rules, so those are visited only when the overall list has entries.
  if (rateLimit.Count() > 0) {
    fillRevisions(rateLimit, info.mutable_rate_limit_history()->mutable_revision());
    history.rateLimitRules.Range([&](const std::string& id, const statusListPtr& list) {
      DrainedNodes rule = list->Drain();
      if (rule.Count() > 0) {
        v1::SingleRateLimitRuleHistory* h = info.add_single_rate_limit_histories();
        h->set_rule_id(id);
        fillRevisions(rule, h->mutable_revision());
      }
      // The deletion is in the record by now, so the rule's list can go. If the id appears again,
      // ListOf starts a new list.
      if (rule.Seq() == 0) history.rateLimitRules.Delete(id);
      return true;
    });
  }
  // Logged before the connection is looked at, so the statistics log has the record even when it
  // cannot be sent.
  Write(StatLog(), log::InfoLog, "sdk cache stat:{}", ServiceInfoText(info));
  if (!cycle.uploadToMonitor || !cycle.cacheClient) {
    Write(ReportLog(), log::WarnLog, "Skip to report sdk cache to monitor for connection problem, id: {}", info.id());
    // Keeps the history in the map for now, even an expired one; a later pass with nothing to send
    // returns removable and lets it go.
    return false;
  }
  Exchange x = SendAndReceive(*cycle.cacheClient, info);
  // A send error is logged by itself; the reply is judged separately below, so one failed exchange
  // can produce two lines.
  if (x.sendError) {
    Write(ReportLog(), log::ErrorLog, "fail to report sdk cache, id: {}, err {}, monitor server is {}", info.id(),
          x.sendError->Text(), cycle.Server());
  }
  if (x.accepted) {
    Write(ReportLog(), log::InfoLog, "Success to report sdk cache, resp is {}, monitor server is {}", ReplyOrNil(x),
          cycle.Server());
  } else {
    Write(ReportLog(), log::ErrorLog, "fail to report sdk cache, resp is {}, err is {}, monitor server is {}",
          ReplyOrNil(x), ErrOrNil(x), cycle.Server());
  }
  // Depends on the end and the age of the history alone, not on the monitor's answer.
  return removable;
}

// The mesh counterpart of sendStatusToMonitor: one list for the whole configuration decides
// whether a record is made, and the lists of single resources are added to it.
bool Reporter::sendMeshStatusToMonitor(Cycle& cycle, const meshKey& key, meshStatusHistory& history) {
  DrainedNodes drained = history.history.Drain();
  const int64_t now = UnixNanos(clock_->WallNow());
  const int64_t expire = std::chrono::duration_cast<nanoseconds>(kKeyExpireDuration).count();
  // As for services: a finished mesh history goes once old enough, sent or not.
  const bool removable = drained.Seq() == 0 && history.lastUpdateTime + expire <= now;
  // recordMesh appends to this list before the lists of single resources, so when it is empty they
  // are not visited.
  if (drained.Count() == 0) return removable;
  v1::MeshResourceInfo info;
  info.set_id(NewRecordID());
  *info.mutable_sdk_token() = cycle.token;
  info.set_type_url(key.typeUrl);
  info.set_mesh_id(key.meshID);
  fillRevisions(drained, info.mutable_revision());
  info.set_mesh_config_deleted(drained.Seq() == 0);
  history.meshResources.Range([&](const std::string& name, const statusListPtr& list) {
    DrainedNodes res = list->Drain();
    if (res.Count() > 0) {
      v1::SingleMeshResourceRuleHistory* h = info.add_single_mesh_resource_history();
      h->set_name(name);
      fillRevisions(res, h->mutable_revision());
      // Set per resource, apart from the flag of the whole configuration above: one resource can
      // be deleted while its mesh configuration lives on.
      h->set_mesh_resource_deleted(res.Seq() == 0);
    }
    // As with rate limit rules, a deleted resource loses its list once the deletion is in the
    // record.
    if (res.Seq() == 0) history.meshResources.Delete(name);
    return true;
  });
  Write(StatLog(), log::InfoLog, "sdk mesh cache stat:{}", MeshResourceInfoText(info));
  if (!cycle.uploadToMonitor || !cycle.meshClient) {
    Write(ReportLog(), log::WarnLog, "Skip to report sdk mesh cache to monitor for connection problem, id: {}", info.id());
    return false;
  }
  Exchange x = SendAndReceive(*cycle.meshClient, info);
  if (x.sendError) {
    Write(ReportLog(), log::ErrorLog, "fail to report sdk cache, id: {}, err {}, monitor server is {}", info.id(),
          x.sendError->Text(), cycle.Server());
  }
  if (x.accepted) {
    Write(ReportLog(), log::InfoLog, "Success to report sdk mesh cache, resp is {}, monitor server is {}", ReplyOrNil(x),
          cycle.Server());
  } else {
    Write(ReportLog(), log::ErrorLog, "fail to report sdk mesh cache, resp is {}, err is {}, monitor server is {}",
          ReplyOrNil(x), ErrOrNil(x), cycle.Server());
  }
  return removable;
}

// Builds one record per cached service out of its recover-all changes and the breaker changes of
// its instances. Unlike the other two reports it has no map of its own: the lists hang on the
// cache's local values, so it walks the registry to find them.
void Reporter::sendCircuitBreakHistory(Cycle& cycle) {
  if (registry_ == nullptr) {
    Write(BaseLog(), log::WarnLog, "sendCircuitBreakHistory: registry not ready, wait for next period");
    return;
  }
  for (const model::ServiceKey& key : registry_->GetServices()) {
    auto instances = registry_->GetInstances(key, false, true);
    if (!instances || !instances->IsInitialized() || instances->GetInstances().empty()) continue;
    v1::ServiceCircuitbreak report;
    if (std::shared_ptr<serviceRecoverAllMap> records = recoverAllMapOf(*instances)) {
      DrainedNodes drained = records->changeList.Drain();
      for (const statusNode* n : drained.Nodes()) {
        // A node's data is a variant, and only recover-all changes belong in this part; a node of
        // another kind is skipped.
        const auto* change = std::get_if<recoverAllChange>(&n->changeData);
        if (change == nullptr) continue;
        v1::RecoverAllChange* r = report.add_recover_all();
        *r->mutable_time() = TimestampOf(n->changeTime);
        r->set_instance_info(change->clusterInfo);
        r->set_change(change->statusChange);
        r->set_reason(change->reason);
      }
    }
    for (const model::InstancePtr& inst : instances->GetInstances()) {
      if (!inst) continue;
      // Looks the instance up again by its id and works with the one the list's index returns, for
      // the local value as well as for host and port.
      model::InstancePtr indexed = instances->GetInstance(inst->GetId());
      if (!indexed) continue;
      auto lv = registry_->GetInstanceLocalValue(*indexed);
      statusListPtr list = lv ? ListIn(lv->GetExtendedData(ID())) : nullptr;
      if (!list) continue;
      DrainedNodes drained = list->Drain();
      // Most passes find no breaker change for an instance, and leaving here avoids an entry with
      // an address and no changes.
      if (drained.Count() == 0) continue;
      v1::CircuitbreakHistory* h = report.add_instance_circuitbreak();
      h->set_ip(indexed->GetHost());
      h->set_port(indexed->GetPort());
      for (const statusNode* n : drained.Nodes()) {
        const auto* change = std::get_if<circuitBreakNode>(&n->changeData);
        if (change == nullptr) continue;
        v1::CircuitbreakChange* c = h->add_changes();
        *c->mutable_time() = TimestampOf(n->changeTime);
        c->set_change(change->status);
        c->set_reason(change->reason);
        c->set_change_seq(n->changeSeq);
      }
    }
    // A service without changes gets no record: no id is made, nothing is logged and nothing is
    // sent.
    if (report.recover_all().empty() && report.instance_circuitbreak().empty()) continue;
    report.set_id(NewRecordID());
    *report.mutable_sdk_token() = cycle.token;
    report.set_namespace_(key.Namespace);
    report.set_service(key.Service);
    Write(StatLog(), log::InfoLog, "circuitbreak status record:{}", ServiceCircuitbreakText(report));
    // All services share the one stream, so when it is missing none of the rest could be sent
    // either. The current service has already been drained and is in the statistics log.
    if (!cycle.uploadToMonitor || !cycle.circuitBreakClient) {
      Write(ReportLog(), log::WarnLog, "Skip to report circuitbreak status to monitor for connection problem, id: {}",
            report.id());
      // The services not visited yet keep their records for the next cycle.
      return;
    }
    // Waits for the reply before going on to the next service. A refused or failed record is
    // logged and the loop continues.
    Exchange x = SendAndReceive(*cycle.circuitBreakClient, report);
    if (x.sendError) {
      Write(ReportLog(), log::ErrorLog, "fail to report circuitbreak status, id: {}, err {}\uFF0C monitor server is {}",
            report.id(), x.sendError->Text(), cycle.Server());
    }
    if (x.accepted) {
      Write(ReportLog(), log::InfoLog, "Success to report circuitbreak status, resp is {}, monitor server is {}",
            ReplyOrNil(x), cycle.Server());
    } else {
      Write(ReportLog(), log::ErrorLog, "fail to report circuitbreak status, resp is {}, err is {}, monitor server is {}",
            ReplyOrNil(x), ErrOrNil(x), cycle.Server());
    }
  }
}

// Registers the reporter together with a factory for its empty settings. The Config made here is
// the type that Init looks for when it casts the plugin section.
void RegisterPlugin(Registry& registry) {
  registry.RegisterConfigurablePlugin<StatReporter, Reporter>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::statreporter::serviceinfo
