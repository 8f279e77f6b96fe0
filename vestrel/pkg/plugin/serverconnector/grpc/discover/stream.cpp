// The stream client: sends, the pending table, the receive thread and the closing of a stream.
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "v1/model/request.pb.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

namespace vestrel::plugin::serverconnector::grpc::discover {

namespace logs = network::logs;

namespace {

// Runs one stream from its opening to its close. newStreamingClient takes a connection, opens a
// watch or discover client on it and starts the receive thread. send enters a task in the pending
// table and then writes its request; the receive thread finds the task again by the answer's event
// key, calls the handler and sets the time of the next update. CloseStream takes effect once, and
// the reason it stores tells the receive thread how to report the tasks still pending. mutex_
// guards the pending table, while writeMu_ keeps sends and the half-close apart.
bool NetDebug() {
  log::Logger* l = logs::Net();
  return l != nullptr && l->IsLevelEnabled(log::DebugLog);
}

std::string JsonOf(const google::protobuf::Message& m) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out);
  return out;
}

// Null stands for no connection, no metadata or no such key alike. Otherwise the pointer leads
// into the connection's own map, so it is good only as long as that is.
const std::string* MetadataValue(const network::ConnectionPtr& conn, const std::string& key) {
  if (!conn) return nullptr;
  const model::StringMap* meta = conn->GetInstanceMetadata();
  if (meta == nullptr) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &it->second;
}

}  // namespace

StreamingClient::StreamingClient(DiscoverConnector* connector, std::string owner)
    : connector_(connector), owner_(std::move(owner)), messageTimeout_(connector->opts_.messageTimeout) {}

// Covers a stream that was not closed before. The receive thread holds a shared pointer to the
// stream, so this does not run while that thread is still receiving.
StreamingClient::~StreamingClient() {
  if (cancel_) cancel_();
}

std::string StreamingClient::String() const {
  return fmt::format("{{id:{},owner:{},conn:{}}}", reqID_, owner_, connection_ ? connection_->String() : "<nil>");
}

// The match is exact: a missing entry or another value means no watch, and newStreamingClient then
// opens a discover client.
bool StreamingClient::isDiscoverSupportWatch() const {
  const std::string* v = MetadataValue(connection_, "discover");
  return v != nullptr && *v == "v2";
}

bool StreamingClient::isDiscoverSupportIncrement() const {
  const std::string* v = MetadataValue(connection_, "increment");
  return v != nullptr && *v == "true";
}

size_t StreamingClient::pendingCount() const {
  std::lock_guard lock(mutex_);
  return pendingTaskList_.size();
}

// Returns either a stream that is already receiving or an error. A watch client that fails to open
// is a failure of the whole attempt; there is no second try with a discover client on the same
// connection.
cx_common::Result<StreamPtr> DiscoverConnector::newStreamingClient(const std::string& owner) {
  auto s = std::make_shared<StreamingClient>(this, owner);
  s->reqID_ = common::NextDiscoverReqID();
  std::optional<cx_common::Error> failure;
  if (opts_.connManager == nullptr) {
    failure = cx_common::Error(cx_common::ErrorKind::kUnavailable, "no connection manager");
  } else if (auto got = opts_.connManager->GetConnection(kDiscoverOp, "discover"); !got) {
    logs::Write(logs::Net(), log::ErrorLog, "{}, newStream: fail to get connection of {}, err {}", opts_.sdkID, "discover",
                got.error().Text());
    failure = got.error();
  } else {
    s->connection_ = *got;
    if (opts_.usingWatch && s->isDiscoverSupportWatch() && opts_.createWatchClient) {
      auto opened = opts_.createWatchClient(s->reqID_, s->connection_, cx_common::Duration::zero());
      if (opened) {
        s->watchClient_ = std::move(opened->client);
        s->cancel_ = std::move(opened->cancel);
        // A watch answer may be held back for as long as watchTimeout, so the wait for it grows by
        // that much: 200 ms for messages and 1 s for watching make 1.2 s.
        s->messageTimeout_ += opts_.watchTimeout;
      } else {
        logs::Write(logs::Net(), log::ErrorLog, "{}, newStream: fail to get watch client from {}, reqID {}, err {}",
                    opts_.sdkID, s->connection_->String(), s->reqID_, opened.error().Text());
        failure = opened.error();
      }
    } else if (opts_.createDiscoverClient) {
      auto opened = opts_.createDiscoverClient(s->reqID_, s->connection_, cx_common::Duration::zero());
      if (opened) {
        s->discoverClient_ = std::move(opened->client);
        s->cancel_ = std::move(opened->cancel);
      } else {
        logs::Write(logs::Net(), log::ErrorLog, "{}, newStream: fail to get discover client from {}, reqID {}, err {}",
                    opts_.sdkID, s->connection_->String(), s->reqID_, opened.error().Text());
        failure = opened.error();
      }
    } else {
      failure = cx_common::Error(cx_common::ErrorKind::kUnavailable, "no discover stream creator");
    }
  }
  if (failure) {
    if (s->connection_) {
      // Reached only with a connection in hand: when none was obtained there is nothing to report
      // down or release.
      opts_.connManager->ReportConnectionDown(*s->connection_);
      s->connection_->Release(kDiscoverOp);
      // Nothing more to release at the close.
      s->errorType_.store(static_cast<int>(RpcErrorType::requestFail));
      s->endStream_.store(1);
    }
    return cx_common::Fail(model::NewSDKError(model::ErrCodeNetworkError, *failure, "fail to connect to discover, client {}",
                                              s->String()));
  }
  logs::Write(logs::Net(), log::InfoLog, "{}, streamClient {} created", opts_.sdkID, s->String());
  track(s);
  // The lambda owns a reference, which keeps the stream alive until receiveAndNotify returns, even
  // if the caller drops its own.
  spawn([s] { s->receiveAndNotify(); });
  return s;
}

// Zero asks for no waiting on the server's side, so a first answer is not held back; updates pass
// watchTimeout instead.
cx_common::Status StreamingClient::sendInitRequest(const TaskPtr& task) {
  return send(task, cx_common::Duration::zero(), "doInit");
}

cx_common::Status StreamingClient::sendUpdateRequest(const TaskPtr& task) {
  return send(task, connector_->opts_.watchTimeout, "doUpdate");
}

// Marks the task as updating, enters it as pending, stamps the send time and writes. The mark is
// cleared on the receiving side, after the answer or when the stream ends. If the write fails, the
// stream is closed and its cancel wakes the receive thread, which then sets the pending tasks up
// for another try.
cx_common::Status StreamingClient::send(const TaskPtr& task, cx_common::Duration watchTimeout, std::string_view source) {
  DiscoverConnector& c = *connector_;
  cx_common::Status st = cx_common::Ok();
  task->updating.store(1);
  if (c.opts_.usingWatch && watchClient_) {
    v2::WatchReq req = c.toWatchRequest(*task, watchTimeout);
    // Increments need all of these: an instances task, a server that announces them and a handler
    // that supports them. The handler's tag tells the server which state the increment starts
    // from.
    if (task->ServiceEventKey.Type == model::EventInstances && isDiscoverSupportIncrement() && task->handler &&
        task->handler->IsServiceSupportIncrement()) {
      req.set_type(v2::WatchReq::INCREMENT_INSTANCE);
      req.mutable_service()->mutable_increment_instance()->set_old_tag(task->handler->GetTag());
    }
    // Has to come before the write: a quick answer would otherwise find no pending task and be
    // dropped.
    setPendingTask(task);
    if (NetDebug()) {
      logs::Write(logs::Net(), log::DebugLog, "stream client: {}, sendWatchRequest: {}", String(), JsonOf(req));
    }
    const auto now = c.clock_->Now();
    lastSendTime_.Store(now);
    task->msgSendTime.Store(now);
    // Shared with the half-close, since gRPC allows one writer at a time on a stream.
    std::lock_guard lock(writeMu_);
    st = watchClient_->Send(req);
  } else if (discoverClient_) {
    v1::DiscoverRequest req = c.toDiscoverRequest(*task);
    setPendingTask(task);
    if (NetDebug()) {
      logs::Write(logs::Net(), log::InfoLog, "stream client {}, sendDiscoverRequest: {}", String(), JsonOf(req));
    }
    const auto now = c.clock_->Now();
    lastSendTime_.Store(now);
    task->msgSendTime.Store(now);
    std::lock_guard lock(writeMu_);
    st = discoverClient_->Send(req);
  } else {
    st = cx_common::Fail(cx_common::ErrorKind::kUnavailable, "stream has no client");
  }
  if (!st) {
    // writeMu_ was released at the end of the branch above. That matters, because CloseStream
    // takes it again for the half-close and would otherwise block on it.
    CloseStream(source, true, RpcErrorType::requestFail, st.error());
    return st;
  }
  return cx_common::Ok();
}

// The list keeps the order of sending and the map finds an entry by key; list iterators stay valid
// when other entries are erased, so the map can store them. If the key is already waiting, the
// first task stays and the new one is not added.
void StreamingClient::setPendingTask(const TaskPtr& task) {
  bool exists = false;
  {
    std::lock_guard lock(mutex_);
    if (pendingTasks_.contains(task->ServiceEventKey)) {
      exists = true;
    } else {
      pendingTaskList_.push_back(task);
      pendingTasks_[task->ServiceEventKey] = std::prev(pendingTaskList_.end());
    }
  }
  if (exists) {
    logs::Write(logs::Net(), log::ErrorLog, "task {} exists, skip set pending", task->String());
    return;
  }
  logs::Write(logs::Net(), log::DebugLog, "stream {}, push task: {}", String(), task->String());
}

std::vector<TaskPtr> StreamingClient::getSvcUpdateTasks(const model::ServiceEventKey& key) {
  std::vector<TaskPtr> out;
  {
    std::lock_guard lock(mutex_);
    auto it = pendingTasks_.find(key);
    if (it == pendingTasks_.end()) return out;
    out.push_back(*it->second);
    // The list entry goes first, because the map entry holds the iterator that leads to it.
    pendingTaskList_.erase(it->second);
    pendingTasks_.erase(it);
  }
  logs::Write(logs::Net(), log::DebugLog, "stream {}, remove task: {}", String(), out.front()->String());
  return out;
}

void StreamingClient::receiveAndNotify() {
  const std::string& sdk = connector_->opts_.sdkID;
  logs::Write(logs::Net(), log::InfoLog, "{}, receiveAndNotify of streamingClient {} start to receive message", sdk,
              String());
  while (auto got = receiveResponse()) {
    const auto& [message, answer] = *got;
    if (NetDebug()) {
      const std::string text = JsonOf(*message);
      if (text.size() > kMaxLoggedAnswer) {
        logs::Write(logs::Net(), log::DebugLog, "received response from {} for service {}, message size exceed {}",
                    String(), answer->service().name().value(), kMaxLoggedAnswer);
      } else {
        logs::Write(logs::Net(), log::DebugLog, "received response from {} for service {}: {}", String(),
                    answer->service().name().value(), text);
      }
    }
    executeResponseCallback(message, answer);
  }
  logs::Write(logs::Net(), log::InfoLog, "{}, receiveAndNotify of streamClient {} terminated", sdk, String());
  // Set last, after the pending tasks have been given their status, so waitResponses does not stop
  // waiting on this flag before that is done.
  receiveEnded_.store(true);
}

// Returns the message as received together with its version-1 form, so the steps after it treat
// watch and discover answers alike. An empty result ends the receive loop.
std::optional<std::pair<MessagePtr, std::shared_ptr<v1::DiscoverResponse>>> StreamingClient::receiveResponse() {
  MessagePtr message;
  std::optional<cx_common::Error> recvErr;
  if (watchClient_) {
    auto got = watchClient_->Recv();
    if (got) {
      message = *got;
    } else {
      recvErr = got.error();
    }
  } else if (discoverClient_) {
    auto got = discoverClient_->Recv();
    if (got) {
      message = *got;
    } else {
      recvErr = got.error();
    }
  } else {
    recvErr = cx_common::Error(cx_common::ErrorKind::kUnavailable, "stream has no client");
  }
  if (recvErr) {
    logs::Write(logs::Net(), log::ErrorLog, "{}, receiveAndNotify: fail to receive message from streamingClient {}, err {}",
                connector_->opts_.sdkID, String(), recvErr->Text());
    Report r = checkErrorReport(recvErr, nullptr);
    handleTaskStatus(r.code, false);
    return std::nullopt;
  }
  // Stored for each message that arrives, even one that turns out invalid below; isIdle measures
  // from it.
  lastRecvTime_.Store(connector_->clock_->Now());
  auto converted = DiscoverConnector::ConvertResponse(message);
  Report r;
  if (!converted) {
    // An answer that cannot take the version-1 form is a malformed one.
    CloseStream("checkErrorReport", false, RpcErrorType::responseInvalid, converted.error());
    r = Report{true, model::ErrCodeInvalidServerResponse,
               model::NewSDKError(model::ErrCodeInvalidResponse, converted.error(), "invalid response from {}", String())};
  } else {
    r = checkErrorReport(std::nullopt, converted->get());
  }
  if (!r.err) return std::make_pair(message, *converted);
  if (connector_->opts_.connManager != nullptr && connection_) connector_->opts_.connManager->ReportConnectionDown(*connection_);
  if (r.report) handleTaskStatus(r.code, false);
  return std::nullopt;
}

// Separates a stream that broke from one that was closed on this side. If CloseStream succeeds
// here, nobody had closed it and the error is an RPC failure. If not, the receive error merely
// follows from the cancel, and the stored reason picks the code: requestTimeout, for example,
// gives ErrorCodeRpcTimeout.
StreamingClient::Report StreamingClient::checkErrorReport(const std::optional<cx_common::Error>& recvErr,
                                                          const v1::DiscoverResponse* answer) {
  if (recvErr) {
    auto wrapped = model::NewSDKError(model::ErrCodeNetworkError, *recvErr, "invalid response from {}", String());
    if (CloseStream("checkErrorReport", false, RpcErrorType::responseFail, recvErr)) {
      return Report{true, model::ErrorCodeRpcError, wrapped};
    }
    switch (errorType()) {
      case RpcErrorType::requestTimeout: return Report{true, model::ErrorCodeRpcTimeout, wrapped};
      case RpcErrorType::connectionSwitch: return Report{true, model::ErrorCodeRpcTimeout, std::nullopt};
      case RpcErrorType::connectionIdle:
      case RpcErrorType::contextDestroy: return Report{false, 0, std::nullopt};
      default: return Report{true, model::ErrorCodeRpcError, wrapped};
    }
  }
  auto valid = model::pb::ValidateDiscoverResponse(std::nullopt, *answer);
  if (valid) return Report{};
  CloseStream("checkErrorReport", false, RpcErrorType::responseInvalid, valid.error());
  return Report{true, model::GetErrorCodeFromError(&valid.error()),
                model::NewSDKError(model::ErrCodeInvalidResponse, valid.error(), "invalid response from {}", String())};
}

void StreamingClient::executeResponseCallback(const MessagePtr& message, const std::shared_ptr<v1::DiscoverResponse>& answer) {
  DiscoverConnector& c = *connector_;
  const model::ServiceEventKey key = model::pb::GetEventKey(*answer);
  auto tasks = getSvcUpdateTasks(key);
  // An answer that no pending task waits for is logged and dropped; the stream goes on receiving.
  if (tasks.empty()) {
    logs::Write(logs::Net(), log::WarnLog, "{}, can not get task {} from streamingClient {} pendingTask", c.opts_.sdkID,
                key.String(), String());
    return;
  }
  for (const TaskPtr& task : tasks) {
    const auto start = c.clock_->Now();
    task->lastUpdateTime.Store(start);
    task->successUpdates.fetch_add(1);
    auto [event, code] = c.discoverResponseToEvent(answer, message, task->ServiceEventKey, connection_.get());
    // Reported before the check for removal, so the call counts for the server even when the task
    // has been deregistered meanwhile.
    c.reportCallStatus(*this, *task, code, true);
    if (task->removed.load() == 1) {
      logs::Write(logs::Net(), log::InfoLog,
                  "{}, receiveAndNotify of streamingClient {} receives response of deRegistered task {}", c.opts_.sdkID,
                  String(), task->String());
      continue;
    }
    bool gone = false;
    try {
      // An exception that left this thread's function would end the process. When one is caught,
      // gone stays false and the task is refreshed as usual.
      gone = task->handler ? task->handler->OnServiceUpdate(std::move(event)) : false;
    } catch (const std::exception& e) {
      logs::Write(logs::Base(), log::ErrorLog, "{}, handler of task {} failed: {}", c.opts_.sdkID, task->String(), e.what());
    }
    uint32_t expected = 0;
    // The exchange succeeds on the first answer alone. handleTaskStatus reads this flag to choose
    // between the normal interval and an early retry.
    if (task->initialized.compare_exchange_strong(expected, 1)) {
      logs::Write(logs::Net(), log::InfoLog, "{}, receiveAndNotify of streamingClient {} receives first response of task {}",
                  c.opts_.sdkID, String(), task->String());
    }
    if (gone) {
      c.removeTask(task);
    } else {
      // The time is stored before updating is cleared, so that whoever sees the task free also
      // sees its new time. The clock is read again, so an interval of 1 s counts from the
      // handler's return and not from the arrival of the answer.
      task->nextUpdateTime.Store(c.clock_->Now() + task->updateInterval);
      task->updating.store(0);
      logs::Write(logs::Net(), log::DebugLog, "{}, add update task {}", c.opts_.sdkID, task->String());
    }
  }
}

// Settles the tasks left pending when receiving ends. One that has had an answer before waits its
// normal interval, while one still without a first answer goes to retryLater. The entries stay in
// the table, as the receive loop stops after this.
void StreamingClient::handleTaskStatus(int32_t code, bool success) {
  DiscoverConnector& c = *connector_;
  std::lock_guard lock(mutex_);
  for (const TaskPtr& task : pendingTaskList_) {
    c.reportCallStatus(*this, *task, code, success);
    if (task->initialized.load() == 1) {
      task->nextUpdateTime.Store(c.clock_->Now() + task->updateInterval);
    } else {
      c.retryLater(*task);
    }
    task->updating.store(0);
  }
}

bool StreamingClient::CloseStream(std::string_view source, bool closeSend, RpcErrorType reason,
                                  const std::optional<cx_common::Error>& err) {
  // The reason is the close's gate, so that whoever sees the stream closed also sees why.
  int unset = -1;
  // -1 means still open. The first caller stores its reason and goes on; a later one gets false
  // and changes nothing, so the connection is released once.
  if (!errorType_.compare_exchange_strong(unset, static_cast<int>(reason))) return false;
  endStream_.store(1);
  const std::string& sdk = connector_->opts_.sdkID;
  if (closeSend) {
    logs::Write(logs::Net(), log::InfoLog, "{}, {} start to closeSend {}", sdk, source, String());
    // Waits for a send in progress, so the caller must not hold writeMu_.
    std::lock_guard lock(writeMu_);
    cx_common::Status st = watchClient_ ? watchClient_->CloseSend()
                                        : (discoverClient_ ? discoverClient_->CloseSend() : cx_common::Ok());
    if (!st) logs::Write(logs::Net(), log::WarnLog, "{}, {} fail to doCloseSend, error is {}", sdk, source, st.error().Text());
  }
  logs::Write(logs::Net(), log::InfoLog, "{}, {} cancel stream {}\uff0c errType: {}{}", sdk, source, String(),
              RpcErrorTypeString(reason), err ? fmt::format(", err: {}", err->Text()) : std::string());
  if (connection_) connection_->Release(kDiscoverOp);
  // Comes after the half-close and wakes a receive thread blocked in Recv, which then reads the
  // stored reason.
  if (cancel_) cancel_();
  return true;
}

// A stream with pending tasks is not idle, and one that has sent nothing is. Otherwise both the
// last send and the last receipt must be older than the limit: with 500 ms, a send 600 ms ago and
// an answer 550 ms ago make it idle, an answer 300 ms ago does not. Without any receipt it is not
// idle.
bool StreamingClient::isIdle() const {
  const auto idle = connector_->opts_.connectionIdleTimeout;
  const auto now = connector_->clock_->Now();
  std::lock_guard lock(mutex_);
  if (!pendingTaskList_.empty()) return false;
  if (!lastSendTime_.IsSet()) return true;
  if (now - lastSendTime_.Load() <= idle) return false;
  return lastRecvTime_.IsSet() && now - lastRecvTime_.Load() > idle;
}

bool StreamingClient::allTasksTimeout() const {
  const auto now = connector_->clock_->Now();
  TaskPtr last;
  {
    std::lock_guard lock(mutex_);
    if (pendingTaskList_.empty()) return false;
    // New tasks are appended, so the last one is the latest sent: once it has run out of time, the
    // ones before it have too. With 200 ms, a task sent 150 ms ago keeps the whole stream from
    // timing out.
    last = pendingTaskList_.back();
  }
  if (last->msgSendTime.IsSet() && last->msgSendTime.Load() + messageTimeout_ < now) {
    logs::Write(logs::Net(), log::InfoLog, "stream {} all tasks timeout, last sent task {}, messageTimeout: {}", String(),
                last->String(), model::DurationText(messageTimeout_));
    return true;
  }
  return false;
}

void StreamingClient::waitResponses() {
  logs::Write(logs::Net(), log::InfoLog, "stream client {} start waitResponse", String());
  DiscoverConnector& c = *connector_;
  if (pendingCount() == 0) {
    logs::Write(logs::Net(), log::InfoLog, "stream client {} has no pending tasks, exit waitResponse", String());
  } else if (!lastSendTime_.IsSet()) {
    logs::Write(logs::Net(), log::InfoLog, "strem client {} has no last send time, exit waitResponse", String());
  } else {
    // Fixed once, from the last send before the wait: with a limit of 1.2 s and a send 300 ms ago,
    // at most about 900 ms remain.
    const auto deadline = lastSendTime_.Load() + messageTimeout_;
    for (;;) {
      if (receiveEnded()) {
        logs::Write(logs::Net(), log::InfoLog, "stream client {} end receive, exit waitResponse", String());
        break;
      }
      if (pendingCount() == 0) {
        logs::Write(logs::Net(), log::InfoLog, "stream client {} has no pending tasks, exit waitResponse", String());
        break;
      }
      if (c.clock_->Now() >= deadline) {
        logs::Write(logs::Net(), log::InfoLog, "stream client {} deadline exceed, exit waitResponse", String());
        break;
      }
      // A short poll instead of a signal; a false result means the connector is shutting down, and
      // the wait ends early.
      if (!c.clock_->SleepFor(c.runCtx_, std::chrono::milliseconds(5))) {
        logs::Write(logs::Net(), log::InfoLog, "stream client {} connector done, exit waitResponse", String());
        break;
      }
    }
  }
  // Each way out of the wait leads here. On a stream that is already closed this does nothing;
  // otherwise the receive thread finds connectionSwitch as the reason and reports tasks still
  // pending as timed out.
  CloseStream("waitResponses", true, RpcErrorType::connectionSwitch, std::nullopt);
}

}  // namespace vestrel::plugin::serverconnector::grpc::discover
