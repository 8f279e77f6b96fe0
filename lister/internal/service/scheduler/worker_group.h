// WorkGroup: the lister's registry of the workers that report to it. A worker enters with its
// first report (ReceiveWork) and stays for the life of the process; the registry keeps its load,
// its last heartbeat, its per-job figures, its quarl flag and region, and decides whether it
// counts as available, which is what the bandwidth allocator asks before every grant and offer.
//
// Availability is judged on the lister's own clock: the time each report arrived, not the
// worker's time stamp, so a worker whose clock lags behind ours is not starved of bandwidth
// while it reports regularly. The worker's time stamp is still kept as BaseInfo.LastHeart and
// only ever moves forward.
//
// A worker that the availability check finds gone (its reports stopped) is handed to the gone
// hook, outside the registry's lock, so that the frags it took are sent again at once. So is a
// worker that reports a later start time than the one recorded for its address: it was
// restarted, and the process before took its frags with it. The hook runs before that report is
// answered. A worker that sends no start time (0) is never taken for restarted.
//
// Concurrency: every operation is safe for concurrent use; one mutex guards the tables and the
// records. Lock order: the bandwidth allocator takes its own mutex first and then asks this
// registry (which takes its mutex); the registry never calls out while holding its mutex, except
// to open a connection in GetWorkerClientByAddr (which does not block on the network).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/worker.h"
#include "api/worker/options.h"

namespace grpc {
class Channel;
}
namespace api {
class WorkerBaseInfo;
class WorkerTaskInfo;
}  // namespace api
namespace api::worker {
class WorkerServiceClient;
}

namespace lister::service::scheduler {

// A copy of one worker's record, taken under the registry's lock.
struct WorkerSnapshot {
  std::string Ip;
  int64_t Port = 0;
  models::WorkerBaseInfo BaseInfo;  // LastHeart: the worker's own time stamp
  bool Available = false;
  bool IsQuarl = false;
  std::string Region;
  std::map<std::string, models::WorkerTaskInfo> TaskInfo;  // job id to the worker's latest figures

  // "ip:port", the registry's key.
  std::string Addr() const;
};

// The key of a worker: its address and gRPC port as "%s:%d".
std::string WorkerKey(const std::string& ip, int64_t port);

// Whole Unix seconds of a calendar time, the form of every heartbeat time the records keep.
int64_t UnixSeconds(cx_common::WallTime t);

class WorkerAdmin {
 public:
  virtual ~WorkerAdmin() = default;
  // True when the worker is registered and counts as alive; false for an unknown address.
  virtual bool Available(const std::string& addr) const = 0;
  virtual std::vector<WorkerSnapshot> AvailableWorkers() const = 0;
  // A client of the worker's WorkerService, cached per address; none when no connection can be
  // made (nothing is cached then, and the next request dials again).
  virtual std::shared_ptr<api::worker::WorkerServiceClient> GetWorkerClientByAddr(const std::string& addr) = 0;
  virtual std::vector<WorkerSnapshot> NotAvailableWorkers() const = 0;
  // Clears the flag of the registered worker at that address; an unknown one is ignored.
  virtual void SetWorkerNotAvailable(const std::string& ip, int64_t port) = 0;
  // Records one report. A missing message counts as one with every field zero or empty.
  virtual void UpdateWorker(const std::string& ip, int64_t port, const ::api::WorkerBaseInfo* base,
                            const ::api::WorkerTaskInfo* task, bool isQuarl, const std::string& region) = 0;
  // The availability check, every check period until `ctx` ends.
  virtual void WorkerHeartCheck(const cx_common::ContextPtr& ctx) = 0;
};

// Takes the address ("ip:port") of a worker whose reports stopped or that was restarted.
using WorkerGone = std::function<void(const std::string& addr)>;

// Opens a client connection to a worker address, or says why it cannot.
using Dialer = std::function<cx_common::Result<std::shared_ptr<grpc::Channel>>(const std::string& addr)>;

// Plain TCP without transport security, not waiting for the connection to be established; an
// address that is not "host:port" with a port of 1 to 65535 is refused.
cx_common::Result<std::shared_ptr<grpc::Channel>> DialWorker(const std::string& addr);

struct WorkGroupOptions {
  cx_logger::Logger logger = cx_logger::Logger::Nop();
  cx_common::ClockPtr clock = nullptr;  // null: the system clock
  // A worker turns unavailable when no report arrived for more than 3 × SpeedInterval seconds.
  int64_t SpeedInterval = 60;
  cx_common::Duration checkPeriod = std::chrono::seconds(60);
  Dialer dialer = nullptr;  // null: DialWorker
  // The calls of cached worker clients (the push of a speed grant has a 5-second deadline).
  api::worker::CallOptions callOptions = {.timeout = std::chrono::seconds(5)};
};

// The options of the lister's configuration (SpeedInterval), on `logger` and `clock`.
WorkGroupOptions ConfiguredWorkGroupOptions(cx_logger::Logger logger, cx_common::ClockPtr clock = nullptr);

class WorkGroup final : public WorkerAdmin {
 public:
  explicit WorkGroup(WorkGroupOptions options = {});
  ~WorkGroup() override;
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  bool Available(const std::string& addr) const override;
  std::vector<WorkerSnapshot> AvailableWorkers() const override;
  std::shared_ptr<api::worker::WorkerServiceClient> GetWorkerClientByAddr(const std::string& addr) override;
  std::vector<WorkerSnapshot> NotAvailableWorkers() const override;
  void SetWorkerNotAvailable(const std::string& ip, int64_t port) override;
  void UpdateWorker(const std::string& ip, int64_t port, const ::api::WorkerBaseInfo* base,
                    const ::api::WorkerTaskInfo* task, bool isQuarl, const std::string& region) override;
  void WorkerHeartCheck(const cx_common::ContextPtr& ctx) override;

  // One pass of the availability check.
  void CheckHeartsOnce();
  // Where the workers found gone go (the job engine, which sends their frags again); null:
  // nowhere.
  void SetWorkerGone(WorkerGone hook);
  // The registered record, none for an empty or unknown address.
  std::optional<WorkerSnapshot> GetWorkerByAddr(const std::string& addr) const;

 private:
  struct Entry {
    std::shared_ptr<models::WorkerInfo> info;
    cx_common::TimePoint reportedAt;  // our clock, when the latest report arrived
  };
  WorkerSnapshot SnapshotLocked(const Entry& e) const;
  std::vector<WorkerSnapshot> ByAvailability(bool available) const;
  std::shared_ptr<grpc::Channel> ConnLocked(const std::string& addr);

  WorkGroupOptions options_;
  cx_common::ClockPtr clock_;
  mutable std::mutex mutex_;
  WorkerGone gone_;  // mutex_
  std::unordered_map<std::string, Entry> workerInfo_;
  std::unordered_map<std::string, std::shared_ptr<grpc::Channel>> conns_;
  std::unordered_map<std::string, std::shared_ptr<api::worker::WorkerServiceClient>> workerClient_;
};

}  // namespace lister::service::scheduler
