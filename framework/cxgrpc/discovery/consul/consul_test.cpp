/*
 * Checks the registration body, the sending of it and the choice of the default client, all
 * without a network. A recording agent stands in for the HTTP client, and bodies are compared as
 * whole strings, so key order and spacing count too. The last test changes the process-wide
 * factory and an environment variable and puts both back at its end.
 */
#include "framework/cxgrpc/discovery/consul/consul.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace consul = cxgrpc::discovery::consul;
using std::chrono::seconds;

namespace {

class RecordingAgent : public consul::AgentClient {
 public:
  cx_common::Status Put(const std::string& path, const std::string& body) override {
    // Recorded before the failure switch is looked at, so a refused call leaves its path and body
    // here too.
    paths.push_back(path);
    bodies.push_back(body);
    if (fail) return cx_common::Fail("Unexpected response code: 500 (agent down)");
    return cx_common::Ok();
  }
  std::vector<std::string> paths, bodies;
  bool fail = false;
};

std::unique_ptr<consul::Register> Make(const std::string& addr, std::optional<consul::HealthCheckConfig> hc,
                                       std::vector<std::string> tags = {"cx"}) {
  // The agent address has no effect here because a client is handed in. Name "app" and port 1949
  // are fixed, which is why they recur in the expected ids.
  auto r = consul::NewConsulRegister("agent:8500", addr, "app", 1949, tags, hc, std::make_shared<RecordingAgent>());
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Builds an enabled check; durations left at zero reach BuildRegistration as zero and bring out
// its defaults.
consul::HealthCheckConfig Check(std::string type, std::string target, seconds dereg = seconds(0),
                                seconds interval = seconds(0)) {
  return consul::HealthCheckConfig{true, std::move(type), std::move(target), dereg, interval};
}

}  // namespace

TEST(ConsulTest, RegistrationRecordTable) {
  // Passed in place of the machine's real address, so the expected text is the same wherever the
  // test runs.
  const std::string ip = "10.0.0.5";
  // The part shared by the localhost cases, left without its closing brace so that a case can
  // append either "}" or a "Check" object. The id keeps the word "localhost" while "Address" holds
  // the substituted address.
  const std::string service = R"({"ID":"app-localhost-1949","Name":"app","Tags":["cx"],"Port":1949,"Address":"10.0.0.5")";
  struct Case {
    std::string what;
    std::string addr;
    std::optional<consul::HealthCheckConfig> hc;
    std::string want;
  };
  const Case cases[] = {
      {"framework defaults: no service part, the application's health service on the local address", "localhost",
       Check("GRPC", "localhost:1949", seconds(10), seconds(2)),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-GRPC-check","Interval":"2s","GRPC":"10.0.0.5:1949/app",)"
                 R"("DeregisterCriticalServiceAfter":"10s","Timeout":"1s"}})"},
      {"zero durations become 2 s and 10 s", "localhost", Check("grpc", ""),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-grpc-check","Interval":"2s","GRPC":"10.0.0.5:1949/app",)"
                 R"("DeregisterCriticalServiceAfter":"10s","Timeout":"1s"}})"},
      {"grpc target with a service part and no port", "localhost", Check("grpc", "10.0.0.9/health", seconds(30), seconds(5)),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-grpc-check","Interval":"5s","GRPC":"10.0.0.9:1949/health",)"
                 R"("DeregisterCriticalServiceAfter":"30s","Timeout":"1s"}})"},
      {"grpc target on localhost with a port", "localhost", Check("GRPC", "localhost:7000/x.Health"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-GRPC-check","Interval":"2s","GRPC":"10.0.0.5:7000/x.Health",)"
                 R"("DeregisterCriticalServiceAfter":"10s","Timeout":"1s"}})"},
      {"tcp target whose host holds '-' falls back to the default check", "localhost", Check("tcp", "db-1:80"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-tcp-check","Interval":"2s","GRPC":"10.0.0.5:1949/app",)"
                 R"("DeregisterCriticalServiceAfter":"10s","Timeout":"1s"}})"},
      {"tcp target", "localhost", Check("TCP", "127.0.0.1:1949"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-TCP-check","Interval":"2s","TCP":"10.0.0.5:1949","Timeout":"1s"}})"},
      {"tcp target without port", "localhost", Check("tcp", "db1:"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-tcp-check","Interval":"2s","TCP":"db1:","Timeout":"1s"}})"},
      {"http target: always http, query dropped", "localhost", Check("http", "https://10.0.0.7:8443/healthz?x=1"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-http-check","Interval":"2s",)"
                 R"("HTTP":"http://10.0.0.7:8443/healthz","Timeout":"1s"}})"},
      {"http target without port", "localhost", Check("HTTP", "http://HOST.example/"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-HTTP-check","Interval":"2s",)"
                 R"("HTTP":"http://host.example:80/","Timeout":"1s"}})"},
      {"ttl check has only its id and time to live", "localhost", Check("TTL", "ignored"),
       service + R"(,"Check":{"CheckID":"app-localhost-1949-TTL-check","TTL":"5s"}})"},
      {"no health check", "localhost", std::nullopt, service + "}"},
      {"health check switched off", "localhost", consul::HealthCheckConfig{false, "GRPC", "", seconds(0), seconds(0)},
       service + "}"},
      {"an address of its own is announced as written", "10.1.1.1", std::nullopt,
       R"({"ID":"app-10.1.1.1-1949","Name":"app","Tags":["cx"],"Port":1949,"Address":"10.1.1.1"})"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Register, since BuildRegistration stores the id and the default
    // durations in the object.
    auto r = Make(c.addr, c.hc);
    EXPECT_EQ(r->BuildRegistration(ip), c.want) << c.what;
  }
  // An empty tag list leaves the "Tags" key out altogether instead of sending an empty array.
  auto untagged = Make("localhost", std::nullopt, {});
  EXPECT_EQ(untagged->BuildRegistration(ip), R"({"ID":"app-localhost-1949","Name":"app","Port":1949,"Address":"10.0.0.5"})");
}

TEST(ConsulTest, RegisterServiceSendsToTheAgentAndReturnsItsError) {
  auto agent = std::make_shared<RecordingAgent>();
  // The test keeps its own pointer to the agent, so it can read the recorded paths and switch on
  // the failure after the Register was made.
  auto r = consul::NewConsulRegister("agent:8500", "localhost", "app", 1949, {}, std::nullopt, agent);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->RegisterService());
  // Exactly one entry also shows that NewConsulRegister itself sent nothing.
  ASSERT_EQ(agent->paths, std::vector<std::string>{"/v1/agent/service/register"});
  agent->fail = true;
  // Capturing has to start before the failing call, as the message is printed during it.
  testing::internal::CaptureStdout();
  auto st = (*r)->RegisterService();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Unexpected response code: 500 (agent down)");
  EXPECT_EQ(out, "service resigster error :Unexpected response code: 500 (agent down)\n");
  EXPECT_EQ((*r)->ServiceID, "app-localhost-1949");  // made once, kept for later registrations
}

TEST(ConsulTest, DefaultClientComesFromTheFactory) {
  // An empty factory together with no client must give an error instead of a Register.
  consul::SetDefaultAgentClientFactory(nullptr);
  auto none = consul::NewConsulRegister("agent:8500", "localhost", "app", 1949, {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("connect to consul service error:"));

  // Set before the registration is made, because DefaultConfig reads the environment at that
  // moment.
  setenv("CONSUL_HTTP_TOKEN", "tok-1", 1);
  consul::ClientConfig seen;
  // The lambda writes to the local `seen` through a reference, so the factory must be cleared
  // before this test returns.
  consul::SetDefaultAgentClientFactory([&](const consul::ClientConfig& c) -> cx_common::Result<std::shared_ptr<consul::AgentClient>> {
    seen = c;
    return std::make_shared<RecordingAgent>();
  });
  ASSERT_TRUE(consul::NewConsulRegister("https://agent.local:8501", "localhost", "app", 1949, {}, std::nullopt));
  EXPECT_EQ(seen.Address, "agent.local:8501");
  EXPECT_EQ(seen.Scheme, "https");
  EXPECT_EQ(seen.Token, "tok-1");
  unsetenv("CONSUL_HTTP_TOKEN");
  consul::SetDefaultAgentClientFactory(nullptr);
}
