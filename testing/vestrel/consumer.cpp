/*
 * Plays a service registry from memory: tests fill a table by namespace and service, and the code
 * under test asks it for instances and reports how its calls went. Both lookups note the request
 * first and then go through Find, which picks a failure or the table entry. Reports are checked
 * against the list of instances ever entered, which outlasts changes to the table. One mutex
 * covers all state; Find relies on its caller holding it.
 */
#include "testing/vestrel/consumer.h"

#include <algorithm>

namespace testing_vestrel {
namespace {

using cx_common::ErrorKind;

}  // namespace

void Consumer::SetInstances(const std::string& ns, const std::string& service,
                            std::vector<std::pair<std::string, uint32_t>> instances) {
  std::lock_guard lock(mu_);
  Entry e;
  for (auto& [host, port] : instances) {
    // Ids count instances across all services, because issued_ only grows: two hosts set first
    // become standin-1 and standin-2, and setting the same two again gives standin-3 and
    // standin-4.
    e.instances.push_back({"standin-" + std::to_string(issued_.size() + 1), std::move(host), port});
    issued_.push_back(e.instances.back());
  }
  // Replaces the whole entry, so one-instance lookups start again at the first instance.
  table_[{ns, service}] = std::move(e);
}

// Keyed by service alone, so the error applies to that name in every namespace.
void Consumer::SetLookupError(const std::string& service, std::optional<cx_common::Error> error) {
  std::lock_guard lock(mu_);
  if (error) {
    lookupErrors_.insert_or_assign(service, std::move(*error));
  } else {
    lookupErrors_.erase(service);
  }
}

// Under mu_.
cx_common::Result<Consumer::Entry*> Consumer::Find(const std::string& ns, const std::string& service) {
  // The order decides which failure wins: destroyed, then a missing name, then a scripted error
  // (even for an unregistered service), then the table.
  if (destroys_ > 0) return cx_common::Fail(ErrorKind::kUnavailable, "consumer api has been destroyed");
  if (ns.empty() || service.empty()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "invalid request: namespace and service must be set");
  }
  if (auto it = lookupErrors_.find(service); it != lookupErrors_.end()) return cx_common::Fail(it->second);
  auto it = table_.find({ns, service});
  if (it == table_.end()) {
    return cx_common::Fail(ErrorKind::kNotFound, "service " + ns + "/" + service + " is not registered");
  }
  // Points into table_, so it may be used only while the caller still holds mu_.
  return &it->second;
}

cx_common::Result<vestrel::api::InstancesResponse> Consumer::GetOneInstance(
    const vestrel::api::GetOneInstanceRequest& request) {
  std::lock_guard lock(mu_);
  // Noted before Find runs, so failed lookups are recorded too.
  lookups_.push_back({Lookup::Kind::kOne, request.FlowID, request.Namespace, request.Service});
  auto entry = Find(request.Namespace, request.Service);
  if (!entry) return cx_common::Fail(entry.error());
  Entry& e = **entry;
  vestrel::api::InstancesResponse out;
  out.FlowID = request.FlowID;
  // Must precede the modulo below, which would otherwise divide by zero.
  if (e.instances.empty()) return out;
  // The chosen one first, then the rest in the registry's order.
  const size_t chosen = e.next++ % e.instances.size();
  // With instances A, B, C and next at 4, chosen is 1 and the answer is B, A, C.
  out.Instances.push_back(e.instances[chosen]);
  for (size_t i = 0; i < e.instances.size(); ++i) {
    if (i != chosen) out.Instances.push_back(e.instances[i]);
  }
  return out;
}

cx_common::Result<vestrel::api::InstancesResponse> Consumer::GetInstances(
    const vestrel::api::GetInstancesRequest& request) {
  std::lock_guard lock(mu_);
  lookups_.push_back({Lookup::Kind::kAll, request.FlowID, request.Namespace, request.Service});
  auto entry = Find(request.Namespace, request.Service);
  if (!entry) return cx_common::Fail(entry.error());
  // Copies the list and leaves next alone, so this lookup does not shift the turn.
  return vestrel::api::InstancesResponse{request.FlowID, (*entry)->instances};
}

cx_common::Status Consumer::UpdateServiceCallResult(const vestrel::api::ServiceCallResult& result) {
  std::lock_guard lock(mu_);
  if (destroys_ > 0) return cx_common::Fail(ErrorKind::kUnavailable, "consumer api has been destroyed");
  if (std::find(issued_.begin(), issued_.end(), result.CalledInstance) == issued_.end()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "call result for an instance never handed out");
  }
  if (result.RetStatus != vestrel::api::kRetSuccess && result.RetStatus != vestrel::api::kRetFail) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "call result with an unknown status");
  }
  if (result.Delay.count() < 0) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "call result with a negative delay");
  }
  // Unlike lookups, a rejected result leaves no trace.
  results_.push_back(
      {result.CalledInstance.Host, result.CalledInstance.Port, result.RetStatus, result.RetCode, result.Delay});
  return cx_common::Ok();
}

void Consumer::Destroy() {
  std::lock_guard lock(mu_);
  ++destroys_;
}

std::vector<Consumer::Lookup> Consumer::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

std::vector<Consumer::CallResult> Consumer::CallResults() const {
  std::lock_guard lock(mu_);
  return results_;
}

int Consumer::Destroys() const {
  std::lock_guard lock(mu_);
  return destroys_;
}

}  // namespace testing_vestrel
