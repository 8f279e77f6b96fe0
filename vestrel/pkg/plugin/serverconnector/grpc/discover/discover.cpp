// The connector's tasks and its first-request, refresh and log routines.
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "framework/cx_common/clock.h"
#include "v1/model/request.pb.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"

namespace vestrel::plugin::serverconnector::grpc::discover {

namespace logs = network::logs;
using localregistry::common::ServiceEvent;

namespace {

// Guards the generator below. C++ makes the first construction of the static thread-safe, but each
// draw changes the engine's state, so hold this lock around every draw.
std::mutex randMu;
std::mt19937_64& RandSeed() {
  static std::mt19937_64 r(static_cast<uint64_t>(cx_common::SystemClock()->WallNow().time_since_epoch().count()));
  return r;
}

// Names the values of a task's initialized field. doInit's scan skips tasks in state 1 and
// updatePass skips tasks in state 0, so changing these numbers also means changing those two
// filters.
std::string_view LongRun(uint32_t initialized) {
  switch (initialized) {
    case 0: return "firstTask";
    case 1: return "retryTask";
    case 2: return "longRunning";
    default: return "";
  }
}

}  // namespace

std::string_view RpcErrorTypeString(RpcErrorType t) {
  switch (t) {
    case RpcErrorType::requestTimeout: return "requestTimeout";
    case RpcErrorType::requestFail: return "requestFail";
    case RpcErrorType::responseFail: return "responseFail";
    case RpcErrorType::responseInvalid: return "responseInvalid";
    case RpcErrorType::connectionIdle: return "connectionIdle";
    case RpcErrorType::connectionSwitch: return "connectionSwitch";
    case RpcErrorType::contextDestroy: return "contextDestroy";
  }
  // The switch has no default, which lets a compiler warn when a new enumerator is left out. This
  // line catches values outside the enumeration.
  return "";
}

// Starts from the defaults in Options and overrides a setting when the configuration holds a
// usable value, so empty strings and zero or negative numbers leave the default alone. A null
// section skips its whole group.
Options OptionsFromConfiguration(const config::ConfigurationImpl& cfg) {
  Options o;
  const auto* global = cfg.GetGlobal();
  if (global == nullptr) return o;
  if (const auto* sys = global->GetSystem()) {
    if (const auto* dc = sys->GetDiscoverCluster()) {
      if (!dc->GetNamespace().empty()) o.discoverKey.Namespace = dc->GetNamespace();
      if (!dc->GetService().empty()) o.discoverKey.Service = dc->GetService();
      if (dc->GetRefreshInterval() > cx_common::Duration::zero()) o.discoverUpdateInterval = dc->GetRefreshInterval();
    }
    // An empty version keeps the default. Any other text than exactly "v2" turns watching off.
    if (!sys->GetAPIVersion().empty()) o.usingWatch = sys->GetAPIVersion() == "v2";
  }
  if (const auto* sc = global->GetServerConnector()) {
    if (sc->GetRequestQueueSize() > 0) o.queueSize = sc->GetRequestQueueSize();
    if (sc->GetConnectionIdleTimeout() > cx_common::Duration::zero()) o.connectionIdleTimeout = sc->GetConnectionIdleTimeout();
    if (sc->GetMessageTimeout() > cx_common::Duration::zero()) o.messageTimeout = sc->GetMessageTimeout();
    if (sc->GetWatchTimeout() > cx_common::Duration::zero()) o.watchTimeout = sc->GetWatchTimeout();
    // Unlike the settings above, this one is overwritten whenever the section exists: an empty
    // address list gives false.
    o.usingBackupBuiltin = !sc->GetBackupAddresses().empty();
  }
  return o;
}

// ---- tasks ----------------------------------------------------------------------------------

std::string ServiceUpdateTask::String() const {
  return fmt::format("{{namespace: \"{}\", service: \"{}\", event: {}, initialized: {}}}", ServiceEventKey.Key.Namespace,
                     ServiceEventKey.Key.Service, model::EventTypeString(ServiceEventKey.Type),
                     LongRun(initialized.load()));
}

bool ServiceUpdateTask::needSendRequest(cx_common::TimePoint now) const {
  if (isSystemTask.load() || removed.load() == 1 || updating.load() == 1) return false;
  // An unset time means due now, which lets a new task go out without waiting. Otherwise a task
  // due at 10.0 s is skipped at 9.9 s and taken at 10.0 s.
  return !nextUpdateTime.IsSet() || nextUpdateTime.Load() <= now;
}

// ---- life cycle -----------------------------------------------------------------------------

DiscoverConnector::DiscoverConnector() = default;

DiscoverConnector::~DiscoverConnector() { Destroy(); }

// Builds the clock, context and queues, and sets initialized_ last. RegisterServiceHandler and
// StartUpdateRoutines test that flag before they touch any of these, so moving the store up would
// let them reach null pointers.
void DiscoverConnector::Init(Options options) {
  opts_ = std::move(options);
  clock_ = cx_common::OrSystemClock(opts_.clock);
  std::tie(runCtx_, cancel_) = cx_common::WithCancel(cx_common::Background());
  // The size is cast to size_t below, where a negative number would turn into a huge capacity.
  if (opts_.queueSize <= 0) opts_.queueSize = 1000;
  {
    std::lock_guard lock(cachedMu_);
    // Hands over the keys that UpdateServers put aside before there was a manager to take them.
    // With no manager they stay in the cache.
    if (opts_.connManager != nullptr) {
      for (const auto& key : cachedServerServices_) opts_.connManager->UpdateServers(key);
      cachedServerServices_.clear();
    }
  }
  taskChannel_ = std::make_unique<cx_common::Channel<TaskPtr>>(static_cast<size_t>(opts_.queueSize));
  systemTaskChannel_ = std::make_unique<cx_common::Channel<TaskPtr>>(kSystemQueueSize);
  initialized_.store(true);
}

void DiscoverConnector::StartUpdateRoutines() {
  // Calling this before Init or after Destroy does nothing, and a second call stops at the
  // routines_ test, so the routines are not started twice.
  if (!initialized_.load() || destroyed_.load()) return;
  std::lock_guard lock(threadsMu_);
  if (!routines_.empty()) return;
  routines_.emplace_back([this] { doSystem(); });
  tickers_.push_back(startUpdate());
  routines_.emplace_back([this] { doInit(); });
  tickers_.push_back(startLog());
}

// Cancels first, then joins the routines, then closes leftover streams, then joins the workers.
// The order matters because each step relies on the earlier one to stop new work. The exchange
// lets one caller do the teardown, so the destructor may follow an explicit call. A connector that
// was never initialised has nothing to undo.
void DiscoverConnector::Destroy() {
  if (!initialized_.load()) return;
  if (destroyed_.exchange(true)) return;
  cancel_();
  std::vector<std::jthread> routines;
  std::vector<std::unique_ptr<cx_common::Ticker>> tickers;
  {
    // The lists are swapped out under the lock and joined without it. The routines call spawn,
    // which takes the same mutex, so joining while holding it could deadlock.
    std::lock_guard lock(threadsMu_);
    routines.swap(routines_);
    tickers.swap(tickers_);
  }
  for (auto& r : routines) {
    if (r.joinable()) r.join();
  }
  for (auto& t : tickers) t->Stop();
  // Streams the routines no longer own (retired, or ended by the server) end with their calls.
  std::vector<std::weak_ptr<StreamingClient>> streams;
  {
    // Taken in a second step, after the routines are joined, because a routine may still open
    // streams while it is finishing.
    std::lock_guard lock(threadsMu_);
    streams.swap(streams_);
  }
  for (auto& w : streams) {
    if (auto s = w.lock()) s->CloseStream("Destroy", false, RpcErrorType::contextDestroy, std::nullopt);
  }
  // Joins workers that are still running too. It comes after the streams are closed, since a
  // worker sitting in waitResponses would otherwise hold Destroy up for as long as that wait
  // lasts.
  reapThreads(true);
}

// Runs fn on its own thread. The done flag is shared by the thread and its Worker entry and is set
// after fn returns, so reapThreads can tell which threads it can join without a long wait.
void DiscoverConnector::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threadsMu_);
  workers_.push_back(Worker{done, std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            })});
}

// Keeps weak pointers, so being listed here does not keep a stream alive. Expired entries are
// dropped on each call, otherwise the list would grow with every stream opened.
void DiscoverConnector::track(const StreamPtr& stream) {
  std::lock_guard lock(threadsMu_);
  std::erase_if(streams_, [](const std::weak_ptr<StreamingClient>& w) { return w.expired(); });
  streams_.push_back(stream);
}

// Joins finished workers, or with all set every worker, waiting for those still running. The joins
// happen after the lock is released so that spawn and track are not blocked meanwhile.
void DiscoverConnector::reapThreads(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(threadsMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        // The iterator is advanced before its node moves. After the splice the node belongs to
        // finished, and stepping on from it would walk the wrong list.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// ---- registration ---------------------------------------------------------------------------

cx_common::Status DiscoverConnector::RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) {
  // initialized_ has to be tested first, because runCtx_ is null until Init has run.
  if (!initialized_.load() || destroyed_.load() || runCtx_->Done()) {
    return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeInvalidStateError, std::nullopt,
                                               "RegisterServiceHandler: serverConnector has been destroyed"));
  }
  auto task = std::make_shared<ServiceUpdateTask>();
  task->handler = handler->Handler;
  // The cluster name also picks the queue in addTask: the built-in cluster goes to the system
  // queue, anything else to the ordinary one.
  task->targetCluster = handler->TargetCluster.empty() ? "discover" : handler->TargetCluster;
  task->ServiceEventKey = handler->ServiceEventKey;
  int extra = 0;
  {
    std::lock_guard lock(randMu);
    extra = static_cast<int>(RandSeed()() % 3);
  }
  // Adds 0, 1 or 2 whole seconds, so tasks registered together with the same interval drift apart
  // instead of refreshing in step. An interval of 2 s becomes 2, 3 or 4 s and stays so for the
  // life of the task.
  task->updateInterval = std::chrono::seconds(extra) + handler->RefreshInterval;
  logs::Write(logs::Base(), log::DebugLog, "register update task for service {}, update interval {}",
              task->ServiceEventKey.String(), model::DurationText(task->updateInterval));
  return addTask(task);
}

// Hands the task to a routine and returns without waiting for an answer. Tasks on the ordinary
// queue enter updateTaskSet_ when doInit takes them off.
cx_common::Status DiscoverConnector::addTask(const TaskPtr& task) {
  logs::Write(logs::Base(), log::InfoLog, "{}, addTask: start to add first task for {}", opts_.sdkID, task->String());
  auto& queue = task->targetCluster == network::kBuiltinCluster ? *systemTaskChannel_ : *taskChannel_;
  if (!queue.Send(runCtx_, task)) {
    return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeInvalidStateError, std::nullopt,
                                               "RegisterServiceHandler: serverConnector has been destroyed"));
  }
  logs::Write(logs::Base(), log::InfoLog, "{}, addTask: finish add first task for {}", opts_.sdkID, task->String());
  return cx_common::Ok();
}

cx_common::Status DiscoverConnector::DeRegisterServiceHandler(const model::ServiceEventKey& key) {
  auto task = updateTaskSet_.Load(key);
  // An unknown key counts as success, so deregistering twice is harmless. This test comes before
  // the destroyed check, so it gives the same result after Destroy.
  if (!task) {
    logs::Write(logs::Base(), log::InfoLog, "{}, DeRegisterServiceHandler: deregister no exist task {}", opts_.sdkID,
                key.String());
    return cx_common::Ok();
  }
  logs::Write(logs::Base(), log::InfoLog, "{}, DeRegisterServiceHandler: start to add deregister task {}", opts_.sdkID,
              (*task)->String());
  if (runCtx_ == nullptr || runCtx_->Done()) {
    return cx_common::Fail(model::MakeSDKError(model::Version::kCurrent, model::ErrCodeInvalidStateError, std::nullopt,
                                               "DeRegisterServiceHandler: serverConnector has been destroyed"));
  }
  removeTask(*task);
  return cx_common::Ok();
}

void DiscoverConnector::removeTask(const TaskPtr& task) {
  logs::Write(logs::Base(), log::InfoLog, "{}, DeRegisterServiceHandler: start to deregister task {}", opts_.sdkID,
              task->String());
  // Set before the map entry goes, because others may still hold this task pointer. From here on
  // needSendRequest refuses the task wherever it is held.
  task->removed.store(1);
  // A newer task of the same key stays.
  if (auto cur = updateTaskSet_.Load(task->ServiceEventKey); cur && *cur == task) updateTaskSet_.Delete(task->ServiceEventKey);
}

cx_common::Status DiscoverConnector::UpdateServers(const model::ServiceEventKey& key) {
  // The same lock covers Init's handover of the cached keys, so the list is not changed while it
  // is being walked. Keys are cached as they come, duplicates included.
  std::lock_guard lock(cachedMu_);
  if (initialized_.load() && opts_.connManager != nullptr) {
    opts_.connManager->UpdateServers(key);
  } else {
    cachedServerServices_.push_back(key);
  }
  return cx_common::Ok();
}

// ---- requests and answers -------------------------------------------------------------------

v1::DiscoverRequest DiscoverConnector::toDiscoverRequest(const ServiceUpdateTask& task) const {
  v1::DiscoverRequest req;
  int type = 0;
  switch (task.ServiceEventKey.Type) {
    case model::EventInstances: type = v1::DiscoverRequest::INSTANCE; break;
    case model::EventRouting: type = v1::DiscoverRequest::ROUTING; break;
    case model::EventRateLimiting: type = v1::DiscoverRequest::RATE_LIMIT; break;
    case model::EventMeshConfig: type = v1::DiscoverRequest::MESH_CONFIG; break;
    case model::EventMesh: type = v1::DiscoverRequest::MESH; break;
    case model::EventServices: type = v1::DiscoverRequest::SERVICES; break;
    // Event types without a counterpart are still sent, marked UNKNOWN, rather than refused here.
    default: type = v1::DiscoverRequest::UNKNOWN;
  }
  req.set_type(static_cast<v1::DiscoverRequest::DiscoverRequestType>(type));
  auto* svc = req.mutable_service();
  svc->mutable_name()->set_value(task.ServiceEventKey.Key.Service);
  svc->mutable_namespace_()->set_value(task.ServiceEventKey.Key.Namespace);
  if (task.handler) {
    svc->mutable_revision()->set_value(task.handler->GetRevision());
    svc->mutable_business()->set_value(task.handler->GetBusiness());
    *req.mutable_meshconfig() = task.handler->GetMeshConfig();
  } else {
    // Calling the mutable accessor creates the empty wrapper message, so the field is present in
    // the request even with no handler to supply a value.
    svc->mutable_revision();
    svc->mutable_business();
  }
  // Filled for every event type, with the service name serving as the mesh id.
  req.mutable_mesh()->mutable_id()->set_value(task.ServiceEventKey.Key.Service);
  return req;
}

v2::WatchReq DiscoverConnector::toWatchRequest(const ServiceUpdateTask& task, cx_common::Duration timeout) const {
  v2::WatchReq req;
  switch (task.ServiceEventKey.Type) {
    case model::EventInstances: req.set_type(v2::WatchReq::INSTANCE); break;
    case model::EventRouting: req.set_type(v2::WatchReq::ROUTING); break;
    case model::EventRateLimiting: req.set_type(v2::WatchReq::RATE_LIMIT); break;
    // Watching knows three event types here; any other goes out as RENEW.
    default: req.set_type(v2::WatchReq::RENEW);
  }
  // The cast drops fractions of a second: 1500 ms is sent as 1, and anything under a second as 0.
  req.set_timeout(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  auto* svc = req.mutable_service();
  svc->set_name(task.ServiceEventKey.Key.Service);
  svc->set_namespace_(task.ServiceEventKey.Key.Namespace);
  if (task.handler) svc->set_revision(task.handler->GetRevision());
  return req;
}

// Turns an answer into an event that carries either HandleValue or Error, paired with the result
// code for call statistics. The answer is edited in place. When ConvertResponse passed a version-1
// message through, HandleValue and RealValue are the same object, so the sorting shows in both.
std::pair<ServiceEvent, int32_t> DiscoverConnector::discoverResponseToEvent(
    const std::shared_ptr<v1::DiscoverResponse>& answer, const MessagePtr& message, const model::ServiceEventKey& key,
    const network::Connection* conn) const {
  ServiceEvent event;
  event.Key = key;
  event.RealValue = message;
  // A missing code counts as 0, which fails the 200 test below and ends in the general server
  // error branch.
  const uint32_t code = answer->has_code() ? answer->code().value() : 0;
  const std::string& info = answer->info().value();
  const int32_t reported = common::ResultCodeOfServerCode(code);
  if (code / model::RetCodeDivFactor == 200) {
    if (key.Type == model::EventInstances) model::pb::SortInstances(*answer);
    if (key.Type == model::EventRouting && answer->has_routing()) model::pb::SortNearbyDestinations(*answer->mutable_routing());
    if (answer->has_service()) answer->mutable_service()->clear_platform_id();
    event.HandleValue = answer;
  } else if (code == 400202 || code == 400301) {
    logs::Write(logs::Base(), log::ErrorLog, "server error received, code {}, info: {}", code, info);
    // These two codes get their own error so that a handler can tell a missing service from other
    // server failures.
    event.Error = model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "service {} not found", key.String());
  } else {
    logs::Write(logs::Base(), log::ErrorLog, "server error received, code {}, info: {}", code, info);
    // conn may be null, in which case the error text has an empty address.
    event.Error = model::NewServerSDKError(code, info, std::nullopt, "server error from {}: {}",
                                           conn != nullptr ? conn->Address : std::string(), info);
  }
  return {std::move(event), reported};
}

// A version-2 message is converted into a version-1 answer, while a version-1 message is returned
// without copying. A null message fails both casts and ends in the error, reported as "<nil>".
cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> DiscoverConnector::ConvertResponse(const MessagePtr& message) {
  if (auto v2msg = std::dynamic_pointer_cast<const v2::WatchRsp>(message)) {
    return model::pb::V2WatchRspToV1DiscoverResponse(*v2msg);
  }
  if (auto v1msg = std::dynamic_pointer_cast<const v1::DiscoverResponse>(message)) {
    // The version-1 answer is the event's value as received; it is finished in place.
    return std::const_pointer_cast<v1::DiscoverResponse>(v1msg);
  }
  return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                         fmt::format("invalid response type: {}", message ? message->GetTypeName() : "<nil>"));
}

void DiscoverConnector::reportCallStatus(const StreamingClient& stream, const ServiceUpdateTask& task, int32_t code,
                                         bool success) {
  if (opts_.connManager == nullptr || !stream.connection()) return;
  // Stands in for the delay when no send time was recorded. Otherwise the real gap is used: sent
  // at 5.00 s and reported at 5.25 s gives 250 ms.
  cx_common::Duration delay = std::chrono::milliseconds(100);
  if (task.msgSendTime.IsSet()) delay = clock_->Now() - task.msgSendTime.Load();
  if (success) {
    opts_.connManager->ReportSuccess(*stream.connection(), code, delay);
  } else {
    opts_.connManager->ReportFail(*stream.connection(), code, delay);
  }
}

// Sets the earliest time of the next try: 100 ms ahead when the manager is ready, 10 ms when it is
// not. doInit looks for due tasks on its ticks, so the real wait runs on to the next tick.
void DiscoverConnector::retryLater(ServiceUpdateTask& task) {
  const bool ready = opts_.connManager != nullptr && opts_.connManager->IsReady();
  task.nextUpdateTime.Store(clock_->Now() + (ready ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10)));
}

// ---- routines -------------------------------------------------------------------------------

std::pair<StreamPtr, bool> DiscoverConnector::initService(StreamPtr stream, const TaskPtr& task) {
  StreamPtr s = getStreamingClient(std::move(stream), "doInit");
  if (s && s->sendInitRequest(task)) return {s, true};
  // Back to state 0 so that doInit's scan finds the task again. The caller clears updating after
  // this returns, when the new due time is already stored; the other way round the task could look
  // due at once.
  task->initialized.store(0);
  retryLater(*task);
  return {nullptr, false};
}

std::pair<StreamPtr, bool> DiscoverConnector::updateService(StreamPtr stream, const TaskPtr& task) {
  StreamPtr s = getStreamingClient(std::move(stream), "doUpdate");
  if (s && s->sendUpdateRequest(task)) return {s, true};
  // Returning null drops the stream, so the next task opens a new one. Rescheduling is left to
  // updatePass, which waits a full update interval instead of the short retry delay.
  return {nullptr, false};
}

// Decides whether the old stream can carry one more request, and otherwise opens a new one. Null
// means that opening failed, which callers treat like a failed send.
StreamPtr DiscoverConnector::getStreamingClient(StreamPtr old, const std::string& owner) {
  auto open = [&]() -> StreamPtr {
    auto made = newStreamingClient(owner);
    return made ? *made : nullptr;
  };
  if (!old || old->isClosed()) return open();
  if (old->allTasksTimeout()) {
    old->CloseStream(owner, true, RpcErrorType::requestTimeout, std::nullopt);
    // A stream closed for time-out carries nothing more.
    return open();
  }
  if (!network::IsAvailableConnection(old->connection())) {
    // The connection is no longer usable for new requests, but answers may still be due on it. The
    // worker waits for them while new requests move to another stream, and its copy of the pointer
    // keeps the old stream alive until then.
    spawn([old] { old->waitResponses(); });
    return open();
  }
  if (!old->receiveEnded()) return old;
  return open();
}

// One thread both sends first requests as tasks arrive and rescans the task set on each tick for
// those that need another try. The stream is kept between rounds and belongs to this routine, as
// updatePass has its own.
void DiscoverConnector::doInit() {
  StreamPtr stream;
  auto nextTick = clock_->Now() + kInitTick;
  for (;;) {
    auto [waitCtx, cancelWait] = cx_common::WithDeadline(runCtx_, nextTick);
    std::optional<TaskPtr> got = taskChannel_->Receive(waitCtx);
    cancelWait();
    // An empty result can mean that the tick came or that the connector was cancelled. This test
    // tells them apart, so no scan starts during shutdown.
    if (runCtx_->Done()) break;
    if (got) {
      const TaskPtr& task = *got;
      logs::Write(logs::Base(), log::InfoLog, "receive init task: {}", task->String());
      // Stored before sending, so that a task whose first request fails is found by the scan
      // below. An earlier task with the same key is replaced.
      updateTaskSet_.Store(task->ServiceEventKey, task);
      auto [s, ok] = initService(stream, task);
      stream = s;
      if (!ok) task->updating.store(0);
      // nextTick is left as it is, so arriving tasks do not push the scan back: with a tick due at
      // 10 s, a task taken at 9 s still leaves the next wait ending at 10 s.
      continue;
    }
    nextTick = clock_->Now() + kInitTick;
    // getStreamingClient makes the same test, but just when a request is about to go out. This one
    // covers ticks on which no task is due.
    if (stream && stream->allTasksTimeout()) {
      stream->CloseStream("doInit", true, RpcErrorType::requestTimeout, std::nullopt);
      stream.reset();
    }
    // One reading serves the whole pass. A task that fails is given a later time than this, so it
    // is not due again within the same pass.
    const auto now = clock_->Now();
    updateTaskSet_.Range([&](const model::ServiceEventKey&, const TaskPtr& task) {
      if (runCtx_->Done()) return false;
      if (task->initialized.load() != 1 && task->needSendRequest(now)) {
        auto [s, ok] = initService(stream, task);
        stream = s;
        if (!ok) task->updating.store(0);
      }
      return true;
    });
    // Checked after the scan, so that a stream which has just been given requests is judged with
    // them.
    if (stream && stream->isIdle()) {
      stream->CloseStream("doInit", true, RpcErrorType::connectionIdle, std::nullopt);
      stream.reset();
    }
  }
  if (stream) stream->CloseStream("doInit", true, RpcErrorType::contextDestroy, std::nullopt);
  logs::Write(logs::Base(), log::InfoLog, "doInit routine of grpc connector has benn terminated");
}

std::unique_ptr<cx_common::Ticker> DiscoverConnector::startUpdate() {
  // The stream of the update passes, kept from one tick to the next; closed when the ticks end.
  auto stream = std::make_shared<StreamPtr>();
  // The tick and the end callback share one holder. Each tick replaces the pointer inside it, so
  // the end callback closes the latest stream and not the one from the start.
  return std::make_unique<cx_common::Ticker>(
      runCtx_, kUpdateTick, [this, stream] { updatePass(*stream); },
      cx_common::Ticker::Options{.clock = clock_, .name = "doUpdate routine of grpc connector", .atEnd = [stream] {
        if (*stream) (*stream)->CloseStream("doUpdate", true, RpcErrorType::contextDestroy, std::nullopt);
        logs::Write(logs::Base(), log::InfoLog, "doUpdate routine of grpc connector has benn terminated");
      }});
}

void DiscoverConnector::updatePass(StreamPtr& stream) {
  if (runCtx_->Done()) return;
  // Joins just the workers that have finished, so the tick is not held up. Without it, ended
  // threads would pile up until Destroy.
  reapThreads(false);
  if (stream && stream->allTasksTimeout()) {
    stream->CloseStream("doUpdate", true, RpcErrorType::requestTimeout, std::nullopt);
    stream.reset();
  }
  const auto now = clock_->Now();
  updateTaskSet_.Range([&](const model::ServiceEventKey&, const TaskPtr& task) {
    if (runCtx_->Done()) return false;
    if (task->initialized.load() != 0 && task->needSendRequest(now)) {
      auto [s, ok] = updateService(stream, task);
      stream = s;
      if (!ok) {
        // The new time is stored before updating is cleared, so the task never looks both free and
        // overdue. With an interval of 2 s, a failure at 10 s makes it due again at 12 s.
        task->nextUpdateTime.Store(clock_->Now() + task->updateInterval);
        task->updating.store(0);
      }
    }
    return true;
  });
  if (stream && stream->isIdle()) {
    stream->CloseStream("doUpdate", true, RpcErrorType::connectionIdle, std::nullopt);
    stream.reset();
  }
}

namespace {

// Local date and time to the second, or "<nil>".
std::string AtomicTimeToString(const AtomicTime& t, const cx_common::Clock& clock) {
  if (!t.IsSet()) return "<nil>";
  // The stored time is a reading of Now(), so its age is subtracted from the present wall time: 30
  // s old at 12:00:30 prints as 12:00:00. If the wall clock was changed in between, the result
  // follows the new setting.
  const auto wall = clock.WallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.Now() - t.Load());
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  // Writes into the local tm, where plain localtime would use a buffer shared between threads.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Picks out tasks without a recent update. One that was never updated is logged on every pass;
// others after three intervals plus ten minutes, which for a 2 s interval is 606 s.
bool DiscoverConnector::needLog(const ServiceUpdateTask& task, cx_common::TimePoint now) const {
  if (!task.lastUpdateTime.IsSet()) return true;
  return now >= task.lastUpdateTime.Load() + 3 * task.updateInterval + std::chrono::seconds(600);
}

std::unique_ptr<cx_common::Ticker> DiscoverConnector::startLog() {
  return std::make_unique<cx_common::Ticker>(
      runCtx_, kLogTick, [this] { logPass(); },
      cx_common::Ticker::Options{.clock = clock_, .name = "doLog routine of grpc connector", .atEnd = [] {
        logs::Write(logs::Base(), log::InfoLog, "doLog routine of grpc connector has benn terminated");
      }});
}

void DiscoverConnector::logPass() {
  const auto now = clock_->Now();
  updateTaskSet_.Range([&](const model::ServiceEventKey&, const TaskPtr& task) {
    // The times and counters are read one by one while requests go on, so a logged line may mix
    // values from just before and just after an update.
    if (needLog(*task, now)) {
      logs::Write(logs::Net(), log::InfoLog,
                  "{}, doLog: task {}, msgSendTime {}, lastUpdateTime {}, requestsSent {}, successUpdates {}",
                  opts_.sdkID, task->String(), AtomicTimeToString(task->msgSendTime, *clock_),
                  AtomicTimeToString(task->lastUpdateTime, *clock_), task->totalRequests.load(),
                  task->successUpdates.load());
    }
    return true;
  });
}

}  // namespace vestrel::plugin::serverconnector::grpc::discover
