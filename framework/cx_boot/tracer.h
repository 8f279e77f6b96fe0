// The process-wide tracer of the bootstrapper: where its spans go and how it is built.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/error.h"

namespace cx_interceptor::tracing {
class Tracer;
}

namespace cx_boot {

// The agent address: `configured` ("tracerConfig.jaegerAddress"), or, with the strategy exactly
// "daemonSet" and a non-empty JAEGER_AGENT_HOST (`agentHost`), that host on port 6831.
std::string TracerAgentAddress(const std::string& configured, const std::string& strategy, const char* agentHost);

// A tracer for `serviceName` reporting to `agentAddress` every second; the error reads
// "failed to init jaeger tracer:<why>".
cx_common::Result<std::shared_ptr<cx_interceptor::tracing::Tracer>> NewTracer(const std::string& serviceName,
                                                                              const std::string& agentAddress);

}  // namespace cx_boot
