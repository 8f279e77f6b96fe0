// Local values: client-side state the registry servers know nothing about, kept beside each
// cached instance and each cached instance list.
//
// An instance's local value holds the call-count windows of each breaker plugin, the instance's
// breaker and detector states, its dynamic weight, a being-detected mark and free data per
// plugin. A service's local value holds free data per plugin, by plugin id or by plugin type.
//
// Safe for concurrent use once shared, except SetSliceWindows, which fills the window table
// while the value is being created (the breakers add their windows before the cache publishes
// the instance). States and the dynamic weight are replaced whole by atomic stores, so a reader
// gets the old one or the new one, never a mix.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/atomic_shared.h"
#include "framework/cx_common/concurrent_map.h"
#include "vestrel/pkg/metric/slice_window.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::model::local {

using SliceWindowPtr = std::shared_ptr<metric::SliceWindow>;
using SliceWindows = std::vector<SliceWindowPtr>;

class InstanceLocalValue {
 public:
  virtual ~InstanceLocalValue() = default;
  // None until a status is first set.
  virtual CircuitBreakerStatusPtr GetCircuitBreakerStatus() const = 0;
  // 0 until a weight is first set.
  virtual int GetDynamicWeight() const = 0;
  // The plugin's data; an empty value when it stored none.
  virtual std::any GetExtendedData(int32_t pluginIndex) const = 0;
  virtual OutlierDetectorStatusPtr GetOutlierDetectorStatus() const = 0;
  // The plugin's windows; an empty list when it put none.
  virtual const SliceWindows& GetSliceWindows(int32_t pluginIndex) const = 0;
  virtual void SetExtendedData(int32_t pluginIndex, std::any data) = 0;
  // Marks the instance as handed to a detection worker: true only for the caller that changed
  // the mark, so that an instance is handed out once at a time.
  virtual bool ToDetecting() = 0;
  // Clears the mark: true only for the caller that changed it.
  virtual bool UnDetecting() = 0;
};

class DefaultInstanceLocalValue final : public InstanceLocalValue {
 public:
  DefaultInstanceLocalValue() = default;
  DefaultInstanceLocalValue(const DefaultInstanceLocalValue&) = delete;
  DefaultInstanceLocalValue& operator=(const DefaultInstanceLocalValue&) = delete;

  CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return cbStatus_.load(); }
  int GetDynamicWeight() const override { return dynamicWeight_.load(std::memory_order_acquire); }
  std::any GetExtendedData(int32_t pluginIndex) const override;
  OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return odStatus_.load(); }
  const SliceWindows& GetSliceWindows(int32_t pluginIndex) const override;
  void SetExtendedData(int32_t pluginIndex, std::any data) override { extendedData_.Store(pluginIndex, std::move(data)); }
  bool ToDetecting() override;
  bool UnDetecting() override;

  // Only while the value is being created, before any other task can see it.
  void SetSliceWindows(int32_t pluginIndex, SliceWindows windows);
  void SetCircuitBreakerStatus(CircuitBreakerStatusPtr status) { cbStatus_.store(std::move(status)); }
  void SetOutlierDetectorStatus(OutlierDetectorStatusPtr status) { odStatus_.store(std::move(status)); }
  void SetDynamicWeight(int weight) { dynamicWeight_.store(weight, std::memory_order_release); }

 private:
  std::unordered_map<int32_t, SliceWindows> sliceWindows_;
  cx_common::ConcurrentMap<int32_t, std::any, std::hash<int32_t>, 4> extendedData_;
  cx_common::AtomicSharedPtr<CircuitBreakerStatus> cbStatus_;
  cx_common::AtomicSharedPtr<const OutlierDetectorStatus> odStatus_;
  std::atomic<int> dynamicWeight_{0};
  std::atomic<uint32_t> detecting_{0};
};

class ServiceLocalValue {
 public:
  virtual ~ServiceLocalValue() = default;
  // Data or an empty value.
  virtual std::any GetServiceDataByPluginId(int32_t pluginId) const = 0;
  virtual std::any GetServiceDataByPluginType(PluginType pluginType) const = 0;
  virtual void SetServiceDataByPluginId(int32_t pluginId, std::any data) = 0;
  virtual void SetServiceDataByPluginType(PluginType pluginType, std::any data) = 0;
};

// The two tables are separate: data stored under an id is not found under the equal type.
class DefaultServiceLocalValue final : public ServiceLocalValue {
 public:
  DefaultServiceLocalValue() = default;
  DefaultServiceLocalValue(const DefaultServiceLocalValue&) = delete;
  DefaultServiceLocalValue& operator=(const DefaultServiceLocalValue&) = delete;

  std::any GetServiceDataByPluginId(int32_t pluginId) const override;
  std::any GetServiceDataByPluginType(PluginType pluginType) const override;
  void SetServiceDataByPluginId(int32_t pluginId, std::any data) override { svcDataByPluginId_.Store(pluginId, std::move(data)); }
  void SetServiceDataByPluginType(PluginType pluginType, std::any data) override {
    svcDataByPluginType_.Store(pluginType, std::move(data));
  }

 private:
  cx_common::ConcurrentMap<int32_t, std::any, std::hash<int32_t>, 4> svcDataByPluginId_;
  cx_common::ConcurrentMap<PluginType, std::any, std::hash<PluginType>, 4> svcDataByPluginType_;
};

std::shared_ptr<DefaultInstanceLocalValue> NewInstanceLocalValue();
std::shared_ptr<DefaultServiceLocalValue> NewServiceLocalValue();

}  // namespace vestrel::model::local
