/*
 * Keeps one two-way gRPC stream per rate-limit server host and carries quota requests and answers
 * between remote windows and those servers. GetMessageSender lets the engine pick an instance by
 * hash and returns that host's live StreamCounterSet, or connects a new one. A window then binds
 * its record with SetupMessageHandler, sends an init request, and may report usage once the init
 * answer has brought the client and counter keys. Each set has a receive thread that matches
 * answers to records and calls the windows back. A periodic clean-up task drops expired records
 * and closes idle sets; a closed set is not reopened but replaced at the next GetMessageSender.
 */
#include "vestrel/pkg/plugin/serverconnector/grpc/ratelimit/connector.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <fmt/format.h>

#include "framework/cx_common/clock.h"
#include "metric/v2/ratelimit_v2.pb.h"
#include "vestrel-server-api/api/metric/v2/codes.h"
#include "vestrel-server-api/api/metric/v2/grpcapi_v2.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/schedule/routine.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/provider_requests.h"

namespace vestrel::plugin::serverconnector::grpc::ratelimit {

namespace v2 = ::vestrel::metric::v2;
using cx_common::Error;
using cx_common::ErrorKind;
using std::chrono::milliseconds;

namespace {

// Record ids tell two records apart even if they stand for the same service and labels. The
// clean-up code compares them before it deletes a counter route.
std::atomic<uint64_t> nextRecordId{1};
std::atomic<uint64_t> nextSetId{1};

int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// Used for log texts only: a message that can't be converted gives an empty string instead of an
// error.
std::string JsonOf(const google::protobuf::Message& m) {
  auto j = vestrel_server_api::codec::ToJson(m);
  return j ? *j : std::string();
}

RateLimitCounterIdentifier IdentifierOf(const RemoteWindow& window) {
  model::ServiceKey svc = window.GetService();
  return RateLimitCounterIdentifier{svc.Service, svc.Namespace, window.GetLabels()};
}

// Hands the connector's clean-up passes on without keeping the connector alive.
class CleanCallBack final : public flow::schedule::PeriodicCallBack {
 public:
  // A strong pointer would close a cycle: the connector owns the clean-up routine, which is built
  // from the task that holds this callback.
  explicit CleanCallBack(std::weak_ptr<AsyncRateLimitConnectorImpl> owner) : owner_(std::move(owner)) {}
  void OnTaskEvent(flow::schedule::TaskEvent event) override {
    if (auto o = owner_.lock()) o->OnTaskEvent(event);
  }
  flow::schedule::TaskResult Process(const flow::schedule::TaskKey& key, const flow::schedule::TaskValuePtr& value,
                                     std::optional<cx_common::TimePoint> last) override {
    auto o = owner_.lock();
    // Once the connector is gone there is nothing left to check, so the item is ended.
    return o ? o->Process(key, value, last) : flow::schedule::TERMINATE;
  }

 private:
  std::weak_ptr<AsyncRateLimitConnectorImpl> owner_;
};

}  // namespace

std::string HostIdentifier::String() const { return fmt::format("{{host: {}, port: {}}}", host, port); }

std::string RateLimitCounterIdentifier::String() const {
  return fmt::format("{{Service: {}, Namespace: {}, Labels: {}}}", Service, Namespace, Labels);
}

// The three fields get different weights, so exchanging service and namespace normally changes the
// hash. Overflow simply wraps, as size_t is unsigned.
size_t CounterIdentifierHash::operator()(const RateLimitCounterIdentifier& id) const {
  std::hash<std::string> h;
  return h(id.Service) * 31 * 31 + h(id.Namespace) * 31 + h(id.Labels);
}

// Sections that are absent leave the defaults of ConnectorSettings in place. Durations are cut to
// whole milliseconds, so 1.9 ms becomes 1 ms.
ConnectorSettings SettingsFromConfiguration(const config::ConfigurationImpl& cfg) {
  ConnectorSettings s;
  if (const auto* global = cfg.GetGlobal(); global != nullptr && global->GetServerConnector() != nullptr) {
    const auto* sc = global->GetServerConnector();
    s.connTimeout = std::chrono::duration_cast<milliseconds>(sc->GetConnectTimeout());
    s.msgTimeout = std::chrono::duration_cast<milliseconds>(sc->GetMessageTimeout());
    s.connIdleTimeout = std::chrono::duration_cast<milliseconds>(sc->GetConnectionIdleTimeout());
    s.reconnectInterval = std::chrono::duration_cast<milliseconds>(sc->GetReconnectInterval());
    s.protocol = sc->GetProtocol();
  }
  if (const auto* provider = cfg.GetProvider(); provider != nullptr && provider->GetRateLimit() != nullptr) {
    s.purgeInterval = std::chrono::duration_cast<milliseconds>(provider->GetRateLimit()->GetPurgeInterval());
  }
  return s;
}

// ---- StreamCounterSet ---------------------------------------------------------------------

int64_t ConnectorEnv::NowMilli() const {
  return std::chrono::duration_cast<milliseconds>(clock->WallNow().time_since_epoch()).count();
}

// Settings may bring their own logger; otherwise the registry is asked at each call, so no
// registry pointer is stored here.
log::Logger& ConnectorEnv::NetworkLog() const {
  return settings.network != nullptr ? *settings.network : *log::Loggers(model::Version::kCurrent).GetNetworkLogger();
}

log::Logger& ConnectorEnv::BaseLog() const {
  return settings.base != nullptr ? *settings.base : *log::Loggers(model::Version::kCurrent).GetBaseLogger();
}

StreamCounterSet::StreamCounterSet(std::shared_ptr<const ConnectorEnv> env, HostIdentifier host, uint64_t id)
    : env_(std::move(env)), host_(std::move(host)), id_(id), createTimeMilli_(env_->NowMilli()) {}

// Close cancels the stream, which makes the blocked Read return and lets the receive thread run
// out; only then can the join finish.
StreamCounterSet::~StreamCounterSet() {
  Close();
  if (receiver_.joinable()) {
    // The receive thread never drops the last reference itself, but a window callback might.
    if (receiver_.get_id() == std::this_thread::get_id()) {
      // A thread can't join itself, and destroying a std::thread that is still joinable would
      // terminate the process, so detaching is the only way left on this path.
      receiver_.detach();
    } else {
      receiver_.join();
    }
  }
}

// Blocks for up to connTimeout until the channel is up, then opens the stream and starts the
// receive thread. On failure the members stay empty or are cleared again and no thread runs, so
// the set can simply be dropped.
cx_common::Status StreamCounterSet::Connect() {
  const ConnectorSettings& s = env_->settings;
  const std::string target = fmt::format("{}:{}", host_.host, host_.port);
  ::grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING,
                 fmt::format("{}/{}", model::kClientType, model::VersionText(model::Version::kCurrent)));
  auto creds = s.credentials != nullptr ? s.credentials : ::grpc::InsecureChannelCredentials();
  std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateCustomChannel(target, creds, args);
  // gRPC measures deadlines in real time, so the system clock is used here and not the
  // configurable one of the environment.
  const auto deadline = cx_common::SystemClock()->WallNow() + s.connTimeout;
  if (!channel->WaitForConnected(deadline)) {
    const std::string text =
        fmt::format("[RateLimit]fail to connect to {}, err is context deadline exceeded", host_.String());
    env_->NetworkLog().Errorf("{}", text);
    return cx_common::Fail(Error(ErrorKind::kUnavailable, text));
  }
  conn_ = std::move(channel);
  client_ = std::make_unique<v2::RateLimitGRPCV2Client>(conn_);
  streamCtx_ = std::make_unique<::grpc::ClientContext>();
  // Metadata must be in the context before the call starts; added after Service() it would not be
  // sent.
  streamCtx_->AddMetadata(kClientIPKey, env_->clientIP ? env_->clientIP() : std::string());
  serviceStream_ = client_->Service(streamCtx_.get());
  if (serviceStream_ == nullptr) {
    env_->NetworkLog().Errorf("[RateLimit]fail to create serviceStream to {}:{}, err is {}", host_.host, host_.port,
                                "no stream");
    streamCtx_.reset();
    client_.reset();
    conn_.reset();
    return cx_common::Fail(ErrorKind::kUnavailable, "[RateLimit]fail to create serviceStream to " + target);
  }
  // Started last: the thread uses the stream without a lock and relies on the members above being
  // complete.
  receiver_ = std::thread([this] { Receive(); });
  return cx_common::Ok();
}

// Marks the set as closed and cancels the stream, but doesn't wait for the receive thread, so that
// thread can call it too. The flag is set before the cancel, which lets Receive tell a local close
// from one by the server.
void StreamCounterSet::Close() {
  std::call_once(closeOnce_, [this] {
    expired_.store(1, std::memory_order_release);
    if (streamCtx_ != nullptr) streamCtx_->TryCancel();
  });
}

// The order of the checks decides. A closed set is expired at once, and a set that still has
// windows never is by time. Without windows, a set that has sent something expires msgTimeout
// after the last received message: with 1000 ms and a last answer at 5000, it is expired from 6000
// on. Otherwise the idle timeout since the last send applies.
bool StreamCounterSet::IsExpired(int64_t now) const {
  if (expired_.load(std::memory_order_acquire) == 1) return true;
  if (initialingWindows_.Size() != 0) return false;
  const int64_t lastSend = lastMessageSendTimeMilli_.load(std::memory_order_acquire);
  const auto& s = env_->settings;
  if (lastSend > 0 && now - lastMessageRecvTimeMilli_.load(std::memory_order_acquire) >= s.msgTimeout.count()) {
    return true;
  }
  return now - lastSend >= s.connIdleTimeout.count();
}

// Tests identity only: 0 means the same set and 1 anything else, so the result gives no order.
int StreamCounterSet::CompareTo(const flow::schedule::TaskValue& other) const {
  const auto* o = dynamic_cast<const StreamCounterSet*>(&other);
  return o != nullptr && o->id_ == id_ ? 0 : 1;
}

// Asks whether the value passed in is closed; the state of this object plays no part.
bool StreamCounterSet::EnsureDeleted(const flow::schedule::TaskValue& value) const {
  const auto* o = dynamic_cast<const StreamCounterSet*>(&value);
  return o != nullptr && o->Closed();
}

// Gives null for a null window and for a window whose handler is not one of this connector's
// records; callers must check for both.
InitializeRecordPtr StreamCounterSet::RecordOf(const RemoteWindowPtr& window) const {
  if (window == nullptr) return nullptr;
  return std::dynamic_pointer_cast<InitializeRecord>(window->GetRemoteMessageHandler());
}

// Makes this set the record's sender. From then on answers for the record that arrive on another
// stream are ignored, because IsSenderOf fails there. The reference is weak, so a record doesn't
// keep a dropped stream alive.
void StreamCounterSet::SetupMessageHandler(const RemoteWindowPtr& window) {
  InitializeRecordPtr record = RecordOf(window);
  if (record == nullptr) return;
  initialingWindows_.Store(IdentifierOf(*window), record);
  std::lock_guard lock(record->Lock);
  record->Sender = weak_from_this();
}

bool StreamCounterSet::HasInitialized(const RemoteWindowPtr& window) {
  InitializeRecordPtr record = RecordOf(window);
  if (record == nullptr) return false;
  std::optional<InitializeRecordPtr> stored = initialingWindows_.Load(IdentifierOf(*window));
  // The identifier alone isn't enough, as a newer window with the same service and labels may have
  // stored its own record under it.
  if (!stored || *stored != record) return false;
  std::lock_guard lock(record->Lock);
  // Counter keys are filled in by a successful init answer, so a request that is still waiting for
  // its first answer doesn't count as initialized.
  return IsSenderOf(*record) && !record->CounterKeys.empty();
}

// Compares owners without taking a reference: a set's own threads must never hold, and so never
// drop, the last reference to it (its destructor would run under a frame that still uses it).
bool StreamCounterSet::IsSenderOf(const InitializeRecord& record) const {
  const std::weak_ptr<const StreamCounterSet> self = weak_from_this();
  // When neither pointer orders before the other, both share one control block and thus one set.
  // The expired check excludes a record that has no living sender.
  return !record.Sender.expired() && !record.Sender.owner_before(self) && !self.owner_before(record.Sender);
}

cx_common::Status StreamCounterSet::Send(const v2::RateLimitRequest& req) {
  // A gRPC stream allows one write at a time. The same lock separates writes from Finish: Receive
  // closes the set before it takes the lock, so a later Send sees the closed state and doesn't
  // write.
  std::lock_guard lock(sendMu_);
  if (Closed() || serviceStream_ == nullptr) return cx_common::Fail(ErrorKind::kUnavailable, "stream closed");
  if (!serviceStream_->Write(req)) return cx_common::Fail(ErrorKind::kUnavailable, "stream broken");
  return cx_common::Ok();
}

// Sends the request that registers the window's counters. The record must hold its order number,
// time and status before the write, since the receive thread may process the answer before Send
// returns. If the write fails, the whole stream is closed, which affects the other windows on it
// too.
cx_common::Status StreamCounterSet::SendInitRequest(const v2::RateLimitInitRequest& request,
                                                    const RemoteWindowPtr& window) {
  InitializeRecordPtr record = RecordOf(window);
  if (record == nullptr) return cx_common::Fail(ErrorKind::kInvalidArgument, "window without a rate-limit record");
  // ProcessInit compares this number with its own count of received answers to find out whether an
  // answer belongs to the record's latest request.
  const uint32_t order = requestOrder_.fetch_add(1, std::memory_order_acq_rel) + 1;
  v2::RateLimitRequest req;
  req.set_cmd(v2::INIT);
  *req.mutable_ratelimitinitrequest() = request;
  log::Logger& net = env_->NetworkLog();
  if (net.IsLevelEnabled(log::DebugLog)) net.Debugf("[RateLimit]Send init request: {}\n", JsonOf(req));
  const int64_t now = env_->NowMilli();
  {
    std::lock_guard lock(record->Lock);
    record->LastRequestOrder = order;
    record->LastRequestTimeMilli = now;
    record->Status = WaitingResponse;
  }
  lastMessageSendTimeMilli_.store(now, std::memory_order_release);
  if (auto st = Send(req); !st) {
    const auto& t = request.target();
    net.Errorf("[RateLimit]fail to send init message to {}:{}, key is {}, err is {}", host_.host, host_.port,
               RateLimitCounterIdentifier{t.service(), t.namespace_(), t.labels()}.String(), st.error().Message());
    Close();
    return st;
  }
  return cx_common::Ok();
}

// Reports used and limited amounts per duration. It needs an earlier successful init on this
// stream, because the client key stays 0 until ProcessInit stores one; before that it fails
// without sending and without closing the stream.
cx_common::Status StreamCounterSet::SendReportRequest(const ClientRateLimitReportRequest& request,
                                                      const RemoteWindowPtr& window) {
  const uint32_t clientKey = clientKey_.load(std::memory_order_acquire);
  if (clientKey == 0) return cx_common::Fail(ErrorKind::kUnavailable, "clientKey is empty");
  InitializeRecordPtr record = RecordOf(window);
  if (record == nullptr) return cx_common::Fail(ErrorKind::kInvalidArgument, "window without a rate-limit record");
  v2::RateLimitRequest req;
  req.set_cmd(v2::ACQUIRE);
  auto* report = req.mutable_ratelimitreportrequest();
  report->set_clientkey(clientKey);
  report->set_timestamp(request.Timestamp);
  {
    // The lock covers only the lookup of the keys and is released before the write, which can
    // block while the receive thread needs the same lock.
    std::lock_guard lock(record->Lock);
    for (const auto& [duration, sum] : request.QuotaUsed) {
      auto* use = report->add_quotauses();
      auto it = record->CounterKeys.find(duration);
      // A duration for which the init answer gave no counter is sent with key 0.
      use->set_counterkey(it == record->CounterKeys.end() ? 0 : it->second);
      use->set_used(sum.Used);
      use->set_limited(sum.Limited);
    }
  }
  log::Logger& net = env_->NetworkLog();
  if (net.IsLevelEnabled(log::DebugLog)) net.Debugf("[RateLimit]Send report request: {}\n", JsonOf(req));
  // Reports take numbers from the same sequence as init requests, because the response counter
  // also counts both kinds of answer.
  const uint32_t order = requestOrder_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const int64_t now = env_->NowMilli();
  {
    std::lock_guard lock(record->Lock);
    record->Status = WaitingResponse;
    record->LastRequestOrder = order;
    record->LastRequestTimeMilli = now;
  }
  lastMessageSendTimeMilli_.store(now, std::memory_order_release);
  if (auto st = Send(req); !st) {
    net.Errorf("[RateLimit]fail to send request message to {}:{}, err is {}", host_.host, host_.port,
               st.error().Message());
    Close();
    return st;
  }
  return cx_common::Ok();
}

// Body of the receive thread: reads until the stream ends or an answer asks to stop, then closes
// the set and collects the final status. A message with an unknown command only renews the receive
// time and is otherwise skipped.
void StreamCounterSet::Receive() {
  log::Logger& net = env_->NetworkLog();
  v2::RateLimitResponse rsp;
  while (serviceStream_->Read(&rsp)) {
    lastMessageRecvTimeMilli_.store(env_->NowMilli(), std::memory_order_release);
    bool goOn = true;
    if (rsp.cmd() == v2::INIT) {
      if (net.IsLevelEnabled(log::DebugLog)) net.Debugf("[RateLimit]Recv init response: {}\n", JsonOf(rsp));
      goOn = ProcessInit(rsp.ratelimitinitresponse());
    } else if (rsp.cmd() == v2::ACQUIRE) {
      if (net.IsLevelEnabled(log::DebugLog)) net.Debugf("[RateLimit]Recv report response: {}\n", JsonOf(rsp));
      goOn = ProcessReport(rsp.ratelimitreportresponse());
    }
    if (!goOn) break;
    rsp.Clear();
  }
  // Must be read before Close sets the flag. It keeps a stream that was closed elsewhere, for
  // example by the clean-up or by Destroy, from being logged as a receive failure.
  const bool closedHere = !Closed();
  Close();
  ::grpc::Status st;
  {
    // Finish runs once, after the last read and with no write in flight.
    std::lock_guard lock(sendMu_);
    st = serviceStream_->Finish();
  }
  if (closedHere && !st.ok()) {
    net.Errorf("[RateLimit]fail to receive message from {}:{}, err is {}", host_.host, host_.port, st.error_message());
  }
}

// Passes the server's code and the delay to the engine's call statistics for the instance. Without
// an engine or an instance it does nothing. The status is success for any answer that arrived; the
// code is handed on beside it.
void StreamCounterSet::ReportCallResult(uint32_t code, int64_t latencyMilli) {
  std::shared_ptr<model::Engine> engine = env_->valueCtx != nullptr ? env_->valueCtx->GetEngine() : nullptr;
  if (engine == nullptr || instance_ == nullptr) return;
  model::ServiceCallResult result;
  result.SetCalledInstance(instance_)
      .SetRetStatus(model::RetSuccess)
      .SetRetCode(static_cast<int32_t>(code))
      .SetDelay(milliseconds(latencyMilli));
  // The engine's statistics are its own business: an answer is processed whatever they say.
  (void)engine->SyncUpdateServiceCallResult(result);
}

// Stores the keys an init answer brings and passes each counter to its window. Returning false
// ends the stream, which happens only when the current request is answered with an error code. The
// window callbacks run on the receive thread with the record's lock held, so a slow one delays all
// further answers on this stream.
bool StreamCounterSet::ProcessInit(const v2::RateLimitInitResponse& rsp) {
  const uint32_t code = rsp.code();
  int64_t latency = 0;
  const RateLimitCounterIdentifier id{rsp.target().service(), rsp.target().namespace_(), rsp.target().labels()};
  // Counted before the record is looked up, so an answer for a window removed meanwhile still
  // moves the count on. If the second of three requests lost its window, the third answer is still
  // number 3.
  const uint32_t order = ++responseOrder_;
  std::optional<InitializeRecordPtr> found = initialingWindows_.Load(id);
  if (!found) {
    ReportCallResult(code, latency);
    return true;
  }
  InitializeRecordPtr record = *found;
  bool goOn = true;
  {
    std::lock_guard lock(record->Lock);
    const int64_t now = env_->NowMilli();
    latency = now - record->LastRequestTimeMilli;
    // An answer to an earlier request of this record, or to one on another stream.
    if (!IsSenderOf(*record) || record->LastRequestOrder != order) {
      goOn = true;
    } else if (!v2::IsSuccess(code)) {
      env_->NetworkLog().Errorf("[RateLimit]received init response with error, code {}, counter {}", code,
                                  id.String());
      goOn = false;
    } else {
      clientKey_.store(rsp.clientkey(), std::memory_order_release);
      record->LastResponseTimeMilli = now;
      record->Status = WaitingRequest;
      // Starts afresh, so durations from an earlier init that this answer no longer names don't
      // keep their old keys.
      record->CounterKeys = {};
      for (const auto& counter : rsp.counters()) {
        const LimitDuration duration = std::chrono::seconds(counter.duration());
        record->CounterKeys[duration] = counter.counterkey();
        // The route leads from a counter key back to record, window and duration, which is how
        // ProcessReport finds its target: a report answer is looked up by counter key alone.
        counters_.Store(counter.counterkey(),
                        std::make_shared<DurationBaseCallBack>(DurationBaseCallBack{record, record->Window, duration}));
      }
      // A second loop, so that all keys and routes are in place before the first window is called.
      for (const auto& counter : rsp.counters()) {
        std::optional<std::shared_ptr<DurationBaseCallBack>> route = counters_.Load(counter.counterkey());
        if (!route) continue;
        // The window is held weakly and may be gone by now; its counter is then passed over.
        if (RemoteWindowPtr w = (*route)->window.lock()) w->OnInitResponse(counter, (*route)->duration, rsp.timestamp());
      }
    }
  }
  // Called after the record's lock is released, so the engine's work doesn't hold up senders that
  // need the record.
  ReportCallResult(code, latency);
  return goOn;
}

// Hands the remaining quotas of a report answer to the windows. The record is found through the
// first counter in the list, and its lock, latency and status stand for the entire answer. An
// error code ends the stream; an empty list or an unknown first counter is merely counted.
bool StreamCounterSet::ProcessReport(const v2::RateLimitReportResponse& rsp) {
  const uint32_t code = rsp.code();
  int64_t latency = 0;
  ++responseOrder_;
  if (!v2::IsSuccess(code)) {
    env_->NetworkLog().Errorf("[RateLimit]received report response with error, code {}, server {}", code,
                                host_.String());
    ReportCallResult(code, latency);
    return false;
  }
  std::optional<std::shared_ptr<DurationBaseCallBack>> first;
  if (rsp.quotalefts_size() > 0) first = counters_.Load(rsp.quotalefts(0).counterkey());
  if (!first) {
    ReportCallResult(code, latency);
    return true;
  }
  InitializeRecordPtr record = (*first)->record;
  {
    std::lock_guard lock(record->Lock);
    const int64_t now = env_->NowMilli();
    latency = now - record->LastRequestTimeMilli;
    // Unlike ProcessInit, only the sender is compared here and not the order number, so an answer
    // to an earlier report on this stream is applied as well.
    if (IsSenderOf(*record)) {
      record->LastResponseTimeMilli = now;
      record->Status = WaitingRequest;
      for (const auto& left : rsp.quotalefts()) {
        std::optional<std::shared_ptr<DurationBaseCallBack>> route = counters_.Load(left.counterkey());
        // Single counters may have been removed since the report was sent; the others in the
        // answer are still delivered.
        if (!route) continue;
        if (RemoteWindowPtr w = (*route)->window.lock()) w->OnReportResponse(left, (*route)->duration, rsp.timestamp());
      }
    } else {
      // Locked only to name the current sender in the log; id 0 stands for one that no longer
      // exists.
      StreamCounterSetPtr sender = record->Sender.lock();
      env_->NetworkLog().Infof("[RateLimit]sender {} not match {}, host: {}, window: {}:{}, response: {}",
                                 sender != nullptr ? sender->Id() : 0, id_, host_.String(),
                                 record->Identifier.Namespace + "#" + record->Identifier.Service,
                                 record->Identifier.Labels, JsonOf(rsp));
    }
  }
  ReportCallResult(code, latency);
  return true;
}

// Estimates the server clock's lead over the local one in milliseconds and keeps the result for
// kTimeAdjustIntervalMilli. An expired set, a recent sync or a failed call returns the last known
// value. The call blocks for up to msgTimeout.
int64_t StreamCounterSet::AdjustTime() {
  const int64_t send = env_->NowMilli();
  if (IsExpired(send)) {
    env_->NetworkLog().Errorf("[RateLimit]use expired counter set of {}:{} to adjust time", host_.host, host_.port);
    return timeDiff_.load(std::memory_order_acquire);
  }
  const int64_t last = lastSyncTimeMilli_.load(std::memory_order_acquire);
  if (last > 0 && send - last < kTimeAdjustIntervalMilli) return timeDiff_.load(std::memory_order_acquire);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(cx_common::SystemClock()->WallNow() + env_->settings.msgTimeout);
  v2::TimeAdjustResponse rsp;
  const ::grpc::Status st = client_->TimeAdjust(&ctx, v2::TimeAdjustRequest(), &rsp);
  const int64_t recv = env_->NowMilli();
  // Stored before the status is checked, so a failed attempt also waits out the interval instead
  // of being repeated at each call.
  lastSyncTimeMilli_.store(recv, std::memory_order_release);
  if (!st.ok()) {
    env_->NetworkLog().Errorf("[RateLimit]fail to adjust time to {}:{}, err is {}", host_.host, host_.port,
                                st.error_message());
    return timeDiff_.load(std::memory_order_acquire);
  }
  const int64_t latency = recv - send;
  // Takes the answer's way back as half of the round trip. Sent at 1000, received at 1040 and
  // stamped 5020 by the server gives a latency of 40 and a difference of 5020 + 20 - 1040 = 4000.
  const int64_t diff = rsp.servertimestamp() + latency / 2 - recv;
  timeDiff_.store(diff, std::memory_order_release);
  env_->NetworkLog().Infof("[RateLimit]adjust timediff to {}:{} is {}, server time is {}, latency is {}", host_.host,
                             host_.port, diff, rsp.servertimestamp(), latency);
  return diff;
}

// A record is done with when another set has taken it over or when its window is gone or expired.
// The window is asked, and its reference dropped, only after the record's lock is released, so no
// window code runs under that lock here.
bool StreamCounterSet::RecordExpired(const InitializeRecordPtr& record) const {
  RemoteWindowPtr window;
  {
    std::lock_guard lock(record->Lock);
    if (!IsSenderOf(*record)) return true;
    window = record->Window.lock();
  }
  return window == nullptr || window->IsExpired();
}

// Collects the expired records first and deletes afterwards, so the map isn't changed while Range
// walks through it. Process calls this before it asks IsExpired, since a set with records left
// never counts as idle.
void StreamCounterSet::RemoveExpiredRecords() {
  std::vector<std::pair<RateLimitCounterIdentifier, InitializeRecordPtr>> expired;
  initialingWindows_.Range([&](const RateLimitCounterIdentifier& id, const InitializeRecordPtr& record) {
    if (RecordExpired(record)) expired.emplace_back(id, record);
    return true;
  });
  log::Logger& net = env_->NetworkLog();
  for (const auto& [id, record] : expired) {
    net.Infof("[RateLimit]expire window {}", id.String());
    initialingWindows_.Delete(id);
    std::lock_guard lock(record->Lock);
    for (const auto& [duration, key] : record->CounterKeys) {
      std::optional<std::shared_ptr<DurationBaseCallBack>> route = counters_.Load(key);
      // The key may meanwhile route to another record, for example after a new init was given the
      // same counter key. Only a route that still belongs to this record is deleted.
      if (route && (*route)->record->id == record->id) {
        counters_.Delete(key);
        net.Infof("[RateLimit]eliminateExpiredRecords, delete record {}", id.String());
      } else {
        net.Warnf("[RateLimit]eliminateExpiredRecords, record {} has been deleted before", id.String());
      }
    }
  }
}

// ---- AsyncRateLimitConnectorImpl ----------------------------------------------------------------

namespace {

std::shared_ptr<const ConnectorEnv> MakeEnv(model::ValueContext* valueCtx, std::function<std::string()> clientIP,
                                            ConnectorSettings settings) {
  auto env = std::make_shared<ConnectorEnv>();
  // The clock is taken from settings before the next line moves them away; in the other order it
  // could be found empty.
  env->clock = cx_common::OrSystemClock(settings.clock);
  env->settings = std::move(settings);
  env->valueCtx = valueCtx;
  env->clientIP = std::move(clientIP);
  return env;
}

}  // namespace

AsyncRateLimitConnectorImpl::AsyncRateLimitConnectorImpl(model::ValueContext* valueCtx,
                                                         std::function<std::string()> clientIP,
                                                         ConnectorSettings settings)
    : env_(MakeEnv(valueCtx, std::move(clientIP), std::move(settings))) {}

AsyncRateLimitConnectorImpl::~AsyncRateLimitConnectorImpl() { Destroy(); }

// Creates a fresh record but binds it to no stream; that is left to SetupMessageHandler. The
// window has to keep the returned handler, because the record is later fetched back through its
// GetRemoteMessageHandler.
std::shared_ptr<RemoteMessageHandler> AsyncRateLimitConnectorImpl::GetMessageHandler(const RemoteWindowPtr& window) {
  if (window == nullptr) return nullptr;
  return std::make_shared<InitializeRecord>(nextRecordId.fetch_add(1), IdentifierOf(*window), window, NowMilli());
}

// Detaches the window from its stream and puts the same record back to its starting state, after
// which CheckRemoteWindowStatus reports NeedInitialization. The stream itself stays open for other
// windows.
void AsyncRateLimitConnectorImpl::ResetMessageHandler(const RemoteWindowPtr& window) {
  if (window == nullptr) return;
  auto record = std::dynamic_pointer_cast<InitializeRecord>(window->GetRemoteMessageHandler());
  if (record == nullptr) return;
  std::lock_guard lock(record->Lock);
  if (StreamCounterSetPtr sender = record->Sender.lock()) {
    // The entries in the sender's maps must go before Sender and CounterKeys are cleared below,
    // since these are what leads to them.
    sender->initialingWindows_.Delete(IdentifierOf(*window));
    for (const auto& [duration, key] : record->CounterKeys) {
      std::optional<std::shared_ptr<DurationBaseCallBack>> route = sender->counters_.Load(key);
      if (route && (*route)->record->id == record->id) {
        sender->counters_.Delete(key);
        env_->NetworkLog().Infof("[RateLimit]ResetMessageHandler, delete record {}", record->Identifier.String());
      } else {
        env_->NetworkLog().Warnf("[RateLimit]ResetMessageHandler, record {} has been deleted before",
                           record->Identifier.String());
      }
    }
  }
  record->Sender.reset();
  record->LastResponseTimeMilli = 0;
  record->LastRequestOrder = 0;
  record->LastRequestTimeMilli = 0;
  record->Status = WaitingRequest;
  record->CreateTimeMilli = NowMilli();
  record->CounterKeys.clear();
}

// Tells a window what to do next: initialize, wait or send. A missing record or a vanished stream
// means initialize.
RemoteWindowStatus AsyncRateLimitConnectorImpl::CheckRemoteWindowStatus(const RemoteWindowPtr& window,
                                                                        int64_t nowMilli) {
  auto record = window != nullptr ? std::dynamic_pointer_cast<InitializeRecord>(window->GetRemoteMessageHandler())
                                  : nullptr;
  if (record == nullptr) return NeedInitialization;
  std::lock_guard lock(record->Lock);
  StreamCounterSetPtr sender = record->Sender.lock();
  if (sender == nullptr) return NeedInitialization;
  if (record->Status == WaitingResponse) {
    // Strictly greater: with a timeout of 1000 ms and a request at 5000, the window still waits at
    // 6000 and gives up at 6001. The stream is then closed for all its windows, and each of them
    // has to get a new sender.
    if (nowMilli - record->LastRequestTimeMilli > env_->settings.msgTimeout.count()) {
      sender->Close();
      return NeedInitialization;
    }
    return WaitingResponse;
  }
  return WaitingRequest;
}

// Started at the first GetMessageSender and only once. The connector must be owned by a
// shared_ptr, as weak_from_this would otherwise yield an empty pointer and each pass would end its
// item.
void AsyncRateLimitConnectorImpl::StartCleanTask() {
  std::call_once(cleanOnce_, [this] {
    auto task = std::make_shared<flow::schedule::PeriodicTask>();
    task->Name = kCleanTaskName;
    task->CallBack = std::make_shared<CleanCallBack>(weak_from_this());
    task->LongRun = true;
    task->TakePriority = false;
    // A new set counts as checked when it is added: checked at once, it would be closed as idle
    // (no window yet) between GetMessageSender and the window's SetupMessageHandler.
    task->DelayStart = true;
    task->Period = env_->settings.purgeInterval;
    auto routine = std::make_shared<flow::schedule::taskRoutine>(task, env_->clock);
    // Published through an atomic, so GetMessageSender can add new sets to the routine without
    // touching cleanTask_, which is guarded by mutex_.
    taskValues_.store(routine->Schedule().values, std::memory_order_release);
    {
      std::unique_lock lock(mutex_);
      cleanTask_ = std::move(routine);
    }
    cleanStarts_.fetch_add(1, std::memory_order_acq_rel);
  });
}

// The caller must hold mutex_, shared or exclusive.
StreamCounterSetPtr AsyncRateLimitConnectorImpl::LiveLocked(const HostIdentifier& host) const {
  // Only a closed set counts as absent here: a set just made has no window yet and would count
  // as idle, so two windows asking at once would each get a set of their own.
  auto it = streams_.find(host.String());
  if (it == streams_.end() || it->second->Closed()) return nullptr;
  return it->second;
}

// Connects before the set is returned, so a set that failed to connect never gets into streams_.
// It can block for the full connTimeout.
cx_common::Result<StreamCounterSetPtr> AsyncRateLimitConnectorImpl::NewSet(const HostIdentifier& host) {
  auto set = std::make_shared<StreamCounterSet>(env_, host, nextSetId.fetch_add(1));
  env_->NetworkLog().Infof("[RateLimit]createConnection to {}", host.String());
  if (auto st = set->Connect(); !st) return std::unexpected(st.error());
  return set;
}

// The engine is asked before any lock is taken. The map is then searched under a shared lock,
// which is enough when the host already has a live stream, and only a miss goes on to the
// exclusive lock and a new connection.
cx_common::Result<RateLimitMsgSenderPtr> AsyncRateLimitConnectorImpl::GetMessageSender(const model::ServiceKey& cluster,
                                                                                     uint64_t hashValue) {
  model::GetOneInstanceRequest req;
  req.Namespace = cluster.Namespace;
  req.Service = cluster.Service;
  req.LbPolicy = kLoadBalancer;
  req.HashValue = hashValue;
  req.Metadata[kProtocolKey] = env_->settings.protocol;
  StartCleanTask();
  std::shared_ptr<model::Engine> engine = env_->valueCtx != nullptr ? env_->valueCtx->GetEngine() : nullptr;
  if (engine == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "engine not ready"));
  }
  auto found = engine->SyncGetOneInstance(req);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->Instances.empty() || (*found)->Instances.front() == nullptr) {
    return std::unexpected(model::NewSDKError(model::ErrCodeAPIInstanceNotFound, std::nullopt,
                                              "no instance of rate-limit cluster {}", cluster.String()));
  }
  model::InstancePtr instance = (*found)->Instances.front();
  const HostIdentifier host{instance->GetHost(), instance->GetPort()};
  const auto destroyedError = [] {
    return model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "rateLimit connector destroyed");
  };
  {
    std::shared_lock lock(mutex_);
    if (destroyed_) return std::unexpected(destroyedError());
    if (StreamCounterSetPtr live = LiveLocked(host)) return RateLimitMsgSenderPtr(live);
  }
  StreamCounterSetPtr replaced;  // destroyed after the lock is given back
  std::unique_lock lock(mutex_);
  if (destroyed_) return std::unexpected(destroyedError());
  // Looked up again because another thread may have connected to this host between the two locks.
  if (StreamCounterSetPtr live = LiveLocked(host)) return RateLimitMsgSenderPtr(live);
  // Connecting under the exclusive lock gives each host a single new stream, at the price that
  // other callers, even for other hosts, wait until it is done or times out.
  auto made = NewSet(host);
  if (!made) return std::unexpected(made.error());
  StreamCounterSetPtr set = *made;
  set->instance_ = instance;
  StreamCounterSetPtr& slot = streams_[host.String()];
  // The slot may still hold a closed set. Its destructor can join a receive thread, so it is kept
  // in replaced and not destroyed under the lock.
  replaced = std::move(slot);
  slot = set;
  if (auto* values = taskValues_.load(std::memory_order_acquire)) values->AddValue(host.String(), set);
  lock.unlock();
  return RateLimitMsgSenderPtr(set);
}

// One clean-up check of one set. SKIP means it was checked less than purgeInterval ago, CONTINUE
// keeps it in the routine, and TERMINATE removes it after it was closed.
flow::schedule::TaskResult AsyncRateLimitConnectorImpl::Process(const flow::schedule::TaskKey&,
                                                                const flow::schedule::TaskValuePtr& value,
                                                                std::optional<cx_common::TimePoint> last) {
  // Items are sets, whose state is made for concurrent change; the routine hands them out const.
  auto set = std::const_pointer_cast<StreamCounterSet>(std::dynamic_pointer_cast<const StreamCounterSet>(value));
  if (set == nullptr) return flow::schedule::TERMINATE;
  if (last && Millis(env_->clock->Now() - *last) < env_->settings.purgeInterval.count()) return flow::schedule::SKIP;
  set->RemoveExpiredRecords();
  if (!set->IsExpired(NowMilli())) return flow::schedule::CONTINUE;
  StreamCounterSetPtr removed;
  {
    std::unique_lock lock(mutex_);
    // Checked again because the set may have been put to use while this thread waited for the
    // lock.
    if (!set->IsExpired(NowMilli())) return flow::schedule::CONTINUE;
    // Set while mutex_ is held, so from here on LiveLocked no longer hands this set out. Close
    // below still cancels the stream, as it goes by its own once flag and not by this one.
    set->expired_.store(1, std::memory_order_release);
    auto it = streams_.find(set->Host().String());
    // By now the host may have a newer set in its slot, which must stay.
    if (it != streams_.end() && it->second == set) {
      removed = std::move(it->second);
      streams_.erase(it);
    }
  }
  set->Close();
  env_->BaseLog().Infof("[RateLimit]stream {} expired", set->Host().String());
  return flow::schedule::TERMINATE;
}

// Can be called again: a second run finds an empty map and no task. The sets are released at the
// end of the function, after the clean-up routine has been told to stop.
void AsyncRateLimitConnectorImpl::Destroy() {
  std::unordered_map<std::string, StreamCounterSetPtr> streams;
  {
    std::unique_lock lock(mutex_);
    // Set under the same lock that empties the map, so a concurrent GetMessageSender either gets
    // its set in before the swap and has it closed here, or sees the flag and fails.
    destroyed_ = true;
    streams.swap(streams_);
  }
  for (auto& [host, set] : streams) set->Close();
  std::shared_ptr<flow::schedule::taskRoutine> task;
  {
    std::unique_lock lock(mutex_);
    task = std::move(cleanTask_);
  }
  // Called without mutex_, because a clean-up pass takes that lock itself in Process.
  if (task != nullptr) task->Destroy();
}

// Counts sets that are closed but not yet replaced or cleaned up as well.
int AsyncRateLimitConnectorImpl::StreamCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(streams_.size());
}

// The way to create a connector: StartCleanTask depends on shared ownership, which a plain object
// would not have.
std::shared_ptr<AsyncRateLimitConnectorImpl> NewAsyncRateLimitConnector(model::ValueContext* valueCtx,
                                                                        std::function<std::string()> clientIP,
                                                                        ConnectorSettings settings) {
  return std::make_shared<AsyncRateLimitConnectorImpl>(valueCtx, std::move(clientIP), std::move(settings));
}

}  // namespace vestrel::plugin::serverconnector::grpc::ratelimit
