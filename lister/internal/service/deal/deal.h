// The request-rate and bandwidth limit policy of a job: from the control plane's plain limits and
// its optional "SpeedLimitInfo" rule (off, one global pair, or pairs by time of day), the limits
// that hold at the moment of the call. Computed anew at each call, so a time-period rule takes
// effect whenever a caller asks again.
//
// A CroServiceDeal keeps no state beyond its logger, clock and no-limit defaults; any task may
// call it at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/task/task.h"

namespace lister::service::deal {

struct LimitPair {
  int64_t QPSLimit = 0;
  int64_t MbpsLimit = 0;
};
struct TimePeriod {
  std::string StartTime, EndTime;  // "hh:mm:ss", local time of day
  int64_t QPSLimit = 0;
  int64_t MbpsLimit = 0;
};
struct TimePeriodSpeedLimit {
  std::vector<TimePeriod> Others;
  LimitPair Default;
};
struct SpeedLimitInfo {
  bool IsLimitSpeed = false;
  std::string LimitSpeedType;
  LimitPair GlobalSpeedLimit;
  deal::TimePeriodSpeedLimit TimePeriodSpeedLimit;
};
// Keys matched without regard to case, others ignored; a value of another type (a number as
// text, a fraction for an integer) is an error.
cx_common::Result<SpeedLimitInfo> ParseSpeedLimitInfo(std::string_view json);

struct AgentListerAndSpeed {
  std::string AgentListerIp;  // "ListerIp"
  std::string AgentSpeed;     // "LimitAgentSpeed"
};
// Empty text: none and no error.
cx_common::Result<std::optional<AgentListerAndSpeed>> GetAgentListerAndSpeed(std::string_view json);

struct NoLimitDefaults {
  int64_t Qps = 3000;        // requests per second
  int64_t SpeedMbps = 2000;  // megabits per second
};

class CroServiceDeal {
 public:
  // `clock` null: the system clock.
  CroServiceDeal(cx_logger::Logger logger, NoLimitDefaults defaults, cx_common::ClockPtr clock = nullptr)
      : logger(std::move(logger)), defaults_(defaults), clock_(cx_common::OrSystemClock(std::move(clock))) {}

  // Requests per second, never below 1.
  int64_t GetQpsLimit(const models::task::Task& task) const;
  // Bits per second, never below 1.
  int64_t GetSpeedLimit(const models::task::Task& task) const;

  cx_logger::Logger logger;

 private:
  int64_t dealIsNowInTimePeriodQps(const SpeedLimitInfo& rule, const std::string& jobId) const;
  int64_t dealIsNowInTimePeriodSpeed(const SpeedLimitInfo& rule, const std::string& jobId) const;
  // The first period that holds now, or none.
  const TimePeriod* CurrentPeriod(const SpeedLimitInfo& rule, const std::string& jobId) const;

  NoLimitDefaults defaults_;
  cx_common::ClockPtr clock_;
};

// Around `logger`, with the no-limit defaults of the lister's configuration and the system clock.
CroServiceDeal NEWCroServiceDeal(cx_logger::Logger logger);

}  // namespace lister::service::deal
