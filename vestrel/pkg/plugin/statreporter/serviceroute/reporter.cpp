/*
 * Counts router outcomes per service and uploads them periodically. ReportStat turns a route gauge
 * into a rule key and a result key and adds one in the routeStatData that
 * onServiceLocalValueCreated attached to the service's local value. The ticker created by Start
 * calls uploadRouteRecord, which walks the registry's services, takes each one's counts with
 * getRouteRecord and hands them to sendRecord to be logged and sent. Init must succeed before
 * Start has any effect, since Start needs the base reporter that Init sets.
 */
#include "vestrel/pkg/plugin/statreporter/serviceroute/reporter.h"

#include <any>

#include <fmt/format.h>

#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/local/local_value.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/localregistry/localregistry.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records.h"

namespace vestrel::plugin::statreporter::serviceroute {

using basereporter::MonitorStream;
using network::logs::Write;
using std::chrono::nanoseconds;

namespace {

// The stat logger receives the records themselves; the report logger below receives the progress
// and the failures of sending them.
log::Logger* StatLog() { return log::Loggers(model::Version::kCurrent).GetStatLogger(); }
log::Logger* ReportLog() { return log::Loggers(model::Version::kCurrent).GetStatReportLogger(); }
using log::BaseLog;

// The shifts of h make the result depend on the order of the calls, so a namespace and a service
// name that trade places normally hash differently.
size_t Mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Returns null when the service has no local value or nothing of this type is stored under the
// plugin id. The any must hold exactly a shared_ptr to routeStatData, the type
// onServiceLocalValueCreated stores. The caller gets its own reference, so the counts outlive the
// instance set if need be.
std::shared_ptr<routeStatData> StatDataOf(const model::pb::ServiceInstancesInProto& instances, int32_t id) {
  if (!instances.GetServiceLocalValue()) return nullptr;
  std::any data = instances.GetServiceLocalValue()->GetServiceDataByPluginId(id);
  if (auto* p = std::any_cast<std::shared_ptr<routeStatData>>(&data)) return *p;
  return nullptr;
}

// The record's compact text, member by member.
std::string RecordText(const v1::ServiceRouteRecord& r) {
  std::string out = fmt::format("id:\"{}\"", r.id());
  const v1::SDKToken& t = r.sdk_token();
  out += fmt::format(" sdk_token:{{ip:\"{}\" pid:{} uid:\"{}\" client:\"{}\" version:\"{}\" pod_name:\"{}\" host_name:\"{}\"}}",
                     t.ip(), t.pid(), t.uid(), t.client(), t.version(), t.pod_name(), t.host_name());
  out += fmt::format(" namespace:\"{}\" service:\"{}\" time:{{seconds:{} nanos:{}}}", r.namespace_(), r.service(),
                     r.time().seconds(), r.time().nanos());
  for (const v1::RouteRecord& rec : r.records()) {
    out += fmt::format(" records:{{plugin_name:\"{}\"", rec.plugin_name());
    for (const v1::RouteResult& res : rec.results()) {
      out += fmt::format(" results:{{ret_code:\"{}\" period_times:{} route_status:\"{}\" cluster:\"{}\"}}", res.ret_code(),
                         res.period_times(), res.route_status(), res.cluster());
    }
    // The closing `}}}` is the end of the rule_type placeholder plus one literal brace, which
    // closes the `records:{` opened before the loop over the results.
    out += fmt::format(" src_namespace:\"{}\" src_service:\"{}\" rule_type:{}}}", rec.src_namespace(), rec.src_service(),
                       static_cast<int>(rec.rule_type()));
  }
  return out;
}

}  // namespace

// Covers the same fields as the defaulted operator==; a field added to ruleKey should be mixed in
// here too, or keys differing only in it will share a bucket.
size_t ruleKeyHash::operator()(const ruleKey& k) const {
  size_t h = std::hash<int32_t>()(k.plugId);
  h = Mix(h, std::hash<std::string>()(k.srcService.Namespace));
  h = Mix(h, std::hash<std::string>()(k.srcService.Service));
  return Mix(h, std::hash<int>()(static_cast<int>(k.routeRuleType)));
}

size_t resultKeyHash::operator()(const resultKey& k) const {
  size_t h = std::hash<int32_t>()(k.errCode);
  h = Mix(h, std::hash<int>()(static_cast<int>(k.status)));
  return Mix(h, model::ClusterKeyHash()(k.clusterKey));
}

std::string RetCodeName(model::ErrCode code) { return std::string(model::ErrCodeToString(code)); }

std::string ClusterText(const model::ClusterKey& key) {
  return fmt::format("{}-{}-{}-{}-{}-{}", key.ComposeMetaNeedToMatch, key.ComposeMetaNeedToDisMatch, key.ComposeMetaKeysNeed,
                     key.ComposeMetaKeyNoNeed, key.ComposeLocationValue, key.PluginKey);
}

// ---- the counts ----------------------------------------------------------------------

routeStatData::routeStatData() : currentStore(std::make_shared<Generation>()) {}

void routeStatData::putNewStat(const ruleKey& rule, const resultKey& result) {
  // The slot is never null: the constructor fills it and each swap puts in a fresh generation. The
  // loaded reference lives until CountInto returns, and getRouteRecord relies on that when it
  // reads the use count to see whether a router may still be counting.
  CountInto(*currentStore.load(), rule, result);
}

// Both levels try a plain Load first, so the usual case of known keys allocates nothing. When two
// routers miss the same key together, LoadOrStore gives both the entry that ended up in the map,
// and both increments reach one counter.
void routeStatData::CountInto(Generation& generation, const ruleKey& rule, const resultKey& result) {
  std::shared_ptr<ResultMap> results;
  if (auto found = generation.Load(rule)) {
    results = *found;
  } else {
    results = generation.LoadOrStore(rule, std::make_shared<ResultMap>()).first;
  }
  std::shared_ptr<Counter> counter;
  if (auto found = results->Load(result)) {
    counter = *found;
  } else {
    counter = results->LoadOrStore(result, std::make_shared<Counter>(0)).first;
  }
  counter->fetch_add(1, std::memory_order_relaxed);
}

// Counters are lowered but their entries stay in the generation, which is why zeros are skipped. A
// rule enters the result only with its first nonzero count, so an idle service yields an empty map
// and sendRecord can test for that.
RouteCounts routeStatData::Drain(const Generation& generation) {
  RouteCounts out;
  generation.Range([&](const ruleKey& rule, const std::shared_ptr<ResultMap>& results) {
    results->Range([&](const resultKey& result, const std::shared_ptr<Counter>& counter) {
      const uint32_t n = counter->load(std::memory_order_acquire);
      if (n == 0) return true;
      // Example: 5 is read and 2 more arrive before the subtraction; 5 is reported and 2 remains.
      // Storing 0 instead would lose the 2.
      out[rule][result] = n;
      // Counts added between the read and the subtraction stay for the next drain.
      counter->fetch_sub(n, std::memory_order_acq_rel);
      return true;
    });
    return true;
  });
  return out;
}

// Example: the first pass swaps out G0, drains it and keeps it in preStore. The second swaps out
// G1, drains it, then drains G0 again and drops G0 if no router holds it. A generation is thus
// drained at least twice, and a late count in G0 is added to the counts of G1.
RouteCounts routeStatData::getRouteRecord() {
  std::shared_ptr<Generation> old = currentStore.exchange(std::make_shared<Generation>());
  RouteCounts current = Drain(*old);
  RouteCounts previous;
  for (auto it = preStore.begin(); it != preStore.end();) {
    // Out of the slot, a generation gains no new holders: once it is ours alone, no router can
    // count into it any more, and the drain after that takes its last counts.
    const bool unheld = it->use_count() == 1;
    // use_count() by itself orders nothing. The fence pairs with the release of the last router's
    // reference, so that router's increment is visible to the drain that follows.
    std::atomic_thread_fence(std::memory_order_acquire);
    for (auto& [rule, counts] : Drain(**it)) {
      for (const auto& [result, n] : counts) previous[rule][result] += n;
    }
    // Uses the answer taken before the drain. Testing again here could drop a generation whose
    // last router counted and let go after its counter was read, and that count would be lost.
    it = unheld ? preStore.erase(it) : it + 1;
  }
  preStore.push_back(std::move(old));
  // Merges late counts so that each rule and result pair appears once in the record: a rule
  // missing from the current map moves over whole, otherwise 3 current and 2 late become 5.
  for (auto& [rule, counts] : previous) {
    auto it = current.find(rule);
    if (it == current.end()) {
      current.emplace(rule, std::move(counts));
      continue;
    }
    for (const auto& [result, n] : counts) {
      if (n != 0) it->second[result] += n;
    }
  }
  return current;
}

// ---- the reporter ---------------------------------------------------------------

Reporter::~Reporter() { (void)Destroy(); }

// The event object can arrive in three forms. An any holds one type, so at most one cast matches;
// with another type or a null pointer the event is ignored and still answered with Ok. Services
// without this data are skipped by both ReportStat and the upload.
cx_common::Status Reporter::onServiceLocalValueCreated(const model::PluginEvent& event) {
  model::local::ServiceLocalValue* lv = nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::DefaultServiceLocalValue>>(&event.EventObject)) lv = p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<model::local::ServiceLocalValue>>(&event.EventObject)) lv = p->get();
  if (const auto* p = std::any_cast<model::local::DefaultServiceLocalValue*>(&event.EventObject)) lv = *p;
  if (lv != nullptr) lv->SetServiceDataByPluginId(ID(), std::make_shared<routeStatData>());
  return cx_common::Ok();
}

cx_common::Status Reporter::Init(const InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st) return st;
  if (ctx.Plugins != nullptr) {
    ctx.Plugins->RegisterEventSubscriber(model::OnServiceLocalValueCreated,
                                         model::PluginEventHandler{[this](const model::PluginEvent& e) {
                                           return onServiceLocalValueCreated(e);
                                         }});
  }
  std::shared_ptr<config::PluginConfig> record;
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr && ctx.Config->GetGlobal()->GetStatReporter()) {
    record = ctx.Config->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
  }
  // dynamic_cast of a null pointer gives null, so a missing record and one of another type end in
  // the same error.
  const auto* own = dynamic_cast<const Config*>(record.get());
  if (own == nullptr) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt, "config of statReporter serviceRoute must be provided"));
  }
  // Works on a copy, so filling in defaults leaves the shared configuration record as it was.
  cfg_ = *own;
  cfg_.SetDefault();
  if (auto st = cfg_.Verify(); !st) {
    return std::unexpected(
        model::NewSDKError(model::ErrCodeAPIInvalidConfig, st.error(), "invalid config of statReporter serviceRoute"));
  }
  clock_ = cx_common::OrSystemClock(ctx.ValueCtx != nullptr ? ctx.ValueCtx->GetClock() : nullptr);
  std::vector<basereporter::StreamFactory> factories;
  // The only factory, hence stream index 0 throughout this reporter. It reads base_ when a stream
  // is opened, and base_ is set only after InitBaseReporter returns, so it must not be called
  // earlier.
  factories.push_back([this](v1::GrpcAPI::Stub& client) -> cx_common::Result<std::shared_ptr<basereporter::ClientStreamCall>> {
    auto s = MonitorStream<v1::ServiceRouteRecord>::Open(client, &v1::GrpcAPI::Stub::CollectRouteRecord, "CollectRouteRecord",
                                                         cfg_.ReportInterval.value_or(kDefaultReportInterval),
                                                         base_->RecordSigner());
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<basereporter::ClientStreamCall>(*s);
  });
  auto base = basereporter::Reporter::InitBaseReporter(ctx, std::move(factories));
  if (!base) return std::unexpected(base.error());
  base_ = std::move(*base);
  return cx_common::Ok();
}

cx_common::Status Reporter::Start() {
  // base_ is null if Init failed or has not run. A set uploader_ means the task was already
  // created, so a second call adds no second one; as Destroy keeps uploader_, Start does not
  // restart a destroyed reporter either.
  if (!base_ || uploader_) return cx_common::Ok();
  // The callbacks hold a plain `this`; the destructor goes through Destroy, which stops the ticker
  // before the members they use are gone.
  uploader_ = std::make_unique<cx_common::Ticker>(
      base_->RunCtx().GetContext(), cfg_.ReportInterval.value_or(kDefaultReportInterval), [this] { runOnce(); },
      cx_common::Ticker::Options{.clock = clock_, .name = "uploadRouteRecord of statReporter serviceRoute", .atEnd = [this] {
        Write(BaseLog(), log::InfoLog, "{}, uploadRouteRecord of statReporter serviceRoute terminated", GetSDKContextID());
      }});
  return cx_common::Ok();
}

// Runs again from the destructor after an explicit call, so both steps must tolerate being
// repeated. The null tests cover a reporter that was never initialised or started.
cx_common::Status Reporter::Destroy() {
  if (base_) (void)base_->RunCtx().Destroy();
  if (uploader_) uploader_->Stop();
  return cx_common::Ok();
}

void Reporter::runOnce() {
  // Keeps a standard exception of one pass from leaving the ticker's callback; it is logged
  // instead.
  try {
    uploadRouteRecord();
  } catch (const std::exception& e) {
    Write(BaseLog(), log::ErrorLog, "{}, uploadRouteRecord of statReporter serviceRoute failed: {}", GetSDKContextID(),
          e.what());
  }
}

cx_common::Status Reporter::ReportStat(model::MetricType type, const model::InstanceGauge& gauge) {
  if (type != model::RouteStat) return cx_common::Ok();
  const auto* route = dynamic_cast<const servicerouter::RouteGauge*>(&gauge);
  // A gauge that is not a RouteGauge leaves this null as well, so one check and one error cover
  // both a wrong gauge and a wrong instance set.
  const auto* instances =
      route != nullptr ? dynamic_cast<const model::pb::ServiceInstancesInProto*>(route->ServiceInstances.get()) : nullptr;
  if (instances == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt,
                                              "ServiceInstances of route record gauge is not expected type"));
  }
  std::shared_ptr<routeStatData> data = StatDataOf(*instances, ID());
  if (!data) return cx_common::Ok();
  ruleKey rule{route->PluginID, route->SrcService, route->RouteRuleType};
  // A run without a cluster is counted under the default ClusterKey rather than dropped.
  resultKey result{route->RetCode, route->Status, route->Cluster ? route->Cluster->GetClusterKey() : model::ClusterKey{}};
  data->putNewStat(rule, result);
  return cx_common::Ok();
}

// Needs base_, so Init must have succeeded. If the stream cannot be opened, the pass still drains
// every service it finds data for, and the records go to the stat log only.
void Reporter::uploadRouteRecord() {
  Write(ReportLog(), log::InfoLog, "start to upload service route record to monitor");
  bool sending = true;
  if (auto st = base_->CreateStreamWithIndex(0); !st) {
    Write(ReportLog(), log::ErrorLog, "fail to connect monitor, err: {}, skip upload record", st.error().Text());
    sending = false;
  }
  if (localregistry::LocalRegistry* registry = base_->Registry()) {
    for (const model::ServiceKey& key : registry->GetServices()) {
      auto instances = std::dynamic_pointer_cast<const model::pb::ServiceInstancesInProto>(registry->GetInstances(key, false, true));
      if (!instances || !instances->IsInitialized()) continue;
      std::shared_ptr<routeStatData> data = StatDataOf(*instances, ID());
      if (!data) continue;
      sendRecord({instances->GetNamespace(), instances->GetService()}, data->getRouteRecord(), sending);
    }
  }
  if (sending) (void)base_->DestroyStreamWithIndex(0);
  Write(ReportLog(), log::InfoLog, "end upload service route record to monitor");
}

// Builds one record from the drained counts, logs it, then sends it and waits for its reply before
// returning, so each reply is matched with the record just sent.
void Reporter::sendRecord(const model::ServiceKey& service, const RouteCounts& counts, bool sending) {
  if (counts.empty()) return;
  v1::ServiceRouteRecord record;
  record.set_id(basereporter::NewRecordID());
  *record.mutable_sdk_token() = base_->SDKToken();
  if (record.sdk_token().ip().empty()) record.mutable_sdk_token()->set_ip(base_->GetIPString());
  record.set_namespace_(service.Namespace);
  record.set_service(service.Service);
  *record.mutable_time() = serviceinfo::TimestampOf(clock_->WallNow());
  for (const auto& [rule, results] : counts) {
    v1::RouteRecord* r = record.add_records();
    if (Supplier* plugins = base_->Plugins()) {
      // If the plugin cannot be found by id, the name stays unset and the counts are still
      // reported.
      if (auto plugin = plugins->GetPluginById(rule.plugId); plugin && *plugin != nullptr) r->set_plugin_name((*plugin)->Name());
    }
    r->set_src_namespace(rule.srcService.Namespace);
    r->set_src_service(rule.srcService.Service);
    // The number is checked against the protobuf enum first; a value it does not define is sent as
    // Unknown.
    const int type = static_cast<int>(rule.routeRuleType);
    r->set_rule_type(v1::RouteRecord::RuleType_IsValid(type) ? static_cast<v1::RouteRecord::RuleType>(type)
                                                              : v1::RouteRecord::Unknown);
    for (const auto& [result, n] : results) {
      v1::RouteResult* res = r->add_results();
      res->set_ret_code(RetCodeName(result.errCode));
      res->set_period_times(n);
      res->set_route_status(std::string(servicerouter::RouteStatusText(result.status)));
      res->set_cluster(ClusterText(result.clusterKey));
    }
  }
  // Logged before the test of `sending`, so the stat log has the record even when the monitor
  // cannot be reached.
  Write(StatLog(), log::InfoLog, "sdk route record: {}", RecordText(record));
  if (!sending) return;
  auto* stream = base_->GetMonitorStream<v1::ServiceRouteRecord>(0);
  if (stream == nullptr) return;
  // From here on a failure is only logged. getRouteRecord has already subtracted these counts, so
  // no later pass sends them again.
  if (auto st = stream->Send(record); !st) {
    Write(ReportLog(), log::ErrorLog, "fail to send route record of id: {}, err {}", record.id(), st.error().Text());
    return;
  }
  auto reply = stream->Receive();
  if (!reply) {
    Write(ReportLog(), log::ErrorLog, "fail to receive response for route record of id {}, err {}", record.id(),
          reply.error().Text());
    return;
  }
  if (vestrel_server_api::monitor::Accepted(*reply, record.id())) {
    Write(ReportLog(), log::InfoLog, "Success to report route record, resp is {}, monitor server is {}",
          serviceinfo::ReplyText(*reply), base_->GetClientStreamServer(0));
  } else {
    // A reply did arrive, so there is no error object to print and the err field is fixed text.
    Write(ReportLog(), log::ErrorLog, "fail to report route record, resp is {}, err is {}, monitor server is {}",
          serviceinfo::ReplyText(*reply), "<nil>", base_->GetClientStreamServer(0));
  }
}

void RegisterPlugin(Registry& registry) {
  // Init accepts only a record of this Config type, so the factory and the cast in Init must
  // change together.
  registry.RegisterConfigurablePlugin<StatReporter, Reporter>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::statreporter::serviceroute
