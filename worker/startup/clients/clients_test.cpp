// The worker's three registry clients at once, as trulmet runs them with registration, route
// addressing and the internal storage client's registry lookup all on, against the registry
// stand-in on loopback: how many threads they start, that using them starts no more, and that the
// worker's shutdown (the bootstrapper's end of the registration, then CloseRegistryClients) has
// ended every one of them by the time it returns.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/common/registry.h"
#include "framework/cx_logger/builder.h"
#include "framework/cxgrpc/discovery/vestrel/register.h"
#include "internal-trelkit/vestrel.h"
#include "testing/support/log_sink.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vestrel/standin.h"
#include "vestrel/api/consumer.h"
#include "worker/pkg/ruvo/addressing.h"
#include "worker/startup/startup.h"

namespace {

namespace reg = cxgrpc::discovery::vestrel;
using namespace std::chrono_literals;

constexpr const char* kToken = "worker-clients-s3cret";

std::string Comm(const std::string& path) {
  std::ifstream in(path);
  std::string name;
  std::getline(in, name);
  return name;
}

// The process's threads: all of them, and those of its own code. gRPC names the threads it
// starts; a thread of ours carries the name of the thread that made it, the test program's.
struct Threads {
  size_t all = 0;
  size_t own = 0;
};

Threads Count() {
  const std::string program = Comm("/proc/self/comm");
  Threads t;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) {
    ADD_FAILURE() << "no /proc/self/task";
    return t;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++t.all;
    if (Comm(std::string("/proc/self/task/") + e->d_name + "/comm") == program) ++t.own;
  }
  closedir(d);
  return t;
}

// The count once the clients' start-up has settled: the clients start some of their threads a
// little after their first answers (a stream's routines, a connection's reader), later still on a
// loaded machine, so the count is taken when two samples half a second apart agree.
Threads Settled() {
  Threads last = Count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Threads now = Count();
    if (now.own == last.own) return now;
    last = now;
  }
  return last;
}

std::string Text(const Threads& t) {
  return std::to_string(t.own) + " own / " + std::to_string(t.all) + " in all";
}

TEST(WorkerRegistryClients, ThreeClientsRunOnABoundedSetOfThreadsAndTheShutdownEndsEveryOne) {
  testing_support::TempDir dir("worker-clients");
  testing_vestrel::SeedService self{"Development", "trulmet", kToken, {}, {}};
  testing_vestrel::SeedInstance store;
  store.host = "127.0.0.9";
  store.port = 7480;
  testing_vestrel::SeedService inner{"Production", "vabo.inner", "", {}, {store}};
  testing_vestrel::SeedInstance routed;
  routed.host = "127.0.0.1";
  routed.port = 7481;
  testing_vestrel::SeedService route{"Production", "64:65536", "", {}, {routed}};
  auto standin = testing_vestrel::Standin::Start({}, {self, inner, route});
  ASSERT_TRUE(standin) << standin.error().Message();
  const std::string table = dir.Path("servers.yaml");
  std::ofstream(table) << "port: " << (*standin)->Port()
                       << "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
                          "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
                          "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
  setenv("VESTREL_BUILTIN_SERVERS", table.c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const cx_logger::Logger log = cx_logger::NewConsoleLogger(std::make_shared<testing_support::LogSink>());

  // What a first client of each version starts for the whole process and keeps until it exits
  // (the version's clock, its loggers' files, the framework's deadline timer) is there before the
  // count starts: one client of each, started and destroyed.
  const Threads bare = Count();
  for (auto made : {cmd::common::NewDefaultConsumerAPI(), vestrel::api::NewConsumerAPI()}) {
    ASSERT_TRUE(made) << made.error().Text();
    (*made)->Destroy();
  }
  const Threads before = Count();
  cmd::common::InstallRegistryClient();

  // Registration, as the bootstrapper runs it: the older client's provider, beating.
  auto r = reg::NewRegister("Development", "trulmet", kToken, "127.0.0.1", 19090, reg::DefaultProviderFactory());
  ASSERT_TRUE(r) << r.error().Text();
  auto registration = std::make_unique<reg::Registration>(*r);
  ASSERT_TRUE(registration->Start().has_value());
  ASSERT_TRUE(registration->Beating());
  const Threads registered = Count();

  // Route addressing: a consumer of the older client.
  worker::conf::RuvoConfig rc;
  rc.Open = true;
  rc.Qps = 1000;
  rc.RuvoMap = {{"ap-e2e", "64:65536"}};
  ASSERT_TRUE(worker::startup::InitRuvo(rc, log).has_value());
  cx_common::Result<std::string> addr = cx_common::Fail("not asked");
  // A first lookup that comes while the new client is still reaching the registry can time out
  // on a loaded machine; the client goes on fetching, so a later one finds it.
  ASSERT_TRUE(testing_support::PollUntil([&] { return (addr = worker::ruvo::GenRuvoAddrByRegion("ap-e2e")).has_value(); },
                                         30s))
      << addr.error().Text();
  EXPECT_EQ(*addr, "127.0.0.1:7481");
  const Threads routing = Count();

  // The internal storage client's registry service: a consumer of the current client.
  auto service = internal_trelkit::GetVestrelService();
  ASSERT_TRUE(service) << service.error().Message();
  cx_common::Result<internal_trelkit::Instance> instance = cx_common::Fail("not asked");
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return (instance = (*service)->GetOneInstance("Production", "vabo.inner")).has_value(); }, 30s))
      << instance.error().Message();
  EXPECT_EQ(instance->Host, "127.0.0.9");
  const Threads three = Settled();

  // Using them, while the heartbeat and the clients' own tasks go on, starts no thread.
  const auto until = std::chrono::steady_clock::now() + 3s;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto a = worker::ruvo::GenRuvoAddrByRegion("ap-e2e");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_TRUE(worker::ruvo::RuvoQpsTake(*a));
    worker::ruvo::UpdateSvr(*a, calls % 3 == 0 ? worker::ruvo::kCallFailed : worker::ruvo::kCallSucceeded, 2);
    auto i = (*service)->GetOneInstance("Production", "vabo.inner");
    ASSERT_TRUE(i.has_value()) << i.error().Message();
    ASSERT_TRUE((*service)->UpdateServiceCallResult(*i, 2ms).has_value());
    ++calls;
    std::this_thread::sleep_for(5ms);
  }
  // A stream the clients renew while they are used (its last answers read on a thread of its
  // own) ends by itself: what the calls leave running is counted once those have ended.
  Threads used = Count();
  (void)testing_support::PollUntil([&] { return (used = Count()).own <= three.own; }, 10s);
  std::printf("threads: %s at first, %s with what first clients keep for the process\n", Text(bare).c_str(),
              Text(before).c_str());
  std::printf("threads: %s before, %s registered, %s with route addressing, %s with the storage lookup, "
              "%s after %d calls each\n",
              Text(before).c_str(), Text(registered).c_str(), Text(routing).c_str(), Text(three).c_str(),
              Text(used).c_str(), calls);
  EXPECT_GT(registered.own, before.own) << "the registration's client runs threads of its own";
  EXPECT_GT(three.own, routing.own);
  EXPECT_LE(three.own - before.own, 75u) << "three clients of about twenty threads each";
  EXPECT_LE(used.own, three.own) << "calls started threads";

  // The worker's shutdown.
  EXPECT_TRUE(registration->Stop().has_value());
  registration.reset();
  worker::startup::CloseRegistryClients();
  // A renewed stream's reader (see above) ends by itself, and may still be on its way out.
  Threads after = Count();
  (void)testing_support::PollUntil([&] { return (after = Count()).own <= before.own; }, 5s);
  std::printf("threads after the shutdown: %s\n", Text(after).c_str());
  EXPECT_EQ(after.own, before.own) << "a thread of the clients outlived the shutdown";
  EXPECT_TRUE((*standin)->Instances("Development", "trulmet").empty()) << "deregistered";

  // What comes after fails and starts nothing.
  EXPECT_FALSE(worker::ruvo::GenRuvoAddrByRegion("ap-e2e").has_value());
  auto late = (*service)->GetOneInstance("Production", "vabo.inner");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Message().find("destroyed"), std::string::npos) << late.error().Message();
  EXPECT_EQ(Count().own, before.own);
  internal_trelkit::ResetVestrelService();
}

}  // namespace
