// Tracing of served calls: a tracer that samples every trace (a constant sampler of 1.0), spans
// whose ids travel in the "uber-trace-id" propagation header and in the request context
// (ctxzap::SpanContext), and a reporter that sends finished spans to a tracing agent over UDP as
// compact-Thrift "emitBatch" messages, flushed every second (or the given interval) and when the
// tracer closes.
//
// The reporter's queue is bounded: when the agent cannot keep up, spans are dropped (and
// counted), never waited for, so tracing adds no wait to a call. A tracer is safe for
// concurrent use by every task of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_interceptor/chain.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/tracing.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace cx_interceptor::tracing {

using SpanContext = cx_interceptor::logging::zap::ctxzap::SpanContext;

struct Tag {
  enum class Type { kString = 0, kDouble = 1, kBool = 2, kLong = 3 };
  std::string key;
  Type type = Type::kString;
  std::string vStr;
  double vDouble = 0;
  bool vBool = false;
  int64_t vLong = 0;
};
Tag StringTag(std::string key, std::string value);
Tag BoolTag(std::string key, bool value);
Tag LongTag(std::string key, int64_t value);

// A finished span as the reporter sends it.
struct SpanRecord {
  SpanContext context;
  std::string operationName;
  int64_t startTimeUs = 0;  // since the epoch
  int64_t durationUs = 0;
  std::vector<Tag> tags;
};

// One compact-Thrift "emitBatch" message (a oneway call with sequence number `seqId`) holding
// the process of `serviceName` and `spans`.
std::string EncodeEmitBatch(int32_t seqId, const std::string& serviceName, const std::vector<Tag>& processTags,
                            const std::vector<SpanRecord>& spans);

// "trace:span:parent:flags" in hexadecimal; none for any other text.
std::optional<SpanContext> ParseSpanHeader(std::string_view text);

struct TracerOptions {
  std::string serviceName;
  std::string agentAddress;  // "host:port"
  std::chrono::milliseconds flushInterval{1000};
  size_t queueSize = 1000;
};

class Tracer;

// A started span; Finish (or the destructor) reports it once.
class Span {
 public:
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();
  const SpanContext& Context() const { return record_.context; }
  void SetTag(Tag tag);
  void Finish();

 private:
  friend class Tracer;
  Span(std::shared_ptr<Tracer> tracer, SpanRecord record, std::chrono::steady_clock::time_point start);
  std::shared_ptr<Tracer> tracer_;
  SpanRecord record_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  // Resolves the agent's address and opens the UDP socket; fails when either cannot be done.
  static cx_common::Result<std::shared_ptr<Tracer>> New(TracerOptions options);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  ~Tracer();

  // A span of `operationName`: a child of `parent` when given (same trace, the parent's id as
  // its parent), else the root of a new trace. Every span is sampled.
  std::unique_ptr<Span> StartSpan(std::string operationName, const std::optional<SpanContext>& parent, std::vector<Tag> tags = {});
  // Sends what is queued and stops the reporter; spans finished later are dropped.
  void Close();

  int64_t Dropped() const;
  const TracerOptions& Options() const;

 private:
  friend class Span;
  struct State;
  explicit Tracer(std::unique_ptr<State> state);
  void Report(SpanRecord record);
  std::unique_ptr<State> state_;
};

// The process-wide tracer (also used by the HTTP tracing wrapper); null when none was set.
std::shared_ptr<Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

// The server span of each unary call: a child of the caller's "uber-trace-id" when it sent one,
// named after the full method, tagged span.kind=server and component=gRPC (and error=true for a
// failed call); the handler's context carries it.
cx_interceptor::UnaryServerInterceptor CxTraceUnaryServerInterceptor(std::shared_ptr<Tracer> tracer);

// Stream calls: the served stream's context and method, and the handler that serves it.
struct StreamServerInfo {
  std::string fullMethod;
  bool isClientStream = false;
  bool isServerStream = false;
  // The caller's metadata, lower-case keys (the "uber-trace-id" entry is read from it).
  std::vector<std::pair<std::string, std::string>> metadata;
};
using StreamHandler = std::function<grpc::Status(const cx_common::ContextPtr& ctx)>;
using StreamServerInterceptor =
    std::function<grpc::Status(const cx_common::ContextPtr& ctx, const StreamServerInfo& info, const StreamHandler& next)>;
StreamServerInterceptor CxTraceStreamServerInterceptor(std::shared_ptr<Tracer> tracer);

// An HTTP handler that runs inside a server span named `operationName` ("ServeHTTP" when empty),
// a child of the request's "uber-trace-id" header when it has a valid one, tagged
// component=grpc-gateway; the handler's context carries the span. Without a global tracer the
// handler runs with a context that holds none.
using HttpHandler = std::function<void(const cx_common::ContextPtr& ctx, const httplib::Request& r, httplib::Response& w)>;
HttpHandler HttpTracingWrapper(HttpHandler inner, std::string operationName);

}  // namespace cx_interceptor::tracing
