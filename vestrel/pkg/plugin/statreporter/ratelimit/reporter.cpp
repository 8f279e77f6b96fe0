/*
 * Turns counted rate-limit gauges into monitor records, one pass per report interval. Init copies
 * the settings, builds the base reporter and the counters, and subscribes the counters to window
 * and service events; ReportStat then only adds to those counters. Start creates a ticker whose
 * passes run UploadPass: connect, open a stream, drain the counters into records, then send them
 * one by one, each waiting for its reply. Reporting threads share the counters with the pass, and
 * Destroy shares the current stream with it under a mutex.
 */
#include "vestrel/pkg/plugin/statreporter/ratelimit/reporter.h"

#include <any>
#include <exception>

#include <fmt/format.h>

#include "monitor/vestrel/v1/grpcapi.grpc.pb.h"
#include "vestrel-server-api/api/monitor/result.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/quota/assistant.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/network/logs.h"

namespace vestrel::plugin::statreporter::ratelimit {

using basereporter::MonitorStream;
using network::logs::Write;

namespace {

log::Logger* StatLog() { return log::Loggers(model::Version::kCurrent).GetStatLogger(); }
log::Logger* ReportLog() { return log::Loggers(model::Version::kCurrent).GetStatReportLogger(); }
using log::BaseLog;

std::string ReplyText(const v1::StatResponse& r) {
  return fmt::format("{{id: {}, code: {}, info: {}}}", r.id().value(), r.code().value(), r.info().value());
}

// The assistant sits in the value context as a type-erased pointer. A missing context, a missing
// key or a value of another type gives null, and the pass then goes on without live window sets.
flow::quota::FlowQuotaAssistant* AssistantOf(model::ValueContext* ctx) {
  if (ctx == nullptr) return nullptr;
  auto v = ctx->GetValue(flow::quota::kContextKeyQuotaAssistant);
  if (!v) return nullptr;
  auto* const* p = std::any_cast<flow::quota::FlowQuotaAssistant*>(&*v);
  return p != nullptr ? *p : nullptr;
}

}  // namespace

// What one pass holds: the connection, the monitor client and the stream, and whether records go
// out at all.
struct RateLimitRecordReporter::Pass {
  network::ConnectionPtr conn;
  std::unique_ptr<v1::GrpcAPI::Stub> client;
  std::shared_ptr<MonitorStream<::v1::RateLimitRecord>> stream;
  bool uploadToMonitor = false;
  std::string Server() const { return conn ? conn->String() : std::string(); }
};

// The upload task calls back into this object, so it has to end before the members go. Without a
// base reporter Destroy returns at once.
RateLimitRecordReporter::~RateLimitRecordReporter() { (void)Destroy(); }

cx_common::Status RateLimitRecordReporter::Init(const InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st) return st;
  std::shared_ptr<config::PluginConfig> record;
  if (ctx.Config != nullptr && ctx.Config->GetGlobal() != nullptr && ctx.Config->GetGlobal()->GetStatReporter() != nullptr) {
    record = ctx.Config->GetGlobal()->GetStatReporter()->GetPluginConfig(kName);
  }
  // dynamic_cast of null gives null, so absent settings and settings of another kind end in the
  // same error.
  const auto* own = dynamic_cast<const Config*>(record.get());
  if (own == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInvalidConfig, std::nullopt,
                                              "config of statReporter rateLimitRecord must be provided"));
  }
  cfg_ = *own;
  // Has to come before Verify, which refuses an absent interval.
  if (!cfg_.ReportInterval) cfg_.ReportInterval = kDefaultReportInterval;
  if (auto st = cfg_.Verify(); !st) return st;
  auto base = basereporter::Reporter::InitBaseReporter(ctx, {});
  if (!base) return std::unexpected(base.error());
  base_ = std::move(*base);
  counters_ = std::make_unique<RateLimitCounters>(ID());
  RateLimitCounters* counters = counters_.get();
  ctx.Plugins->RegisterEventSubscriber(
      model::OnRateLimitWindowCreated,
      model::PluginEventHandler{[counters](const model::PluginEvent& e) { return counters->OnWindowCreated(e); }});
  ctx.Plugins->RegisterEventSubscriber(
      model::OnServiceDeleted,
      model::PluginEventHandler{[counters](const model::PluginEvent& e) { return counters->OnServiceDeleted(e); }});
  clock_ = cx_common::OrSystemClock(ctx.ValueCtx != nullptr ? ctx.ValueCtx->GetClock() : nullptr);
  return cx_common::Ok();
}

cx_common::Status RateLimitRecordReporter::Start() {
  // A second Start keeps the running task, and without a base reporter there is nothing to start.
  if (!base_ || uploader_) return cx_common::Ok();
  // A pass that outlasted its interval is not followed by passes back to back.
  uploader_ = std::make_unique<cx_common::Ticker>(
      base_->RunCtx().GetContext(), cfg_.ReportInterval.value_or(kDefaultReportInterval), [this] { runOnce(); },
      cx_common::Ticker::Options{.clock = clock_, .name = "uploadRateLimitRecord of rateLimitRecord stat_monitor", .atEnd = [] {
        Write(BaseLog(), log::InfoLog, "uploadRateLimitRecord of rateLimitRecord stat_monitor has been terminated");
      }});
  return cx_common::Ok();
}

cx_common::Status RateLimitRecordReporter::Destroy() {
  if (!base_) return cx_common::Ok();
  (void)base_->RunCtx().Destroy();
  {
    // A pass waiting on the monitor would hold Destroy for up to a report interval.
    std::lock_guard lock(currentMu_);
    // The weak pointer locks only while the pass still owns its stream; between passes there is
    // nothing to cancel.
    if (auto stream = current_.lock()) stream->Cancel();
  }
  // Comes after the cancel, because Stop waits for a running pass and the cancel is what cuts that
  // wait short. uploader_ stays set, so a later Start does not begin a new task.
  if (uploader_) uploader_->Stop();
  return cx_common::Ok();
}

cx_common::Status RateLimitRecordReporter::ReportStat(model::MetricType type, const model::InstanceGauge& gauge) {
  // A gauge that arrives before Init has made the counters is dropped without an error.
  if (counters_) counters_->Intake(type, gauge);
  return cx_common::Ok();
}

void RateLimitRecordReporter::runOnce() {
  // An exception is logged here instead of reaching the ticker.
  try {
    UploadPass();
  } catch (const std::exception& e) {
    Write(BaseLog(), log::ErrorLog, "uploadRateLimitRecord of rateLimitRecord stat_monitor failed: {}", e.what());
  }
}

void RateLimitRecordReporter::UploadPass() {
  if (!base_ || !counters_) return;
  const auto interval = cfg_.ReportInterval.value_or(kDefaultReportInterval);
  Pass pass;
  pass.uploadToMonitor = true;
  // The order is fixed: end and cancel the stream, take it out of Destroy's reach, drop the
  // client, and only then give back the connection the client was made from. Absent parts are
  // tolerated, so connect can call this while it holds no more than a connection.
  auto close = [&] {
    if (pass.stream) {
      pass.stream->CloseSend();
      pass.stream->Cancel();
    }
    {
      std::lock_guard lock(currentMu_);
      current_.reset();
    }
    pass.stream.reset();
    pass.client.reset();
    if (pass.conn) base_->ReleaseMonitorConnection(pass.conn, kReportRateLimitOp);
    pass.conn.reset();
  };
  // Without a connection there is nothing to undo and the error goes straight back; once pass.conn
  // is set, a failure goes through close so that the connection is released.
  auto connect = [&]() -> cx_common::Status {
    auto conn = base_->GetMonitorConnection(kReportRateLimitOp);
    if (!conn) {
      Write(ReportLog(), log::ErrorLog, "fail to connect to monitor, err: {}", conn.error().Text());
      return std::unexpected(conn.error());
    }
    pass.conn = std::move(*conn);
    auto client = basereporter::Reporter::NewMonitorClient(*pass.conn);
    // A client that could not be made is folded into the stream result, so both failures share the
    // log line and the clean-up below.
    cx_common::Result<std::shared_ptr<MonitorStream<::v1::RateLimitRecord>>> stream =
        client ? MonitorStream<::v1::RateLimitRecord>::Open(**client, &v1::GrpcAPI::Stub::CollectRateLimitRecord,
                                                            "CollectRateLimitRecord", interval, base_->RecordSigner())
               : cx_common::Result<std::shared_ptr<MonitorStream<::v1::RateLimitRecord>>>(std::unexpected(client.error()));
    if (!stream) {
      Write(ReportLog(), log::ErrorLog, "fail to create stream to report ratelimit record, err: {}", stream.error().Text());
      close();
      return std::unexpected(stream.error());
    }
    pass.client = std::move(*client);
    pass.stream = std::move(*stream);
    // The stream becomes visible to Destroy only once it is open and owned by the pass.
    std::lock_guard lock(currentMu_);
    current_ = pass.stream;
    return cx_common::Ok();
  };
  if (auto st = connect(); !st) {
    Write(ReportLog(), log::ErrorLog, "fail to connect to monitor to report ratelimit Record, error {}", st.error().Text());
    // Sends the records of this pass down the skip branch of send, which does not touch the null
    // stream.
    pass.uploadToMonitor = false;
  }
  std::map<model::ServiceKey, flow::quota::RateLimitWindowSetPtr> sets;
  // With no assistant the map stays empty, and the pass still covers deleted windows and services
  // without a rule.
  if (auto* assistant = AssistantOf(base_->ValueCtx())) sets = assistant->GetAllWindowSets();
  for (::v1::RateLimitRecord& record : counters_->CollectPass(sets, base_->SDKToken(), base_->GetIPString(), *clock_)) {
    send(pass, record);
  }
  // A failed connect has already cleaned up after itself.
  if (pass.uploadToMonitor) close();
}

// One record, one reply: the reply is read before the next record goes out, and it counts as
// success only if Accepted takes it for this record's id. A failure is logged and the pass moves
// on; the record is not kept, as its counts are already drained.
void RateLimitRecordReporter::send(Pass& pass, ::v1::RateLimitRecord& record) {
  Write(StatLog(), log::InfoLog, "sdk ratelimit record:{}", RecordText(record));
  if (!pass.uploadToMonitor) {
    Write(ReportLog(), log::WarnLog, "Skip to report ratelimit record to monitor for connection problem, id: {}",
          record.id());
    return;
  }
  if (auto st = pass.stream->Send(record); !st) {
    Write(ReportLog(), log::ErrorLog, "fail to report ratelimit record, id: {}, err {}, monitor server is {}", record.id(),
          st.error().Text(), pass.Server());
    return;
  }
  auto reply = pass.stream->Receive();
  if (reply && vestrel_server_api::monitor::Accepted(*reply, record.id())) {
    Write(ReportLog(), log::InfoLog, "Success to report ratelimit record, resp is {}, monitor server is {}",
          ReplyText(*reply), pass.Server());
    // RecordText walks the whole record, so the text is built a second time only when the base
    // logger takes debug lines.
    if (BaseLog() != nullptr && BaseLog()->IsLevelEnabled(log::DebugLog)) {
      Write(ReportLog(), log::DebugLog, "Success to report ratelimit record req: {}", RecordText(record));
    }
    return;
  }
  // One side is filled and the other says nil: a refused reply prints its text with err nil, a
  // failed Receive prints resp nil with the error.
  Write(ReportLog(), log::ErrorLog, "fail to report ratelimit record, resp is {}, err is {}, monitor server is {}",
        reply ? ReplyText(*reply) : std::string("nil"), reply ? std::string("nil") : reply.error().Text(), pass.Server());
}

void RegisterPlugin(Registry& registry) {
  // The factory makes an empty settings record, whose interval stays absent until FromYaml or
  // SetDefault sets it.
  registry.RegisterConfigurablePlugin<StatReporter, RateLimitRecordReporter>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::statreporter::ratelimit
