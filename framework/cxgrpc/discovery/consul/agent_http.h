// The Consul agent's HTTP API over the framework's HTTP client layer.
#pragma once

#include <memory>

#include "framework/cxgrpc/discovery/consul/consul.h"
#include "framework/fennic/transport.h"

namespace cxgrpc::discovery::consul {

// Sends to config.Scheme://config.Address with the token as "X-Consul-Token" and HttpAuth as
// basic authentication; `transport` null means a new curl transport (with config.CAFile).
std::shared_ptr<AgentClient> NewHttpAgentClient(const ClientConfig& config, fennic::TransportPtr transport = nullptr);

}  // namespace cxgrpc::discovery::consul
