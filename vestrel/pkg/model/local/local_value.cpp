/*
 * Lookups and mark changes for the local values kept beside instances and services. A plugin that
 * stored nothing gets an empty value or list, so callers need no separate check for presence
 * before reading.
 */
#include "vestrel/pkg/model/local/local_value.h"

namespace vestrel::model::local {

std::any DefaultInstanceLocalValue::GetExtendedData(int32_t pluginIndex) const {
  return extendedData_.Load(pluginIndex).value_or(std::any{});
}

const SliceWindows& DefaultInstanceLocalValue::GetSliceWindows(int32_t pluginIndex) const {
  // The result is a reference, so a miss needs an object that outlives the call; all misses share
  // this one empty list.
  static const SliceWindows kNone;
  auto it = sliceWindows_.find(pluginIndex);
  return it == sliceWindows_.end() ? kNone : it->second;
}

void DefaultInstanceLocalValue::SetSliceWindows(int32_t pluginIndex, SliceWindows windows) {
  sliceWindows_.insert_or_assign(pluginIndex, std::move(windows));
}

bool DefaultInstanceLocalValue::ToDetecting() {
  // The exchange succeeds only from 0, so of several racing callers one moves the mark to 1 and
  // the others get false.
  uint32_t expected = 0;
  return detecting_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool DefaultInstanceLocalValue::UnDetecting() {
  uint32_t expected = 1;
  return detecting_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

std::any DefaultServiceLocalValue::GetServiceDataByPluginId(int32_t pluginId) const {
  return svcDataByPluginId_.Load(pluginId).value_or(std::any{});
}

std::any DefaultServiceLocalValue::GetServiceDataByPluginType(PluginType pluginType) const {
  return svcDataByPluginType_.Load(pluginType).value_or(std::any{});
}

std::shared_ptr<DefaultInstanceLocalValue> NewInstanceLocalValue() { return std::make_shared<DefaultInstanceLocalValue>(); }
std::shared_ptr<DefaultServiceLocalValue> NewServiceLocalValue() { return std::make_shared<DefaultServiceLocalValue>(); }

}  // namespace vestrel::model::local
