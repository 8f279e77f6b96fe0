/*
 * Stores a tracing span as a typed value under one context key and renders its ids as hexadecimal
 * text, in one form for log records and another for the propagation header.
 */
#include "framework/cx_interceptor/logging/zap/ctxzap/tracing.h"

#include <cstdio>

namespace cx_interceptor::logging::zap::ctxzap {
namespace {

constexpr std::string_view kSpanKey = "cx.tracing.span";

// Width 0 gives plain digits; width 16 pads with zeros, so 0xab becomes 00000000000000ab.
std::string Hex(uint64_t v, int width) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

cx_common::ContextPtr ContextWithSpan(const cx_common::ContextPtr& ctx, SpanContext span) {
  if (!ctx) return ctx;
  return cx_common::WithValue(ctx, std::string(kSpanKey), span);
}

const SpanContext* SpanFromContext(const cx_common::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  return ctx->ValueAs<SpanContext>(kSpanKey);
}

std::string TraceIdText(const SpanContext& span) {
  if (span.traceIdHigh == 0) return Hex(span.traceIdLow, 0);
  // Padding the lower half keeps its digits in place: high 1 and low 2 give 10000000000000002, not
  // 12.
  return Hex(span.traceIdHigh, 0) + Hex(span.traceIdLow, 16);
}

std::string SpanHeaderText(const SpanContext& span) {
  std::string trace = span.traceIdHigh == 0 ? Hex(span.traceIdLow, 16)
                                            : Hex(span.traceIdHigh, 16) + Hex(span.traceIdLow, 16);
  return trace + ":" + Hex(span.spanId, 16) + ":" + Hex(span.parentId, 16) + ":" + Hex(span.flags, 0);
}

}  // namespace cx_interceptor::logging::zap::ctxzap
