/*
 * Hashes and prints the task records; a text key and a service key each take their own branch.
 */
#include "vestrel/pkg/flow/schedule/task.h"

#include <functional>

#include <fmt/format.h>

namespace vestrel::flow::schedule {

size_t TaskKeyHash::operator()(const TaskKey& key) const {
  if (const auto* s = std::get_if<std::string>(&key)) return std::hash<std::string>{}(*s);
  const auto& k = std::get<model::ServiceKey>(key);
  const size_t h = std::hash<std::string>{}(k.Namespace);
  // The mixing depends on order, so {"a", "b"} and {"b", "a"} normally hash apart, where a plain
  // xor would make them equal. Overflow just wraps.
  return h ^ (std::hash<std::string>{}(k.Service) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string KeyText(const TaskKey& key) {
  if (const auto* s = std::get_if<std::string>(&key)) return *s;
  return std::get<model::ServiceKey>(key).String();
}

std::string PriorityTask::String() const {
  return fmt::format("{{Name:{} CallBack:{} AddPeriodicTask:{} PeriodicTaskKey:{} PeriodicTaskValue:{}}}", Name,
                     CallBack ? "set" : "<nil>", AddPeriodicTask, KeyText(PeriodicTaskKey),
                     PeriodicTaskValue ? "set" : "<nil>");
}

}  // namespace vestrel::flow::schedule
