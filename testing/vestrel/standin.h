// The registry stand-in: serves the registry's gRPC services ("v1.VestrelGRPC",
// "v1.DynamicWeightGRPC", the version-2 watch "api.v2.grpc.VestrelGRPC", the monitor's
// "v1.GrpcAPI", see monitor.h, and the rate-limit server's "vestrel.metric.v2.RateLimitGRPCV2",
// see ratelimit.h) over a loopback port, from a service table that a seed file fills
// and registrations change, for the registry client's tests, benchmarks and local runs.
//
// It is a judge of the client: it refuses, before any injected fault, what a registry refuses (a
// wrong service token, a bad signature, a malformed request id, registering an instance that
// exists, deregistering or beating an unknown one, a beat without a TTL check or too soon after
// the last, an unknown service), each rule with its own switch. It answers the client's
// bootstrap itself: the registry's own services ("vestrel.discover", "vestrel.healthcheck",
// "vestrel.monitor", "vestrel.dynamic.weight" in namespace "Vestrel") each list one instance,
// this stand-in. Every call is recorded (method, metadata, peer, request as JSON), in memory and,
// when a record file is named, as one JSON line per call.
//
// It shares nothing with the client beyond the generated schema: its signature check, code texts,
// revisions and JSON are its own.
//
// Safe for concurrent use. Stop (or the destructor) ends the server and waits for its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "testing/vestrel/monitor.h"
#include "testing/vestrel/ratelimit.h"

namespace testing_vestrel {

// What a registry refuses; each rule can be switched off to act as a lenient server does.
struct Refusals {
  bool serviceToken = true;    // a write whose service token is not the service's: 401000
  bool signature = true;       // with an app id configured, a missing or wrong signature: 401001
  bool requestId = true;       // "request-id" not the method's kind digit plus a decimal: 400100
  bool existingInstance = true;  // registering an instance that exists: 400201 with its id
  bool unknownInstance = true;   // deregistering or beating an unknown instance: 400202
  bool healthCheck = true;       // a beat for an instance without a TTL check: 400140
  bool beatRate = true;          // a second beat within `beatInterval`: 400142
  bool unknownService = true;    // a call about a service the table does not hold: 400301
};

struct StandinOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  // With an app id, requests must carry a signature made with this token.
  std::string appId;
  std::string appToken;
  // The metadata of the stand-in's own instances: "discover" = "v2" (the client may watch over
  // the version-2 stream), "increment" = "true".
  bool advertiseWatch = false;
  bool advertiseIncrement = false;
  // Where a client report's answer says the client runs.
  std::string region = "standin-region";
  std::string zone = "standin-zone";
  std::string campus = "standin-campus";
  Refusals refuse;
  std::chrono::milliseconds beatInterval{1000};
  // JSON lines, one per call; empty: in memory only.
  std::string recordPath;
  // Told of every registration, heartbeat and deregistration the stand-in accepted, as one line
  // "<register|heartbeat|deregister> <namespace>/<service> <host>:<port> ttl=<s> at=<unix ms>"
  // (ttl: the registration's heartbeat check, 0 for the other calls); called after the table
  // changed, from the call's own thread.
  std::function<void(const std::string& line)> instanceLog;
};

// A version-2 watch that names the revision the stand-in holds and a time-out is held until its
// service changes or the time-out passes; every request of a stream is held on its own, so one
// held watch never delays the answers to the others.
//
// Instance watches of the increment type ("INCREMENT_INSTANCE") are answered with increments: a
// request naming a tag the stand-in still holds (its last 64 lists) gets the instances added or
// changed since, and the removed ones with metadata "internal-deleted" = "true"; any other tag, an
// empty one included, gets the whole list with an empty old tag. The answer's service revision is
// the SHA-1 over the service revision followed by the sorted instance revisions of the whole list,
// so that a client can check its merge.
//
// Faults are matched by method name ("Discover", "RegisterInstance", ..., "Report", "Query";
// "*" for every method) and key ("namespace/service"; empty for every key). The first pending
// fault that matches applies; `times` counts how often (negative: always).
enum class FaultKind {
  kDelay,      // answer normally after `delay`
  kCode,       // answer with `code` and its text, and nothing else
  kNoAnswer,   // unary: no answer until the caller gives up; stream: this request is not answered
  kOtherKey,   // answer about another service ("<namespace>/<service>-other")
  kMalformed,  // an answer the client must reject (see `malformed`)
  kEndStream,  // a stream ends with `status` and `message` (unary calls fail with them)
  kDrop,       // the server drops every connection (and is back on the same port at once)
};

// kWrongRevision: an instance increment whose service revision is not the digest of the merged
// list (watch only).
enum class MalformedKind { kClass500, kUnknownType, kNoService, kWrongRevision };

struct Fault {
  std::string method = "*";
  std::string key;
  FaultKind kind = FaultKind::kCode;
  std::chrono::milliseconds delay{0};
  uint32_t code = 500000;
  MalformedKind malformed = MalformedKind::kClass500;
  int status = 14;  // a gRPC status code number
  std::string message = "ended by the stand-in";
  int times = -1;
};

struct CallRecord {
  std::string method;  // the full method path
  std::map<std::string, std::string> metadata;
  std::string peer;
  std::string request;  // JSON
};

// One instance of the service table as the seed and tests give it.
struct SeedInstance {
  std::string id;  // empty: the stand-in makes one from namespace, service, host and port
  std::string host;
  uint32_t port = 0;
  uint32_t weight = 100;
  bool healthy = true;
  bool isolate = false;
  std::string protocol;
  std::string version;
  std::map<std::string, std::string> metadata;
  uint32_t ttl = 0;  // seconds of a TTL health check; 0: none
};

struct SeedService {
  std::string ns;
  std::string name;
  std::string token;
  std::map<std::string, std::string> metadata;
  std::vector<SeedInstance> instances;
  // The service's rate-limit rules as a version-1 "RateLimit" message in proto JSON
  // ({"rules": [...]}); empty: none. Version-1 rate-limit answers carry it.
  std::string rateLimit = {};
};

// Reads a seed file's text (YAML: "services:", a list of {namespace, name, token, metadata,
// instances: [{id, host, port, weight, healthy, isolate, protocol, version, metadata, ttl}],
// rateLimit}).
cx_common::Result<std::vector<SeedService>> ParseSeed(const std::string& yaml);

class Standin {
 public:
  static cx_common::Result<std::unique_ptr<Standin>> Start(StandinOptions options,
                                                           std::vector<SeedService> seed = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int Port() const;
  // "127.0.0.1:<port>".
  std::string Address() const;

  // The table. A changed service gets a new revision.
  void AddService(SeedService service);
  // The instances a discover answer lists now (by id order).
  std::vector<SeedInstance> Instances(const std::string& ns, const std::string& service) const;
  std::string Revision(const std::string& ns, const std::string& service) const;
  // The routing rule (proto JSON of a version-1 "Routing") that routing answers of a service in
  // the table carry from now on, under the service's new revision. Version-2 watch answers carry
  // no rules.
  cx_common::Status SetRouting(const std::string& ns, const std::string& service, const std::string& routingJson);
  // Weights a dynamic-weight query answers, by "host:port:vpc".
  void SetDynamicWeights(const std::string& ns, const std::string& service,
                         std::map<std::string, uint32_t> weights);

  // From now on the registry's own discover service ("vestrel.discover") lists the servers at
  // `addresses` ("host:port") instead of this stand-in, as a registry does when its discover
  // servers move: a client's connection manager goes there at its next server switch and retires
  // its connection to this one. Fails, changing nothing, on an address that is no host:port.
  cx_common::Status SwitchDiscoverServers(const std::vector<std::string>& addresses);

  void AddFault(Fault fault);
  void ClearFaults();

  // Monitor records are calls too ("/v1.GrpcAPI/..."), one per record.
  std::vector<CallRecord> Calls() const;
  // The monitor served beside the registry, with the same app id and token.
  MonitorStandin& Monitor();
  // The rate-limit server served beside the registry ("vestrel.metric.v2.RateLimitGRPCV2", see
  // ratelimit.h); its requests are calls too.
  RateLimitStandin& RateLimit();

  // Stops serving for `down` (a dial is refused meanwhile), then serves again on the same port
  // with the same table.
  cx_common::Status Restart(std::chrono::milliseconds down = std::chrono::milliseconds(0));
  void Stop();

  struct Impl;

 private:
  explicit Standin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_vestrel
