// The registry monitor's stand-in: serves "v1.GrpcAPI" beside the registry services of the
// stand-in (the registry names the stand-in itself as "vestrel.monitor"), keeps every record it
// receives with its call, checks record signatures with its own digest, and answers as scripted.
//
// With an app id configured, a record on a path the client signs ("CollectSDKAPIStatistics",
// "CollectServiceStatistics", "CollectSDKCache", "CollectCircuitBreak", "CollectRateLimitRecord",
// "CollectRouteRecord" streams and the unary "CollectSDKConfiguration") without a valid
// signature is refused with 401001, as the monitor does; records on other paths are taken as
// they come. Every record is kept, refused or not, with what its signature was.
//
// By default a record is answered with its own id and 200000. Scripted replies are matched by the
// call's name ("CollectSDKCache"; "*" for every call); the first pending one applies, `times`
// counting how often (negative: always).
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace testing_vestrel {

struct MonitorRecord {
  std::string method;  // the full method path, "/v1.GrpcAPI/CollectSDKCache"
  std::map<std::string, std::string> metadata;
  std::string peer;
  // The record's id: its `id` field, or the `uid` of an `SDKConfig`'s token.
  std::string id;
  std::string json;  // the record as received, signature included
  bool hasSignature = false;
  // The signature names the configured app id and the record's id, and its digest is
  // SHA-256("<id>#<timestamp>#<token>"); false without an app id configured.
  bool signatureValid = false;
  uint32_t answeredCode = 0;  // 0: not answered
};

enum class MonitorReplyKind {
  kAccept,       // the record's id and 200000
  kOtherId,      // another id ("<id>-other") and 200000
  kCode,         // the record's id and `code`
  kNone,         // no answer: the client waits until it gives up
  kStreamError,  // the call ends with gRPC status `status` and `message`
};

struct MonitorReply {
  std::string method = "*";
  MonitorReplyKind kind = MonitorReplyKind::kAccept;
  uint32_t code = 500000;
  int status = 14;
  std::string message = "ended by the monitor stand-in";
  int times = -1;
};

struct MonitorCall {
  std::string method;
  std::map<std::string, std::string> metadata;
  std::string peer;
  std::string request;  // JSON
};

class MonitorStandin {
 public:
  // `appId` empty: signatures are not asked for. `onRecord`, when given, sees each record as a
  // call record (the registry stand-in writes it to its record file).
  MonitorStandin(std::string appId, std::string appToken, std::function<void(MonitorCall)> onRecord = {});
  ~MonitorStandin();
  MonitorStandin(const MonitorStandin&) = delete;
  MonitorStandin& operator=(const MonitorStandin&) = delete;

  // The gRPC service to register on a server builder; owned by this object.
  grpc::Service* Service();

  // Switches the refusal of unsigned or badly signed records off or on.
  void RefuseBadSignatures(bool refuse);
  void AddReply(MonitorReply reply);
  void ClearReplies();

  // Records of one call ("CollectSDKCache" or its full path), or of every call with "".
  std::vector<MonitorRecord> Records(const std::string& method = "") const;
  // Waits until at least `n` records of the call have arrived.
  bool WaitRecords(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;
  // Streams of the call opened, and of those the ones the client closed cleanly (its side ended
  // before the stand-in's).
  int StreamsOpened(const std::string& method) const;
  int StreamsClosed(const std::string& method) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_vestrel
