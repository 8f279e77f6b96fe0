/*
 * Turns each state change of an instance into one log line and one entry in the matching id set of
 * a Result. The four methods share Record and differ in the target set, the wording and the level.
 * Both ways of opening fill InstancesToOpen, so only the log line tells them apart. No lock is
 * taken, so one Result must not be filled from two threads at once.
 */
#include "vestrel/pkg/plugin/circuitbreaker/circuitbreaker.h"

#include <fmt/format.h>

#include "vestrel/pkg/log/registry.h"

namespace vestrel::plugin::circuitbreaker {

namespace {

// Fetched for each change, so a logger configured later is picked up. It may be null; Record then
// skips the line but still stores the id.
log::Logger* DetectLog() { return log::Loggers(model::Version::kCurrent).GetDetectLogger(); }

std::string Describe(const model::Instance& i) {
  return fmt::format("Id: {}, Namespace: {}, Service: {}, Host: {}, Port: {}", i.GetId(), i.GetNamespace(),
                     i.GetService(), i.GetHost(), i.GetPort());
}

// Logs the change (a warning when the instance opens), then records the instance once.
void Record(std::set<std::string>& target, bool opens, std::string_view change, const model::Instance& instance,
            const std::string& breaker) {
  if (auto* l = DetectLog()) {
    if (opens) {
      l->Warnf("{} circuitbreaker: {}, instance: {}", breaker, change, Describe(instance));
    } else {
      l->Infof("{} circuitbreaker: {}, instance: {}", breaker, change, Describe(instance));
    }
  }
  target.insert(instance.GetId());
}

}  // namespace

void Result::AddCloseToOpenInstance(const model::Instance& instance, const std::string& breaker) {
  Record(InstancesToOpen, true, "close to open", instance, breaker);
}

void Result::AddOpenToHalfOpenInstance(const model::Instance& instance, const std::string& breaker) {
  Record(InstancesToHalfOpen, false, "open to halfopen", instance, breaker);
}

void Result::AddHalfOpenToOpenInstance(const model::Instance& instance, const std::string& breaker) {
  Record(InstancesToOpen, true, "halfopen to open", instance, breaker);
}

void Result::AddHalfOpenToCloseInstance(const model::Instance& instance, const std::string& breaker) {
  Record(InstancesToClose, false, "halfopen to close", instance, breaker);
}

}  // namespace vestrel::plugin::circuitbreaker
