/*
 * Turns a service's address, port, tags and health-check settings into the JSON record a Consul
 * agent accepts, and sends it. NewConsulRegister fills a Register and, when it is handed no
 * client, has the process-wide factory make one from the environment's settings. RegisterService
 * then builds the body through BuildRegistration, where the small matchers take the check target
 * apart, and puts it to the agent. The factory must therefore be set before the first registration
 * without a client; a mutex guards it.
 */
#include "framework/cxgrpc/discovery/consul/consul.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/cx_common/json.h"
#include "framework/cxgrpc/utils/local_ip.h"

namespace cxgrpc::discovery::consul {
namespace {

std::mutex& FactoryMutex() {
  // Allocated and not deleted, so the mutex stays usable while other static objects are destroyed
  // at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

AgentClientFactory& Factory() {
  static AgentClientFactory* f = new AgentClientFactory();
  return *f;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to the callers, which build a std::string
  // only from a non-null pointer.
  return v == nullptr ? std::string() : std::string(v);
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string DurationText(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

std::string LocalIfLoopback(const std::string& host, const std::string& localIP) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" ? localIP : host;
}

// [A-z] as the target rules write it: the letters and the six characters between Z and a.
bool IsAtoZ(char c) { return c >= 'A' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^([A-z0-9.]+):([0-9]{1,5})? with anything after: host and (possibly empty) port.
bool MatchTcp(const std::string& t, std::string& host, std::string& port) {
  size_t i = 0;
  while (i < t.size() && (IsAtoZ(t[i]) || IsDigit(t[i]) || t[i] == '.')) ++i;
  if (i == 0 || i >= t.size() || t[i] != ':') return false;
  host = t.substr(0, i);
  size_t j = i + 1;
  while (j < t.size() && j - (i + 1) < 5 && IsDigit(t[j])) ++j;
  // The digits may be missing: "db1:" matches with host "db1" and an empty port, and "db1:80/x"
  // gives port "80".
  port = t.substr(i + 1, j - (i + 1));
  return true;
}

// ^([A-z0-9.-]+)(:([0-9]{1,5})|)/([A-z0-9.-]+)$
bool MatchGrpc(const std::string& t, std::string& host, std::string& port, std::string& service) {
  auto hostChar = [](char c) { return IsAtoZ(c) || IsDigit(c) || c == '.' || c == '-'; };
  size_t i = 0;
  while (i < t.size() && hostChar(t[i])) ++i;
  // A target that is all host characters has neither port nor service part and is refused here.
  // `host` may already be set when a later step returns false, so callers use the outputs only on
  // true.
  if (i == 0 || i >= t.size()) return false;
  host = t.substr(0, i);
  port.clear();
  if (t[i] == ':') {
    size_t j = i + 1;
    while (j < t.size() && IsDigit(t[j])) ++j;
    size_t n = j - (i + 1);
    // A colon must be followed by one to five digits; unlike in MatchTcp, a sixth digit refuses
    // the whole target.
    if (n < 1 || n > 5) return false;
    port = t.substr(i + 1, n);
    i = j;
  }
  if (i >= t.size() || t[i] != '/') return false;
  ++i;
  size_t s = i;
  while (i < t.size() && hostChar(t[i])) ++i;
  if (i == s || i != t.size()) return false;
  service = t.substr(s);
  return true;
}

// scheme://host[:port]/path?query: host, port and path; false when it is no URL with a host.
bool ParseHttpUrl(const std::string& url, std::string& host, std::string& port, std::string& path) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  size_t start = sep + 3;
  // The authority ends at the first '/', '?' or '#', so a ':' or '@' later in the URL is not taken
  // for a port or user part.
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Drops a leading "user:password@"; it must go before the search for ':', which would otherwise
  // find the one in the user part.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  port.clear();
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  path.clear();
  if (end != std::string::npos && url[end] == '/') {
    size_t q = url.find_first_of("?#", end);
    path = url.substr(end, q == std::string::npos ? std::string::npos : q - end);
  }
  return true;
}

}  // namespace

ClientConfig DefaultConfig() {
  ClientConfig c;
  if (auto v = Env("CONSUL_HTTP_ADDR"); !v.empty()) {
    if (v.starts_with("https://")) c.Scheme = "https", v = v.substr(8);
    else if (v.starts_with("http://")) v = v.substr(7);
    c.Address = v;
  }
  c.Token = Env("CONSUL_HTTP_TOKEN");
  c.HttpAuth = Env("CONSUL_HTTP_AUTH");
  if (auto v = Lower(Env("CONSUL_HTTP_SSL")); v == "1" || v == "true" || v == "t") c.Scheme = "https";
  c.CAFile = Env("CONSUL_CACERT");
  if (auto v = Lower(Env("CONSUL_HTTP_SSL_VERIFY")); v == "0" || v == "false" || v == "f") c.InsecureSkipVerify = true;
  c.Namespace = Env("CONSUL_NAMESPACE");
  return c;
}

void SetDefaultAgentClientFactory(AgentClientFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

cx_common::Result<std::unique_ptr<Register>> NewConsulRegister(const std::string& agentAddr, const std::string& serviceAddr,
                                                               const std::string& serviceName, int servicePort,
                                                               const std::vector<std::string>& tags,
                                                               const std::optional<HealthCheckConfig>& hc,
                                                               std::shared_ptr<AgentClient> client) {
  // `agentAddr` and the environment matter only when a client has to be made; a client handed in
  // is used as it is.
  if (!client) {
    ClientConfig config = DefaultConfig();
    std::string addr = agentAddr;
    if (addr.starts_with("https://")) config.Scheme = "https", addr = addr.substr(8);
    else if (addr.starts_with("http://")) addr = addr.substr(7);
    config.Address = addr;
    AgentClientFactory factory;
    {
      std::lock_guard lock(FactoryMutex());
      // The factory is copied under the lock and called after its release, so it may itself call
      // SetDefaultAgentClientFactory without a deadlock.
      factory = Factory();
    }
    if (!factory) return cx_common::Fail("connect to consul service error:no HTTP client for the consul agent");
    auto made = factory(config);
    if (!made) return cx_common::Fail("connect to consul service error:" + made.error().Text());
    client = *made;
  }
  auto r = std::make_unique<Register>();
  r->ServiceAddr = serviceAddr;
  r->ServicePort = servicePort;
  r->ServiceName = serviceName;
  r->client = std::move(client);
  if (!tags.empty()) r->Tags = tags;
  // With the check absent or switched off, its settings are not copied and the record gets no
  // "Check" part.
  if (hc && hc->Enable) {
    r->HealthCheckType = hc->CheckType;
    r->HealthCheck = hc->CheckTarget;
    r->CheckInterval = hc->CheckInterval;
    r->DeregisterCriticalServiceAfter = hc->DeregisterServiceAfter;
    r->HealthCheckEnable = true;
  }
  return r;
}

std::string Register::BuildRegistration(const std::string& localIP) {
  // Made once and kept, so a later registration updates the same Consul entry even if the address
  // or port fields change in between.
  if (ServiceID.empty()) ServiceID = ServiceName + "-" + ServiceAddr + "-" + std::to_string(ServicePort);
  // The ordered variant keeps keys in insertion order, so the order of these assignments is the
  // order in the body.
  nlohmann::ordered_json reg;
  reg["ID"] = ServiceID;
  reg["Name"] = ServiceName;
  if (!Tags.empty()) reg["Tags"] = Tags;
  reg["Port"] = ServicePort;
  reg["Address"] = ServiceAddr == "localhost" || ServiceAddr == "127.0.0.1" ? localIP : ServiceAddr;
  if (HealthCheckEnable) {
    CheckID = ServiceID + "-" + HealthCheckType + "-check";
    // The defaults are written back into the fields, so they stay visible to the caller and hold
    // for later calls.
    if (CheckInterval.count() == 0) CheckInterval = std::chrono::seconds(2);
    if (DeregisterCriticalServiceAfter.count() == 0) DeregisterCriticalServiceAfter = std::chrono::seconds(10);
    nlohmann::ordered_json check;
    check["CheckID"] = CheckID;
    check["Interval"] = DurationText(CheckInterval);
    // This gRPC check on the service itself is the fallback: it is sent as it stands when the type
    // is none of the four below or the target does not match its type's form.
    check["GRPC"] = localIP + ":" + std::to_string(ServicePort) + "/" + ServiceName;
    check["DeregisterCriticalServiceAfter"] = DurationText(DeregisterCriticalServiceAfter);
    check["Timeout"] = "1s";
    std::string type = Lower(HealthCheckType);
    std::string host, port, rest;
    if (type == "ttl") {
      // Replaces the whole default check: with a TTL, Consul waits for the service to report in,
      // so an interval or target has no place.
      check = nlohmann::ordered_json{{"CheckID", CheckID}, {"TTL", "5s"}};
    } else if (type == "tcp") {
      if (MatchTcp(HealthCheck, host, port)) {
        check = nlohmann::ordered_json{{"CheckID", CheckID},
                                       {"Interval", DurationText(CheckInterval)},
                                       {"TCP", LocalIfLoopback(host, localIP) + ":" + port},
                                       {"Timeout", "1s"}};
      }
    } else if (type == "grpc") {
      if (MatchGrpc(HealthCheck, host, port, rest)) {
        check["GRPC"] = LocalIfLoopback(host, localIP) + ":" + (port.empty() ? std::to_string(ServicePort) : port) + "/" + rest;
      }
    } else if (type == "http") {
      if (ParseHttpUrl(HealthCheck, host, port, rest)) {
        check = nlohmann::ordered_json{{"CheckID", CheckID},
                                       {"Interval", DurationText(CheckInterval)},
                                       {"HTTP", "http://" + Lower(LocalIfLoopback(host, localIP)) + ":" +
                                                    (port.empty() ? std::string("80") : port) + rest},
                                       {"Timeout", "1s"}};
      }
    }
    reg["Check"] = std::move(check);
  }
  return reg.dump();
}

cx_common::Status Register::RegisterService() {
  std::string body = BuildRegistration(cxgrpc::utils::GetLocalIP());
  // `client` must be set by now. The error is both printed, flushed at once, and returned, so the
  // caller still decides what a failed registration means.
  auto st = client->Put("/v1/agent/service/register", body);
  if (!st) {
    std::printf("service resigster error :%s\n", st.error().Text().c_str());
    std::fflush(stdout);
  }
  return st;
}

}  // namespace cxgrpc::discovery::consul
