/*
 * Runs an in-process registry server over gRPC for tests, answering from an in-memory table of
 * services that tests seed, change and inspect. Handlers record the request, run the configured
 * refusals, take a matching injected fault, and then read or change the table. A change of a
 * service's instances or routing raises its generation, from which revisions are derived and by
 * which held version-2 watches are woken. One mutex guards the table, faults and call log, while a
 * second guards only the running server, which can be shut down and bound again without losing
 * that state. Seed text in YAML is parsed separately, before a start.
 */
#include "testing/vestrel/standin.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "framework/cx_common/json.h"
#include "v1/grpc/dynamicweightapi.grpc.pb.h"
#include "v1/grpc/vestrelapi.grpc.pb.h"
#include "testing/support/grpc_server.h"
#include "testing/vestrel/digest.h"
#include "testing/vestrel/monitor.h"
#include "v2/grpc/vestrelapi.grpc.pb.h"
#include "testing/vestrel/json.h"

namespace testing_vestrel {

using cx_common::ErrorKind;
using cx_common::Fail;
namespace m1 = ::api::v1::model;
namespace m2 = ::api::v2::model;

namespace {

// The stand-in's threads carry names of their own, so that a test counting the threads of the
// client it serves can leave them out: a watch's holder ends when the stand-in sees the stream
// end, which can come a while after the client has closed it.
void NameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The stand-in's own texts of the codes it answers with; a code it does not know has none.
std::string CodeText(uint32_t code) {
  // Built once on first use and only read afterwards, so handler threads can share it without a
  // lock.
  static const std::map<uint32_t, std::string> texts = {
      {200000, "execute success"},
      {200001, "discover data is no change"},
      {400004, "invalid discover resource"},
      {400100, "invalid request id"},
      {400120, "invalid service name"},
      {400131, "invalid instance host"},
      {400132, "invalid instance port"},
      {400140, "server not open health check"},
      {400142, "instance can only heartbeat 1 time per second"},
      {400201, "existed resource"},
      {400202, "not found resource"},
      {400301, "not found service"},
      {401000, "unauthorized"},
      {401001, "access is not approved"},
      {500000, "execute exception"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string() : it->second;
}

// A request id is the method's kind digit followed by the decimal form of a 32-bit number.
bool RequestIdOk(const std::string& id, char kind) {
  // One kind digit plus at most ten more, as 4294967295 has ten digits. The bound also keeps
  // std::stoull below from overflowing.
  if (id.size() < 2 || id.size() > 11 || id[0] != kind) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  std::string number = id.substr(1);
  // Refuses padded numbers: for kind '1', "107" fails because its number is "07", while "10"
  // passes as the number 0.
  if (number.size() > 1 && number[0] == '0') return false;
  // Ten digits can still exceed 32 bits: "14294967296" has the number 4294967296 and is refused.
  return std::stoull(number) <= 0xFFFFFFFFull;
}

// Builds the table's key. The SERVICES answer splits it again at the first slash, so a namespace
// must not contain one, while a name may.
std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

constexpr const char* kSystemNamespace = "Vestrel";
constexpr const char* kSystemServices[] = {"vestrel.discover", "vestrel.healthcheck", "vestrel.monitor",
                                           "vestrel.dynamic.weight"};

// An instance as seeded or registered, with the time of its last accepted heartbeat. The time is
// empty until the first beat and is emptied again by a new registration.
struct InstanceState {
  SeedInstance seed;
  std::optional<std::chrono::steady_clock::time_point> lastBeat;
};

struct ServiceState {
  // Empty means that instance calls for this service need no token.
  std::string token;
  std::map<std::string, std::string> metadata;
  // Raised by Touch at each published change. A service added through AddServiceLocked is
  // therefore at 2 when clients first see it.
  uint64_t generation = 1;
  std::map<std::string, InstanceState> instances;  // by id
  // Keyed by "host:port:vpc" text, which a weight query takes apart again. Setting weights leaves
  // the generation alone.
  std::map<std::string, uint32_t> weights;
  // The routing rule a routing answer carries; none: an answer without rules.
  std::optional<m1::Routing> routing;
  // Parsed once when the service is added and immutable from then on. Null gives a rate-limit
  // answer that holds only a revision.
  std::shared_ptr<const m1::RateLimit> rateLimit;
  // The instance revisions of the last lists by generation, for increments.
  std::map<uint64_t, std::map<std::string, std::string>> history;
};

// Bounds the snapshots kept for each service. A client whose tag is older than these gets the
// whole list instead of an increment.
constexpr size_t kIncrementHistory = 64;

// A seed's rate-limit rules; none for an empty or unreadable text (ParseSeed refuses those).
std::shared_ptr<const m1::RateLimit> ParseRateLimit(const std::string& json) {
  // Null stands for both empty and unreadable text, so a caller that must tell them apart has to
  // test for empty first, as ParseSeed does.
  if (json.empty()) return nullptr;
  auto rules = std::make_shared<m1::RateLimit>();
  if (!google::protobuf::util::JsonStringToMessage(json, rules.get()).ok()) return nullptr;
  return rules;
}

// Derives the id from the instance's address and service alone, so registering the same host and
// port again, even after a deregistration, gives the same id.
std::string InstanceId(const std::string& ns, const std::string& svc, const std::string& host, uint32_t port) {
  return Sha256Hex(ns + "#" + svc + "#" + host + "#" + std::to_string(port)).substr(0, 40);
}

// An instance's revision changes with what a client routes by.
std::string InstanceRevision(const SeedInstance& i) {
  // The map iterates in key order, so equal metadata gives equal text whatever order it was filled
  // in. Protocol, version and ttl are not part of the digest, so a difference in those alone does
  // not put an instance into an increment.
  std::string meta;
  for (const auto& [k, v] : i.metadata) meta += "#" + k + "=" + v;
  return Sha256Hex(i.id + "#" + i.host + "#" + std::to_string(i.port) + "#" + std::to_string(i.weight) +
                   (i.healthy ? "#h" : "#u") + (i.isolate ? "#i" : "#o") + meta)
      .substr(0, 16);
}

// What a handler decided before any fault: a refusal, or go on.
struct Verdict {
  // A nonzero code ends the call with that code. The id is filled only when a registration is
  // refused because the instance exists, so that the answer can name it.
  uint32_t code = 0;  // 0: go on
  std::string instanceId;
};

}  // namespace

struct Standin::Impl {
  StandinOptions options;
  // The requested port until Serve stores the one actually bound. Later restarts bind that number
  // again, so a client's address stays valid.
  int port = 0;

  // Guards table, faults, calls and record. It is not recursive: helpers that lock it themselves,
  // such as Keep, TakeFault, Known and both Fill methods, must be called without it.
  mutable std::mutex mu;
  // Used with mu. Touch, Park and Stream::Finish signal it, and the holder threads of the watch
  // streams wait on it.
  std::condition_variable changed;
  std::map<std::string, ServiceState> table;  // by "namespace/service"
  std::vector<Fault> faults;
  std::vector<CallRecord> calls;
  std::ofstream record;

  // Guards only the server pointer, so stopping or replacing the server does not block the table.
  std::mutex serverMu;
  std::unique_ptr<testing_support::LoopbackGrpcServer> server;
  // Set at the end of life and not cleared again. It cuts short sleeping handlers, the watch
  // holders and a bounce's attempts to listen.
  std::atomic<bool> stopping{false};
  // True from the moment a bounce is claimed until its thread has finished trying to listen.
  std::atomic<bool> bouncing{false};
  std::jthread bouncer;

  class Vestrel;
  class DynamicWeight;
  class WatchV2;
  std::unique_ptr<Vestrel> vestrel;
  std::unique_ptr<DynamicWeight> dynamicWeight;
  std::unique_ptr<WatchV2> watchV2;
  std::unique_ptr<MonitorStandin> monitor;
  std::unique_ptr<RateLimitStandin> rateLimit;

  ~Impl();

  cx_common::Status Serve();
  void ShutdownServer();
  void Bounce();

  // Hashes the key and generation instead of the content: any Touch gives a new revision, and two
  // services at the same generation still differ by key. The caller must hold mu.
  std::string Revision(const ServiceState& s, const std::string& key) const {
    return Sha256Hex(key + "#" + std::to_string(s.generation)).substr(0, 16);
  }
  // Publishes a change. Call it with mu held and after the instances were altered, since the
  // snapshot taken here is what later increments are compared with.
  void Touch(ServiceState& s) {
    ++s.generation;
    // Old generations have the smallest keys, so trimming from the front drops the oldest. After
    // 70 touches from generation 1 the snapshots are 2 to 71, of which 8 to 71 remain.
    auto& snapshot = s.history[s.generation];
    for (const auto& [id, is] : s.instances) snapshot[id] = InstanceRevision(is.seed);
    while (s.history.size() > kIncrementHistory) s.history.erase(s.history.begin());
    // Wakes the holders of all streams; each rechecks its own requests once the caller releases
    // mu.
    changed.notify_all();
  }

  // Adds or updates a service with mu held. Token, metadata and rate limit are replaced, but
  // instances are merged by id, and an existing routing rule and weights stay. To replace the
  // instance list, clear it first as SwitchDiscoverServers does.
  void AddServiceLocked(SeedService service) {
    ServiceState& s = table[Key(service.ns, service.name)];
    s.token = service.token;
    s.metadata = service.metadata;
    s.rateLimit = ParseRateLimit(service.rateLimit);
    for (SeedInstance& i : service.instances) {
      if (i.id.empty()) i.id = InstanceId(service.ns, service.name, i.host, i.port);
      // Copied before the move below empties the instance; using i.id as the map key there would
      // read a moved-from string.
      std::string id = i.id;
      s.instances[id] = InstanceState{std::move(i), std::nullopt};
    }
    // One touch after the whole list, so clients see the service change in one step.
    Touch(s);
  }

  // A registry server as the registry's own services list it.
  SeedInstance SystemInstance(std::string host, uint32_t serverPort) const {
    SeedInstance server;
    server.host = std::move(host);
    server.port = serverPort;
    server.protocol = "grpc";
    server.metadata["protocol"] = "grpc";
    // These entries tell a client what the server offers; without the options they are absent
    // rather than set to a negative value.
    if (options.advertiseWatch) server.metadata["discover"] = "v2";
    if (options.advertiseIncrement) server.metadata["increment"] = "true";
    return server;
  }

  void AddSystemServices() {
    // Needs the bound port, so Start calls this only after Serve has succeeded.
    std::lock_guard lock(mu);
    for (const char* name : kSystemServices) {
      AddServiceLocked(SeedService{kSystemNamespace, name, "", {}, {SystemInstance(options.host, static_cast<uint32_t>(port))}});
    }
  }

  void Record(const std::string& method, grpc::ServerContext* ctx, const google::protobuf::Message& request) {
    CallRecord r;
    r.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      // gRPC marks binary headers with this suffix. Their values are not text and are left out of
      // the record.
      if (key.size() > 4 && key.ends_with("-bin")) continue;
      // A header sent more than once keeps its last value here.
      r.metadata[key] = std::string(v.data(), v.size());
    }
    r.peer = ctx->peer();
    r.request = Json(request);
    Keep(std::move(r));
  }

  void Keep(CallRecord r) {
    std::lock_guard lock(mu);
    if (record.is_open()) {
      nlohmann::json line = {{"method", r.method}, {"metadata", r.metadata}, {"peer", r.peer}};
      // Parsed with exceptions off, so a request text that is not JSON cannot throw out of a
      // handler.
      line["request"] = nlohmann::json::parse(r.request, nullptr, false);
      // Headers come from the caller and need not be UTF-8; a bad byte must not end the call.
      record << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      record.flush();
    }
    calls.push_back(std::move(r));
  }

  // Gives the first value of a header. An absent header and an empty one both come back as empty
  // text.
  std::string Metadata(grpc::ServerContext* ctx, const std::string& name) const {
    auto range = ctx->client_metadata().equal_range(name);
    if (range.first == range.second) return {};
    return std::string(range.first->second.data(), range.first->second.size());
  }

  // The checks of the call's headers: the request id of the method's kind and, for calls that a
  // client signs by headers, the signature over `signedParts`.
  uint32_t CheckHeaders(grpc::ServerContext* ctx, char kind, const std::string& method,
                        const std::optional<std::string>& signedParts) const {
    // The request id is judged first, so a call with both a bad id and a bad signature gets
    // 400100.
    if (options.refuse.requestId && !RequestIdOk(Metadata(ctx, "request-id"), kind)) return 400100;
    // Without signed parts the signature is not looked at.
    if (signedParts && !SignatureOk(Metadata(ctx, "app-id"), Metadata(ctx, "timestamp"),
                                    Metadata(ctx, "signature"), method, *signedParts)) {
      return 401001;
    }
    return 0;
  }

  // Compares the signature with a digest made from the configured token. With no app id
  // configured, or with signature refusals off, any call passes.
  bool SignatureOk(const std::string& appId, const std::string& timestamp, const std::string& signature,
                   const std::string& method, const std::string& parts) const {
    if (options.appId.empty() || !options.refuse.signature) return true;
    if (appId != options.appId || timestamp.empty()) return false;
    for (char c : timestamp) {
      if ((c < '0' || c > '9') && c != '-') return false;
    }
    // The signed text is method, parts, timestamp and token joined by '#'. For a discover request
    // the parts are themselves "name#namespace", so the text starts
    // "/v1.VestrelGRPC/Discover#name#namespace#".
    return signature == Sha256Hex(method + "#" + parts + "#" + timestamp + "#" + options.appToken);
  }

  // The first pending fault for the method and key, taken (its count drops by one).
  std::optional<Fault> TakeFault(const std::string& method, const std::string& key) {
    std::lock_guard lock(mu);
    // Faults are tried in the order they were added. The method "*" matches any method and an
    // empty key matches any service, so a broad fault added early hides a narrower one behind it.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method == "*" || it->method == method) && (it->key.empty() || it->key == key)) {
        // Copied first, because the erase below destroys the entry.
        Fault f = *it;
        // With times at 2, the first call leaves 1 and the second removes the fault. A fault that
        // starts at 0 is not counted down and stays until ClearFaults.
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // Waits for `d`, ended early when the call is cancelled or the server stops.
  void Sleep(grpc::ServerContext* ctx, std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    // Polled, since neither a cancelled call nor the stopping flag wakes this thread. A steady
    // clock keeps the wait unaffected by changes of the system time.
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled() && !stopping.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Bounded at an hour, so even a call that is not cancelled returns at some point.
  void WaitCancelled(grpc::ServerContext* ctx) const { Sleep(ctx, std::chrono::hours(1)); }

  // A dropped connection: the server goes and comes back on its port; the call waits for its end.
  grpc::Status Drop(grpc::ServerContext* ctx) {
    // Only starts the bounce on another thread. Shutting the server down from here would wait for
    // the very handler that is running; instead the shutdown cancels this call and thereby ends
    // the wait below.
    Bounce();
    WaitCancelled(ctx);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection dropped by the stand-in");
  }
};

// ---- the registry service --------------------------------------------------------------------

class Standin::Impl::Vestrel final : public ::v1::VestrelGRPC::Service {
 public:
  // The pointer is borrowed: Impl owns this service and shuts the server down before destroying
  // it.
  explicit Vestrel(Impl* impl) : s_(impl) {}

  grpc::Status ReportClient(grpc::ServerContext* ctx, const m1::Client* req, m1::Response* out) override {
    const std::string method = "/v1.VestrelGRPC/ReportClient";
    s_->Record(method, ctx, *req);
    // The signature of this call covers only the client's host, and its request ids start with
    // '5'.
    if (uint32_t code = s_->CheckHeaders(ctx, '5', method, req->host().value())) return Answer(out, code);
    // The fault is taken only after the checks passed, so a refused call does not use one up.
    if (auto f = s_->TakeFault("ReportClient", "")) {
      if (auto st = UnaryFault(ctx, *f, out)) return *st;
    }
    m1::Client* c = out->mutable_client();
    c->mutable_host()->set_value(req->host().value());
    c->mutable_version()->set_value(req->version().value());
    c->set_type(req->type());
    c->mutable_location()->mutable_region()->set_value(s_->options.region);
    c->mutable_location()->mutable_zone()->set_value(s_->options.zone);
    c->mutable_location()->mutable_campus()->set_value(s_->options.campus);
    return Answer(out, 200000);
  }

  // The three instance calls differ in the first digit of their request ids and in what Check and
  // Apply do with the name passed along.
  grpc::Status RegisterInstance(grpc::ServerContext* ctx, const m1::Instance* req, m1::Response* out) override {
    return InstanceCall(ctx, req, out, "RegisterInstance", '1');
  }
  grpc::Status DeregisterInstance(grpc::ServerContext* ctx, const m1::Instance* req, m1::Response* out) override {
    return InstanceCall(ctx, req, out, "DeregisterInstance", '2');
  }
  grpc::Status Heartbeat(grpc::ServerContext* ctx, const m1::Instance* req, m1::Response* out) override {
    return InstanceCall(ctx, req, out, "Heartbeat", '3');
  }

  grpc::Status Discover(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<m1::DiscoverResponse, m1::DiscoverRequest>* stream) override {
    const std::string method = "/v1.VestrelGRPC/Discover";
    // Headers arrive once per stream, so the id is judged once and the result applied to each
    // request. Signatures travel in the requests and are checked one by one.
    const bool idOk = !s_->options.refuse.requestId || RequestIdOk(s_->Metadata(ctx, "request-id"), '4');
    m1::DiscoverRequest req;
    // Read returns false once the client has half-closed or the stream is gone, which is the
    // normal end of the call.
    while (stream->Read(&req)) {
      s_->Record(method, ctx, req);
      const std::string& name = req.service().name().value();
      const std::string& ns = req.service().namespace_().value();
      const std::string key = Key(ns, name);
      m1::DiscoverResponse out;
      out.set_type(static_cast<m1::DiscoverResponse::DiscoverResponseType>(req.type()));
      // The service is echoed before any decision, so refusals and code faults also say which
      // request they answer.
      out.mutable_service()->mutable_name()->set_value(name);
      out.mutable_service()->mutable_namespace_()->set_value(ns);
      uint32_t refusal = 0;
      // The order decides the code when several things are wrong: first the id, then the
      // signature, then the unknown service. A request without any signature is refused too when
      // an app id is configured and signature refusals are on.
      if (!idOk) {
        refusal = 400100;
      } else if (!s_->SignatureOk(req.signature().app_id(), std::to_string(req.signature().timestamp()),
                                  req.signature().signature(), method, name + "#" + ns) ||
                 (!s_->options.appId.empty() && s_->options.refuse.signature && !req.has_signature())) {
        refusal = 401001;
      } else if (s_->options.refuse.unknownService && NeedsService(req.type()) && !Known(key)) {
        refusal = 400301;
      }
      if (refusal != 0) {
        SetCode(&out, refusal);
        if (!stream->Write(out)) break;
        // A refusal concerns one request only; the stream stays open for the next.
        continue;
      }
      // Taken after the refusals, so a refused request leaves the fault pending for a later one.
      if (auto f = s_->TakeFault("Discover", key)) {
        switch (f->kind) {
          case FaultKind::kDelay:
            // Requests of this stream are served one after another on this thread, so the delay
            // also holds back those behind it.
            s_->Sleep(ctx, f->delay);
            break;
          case FaultKind::kCode:
            SetCode(&out, f->code);
            // Returns outright, because a break here would leave only the switch and go on to a
            // normal answer.
            if (!stream->Write(out)) return grpc::Status::OK;
            continue;
          case FaultKind::kNoAnswer:
            // The request goes unanswered while the stream stays usable, which lets a test see the
            // client's own time-out.
            continue;
          case FaultKind::kOtherKey:
            break;
          case FaultKind::kMalformed:
            // Leaves the switch and so gets the normal answer from Fill at the end of the loop.
            if (f->malformed == MalformedKind::kWrongRevision) break;  // no increments here
            Malformed(&out, f->malformed, req, ns, name);
            if (!stream->Write(out)) return grpc::Status::OK;
            continue;
          case FaultKind::kEndStream:
            return grpc::Status(static_cast<grpc::StatusCode>(f->status), f->message);
          case FaultKind::kDrop:
            return s_->Drop(ctx);
        }
        // Handled outside the switch so that the break after a failed write ends the read loop.
        if (f->kind == FaultKind::kOtherKey) {
          // The answer is filled for the service asked about and renamed afterwards: a request for
          // "a" gets the data of "a" under the name "a-other".
          Fill(&out, req, ns, name);
          out.mutable_service()->mutable_name()->set_value(name + "-other");
          if (!stream->Write(out)) break;
          continue;
        }
      }
      Fill(&out, req, ns, name);
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

  // Never called by the client; answered as discover requests of the same type are.
  grpc::Status Watch(grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<m1::DiscoverResponse, m1::WatchRequest>* stream) override {
    m1::WatchRequest req;
    while (stream->Read(&req)) {
      // This call is recorded, but neither its headers nor a signature are checked.
      s_->Record("/v1.VestrelGRPC/Watch", ctx, req);
      // Recast as a discover request so that Fill can serve both calls.
      m1::DiscoverRequest asked;
      asked.set_type(static_cast<m1::DiscoverRequest::DiscoverRequestType>(req.type()));
      *asked.mutable_service() = req.service();
      m1::DiscoverResponse out;
      out.set_type(static_cast<m1::DiscoverResponse::DiscoverResponseType>(req.type()));
      // Only an ended stream and a code are acted on here; another kind of fault is used up and
      // the request is answered normally.
      if (auto f = s_->TakeFault("Watch", Key(req.service().namespace_().value(), req.service().name().value()))) {
        if (f->kind == FaultKind::kEndStream) return grpc::Status(static_cast<grpc::StatusCode>(f->status), f->message);
        if (f->kind == FaultKind::kCode) {
          SetCode(&out, f->code);
          if (!stream->Write(out)) break;
          continue;
        }
      }
      Fill(&out, asked, req.service().namespace_().value(), req.service().name().value());
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

 private:
  // Types whose answer comes from one service's entry. SERVICES and the two mesh types are
  // answered without one, and Fill refuses what belongs to neither group.
  static bool NeedsService(int type) {
    return type == m1::DiscoverRequest::INSTANCE || type == m1::DiscoverRequest::ROUTING ||
           type == m1::DiscoverRequest::RATE_LIMIT;
  }
  // Locks mu itself, so the result can be outdated by the time Fill runs. Fill therefore looks the
  // service up again.
  bool Known(const std::string& key) const {
    std::lock_guard lock(s_->mu);
    return s_->table.count(key) != 0;
  }

  static void SetCode(m1::DiscoverResponse* out, uint32_t code) {
    out->mutable_code()->set_value(code);
    out->mutable_info()->set_value(CodeText(code));
  }
  static grpc::Status Answer(m1::Response* out, uint32_t code) {
    out->mutable_code()->set_value(code);
    out->mutable_info()->set_value(CodeText(code));
    return grpc::Status::OK;
  }

  static void Malformed(m1::DiscoverResponse* out, MalformedKind kind, const m1::DiscoverRequest& req,
                        const std::string& ns, const std::string& name) {
    (void)req;
    (void)ns;
    (void)name;
    switch (kind) {
      case MalformedKind::kClass500:
        // The service echoed earlier stays in this answer.
        SetCode(out, 500000);
        break;
      case MalformedKind::kUnknownType:
        SetCode(out, 200000);
        out->set_type(static_cast<m1::DiscoverResponse::DiscoverResponseType>(99));
        break;
      case MalformedKind::kNoService:
        SetCode(out, 200000);
        // Removes the service that Discover had echoed, leaving a success that names nothing.
        out->clear_service();
        break;
      case MalformedKind::kWrongRevision:
        // Not reached from Discover, which gives this kind a normal answer.
        break;
    }
  }

  // The answer for the request's type from the table.
  void Fill(m1::DiscoverResponse* out, const m1::DiscoverRequest& req, const std::string& ns,
            const std::string& name) {
    const std::string key = Key(ns, name);
    // Held until the answer is complete, so its revision and its lists come from the same
    // generation.
    std::lock_guard lock(s_->mu);
    auto it = s_->table.find(key);
    const int type = req.type();
    if (type == m1::DiscoverRequest::SERVICES) {
      for (const auto& [k, st] : s_->table) {
        // Undoes Key: "Vestrel/vestrel.discover" splits at position 7 into "Vestrel" and
        // "vestrel.discover".
        size_t slash = k.find('/');
        m1::Service* svc = out->add_services();
        svc->mutable_namespace_()->set_value(k.substr(0, slash));
        svc->mutable_name()->set_value(k.substr(slash + 1));
        // The same value that an answer about this one service carries, so a client can compare
        // the two.
        svc->mutable_revision()->set_value(s_->Revision(st, k));
      }
      SetCode(out, 200000);
      return;
    }
    if (type == m1::DiscoverRequest::MESH) {
      out->mutable_mesh()->mutable_id()->set_value(req.mesh().id().value());
      // Any mesh id succeeds, and its revision depends on the id alone, so it stays the same
      // however often it is asked.
      out->mutable_mesh()->mutable_revision()->set_value(Sha256Hex("mesh#" + req.mesh().id().value()).substr(0, 16));
      SetCode(out, 200000);
      return;
    }
    if (type == m1::DiscoverRequest::MESH_CONFIG) {
      m1::MeshConfig* mc = out->mutable_meshconfig();
      *mc->mutable_mesh_id() = req.meshconfig().mesh_id();
      *mc->mutable_type_url() = req.meshconfig().type_url();
      mc->mutable_revision()->set_value(Sha256Hex("meshconfig#" + req.meshconfig().mesh_id().value()).substr(0, 16));
      SetCode(out, 200000);
      return;
    }
    if (!NeedsService(type)) {
      SetCode(out, 400004);
      return;
    }
    if (it == s_->table.end()) {
      SetCode(out, 400301);
      return;
    }
    const ServiceState& st = it->second;
    const std::string revision = s_->Revision(st, key);
    // Revision and metadata are set before the comparison, so a no-change answer carries them as
    // well.
    out->mutable_service()->mutable_revision()->set_value(revision);
    for (const auto& [k, v] : st.metadata) (*out->mutable_service()->mutable_metadata())[k] = v;
    // Instances, routing and rate limits share one generation. A change of routing thus also makes
    // a client's instance revision stale and gets it the full list again.
    if (req.service().revision().value() == revision) {
      SetCode(out, 200001);
      return;
    }
    SetCode(out, 200000);
    if (type == m1::DiscoverRequest::INSTANCE) {
      for (const auto& [id, is] : st.instances) ToV1(ns, name, is.seed, out->add_instances());
    } else if (type == m1::DiscoverRequest::ROUTING) {
      // The rule is copied first and its names and revision are set over it, so whatever the
      // rule's own text said there cannot disagree with the answer. Without a rule these fields
      // are all the client gets.
      if (st.routing) *out->mutable_routing() = *st.routing;
      out->mutable_routing()->mutable_service()->set_value(name);
      out->mutable_routing()->mutable_namespace_()->set_value(ns);
      out->mutable_routing()->mutable_revision()->set_value(revision);
    } else {
      // Copying replaces the whole message, so the revision has to be set afterwards.
      if (st.rateLimit) *out->mutable_ratelimit() = *st.rateLimit;
      out->mutable_ratelimit()->mutable_revision()->set_value(revision);
    }
  }

  static void ToV1(const std::string& ns, const std::string& name, const SeedInstance& i, m1::Instance* o) {
    o->mutable_id()->set_value(i.id);
    o->mutable_service()->set_value(name);
    o->mutable_namespace_()->set_value(ns);
    o->mutable_host()->set_value(i.host);
    o->mutable_port()->set_value(i.port);
    // Left unset rather than sent empty, so a client can tell that the instance named none.
    if (!i.protocol.empty()) o->mutable_protocol()->set_value(i.protocol);
    if (!i.version.empty()) o->mutable_version()->set_value(i.version);
    o->mutable_weight()->set_value(i.weight);
    o->mutable_healthy()->set_value(i.healthy);
    o->mutable_isolate()->set_value(i.isolate);
    for (const auto& [k, v] : i.metadata) (*o->mutable_metadata())[k] = v;
    // A ttl above zero is what marks an instance as health-checked; at zero the client sees no
    // health check.
    if (i.ttl > 0) {
      o->mutable_enable_health_check()->set_value(true);
      o->mutable_health_check()->set_type(m1::HealthCheck::HEARTBEAT);
      o->mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(i.ttl);
    }
    o->mutable_revision()->set_value(InstanceRevision(i));
  }

  // Fault handling of unary calls; nullopt: answer normally.
  std::optional<grpc::Status> UnaryFault(grpc::ServerContext* ctx, const Fault& f, m1::Response* out) {
    // Returning a status ends the call with it, while nullopt lets the caller go on to its normal
    // answer, as after a delay.
    switch (f.kind) {
      case FaultKind::kDelay:
        s_->Sleep(ctx, f.delay);
        return std::nullopt;
      case FaultKind::kCode:
        // The code travels inside the response while the gRPC call itself succeeds, the same way a
        // refusal does.
        return Answer(out, f.code);
      case FaultKind::kNoAnswer:
        s_->WaitCancelled(ctx);
        return grpc::Status(grpc::StatusCode::CANCELLED, "no answer");
      case FaultKind::kOtherKey:
        return std::nullopt;  // handled by the caller, which knows the key
      case FaultKind::kMalformed:
        if (f.malformed == MalformedKind::kClass500) return Answer(out, 500000);
        return Answer(out, 200000);  // success without the object the call is about
      case FaultKind::kEndStream:
        return grpc::Status(static_cast<grpc::StatusCode>(f.status), f.message);
      case FaultKind::kDrop:
        return s_->Drop(ctx);
    }
    return std::nullopt;
  }

  // Register, deregister and heartbeat: the checks of a registry first, then a fault, then the
  // change of the table.
  grpc::Status InstanceCall(grpc::ServerContext* ctx, const m1::Instance* req, m1::Response* out,
                            const std::string& name, char kind) {
    const std::string method = "/v1.VestrelGRPC/" + name;
    s_->Record(method, ctx, *req);
    const std::string& ns = req->namespace_().value();
    const std::string& svc = req->service().value();
    const std::string key = Key(ns, svc);
    // Register, deregister and heartbeat all sign "service#namespace".
    if (uint32_t code = s_->CheckHeaders(ctx, kind, method, svc + "#" + ns)) return Answer(out, code);
    Verdict v = Check(*req, key, name);
    if (v.code != 0) {
      // Filled for an instance that already exists: the caller learns the id it holds although the
      // call is refused.
      if (!v.instanceId.empty()) {
        out->mutable_instance()->mutable_id()->set_value(v.instanceId);
        out->mutable_instance()->mutable_host()->set_value(req->host().value());
        out->mutable_instance()->mutable_port()->set_value(req->port().value());
      }
      return Answer(out, v.code);
    }
    bool otherKey = false;
    if (auto f = s_->TakeFault(name, key)) {
      if (f->kind == FaultKind::kOtherKey) {
        // The change is still made to the service the request names; only the answer is altered,
        // further down.
        otherKey = true;
      } else if (auto st = UnaryFault(ctx, *f, out)) {
        return *st;
      }
    }
    Apply(*req, key, name, out);
    if (s_->options.instanceLog && out->code().value() == 200000) s_->options.instanceLog(InstanceLine(*req, name));
    // Only a registration puts an instance into its answer, so this fault leaves the other two
    // calls' answers as they are. The id is recomputed to fit the altered name.
    if (otherKey && out->has_instance()) {
      out->mutable_instance()->mutable_service()->set_value(svc + "-other");
      out->mutable_instance()->mutable_id()->set_value(InstanceId(ns, svc + "-other", req->host().value(),
                                                                  req->port().value()));
    }
    return grpc::Status::OK;
  }

  static std::string InstanceLine(const m1::Instance& req, const std::string& name) {
    const char* kind = name == "RegisterInstance" ? "register" : name == "Heartbeat" ? "heartbeat" : "deregister";
    // Stays 0 for heartbeats, deregistrations and registrations without a heartbeat check.
    uint32_t ttl = 0;
    if (name == "RegisterInstance" && req.has_health_check() && req.health_check().type() == m1::HealthCheck::HEARTBEAT) {
      ttl = req.health_check().heartbeat().ttl().value();
    }
    // Wall-clock milliseconds since the epoch, so lines can be compared with times taken in
    // another process.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // With a ttl of 5 a line reads "register ns/svc host:80 ttl=5 at=" followed by the time.
    return std::string(kind) + " " + req.namespace_().value() + "/" + req.service().value() + " " +
           req.host().value() + ":" + std::to_string(req.port().value()) + " ttl=" + std::to_string(ttl) +
           " at=" + std::to_string(at);
  }

  // The instance a request names: by id when it has one, else by host and port.
  static std::map<std::string, InstanceState>::iterator Find(ServiceState& st, const m1::Instance& req) {
    // A request with an id is matched by id alone; when that is unknown there is no second try by
    // host and port. The caller must hold mu for as long as it uses the iterator.
    if (req.has_id() && !req.id().value().empty()) return st.instances.find(req.id().value());
    return std::find_if(st.instances.begin(), st.instances.end(), [&](const auto& e) {
      return e.second.seed.host == req.host().value() && e.second.seed.port == req.port().value();
    });
  }

  // Decides whether the call is refused, without changing anything. The order of the checks
  // decides the code: unknown service, token, host, port, then the instance itself.
  Verdict Check(const m1::Instance& req, const std::string& key, const std::string& name) {
    std::lock_guard lock(s_->mu);
    auto it = s_->table.find(key);
    if (it == s_->table.end()) {
      // A lenient server creates the service on its first registration.
      if (s_->options.refuse.unknownService || name != "RegisterInstance") return {400301, {}};
      return {};
    }
    ServiceState& st = it->second;
    // A service seeded without a token accepts any token, including none.
    if (s_->options.refuse.serviceToken && !st.token.empty() && req.service_token().value() != st.token) {
      return {401000, {}};
    }
    if (name == "RegisterInstance" && (!req.has_host() || req.host().value().empty())) return {400131, {}};
    if (name == "RegisterInstance" && (req.port().value() == 0 || req.port().value() > 65535)) return {400132, {}};
    auto found = Find(st, req);
    if (name == "RegisterInstance") {
      // With this refusal off, registering again passes and Apply overwrites the entry under its
      // old id.
      if (found != st.instances.end() && s_->options.refuse.existingInstance) return {400201, found->first};
      return {};
    }
    // Being lenient only means going on here; Apply then answers success without a change.
    if (found == st.instances.end()) return s_->options.refuse.unknownInstance ? Verdict{400202, {}} : Verdict{};
    if (name == "Heartbeat") {
      if (found->second.seed.ttl == 0 && s_->options.refuse.healthCheck) return {400140, {}};
      auto now = std::chrono::steady_clock::now();
      // Measured from the last accepted beat, as a refused one does not reach Apply. With an
      // interval of 1000 ms and a beat accepted at 0, one at 700 is refused and one at 1000
      // passes.
      if (s_->options.refuse.beatRate && found->second.lastBeat &&
          now - *found->second.lastBeat < s_->options.beatInterval) {
        return {400142, {}};
      }
    }
    return {};
  }

  void Apply(const m1::Instance& req, const std::string& key, const std::string& name, m1::Response* out) {
    std::lock_guard lock(s_->mu);
    // Creates the entry when a lenient server gets the first registration of a service. Check does
    // not let other calls through for an unknown service.
    ServiceState& st = s_->table[key];
    auto found = Find(st, req);
    const std::string& ns = req.namespace_().value();
    const std::string& svc = req.service().value();
    if (name == "RegisterInstance") {
      SeedInstance i;
      i.host = req.host().value();
      i.port = req.port().value();
      // An instance already there keeps its id, including a seeded one that was not derived from
      // its address. For a new one the id is derived, even if the request brought an id of its
      // own.
      i.id = found != st.instances.end() ? found->first : InstanceId(ns, svc, i.host, i.port);
      // The wrapper types tell an absent value from a zero, so an explicit weight of 0 stays 0 and
      // only a missing one becomes 100.
      i.weight = req.has_weight() ? req.weight().value() : 100;
      i.healthy = req.has_healthy() ? req.healthy().value() : true;
      i.isolate = req.isolate().value();
      i.protocol = req.protocol().value();
      i.version = req.version().value();
      for (const auto& [k, v] : req.metadata()) i.metadata[k] = v;
      if (req.has_health_check() && req.health_check().type() == m1::HealthCheck::HEARTBEAT) {
        i.ttl = req.health_check().heartbeat().ttl().value();
      }
      std::string id = i.id;
      // Replaces the whole entry. The emptied beat time means that the first heartbeat after a
      // registration is not refused for its rate.
      st.instances[id] = InstanceState{std::move(i), std::nullopt};
      // Done even when nothing differs, so each accepted registration gives the service a new
      // revision.
      s_->Touch(st);
      out->mutable_instance()->mutable_id()->set_value(id);
      out->mutable_instance()->mutable_service()->set_value(svc);
      out->mutable_instance()->mutable_namespace_()->set_value(ns);
      out->mutable_instance()->mutable_host()->set_value(req.host().value());
      out->mutable_instance()->mutable_port()->set_value(req.port().value());
      Answer(out, 200000);
      return;
    }
    if (found == st.instances.end()) {  // a lenient server answers success for what is not there
      Answer(out, 200000);
      return;
    }
    if (name == "DeregisterInstance") {
      // The id lives on in older snapshots, from which an increment later reports the instance as
      // deleted.
      st.instances.erase(found);
      s_->Touch(st);
    } else {
      found->second.lastBeat = std::chrono::steady_clock::now();
      // Only a beat that revives an unhealthy instance is published. Touching on each beat would
      // give a new revision and wake the watchers although nothing they see has changed.
      if (!found->second.seed.healthy) {
        found->second.seed.healthy = true;
        s_->Touch(st);
      }
    }
    Answer(out, 200000);
  }

  Impl* s_;
};

// ---- dynamic weights -------------------------------------------------------------------------

class Standin::Impl::DynamicWeight final : public ::v1::DynamicWeightGRPC::Service {
 public:
  // Borrows Impl on the same terms as the registry service above.
  explicit DynamicWeight(Impl* impl) : s_(impl) {}

  grpc::Status Report(grpc::ServerContext* ctx, const m1::DynamicWeightReportRequest* req,
                      m1::DynamicWeightResponse* out) override {
    return Call(ctx, "Report", *req, req->key(), req->msgid(), out);
  }
  grpc::Status Query(grpc::ServerContext* ctx, const m1::DynamicWeightQueryRequest* req,
                     m1::DynamicWeightResponse* out) override {
    return Call(ctx, "Query", *req, req->key(), req->msgid(), out);
  }

 private:
  static grpc::Status Answer(m1::DynamicWeightResponse* out, uint32_t code) {
    out->mutable_code()->set_value(code);
    out->mutable_info()->set_value(CodeText(code));
    return grpc::Status::OK;
  }

  // Serves both calls, which share their checks and faults. A report is only acknowledged: the
  // weights a query returns come from SetDynamicWeights.
  grpc::Status Call(grpc::ServerContext* ctx, const std::string& name, const google::protobuf::Message& req,
                    const m1::DynamicWeightKey& wkey, const google::protobuf::UInt64Value& msgId,
                    m1::DynamicWeightResponse* out) {
    s_->Record("/v1.DynamicWeightGRPC/" + name, ctx, req);
    *out->mutable_msgid() = msgId;
    const std::string key = Key(wkey.namespace_(), wkey.service());
    if (s_->options.refuse.requestId && !RequestIdOk(s_->Metadata(ctx, "request-id"), '8')) {
      *out->mutable_key() = wkey;
      return Answer(out, 400100);
    }
    // Copied under the lock so that a fault can wait without holding it. A delayed answer
    // therefore shows the weights from before the delay.
    std::map<std::string, uint32_t> weights;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->table.find(key);
      if (it == s_->table.end() && s_->options.refuse.unknownService) {
        *out->mutable_key() = wkey;
        return Answer(out, 400301);
      }
      // A lenient server answers for an unknown service with an empty list.
      if (it != s_->table.end()) weights = it->second.weights;
    }
    *out->mutable_key() = wkey;
    if (auto f = s_->TakeFault(name, key)) {
      switch (f->kind) {
        case FaultKind::kDelay:
          s_->Sleep(ctx, f->delay);
          break;
        case FaultKind::kCode:
          return Answer(out, f->code);
        case FaultKind::kNoAnswer:
          s_->WaitCancelled(ctx);
          return grpc::Status(grpc::StatusCode::CANCELLED, "no answer");
        case FaultKind::kOtherKey:
          out->mutable_key()->set_service(wkey.service() + "-other");
          break;
        case FaultKind::kMalformed:
          if (f->malformed == MalformedKind::kClass500) return Answer(out, 500000);
          // Undoes the echo above, so the success does not say which service it is about.
          out->clear_key();
          return Answer(out, 200000);
        case FaultKind::kEndStream:
          return grpc::Status(static_cast<grpc::StatusCode>(f->status), f->message);
        case FaultKind::kDrop:
          return s_->Drop(ctx);
      }
    }
    if (name == "Query") {
      for (const auto& [node, value] : weights) {
        // "host:port:vpc"
        size_t a = node.find(':');
        // For "h:80:v" a is 1 and b is 4, which gives host "h", port 80 and vpc "v". With fewer
        // than two colons b is npos, and only the host is set.
        size_t b = a == std::string::npos ? a : node.find(':', a + 1);
        m1::DynamicWeight* w = out->add_weights();
        w->mutable_key()->set_host(node.substr(0, a));
        if (b != std::string::npos) {
          w->mutable_key()->set_port(static_cast<uint32_t>(std::strtoul(node.substr(a + 1, b - a - 1).c_str(), nullptr, 10)));
          w->mutable_key()->set_vpcid(node.substr(b + 1));
        }
        w->set_value(value);
      }
    }
    return Answer(out, 200000);
  }

  Impl* s_;
};

// ---- the version-2 watch ---------------------------------------------------------------------

class Standin::Impl::WatchV2 final : public ::api::v2::grpc::VestrelGRPC::Service {
 public:
  explicit WatchV2(Impl* impl) : s_(impl) {}

  // Requests are read as they come and each one is held on its own (see Held): a watch held for
  // one service never delays the answers about the others on the stream, as on a registry
  // that parks every watch until its service changes.
  grpc::Status Watch(grpc::ServerContext* ctx, grpc::ServerReaderWriter<m2::WatchRsp, m2::WatchReq>* stream) override {
    // The stream's state lives on this handler's stack. The holder thread refers to it, so that
    // thread must have ended before this method returns; Finish, also run by the destructor, sees
    // to it.
    Stream w(s_, ctx, stream);
    // Started only once the Stream is fully built, since the thread uses it at once.
    w.holder = std::jthread([this, &w] {
      NameThread("standin-watch");
      Hold(w);
    });
    m2::WatchReq req;
    // Noted here instead of returning from inside the loop, so that the holder is finished before
    // the stream gets its status.
    std::optional<grpc::Status> end;
    bool drop = false;
    // Open turns false after a failed write, which also ends the reading when it was the holder
    // that found the stream broken.
    while (!end && !drop && w.Open() && stream->Read(&req)) {
      s_->Record("/api.v2.grpc.VestrelGRPC/Watch", ctx, req);
      Held h;
      h.name = req.service().name();
      h.key = Key(req.service().namespace_(), h.name);
      m2::WatchRsp out;
      out.set_type(static_cast<m2::WatchRsp::WatchTRspType>(req.type()));
      if (auto f = s_->TakeFault("Watch", h.key)) {
        if (f->kind == FaultKind::kEndStream) {
          end = grpc::Status(static_cast<grpc::StatusCode>(f->status), f->message);
          continue;
        }
        if (f->kind == FaultKind::kDrop) {
          drop = true;
          continue;
        }
        if (f->kind == FaultKind::kNoAnswer) continue;
        if (f->kind == FaultKind::kCode || (f->kind == FaultKind::kMalformed && f->malformed == MalformedKind::kClass500)) {
          SetCode(&out, f->kind == FaultKind::kCode ? f->code : 500000);
          w.Write(out);
          continue;
        }
        // Delays this answer only, as the holder does the waiting while this thread goes on
        // reading.
        if (f->kind == FaultKind::kDelay) h.notBefore = std::chrono::steady_clock::now() + f->delay;
        // Changes the name in the answer but not the key, so the data is still that of the service
        // asked about.
        if (f->kind == FaultKind::kOtherKey) h.name += "-other";
        if (f->kind == FaultKind::kMalformed) {
          if (f->malformed == MalformedKind::kUnknownType || f->malformed == MalformedKind::kNoService) {
            // Answered at once and without a service; the unknown-type kind also gets the type
            // RENEW, whatever was asked.
            SetCode(&out, 200000);
            if (f->malformed == MalformedKind::kUnknownType) out.set_type(m2::WatchRsp::RENEW);
            w.Write(out);
            continue;
          }
          h.wrongRevision = f->malformed == MalformedKind::kWrongRevision;
        }
      }
      h.req = std::move(req);
      // Counted in seconds from the arrival of the request, and so running during an injected
      // delay as well.
      h.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(h.req.timeout());
      Park(w, std::move(h));
    }
    // Ended by the stand-in: what is held is never answered. Half-closed by the client: what
    // is held is still answered at its change or time-out, then the stream ends.
    w.Finish(end.has_value() || drop);
    // Comes after Finish, so no holder writes to the stream while the server is being taken down.
    if (drop) return s_->Drop(ctx);
    return end.value_or(grpc::Status::OK);
  }

 private:
  // One request waiting for its answer: until `notBefore` (an injected delay) and, for a watch of
  // the revision the stand-in holds with a time-out, until its service changes or `deadline`.
  struct Held {
    m2::WatchReq req;
    std::string name;  // the service the answer is about
    std::string key;
    // Makes Fill send a digest for an increment that does not fit its list.
    bool wrongRevision = false;
    std::chrono::steady_clock::time_point notBefore{};
    std::chrono::steady_clock::time_point deadline{};
    // Set by Park; false means due as soon as any delay is over.
    bool untilChange = false;
    uint64_t generation = 0;  // the service's generation when it was held
  };

  // One watch stream: its held requests (under the stand-in's table lock, so that a change and
  // the check of a held request cannot pass each other), the thread that answers them, and the
  // writes of both threads one at a time.
  struct Stream {
    Stream(Impl* s, grpc::ServerContext* c, grpc::ServerReaderWriter<m2::WatchRsp, m2::WatchReq>* st)
        : impl(s), ctx(c), stream(st) {}
    // The holder thread keeps a reference to this object, so it must not be copied.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Covers the paths that leave without calling Finish. After an earlier Finish it only sets the
    // flags again, since the thread is no longer joinable.
    ~Stream() { Finish(true); }

    bool Open() const { return !broken.load(); }
    void Write(const m2::WatchRsp& out) {
      // A gRPC stream allows one write at a time, and both the reading thread and the holder
      // write. After the first failure further writes are skipped.
      std::lock_guard lock(writeMu);
      if (!broken.load() && !stream->Write(out)) broken.store(true);
    }
    // Waits for the holder: at once with `abandon`, else once nothing is held.
    void Finish(bool abandon) {
      {
        // The flags change under the table lock, so the holder cannot check them, miss the signal
        // and then go to sleep.
        std::lock_guard lock(impl->mu);
        reading = false;
        if (abandon) broken.store(true);
        impl->changed.notify_all();
      }
      // Joined after the lock is released: the holder needs it to wake up and leave, and joining
      // under it would deadlock.
      if (holder.joinable()) holder.join();
    }

    Impl* impl;
    grpc::ServerContext* ctx;
    grpc::ServerReaderWriter<m2::WatchRsp, m2::WatchReq>* stream;
    std::vector<Held> held;  // under impl->mu
    bool reading = true;     // under impl->mu
    std::atomic<bool> broken{false};
    std::mutex writeMu;
    std::jthread holder;
  };

  // Hands a request to the holder. The comparison and the insertion happen under one lock, so a
  // change falls either before the comparison, making the request due at once, or after it, where
  // the generation shows it.
  void Park(Stream& w, Held h) {
    std::lock_guard lock(s_->mu);
    const std::string& revision = h.req.service().revision();
    // Without a time-out or a revision there is nothing to wait for. A revision other than the
    // current one means the client is behind, so it is answered at once too.
    if (h.req.timeout() > 0 && !revision.empty()) {
      auto it = s_->table.find(h.key);
      if (it != s_->table.end() && WatchRevision(it->second, h.key, h.req.type()) == revision) {
        h.untilChange = true;
        h.generation = it->second.generation;
      }
    }
    w.held.push_back(std::move(h));
    s_->changed.notify_all();
  }

  // Under the table lock: whether a held request is due now.
  bool Due(const Held& h, std::chrono::steady_clock::time_point now) const {
    // An injected delay outranks the deadline, so a delayed answer can come after the watch's own
    // time-out.
    if (now < h.notBefore) return false;
    if (!h.untilChange || now >= h.deadline) return true;
    auto it = s_->table.find(h.key);
    // The generation stands in for the revision and spares recomputing digests on each wake-up: a
    // request held at 5 is due once a Touch has made it 6.
    return it == s_->table.end() || it->second.generation != h.generation;
  }

  // The holder of a stream: answers each held request once it is due, in the order they came.
  void Hold(Stream& w) {
    // The lock is held except while waiting and while answering.
    std::unique_lock lock(s_->mu);
    while (true) {
      if (w.broken.load() || w.ctx->IsCancelled() || s_->stopping.load()) return;
      // After a half-close the thread stays until the last held request has been answered.
      if (!w.reading && w.held.empty()) return;
      const auto now = std::chrono::steady_clock::now();
      // Due requests are moved out first, so they can be answered without the lock and in their
      // order of arrival.
      std::vector<Held> due;
      for (auto it = w.held.begin(); it != w.held.end();) {
        if (Due(*it, now)) {
          due.push_back(std::move(*it));
          it = w.held.erase(it);
        } else {
          ++it;
        }
      }
      if (due.empty()) {
        // Changes signal the condition, but the end of a delay, a deadline and a cancelled call do
        // not. Waking each 20 ms finds those.
        s_->changed.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      lock.unlock();
      for (const Held& h : due) {
        m2::WatchRsp out;
        out.set_type(static_cast<m2::WatchRsp::WatchTRspType>(h.req.type()));
        out.mutable_service()->set_name(h.name);
        out.mutable_service()->set_namespace_(h.req.service().namespace_());
        // Judges the revision afresh: after a change it sends the new data, and after a mere
        // time-out the revision still matches and the answer is 200001.
        Fill(&out, h.req, h.key, h.wrongRevision);
        w.Write(out);
      }
      lock.lock();
    }
  }

  static void SetCode(m2::WatchRsp* out, uint32_t code) {
    out->set_code(code);
    out->set_info(CodeText(code));
  }

  // The revision a watch of the request's type holds: for increments the digest that a client
  // checks its merged list against.
  std::string WatchRevision(const ServiceState& st, const std::string& key, m2::WatchReq::WatchTReqType type) const {
    const std::string revision = s_->Revision(st, key);
    if (type != m2::WatchReq::INCREMENT_INSTANCE) return revision;
    // The instances are stored by id, but the digest goes over their revisions in sorted order, so
    // its value does not depend on the ids' order.
    std::vector<std::string> revisions;
    for (const auto& [id, is] : st.instances) revisions.push_back(InstanceRevision(is.seed));
    std::sort(revisions.begin(), revisions.end());
    std::string text = revision;
    for (const auto& r : revisions) text += r;
    return Sha1Hex(text);
  }

  static void AddInstance(m2::WatchRsp* out, const std::string& id, const SeedInstance& seed) {
    m2::Instance* o = out->add_instances();
    // Sent with each listed instance so that the client can compute the same digest over its
    // merged list.
    o->set_id(id);
    o->set_host(seed.host);
    o->set_port(seed.port);
    o->set_protocol(seed.protocol);
    o->set_version(seed.version);
    o->set_weight(seed.weight);
    o->set_healthy(seed.healthy);
    o->set_isolate(seed.isolate);
    o->set_revision(InstanceRevision(seed));
    for (const auto& [k, v] : seed.metadata) (*o->mutable_metadata())[k] = v;
    if (seed.ttl > 0) {
      o->set_enable_health_check(true);
      o->mutable_health_check()->set_type(m2::HealthCheck::HEARTBEAT);
      o->mutable_health_check()->mutable_heartbeat()->set_ttl(seed.ttl);
    }
  }

  // The instances since the list of `oldTag` when the stand-in still holds it (the tag is then
  // echoed), else the whole list.
  void AddIncrement(m2::WatchRsp* out, const ServiceState& st, const std::string& oldTag) {
    const std::map<std::string, std::string>* base = nullptr;
    // The tag is the client's text. Digits only and at most 19 of them keep std::stoull from
    // throwing, as 9999999999999999999 still fits 64 bits. Any other tag leads to the whole list.
    if (!oldTag.empty() && oldTag.find_first_not_of("0123456789") == std::string::npos && oldTag.size() < 20) {
      auto it = st.history.find(std::stoull(oldTag));
      if (it != st.history.end()) base = &it->second;
    }
    auto* inc = out->mutable_service()->mutable_increment_instance();
    // The generation serves as the tag; Touch stored a snapshot under that number, which the
    // client's next request can refer to.
    inc->set_new_tag(std::to_string(st.generation));
    // With no old tag in the answer, the client can tell a whole list from an increment.
    if (base == nullptr) {
      for (const auto& [id, is] : st.instances) AddInstance(out, id, is.seed);
      return;
    }
    inc->set_old_tag(oldTag);
    for (const auto& [id, is] : st.instances) {
      auto old = base->find(id);
      // With a snapshot of a and b, and a list now holding a changed a and a new c, this sends a
      // and c, and the loop below sends b as deleted.
      if (old == base->end() || old->second != InstanceRevision(is.seed)) AddInstance(out, id, is.seed);
    }
    for (const auto& [id, revision] : *base) {
      if (st.instances.contains(id)) continue;
      m2::Instance* gone = out->add_instances();
      // A removed instance has no data left, so only its id and the mark are sent.
      gone->set_id(id);
      (*gone->mutable_metadata())["internal-deleted"] = "true";
    }
  }

  void Fill(m2::WatchRsp* out, const m2::WatchReq& req, const std::string& key, bool wrongRevision) {
    std::lock_guard lock(s_->mu);
    auto it = s_->table.find(key);
    if (it == s_->table.end()) {
      SetCode(out, 400301);
      return;
    }
    const ServiceState& st = it->second;
    // Must be the same function that Park used; otherwise a held watch would be compared against
    // another kind of revision.
    const std::string revision = WatchRevision(st, key, req.type());
    out->mutable_service()->set_revision(revision);
    for (const auto& [k, v] : st.metadata) (*out->mutable_service()->mutable_metadata())[k] = v;
    if (req.service().revision() == revision) {
      SetCode(out, 200001);
      return;
    }
    SetCode(out, 200000);
    switch (req.type()) {
      case m2::WatchReq::INSTANCE:
        for (const auto& [id, is] : st.instances) AddInstance(out, id, is.seed);
        break;
      case m2::WatchReq::INCREMENT_INSTANCE:
        // The service's own revision goes here because, for increments, the outer revision field
        // holds the digest of the list.
        out->mutable_service()->mutable_increment_instance()->set_service_revision(s_->Revision(st, key));
        AddIncrement(out, st, req.service().increment_instance().old_tag());
        // Set last, over the right digest, so the client's check of its merged list fails.
        if (wrongRevision) out->mutable_service()->set_revision(Sha1Hex("not the list#" + revision));
        break;
      case m2::WatchReq::ROUTING:
        out->mutable_routing()->set_service(req.service().name());
        out->mutable_routing()->set_namespace_(req.service().namespace_());
        out->mutable_routing()->set_revision(revision);
        break;
      case m2::WatchReq::RATE_LIMIT:
        out->mutable_ratelimit()->set_revision(revision);
        break;
      default:
        // Overrides the success set before the switch.
        SetCode(out, 400004);
    }
  }

  Impl* s_;
};

// ---- the server ------------------------------------------------------------------------------

Standin::Impl::~Impl() {
  // Set first, so a bounce in progress gives up instead of trying on. Its thread is joined before
  // the shutdown, because it may just have brought a new server up.
  stopping.store(true);
  if (bouncer.joinable()) bouncer.join();
  ShutdownServer();
}

// Starts a server over the existing services, which must all have been created. On failure neither
// the stored port nor the server pointer changes, so the caller can simply try again.
cx_common::Status Standin::Impl::Serve() {
  auto s = std::make_unique<testing_support::LoopbackGrpcServer>(
      std::vector<grpc::Service*>{vestrel.get(), dynamicWeight.get(), watchV2.get(), monitor->Service(),
                                  rateLimit->Service()},
      nullptr, options.host, port);
  if (!s->ok()) {
    return Fail(ErrorKind::kUnavailable, "registry stand-in: cannot listen on " + options.host + ":" +
                                             std::to_string(port));
  }
  // Remembered so that the next start binds the same port.
  port = s->port();
  std::lock_guard lock(serverMu);
  server = std::move(s);
  return {};
}

void Standin::Impl::ShutdownServer() {
  // Moved out under the lock and shut down outside it, so a second caller finds null and does
  // nothing instead of waiting or shutting down twice.
  std::unique_ptr<testing_support::LoopbackGrpcServer> s;
  {
    std::lock_guard lock(serverMu);
    s = std::move(server);
  }
  // Running calls end at once, as with a registry that went away.
  if (s) s->Shutdown(std::chrono::milliseconds(0));
}

void Standin::Impl::Bounce() {
  // The first dropped call claims the bounce; others arriving meanwhile only wait for their own
  // cancellation.
  if (bouncing.exchange(true)) return;
  // A finished thread stays joinable. It cleared the flag as its last step, so this join is short.
  if (bouncer.joinable()) bouncer.join();
  bouncer = std::jthread([this] {
    NameThread("standin-bounce");
    // Runs on this thread and not in a handler, since a shutdown waits for the running handlers.
    ShutdownServer();
    // The port was ours a moment ago; a rebind can race the closing socket, so try a few times.
    for (int i = 0; i < 100 && !stopping.load(); ++i) {
      // At 20 ms apart, 100 attempts give the port about two seconds to become free. If none
      // succeeds, the server stays down.
      if (Serve()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared last, so that a new bounce cannot begin while this one is still binding.
    bouncing.store(false);
  });
}

Standin::Standin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Standin::~Standin() { Stop(); }

// Builds the parts in the order they depend on each other: options, record file, services, server,
// then the table. If a step fails, the half-built state is destroyed and only the error is
// returned.
cx_common::Result<std::unique_ptr<Standin>> Standin::Start(StandinOptions options, std::vector<SeedService> seed) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->port = impl->options.port;
  if (!impl->options.recordPath.empty()) {
    // Opened for appending, so several runs can share one record file.
    impl->record.open(impl->options.recordPath, std::ios::app);
    if (!impl->record) {
      return Fail(ErrorKind::kInvalidArgument, "registry stand-in: cannot write the record file " +
                                                   impl->options.recordPath);
    }
  }
  impl->vestrel = std::make_unique<Impl::Vestrel>(impl.get());
  impl->dynamicWeight = std::make_unique<Impl::DynamicWeight>(impl.get());
  // The callbacks keep this plain pointer. It stays valid when the owning unique_ptr moves into
  // the Standin, because the object itself does not move.
  Impl* self = impl.get();
  // Monitor calls join the same log as registry calls, so a test sees them in one sequence.
  impl->monitor = std::make_unique<MonitorStandin>(impl->options.appId, impl->options.appToken, [self](MonitorCall c) {
    self->Keep(CallRecord{std::move(c.method), std::move(c.metadata), std::move(c.peer), std::move(c.request)});
  });
  impl->monitor->RefuseBadSignatures(impl->options.refuse.signature);
  impl->rateLimit = std::make_unique<RateLimitStandin>([self](const RateLimitCall& c) {
    const char* method = c.cmd == "TimeAdjust" ? "TimeAdjust" : "Service";
    self->Keep(CallRecord{std::string("/vestrel.metric.v2.RateLimitGRPCV2/") + method, c.metadata, c.peer, c.request});
  });
  impl->watchV2 = std::make_unique<Impl::WatchV2>(impl.get());
  if (auto st = impl->Serve(); !st) return std::unexpected(st.error());
  // Before the seed, so a seeded service with a system service's name adds its instances to that
  // one and replaces its token and metadata.
  impl->AddSystemServices();
  {
    std::lock_guard lock(impl->mu);
    for (SeedService& s : seed) impl->AddServiceLocked(std::move(s));
  }
  return std::unique_ptr<Standin>(new Standin(std::move(impl)));
}

int Standin::Port() const { return impl_->port; }
std::string Standin::Address() const { return impl_->options.host + ":" + std::to_string(impl_->port); }

void Standin::AddService(SeedService service) {
  std::lock_guard lock(impl_->mu);
  impl_->AddServiceLocked(std::move(service));
}

// Returns copies in order of id. An unknown service and one without instances both give an empty
// list.
std::vector<SeedInstance> Standin::Instances(const std::string& ns, const std::string& service) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SeedInstance> out;
  auto it = impl_->table.find(Key(ns, service));
  if (it == impl_->table.end()) return out;
  for (const auto& [id, is] : it->second.instances) out.push_back(is.seed);
  return out;
}

// The revision the version-1 answers carry. A version-2 increment carries a digest over the list
// instead, so the two are not to be compared.
std::string Standin::Revision(const std::string& ns, const std::string& service) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->table.find(Key(ns, service));
  return it == impl_->table.end() ? std::string() : impl_->Revision(it->second, it->first);
}

cx_common::Status Standin::SetRouting(const std::string& ns, const std::string& service,
                                     const std::string& routingJson) {
  // Parsed before the table is touched, so a bad rule changes nothing. Unlike setting weights,
  // this does not create a missing service.
  m1::Routing rule;
  if (auto st = google::protobuf::util::JsonStringToMessage(routingJson, &rule); !st.ok()) {
    return Fail(ErrorKind::kInvalidArgument, "registry stand-in: not a routing rule: " + std::string(st.message()));
  }
  std::lock_guard lock(impl_->mu);
  auto it = impl_->table.find(Key(ns, service));
  if (it == impl_->table.end()) return Fail(ErrorKind::kNotFound, "registry stand-in: no service " + Key(ns, service));
  it->second.routing = std::move(rule);
  // Gives the service a new revision and wakes its held watches, as a change of its instances
  // would.
  impl_->Touch(it->second);
  return {};
}

void Standin::SetDynamicWeights(const std::string& ns, const std::string& service,
                                std::map<std::string, uint32_t> weights) {
  std::lock_guard lock(impl_->mu);
  // Creates the service if it is missing. There is no Touch, since weights are asked for by query
  // and are not part of a discover answer.
  impl_->table[Key(ns, service)].weights = std::move(weights);
}

cx_common::Status Standin::SwitchDiscoverServers(const std::vector<std::string>& addresses) {
  // All addresses are parsed before the table is changed, so one bad entry leaves the old list in
  // place.
  std::vector<SeedInstance> servers;
  for (const std::string& a : addresses) {
    // Splits at the last colon, so the host part may itself contain colons.
    const size_t colon = a.rfind(':');
    const std::string digits = colon == std::string::npos ? std::string() : a.substr(colon + 1);
    // Five digits at most keep std::stoul in range. "h:" fails for want of digits, ":80" for want
    // of a host, and "h:70000" because it is above 65535.
    if (colon == 0 || digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) == 0 || std::stoul(digits) > 65535) {
      return Fail(ErrorKind::kInvalidArgument, "registry stand-in: \"" + a + "\" is no host:port");
    }
    servers.push_back(impl_->SystemInstance(a.substr(0, colon), static_cast<uint32_t>(std::stoul(digits))));
  }
  std::lock_guard lock(impl_->mu);
  // Cleared because adding merges by id. Both steps happen under one lock, so no client sees an
  // empty list, and the older snapshots still let increments report the former servers as deleted.
  impl_->table[Key(kSystemNamespace, "vestrel.discover")].instances.clear();
  impl_->AddServiceLocked(SeedService{kSystemNamespace, "vestrel.discover", "", {}, std::move(servers)});
  return {};
}

void Standin::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Appended behind those pending, and matched in that order.
  impl_->faults.push_back(std::move(fault));
}

void Standin::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// The references stay valid only as long as the Standin lives.
MonitorStandin& Standin::Monitor() { return *impl_->monitor; }
RateLimitStandin& Standin::RateLimit() { return *impl_->rateLimit; }

std::vector<CallRecord> Standin::Calls() const {
  std::lock_guard lock(impl_->mu);
  // Copied under the lock, so the caller can read it while further calls arrive.
  return impl_->calls;
}

// Takes the server away for the given time and brings it back on the same port. Table, faults and
// log live outside the server and survive.
cx_common::Status Standin::Restart(std::chrono::milliseconds down) {
  // A bounce still running would otherwise bring the server back during the intended downtime.
  if (impl_->bouncer.joinable()) impl_->bouncer.join();
  impl_->ShutdownServer();
  std::this_thread::sleep_for(down);
  cx_common::Status st;
  for (int i = 0; i < 100; ++i) {
    st = impl_->Serve();
    // A status converts to true on success; the last failure is returned when all attempts are
    // used up.
    if (st) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st;
}

void Standin::Stop() {
  // Can be called repeatedly, and the destructor calls it again: a second pass finds no thread to
  // join and no server to shut down.
  if (!impl_) return;
  impl_->stopping.store(true);
  if (impl_->bouncer.joinable()) impl_->bouncer.join();
  impl_->ShutdownServer();
}

// ---- the seed file ---------------------------------------------------------------------------

cx_common::Result<std::vector<SeedService>> ParseSeed(const std::string& yaml) {
  std::vector<SeedService> out;
  try {
    YAML::Node root = YAML::Load(yaml);
    // An empty text or one without "services" is a valid seed with no services.
    if (!root || root.IsNull()) return out;
    YAML::Node services = root["services"];
    if (!services) return out;
    if (!services.IsSequence()) return Fail(ErrorKind::kInvalidArgument, "seed: \"services\" must be a list");
    for (const YAML::Node& s : services) {
      SeedService svc;
      // With a fallback, a missing value and one that does not convert both give the fallback, so
      // they end up in the checks below.
      svc.ns = s["namespace"].as<std::string>("");
      svc.name = s["name"].as<std::string>("");
      if (svc.ns.empty() || svc.name.empty()) {
        return Fail(ErrorKind::kInvalidArgument, "seed: every service needs a namespace and a name");
      }
      svc.token = s["token"].as<std::string>("");
      // Read without a fallback, so metadata of the wrong shape throws and is reported as an error
      // by the catch below.
      if (s["metadata"]) svc.metadata = s["metadata"].as<std::map<std::string, std::string>>();
      // A service without "instances" yields an undefined node, over which the loop runs zero
      // times.
      for (const YAML::Node& i : s["instances"]) {
        SeedInstance in;
        in.id = i["id"].as<std::string>("");
        in.host = i["host"].as<std::string>("");
        // A port that is missing or no number becomes 0, which the check below refuses.
        in.port = i["port"].as<uint32_t>(0);
        if (in.host.empty() || in.port == 0 || in.port > 65535) {
          return Fail(ErrorKind::kInvalidArgument,
                      "seed: an instance of " + svc.ns + "/" + svc.name + " needs a host and a port in 1..65535");
        }
        // The same defaults that a registration gets for what it leaves out: weight 100 and
        // healthy.
        in.weight = i["weight"].as<uint32_t>(100);
        in.healthy = i["healthy"].as<bool>(true);
        in.isolate = i["isolate"].as<bool>(false);
        in.protocol = i["protocol"].as<std::string>("");
        in.version = i["version"].as<std::string>("");
        if (i["metadata"]) in.metadata = i["metadata"].as<std::map<std::string, std::string>>();
        in.ttl = i["ttl"].as<uint32_t>(0);
        svc.instances.push_back(std::move(in));
      }
      svc.rateLimit = s["rateLimit"].as<std::string>("");
      // Emptiness is tested first because the parser gives null for empty text too. Refusing bad
      // rules here matters, since adding the service later would drop them silently.
      if (!svc.rateLimit.empty() && !ParseRateLimit(svc.rateLimit)) {
        return Fail(ErrorKind::kInvalidArgument,
                    "seed: the rateLimit of " + svc.ns + "/" + svc.name + " is no RateLimit message in JSON");
      }
      out.push_back(std::move(svc));
    }
  } catch (const std::exception& e) {
    // Turns YAML syntax errors and failed conversions into a result, so a bad seed is reported to
    // the caller instead of thrown.
    return Fail(ErrorKind::kInvalidArgument, std::string("seed: ") + e.what());
  }
  return out;
}

}  // namespace testing_vestrel
