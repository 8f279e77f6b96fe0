/*
 * Records spans for served calls and sends them over UDP in compact Thrift batches. An interceptor
 * or the HTTP wrapper reads the caller's span header, starts a span, passes its context to the
 * next handler and finishes it with the outcome. A finished span moves through Tracer::Report into
 * a bounded queue, which a flusher thread empties at each flush interval. Tracer::New resolves the
 * address and starts that thread; Close stops it after a last flush. Spans that cannot be queued
 * or sent are counted as dropped, not retried.
 */
#include "framework/cx_interceptor/tracing/tracing.h"

#include <grpcpp/support/status.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"

namespace cx_interceptor::tracing {

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

// The builders set the type together with the one value field that WriteTags reads for it; a
// mismatch would send a default value.
Tag StringTag(std::string key, std::string value) {
  Tag t;
  t.key = std::move(key);
  t.type = Tag::Type::kString;
  t.vStr = std::move(value);
  return t;
}
Tag BoolTag(std::string key, bool value) {
  Tag t;
  t.key = std::move(key);
  t.type = Tag::Type::kBool;
  t.vBool = value;
  return t;
}
Tag LongTag(std::string key, int64_t value) {
  Tag t;
  t.key = std::move(key);
  t.type = Tag::Type::kLong;
  t.vLong = value;
  return t;
}

// ---- compact Thrift ----

namespace {

// A bool has two codes because its value travels in the field header, with no payload after it.
enum : uint8_t { kTrue = 1, kFalse = 2, kI32 = 5, kI64 = 6, kDouble = 7, kBinary = 8, kList = 9, kStruct = 12 };

// Writes structs field by field into a byte string. Short field headers hold the distance from the
// previous id, so last_ must belong to the current struct, and Begin and End must pair up.
class CompactWriter {
 public:
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xac
  // 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Interleaves the signs so that small negative numbers stay short: 0, -1, 1, -2 become 0, 1, 2,
  // 3.
  void ZigZag(int64_t v) { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Bytes(std::string_view s) {
    Varint(s.size());
    out_.append(s);
  }
  void Raw(std::string_view s) { out_.append(s); }
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }

  // Packs the id step and the type into one byte when the step is 1 to 15: a string with id 1 at
  // the start of a struct gives 0x18. A larger or backward step writes the type alone, then the
  // full id.
  void Field(uint8_t type, int16_t id) {
    int delta = id - last_;
    if (delta > 0 && delta <= 15) {
      Byte(static_cast<uint8_t>((delta << 4) | type));
    } else {
      Byte(type);
      ZigZag(id);
    }
    last_ = id;
  }
  void I64(int16_t id, int64_t v) {
    Field(kI64, id);
    ZigZag(v);
  }
  void I32(int16_t id, int32_t v) {
    Field(kI32, id);
    ZigZag(v);
  }
  void String(int16_t id, std::string_view s) {
    Field(kBinary, id);
    Bytes(s);
  }
  void Bool(int16_t id, bool b) { Field(b ? kTrue : kFalse, id); }
  void Double(int16_t id, double d) {
    Field(kDouble, id);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(bits >> (8 * i)));  // little-endian
  }
  // Up to 14 elements, count and element type share one byte, so 3 structs give 0x3c. The value 15
  // in the upper half announces a separate count, so 20 structs give 0xfc 0x14.
  void List(int16_t id, uint8_t elem, size_t n) {
    Field(kList, id);
    if (n <= 14) {
      Byte(static_cast<uint8_t>((n << 4) | elem));
    } else {
      Byte(static_cast<uint8_t>(0xf0 | elem));
      Varint(n);
    }
  }
  void StructField(int16_t id) {
    Field(kStruct, id);
    Begin();
  }
  // A struct as a list element (no field header).
  void Begin() {
    // Ids in the nested struct count from 0 again, so the outer struct's last id is saved here for
    // End to restore.
    stack_.push_back(last_);
    last_ = 0;
  }
  void End() {
    // A zero byte marks the end of the struct's fields.
    Byte(0);
    last_ = stack_.back();
    stack_.pop_back();
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  int16_t last_ = 0;
  std::vector<int16_t> stack_;
};

// An empty list writes no field at all; the next header measures its step from the last id
// actually written. Otherwise a tag carries its type in field 2 and its value in the field that
// belongs to that type.
void WriteTags(CompactWriter& w, int16_t id, const std::vector<Tag>& tags) {
  if (tags.empty()) return;
  w.List(id, kStruct, tags.size());
  for (const Tag& t : tags) {
    w.Begin();
    w.String(1, t.key);
    w.I32(2, static_cast<int32_t>(t.type));
    switch (t.type) {
      case Tag::Type::kString: w.String(3, t.vStr); break;
      case Tag::Type::kDouble: w.Double(4, t.vDouble); break;
      case Tag::Type::kBool: w.Bool(5, t.vBool); break;
      case Tag::Type::kLong: w.I64(6, t.vLong); break;
    }
    w.End();
  }
}

}  // namespace

std::string EncodeEmitBatch(int32_t seqId, const std::string& serviceName, const std::vector<Tag>& processTags,
                            const std::vector<SpanRecord>& spans) {
  CompactWriter w;
  w.Byte(0x82);                 // protocol id
  w.Byte((4 << 5) | 1);         // ONEWAY, version 1
  w.Varint(static_cast<uint32_t>(seqId));
  w.Bytes("emitBatch");
  w.Begin();                    // the arguments
  w.StructField(1);             // batch
  w.StructField(1);             // process
  w.String(1, serviceName);
  WriteTags(w, 2, processTags);
  w.End();
  w.List(2, kStruct, spans.size());
  for (const SpanRecord& s : spans) {
    w.Begin();
    // The casts keep the 64 bits of an id; one with the top bit set simply goes out as a negative
    // number.
    w.I64(1, static_cast<int64_t>(s.context.traceIdLow));
    w.I64(2, static_cast<int64_t>(s.context.traceIdHigh));
    w.I64(3, static_cast<int64_t>(s.context.spanId));
    w.I64(4, static_cast<int64_t>(s.context.parentId));
    w.String(5, s.operationName);
    // A zero parent id means a root span, which gets no reference; the header of field 7 then
    // steps from 5 instead of 6.
    if (s.context.parentId != 0) {
      w.List(6, kStruct, 1);
      w.Begin();
      w.I32(1, 0);  // CHILD_OF
      w.I64(2, static_cast<int64_t>(s.context.traceIdLow));
      w.I64(3, static_cast<int64_t>(s.context.traceIdHigh));
      w.I64(4, static_cast<int64_t>(s.context.parentId));
      w.End();
    }
    w.I32(7, s.context.flags);
    w.I64(8, s.startTimeUs);
    w.I64(9, s.durationUs);
    WriteTags(w, 10, s.tags);
    w.End();
  }
  w.End();  // batch
  w.End();  // arguments
  return w.Take();
}

// Accepts exactly four hex parts separated by colons: trace, span, parent and flags. "a:b:0:1"
// gives trace 10, span 11, no parent and flags 1.
std::optional<SpanContext> ParseSpanHeader(std::string_view text) {
  std::string_view parts[4];
  size_t n = 0, start = 0;
  // Runs one step past the last character so that the final part is closed without a trailing
  // colon.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      if (n == 4) return std::nullopt;
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 4) return std::nullopt;
  // Sixteen digits fill a uint64_t. The end-pointer check rejects text such as "1g", for which
  // from_chars alone would report success with 1.
  auto hex = [](std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 16) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
  };
  SpanContext c;
  std::string_view trace = parts[0];
  if (trace.size() > 32) return std::nullopt;
  // The last 16 digits form the low half and the rest the high half: a 20-digit id splits into 4
  // and 16.
  if (trace.size() > 16) {
    if (!hex(trace.substr(0, trace.size() - 16), c.traceIdHigh)) return std::nullopt;
    trace = trace.substr(trace.size() - 16);
  }
  uint64_t flags = 0;
  if (!hex(trace, c.traceIdLow) || !hex(parts[1], c.spanId) || !hex(parts[2], c.parentId) || !hex(parts[3], flags)) {
    return std::nullopt;
  }
  // Trace and span ids must be non-zero, and flags must fit the one byte that stores them. A zero
  // parent is allowed.
  if ((c.traceIdLow == 0 && c.traceIdHigh == 0) || c.spanId == 0 || flags > 0xff) return std::nullopt;
  c.flags = static_cast<uint8_t>(flags);
  return c;
}

// ---- tracer and reporter ----

struct Tracer::State {
  TracerOptions options;
  int fd = -1;
  // Guards queue and closed.
  std::mutex mu;
  std::condition_variable wake;
  std::deque<SpanRecord> queue;
  bool closed = false;
  // Atomic because Send adds to it, and Dropped reads it, without holding mu.
  std::atomic<int64_t> dropped{0};
  // Used only in Send, which runs on the flusher thread, so it needs no lock.
  int32_t seq = 0;
  std::thread flusher;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Sends `spans` in datagrams that stay below the agent's limit.
  void Send(std::vector<SpanRecord> spans) {
    constexpr size_t kMaxDatagram = 65000;
    size_t at = 0;
    while (at < spans.size()) {
      size_t n = spans.size() - at;
      std::string msg;
      // Shrinks the part until its encoding fits. Rounding up still ends at one span: 5, 3, 2, 1.
      // Each attempt takes a new sequence number, so the numbers sent can have gaps.
      for (;;) {
        std::vector<SpanRecord> part(spans.begin() + static_cast<long>(at), spans.begin() + static_cast<long>(at + n));
        msg = EncodeEmitBatch(++seq, options.serviceName, {}, part);
        if (msg.size() <= kMaxDatagram || n == 1) break;
        n = (n + 1) / 2;
      }
      if (msg.size() <= kMaxDatagram) {
        // MSG_DONTWAIT makes a full socket buffer fail at once instead of blocking; the whole part
        // is then counted as lost.
        if (::send(fd, msg.data(), msg.size(), MSG_DONTWAIT) < 0) dropped.fetch_add(static_cast<int64_t>(n));
      } else {
        dropped.fetch_add(1);  // one span larger than a datagram
      }
      at += n;
    }
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Report does not signal, so the wait ends at the interval or when Close sets closed.
      wake.wait_for(lock, options.flushInterval, [this] { return closed; });
      std::vector<SpanRecord> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
      // Read under the same lock as the drain. Report refuses records once closed is set, so a
      // batch taken with last true is the final one.
      bool last = closed;
      // Encoding and sending run unlocked so that Report does not wait for them.
      lock.unlock();
      if (!batch.empty()) Send(std::move(batch));
      lock.lock();
      if (last) return;
    }
  }
};

cx_common::Result<std::shared_ptr<Tracer>> Tracer::New(TracerOptions options) {
  const std::string& addr = options.agentAddress;
  // The last colon separates the port, so "[::1]:9000" gives the host "[::1]"; the brackets are
  // stripped below because getaddrinfo expects the bare address.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "lookup " + host + ": " + ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket only fixes its peer, which lets Send omit the address; success does
  // not show that anyone is listening.
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Copied before the cleanup calls, which may change errno.
    std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "dial udp " + addr + ": " + err);
  }
  ::freeaddrinfo(res);
  auto state = std::make_unique<State>();
  // addr refers into options and must not be read after this move.
  state->options = std::move(options);
  state->fd = fd;
  // The thread keeps a raw pointer. Moving the unique_ptr does not move the State, and Close joins
  // the thread before the State is freed.
  auto* raw = state.get();
  state->flusher = std::thread([raw] { raw->Run(); });
  return std::shared_ptr<Tracer>(new Tracer(std::move(state)));
}

Tracer::Tracer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tracer::~Tracer() { Close(); }

// Repeated calls return early, so the destructor can follow an explicit Close. The join comes
// after the lock is released, since the flusher needs mu to finish.
void Tracer::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->wake.notify_all();
  if (state_->flusher.joinable()) state_->flusher.join();
}

int64_t Tracer::Dropped() const { return state_->dropped.load(); }
const TracerOptions& Tracer::Options() const { return state_->options; }

// When the queue is full the new record is dropped and the older ones stay.
void Tracer::Report(SpanRecord record) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->queue.size() >= state_->options.queueSize) {
    state_->dropped.fetch_add(1);
    return;
  }
  state_->queue.push_back(std::move(record));
}

namespace {
// A generator per thread avoids locking. Zero is redrawn because it stands for "no parent" and
// ParseSpanHeader rejects it as a span id.
uint64_t RandomId() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  uint64_t v = 0;
  while (v == 0) v = gen();
  return v;
}
}  // namespace

std::unique_ptr<Span> Tracer::StartSpan(std::string operationName, const std::optional<SpanContext>& parent,
                                        std::vector<Tag> tags) {
  SpanRecord r;
  r.operationName = std::move(operationName);
  r.tags = std::move(tags);
  r.context.spanId = RandomId();
  r.context.flags = 1;  // constant sampler: every trace is sampled
  // With a parent the span joins its trace; without one it starts a new trace whose high half is
  // not set here.
  if (parent) {
    r.context.traceIdHigh = parent->traceIdHigh;
    r.context.traceIdLow = parent->traceIdLow;
    r.context.parentId = parent->spanId;
    // Keeps the parent's other flag bits while forcing the lowest: 2 becomes 3.
    r.context.flags = static_cast<uint8_t>(parent->flags | 1);
  } else {
    r.context.traceIdLow = RandomId();
  }
  r.startTimeUs =
      std::chrono::duration_cast<std::chrono::microseconds>(cx_common::SystemClock()->WallNow().time_since_epoch()).count();
  // The record holds wall time for the start, while this steady time measures the duration, so
  // clock adjustments do not distort it. The span shares ownership of the tracer, which therefore
  // outlives it.
  return std::unique_ptr<Span>(new Span(shared_from_this(), std::move(r), cx_common::SystemClock()->Now()));
}

Span::Span(std::shared_ptr<Tracer> tracer, SpanRecord record, std::chrono::steady_clock::time_point start)
    : tracer_(std::move(tracer)), record_(std::move(record)), start_(start) {}

// Reports a span that was left unfinished, for instance when a handler throws through an
// interceptor.
Span::~Span() { Finish(); }

// Replaces the value of an existing key in place, so a tag set again does not appear twice.
void Span::SetTag(Tag tag) {
  for (auto& t : record_.tags) {
    if (t.key == tag.key) {
      t = std::move(tag);
      return;
    }
  }
  record_.tags.push_back(std::move(tag));
}

void Span::Finish() {
  if (finished_) return;
  finished_ = true;
  record_.durationUs =
      std::chrono::duration_cast<std::chrono::microseconds>(cx_common::SystemClock()->Now() - start_).count();
  // The record is moved away, so tags must be set before this call.
  tracer_->Report(std::move(record_));
}

namespace {
std::mutex g_mu;
std::shared_ptr<Tracer> g_tracer;
}  // namespace

// Returns a copy, so the caller's tracer stays alive if SetGlobalTracer replaces it meanwhile.
// Null until one is set.
std::shared_ptr<Tracer> GlobalTracer() {
  std::lock_guard lock(g_mu);
  return g_tracer;
}
void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(g_mu);
  g_tracer = std::move(tracer);
}

// ---- interceptors ----

namespace {

// A missing and an unreadable header both give nullopt, so the call starts a new trace.
std::optional<SpanContext> IncomingParent(const cx_common::ContextPtr& ctx) {
  const ctxzap::MD* md = ctxzap::IncomingOf(ctx);
  if (md == nullptr) return std::nullopt;
  auto it = md->find(ctxzap::kTracingKey);
  if (it == md->end()) return std::nullopt;
  return ParseSpanHeader(it->second);
}

grpc::Status Finish(Span& span, grpc::Status st) {
  if (!st.ok()) {
    span.SetTag(BoolTag("error", true));
    span.SetTag(StringTag("response_code", CodeName(st.error_code())));
  }
  span.Finish();
  return st;
}

}  // namespace

cx_interceptor::UnaryServerInterceptor CxTraceUnaryServerInterceptor(std::shared_ptr<Tracer> tracer) {
  return [tracer](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
                  const cx_interceptor::UnaryServerInfo& info, const cx_interceptor::UnaryHandler& next) {
    auto span = tracer->StartSpan(info.fullMethod, IncomingParent(ctx),
                                  {StringTag("span.kind", "server"), StringTag("component", "gRPC")});
    // The handler runs while the arguments are evaluated, before Finish is entered, so the span
    // covers the whole call.
    return Finish(*span, next(ctxzap::ContextWithSpan(ctx, span->Context()), req, resp));
  };
}

StreamServerInterceptor CxTraceStreamServerInterceptor(std::shared_ptr<Tracer> tracer) {
  return [tracer](const cx_common::ContextPtr& ctx, const StreamServerInfo& info, const StreamHandler& next) {
    std::optional<SpanContext> parent;
    for (const auto& [k, v] : info.metadata) {
      // The last matching entry decides; the context is consulted only if no readable parent
      // results.
      if (k == ctxzap::kTracingKey) parent = ParseSpanHeader(v);
    }
    if (!parent) parent = IncomingParent(ctx);
    auto span = tracer->StartSpan(info.fullMethod, parent,
                                  {StringTag("span.kind", "server"), StringTag("component", "gRPC"),
                                   BoolTag("stream.client", info.isClientStream), BoolTag("stream.server", info.isServerStream)});
    return Finish(*span, next(ctxzap::ContextWithSpan(ctx, span->Context())));
  };
}

HttpHandler HttpTracingWrapper(HttpHandler inner, std::string operationName) {
  if (operationName.empty()) operationName = "ServeHTTP";
  return [inner = std::move(inner), op = std::move(operationName)](const cx_common::ContextPtr& ctx, const httplib::Request& r,
                                                                    httplib::Response& w) {
    cx_common::ContextPtr base = ctx ? ctx : cx_common::Background();
    // Looked up per request, so a tracer installed after the handler was wrapped still takes
    // effect.
    std::shared_ptr<Tracer> tracer = GlobalTracer();
    if (!tracer) return inner(base, r, w);
    std::optional<SpanContext> parent;
    if (r.has_header("uber-trace-id")) {
      parent = ParseSpanHeader(r.get_header_value("uber-trace-id"));
      // A header that is there but unreadable: the request is served without a span.
      if (!parent) return inner(base, r, w);
    }
    auto span = tracer->StartSpan(op, parent,
                                  {StringTag("span.kind", "server"), StringTag("component", "grpc-gateway"),
                                   StringTag("http.method", r.method), StringTag("http.url", r.path)});
    inner(ctxzap::ContextWithSpan(base, span->Context()), r, w);
    // The status is read after the inner handler has had its chance to set it, and before Finish
    // moves the record away.
    span->SetTag(LongTag("http.status_code", w.status));
    span->Finish();
  };
}

}  // namespace cx_interceptor::tracing
