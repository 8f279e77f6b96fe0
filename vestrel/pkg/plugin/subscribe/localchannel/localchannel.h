// "subscribeLocalChannel", the client's subscription plugin: one bounded queue of watch events
// per watched service, fed from the local cache's instance-list updates with what was added,
// updated and deleted.
//
// WatchService may be called from any thread; two watchers of one service share its queue, and
// a queue, once made, stays as long as the plugin. DoSubScribe runs on the thread that publishes
// the cache update and never waits on a reader: a full queue is offered twice, 10 ms apart, and
// the event is then lost ("buffer full"), so a watcher that does not read delays the cache's
// thread by at most 20 ms per update.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/concurrent_map.h"
#include "vestrel/pkg/config/plugin_configs.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/statistics.h"
#include "vestrel/pkg/plugin/registry.h"
#include "vestrel/pkg/plugin/subscribe/subscribe.h"

namespace vestrel::plugin::subscribe::localchannel {

inline constexpr const char* kName = "subscribeLocalChannel";
inline constexpr uint32_t kDefaultChannelBufferSize = 30;
// The text of the error answered when both offers found the queue full.
inline constexpr const char* kBufferFull = "buffer full";

// The plugin's settings under the consumer's subscribe section.
class Config final : public config::PluginConfig {
 public:
  std::string_view KindName() const override { return "localchannel.Config"; }
  void SetDefault() override;
  // Every value is accepted.
  cx_common::Status Verify() override { return cx_common::Ok(); }
  config::YamlNode ToYaml() const override;
  void FromYaml(const config::YamlReader& in) override;

  uint32_t ChannelBufferSize = 0;
};

// The parts of the event object's instance-list change; instances are matched by id and keep
// the order of the list they come from. None where there is nothing to report.
std::shared_ptr<model::InstanceAddEvent> CheckAddInstances(const model::ServiceEventObject& event);
std::shared_ptr<model::InstanceUpdateEvent> CheckUpdateInstances(const model::ServiceEventObject& event);
std::shared_ptr<model::InstanceDeleteEvent> CheckDeleteInstances(const model::ServiceEventObject& event);

class SubscribeLocalChannel final : public Subscribe, public PluginBase {
 public:
  // `clock` paces the second offer to a full queue (null: the system clock).
  explicit SubscribeLocalChannel(cx_common::ClockPtr clock = nullptr);

  std::string Name() const override { return kName; }
  PluginType Type() const override { return model::TypeSubScribe; }
  cx_common::Status Init(const InitContext& ctx) override;

  // Only instance-list updates reach a queue; other events are ignored without error.
  cx_common::Status DoSubScribe(const model::PluginEvent& event) override;
  // The service's queue, a std::shared_ptr<model::SubScribeEventChannel>.
  cx_common::Result<subscribe::WatchHandle> WatchService(const model::ServiceKey& key) override;
  // The same, typed.
  std::shared_ptr<model::SubScribeEventChannel> Channel(const model::ServiceKey& key);

  uint32_t BufferSize() const { return bufferSize_; }

 private:
  const cx_common::ClockPtr clock_;
  uint32_t bufferSize_ = kDefaultChannelBufferSize;
  cx_common::ConcurrentMap<model::ServiceKey, std::shared_ptr<model::SubScribeEventChannel>, config::ServiceKeyHash>
      eventChannelMap_;
  std::mutex lock_;  // serialises the making of queues
};

// Registers the plugin with its settings kind.
void Register(Registry& registry);

}  // namespace vestrel::plugin::subscribe::localchannel
