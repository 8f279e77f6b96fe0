// The asynchronous rate-limit connector of the "grpc" server connector: one StreamCounterSet per
// rate-limit server (one connection, one bidirectional stream, one receive thread) shared by
// every window mapped to that server. Windows register on a stream, send init and report
// requests, and get the answers back through callbacks routed by counter key; each answer is
// also reported to the engine as a call result on the server's instance. A clean-up task drops
// expired records and sets.
//
// Nothing is retried here: a broken stream is closed, and each window finds out at its next
// status check or report, and starts again with an init on a fresh stream.
//
// Safe for concurrent use. Lock order: the connector's lock, then (never the other way round) a
// record's lock; closing a set takes no lock, so a status check may close one under a record's
// lock. A set's receive thread calls the windows back under the record's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/flow/schedule/task.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/plugin/serverconnector/ratelimit.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ClientContext;
template <class W, class R>
class ClientReaderWriter;
}  // namespace grpc

namespace vestrel::config {
class ConfigurationImpl;
}
namespace vestrel::log {
class Logger;
}
namespace vestrel::metric::v2 {
class RateLimitGRPCV2Client;
class RateLimitRequest;
class RateLimitResponse;
class RateLimitInitResponse;
class RateLimitReportResponse;
}  // namespace vestrel::metric::v2
namespace vestrel::flow::schedule {
class taskRoutine;
}

namespace vestrel::plugin::serverconnector::grpc::ratelimit {

inline constexpr char kCleanTaskName[] = "rateLimit-connector-clean";
inline constexpr char kLoadBalancer[] = "maglev";
inline constexpr char kClientIPKey[] = "client-ip";
inline constexpr char kProtocolKey[] = "protocol";
inline constexpr int64_t kTimeAdjustIntervalMilli = 30000;

struct HostIdentifier {
  std::string host;
  uint32_t port = 0;
  bool operator==(const HostIdentifier&) const = default;
  // "{host: %s, port: %d}"
  std::string String() const;
};

struct RateLimitCounterIdentifier {
  std::string Service;
  std::string Namespace;
  std::string Labels;
  bool operator==(const RateLimitCounterIdentifier&) const = default;
  // "{Service: %s, Namespace: %s, Labels: %s}"
  std::string String() const;
};
struct CounterIdentifierHash {
  size_t operator()(const RateLimitCounterIdentifier& id) const;
};

class StreamCounterSet;

// A window's registration; its fields are guarded by Lock.
class InitializeRecord final : public RemoteMessageHandler {
 public:
  InitializeRecord(uint64_t id, RateLimitCounterIdentifier identifier, std::weak_ptr<RemoteWindow> window,
                   int64_t createTimeMilli)
      : id(id), Identifier(std::move(identifier)), Window(std::move(window)), CreateTimeMilli(createTimeMilli) {}

  const uint64_t id;
  std::mutex Lock;
  RateLimitCounterIdentifier Identifier;
  // Weak: a set lives through the connector's table, its clean-up item and its receive thread;
  // a record naming a set that is gone has no sender.
  std::weak_ptr<StreamCounterSet> Sender;
  std::map<LimitDuration, uint32_t> CounterKeys;
  uint32_t Status = WaitingRequest;
  const std::weak_ptr<RemoteWindow> Window;
  int64_t CreateTimeMilli = 0;
  int64_t LastRequestTimeMilli = 0;
  int64_t LastResponseTimeMilli = 0;
  uint32_t LastRequestOrder = 0;
};
using InitializeRecordPtr = std::shared_ptr<InitializeRecord>;

// The route from one counter key to one window and limit duration.
struct DurationBaseCallBack {
  InitializeRecordPtr record;
  std::weak_ptr<RemoteWindow> window;
  LimitDuration duration{0};
};

// Read once when the connector is made; every comparison is in whole milliseconds.
struct ConnectorSettings {
  std::chrono::milliseconds connTimeout{500};
  std::chrono::milliseconds msgTimeout{1500};
  std::chrono::milliseconds connIdleTimeout{5000};
  std::chrono::milliseconds reconnectInterval{500};  // kept, not acted on
  std::chrono::milliseconds purgeInterval{60000};
  std::string protocol = "grpc";
  // Plain connections when null.
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  cx_common::ClockPtr clock;      // null: the system clock
  log::Logger* network = nullptr;  // null: the client's network logger
  log::Logger* base = nullptr;     // null: the client's base logger
};

// "serverConnector" connect, message and idle time-outs, protocol and reconnect interval, and
// the rate-limit section's purge interval.
ConnectorSettings SettingsFromConfiguration(const config::ConfigurationImpl& cfg);

class AsyncRateLimitConnectorImpl;

// What the connector and its sets share: a set may outlive its connector in a window's hands.
struct ConnectorEnv {
  ConnectorSettings settings;
  cx_common::ClockPtr clock;
  // The client's; it outlives every connector and set of the client.
  model::ValueContext* valueCtx = nullptr;
  // The client's own address as text when a stream opens (empty while unknown).
  std::function<std::string()> clientIP;

  int64_t NowMilli() const;
  log::Logger& NetworkLog() const;
  log::Logger& BaseLog() const;
};

class StreamCounterSet final : public RateLimitMsgSender,
                               public flow::schedule::TaskValue,
                               public std::enable_shared_from_this<StreamCounterSet> {
 public:
  StreamCounterSet(std::shared_ptr<const ConnectorEnv> env, HostIdentifier host, uint64_t id);
  ~StreamCounterSet() override;
  StreamCounterSet(const StreamCounterSet&) = delete;
  StreamCounterSet& operator=(const StreamCounterSet&) = delete;

  int64_t AdjustTime() override;
  bool HasInitialized(const RemoteWindowPtr& window) override;
  cx_common::Status SendInitRequest(const metric::v2::RateLimitInitRequest& request,
                                    const RemoteWindowPtr& window) override;
  cx_common::Status SendReportRequest(const ClientRateLimitReportRequest& request,
                                      const RemoteWindowPtr& window) override;
  void SetupMessageHandler(const RemoteWindowPtr& window) override;

  int CompareTo(const flow::schedule::TaskValue& other) const override;
  bool EnsureDeleted(const flow::schedule::TaskValue& value) const override;

  uint64_t Id() const { return id_; }
  const HostIdentifier& Host() const { return host_; }
  bool IsExpired(int64_t nowMilli) const;
  bool Closed() const { return expired_.load(std::memory_order_acquire) == 1; }
  // At most once: marks the set expired and cancels its stream, which ends the receive thread.
  void Close();
  uint32_t ClientKey() const { return clientKey_.load(std::memory_order_acquire); }
  uint32_t RequestOrder() const { return requestOrder_.load(std::memory_order_acquire); }
  int64_t TimeDiff() const { return timeDiff_.load(std::memory_order_acquire); }
  size_t WindowCount() const { return initialingWindows_.Size(); }
  size_t RouteCount() const { return counters_.Size(); }

 private:
  friend class AsyncRateLimitConnectorImpl;

  // Connects within the connect time-out and opens the stream; on failure nothing is left open.
  cx_common::Status Connect();
  void Receive();
  // Whether `record` was last sent on this set (the caller holds the record's lock).
  bool IsSenderOf(const InitializeRecord& record) const;
  bool ProcessInit(const metric::v2::RateLimitInitResponse& rsp);
  bool ProcessReport(const metric::v2::RateLimitReportResponse& rsp);
  void ReportCallResult(uint32_t code, int64_t latencyMilli);
  cx_common::Status Send(const metric::v2::RateLimitRequest& req);
  void RemoveExpiredRecords();
  bool RecordExpired(const InitializeRecordPtr& record) const;
  InitializeRecordPtr RecordOf(const RemoteWindowPtr& window) const;

  const std::shared_ptr<const ConnectorEnv> env_;
  const HostIdentifier host_;
  const uint64_t id_;
  model::InstancePtr instance_;

  std::shared_ptr<::grpc::Channel> conn_;
  std::unique_ptr<metric::v2::RateLimitGRPCV2Client> client_;
  std::unique_ptr<::grpc::ClientContext> streamCtx_;
  std::unique_ptr<::grpc::ClientReaderWriter<metric::v2::RateLimitRequest, metric::v2::RateLimitResponse>>
      serviceStream_;
  // One write at a time on the stream, and none once its end has been read.
  std::mutex sendMu_;
  std::thread receiver_;
  std::once_flag closeOnce_;

  cx_common::ConcurrentMap<RateLimitCounterIdentifier, InitializeRecordPtr, CounterIdentifierHash> initialingWindows_;
  cx_common::ConcurrentMap<uint32_t, std::shared_ptr<DurationBaseCallBack>> counters_;

  std::atomic<int64_t> lastSyncTimeMilli_{0};
  std::atomic<uint32_t> clientKey_{0};
  std::atomic<int64_t> lastMessageRecvTimeMilli_{0};
  std::atomic<int64_t> lastMessageSendTimeMilli_{0};
  int64_t createTimeMilli_ = 0;
  std::atomic<uint32_t> requestOrder_{0};
  uint32_t responseOrder_ = 0;  // the receive thread's alone
  std::atomic<int32_t> expired_{0};
  std::atomic<int64_t> timeDiff_{0};
};
using StreamCounterSetPtr = std::shared_ptr<StreamCounterSet>;

class AsyncRateLimitConnectorImpl final : public AsyncRateLimitConnector,
                                          public flow::schedule::PeriodicCallBack,
                                          public std::enable_shared_from_this<AsyncRateLimitConnectorImpl> {
 public:
  AsyncRateLimitConnectorImpl(model::ValueContext* valueCtx, std::function<std::string()> clientIP,
                              ConnectorSettings settings);
  ~AsyncRateLimitConnectorImpl() override;
  AsyncRateLimitConnectorImpl(const AsyncRateLimitConnectorImpl&) = delete;
  AsyncRateLimitConnectorImpl& operator=(const AsyncRateLimitConnectorImpl&) = delete;

  RemoteWindowStatus CheckRemoteWindowStatus(const RemoteWindowPtr& window, int64_t nowMilli) override;
  void Destroy() override;
  std::shared_ptr<RemoteMessageHandler> GetMessageHandler(const RemoteWindowPtr& window) override;
  cx_common::Result<RateLimitMsgSenderPtr> GetMessageSender(const model::ServiceKey& cluster,
                                                            uint64_t hashValue) override;
  void ResetMessageHandler(const RemoteWindowPtr& window) override;
  int StreamCount() const override;

  void OnTaskEvent(flow::schedule::TaskEvent) override {}
  flow::schedule::TaskResult Process(const flow::schedule::TaskKey& key, const flow::schedule::TaskValuePtr& value,
                                     std::optional<cx_common::TimePoint> lastProcessTime) override;

  const ConnectorSettings& Settings() const { return env_->settings; }
  int64_t NowMilli() const { return env_->NowMilli(); }
  // How often the clean-up task was started (once at most).
  int CleanTaskStarts() const { return cleanStarts_.load(std::memory_order_acquire); }
  flow::schedule::TaskValues* TaskValues() const { return taskValues_.load(std::memory_order_acquire); }

 private:
  friend class StreamCounterSet;

  void StartCleanTask();
  cx_common::Result<StreamCounterSetPtr> NewSet(const HostIdentifier& host);
  // The set of `host` unless it is closed, or none.
  StreamCounterSetPtr LiveLocked(const HostIdentifier& host) const;

  const std::shared_ptr<const ConnectorEnv> env_;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, StreamCounterSetPtr> streams_;  // by HostIdentifier::String()
  bool destroyed_ = false;

  std::once_flag cleanOnce_;
  std::atomic<int> cleanStarts_{0};
  std::shared_ptr<flow::schedule::taskRoutine> cleanTask_;
  std::atomic<flow::schedule::TaskValues*> taskValues_{nullptr};
};

// Makes the connector with an empty stream table; it starts nothing and never fails.
std::shared_ptr<AsyncRateLimitConnectorImpl> NewAsyncRateLimitConnector(model::ValueContext* valueCtx,
                                                                        std::function<std::string()> clientIP,
                                                                        ConnectorSettings settings);

}  // namespace vestrel::plugin::serverconnector::grpc::ratelimit
