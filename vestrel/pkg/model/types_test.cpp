/*
 * Pins the numbers and texts that the model types use for events, API operations, delay ranges,
 * keys and plugins, so that a changed table entry shows up as a failed comparison. Event and
 * operation tables exist in a current and an older version, and the tests read both to show where
 * they differ. Lookups outside a table are tested too: they answer with a fixed text or with no
 * value. The last test sends events through a handler to show how a payload is unpacked.
 */
#include "vestrel/pkg/model/types.h"

#include <gtest/gtest.h>

namespace vestrel::model {
namespace {

TEST(EventTypes, TextsBothWaysPerVersion) {
  const Tables& cur = Tables::Of(Version::kCurrent);
  const Tables& old = Tables::Of(Version::kOlder);
  EXPECT_NE(&cur, &old);
  EXPECT_EQ(cur.VersionText(), "2.5.12");
  EXPECT_EQ(old.VersionText(), "0.10.3");

  struct Case {
    EventType type;
    const char* text;
  };
  const Case known[] = {{8193, "instance"},    {8194, "routing"},  {8195, "rate_limiting"},
                        {8196, "mesh_config"}, {8197, "services"}, {8198, "mesh"}};
  for (const Case& c : known) {
    // Both versions must agree on these six pairs in both directions; 8199 and 8200 differ and are
    // compared apart below.
    for (const Tables* t : {&cur, &old}) {
      EXPECT_EQ(t->EventTypeString(c.type), c.text);
      EXPECT_EQ(t->EventTypeFromString(c.text), c.type);
    }
  }
  EXPECT_EQ(cur.EventTypeString(8199), "dynamic_weight_query");
  EXPECT_EQ(cur.EventTypeString(8200), "dynamic_weight_report");
  EXPECT_EQ(cur.EventTypeFromString("dynamic_weight_report"), 8200u);
  // The older client has no dynamic weight.
  EXPECT_EQ(old.EventTypeString(8199), "unknown");
  EXPECT_EQ(old.EventTypeString(8200), "unknown");
  EXPECT_EQ(old.EventTypeFromString("dynamic_weight_query"), std::nullopt);

  // 8192 and 8201 sit just outside the current range of 8193 to 8200, so an off-by-one bound fails
  // here.
  for (EventType unknown : {0u, 8192u, 8201u, 0xffffffffu}) {
    EXPECT_EQ(cur.EventTypeString(unknown), "unknown") << unknown;
    EXPECT_EQ(EventTypeString(unknown), "unknown") << unknown;
  }
  EXPECT_EQ(cur.EventTypeFromString("unknown"), std::nullopt) << "the reverse table has the eight texts only";
  // The reverse lookup is case-sensitive.
  EXPECT_EQ(cur.EventTypeFromString("Instance"), std::nullopt);
}

TEST(ApiTables, OperationsAndDelayRanges) {
  const Tables& cur = Tables::Of(Version::kCurrent);
  const Tables& old = Tables::Of(Version::kOlder);
  // The maximum is one past the last operation: 13 itself has an empty name below.
  EXPECT_EQ(cur.ApiOperationMax(), 13);
  EXPECT_EQ(old.ApiOperationMax(), 12);
  EXPECT_EQ(cur.ApiOperationString(ApiGetOneInstance), "Consumer::GetOneInstance");
  EXPECT_EQ(cur.ApiOperationString(ApiGetQuota), "Limit::GetQuota");
  EXPECT_EQ(cur.ApiOperationString(ApiUpdateServiceCallResult), "Consumer::UpdateServiceCallResult");
  EXPECT_EQ(cur.ApiOperationString(ApiReportDynamicWeight), "Provider::ReportDynamicWeight");
  EXPECT_EQ(old.ApiOperationString(ApiGetMesh), "Consumer::GetMesh");
  EXPECT_EQ(old.ApiOperationString(ApiReportDynamicWeight), "");
  EXPECT_EQ(cur.ApiOperationString(13), "");
  EXPECT_EQ(cur.ApiOperationString(-1), "");

  const char* ranges[] = {"[0ms,50ms)", "[50ms,100ms)", "[100ms,150ms)", "[150ms,200ms)", "[200ms,)"};
  // Ranges are half-open, so 50ms belongs to the second one. ApiDelayMax also bounds the index
  // into the array above, which has five entries.
  for (int i = 0; i < ApiDelayMax; ++i) EXPECT_EQ(ApiDelayRangeString(i), ranges[i]);
  EXPECT_EQ(ApiDelayRangeString(ApiDelayMax), "");
}

TEST(Keys, TextForms) {
  // The percent sign and braces in the service name must come out verbatim, which fails if a name
  // is ever used as a format string.
  ServiceKey svc{"Test", "a%s{}"};
  EXPECT_EQ(svc.String(), "{namespace: \"Test\", service: \"a%s{}\"}");
  ServiceEventKey ev{svc, EventRouting};
  EXPECT_EQ(ev.String(), "{namespace: \"Test\", service: \"a%s{}\", event: routing}");
  ServiceEventKey dyn{svc, EventDynamicWeightQuery};
  EXPECT_EQ(dyn.String(), "{namespace: \"Test\", service: \"a%s{}\", event: dynamic_weight_query}");
  // The key holds only the event number; the version passed in picks the table that turns it into
  // text.
  EXPECT_EQ(dyn.String(Version::kOlder), "{namespace: \"Test\", service: \"a%s{}\", event: unknown}");
  InstanceKey inst{svc, "10.0.0.1", 8080};
  EXPECT_EQ(inst.String(), "{service: {namespace: \"Test\", service: \"a%s{}\"}, host: 10.0.0.1, port: 8080}");
  // With equal namespaces the service name decides the order.
  EXPECT_LT((ServiceKey{"a", "b"}), (ServiceKey{"a", "c"}));
}

TEST(NotifyTrigger, ClearResetsEveryFlag) {
  // The flags are given by position, so a flag added to the struct needs another true here to be
  // covered.
  NotifyTrigger t{true, true, true, true, true, true, true};
  t.Clear();
  EXPECT_EQ(t, NotifyTrigger{});
  EXPECT_FALSE(t.EnableMesh);
  EXPECT_FALSE(t.EnableDstInstances);
}

TEST(PluginTypes, TextsAndLoadOrder) {
  struct Case {
    PluginType type;
    const char* text;
  };
  const Case cases[] = {{4096, "TypePluginBase"}, {4097, "serverConnector"}, {4098, "localRegistry"},
                        {4099, "serviceRouter"},  {4100, "loadBalancer"},    {4101, "outlierDetector"},
                        {4102, "circuitBreaker"}, {4103, "weightAdjuster"},  {4104, "statReporter"},
                        {4105, "alarmReporter"},  {4112, "rateLimiter"},     {4113, "subScribe"}};
  for (const Case& c : cases) EXPECT_EQ(PluginTypeString(c.type), c.text) << c.type;
  // The numbering jumps from 4105 to 4112, and the gap has empty names.
  for (PluginType unused = 4106; unused <= 4111; ++unused) EXPECT_EQ(PluginTypeString(unused), "") << unused;
  EXPECT_EQ(PluginTypeString(4095), "");
  EXPECT_EQ(PluginTypeString(4114), "");

  // The order counts, not just the members: 4098 comes after 4105, and the base type 4096 is
  // absent.
  const std::vector<PluginType> loaded(LoadedPluginTypes.begin(), LoadedPluginTypes.end());
  EXPECT_EQ(loaded, (std::vector<PluginType>{4097, 4099, 4100, 4101, 4102, 4103, 4104, 4105, 4098, 4112, 4113}));
}

TEST(PluginEvents, NumbersAndHandler) {
  EXPECT_EQ(OnInstanceLocalValueCreated, 32769);
  EXPECT_EQ(OnServiceDeleted, 32773);
  EXPECT_EQ(OnRateLimitWindowDeleted, 32777);
  ServiceEventObject obj{{{"ns", "svc"}, EventInstances}, {}, std::any(3), {}};
  PluginEvent ev{OnServiceUpdated, obj};
  int seen = 0;
  PluginEventHandler h{[&](const PluginEvent& e) -> cx_common::Status {
    // The pointer form of any_cast gives null for another payload type, where the reference form
    // would throw.
    const auto* o = std::any_cast<ServiceEventObject>(&e.EventObject);
    if (o == nullptr) return cx_common::Fail("no service event");
    seen = std::any_cast<int>(o->NewValue);
    return cx_common::Ok();
  }};
  EXPECT_TRUE(h.Callback(ev).has_value());
  EXPECT_EQ(seen, 3);
  // An int payload is no ServiceEventObject, so the handler takes its failure path.
  EXPECT_FALSE(h.Callback(PluginEvent{OnContextStarted, std::any(1)}).has_value());
}

}  // namespace
}  // namespace vestrel::model
