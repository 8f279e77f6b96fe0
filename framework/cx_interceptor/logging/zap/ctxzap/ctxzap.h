// The request context: what every handler of both services receives for one call.
//
// The call-context type is cx_common::ContextPtr (a shared, immutable cx_common::Context):
// handlers take `const cx_common::ContextPtr& ctx`, so cancellation and deadlines come with it
// (ctx->Done(), ctx->Err(), cx_common::SleepFor(ctx, d)). The framework's part of a call
// travels inside it as a value under a private key: the payload, holding
//   - the query logger of the call (already carrying the call's fields) and the application logger,
//   - the call's EventData (timers, counters, name/values of the "gRPC_request" record),
//   - references to the incoming metadata and to the payload's outgoing map (the response
//     header metadata of the call), and
//   - the extra fields added with AddFields.
// Besides the payload, a context may carry gRPC-style incoming and outgoing metadata
// (metadata.h) and a tracing span (tracing.h). None of this needs gRPC: the interceptor chain
// builds one context per served call with ToCxContext, background work builds one with
// NewCxContext, and tests build them directly.
//
// Two outgoing maps differ on purpose. The context's outgoing metadata is what client calls
// made with the context send; operations that append to it return a new context. The
// payload's outgoing map is sent back to the caller and read for the call record; additions
// change it in place. In a context from NewCxContext both are the same map, so the request ids
// of the payload also travel with outgoing calls; in a served call the payload holds a copy.
//
// The payload's maps are not guarded (they belong to the task serving the call); its field
// list is. A context from NewCxContext handed to background tasks must not get new metadata
// while those tasks read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"
#include "framework/cx_interceptor/logging/zap/ctxzap/tracing.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_query/querylogger/event_data.h"

namespace cx_interceptor::logging::zap::ctxzap {

using cx_common::ContextPtr;
using EventDataPtr = cx_query::querylogger::EventDataPtr;

inline constexpr std::string_view kRequestIdKey = "request-id";
// Request ids are read from these keys, in this order.
inline constexpr std::string_view kRequestIdKeys[] = {"request-id", "request_id", "requestid"};
inline constexpr std::string_view kTracingKey = "uber-trace-id";

// A child of `parent` carrying a payload. Discarding loggers stand for missing ones (a default
// cx_logger::Logger discards), a NoopEventData for a null event, and the parent's maps for null
// ones; the parent's extra fields are carried over. Null when `parent` is null.
ContextPtr ToCxContext(const ContextPtr& parent, cx_logger::Logger queryLogger, cx_logger::Logger appLogger,
                       EventDataPtr event, MDPtr incoming, MDPtr outgoing);
// A background context for work outside a served call: the two loggers, a NoopEventData and
// two new empty maps, which are also the context's incoming and outgoing metadata.
ContextPtr NewCxContext(cx_logger::Logger queryLogger, cx_logger::Logger appLogger);

// The query logger with the tag fields and the extra fields; a discarding logger without payload.
cx_logger::Logger ExtractQueryLogger(const ContextPtr& ctx);
cx_logger::Logger ExtractLogger(const ContextPtr& ctx);
cx_logger::Logger Extract(const ContextPtr& ctx);
// The application logger with "incoming_request_id", "outgoing_request_id" and "tracing_id".
cx_logger::Logger ExtractAppLogger(const ContextPtr& ctx);
// The call's event, or a NoopEventData.
EventDataPtr ExtractEventData(const ContextPtr& ctx);

// The payload's maps; without payload a copy of the context's metadata (or a new empty map).
MDPtr ExtractIncomingMD(const ContextPtr& ctx);
MDPtr ExtractOutgoingMD(const ContextPtr& ctx);
std::vector<std::string> ExtractFromIncomingMD(const ContextPtr& ctx, std::string_view key);
std::vector<std::string> ExtractFromOutgoingMD(const ContextPtr& ctx, std::string_view key);
std::vector<std::string> ExtractRequestIdFromIncomingMD(const ContextPtr& ctx);
std::vector<std::string> ExtractRequestIdFromOutgoingMD(const ContextPtr& ctx);
// TraceIdText of the context's span; "" without a span or for a span of another tracer.
std::string ExtractTracingID(const ContextPtr& ctx);
std::vector<cx_logger::Field> TagsToFields(const ContextPtr& ctx);

// Appends to the payload's extra fields (nothing without payload).
void AddFields(const ContextPtr& ctx, cx_logger::Fields fields);
// Appends to the payload's outgoing map under the lower-case key (nothing without payload).
void AddToOutgoingMD(const ContextPtr& ctx, std::string_view key, const std::vector<std::string>& values);
// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"; "" when no random bytes could be had.
std::string GenerateRequestId();
// Generates an id and adds it under "request-id" to the payload's outgoing map; returns it.
std::string AddRequestIdToOutgoingMD(const ContextPtr& ctx);
// A child whose outgoing metadata gains one "request-id" per incoming request id (ctx itself
// when there are none).
ContextPtr CopyRequestIdToOutgoingMD(const ContextPtr& ctx);
// A child whose outgoing metadata gains "uber-trace-id" (ctx itself without a span).
ContextPtr AddTracingToOutgoingMD(const ContextPtr& ctx);
// A child whose outgoing metadata gains (key as listed, value) for every incoming value of
// every listed key, in list order.
ContextPtr AddAllowTransmitMetadataToOutgoingMD(const ContextPtr& ctx, const std::vector<std::string>& keys);

}  // namespace cx_interceptor::logging::zap::ctxzap
