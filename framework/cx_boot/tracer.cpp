/*
 * Chooses the address that spans are sent to and builds the tracer that reports there, turning a
 * failure into an error that names the start-up step.
 */
#include "framework/cx_boot/tracer.h"

#include "framework/cx_interceptor/tracing/tracing.h"

namespace cx_boot {

// A null or empty host falls back to the configured address.
std::string TracerAgentAddress(const std::string& configured, const std::string& strategy, const char* agentHost) {
  if (strategy == "daemonSet" && agentHost != nullptr && *agentHost != '\0') return std::string(agentHost) + ":6831";
  return configured;
}

cx_common::Result<std::shared_ptr<cx_interceptor::tracing::Tracer>> NewTracer(const std::string& serviceName,
                                                                              const std::string& agentAddress) {
  auto t = cx_interceptor::tracing::Tracer::New(
      {.serviceName = serviceName, .agentAddress = agentAddress, .flushInterval = std::chrono::seconds(1)});
  // Keeps the original error kind, so callers can still branch on it.
  if (!t) return cx_common::Fail(t.error().Kind(), "failed to init jaeger tracer:" + t.error().Text());
  return t;
}

}  // namespace cx_boot
