/*
 * Pins down the numbers and texts that statistics records expose: delay buckets, return codes,
 * gauge defaults, valid kinds, the watch event kind and the messages of request validation.
 * Boundary values are run through tables of cases, and several checks go through a base-class
 * reference to confirm that the overrides are reached.
 */
#include "vestrel/pkg/model/statistics.h"

#include <gtest/gtest.h>

#include "vestrel/pkg/model/model_testing.h"

namespace vestrel::model {
namespace {

using namespace std::chrono_literals;

TEST(APICallResult, DelayBuckets) {
  struct Case {
    cx_common::Duration delay;
    ApiDelayRange want;
  };
  // The pairs around each edge show that a bucket includes its lower bound: 49,999,999 ns is still
  // 0 while 50 ms is 1, and 199,999,999 ns is still 3 while 200 ms is 4.
  const Case cases[] = {
      {0ms, 0},       {49ms, 0},    {49'999'999ns, 0}, {50ms, 1},   {99ms, 1},        {100ms, 2},
      {150ms, 3},     {199'999'999ns, 3},              {200ms, 4},  {5s, 4},          {24h, 4},
      {-3ms, 0},  // a clock step backwards is not a bucket below the first
  };
  for (const Case& c : cases) {
    APICallResult r(ApiGetOneInstance);
    r.SetSuccess(c.delay);
    EXPECT_EQ(r.GetDelayRange(), c.want) << c.delay.count();
    // The free function and the record must agree on the bucket.
    EXPECT_EQ(GetApiDelayRange(c.delay), c.want) << c.delay.count();
    EXPECT_EQ(r.GetDelay(), c.delay);
    EXPECT_EQ(r.GetRetStatus(), RetSuccess);
    EXPECT_EQ(r.GetRetCodeValue(), 0);
  }
}

TEST(APICallResult, FailThenDelayChangesOnlyDelayAndBucket) {
  APICallResult r(ApiGetInstances);
  r.SetFail(ErrCodeAPITimeoutError, 120ms);
  EXPECT_EQ(r.GetRetStatus(), RetFail);
  EXPECT_EQ(r.GetRetCodeValue(), 1004);
  EXPECT_EQ(r.GetDelayRange(), ApiDelayBelow150);
  // Moves the record from bucket 2 (120 ms) to bucket 0 (10 ms) while the failure status and code
  // 1004 stay.
  r.SetDelay(10ms);
  EXPECT_EQ(r.GetRetStatus(), RetFail);
  EXPECT_EQ(r.GetRetCodeValue(), 1004);
  EXPECT_EQ(r.GetAPI(), ApiGetInstances);
  EXPECT_EQ(r.GetDelay(), 10ms);
  EXPECT_EQ(r.GetDelayRange(), ApiDelayBelow50);

  r.SetSuccess(60ms);
  EXPECT_EQ(r.GetRetStatus(), RetSuccess);
  EXPECT_EQ(r.GetRetCodeValue(), 0) << "success clears the code";
}

TEST(APICallResult, RetCodeCopyAndGaugeDefaults) {
  APICallResult r(ApiRegister);
  r.SetFail(ErrCodeAPIInvalidArgument, 1ms);
  ErrCode copy = r.GetRetCode();
  EXPECT_EQ(copy, 1001);
  copy = 1005;
  EXPECT_EQ(r.GetRetCodeValue(), 1001);

  // Read through the interface, the record answers its own API name but falls back to the defaults
  // for what it does not override.
  const InstanceGauge& g = r;
  EXPECT_EQ(g.GetAPI(), ApiRegister);
  EXPECT_EQ(g.GetPort(), -1);
  EXPECT_EQ(g.GetRequestCount(), 0);
  EXPECT_EQ(g.GetCalledInstance(), nullptr);
  EXPECT_EQ(g.GetCircuitBreakerStatus(), nullptr);
  EXPECT_EQ(g.GetHost(), "");
  EXPECT_EQ(g.GetService(), "");
  EXPECT_EQ(g.GetNamespace(), "");
  EXPECT_TRUE(g.Validate().has_value());

  const EmptyInstanceGauge empty;
  // 13 and 5 are one past the last real operation (12) and delay range (4), so a default gauge
  // cannot be mistaken for a real value.
  EXPECT_EQ(empty.GetAPI(), 13);
  EXPECT_EQ(empty.GetDelayRange(), 5);
  EXPECT_EQ(empty.GetRetStatus(), RetFail);
  EXPECT_EQ(empty.GetDelay(), std::nullopt);
  EXPECT_EQ(empty.GetPort(), -1);
}

TEST(Statistics, TextsOutsideTheTablesAreEmpty) {
  const Tables& t = Tables::Of(Version::kCurrent);
  // The constant 13 is the first index beyond the current version's names, which run from 0 to 12.
  EXPECT_EQ(t.ApiOperationString(ApiOperationMax), "");
  EXPECT_EQ(ApiDelayRangeString(ApiDelayMax), "");
  EXPECT_EQ(t.ApiOperationString(ApiGetOneInstance), "Consumer::GetOneInstance");
  EXPECT_EQ(t.ApiOperationString(ApiDynamicWeight), "Provider::ReportDynamicWeight");
  EXPECT_EQ(ApiDelayRangeString(ApiDelayBelow50), "[0ms,50ms)");
  EXPECT_EQ(ApiDelayRangeString(ApiDelayOver200), "[200ms,)");
}

TEST(Statistics, ValidKindsAreZeroToEight) {
  // Goes two values beyond each end, so -2, -1, 9 and 10 must be rejected.
  for (MetricType t = -2; t <= 10; ++t) EXPECT_EQ(IsValidMetricType(t), t >= 0 && t <= 8) << t;
  // The size rules out an extra kind outside the range the loop tries.
  EXPECT_EQ(MetricTypes().size(), 9u);
}

TEST(InstanceEvent, AlwaysTheInstanceKind) {
  // An event with all three parts null still has a kind, because the kind does not depend on which
  // parts are set.
  InstanceEvent none;
  InstanceEvent full;
  full.AddEvent = std::make_shared<InstanceAddEvent>();
  full.UpdateEvent = std::make_shared<InstanceUpdateEvent>();
  full.DeleteEvent = std::make_shared<InstanceDeleteEvent>();
  InstanceEvent deleteOnly;
  deleteOnly.DeleteEvent = std::make_shared<InstanceDeleteEvent>();
  for (const InstanceEvent* e : {&none, &full, &deleteOnly}) {
    const SubScribeEvent& s = *e;
    EXPECT_EQ(s.GetSubScribeEventType(), EventInstance);
    EXPECT_EQ(s.GetSubScribeEventType(), 1);
  }
}

TEST(WatchServiceRequest, Validation) {
  using testutil::Fails;
  using testutil::OutcomeOf;
  using testutil::Passes;
  struct Case {
    ServiceKey key;
    testutil::Outcome want;
  };
  // With both parts empty, the reasons are listed in the order Validate appends them, namespace
  // first.
  const Case cases[] = {
      {{"", ""}, Fails("fail to validate WatchServiceRequest", {"namespace is empty", "service is empty"})},
      {{"ns", ""}, Fails("fail to validate WatchServiceRequest", {"service is empty"})},
      {{"", "svc"}, Fails("fail to validate WatchServiceRequest", {"namespace is empty"})},
      {{"ns", "svc"}, Passes()},
  };
  for (const Case& c : cases) {
    WatchServiceRequest r{c.key};
    EXPECT_EQ(OutcomeOf(Validate(&r)), c.want) << c.key.String();
  }
  // The cast gives the null a request type for choosing the overload. This failure carries its own
  // message and no list of reasons.
  EXPECT_EQ(OutcomeOf(Validate(static_cast<const WatchServiceRequest*>(nullptr))),
            Fails("WatchServiceRequest can not be nil"));
}

}  // namespace
}  // namespace vestrel::model
