// The registry client's statistics records and watch events.
//
// Every API call leaves an APICallResult; every reported call result and every breaker,
// rate-limit and routing event leaves a record that answers InstanceGauge. The engine checks a
// record's kind against the valid kinds and hands it to the statistics reporters. Watching a
// service yields its current instances and a channel of instance events.
//
// A record is made by one task and handed on; nothing here is locked. The valid-kind set and the
// text tables are built once and read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::model {

// The kind of a statistics record.
using MetricType = int;
inline constexpr MetricType SDKAPIStat = 0;        // APICallResult of one API call
inline constexpr MetricType ServiceStat = 1;       // ServiceCallResult
inline constexpr MetricType InstanceStat = 2;      // none is reported
inline constexpr MetricType SDKCfgStat = 3;        // asks the reporters to report the configuration
inline constexpr MetricType CircuitBreakStat = 4;  // the local cache's breaker record
inline constexpr MetricType PluginAPIStat = 5;     // none is reported
inline constexpr MetricType LoadBalanceStat = 6;   // none is reported
inline constexpr MetricType RateLimitStat = 7;     // the rate limiter's record
inline constexpr MetricType RouteStat = 8;         // the router chain's record

// The valid kinds, 0 to 8; the engine rejects any other.
const std::set<MetricType>& MetricTypes();
inline bool IsValidMetricType(MetricType t) { return MetricTypes().contains(t); }

// The API operations under the statistics' own names (the same values as the API names).
inline constexpr ApiOperation ApiMeshConfig = ApiGetMeshConfig;
inline constexpr ApiOperation ApiMesh = ApiGetMesh;
inline constexpr ApiOperation ApiDynamicWeight = ApiReportDynamicWeight;
inline constexpr ApiOperation ApiOperationMax = 13;

inline constexpr ApiDelayRange ApiDelayBelow50 = 0;
inline constexpr ApiDelayRange ApiDelayBelow100 = 1;
inline constexpr ApiDelayRange ApiDelayBelow150 = 2;
inline constexpr ApiDelayRange ApiDelayBelow200 = 3;
inline constexpr ApiDelayRange ApiDelayOver200 = 4;

// The bucket of a call's duration: 50 ms wide, the last from 200 ms on. A negative duration (a
// clock step) counts as the first bucket.
ApiDelayRange GetApiDelayRange(cx_common::Duration delay);

// The statistics interface of every record.
class InstanceGauge {
 public:
  virtual ~InstanceGauge() = default;
  virtual ApiOperation GetAPI() const = 0;
  virtual InstancePtr GetCalledInstance() const = 0;
  virtual CircuitBreakerStatusPtr GetCircuitBreakerStatus() const = 0;
  virtual std::optional<cx_common::Duration> GetDelay() const = 0;
  virtual ApiDelayRange GetDelayRange() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetNamespace() const = 0;
  virtual int GetPort() const = 0;
  virtual int GetRequestCount() const = 0;
  virtual int32_t GetRetCodeValue() const = 0;
  virtual RetStatus GetRetStatus() const = 0;
  virtual std::string GetService() const = 0;
  virtual cx_common::Status Validate() const = 0;
};

// The defaults a record answers for the operations it does not define.
class EmptyInstanceGauge : public InstanceGauge {
 public:
  ApiOperation GetAPI() const override { return ApiOperationMax; }
  InstancePtr GetCalledInstance() const override { return nullptr; }
  CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return nullptr; }
  std::optional<cx_common::Duration> GetDelay() const override { return std::nullopt; }
  ApiDelayRange GetDelayRange() const override { return ApiDelayMax; }
  std::string GetHost() const override { return {}; }
  std::string GetNamespace() const override { return {}; }
  int GetPort() const override { return -1; }
  int GetRequestCount() const override { return 0; }
  int32_t GetRetCodeValue() const override { return 0; }
  RetStatus GetRetStatus() const override { return RetFail; }
  std::string GetService() const override { return {}; }
  cx_common::Status Validate() const override { return cx_common::Ok(); }
};

// The dimensions API calls are counted under.
struct APICallKey {
  ApiOperation APIName = ApiOperationMax;
  ErrCode RetCode = ErrCodeSuccess;
  ApiDelayRange DelayRange = ApiDelayBelow50;
  auto operator<=>(const APICallKey&) const = default;
};

// One API call.
class APICallResult : public EmptyInstanceGauge, public APICallKey {
 public:
  APICallResult() = default;
  explicit APICallResult(ApiOperation api) { APIName = api; }

  model::RetStatus RetStatus = RetSuccess;

  void SetSuccess(cx_common::Duration delay);
  void SetFail(ErrCode code, cx_common::Duration delay);
  // Sets the delay and its bucket, nothing else.
  void SetDelay(cx_common::Duration delay);

  ApiOperation GetAPI() const override { return APIName; }
  model::RetStatus GetRetStatus() const override { return RetStatus; }
  int32_t GetRetCodeValue() const override { return RetCode; }
  // A copy: changing it leaves the record as it is.
  ErrCode GetRetCode() const { return RetCode; }
  ApiDelayRange GetDelayRange() const override { return DelayRange; }
  std::optional<cx_common::Duration> GetDelay() const override { return delay_; }

 private:
  cx_common::Duration delay_{0};
};

// Watch events.
using SubScribeEventType = int;
inline constexpr SubScribeEventType EventInstance = 1;

class SubScribeEvent {
 public:
  virtual ~SubScribeEvent() = default;
  virtual SubScribeEventType GetSubScribeEventType() const = 0;
};
using SubScribeEventPtr = std::shared_ptr<const SubScribeEvent>;

// The instances whose id is new.
struct InstanceAddEvent {
  std::vector<InstancePtr> Instances;
};

struct OneInstanceUpdate {
  InstancePtr Before;
  InstancePtr After;
};

// One entry per instance whose id stayed and whose revision changed.
struct InstanceUpdateEvent {
  std::vector<OneInstanceUpdate> UpdateList;
};

// The instances whose id is gone.
struct InstanceDeleteEvent {
  std::vector<InstancePtr> Instances;
};

// The one watch event kind; a part with nothing to report is none.
struct InstanceEvent final : SubScribeEvent {
  std::shared_ptr<InstanceAddEvent> AddEvent;
  std::shared_ptr<InstanceUpdateEvent> UpdateEvent;
  std::shared_ptr<InstanceDeleteEvent> DeleteEvent;

  SubScribeEventType GetSubScribeEventType() const override { return EventInstance; }
};

struct WatchServiceRequest {
  ServiceKey Key;
};

using SubScribeEventChannel = cx_common::Channel<SubScribeEventPtr>;

struct WatchServiceResponse {
  // None unless the subscribe plugin is the local-channel one ("subscribeLocalChannel").
  std::shared_ptr<SubScribeEventChannel> EventChannel;
  // All instances of the service when the watch began.
  std::shared_ptr<InstancesResponse> GetAllInstancesResp;
};

cx_common::Status Validate(const WatchServiceRequest* request, Version version = Version::kCurrent);

}  // namespace vestrel::model
