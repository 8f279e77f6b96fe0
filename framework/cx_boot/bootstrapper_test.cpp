// Start-up and shutdown of a real process: the demo service built from the framework, run as a
// child with its output captured.
#include "framework/cx_boot/bootstrapper.h"
#include "framework/cx_common/json.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/cx_common_service.grpc.pb.h"
#include "cxtest/echo.grpc.pb.h"
#include "framework/cxgrpc/discovery/consul/agent_http.h"
#include "framework/cxgrpc/utils/tls.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/held_port.h"
#include "testing/support/httplib_server.h"
#include "testing/support/ports.h"
#include "testing/support/test_certs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A loopback port for a child's configuration, held until the test program ends so that no other
// test running at the same time is handed it (see ReservedPort).
using testing_support::HeldPort;

// A file that cannot be opened gives an empty string rather than an error, so a missing log shows
// up as a failed search in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch tree: <dir>/bin/demo (a link to the demo binary) and <dir>/configs/.
class Tree {
 public:
  // mkdtemp rewrites the X characters in place, which is why the template is a writable local
  // array. The binary is linked rather than copied, and a child started through the link takes
  // this tree as its root, as the "-config=" case checks.
  Tree() {
    char tmpl[] = "/tmp/cx_boot_test.XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "configs");
    fs::create_symlink(CX_DEMO_BIN, dir / "bin" / "demo");
  }
  // remove_all deletes the links themselves and not the programs they point to. Tests declare the
  // tree before the child, so reverse destruction order keeps the directory in place until the
  // child object is gone.
  ~Tree() { fs::remove_all(dir); }
  // Writes the settings under the four wildcard levels the configuration needs. Callers pass text
  // flush left and each line gets eight more spaces, so "consulRetryInterval: 1" becomes a sibling
  // of applicationName while nested keys keep their relative depth. An earlier file is
  // overwritten, and the stream closes on return, so the text is on disk before a child starts.
  std::string Config(const std::string& settings) const {
    std::string path = (dir / "configs" / "cx_config.yaml").string();
    std::ofstream out(path);
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: demo\n";
    std::istringstream lines(settings);
    // getline accepts a last line without a newline, and empty settings add nothing below
    // applicationName.
    for (std::string l; std::getline(lines, l);) out << "        " << l << "\n";
    return path;
  }
  fs::path dir;
};

// How a child starts: another program than the demo, another working directory.
struct Spawn {
  std::string bin;  // empty: <tree>/bin/demo
  std::string cwd;  // empty: the test's own
};

// The demo (or `spawn.bin`) of `tree` run as a child, its output collected; null (and a
// failure) when it cannot start.
std::unique_ptr<testing_support::ChildProcess> StartChild(const Tree& tree, std::vector<std::string> args,
                                                          std::vector<std::string> env = {}, Spawn spawn = {}) {
  std::string bin = spawn.bin.empty() ? (tree.dir / "bin" / "demo").string() : spawn.bin;
  auto c = testing_support::ChildProcess::Start({bin, std::move(args), std::move(env), {}, spawn.cwd});
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and a null pointer is returned. Callers follow with their own ASSERT_TRUE to stop the
  // test.
  if (!c) ADD_FAILURE() << c.error();
  return c ? std::move(*c) : nullptr;
}

// True only when the call succeeds and the answer is SERVING. The deadline turns a server that
// does not answer into false after five seconds instead of a hang.
bool HealthServing(int port) {
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckRequest req;
  // Must match the applicationName that Tree::Config writes, the same name that ends the Consul
  // check target as "/demo".
  req.set_service("demo");
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp).ok() && resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// Returns the bare status code so that tables of cases can compare it. A channel that cannot be
// built is recorded as a failure and reported as INTERNAL, a code that none of the callers
// expects.
grpc::StatusCode EchoCode(int port, const std::string& token, const cxgrpc::utils::ClientTls& tls = {}) {
  auto channel = cxgrpc::utils::NewChannel("127.0.0.1:" + std::to_string(port), tls);
  if (!channel) {
    ADD_FAILURE() << channel.error().Text();
    return grpc::StatusCode::INTERNAL;
  }
  auto stub = cxtest::Echo::NewStub(*channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  // An empty token sends no header at all, which is how the "none sent" case differs from sending
  // a wrong value.
  if (!token.empty()) ctx.AddMetadata("x-service-token", token);
  cxtest::EchoRequest req;
  req.set_text("hello");
  cxtest::EchoResponse resp;
  return stub->Echo(&ctx, req, &resp).error_code();
}

// A Consul agent stand-in: records what PUT reaches it.
class FakeAgent {
 public:
  // With the default of 0 the port is only known afterwards and is read through Port(). A fixed
  // port is for the case where a child was given the address before this object existed.
  explicit FakeAgent(int port = 0) {
    server_.Make();
    // The handler runs on the server's own threads, hence the lock. It adds one entry to each
    // vector per request, so calls[i] and tokens[i] belong together; a request without the header
    // stores an empty token.
    server_.http->Put(R"(/v1/agent/.*)", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lock(mu);
      calls.emplace_back(r.path, r.body);
      tokens.push_back(r.get_header_value("X-Consul-Token"));
      res.status = 200;
    });
    server_.Start(port);
  }
  // Stopping in the destructor body comes before any member is destroyed, so a request still being
  // handled does not reach a dead mutex or vector.
  ~FakeAgent() { server_.Stop(); }
  int Port() const { return server_.port; }
  // Matches by prefix, so a path with more text after the given part counts too. The lock is taken
  // anew for each poll, which leaves the handler room to add a call between two looks.
  bool WaitForCall(const std::string& path) {
    return testing_support::PollUntil([&] {
      std::lock_guard lock(mu);
      for (const auto& c : calls) {
        if (c.first.starts_with(path)) return true;
      }
      return false;
    });
  }
  // Guards calls and tokens. Tests that read the vectors directly have to hold it as well, because
  // requests can still arrive.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> tokens;

 private:
  testing_support::LoopbackHttpServer server_;
};

// Builds flush-left settings for Tree::Config, ending in a newline so that tests can append more.
// Tests also search for the exact lines "restfulAPIEnabled: false", "nimbrelAPIEnabled: false",
// "swaggerEnabled: false" and the tracerConfig block to replace them, so changing their spelling
// or spacing here breaks those tests.
std::string BaseSettings(int grpc, int prom, bool consul, int agent = 0) {
  std::string s = "gRPCPort: \"" + std::to_string(grpc) + "\"\npromPort: \"" + std::to_string(prom) + "\"\n" +
                  "restfulAPIEnabled: false\nnimbrelAPIEnabled: false\nswaggerEnabled: false\n"
                  "tracerConfig:\n  enable: false\n";
  // consulEnabled is written last and only when Consul is off; one test cuts the text at that key.
  // With Consul on the key is left to its default of true, and `agent` is used for the address.
  if (!consul) return s + "consulEnabled: false\n";
  return s + "consulAddress: \"127.0.0.1:" + std::to_string(agent) + "\"\nconsulRetryInterval: 1\n";
}

}  // namespace

// No configuration file is written into this tree, so the last two blocks fail at loading. The
// exit codes under test are 0 for help, 2 for a bad flag and 1 for a configuration that cannot be
// loaded.
TEST(BootstrapProcessTest, CommandLineAndConfigurationFailures) {
  Tree t;
  {
    auto c = StartChild(t, {"-h"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Wait(), 0);
    EXPECT_NE(c->Err().find("Usage of "), std::string::npos) << c->Err();
    // What the program is, and where it looks for its configuration by default.
    EXPECT_NE(c->Err().find("demo: a small service on the framework"), std::string::npos) << c->Err();
    EXPECT_NE(c->Err().find("by default ./configs/cx_config.yaml under the working directory"), std::string::npos) << c->Err();
    EXPECT_NE(c->Err().find((fs::absolute(t.dir) / "configs" / "cx_config.yaml").string()), std::string::npos) << c->Err();
  }
  {
    auto c = StartChild(t, {"-verbose"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Wait(), 2);
    EXPECT_NE(c->Err().find("flag provided but not defined: -verbose"), std::string::npos);
  }
  {
    std::string missing = (t.dir / "none.yaml").string();
    auto c = StartChild(t, {"-config", missing});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Wait(), 1);
    // The path message is expected on standard output, while the FATAL line and the system's
    // reason are expected on standard error.
    EXPECT_NE(c->Out().find("Failed to load cx_conf from path: " + missing + "."), std::string::npos) << c->Out();
    EXPECT_NE(c->Err().find("FATAL"), std::string::npos) << c->Err();
    EXPECT_NE(c->Err().find("No such file or directory"), std::string::npos) << c->Err();
  }
  {
    // An empty "config" means <root>/configs/cx_config.yaml, the root being the parent of bin/.
    auto c = StartChild(t, {"-config="});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Wait(), 1);
    // canonical resolves symbolic links in the path of the tree, so the expected text is the
    // resolved form. It still lies inside the tree, which shows that the link bin/demo is not
    // followed to the real program when the root is worked out.
    std::string want = (fs::canonical(t.dir) / "configs" / "cx_config.yaml").string();
    EXPECT_NE(c->Out().find("Failed to load cx_conf from path: " + want + "."), std::string::npos) << c->Out();
  }
}

// Walks one process through its whole life: start, health, registration with the agent, signal,
// quitters, drain and exit. The release file and the 600 ms drain each open a window in which the
// test can act in the middle of the shutdown.
TEST(BootstrapProcessTest, ServesThenShutsDownInOrder) {
  Tree t;
  FakeAgent agent;
  int grpc = HeldPort(), prom = HeldPort();
  t.Config(BaseSettings(grpc, prom, true, agent.Port()));
  // The file does not exist yet. It is created further down, after the metrics scrape, which keeps
  // the first quitter running while the metrics port is checked.
  std::string release = (t.dir / "release").string();
  auto c = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()},
                      {"CX_DEMO_RELEASE=" + release, "CX_DEMO_DRAIN_MS=600", "CONSUL_HTTP_TOKEN=agent-token"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << c->Out() << c->Err();
  EXPECT_TRUE(HealthServing(grpc));
  EXPECT_NE(c->Err().find("app_status"), std::string::npos);
  EXPECT_NE(c->Err().find("\"action\":\"start\""), std::string::npos) << c->Err();

  // Registration with the agent: the id from the configured address, the announced local IP.
  ASSERT_TRUE(agent.WaitForCall("/v1/agent/service/register"));
  {
    std::lock_guard lock(agent.mu);
    auto body = nlohmann::json::parse(agent.calls.front().second);
    // The ID keeps the configured host name, for example "demo-localhost-5000" for gRPC port 5000,
    // although the announced Address is a different value.
    EXPECT_EQ(body["ID"], "demo-localhost-" + std::to_string(grpc));
    EXPECT_EQ(body["Name"], "demo");
    EXPECT_EQ(body["Port"], grpc);
    EXPECT_NE(body["Address"], "localhost");
    EXPECT_EQ(body["Check"]["CheckID"], "demo-localhost-" + std::to_string(grpc) + "-GRPC-check");
    EXPECT_EQ(body["Check"]["GRPC"], body["Address"].get<std::string>() + ":" + std::to_string(grpc) + "/demo");
    EXPECT_EQ(body["Check"]["DeregisterCriticalServiceAfter"], "10s");
    EXPECT_EQ(agent.tokens.front(), "agent-token");
  }

  // The programs subscribe to signals only after their start line.
  ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
  c->Signal(SIGTERM);
  ASSERT_TRUE(c->WaitForText("demo quitter running"));
  // While a quitter runs, the metrics server still answers (gRPC takes no new calls by now).
  httplib::Client metrics("127.0.0.1", prom);
  auto scrape = metrics.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  // Creating the file lets the demo quitter finish. The temporary stream closes at the end of the
  // statement, so the file is complete at once.
  std::ofstream(release).put('x');
  // The drain line must be seen first, so that the second signal falls inside the 600 ms drain and
  // not in an earlier phase.
  ASSERT_TRUE(c->WaitForText("wait for 600ms draining requests."));
  c->Signal(SIGTERM);  // a second signal during the drain changes nothing
  EXPECT_EQ(c->Wait(), 0) << c->Err();

  std::string err = c->Err(), out = c->Out();
  EXPECT_EQ(out.find("second registration of a name must not run"), std::string::npos);
  std::vector<std::string> steps = {
      // gRPC stops before the quitters close what handlers write to, and says so when it does.
      "caught shutdown signal:terminated.",
      "shutdown gRPC server at port:" + std::to_string(grpc) + " successfully",
      "shutdown quitter:demo quitter successfully",
      "shutdown quitter:second quitter successfully",
      // The metrics server's own line as it stops serving, then the bootstrapper's.
      "failed to serving, http: Server closed",
      "shutdown prometheus server at port:" + std::to_string(prom) + " successfully",
      "wait for 600ms draining requests.",          "\"action\":\"shutdown\"",
  };
  // Each search begins where the previous match ended, so a step that was logged too early is not
  // found and counts as missing. The order is checked without demanding that the lines be
  // adjacent.
  size_t at = 0;
  for (const auto& s : steps) {
    size_t found = err.find(s, at);
    // This must be fatal: going on with npos would give the next search a meaningless start.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << err;
    at = found + s.size();
  }
  size_t first = err.find("caught shutdown signal");
  // `first` is a real position here, because the loop above has already found the same text.
  // Searching from one character further looks for a second occurrence.
  EXPECT_EQ(err.find("caught shutdown signal", first + 1), std::string::npos) << "only the first signal counts";
  EXPECT_NE(err.find("\"signal\":\"terminated\""), std::string::npos);
  EXPECT_NE(err.find("\"app_lifetime_sec\""), std::string::npos);
}

// Each case gets its own tree, ports and process, because the token is read from the child's
// environment. Both the result of the call and the rule announced in the start log are compared.
TEST(BootstrapProcessTest, AccessTokenGuardsEveryCallAndTheStartLogSaysWhichRule) {
  struct Case {
    const char* name;
    std::string token;  // the process's
    std::string sent;
    grpc::StatusCode want;
    const char* logLine;
  };
  // The wrong token has the same length as the right one and differs only in its last character,
  // so a check that compared just the length or a prefix would let it through and fail the test.
  const Case cases[] = {
      {"token set, none sent", "demo-s3cret", "", grpc::StatusCode::UNAUTHENTICATED, "service token configured"},
      {"token set, wrong one", "demo-s3cret", "demo-s3crex", grpc::StatusCode::UNAUTHENTICATED, "service token configured"},
      {"token set and sent", "demo-s3cret", "demo-s3cret", grpc::StatusCode::OK, "service token configured"},
      {"no token, loopback caller", "", "", grpc::StatusCode::OK, "serving loopback callers only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    int grpc = HeldPort(), prom = HeldPort();
    t.Config(BaseSettings(grpc, prom, false));
    auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()},
                            {"CX_DEMO_ACCESS_TOKEN=" + c.token});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
    EXPECT_EQ(EchoCode(grpc, c.sent), c.want);
    EXPECT_NE(child->Err().find(c.logLine), std::string::npos) << child->Err();
    // An empty string is found at position 0 of any text, so without this condition the case
    // without a token would report a leak every time.
    if (!c.token.empty()) {
      EXPECT_EQ(child->Err().find(c.token), std::string::npos) << "the token reached the log";
    }
  }
}

// The certificates are made once in the shared tree, and each case rewrites the configuration with
// fresh ports. The server side varies through the environment and the client side through the
// ClientTls value.
TEST(BootstrapProcessTest, TlsSettingsDecideWhoConnectsAndTheStartLogSaysWhichRule) {
  Tree t;
  auto certs = testing_support::TestCerts::Make(t.dir.string());
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  // A ClientTls without any file makes a plain-text client, the same as EchoCode's default.
  const cxgrpc::utils::ClientTls plain;
  const cxgrpc::utils::ClientTls withCa{.CaFile = certs->caCert};
  const cxgrpc::utils::ClientTls withCert{.CaFile = certs->caCert, .CertFile = certs->clientCert, .KeyFile = certs->clientKey};
  struct Case {
    const char* name;
    bool mutual;
    // Held by reference, so plain, withCa and withCert must outlive the table; they are declared
    // above it in the same scope.
    const cxgrpc::utils::ClientTls& client;
    grpc::StatusCode want;
  };
  const Case cases[] = {
      {"TLS, plain-text client", false, plain, grpc::StatusCode::UNAVAILABLE},
      {"TLS, client with the CA", false, withCa, grpc::StatusCode::OK},
      {"mutual TLS, client without certificate", true, withCa, grpc::StatusCode::UNAVAILABLE},
      {"mutual TLS, client with its certificate", true, withCert, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int grpc = HeldPort(), prom = HeldPort(), rest = HeldPort(), v3 = HeldPort();
    std::string settings = BaseSettings(grpc, prom, false);
    // 24 is the length of "restfulAPIEnabled: false"; the newline after it stays. Replacing the
    // line with a port leaves the gateway at its enabled default. If the text were not found,
    // replace would throw out_of_range rather than quietly leave the gateway off.
    settings.replace(settings.find("restfulAPIEnabled: false"), 24, "restfulAPIPort: \"" + std::to_string(rest) + "\"");
    settings.replace(settings.find("nimbrelAPIEnabled: false"), 24, "nimbrelAPIPort: \"" + std::to_string(v3) + "\"");
    t.Config(settings);
    std::vector<std::string> env = {"CX_DEMO_ACCESS_TOKEN=demo-s3cret", "CX_DEMO_TLS_CERT=" + certs->serverCert,
                                    "CX_DEMO_TLS_KEY=" + certs->serverKey};
    // The client CA is what turns TLS into mutual TLS: only with it does the server reject a
    // client that shows no certificate.
    if (c.mutual) env.push_back("CX_DEMO_TLS_CLIENT_CA=" + certs->caCert);
    auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()}, env);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
    // The right token is sent in every case, so the result depends on the TLS handshake alone. A
    // handshake that fails surfaces as UNAVAILABLE, before any token could be judged.
    EXPECT_EQ(EchoCode(grpc, "demo-s3cret", c.client), c.want);
    // The two phrases cannot be confused: "served over mutual TLS" does not contain "served over
    // TLS", since the word "mutual" stands in between.
    EXPECT_NE(child->Err().find(c.mutual ? "served over mutual TLS" : "served over TLS"), std::string::npos)
        << child->Err();
    // The gateways reach the service whatever the rule: they hold no certificate of their own.
    httplib::Client restHttp("127.0.0.1", rest);
    restHttp.set_read_timeout(10, 0);
    // The request carries no service token although the process has one set, and it still
    // succeeds, because the admin calls are outside the token check.
    auto pong = restHttp.Post("/v1/cx/ping", "", "application/json");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200) << pong->body;
    EXPECT_EQ(nlohmann::json::parse(pong->body, nullptr, false)["message"], "pong") << pong->body;
    httplib::Client v3Http("127.0.0.1", v3);
    v3Http.set_read_timeout(10, 0);
    auto v3Pong = v3Http.Post("/nimbrelapi", R"({"Action":"Ping","RequestId":"t1"})", "application/json");
    ASSERT_TRUE(v3Pong);
    EXPECT_EQ(v3Pong->body, R"({"Response":{"Message":"pong","RequestId":"t1"}})");
  }
  // Relayed in process, a caller is still judged by the address the gateway saw.
  int grpc = HeldPort(), prom = HeldPort(), rest = HeldPort();
  std::string settings = BaseSettings(grpc, prom, false) + "commonServiceWhiteList: [\"10.0.0.0/8\"]\n";
  settings.replace(settings.find("restfulAPIEnabled: false"), 24, "restfulAPIPort: \"" + std::to_string(rest) + "\"");
  t.Config(settings);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()},
                          {"CX_DEMO_TLS_CERT=" + certs->serverCert, "CX_DEMO_TLS_KEY=" + certs->serverKey});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  httplib::Client restHttp("127.0.0.1", rest);
  restHttp.set_read_timeout(10, 0);
  auto refused = restHttp.Post("/v1/cx/ping", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
}

// The certificate is valid and only the key path is wrong, so the message has to name the setting
// KeyFile as well as the path. Exit code 1 without a start line shows that the process gave up
// before it reported itself ready.
TEST(BootstrapProcessTest, UnusableTlsFilesEndTheProcessNamingTheSetting) {
  Tree t;
  auto certs = testing_support::TestCerts::Make(t.dir.string());
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  const std::string missing = (t.dir / "absent-key.pem").string();
  int grpc = HeldPort(), prom = HeldPort();
  t.Config(BaseSettings(grpc, prom, false));
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()},
                          {"CX_DEMO_TLS_CERT=" + certs->serverCert, "CX_DEMO_TLS_KEY=" + missing});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Err().find("TLS setting KeyFile"), std::string::npos) << child->Err();
  EXPECT_NE(child->Err().find(missing), std::string::npos) << child->Err();
  EXPECT_EQ(child->Out().find("bootstrapped"), std::string::npos) << "nothing serves";
}

TEST(BootstrapProcessTest, TakenGrpcPortEndsTheProcessBeforeAnythingServes) {
  Tree t;
  // The gRPC port is taken by a listener of the test's own, on a port the system picked.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // The zeroed address means port 0 on every interface, which lets the system choose a free port.
  // getsockname then reads the choice back in network byte order, hence ntohs further down.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  t.Config(BaseSettings(ntohs(a.sin_port), HeldPort(), false));
  auto c = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Wait(), 1);
  EXPECT_NE(c->Err().find("bind: Address already in use"), std::string::npos) << c->Err();
  // These two lines must be absent: the gRPC port is bound before the metrics server starts and
  // before the start record is written, so a failed bind leaves neither of them in the log.
  EXPECT_EQ(c->Err().find("starting prometheus service"), std::string::npos);
  EXPECT_EQ(c->Err().find("app_status"), std::string::npos);
  close(s);
}

TEST(BootstrapProcessTest, ConsulDownAtStartIsRetriedUntilItComesUp) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), agentPort = HeldPort();
  // With a TTL check the agent does not probe the service; the process itself has to report that
  // it is alive, which is what the check/pass call below looks for.
  t.Config(BaseSettings(grpc, prom, true, agentPort) + "healthCheckType: TTL\n");
  auto c = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForText("bootstrapped grpc="));
  // At least one failed attempt must be on record before the agent appears. Otherwise the test
  // could pass without any retry taking place.
  ASSERT_TRUE(c->WaitForText("registering service to consul err:")) << c->Err();
  EXPECT_TRUE(HealthServing(grpc)) << "the process keeps serving";
  // Takes the very port written into the child's configuration earlier, so the next retry reaches
  // it without a restart of the child.
  FakeAgent agent(agentPort);
  ASSERT_GT(agent.Port(), 0);
  ASSERT_TRUE(agent.WaitForCall("/v1/agent/service/register"));
  // A TTL check is kept passing while the process lives.
  EXPECT_TRUE(agent.WaitForCall("/v1/agent/check/pass/demo-localhost-" + std::to_string(grpc) + "-TTL-check"));
  // The programs subscribe to signals only after their start line.
  ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0);
}

// Consul is off, so the vestrel section is the only registration attempted. Its failure must be
// logged with a reason, must not stop the service, and must leave nothing to deregister at
// shutdown.
TEST(BootstrapProcessTest, RegistryEntryThatCannotBeMadeLeavesTheProcessServingUnregistered) {
  struct Case {
    const char* name;
    std::string settings;
    const char* wantError;
  } cases[] = {
      {"no token", "vestrelConfig:\n  enable: true\n", "empty service token"},
      {"no client installed", "vestrelConfig:\n  enable: true\n  serviceToken: planted-s3cret\n",
       "no registry client is installed in this program"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tree t;
    int grpc = HeldPort(), prom = HeldPort();
    t.Config(BaseSettings(grpc, prom, false) + k.settings);
    auto c = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << c->Out() << c->Err();
    // Works on the single matching line, so the expected reason has to stand in the same record as
    // the failure and not just somewhere in the output.
    auto line = c->WaitForLine("failed to register vestrel");
    ASSERT_TRUE(line) << c->Err();
    EXPECT_NE(line->find(k.wantError), std::string::npos) << *line;
    EXPECT_EQ(EchoCode(grpc, ""), grpc::StatusCode::OK) << "the process keeps serving";
    EXPECT_EQ(c->Err().find("registering service to default vestrel"), std::string::npos) << "nothing to register";
    ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(), 0);
    EXPECT_EQ(c->Err().find("deregister vestrel"), std::string::npos) << c->Err();
    // Both streams are joined so that the token is looked for everywhere the process writes.
    EXPECT_EQ((c->Out() + c->Err()).find("planted-s3cret"), std::string::npos) << "the token reached a log line";
  }
}

TEST(ConsulWireTest, EveryCheckKindReachesTheAgent) {
  namespace consul = cxgrpc::discovery::consul;
  FakeAgent agent;
  consul::ClientConfig config;
  config.Address = "127.0.0.1:" + std::to_string(agent.Port());
  config.Token = "wire-token";
  struct Case {
    std::string type, target;
    // Named separately from the type because it is a key in the JSON body. The TTL case has an
    // empty target, as there is nothing for the agent to probe.
    std::string checkKey;  // the member that carries the probe
  };
  const Case cases[] = {{"GRPC", "localhost:1949", "GRPC"},
                        {"TCP", "127.0.0.1:1949", "TCP"},
                        {"HTTP", "http://10.0.0.7:8080/healthz?x=1", "HTTP"},
                        {"TTL", "", "TTL"}};
  for (const auto& c : cases) {
    auto reg = consul::NewConsulRegister(config.Address, "localhost", "wire", 1949, {"cx"},
                                         consul::HealthCheckConfig{true, c.type, c.target, {}, {}},
                                         consul::NewHttpAgentClient(config));
    ASSERT_TRUE(reg);
    // The call must come before the lock below. The agent's handler needs the same mutex to record
    // the request, so holding it here would leave the request and this thread waiting for each
    // other.
    ASSERT_TRUE((*reg)->RegisterService()) << c.type;
    // Held to the end of the iteration and released before the next registration. The newest entry
    // is read with back(), because the calls of all the cases pile up in one agent.
    std::lock_guard lock(agent.mu);
    ASSERT_FALSE(agent.calls.empty());
    EXPECT_EQ(agent.calls.back().first, "/v1/agent/service/register");
    auto body = nlohmann::json::parse(agent.calls.back().second);
    EXPECT_EQ(body["ID"], "wire-localhost-1949");
    EXPECT_NE(body["Address"], "localhost");
    EXPECT_EQ(body["Check"]["CheckID"], "wire-localhost-1949-" + c.type + "-check");
    EXPECT_TRUE(body["Check"].contains(c.checkKey)) << body.dump();
    EXPECT_EQ(agent.tokens.back(), "wire-token");
  }
}

namespace {

// One Echo call to the demo; "wait" and "ignore" keep the handler busy.
grpc::Status CallEcho(int port, const std::string& text, std::chrono::seconds limit = 30s) {
  auto stub = cxtest::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  cxtest::EchoRequest req;
  req.set_text(text);
  cxtest::EchoResponse resp;
  return stub->Echo(&ctx, req, &resp);
}

// Asks with an empty service name, which in the health protocol means the server as a whole.
// UNIMPLEMENTED then tells that the health service is not registered at all, unlike NOT_FOUND for
// an unknown name.
grpc::StatusCode HealthCode(int port) {
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp).error_code();
}

// Fails with the missing step when `steps` do not appear in `text` in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& steps) {
  size_t at = 0;
  for (const auto& s : steps) {
    size_t found = text.find(s, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << text;
    at = found + s.size();
  }
}

// Has to name the same file that Tree::Config writes. It needs no existing file, so a test can
// also use it to write the whole text itself.
std::string ConfigPath(const Tree& t) { return (t.dir / "configs" / "cx_config.yaml").string(); }

}  // namespace

// Starts the demo with `grace` seconds of shutdown grace, makes one Echo call of `text`, and
// stops the process once the handler has said `busy`.
struct StoppedWhileBusy {
  int grpc = 0;
  int exit = -1;
  std::chrono::nanoseconds took{};  // from the signal to the end of the process
  std::string out, err;
  // The member named grpc does not disturb this type: a name in front of :: is looked up among
  // namespaces, types and templates only. The same holds for the local variables called grpc in
  // the tests.
  grpc::Status call;
};

// Orders the steps so that the signal meets a call that is really inside its handler: wait for the
// start line, call from another thread, wait for the handler's own text, then stop. Checks are
// EXPECT because a function with a result cannot use ASSERT, so callers test exit first.
StoppedWhileBusy StopWhileBusy(int grace, const std::string& text, const std::string& busy) {
  StoppedWhileBusy r;
  Tree t;
  r.grpc = HeldPort();
  t.Config(BaseSettings(r.grpc, HeldPort(), false) + "gRPCShutdownGrace: " + std::to_string(grace) + "\n");
  auto c = StartChild(t, {"-config", ConfigPath(t)});
  if (!c) return r;
  EXPECT_TRUE(c->WaitForText("bootstrapped grpc=")) << c->Err();
  // The call blocks until the handler or the server ends it, so it needs its own thread. Port and
  // text are captured by copy and do not depend on this frame.
  auto call = std::async(std::launch::async, [port = r.grpc, text] { return CallEcho(port, text); });
  EXPECT_TRUE(c->WaitForText(busy)) << c->Err();
  // Taken before the wait for the signal handler, so that short wait counts towards `took` and the
  // measured time can only be longer than the shutdown itself.
  auto signalled = std::chrono::steady_clock::now();
  // The programs subscribe to signals only after their start line.
  EXPECT_TRUE(c->WaitUntilCatching(SIGTERM));
  c->Signal(SIGTERM);
  // Wait gives no value when no exit code is available; -1 stands in for that and fails the
  // callers' comparison with 0.
  r.exit = c->Wait().value_or(-1);
  r.took = std::chrono::steady_clock::now() - signalled;
  r.out = c->Out();
  r.err = c->Err();
  // Collected after the process has ended, when the connection is gone and the call can no longer
  // be held up by the server.
  r.call = call.get();
  return r;
}

// The handler watches its context, so the shutdown must cancel it rather than let the grace run
// out. With a grace of 5 s, a shutdown that simply waited would fail the limit on `took`.
TEST(BootstrapShutdownTest, HandlerWaitingOnItsContextDoesNotHoldTheShutdown) {
  auto r = StopWhileBusy(5, "wait", "handler waiting");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_LT(r.took, 5s) << "shutdown took longer than its grace period";
  EXPECT_NE(r.out.find("handler context ended: context canceled"), std::string::npos) << r.out;
  // The log is searched in standard error, while the handler's own text above is searched in
  // standard output.
  ExpectInOrder(r.err, {"caught shutdown signal:terminated.", "shutdown gRPC server at port:" + std::to_string(r.grpc) + " successfully",
                        "shutdown quitter:demo quitter successfully", "\"action\":\"shutdown\""});
}

// The handler does not react to cancellation, so the shutdown has to give up on it. The process
// must still run both quitters, write its shutdown record and exit with 0.
TEST(BootstrapShutdownTest, HandlerIgnoringItsContextIsLeftBehindAfterTheGrace) {
  auto r = StopWhileBusy(1, "ignore", "handler ignoring its context");
  ASSERT_EQ(r.exit, 0) << r.err;
  // One second of grace, one for the cancellations to land, and a wide margin for a loaded machine.
  EXPECT_LT(r.took, 8s);
  // In "1 calls still running after 1s" the first number is the one Echo call made by
  // StopWhileBusy and the second is the configured grace.
  ExpectInOrder(r.err, {"failed to shutdown gRPC server at port:" + std::to_string(r.grpc) +
                            " gracfully with err:1 calls still running after 1s",
                        "shutdown quitter:demo quitter successfully", "shutdown quitter:second quitter successfully",
                        "\"action\":\"shutdown\""});
  // The handler is abandoned and no reply is sent, so the client must not see OK.
  EXPECT_NE(r.call.error_code(), grpc::StatusCode::OK);
}

TEST(BootstrapProcessTest, HealthServiceOnlyWithAConsulEntryCheckingThisPort) {
  struct Case {
    std::string name, settings;
  };
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), agent = HeldPort();
  std::string noConsul = BaseSettings(grpc, prom, false);
  // The last case cuts the text before consulEnabled, which turns Consul back on by default, and
  // then gives an empty address. Consul is wanted there, but no entry can be made, so the health
  // service must stay away as well.
  const Case cases[] = {
      {"consul off", noConsul},
      {"health check off", BaseSettings(grpc, prom, true, agent) + "healthCheckEnabled: false\n"},
      // The entry fails its checks, so there is no entry to check the port.
      {"consul entry refused", noConsul.substr(0, noConsul.find("consulEnabled")) + "consulAddress: \"\"\n"},
  };
  // All cases use the same ports. That works because each child is waited for before the next one
  // starts.
  for (const auto& k : cases) {
    t.Config(k.settings);
    auto c = StartChild(t, {"-config", ConfigPath(t)});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WaitForText("bootstrapped grpc=")) << k.name << c->Err();
    EXPECT_EQ(HealthCode(grpc), grpc::StatusCode::UNIMPLEMENTED) << k.name;
    EXPECT_EQ(c->Err().find("registering gRPC health check"), std::string::npos) << k.name;
    EXPECT_TRUE(CallEcho(grpc, "hi").ok()) << k.name << ": the service itself is served";
    // The programs subscribe to signals only after their start line.
    ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(), 0) << k.name;
  }
}

// The child is started in another directory while both the logger's configuration path and its
// output path are relative. The files must be found and made under the tree's root, and no logs
// folder may appear in the working directory.
TEST(BootstrapProcessTest, LoggerFilesLiveUnderTheRootWhateverTheWorkingDirectory) {
  // demo: its log file, with a crash of a background task in it; kevrane: its log file.
  struct Case {
    std::string program, started;
    bool crash;
  };
  const Case cases[] = {{"demo", "bootstrapped grpc=", true}, {"kevrane", "kevrane started", false}};
  for (const auto& k : cases) {
    Tree t;
    fs::path bin = t.dir / "bin" / k.program;
    // The second program is linked into the same bin/ folder, so its root is this tree too.
    if (k.program != "demo") fs::create_symlink(CX_KEVRANE_BIN, bin);
    // Must exist before the start, since it becomes the child's working directory.
    fs::create_directories(t.dir / "elsewhere");
    std::ofstream(t.dir / "configs" / "app_logger.yaml")
        << "level: info\nencoding: json\nencoderConfig:\n  messageKey: msg\n  levelKey: level\n"
           "outputPaths:\n  - \"lumberjack-app:logs/app.log\"\n";
    int grpc = HeldPort(), prom = HeldPort();
    std::string settings = BaseSettings(grpc, prom, false) + "appLoggerConfigPath: configs/app_logger.yaml\n";
    // The lister needs its credential key, and a control-plane host whose name says "test" spares
    // it the account query at start-up.
    if (k.program == "kevrane") {
      settings += "listerInfo:\n  StoreDir: state\n  CredentialKey: \"boot7k1\"\nquenlor_cloud:\n  Host: \"cloud.test.invalid\"\n"
                  "global_conf:\n  FragMaxSize: 1048576\n  FragMaxNum: 100\n";
    }
    t.Config(settings);
    std::vector<std::string> env;
    if (k.crash) env.push_back("CX_DEMO_CRASH=1");
    auto c = StartChild(t, {"-config", ConfigPath(t)}, env, Spawn{.bin = bin.string(), .cwd = (t.dir / "elsewhere").string()});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WaitForText(k.started)) << k.program << c->Out() << c->Err();
    // The programs subscribe to signals only after their start line.
    ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
    c->Signal(SIGTERM);
    // The log is read only after the process has ended, so no record is still to be written.
    ASSERT_EQ(c->Wait(), 0) << k.program << c->Err();
    EXPECT_FALSE(fs::exists(t.dir / "elsewhere" / "logs")) << k.program;
    std::string log = Slurp((t.dir / "logs" / "app.log").string());
    EXPECT_NE(log.find("starting gRPC service at port:" + std::to_string(grpc)), std::string::npos) << k.program << log << c->Err();
    EXPECT_EQ(c->Err().find("Failed to init application logger"), std::string::npos) << c->Err();
    if (!k.crash) continue;
    bool found = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
      // skipped. A record without "msg" yields an empty text and is passed over in the same way.
      if (rec.is_discarded() || rec.value("msg", "") != "background task crashed") continue;
      found = true;
      EXPECT_EQ(rec["level"], "error");
      EXPECT_EQ(rec["task"], "demo crasher");
      EXPECT_EQ(rec["err"], "demo background crash");
      // Fatal, because asking a value of another type for a string on the next line would throw.
      ASSERT_TRUE(rec["stack"].is_string());
      EXPECT_NE(rec["stack"].get<std::string>().find("RunWithRecover"), std::string::npos) << rec["stack"];
    }
    // Without this the loop would pass silently on a log that holds no crash record.
    EXPECT_TRUE(found) << "no crash record in the application log:\n" << log << c->Err();
  }
}

// Gives each case a complete file instead of settings, because the last case is about a file
// without the four levels. Mistakes that have a default leave the process running with a warning;
// the others must end it with exit code 1.
TEST(BootstrapProcessTest, ConfigurationMistakesAreExplained) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  // Kept apart from `off` so that one case can supply its own promPort. BaseSettings is not used
  // here, as it would already contain a tracerConfig section.
  std::string ports = "gRPCPort: \"" + std::to_string(grpc) + "\"\npromPort: \"" + std::to_string(prom) + "\"\n";
  std::string off = "restfulAPIEnabled: false\nnimbrelAPIEnabled: false\nswaggerEnabled: false\n";
  std::string root = fs::absolute(t.dir).string();
  struct Case {
    std::string name, file;  // file: the whole configuration file
    int exit;                // -1: the process runs (and is stopped)
    std::vector<std::string> lines;
  };
  // Wraps settings in the same four levels and eight-space indent as Tree::Config, but returns the
  // text instead of writing it.
  auto layered = [](const std::string& settings) {
    std::string out = "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        applicationName: demo\n";
    std::istringstream in(settings);
    for (std::string l; std::getline(in, l);) out += "        " + l + "\n";
    return out;
  };
  // The promPort case shows two messages from one mistake: the list [1, 2] is not a text, so "" is
  // used in its place, and that empty port is then refused. The default of 1608 is named in the
  // message but not applied.
  const Case cases[] = {
      {"wrong types are warnings", layered(ports + off + "consulEnabled: \"maybe\"\ntracerConfig: \"oops\"\n"), -1,
       {"configuration: consulEnabled: \"maybe\" is not a boolean (true or false); false is used (default true)",
        "configuration: tracerConfig: \"oops\" is not a section; its keys (enable, jaegerAddress, jaegerAgentStrategy) take "
        "their defaults"}},
      {"unreadable logger file", layered(ports + off + "consulEnabled: false\nappLoggerConfigPath: configs/missing.yaml\n"), -1,
       {"Failed to init application logger with config, fall back to default development logging. Config file does not "
        "exists! filePath:" + root + "/configs/missing.yaml"}},
      {"metrics port of no text", layered("gRPCPort: \"" + std::to_string(grpc) + "\"\npromPort: [1, 2]\n" + off), 1,
       {"configuration: promPort: [1, 2] is not a text; \"\" is used (default \"1608\")", "invalid prometheus port:"}},
      {"no levels", "applicationName: demo\n" + ports, 1,
       {"Failed to initialize cx_conf with path:", "applicationName is 0 levels down in the file, but settings sit below four "
                                                  "levels naming the realm, the domain, the region and the zone"}},
  };
  for (const auto& k : cases) {
    // The temporary stream replaces the previous case's text and is closed at the semicolon,
    // before the child reads the file.
    std::ofstream(ConfigPath(t)) << k.file;
    auto c = StartChild(t, {"-config", ConfigPath(t)});
    ASSERT_TRUE(c);
    if (k.exit < 0) {
      ASSERT_TRUE(c->WaitForText("bootstrapped grpc=")) << k.name << c->Out() << c->Err();
      // The programs subscribe to signals only after their start line.
      ASSERT_TRUE(c->WaitUntilCatching(SIGTERM));
      c->Signal(SIGTERM);
      EXPECT_EQ(c->Wait(), 0) << k.name;
    } else {
      EXPECT_EQ(c->Wait(), k.exit) << k.name << c->Err();
    }
    // The messages are spread over both streams, so they are searched together. Their order is not
    // checked.
    std::string all = c->Out() + c->Err();
    for (const auto& line : k.lines) EXPECT_NE(all.find(line), std::string::npos) << k.name << ": " << line << "\n" << all;
  }
}

namespace {

// The stub shares ownership of its channel, so the channel outlives this function for as long as
// the stub does.
std::unique_ptr<::api::CXCommonService::Stub> AdminStub(int port) {
  return ::api::CXCommonService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// A ClientContext can be neither copied nor moved and serves for one call only, so a new one is
// handed out on the heap each time. In AdminCall().get() the temporary lives until the end of the
// full expression, which covers a blocking call.
std::unique_ptr<grpc::ClientContext> AdminCall() {
  auto cc = std::make_unique<grpc::ClientContext>();
  cc->set_deadline(std::chrono::system_clock::now() + 10s);
  return cc;
}

}  // namespace

// The admin service is on every process, beside the service's own and outside its token check
// (its white list guards it), with the call logger's request id and the process's own answers.
TEST(BootstrapProcessTest, AdminServiceServesEveryProcess) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  // The value carries a marker that is easy to search for. It must come back masked from GetConfig
  // and must not turn up in the child's log.
  t.Config(BaseSettings(grpc, prom, false) + "quenlor_cloud:\n  SecretKey: LEAK-signing-key\n");
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()},
                          {"CX_DEMO_ACCESS_TOKEN=demo-s3cret", "REGION=ap-test"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  // The same process refuses Echo without a token and then answers Ping without one, so the two
  // services are seen to follow different checks on one port.
  EXPECT_EQ(EchoCode(grpc, ""), grpc::StatusCode::UNAUTHENTICATED) << "the service's own calls keep their check";
  auto stub = AdminStub(grpc);

  auto cc = AdminCall();
  ::api::PongResponse pong;
  ASSERT_TRUE(stub->Ping(cc.get(), {}, &pong).ok());
  EXPECT_EQ(pong.message(), "pong");
  // The server's initial metadata may be read only once a blocking call has returned.
  auto id = cc->GetServerInitialMetadata().find("request-id");
  ASSERT_NE(id, cc->GetServerInitialMetadata().end()) << "the call's request id comes back as a header";
  EXPECT_EQ(id->second.size(), 36u);

  ::api::InfoResponse info;
  ASSERT_TRUE(stub->Info(AdminCall().get(), {}, &info).ok());
  EXPECT_EQ(info.basic_info().application_name(), "demo");
  EXPECT_EQ(info.basic_info().region(), "ap-test");
  EXPECT_FALSE(info.basic_info().start_time().empty());
  EXPECT_FALSE(info.basic_info().up_time().empty());
  ASSERT_EQ(info.grpc_infos_size(), 1);
  EXPECT_EQ(info.grpc_infos(0).port(), std::to_string(grpc));
  // Fatal, because the next line indexes the list with its size minus one.
  ASSERT_GT(info.grpc_infos(0).reg_func_size(), 0);
  // The last entry is the admin service's own, so it is registered after the functions that the
  // demo adds.
  EXPECT_EQ(info.grpc_infos(0).reg_func(info.grpc_infos(0).reg_func_size() - 1), "RegisterCXCommonServiceServer");
  EXPECT_EQ(info.prom_info().port(), std::to_string(prom));
  EXPECT_FALSE(info.has_consul_info());

  ::api::GetConfigRequest secret;
  // A setting is addressed by its full path in the file: the four wildcard levels, then the keys
  // below them.
  secret.set_name("*.*.*.*.quenlor_cloud.SecretKey");
  ::api::GetConfigResponse value;
  ASSERT_TRUE(stub->GetConfig(AdminCall().get(), secret, &value).ok());
  EXPECT_EQ(value.value(), "******");
  secret.set_name("*.*.*.*.applicationName");
  ASSERT_TRUE(stub->GetConfig(AdminCall().get(), secret, &value).ok());
  EXPECT_EQ(value.value(), "demo");

  ::api::LogRequest lr;
  lr.set_app_level("DEBUG");
  // An unknown level does not fail the call. The explanation comes back in the field for that
  // logger, while the valid "DEBUG" is accepted and returned in lower case.
  lr.set_query_level("verbose");
  ::api::LogResponse lresp;
  ASSERT_TRUE(stub->Log(AdminCall().get(), lr, &lresp).ok());
  EXPECT_EQ(lresp.app_level(), "debug");
  EXPECT_EQ(lresp.query_level(), "unknown level, should be one of [info, warn,error, dpanic, panic, fatal]");
  EXPECT_EQ(child->Err().find("LEAK"), std::string::npos);
}

TEST(BootstrapProcessTest, AdminServiceRefusesCallersOffItsWhiteList) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  t.Config(BaseSettings(grpc, prom, false) + "commonServiceWhiteList: [\"10.0.0.0/8\"]\n");
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  // The local host is not on this list, whether it calls directly or through a local gateway.
  for (std::string forwarded : {"", "::1"}) {
    auto cc = AdminCall();
    if (!forwarded.empty()) cc->AddMetadata("x-forwarded-for", forwarded);
    ::api::PongResponse pong;
    grpc::Status st = AdminStub(grpc)->Ping(cc.get(), {}, &pong);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << forwarded;
    EXPECT_EQ(st.error_message(), "common service is only available for whitelisted IPs.");
  }
}

// The REST gateway in front of the gRPC port: the admin routes, HEAD, the service's plain routes,
// and Info listing it.
TEST(BootstrapProcessTest, RestGatewayServesTheAdminRoutesAndPlainRoutes) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), rest = HeldPort();
  std::string settings = BaseSettings(grpc, prom, false);
  settings.replace(settings.find("restfulAPIEnabled: false"), 24, "restfulAPIPort: \"" + std::to_string(rest) + "\"");
  t.Config(settings);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  httplib::Client http("127.0.0.1", rest);
  http.set_read_timeout(10, 0);
  auto pong = http.Post("/v1/cx/ping", "", "application/json");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(nlohmann::json::parse(pong->body, nullptr, false)["message"], "pong") << pong->body;
  EXPECT_EQ(pong->get_header_value("request-id").size(), 36u);
  // The path is not a registered route: HEAD is answered with 200 whatever it names.
  auto head = http.Head("/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto plain = http.Get("/demo/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  auto info = http.Get("/v1/cx/info");
  ASSERT_TRUE(info);
  auto j = nlohmann::json::parse(info->body, nullptr, false);
  // Fatal, because indexing a value that is not an object by key would throw.
  ASSERT_TRUE(j.is_object()) << info->body;
  // Indexing a missing key of a JSON object yields null, so this accepts an explicit null as well
  // as an absent member.
  EXPECT_TRUE(j["consul_info"].is_null()) << info->body;
  EXPECT_EQ(j["rest_api_infos"][0]["http_port"], std::to_string(rest)) << info->body;
  // The service's plain routes come second in the list, after one earlier registration, so the
  // order of registration is part of what is checked.
  EXPECT_EQ(j["rest_api_infos"][0]["reg_func"][1], "RegisterDemoPlain") << info->body;
  EXPECT_EQ(j["grpc_infos"][0]["reg_func"][0], "RegisterDemoEcho") << info->body;
  // The key is matched exactly as it is spelled here; another spelling in the reply would fail the
  // test and change what readers of the reply look up.
  EXPECT_TRUE(j["rest_api_infos"][0].contains("trace_enalbed")) << info->body;
}

// The API-v3 gateway in front of the gRPC port: the admin actions under /nimbrelapi with the
// default case conversion, HEAD, the fallback's 404, Info listing it, and a taken port fatal.
TEST(BootstrapProcessTest, NimbrelApiServesTheAdminActions) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), v3 = HeldPort();
  std::string settings = BaseSettings(grpc, prom, false);
  settings.replace(settings.find("nimbrelAPIEnabled: false"), 24, "nimbrelAPIPort: \"" + std::to_string(v3) + "\"");
  t.Config(settings);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  httplib::Client http("127.0.0.1", v3);
  http.set_read_timeout(10, 0);
  auto pong = http.Post("/nimbrelapi", R"({"Action":"Ping","RequestId":"b1"})", "application/json");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  // Compared as a whole string, so the wrapping in Response, the upper-case Message, the returned
  // RequestId, the key order and the absence of spaces are all fixed by this line.
  EXPECT_EQ(pong->body, R"({"Response":{"Message":"pong","RequestId":"b1"}})");
  auto head = http.Head("/anything");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Unlike HEAD above, a POST to a path other than /nimbrelapi gets the fallback's 404.
  auto other = http.Post("/elsewhere", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto info = http.Post("/nimbrelapi", R"({"Action":"Info"})", "application/json");
  ASSERT_TRUE(info);
  auto j = nlohmann::json::parse(info->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << info->body;
  EXPECT_EQ(j["Response"]["NimbrelApiInfos"][0]["NimbrelPort"], std::to_string(v3)) << info->body;

  // A second process on the same API-v3 port ends once the port turns out to be taken.
  Tree t2;
  int grpc2 = HeldPort(), prom2 = HeldPort();
  std::string s2 = BaseSettings(grpc2, prom2, false);
  s2.replace(s2.find("nimbrelAPIEnabled: false"), 24, "nimbrelAPIPort: \"" + std::to_string(v3) + "\"");
  t2.Config(s2);
  auto second = StartChild(t2, {"-config", (t2.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Err().find("failed to nimbrel api service with err:listen tcp :" + std::to_string(v3)), std::string::npos)
      << second->Err();
}

TEST(BootstrapProcessTest, TakenRestPortEndsTheProcess) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port field is still zero, so the system picks a free port. It is read back below and goes
  // both into the setting and into the expected message.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::string settings = BaseSettings(grpc, prom, false);
  settings.replace(settings.find("restfulAPIEnabled: false"), 24, "restfulAPIPort: \"" + port + "\"");
  t.Config(settings);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Err().find("failed to register restful API"), std::string::npos) << child->Err();
  EXPECT_NE(child->Err().find("restAPI http port already in use, port:" + port), std::string::npos) << child->Err();
  close(s);
}

// Each case is a complete settings text with one fault in the swagger part, and every fault must
// end the process with exit code 1 and its own message. The ports can be shared because each child
// has ended before the next starts.
TEST(BootstrapProcessTest, SwaggerEntryChecksEndTheProcess) {
  struct Case {
    std::string settings, error;
  };
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), web = HeldPort();
  auto on = [&](int port) {
    std::string s = BaseSettings(grpc, prom, false);
    // 21 is the length of "swaggerEnabled: false". Dropping that line leaves swagger at its
    // enabled default.
    return s.replace(s.find("swaggerEnabled: false"), 21, "swaggerWebPort: \"" + std::to_string(port) + "\"");
  };
  // The third case gives swaggerWebPort twice, first a valid port and then an empty one; the
  // expected error depends on the later value winning. The fourth asks for the gRPC port, which
  // the process has already taken for itself.
  const Case cases[] = {
      {on(web) + "swaggerWebPath: \"/\"\n", "swagger web path should not be /"},
      {on(web) + "swaggerJSONPath: \"\"\n", "empty swagger json file path"},
      {on(web) + "swaggerWebPort: \"\"\n", "invalid swagger WebPort:"},
      {on(grpc), "swagger web port already in use, port:" + std::to_string(grpc)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    t.Config(c.settings);
    auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_NE(child->Err().find("failed to register swagger"), std::string::npos) << child->Err();
    EXPECT_NE(child->Err().find(c.error), std::string::npos) << child->Err();
  }
}

namespace cx_boot {
namespace {

// 30 is the length of the two-line block that BaseSettings writes, both newlines included, so
// `tracer` has to end in a newline of its own. Replacing the block avoids a second tracerConfig
// section in the same file.
std::string WithTracer(std::string settings, const std::string& tracer) {
  return settings.replace(settings.find("tracerConfig:\n  enable: false\n"), 30, tracer);
}

// Tracing on: a served call's span reaches the agent's UDP port under the application's name.
TEST(BootstrapProcessTest, TracerSendsTheSpansOfServedCalls) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the child starts, so packets sent early wait in the socket's queue until they are
  // read.
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  // Ten seconds without a packet make recv fail, which ends the loop below instead of blocking the
  // test for good. The limit applies to each receive and not to the whole loop.
  timeval tv{10, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Tree t;
  int grpc = HeldPort(), prom = HeldPort(), v3 = HeldPort();
  // The new section names an address but has no "enable", so tracing runs by default.
  std::string settings = WithTracer(BaseSettings(grpc, prom, false),
                                    "tracerConfig:\n  jaegerAddress: \"127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\"\n");
  settings.replace(settings.find("nimbrelAPIEnabled: false"), 24, "nimbrelAPIPort: \"" + std::to_string(v3) + "\"");
  t.Config(settings);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  ::api::PongResponse pong;
  auto cc = AdminCall();
  ASSERT_TRUE(AdminStub(grpc)->Ping(cc.get(), {}, &pong).ok());
  // Through the API-v3 gateway: the HTTP span, and the call's span in the same trace.
  httplib::Client http("127.0.0.1", v3);
  http.set_read_timeout(10, 0);
  // The action is called Health, while the gRPC method behind it, and so the span's name, is
  // Healthy.
  auto health = http.Post("/nimbrelapi", R"({"Action":"Health"})", "application/json");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"Healthy\":true"), std::string::npos) << health->body;
  std::string got;
  // Larger than the biggest payload a UDP packet can carry over IPv4 (65507 bytes), so no packet
  // is cut short.
  char buf[70000];
  // The spans may be spread over several packets in any order, so the bytes are collected until
  // all three names have been seen. The names stand as plain text among binary data, which
  // std::string can hold and search even with zero bytes in it.
  while (got.find("/api.CXCommonService/Ping") == std::string::npos || got.find("nimbrel-api-v3") == std::string::npos ||
         got.find("/api.CXCommonService/Healthy") == std::string::npos) {
    ssize_t n = recv(udp, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(udp);
  EXPECT_NE(got.find("emitBatch"), std::string::npos);
  EXPECT_NE(got.find("/api.CXCommonService/Ping"), std::string::npos) << "the span of the served call";
  EXPECT_NE(got.find("nimbrel-api-v3"), std::string::npos) << "the API-v3 gateway's HTTP span";
  EXPECT_NE(got.find("grpc-gateway"), std::string::npos);
  EXPECT_NE(got.find("/api.CXCommonService/Healthy"), std::string::npos) << "the call the gateway made";
  EXPECT_NE(got.find("demo"), std::string::npos) << "the application's name as the service";
  EXPECT_EQ(child->Err().find("failed to register trace"), std::string::npos) << child->Err();
}

// A tracer that cannot be built is logged, and the process serves without tracing.
TEST(BootstrapProcessTest, UnbuildableTracerLeavesTheServerRunning) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  // The address has no port part, which is enough to make building the tracer fail.
  t.Config(WithTracer(BaseSettings(grpc, prom, false), "tracerConfig:\n  jaegerAddress: \"no-port-here\"\n"));
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  EXPECT_NE(child->Err().find("failed to register trace"), std::string::npos) << child->Err();
  EXPECT_NE(child->Err().find("failed to init jaeger tracer:"), std::string::npos) << child->Err();
  ::api::PongResponse pong;
  auto cc = AdminCall();
  EXPECT_TRUE(AdminStub(grpc)->Ping(cc.get(), {}, &pong).ok());
}

// enableProfile: the eight files appear in ./profile and the CPU and heap profiles are written
// at the stop signal; a folder that cannot be made ends the process.
TEST(BootstrapProcessTest, FileProfilesOfARun) {
  Tree t;
  int grpc = HeldPort(), prom = HeldPort();
  t.Config(BaseSettings(grpc, prom, false) + "enableProfile: true\n");
  // The profile folder is made under the working directory, unlike the logger's files, which go
  // under the root. A directory of its own keeps the two apart.
  fs::path work = t.dir / "work";
  fs::create_directories(work);
  auto child = StartChild(t, {"-config", (t.dir / "configs" / "cx_config.yaml").string()}, {}, {.bin = "", .cwd = work.string()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForText("bootstrapped grpc=" + std::to_string(grpc))) << child->Out() << child->Err();
  // The replies are ignored on purpose; the calls only give the process something to do while it
  // is being profiled.
  for (int i = 0; i < 20; ++i) {
    ::api::PongResponse pong;
    auto cc = AdminCall();
    (void)AdminStub(grpc)->Ping(cc.get(), {}, &pong);
  }
  // The profiles are completed by a quitter, so the process must receive the signal with its
  // handler in place and must have ended before the file sizes are read.
  ASSERT_TRUE(child->WaitUntilCatching(SIGTERM));
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  EXPECT_NE(child->Err().find("shutdown quitter:profileCollection successfully"), std::string::npos) << child->Err();
  // For all eight files only their existence is checked; content is demanded of the CPU and heap
  // profiles alone.
  for (const char* f : {"cpu_profile.out", "mem_profile.out", "goroutine_profile.out", "block_profile.out",
                        "mutex_profile.out", "threadcreate_profile.out", "allocs_profile.out", "trace_profile.out"}) {
    EXPECT_TRUE(fs::exists(work / "profile" / f)) << f;
  }
  EXPECT_GT(fs::file_size(work / "profile" / "cpu_profile.out"), 0u);
  EXPECT_GT(fs::file_size(work / "profile" / "mem_profile.out"), 0u);

  Tree t2;
  int grpc2 = HeldPort(), prom2 = HeldPort();
  t2.Config(BaseSettings(grpc2, prom2, false) + "enableProfile: true\n");
  fs::path bad = t2.dir / "bad";
  fs::create_directories(bad);
  // A plain file with the folder's name stands in the way, so neither the folder nor the CPU
  // profile inside it can be made.
  std::ofstream(bad / "profile") << "not a folder";
  auto failed = StartChild(t2, {"-config", (t2.dir / "configs" / "cx_config.yaml").string()}, {}, {.bin = "", .cwd = bad.string()});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Wait(), 1);
  EXPECT_NE(failed->Err().find("failed to initialize profile"), std::string::npos) << failed->Err();
  EXPECT_NE(failed->Err().find("CPU profile Open error: "), std::string::npos) << failed->Err();
}

}  // namespace
}  // namespace cx_boot
