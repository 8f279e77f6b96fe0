// The rate-limit record reporter "rateLimitRecord": counts the rate limiter's grants and refusals
// per window (and the quota asked for services without a rule) as the engine hands it the
// rate-limit gauges, and once per report interval sends what was counted to the monitor as
// "/v1.GrpcAPI/CollectRateLimitRecord" records. Each pass takes its own monitor connection under
// "ReportRateLimit", opens one stream, drains every counter, and closes both; with the monitor
// out of reach the pass still drains and logs every record, and sends nothing.
//
// ReportStat runs on any caller's thread and on the quota engine's tasks, concurrently with the
// pass: it only adds atomically. Only the upload task (or a test calling UploadPass) drains.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/plugin/statreporter/basereporter/basereporter.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/config.h"
#include "vestrel/pkg/plugin/statreporter/ratelimit/stats.h"
#include "vestrel/pkg/plugin/statreporter/statreporter.h"

namespace vestrel::plugin::statreporter::ratelimit {

// The operation key of the reporter's monitor connections.
inline constexpr std::string_view kReportRateLimitOp = "ReportRateLimit";

class RateLimitRecordReporter final : public PluginBase, public StatReporter {
 public:
  RateLimitRecordReporter() = default;
  ~RateLimitRecordReporter() override;
  RateLimitRecordReporter(const RateLimitRecordReporter&) = delete;
  RateLimitRecordReporter& operator=(const RateLimitRecordReporter&) = delete;

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeStatReporter; }
  bool IsEnable(const config::ConfigurationImpl& cfg) const override { return basereporter::IsEnable(cfg, kName); }
  // 1002 "config of statReporter rateLimitRecord must be provided" without its settings record;
  // the settings' own check otherwise (an interval below 1 s fails). Subscribes the window-created
  // and service-deleted events.
  cx_common::Status Init(const InitContext& ctx) override;
  // Starts the upload task; its first pass comes one report interval later.
  cx_common::Status Start() override;
  // Ends the upload task at its next wait (a running pass is finished first) and waits for it.
  cx_common::Status Destroy() override;
  // Metric type 7 only; never fails.
  cx_common::Status ReportStat(model::MetricType type, const model::InstanceGauge& gauge) override;

  const Config& GetConfig() const { return cfg_; }
  // One pass now, on the caller's thread (the upload task runs the same).
  void UploadPass();

 private:
  struct Pass;

  void runOnce();
  void send(Pass& pass, ::v1::RateLimitRecord& record);

  Config cfg_;
  std::unique_ptr<basereporter::Reporter> base_;
  std::unique_ptr<RateLimitCounters> counters_;
  cx_common::ClockPtr clock_;
  // The stream of the pass under way, for Destroy to cancel.
  std::mutex currentMu_;
  std::weak_ptr<basereporter::ClientStreamCall> current_;
  std::unique_ptr<cx_common::Ticker> uploader_;
};

void RegisterPlugin(Registry& registry);

}  // namespace vestrel::plugin::statreporter::ratelimit
