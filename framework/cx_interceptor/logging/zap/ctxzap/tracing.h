// The tracing span a context may carry, as far as the request context needs it: the ids that
// go into log records ("tracing_id") and into the propagation header "uber-trace-id" of
// outgoing calls. The tracer (another package) puts a SpanContext into the contexts it starts.
#pragma once

#include <cstdint>
#include <string>

#include "framework/cx_common/context.h"

namespace cx_interceptor::logging::zap::ctxzap {

struct SpanContext {
  uint64_t traceIdHigh = 0;
  uint64_t traceIdLow = 0;
  uint64_t spanId = 0;
  uint64_t parentId = 0;
  uint8_t flags = 0;
  // False for spans of a tracer whose ids these renderings do not describe.
  bool jaeger = true;
};

cx_common::ContextPtr ContextWithSpan(const cx_common::ContextPtr& ctx, SpanContext span);
// The span of `ctx`, or null.
const SpanContext* SpanFromContext(const cx_common::ContextPtr& ctx);

// Lower-case hexadecimal without leading zeros; with a non-zero upper half, the upper half
// followed by the lower half padded to 16 digits.
std::string TraceIdText(const SpanContext& span);
// trace:span:parent:flags, ids zero-padded to 16 digits (the trace id to 32 when its upper half
// is not zero), flags in plain hexadecimal.
std::string SpanHeaderText(const SpanContext& span);

}  // namespace cx_interceptor::logging::zap::ctxzap
