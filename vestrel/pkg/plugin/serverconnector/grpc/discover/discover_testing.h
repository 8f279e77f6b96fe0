// Test peers of the discover connector: a "grpc" server connector with a real connection
// manager dialling registry stand-ins on loopback, an engine that points the registry's own
// services at chosen stand-ins, handlers that keep what they are handed, and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/cx_common/json.h"
#include "testing/vestrel/standin.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/engine.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/model_testing.h"
#include "vestrel/pkg/model/value_context.h"
#include "vestrel/pkg/network/manager.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

namespace vestrel::plugin::serverconnector::grpc::discover::testing {

using namespace std::chrono_literals;

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, so that a condition that came true during the last sleep
  // still counts. It also runs cond once when within is zero or negative.
  return cond();
}

struct SeenResult {
  model::RetStatus status;
  int32_t code;
};

// Points the registry's own services at addresses and keeps the call results fed back.
class FakeEngine final : public model::Engine {
 public:
  cx_common::Status SyncReportStat(model::MetricType, const model::InstanceGauge&) override { return cx_common::Ok(); }
  // Asks the followed registry first; a service it lists nothing for falls through to the pointed
  // addresses. The answer is written into the request's response and the returned pointer leads
  // there, so the request has to outlive its use.
  cx_common::Result<const model::InstancesResponse*> SyncGetOneInstance(model::GetOneInstanceRequest& req) override {
    std::lock_guard lock(mu);
    // Counted before the outcome is known, so failed lookups are included.
    lookups[req.Service]++;
    if (registry != nullptr) {
      auto listed = registry->Instances(req.Namespace, req.Service);
      if (!listed.empty()) {
        auto inst = std::make_shared<model::testutil::CountingInstance>("server", listed.front().host, listed.front().port);
        inst->SetMetadata(listed.front().metadata);
        req.GetResponse().Instances = {inst};
        return &req.GetResponse();
      }
    }
    auto it = where.find(req.Service);
    if (it == where.end()) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "unknown " + req.Service);
    auto inst = std::make_shared<model::testutil::CountingInstance>("server", it->second.first, it->second.second);
    // Point writes where and meta together and Forget leaves meta alone, so a recalled service
    // gets its old metadata back with its address.
    inst->SetMetadata(meta[req.Service]);
    req.GetResponse().Instances = {inst};
    return &req.GetResponse();
  }
  cx_common::Status SyncUpdateServiceCallResult(const model::ServiceCallResult& r) override {
    std::lock_guard lock(mu);
    results.push_back({r.GetRetStatus(), r.GetRetCodeValue()});
    return cx_common::Ok();
  }
  // Hands out a copy made under the lock, so SawFailure and SawSuccess can walk it without holding
  // mu. Do not call this with mu held, since std::mutex is not recursive.
  std::vector<SeenResult> Results() {
    std::lock_guard lock(mu);
    return results;
  }
  bool SawFailure(int32_t code) {
    for (const auto& r : Results()) {
      if (r.status == model::RetFail && r.code == code) return true;
    }
    return false;
  }
  bool SawSuccess(int32_t code) {
    for (const auto& r : Results()) {
      if (r.status == model::RetSuccess && r.code == code) return true;
    }
    return false;
  }
  // Replaces address and metadata together, so pointing a service again without m clears the
  // metadata it had.
  void Point(const std::string& service, const std::string& host, uint32_t port, model::StringMap m = {}) {
    std::lock_guard lock(mu);
    where[service] = {host, port};
    meta[service] = std::move(m);
  }
  // Sets the address aside, after which a lookup fails with kNotFound unless the followed registry
  // lists the service. A service that is not pointed is left alone, so a second Forget keeps the
  // address saved by the first.
  void Forget(const std::string& service) {
    std::lock_guard lock(mu);
    auto it = where.find(service);
    if (it == where.end()) return;
    forgotten[service] = it->second;
    where.erase(it);
  }
  // Needs an earlier Forget of the same service: without one, forgotten yields an empty host and
  // port 0, and these replace the address that was there.
  void Recall(const std::string& service) {
    std::lock_guard lock(mu);
    where[service] = forgotten[service];
  }
  // From now on the services a registry lists are answered from its table (its first server),
  // as an engine over that registry would; the others as pointed.
  void Follow(const testing_vestrel::Standin* r) {
    std::lock_guard lock(mu);
    registry = r;
  }
  std::map<std::string, std::pair<std::string, uint32_t>> forgotten;
  const testing_vestrel::Standin* registry = nullptr;
  // Guards the fields around it. They are public, so a test that reads one directly while the
  // connector runs has to take this lock too.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, uint32_t>> where;
  std::map<std::string, model::StringMap> meta;
  std::map<std::string, int> lookups;
  std::vector<SeenResult> results;
};

// Keeps every line written at debug level or above on the loggers it is installed in.
class CaptureLogger final : public log::Logger {
 public:
  // Debug has to be enabled because the stream code asks for it before it renders messages as
  // JSON; otherwise those lines would not reach Write.
  bool IsLevelEnabled(int level) const override { return level >= log::DebugLog; }
  cx_common::Status SetLogLevel(int) override { return cx_common::Ok(); }
  void Write(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  bool Saw(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Installs one capture as the base and network logger of the current client version.
inline std::shared_ptr<CaptureLogger> CaptureLogs() {
  // The static is initialised once per process: the first call registers the creator and
  // configures both loggers, and later calls return the same capture. Tests in one process
  // therefore share it.
  static std::shared_ptr<CaptureLogger> capture = [] {
    auto c = std::make_shared<CaptureLogger>();
    log::LoggerRegistry& loggers = log::Loggers(model::Version::kCurrent);
    loggers.RegisterLoggerCreator("discover-capture", [c](const std::string&, const log::Options&, int) {
      return cx_common::Result<std::shared_ptr<log::Logger>>(std::shared_ptr<log::Logger>(c));
    });
    for (auto kind : {log::BaseLogger, log::NetworkLogger}) {
      log::Options o = log::DefaultOptions(kind);
      o.LogLevel = log::DebugLog;
      EXPECT_TRUE(loggers.ConfigLogger(kind, "discover-capture", o));
    }
    return c;
  }();
  // Also runs on the first call, so the caller starts without lines of an earlier test or of the
  // set-up.
  capture->Clear();
  return capture;
}

// A cache entry as the connector sees it: it keeps every event, answers with a settable revision
// and tag, and may report its service gone.
class RecordingHandler final : public localregistry::common::EventHandler {
 public:
  std::string GetBusiness() const override { return "biz"; }
  ::api::v1::model::MeshConfig GetMeshConfig() const override { return {}; }
  ::api::v1::model::MeshResource GetMeshResource() const override { return {}; }
  std::string GetRevision() const override {
    std::lock_guard lock(mu);
    return revision;
  }
  std::string GetTag() const override {
    std::lock_guard lock(mu);
    return tag;
  }
  bool IsServiceSupportIncrement() const override { return increment; }
  // The returned flag decides what becomes of the task: on true the stream client removes it, on
  // false it schedules the next update.
  bool OnServiceUpdate(localregistry::common::ServiceEvent event) override {
    std::lock_guard lock(mu);
    // Read before the event is moved away below. An event without a value leaves the revision
    // alone, and keepRevision = false preserves the one a test has set.
    if (keepRevision && event.HandleValue) revision = event.HandleValue->service().revision().value();
    events.push_back(std::move(event));
    cv.notify_all();
    return gone;
  }
  size_t Count() const {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Needs at least one event, as back() on an empty vector is undefined; check Count first.
  localregistry::common::ServiceEvent Last() const {
    std::lock_guard lock(mu);
    return events.back();
  }
  std::vector<localregistry::common::ServiceEvent> Events() const {
    std::lock_guard lock(mu);
    return events;
  }
  void SetRevision(std::string r) {
    std::lock_guard lock(mu);
    revision = std::move(r);
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string revision;
  std::string tag;
  bool keepRevision = true;
  // This flag and gone are atomic so that a test can flip them without taking mu while the
  // connector is running.
  std::atomic<bool> increment{false};
  std::atomic<bool> gone{false};
  std::vector<localregistry::common::ServiceEvent> events;
};

struct HarnessOptions {
  testing_vestrel::StandinOptions standin;
  std::vector<testing_vestrel::SeedService> seed;
  // Metadata of the discover server instance the engine hands out.
  model::StringMap serverMeta;
  std::chrono::milliseconds messageTimeout = 200ms;
  std::chrono::milliseconds watchTimeout = 1s;
  // Leave both time-outs above as the configuration's defaults give them.
  bool defaultTimeouts = false;
  std::chrono::milliseconds idleTimeout = 500ms;
  std::chrono::milliseconds discoverRefresh = 1s;
  std::string apiVersion = "v2";
  // Zero or less leaves the queue size at the configuration's default.
  int32_t queueSize = 0;
  // Announce both discover keys to the manager at once.
  bool ready = true;
  bool start = true;
  // Extra stand-ins: backup servers, and one that the engine hands out as the discover server.
  bool withBackup = false;
  bool configureBackup = true;  // the backup stand-in is in the configuration's backup list
  bool separateDiscover = false;
  // Whether the engine can address the discover cluster from the start (the manager is then
  // ready by its own lookup); without it only the system routine's announcements make it ready.
  bool engineKnowsDiscover = true;
  // The connection manager's clock (its server switches); the system clock when none.
  cx_common::ClockPtr managerClock;
};

// A started "grpc" connector over a real connection manager and stand-ins.
class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) : opts(std::move(o)) {}

  // Cannot be part of the constructor, because ASSERT_TRUE returns from the function and so needs
  // one that returns void. After a failed assertion the members set further down are still null,
  // so a caller should stop there.
  void Start() {
    config::RegisterPluginConfigKinds();
    auto started = testing_vestrel::Standin::Start(opts.standin, opts.seed);
    ASSERT_TRUE(started) << started.error().Text();
    standin = std::move(*started);
    if (opts.withBackup) {
      auto b = testing_vestrel::Standin::Start(opts.standin, opts.seed);
      ASSERT_TRUE(b) << b.error().Text();
      backup = std::move(*b);
    }
    if (opts.separateDiscover) {
      auto d = testing_vestrel::Standin::Start(opts.standin, opts.seed);
      ASSERT_TRUE(d) << d.error().Text();
      discoverServer = std::move(*d);
    }
    cfg = config::NewDefaultConfiguration({standin->Address()});
    auto* global = cfg->GetGlobal();
    auto* sc = global->GetServerConnector();
    if (!opts.defaultTimeouts) {
      sc->SetMessageTimeout(opts.messageTimeout);
      sc->SetWatchTimeout(opts.watchTimeout);
    }
    sc->SetConnectionIdleTimeout(opts.idleTimeout);
    sc->SetConnectTimeout(500ms);
    if (opts.queueSize > 0) sc->SetRequestQueueSize(opts.queueSize);
    // An empty list is written when there is no backup to name, so no address from the defaults
    // stays in use.
    sc->SetBackupAddresses(backup && opts.configureBackup ? std::vector<std::string>{backup->Address()}
                                                          : std::vector<std::string>{});
    global->GetSystem()->SetAPIVersion(opts.apiVersion);
    global->GetSystem()->GetDiscoverCluster()->SetRefreshInterval(opts.discoverRefresh);
    valueCtx = model::NewValueContext(nullptr);
    engine = std::make_shared<FakeEngine>();
    const auto& disc = discoverServer ? *discoverServer : *standin;
    engine->Point("vestrel.discover", "127.0.0.1", static_cast<uint32_t>(disc.Port()), opts.serverMeta);
    // Pointing first and forgetting second leaves the address in the engine's forgotten map, so a
    // test can make the service known later with Recall alone.
    if (!opts.engineKnowsDiscover) engine->Forget("vestrel.discover");
    engine->Point("vestrel.healthcheck", "127.0.0.1", static_cast<uint32_t>(standin->Port()));
    valueCtx->SetValue(model::ContextKeyEngine, std::shared_ptr<model::Engine>(engine));
    network::ManagerOptions mo;
    mo.clock = opts.managerClock;
    auto made = network::NewConnectionManager(*cfg, valueCtx.get(), mo);
    ASSERT_TRUE(made);
    mgr = std::move(*made);
    InitContext ctx;
    ctx.Config = cfg.get();
    ctx.ValueCtx = valueCtx.get();
    ctx.ConnManager = mgr.get();
    ctx.PluginIndex = 1;
    ctx.SDKContextID = "sdk-1";
    connector = std::make_unique<Connector>();
    ASSERT_TRUE(connector->Init(ctx));
    if (opts.ready) {
      mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventInstances});
      mgr->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventRouting});
    }
    if (opts.start) {
      ASSERT_TRUE(connector->Start());
    }
  }

  // The connector goes first because it was given a plain pointer to the manager, and its streams
  // release their connections when they close. The null check covers a Start that stopped early.
  ~Harness() {
    if (connector) (void)connector->Destroy();
    connector.reset();
    mgr.reset();
  }

  DiscoverConnector& dc() { return *connector->GetDiscoverConnector(); }

  cx_common::Status Register(const model::ServiceEventKey& key, std::shared_ptr<RecordingHandler> handler,
                             std::chrono::milliseconds refresh = 1s, std::string cluster = "discover") {
    auto h = std::make_shared<ServiceEventHandler>();
    h->ServiceEventKey = key;
    h->TargetCluster = std::move(cluster);
    h->RefreshInterval = refresh;
    h->Handler = std::move(handler);
    return connector->RegisterServiceHandler(h);
  }

  static std::vector<testing_vestrel::CallRecord> Calls(const testing_vestrel::Standin& s, std::string_view method) {
    std::vector<testing_vestrel::CallRecord> out;
    for (auto& c : s.Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  std::vector<testing_vestrel::CallRecord> Calls(std::string_view method) const { return Calls(*standin, method); }
  // Discover requests for one service and event type ("INSTANCE", "ROUTING").
  static size_t DiscoverCalls(const testing_vestrel::Standin& s, const std::string& service, const std::string& type) {
    size_t n = 0;
    for (const auto& c : Calls(s, "/v1.VestrelGRPC/Discover")) {
      // With exceptions switched off, a body that is not JSON comes back as discarded and is
      // skipped instead of ending the test.
      auto body = nlohmann::json::parse(c.request, nullptr, false);
      if (body.is_discarded()) continue;
      // A request without a type is read as UNKNOWN, because protobuf's JSON leaves out fields at
      // their default value.
      if (body.value("type", std::string("UNKNOWN")) == type && body["service"].value("name", std::string()) == service) ++n;
    }
    return n;
  }

  HarnessOptions opts;
  std::unique_ptr<testing_vestrel::Standin> standin, backup, discoverServer;
  std::unique_ptr<config::ConfigurationImpl> cfg;
  model::ValueContextPtr valueCtx;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<network::ConnectionManager> mgr;
  std::unique_ptr<Connector> connector;
};

inline constexpr const char* kDiscoverMethod = "/v1.VestrelGRPC/Discover";
inline constexpr const char* kWatchMethod = "/api.v2.grpc.VestrelGRPC/Watch";

// Ports count up from 8000 in the order of ids, on one shared host: the default gives b port 8000
// and a port 8001.
inline testing_vestrel::SeedService Svc(std::string name, std::vector<std::string> ids = {"b", "a"}) {
  testing_vestrel::SeedService s{"ns", std::move(name), "", {}, {}};
  uint32_t port = 8000;
  for (auto& id : ids) {
    testing_vestrel::SeedInstance i;
    i.id = id;
    i.host = "10.0.0.1";
    i.port = port++;
    s.instances.push_back(i);
  }
  return s;
}

inline testing_vestrel::Fault Fault(std::string method, testing_vestrel::FaultKind kind, int times = -1,
                                    std::string key = {}) {
  testing_vestrel::Fault f;
  f.method = std::move(method);
  f.kind = kind;
  f.times = times;
  f.key = std::move(key);
  return f;
}

}  // namespace vestrel::plugin::serverconnector::grpc::discover::testing
