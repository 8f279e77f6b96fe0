/*
 * Feeds hand-built registry answers to a cache entry and checks what each leaves behind: the
 * stored value, the files queued, the events raised, the log lines and the notifier. FakeOwner
 * records files and events in place of the registry, and Handlers supplies the comparison and
 * value building, so a test can let revisions decide the status or force one. Answers go in
 * through OnServiceUpdate and are read back with LoadValue or GetRevision. The first such read
 * that finds a value raises the added event, so where a test reads decides which events it
 * records. Separate tests call the merge, digest and gauge functions directly.
 */
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"

#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "vestrel/pkg/model/pb/rule_values.h"

namespace vestrel::plugin::localregistry::common {
namespace {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
using model::pb::ServiceInstancesInProto;
using model::pb::testing::Answer;

// Builds a version-2 answer from JSON. A parse failure is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the test then carries on with whatever was
// parsed.
std::shared_ptr<v2::WatchRsp> Watch(std::string_view json) {
  auto w = std::make_shared<v2::WatchRsp>();
  auto st = vestrel_server_api::codec::FromJson(json, w.get());
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return w;
}

// The test's own SHA-1 hex, written from the digest rule, not the client's.
std::string Sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Writes the raw digest into md and its length into len, 20 bytes for SHA-1, which the loop
  // below turns into 40 hex digits.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    // The zero padding keeps small bytes two digits wide: 0x0a gives "0a". Without it the text
    // would be shorter than the entry's digest and the comparisons would fail.
    snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Records what the entry asks of its owner. The mutex guards both lists because event callbacks
// run on whichever thread raises the event. Tests read the lists directly where no other thread is
// running.
class FakeOwner final : public CacheOwner {
 public:
  std::string GetSDKContextID() const override { return "ctx-7"; }
  bool PushEmptyProtection() const override { return protection; }
  void PersistMessage(const std::string& file, std::shared_ptr<const google::protobuf::Message> message) override {
    std::lock_guard lock(mu);
    files.emplace_back(file, std::move(message));
  }
  // Hands out one subscriber whatever type is asked for, so an event of any type gets recorded,
  // with its type taken from the event itself. The callback holds a pointer to this owner, which
  // must therefore outlive the handler.
  std::vector<model::PluginEventHandler> GetEventSubscribers(model::PluginEventType type) const override {
    model::PluginEventHandler h;
    h.Callback = [this, type](const model::PluginEvent& e) -> cx_common::Status {
      std::lock_guard lock(mu);
      events.push_back(e);
      (void)type;
      // Failing on purpose makes each test that raises an event also check that a subscriber's
      // error does not disturb the handling of the answer.
      return cx_common::Fail("subscribers' errors are ignored");
    };
    return {h};
  }
  // No clock is handed out; the visit-time test lets real time pass instead.
  cx_common::ClockPtr GetClock() const override { return nullptr; }

  // Copies the types out under the lock, so callers can compare and count them without holding it.
  std::vector<model::PluginEventType> EventTypes() const {
    std::lock_guard lock(mu);
    std::vector<model::PluginEventType> out;
    for (const auto& e : events) out.push_back(e.EventType);
    return out;
  }
  size_t FileCount() const {
    std::lock_guard lock(mu);
    return files.size();
  }

  bool protection = false;
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<const google::protobuf::Message>>> files;
  // Mutable because the recording callback is created in a const method and so sees a const owner.
  mutable std::vector<model::PluginEvent> events;
};

// The registry's handlers as far as these tests need them: a comparison by revision (or a fixed
// status) and values made with the cached-value types.
struct Handlers {
  // When set, replaces the outcome of the comparison; the two revisions are still reported as
  // found.
  std::optional<CachedStatus> fixedStatus;
  int deletedCalls = 0;
  int postCalls = 0;

  // The handlers point back at this object, so it must outlive the entry; the tests declare it
  // before the entry, which makes it be destroyed later. It also means that a status set after
  // Make still takes effect.
  CacheHandlers Make(model::EventType type) {
    CacheHandlers h;
    h.CompareMessage = [this](const RegistryValuePtr& cached, const v1::DiscoverResponse& answer, const model::ServiceEventKey&) {
      const std::string newRev = answer.service().revision().value();
      const std::string oldRev = cached ? cached->GetRevision() : "";
      // Tested before the check for a missing value, so that a status can be forced on an empty
      // entry as well.
      if (fixedStatus) return CompareResult{*fixedStatus, oldRev, newRev};
      if (!cached) return CompareResult{CachedStatus::CacheNotExists, oldRev, newRev};
      return CompareResult{oldRev == newRev ? CachedStatus::CacheNotChanged : CachedStatus::CacheChanged, oldRev, newRev};
    };
    h.MessageToCacheValue = [type](const RegistryValuePtr& cached, const std::shared_ptr<v1::DiscoverResponse>& answer,
                                   const std::shared_ptr<model::local::ServiceLocalValue>& svc,
                                   bool cacheLoaded) -> std::shared_ptr<model::RegistryValue> {
      if (type == model::EventRateLimiting) {
        auto v = std::make_shared<model::pb::ServiceRateLimitRuleInProto>(answer, [](std::string_view) { return true; });
        (void)v->ValidateAndBuildCache();
        return v;
      }
      if (type == model::EventRouting) {
        auto v = std::make_shared<model::pb::ServiceRuleInProto>(answer);
        v->CacheLoaded.store(cacheLoaded ? 1 : 0);
        return v;
      }
      // The previous list, or null when nothing is cached or the cached value is of another kind.
      // An instance whose id is already in it keeps its local value across the update; a new id
      // gets a fresh one.
      auto old = std::dynamic_pointer_cast<const ServiceInstancesInProto>(cached);
      auto v = model::pb::NewServiceInstancesInProto(
          answer,
          [old](const std::string& id) -> model::pb::InstanceLocalValuePtr {
            if (old)
              if (auto lv = old->GetInstanceLocalValue(id)) return lv;
            return model::local::NewInstanceLocalValue();
          },
          {}, svc);
      v->CacheLoaded.store(cacheLoaded ? 1 : 0);
      return v;
    };
    h.OnEventDeleted = [this](const model::ServiceEventKey&, const RegistryValuePtr&) { ++deletedCalls; };
    h.PostCacheUpdated = [this](const model::ServiceEventKey&, const RegistryValuePtr&, CachedStatus) { ++postCalls; };
    return h;
  }
};

const model::ServiceEventKey kInstKey{{"ns", "svc"}, model::EventInstances};

// The instances argument is the text of a whole JSON array and is pasted in unchanged, so an empty
// list is passed as "[]".
std::shared_ptr<v1::DiscoverResponse> InstancesAnswer(const std::string& revision, const std::string& instances) {
  return Answer(R"({"code":200000,"type":"INSTANCE","service":{"name":"svc","namespace":"ns","revision":")" + revision +
                R"("},"instances":)" + instances + "}");
}

// For a version-1 answer the handled form and the answer as received are the same object, which is
// how the entry can tell it from a version-2 one.
ServiceEvent V1Event(const model::ServiceEventKey& key, std::shared_ptr<v1::DiscoverResponse> answer) {
  ServiceEvent e{key, answer, std::nullopt, answer};
  return e;
}

// An error event carries no answer in either form, so the entry has only the error code to act on.
ServiceEvent ErrorEvent(const model::ServiceEventKey& key, model::ErrCode code) {
  return ServiceEvent{key, nullptr, model::NewSDKError(code, std::nullopt, "registry says no"), nullptr};
}

// Where the value was loaded from a file, as the registry's load task stores it.
void StoreFromFile(CacheObject& entry, Handlers& h, const std::shared_ptr<v1::DiscoverResponse>& answer) {
  // Goes through SetValue and not OnServiceUpdate, so no answer counts as received and no file is
  // queued. The last argument marks the value as loaded from a file.
  entry.SetValue(h.Make(entry.GetServiceEventKey().Type).MessageToCacheValue(nullptr, answer, entry.GetServiceLocalValue(), true));
}

TEST(CacheObjectTest, StatusTable) {
  struct Case {
    CachedStatus status;
    bool haveOld;
    bool wantStored;
    bool wantFile;
    bool wantUpdatedEvent;
  };
  // CacheNotExists stores a value but expects no updated event, because there is no old value to
  // differ from; a first value is announced by the added event when it is read. The last three
  // statuses leave the entry as it was.
  const Case cases[] = {
      {CachedStatus::CacheNotExists, false, true, true, false}, {CachedStatus::CacheChanged, true, true, true, true},
      {CachedStatus::CacheNotChanged, true, false, false, false}, {CachedStatus::CacheEmptyButNoData, false, false, false, false},
      {CachedStatus::CacheNotMatch, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(CachedStatusString(c.status)));
    auto lines = model::pb::testing::CaptureBaseLog();
    FakeOwner owner;
    Handlers h;
    CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
    RegistryValuePtr old;
    if (c.haveOld) {
      StoreFromFile(entry, h, InstancesAnswer("r0", R"([{"id":"a","weight":1}])"));
      old = entry.LoadValue(false);  // raises the added event now, not during the answer
      owner.events.clear();
    }
    // Forced after the old value is in place. The answer is r1 while the old value is r0, so
    // finding r1 afterwards proves that the answer was stored.
    h.fixedStatus = c.status;
    EXPECT_FALSE(entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", R"([{"id":"a","weight":1}])"))));
    RegistryValuePtr now = entry.LoadValue(false);
    // False both when nothing is stored and when the old r0 is still there, so one check covers
    // the rows with and without an old value.
    EXPECT_EQ(now && now->GetRevision() == "r1", c.wantStored);
    EXPECT_EQ(owner.FileCount(), c.wantFile ? 1u : 0u);
    if (c.wantFile) {
      EXPECT_EQ(owner.files[0].first, "svc#ns#svc#instance.json");
    }
    const auto types = owner.EventTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), model::OnServiceUpdated), c.wantUpdatedEvent ? 1 : 0);
    EXPECT_EQ(h.postCalls, c.wantStored ? 1 : 0);
    EXPECT_TRUE(entry.HasRemoteUpdated());
    // Waiters are released even when the answer is only logged and ignored; otherwise a caller
    // waiting on such an answer would stay blocked until its own timeout.
    EXPECT_TRUE(entry.GetNotifier().GetContext()->Done()) << "waiters are woken";
    if (c.status == CachedStatus::CacheEmptyButNoData || c.status == CachedStatus::CacheNotMatch) {
      // The expected text stops before the revisions, so the count depends on the context id, the
      // key and the status alone.
      EXPECT_EQ(lines->Count(std::string("ctx-7, OnServiceUpdate: ") + kInstKey.String() + ", status: " +
                             std::string(CachedStatusString(c.status)) + ", oldRevision: "),
                1);
    }
  }
}

TEST(CacheObjectTest, VersionTwoAnswerGoesToTheV2FileAndKeepsItsWatchAnswer) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  auto watch = Watch(R"({"code":200000,"type":"INSTANCE","service":{"name":"svc","namespace":"ns","revision":"r1"},
    "instances":[{"id":"a","weight":1,"revision":"x"}]})");
  // The entry gets both forms: it handles the version-1 conversion, while the received watch
  // answer picks the svcV2 file name and is kept as the base for later increments.
  auto v1form = *model::pb::V2WatchRspToV1DiscoverResponse(*watch);
  entry.OnServiceUpdate(ServiceEvent{kInstKey, v1form, std::nullopt, watch});
  ASSERT_EQ(owner.FileCount(), 1u);
  EXPECT_EQ(owner.files[0].first, "svcV2#ns#svc#instance.json");
  EXPECT_EQ(owner.files[0].second.get(), watch.get()) << "the file gets the answer as received";
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(entry.LoadValue(false));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCacheResponse().get(), watch.get());
  // A version-1 answer leaves no watch answer behind.
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r2", "[]")));
  list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(entry.LoadValue(false));
  EXPECT_EQ(list->GetCacheResponse(), nullptr);
  EXPECT_EQ(owner.files[1].first, "svc#ns#svc#instance.json");
}

TEST(CacheObjectTest, UnchangedAnswerClearsTheFileMarkOnce) {
  auto lines = model::pb::testing::CaptureBaseLog();
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  StoreFromFile(entry, h, InstancesAnswer("r1", R"([{"id":"a","weight":1}])"));
  // Held from before the answers arrive, so the checks below show that the mark was cleared in
  // place on the stored value and that the value itself was not swapped.
  RegistryValuePtr loaded = entry.LoadValue(false);
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(loaded);
  EXPECT_TRUE(list->IsCacheLoaded());
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", R"([{"id":"a","weight":1}])")));
  // The second identical answer finds the mark already cleared, which is why the log line is
  // expected once for two answers.
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", R"([{"id":"a","weight":1}])")));
  EXPECT_FALSE(list->IsCacheLoaded());
  EXPECT_EQ(entry.LoadValue(false), loaded) << "not replaced";
  EXPECT_EQ(owner.FileCount(), 0u);
  EXPECT_EQ(lines->Count("set cacheLoaded to false"), 1);
}

TEST(CacheObjectTest, NotFoundDeletesOnce) {
  auto lines = model::pb::testing::CaptureBaseLog();
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", R"([{"id":"a","weight":1}])")));
  (void)entry.LoadValue(false);
  // True tells the connector to drop its task for the key. The repeat answers false because the
  // deletion is a one-time step, so the handler, the event and the log line also happen once.
  EXPECT_TRUE(entry.OnServiceUpdate(ErrorEvent(kInstKey, model::ErrCodeServiceNotFound)));
  EXPECT_FALSE(entry.OnServiceUpdate(ErrorEvent(kInstKey, model::ErrCodeServiceNotFound)));
  EXPECT_EQ(h.deletedCalls, 1);
  const auto types = owner.EventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), model::OnServiceDeleted), 1);
  EXPECT_EQ(lines->Count("ctx-7, OnServiceUpdate: fail to update"), 1);
  ASSERT_TRUE(entry.GetNotifier().GetError().has_value());
  const std::optional<cx_common::Error> recorded = entry.GetNotifier().GetError();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(&*recorded), model::ErrCodeServiceNotFound);
}

TEST(CacheObjectTest, OtherErrorsKeepTheValue) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", "[]")));
  // A server error says nothing about whether the service exists, so r1 stays readable and the
  // connector keeps its task.
  EXPECT_FALSE(entry.OnServiceUpdate(ErrorEvent(kInstKey, model::ErrCodeServerError)));
  EXPECT_EQ(entry.GetRevision(), "r1");
  EXPECT_FALSE(entry.HasDeleted());
}

TEST(CacheObjectTest, EmptyPushProtection) {
  struct Case {
    const char* name;
    bool protection;
    model::EventType type;
    bool wantSecondApplied;
    bool wantNotFoundDeletes;
  };
  const Case cases[] = {
      {"on, instances", true, model::EventInstances, false, false},
      {"off, instances", false, model::EventInstances, true, true},
      {"on, rate limits", true, model::EventRateLimiting, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = model::pb::testing::CaptureBaseLog();
    FakeOwner owner;
    owner.protection = c.protection;
    Handlers h;
    const model::ServiceEventKey key{{"ns", "svc"}, c.type};
    CacheObject entry(h.Make(c.type), owner, key);
    auto isolated = [&](const std::string& rev) {
      // Instance a is isolated and b has weight 0, so neither can take traffic. The pair counts as
      // "all instances are isolated" although b lacks the flag.
      auto a = InstancesAnswer(rev, R"([{"id":"a","weight":10,"isolate":true},{"id":"b","weight":0}])");
      // Only the type is changed and no rules are added, which is why the stored rate-limit value
      // has an empty revision.
      if (c.type == model::EventRateLimiting) a->set_type(v1::DiscoverResponse::RATE_LIMIT);
      return a;
    };
    entry.OnServiceUpdate(V1Event(key, isolated("r1")));
    EXPECT_EQ(entry.GetRevision(), c.type == model::EventRateLimiting ? "" : "r1") << "the first answer applies";
    EXPECT_EQ(owner.FileCount(), 1u);
    // With protection on and instances, r2 is dropped and the file count stays 1. For rate limits
    // the comparison sees "r2" against the cached "", finds a change and stores it, so a second
    // file is queued.
    entry.OnServiceUpdate(V1Event(key, isolated("r2")));
    EXPECT_EQ(owner.FileCount(), c.wantSecondApplied ? 2u : 1u);
    EXPECT_EQ(lines->Count("skip update for all instances are isolated"), c.wantSecondApplied ? 0 : 1);
    EXPECT_EQ(entry.OnServiceUpdate(ErrorEvent(key, model::ErrCodeServiceNotFound)), c.wantNotFoundDeletes);
    EXPECT_EQ(lines->Count("skip delete"), c.wantNotFoundDeletes ? 0 : 1);
    EXPECT_TRUE(entry.GetNotifier().GetError().has_value()) << "the not-found error is recorded either way";
  }
}

TEST(CacheObjectTest, AddedEventOnTheFirstReadOnly) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  // A read that finds nothing must not use up the one-time added event, or the later store would
  // go unannounced.
  EXPECT_EQ(entry.LoadValue(true), nullptr);
  EXPECT_TRUE(owner.EventTypes().empty());
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", "[]")));
  EXPECT_TRUE(owner.EventTypes().empty()) << "storing raises nothing for a first value";
  const int64_t before = entry.LastVisitTime().load();
  // Lets the time move on, so that a renewed visit time is strictly greater than the one noted
  // before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(entry.LoadValue(false), nullptr);
  EXPECT_EQ(entry.LastVisitTime().load(), before) << "an internal read leaves the visit time";
  ASSERT_NE(entry.LoadValue(true), nullptr);
  EXPECT_GT(entry.LastVisitTime().load(), before);
  EXPECT_EQ(owner.EventTypes(), std::vector<model::PluginEventType>{model::OnServiceAdded});
  // Casting to a reference throws when the event holds another type, so a wrong payload fails the
  // test here.
  const auto& obj = std::any_cast<const model::ServiceEventObject&>(owner.events[0].EventObject);
  EXPECT_EQ(obj.SvcEventKey, kInstKey);
  EXPECT_FALSE(obj.OldValue.has_value());
}

// A cached whole list from a version-2 answer: a (rev ra), b (rb), c (rc), tag t0.
struct IncrementFixture {
  FakeOwner owner;
  Handlers h;
  // Must stay below the owner and the handlers: members are initialised in declaration order, and
  // the entry uses both from its constructor on.
  CacheObject entry{h.Make(model::EventInstances), owner, kInstKey};

  IncrementFixture() {
    auto base = Watch(R"({"code":200000,"type":"INSTANCE","service":{"name":"svc","namespace":"ns","revision":"s0",
      "metadata":{"internal-increment":"true"},"increment_instance":{"new_tag":"t0"}},
      "instances":[{"id":"a","weight":1,"revision":"ra"},{"id":"b","weight":1,"revision":"rb"},
                   {"id":"c","weight":1,"revision":"rc"}]})");
    // The watch answer has to be passed along, since an increment is merged into the stored watch
    // answer and not into the version-1 form. This store queues one file, which later file counts
    // include.
    entry.OnServiceUpdate(ServiceEvent{kInstKey, *model::pb::V2WatchRspToV1DiscoverResponse(*base), std::nullopt, base});
  }
  // An increment from t0: d (rd) added, b changed (rb2, weight 2), c deleted.
  std::shared_ptr<v2::WatchRsp> Increment(const std::string& serviceRevision, const std::string& oldTag = "t0") {
    // The same revision goes into the service and into the increment tags. The digest tests then
    // overwrite the service's own revision and leave the tag, because the digest is computed from
    // the tag and compared with the service's.
    return Watch(R"({"code":200000,"type":"INCREMENT_INSTANCE","service":{"name":"svc","namespace":"ns","revision":")" +
                 serviceRevision + R"(","metadata":{"internal-increment":"true"},"increment_instance":{"old_tag":")" + oldTag +
                 R"(","new_tag":"t1","service_revision":")" + serviceRevision + R"("}},
      "instances":[{"id":"d","weight":1,"revision":"rd"},{"id":"b","weight":2,"revision":"rb2"},
                   {"id":"c","metadata":{"internal-deleted":"true"}}]})");
  }
  // The version-1 form is converted from the increment as it stands; merging is left to the entry.
  // Changes to the increment must be made before this call.
  void Apply(const std::shared_ptr<v2::WatchRsp>& increment) {
    auto head = *model::pb::V2WatchRspToV1DiscoverResponse(*increment);
    entry.OnServiceUpdate(ServiceEvent{kInstKey, head, std::nullopt, increment});
  }
};

std::vector<std::string> IdsOf(const RegistryValuePtr& value) {
  std::vector<std::string> ids;
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(value);
  if (list)
    for (const auto& inst : list->GetInstances()) ids.push_back(inst->GetId());
  // Empty when there is no value or when it is not an instance list.
  return ids;
}

TEST(CacheObjectTest, TheConnectorsRevisionReadAlsoAnnounces) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  // With no value the revision is empty and nothing is announced. The next read after the store
  // raises the added event, and the one after that raises none.
  EXPECT_EQ(entry.GetRevision(), "");
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", "[]")));
  EXPECT_TRUE(owner.EventTypes().empty());
  EXPECT_EQ(entry.GetRevision(), "r1");
  EXPECT_EQ(entry.GetRevision(), "r1");
  EXPECT_EQ(owner.EventTypes(), std::vector<model::PluginEventType>{model::OnServiceAdded});
}

TEST(CacheObjectIncrementTest, RightDigestMergesAndSortsById) {
  IncrementFixture f;
  // The digest of the tags' service revision and the merged instances' revisions must equal
  // the service's own revision.
  auto inc = f.Increment("tagrev");
  // The merged list holds a, the new b and d, so the revisions in byte order are ra, rb2, rd and
  // the hashed text is "tagrevrarb2rd". The old rb and the removed rc take no part.
  const std::string want = Sha1Hex(std::string("tagrev") + "ra" + "rb2" + "rd");
  inc->mutable_service()->set_revision(want);
  f.Apply(inc);
  RegistryValuePtr value = f.entry.LoadValue(false);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetRevision(), want);
  // The merge itself yields d, b, a, the increment's instances first; the order seen here comes
  // from building the value.
  EXPECT_EQ(IdsOf(value), (std::vector<std::string>{"a", "b", "d"})) << "sorted by id, c removed";
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(value);
  EXPECT_EQ(list->GetInstance("b")->GetWeight(), 2) << "the increment's b replaces the cached one";
  EXPECT_EQ(f.entry.GetTag(), "t1");
  ASSERT_NE(list->GetCacheResponse(), nullptr);
  EXPECT_EQ(list->GetCacheResponse()->type(), v2::WatchRsp::INSTANCE);
  EXPECT_EQ(list->GetCacheResponse()->instances_size(), 3) << "the merged answer is the next base";
  EXPECT_EQ(f.owner.files.back().first, "svcV2#ns#svc#instance.json");
  EXPECT_EQ(f.owner.files.back().second.get(), list->GetCacheResponse().get()) << "the file gets the merged answer";
}

TEST(CacheObjectIncrementTest, WrongDigestLeavesTheValueAndClearsTheTag) {
  auto lines = model::pb::testing::CaptureBaseLog();
  IncrementFixture f;
  RegistryValuePtr before = f.entry.LoadValue(false);
  auto inc = f.Increment("tagrev");
  inc->mutable_service()->set_revision("not-the-digest");
  f.Apply(inc);
  EXPECT_EQ(f.entry.LoadValue(false), before);
  // With its tag cleared the entry no longer names a base for an increment, although the old list
  // stays in use for readers.
  EXPECT_EQ(f.entry.GetTag(), "") << "the next request asks for the whole list";
  // The one file is the base's, so the rejected merge was not written.
  EXPECT_EQ(f.owner.FileCount(), 1u);
  EXPECT_EQ(lines->Count("processEventData: check revision fail, revision not-the-digest, local revision " +
                         Sha1Hex(std::string("tagrev") + "ra" + "rb2" + "rd")),
            1);
  EXPECT_EQ(lines->Count("Vestrel-1014"), 1);
  EXPECT_TRUE(f.entry.GetNotifier().GetContext()->Done());
  EXPECT_FALSE(f.entry.GetNotifier().GetError().has_value()) << "waiters wake without an error";
}

TEST(CacheObjectIncrementTest, IncrementWithoutABase) {
  auto lines = model::pb::testing::CaptureBaseLog();
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  // Used just to build an increment; its own entry is separate, so the entry under test still has
  // no value.
  IncrementFixture shapes;
  auto inc = shapes.Increment("x");
  entry.OnServiceUpdate(ServiceEvent{kInstKey, *model::pb::V2WatchRspToV1DiscoverResponse(*inc), std::nullopt, inc});
  EXPECT_EQ(lines->Count("processEventData: cached value is nil"), 1);
  // Stores a value that came from a version-1 answer. The next increment then gets past the
  // missing-value check and stops at the missing watch answer, leaving r1 in place.
  entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r1", "[]")));
  entry.OnServiceUpdate(ServiceEvent{kInstKey, *model::pb::V2WatchRspToV1DiscoverResponse(*inc), std::nullopt, inc});
  EXPECT_EQ(lines->Count("processEventData: cached watch response is nil"), 1);
  EXPECT_EQ(entry.GetRevision(), "r1");
}

TEST(CacheObjectIncrementTest, IncrementWithoutOldTagIsAWholeList) {
  IncrementFixture f;
  // An empty old tag makes the answer a whole list, so no digest is checked: "s9" is not a digest
  // and is stored all the same. Instance a disappears because the cached list is replaced, not
  // merged.
  auto inc = f.Increment("s9", "");
  inc->mutable_service()->set_revision("s9");
  f.Apply(inc);
  EXPECT_EQ(f.entry.GetRevision(), "s9");
  EXPECT_EQ(IdsOf(f.entry.LoadValue(false)), (std::vector<std::string>{"b", "c", "d"}))
      << "the answer's instances as they are, sorted: without a base a deleted mark removes nothing";
}

TEST(CacheObjectTest, RateLimitUpdateCarriesRuleDifferences) {
  FakeOwner owner;
  Handlers h;
  const model::ServiceEventKey key{{"ns", "svc"}, model::EventRateLimiting};
  CacheObject entry(h.Make(model::EventRateLimiting), owner, key);
  auto answer = [](const std::string& rules, const std::string& rev) {
    return Answer(R"({"code":200000,"type":"RATE_LIMIT","service":{"name":"svc","namespace":"ns"},"rateLimit":{"revision":")" +
                  rev + R"(","rules":)" + rules + "}}");
  };
  // The read that follows raises the added event before the second answer arrives, which fixes the
  // order of the two events checked below.
  entry.OnServiceUpdate(V1Event(key, answer(R"([{"id":"keep","revision":"k1"},{"id":"chg","revision":"c1"},{"id":"del","revision":"d1"}])", "v1")));
  (void)entry.LoadValue(false);
  entry.OnServiceUpdate(V1Event(key, answer(R"([{"id":"keep","revision":"k1"},{"id":"chg","revision":"c2"},{"id":"new","revision":"n1"}])", "v2")));
  ASSERT_EQ(owner.EventTypes(), (std::vector<model::PluginEventType>{model::OnServiceAdded, model::OnServiceUpdated}));
  const auto& added = std::any_cast<const model::ServiceEventObject&>(owner.events[0].EventObject);
  // The first value is compared with no rules at all, so its three rules count as updated.
  EXPECT_EQ(std::any_cast<const model::RateLimitDiffInfo&>(added.DiffInfo).UpdatedRules.size(), 3u);
  const auto& obj = std::any_cast<const model::ServiceEventObject&>(owner.events[1].EventObject);
  const auto& diff = std::any_cast<const model::RateLimitDiffInfo&>(obj.DiffInfo);
  // The rule "keep" has the same revision k1 on both sides and is left out. A rule that is new
  // shows an empty old revision, and a removed one is listed apart with its last revision.
  EXPECT_EQ(diff.UpdatedRules, (std::map<std::string, model::RevisionChange>{{"chg", {"c1", "c2"}}, {"new", {"", "n1"}}}));
  EXPECT_EQ(diff.DeletedRules, (std::map<std::string, std::string>{{"del", "d1"}}));
}

TEST(CacheObjectTest, KeyDerivedAnswers) {
  FakeOwner owner;
  Handlers h;
  const std::string sep(MeshKeySpliter);
  struct Case {
    model::EventType type;
    std::string service;
    std::string wantMeshId;
    std::string wantBusiness;
  };
  // A mesh id is given only for the mesh-config event type with three key parts and the right
  // prefix. The second row has two parts, the third another prefix and the fourth another event
  // type, so each gives an empty id.
  const Case cases[] = {
      {model::EventMeshConfig, "mesh_resource" + sep + "m1" + sep + "type/x", "m1", ""},
      {model::EventMeshConfig, "mesh_resource" + sep + "m1", "", ""},
      {model::EventMeshConfig, "other" + sep + "m1" + sep + "t", "", ""},
      {model::EventMesh, "mesh_resource" + sep + "m1" + sep + "t", "", ""},
      {model::EventServices, "biz", "", "biz"},
      {model::EventInstances, "svc", "", ""},
  };
  for (const Case& c : cases) {
    CacheObject entry(h.Make(c.type), owner, model::ServiceEventKey{{"ns", c.service}, c.type});
    EXPECT_EQ(entry.GetMeshConfig().mesh_id().value(), c.wantMeshId) << c.service;
    EXPECT_EQ(entry.GetMeshResource().mesh_name().value(), c.wantMeshId) << c.service;
    EXPECT_EQ(entry.GetBusiness(), c.wantBusiness) << c.service;
    EXPECT_EQ(entry.GetTag(), "");
  }
}

TEST(CacheObjectTest, InvalidationRecordsTheFirstErrorOnly) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  EXPECT_FALSE(entry.IsInValid());
  entry.MakeInValid(cx_common::Error("first"));
  // The later error must not replace the first, since waiters already woken may have read it.
  entry.MakeInValid(cx_common::Error("second"));
  EXPECT_TRUE(entry.IsInValid());
  EXPECT_EQ(entry.GetNotifier().GetError()->Text(), "first");
  EXPECT_TRUE(entry.GetNotifier().GetContext()->Done());
  EXPECT_TRUE(entry.MarkRegistered());
  EXPECT_FALSE(entry.MarkRegistered());
}

TEST(CalculateIncrementResponceTest, LiveIncrementFirstThenTheBaseRest) {
  auto base = Watch(R"({"instances":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  // Instance b is marked deleted and only removes the base's b. The mark on x reads "True", and
  // the match is case-sensitive, so x counts as live.
  auto inc = Watch(R"({"code":200000,"info":"ok","service":{"name":"s"},"instances":[{"id":"c","host":"new"},
    {"id":"b","metadata":{"internal-deleted":"true"}},{"id":"x","metadata":{"internal-deleted":"True"}}]})");
  auto merged = CalculateIncrementResponce(*base, *inc);
  std::vector<std::string> ids;
  for (const auto& i : merged->instances()) ids.push_back(i.id());
  // The increment's live instances c and x come first in their own order, then a, the one base
  // instance whose id the increment does not name.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "x", "a"}));
  EXPECT_EQ(merged->instances(0).host(), "new");
  EXPECT_EQ(merged->type(), v2::WatchRsp::INSTANCE);
  EXPECT_EQ(merged->service().name(), "s");
  EXPECT_EQ(base->instances_size(), 3) << "the base is not changed";
}

TEST(CalculateDataRevisionTest, Sha1OfTheServiceRevisionThenSortedInstanceRevisions) {
  auto w = Watch(R"({"service":{"increment_instance":{"service_revision":"sv"}},
    "instances":[{"revision":"r2"},{"revision":"r10"},{"revision":"r1"}]})");
  auto got = CalculateDataRevision(*w);
  ASSERT_TRUE(got.has_value());
  // Byte order puts r10 before r2, because '1' sorts below '2'; a numeric sort would give r1, r2,
  // r10 and another digest.
  EXPECT_EQ(*got, Sha1Hex("svr1r10r2"));
  auto none = CalculateDataRevision(*Watch(R"({"instances":[]})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(&none.error()), model::ErrCodeInvalidResponse);
  EXPECT_NE(none.error().Text().find("service revision does not exist"), std::string::npos);
}

TEST(CircuitBreakGaugeTest, NeedsTheChangedInstance) {
  CircuitBreakGauge none(nullptr, nullptr);
  auto st = none.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(st), model::ErrCodeAPIInvalidArgument);
  EXPECT_NE(st.error().Text().find("empty change instance"), std::string::npos);
  auto list = model::pb::NewServiceInstancesInProto(InstancesAnswer("r", R"([{"id":"a"}])"), nullptr, {}, nullptr);
  CircuitBreakGauge some(list->GetInstance("a"), nullptr);
  // The previous breaker status is null here and the sample is still valid; the instance is what
  // Validate requires.
  EXPECT_TRUE(some.Validate().has_value());
  EXPECT_EQ(some.GetCalledInstance(), list->GetInstance("a"));
  EXPECT_EQ(some.GetPort(), -1) << "the empty sample's answers for the rest";
}

// Answers applied on one task while others read: run under the thread checker too.
TEST(CacheObjectConcurrencyTest, ApplyWhileReading) {
  FakeOwner owner;
  Handlers h;
  CacheObject entry(h.Make(model::EventInstances), owner, kInstKey);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Readers run until told to stop, so their reads overlap the stores, including the first
      // one, where they race to raise the added event.
      while (!stop.load()) {
        if (RegistryValuePtr v = entry.LoadValue(true)) {
          auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(v);
          if (list && !list->GetInstances().empty() && list->GetInstances()[0]->GetId() == "a") seen.fetch_add(1);
        }
        (void)entry.GetRevision();
        (void)entry.GetTag();
        (void)entry.IsServiceSupportIncrement();
      }
    });
  }
  // Each answer has a new revision, so each is a change and queues its own file, 200 in all,
  // ending at r199.
  for (int i = 0; i < 200; ++i)
    entry.OnServiceUpdate(V1Event(kInstKey, InstancesAnswer("r" + std::to_string(i), R"([{"id":"a","weight":1}])")));
  // Must come before the joins, because the readers leave their loop on this flag alone.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(entry.GetRevision(), "r199");
  EXPECT_EQ(owner.FileCount(), 200u);
  const auto types = owner.EventTypes();
  // Whichever thread read a value first, the compare-and-swap on the flag lets a single one raise
  // the event.
  EXPECT_EQ(std::count(types.begin(), types.end(), model::OnServiceAdded), 1);
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::common
