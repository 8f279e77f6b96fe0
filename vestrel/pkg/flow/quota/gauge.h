// What the rate-limit engine reports to the client's statistics reporters (metric type
// RateLimitStat): every grant, every refusal and every removal of a window, as one record, and
// the part of a limit window that the buckets and the reporters read.
//
// A gauge is a value made and handed on by the reporting thread; the window it names is owned
// by the engine and outlives every report about it.
#pragma once

#include <cstdint>
#include <string>

#include "vestrel/pkg/model/statistics.h"

namespace api::v1::model {
class Rule;
}
namespace vestrel::model {
class Engine;
}

namespace vestrel::flow::quota {

// The part of a limit window that its buckets and the gauge's readers use. The window itself
// is the engine's; its accessors are safe for concurrent use.
class RateLimitWindow {
 public:
  virtual ~RateLimitWindow() = default;
  // service#namespace(#labels), unique among the windows of a client.
  virtual const std::string& GetUniqueKey() const = 0;
  virtual int64_t GetID() const = 0;
  virtual const api::v1::model::Rule& GetRule() const = 0;
  // Instances sharing a local rule (1 unless the engine found more).
  virtual uint32_t InstanceCount() const = 0;
  // Where gauges go; none in tests that do not look at them.
  virtual model::Engine* GetEngine() const = 0;
};

enum RateLimitType : int {
  TrafficShapingLimited = 0,
  QuotaLimited = 1,
  WindowDeleted = 2,
  // 3 is not used.
  QuotaGranted = 4,
};

enum LimitMode : int {
  LimitUnknownMode = 0,
  LimitGlobalMode = 1,
  LimitLocalMode = 2,
  LimitDegradeMode = 3,
};

// The instance getters answer nothing (the embedded empty gauge): a rate-limit record names no
// instance.
struct RateLimitGauge : model::EmptyInstanceGauge {
  // None for a request without a rule.
  const RateLimitWindow* Window = nullptr;
  // Only for a request without a rule.
  std::string Namespace;
  std::string Service;
  RateLimitType Type = TrafficShapingLimited;
  // The bucket's duration in seconds, for grant and limit gauges.
  uint32_t Duration = 0;
  LimitMode LimitModeType = LimitUnknownMode;
  uint32_t Amount = 0;
};

// Hands the gauge to the window's engine; a window without an engine reports nothing. A failed
// report is the reporters' business and does not fail the quota call.
void ReportGauge(const RateLimitGauge& gauge, const RateLimitWindow* window);

}  // namespace vestrel::flow::quota
