// The registry client as the programs install it, against the registry stand-in on loopback: the
// built-in server table replaced by a file naming the stand-in, as the local run does.
#include "cmd/common/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>
#include <string>

#include "framework/cx_common/clock.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vestrel/standin.h"
#include "vestrel/pkg/model/provider_requests.h"

namespace {

namespace reg = cxgrpc::discovery::vestrel;
using namespace std::chrono_literals;

constexpr const char* kToken = "programs-registry-s3cret";

testing_support::TempDir* g_dir = nullptr;
testing_vestrel::Standin* g_standin = nullptr;

// One stand-in for the whole program: the built-in table is read once per process.
class StandinEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>("cmd-common");
    testing_vestrel::SeedService worker{"Development", "trulmet", kToken, {}, {}};
    testing_vestrel::SeedInstance vabo;
    vabo.host = "127.0.0.9";
    vabo.port = 7480;
    testing_vestrel::SeedService storage{"Production", "vabo.inner", "", {}, {vabo}};
    auto s = testing_vestrel::Standin::Start({}, {worker, storage});
    ASSERT_TRUE(s) << s.error().Message();
    standin_ = std::move(*s);
    const std::string table = dir_->Path("servers.yaml");
    std::ofstream(table) << "port: " << standin_->Port()
                         << "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
                            "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
                            "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
    setenv("VESTREL_BUILTIN_SERVERS", table.c_str(), 1);
    // The client's logs and caches go below the test's directory.
    setenv("HOME", dir_->path().c_str(), 1);
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
    g_dir = dir_.get();
    g_standin = standin_.get();
  }
  void TearDown() override {
    internal_trelkit::ResetVestrelService();
    standin_.reset();
  }

 private:
  std::unique_ptr<testing_support::TempDir> dir_;
  std::unique_ptr<testing_vestrel::Standin> standin_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment);

TEST(ProgramsRegistryClient, TheInstalledConsumerFindsTheInstanceTheRegistryNames) {
  cmd::common::InstallRegistryClient();
  internal_trelkit::ResetVestrelService();
  auto service = internal_trelkit::GetVestrelService();
  ASSERT_TRUE(service) << service.error().Message();
  // A first lookup that comes while the new client is still reaching the registry times out on a
  // loaded machine (the client's own 1 s limit); the client goes on fetching, so a later one finds it.
  cx_common::Result<internal_trelkit::Instance> instance = cx_common::Fail("not asked");
  ASSERT_TRUE(testing_support::PollUntil([&] {
    instance = (*service)->GetOneInstance("Production", "vabo.inner");
    return instance.has_value();
  }, 30s)) << instance.error().Message();
  EXPECT_EQ(instance->Host, "127.0.0.9");
  EXPECT_EQ(instance->Port, 7480u);
  EXPECT_TRUE((*service)->UpdateServiceCallResult(*instance, 3ms).has_value());
  auto unknown = (*service)->GetOneInstance("Production", "no.such.service");
  EXPECT_FALSE(unknown.has_value());
  internal_trelkit::ResetVestrelService();
}

TEST(ProgramsRegistryClient, TheInstalledProviderRegistersBeatsDeregistersAndEnds) {
  cmd::common::InstallRegistryClient();
  auto r = reg::NewRegister("Development", "trulmet", kToken, "127.0.0.1", 19090, reg::DefaultProviderFactory());
  ASSERT_TRUE(r) << r.error().Text();
  reg::RegisterPtr registration = *r;
  ASSERT_TRUE(registration->RegisterInstance().has_value());
  auto listed = g_standin->Instances("Development", "trulmet");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].host, "127.0.0.1");
  EXPECT_EQ(listed[0].port, 19090u);
  EXPECT_EQ(listed[0].ttl, 2u) << "a heartbeat check of 2 s";

  ::vestrel::model::InstanceHeartbeatRequest beat;
  beat.Namespace = "Development";
  beat.Service = "trulmet";
  beat.ServiceToken = kToken;
  beat.Host = "127.0.0.1";
  beat.Port = 19090;
  EXPECT_TRUE(registration->ProviderAPI->Heartbeat(&beat).has_value());

  ASSERT_TRUE(registration->DeRegister().has_value());
  EXPECT_TRUE(g_standin->Instances("Development", "trulmet").empty());
  registration->ProviderAPI->Destroy();
  auto late = registration->ProviderAPI->Heartbeat(&beat);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("api instance has been destroyed"), std::string::npos) << late.error().Text();

  // The token travels in the requests.
  bool sent = false;
  for (const auto& call : g_standin->Calls()) {
    if (call.method == "/v1.VestrelGRPC/RegisterInstance") sent |= call.request.find(kToken) != std::string::npos;
  }
  EXPECT_TRUE(sent);
}

TEST(ProgramsRegistryClient, AWrongTokenIsRefusedByTheRegistry) {
  cmd::common::InstallRegistryClient();
  auto r = reg::NewRegister("Development", "trulmet", "not-the-token", "127.0.0.1", 19091, reg::DefaultProviderFactory());
  ASSERT_TRUE(r) << r.error().Text();
  auto st = (*r)->RegisterInstance();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("fail to register instance, err ", 0), 0u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("401000"), std::string::npos) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("not-the-token"), std::string::npos) << "the token in an error text";
  EXPECT_TRUE(g_standin->Instances("Development", "trulmet").empty());
  (*r)->ProviderAPI->Destroy();
}

// The registration as the bootstrapper runs it, on the installed provider (the older client)
// against the registry, its heartbeat on a clock of the test's: one registration, a beat at each
// 1.5 s of that clock and none before, a beat the registry refuses keeps the loop, and the stop
// ends the beat before the deregistration.
TEST(ProgramsRegistryClient, TheRegistrationBeatsOnItsClockAndABeatTheRegistryRefusesKeepsTheLoop) {
  cmd::common::InstallRegistryClient();
  auto r = reg::NewRegister("Development", "trulmet", kToken, "127.0.0.1", 19092, reg::DefaultProviderFactory());
  ASSERT_TRUE(r) << r.error().Text();
  auto clock = std::make_shared<cx_common::FakeClock>();
  std::ostringstream errs;
  auto registration = std::make_unique<reg::Registration>(*r, clock, &errs);
  const size_t from = g_standin->Calls().size();
  ASSERT_TRUE(registration->Start().has_value());
  auto listed = g_standin->Instances("Development", "trulmet");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].port, 19092u);
  EXPECT_EQ(listed[0].ttl, 2u);

  auto received = [&](const std::string& method) {
    size_t n = 0;
    const auto calls = g_standin->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].method == "/v1.VestrelGRPC/" + method && calls[i].request.find("19092") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(received("RegisterInstance"), 1u);
  for (size_t beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE(beat);
    // The registry takes one beat a second from an instance: the test's clock runs ahead of it.
    std::this_thread::sleep_for(1100ms);
    if (beat == 2) {
      testing_vestrel::Fault refuse;
      refuse.method = "Heartbeat";
      refuse.key = "Development/trulmet";
      refuse.code = 400000;
      refuse.times = 1;
      g_standin->AddFault(refuse);
    }
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(1499ms);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(received("Heartbeat"), beat - 1) << "a beat before its 1.5 s";
    clock->Advance(1ms);
    ASSERT_TRUE(testing_support::PollUntil([&] { return received("Heartbeat") == beat; }, 10s));
  }
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const std::string failures = errs.str();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << failures;
  EXPECT_NE(failures.find(" fail to heartbeat, error is "), std::string::npos) << failures;
  EXPECT_EQ(failures.find(kToken), std::string::npos);
  EXPECT_TRUE(registration->Beating());

  ASSERT_TRUE(registration->Stop().has_value());
  EXPECT_TRUE(g_standin->Instances("Development", "trulmet").empty());
  clock->Advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received("Heartbeat"), 3u) << "a beat after the stop";
  EXPECT_EQ(received("DeregisterInstance"), 1u);
}

}  // namespace
