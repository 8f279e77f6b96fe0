// Registration of the service with a Consul agent: the service record and its health check,
// sent to the agent's PUT /v1/agent/service/register.
//
// The agent is reached through AgentClient, so that tests and the bootstrapper can hand in
// their own HTTP path. A Register is built once at start-up and is not meant for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace cxgrpc::discovery::consul {

struct HealthCheckConfig {
  bool Enable = false;
  std::string CheckType;    // "GRPC", "TCP", "HTTP" or "TTL", in any letter case
  std::string CheckTarget;  // form depends on the type
  std::chrono::seconds DeregisterServiceAfter{0};  // zero: 10 s
  std::chrono::seconds CheckInterval{0};           // zero: 2 s
};

// What the agent's HTTP API is asked; implementations add the address, token and TLS settings.
class AgentClient {
 public:
  virtual ~AgentClient() = default;
  // PUT `path` with a JSON body; an answer other than 200 is an error carrying its body.
  virtual cx_common::Status Put(const std::string& path, const std::string& jsonBody) = 0;
};

// The agent client's own settings, from the environment as Consul tools read them:
// CONSUL_HTTP_ADDR, CONSUL_HTTP_TOKEN (sent as "X-Consul-Token"), CONSUL_HTTP_AUTH
// ("user:password"), CONSUL_HTTP_SSL, CONSUL_CACERT, CONSUL_HTTP_SSL_VERIFY, CONSUL_NAMESPACE.
struct ClientConfig {
  std::string Address = "127.0.0.1:8500";
  std::string Scheme = "http";
  std::string Token;
  std::string HttpAuth;
  std::string CAFile;
  bool InsecureSkipVerify = false;
  std::string Namespace;
};
ClientConfig DefaultConfig();

class Register {
 public:
  std::string ServiceAddr;
  int ServicePort = 0;
  std::string ServiceID;
  std::vector<std::string> Tags;
  std::string ServiceName;
  std::chrono::seconds DeregisterCriticalServiceAfter{0};
  std::chrono::seconds CheckInterval{0};
  std::string HealthCheckType;
  std::string HealthCheck;
  bool HealthCheckEnable = false;
  std::string CheckID;

  // Sends the registration; the agent client's error comes back unchanged.
  cx_common::Status RegisterService();
  // The registration's JSON body for the local address `localIP` (fills ServiceID and CheckID).
  std::string BuildRegistration(const std::string& localIP);

  std::shared_ptr<AgentClient> client;
};

// Builds a registration against the agent at `agentAddr` through `client`; a null client means
// the default HTTP client with DefaultConfig() and the given address. Nothing is sent yet.
cx_common::Result<std::unique_ptr<Register>> NewConsulRegister(const std::string& agentAddr, const std::string& serviceAddr,
                                                               const std::string& serviceName, int servicePort,
                                                               const std::vector<std::string>& tags,
                                                               const std::optional<HealthCheckConfig>& hc,
                                                               std::shared_ptr<AgentClient> client = nullptr);

// How the default HTTP client is made; set once by the program before the first registration
// (the framework's HTTP layer), so that this package does not depend on it.
using AgentClientFactory =
    std::function<cx_common::Result<std::shared_ptr<AgentClient>>(const ClientConfig& config)>;
void SetDefaultAgentClientFactory(AgentClientFactory factory);

}  // namespace cxgrpc::discovery::consul
