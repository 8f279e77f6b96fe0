/*
 * Keeps the cached value of one service event key and brings it up to date from remote answers.
 * OnServiceUpdate takes each event: an error may end in a deletion, while data passes through
 * ProcessEventData, which turns a v2 increment into a whole answer, and then through
 * CompareMessage, whose status decides whether a new value is made, persisted, stored and
 * announced. Readers go through LoadValue, which loads the pointer without the store mutex and
 * raises the added event on the first hit. An update swaps the pointer, so a reader holding the
 * old value keeps it intact.
 */
#include "vestrel/pkg/plugin/localregistry/common/cache_object.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"
#include "vestrel/pkg/model/pb/digest.h"
#include "vestrel/pkg/model/pb/instances.h"
#include "vestrel/pkg/model/pb/rule_values.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"

namespace vestrel::plugin::localregistry::common {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
using model::pb::ServiceInstancesInProto;

namespace {

using log::BaseLog;

// The mark of a value loaded from a cache file, for the kinds that carry one.
std::atomic<int32_t>* CacheLoadedMark(const model::RegistryValue* value, model::EventType type) {
  // The mark can be changed through a const value, so callers may clear it on a value already
  // shared with readers. A null value, a value of another class or a kind not listed gives null,
  // so callers must check the result.
  switch (type) {
    case model::EventInstances:
      if (auto* v = dynamic_cast<const ServiceInstancesInProto*>(value)) return &v->CacheLoaded;
      break;
    case model::EventRouting:
      if (auto* v = dynamic_cast<const model::pb::ServiceRuleInProto*>(value)) return &v->CacheLoaded;
      break;
    case model::EventMeshConfig:
      if (auto* v = dynamic_cast<const model::pb::MeshConfigProto*>(value)) return &v->CacheLoaded;
      break;
    case model::EventMesh:
      if (auto* v = dynamic_cast<const model::pb::MeshProto*>(value)) return &v->CacheLoaded;
      break;
    default: break;
  }
  return nullptr;
}

const v1::RateLimit* RateLimitOf(const RegistryValuePtr& value) {
  auto* rules = dynamic_cast<const model::pb::ServiceRateLimitRuleInProto*>(value.get());
  return rules ? rules->GetMessage() : nullptr;
}

const v1::MeshConfig* MeshConfigOf(const RegistryValuePtr& value) {
  // A mesh config arrives in one of two shapes: its own wrapper, or a Services value that holds
  // the message in a std::any. The pointer form of any_cast gives null on a type mismatch instead
  // of throwing. The result is borrowed from the value, which must outlive it.
  if (!value) return nullptr;
  if (auto* cfg = dynamic_cast<const model::pb::MeshConfigProto*>(value.get())) return cfg->GetMeshConfig();
  if (auto* services = dynamic_cast<const model::Services*>(value.get())) {
    const auto* held = std::any_cast<std::shared_ptr<const v1::MeshConfig>>(&services->GetValue());
    return held ? held->get() : nullptr;
  }
  return nullptr;
}

// True when no instance can take traffic: none with a weight above 0 that is not isolated.
bool IsServiceInstancesEmpty(model::EventType type, const v1::DiscoverResponse& answer) {
  // Other event types are never called empty, so the empty protection in HandleUpdate affects
  // instance answers only.
  if (type != model::EventInstances) return false;
  for (const v1::Instance& inst : answer.instances()) {
    // One usable instance settles it. Weights {0, 100} with the second isolated still count as
    // empty, and so does an answer with no instances.
    if (inst.weight().value() > 0 && !inst.isolate().value()) return false;
  }
  return true;
}

// Compares two lists by name and revision. All new items first enter updated with an empty old
// revision; the old items then remove the unchanged ones, fill in the old revision of changed
// ones, and put missing ones in deleted. Old {a:1, b:1, c:1} against new {b:1, c:2, d:1} leaves
// updated c (1 to 2) and d (empty to 1), and deleted a:1. A null list counts as empty.
template <typename Items, typename Name, typename Revision>
void Diff(const Items* oldItems, const Items* newItems, Name name, Revision revision,
          std::map<std::string, model::RevisionChange>& updated, std::map<std::string, std::string>& deleted) {
  if (newItems)
    for (const auto& item : *newItems) updated[name(item)] = model::RevisionChange{"", revision(item)};
  if (oldItems)
    for (const auto& item : *oldItems) {
      auto it = updated.find(name(item));
      if (it == updated.end()) {
        deleted[name(item)] = revision(item);
      } else if (it->second.NewRevision == revision(item)) {
        updated.erase(it);
      } else {
        it->second.OldRevision = revision(item);
      }
    }
}

}  // namespace

std::string_view CachedStatusString(CachedStatus status) {
  switch (status) {
    case CachedStatus::CacheNotExists: return "CacheNotExists";
    case CachedStatus::CacheChanged: return "CacheChanged";
    case CachedStatus::CacheNotChanged: return "CacheNotChanged";
    case CachedStatus::CacheEmptyButNoData: return "CacheEmptyButNoData";
    case CachedStatus::CacheNotMatch: return "CacheNotMatch";
  }
  // Reached only for a value outside the enumerators, since the switch has no default.
  return "";
}

// Merges an increment into the last whole answer and returns a new message, leaving both inputs
// untouched. Code, info and service come from the increment. With base {a, b, c} and an increment
// of a new b, a deleted c and a new d, the result is b, d, a: the increment's entries win and the
// untouched base entries follow.
std::shared_ptr<v2::WatchRsp> CalculateIncrementResponce(const v2::WatchRsp& base, const v2::WatchRsp& increment) {
  auto out = std::make_shared<v2::WatchRsp>();
  out->set_code(increment.code());
  out->set_info(increment.info());
  out->set_type(v2::WatchRsp::INSTANCE);
  if (increment.has_service()) *out->mutable_service() = increment.service();
  std::unordered_set<std::string> seen;
  for (const v2::Instance& inst : increment.instances()) {
    // The id is recorded before the deletion check, so that a deleted instance also hides its copy
    // in the base; otherwise the second loop would bring it back.
    seen.insert(inst.id());
    auto deleted = inst.metadata().find("internal-deleted");
    if (deleted != inst.metadata().end() && deleted->second == "true") continue;
    *out->add_instances() = inst;
  }
  for (const v2::Instance& inst : base.instances()) {
    if (!seen.contains(inst.id())) *out->add_instances() = inst;
  }
  return out;
}

// Computes a digest over the service revision and the instances' revisions, for ProcessEventData
// to compare with the revision the answer carries. A missing service revision or an empty digest
// is an error.
cx_common::Result<std::string> CalculateDataRevision(const v2::WatchRsp& answer) {
  const std::string& serviceRevision = answer.service().increment_instance().service_revision();
  if (serviceRevision.empty())
    return cx_common::Fail(model::NewSDKError(model::ErrCodeInvalidResponse, std::nullopt, "service revision does not exist"));
  // The views point into the answer and are used only while it is alive. Sorting makes the digest
  // independent of instance order, which the merge changes; the service revision goes in front
  // after the sort so that it keeps its place. Instance revisions b, a and service revision s are
  // digested as s, a, b.
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(answer.instances_size()) + 1);
  for (const v2::Instance& inst : answer.instances()) parts.push_back(inst.revision());
  std::sort(parts.begin(), parts.end());
  parts.insert(parts.begin(), serviceRevision);
  std::string digest = model::pb::HexDigest(model::pb::DigestKind::kSha1, parts);
  if (digest.empty())
    return cx_common::Fail(model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "fail to compute the revision digest"));
  return digest;
}

// Rules are matched by id. Either side may be null: no old rules makes all new ones updates, and
// no new rules makes all old ones deletions.
model::RateLimitDiffInfo CalcRateLimitDiffInfo(const v1::RateLimit* oldRules, const v1::RateLimit* newRules) {
  model::RateLimitDiffInfo info;
  auto name = [](const v1::Rule& r) { return r.id().value(); };
  auto revision = [](const v1::Rule& r) { return r.revision().value(); };
  Diff(oldRules ? &oldRules->rules() : nullptr, newRules ? &newRules->rules() : nullptr, name, revision, info.UpdatedRules,
       info.DeletedRules);
  return info;
}

// Resources are matched by name. The mesh id and resource type are not set here, as they come from
// the cache key; DiffOf adds them.
model::MeshResourceDiffInfo CalcMeshResourceDiffInfo(const v1::MeshConfig* oldConfig, const v1::MeshConfig* newConfig) {
  model::MeshResourceDiffInfo info;
  auto name = [](const v1::MeshResource& r) { return r.name().value(); };
  auto revision = [](const v1::MeshResource& r) { return r.revision().value(); };
  Diff(oldConfig ? &oldConfig->resources() : nullptr, newConfig ? &newConfig->resources() : nullptr, name, revision,
       info.UpdatedResources, info.DeletedResources);
  return info;
}

cx_common::Status CircuitBreakGauge::Validate() const {
  if (!changeInstance_)
    return cx_common::Fail(model::NewSDKError(model::ErrCodeAPIInvalidArgument, std::nullopt, "empty change instance"));
  return cx_common::Ok();
}

// ---- CacheObject ----

CacheObject::CacheObject(CacheHandlers handlers, CacheOwner& owner, model::ServiceEventKey key)
    : handlers_(std::move(handlers)), owner_(owner), key_(std::move(key)), clock_(cx_common::OrSystemClock(owner.GetClock())) {
  createTime_ = clock_->WallNow();
  lastVisitTime_.store(UnixNanos(), std::memory_order_relaxed);
  // Only instance keys get a local value. It belongs to this object and is handed to
  // MessageToCacheValue at each update.
  if (key_.Type == model::EventInstances) svcLocalValue_ = model::local::NewServiceLocalValue();
}

int64_t CacheObject::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
}

RegistryValuePtr CacheObject::LoadValue(bool updateVisitTime) const {
  // The visit time moves even when no value is cached yet. Internal reads pass false, so that they
  // do not count as visits. The store is skipped when the time is the same, which spares a write
  // to a shared cache line.
  if (updateVisitTime) {
    const int64_t now = UnixNanos();
    if (lastVisitTime_.load(std::memory_order_relaxed) != now) lastVisitTime_.store(now, std::memory_order_relaxed);
  }
  RegistryValuePtr value = value_.load();
  if (!value) return nullptr;
  // Read before the compare-and-swap, so that lookups after the first do not all write the
  // flag's cache line.
  if (hasNotifyServiceAdded_.load(std::memory_order_acquire) == 0 && SetOnce(hasNotifyServiceAdded_)) {
    Raise(model::OnServiceAdded, model::ServiceEventObject{key_, std::any{}, value, DiffOf(nullptr, value)});
  }
  return value;
}

void CacheObject::SetValue(RegistryValuePtr value) {
  // The revision is read first because the pointer is moved from below. Logging happens after the
  // lock is released.
  std::string revision = value ? value->GetRevision() : std::string();
  {
    std::lock_guard lock(valueStoreMutex_);
    value_.store(std::move(value));
  }
  if (auto* log = BaseLog()) log->Infof("CacheObject: value for {} is updated, revision {}", key_.String(), revision);
}

// The check and the store share the mutex with SetValue, so a value stored in the meantime is not
// overwritten. make runs under that lock, and only when nothing is stored. The result is true once
// make has run, even if it returned null.
bool CacheObject::SetValueIfEmpty(const std::function<RegistryValuePtr()>& make) {
  std::lock_guard lock(valueStoreMutex_);
  if (value_.load()) return false;
  value_.store(make());
  return true;
}

void CacheObject::MakeInValid(const cx_common::Error& error) {
  // Only the first call notifies; errors passed to later calls are dropped.
  if (SetOnce(inValid_)) notifier_.Notify(error);
}

std::string CacheObject::GetBusiness() const { return key_.Type == model::EventServices ? key_.Key.Service : std::string(); }

std::string CacheObject::GetRevision() const {
  RegistryValuePtr value = LoadValue(false);
  return value ? value->GetRevision() : std::string();
}

std::string CacheObject::GetTag() const {
  if (key_.Type != model::EventInstances) return {};
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(LoadValue(false));
  return list ? list->GetTag() : std::string();
}

bool CacheObject::IsServiceSupportIncrement() const {
  auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(LoadValue(false));
  return list && list->IsServiceSupportIncrement();
}

std::vector<std::string> CacheObject::MeshKeyParts() const {
  std::vector<std::string> parts;
  std::string_view rest = key_.Key.Service;
  // Splits at each separator, so n separators give n + 1 parts. Empty parts are kept, and a key
  // without a separator gives one part; callers must check the count before indexing.
  for (size_t at = rest.find(MeshKeySpliter); at != std::string_view::npos; at = rest.find(MeshKeySpliter)) {
    parts.emplace_back(rest.substr(0, at));
    rest = rest.substr(at + MeshKeySpliter.size());
  }
  parts.emplace_back(rest);
  return parts;
}

v1::MeshConfig CacheObject::GetMeshConfig() const {
  v1::MeshConfig out;
  if (key_.Type != model::EventMeshConfig) return out;
  std::vector<std::string> parts = MeshKeyParts();
  // A key of another shape yields an empty message, not an error. The length is tested first, so
  // that the indexing is in range.
  if (parts.size() != MeshKeyLen || parts[0] != MeshPrefix) return out;
  out.mutable_mesh_id()->set_value(parts[1]);
  out.mutable_type_url()->set_value(parts[2]);
  out.mutable_revision()->set_value(GetRevision());
  if (auto* log = BaseLog()) log->Infof("(s *CacheObject) GetMeshConfig {} {} {}", parts[1], parts[2], out.revision().value());
  return out;
}

v1::MeshResource CacheObject::GetMeshResource() const {
  v1::MeshResource out;
  if (key_.Type != model::EventMeshConfig) return out;
  std::vector<std::string> parts = MeshKeyParts();
  if (parts.size() != MeshKeyLen || parts[0] != MeshPrefix) return out;
  out.mutable_mesh_name()->set_value(parts[1]);
  out.mutable_type_url()->set_value(parts[2]);
  out.mutable_revision()->set_value(GetRevision());
  if (auto* log = BaseLog()) log->Debugf("(s *CacheObject) GetMeshResource {} {} {}", parts[1], parts[2], out.revision().value());
  return out;
}

// Builds the extra detail of an event: what changed between two values, for rate limit and mesh
// config keys, and an empty any for the rest. A null old value describes an addition and a null
// new value a deletion.
std::any CacheObject::DiffOf(const RegistryValuePtr& oldValue, const RegistryValuePtr& newValue) const {
  if (key_.Type == model::EventRateLimiting) return CalcRateLimitDiffInfo(RateLimitOf(oldValue), RateLimitOf(newValue));
  if (key_.Type == model::EventMeshConfig) {
    model::MeshResourceDiffInfo info = CalcMeshResourceDiffInfo(MeshConfigOf(oldValue), MeshConfigOf(newValue));
    // GetMeshConfig comes back to LoadValue through GetRevision. When DiffOf itself runs inside
    // LoadValue's added event, this does not recurse further, because the notify flag is set
    // before the diff is made.
    info.MeshID = GetMeshConfig().mesh_id().value();
    info.ResourceType = GetMeshResource().type_url().value();
    return info;
  }
  return {};
}

void CacheObject::Raise(model::PluginEventType type, model::ServiceEventObject object) const {
  // Callbacks run one after another on the calling thread, so a slow subscriber delays the lookup
  // or update that raised the event.
  std::vector<model::PluginEventHandler> subscribers = owner_.GetEventSubscribers(type);
  if (subscribers.empty()) return;
  const model::PluginEvent event{type, std::move(object)};
  for (const auto& sub : subscribers) {
    // A subscriber cannot stop an update: its error is not acted on.
    if (sub.Callback) (void)sub.Callback(event);
  }
}

void CacheObject::ExecuteUpdateEvent(const RegistryValuePtr& newValue, const RegistryValuePtr& oldValue) {
  // A first value is not an update; it is announced as an added service by the first LoadValue
  // that finds it.
  if (!oldValue) return;
  Raise(model::OnServiceUpdated, model::ServiceEventObject{key_, oldValue, newValue, DiffOf(oldValue, newValue)});
}

// Returns true only when this event marked the object as deleted.
bool CacheObject::OnServiceUpdate(ServiceEvent event) {
  bool deleted = false;
  if (event.Error) {
    deleted = HandleUpdateError(*event.Error);
  } else {
    HandleUpdate(event);
  }
  // Set after handling, so that the first remote event still sees it unset and the empty
  // protection does not apply to it. It is set before the notification, so that a woken waiter
  // finds it set.
  hasRemoteUpdated_.store(1, std::memory_order_release);
  notifier_.Notify(event.Error);
  return deleted;
}

bool CacheObject::HandleUpdateError(const cx_common::Error& error) {
  // LoadValue, unlike a plain load, raises the added event if nobody has looked the value up yet,
  // so subscribers hear of the service before they hear of its deletion.
  RegistryValuePtr cached = LoadValue(false);
  const model::ErrCode code = model::GetErrorCodeFromError(&error);
  if (code == model::ErrCodeServiceNotFound || code == model::ErrCodeMeshConfigNotFound) {
    // With the protection on, a "not found" answer does not remove instances or routing once a
    // remote event has been handled. Before that, the deletion goes ahead.
    if (owner_.PushEmptyProtection() && (key_.Type == model::EventInstances || key_.Type == model::EventRouting) &&
        HasRemoteUpdated()) {
      if (auto* log = BaseLog()) log->Infof("skip delete {} for err: {}", key_.String(), error.Text());
      return false;
    }
    // The handler and the deleted event run once per object. A repeated "not found" falls through
    // to the error log and returns false.
    if (SetOnce(hasDeleted_)) {
      if (handlers_.OnEventDeleted) handlers_.OnEventDeleted(key_, cached);
      if (cached) Raise(model::OnServiceDeleted, model::ServiceEventObject{key_, cached, std::any{}, DiffOf(cached, nullptr)});
      return true;
    }
  }
  if (auto* log = BaseLog())
    log->Errorf("{}, OnServiceUpdate: fail to update {} for err {}", owner_.GetSDKContextID(), key_.String(), error.Text());
  return false;
}

// Rewrites a v2 instance increment in place as a whole answer, so that the rest of HandleUpdate
// needs no separate path for it. Other events pass unchanged with success. On failure the event
// keeps its original values and the caller drops it.
cx_common::Status CacheObject::ProcessEventData(ServiceEvent& event) {
  if (!event.HandleValue || event.HandleValue->code().value() != 200000 || key_.Type != model::EventInstances) return cx_common::Ok();
  const auto* watch = dynamic_cast<const v2::WatchRsp*>(event.RealValue.get());
  if (!watch || watch->type() != v2::WatchRsp::INCREMENT_INSTANCE) return cx_common::Ok();

  std::shared_ptr<v2::WatchRsp> whole;
  // An old tag means the increment builds on the cached answer and must be merged with it. Without
  // one, the increment's own instances are taken as the whole set, in the else branch.
  if (!watch->service().increment_instance().old_tag().empty()) {
    auto list = std::dynamic_pointer_cast<const ServiceInstancesInProto>(LoadValue(false));
    if (!list)
      return cx_common::Fail(model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "processEventData: cached value is nil"));
    // The base is the response that HandleUpdate attached to the cached list. Every failure from
    // here to the end of this branch clears the list's tag, as the cached answer could not be
    // carried forward.
    model::pb::WatchResponsePtr base = list->GetCacheResponse();
    if (!base) {
      list->ClearTag();
      return cx_common::Fail(
          model::NewSDKError(model::ErrCodeInternalError, std::nullopt, "processEventData: cached watch response is nil"));
    }
    whole = CalculateIncrementResponce(*base, *watch);
    cx_common::Result<std::string> digest = CalculateDataRevision(*whole);
    const std::string& revision = whole->service().revision();
    // The merged set must digest to the revision the service announced. A difference means the
    // local set is not the one the increment leads to, so it is rejected before it can replace the
    // cached value.
    if (!digest || *digest != revision) {
      list->ClearTag();
      std::optional<cx_common::Error> cause;
      if (!digest) cause = digest.error();
      return cx_common::Fail(model::NewSDKError(model::ErrCodeInternalError, std::move(cause),
                                                "processEventData: check revision fail, revision {}, local revision {}",
                                                revision, digest ? *digest : std::string()));
    }
    auto converted = model::pb::V2WatchRspToV1DiscoverResponse(*whole);
    if (!converted) {
      list->ClearTag();
      return cx_common::Fail(converted.error());
    }
    event.HandleValue = std::move(*converted);
  } else {
    whole = std::make_shared<v2::WatchRsp>(*watch);
    whole->set_type(v2::WatchRsp::INSTANCE);
    auto converted = model::pb::V2WatchRspToV1DiscoverResponse(*whole);
    if (!converted) return cx_common::Fail(converted.error());
    event.HandleValue = std::move(*converted);
  }
  // Sorted like every whole answer, so that the "hash" balancer maps a key to the same instance
  // after an increment as after a whole answer or a restart from the file.
  model::pb::SortInstances(*event.HandleValue);
  // The merged answer replaces the increment, so the cache file gets the whole set and the next
  // increment has it as its base.
  event.RealValue = std::move(whole);
  return cx_common::Ok();
}

void CacheObject::HandleUpdate(ServiceEvent& event) {
  const std::string ctxID = owner_.GetSDKContextID();
  log::Logger* log = BaseLog();
  if (cx_common::Status st = ProcessEventData(event); !st) {
    if (log) log->Errorf("{}, OnServiceUpdate: {}, error info: {}", ctxID, key_.String(), st.error().Text());
    return;
  }
  if (!event.HandleValue) return;
  // Read directly rather than through LoadValue, so that an update alone does not raise the added
  // event.
  RegistryValuePtr cached = value_.load();
  const CompareResult cmp = handlers_.CompareMessage(cached, *event.HandleValue, key_);
  const std::string_view status = CachedStatusString(cmp.Status);
  switch (cmp.Status) {
    case CachedStatus::CacheNotExists:
    case CachedStatus::CacheChanged: {
      // An answer with no usable instance does not replace the value once a remote event has been
      // handled; the cached one stays and nothing is persisted. The first remote answer is
      // accepted even when it is empty.
      if (owner_.PushEmptyProtection() && HasRemoteUpdated() && IsServiceInstancesEmpty(key_.Type, *event.HandleValue)) {
        if (log)
          log->Infof("{}, OnServiceUpdate: {}, status: {}, skip update for all instances are isolated, oldRevision: {}, "
                     "newRevision: {}",
                     ctxID, key_.String(), status, cmp.OldRevision, cmp.NewRevision);
        return;
      }
      if (log)
        log->Infof("{}, OnServiceUpdate: {}, status: {}, pending to update, oldRevision: {}, newRevision: {}", ctxID,
                   key_.String(), status, cmp.OldRevision, cmp.NewRevision);
      // Decides both the suffix of the file name and whether the response is kept as a base for
      // increments.
      const bool version2 = dynamic_cast<const v2::WatchRsp*>(event.RealValue.get()) != nullptr;
      // The value is made before the file is queued: making a rate-limit value orders and
      // defaults the answer's own rules, and the persistence task must not read the answer
      // while that happens.
      std::shared_ptr<model::RegistryValue> made = handlers_.MessageToCacheValue(cached, event.HandleValue, svcLocalValue_, false);
      // Attached while the value is still private to this call; after SetValue other threads may
      // be reading it.
      if (version2) {
        if (auto* list = dynamic_cast<ServiceInstancesInProto*>(made.get()))
          list->SetCacheResponse(std::static_pointer_cast<const v2::WatchRsp>(event.RealValue));
      }
      std::shared_ptr<const google::protobuf::Message> file =
          event.RealValue ? event.RealValue : std::shared_ptr<const google::protobuf::Message>(event.HandleValue);
      owner_.PersistMessage(ServiceEventKeyToFileName(key_.Key.Namespace, key_.Key.Service, key_.Type, version2 ? "v2" : "v1"),
                            std::move(file));
      RegistryValuePtr value = std::move(made);
      SetValue(value);
      // Runs after the store, so that handlers and subscribers that look the key up find the new
      // value. The old one is passed along from the copy loaded before the comparison.
      if (handlers_.PostCacheUpdated) handlers_.PostCacheUpdated(key_, value, cmp.Status);
      ExecuteUpdateEvent(value, cached);
      return;
    }
    case CachedStatus::CacheNotChanged: {
      if (!cached) return;
      std::atomic<int32_t>* mark = CacheLoadedMark(cached.get(), key_.Type);
      int32_t expected = 1;
      // The remote side has confirmed the value read from the file, so the mark goes from 1 to 0.
      // The exchange succeeds for one caller only, which keeps the log line from repeating on
      // later unchanged answers.
      if (mark && mark->compare_exchange_strong(expected, 0, std::memory_order_acq_rel) && log)
        log->Infof("{}, OnServiceUpdate: {}, status: {}, set cacheLoaded to false, oldRevision: {}, newRevision: {}", ctxID,
                   key_.String(), status, cmp.OldRevision, cmp.NewRevision);
      return;
    }
    // The remaining statuses leave the cached value and its file as they are; they are only
    // logged.
    default:
      if (log)
        log->Errorf("{}, OnServiceUpdate: {}, status: {}, oldRevision: {}, newRevision: {}", ctxID, key_.String(), status,
                    cmp.OldRevision, cmp.NewRevision);
      return;
  }
}

}  // namespace vestrel::plugin::localregistry::common
