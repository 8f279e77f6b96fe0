/*
 * Keeps a table of workers keyed by "ip:port" and hands out copies of its records, so readers hold
 * no reference into the guarded map. Reports create or refresh a record and stamp it with its
 * arrival time; the periodic pass compares that stamp with a limit and clears the flag of silent
 * workers. Both paths decide under one mutex, copy the gone hook, unlock and only then call it.
 * Client requests use two more caches under the same mutex, channels below and clients on top.
 */
#include "lister/internal/service/scheduler/worker_group.h"

#include <grpcpp/grpcpp.h>

#include <charconv>
#include <utility>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/conf/conf.h"
#include "api/worker/worker_client.h"

namespace lister::service::scheduler {
namespace {

// Reads the live record, not a snapshot, so the caller must hold the registry's mutex, as
// UpdateWorker does when it logs.
cx_logger::Field RecordField(const models::WorkerInfo& w, bool available) {
  return cx_logger::Object("w", {cx_logger::String("Ip", w.Ip), cx_logger::Int("Port", w.Port),
                                 cx_logger::Float("Cpu", w.BaseInfo.Cpu), cx_logger::Float("Memory", w.BaseInfo.Memory),
                                 cx_logger::Int("LastHeart", w.BaseInfo.LastHeart), cx_logger::Int("StartTime", w.BaseInfo.StartTime),
                                 cx_logger::Bool("Available", available),
                                 cx_logger::Bool("IsQuarl", w.IsQuarl), cx_logger::String("Region", w.Region)});
}

}  // namespace

// The result is matched byte for byte as a map key, so an address must be spelled the same way
// every time.
std::string WorkerKey(const std::string& ip, int64_t port) { return ip + ":" + std::to_string(port); }

// The cast drops the fraction: 1.9 s after the epoch gives 1.
int64_t UnixSeconds(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}


std::string WorkerSnapshot::Addr() const { return WorkerKey(Ip, Port); }

cx_common::Result<std::shared_ptr<grpc::Channel>> DialWorker(const std::string& addr) {
  // The last colon splits host from port, and a colon at index 0 means there is no host.
  const size_t colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos || colon == 0) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "worker address \"" + addr + "\" is not host:port");
  }
  int port = 0;
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // from_chars stops at the first character that is no digit, so "8x" yields 8 and only the check
  // of end against last refuses it. A number too big for int sets ec; 70000 fits and falls to the
  // range check.
  if (ec != std::errc() || end != last || first == last || port < 1 || port > 65535) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "worker address \"" + addr + "\" has no valid port");
  }
  // Success does not mean that a worker listens there; that shows at the first call.
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  if (!channel) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no channel to worker " + addr);
  return channel;
}

WorkGroupOptions ConfiguredWorkGroupOptions(cx_logger::Logger logger, cx_common::ClockPtr clock) {
  WorkGroupOptions o{.logger = std::move(logger), .clock = std::move(clock)};
  // Zero or a negative value keeps the default of 60. A limit of 0 seconds would drop workers at
  // almost every pass.
  if (conf::ListerConfig.GlobalConf.SpeedInterval > 0) o.SpeedInterval = conf::ListerConfig.GlobalConf.SpeedInterval;
  return o;
}

// options_ is declared before clock_ and so is filled first; clock_ has to read the member, since
// the parameter has been moved from by then.
WorkGroup::WorkGroup(WorkGroupOptions options)
    : options_(std::move(options)), clock_(cx_common::OrSystemClock(options_.clock)) {
  // ConnLocked calls the dialer unchecked, and an empty std::function would throw.
  if (!options_.dialer) options_.dialer = DialWorker;
}

WorkGroup::~WorkGroup() = default;

WorkerSnapshot WorkGroup::SnapshotLocked(const Entry& e) const {
  const models::WorkerInfo& w = *e.info;
  return WorkerSnapshot{.Ip = w.Ip,
                        .Port = w.Port,
                        .BaseInfo = w.BaseInfo,
                        .Available = w.Available,
                        .IsQuarl = w.IsQuarl,
                        .Region = w.Region,
                        .TaskInfo = w.GetTaskInfo()};
}

// Quarl flag and region are read only when the record is created; later reports cannot change
// them. The gone hook, if due, runs on the caller's thread.
void WorkGroup::UpdateWorker(const std::string& ip, int64_t port, const ::api::WorkerBaseInfo* base,
                             const ::api::WorkerTaskInfo* task, bool isQuarl, const std::string& region) {
  const ::api::WorkerBaseInfo& b = base != nullptr ? *base : ::api::WorkerBaseInfo::default_instance();
  const ::api::WorkerTaskInfo& t = task != nullptr ? *task : ::api::WorkerTaskInfo::default_instance();
  const std::string key = WorkerKey(ip, port);
  const cx_common::TimePoint now = clock_->Now();

  std::unique_lock lock(mutex_);
  auto it = workerInfo_.find(key);
  bool restarted = false;
  if (it != workerInfo_.end()) {
    models::WorkerInfo& w = *it->second.info;
    // Undoes SetWorkerNotAvailable as well as a time-out, whatever the report's time stamp.
    w.Available = true;
    // A later start at this address: the process before is gone with what it held. Only a later
    // one counts, so a late report of the process before changes nothing, and neither does a
    // report that names no start (0) or a record that never had one.
    if (b.starttime() > w.BaseInfo.StartTime) {
      // Must be read before the next line overwrites it: 0 then 2000 just fills in the start, 1000
      // then 2000 is a restart.
      restarted = w.BaseInfo.StartTime != 0;
      w.BaseInfo.StartTime = b.starttime();
    }
    // Has to come before the Store below, or the new process's own first figures would be wiped
    // too.
    if (restarted) {
      // Its per-job figures were those of the process before.
      w.TaskInfo.Range([&](const std::string& id, const models::WorkerTaskInfo&) {
        w.TaskInfo.Delete(id);
        return true;
      });
    }
    // A late or replayed report must not move the worker's time stamp back.
    if (w.BaseInfo.LastHeart < b.timestamp()) {
      w.BaseInfo.LastHeart = b.timestamp();
      w.BaseInfo.Cpu = b.cpu();
      w.BaseInfo.Memory = b.memory();
    }
    // Outside the time stamp check on purpose: a late report still proves that the worker was
    // heard from.
    it->second.reportedAt = now;
  } else {
    auto w = std::make_shared<models::WorkerInfo>();
    w->Ip = ip;
    w->Port = port;
    w->BaseInfo = {.Cpu = b.cpu(), .Memory = b.memory(), .LastHeart = b.timestamp(), .StartTime = b.starttime()};
    w->Available = true;
    w->IsQuarl = isQuarl;
    w->Region = region;
    it = workerInfo_.emplace(key, Entry{std::move(w), now}).first;
  }
  models::WorkerInfo& w = *it->second.info;
  // An entry is replaced whole, not merged: frags {1, 2} followed by {3} leave {3}. Without a job
  // id the report carries load only.
  if (!t.taskid().empty()) {
    w.TaskInfo.Store(t.taskid(), models::WorkerTaskInfo{
                                     .SpeedInUse = t.speedinuse(),
                                     .SpeedAllocated = t.speedallocated(),
                                     .FailRate = t.failrate(),
                                     .TimeoutRate = t.timeoutrate(),
                                     .ConcurrentFileNum = t.concurrentfilenum(),
                                     .ConcurrentFileSize = t.concurrentfilesize(),
                                     .FragSet = {t.fragidset().begin(), t.fragidset().end()},
                                     .LastHeart = UnixSeconds(clock_->WallNow()),
                                 });
  }
  if (options_.logger.Enabled(cx_logger::Level::Debug)) {
    options_.logger.Debug("UpdateWorker", {cx_logger::String("addr", key), RecordField(w, w.Available)});
  }
  if (!restarted) return;
  // Copied under the lock because SetWorkerGone may replace it. The lock goes before the call,
  // since a hook that asks the registry would deadlock on this non-recursive mutex; from there on
  // the record must not be touched.
  WorkerGone hook = gone_;
  lock.unlock();
  options_.logger.Info("worker restarted", {cx_logger::String("addr", key), cx_logger::Int("startTime", b.starttime())});
  // Before the report is answered: the new process polls for frags only after its first report,
  // so every frag this address holds now was pulled by the process before.
  if (hook) hook(key);
}

bool WorkGroup::Available(const std::string& addr) const {
  bool res = false;
  {
    std::lock_guard lock(mutex_);
    auto it = workerInfo_.find(addr);
    // The flag is as fresh as the last pass. With the default limit of 180 s and a pass every 60
    // s, a silent worker can count as available for about 240 s.
    res = it != workerInfo_.end() && it->second.info->Available;
  }
  if (options_.logger.Enabled(cx_logger::Level::Debug)) {
    options_.logger.Debug("AvailableWorkers", {cx_logger::Bool("res", res)});
  }
  return res;
}

// The order of the result is unspecified, as the table is an unordered map.
std::vector<WorkerSnapshot> WorkGroup::ByAvailability(bool available) const {
  std::vector<WorkerSnapshot> res;
  std::lock_guard lock(mutex_);
  for (const auto& [key, e] : workerInfo_) {
    if (e.info->Available == available) res.push_back(SnapshotLocked(e));
  }
  return res;
}

std::vector<WorkerSnapshot> WorkGroup::AvailableWorkers() const {
  auto res = ByAvailability(true);
  options_.logger.Debug("AvailableWorkers", {cx_logger::Int("res", static_cast<int64_t>(res.size())), cx_logger::Null("error")});
  return res;
}

std::vector<WorkerSnapshot> WorkGroup::NotAvailableWorkers() const {
  auto res = ByAvailability(false);
  options_.logger.Debug("NotAvailableWorkers", {cx_logger::Int("res", static_cast<int64_t>(res.size()))});
  return res;
}

void WorkGroup::SetWorkerNotAvailable(const std::string& ip, int64_t port) {
  const std::string key = WorkerKey(ip, port);
  options_.logger.Debug("SetWorkerNotAvailable", {cx_logger::String("worker", key)});
  std::lock_guard lock(mutex_);
  auto it = workerInfo_.find(key);
  // Only until the next report, which sets the flag again.
  if (it != workerInfo_.end()) it->second.info->Available = false;
}

std::optional<WorkerSnapshot> WorkGroup::GetWorkerByAddr(const std::string& addr) const {
  std::optional<WorkerSnapshot> res;
  {
    std::lock_guard lock(mutex_);
    auto it = workerInfo_.find(addr);
    if (it != workerInfo_.end()) res = SnapshotLocked(it->second);
  }
  options_.logger.Debug("GetWorkerByAddr", {cx_logger::String("addr", addr), cx_logger::Bool("w", res.has_value())});
  return res;
}

// The caller holds the mutex. A failure returns null and stores nothing.
std::shared_ptr<grpc::Channel> WorkGroup::ConnLocked(const std::string& addr) {
  if (addr.empty()) return nullptr;
  if (auto it = conns_.find(addr); it != conns_.end()) return it->second;
  auto conn = options_.dialer(addr);
  // Covers an error from the dialer and a success holding a null channel; the second has no
  // error() to read, hence the choice below.
  if (!conn || *conn == nullptr) {
    options_.logger.Error("can't connect worker",
                          {cx_logger::String("addr", addr),
                           conn ? cx_logger::String("error", "no channel") : cx_logger::ErrorField(conn.error())});
    return nullptr;
  }
  conns_.emplace(addr, *conn);
  return *conn;
}

// The mutex stays held while dialling, so concurrent requests share one client, and a dialer must
// neither block nor call back into the registry. The address need not be registered.
std::shared_ptr<api::worker::WorkerServiceClient> WorkGroup::GetWorkerClientByAddr(const std::string& addr) {
  std::lock_guard lock(mutex_);
  if (auto it = workerClient_.find(addr); it != workerClient_.end()) return it->second;
  auto conn = ConnLocked(addr);
  if (conn == nullptr) return nullptr;
  auto client = std::make_shared<api::worker::WorkerServiceClient>(std::move(conn), options_.callOptions);
  workerClient_.emplace(addr, client);
  return client;
}

void WorkGroup::CheckHeartsOnce() {
  // Read before the lock: a report that lands while this waits has a later stamp, the difference
  // is negative and the worker is kept.
  const cx_common::TimePoint now = clock_->Now();
  const auto limit = std::chrono::seconds(3 * options_.SpeedInterval);
  std::vector<std::string> gone;
  WorkerGone hook;
  std::unique_lock lock(mutex_);
  // One short loop under the lock: nothing here waits, so there is no task per worker to spawn.
  for (auto& [key, e] : workerInfo_) {
    if (now - e.reportedAt <= limit) continue;
    models::WorkerInfo& w = *e.info;
    // Only the change from available to not is collected, so later passes over the same silence do
    // not call the hook again.
    if (w.Available) {
      options_.logger.Info("worker heart timeout",
                           {cx_logger::String("addr", key),
                            cx_logger::Time("lh", cx_common::WallTime(std::chrono::seconds(w.BaseInfo.LastHeart)))});
      gone.push_back(key);
    }
    w.Available = false;
  }
  hook = gone_;
  lock.unlock();
  // Once per worker that turned unavailable: its frags are sent again now, not at their time-out.
  if (hook) {
    for (const auto& addr : gone) hook(addr);
  }
}

// A pass or report that has already copied the old hook may still run it after this returns, so
// whatever it captures must live on.
void WorkGroup::SetWorkerGone(WorkerGone hook) {
  std::lock_guard lock(mutex_);
  gone_ = std::move(hook);
}

void WorkGroup::WorkerHeartCheck(const cx_common::ContextPtr& ctx) {
  const cx_common::ContextPtr c = ctx ? ctx : cx_common::Background();
  while (!c->Done()) {
    CheckHeartsOnce();
    // The first pass runs at once, and the period counts from the end of a pass. The loop blocks
    // its thread until the context is done or the sleep returns false.
    if (!clock_->SleepFor(c, options_.checkPeriod)) return;
  }
}

}  // namespace lister::service::scheduler
