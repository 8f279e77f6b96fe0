// Both programs as processes with registration on, against the registry stand-in's program: the
// built-in server table replaced by a file that names it, as the local run does. The stand-in
// tells every registration, heartbeat and deregistration it accepted, with its time, on its
// standard output; that record judges the programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cloudapi/controlplane.h"
#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "registry-e2e-s3cret";
constexpr const char* kSecretId = "AKIDregistryE2E";
constexpr const char* kSecretKey = "registry-e2e-signing-key";
constexpr const char* kCipherKey = "e2e7key";

int HeldPort() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<testing_support::ReservedPort>> held;
  std::lock_guard lock(mu);
  held.push_back(std::make_unique<testing_support::ReservedPort>());
  EXPECT_GT(held.back()->port(), 0) << held.back()->error();
  return held.back()->port();
}

// One line of the stand-in's instance record.
struct Event {
  std::string kind;  // register, heartbeat, deregister
  std::string service;
  std::string address;
  int ttl = 0;
  long long at = 0;  // unix ms
};

std::vector<Event> Events(const std::string& out, const std::string& service) {
  std::vector<Event> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    char kind[32], svc[256], addr[128];
    int ttl = 0;
    long long at = 0;
    if (std::sscanf(line.c_str(), "instance %31s %255s %127s ttl=%d at=%lld", kind, svc, addr, &ttl, &at) != 5) continue;
    if (svc != "Development/" + service) continue;
    events.push_back({kind, svc, addr, ttl, at});
  }
  return events;
}

size_t Count(const std::vector<Event>& events, const std::string& kind) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

class RegistryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Path("seed.yaml")) << "services:\n"
                                             "  - {namespace: Development, name: trulmet, token: "
                                          << kToken << "}\n  - {namespace: Development, name: kevrane, token: " << kToken
                                          << "}\n";
    auto child = testing_support::ChildProcess::Start(testing_support::Command(
        VESTREL_STANDIN_BIN,
        {"--port-file", dir_.Path("port"), "--seed", dir_.Path("seed.yaml"), "--log-instances"}));
    ASSERT_TRUE(child) << child.error();
    standin_ = std::move(*child);
    const int port = standin_->WaitForPortFile(dir_.Path("port"));
    ASSERT_GT(port, 0) << standin_->Output();
    std::ofstream(dir_.Path("servers.yaml"))
        << "port: " << port
        << "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
           "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
           "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
  }

  // The framework settings every program takes, registration on, and `extra`.
  std::string Config(const std::string& name, int grpc, const std::string& extra) {
    const std::string path = dir_.Path(name + ".yaml");
    std::ofstream out(path);
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
        << "        applicationName: " << name << "\n"
        << "        gRPCPort: \"" << grpc << "\"\n"
        << "        promPort: \"" << HeldPort() << "\"\n"
        << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
        << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n"
        << "        vestrelConfig:\n          enable: true\n          serviceToken: \"" << kToken << "\"\n"
        << extra;
    return path;
  }

  // Runs `bin` with `config` until it has beaten a few times, stops it with SIGTERM and judges
  // the stand-in's record of it.
  void RegisteredBeatingAndGone(const std::string& name, const std::string& bin, const std::string& config, int grpc) {
    fs::create_directories(dir_.Path("run-" + name));
    testing_support::Command c(bin, {"-config", config},
                               {"VESTREL_BUILTIN_SERVERS=" + dir_.Path("servers.yaml"), "HOME=" + dir_.Path("home")},
                               {"DOMAIN"}, dir_.Path("run-" + name));
    auto started = testing_support::ChildProcess::Start(c);
    ASSERT_TRUE(started) << started.error();
    auto& p = *started;
    ASSERT_TRUE(p->WaitForText(name + " started")) << p->Output();
    ASSERT_TRUE(testing_support::PollUntil([&] { return Count(Events(standin_->Out(), name), "heartbeat") >= 4; }, 30s))
        << standin_->Output() << p->Output();
    ASSERT_TRUE(p->WaitUntilCatching(SIGTERM));
    p->Signal(SIGTERM);
    auto code = p->Wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p->Output();

    const std::vector<Event> events = Events(standin_->Out(), name);
    ASSERT_GE(events.size(), 6u) << standin_->Out();
    // One registration of the gRPC port with a heartbeat check of 2 s, first.
    EXPECT_EQ(Count(events, "register"), 1u) << standin_->Out();
    EXPECT_EQ(events.front().kind, "register");
    EXPECT_EQ(events.front().ttl, 2);
    EXPECT_TRUE(events.front().address.ends_with(":" + std::to_string(grpc))) << events.front().address;
    // One deregistration, last: no beat reached the registry after it.
    EXPECT_EQ(Count(events, "deregister"), 1u) << standin_->Out();
    EXPECT_EQ(events.back().kind, "deregister") << standin_->Out();
    // Beats about every 1.5 s, the first 1.5 s after the registration; each within the TTL.
    long long prev = events.front().at, largest = 0, smallest = 1LL << 40;
    for (const Event& e : events) {
      if (e.kind != "heartbeat") continue;
      largest = std::max(largest, e.at - prev);
      smallest = std::min(smallest, e.at - prev);
      prev = e.at;
    }
    std::printf("%s: %zu beats, gaps from %lld ms to %lld ms, deregistered %lld ms after the last beat\n", name.c_str(),
                Count(events, "heartbeat"), smallest, largest, events.back().at - prev);
    EXPECT_GE(smallest, 1000) << standin_->Out();
    EXPECT_LT(largest, 2000) << "a gap beyond the TTL\n" << standin_->Out();
    // The shutdown's two seconds of draining follow the deregistration: a heartbeat still running
    // then would have failed on the destroyed client and said so.
    const std::string out = p->Output();
    EXPECT_NE(out.find("deregister vestrel service successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("fail to heartbeat"), std::string::npos) << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the service token reached the program's output";
  }

  testing_support::TempDir dir_{"registry-e2e"};
  std::unique_ptr<testing_support::ChildProcess> standin_;
};

TEST_F(RegistryProcesses, TrulmetRegistersBeatsAndDeregistersAtSigterm) {
  const int grpc = HeldPort();
  RegisteredBeatingAndGone("trulmet", CX_TRULMET_BIN, Config("trulmet", grpc, ""), grpc);
}

TEST_F(RegistryProcesses, KevraneRegistersBeatsAndDeregistersAtSigterm) {
  testing_cloudapi::ControlPlane::Options co;
  co.secrets = {{kSecretId, kSecretKey}};
  co.cipher_key = kCipherKey;
  testing_cloudapi::ControlPlane cp(co);
  auto vabo = testing_vabo::Server::Start(testing_vabo::Options{});
  ASSERT_TRUE(vabo) << vabo.error().Message();
  const int grpc = HeldPort();
  std::ostringstream lister;
  lister << "        listerInfo:\n          Mode: 0\n          StoreDir: state\n          CredentialKey: \"" << kCipherKey
         << "\"\n        rpc_conf:\n          Token: \"lister-e2e-token\"\n"
         << "        quenlor_cloud:\n          SecretId: " << kSecretId << "\n          SecretKey: \"" << kSecretKey
         << "\"\n          Host: \"" << cp.endpoint() << "\"\n          Scheme: HTTP\n"
         << "          Region: ap-e2e\n          Bucket: results-1250000000\n"
         << "        defaultVabo:\n          Endpoint: \"" << (*vabo)->Endpoint() << "\"\n"
         << "        global_conf:\n          GetTaskInterval: 60\n          FragMaxSize: 1073741824\n"
         << "          FragMaxNum: 3\n          JudgeFragTimeoutInterval: 30\n";
  RegisteredBeatingAndGone("kevrane", CX_KEVRANE_BIN, Config("kevrane", grpc, lister.str()), grpc);
}

}  // namespace
