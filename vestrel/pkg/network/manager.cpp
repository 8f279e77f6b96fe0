/*
 * Keeps one current connection per cluster and hands it to operations, which hold it under their
 * key. A request looks up its cluster, takes the current connection without a lock if it is
 * available, and otherwise chooses an address and dials under that cluster's connect lock. System
 * clusters get their address from the client's engine, static lists from a rotation. Start
 * launches the background tasks that find the discover servers and later switch between them, and
 * reported call outcomes go back to the engine. Destroy ends the shared context first, then the
 * tasks, then the connections.
 */
#include "vestrel/pkg/network/manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/ticker.h"
#include "vestrel/pkg/config/builtin.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/network/logs.h"

namespace vestrel::network {

namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

// Numbers the manager's own lookups across the process, from 1.
std::atomic<uint64_t> lookupCounter{0};

// The last rotation position before the return to 0. The position is an int64_t, so adding 1 below
// this bound cannot overflow.
constexpr int64_t kMaxStaticIndex = 2147483647;
// Bounds one engine lookup. tryGetConnection and switchDiscover look up while holding the
// cluster's connect lock, so a longer value also lengthens the wait of that cluster's other
// requests.
constexpr auto kLookupTimeout = std::chrono::milliseconds(300);

std::string ErrText(const cx_common::Error& e) { return e.Text(); }

}  // namespace

// Reads the address at the position modulo the list length, then moves on. With 3 addresses and a
// start of 2 it returns entries 2, 0, 1. There is no lock here: the manager calls it under the
// list's connect lock.
std::optional<std::string> AddressRotation::Next() {
  if (addresses_.empty()) return std::nullopt;
  const auto n = static_cast<int64_t>(addresses_.size());
  // The second modulo brings a negative position into range: for -1 and 3 addresses, -1 % 3 is -1,
  // plus 3 is 2, so entry 2 is read instead of an index before the list.
  std::string address = addresses_[static_cast<size_t>(((index_ % n) + n) % n)];
  index_ = index_ >= kMaxStaticIndex ? 0 : index_ + 1;
  return address;
}

namespace {

// The state of one cluster, system or static. Its mutexes make it immovable, so the manager holds
// it by pointer.
struct ServerAddressList {
  ClusterService service;
  bool useDefault = false;
  // Loaded without a lock and stored under connectMutex. It is replaced but not reset when its
  // connection closes, so a reader must test IsAvailableConnection before using what it loads.
  cx_common::AtomicSharedPtr<Connection> curConn;
  // Serialises the cluster's connection attempts; guards `rotation`.
  std::mutex connectMutex;
  std::optional<AddressRotation> rotation;  // the static lists only
  // Guards addressErrorNotify alone. Being separate from connectMutex, it lets an observer
  // register while a connect of the cluster is in progress.
  mutable std::mutex notifyMu;
  std::shared_ptr<AddressErrorQueue> addressErrorNotify;

  // Needs no lock, because the rotation is put in place while the manager is constructed and from
  // then on only its position changes.
  bool IsStatic() const { return rotation.has_value(); }
  // Returns a copy of the shared pointer, so a queue that a later registration replaces stays
  // alive for an offer already using it.
  std::shared_ptr<AddressErrorQueue> Notify() const {
    std::lock_guard lock(notifyMu);
    return addressErrorNotify;
  }
};

// A lookup failure that waits to be offered to the cluster's observer once the connect lock is
// given back.
struct ChoiceFailure {
  cx_common::Error error;
  // Set by choose() for a failed engine lookup when the manager is ready and an observer is
  // registered. An empty static list or a missing engine leaves it false.
  bool offer = false;
};

// Three kinds of lock divide the shared state: each list's own mutexes, tasksMu_ for the
// background tasks, and discoverEventMutex_ for the recorded events. Slow work on one cluster
// therefore does not block another.
class connectionManager final : public ConnectionManager {
 public:
  // Builds every list but starts no task and dials nothing; that is left to Start and the first
  // requests. It follows the global and server connector pointers unchecked, so
  // NewConnectionManager must have tested them.
  connectionManager(const config::ConfigurationImpl& cfg, model::ValueContext* valueCtx, ManagerOptions options,
                    std::map<ClusterType, ClusterService> systemServices)
      : valueCtx_(valueCtx), clock_(cx_common::OrSystemClock(options.clock)), readyRetry_(options.readyRetryInterval) {
    const auto* sc = cfg.GetGlobal()->GetServerConnector();
    connectTimeout_ = sc->GetConnectTimeout();
    switchInterval_ = sc->GetServerSwitchInterval();
    protocol_ = sc->GetProtocol();
    older_ = cfg.GetVersion() == model::Version::kOlder;
    std::unique_ptr<algorithm::ScalableRand> ownRand;
    algorithm::RandSource* rand = options.rand;
    // A source made here lives only until the constructor returns, which is enough because it is
    // used just for the random starts of the two static lists.
    if (rand == nullptr) {
      ownRand = algorithm::NewScalableRand();
      rand = ownRand.get();
    }
    const auto& useDefault = config::DefaultServerServiceToUseDefault();
    for (auto& [type, svc] : systemServices) {
      auto list = std::make_unique<ServerAddressList>();
      list->service = svc;
      auto it = useDefault.find(type);
      list->useDefault = it != useDefault.end() && it->second;
      // The list marked as default becomes the one that the readiness and switch tasks work on.
      // The raw pointer stays valid after the move below, since moving a unique_ptr leaves its
      // object in place.
      if (list->useDefault) {
        discoverService_ = svc.ServiceKey_;
        discoverList_ = list.get();
      }
      serverServices_[type] = std::move(list);
    }
    addStatic(kBuiltinCluster, "vestrel-default", sc->GetAddresses(), *rand);
    addStatic(kBackupBuiltinCluster, "vestrel-default-backup", sc->GetBackupAddresses(), *rand);
    std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
  }

  // The background tasks capture `this`, so they must have ended before the members go. After an
  // explicit Destroy this call does nothing.
  ~connectionManager() override { Destroy(); }

  // Runs once; a second caller at the same time waits for the first to finish. Cancelling comes
  // first so that retries and offers waiting on the context can end, and closing comes last so
  // that no background task is still switching servers.
  void Destroy() override {
    std::call_once(destroyOnce_, [this] {
      cancel_();
      std::jthread ready;
      std::unique_ptr<cx_common::Ticker> sw, builtinClose;
      {
        // Start tests the context under this same lock. Either its tasks are already stored and
        // are taken here, or it sees the ended context and starts none.
        std::lock_guard lock(tasksMu_);
        ready = std::move(readyTask_);
        sw = std::move(switchTask_);
        builtinClose = std::move(builtinCloseTask_);
      }
      // Without a prior Start the thread is not joinable and both tickers are null, hence the
      // tests.
      if (ready.joinable()) ready.join();
      if (sw) sw->Stop();
      if (builtinClose) builtinClose->Stop();
      closeAll();
    });
  }

  ClientInfo& GetClientInfo() override { return clientInfo_; }

  // Uses the client's own hash key for the choice, so requests without a key of their own share
  // one.
  cx_common::Result<ConnectionPtr> GetConnection(std::string_view opKey, const ClusterType& clusterType,
                                                 bool newConnection) override {
    logs::Write(logs::Base(), log::InfoLog, "get connection of {} for {}", clusterType, opKey);
    return GetConnectionByHashKey(opKey, clusterType, clientInfo_.GetHashKey(), newConnection);
  }

  // Returns a connection already held under opKey. The hold can be refused if the connection was
  // closed after it was loaded, and then the loop fetches again until a hold succeeds or fetching
  // fails.
  cx_common::Result<ConnectionPtr> GetConnectionByHashKey(std::string_view opKey, const ClusterType& clusterType,
                                                          const std::string& hashKey, bool newConnection) override {
    // Read without a lock: the map is filled by the constructor and not changed afterwards.
    auto it = serverServices_.find(clusterType);
    if (it == serverServices_.end()) {
      return failGet(opKey, clusterType, cx_common::Error(ErrorKind::kInvalidArgument,
                                                          fmt::format("cluster {} is invalid", clusterType)));
    }
    ServerAddressList& list = *it->second;
    for (;;) {
      auto conn = tryGetConnection(list, hashKey, newConnection);
      if (!conn) return failGet(opKey, clusterType, conn.error());
      // The connection made for a new-connection request is new; a refused one was closed by
      // someone else meanwhile, and any available one will do.
      newConnection = false;
      if ((*conn)->acquire(opKey)) return *conn;
    }
  }

  cx_common::Result<ExpectedInstance> GetHashExpectedInstance(const ClusterType& clusterType,
                                                              const std::string& hashKey) override {
    auto it = serverServices_.find(clusterType);
    if (it == serverServices_.end()) {
      return Fail(ErrorKind::kInvalidArgument, fmt::format("connectionManager has no clusterType {}", clusterType));
    }
    ServerAddressList& list = *it->second;
    ChoiceFailure failure;
    cx_common::Result<ExpectedInstance> out = [&]() -> cx_common::Result<ExpectedInstance> {
      // Only a static list needs the connect lock here, because choosing moves its rotation. For a
      // system cluster the lookup goes ahead even while a connect of the same cluster is in
      // progress.
      if (list.IsStatic()) {
        std::lock_guard lock(list.connectMutex);
        return choose(list, hashKey, failure);
      }
      return choose(list, hashKey, failure);
    }();
    // Comes after the lambda has returned and so released the connect lock.
    offer(list, failure);
    return out;
  }

  // Two distinct event types of the discover service make the manager ready. updateDiscover
  // records both itself after its first successful choice.
  bool IsReady() const override { return ready_.load() == 2; }

  cx_common::Result<std::shared_ptr<AddressErrorQueue>> RegisterAddressingNotify(const ClusterType& clusterType) override {
    auto it = serverServices_.find(clusterType);
    if (it == serverServices_.end()) {
      return Fail(ErrorKind::kInvalidArgument, fmt::format("cluster {} does not exist", clusterType));
    }
    auto queue = std::make_shared<AddressErrorQueue>(0);
    std::lock_guard lock(it->second->notifyMu);
    it->second->addressErrorNotify = queue;
    return queue;
  }

  // Closes the connection lazily but leaves it in the list; the next request finds it unavailable
  // and dials a new one. If connection 8 is current, a late report about connection 7 changes
  // nothing.
  void ReportConnectionDown(const ConnID& id) override {
    logs::Write(logs::Base(), log::TraceLog, "connection {}: reported down", id.String());
    auto it = serverServices_.find(id.Service.ClusterType_);
    if (it == serverServices_.end()) {
      logs::Write(logs::Base(), log::WarnLog, "connection {} down received from unknown service {}", id.String(),
                  id.Service.String());
      return;
    }
    logs::Write(logs::Base(), log::InfoLog, "connection {} down received from service {}", id.String(),
                id.Service.String());
    ConnectionPtr cur = it->second->curConn.load();
    // A report about an older connection of the cluster must not take the current one down.
    if (IsAvailableConnection(cur) && cur->ID == id.ID) cur->LazyClose(false);
  }

  void ReportFail(const ConnID& id, int32_t retCode, cx_common::Duration delay) override {
    logs::Write(logs::Base(), log::WarnLog, "connection {}: reported fail", id.String());
    // The static lists have no instance to blame; "builtin" is never reported as failing.
    if (id.Service.ClusterType_ == kBuiltinCluster) return;
    report(id, model::RetFail, retCode, delay, "fail");
  }

  void ReportSuccess(const ConnID& id, int32_t retCode, cx_common::Duration delay) override {
    logs::Write(logs::Base(), log::DebugLog, "service {}: reported success", id.Service.String());
    report(id, model::RetSuccess, retCode, delay, "success");
  }

  // The manager keeps the bare pointer and does not own the creator. While it is null, connecting
  // fails with kUnavailable.
  void SetConnCreator(ConnCreator* creator) override { creator_.store(creator); }

  // A second call, or a call after Destroy, has no effect.
  void Start() override {
    std::lock_guard lock(tasksMu_);
    if (started_ || ctx_->Done()) return;
    started_ = true;
    readyTask_ = std::jthread([this] { updateDiscover(); });
    switchTask_ = every("doSwitchRoutine of connection manager", switchInterval_, [this] { switchDiscover(); });
    // The older version does not keep its connection to the built-in servers: every
    // kBuiltinCloseInterval the current one closes (at its last release) and the next request of
    // the list dials the list's next server.
    if (older_) builtinCloseTask_ = every("closeBuiltin routine of connection manager", kBuiltinCloseInterval, [this] { closeBuiltin(); });
  }

  // Events of other services are ignored, and a repeated type is not counted. EventInstances takes
  // the count from 0 to 1, EventRouting to 2, and another EventInstances leaves it at 2.
  void UpdateServers(const model::ServiceEventKey& key) override {
    if (key.Key != discoverService_) return;
    std::lock_guard lock(discoverEventMutex_);
    if (!discoverEventSet_.insert(key.Type).second) return;
    // The lock makes recording the type and counting it one step. The counter is atomic as well so
    // that IsReady can read it without the lock.
    const uint32_t now = ready_.fetch_add(1) + 1;
    logs::Write(logs::Base(), log::InfoLog, "discover server updated to ready {}, event is {}", now, key.String());
  }

 private:
  void addStatic(const ClusterType& type, const char* service, std::vector<std::string> addresses,
                 algorithm::RandSource& rand) {
    auto list = std::make_unique<ServerAddressList>();
    list->service = ClusterService{model::ServiceKey{std::string(config::kServerNamespace), service}, type, nullptr};
    int64_t start = 0;
    // An empty list skips the draw and keeps start 0; it is still registered, and choosing from it
    // fails with a message naming the cluster.
    if (!addresses.empty()) start = rand.Intn(static_cast<int64_t>(addresses.size()));
    list->rotation.emplace(std::move(addresses), start);
    serverServices_[type] = std::move(list);
  }

  // Logs and returns the error in one step, so an unknown cluster and a failed fetch leave the
  // same kind of line in the network log.
  std::unexpected<cx_common::Error> failGet(std::string_view opKey, const ClusterType& clusterType, cx_common::Error e) {
    logs::Write(logs::Net(), log::ErrorLog, "fail to get connection, opKey is {}, cluster {}, error is {}", opKey,
                clusterType, e.Text());
    return Fail(std::move(e));
  }

  // The address choice; a static list's rotation must be held under its connect lock. A failed
  // lookup is noted in `failure` to be offered to the observer without the lock.
  cx_common::Result<ExpectedInstance> choose(ServerAddressList& list, const std::string& hashKey,
                                             ChoiceFailure& failure) {
    // Static lists need no engine, so they can be dialled before the engine exists.
    if (list.IsStatic()) {
      auto address = list.rotation->Next();
      if (!address) {
        return Fail(ErrorKind::kInvalidArgument, fmt::format("addresses of {} is empty", list.service.ClusterType_));
      }
      return ExpectedInstance{*address, nullptr};
    }
    // The engine is fetched at each lookup, so one that is set later is picked up. A null value
    // context is treated like a missing engine, and updateDiscover simply tries again.
    std::shared_ptr<model::Engine> engine = valueCtx_ ? valueCtx_->GetEngine() : nullptr;
    if (!engine) return Fail(ErrorKind::kUnavailable, "flow engine is not ready");
    model::GetOneInstanceRequest req;
    // fetch_add returns the value before the addition, so the first lookup gets 0 + 1 = 1.
    req.FlowID = lookupCounter.fetch_add(1) + 1;
    req.Namespace = list.service.ServiceKey_.Namespace;
    req.Service = list.service.ServiceKey_.Service;
    req.Metadata = {{"protocol", protocol_}};
    req.HashKey = hashKey;
    req.SetTimeout(kLookupTimeout);
    // Retries would add to the time the caller may be holding the connect lock.
    req.SetRetryCount(0);
    auto answer = engine->SyncGetOneInstance(req);
    std::optional<cx_common::Error> err;
    if (!answer) {
      err = answer.error();
    } else if (*answer == nullptr || (*answer)->GetInstances().empty() || !(*answer)->GetInstances().front()) {
      err = cx_common::Error(ErrorKind::kNotFound, fmt::format("no instance of {}", list.service.ServiceKey_.String()));
    }
    if (err) {
      failure.error = *err;
      // Failures before readiness, such as those of updateDiscover's early attempts, are not
      // offered to the observer.
      failure.offer = IsReady() && list.Notify() != nullptr;
      return Fail(*err);
    }
    const model::InstancePtr& inst = (*answer)->GetInstances().front();
    return ExpectedInstance{fmt::format("{}:{}", inst->GetHost(), inst->GetPort()), inst};
  }

  // Offers a lookup failure to the cluster's observer, waiting until it is taken; never under the
  // connect lock, so one slow observer cannot hold up the cluster's other requests, and never
  // longer than the connect time-out or the manager's life.
  void offer(ServerAddressList& list, const ChoiceFailure& failure) {
    if (!failure.offer) return;
    // Read again because the observer may have registered a new queue since choose() looked.
    auto queue = list.Notify();
    if (!queue) return;
    auto [ctx, cancel] = cx_common::WithTimeout(ctx_, connectTimeout_);
    if (queue->Send(ctx, failure.error)) {
      logs::Write(logs::Net(), log::ErrorLog, "addressing {} error: {}", list.service.String(), failure.error.Text());
    }
    cancel();
  }

  // Checks for an available connection twice, first without the lock and then under it. If five
  // requests find none, one looks up and dials while four wait, and those four then get the
  // connection it stored.
  cx_common::Result<ConnectionPtr> tryGetConnection(ServerAddressList& list, const std::string& hashKey,
                                                    bool newConnection) {
    ConnectionPtr cur = list.curConn.load();
    if (IsAvailableConnection(cur)) {
      if (!newConnection) return cur;
      // The fresh dial depends on this close: the check under the lock would otherwise return the
      // same connection again.
      cur->LazyClose(false);
    }
    ChoiceFailure failure;
    cx_common::Result<ConnectionPtr> out = [&]() -> cx_common::Result<ConnectionPtr> {
      std::lock_guard lock(list.connectMutex);
      // Tested under the lock that closeAll also takes, so no connection can be stored after
      // closeAll has passed this list.
      if (ctx_->Done()) return Fail(ErrorKind::kCancelled, "connection manager has been destroyed");
      ConnectionPtr again = list.curConn.load();
      if (IsAvailableConnection(again)) return again;
      auto expected = choose(list, hashKey, failure);
      if (!expected) return Fail(expected.error());
      return connectServer(list, false, expected->Address, expected->Instance, connectTimeout_);
    }();
    offer(list, failure);
    return out;
  }

  // Under the list's connect lock.
  cx_common::Result<ConnectionPtr> connectServer(ServerAddressList& list, bool force, const std::string& address,
                                                 const model::InstancePtr& instance, cx_common::Duration timeout) {
    ConnectionPtr cur = list.curConn.load();
    // Mainly serves switchDiscover, whose lookup may name the server already connected. The
    // existing connection then stays and is not dialled again.
    if (!force && IsAvailableConnection(cur) && cur->Address == address) {
      logs::Write(logs::Net(), log::DebugLog, "address {} not changed, no need to switch server", address);
      return cur;
    }
    ConnCreator* creator = creator_.load();
    const auto start = clock_->Now();
    cx_common::Result<std::shared_ptr<Closable>> made =
        creator != nullptr ? creator->CreateConnection(address, timeout, clientInfo_)
                           : cx_common::Result<std::shared_ptr<Closable>>(
                                 Fail(ErrorKind::kUnavailable, "no connection creator is set"));
    // Built before the result is tested, because a failed attempt also needs an identity to be
    // reported under.
    ConnID id{NewConnectionID(), list.service, address, instance};
    const auto elapsed = clock_->Now() - start;
    if (!made) {
      // Tells the engine which instance could not be reached and how long the attempt took. Static
      // lists have no instance and are skipped.
      if (instance) ReportFail(id, model::ErrCodeConnectError, elapsed);
      return Fail(ErrorKind::kUnavailable,
                  fmt::format("fail to connect to {}, timeout is {}, service is {}, because {}", address,
                              model::DurationText(timeout), list.service.String(), made.error().Text()));
    }
    // The old connection is closed only once the new one exists, so a failed switch leaves the
    // current server in use.
    if (cur) cur->LazyClose(false);
    auto conn = std::make_shared<Connection>(std::move(id), std::move(*made));
    // The connection kind only chooses the wording of the log here.
    if (ConnectionControlOf(list.service.ClusterType_) == ConnectionLong) {
      logs::Write(logs::Net(), log::InfoLog, "long connection {} create", conn->String());
    } else {
      logs::Write(logs::Net(), log::InfoLog, "short connection {} create", conn->String());
    }
    // From here on requests that load without the lock see the new connection.
    list.curConn.store(conn);
    return conn;
  }

  // Passes one call outcome to the engine. Without an instance or an engine there is nothing to
  // update, and an engine error is logged but not returned, so reporting cannot fail the caller's
  // operation.
  void report(const ConnID& id, model::RetStatus status, int32_t retCode, cx_common::Duration delay,
              std::string_view what) {
    if (!id.instance) return;
    std::shared_ptr<model::Engine> engine = valueCtx_ ? valueCtx_->GetEngine() : nullptr;
    if (!engine) return;
    model::ServiceCallResult result;
    result.SetCalledInstance(id.instance).SetRetStatus(status).SetRetCode(retCode).SetDelay(delay);
    if (auto st = engine->SyncUpdateServiceCallResult(result); !st) {
      logs::Write(logs::Base(), log::ErrorLog, "error to update {} call result for connection {}, {}", what,
                  id.String(), st.error().Text());
    }
  }

  // Tried readyRetry_ apart until the discover servers are known or the manager ends.
  void updateDiscover() {
    bool over = false;  // no discover list, or its servers were taken
    // The manager may have been destroyed before this thread got to run.
    if (!ctx_->Done()) {
      (void)cx_common::Retry(ctx_, *clock_, cx_common::RetryPolicy::Fixed(0, readyRetry_), [&](int) -> cx_common::Status {
        logs::Write(logs::Base(), log::InfoLog, "connectionManager start updateDiscover");
        // Without a discover list there is nothing to wait for, so the retries end without
        // recording any event.
        if (discoverList_ == nullptr) {
          over = true;
          return cx_common::Ok();
        }
        ChoiceFailure failure;
        // Needs no connect lock: the discover list comes from the system services and has no
        // rotation to move.
        auto expected = choose(*discoverList_, clientInfo_.GetHashKey(), failure);
        offer(*discoverList_, failure);
        if (expected) {
          // These two distinct types bring a count of 0 to the 2 that IsReady tests for. A type
          // already recorded through an outside UpdateServers call is not counted twice.
          UpdateServers(model::ServiceEventKey{discoverService_, model::EventInstances});
          UpdateServers(model::ServiceEventKey{discoverService_, model::EventRouting});
          over = true;
          return cx_common::Ok();
        }
        logs::Write(logs::Base(), log::ErrorLog, "connectionManager get discover service err: {}",
                    ErrText(expected.error()));
        // A failed status makes Retry pause and try again; Ok above ends it.
        return cx_common::Fail("no discover server chosen");
      });
    }
    // What remains is a task ended before any server was chosen, and that is the case logged as
    // terminated.
    if (over) return;
    logs::Write(logs::Base(), log::InfoLog, "updateDiscover of connection manager has been terminated");
  }

  // Runs `tick` every `interval` until the manager's context ends; a tick missed while the last
  // one ran is skipped, not run back to back. "<name> has been terminated" is logged at the end.
  std::unique_ptr<cx_common::Ticker> every(std::string name, cx_common::Duration interval, std::function<void()> tick) {
    // Must be built before `name` is moved into the ticker's options below.
    std::string ended = name + " has been terminated";
    return std::make_unique<cx_common::Ticker>(
        ctx_, interval, std::move(tick),
        cx_common::Ticker::Options{.clock = clock_, .name = std::move(name), .atEnd = [ended = std::move(ended)] {
          logs::Write(logs::Base(), log::InfoLog, "{}", ended);
        }});
  }

  // Closes the current built-in connection without dialling another. With two addresses and a
  // start of 1, the first dial uses entry 1, and the next request after this close uses entry 0.
  void closeBuiltin() {
    auto it = serverServices_.find(kBuiltinCluster);
    if (it == serverServices_.end()) return;
    ServerAddressList& list = *it->second;
    // Waits for a connect in progress, so the connection it stores is the one examined here.
    std::lock_guard lock(list.connectMutex);
    ConnectionPtr cur = list.curConn.load();
    if (!IsAvailableConnection(cur)) return;
    logs::Write(logs::Net(), log::InfoLog, "close builtin connection {}", cur->String());
    cur->LazyClose(false);
  }

  // Looks up the discover service again and moves to the chosen server if its address differs. If
  // the lookup or the connect fails, the error is logged and the current connection stays until a
  // later tick.
  void switchDiscover() {
    if (discoverList_ == nullptr || ConnectionControlOf(config::kDiscoverCluster) != ConnectionLong) return;
    ServerAddressList& list = *discoverList_;
    // With no available connection there is nothing to replace; the next request dials one itself.
    if (!IsAvailableConnection(list.curConn.load())) {
      logs::Write(logs::Net(), log::InfoLog, "skip switch for {}", list.service.ServiceKey_.String());
      return;
    }
    logs::Write(logs::Net(), log::InfoLog, "start switch for {}", list.service.ServiceKey_.String());
    ChoiceFailure failure;
    {
      std::lock_guard lock(list.connectMutex);
      // Destroy may have cancelled the context while this tick waited for the lock.
      if (ctx_->Done()) return;
      auto expected = choose(list, clientInfo_.GetHashKey(), failure);
      if (!expected) {
        logs::Write(logs::Net(), log::ErrorLog, "fail get server address from service {}, error {}",
                    list.service.String(), expected.error().Text());
      } else if (auto conn = connectServer(list, false, expected->Address, expected->Instance, connectTimeout_);
                 !conn) {
        logs::Write(logs::Net(), log::ErrorLog, "fail get connect {} from service {}, error {}", expected->Address,
                    list.service.String(), conn.error().Text());
      } else {
        logs::Write(logs::Net(), log::InfoLog, "discover server switched to {}", expected->Address);
      }
    }
    offer(list, failure);
  }

  // Called by Destroy after the background tasks have stopped. It locks one list at a time, so it
  // waits at most for the connect in progress on that list.
  void closeAll() {
    for (auto& [type, list] : serverServices_) {
      logs::Write(logs::Net(), log::InfoLog, "close connection of {}", list->service.String());
      // Under the connect lock, so that a connect in progress either sees the ended context or
      // has stored its connection before it is closed here.
      std::lock_guard lock(list->connectMutex);
      ConnectionPtr cur = list->curConn.load();
      logs::Write(logs::Base(), log::InfoLog, "close connection of {}, conn: {}", list->service.String(),
                  cur ? cur->String() : std::string("<nil>"));
      if (IsAvailableConnection(cur)) {
        logs::Write(logs::Net(), log::DebugLog, "current connection for {} has been closed", list->service.String());
        // Unlike the other closes in this class, this one passes true, which closes by force
        // instead of waiting for the last release.
        cur->LazyClose(true);
      }
    }
  }

  // Not owned and possibly null; each use tests it.
  model::ValueContext* const valueCtx_;
  const cx_common::ClockPtr clock_;
  const cx_common::Duration readyRetry_;
  ClientInfo clientInfo_;
  cx_common::Duration connectTimeout_{};
  cx_common::Duration switchInterval_{};
  std::string protocol_;
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  // The service whose events count towards readiness; UpdateServers compares each key with it.
  model::ServiceKey discoverService_;
  // Points into a list owned by serverServices_, and stays null when no system service is marked
  // as default.
  ServerAddressList* discoverList_ = nullptr;
  std::mutex discoverEventMutex_;
  std::set<model::EventType> discoverEventSet_;
  std::atomic<uint32_t> ready_{0};
  // Complete when the constructor returns. Lookups rely on that, so adding or removing a cluster
  // later would need a lock around each of them.
  std::map<ClusterType, std::unique_ptr<ServerAddressList>> serverServices_;
  std::atomic<ConnCreator*> creator_{nullptr};
  // Guards started_ and the three task members below.
  std::mutex tasksMu_;
  bool started_ = false;
  std::jthread readyTask_;
  std::unique_ptr<cx_common::Ticker> switchTask_, builtinCloseTask_;
  bool older_ = false;
  std::once_flag destroyOnce_;
};

}  // namespace

// Tests both pointers that the constructor follows unchecked, and resolves the system services
// first so that a failure there is returned as an error before any manager exists.
cx_common::Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(const config::ConfigurationImpl& config,
                                                                           model::ValueContext* valueCtx,
                                                                           ManagerOptions options) {
  if (config.GetGlobal() == nullptr || config.GetGlobal()->GetServerConnector() == nullptr) {
    return Fail(ErrorKind::kInvalidArgument, "the configuration has no server connector section");
  }
  auto services = config::GetServerServices(config);
  if (!services) return Fail(services.error());
  return std::unique_ptr<ConnectionManager>(
      std::make_unique<connectionManager>(config, valueCtx, std::move(options), std::move(*services)));
}

}  // namespace vestrel::network
