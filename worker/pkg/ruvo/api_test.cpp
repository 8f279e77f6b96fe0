#include "worker/pkg/ruvo/api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "framework/fennic/safe.h"
#include "testing/vestrel/consumer.h"
#include "testing/vestrel/standin.h"

namespace worker::ruvo {
namespace {

using cx_common::ErrorKind;
using Lookup = testing_vestrel::Consumer::Lookup;

// The fixture keeps its own reference to the consumer, so a test can still read the records after
// Close. The api initializer uses consumer, which therefore has to be declared first.
struct Fixture {
  std::shared_ptr<testing_vestrel::Consumer> consumer = std::make_shared<testing_vestrel::Consumer>();
  ApiPtr api = Api::New(consumer);
};

TEST(RuvoApi, LooksUpTheRouteAsModColonCmdInProduction) {
  Fixture f;
  // The command id 65536 needs more than 16 bits: cut to 16, it would ask for "64:0" and miss
  // these instances.
  f.consumer->SetInstances("Production", "64:65536", {{"10.1.2.3", 8080}, {"10.1.2.4", 8081}});
  auto one = f.api->GetServerBySid(64, 65536);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ((*one)->String(), "10.1.2.3:8080");
  EXPECT_EQ(fennic::FormatIP((*one)->Ip()), "10.1.2.3");
  EXPECT_EQ((*one)->Port(), 8080);
  auto all = f.api->GetServersBySid(64, 65536);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]->String(), "10.1.2.3:8080");
  EXPECT_EQ((*all)[1]->String(), "10.1.2.4:8081");

  // Lookups are recorded in call order: entry 0 is the one-server call, entry 1 the all-servers
  // call.
  const auto lookups = f.consumer->Lookups();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].kind, Lookup::Kind::kOne);
  EXPECT_EQ(lookups[1].kind, Lookup::Kind::kAll);
  for (const auto& l : lookups) {
    EXPECT_EQ(l.ns, "Production");
    EXPECT_EQ(l.service, "64:65536");
  }
  // The first lookup takes flow id 1.
  EXPECT_EQ(lookups[0].flowId, 1);
  // Both kinds of lookup draw on the same counter, so this one continues at 2.
  EXPECT_EQ(lookups[1].flowId, 2);
  // Negative ids keep their sign in the name.
  (void)f.api->GetServerBySid(-1, 7);  // its answer (a registry error) is not the point here
  EXPECT_EQ(f.consumer->Lookups().back().service, "-1:7");
}

// Makes 8 x 50 = 400 lookups on one Api and expects the flow ids 1 to 400 exactly. A set of 400
// ids rules out duplicates, and with a least id of 1 and a greatest of 400 it leaves no gap.
TEST(RuvoApi, FlowIdsAreUniqueAcrossThreads) {
  Fixture f;
  f.consumer->SetInstances("Production", "1:2", {{"10.0.0.1", 80}});
  constexpr int kThreads = 8, kEach = 50;
  {
    // A jthread joins when destroyed, so the end of this block waits for every lookup before the
    // records are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop goes on changing t while earlier
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Half of the lookups of each kind, so that both share the one counter.
          if ((i + t) % 2 == 0) {
            EXPECT_TRUE(f.api->GetServerBySid(1, 2).has_value());
          } else {
            EXPECT_TRUE(f.api->GetServersBySid(1, 2).has_value());
          }
        }
      });
    }
  }
  std::set<int64_t> ids;
  for (const auto& l : f.consumer->Lookups()) ids.insert(l.flowId);
  ASSERT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), int64_t{kThreads * kEach});
}

TEST(RuvoApi, EmptyAnswersAreServiceNotFoundAndRegistryErrorsPassUnchanged) {
  Fixture f;
  // An empty list makes the service known but without instances, which is a different answer from
  // a registry error.
  f.consumer->SetInstances("Production", "3:4", {});
  auto one = f.api->GetServerBySid(3, 4);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "service not found");
  EXPECT_TRUE(one.error().Is(ErrorKind::kNotFound));
  auto all = f.api->GetServersBySid(3, 4);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), ErrNotFound());

  // A registry error has to come back equal to the one set here, so that a caller can tell an
  // unreachable registry from a route without servers.
  const cx_common::Error down(ErrorKind::kUnavailable, "registry servers unreachable");
  f.consumer->SetLookupError("3:4", down);
  auto failed = f.api->GetServerBySid(3, 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), down);
  auto failedAll = f.api->GetServersBySid(3, 4);
  ASSERT_FALSE(failedAll.has_value());
  EXPECT_EQ(failedAll.error(), down);
}

// Only the sign decides the status, while retCode carries the result itself: -503 is a failure
// with retCode -503, 200 a success with retCode 200, and 0 counts as a success.
TEST(RuvoApi, StatUpdateReportsTheSignOfTheResultAsItsStatus) {
  Fixture f;
  f.consumer->SetInstances("Production", "5:6", {{"10.9.8.7", 443}});
  auto s = f.api->GetServerBySid(5, 6);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  using vestrel::api::kRetFail;
  using vestrel::api::kRetSuccess;
  const struct {
    int32_t result;
    uint64_t useTime;
    int want;
  } rows[] = {
      {-1, 250, kRetFail}, {0, 0, kRetSuccess}, {1, 250, kRetSuccess}, {-503, 7, kRetFail}, {200, 1, kRetSuccess},
  };
  // Reports go out in row order, so that got[i] below belongs to rows[i].
  for (const auto& r : rows) ASSERT_TRUE((*s)->StatUpdate(r.result, r.useTime).has_value()) << r.result;
  const auto got = f.consumer->CallResults();
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].status, rows[i].want) << rows[i].result;
    EXPECT_EQ(got[i].retCode, rows[i].result);
    EXPECT_EQ(got[i].delay, std::chrono::milliseconds(rows[i].useTime));
    EXPECT_EQ(got[i].host, "10.9.8.7");
    EXPECT_EQ(got[i].port, 443u);
  }
  // A use time beyond what a delay can hold is not turned negative.
  ASSERT_TRUE((*s)->StatUpdate(1, UINT64_MAX).has_value());
  // Converted straight to a signed 64-bit count, UINT64_MAX would be -1 ms. The check asks only
  // for a positive delay and leaves the upper bound open.
  EXPECT_GT(f.consumer->CallResults().back().delay.count(), 0);
}

TEST(RuvoApi, InstancesThatCannotBeDialledAreRefused) {
  Fixture f;
  // A name instead of an address, no port, a port beyond 16 bits (cut, it would name port 80).
  f.consumer->SetInstances("Production", "7:8",
                           {{"route.example", 80}, {"10.0.0.1", 0}, {"10.0.0.2", 65536 + 80}, {"10.0.0.3", 8000}});
  // The all-servers lookup leaves out the three unusable instances and still succeeds with the
  // fourth, so one bad entry does not cost the caller the whole route.
  auto all = f.api->GetServersBySid(7, 8);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->String(), "10.0.0.3:8000");
  // The one-instance lookup hands out the bad ones first (in turn): each is refused.
  for (const char* want : {"route.example:80", "10.0.0.1:0", "10.0.0.2:65616"}) {
    // The error names the refused instance with its port uncut, so 65536 + 80 has to appear as
    // 65616.
    auto one = f.api->GetServerBySid(7, 8);
    ASSERT_FALSE(one.has_value()) << want;
    EXPECT_TRUE(one.error().Is(ErrorKind::kInvalidArgument));
    EXPECT_NE(one.error().Text().find(want), std::string::npos) << one.error().Text();
  }
  // When no usable instance remains, the all-servers lookup fails and names a refused one instead
  // of returning an empty list.
  f.consumer->SetInstances("Production", "7:9", {{"bad host", 1}});
  auto none = f.api->GetServersBySid(7, 9);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("bad host:1"), std::string::npos) << none.error().Text();
}

// Without the brackets the text would be "fd00::7:9000", which itself reads as an IPv6 address
// with 9000 as its last group.
TEST(RuvoApi, AnIpv6ServerIsWrittenInBrackets) {
  Fixture f;
  f.consumer->SetInstances("Production", "1:1", {{"fd00::7", 9000}});
  auto s = f.api->GetServerBySid(1, 1);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->String(), "[fd00::7]:9000");
}

TEST(RuvoApi, CloseDestroysTheConsumerOnce) {
  Fixture f;
  f.consumer->SetInstances("Production", "1:2", {{"10.0.0.1", 80}});
  // Obtained before Close, so that the report further down goes through a server handed out while
  // the consumer was still open.
  auto s = f.api->GetServerBySid(1, 2);
  ASSERT_TRUE(s.has_value());
  f.api->Close();
  f.api->Close();
  EXPECT_EQ(f.consumer->Destroys(), 1);
  EXPECT_FALSE(f.api->GetServerBySid(1, 2).has_value());
  EXPECT_FALSE(f.api->GetServersBySid(1, 2).has_value());
  EXPECT_FALSE((*s)->StatUpdate(1, 1).has_value());
  // Only the lookup made before Close is on record: the two after it failed without reaching the
  // consumer.
  EXPECT_EQ(f.consumer->Lookups().size(), 1u);
}

// The registry client's built-in servers of the join point "default", pointed for this whole
// program at a registry stand-in on loopback through the tables' override file (read once, on
// first use), and the client's cache below a home directory of its own.
class BuiltinRegistry final : public ::testing::Environment {
 public:
  void SetUp() override {
    testing_vestrel::SeedService svc;
    svc.ns = "Production";
    svc.name = "64:65536";
    svc.token = "route-token";
    testing_vestrel::SeedInstance instance;
    instance.host = "127.0.0.1";
    instance.port = 8080;
    svc.instances.push_back(instance);
    auto started = testing_vestrel::Standin::Start({}, {svc});
    ASSERT_TRUE(started) << started.error().Text();
    standin = std::move(*started);
    // The process id keeps test programs that run at the same time out of each other's
    // directories.
    dir = std::filesystem::temp_directory_path() / ("ruvo-builtin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string tables = (dir / "builtin_servers.yaml").string();
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // out before its path is exported.
    std::ofstream(tables) << "port: " << standin->Port() << "\n"
                          << "joinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
                          << "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
                          << "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
    ::setenv("VESTREL_BUILTIN_SERVERS", tables.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    if (standin) standin->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static inline std::unique_ptr<testing_vestrel::Standin> standin;
  std::filesystem::path dir;
};
// Initialized before main, since an environment has to be registered before the tests are run.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kBuiltinRegistry =
    ::testing::AddGlobalTestEnvironment(new BuiltinRegistry);

TEST(RuvoApi, TheDefaultApiIsARegistryClientOnTheBuiltinServers) {
  ASSERT_TRUE(BuiltinRegistry::standin);
  auto api = NewDefaultApi();
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  auto one = (*api)->GetServerBySid(64, 65536);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ((*one)->String(), "127.0.0.1:8080");
  bool asked = false;
  for (const auto& call : BuiltinRegistry::standin->Calls()) {
    asked = asked || call.request.find("64:65536") != std::string::npos;
  }
  EXPECT_TRUE(asked) << "the lookup went to the registry";
  (*api)->Close();
}

}  // namespace
}  // namespace worker::ruvo
