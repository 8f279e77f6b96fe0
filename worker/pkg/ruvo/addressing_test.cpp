/*
 * Checks region lookups, request permits and call reports against a test registry consumer, with
 * results read back from the log sink, the consumer's records and the clock. Cases about a single
 * Addressing build a Fixture, look a region up first so that its addresses enter the table, and
 * then take permits or report calls. The later cases go through InitRuvo and CloseRuvo and so
 * share the process-wide addressing. Those that switch it on switch it off before they end,
 * because other cases expect Route() to be null after a refused start-up.
 */
#include "worker/pkg/ruvo/addressing.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"
#include "testing/vestrel/consumer.h"

namespace worker::ruvo {
namespace {

using cx_common::ErrorKind;
using namespace std::chrono_literals;

// Of the map's entries, "ap-east" alone holds a well-formed route id. The other seven break the
// "mod:cmd" form in one way each, and RegionAndRouteIdFailures relies on that number for its log
// count.
conf::RuvoConfig OpenConf(int64_t qps = 10) {
  conf::RuvoConfig c;
  c.Open = true;
  c.Qps = qps;
  c.RuvoMap = {{"ap-east", "64:65536"}, {"no-colon", "1234"}, {"three", "1:2:3"},  {"letters", "a:2"},
               {"empty-cmd", "1:"},     {"blank", ""},         {"too-big", "1:99999999999"}, {"spaced", " 1:2"}};
  return c;
}

// One Addressing with its surroundings. The sink, consumer and clock are shared pointers, so a
// test can still inspect or change them after Make has taken its own references.
struct Fixture {
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::shared_ptr<testing_vestrel::Consumer> consumer = std::make_shared<testing_vestrel::Consumer>();
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  std::shared_ptr<Addressing> addressing;

  // With no clock given, the step clock is used: a wait for a permit moves its time on and is
  // recorded, so the spacing can be compared exactly.
  explicit Fixture(conf::RuvoConfig c = OpenConf(), cx_common::ClockPtr useClock = nullptr) {
    // The service name has to equal the text that Api builds from the route id of "ap-east", mod
    // 64 and cmd 65536, or the lookup finds no instances.
    consumer->SetInstances("Production", "64:65536", {{"10.0.0.1", 8001}, {"10.0.0.2", 8002}});
    auto a = Addressing::Make(std::move(c), Api::New(consumer), cx_logger::NewConsoleLogger(sink),
                              useClock ? useClock : clock);
    // ASSERT macros cannot be used in a constructor, so the failure is recorded by hand and
    // `addressing` stays null.
    if (!a) {
      ADD_FAILURE() << a.error().Text();
      return;
    }
    addressing = *std::move(a);
  }
};

TEST(RuvoAddressing, RegionsAreLookedUpByTheirRegionLabel) {
  Fixture f;
  auto all = f.addressing->GenerateAllByRegion("ap-east");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, (std::vector<std::string>{"10.0.0.1:8001", "10.0.0.2:8002"}));
  EXPECT_EQ(f.sink->Count("All GenRuvoAddrByRegion Result"), 1u);
  // A bucket endpoint in domain form stands for its region.
  auto one = f.addressing->GenRuvoAddrByRegion("https://bkt-1.vb.ap-east.vabocloud.com");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(*one, "10.0.0.1:8001");
  EXPECT_EQ(f.sink->Count("GenRuvoAddrByRegion Result"), 2u);  // the "All" line holds the text too
  // The lookup asks for the route id from RuvoMap, not for the region's name.
  EXPECT_EQ(f.consumer->Lookups().back().service, "64:65536");
}

TEST(RuvoAddressing, RegionAndRouteIdFailures) {
  Fixture f;
  struct Row {
    std::string region;
    std::string want;
  } rows[] = {
      {"eu-none", "RegionHasNoRuvoConfig:eu-none"},
      {"bkt.vb.eu-none.vabocloud.com", "RegionHasNoRuvoConfig:eu-none"},
      {"no-colon", "RuvoAddrFormatError, Region:no-colon, Addr:1234"},
      {"three", "RuvoAddrFormatError, Region:three, Addr:1:2:3"},
      {"letters", "RuvoAddrFormatError, Region:letters, Addr:a:2"},
      {"empty-cmd", "RuvoAddrFormatError, Region:empty-cmd, Addr:1:"},
      {"blank", "RuvoAddrFormatError, Region:blank, Addr:"},
      {"too-big", "RuvoAddrFormatError, Region:too-big, Addr:1:99999999999"},
      {"spaced", "RuvoAddrFormatError, Region:spaced, Addr: 1:2"},
  };
  // Both lookups resolve the region through the same private Route step, so a row must give the
  // same text from either.
  for (const Row& r : rows) {
    auto one = f.addressing->GenRuvoAddrByRegion(r.region);
    ASSERT_FALSE(one.has_value()) << r.region;
    EXPECT_EQ(one.error().Text(), r.want);
    auto all = f.addressing->GenerateAllByRegion(r.region);
    ASSERT_FALSE(all.has_value()) << r.region;
    EXPECT_EQ(all.error().Text(), r.want);
  }
  // Seven malformed ids times two lookups make 14. The two "eu-none" rows add nothing, since a
  // region absent from the map is returned as an error without a log line.
  EXPECT_EQ(f.sink->Count("GetVaboClientFromRuvoException"), 14u);  // each format error, both lookups
  // Route fails before the route service is asked, so the consumer sees no request for any of the
  // rows.
  EXPECT_TRUE(f.consumer->Lookups().empty());
}

TEST(RuvoAddressing, RouteServiceErrorsAreLoggedAndReturned) {
  Fixture f;
  const cx_common::Error down(ErrorKind::kUnavailable, "registry unreachable");
  // The failure comes from the consumer itself, after the region and its route id have been
  // accepted. It must reach the caller unchanged, hence the comparison of whole errors below.
  f.consumer->SetLookupError("64:65536", down);
  auto one = f.addressing->GenRuvoAddrByRegion("ap-east");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), down);
  auto all = f.addressing->GenerateAllByRegion("ap-east");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), down);
  EXPECT_EQ(f.sink->Count("GetVaboClientFromRuvoException"), 2u);
  // An address never handed out has no permit and no report.
  EXPECT_FALSE(f.addressing->RuvoQpsTake("10.0.0.1:8001"));
  f.addressing->UpdateSvr("10.0.0.1:8001", kCallSucceeded, 3);
  // One warning from the refused permit and one from the dropped report: the failed lookups
  // returned before Admit, so the table is still empty.
  EXPECT_EQ(f.sink->Count("addr has no control"), 2u);
  EXPECT_TRUE(f.consumer->CallResults().empty());
}

TEST(RuvoAddressing, ElevenPermitsAtTenPerSecondTakeOneSecondAndAddressesDoNotWaitForEachOther) {
  Fixture f(OpenConf(10));
  auto addrs = f.addressing->GenerateAllByRegion("ap-east");
  ASSERT_TRUE(addrs.has_value() && addrs->size() == 2u);
  const auto start = f.clock->Now();
  // The first permit is due at once and the next ten follow at 1 s / 10 = 100 ms each, so eleven
  // permits take 1 s, not 1.1 s.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(f.addressing->RuvoQpsTake((*addrs)[0]));
  EXPECT_EQ(f.clock->Now() - start, 1s);
  EXPECT_EQ(f.clock->Sleeps(), std::vector<cx_common::Duration>(10, 100ms));
  // Emptied so that the checks below see just the waits of the permits that follow.
  f.clock->ClearSleeps();
  // The other address has a limiter of its own: its first permit is due at once.
  ASSERT_TRUE(f.addressing->RuvoQpsTake((*addrs)[1]));
  EXPECT_TRUE(f.clock->Sleeps().empty());
  // A later lookup of the same address keeps the first entry, and so the spacing.
  ASSERT_TRUE(f.addressing->GenRuvoAddrByRegion("ap-east").has_value());  // hands out 10.0.0.1 again
  ASSERT_TRUE(f.addressing->RuvoQpsTake((*addrs)[0]));
  // The clock has stood still since the eleventh permit, so the next one is due 100 ms later. A
  // fresh limiter would have granted it without a sleep.
  EXPECT_EQ(f.clock->Sleeps(), std::vector<cx_common::Duration>{100ms});
}

TEST(RuvoAddressing, ElevenPermitsAtTenPerSecondOnTheRealClock) {
  Fixture f(OpenConf(10), cx_common::SystemClock());
  auto addr = f.addressing->GenRuvoAddrByRegion("ap-east");
  ASSERT_TRUE(addr.has_value());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(f.addressing->RuvoQpsTake(*addr));
  const auto took = std::chrono::steady_clock::now() - start;
  // Ten gaps of 100 ms are 1 s in theory; the bound leaves 50 ms for clock and timer inaccuracy.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s);  // generous: a loaded machine with sanitizers
}

TEST(RuvoAddressing, ReportsGoToTheServerTheAddressCameFrom) {
  Fixture f;
  auto addrs = f.addressing->GenerateAllByRegion("ap-east");
  ASSERT_TRUE(addrs.has_value());
  // Reported in the reverse of the listed order, so a report that ignored its address and went to
  // the first server would show up.
  f.addressing->UpdateSvr("10.0.0.2:8002", kCallFailed, 250);
  f.addressing->UpdateSvr("10.0.0.1:8001", kCallSucceeded, 12);
  const auto got = f.consumer->CallResults();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].host, "10.0.0.2");
  // The sign of the code decides the status: -1 becomes a failure and 1 a success, while the code
  // itself is passed on as retCode.
  EXPECT_EQ(got[0].status, vestrel::api::kRetFail);
  EXPECT_EQ(got[0].delay, 250ms);
  EXPECT_EQ(got[1].host, "10.0.0.1");
  EXPECT_EQ(got[1].status, vestrel::api::kRetSuccess);
  EXPECT_EQ(got[1].retCode, 1);
  // A report the route service refuses is logged; the caller's call stands.
  f.consumer->Destroy();
  // The consumer was destroyed behind Api's back, so Api still holds it and the refusal comes from
  // the consumer's own report call, not from the check for a closed handle.
  f.addressing->UpdateSvr("10.0.0.1:8001", kCallSucceeded, 1);
  EXPECT_EQ(f.sink->Count("UpdateSvr StatUpdate error"), 1u);
}

TEST(RuvoAddressing, PermitsFromManyTasksShareOneLimiterPerAddress) {
  Fixture f(OpenConf(1000));
  auto addrs = f.addressing->GenerateAllByRegion("ap-east");
  ASSERT_TRUE(addrs.has_value());
  std::atomic<int> granted{0};
  {
    // The threads are joined when this block ends and the vector is destroyed, so the totals below
    // are read after the last permit and report.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Even and odd tasks use different addresses: four tasks of 25 permits share each
          // limiter, 100 permits per address and 200 in all.
          if (f.addressing->RuvoQpsTake((*addrs)[t % 2])) ++granted;
          f.addressing->UpdateSvr((*addrs)[t % 2], kCallSucceeded, 1);
        }
      });
    }
  }
  EXPECT_EQ(granted.load(), 200);
  EXPECT_EQ(f.consumer->CallResults().size(), 200u);
}

TEST(RuvoAddressing, WithAddressingOffPermitsGrantAndReportsGoNowhere) {
  conf::RuvoConfig off = OpenConf();
  off.Open = false;
  // A rate of 0 is accepted here because Qps is checked only when Open is set.
  off.Qps = 0;
  Fixture f(off);
  ASSERT_TRUE(f.addressing);
  EXPECT_FALSE(f.addressing->Open());
  for (const char* addr : {"10.0.0.1:8001", "", "anything"}) {
    EXPECT_TRUE(f.addressing->RuvoQpsTake(addr));
    f.addressing->UpdateSvr(addr, kCallFailed, 5);
  }
  EXPECT_TRUE(f.consumer->CallResults().empty());
  EXPECT_TRUE(f.clock->Sleeps().empty());
  EXPECT_FALSE(f.addressing->GenRuvoAddrByRegion("ap-east").has_value());
  EXPECT_TRUE(f.consumer->Lookups().empty());
  // With addressing off, both calls return before they search the table, so even unknown addresses
  // cause no warning.
  EXPECT_EQ(f.sink->Count("addr has no control"), 0u);

  // The process's own, never switched on.
  auto sink = std::make_shared<testing_support::LogSink>();
  // No InitOptions are needed: with Open off, InitRuvo returns before it would make a
  // route-service handle.
  ASSERT_TRUE(InitRuvo(off, cx_logger::NewConsoleLogger(sink)).has_value());
  EXPECT_EQ(Route(), nullptr);
  EXPECT_TRUE(RuvoQpsTake("10.0.0.1:8001"));
  UpdateSvr("10.0.0.1:8001", kCallFailed, 5);
  EXPECT_FALSE(GenerateAllByRegion("ap-east").has_value());
  EXPECT_TRUE(sink->Text().empty());
}

TEST(RuvoAddressing, StartUpRefusesOpenWithoutARateOrWithoutAHandle) {
  auto sink = std::make_shared<testing_support::LogSink>();
  const cx_logger::Logger log = cx_logger::NewConsoleLogger(sink);
  auto consumer = std::make_shared<testing_vestrel::Consumer>();
  // Counts the handles made, to show that a bad rate is refused before the registry is touched.
  int made = 0;
  InitOptions withStandin{[&]() -> cx_common::Result<ApiPtr> {
                            ++made;
                            return Api::New(consumer);
                          },
                          nullptr};
  for (int64_t qps : {0, -5}) {
    auto st = InitRuvo(OpenConf(qps), log, withStandin);
    ASSERT_FALSE(st.has_value()) << qps;
    EXPECT_EQ(st.error().Text(), "ruvoConf: Qps must be at least 1 when Open is set, got " + std::to_string(qps));
    // Make checks the rate itself as well, for callers that do not come through InitRuvo.
    EXPECT_FALSE(Addressing::Make(OpenConf(qps), Api::New(consumer), log).has_value());
  }
  EXPECT_EQ(made, 0);
  EXPECT_EQ(Route(), nullptr);

  // A handle that cannot be made.
  InitOptions failing{[]() -> cx_common::Result<ApiPtr> { return cx_common::Fail(ErrorKind::kUnavailable, "boom"); },
                      nullptr};
  auto st = InitRuvo(OpenConf(), log, failing);
  ASSERT_FALSE(st.has_value());
  // InitRuvo puts its own prefix before the reason and keeps the kind of the error.
  EXPECT_EQ(st.error().Text(), "GetVaboClientFromRuvoException:boom");
  EXPECT_EQ(Route(), nullptr);

  // With a handle: the process's addressing is on and the package functions use it.
  consumer->SetInstances("Production", "64:65536", {{"10.0.0.9", 80}});
  ASSERT_TRUE(InitRuvo(OpenConf(), log, withStandin).has_value());
  ASSERT_NE(Route(), nullptr);
  auto addr = GenRuvoAddrByRegion("ap-east");
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(*addr, "10.0.0.9:80");
  EXPECT_TRUE(RuvoQpsTake(*addr));
  // While addressing is on, an address that no lookup handed out gets no permit; while it is off,
  // the same call answers true.
  EXPECT_FALSE(RuvoQpsTake("10.0.0.8:80"));
  UpdateSvr(*addr, kCallFailed, 9);
  ASSERT_EQ(consumer->CallResults().size(), 1u);
  EXPECT_EQ(consumer->CallResults()[0].status, vestrel::api::kRetFail);
  // Switched off again, as a later start-up of the same process would find it.
  conf::RuvoConfig off;
  ASSERT_TRUE(InitRuvo(off, log).has_value());
  EXPECT_EQ(Route(), nullptr);
}

TEST(RuvoAddressing, StartUpSwitchesTheOlderRegistryLoggersOffWhetherAddressingIsOnOrNot) {
  const cx_logger::Logger log = cx_logger::NewConsoleLogger(std::make_shared<testing_support::LogSink>());
  auto consumer = std::make_shared<testing_vestrel::Consumer>();
  InitOptions withStandin{[&]() -> cx_common::Result<ApiPtr> { return Api::New(consumer); }, nullptr};
  conf::RuvoConfig off;
  for (const conf::RuvoConfig& c : {off, OpenConf()}) {
    // Set to another level before each round, so the check cannot pass on the value left by the
    // round before.
    ASSERT_TRUE(vestrel::api::SetLoggersLevel(vestrel::api::kLoggerLevelOff - 2).has_value());
    ASSERT_TRUE(InitRuvo(c, log, withStandin).has_value());
    EXPECT_EQ(vestrel::api::LoggersLevel(), vestrel::api::kLoggerLevelOff) << "open: " << c.Open;
  }
  // The last round switched addressing on; it must not stay on for the tests that follow.
  CloseRuvo();
}

TEST(RuvoAddressing, ShutdownDestroysTheRouteServiceClientOnceAndSwitchesAddressingOff) {
  const cx_logger::Logger log = cx_logger::NewConsoleLogger(std::make_shared<testing_support::LogSink>());
  auto consumer = std::make_shared<testing_vestrel::Consumer>();
  consumer->SetInstances("Production", "64:65536", {{"10.0.0.9", 80}});
  InitOptions withStandin{[&]() -> cx_common::Result<ApiPtr> { return Api::New(consumer); }, nullptr};
  ASSERT_TRUE(InitRuvo(OpenConf(), log, withStandin).has_value());
  // This reference keeps the Addressing object alive after CloseRuvo has cleared the process's
  // own.
  RouteServicePtr held = Route();  // a client of the addresses made before the shutdown
  ASSERT_NE(held, nullptr);
  auto addr = held->GenRuvoAddrByRegion("ap-east");
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();

  CloseRuvo();
  EXPECT_EQ(consumer->Destroys(), 1);
  EXPECT_EQ(Route(), nullptr);
  EXPECT_FALSE(GenRuvoAddrByRegion("ap-east").has_value());
  // What still holds the addressing gets errors, not a destroyed client's answers.
  auto late = held->GenRuvoAddrByRegion("ap-east");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("closed"), std::string::npos) << late.error().Text();
  // The address still has its entry in the table, so the report gets as far as its server and is
  // refused there, with a warning instead of an error to the caller.
  held->UpdateSvr(*addr, kCallSucceeded, 1);
  EXPECT_TRUE(consumer->CallResults().empty());
  CloseRuvo();
  // The second CloseRuvo finds no process addressing and therefore nothing to destroy.
  EXPECT_EQ(consumer->Destroys(), 1);
}

}  // namespace
}  // namespace worker::ruvo
