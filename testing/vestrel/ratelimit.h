// The rate-limit server's stand-in: serves "vestrel.metric.v2.RateLimitGRPCV2" (the stream
// "Service" and the unary "TimeAdjust") beside the registry services of the stand-in, or on a
// server of its own.
//
// It counts as a rate-limit server does: one counter per (namespace, service, labels, duration)
// shared by every client that registers it, with a counter key of its own and the quota left in
// the counter's current period (its own arithmetic on its own clock, which a test can shift);
// a client key per stream, given by the stream's first init. It refuses what a server refuses
// before any scripted reply: an init without namespace, service, client id or totals, or with a
// total of duration 0 (4002xx codes), a report whose client key this stream was never given
// (400213) or whose counter key it does not know (400214).
//
// Replies are scripted by command ("INIT", "ACQUIRE", "TimeAdjust"; "*" for all): another code,
// no answer, a delay, or the end of the stream. DropStreams cancels every open stream at once, as
// a server restart does (the client sees CANCELLED). Every request is recorded with its stream's metadata.
//
// Shares nothing with the client but the generated messages: the method paths, the counting and
// the codes are written here again.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Service;
}

namespace testing_vestrel {

enum class RateLimitReplyKind {
  kCode,       // answer with `code` (counters and quota left as usual)
  kNone,       // this request is not answered; the stream goes on
  kDelay,      // answered after `delay`; later requests of the stream wait behind it
  kEndStream,  // the stream ends with gRPC status `status` instead of an answer
};

struct RateLimitReply {
  std::string cmd = "*";
  RateLimitReplyKind kind = RateLimitReplyKind::kCode;
  uint32_t code = 500000;
  std::chrono::milliseconds delay{0};
  int status = 14;
  int times = 1;  // negative: always
};

struct RateLimitCall {
  std::string cmd;  // "INIT", "ACQUIRE", another command's number, or "TimeAdjust"
  std::map<std::string, std::string> metadata;
  std::string peer;
  std::string request;  // JSON
  uint64_t stream = 0;  // the stream's number (1, 2, ...); 0 for TimeAdjust
};

struct RateLimitCounter {
  std::string ns, service, labels;
  uint32_t durationSeconds = 0;
  uint32_t counterKey = 0;
  uint32_t maxAmount = 0;
  int64_t used = 0;  // in the period it last counted
  uint32_t clientCount = 0;
};

class RateLimitStandin {
 public:
  // `onCall`, when given, sees every request (the registry stand-in writes them to its record
  // file).
  explicit RateLimitStandin(std::function<void(const RateLimitCall&)> onCall = {});
  ~RateLimitStandin();
  RateLimitStandin(const RateLimitStandin&) = delete;
  RateLimitStandin& operator=(const RateLimitStandin&) = delete;

  // The gRPC service to register on a server builder; owned by this object.
  grpc::Service* Service();

  // The server's clock is the system's plus this offset.
  void SetClockOffset(std::chrono::milliseconds offset);
  // The server's clock stands at `milli` (ms since the epoch); none: it runs again.
  void SetFixedTime(std::optional<int64_t> milli);
  int64_t NowMilli() const;

  void AddReply(RateLimitReply reply);
  void ClearReplies();
  // Cancels every open stream, as a restarting server does.
  void DropStreams();

  std::vector<RateLimitCall> Calls() const;
  // Waits until at least `n` requests of `cmd` ("" for any) have arrived.
  bool WaitCalls(const std::string& cmd, size_t n, std::chrono::milliseconds timeout) const;
  int StreamsOpened() const;
  int StreamsOpen() const;
  std::vector<RateLimitCounter> Counters() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_vestrel
