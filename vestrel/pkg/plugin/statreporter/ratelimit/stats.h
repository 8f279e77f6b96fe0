// What the rate-limit record reporter counts: per window (statistics attached to the window when
// it is made, keyed by the reporter's plugin index) the refusals of its traffic shaping and the
// grants and refusals of each of its quotas, by limit mode; the windows deleted since the last
// pass; and per service without a rule the quota units asked for. A pass drains every count and
// turns what is non-zero into monitor records.
//
// Safe for concurrent use: gauges arrive on any thread and only add atomically; a window's
// statistics maps are complete before the window is published and only read afterwards; one
// task alone runs the passes and drains (read, then subtract what was read, so units added in
// between stay for the next pass).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "monitor/vestrel/v1/serviceratelimit.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/flow/quota/gauge.h"
#include "vestrel/pkg/flow/quota/window.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::log {
class Logger;
}

namespace vestrel::plugin::statreporter::ratelimit {

using flow::quota::LimitMode;

struct limitedStat {
  explicit limitedStat(std::string r) : reason(std::move(r)) {}
  const std::string reason;
  std::atomic<int64_t> limitedNum{0};
  std::atomic<int64_t> passNum{0};
};

struct limitedStatKey {
  uint32_t Duration = 0;  // whole seconds
  LimitMode Mode = flow::quota::LimitUnknownMode;
  auto operator<=>(const limitedStatKey&) const = default;
};

struct statData {
  std::map<LimitMode, std::unique_ptr<limitedStat>> trafficShapingLimited;
  std::map<limitedStatKey, std::unique_ptr<limitedStat>> amountStats;
  std::string ruleMatchLabels;
};
using statDataPtr = std::shared_ptr<statData>;

struct noRuleRequests {
  std::atomic<int64_t> requests{0};
  std::atomic<uint32_t> deleted{0};
};

// Reads the count, then takes away what it read.
int64_t Drain(std::atomic<int64_t>& counter);

// The statistics of a new window: shaping entries for the global and local modes, four entries
// per quota amount (a later amount of the same length replacing an earlier one).
statDataPtr NewStatData(const flow::quota::RateLimitWindowImpl& window);

// Loggers of a pass; null members are the client's own.
struct PassLogs {
  log::Logger* stat = nullptr;
};

class RateLimitCounters {
 public:
  explicit RateLimitCounters(int32_t pluginIndex) : pluginIndex_(pluginIndex) {}
  RateLimitCounters(const RateLimitCounters&) = delete;
  RateLimitCounters& operator=(const RateLimitCounters&) = delete;

  // OnRateLimitWindowCreated: the window is being built and not yet published.
  cx_common::Status OnWindowCreated(const model::PluginEvent& event);
  // OnServiceDeleted: a deleted instance list marks its no-rule counter for removal.
  cx_common::Status OnServiceDeleted(const model::PluginEvent& event);
  // A rate-limit gauge (metric type 7); anything else changes nothing.
  void Intake(model::MetricType type, const model::InstanceGauge& gauge);

  // The records of one pass, in sending order: the deleted windows (taken out of the list), each
  // window set's windows, then the services without rule. `token` is the record's identity,
  // `ip` the client's address for a token that has none; `sets` may be empty.
  std::vector<::v1::RateLimitRecord> CollectPass(const std::map<model::ServiceKey, flow::quota::RateLimitWindowSetPtr>& sets,
                                               const ::v1::SDKToken& token, const std::string& ip,
                                               const cx_common::Clock& clock, const PassLogs& logs = {});

  size_t DeletedWindows() const { return deletedWindow_.Size(); }
  size_t NoRuleServices() const { return noRuleServices_.Size(); }

 private:
  statData* StatOf(const flow::quota::RateLimitWindowImpl& window) const;
  void ReportWindows(const std::vector<std::shared_ptr<const flow::quota::RateLimitWindowImpl>>& windows,
                     const ::v1::RateLimitRecord& base, const cx_common::Clock& clock,
                     std::vector<::v1::RateLimitRecord>& out);

  const int32_t pluginIndex_;
  cx_common::ConcurrentMap<uint64_t, std::shared_ptr<const flow::quota::RateLimitWindowImpl>> deletedWindow_;
  cx_common::ConcurrentMap<model::ServiceKey, std::shared_ptr<noRuleRequests>, config::ServiceKeyHash> noRuleServices_;
};

// A fresh record id: a version-4 UUID in lower case with dashes.
std::string NewRecordID();

// The record in a compact text form for the stat log ("id: \"…\" sdk_token { … } namespace: …",
// fields at their zero value left out), made field by field: the library's text printer reads
// descriptor state that other threads fill lazily.
std::string RecordText(const ::v1::RateLimitRecord& record);

}  // namespace vestrel::plugin::statreporter::ratelimit
