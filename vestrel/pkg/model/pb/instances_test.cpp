/*
 * Builds discover answers, largely from JSON text, wraps them and reads them back through the
 * model getters. Instance tests either go through Wrap, which supplies no local-value maker and no
 * plugins, or call NewServiceInstancesInProto directly when the local values matter. Sorting is a
 * separate step on the mutable answer, run before wrapping, because the views point into the
 * answer afterwards. Further tests pin the service-list hash, the event-type mapping and the
 * nearby ordering. The closing test lets one writer replace weights and cluster views while three
 * threads read the same list.
 */
#include "vestrel/pkg/model/pb/instances.h"

#include <thread>

#include <gtest/gtest.h>

#include "vestrel/pkg/model/pb/pb_testing.h"

namespace vestrel::model::pb {
namespace {

using testing::Answer;

// Keeps the list's own order and any duplicates, so one vector comparison checks both content and
// order.
std::vector<std::string> Ids(const ServiceInstances& list) {
  std::vector<std::string> ids;
  for (const auto& inst : list.GetInstances()) ids.push_back(inst->GetId());
  return ids;
}

// Passes the answer on as it is, unsorted, so a test that depends on id order must call
// SortInstances first. A null clock selects the system clock, and a null answer is allowed and
// gives the empty list.
ServiceInstancesInProtoPtr Wrap(const std::shared_ptr<v1::DiscoverResponse>& resp, cx_common::ClockPtr clock = nullptr) {
  return NewServiceInstancesInProto(resp, nullptr, {}, local::NewServiceLocalValue(), std::move(clock));
}

// The wire order is b, a, c, so a wrapper that ignored the sort would fail on the ids. The total
// weight is 10 + 20 + 0 = 30, since c carries no weight.
TEST(InstancesInProtoTest, SortedAnswerIsWrappedInIdOrderAndFoundById) {
  auto resp = Answer(R"({"type":"INSTANCE","service":{"name":"svc","namespace":"ns","revision":"r1"},
    "instances":[{"id":"b","host":"10.0.0.2","port":2,"weight":20},{"id":"a","host":"10.0.0.1","port":1,"weight":10},
                 {"id":"c","host":"10.0.0.3","port":3}]})");
  SortInstances(*resp);
  auto list = Wrap(resp);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_NE(list->GetInstance("b"), nullptr);
  // The lookup by id and the list must hand out the same view object, not two views of one record;
  // b sits at index 1 after sorting.
  EXPECT_EQ(list->GetInstance("b").get(), list->GetInstances()[1].get());
  EXPECT_EQ(list->GetInstance("b")->GetHost(), "10.0.0.2");
  EXPECT_EQ(list->GetInstance("zz"), nullptr);
  EXPECT_EQ(list->GetTotalWeight(), 30) << "an absent weight counts 0";
  EXPECT_EQ(list->GetRevision(), "r1");
  EXPECT_EQ(list->GetNamespace(), "ns");
  EXPECT_EQ(list->GetService(), "svc");
  EXPECT_EQ(list->GetType(), EventInstances);
  EXPECT_TRUE(list->IsInitialized());
  EXPECT_FALSE(list->IsCacheLoaded());
  EXPECT_EQ(list->GetSvcIDSet().size(), 3u);
  ASSERT_NE(list->GetServiceClusters(), nullptr);
  EXPECT_EQ(list->GetServiceClusters()->GetAllInstanceList()->size(), 3u) << "the cluster view holds every instance";
  EXPECT_EQ(list->GetInstance("a")->GetInstanceKey(), (InstanceKey{{"ns", "svc"}, "10.0.0.1", 1}));
}

// The list keeps both records in wire order, while the id map has room for one and the later
// record overwrites the earlier. List size and id-set size may therefore differ, here 2 against 1.
TEST(InstancesInProtoTest, DuplicateIdsStayInTheListAndTheLaterOneIsFound) {
  auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n"},
    "instances":[{"id":"x","host":"first"},{"id":"x","host":"second"}]})"));
  ASSERT_EQ(list->GetInstances().size(), 2u);
  EXPECT_EQ(list->GetInstances()[0]->GetHost(), "first");
  EXPECT_EQ(list->GetInstance("x")->GetHost(), "second");
  EXPECT_EQ(list->GetSvcIDSet().size(), 1u);
}

TEST(InstancesInProtoTest, AbsentAnswerGivesTheEmptyList) {
  auto list = Wrap(nullptr);
  EXPECT_FALSE(list->IsInitialized());
  EXPECT_TRUE(list->GetInstances().empty());
  EXPECT_EQ(list->GetServiceClusters(), nullptr);
  EXPECT_TRUE(list->GetMetadata().empty());
  EXPECT_EQ(list->GetTag(), "");
  // Reloading a list that has no answer must leave the cluster view null rather than publish an
  // empty one.
  list->ReloadServiceClusters();
  EXPECT_EQ(list->GetServiceClusters(), nullptr);
}

// With the switch on, the static weight is parsed from the instance metadata and the dynamic
// weight is the wire weight, 50. With it off, the static weight is the wire weight and the dynamic
// weight comes from the local value, 7. GetWeight is the wire weight either way. Text that does
// not parse gives 0, not a fallback to 50; 4294967296 is one above the 32-bit maximum, and a
// silent wrap would also give 0, so only the logged error tells the two apart.
TEST(InstancesInProtoTest, StaticAndDynamicWeightFollowTheServiceSwitch) {
  auto lines = testing::CaptureBaseLog();
  struct Case {
    const char* name;
    const char* serviceMeta;
    const char* staticWeight;
    int wantStatic;
    int wantDynamic;
    bool wantParseError;
  };
  // The local value's dynamic weight is 7, the wire weight 50.
  const Case cases[] = {
      {"switch on, 70", R"("internal-enable-dynamic-weight":"true")", "70", 70, 50, false},
      {"switch on, abc", R"("internal-enable-dynamic-weight":"true")", "abc", 0, 50, true},
      {"switch on, negative", R"("internal-enable-dynamic-weight":"true")", "-1", 0, 50, true},
      {"switch on, above 32 bits", R"("internal-enable-dynamic-weight":"true")", "4294967296", 0, 50, true},
      {"switch on, empty", R"("internal-enable-dynamic-weight":"true")", "", 0, 50, true},
      {"switch off", R"("x":"y")", "70", 50, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)lines->Take();
    auto resp = Answer(std::string(R"({"service":{"name":"s","namespace":"n","metadata":{)") + c.serviceMeta +
                       R"(}},"instances":[{"id":"i","weight":50,"metadata":{"internal-static-weight":")" + c.staticWeight +
                       R"("}}]})");
    // The value 7 differs from both 50 and 70, so the result shows which source a getter read.
    auto lv = local::NewInstanceLocalValue();
    lv->SetDynamicWeight(7);
    auto list = NewServiceInstancesInProto(resp, [&](const std::string&) { return lv; }, {}, nullptr);
    const InstancePtr inst = list->GetInstance("i");
    EXPECT_EQ(inst->GetStaticWeight(), c.wantStatic);
    EXPECT_EQ(inst->GetDynamicWeight(), c.wantDynamic);
    EXPECT_EQ(inst->GetWeight(), 50);
    // The text stops before the reason, so the wording of the parse error is not pinned. For the
    // empty weight it holds two spaces in a row, "parse  as".
    const std::string want = std::string("fail to parse ") + c.staticWeight + " as static weight, err: ";
    EXPECT_EQ(lines->Count(want), c.wantParseError ? 1 : 0);
  }
}

// The two instances are set against each other. "full" has a check message but a false flag and
// counts as checked; "bare" has a true flag but no message and does not. "full" also names another
// service and namespace, which the getters must ignore in favour of the enclosing service.
TEST(InstancesInProtoTest, InstanceGettersAndDefaultsOfAbsentWrappers) {
  auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[
    {"id":"full","service":"other","namespace":"otherns","vpc_id":"vpc","host":"h","port":80,"protocol":"grpc",
     "version":"v2","priority":3,"weight":9,"healthCheck":{"type":"HEARTBEAT"},"enableHealthCheck":false,
     "healthy":true,"isolate":true,"location":{"region":"r","zone":"z","campus":"c"},"metadata":{"k":"v"},
     "logic_set":"ls","revision":"rev"},
    {"id":"bare","enableHealthCheck":true}]})"));
  const InstancePtr f = list->GetInstance("full");
  EXPECT_EQ(f->GetVpcId(), "vpc");
  EXPECT_EQ(f->GetPort(), 80u);
  EXPECT_EQ(f->GetProtocol(), "grpc");
  EXPECT_EQ(f->GetVersion(), "v2");
  EXPECT_EQ(f->GetPriority(), 3u);
  EXPECT_TRUE(f->IsEnableHealthCheck()) << "the check message counts, not the flag";
  EXPECT_TRUE(f->IsHealthy());
  EXPECT_TRUE(f->IsIsolated());
  EXPECT_EQ(f->GetRegion(), "r");
  EXPECT_EQ(f->GetZone(), "z");
  EXPECT_EQ(f->GetCampus(), "c");
  EXPECT_EQ(f->GetIDC(), f->GetCampus());
  EXPECT_EQ(f->GetMetadata(), (StringMap{{"k", "v"}}));
  EXPECT_EQ(f->GetLogicSet(), "ls");
  EXPECT_EQ(f->GetRevision(), "rev");
  EXPECT_EQ(f->GetNamespace(), "n") << "the enclosing service, not the instance's own field";
  EXPECT_EQ(f->GetService(), "s");

  // Every wrapper field but the id and the flag is absent here, so the getters must return
  // defaults instead of failing on a missing message.
  const InstancePtr b = list->GetInstance("bare");
  EXPECT_FALSE(b->IsEnableHealthCheck());
  EXPECT_FALSE(b->IsHealthy()) << "an absent healthy flag is unhealthy";
  EXPECT_FALSE(b->IsIsolated());
  EXPECT_EQ(b->GetWeight(), 0);
  EXPECT_EQ(b->GetPort(), 0u);
  EXPECT_EQ(b->GetHost(), "");
  EXPECT_TRUE(b->GetMetadata().empty());
  EXPECT_EQ(b->GetCircuitBreakerStatus(), nullptr);

  // The list hands out the base type; the cast reaches the methods that only the wire view has.
  auto view = std::dynamic_pointer_cast<const InstanceInProto>(b);
  ASSERT_NE(view, nullptr);
  // Each call builds a new vector, but its element shares ownership with the existing view, so the
  // pointer must equal the one from the list.
  ASSERT_EQ(view->SingleInstances().size(), 1u);
  EXPECT_EQ(view->SingleInstances()[0].get(), b.get());
  EXPECT_EQ(list->GetInstanceLocalValue("bare"), view->GetInstanceLocalValue());
  EXPECT_EQ(list->GetInstanceLocalValue("nope"), nullptr);
}

// When the inner scope ends, the list and the test's own reference to the answer are gone. The
// kept view holds the answer alive through its aliasing pointer; without that, reading the host
// would touch freed memory.
TEST(InstancesInProtoTest, ViewOutlivesItsList) {
  InstancePtr kept;
  {
    auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[{"id":"i","host":"h9"}]})"));
    kept = list->GetInstance("i");
  }
  EXPECT_EQ(kept->GetHost(), "h9");
}

// The maker is called once for each id, in list order. This is how a new list can carry over the
// local state of an id it already knew: "a" gets the previous object back, "b" a fresh one.
TEST(InstancesInProtoTest, LocalValueMakerIsAskedPerId) {
  std::vector<std::string> asked;
  auto resp = Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[{"id":"a"},{"id":"b"}]})");
  auto previous = local::NewInstanceLocalValue();
  auto list = NewServiceInstancesInProto(
      resp,
      [&](const std::string& id) -> InstanceLocalValuePtr {
        asked.push_back(id);
        return id == "a" ? previous : local::NewInstanceLocalValue();
      },
      {}, nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->GetInstanceLocalValue("a"), previous);
  EXPECT_NE(list->GetInstanceLocalValue("b"), previous);
}

// The comparison is exact and case-sensitive, so "True" and "1" leave increments off. The answers
// hold no instances, as only the service metadata decides.
TEST(InstancesInProtoTest, IncrementSupportNeedsExactlyTrue) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    auto list = Wrap(Answer(std::string(R"({"service":{"name":"s","namespace":"n","metadata":{"internal-increment":")") +
                            value + R"("}}})"));
    EXPECT_EQ(list->IsServiceSupportIncrement(), want) << value;
  }
}

// An answer without the tag key reads as the empty tag, the same state that ClearTag leaves
// behind.
TEST(InstancesInProtoTest, TagComesFromServiceMetadataAndCanBeCleared) {
  auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n","metadata":{"internal-tag-new":"t7"}}})"));
  EXPECT_EQ(list->GetTag(), "t7");
  list->ClearTag();
  EXPECT_EQ(list->GetTag(), "");
  EXPECT_EQ(Wrap(Answer(R"({"service":{"name":"s","namespace":"n","metadata":{"k":"v"}}})"))->GetTag(), "");
}

// The version goes 0, 0, 1, 1, 2 over the calls: the empty map equals the initial record, {a:5} is
// a change, its repeat is not, and {a:6} is the second change.
TEST(InstancesInProtoTest, DynamicWeightVersionMovesOnlyOnChange) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[{"id":"a"}]})"), clock);
  EXPECT_TRUE(list->CheckDynamicWeightExpired()) << "never confirmed";
  // Returning false does not mean nothing happened: an equal map still renews the confirmation
  // time, which is why the weights are no longer expired two lines on.
  EXPECT_FALSE(list->UpdateDynamicWeight({})) << "an equal (empty) map";
  EXPECT_EQ(list->GetDynamicWeightVersion(), 0);
  EXPECT_FALSE(list->CheckDynamicWeightExpired()) << "just confirmed";
  EXPECT_TRUE(list->UpdateDynamicWeight({{"a", 5}}));
  EXPECT_EQ(list->GetDynamicWeightVersion(), 1);
  EXPECT_FALSE(list->UpdateDynamicWeight({{"a", 5}}));
  EXPECT_EQ(list->GetDynamicWeightVersion(), 1);
  EXPECT_TRUE(list->UpdateDynamicWeight({{"a", 6}}));
  EXPECT_EQ(list->GetDynamicWeightVersion(), 2);
  // The last confirmation was the {a:6} update, so 5001 ms have passed. The extra millisecond
  // matters because weights expire only when older than the 5 s limit, not at exactly 5 s.
  clock->Advance(kDynamicWeightFreshness + std::chrono::milliseconds(1));
  EXPECT_TRUE(list->CheckDynamicWeightExpired());
}

TEST(InstancesInProtoTest, ReloadReplacesTheClusterView) {
  auto list = Wrap(Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[{"id":"a","weight":1}]})"));
  // Holding the old view keeps it readable after the swap and also stops its address from being
  // reused, so the pointer comparison below is meaningful.
  auto before = list->GetServiceClusters();
  list->ReloadServiceClusters();
  auto after = list->GetServiceClusters();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(before, after);
  EXPECT_NE(before->GetRevision(), after->GetRevision());
  EXPECT_EQ(after->GetAllInstanceList()->size(), 1u);
}

// The hashed text is "nsansb", namespace then name for each service with nothing between.
TEST(ServicesRevisionTest, Md5OfNamespacesAndNamesInOrder) {
  v1::DiscoverResponse resp;
  auto* a = resp.add_services();
  a->mutable_namespace_()->set_value("ns");
  a->mutable_name()->set_value("a");
  auto* b = resp.add_services();
  b->mutable_namespace_()->set_value("ns");
  b->mutable_name()->set_value("b");
  EXPECT_EQ(GenServicesRevision(resp.services()), "c88a79dde7f3594e4ed1408502cc13a3");
  // After the swap the text is "nsbnsa": the same services in another order count as a different
  // revision.
  resp.mutable_services()->SwapElements(0, 1);
  EXPECT_NE(GenServicesRevision(resp.services()), "c88a79dde7f3594e4ed1408502cc13a3");
  v1::DiscoverResponse none;
  EXPECT_EQ(GenServicesRevision(none.services()), "d41d8cd98f00b204e9800998ecf8427e");
}

// The revision is computed from the two listed services, not read from the answer, so it equals
// the hash of the same pair in the revision test.
TEST(ServicesProtoTest, WrapsTheServiceList) {
  auto resp = Answer(R"({"type":"SERVICES","service":{"name":"biz","namespace":"ns"},
    "services":[{"namespace":"ns","name":"a"},{"namespace":"ns","name":"b"}]})");
  ServicesProto value(resp);
  EXPECT_TRUE(value.IsInitialized());
  EXPECT_EQ(value.GetType(), EventServices);
  EXPECT_EQ(value.GetService(), "biz");
  EXPECT_EQ(value.GetRevision(), "c88a79dde7f3594e4ed1408502cc13a3");
  // any_cast matches the stored type exactly, including the const inside the shared_ptr. The
  // pointer form yields null on a mismatch, which the next line catches, instead of throwing.
  const auto* list = std::any_cast<std::shared_ptr<const google::protobuf::RepeatedPtrField<v1::Service>>>(&value.GetValue());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)->size(), 2);
  ServicesProto empty(nullptr);
  EXPECT_FALSE(empty.IsInitialized());
  EXPECT_EQ(empty.GetService(), "");
}

// CLUSTER and INSTANCE_RAW are valid answer types without an event of their own, so they must map
// to EventUnknown rather than to a neighbour.
TEST(EventTypeOfResponseTypeTest, Table) {
  const std::pair<int, EventType> cases[] = {
      {v1::DiscoverResponse::INSTANCE, EventInstances},   {v1::DiscoverResponse::ROUTING, EventRouting},
      {v1::DiscoverResponse::RATE_LIMIT, EventRateLimiting}, {v1::DiscoverResponse::MESH_CONFIG, EventMeshConfig},
      {v1::DiscoverResponse::MESH, EventMesh},            {v1::DiscoverResponse::SERVICES, EventServices},
      {v1::DiscoverResponse::CLUSTER, EventUnknown},      {v1::DiscoverResponse::INSTANCE_RAW, EventUnknown},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(EventTypeOfResponseType(type), want) << type;
}

// The empty destination counts as priority 0 and moves to the front, giving 0, 1, 2, 3. Each rule
// is sorted on its own: the second outbound rule becomes 0, 9 and does not mix with the 4, 5 of
// the first.
TEST(SortNearbyDestinationsTest, EveryRuleOfBothDirectionsByPriority) {
  auto resp = Answer(R"({"routing":{
    "nearby_inbounds":[{"rules":[{"destinations":[{"priority":3},{"priority":1},{},{"priority":2}]}]}],
    "nearby_outbounds":[{"rules":[{"destinations":[{"priority":5},{"priority":4}]},{"destinations":[{"priority":9},{"priority":0}]}]}]}})");
  SortNearbyDestinations(*resp->mutable_routing());
  auto prios = [](const auto& rule) {
    std::vector<int> out;
    for (const auto& d : rule.destinations()) out.push_back(d.priority());
    return out;
  };
  const auto& r = resp->routing();
  EXPECT_EQ(prios(r.nearby_inbounds(0).rules(0)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(prios(r.nearby_outbounds(0).rules(0)), (std::vector<int>{4, 5}));
  EXPECT_EQ(prios(r.nearby_outbounds(0).rules(1)), (std::vector<int>{0, 9}));
}

}  // namespace
}  // namespace vestrel::model::pb

namespace vestrel::model::pb {
namespace {

// The update path replaces the cluster view and the weights while lookups read them: run under
// the thread checker too.
TEST(InstancesInProtoConcurrencyTest, ReloadAndWeightsWhileReading) {
  auto list = NewServiceInstancesInProto(
      testing::Answer(R"({"service":{"name":"s","namespace":"n"},"instances":[{"id":"a","weight":1},{"id":"b","weight":2}]})"),
      nullptr, {}, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The shared_ptr taken here keeps this snapshot alive while the writer swaps in another.
        // It is never null, because the first cluster view is built before the list is returned.
        auto clusters = list->GetServiceClusters();
        EXPECT_EQ(clusters->GetAllInstanceList()->size(), 2u);
        (void)list->CheckDynamicWeightExpired();
        (void)list->GetDynamicWeightVersion();
        (void)list->GetTag();
        // The wire weight stays 2 whatever the writer does, as dynamic weights are recorded beside
        // the views and do not alter them.
        EXPECT_EQ(list->GetInstance("b")->GetWeight(), 2);
      }
    });
  }
  // This thread is the only writer, matching the single update path per service. i % 3 runs 0, 1,
  // 2, 0, so each map differs from the one before and every round also reloads the clusters.
  for (uint32_t i = 0; i < 200; ++i) {
    if (list->UpdateDynamicWeight({{"a", i % 3}})) list->ReloadServiceClusters();
    if (i % 50 == 0) list->ClearTag();
  }
  // The readers loop until this flag is set, so it must come before the joins. The joins in turn
  // must come before the end of the test, since the threads use list and stop by reference.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(list->GetDynamicWeightVersion(), 0);
}

}  // namespace
}  // namespace vestrel::model::pb
