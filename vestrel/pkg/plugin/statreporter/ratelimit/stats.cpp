/*
 * Counts rate-limit gauges and builds monitor records from the counts. OnWindowCreated attaches
 * counters to a new window as plugin data, where Intake finds them and adds to them; gauges
 * without a window go to a counter per service. CollectPass visits deleted windows, then live
 * ones, then the services without a rule, drains their counters and makes a record where something
 * was counted. Intake may run during a pass, so the counts are atomic and are drained by
 * subtraction, not by a reset.
 */
#include "vestrel/pkg/plugin/statreporter/ratelimit/stats.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "v1/model/ratelimit.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/service_event.h"
#include "vestrel/pkg/model/uuid.h"

namespace vestrel::plugin::statreporter::ratelimit {

namespace {

namespace mv1 = ::api::v1::model;
using flow::quota::RateLimitWindowImpl;

// The monitor's fields are 32 bits wide: a count goes as its low 32 bits.
uint32_t Low32(int64_t n) { return static_cast<uint32_t>(static_cast<uint64_t>(n)); }

// A logger given by the caller takes precedence over the registry's stat logger.
log::Logger& StatLog(const PassLogs& logs) {
  return logs.stat != nullptr ? *logs.stat : *log::Loggers(model::Version::kCurrent).GetStatLogger();
}


// Anything finer than a millisecond is cut off by the cast.
google::protobuf::Timestamp TimestampOf(const cx_common::Clock& clock) {
  return google::protobuf::util::TimeUtil::MillisecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count());
}

// Appends one name and text pair and leaves an empty text out altogether. The separating space is
// dropped at the start of the output and right after an opening brace, which gives forms such as
// sdk_token {ip: "...". Quotes and backslashes get a backslash in front, so a"b is written as
// a\"b.
void Quoted(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out += out.empty() || out.back() == '{' ? "" : " ";
  out += name;
  out += ": \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

template <typename N>
void Number(std::string& out, std::string_view name, N n) {
  if (n == 0) return;
  out += out.empty() || out.back() == '{' ? "" : " ";
  out += fmt::format("{}: {}", name, n);
}

void Open(std::string& out, std::string_view name) {
  out += out.empty() ? "" : " ";
  out += name;
  out += " {";
}

void Time(std::string& out, const google::protobuf::Timestamp& t) {
  Open(out, "time");
  Number(out, "seconds", t.seconds());
  Number(out, "nanos", t.nanos());
  out += " }";
}

// The unknown mode is left out, as zero numbers and empty texts are.
void Mode(std::string& out, ::v1::LimitMode mode) {
  if (mode == ::v1::UnknownMode) return;
  out += " mode: ";
  out += ::v1::LimitMode_Name(mode);
}

}  // namespace

// Grows a single string, whose last character tells the helpers whether a separator is due. A
// nested message gets its braces only if it is present, and each entry of limit_stats gets a block
// of its own, in which a grant of 5 reads as pass: 5.
std::string RecordText(const ::v1::RateLimitRecord& r) {
  std::string out;
  Quoted(out, "id", r.id());
  if (r.has_sdk_token()) {
    const ::v1::SDKToken& t = r.sdk_token();
    Open(out, "sdk_token");
    Quoted(out, "ip", t.ip());
    Number(out, "pid", t.pid());
    Quoted(out, "uid", t.uid());
    Quoted(out, "client", t.client());
    Quoted(out, "version", t.version());
    Quoted(out, "pod_name", t.pod_name());
    Quoted(out, "host_name", t.host_name());
    out += " }";
  }
  Quoted(out, "namespace", r.namespace_());
  Quoted(out, "service", r.service());
  Quoted(out, "rule_id", r.rule_id());
  Quoted(out, "rate_limiter", r.rate_limiter());
  Quoted(out, "labels", r.labels());
  for (const ::v1::LimitStat& s : r.limit_stats()) {
    Open(out, "limit_stats");
    if (s.has_time()) Time(out, s.time());
    Number(out, "period_times", s.period_times());
    Quoted(out, "reason", s.reason());
    Mode(out, s.mode());
    Number(out, "pass", s.pass());
    Number(out, "limit_duration", s.limit_duration());
    out += " }";
  }
  if (r.has_requests_count()) {
    const ::v1::LimitRequestsCount& c = r.requests_count();
    Open(out, "requests_count");
    if (c.has_time()) Time(out, c.time());
    Number(out, "total_requests", c.total_requests());
    Number(out, "pass_requests", c.pass_requests());
    Number(out, "reject_requests", c.reject_requests());
    Mode(out, c.mode());
    out += " }";
  }
  return out;
}

// Lower-casing fixes the form of the id whatever case the generator uses. The lambda takes an
// unsigned char because tolower is undefined for negative values other than EOF.
std::string NewRecordID() {
  std::string id = model::RandomUuid();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

// Subtracts what was read instead of storing zero: if 5 is read and 2 more arrive before the
// subtraction, those 2 stay for the next pass. Only one thread may drain a counter at a time,
// since two could both read 5 and take it off twice.
int64_t Drain(std::atomic<int64_t>& counter) {
  const int64_t n = counter.load(std::memory_order_acquire);
  if (n != 0) counter.fetch_sub(n, std::memory_order_acq_rel);
  return n;
}

// Creates the window's counters up front, so that Intake only looks entries up and does not change
// the maps while a pass walks them.
statDataPtr NewStatData(const RateLimitWindowImpl& window) {
  auto data = std::make_shared<statData>();
  const mv1::Rule* rule = window.Rule.get();
  const std::string action = rule != nullptr ? rule->action().value() : std::string();
  // No entry is made for the other modes, so a shaping refusal that reports one of them is not
  // counted.
  for (LimitMode mode : {flow::quota::LimitGlobalMode, flow::quota::LimitLocalMode}) {
    data->trafficShapingLimited.emplace(mode, std::make_unique<limitedStat>("rateLimiter: " + action));
  }
  if (rule != nullptr) {
    for (const mv1::Amount& amount : rule->amounts()) {
      // Whole seconds form the key, and an amount without a duration goes under 0.
      const uint32_t seconds = amount.has_validduration() ? static_cast<uint32_t>(amount.validduration().seconds()) : 0;
      const uint32_t max = amount.maxamount().value();
      for (LimitMode mode : {flow::quota::LimitUnknownMode, flow::quota::LimitGlobalMode, flow::quota::LimitLocalMode,
                             flow::quota::LimitDegradeMode}) {
        // The later of two amounts with the same duration wins: 5 per 1 s followed by 9 per 1 s
        // leaves one entry per mode, with the reason amount:9/1s.
        data->amountStats.insert_or_assign(limitedStatKey{seconds, mode},
                                           std::make_unique<limitedStat>(fmt::format("amount:{}/{}s", max, seconds)));
      }
    }
  }
  data->ruleMatchLabels = window.Labels;
  return data;
}

cx_common::Status RateLimitCounters::OnWindowCreated(const model::PluginEvent& event) {
  RateLimitWindowImpl* window = nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an event
  // with another payload is passed over with Ok.
  if (const auto* p = std::any_cast<flow::quota::RateLimitWindowPtr>(&event.EventObject)) window = p->get();
  if (window == nullptr) return cx_common::Ok();
  // The window is not published yet: nothing else reads its plugin data now.
  window->SetPluginData(pluginIndex_, NewStatData(*window));
  return cx_common::Ok();
}

// Only marks the counter. CollectPass removes it from the map on its next run and still drains it,
// so requests counted before the deletion are not lost. Events of another type, and services
// without a counter, change nothing.
cx_common::Status RateLimitCounters::OnServiceDeleted(const model::PluginEvent& event) {
  const model::ServiceEventObject* obj = model::ServiceEventObjectOf(event);
  if (obj == nullptr || obj->SvcEventKey.Type != model::EventInstances) return cx_common::Ok();
  if (auto counter = noRuleServices_.Load(obj->SvcEventKey.Key)) (*counter)->deleted.store(1, std::memory_order_release);
  return cx_common::Ok();
}

// Gives null for a window that did not get its counters from OnWindowCreated, and callers skip
// such a window. The bare pointer belongs to the window's plugin data, so the caller has to keep
// the window alive while using it.
statData* RateLimitCounters::StatOf(const RateLimitWindowImpl& window) const {
  const std::any* data = window.GetPluginData(pluginIndex_);
  if (data == nullptr) return nullptr;
  const auto* p = std::any_cast<statDataPtr>(data);
  return p != nullptr ? p->get() : nullptr;
}

// Routes a gauge by what it carries: a deletion stores the window for the next pass, a gauge with
// a window goes to that window's counters, and one without goes to the counter of its service.
// Other metric types and other gauge classes are ignored.
void RateLimitCounters::Intake(model::MetricType type, const model::InstanceGauge& stat) {
  if (type != model::RateLimitStat) return;
  const auto* gauge = dynamic_cast<const flow::quota::RateLimitGauge*>(&stat);
  if (gauge == nullptr) return;
  const auto* window = dynamic_cast<const RateLimitWindowImpl*>(gauge->Window);
  // The window must still have a shared owner for the lock to succeed; otherwise nothing is
  // stored.
  if (gauge->Type == flow::quota::WindowDeleted) {
    if (window == nullptr) return;
    // Kept until the next pass has sent its last counts.
    if (auto held = window->weak_from_this().lock()) deletedWindow_.Store(window->ID, std::move(held));
    return;
  }
  if (window != nullptr) {
    statData* data = StatOf(*window);
    if (data == nullptr) return;
    switch (gauge->Type) {
      case flow::quota::TrafficShapingLimited:
        if (auto it = data->trafficShapingLimited.find(gauge->LimitModeType); it != data->trafficShapingLimited.end()) {
          it->second->limitedNum.fetch_add(gauge->Amount, std::memory_order_acq_rel);
        }
        break;
      case flow::quota::QuotaLimited:
      case flow::quota::QuotaGranted:
        // Duration and mode must both match. A pair that the rule did not have when the window was
        // created finds no entry, and its amount is dropped.
        if (auto it = data->amountStats.find(limitedStatKey{gauge->Duration, gauge->LimitModeType});
            it != data->amountStats.end()) {
          auto& counter = gauge->Type == flow::quota::QuotaLimited ? it->second->limitedNum : it->second->passNum;
          counter.fetch_add(gauge->Amount, std::memory_order_acq_rel);
        }
        break;
      default:
        break;
    }
    return;
  }
  const model::ServiceKey key{gauge->Namespace, gauge->Service};
  if (auto counter = noRuleServices_.Load(key)) {
    (*counter)->requests.fetch_add(gauge->Amount, std::memory_order_acq_rel);
    return;
  }
  // Two threads may both find no counter for a new service. LoadOrStore keeps one of their
  // counters, and the thread that came second adds its amount to that one, so 3 and 4 arriving
  // together still make 7. The first must not add again, because its amount was stored beforehand.
  auto fresh = std::make_shared<noRuleRequests>();
  fresh->requests.store(gauge->Amount, std::memory_order_release);
  auto [stored, existed] = noRuleServices_.LoadOrStore(key, fresh);
  if (existed) stored->requests.fetch_add(gauge->Amount, std::memory_order_acq_rel);
}

// Appends at most one record per window and none for a window with nothing counted. The statistics
// made in one call share a single timestamp.
void RateLimitCounters::ReportWindows(const std::vector<std::shared_ptr<const RateLimitWindowImpl>>& windows,
                                      const ::v1::RateLimitRecord& base, const cx_common::Clock& clock,
                                      std::vector<::v1::RateLimitRecord>& out) {
  const google::protobuf::Timestamp time = TimestampOf(clock);
  for (const auto& window : windows) {
    statData* data = StatOf(*window);
    if (data == nullptr) continue;
    ::v1::RateLimitRecord record = base;
    record.clear_limit_stats();
    record.clear_requests_count();
    for (const auto& [mode, entry] : data->trafficShapingLimited) {
      const int64_t n = Drain(entry->limitedNum);
      if (n <= 0) continue;
      ::v1::LimitStat* s = record.add_limit_stats();
      *s->mutable_time() = time;
      s->set_period_times(Low32(n));
      // The instance count is read when the counter is drained, so it tells the state at the pass
      // and not at the time of the refusals.
      s->set_reason(entry->reason + " instance_count:" + std::to_string(window->InstanceCount()));
      s->set_limit_duration(0);
      s->set_mode(static_cast<::v1::LimitMode>(mode));
    }
    // Refusals and grants of one duration and mode share a statistic: 5 granted and 2 refused give
    // pass 5 and period_times 2. The reason is filled in only when something was refused.
    for (const auto& [key, entry] : data->amountStats) {
      ::v1::LimitStat s;
      *s.mutable_time() = time;
      s.set_limit_duration(key.Duration);
      s.set_mode(static_cast<::v1::LimitMode>(key.Mode));
      if (const int64_t n = Drain(entry->limitedNum); n > 0) {
        s.set_period_times(Low32(n));
        s.set_reason(entry->reason);
      }
      if (const int64_t p = Drain(entry->passNum); p > 0) s.set_pass(Low32(p));
      if (s.period_times() != 0 || s.pass() != 0) *record.add_limit_stats() = std::move(s);
    }
    if (record.limit_stats().empty()) continue;
    record.set_id(NewRecordID());
    record.set_rule_id(window->Rule != nullptr ? window->Rule->id().value() : std::string());
    record.set_rate_limiter(window->Rule != nullptr ? window->Rule->action().value() : std::string());
    record.set_namespace_(window->SvcKey.Namespace);
    record.set_service(window->SvcKey.Service);
    record.set_labels(data->ruleMatchLabels);
    out.push_back(std::move(record));
  }
}

std::vector<::v1::RateLimitRecord> RateLimitCounters::CollectPass(
    const std::map<model::ServiceKey, flow::quota::RateLimitWindowSetPtr>& sets, const ::v1::SDKToken& token,
    const std::string& ip, const cx_common::Clock& clock, const PassLogs& logs) {
  ::v1::RateLimitRecord base;
  *base.mutable_sdk_token() = token;
  // The address in the token wins; ip only fills an empty one.
  if (base.sdk_token().ip().empty()) base.mutable_sdk_token()->set_ip(ip);
  std::vector<::v1::RateLimitRecord> out;

  std::vector<std::shared_ptr<const RateLimitWindowImpl>> deleted;
  // Each window leaves the map as it is visited, so a later pass does not report it again, and the
  // local vector keeps it alive until its counters are read.
  deletedWindow_.Range([&](const uint64_t& id, const std::shared_ptr<const RateLimitWindowImpl>& w) {
    deleted.push_back(w);
    deletedWindow_.Delete(id);
    return true;
  });
  // A window that is deleted but still listed in a set is not counted twice, because this first
  // visit drains it.
  ReportWindows(deleted, base, clock, out);
  for (const auto& [key, set] : sets) {
    if (set == nullptr) continue;
    // The shared pointers keep a window alive for the length of the call even if its set drops it
    // meanwhile.
    auto live = set->GetRateLimitWindows();
    ReportWindows(std::vector<std::shared_ptr<const RateLimitWindowImpl>>(live.begin(), live.end()), base, clock, out);
  }

  const google::protobuf::Timestamp time = TimestampOf(clock);
  // Gathered first, so that the loop below can delete from the map without being inside Range.
  std::vector<std::pair<model::ServiceKey, std::shared_ptr<noRuleRequests>>> counters;
  noRuleServices_.Range([&](const model::ServiceKey& k, const std::shared_ptr<noRuleRequests>& c) {
    counters.emplace_back(k, c);
    return true;
  });
  for (const auto& [key, counter] : counters) {
    // Logged in each pass for as long as the service has a counter, even if nothing was asked for
    // since the last one.
    StatLog(logs).Infof("found no rule service {}", key.String());
    ::v1::RateLimitRecord record = base;
    record.set_namespace_(key.Namespace);
    record.set_service(key.Service);
    record.set_id(NewRecordID());
    // A deleted service still sends what it counted, once.
    if (counter->deleted.load(std::memory_order_acquire) == 1) noRuleServices_.Delete(key);
    // The pointer held in counters keeps the counter alive after its removal from the map, so it
    // can still be drained here.
    const int64_t n = Drain(counter->requests);
    if (n <= 0) continue;
    ::v1::LimitRequestsCount* rc = record.mutable_requests_count();
    *rc->mutable_time() = time;
    // Without a rule nothing is refused, so the total and the passed figure are the same number:
    // requests for 3 and 4 give 7 in both.
    rc->set_total_requests(Low32(n));
    rc->set_pass_requests(Low32(n));
    rc->set_reject_requests(0);
    rc->set_mode(::v1::UnknownMode);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace vestrel::plugin::statreporter::ratelimit
