/*
 * Checks the record functions with literal expected values: state texts, the instance difference
 * of an event, breaker transitions and log texts. The two InstanceInfo tests build real cache
 * lists from short Inst rows through List, so the functions see the instance types the cache
 * itself makes. The other two work on plain numbers and hand-filled protobuf messages. No
 * reporter, cache or connection is started, and the tests share no state.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/plugin/statreporter/serviceinfo/records_testing.h"

namespace vestrel::plugin::statreporter::serviceinfo {
namespace {

using recordtest::Inst;

// The list of an answer, as the cache builds it.
model::pb::ServiceInstancesInProtoPtr List(const std::string& revision, const std::vector<Inst>& insts) {
  return model::pb::NewServiceInstancesInProto(recordtest::Answer("svc", revision, insts), nullptr, {}, nullptr);
}

// Each case changes one aspect of a single instance, or all three at once, and compares the whole
// text. The last case differs in metadata alone and must give no text.
TEST(InstanceInfo, StateTextsOfAddedDeletedAndModifiedInstances) {
  struct Case {
    const char* what;
    Inst before, after;
    std::optional<std::string> modified;
  };
  // Rows follow the field order of Inst: id, healthy, isolate, weight, metadata. Fields left out
  // take the defaults true, false, 100 and empty, so {"a", true, false, 50} differs from {"a"} in
  // weight only.
  const std::vector<Case> cases = {
      {"health", {"a"}, {"a", false}, "healthy:true to false;isolate:false;weight:100"},
      {"isolation", {"a"}, {"a", true, true}, "healthy:true;isolate:false to true;weight:100"},
      {"weight", {"a"}, {"a", true, false, 50}, "healthy:true;isolate:false;weight:100 to 50"},
      {"all three", {"a", false, true, 0}, {"a", true, false, 20}, "healthy:false to true;isolate:true to false;weight:0 to 20"},
      {"only the metadata", {"a"}, {"a", true, false, 100, "z2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = List("r1", {c.before});
    auto after = List("r2", {c.after});
    EXPECT_EQ(getModifiedInstance(*before->GetInstances()[0], *after->GetInstances()[0]), c.modified);
  }
  auto list = List("r1", {{"a", true, false, 100}, {"b", false, true, 7}});
  EXPECT_EQ(totalInstanceInfo(*list->GetInstances()[0]), "healthy:true;isolate:false;weight:100");
  EXPECT_EQ(totalInstanceInfo(*list->GetInstances()[1]), "healthy:false;isolate:true;weight:7");
}

TEST(InstanceInfo, TheDifferenceOfAnEventByInstanceId) {
  auto before = List("r1", {{"a"}, {"b"}, {"c"}});
  auto after = List("r2", {{"a", false}, {"c", true, false, 100, "z9"}, {"d"}});
  InstancesDifference d = calculateInstancesChange(model::OnServiceUpdated, before.get(), after.get());
  EXPECT_EQ(d.oldRevision, "r1");
  EXPECT_EQ(d.newRevision, "r2");
  // The counts are the sizes of the two lists, not the number of differences.
  EXPECT_EQ(d.change.old_count(), 3u);
  EXPECT_EQ(d.change.new_count(), 3u);
  ASSERT_EQ(d.change.modified_instances_size(), 1) << "c changed its metadata only";
  EXPECT_EQ(d.change.modified_instances(0).host(), "10.0.0.1");
  EXPECT_EQ(d.change.modified_instances(0).info(), "healthy:true to false;isolate:false;weight:100");
  ASSERT_EQ(d.change.added_instances_size(), 1);
  EXPECT_EQ(d.change.added_instances(0).host(), "10.0.0.3");
  ASSERT_EQ(d.change.deleted_instances_size(), 1);
  EXPECT_EQ(d.change.deleted_instances(0).host(), "10.0.0.2");
  EXPECT_EQ(d.change.deleted_instances(0).port(), 8080u);

  InstancesDifference added = calculateInstancesChange(model::OnServiceAdded, nullptr, before.get());
  EXPECT_EQ(added.change.added_instances_size(), 3);
  EXPECT_EQ(added.change.new_count(), 3u);
  EXPECT_EQ(added.change.old_count(), 0u);
  EXPECT_EQ(added.newRevision, "r1");
  InstancesDifference deleted = calculateInstancesChange(model::OnServiceDeleted, after.get(), nullptr);
  EXPECT_EQ(deleted.change.deleted_instances_size(), 3);
  EXPECT_EQ(deleted.change.old_count(), 3u);
  // With no list after the event, the new revision stays empty and only the old one is filled.
  EXPECT_EQ(deleted.newRevision, "");
  EXPECT_EQ(deleted.oldRevision, "r2");
}

TEST(BreakerTransition, TheWholeTable) {
  struct Case {
    int current;
    std::optional<int> previous;
    std::optional<v1::StatusChange> want;  // none: invalid
  };
  const std::optional<int> none;
  // One row per current status. Open accepts a missing previous status just like Close, while
  // HalfOpen and Close need exactly one predecessor each. The last row shows that a number outside
  // 1 to 3 gives Unknown whatever came before.
  const std::vector<Case> cases = {
      {1, none, v1::CloseToOpen},       {1, 3, v1::CloseToOpen},   {1, 2, v1::HalfOpenToOpen}, {1, 1, std::nullopt},
      {2, 1, v1::OpenToHalfOpen},       {2, none, std::nullopt},   {2, 2, std::nullopt},       {2, 3, std::nullopt},
      {3, 2, v1::HalfOpenToClose},      {3, none, std::nullopt},   {3, 1, std::nullopt},       {3, 3, std::nullopt},
      {0, none, v1::Unknown},           {4, 1, v1::Unknown},       {7, 3, v1::Unknown},        {-1, 2, v1::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.current << " after " << (c.previous ? std::to_string(*c.previous) : "none"));
    auto got = createCircuitBreakNode(c.current, c.previous);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "invalid pre cb status for the current status " + std::to_string(c.current));
    }
  }
}

TEST(RecordTexts, CompactTextLeavesZeroFieldsOut) {
  v1::ServiceInfo info;
  info.set_id("x1");
  info.set_namespace_("ns");
  info.set_service("s\"q");
  info.set_routing_eliminated(true);
  auto* r = info.mutable_instances_history()->add_revision();
  // The sequence is set before the time, yet the text shows the time first: the output order is
  // fixed by the writer, not by the order of the setters.
  r->set_change_seq(2);
  r->mutable_time()->set_seconds(5);
  r->mutable_instance_change()->set_new_count(1);
  EXPECT_EQ(ServiceInfoText(info),
            "id:\"x1\" namespace:\"ns\" service:\"s\\\"q\" instances_history:{revision:{time:{seconds:5} change_seq:2 "
            "instance_change:{new_count:1}}} routing_eliminated:true");
  v1::ServiceCircuitbreak cb;
  cb.set_id("c");
  auto* h = cb.add_instance_circuitbreak();
  h->set_ip("1.2.3.4");
  h->add_changes()->set_change(v1::HalfOpenToClose);
  cb.add_recover_all()->set_change(v1::End);
  EXPECT_EQ(ServiceCircuitbreakText(cb),
            "id:\"c\" recover_all:{change:End} instance_circuitbreak:{ip:\"1.2.3.4\" changes:{change:HalfOpenToClose}}");
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::serviceinfo
