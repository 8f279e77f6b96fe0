/*
 * Exercises the discover connector against a test registry: registration, request building, the
 * turning of answers into events, and the life of a stream from opening to failure, retirement and
 * shutdown. Tests that set `start` to false keep the connector's routines out of the way, so they
 * can look at the task queue or open a stream with newStreamingClient and send on it by hand. The
 * others register a handler and wait for its events, the recorded calls, the engine's reports or
 * log lines. A fault has to be added before the request it should hit. Answers are handled on a
 * stream's receive thread, so results that come from there are mostly polled with Eventually.
 */
#include "framework/cx_common/json.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "v1/model/request.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover_testing.h"

namespace vestrel::plugin::serverconnector::grpc::discover {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using testing_vestrel::FaultKind;

// Most tests ask for this key. Those that expect instances back must seed Svc("svc"); without the
// seed the registry answers "not found".
const model::ServiceEventKey kSvc{{"ns", "svc"}, model::EventInstances};

// The recorded request is read as JSON. Text that does not parse throws, which fails the calling
// test.
nlohmann::json Body(const testing_vestrel::CallRecord& r) { return nlohmann::json::parse(r.request); }

std::shared_ptr<RecordingHandler> NewHandler() { return std::make_shared<RecordingHandler>(); }

// ---- registration --------------------------------------------------------------------------

TEST(DiscoverRegisterTest, UpdateIntervalIsRefreshPlusZeroToTwoSeconds) {
  // The queue must hold all 60 registrations at once here, since a registration waits when there
  // is no room and nothing drains the queue before Start.
  HarnessOptions o;
  o.start = false;
  Harness h(o);
  h.Start();
  // Without routines nobody takes the tasks: the queue keeps them, and the interval is set at
  // registration.
  std::set<int64_t> seen;
  // The addition is random, so the test needs enough draws to see all its values. With three
  // equally likely values, 60 draws miss one of them with a chance of about 3 * (2/3)^60, roughly
  // 1 in 10^10.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(h.Register({{"ns", "svc" + std::to_string(i)}, model::EventInstances}, NewHandler(), 2s));
  }
  ASSERT_TRUE(h.connector->Start());
  // The tasks are taken from the queue on another thread after Start, so each lookup is polled
  // before its interval is read.
  for (int i = 0; i < 60; ++i) {
    model::ServiceEventKey key{{"ns", "svc" + std::to_string(i)}, model::EventInstances};
    ASSERT_TRUE(Eventually([&] { return h.dc().Task(key).has_value(); }));
    seen.insert(std::chrono::duration_cast<std::chrono::milliseconds>((*h.dc().Task(key))->updateInterval).count());
  }
  // Comparing the whole set checks three things at once: the base of 2 s is kept, the addition
  // comes in whole seconds (2500 would fail), and both ends, 0 and 2 s, do occur.
  EXPECT_EQ(seen, (std::set<int64_t>{2000, 3000, 4000}));
}

// System tasks are kept apart from the ordinary ones, and TaskQueueLen counts the ordinary queue
// alone. With the routines stopped nothing is taken out, so the lengths are exact: 0 after the
// "builtin" registration, 1 after the "discover" one.
TEST(DiscoverRegisterTest, BuiltinTaskNeverEntersTheTaskQueue) {
  HarnessOptions o;
  o.start = false;
  Harness h(o);
  h.Start();
  ASSERT_TRUE(h.Register({{"Vestrel", "vestrel.discover"}, model::EventInstances}, NewHandler(), 1s, "builtin"));
  EXPECT_EQ(h.dc().TaskQueueLen(), 0u);
  ASSERT_TRUE(h.Register(kSvc, NewHandler(), 1s, "discover"));
  EXPECT_EQ(h.dc().TaskQueueLen(), 1u);
}

TEST(DiscoverRegisterTest, RegistrationAfterDestroyAndOneBlockedOnAFullQueueFailWith1005) {
  HarnessOptions o;
  o.start = false;
  // One place is enough for the first registration and makes the second one wait.
  o.queueSize = 1;
  Harness h(o);
  h.Start();
  ASSERT_TRUE(h.Register(kSvc, NewHandler()));
  std::optional<cx_common::Status> blocked;
  std::thread t([&] { blocked = h.Register({{"ns", "other"}, model::EventInstances}, NewHandler()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(blocked.has_value()) << "the second registration waits for room";
  (void)h.connector->Destroy();
  // Destroy has to come before this join: no routine empties the queue, so only Destroy can
  // release the waiting registration. The join also makes the thread's write to `blocked` visible
  // here.
  t.join();
  // Both ways of meeting a destroyed connector must look the same to the caller: the registration
  // that was already waiting, and one made afterwards.
  for (const cx_common::Status& st : {*blocked, h.Register({{"ns", "late"}, model::EventInstances}, NewHandler())}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(model::GetErrorCodeFromError(&st.error()), model::ErrCodeInvalidStateError);
    EXPECT_THAT(st.error().Text(), HasSubstr("RegisterServiceHandler: serverConnector has been destroyed"));
  }
}

TEST(DiscoverRegisterTest, DeregisteringAnUnknownKeyIsNoError) {
  auto logs = CaptureLogs();
  Harness h;
  h.Start();
  // The caller gets success even though there was no task to remove; the log line is the only
  // trace.
  EXPECT_TRUE(h.connector->DeRegisterServiceHandler({{"ns", "nobody"}, model::EventRouting}));
  EXPECT_TRUE(logs->Saw("DeRegisterServiceHandler: deregister no exist task"));
}

TEST(DiscoverRegisterTest, UpdateServersBeforeInitIsKeptForTheManager) {
  HarnessOptions o;
  // The manager has to start out not ready, otherwise the final check would pass without the early
  // connector doing anything.
  o.ready = false;
  o.start = false;
  Harness h(o);
  // A connector that announces both discover keys before its Init: the manager learns them then.
  config::RegisterPluginConfigKinds();
  auto early = std::make_unique<Connector>();
  // There is no manager to tell before Init, so the connector has to remember these two keys by
  // itself.
  ASSERT_TRUE(early->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventInstances}));
  ASSERT_TRUE(early->UpdateServers({{"Vestrel", "vestrel.discover"}, model::EventRouting}));
  h.Start();
  // Starting the harness, whose own connector was told of no discover key, leaves the manager not
  // ready. The readiness seen below therefore comes from the early connector's Init.
  ASSERT_FALSE(h.mgr->IsReady());
  InitContext ctx;
  ctx.Config = h.cfg.get();
  ctx.ValueCtx = h.valueCtx.get();
  ctx.ConnManager = h.mgr.get();
  ctx.SDKContextID = "sdk-early";
  ASSERT_TRUE(early->Init(ctx));
  EXPECT_TRUE(h.mgr->IsReady());
  (void)early->Destroy();
}

TEST(DiscoverRequestTest, FieldTables) {
  // The request builders need neither Init nor a connection: they work from the task and its
  // handler.
  DiscoverConnector dc;
  struct Case {
    model::EventType event;
    int v1Type;
    int v2Type;
  };
  // Version 2 has counterparts for three of these event types, and the rest go out as RENEW. On
  // version 1 only the dynamic weight query has no type of its own and becomes UNKNOWN.
  const Case cases[] = {
      {model::EventInstances, v1::DiscoverRequest::INSTANCE, v2::WatchReq::INSTANCE},
      {model::EventRouting, v1::DiscoverRequest::ROUTING, v2::WatchReq::ROUTING},
      {model::EventRateLimiting, v1::DiscoverRequest::RATE_LIMIT, v2::WatchReq::RATE_LIMIT},
      {model::EventMeshConfig, v1::DiscoverRequest::MESH_CONFIG, v2::WatchReq::RENEW},
      {model::EventMesh, v1::DiscoverRequest::MESH, v2::WatchReq::RENEW},
      {model::EventServices, v1::DiscoverRequest::SERVICES, v2::WatchReq::RENEW},
      {model::EventDynamicWeightQuery, v1::DiscoverRequest::UNKNOWN, v2::WatchReq::RENEW},
  };
  auto handler = NewHandler();
  // The revision is set on the handler and not on the task, so finding it in both requests shows
  // that the builders ask the handler for it.
  handler->SetRevision("rev-7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ServiceUpdateTask task;
    task.ServiceEventKey = {{"ns", "svc"}, c.event};
    task.handler = handler;
    v1::DiscoverRequest r1 = dc.toDiscoverRequest(task);
    EXPECT_EQ(r1.type(), c.v1Type);
    EXPECT_EQ(r1.service().name().value(), "svc");
    EXPECT_EQ(r1.service().namespace_().value(), "ns");
    EXPECT_EQ(r1.service().revision().value(), "rev-7");
    EXPECT_EQ(r1.service().business().value(), "biz");
    EXPECT_EQ(r1.mesh().id().value(), "svc") << "the mesh id is the service";
    v2::WatchReq r2 = dc.toWatchRequest(task, 1900ms);
    EXPECT_EQ(r2.type(), c.v2Type);
    EXPECT_EQ(r2.timeout(), 1u) << "whole seconds, the fraction cut";
    EXPECT_EQ(r2.service().name(), "svc");
    EXPECT_EQ(r2.service().revision(), "rev-7");
  }
  ServiceUpdateTask task;
  task.handler = handler;
  EXPECT_EQ(dc.toWatchRequest(task, 60s).timeout(), 60u);
  // Anything below a second is cut to 0, which is also what a first watch request carries, so such
  // a watch time-out asks the server for no waiting at all.
  EXPECT_EQ(dc.toWatchRequest(task, 999ms).timeout(), 0u);
}

// ---- answers --------------------------------------------------------------------------------

TEST(DiscoverAnswerTest, AnswerToEventTable) {
  DiscoverConnector dc;
  // Only the address matters here: it has to appear in the texts of server errors. There is no
  // channel behind the connection.
  network::Connection conn(network::ConnID{7, {}, "10.1.2.3:8091", nullptr}, nullptr);
  struct Case {
    const char* name;
    std::optional<uint32_t> code;
    int32_t reported;
    model::ErrCode errCode;  // 0: a value is handed over
    const char* text;
  };
  // Rows with a server error go by the leading three digits: 500123 gives 2002, 401000 gives 2007,
  // and 302000 falls through to 2100. The two "not found" codes are told apart by their text only,
  // both being reported as 2006. An absent code reads as 0 in protobuf and ends at 2100 as well,
  // so it is not mistaken for a success.
  const Case cases[] = {
      {"success", 200000, 0, 0, ""},
      {"unchanged", 200001, 0, 0, ""},
      {"deregistered", 400202, 2006, model::ErrCodeServiceNotFound, "service {namespace: \"ns\", service: \"svc\""},
      {"unknown service", 400301, 2006, model::ErrCodeServiceNotFound, "not found"},
      {"server error", 500123, 2002, model::ErrCodeServerException, "server error from 10.1.2.3:8091: boom"},
      {"unauthorized", 401000, 2007, model::ErrCodeServerUserError, "server error from 10.1.2.3:8091: boom"},
      {"class 302", 302000, 2100, model::ErrCodeServerUserError, "server error from"},
      {"no code", std::nullopt, 2100, model::ErrCodeServerUserError, "server error from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::make_shared<v1::DiscoverResponse>();
    // Without a code the wrapper message stays absent, which is a different input from a code set
    // to 0.
    if (c.code) answer->mutable_code()->set_value(*c.code);
    answer->mutable_info()->set_value("boom");
    answer->set_type(v1::DiscoverResponse::INSTANCE);
    answer->mutable_service()->mutable_platform_id()->set_value("plat");
    // The order is by bytes, not by alphabet: "B" (0x42) comes before "a" (0x61), and "a" before
    // "ab" because it is a prefix of it.
    for (const char* id : {"b", "ab", "a", "B"}) answer->add_instances()->mutable_id()->set_value(id);
    answer->add_instances();  // no id: sorts first
    // The same object is passed as answer and as message, as on a version-1 stream, where the
    // received message already is the version-1 answer.
    auto [event, reported] = dc.discoverResponseToEvent(answer, answer, kSvc, &conn);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(event.Key, kSvc);
    // The message as received travels with the event for failures too.
    EXPECT_EQ(event.RealValue.get(), answer.get());
    if (c.errCode == 0) {
      ASSERT_FALSE(event.Error.has_value());
      // The pointers are equal: the event shares the answer, which was sorted and cleared in place
      // and not copied.
      ASSERT_EQ(event.HandleValue, answer);
      std::vector<std::string> ids;
      for (const auto& i : answer->instances()) ids.push_back(i.id().value());
      EXPECT_EQ(ids, (std::vector<std::string>{"", "B", "a", "ab", "b"})) << "by id bytes";
      EXPECT_FALSE(answer->service().has_platform_id());
      continue;
    }
    EXPECT_EQ(event.HandleValue, nullptr);
    ASSERT_TRUE(event.Error.has_value());
    EXPECT_EQ(model::GetErrorCodeFromError(&*event.Error), c.errCode);
    EXPECT_THAT(event.Error->Text(), HasSubstr(c.text));
    EXPECT_TRUE(answer->service().has_platform_id()) << "a failed answer is left as received";
  }
}

TEST(DiscoverAnswerTest, RoutingSuccessSortsNearbyDestinationsByPriority) {
  DiscoverConnector dc;
  auto answer = std::make_shared<v1::DiscoverResponse>();
  answer->mutable_code()->set_value(200000);
  answer->set_type(v1::DiscoverResponse::ROUTING);
  auto* rule = answer->mutable_routing()->add_nearby_inbounds()->add_rules();
  for (int p : {3, 1, 2}) rule->add_destinations()->set_priority(p);
  // No connection is given: a success reports 0 without one, as the address is wanted for error
  // texts.
  auto [event, reported] = dc.discoverResponseToEvent(answer, answer, {{"ns", "svc"}, model::EventRouting}, nullptr);
  EXPECT_EQ(reported, 0);
  const auto& d = answer->routing().nearby_inbounds(0).rules(0).destinations();
  EXPECT_EQ(d[0].priority(), 1);
  EXPECT_EQ(d[1].priority(), 2);
  EXPECT_EQ(d[2].priority(), 3);
}

TEST(DiscoverAnswerTest, FailedFirstSendRetriesAfter100msReadyOr10msNot) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    HarnessOptions o;
    o.ready = ready;
    o.start = false;
    Harness h(o);
    h.Start();
    ServiceUpdateTask task;
    // The time that retryLater reads lies between `before` and `after`, so the result can be
    // checked without a tolerance. If the call ran between 0 and 2 ms, the retry must fall between
    // 100 and 102 ms with a ready manager, and between 10 and 12 ms without.
    const auto before = cx_common::SystemClock()->Now();
    h.dc().retryLater(task);
    const auto after = cx_common::SystemClock()->Now();
    const auto want = ready ? 100ms : 10ms;
    ASSERT_TRUE(task.nextUpdateTime.IsSet());
    EXPECT_GE(task.nextUpdateTime.Load(), before + want);
    EXPECT_LE(task.nextUpdateTime.Load(), after + want);
  }
}

// ---- the version-1 stream --------------------------------------------------------------------

TEST(DiscoverStreamTest, RegistrationDrivesTheDiscoverStreamAndRefreshes) {
  HarnessOptions o;
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  auto handler = NewHandler();
  // With the random addition of 0 to 2 s the refresh is due 1 to 3 s after the answer.
  ASSERT_TRUE(h.Register(kSvc, handler, 1s));
  ASSERT_TRUE(Eventually([&] { return handler->Count() >= 1; }));
  auto first = handler->Last();
  ASSERT_TRUE(first.HandleValue) << (first.Error ? first.Error->Text() : "");
  ASSERT_EQ(first.HandleValue->instances_size(), 2);
  EXPECT_EQ(first.HandleValue->instances(0).id().value(), "a");
  // The receiver marks the task initialised after the handler has taken the event, so the mark
  // may follow the handler's count by a moment.
  EXPECT_TRUE(Eventually([&] { return (*h.dc().Task(kSvc))->initialized.load() == 1u; }));
  auto calls = h.Calls(kDiscoverMethod);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(Body(calls.front())["type"], "INSTANCE");
  EXPECT_EQ(Body(calls.front())["mesh"]["id"], "svc");
  EXPECT_EQ(calls.front().metadata.at("request-id").substr(0, 1), "4");
  EXPECT_TRUE(h.Calls(kWatchMethod).empty()) << "a server without \"discover\"=\"v2\" is asked on version 1";

  // The refresh carries the revision the handler took; a changed service is handed over again.
  h.standin->AddService(Svc("svc", {"c"}));  // joins a and b
  ASSERT_TRUE(Eventually([&] {
    auto e = handler->Last();
    return e.HandleValue && e.HandleValue->instances_size() == 3;
  }));
  calls = h.Calls(kDiscoverMethod);
  // The first call is the first request and the second one its refresh. More may have followed by
  // now, hence the lower bound.
  ASSERT_GE(calls.size(), 2u);
  // The handler's revision changes only when it takes a new answer, so the first refresh must
  // still name the revision of the first event.
  EXPECT_EQ(Body(calls[1])["service"]["revision"], first.HandleValue->service().revision().value());
}

TEST(DiscoverStreamTest, ServerErrorsReachTheHandlerInTheEvent) {
  HarnessOptions o;
  Harness h(o);
  h.Start();
  auto handler = NewHandler();
  // Nothing is seeded under this name, so the registry itself refuses it.
  ASSERT_TRUE(h.Register({{"ns", "missing"}, model::EventInstances}, handler));
  ASSERT_TRUE(Eventually([&] { return handler->Count() >= 1; }));
  auto e = handler->Last();
  ASSERT_TRUE(e.Error);
  EXPECT_EQ(model::GetErrorCodeFromError(&*e.Error), model::ErrCodeServiceNotFound);
  // The call is reported as a success with code 2006. Time-outs, ended streams and class-500
  // answers are the ones reported as failures, as the failure tests below show.
  EXPECT_TRUE(Eventually([&] { return h.engine->SawSuccess(2006); })) << "a refused answer is a call that went well";
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc::discover

namespace vestrel::plugin::serverconnector::grpc::discover {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using testing_vestrel::FaultKind;

// Builds a task by hand, so that a test can send it on a stream of its own without registration or
// queue. The interval is taken as given, with no random addition, and nextUpdateTime stays unset,
// which means due at once. The connector's task set does not know such a task.
TaskPtr NewTask(const model::ServiceEventKey& key, std::shared_ptr<RecordingHandler> handler,
                cx_common::Duration interval = 10s) {
  auto t = std::make_shared<ServiceUpdateTask>();
  t->ServiceEventKey = key;
  t->handler = std::move(handler);
  t->targetCluster = "discover";
  t->updateInterval = interval;
  return t;
}

TEST(DiscoverStreamKindTest, WatchOnlyWithExactMetadataAndVersion) {
  struct Case {
    const char* name;
    const char* apiVersion;
    std::optional<std::string> discoverMeta;
    // Both absent: the configuration's defaults.
    std::optional<std::chrono::milliseconds> message, watch;
    bool watchStream;
    std::chrono::milliseconds want;
  };
  // A watch answer may be held back for the whole watch time-out, so on a watch stream the two
  // times add up: 200 ms + 1 s = 1200 ms, and 1.5 s + 60 s = 61500 ms by default. A discover
  // stream has the message time-out alone. The kind needs both sides: the client on "v2" and the
  // server's metadata spelled exactly "v2".
  const Case cases[] = {
      {"v2 server", "v2", "v2", 200ms, 1s, true, 1200ms},
      {"defaults", "v2", "v2", std::nullopt, std::nullopt, true, 61500ms},
      {"defaults, v1 stream", "v2", std::nullopt, std::nullopt, std::nullopt, false, 1500ms},
      {"other spelling", "v2", "V2", 200ms, 1s, false, 200ms},
      {"no metadata", "v2", std::nullopt, 200ms, 1s, false, 200ms},
      {"client on v1", "v1", "v2", 200ms, 1s, false, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions o;
    o.apiVersion = c.apiVersion;
    // With no value the metadata key is left out altogether and not sent empty.
    if (c.discoverMeta) o.serverMeta["discover"] = *c.discoverMeta;
    o.defaultTimeouts = !c.message && !c.watch;
    if (c.message) o.messageTimeout = *c.message;
    if (c.watch) o.watchTimeout = *c.watch;
    o.start = false;
    Harness h(o);
    h.Start();
    // Opening the stream is enough: its kind and its time-out are settled before anything is sent.
    auto s = h.dc().newStreamingClient("doInit");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->isWatch(), c.watchStream);
    EXPECT_EQ((*s)->messageTimeout(), c.want);
    EXPECT_TRUE((*s)->isIdle()) << "a stream that never sent is idle";
    EXPECT_TRUE((*s)->CloseStream("test", true, RpcErrorType::contextDestroy, std::nullopt));
  }
}

TEST(DiscoverStreamKindTest, FirstWatchWaitsNothingAndRefreshesCarryTheWatchTimeout) {
  HarnessOptions o;
  o.serverMeta["discover"] = "v2";
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  auto handler = NewHandler();
  // The short interval keeps the test quick: the second request is due 0.2 to 2.2 s after the
  // first.
  ASSERT_TRUE(h.Register(kSvc, handler, 200ms));
  ASSERT_TRUE(Eventually([&] { return h.Calls(kWatchMethod).size() >= 2; }));
  auto calls = h.Calls(kWatchMethod);
  // Proto3 JSON leaves out fields with their default value, so a missing "timeout" means 0.
  EXPECT_FALSE(Body(calls[0]).contains("timeout")) << "the first request's time-out is 0";
  EXPECT_EQ(Body(calls[1])["timeout"], 1);
  EXPECT_EQ(Body(calls[0])["type"], "INSTANCE");
  EXPECT_TRUE(h.Calls(kDiscoverMethod).empty());
  ASSERT_GE(handler->Count(), 1u);
  // The second request may already have brought another event, so the first one is looked at and
  // not the last.
  auto e = handler->Events().front();
  ASSERT_TRUE(e.HandleValue);
  EXPECT_EQ(e.HandleValue->instances_size(), 2);
  // The handler gets both forms: HandleValue is the converted version-1 answer, RealValue the
  // WatchRsp it was made from.
  EXPECT_NE(std::dynamic_pointer_cast<const v2::WatchRsp>(e.RealValue), nullptr) << "the watch answer travels along";
}

TEST(DiscoverStreamKindTest, IncrementsOnlyWithExactMetadataAndAWillingHandler) {
  struct Case {
    const char* meta;
    bool handlerTakes;
    bool increment;
  };
  // Both conditions are needed, and the metadata is compared exactly: "TRUE" and "1" count as no.
  const Case cases[] = {{"true", true, true}, {"TRUE", true, false}, {"true", false, false}, {"1", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.meta) + (c.handlerTakes ? " taken" : " refused"));
    HarnessOptions o;
    o.serverMeta = {{"discover", "v2"}, {"increment", c.meta}};
    o.seed = {Svc("svc")};
    Harness h(o);
    h.Start();
    auto handler = NewHandler();
    handler->increment = c.handlerTakes;
    handler->tag = "17";
    ASSERT_TRUE(h.Register(kSvc, handler));
    ASSERT_TRUE(Eventually([&] { return !h.Calls(kWatchMethod).empty(); }));
    auto body = Body(h.Calls(kWatchMethod).front());
    EXPECT_EQ(body["type"], c.increment ? "INCREMENT_INSTANCE" : "INSTANCE");
    // JSON printers for protobuf write either lowerCamelCase or the names of the proto file, so
    // both spellings are accepted.
    EXPECT_EQ(body["service"].contains("incrementInstance") || body["service"].contains("increment_instance"),
              c.increment);
  }
}

TEST(DiscoverPendingTest, DuplicateSendLogsAndKeepsOneEntry) {
  auto logs = CaptureLogs();
  HarnessOptions o;
  o.start = false;
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  // The first request must stay unanswered: an answer would take the task off the pending table,
  // and the second send would no longer be a duplicate.
  h.standin->AddFault(Fault("Discover", FaultKind::kNoAnswer));
  auto s = h.dc().newStreamingClient("doInit");
  ASSERT_TRUE(s);
  auto task = NewTask(kSvc, NewHandler());
  ASSERT_TRUE((*s)->sendInitRequest(task));
  ASSERT_TRUE((*s)->sendInitRequest(task));
  EXPECT_TRUE(logs->Saw("exists, skip set pending"));
  EXPECT_EQ((*s)->pendingCount(), 1u);
  // Two requests go out for one pending entry, so the duplicate check guards the table and not the
  // sending.
  ASSERT_TRUE(Eventually([&] { return h.Calls(kDiscoverMethod).size() == 2; })) << "the duplicate is still sent";
  (*s)->CloseStream("test", true, RpcErrorType::contextDestroy, std::nullopt);
}

TEST(DiscoverPendingTest, AnswersForKeysNotPendingOrDeregisteredTasksAreNotHandled) {
  auto logs = CaptureLogs();
  HarnessOptions o;
  o.start = false;
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  auto s = h.dc().newStreamingClient("doInit");
  ASSERT_TRUE(s);
  // An answer about another service finds no task: dropped, the task stays pending.
  h.standin->AddFault(Fault("Discover", FaultKind::kOtherKey, 1));
  auto handler = NewHandler();
  auto task = NewTask(kSvc, handler);
  ASSERT_TRUE((*s)->sendInitRequest(task));
  ASSERT_TRUE(Eventually([&] { return logs->Saw("can not get task"); }));
  // An answer that matches no task must not use up the entry of the task that is still waiting.
  EXPECT_EQ((*s)->pendingCount(), 1u);
  EXPECT_EQ(handler->Count(), 0u);
  // The answer of a deregistered task is taken off the table but not handed over.
  auto gone = NewTask({{"ns", "svc"}, model::EventRouting}, handler);
  gone->removed.store(1);
  // The fault was limited to one answer, so this request gets its real one. The pending count goes
  // from 1 to 2 and back to 1.
  ASSERT_TRUE((*s)->sendInitRequest(gone));
  ASSERT_TRUE(Eventually([&] { return logs->Saw("receives response of deRegistered task"); }));
  EXPECT_EQ(handler->Count(), 0u);
  EXPECT_EQ((*s)->pendingCount(), 1u) << "only the first task is left";
  // The answer still counts as an update of the task, even though the handler never sees it.
  EXPECT_EQ(gone->successUpdates.load(), 1u);
  (*s)->CloseStream("test", true, RpcErrorType::contextDestroy, std::nullopt);
}

TEST(DiscoverPendingTest, CloseStreamRunsOnceAndReleasesOnce) {
  HarnessOptions o;
  o.start = false;
  Harness h(o);
  h.Start();
  auto s = h.dc().newStreamingClient("doInit");
  ASSERT_TRUE(s);
  // Taken while the stream holds the connection, so closing must lower it by exactly one. A second
  // release would give held - 2 and could take the connection from another holder.
  const int held = (*s)->connection()->Ref();
  EXPECT_TRUE((*s)->CloseStream("a", true, RpcErrorType::connectionIdle, std::nullopt));
  // The second call loses: it returns false, and its reason is not stored.
  EXPECT_FALSE((*s)->CloseStream("b", false, RpcErrorType::responseFail, std::nullopt));
  EXPECT_EQ((*s)->connection()->Ref(), held - 1);
  EXPECT_EQ((*s)->errorType(), RpcErrorType::connectionIdle) << "the first reason stays";
  // The receive thread ends a moment after the close, so this is polled.
  EXPECT_TRUE(Eventually([&] { return (*s)->receiveEnded(); }));
}

// What failing streams do to their tasks: the code reported for them, and the task is sent again
// and answered on a new stream.
TEST(DiscoverFailureTest, FailedStreamsReportTheirTasksAndReschedule) {
  struct Case {
    const char* name;
    testing_vestrel::Fault fault;
    int32_t code;
    const char* log;
  };
  testing_vestrel::Fault class500 = Fault("Discover", FaultKind::kMalformed, 1);
  class500.malformed = testing_vestrel::MalformedKind::kClass500;
  // Each fault hits one request only, so the resend is answered. The code follows the reason the
  // stream was closed for: requestTimeout gives 2004, responseFail 2003 and responseInvalid 2002.
  const Case cases[] = {
      {"newest task timed out", Fault("Discover", FaultKind::kNoAnswer, 1), 2004, "errType: requestTimeout"},
      {"server ended the stream", Fault("Discover", FaultKind::kEndStream, 1), 2003, "errType: responseFail"},
      {"class-500 answer", class500, 2002, "errType: responseInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = CaptureLogs();
    HarnessOptions o;
    o.seed = {Svc("svc")};
    Harness h(o);
    h.Start();
    // The fault goes in before the registration, so the first request for the service is the one
    // that meets it.
    h.standin->AddFault(c.fault);
    auto handler = NewHandler();
    ASSERT_TRUE(h.Register(kSvc, handler));
    ASSERT_TRUE(Eventually([&] { return h.engine->SawFailure(c.code); }));
    // The closer sets the reason before it logs it, and the receiving side may report the
    // failure in between.
    EXPECT_TRUE(Eventually([&] { return logs->Saw(c.log); }));
    ASSERT_TRUE(Eventually([&] { return handler->Count() >= 1; })) << "sent again on a new stream";
    EXPECT_TRUE(handler->Last().HandleValue);
    // One call failed and one was answered; refreshes may have added more.
    EXPECT_GE(h.Calls(kDiscoverMethod).size(), 2u);
  }
}

TEST(DiscoverFailureTest, ClassFiveHundredReportsTheConnectionDown) {
  HarnessOptions o;
  o.start = false;
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  testing_vestrel::Fault class500 = Fault("Discover", FaultKind::kMalformed, 1);
  class500.malformed = testing_vestrel::MalformedKind::kClass500;
  h.standin->AddFault(class500);
  auto s = h.dc().newStreamingClient("doInit");
  ASSERT_TRUE(s);
  auto task = NewTask(kSvc, NewHandler());
  ASSERT_TRUE((*s)->sendInitRequest(task));
  // The failure is handled on the receive thread, so once that has ended the state below is final
  // and needs no polling.
  ASSERT_TRUE(Eventually([&] { return (*s)->receiveEnded(); }));
  EXPECT_EQ((*s)->errorType(), RpcErrorType::responseInvalid);
  EXPECT_FALSE((*s)->connection()->IsAvailable()) << "reported down: the manager dials afresh";
  EXPECT_TRUE(h.engine->SawFailure(2002));
  // The failed task is no longer marked as updating and has a next time, which leaves it ready for
  // another send; a task left marked would look as if it were still under way.
  EXPECT_EQ(task->updating.load(), 0u);
  EXPECT_TRUE(task->nextUpdateTime.IsSet());
}

TEST(DiscoverSwitchTest, ARetiredStreamLivesUntilItsAnswersOrItsDeadline) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "deadline");
    auto logs = CaptureLogs();
    HarnessOptions o;
    o.start = false;
    o.seed = {Svc("svc")};
    // Long enough that the retired stream is seen waiting on a slow (sanitizer) build.
    o.messageTimeout = 1s;
    // Only the manager runs on the fake clock. The registry's delay and the stream's deadline pass
    // in real time.
    auto clock = std::make_shared<cx_common::FakeClock>();
    o.managerClock = clock;
    Harness h(o);
    h.Start();
    h.mgr->Start();  // its switch task, without the connector's routines
    auto moved = testing_vestrel::Standin::Start(o.standin, o.seed);
    ASSERT_TRUE(moved);
    h.engine->Follow(h.standin.get());
    // The delay of 500 ms is half the message time-out of 1 s, so the late answer still comes
    // before the deadline. Without an answer the stream has to last until the deadline.
    testing_vestrel::Fault f = Fault("Discover", answered ? FaultKind::kDelay : FaultKind::kNoAnswer, 1);
    f.delay = 500ms;
    h.standin->AddFault(f);
    auto s = h.dc().newStreamingClient("doInit");
    ASSERT_TRUE(s);
    StreamPtr old = *s;
    EXPECT_EQ(old->connection()->Address, h.standin->Address());
    auto handler = NewHandler();
    auto task = NewTask(kSvc, handler);
    ASSERT_TRUE(old->sendInitRequest(task));
    // The registry moves its discover service; the manager's next switch follows it.
    ASSERT_TRUE(h.standin->SwitchDiscoverServers({(*moved)->Address()}));
    // The switch task must already be asleep on the fake clock. If it went to sleep after the
    // advance, it would count its interval from the new time and the switch would never come.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(h.cfg->GetGlobal()->GetServerConnector()->GetServerSwitchInterval());
    ASSERT_TRUE(Eventually([&] { return !old->connection()->IsAvailable(); }));
    // Given a stream whose connection the manager has dropped, this opens a new one and leaves the
    // old one to its waiting thread.
    StreamPtr next = h.dc().getStreamingClient(old, "doInit");
    ASSERT_TRUE(next);
    EXPECT_NE(next, old);
    EXPECT_EQ(next->connection()->Address, (*moved)->Address());
    EXPECT_FALSE(old->isClosed()) << "the old stream waits for its answers";
    // The deadline is 1 s away, so 3 s covers both cases with room to spare.
    ASSERT_TRUE(Eventually([&] { return old->isClosed(); }, 3s));
    EXPECT_EQ(old->errorType(), RpcErrorType::connectionSwitch);
    if (answered) {
      EXPECT_TRUE(Eventually([&] { return handler->Count() == 1; })) << "the answer arrived on the retired stream";
      EXPECT_TRUE(logs->Saw("has no pending tasks, exit waitResponse"));
    } else {
      EXPECT_EQ(handler->Count(), 0u);
      EXPECT_TRUE(logs->Saw("deadline exceed, exit waitResponse"));
      // The unanswered task is reported as a time-out, although the stream itself was closed for
      // the switch.
      EXPECT_TRUE(Eventually([&] { return h.engine->SawFailure(2004); }));
    }
    next->CloseStream("test", true, RpcErrorType::contextDestroy, std::nullopt);
  }
}

TEST(DiscoverIdleTest, AnIdleStreamIsClosedByItsRoutine) {
  auto logs = CaptureLogs();
  HarnessOptions o;
  o.seed = {Svc("svc")};
  Harness h(o);
  h.Start();
  auto handler = NewHandler();
  // The next refresh is at least 30 s away, so nothing is sent on the stream while the test waits.
  // A short interval would keep the stream in use and it would not become idle.
  ASSERT_TRUE(h.Register(kSvc, handler, 30s));
  ASSERT_TRUE(Eventually([&] { return handler->Count() >= 1; }));
  EXPECT_TRUE(Eventually([&] { return logs->Saw("errType: connectionIdle"); }, 5s));
}

TEST(DiscoverDestroyTest, DestroyReturnsWithinASecondWithStreamsAndPassesRunning) {
  HarnessOptions o;
  o.seed = {Svc("svc")};
  o.ready = false;
  Harness h(o);
  h.Start();
  // This request is left hanging, so that Destroy has to deal with a stream that waits for an
  // answer.
  h.standin->AddFault(Fault("Discover", FaultKind::kNoAnswer, -1, "ns/svc"));
  // Every system attempt is under way for a while when Destroy comes.
  testing_vestrel::Fault slow = Fault("Discover", FaultKind::kDelay, -1, "Vestrel/vestrel.discover");
  slow.delay = 400ms;
  h.standin->AddFault(slow);
  ASSERT_TRUE(h.Register(kSvc, NewHandler()));
  ASSERT_TRUE(h.Register({{"Vestrel", "vestrel.discover"}, model::EventInstances}, NewHandler(), 1s, "builtin"));
  ASSERT_TRUE(h.Register({{"Vestrel", "vestrel.discover"}, model::EventRouting}, NewHandler(), 1s, "builtin"));
  // Without this wait Destroy might come before anything was under way, and the time limit would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] { return h.Calls(kDiscoverMethod).size() >= 3; }));
  const auto start = std::chrono::steady_clock::now();
  (void)h.connector->Destroy();
  // A full run of kSystemAttempts = 20 at 400 ms each would take 8 s, so the limit rules out a
  // Destroy that lets the attempts run out instead of cancelling them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace vestrel::plugin::serverconnector::grpc::discover
