/*
 * Runs dynamic-weight queries and load reports in the background over gRPC. Callers only file or
 * remove Task objects in updateTaskSet_; a ticker thread moves due tasks into queue_, and one
 * processing thread takes them out, makes the call and files the result. Table, queue and the
 * mutable Task fields are shared under mu_, which is released before a call is made. The queued
 * and removed flags carry a task's state between the threads, so a task can leave the table while
 * it still sits in the queue. The threads start with the first registration or report and end in
 * Destroy.
 */
#include "vestrel/pkg/plugin/serverconnector/grpc/dynamicweight/dynamicweight.h"

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "framework/cx_common/clock.h"
#include "v1/grpc/dynamicweightapi.grpc.pb.h"
#include "v1/model/dynamicweightapi.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"

namespace vestrel::plugin::serverconnector::grpc::dynamicweight {

namespace m1 = ::api::v1::model;
using cx_common::Result;
using cx_common::Status;

namespace {

constexpr std::string_view kOpKey = "DynamicWeight";
// Holds the last id given out, so fetch_add returns the old value and 1 is added: 0 becomes id 1,
// then 1 becomes id 2. Relaxed order is enough because only the number itself matters and no other
// data is published with it.
std::atomic<uint64_t> dynamicWeightMsgId{0};

log::Logger* NetworkLog() { return log::Loggers(model::Version::kCurrent).GetNetworkLogger(); }

}  // namespace

uint64_t NextDynamicWeightMsgId() { return dynamicWeightMsgId.fetch_add(1, std::memory_order_relaxed) + 1; }

// One entry of the table, held through shared_ptr by the table, the queue and the running call
// together. Erasing it from the table therefore doesn't free it while it is queued or running; the
// removed flag tells the processing thread to drop it.
struct AsyncDynamicWeightConnector::Task {
  model::ServiceEventKey key;
  std::string instanceId;  // reports only
  cx_common::Duration interval{0};
  std::shared_ptr<localregistry::common::EventHandler> handler;
  std::optional<cx_common::TimePoint> lastTime;  // under the connector's mutex
  std::shared_ptr<m1::DynamicWeightReportRequest> data;  // reports: the newest, until it is sent
  bool queued = false;                                    // waits in the queue or runs
  bool removed = false;                                   // deregistered or replaced
};

// The clock is filled in before options_ is set, since options_ is const and later code uses the
// clock without a null check.
AsyncDynamicWeightConnector::AsyncDynamicWeightConnector(Options options) : options_([&] {
  Options o = std::move(options);
  o.clock = cx_common::OrSystemClock(std::move(o.clock));
  return o;
}()) {
  // The run context exists from construction on, so Destroy can cancel it even when no thread was
  // ever started.
  std::tie(runCtx_, cancel_) = cx_common::WithCancel(cx_common::Background());
}

AsyncDynamicWeightConnector::~AsyncDynamicWeightConnector() { Destroy(); }

// Signals first and joins last: the processing thread must see the cancel or the stop request
// before it is waited for, or the join would hang on an empty queue. A second call, such as the
// destructor's after an explicit one, finds the thread no longer joinable and skips the join.
void AsyncDynamicWeightConnector::Destroy() {
  cancel_();
  if (processor_.joinable()) processor_.request_stop();
  wake_.notify_all();
  if (tick_) tick_->Stop();
  if (processor_.joinable()) processor_.join();
}

void AsyncDynamicWeightConnector::StartUpdateRoutines() {
  // Both callbacks hold a bare this, so the threads must have ended before the members go; the
  // destructor sees to that through Destroy.
  std::call_once(once_, [this] {
    tick_ = std::make_unique<cx_common::Ticker>(
        runCtx_, options_.tickInterval, [this] { tickPass(); },
        cx_common::Ticker::Options{.clock = options_.clock, .name = "Run routine of grpc connector", .atEnd = [] {
          if (log::Logger* l = NetworkLog()) l->Infof("Run routine of grpc connector has been terminated");
        }});
    processor_ = std::jthread([this](std::stop_token st) { processLoop(st); });
  });
}

// An unknown key is no error. The empty second part of the map key is the one
// RegisterServiceHandler files under, so reports, which are filed with their instance id, are
// found here only if that id is empty.
Status AsyncDynamicWeightConnector::DeRegisterServiceHandler(const model::ServiceEventKey& key) {
  std::lock_guard lock(mu_);
  auto it = updateTaskSet_.find({key, std::string()});
  if (it != updateTaskSet_.end()) {
    // The task may still wait in queue_; the flag makes processLoop discard it there. A call
    // already running is not stopped and can still reach the handler.
    it->second->removed = true;
    updateTaskSet_.erase(it);
  }
  return cx_common::Ok();
}

Status AsyncDynamicWeightConnector::RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler) {
  if (!handler) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "no service event handler");
  auto task = std::make_shared<Task>();
  task->key = handler->ServiceEventKey;
  task->interval = handler->RefreshInterval;
  task->handler = handler->Handler;
  StartUpdateRoutines();
  // Tasks registered together fall due up to two seconds apart.
  static std::mutex randMu;
  // Seeded once per process at the first registration. The generator changes its state with each
  // draw, so randMu guards it across all connectors.
  static std::mt19937_64 rand(static_cast<uint64_t>(cx_common::SystemClock()->WallNow().time_since_epoch().count()));
  int64_t spread = 0;
  {
    std::lock_guard lock(randMu);
    spread = static_cast<int64_t>(rand() % 3);
  }
  // The last run is dated back by 0, 1 or 2 seconds. With an interval of 10 s and a spread of 2,
  // the first query falls due 8 s from now instead of 10.
  task->lastTime = options_.clock->Now() - std::chrono::seconds(spread);
  std::lock_guard lock(mu_);
  auto& slot = updateTaskSet_[{task->key, std::string()}];
  // A second registration of the same key replaces the first; the flag keeps the old task from
  // running if it is already queued.
  if (slot) slot->removed = true;
  slot = task;
  return cx_common::Ok();
}

// Files the report and returns without waiting for the send. A new report task has no lastTime and
// a zero interval, so it is due at the next tick and, after a failure, at each tick that finds it
// unqueued.
Status AsyncDynamicWeightConnector::Report(const model::DynamicWeightReportRequest& request) {
  StartUpdateRoutines();
  auto wire = std::make_shared<m1::DynamicWeightReportRequest>();
  wire->set_instanceid(request.InstanceID);
  wire->mutable_key()->set_service(request.Service);
  wire->mutable_key()->set_namespace_(request.Namespace);
  wire->mutable_nodekey()->set_host(request.Host);
  wire->mutable_nodekey()->set_port(request.Port);
  wire->mutable_nodekey()->set_vpcid(request.VpcId);
  wire->set_token(request.Token);
  if (request.Metrics) wire->mutable_metrics()->insert(request.Metrics->begin(), request.Metrics->end());
  const model::ServiceEventKey key{{request.Namespace, request.Service}, model::EventDynamicWeightReport};
  std::lock_guard lock(mu_);
  auto& slot = updateTaskSet_[{key, request.InstanceID}];
  // An existing task is reused rather than replaced, which keeps its queued flag and so prevents a
  // second queue entry for the instance.
  if (!slot) {
    slot = std::make_shared<Task>();
    slot->key = key;
    slot->instanceId = request.InstanceID;
  }
  // A report not sent yet gives way to the newer one of the same instance.
  slot->data = std::move(wire);
  return cx_common::Ok();
}

void AsyncDynamicWeightConnector::tickPass() {
  const cx_common::TimePoint t = options_.clock->Now();
  std::lock_guard lock(mu_);
  for (auto& [key, task] : updateTaskSet_) {
    const bool due = !task->lastTime || t >= *task->lastTime + task->interval;
    if (!due || task->queued) continue;
    if (key.first.Type == model::EventDynamicWeightReport && !task->data) continue;
    if (log::Logger* l = NetworkLog(); l && l->IsLevelEnabled(log::DebugLog)) {
      l->Debugf("start to update task {}, update interval {}", task->key.String(), task->interval.count());
    }
    // The interval counts from the moment of queueing, not from the end of the call, so waiting in
    // the queue doesn't stretch the period.
    task->lastTime = t;
    task->queued = true;
    queue_.push_back(task);
  }
  if (!queue_.empty()) wake_.notify_one();
}

void AsyncDynamicWeightConnector::processLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when a stop was requested while the queue is empty and the
      // context still runs. The context is checked again below because queued work is abandoned on
      // shutdown.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty() || runCtx_->Done(); })) return;
      if (runCtx_->Done()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      if (task->removed) {
        task->queued = false;
        continue;
      }
    }
    (void)processUpdateTask(task);  // a failed run is tried again at the task's next due time
    // Only now may the tick queue it again: a report in flight is not sent twice.
    std::lock_guard lock(mu_);
    task->queued = false;
  }
}

// Runs one task from connection to result: takes a connection, makes the call that fits the event
// type, validates the answer, then either clears the sent report or hands the event to the
// handler. Transport and validation errors return early, so the handler hears nothing of them.
Status AsyncDynamicWeightConnector::processUpdateTask(const std::shared_ptr<Task>& task) {
  if (log::Logger* l = NetworkLog(); l && l->IsLevelEnabled(log::DebugLog)) {
    l->Debugf("start to process task {}", task->key.String());
  }
  if (task->key.Type != model::EventDynamicWeightQuery && task->key.Type != model::EventDynamicWeightReport) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt, "invalid event. event:{}",
                                              task->key.String()));
  }
  if (options_.connManager == nullptr || !options_.channelOf) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInvalidStateError, std::nullopt,
                                              "dynamic weight connector without connections"));
  }
  Result<network::ConnectionPtr> conn = options_.connManager->GetConnection(kOpKey, config::kDynamicWeightCluster);
  if (!conn) return std::unexpected(conn.error());
  // Gives the connection back on every return path below. It is declared after conn and so
  // destroyed before it, while the connection it refers to is still held.
  struct ReleaseOnExit {
    network::Connection& c;
    ~ReleaseOnExit() { c.Release(kOpKey); }
  } release{**conn};
  std::shared_ptr<::grpc::Channel> channel = options_.channelOf(**conn);
  if (!channel) {
    return std::unexpected(model::NewSDKError(model::ErrCodeNetworkError, std::nullopt,
                                              "connection {} has no channel", (*conn)->String()));
  }
  const std::string reqID = common::NextDynamicWeightReqID();
  auto callCtx = common::CreateHeaderContextWithReqId(runCtx_, options_.messageTimeout, reqID);
  const uint64_t msgId = NextDynamicWeightMsgId();
  ::v1::DynamicWeightGRPC::Stub stub(channel);
  m1::DynamicWeightResponse answer;
  ::grpc::Status st;
  std::shared_ptr<m1::DynamicWeightReportRequest> sent;
  if (task->key.Type == model::EventDynamicWeightQuery) {
    m1::DynamicWeightQueryRequest req;
    req.mutable_msgid()->set_value(msgId);
    req.mutable_key()->set_namespace_(task->key.Key.Namespace);
    req.mutable_key()->set_service(task->key.Key.Service);
    st = stub.Query(&callCtx->Get(), req, &answer);
  } else {
    {
      // Only the pointer is taken under the lock. Report swaps in a new message instead of
      // changing this one, so it can be read unlocked and later serves as the identity of what was
      // sent.
      std::lock_guard lock(mu_);
      sent = task->data;
    }
    if (!sent) return cx_common::Ok();
    // A copy, since each attempt carries its own message id and the filed report must stay as it
    // was for a retry.
    m1::DynamicWeightReportRequest req = *sent;
    req.mutable_msgid()->set_value(msgId);
    st = stub.Report(&callCtx->Get(), req, &answer);
  }
  if (!st.ok()) {
    return std::unexpected(model::NewSDKError(
        model::ErrCodeNetworkError, cx_common::Error(cx_common::ErrorKind::kUnavailable, st.error_message()),
        "error while receiving from {}({}), reqID {}", (*conn)->ID, (*conn)->Address, reqID));
  }
  if (Status valid = model::pb::ValidateDynamicWeightMessage(std::nullopt, answer); !valid) {
    return std::unexpected(model::NewSDKError(model::ErrCodeInvalidResponse, valid.error(),
                                              "invalid response from {}({}), reqID {}", (*conn)->ID,
                                              (*conn)->Address, reqID));
  }
  if (log::Logger* l = NetworkLog(); l && l->IsLevelEnabled(log::DebugLog)) {
    l->Debugf("received response from {}({}), service {}: \n{}", (*conn)->ID, (*conn)->Address, task->key.String(),
              answer.ShortDebugString());
  }
  if (task->key.Type == model::EventDynamicWeightReport) {
    // Sent: the report leaves the table, unless a newer one of the instance came meanwhile.
    std::lock_guard lock(mu_);
    auto it = updateTaskSet_.find({task->key, task->instanceId});
    // Both pointers must still match. If a newer report arrived during the call, task->data
    // differs from sent, the entry stays and a later tick sends the newer one.
    if (it != updateTaskSet_.end() && it->second == task && task->data == sent) {
      task->removed = true;
      updateTaskSet_.erase(it);
    }
    return cx_common::Ok();
  }
  localregistry::common::ServiceEvent event;
  event.Key = task->key;
  const uint32_t code = answer.has_code() ? answer.code().value() : 0;
  const std::string info = answer.has_info() ? answer.info().value() : std::string();
  // Integer division reduces the code to its class, so different codes of the success class all
  // count as success. A server error is still delivered: the event then carries both Error and the
  // answer.
  if (code / model::RetCodeDivFactor != model::SuccessRetCode) {
    if (log::Logger* l = NetworkLog()) l->Errorf("server error received, code {}, info: {}", code, info);
    if (code == 400202 || code == 400301) {
      event.Error = model::NewSDKError(model::ErrCodeServiceNotFound, std::nullopt, "service {} not found",
                                       task->key.String());
    } else {
      event.Error = model::NewServerSDKError(code, info, std::nullopt, "server error from {}: {}", (*conn)->Address, info);
    }
  }
  event.RealValue = std::make_shared<const m1::DynamicWeightResponse>(std::move(answer));
  if (task->handler) (void)task->handler->OnServiceUpdate(std::move(event));  // true would drop the service: not for weights
  return cx_common::Ok();
}

}  // namespace vestrel::plugin::serverconnector::grpc::dynamicweight
