/*
 * Stores one payload per call in the context and reads loggers, event, metadata and request ids
 * back out of it. ToCxContext and NewCxContext attach the payload with WithValue; readers that
 * need it go through Get and fall back to a no-op object, the context's own metadata or an empty
 * result. AddFields and AddToOutgoingMD change the payload in place, so holders of the same
 * context see the change. Functions built on AppendToOutgoingContext instead leave their argument
 * alone, and the caller must go on with the returned context.
 */
#include "framework/cx_interceptor/logging/zap/ctxzap/ctxzap.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "framework/cx_interceptor/tags/tags.h"

namespace cx_interceptor::logging::zap::ctxzap {
namespace {

constexpr std::string_view ctxMarker = "cx_interceptor.ctxzap.payload";

// Held through a shared pointer because the mutex makes it non-copyable. Loggers, event and map
// pointers are set before the context is built and not reassigned here; only the field list has a
// lock.
struct payload {
  cx_logger::Logger queryLogger;
  cx_logger::Logger appLogger;
  EventDataPtr event;
  MDPtr incomingMD;
  MDPtr outgoingMD;

  // Returns a copy taken under the lock, so callers can iterate it or move from it while another
  // task calls Add.
  std::vector<cx_logger::Field> Fields() const {
    std::lock_guard lock(mu);
    return fields;
  }
  void Add(cx_logger::Fields more) {
    std::lock_guard lock(mu);
    for (const auto& f : more) fields.push_back(f);
  }

  mutable std::mutex mu;
  std::vector<cx_logger::Field> fields;
};

using PayloadPtr = std::shared_ptr<payload>;

// The pointer is borrowed: it stays valid only while a context holding the payload lives. It is
// non-const although contexts are immutable, which is what lets AddFields write through it.
payload* Get(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* p = ctx->ValueAs<PayloadPtr>(ctxMarker);
  return p == nullptr ? nullptr : p->get();
}

// Never deleted, so the reference stays valid even during static destruction. All contexts without
// a payload share this one event.
const EventDataPtr& Noop() {
  static const auto* e = new EventDataPtr(std::make_shared<cx_query::querylogger::NoopEventData>());
  return *e;
}

const cx_logger::Logger& nullLogger() {
  static const auto* l = new cx_logger::Logger();
  return *l;
}

// Key order comes first, then the order within a key: requestid=c, request-id=a, request-id=a2
// gives a, a2, c. Equal ids under different keys are all kept. The moves take from MDGet's own
// copy, not from the map.
std::vector<std::string> RequestIds(const MD& md) {
  std::vector<std::string> out;
  for (auto key : kRequestIdKeys) {
    for (auto& v : MDGet(md, key)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

ContextPtr ToCxContext(const ContextPtr& parent, cx_logger::Logger queryLogger, cx_logger::Logger appLogger,
                       EventDataPtr event, MDPtr incoming, MDPtr outgoing) {
  if (!parent) return nullptr;
  auto p = std::make_shared<payload>();
  p->queryLogger = std::move(queryLogger);
  p->appLogger = std::move(appLogger);
  p->event = event ? std::move(event) : std::make_shared<cx_query::querylogger::NoopEventData>();
  // When the parent has a payload, this yields that payload's very map, so parent and child then
  // share later in-place additions. Without one it is a fresh copy.
  p->incomingMD = incoming ? std::move(incoming) : ExtractIncomingMD(parent);
  p->outgoingMD = outgoing ? std::move(outgoing) : ExtractOutgoingMD(parent);
  // A snapshot: fields added to the parent afterwards do not reach this child.
  if (const payload* old = Get(parent); old != nullptr) p->fields = old->Fields();
  return cx_common::WithValue(parent, std::string(ctxMarker), PayloadPtr(std::move(p)));
}

ContextPtr NewCxContext(cx_logger::Logger queryLogger, cx_logger::Logger appLogger) {
  auto incoming = std::make_shared<MD>();
  auto outgoing = std::make_shared<MD>();
  // The pointers are copied here and moved into the payload only below; both places must end up
  // with the same two maps.
  ContextPtr ctx = NewOutgoingContext(NewIncomingContext(cx_common::Background(), incoming), outgoing);
  auto p = std::make_shared<payload>();
  p->queryLogger = std::move(queryLogger);
  p->appLogger = std::move(appLogger);
  p->event = std::make_shared<cx_query::querylogger::NoopEventData>();
  p->incomingMD = std::move(incoming);
  p->outgoingMD = std::move(outgoing);
  return cx_common::WithValue(ctx, std::string(ctxMarker), PayloadPtr(std::move(p)));
}

cx_logger::Logger ExtractQueryLogger(const ContextPtr& ctx) {
  const payload* p = Get(ctx);
  if (p == nullptr) return nullLogger();
  // Tag fields go first, then the extra fields; a name present in both is passed twice.
  std::vector<cx_logger::Field> fields = TagsToFields(ctx);
  for (auto& f : p->Fields()) fields.push_back(std::move(f));
  return p->queryLogger.With(fields);
}

cx_logger::Logger ExtractLogger(const ContextPtr& ctx) { return ExtractQueryLogger(ctx); }
cx_logger::Logger Extract(const ContextPtr& ctx) { return ExtractQueryLogger(ctx); }

// Ids are read on each call, so a logger taken before AddRequestIdToOutgoingMD lacks the new id.
// Tags and extra fields are not added here.
cx_logger::Logger ExtractAppLogger(const ContextPtr& ctx) {
  const payload* p = Get(ctx);
  if (p == nullptr) return nullLogger();
  return p->appLogger.With({cx_logger::Strings("incoming_request_id", ExtractRequestIdFromIncomingMD(ctx)),
                            cx_logger::Strings("outgoing_request_id", ExtractRequestIdFromOutgoingMD(ctx)),
                            cx_logger::String("tracing_id", ExtractTracingID(ctx))});
}

EventDataPtr ExtractEventData(const ContextPtr& ctx) {
  const payload* p = Get(ctx);
  return p == nullptr ? Noop() : p->event;
}

MDPtr ExtractIncomingMD(const ContextPtr& ctx) {
  if (const payload* p = Get(ctx); p != nullptr && p->incomingMD) return p->incomingMD;
  auto md = FromIncomingContext(ctx);
  // The optional already holds a copy, so moving out of it leaves the context's map intact.
  return std::make_shared<MD>(md ? std::move(*md) : MD());
}

MDPtr ExtractOutgoingMD(const ContextPtr& ctx) {
  if (const payload* p = Get(ctx); p != nullptr && p->outgoingMD) return p->outgoingMD;
  auto md = FromOutgoingContext(ctx);
  return std::make_shared<MD>(md ? std::move(*md) : MD());
}

std::vector<std::string> ExtractFromIncomingMD(const ContextPtr& ctx, std::string_view key) {
  return MDGet(*ExtractIncomingMD(ctx), key);
}

std::vector<std::string> ExtractFromOutgoingMD(const ContextPtr& ctx, std::string_view key) {
  return MDGet(*ExtractOutgoingMD(ctx), key);
}

std::vector<std::string> ExtractRequestIdFromIncomingMD(const ContextPtr& ctx) {
  // Read in place: the map is not copied for a look at two keys.
  if (const payload* p = Get(ctx); p != nullptr && p->incomingMD) return RequestIds(*p->incomingMD);
  const MD* md = IncomingOf(ctx);
  return md == nullptr ? std::vector<std::string>{} : RequestIds(*md);
}

std::vector<std::string> ExtractRequestIdFromOutgoingMD(const ContextPtr& ctx) {
  if (const payload* p = Get(ctx); p != nullptr && p->outgoingMD) return RequestIds(*p->outgoingMD);
  std::vector<std::string> out;
  for (auto key : kRequestIdKeys) {
    // OutgoingValues covers both the map and the appended pairs, without building the merged map.
    for (auto& v : OutgoingValues(ctx, key)) out.push_back(std::move(v));
  }
  return out;
}

std::string ExtractTracingID(const ContextPtr& ctx) {
  const SpanContext* span = SpanFromContext(ctx);
  if (span == nullptr || !span->jaeger) return "";
  return TraceIdText(*span);
}

std::vector<cx_logger::Field> TagsToFields(const ContextPtr& ctx) {
  std::vector<cx_logger::Field> out;
  for (const auto& [k, v] : tags::Extract(ctx)->Values()) out.push_back(cx_logger::String(k, v));
  return out;
}

void AddFields(const ContextPtr& ctx, cx_logger::Fields fields) {
  if (payload* p = Get(ctx); p != nullptr) p->Add(fields);
}

void AddToOutgoingMD(const ContextPtr& ctx, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  payload* p = Get(ctx);
  if (p == nullptr || !p->outgoingMD) return;
  MDAppend(*p->outgoingMD, key, values);
}

std::string GenerateRequestId() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // received; a signal interruption retries with the count unchanged.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  // Sets the version digit to 4 and keeps the low four bits: 0xa7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to binary 10, so the digit is 8, 9, a or b: 0xd3 becomes 0x93.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Without a payload the id is still returned but recorded nowhere.
std::string AddRequestIdToOutgoingMD(const ContextPtr& ctx) {
  std::string id = GenerateRequestId();
  if (id.empty()) return "";
  AddToOutgoingMD(ctx, kRequestIdKey, {id});
  return id;
}

ContextPtr CopyRequestIdToOutgoingMD(const ContextPtr& ctx) {
  auto ids = ExtractRequestIdFromIncomingMD(ctx);
  if (ids.empty()) return ctx;
  KeyValues pairs;
  // Ids found under any of the accepted keys leave under the one key: an incoming request_id=b is
  // sent as request-id=b.
  for (auto& id : ids) pairs.emplace_back(std::string(kRequestIdKey), std::move(id));
  return AppendToOutgoingContext(ctx, pairs);
}

ContextPtr AddTracingToOutgoingMD(const ContextPtr& ctx) {
  const SpanContext* span = SpanFromContext(ctx);
  if (span == nullptr) return ctx;
  return AppendToOutgoingContext(ctx, {{std::string(kTracingKey), SpanHeaderText(*span)}});
}

ContextPtr AddAllowTransmitMetadataToOutgoingMD(const ContextPtr& ctx, const std::vector<std::string>& keys) {
  if (!ctx) return ctx;
  KeyValues pairs;
  for (const auto& key : keys) {
    // A key listed twice has its values appended twice.
    for (auto& v : ExtractFromIncomingMD(ctx, key)) pairs.emplace_back(key, std::move(v));
  }
  return AppendToOutgoingContext(ctx, pairs);
}

}  // namespace cx_interceptor::logging::zap::ctxzap
