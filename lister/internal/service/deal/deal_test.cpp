/*
 * Checks the limit policy and the decoder of "ListerIp" and "LimitAgentSpeed" through their
 * results and, for the policy, through its log lines. The main test walks a table: each row fills
 * a new Task with plain limits and a rule text, stands the clock at a local time of day and
 * compares both limits. Periods and Period build the rule's JSON, so a row shows little more than
 * what sets it apart.
 */
#include "lister/internal/service/deal/deal.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "testing/support/log_sink.h"

namespace lister::service::deal {
namespace {

// A clock standing at one local time of day on 2026-03-10.
class AtClock final : public cx_common::Clock {
 public:
  AtClock(int h, int m, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 126 and 2 give March 2026.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Minus one lets mktime find out whether daylight saving time holds on that date; a fixed
    // value could shift the hour in some time zones.
    tm.tm_isdst = -1;
    // mktime reads the fields in the process's own time zone, as the periods are local times too;
    // the rows therefore hold in whatever zone the test runs.
    wall_ = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  cx_common::TimePoint Now() const override { return cx_common::TimePoint{}; }
  cx_common::WallTime WallNow() const override { return wall_; }
  bool SleepUntil(const cx_common::ContextPtr&, cx_common::TimePoint) override { return false; }

 private:
  cx_common::WallTime wall_;
};

// Noon unless a row says otherwise, so rows whose rule has no periods can write {} here.
struct Hms {
  int h = 12, m = 0, s = 0;
};

// `others` is the inside of the JSON array: empty text gives an empty list, and a caller joins two
// periods with a comma. The default pair 7 and 70 differs from the periods' figures and from 3000
// and 2000, so a result tells which source decided.
std::string Periods(const std::string& others, const std::string& def = R"({"QPSLimit":7,"MbpsLimit":70})") {
  return R"({"isLimitSpeed":true,"limitSpeedType":"timePeriod","timePeriodSpeedLimit":{"others":[)" + others +
         R"(],"default":)" + def + "}}";
}
// The times are pasted in unchecked, which lets a row pass a malformed one such as "08:00" or
// "25:00:00".
std::string Period(const std::string& from, const std::string& to, int qps, int mbps) {
  return R"({"startTime":")" + from + R"(","endTime":")" + to + R"(","QPSLimit":)" + std::to_string(qps) +
         R"(,"MbpsLimit":)" + std::to_string(mbps) + "}";
}

TEST(LimitPolicyTest, RequestRateAndBandwidthAtTheMomentOfTheCall) {
  constexpr int64_t kM = 1000000;
  const NoLimitDefaults defaults{3000, 2000};
  // `speedLimit` is the record's plain figure in bytes per second, while `bits` is the expected
  // answer: 13107200 comes back as 104857600. A rule's Mbps count in millions instead, so 100
  // becomes 100000000.
  struct Case {
    std::string name;
    int64_t qpsLimit, speedLimit;
    std::string info;
    Hms now;
    int64_t qps, bits;
  };
  // Both ends are expected to lie outside the period: 08:00:00 and 18:00:00 get the default rate
  // 7, 08:00:01 and 17:59:59 get 40.
  const std::string day = Period("08:00:00", "18:00:00", 40, 400);
  // A rule text that is present displaces the plain limits even when it is off or unreadable: with
  // 200 set, those rows expect 3000. Within a pair, Mbps 0 beside a rate of 50 gives 50 Mbps, and
  // Mbps -1 gives the no-limit default of 2000.
  const std::vector<Case> cases = {
      {"no rule, no limits", 0, 0, "", {}, 3000, 2000 * kM},
      {"no rule, plain limits", 200, 131072 * 100, "", {}, 200, 131072LL * 100 * 8},
      {"no rule, negative rate", -1, 0, "", {}, 3000, 2000 * kM},
      {"not JSON", 200, 5, "{not json", {}, 3000, 2000 * kM},
      {"a number as text", 200, 5, R"({"isLimitSpeed":"true"})", {}, 3000, 2000 * kM},
      {"limiting off", 200, 5, R"({"isLimitSpeed":false,"limitSpeedType":"global","globalSpeedLimit":{"QPSLimit":50,"MbpsLimit":100}})",
       {}, 3000, 2000 * kM},
      {"global", 0, 0, R"({"isLimitSpeed":true,"limitSpeedType":"global","globalSpeedLimit":{"QPSLimit":50,"MbpsLimit":100}})",
       {}, 50, 100 * kM},
      {"keys without regard to case", 0, 0,
       R"({"ISLIMITSPEED":true,"LimitSpeedType":"global","GlobalSpeedLimit":{"qpslimit":50,"mbpslimit":100},"extra":1})", {}, 50,
       100 * kM},
      {"global, rate stands in for bandwidth", 0, 0,
       R"({"isLimitSpeed":true,"limitSpeedType":"global","globalSpeedLimit":{"QPSLimit":50,"MbpsLimit":0}})", {}, 50, 50 * kM},
      {"global, both 0", 0, 0, R"({"isLimitSpeed":true,"limitSpeedType":"global","globalSpeedLimit":{"QPSLimit":0,"MbpsLimit":0}})",
       {}, 3000, 2000 * kM},
      {"global, Mbps -1", 0, 0, R"({"isLimitSpeed":true,"limitSpeedType":"global","globalSpeedLimit":{"QPSLimit":50,"MbpsLimit":-1}})",
       {}, 50, 2000 * kM},
      {"type is case-sensitive", 0, 0, R"({"isLimitSpeed":true,"limitSpeedType":"Global","globalSpeedLimit":{"QPSLimit":50,"MbpsLimit":100}})",
       {}, 3000, 2000 * kM},
      {"inside a period", 0, 0, Periods(day), {12, 0, 0}, 40, 400 * kM},
      {"at its start exactly", 0, 0, Periods(day), {8, 0, 0}, 7, 70 * kM},
      {"one second after its start", 0, 0, Periods(day), {8, 0, 1}, 40, 400 * kM},
      {"one second before its end", 0, 0, Periods(day), {17, 59, 59}, 40, 400 * kM},
      {"at its end exactly", 0, 0, Periods(day), {18, 0, 0}, 7, 70 * kM},
      {"across midnight never holds", 0, 0, Periods(Period("22:00:00", "06:00:00", 40, 400)), {23, 0, 0}, 7, 70 * kM},
      {"across midnight, early hours", 0, 0, Periods(Period("22:00:00", "06:00:00", 40, 400)), {1, 0, 0}, 7, 70 * kM},
      {"unparsable time skipped, next applies", 0, 0,
       Periods(Period("08:00", "18:00:00", 40, 400) + "," + Period("09:00:00", "13:00:00", 41, 410)), {12, 0, 0}, 41, 410 * kM},
      {"unparsable time skipped, default applies", 0, 0, Periods(Period("08:00:00", "25:00:00", 40, 400)), {12, 0, 0}, 7, 70 * kM},
      {"overlapping, first in list decides", 0, 0,
       Periods(Period("09:00:00", "13:00:00", 41, 410) + "," + day), {12, 0, 0}, 41, 410 * kM},
      {"empty list, default pair", 0, 0, Periods(""), {12, 0, 0}, 7, 70 * kM},
      {"period Mbps -1", 0, 0, Periods(Period("08:00:00", "18:00:00", 40, -1)), {12, 0, 0}, 40, 2000 * kM},
      {"period Mbps 0, rate stands in", 0, 0, Periods(Period("08:00:00", "18:00:00", 40, 0)), {12, 0, 0}, 40, 40 * kM},
      {"period both 0", 0, 0, Periods(Period("08:00:00", "18:00:00", 0, 0)), {12, 0, 0}, 3000, 2000 * kM},
      {"default both 0", 0, 0, Periods("", R"({"QPSLimit":0,"MbpsLimit":0})"), {12, 0, 0}, 3000, 2000 * kM},
      {"default Mbps -1", 0, 0, Periods("", R"({"QPSLimit":9,"MbpsLimit":-1})"), {12, 0, 0}, 9, 2000 * kM},
      {"no default given", 0, 0, R"({"isLimitSpeed":true,"limitSpeedType":"x"})", {12, 0, 0}, 3000, 2000 * kM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::task::Task task;
    // The record has no store in this test: the setters keep the value and report the missing store.
    (void)task.SetId("job-1");
    (void)task.SetQpsLimit(c.qpsLimit);
    (void)task.SetSpeedLimit(c.speedLimit);
    (void)task.SetSpeedLimitInfo(c.info);
    auto clock = std::make_shared<AtClock>(c.now.h, c.now.m, c.now.s);
    CroServiceDeal deal(cx_logger::Logger::Nop(), defaults, clock);
    EXPECT_EQ(deal.GetQpsLimit(task), c.qps);
    EXPECT_EQ(deal.GetSpeedLimit(task), c.bits);
  }
}

// With neither limits nor a rule set, both answers come from the defaults passed in. The unusual 5
// and 7 would expose a policy that had 3000 and 2000 built in.
TEST(LimitPolicyTest, ConfiguredDefaultsStandForNoLimit) {
  models::task::Task task;
  (void)task.SetId("job-2");  // no store in this test
  auto clock = std::make_shared<AtClock>(12, 0, 0);
  CroServiceDeal deal(cx_logger::Logger::Nop(), NoLimitDefaults{5, 7}, clock);
  EXPECT_EQ(deal.GetQpsLimit(task), 5);
  EXPECT_EQ(deal.GetSpeedLimit(task), 7 * 1000000);
}

TEST(LimitPolicyTest, ErrorsAreLoggedWithTheJob) {
  auto sink = std::make_shared<testing_support::LogSink>();
  models::task::Task task;
  (void)task.SetId("job-3");  // no store in this test
  (void)task.SetSpeedLimitInfo(Periods(Period("08:00", "18:00:00", 1, 1)));
  auto clock = std::make_shared<AtClock>(12, 0, 0);
  CroServiceDeal deal(cx_logger::NewConsoleLogger(sink), NoLimitDefaults{}, clock);
  // "08:00" lacks its seconds, so the only period is skipped and the default pair's 7 is answered.
  EXPECT_EQ(deal.GetQpsLimit(task), 7);
  EXPECT_EQ(sink->Count("SpeedLimitInfo parse err"), 1u);
  EXPECT_EQ(sink->Count("speed limit is on, but this time period no limit , use default"), 1u);
  EXPECT_EQ(sink->Count("GetQpsLimit Result"), 1u);
  (void)task.SetSpeedLimitInfo("[]");
  // An array is valid JSON but no rule object, so the no-limit default of 2000 Mbps applies.
  EXPECT_EQ(deal.GetSpeedLimit(task), 2000 * 1000000LL);
  // The sink is not emptied between the calls; 2 means one further error.
  EXPECT_EQ(sink->Count("SpeedLimitInfo parse err"), 2u);
}

TEST(AgentListerAndSpeedTest, Decoding) {
  auto none = GetAgentListerAndSpeed("");
  ASSERT_TRUE(none);
  // The result has two layers: the outer one tells an error, the inner one tells that there was
  // nothing to decode.
  EXPECT_FALSE(none->has_value());
  auto ok = GetAgentListerAndSpeed(R"({"listerip":"10.0.0.1","LimitAgentSpeed":"300","other":[1]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->AgentListerIp, "10.0.0.1");
  EXPECT_EQ((*ok)->AgentSpeed, "300");
  // A number where text is expected, text that is not JSON, and an array in place of the object
  // must each give an error, not an empty value.
  for (std::string bad : {R"({"ListerIp":"a","LimitAgentSpeed":300})", "not json", "[1]", R"({"ListerIp":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GetAgentListerAndSpeed(bad));
  }
}

}  // namespace
}  // namespace lister::service::deal
