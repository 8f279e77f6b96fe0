// The discover connector of the "grpc" server connector: one update task per registered service
// event key (namespace, service, event type), whose first request is sent at once and which is
// refreshed at its update interval afterwards, every answer turned into a service event for the
// key's handler. Requests ride on long-lived streams to the registry's "discover" cluster, the
// version-1 discover stream or, where the server offers it, the version-2 watch stream; the two
// tasks of the registry's own discover service (target cluster "builtin") are served instead by
// the system routine with one-shot requests, degrading "discover" → "builtin" → "backupBuiltin".
//
// Four routines run from Start until Destroy: the system routine, the refresh routine (every
// 100 ms), the first-request routine (every 10 ms and at once on a new task) and the log routine
// (every 300 s); each open stream has one receive thread, and a stream retired by a server switch
// one more thread that lets its answers arrive. Answers of one stream are handled one after
// another on its receive thread.
//
// Registration, deregistration and UpdateServers may be called from any thread at any time. A
// registration waits for room in the task queue; after Destroy it fails with 1005. Destroy ends
// every routine and stream thread before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/grpcclient/authority.h"
#include "vestrel/pkg/model/types.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/serverconnector/dynamic_weight_connector.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class Channel;
}
namespace api::v1::model {
class DiscoverRequest;
class DiscoverResponse;
}  // namespace api::v1::model
namespace api::v2::model {
class WatchReq;
class WatchRsp;
}  // namespace api::v2::model
namespace vestrel::config {
class ConfigurationImpl;
}

namespace vestrel::plugin::serverconnector::grpc::discover {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// A version-1 discover stream: one request per send, one answer per receive.
class DiscoverClient {
 public:
  virtual ~DiscoverClient() = default;
  virtual cx_common::Status CloseSend() = 0;
  // The next answer; an error once the stream ended (the server's status, or its end).
  virtual cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> Recv() = 0;
  virtual cx_common::Status Send(v1::DiscoverRequest& request) = 0;
};

// A version-2 watch stream.
class WatchClient {
 public:
  virtual ~WatchClient() = default;
  virtual cx_common::Status CloseSend() = 0;
  virtual cx_common::Result<std::shared_ptr<v2::WatchRsp>> Recv() = 0;
  virtual cx_common::Status Send(v2::WatchReq& request) = 0;
};

// A stream and the cancellation of its call.
template <typename Client>
struct OpenedStream {
  std::unique_ptr<Client> client;
  cx_common::CancelFunc cancel;
};

// (request id, connection, time-out; 0 means none) → an open stream.
using DiscoverClientCreator = std::function<cx_common::Result<OpenedStream<DiscoverClient>>(
    const std::string& reqID, const network::ConnectionPtr& conn, cx_common::Duration timeout)>;
using WatchClientCreator = std::function<cx_common::Result<OpenedStream<WatchClient>>(
    const std::string& reqID, const network::ConnectionPtr& conn, cx_common::Duration timeout)>;

// The gRPC streams over a connection's channel ("/v1.VestrelGRPC/Discover",
// "/api.v2.grpc.VestrelGRPC/Watch"), with the "request-id" header, their calls cancelled when
// `parent` ends. Discover requests are signed with `key` by the wall time of `clock`.
using ChannelOfFn = std::function<std::shared_ptr<::grpc::Channel>(const network::Connection&)>;
DiscoverClientCreator GrpcDiscoverClientCreator(cx_common::ContextPtr parent, ChannelOfFn channelOf,
                                                grpcclient::AuthorityKey key, cx_common::ClockPtr clock);
WatchClientCreator GrpcWatchClientCreator(cx_common::ContextPtr parent, ChannelOfFn channelOf);

struct Options {
  network::ConnectionManager* connManager = nullptr;
  cx_common::ClockPtr clock;  // the system clock when none
  std::string sdkID;
  model::ServiceKey discoverKey{"Vestrel", "vestrel.discover"};
  int32_t queueSize = 1000;
  cx_common::Duration connectionIdleTimeout = std::chrono::seconds(5);
  cx_common::Duration messageTimeout = std::chrono::milliseconds(1500);
  cx_common::Duration discoverUpdateInterval = std::chrono::minutes(10);
  bool usingWatch = true;
  cx_common::Duration watchTimeout = std::chrono::seconds(60);
  bool usingBackupBuiltin = false;
  DiscoverClientCreator createDiscoverClient;
  WatchClientCreator createWatchClient;
};

// The settings of `global.serverConnector` and `global.system`, with the defaults above for what
// is unset; the creators and the manager are left to the caller.
Options OptionsFromConfiguration(const config::ConfigurationImpl& cfg);

// A time stored atomically; unset until first stored.
class AtomicTime {
 public:
  void Store(cx_common::TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Clear() { ns_.store(kUnset, std::memory_order_release); }
  bool IsSet() const { return ns_.load(std::memory_order_acquire) != kUnset; }
  cx_common::TimePoint Load() const {
    return cx_common::TimePoint(cx_common::TimePoint::duration(ns_.load(std::memory_order_acquire)));
  }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> ns_{kUnset};
};

enum class RpcErrorType : int {
  requestTimeout = 0,
  requestFail = 1,
  responseFail = 2,
  responseInvalid = 3,
  connectionIdle = 4,
  connectionSwitch = 5,
  contextDestroy = 6,
};
// The reason's text; empty for a value outside the table.
std::string_view RpcErrorTypeString(RpcErrorType t);

struct ServiceUpdateTask {
  model::ServiceEventKey ServiceEventKey;
  std::atomic<uint32_t> initialized{0};
  std::atomic<uint32_t> removed{0};
  std::atomic<uint32_t> updating{0};
  std::atomic<bool> isSystemTask{false};
  cx_common::Duration updateInterval{0};
  std::string targetCluster;
  std::shared_ptr<localregistry::common::EventHandler> handler;
  AtomicTime msgSendTime;
  AtomicTime lastUpdateTime;
  std::atomic<uint64_t> totalRequests{0};
  std::atomic<uint64_t> successUpdates{0};
  // Unset: at once.
  AtomicTime nextUpdateTime;

  // {namespace: "..", service: "..", event: .., initialized: firstTask|retryTask}
  std::string String() const;
  bool needSendRequest(cx_common::TimePoint now) const;
};
using TaskPtr = std::shared_ptr<ServiceUpdateTask>;

// The operation name under which discover streams take and release their connections.
inline constexpr const char* kDiscoverOp = "Discover";
// The longest answer text written to the network log; of a longer one only the limit is named.
inline constexpr size_t kMaxLoggedAnswer = 4194304;
// The first-request, refresh and system routines' fixed periods.
inline constexpr auto kInitTick = std::chrono::milliseconds(10);
inline constexpr auto kUpdateTick = std::chrono::milliseconds(100);
inline constexpr auto kLogTick = std::chrono::seconds(300);
inline constexpr int kSystemAttempts = 20;
inline constexpr int32_t kSystemQueueSize = 4;

struct KeyHash {
  size_t operator()(const model::ServiceEventKey& k) const {
    return std::hash<std::string>()(k.Key.Namespace) * 31 ^ std::hash<std::string>()(k.Key.Service) * 7 ^
           static_cast<size_t>(k.Type);
  }
};

class DiscoverConnector;

// One stream to one discover server, carrying the tasks of the routine that opened it.
class StreamingClient : public std::enable_shared_from_this<StreamingClient> {
 public:
  StreamingClient(DiscoverConnector* connector, std::string owner);
  ~StreamingClient();

  // {id:%s,owner:%s,conn:%s}
  std::string String() const;

  cx_common::Status sendInitRequest(const TaskPtr& task);
  cx_common::Status sendUpdateRequest(const TaskPtr& task);
  // True when this call closed the stream.
  bool CloseStream(std::string_view source, bool closeSend, RpcErrorType reason,
                   const std::optional<cx_common::Error>& err);
  bool isIdle() const;
  bool allTasksTimeout() const;
  bool isClosed() const { return errorType_.load() != -1; }
  bool receiveEnded() const { return receiveEnded_.load(); }
  bool isWatch() const { return watchClient_ != nullptr; }
  bool isDiscoverSupportWatch() const;
  bool isDiscoverSupportIncrement() const;
  void waitResponses();
  const network::ConnectionPtr& connection() const { return connection_; }
  size_t pendingCount() const;
  RpcErrorType errorType() const { return static_cast<RpcErrorType>(errorType_.load()); }
  cx_common::Duration messageTimeout() const { return messageTimeout_; }

 private:
  friend class DiscoverConnector;

  cx_common::Status send(const TaskPtr& task, cx_common::Duration watchTimeout, std::string_view source);
  void setPendingTask(const TaskPtr& task);
  std::vector<TaskPtr> getSvcUpdateTasks(const model::ServiceEventKey& key);
  void receiveAndNotify();
  // (message as received, version-1 answer); none at the end.
  std::optional<std::pair<MessagePtr, std::shared_ptr<v1::DiscoverResponse>>> receiveResponse();
  void executeResponseCallback(const MessagePtr& message, const std::shared_ptr<v1::DiscoverResponse>& answer);
  struct Report {
    bool report = false;
    int32_t code = 0;
    std::optional<cx_common::Error> err;
  };
  Report checkErrorReport(const std::optional<cx_common::Error>& recvErr, const v1::DiscoverResponse* answer);
  void handleTaskStatus(int32_t code, bool success);

  DiscoverConnector* connector_;
  std::string owner_;
  std::atomic<uint32_t> endStream_{0};
  std::atomic<int> errorType_{-1};
  std::atomic<bool> receiveEnded_{false};
  network::ConnectionPtr connection_;
  std::string reqID_;
  std::unique_ptr<DiscoverClient> discoverClient_;
  std::unique_ptr<WatchClient> watchClient_;
  std::mutex writeMu_;  // sends and the half-close do not overlap on the stream
  mutable std::mutex mutex_;
  std::list<TaskPtr> pendingTaskList_;
  std::map<model::ServiceEventKey, std::list<TaskPtr>::iterator> pendingTasks_;
  AtomicTime lastSendTime_;
  AtomicTime lastRecvTime_;
  cx_common::CancelFunc cancel_;
  cx_common::Duration messageTimeout_{0};
};
using StreamPtr = std::shared_ptr<StreamingClient>;

class DiscoverConnector {
 public:
  DiscoverConnector();
  ~DiscoverConnector();
  DiscoverConnector(const DiscoverConnector&) = delete;
  DiscoverConnector& operator=(const DiscoverConnector&) = delete;

  void Init(Options options);
  void StartUpdateRoutines();
  cx_common::Status RegisterServiceHandler(const std::shared_ptr<ServiceEventHandler>& handler);
  cx_common::Status DeRegisterServiceHandler(const model::ServiceEventKey& key);
  cx_common::Status UpdateServers(const model::ServiceEventKey& key);
  // Cancels the run context and waits for every routine and stream thread.
  void Destroy();

  // (event, reported code) of an answer for the key: sorts and clears the answer of a success in
  // place.
  std::pair<localregistry::common::ServiceEvent, int32_t> discoverResponseToEvent(
      const std::shared_ptr<v1::DiscoverResponse>& answer, const MessagePtr& message,
      const model::ServiceEventKey& key, const network::Connection* conn) const;
  static cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> ConvertResponse(const MessagePtr& message);

  // For tests and the log routine.
  std::optional<TaskPtr> Task(const model::ServiceEventKey& key) const { return updateTaskSet_.Load(key); }
  size_t TaskQueueLen() const { return taskChannel_ ? taskChannel_->Len() : 0; }
  const Options& options() const { return opts_; }

  // The routines' stream choice and opening, and the schedule of a failed first request (now plus
  // 100 ms with a ready manager, else 10 ms); public for tests.
  StreamPtr getStreamingClient(StreamPtr old, const std::string& owner);
  cx_common::Result<StreamPtr> newStreamingClient(const std::string& owner);
  void retryLater(ServiceUpdateTask& task);

  // Request builders.
  v1::DiscoverRequest toDiscoverRequest(const ServiceUpdateTask& task) const;
  v2::WatchReq toWatchRequest(const ServiceUpdateTask& task, cx_common::Duration timeout) const;

 private:
  friend class StreamingClient;

  cx_common::Status addTask(const TaskPtr& task);
  void removeTask(const TaskPtr& task);
  void doInit();
  // The update task (every kUpdateTick) and the log task (every kLogTick), each on a ticker of
  // the run context, and one pass of each.
  std::unique_ptr<cx_common::Ticker> startUpdate();
  std::unique_ptr<cx_common::Ticker> startLog();
  void updatePass(StreamPtr& stream);
  void logPass();
  void doSystem();
  std::pair<StreamPtr, bool> initService(StreamPtr stream, const TaskPtr& task);
  std::pair<StreamPtr, bool> updateService(StreamPtr stream, const TaskPtr& task);
  void reportCallStatus(const StreamingClient& stream, const ServiceUpdateTask& task, int32_t code, bool success);
  bool needLog(const ServiceUpdateTask& task, cx_common::TimePoint now) const;

  // System discovery.
  bool runSystemPass(const std::vector<TaskPtr>& tasks, const network::ClusterType& cluster);
  bool updateDiscoverWithClusterDegrade(const TaskPtr& task, network::ClusterType cluster);
  bool updateDiscoverWithRetry(const TaskPtr& task, const network::ClusterType& cluster, int attempts);
  cx_common::Status syncUpdateDiscover(const TaskPtr& task, const network::ClusterType& cluster, bool newConnection);
  cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> updateDiscoverV1(const network::ConnectionPtr& conn,
                                                                            const std::string& reqID,
                                                                            const TaskPtr& task);

  // Runs `fn` on a thread that Destroy joins.
  void spawn(std::function<void()> fn);
  void reapThreads(bool all);
  void track(const StreamPtr& stream);

  Options opts_;
  cx_common::ClockPtr clock_;
  cx_common::ContextPtr runCtx_;
  cx_common::CancelFunc cancel_;
  std::unique_ptr<cx_common::Channel<TaskPtr>> taskChannel_;
  std::unique_ptr<cx_common::Channel<TaskPtr>> systemTaskChannel_;
  cx_common::ConcurrentMap<model::ServiceEventKey, TaskPtr, KeyHash> updateTaskSet_;
  std::mutex cachedMu_;
  std::vector<model::ServiceEventKey> cachedServerServices_;
  std::atomic<bool> initialized_{false};

  std::mutex threadsMu_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::list<Worker> workers_;
  std::vector<std::weak_ptr<StreamingClient>> streams_;
  std::vector<std::jthread> routines_;
  std::vector<std::unique_ptr<cx_common::Ticker>> tickers_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace vestrel::plugin::serverconnector::grpc::discover
