// The engine end to end over the registry stand-in, with the built-in connector, local registry,
// routers, "weightedRandom" balancer and breakers: a restart served from the cache files, and
// call results that open an instance, which lookups then avoid until it half-opens and closes, and
// lookups from many threads while the stand-in changes the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/temp_dir.h"
#include "vestrel/pkg/flow/engine_standin_testing.h"

namespace vestrel::flow {
namespace {

using namespace std::chrono_literals;
using enginetest::Inst;
using enginetest::SeedOf;
using enginetest::StandinClient;
using enginetest::StandinClientOptions;
using model::ServiceKey;

const ServiceKey kSvc{"ns", "svc"};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 15s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::unique_ptr<testing_vestrel::Standin> StartStandin(const std::vector<Inst>& rows) {
  auto started = testing_vestrel::Standin::Start({}, {SeedOf(kSvc, rows)});
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Text());
  return started ? std::move(*started) : nullptr;
}

model::GetOneInstanceRequest One(cx_common::Duration timeout = 5s) {
  model::GetOneInstanceRequest r;
  r.Namespace = kSvc.Namespace;
  r.Service = kSvc.Service;
  r.Timeout = timeout;
  return r;
}

// ---- restart ---------------------------------------------------------------------------------------

// A client fed by the stand-in writes the service's cache file; a new client over the same
// directory, with the stand-in gone, answers the lookup from that young file.
TEST(EngineRestart, ANewClientServesTheYoungFileWhileTheServersAreGone) {
  auto standin = StartStandin({{"a"}, {"b"}});
  ASSERT_NE(standin, nullptr);
  const std::string address = standin->Address();
  const std::string revision = standin->Revision("ns", "svc");
  testing_support::TempDir dir("engine-restart");
  StandinClientOptions options;
  options.persistDir = dir.path();
  options.adjust = [](config::ConfigurationImpl& cfg) { cfg.GetConsumer()->GetLocalCache()->SetStartUseFileCache(true); };
  // A lookup needs the service's instances and its routing rule; both are kept in files.
  const std::vector<std::string> files{dir.path() + "/svc#ns#svc#instance.json", dir.path() + "/svc#ns#svc#routing.json"};
  {
    StandinClient first(address, options);
    ASSERT_TRUE(first.initStatus.has_value()) << first.initStatus.error().Text();
    auto req = One();
    auto got = first.engine->SyncGetOneInstance(req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ((*got)->Revision, revision);
    for (const auto& file : files) ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); })) << file;
  }
  standin->Stop();
  standin.reset();

  StandinClient second(address, options);
  ASSERT_TRUE(second.initStatus.has_value()) << second.initStatus.error().Text();
  EXPECT_EQ(second.Cache().EntryOf({kSvc, model::EventInstances}), nullptr) << "nothing before the first load";
  auto req = One(300ms);
  auto got = second.engine->SyncGetOneInstance(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)->Revision, revision);
  ASSERT_EQ((*got)->Instances.size(), 1u);
  const std::string id = (*got)->Instances[0]->GetId();
  EXPECT_TRUE(id == "a" || id == "b") << id;
  auto cached = second.Cache().GetInstances(kSvc, false, true);
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->IsCacheLoaded()) << "the value came from the file";
  EXPECT_EQ(cached->GetInstances().size(), 2u);
}

// ---- circuit breaking ------------------------------------------------------------------------------

// Breaking on with the error-count breaker alone and the shortest periods the configuration
// allows, so that the real clocks of the connector, the registry and the breaker agree.
void BreakFast(config::ConfigurationImpl& cfg) {
  auto* cb = cfg.GetConsumer()->GetCircuitBreaker();
  cb->SetEnable(true);
  cb->SetChain({"errorCount"});
  cb->SetCheckPeriod(1s);
  cb->SetSleepWindow(1s);
  cb->SetMaxSleepWindow(1s);
  cb->SetRequestCountAfterHalfOpen(3);
  cb->SetSuccessCountAfterHalfOpen(2);
}

struct Breaking : ::testing::Test {
  void SetUp() override {
    standin = StartStandin({{"a"}, {"b"}, {"c"}});
    ASSERT_NE(standin, nullptr);
    StandinClientOptions o;
    o.adjust = BreakFast;
    client = std::make_unique<StandinClient>(standin->Address(), o);
    ASSERT_TRUE(client->initStatus.has_value()) << client->initStatus.error().Text();
  }
  void TearDown() override {
    client.reset();
    standin.reset();
  }
  // The cached instance of the id, as a lookup hands it out.
  model::InstancePtr Cached(const std::string& id) {
    auto cached = client->Cache().GetInstances(kSvc, false, true);
    if (!cached) return nullptr;
    for (const auto& i : cached->GetInstances()) {
      if (i->GetId() == id) return i;
    }
    return nullptr;
  }
  std::optional<model::Status> BreakerStatus(const std::string& id) {
    auto i = Cached(id);
    if (!i || !i->GetCircuitBreakerStatus()) return std::nullopt;
    return i->GetCircuitBreakerStatus()->GetStatus();
  }
  cx_common::Status Report(const model::InstancePtr& instance, bool ok) {
    model::ServiceCallResult r;
    r.SetCalledInstance(instance).SetRetStatus(ok ? model::RetSuccess : model::RetFail).SetRetCode(ok ? 0 : 500).SetDelay(
        2ms);
    return client->engine->SyncUpdateServiceCallResult(r);
  }
  // How often each instance was chosen in `n` lookups.
  std::map<std::string, int> Choose(int n) {
    std::map<std::string, int> seen;
    for (int i = 0; i < n; ++i) {
      auto req = One();
      auto got = client->engine->SyncGetOneInstance(req);
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      if (got) seen[(*got)->Instances.at(0)->GetId()]++;
    }
    return seen;
  }

  std::unique_ptr<testing_vestrel::Standin> standin;
  std::unique_ptr<StandinClient> client;
};

TEST_F(Breaking, FailedCallsOpenAnInstanceLookupsAvoidItThenItHalfOpensAndCloses) {
  ASSERT_EQ(Choose(30).size(), 3u) << "all three serve before any failure";
  const model::InstancePtr a = Cached("a");
  ASSERT_NE(a, nullptr);

  // Ten failures in a row open it at once (the tenth asks for a real-time check).
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Report(a, false).has_value());
  ASSERT_TRUE(Eventually([&] { return BreakerStatus("a") == model::Status::Open; })) << "never opened";
  auto avoided = Choose(300);
  EXPECT_EQ(avoided.count("a"), 0u) << "an open instance is never chosen";
  EXPECT_GT(avoided["b"], 0);
  EXPECT_GT(avoided["c"], 0);

  // After the sleep window a timing check half-opens it; the half-open quota lets some lookups
  // reach it again, and good results for them close it.
  ASSERT_TRUE(Eventually([&] { return BreakerStatus("a") == model::Status::HalfOpen; })) << "never half-opened";
  const model::CircuitBreakerStatusPtr halfOpen = Cached("a")->GetCircuitBreakerStatus();
  ASSERT_NE(halfOpen, nullptr);
  int admitted = 0;
  ASSERT_TRUE(Eventually([&] {
    if (BreakerStatus("a") == model::Status::Close) return true;
    auto req = One();
    auto got = client->engine->SyncGetOneInstance(req);
    if (got && (*got)->Instances.at(0)->GetId() == "a") {
      ++admitted;
      EXPECT_TRUE(Report((*got)->Instances.at(0), true).has_value());
    }
    return false;
  })) << "never closed; lookups that reached it: " << admitted;
  // The half-open record let exactly its quota through, and those good calls closed it.
  EXPECT_EQ(halfOpen->AllocatedRequestsAfterHalfOpen(), 3);
  EXPECT_EQ(halfOpen->GetRequestsAfterHalfOpen(), 3);
  EXPECT_EQ(halfOpen->GetFailRequestsAfterHalfOpen(), 0);
  EXPECT_GE(admitted, 3);
  auto closed = Choose(300);
  EXPECT_GT(closed["a"], 0) << "a closed instance is chosen again";
}

// ---- concurrency ------------------------------------------------------------------------------------

// The service at version `v`: instances "a" and "b" (the stand-in keeps an instance by its id, so a
// change is a new version of both), each naming it as "v<v>".
testing_vestrel::SeedService AtVersion(int v) {
  testing_vestrel::SeedService s = SeedOf(kSvc, {{"a"}, {"b"}});
  for (auto& i : s.instances) i.version = "v" + std::to_string(v);
  return s;
}

// The version of an answered instance, -1 for none.
int VersionOf(const model::InstancePtr& instance) {
  const std::string& v = instance->GetVersion();
  if (v.size() < 2 || v[0] != 'v') return -1;
  return std::atoi(v.c_str() + 1);
}

void RaiseTo(std::atomic<int>& highest, int v) {
  int seen = highest.load();
  while (v > seen && !highest.compare_exchange_weak(seen, v)) {
  }
}

// Lookups from 32 threads while the stand-in changes the service under them and a cold service is
// loaded by several of them at once: every lookup answers an instance of some version, the cold
// ones all wake with its answer, and the lookups follow the stand-in to its last version.
TEST(EngineConcurrencyTest, LookupsWhileTheStandinChangesTheService) {
  const ServiceKey cold{"ns", "cold"};
  auto started = testing_vestrel::Standin::Start({}, {AtVersion(0), SeedOf(cold, {{"c"}})});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  std::unique_ptr<testing_vestrel::Standin> standin = std::move(*started);
  StandinClientOptions o;
  // Polled answers then come 0.1 to 2.1 s apart, so that the changes reach the client while it looks up.
  o.adjust = [](config::ConfigurationImpl& cfg) { cfg.GetConsumer()->GetLocalCache()->SetServiceRefreshInterval(100ms); };
  StandinClient client(standin->Address(), o);
  ASSERT_TRUE(client.initStatus.has_value()) << client.initStatus.error().Text();
  auto warm = One();
  ASSERT_TRUE(client.engine->SyncGetOneInstance(warm).has_value());

  constexpr int kLast = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> coldAnswers{0};
  std::atomic<int> highest{-1};
  std::atomic<int> lookups{0};
  std::mutex firstMu;
  std::string first;  // the first failure, as the test reports it
  auto fail = [&](std::string what) {
    failures.fetch_add(1);
    std::lock_guard lock(firstMu);
    if (first.empty()) first = std::move(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        lookups.fetch_add(1);
        if (t % 8 == 0 && i == 0) {
          model::GetOneInstanceRequest r;
          r.Namespace = cold.Namespace;
          r.Service = cold.Service;
          r.Timeout = 10s;
          auto got = client.engine->SyncGetOneInstance(r);
          if (got && (*got)->Service == "cold" && (*got)->Instances.size() == 1 && (*got)->Instances[0]->GetId() == "c") {
            coldAnswers.fetch_add(1);
          } else {
            fail(got ? "a cold answer of another service" : "cold: " + got.error().Message());
          }
          continue;
        }
        if (i % 3 == 0) {
          model::GetInstancesRequest r;
          r.Namespace = kSvc.Namespace;
          r.Service = kSvc.Service;
          auto got = client.engine->SyncGetInstances(r);
          if (!got) {
            fail("all: " + got.error().Message());
          } else if ((*got)->Instances.size() != 2) {
            fail("all: " + std::to_string((*got)->Instances.size()) + " instances");
          } else if (VersionOf((*got)->Instances[0]) != VersionOf((*got)->Instances[1])) {
            fail("all: two versions in one answer, " + (*got)->Instances[0]->GetVersion() + " and " +
                 (*got)->Instances[1]->GetVersion());
          }
          continue;
        }
        auto r = One();
        auto got = client.engine->SyncGetOneInstance(r);
        if (!got) {
          fail("one: " + got.error().Message());
          continue;
        }
        if ((*got)->Instances.size() != 1) {
          fail("one: " + std::to_string((*got)->Instances.size()) + " instances");
          continue;
        }
        const int v = VersionOf((*got)->Instances[0]);
        if (v < 0) fail("one: an instance of version \"" + (*got)->Instances[0]->GetVersion() + "\"");
        RaiseTo(highest, v);
        std::this_thread::yield();
      }
    });
  }
  for (int v = 1; v <= kLast; ++v) {
    standin->AddService(AtVersion(v));
    std::this_thread::sleep_for(100ms);
  }
  const bool followed = Eventually([&] { return highest.load() == kLast; }, 10s);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_TRUE(followed) << "the newest version looked up is " << highest.load();
  EXPECT_EQ(failures.load(), 0) << "of " << lookups.load() << " lookups; the first: " << first;
  EXPECT_EQ(coldAnswers.load(), 4);
}

}  // namespace
}  // namespace vestrel::flow
