/*
 * Turns instance-list updates of the local cache into watch events. DoSubScribe compares the old
 * and new list with the three Check functions, which match instances by id, and offers the
 * combined event to the service's queue. Only Channel creates queues, directly or through
 * WatchService, so updates that come before the first watch are dropped. Init has to run before
 * that first watch, because a queue takes its size when it is made.
 */
#include "vestrel/pkg/plugin/subscribe/localchannel/localchannel.h"

#include <chrono>
#include <set>
#include <unordered_map>

#include "framework/cx_common/channel_offer.h"
#include "framework/cx_common/retry.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/service_event.h"

namespace vestrel::plugin::subscribe::localchannel {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 10ms;

using log::BaseLog;

std::unordered_map<std::string, model::InstancePtr> ById(const model::ServiceInstances& list) {
  std::unordered_map<std::string, model::InstancePtr> ids;
  for (const auto& i : list.GetInstances()) {
    // Null entries are skipped, and when an id occurs twice emplace keeps the first instance.
    if (i) ids.emplace(i->GetId(), i);
  }
  return ids;
}

// The instances of `from` whose id is in no instance of `other`.
std::vector<model::InstancePtr> Missing(const model::ServiceInstances& from, const model::ServiceInstances& other) {
  // Only `other` is indexed. Walking `from` itself keeps its order in the result and needs one
  // lookup per instance.
  const auto ids = ById(other);
  std::vector<model::InstancePtr> out;
  for (const auto& i : from.GetInstances()) {
    if (i && !ids.contains(i->GetId())) out.push_back(i);
  }
  return out;
}

}  // namespace

void Config::SetDefault() {
  // 0 means unset, so an explicit 0 in the settings also becomes 30.
  if (ChannelBufferSize == 0) ChannelBufferSize = kDefaultChannelBufferSize;
}

config::YamlNode Config::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("channelBufferSize", config::YamlNode::Int(ChannelBufferSize));
  return n;
}

void Config::FromYaml(const config::YamlReader& in) {
  // Read into 64 bits so that the range can be checked before narrowing. Without the check,
  // 4294967296 would be cut to 0 and then replaced by the default.
  int64_t v = ChannelBufferSize;
  in.Int("channelBufferSize", v);
  if (v < 0 || v > UINT32_MAX) {
    in.Fail("channelBufferSize", "must be an unsigned 32-bit number");
    return;
  }
  ChannelBufferSize = static_cast<uint32_t>(v);
}

std::shared_ptr<model::InstanceAddEvent> CheckAddInstances(const model::ServiceEventObject& event) {
  const auto* now = model::ServiceInstancesOf(event.NewValue);
  if (!now) return nullptr;
  const auto* old = model::ServiceInstancesOf(event.OldValue);
  // With no earlier list every instance is new, and an event is returned even when the list is
  // empty. When both lists exist, an empty difference gives null instead.
  if (!old) return std::make_shared<model::InstanceAddEvent>(model::InstanceAddEvent{now->GetInstances()});
  auto added = Missing(*now, *old);
  if (added.empty()) return nullptr;
  return std::make_shared<model::InstanceAddEvent>(model::InstanceAddEvent{std::move(added)});
}

std::shared_ptr<model::InstanceUpdateEvent> CheckUpdateInstances(const model::ServiceEventObject& event) {
  const auto* old = model::ServiceInstancesOf(event.OldValue);
  const auto* now = model::ServiceInstancesOf(event.NewValue);
  if (!old || !now) return nullptr;
  const auto before = ById(*old);
  auto update = std::make_shared<model::InstanceUpdateEvent>();
  for (const auto& after : now->GetInstances()) {
    if (!after) continue;
    auto it = before.find(after->GetId());
    // An id that is absent from the old list belongs to the add event, and an equal revision means
    // no change. Going from a@1, b@1 to a@1, b@2 leaves the single pair b@1, b@2.
    if (it == before.end() || it->second->GetRevision() == after->GetRevision()) continue;
    update->UpdateList.push_back({it->second, after});
  }
  if (update->UpdateList.empty()) return nullptr;
  return update;
}

std::shared_ptr<model::InstanceDeleteEvent> CheckDeleteInstances(const model::ServiceEventObject& event) {
  const auto* old = model::ServiceInstancesOf(event.OldValue);
  if (!old) return nullptr;
  const auto* now = model::ServiceInstancesOf(event.NewValue);
  // The mirror of the add case: when the new list is gone, the whole old list counts as deleted,
  // even if it is empty.
  if (!now) return std::make_shared<model::InstanceDeleteEvent>(model::InstanceDeleteEvent{old->GetInstances()});
  auto deleted = Missing(*old, *now);
  if (deleted.empty()) return nullptr;
  return std::make_shared<model::InstanceDeleteEvent>(model::InstanceDeleteEvent{std::move(deleted)});
}

SubscribeLocalChannel::SubscribeLocalChannel(cx_common::ClockPtr clock) : clock_(cx_common::OrSystemClock(std::move(clock))) {}

cx_common::Status SubscribeLocalChannel::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  // Stays in force when there is no configuration, no subscribe section or no settings of this
  // plugin's own type.
  bufferSize_ = kDefaultChannelBufferSize;
  if (ctx.Config) {
    if (auto* section = ctx.Config->GetConsumer()->GetSubScribe()) {
      if (auto own = std::dynamic_pointer_cast<Config>(section->GetPluginConfig(kName))) {
        bufferSize_ = own->ChannelBufferSize;
      }
    }
  }
  return cx_common::Ok();
}

std::shared_ptr<model::SubScribeEventChannel> SubscribeLocalChannel::Channel(const model::ServiceKey& key) {
  if (auto found = eventChannelMap_.Load(key)) return *found;
  std::lock_guard lock(lock_);
  // Another thread may have stored a queue between the first lookup and the lock. Without this
  // second lookup it would be replaced, and its watcher would keep a queue that DoSubScribe no
  // longer feeds.
  if (auto found = eventChannelMap_.Load(key)) return *found;
  auto channel = std::make_shared<model::SubScribeEventChannel>(bufferSize_);
  eventChannelMap_.Store(key, channel);
  return channel;
}

cx_common::Result<subscribe::WatchHandle> SubscribeLocalChannel::WatchService(const model::ServiceKey& key) {
  return subscribe::WatchHandle::Of(Channel(key));
}

cx_common::Status SubscribeLocalChannel::DoSubScribe(const model::PluginEvent& event) {
  if (event.EventType != model::OnServiceUpdated) return cx_common::Ok();
  const model::ServiceEventObject* obj = model::ServiceEventObjectOf(event);
  if (!obj || obj->SvcEventKey.Type != model::EventInstances) return cx_common::Ok();
  const model::ServiceKey& key = obj->SvcEventKey.Key;
  // The event is sent even if all three parts turn out null, so a reader must expect an update
  // without differences.
  auto instanceEvent = std::make_shared<model::InstanceEvent>();
  instanceEvent->AddEvent = CheckAddInstances(*obj);
  instanceEvent->UpdateEvent = CheckUpdateInstances(*obj);
  instanceEvent->DeleteEvent = CheckDeleteInstances(*obj);
  // Uses Load and not Channel, so that an update for an unwatched service does not create a queue
  // nobody reads.
  auto channel = eventChannelMap_.Load(key);
  if (!channel) {
    if (auto* l = BaseLog()) l->Debugf("{} {} not watch", key.Namespace, key.Service);
    return cx_common::Ok();
  }
  // Both offers pass this same pointer, so the lists are compared only once per update.
  const model::SubScribeEventPtr published = instanceEvent;
  // Two offers, each refusal followed by kRetryPause, the last one too.
  auto offered = cx_common::Retry(cx_common::Background(), *clock_, cx_common::RetryPolicy::Fixed(2, kRetryPause).WaitingAfterLast(),
                                  [&](int) -> cx_common::Status {
                                    if (cx_common::TrySend(**channel, published)) return cx_common::Ok();
                                    return cx_common::Fail(std::string(kBufferFull));
                                  });
  if (offered) return cx_common::Ok();
  if (auto* l = BaseLog()) l->Errorf("DoSubScribe {} {} pushToBufferChannel err:{}", key.Namespace, key.Service, kBufferFull);
  return cx_common::Fail(cx_common::ErrorKind::kUnavailable, kBufferFull);
}

void Register(Registry& registry) {
  registry.RegisterConfigurablePlugin<Subscribe, SubscribeLocalChannel>([] { return std::make_shared<Config>(); });
}

}  // namespace vestrel::plugin::subscribe::localchannel
